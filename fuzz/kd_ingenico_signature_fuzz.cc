// Fuzzes the Ingenico vector signature decoder: the input is the vector stream. Every segment
// lies within 0 to 1 in both axes, the decoder never reads past the data (the parser is made
// over exactly the input), and a second pass over the same bytes gives the same segments.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "../devices/drivers/ingenico_rba/signature.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

std::vector<float> segments(const uint8_t* data, size_t size, size_t* left) {
  std::vector<float> out;
  K_parser_t* p = K_parser_create(data, size);
  KD_rba_sig_t* sig = KD_rba_sig_create(p);
  check((sig == nullptr) == (size == 0));
  if (sig != nullptr) {
    const float aspect = KD_rba_sig_aspect(sig);
    check(std::isfinite(aspect) && aspect > 0);
    float s[4];
    while (KD_rba_sig_seg_cb(&s[0], &s[1], &s[2], &s[3], sig)) {
      for (float v : s) {
        check(v >= 0.0f && v <= 1.0f);
        out.push_back(v);
      }
    }
    KD_rba_sig_destroy(sig);
  }
  check(K_parser_remaining(p) <= size);
  *left = K_parser_remaining(p);
  K_parser_destroy(p);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t left1 = 0, left2 = 0;
  const std::vector<float> a = segments(data, size, &left1);
  const std::vector<float> b = segments(data, size, &left2);
  check(a == b && left1 == left2);
  return 0;
}
