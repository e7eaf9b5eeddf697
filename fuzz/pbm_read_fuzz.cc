// PBM files and format detection: reading must never crash, and an image read must write back
// to a PBM that reads as the same image.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kdevices/bilevel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  K_parser_t* p = K_parser_create(data, size);
  (void)K_bilevel_autodetect(p);
  K_parser_destroy(p);
  uint32_t w = 0, h = 0;
  size_t n = 0;
  char err[256];
  uint8_t* img = K_bilevel_from_file(data, size, K_BILEVEL_PBM, &w, &h, &n, err, sizeof err);
  if (!img) return 0;
  if (n != (uint64_t(w) * h + 7) / 8) std::abort();
  size_t fn = 0;
  uint8_t* file = K_bilevel_to_file(K_BILEVEL_PBM, img, n, w, h, nullptr, &fn);
  if (!file) std::abort();
  uint32_t w2 = 0, h2 = 0;
  size_t n2 = 0;
  uint8_t* back = K_bilevel_from_file(file, fn, K_BILEVEL_NONE, &w2, &h2, &n2, err, sizeof err);
  if (!back || w2 != w || h2 != h || n2 != n || std::memcmp(back, img, n) != 0) std::abort();
  std::free(back);
  std::free(file);
  std::free(img);
  return 0;
}
