#pragma once
// Helpers of the exported functions: failure texts and handing buffers to C callers.

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace kd {

// printf-style text for failure messages.
[[gnu::format(printf, 1, 2)]] inline std::string strfmt(const char* fmt, ...) {
  char small[256];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (n < 0) return std::string();
  if (size_t(n) < sizeof small) return std::string(small, size_t(n));
  std::string out(size_t(n), '\0');
  va_start(ap, fmt);
  std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
  va_end(ap);
  return out;
}

// A malloc'ed copy of `n` bytes for a C caller (at least one byte is allocated so that an empty
// result is not NULL); NULL when memory runs out.
inline uint8_t* malloc_copy(const void* bytes, size_t n, size_t* out_len) {
  if (out_len) *out_len = 0;
  auto* p = static_cast<uint8_t*>(std::malloc(n ? n : 1));
  if (!p) return nullptr;
  if (n) std::memcpy(p, bytes, n);
  if (out_len) *out_len = n;
  return p;
}

inline uint8_t* malloc_copy(const std::vector<uint8_t>& v, size_t* out_len) {
  return malloc_copy(v.data(), v.size(), out_len);
}

}  // namespace kd
