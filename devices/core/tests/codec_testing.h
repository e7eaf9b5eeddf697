#pragma once
// Helpers of the codec and image tests.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace kdtest {

// Bytes of a bit text such as "001 0011": '0' and '1' count, anything else is skipped; the last
// byte is filled with 0 bits.
inline std::vector<uint8_t> bits(const std::string& text) {
  std::vector<uint8_t> out;
  unsigned n = 0;
  for (char c : text) {
    if (c != '0' && c != '1') continue;
    if (n % 8 == 0) out.push_back(0);
    if (c == '1') out.back() |= uint8_t(0x80 >> (n % 8));
    ++n;
  }
  return out;
}

// A malloc'ed result freed at scope end.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using Malloced = std::unique_ptr<uint8_t, FreeDeleter>;

inline std::vector<uint8_t> to_vec(const uint8_t* p, size_t n) {
  return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
}

// A 1-bit image of w x h pixels, rows not padded, with strokes of random length so that runs of
// every length occur: each run's length is drawn up to `max_run`.
inline std::vector<uint8_t> random_bilevel(std::mt19937& rng, uint32_t w, uint32_t h,
                                           uint32_t max_run) {
  std::vector<uint8_t> img((uint64_t(w) * h + 7) / 8, 0);
  std::uniform_int_distribution<uint32_t> run(1, max_run);
  bool black = rng() & 1;
  uint64_t total = uint64_t(w) * h;
  for (uint64_t pos = 0; pos < total;) {
    uint64_t end = pos + run(rng);
    if (end > total) end = total;
    if (black)
      for (uint64_t i = pos; i < end; ++i) img[i / 8] |= uint8_t(0x80 >> (i % 8));
    pos = end;
    black = !black;
  }
  return img;
}

// Pixel (x, y) of an unpadded 1-bit image.
inline bool pixel(const std::vector<uint8_t>& img, uint32_t w, uint32_t x, uint32_t y) {
  uint64_t i = uint64_t(y) * w + x;
  return img[i / 8] & (0x80 >> (i % 8));
}

// The bits of an image with the bits after the last pixel cleared, for comparisons.
inline std::vector<uint8_t> clear_tail(std::vector<uint8_t> img, uint64_t pixels) {
  if (pixels % 8 && !img.empty()) img[pixels / 8] &= uint8_t(0xFF00 >> (pixels % 8));
  return img;
}

}  // namespace kdtest
