// TIFF files: reading directories and tags, writing them back, and the 1-bit conversion with its
// G4 and deflate decoding must never crash.
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include "kdevices/bilevel.h"
#include "kdevices/tiff_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char err[256];
  K_tiff_t* tiff = K_tiff_create();
  (void)K_tiff_read(tiff, data, size, err, sizeof err);
  // A failed read does not end the run: images found before the failure still go through the tag
  // getters and the writer.
  for (size_t i = 0; i < K_tiff_num_images(tiff); ++i) {
    for (uint16_t tag : {256, 257, 259, 270, 273, 279, 282, 306}) {
      // The lookup result goes unchecked to all four getters, so each one meets tags of other
      // types and the result of a failed lookup.
      K_tiff_tag_t* t = K_tiff_find_tag(tiff, i, tag);
      uint64_t u;
      int64_t s;
      uint32_t num, den;
      (void)K_tiff_tag_get_uint(t, 0, &u);
      (void)K_tiff_tag_get_int(t, 0, &s);
      (void)K_tiff_tag_get_rational(t, 0, &num, &den);
      (void)K_tiff_tag_get_str(t);
    }
  }
  if (K_tiff_num_images(tiff) > 0) {
    size_t n = 0;
    // Writing may be refused, but output that is produced must read back.
    uint8_t* out = K_tiff_write(tiff, &n, err, sizeof err);
    if (out) {
      K_tiff_t* again = K_tiff_create();
      if (!K_tiff_read(again, out, n, err, sizeof err)) std::abort();
      K_tiff_destroy(again);
    }
    std::free(out);
  }
  K_tiff_destroy(tiff);
  uint32_t w = 0, h = 0;
  size_t n = 0;
  // The conversions parse the raw input themselves, so they run even when K_tiff_read refused it.
  std::free(K_bilevel_from_file(data, size, K_BILEVEL_TIFF, &w, &h, &n, err, sizeof err));
  std::free(K_bilevel_change_format(data, size, K_BILEVEL_TIFF, K_BILEVEL_TIFF, true, &n, "s",
                                    err, sizeof err));
  return 0;
}
