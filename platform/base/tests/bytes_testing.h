#pragma once
// Helpers of the byte tests, written apart from the codecs under test.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "kbase/buf.h"

namespace bytes_testing {

using Bytes = std::vector<uint8_t>;

// "02 30 2E" or "02302E": spaces are ignored.
inline Bytes from_hex(const char* text) {
  Bytes out;
  std::string digits;
  for (const char* p = text; *p; ++p) {
    if (*p != ' ') digits += *p;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    unsigned v = 0;
    std::sscanf(digits.substr(i, 2).c_str(), "%2x", &v);
    out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

inline Bytes contents(const K_buf_t* b) {
  const uint8_t* p = K_buf_data(b);
  return Bytes(p, p + K_buf_len(b));
}

inline std::string text(const K_buf_t* b) {
  return std::string(reinterpret_cast<const char*>(K_buf_data(b)), K_buf_len(b));
}

// Owns a K_buf_t for the length of a test.
class Buf {
 public:
  Buf() : b_(K_buf_create(0)) {}
  explicit Buf(const std::string& s) : Buf() { K_buf_add(b_, s.data(), s.size()); }
  ~Buf() { K_buf_destroy(b_); }
  Buf(const Buf&) = delete;
  Buf& operator=(const Buf&) = delete;
  K_buf_t* get() const { return b_; }
  operator K_buf_t*() const { return b_; }

 private:
  K_buf_t* b_;
};

}  // namespace bytes_testing
