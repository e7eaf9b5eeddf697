// The exported CSV calls: argument checks and the C surface over the table.

#include <memory>
#include <string>

#include "formats/csv_table.h"
#include "formats/json_tree.h"
#include "formats/text_util.h"
#include "kbase/csv.h"

namespace {

// Comparing col with t->cols is enough to index into a row, because the parser, K_csv_add_row and
// K_csv_add_column keep every row at exactly cols cells.
bool cell_ok(const K_csv_t* t, size_t col, size_t row) {
  return t && col < t->cols && row < t->rows.size();
}

}  // namespace

extern "C" {

K_EXPORT K_csv_t* K_csv_parse(const char* text, size_t len, char delim, char quote, unsigned flags,
                              char* errbuf, size_t errlen) noexcept {
  // Null text is accepted when len is 0 and parses as an empty document; null text with a length
  // is refused.
  if ((!text && len) || !k::csv::valid_dialect(delim, quote)) {
    k::copy_text("Invalid use", errbuf, errlen);
    return nullptr;
  }
  try {
    // The unique_ptr owns the table until release(), so a half-filled one is freed when parsing
    // fails or throws.
    auto t = std::make_unique<K_csv_s>();
    t->delim = delim;
    t->quote = quote;
    k::Status s =
        k::csv::parse(std::string_view(text ? text : "", len), flags & K_CSV_HEADER, t.get());
    if (!s.ok()) {
      k::report(s, errbuf, errlen);
      return nullptr;
    }
    return t.release();
  } catch (...) {
    k::copy_text("CSV parse failed", errbuf, errlen);
    return nullptr;
  }
}

K_EXPORT void K_csv_destroy(K_csv_t* csv) noexcept { delete csv; }

K_EXPORT size_t K_csv_get_numrows(const K_csv_t* csv) noexcept {
  return csv ? csv->rows.size() : 0;
}

K_EXPORT size_t K_csv_get_numcols(const K_csv_t* csv) noexcept { return csv ? csv->cols : 0; }

// The result points into the table's own string. K_csv_add_column may move the header storage, so
// fetch the pointer again after adding a column.
K_EXPORT const char* K_csv_get_header(const K_csv_t* csv, size_t col) noexcept {
  if (!csv || !csv->has_header || col >= csv->cols) return nullptr;
  return csv->header[col].c_str();
}

K_EXPORT long K_csv_find_column(const K_csv_t* csv, const char* name) noexcept {
  return csv && name ? k::csv::find_column(*csv, name) : -1;
}

K_EXPORT const char* K_csv_get_cell(const K_csv_t* csv, const char* name, size_t row) noexcept {
  // A null csv, a null name and an unknown column all come back as -1, which has to be caught
  // before the cast to size_t.
  long col = K_csv_find_column(csv, name);
  return col < 0 ? nullptr : K_csv_get_cellbynum(csv, static_cast<size_t>(col), row);
}

K_EXPORT const char* K_csv_get_cellbynum(const K_csv_t* csv, size_t col, size_t row) noexcept {
  return cell_ok(csv, col, row) ? csv->rows[row][col].c_str() : nullptr;
}

K_EXPORT K_csv_t* K_csv_create(char delim, char quote) noexcept {
  if (!k::csv::valid_dialect(delim, quote)) return nullptr;
  try {
    auto t = std::make_unique<K_csv_s>();
    t->delim = delim;
    t->quote = quote;
    // The table starts with no columns, but has_header must already be set for K_csv_add_column to
    // store the names it is given.
    t->has_header = true;
    return t.release();
  } catch (...) {
    return nullptr;
  }
}

K_EXPORT long K_csv_add_column(K_csv_t* csv, const char* name) noexcept {
  if (!csv || !name) return -1;
  // Without a quote character nothing can protect a delimiter or line break inside a name, so such
  // a name is refused. K_csv_set_cell does the same for values.
  if (!csv->quote && k::csv::needs_quotes(*csv, name, false)) return -1;
  try {
    // Grow every row first, so that a failure leaves the table as it was.
    for (auto& r : csv->rows) r.reserve(csv->cols + 1);
    if (csv->has_header) csv->header.reserve(csv->cols + 1);
    // This copy is the last step that can throw: the appends below fit in the reserved storage, so
    // rows, header and cols change together.
    std::string n(name);
    for (auto& r : csv->rows) r.emplace_back();
    if (csv->has_header) csv->header.push_back(std::move(n));
    // The old count is the new column's index: with 3 columns this returns 3 and cols becomes 4.
    return static_cast<long>(csv->cols++);
  } catch (...) {
    return -1;
  }
}

K_EXPORT long K_csv_add_row(K_csv_t* csv) noexcept {
  if (!csv) return -1;
  try {
    // The argument is a count: the new row gets cols empty cells, which keeps it as wide as the
    // others.
    csv->rows.emplace_back(csv->cols);
    return static_cast<long>(csv->rows.size() - 1);
  } catch (...) {
    return -1;
  }
}

K_EXPORT bool K_csv_set_cell(K_csv_t* csv, size_t col, size_t row, const char* value) noexcept {
  if (!cell_ok(csv, col, row) || !value) return false;
  if (!csv->quote && k::csv::needs_quotes(*csv, value, false)) return false;
  try {
    csv->rows[row][col] = value;
    return true;
  } catch (...) {
    return false;
  }
}

K_EXPORT bool K_csv_set_cell_by_name(K_csv_t* csv, const char* name, size_t row,
                                     const char* value) noexcept {
  long col = K_csv_find_column(csv, name);
  return col >= 0 && K_csv_set_cell(csv, static_cast<size_t>(col), row, value);
}

K_EXPORT char* K_csv_write(const K_csv_t* csv, const char* eol, size_t* len) noexcept {
  if (len) *len = 0;
  // A null eol means CR LF. Other strings than the two line ends the reader knows are refused
  // below.
  std::string_view e = eol ? eol : "\r\n";
  if (!csv || (e != "\n" && e != "\r\n")) return nullptr;
  try {
    return k::formats::malloc_copy(k::csv::write(*csv, e), len);
  } catch (...) {
    return nullptr;
  }
}

K_EXPORT K_json_node_t* K_csv_to_json(const K_csv_t* csv) noexcept {
  if (!csv) return nullptr;
  try {
    auto out = k::json::make(K_JSON_ARRAY);
    for (const auto& r : csv->rows) {
      auto row = k::json::make(csv->has_header ? K_JSON_OBJECT : K_JSON_ARRAY);
      for (size_t c = 0; c < csv->cols; ++c) {
        auto cell = k::json::make(K_JSON_STRING);
        cell->text = r[c];
        // With a header, the first of several equal names wins: names a,b,a over cells 1,2,3 give
        // a=1 and b=2. Without one, the row is an array and keeps every cell.
        if (!csv->has_header)
          k::json::append_item(row.get(), std::move(cell));
        else if (!k::json::find_member(*row, csv->header[c]))
          k::json::set_member(row.get(), csv->header[c], std::move(cell));
      }
      k::json::append_item(out.get(), std::move(row));
    }
    return out.release();
  } catch (...) {
    return nullptr;
  }
}

}  // extern "C"
