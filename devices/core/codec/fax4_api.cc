// The exported K_fax4_ functions.

#include <cstdlib>

#include "core/codec/api_util.h"
#include "core/codec/fax4.h"
#include "core/codec/size_limits.h"
#include "kdevices/fax4.h"

extern "C" {

// The result is malloc'ed, so the caller releases it with free(). On NULL, *out_len is 0 if
// out_len was given.
uint8_t* K_fax4_compress(const uint8_t* image, uint32_t width, uint32_t height, bool pad_rows,
                         size_t* out_len) noexcept {
  if (!out_len) return nullptr;
  *out_len = 0;
  if (!image || width == 0 || height == 0) return nullptr;
  // The vector may throw, and an exception leaving a noexcept function would end the process.
  try {
    std::vector<uint8_t> out;
    out.reserve(256);
    kd::fax4_encode(image, width, height, pad_rows, &out);
    return kd::malloc_copy(out, out_len);
  } catch (...) {
    return nullptr;
  }
}

uint8_t* K_fax4_uncompress(const uint8_t* data, size_t len, uint32_t width, uint32_t height,
                           bool pad_rows) noexcept {
  if (!data || width == 0 || height == 0 || !kd::image_size_ok(width, height, 1)) return nullptr;
  size_t n = kd::fax4_image_bytes(width, height, pad_rows);
  // The buffer must start zeroed because fax4_decode writes black runs only and leaves white
  // untouched.
  auto* out = static_cast<uint8_t*>(std::calloc(n, 1));
  if (!out) return nullptr;
  bool ok = false;
  try {
    ok = kd::fax4_decode(std::span(data, len), width, height, pad_rows, out);
  } catch (...) {
    ok = false;
  }
  // Rows decoded before the failure are dropped; callers get a whole image or NULL.
  if (!ok) {
    std::free(out);
    return nullptr;
  }
  return out;
}

}  // extern "C"
