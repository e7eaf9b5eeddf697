// The drivers by name, and the Status helper they share.

#include "sql/driver.h"

#include <strings.h>

#include <string>

namespace k::sql {

Status error(int code, std::string_view detail) {
  std::string text = K_sql_result_to_str(code);
  if (!detail.empty()) {
    text += ": ";
    text += detail;
  }
  return Status(code, text);
}

Status make_driver(std::string_view type, const DriverConfig& config,
                   std::unique_ptr<Driver>* out) {
  out->reset();
  if (type.size() == 6 && strncasecmp(type.data(), "sqlite", 6) == 0)
    return make_sqlite_driver(config, out);
  if (type.size() == 10 && strncasecmp(type.data(), "postgresql", 10) == 0)
    return make_postgresql_driver(config, out);
  std::string quoted(1, '\'');  // built by appends: g++ 12 warns falsely on "'" + s + "'"
  quoted.append(type).push_back('\'');
  return error(K_SQL_BADDRIVER, quoted);
}

}  // namespace k::sql
