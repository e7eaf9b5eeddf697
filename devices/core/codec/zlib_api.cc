// The exported K_zlib_ functions.

#include <cstdlib>

#include "core/codec/api_util.h"
#include "core/codec/size_limits.h"
#include "core/codec/zlib_stream.h"
#include "kdevices/zlib_wrap.h"

extern "C" {

// Wraps the kd zlib helpers for C callers, giving back malloc'd memory or adding to a K_buf_t. No
// exception crosses the boundary: the functions that build a std::vector catch what it throws and
// answer null or false. The buffer forms gather the whole output first, so a stream that fails
// adds nothing.
uint8_t* K_zlib_uncompress(const void* data, size_t len, size_t* inout_len) noexcept {
  if (!data || !inout_len) return nullptr;
  size_t cap = *inout_len;
  *inout_len = 0;
  // The length is already zeroed, so every failure from here on reports 0 with the null return.
  if (len == 0 || cap == 0 || cap > kd::kMaxDecodedBytes) return nullptr;
  auto* out = static_cast<uint8_t*>(std::malloc(cap));
  if (!out) return nullptr;
  size_t produced = 0;
  auto in = std::span(static_cast<const uint8_t*>(data), len);
  // kTooSmall fails here too: partial output is freed, not returned.
  if (kd::inflate_into(in, out, cap, &produced) != kd::InflateResult::kOk) {
    std::free(out);
    return nullptr;
  }
  *inout_len = produced;
  return out;
}

bool K_zlib_uncompress_buf(K_buf_t* buf, const void* data, size_t len, size_t first_size,
                           size_t max_size) noexcept {
  if (!buf) return false;
  // Empty input succeeds and adds nothing, even with null data.
  if (len == 0) return true;
  if (!data) return false;
  try {
    std::vector<uint8_t> out;
    // With first_size 0 and max_size 1000, the tries use 512 bytes, then 1000.
    if (!kd::inflate_growing(std::span(static_cast<const uint8_t*>(data), len),
                             first_size ? first_size : 512, max_size, &out))
      return false;
    K_buf_add(buf, out.data(), out.size());
    return true;
  } catch (...) {
    return false;
  }
}

uint8_t* K_zlib_compress(const void* data, size_t len, int level, size_t* out_len) noexcept {
  if (out_len) *out_len = 0;
  // Null data with length 0 passes and yields the stream of an empty input.
  if (!data && len) return nullptr;
  try {
    std::vector<uint8_t> out;
    if (!kd::deflate_append(std::span(static_cast<const uint8_t*>(data), len), level, &out))
      return nullptr;
    return kd::malloc_copy(out, out_len);
  } catch (...) {
    return nullptr;
  }
}

bool K_zlib_compress_buf(K_buf_t* buf, const void* data, size_t len, int level) noexcept {
  if (!buf) return false;
  if (len == 0) return true;
  if (!data) return false;
  try {
    std::vector<uint8_t> out;
    if (!kd::deflate_append(std::span(static_cast<const uint8_t*>(data), len), level, &out))
      return false;
    K_buf_add(buf, out.data(), out.size());
    return true;
  } catch (...) {
    return false;
  }
}

}  // extern "C"
