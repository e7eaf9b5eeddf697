#pragma once
// Small text helpers shared by the format readers and writers.

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "kbase/ascii.hpp"

namespace k::formats {

// A malloc'ed NUL-terminated copy of `text` for the C surface (the caller frees it with free()),
// its length into `*len` when given; NULL when memory runs out.
inline char* malloc_copy(std::string_view text, size_t* len) {
  if (len) *len = 0;
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (!out) return nullptr;
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  if (len) *len = text.size();
  return out;
}

using k::ascii_lower;
using k::iequals;

inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

inline std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace k::formats
