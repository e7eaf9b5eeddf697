#pragma once
// The table behind K_csv_t.

#include <string>
#include <string_view>
#include <vector>

#include "kbase/status.h"

struct K_csv_s {
  char delim = ',';
  char quote = '"';
  bool has_header = false;
  size_t cols = 0;
  std::vector<std::string> header;             // `cols` names when has_header
  std::vector<std::vector<std::string>> rows;  // each of `cols` cells
};

namespace k::csv {

using Table = K_csv_s;

// Delimiter and quote that can frame fields.
bool valid_dialect(char delim, char quote);

Status parse(std::string_view text, bool header, Table* t);

// -1 when no column has that name.
long find_column(const Table& t, std::string_view name);

// The field needs quotes to read back as itself (`only_field`: the row's one field).
bool needs_quotes(const Table& t, std::string_view field, bool only_field);

std::string write(const Table& t, std::string_view eol);

}  // namespace k::csv
