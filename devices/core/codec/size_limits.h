#pragma once
// Limits on what a file header may make the readers allocate.

#include <cstddef>
#include <cstdint>

namespace kd {

// Widest and tallest image any reader accepts; fax pages and signatures are far smaller.
inline constexpr uint32_t kMaxImageDim = 32768;
// Most bytes a reader produces from one file: decoded image data, inflated streams, and the
// tag values and strips of a TIFF file.
inline constexpr size_t kMaxDecodedBytes = size_t(64) << 20;

// True when a w x h image fits both limits; `bits_per_pixel` counts all samples of a pixel.
inline bool image_size_ok(uint64_t w, uint64_t h, uint64_t bits_per_pixel) {
  if (w > kMaxImageDim || h > kMaxImageDim || bits_per_pixel > 64) return false;
  return (w * h * bits_per_pixel + 7) / 8 <= kMaxDecodedBytes;
}

}  // namespace kd
