#pragma once
// Small ASCII text helpers shared by the card library's parsers.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kbase/ascii.hpp"
#include "kbase/hash_dict.h"
#include "kcard/cardtype.h"

namespace kc {

// Hexadecimal characters of a RID.
constexpr size_t kRidLen = KC_CARD_RID_LEN;

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline char to_upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; }

// True when every character passes (also for an empty text).
inline bool all_digits(std::string_view s) {
  for (char c : s)
    if (!is_digit(c)) return false;
  return true;
}
inline bool all_alpha(std::string_view s) {
  for (char c : s)
    if (!is_alpha(c)) return false;
  return true;
}
// Non-empty and hexadecimal digits only.
inline bool is_hex(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_hex_digit(c)) return false;
  return true;
}

using k::iequals;
using k::istarts_with;

inline std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Decimal digits as a number, saturating at UINT64_MAX; the text must be all digits.
inline uint64_t parse_u64_sat(std::string_view digits) {
  uint64_t v = 0;
  for (char c : digits) {
    unsigned d = unsigned(c - '0');
    if (v > (UINT64_MAX - d) / 10) return UINT64_MAX;
    v = v * 10 + d;
  }
  return v;
}

// The reading of a text as true: 1, y, yes, t, true, on (any case).
inline bool is_true(std::string_view s) {
  return s == "1" || iequals(s, "y") || iequals(s, "yes") || iequals(s, "t") ||
         iequals(s, "true") || iequals(s, "on");
}

// A value of a data dictionary; empty when the dictionary or the key is absent.
inline std::string_view dict_value(const K_hash_dict_t* d, const char* key) {
  if (!d) return {};
  size_t len = 0;
  const char* v = K_hash_dict_get_len(d, key, __builtin_strlen(key), &len);
  return v ? std::string_view(v, len) : std::string_view();
}
inline bool dict_has(const K_hash_dict_t* d, const char* key) {
  return d && K_hash_dict_exists(d, key);
}
inline bool dict_true(const K_hash_dict_t* d, const char* key) {
  return is_true(dict_value(d, key));
}

// Copies at most `cap - 1` bytes of `s` into `buf` with a terminating NUL.
inline void copy_field(char* buf, size_t cap, std::string_view s) {
  if (cap == 0) return;
  size_t n = s.size() < cap - 1 ? s.size() : cap - 1;
  for (size_t i = 0; i < n; ++i) buf[i] = s[i];
  buf[n] = '\0';
}

}  // namespace kc
