// The result code table.

#include "kbase/sql.h"

namespace {

// Turns result codes into names and texts by searching a table built from K_SQL_RESULT_MAP, and
// tells which codes count as success.
struct ResultEntry {
  int code;
  const char* name;
  const char* text;
};

// Builds one table row for each map entry; #name makes the code's identifier its printed name.
#define K_SQL_RESULT_ENTRY_(name, code, text) {code, #name, text},
constexpr ResultEntry kResults[] = {K_SQL_RESULT_MAP(K_SQL_RESULT_ENTRY_)};
#undef K_SQL_RESULT_ENTRY_

const ResultEntry* find_result(int code) {
  // 0 is looked up as K_SQL_SUCCESS, in line with K_sql_result_is_success, which accepts both.
  if (code == 0) code = K_SQL_SUCCESS;
  for (const ResultEntry& e : kResults)
    if (e.code == code) return &e;
  return nullptr;
}

}  // namespace

extern "C" {

K_EXPORT const char* K_sql_result_to_str(int code) noexcept {
  const ResultEntry* e = find_result(code);
  return e ? e->text : "Unknown SQL result";
}

K_EXPORT const char* K_sql_result_name(int code) noexcept {
  const ResultEntry* e = find_result(code);
  return e ? e->name : "UNKNOWN";
}

K_EXPORT bool K_sql_result_is_success(int code) noexcept {
  return code == 0 || code == K_SQL_SUCCESS || code == K_SQL_SUCCESS_NOCHANGE;
}

}  // extern "C"
