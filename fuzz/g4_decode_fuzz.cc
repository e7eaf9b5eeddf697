// G4 data: decoding must never crash, and an image decoded must code and decode back to itself.
// The first three bytes choose the width (1-4096), the height (1-256) and row padding.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kdevices/fax4.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  uint32_t w = 1 + ((uint32_t(data[0]) << 4 | data[2] >> 4) % 4096);
  uint32_t h = 1 + data[1];
  bool pad = data[2] & 1;
  uint8_t* img = K_fax4_uncompress(data + 3, size - 3, w, h, pad);
  if (!img) return 0;
  size_t cn = 0;
  uint8_t* coded = K_fax4_compress(img, w, h, pad, &cn);
  if (!coded) std::abort();
  uint8_t* back = K_fax4_uncompress(coded, cn, w, h, pad);
  if (!back) std::abort();
  // Padding bits are not pixels; compare the pixels only.
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint64_t i = pad ? uint64_t(y) * ((w + 7) / 8) * 8 + x : uint64_t(y) * w + x;
      if (((img[i / 8] ^ back[i / 8]) >> (7 - i % 8)) & 1) std::abort();
    }
  std::free(back);
  std::free(coded);
  std::free(img);
  return 0;
}
