// PNG files: reading, unfiltering and the 1-bit conversion must never crash; an image read
// must write back to a file that reads as the same image.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kdevices/bilevel.h"
#include "kdevices/png_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char err[256];
  K_png_t* png = K_png_create();
  if (K_png_read(png, data, size, err, sizeof err)) {
    (void)K_png_get_text(png, "Source");
    K_png_header_t h;
    size_t n = 0;
    uint8_t* img = K_png_get_image(png, &h, &n, err, sizeof err);
    if (img && K_png_set_image(png, &h, img, n)) {
      size_t fn = 0;
      uint8_t* file = K_png_write(png, &fn, 1);
      K_png_t* again = K_png_create();
      if (!file || !K_png_read(again, file, fn, err, sizeof err)) std::abort();
      size_t n2 = 0;
      uint8_t* img2 = K_png_get_image(again, nullptr, &n2, err, sizeof err);
      if (!img2 || n2 != n || std::memcmp(img, img2, n) != 0) std::abort();
      std::free(img2);
      K_png_destroy(again);
      std::free(file);
    }
    std::free(img);
  }
  K_png_destroy(png);
  uint32_t w = 0, h = 0;
  size_t n = 0;
  std::free(K_bilevel_from_file(data, size, K_BILEVEL_PNG, &w, &h, &n, err, sizeof err));
  return 0;
}
