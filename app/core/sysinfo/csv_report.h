#pragma once
// The sysinfo reports' CSV form: a header row, separator ',', quote '"', rows ended by "\n".

#include <initializer_list>
#include <string>

#include "kbase/csv.h"

namespace h::keys {

class CsvReport {
 public:
  explicit CsvReport(std::initializer_list<const char*> columns);
  ~CsvReport();
  CsvReport(const CsvReport&) = delete;
  CsvReport& operator=(const CsvReport&) = delete;

  // One row, a cell per column in column order.
  void row(std::initializer_list<std::string> cells);
  // The report as a malloc'd text (free it); NULL only when out of memory.
  char* text() const;

 private:
  K_csv_t* csv_;
};

}  // namespace h::keys
