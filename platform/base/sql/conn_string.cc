/*
 * Splits the text from left to right and stops at the first bad pair, leaving the earlier pairs in
 * out, so check the Status before using them.
 */
#include "sql/conn_string.h"

#include <cctype>

#include "sql/driver.h"

namespace k::sql {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

Status parse_conn_string(std::string_view text, ConnParams* out) {
  out->clear();
  while (!text.empty()) {
    size_t semi = text.find(';');
    std::string_view pair = trim(text.substr(0, semi));
    text = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
    if (pair.empty()) continue;
    // The first '=' divides the pair, so "a=b=c" gives key "a" and value "b=c"; a ';' cannot be
    // part of a value.
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos)
      return error(K_SQL_BADCONNSTR, std::string("'").append(pair).append("' is not key=value"));
    std::string key(trim(pair.substr(0, eq)));
    if (key.empty()) return error(K_SQL_BADCONNSTR, "empty key");
    // Done before the search for duplicates, so "Host=x;host=y" is refused.
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& kv : *out)
      if (kv.first == key)
        return error(K_SQL_BADCONNSTR, std::string("key '").append(key).append("' given twice"));
    out->emplace_back(std::move(key), std::string(trim(pair.substr(eq + 1))));
  }
  return Status::OK();
}

}  // namespace k::sql
