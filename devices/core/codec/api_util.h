#pragma once
// Helpers of the exported functions: failure texts and handing buffers to C callers.

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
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

// A zero-filled malloc'ed buffer whose bytes can be handed to a C caller without a copy; large
// images are decoded straight into one.
class CBuffer {
 public:
  CBuffer() = default;
  explicit CBuffer(size_t n) : p_(static_cast<uint8_t*>(std::calloc(n ? n : 1, 1))), n_(n) {
    if (!p_) throw std::bad_alloc();
  }
  CBuffer(const uint8_t* bytes, size_t n) : CBuffer(n) {
    if (n) std::memcpy(p_, bytes, n);
  }
  CBuffer(CBuffer&& o) noexcept : p_(o.p_), n_(o.n_) { o.p_ = nullptr, o.n_ = 0; }
  CBuffer& operator=(CBuffer&& o) noexcept {
    if (this != &o) {
      std::free(p_);
      p_ = o.p_, n_ = o.n_;
      o.p_ = nullptr, o.n_ = 0;
    }
    return *this;
  }
  CBuffer(const CBuffer&) = delete;
  CBuffer& operator=(const CBuffer&) = delete;
  ~CBuffer() { std::free(p_); }

  uint8_t* data() { return p_; }
  const uint8_t* data() const { return p_; }
  size_t size() const { return n_; }
  uint8_t& operator[](size_t i) { return p_[i]; }
  operator std::span<const uint8_t>() const { return std::span<const uint8_t>(p_, n_); }

  // Hands the bytes over (free()); the buffer is empty afterwards.
  uint8_t* release(size_t* out_len) {
    if (out_len) *out_len = n_;
    uint8_t* p = p_;
    p_ = nullptr, n_ = 0;
    return p;
  }

 private:
  uint8_t* p_ = nullptr;
  size_t n_ = 0;
};

}  // namespace kd
