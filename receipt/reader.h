#pragma once
// How the receipt library reads transaction data: a key is present when it has a non-empty
// value; values compare without regard to case; truth words; money texts as hundredths.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kbase/hash_dict.h"
#include "krcpt/rcpt.h"

namespace rcpt {

// The value of `key` when present (non-empty), else NULL.
const char* get(const K_hash_dict_t* d, const char* key);
inline bool has(const K_hash_dict_t* d, const char* key) { return get(d, key) != nullptr; }
// The value of `key` whenever the key exists, empty or not.
const char* get_raw(const K_hash_dict_t* d, const char* key);
// The value of "orig_" + key when present, else of key.
const char* orig(const K_hash_dict_t* d, const char* key);
// The value of `key` equals `word`, ignoring case.
bool is(const K_hash_dict_t* d, const char* key, std::string_view word);
// The truth test: "1", "t", "true", "y", "yes", "on" in any case.
bool truth(const char* value);
inline bool is_true(const K_hash_dict_t* d, const char* key) { return truth(get(d, key)); }

// A money text as hundredths: nullopt for a text that is not a money value; an absent value
// (NULL or empty) is 0.
std::optional<int64_t> cents(const char* value);
// As cents(), with a malformed value read as 0.
int64_t cents_or_zero(const char* value);
inline int64_t cents_of(const K_hash_dict_t* d, const char* key) {
  return cents_or_zero(get(d, key));
}

// "action_trans", else "action".
const char* action_of(const K_hash_dict_t* d);

// The text as a new malloc'ed string for the C surface; NULL when out of memory.
char* to_c(std::string_view s) noexcept;
inline char* to_c(const std::string& s) noexcept { return to_c(std::string_view(s)); }
inline char* to_c(const std::optional<std::string>& s) noexcept {
  return s ? to_c(std::string_view(*s)) : nullptr;
}

// The copy attributes, or the defaults when there are none.
const K_rcpt_copy_attrs_t& copy_or_default(const K_rcpt_copy_attrs_t* copy);

// Runs `f` and turns any exception (allocation failure) into `fallback`: nothing may cross the
// library boundary.
template <typename T, typename F>
T guarded(T fallback, F&& f) noexcept {
  try {
    return f();
  } catch (...) {
    return fallback;
  }
}
template <typename F>
void guarded_void(F&& f) noexcept {
  try {
    f();
  } catch (...) {
  }
}

}  // namespace rcpt
