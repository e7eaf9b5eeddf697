// Fuzzes the EPE signature decoder: the bytes are a terminal's signature blob. Every point kept
// lies inside the box, and no more segments come than points.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "drivers/epe/signature.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> blob(data, data + size);
  kd::epe::SigHeader h;
  if (!kd::epe::parse_sig_header(blob, &h)) return 0;
  const std::vector<kd::epe::SigPoint> points = kd::epe::sig_points(blob, h);
  for (const kd::epe::SigPoint& p : points) check(p.x < h.width && p.y < h.height);
  const kd::epe::SigFit fit = kd::epe::fit_signature(h, points);
  check(kd::epe::sig_segments(points, fit).size() <= points.size());
  return 0;
}
