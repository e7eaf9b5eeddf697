// Row filters of PNG image data.

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/codec/png.h"

namespace kd {

namespace {

// Undoes PNG row filters and picks one for each row when writing, with byte arithmetic that wraps
// modulo 256. Both directions rest on a prediction from neighbouring bytes: unfiltering adds it
// and filtering subtracts it. Unfiltering runs from the top row down because each row needs the
// restored row above, while filtering runs from the bottom up.
enum Filter : uint8_t { kNone = 0, kSub = 1, kUp = 2, kAverage = 3, kPaeth = 4 };

// Picks the neighbour nearest to a + b - c, ties going to a, then b. For a=10, b=20, c=12 the
// estimate is 18, the distances are 8, 2 and 6, and the result is 20.
inline uint8_t paeth(int a, int b, int c) {
  int p = a + b - c;
  int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return uint8_t(a);
  return uint8_t(pb <= pc ? b : c);
}

// The predictor of byte i of a row from the byte to its left, above and upper left.
inline uint8_t predict(uint8_t type, const uint8_t* cur, const uint8_t* prev, size_t i,
                       size_t bpp) {
  // Neighbours outside the image count as 0: those left of the first pixel and those above the
  // first row.
  int a = i >= bpp ? cur[i - bpp] : 0;
  int b = prev ? prev[i] : 0;
  int c = prev && i >= bpp ? prev[i - bpp] : 0;
  switch (type) {
    case kSub: return uint8_t(a);
    case kUp: return uint8_t(b);
    // The sum is taken as int, so 200 and 100 give 150; a byte sum would wrap to 44 and give 22.
    case kAverage: return uint8_t((a + b) / 2);
    case kPaeth: return paeth(a, b, c);
    default: return 0;
  }
}

}  // namespace

bool png_unfilter_row(uint8_t type, uint8_t* cur, const uint8_t* prev, size_t n, size_t bpp) {
  switch (type) {
    case kNone: return true;
    case kSub:
      // The first pixel has no left neighbour and stays as it is. Going forward matters, as cur[i
      // - bpp] must already be restored.
      for (size_t i = bpp; i < n; ++i) cur[i] = uint8_t(cur[i] + cur[i - bpp]);
      return true;
    case kUp:
      if (prev)
        for (size_t i = 0; i < n; ++i) cur[i] = uint8_t(cur[i] + prev[i]);
      return true;
    case kAverage:
    case kPaeth:
      for (size_t i = 0; i < n; ++i) cur[i] = uint8_t(cur[i] + predict(type, cur, prev, i, bpp));
      return true;
    default: return false;
  }
}

bool png_unfilter(uint8_t* rows, size_t stride, size_t height, size_t bpp) {
  const uint8_t* prev = nullptr;
  for (size_t y = 0; y < height; ++y) {
    uint8_t* row = rows + y * stride;
    // An unknown filter type stops here, with the rows above already restored and the rest still
    // filtered.
    if (!png_unfilter_row(row[0], row + 1, prev, stride - 1, bpp)) return false;
    // Marks the row as restored, so unfiltering it again changes nothing.
    row[0] = kNone;
    prev = row + 1;
  }
  return true;
}

void png_filter_best(uint8_t* rows, size_t stride, size_t height, size_t bpp) {
  size_t n = stride - 1;
  std::vector<uint8_t> trial(n), best(n);
  // From the last row up, so that the row above is still unfiltered when a row is filtered.
  for (size_t y = height; y-- > 0;) {
    uint8_t* cur = rows + y * stride + 1;
    const uint8_t* prev = y ? rows + (y - 1) * stride + 1 : nullptr;
    uint64_t best_sum = UINT64_MAX;
    uint8_t best_type = kNone;
    for (uint8_t type = kNone; type <= kPaeth; ++type) {
      uint64_t sum = 0;
      for (size_t i = 0; i < n; ++i) {
        trial[i] = uint8_t(cur[i] - predict(type, cur, prev, i, bpp));
        // Differences are weighed as signed bytes, so 255 counts as 1 and 128 as 128; the type
        // with the smallest sum wins.
        sum += uint64_t(std::abs(int(int8_t(trial[i]))));
      }
      // The strict comparison keeps the lowest type on a tie.
      if (sum < best_sum) {
        best_sum = sum;
        best_type = type;
        // Swapping saves a copy; the old bytes now in trial are overwritten by the next type.
        best.swap(trial);
      }
    }
    std::memcpy(cur, best.data(), n);
    cur[-1] = best_type;
  }
}

}  // namespace kd
