// The sysinfo reports' CSV form.

#include "core/sysinfo/csv_report.h"

namespace h::keys {

CsvReport::CsvReport(std::initializer_list<const char*> columns) : csv_(K_csv_create(',', '"')) {
  for (const char* c : columns) K_csv_add_column(csv_, c);
}

CsvReport::~CsvReport() { K_csv_destroy(csv_); }

void CsvReport::row(std::initializer_list<std::string> cells) {
  const long r = K_csv_add_row(csv_);
  // A negative index means no row was added; returning here keeps size_t(r) below from turning it
  // into a huge row number.
  if (r < 0) return;
  size_t col = 0;
  // Cells go in by position from column 0; a short list leaves the remaining columns unset.
  for (const std::string& c : cells) K_csv_set_cell(csv_, col++, size_t(r), c.c_str());
}

char* CsvReport::text() const { return K_csv_write(csv_, "\n", nullptr); }

}  // namespace h::keys
