/*
 * Reads values from the transaction dictionary for the receipt code. get treats empty values as
 * missing, so its callers need only a null check, while get_raw keeps the difference. The
 * remaining helpers interpret the texts as words, flags or cents, or hand strings to C callers.
 */
#include "reader.h"

#include <cstdlib>
#include <cstring>

#include "kbase/money.h"
#include "text.h"

namespace rcpt {

const char* get(const K_hash_dict_t* d, const char* key) {
  if (!d || !key) return nullptr;
  const char* v = K_hash_dict_get(d, key);
  return (v && *v) ? v : nullptr;
}

const char* get_raw(const K_hash_dict_t* d, const char* key) {
  if (!d || !key) return nullptr;
  return K_hash_dict_get(d, key);
}

// Prefers the value under "orig_" plus key and falls back to key itself when that is missing or
// empty.
const char* orig(const K_hash_dict_t* d, const char* key) {
  if (!key) return nullptr;
  std::string o = "orig_";
  o += key;
  if (const char* v = get(d, o.c_str())) return v;
  return get(d, key);
}

bool is(const K_hash_dict_t* d, const char* key, std::string_view word) {
  return ieq(get(d, key), word);
}

bool truth(const char* value) {
  if (!value) return false;
  std::string_view v = trim(value);
  return ieq(v, "1") || ieq(v, "t") || ieq(v, "true") || ieq(v, "y") || ieq(v, "yes") ||
         ieq(v, "on");
}

std::optional<int64_t> cents(const char* value) {
  // Absent means zero, whereas an unreadable text gives nullopt.
  if (!value || !*value) return 0;
  int64_t c = 0;
  if (!K_money_to_cents(value, &c)) return std::nullopt;
  return c;
}

int64_t cents_or_zero(const char* value) { return cents(value).value_or(0); }

const char* action_of(const K_hash_dict_t* d) {
  if (const char* a = get(d, "action_trans")) return a;
  return get(d, "action");
}

// The result comes from malloc, so it is released with free, not delete.
char* to_c(std::string_view s) noexcept {
  char* out = static_cast<char*>(std::malloc(s.size() + 1));
  if (!out) return nullptr;
  if (!s.empty()) std::memcpy(out, s.data(), s.size());
  out[s.size()] = '\0';
  return out;
}

const K_rcpt_copy_attrs_t& copy_or_default(const K_rcpt_copy_attrs_t* copy) {
  static const K_rcpt_copy_attrs_t kDefault = {K_RCPT_LANG_EN, "$", '.', false, 840, 840, nullptr};
  return copy ? *copy : kDefault;
}

}  // namespace rcpt
