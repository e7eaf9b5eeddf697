/*
 * Decodes a signature blob into points and prepares them for drawing. parse_sig_header must
 * succeed first, because its box size and stream offset steer sig_points. fit_signature then
 * derives scale and offset from the points, and sig_segments applies them to produce lines in
 * normalised coordinates.
 */
#include "drivers/epe/signature.h"

#include <algorithm>

namespace kd::epe {
namespace {

constexpr unsigned kWideBox = 1025;  // from this size on a coordinate takes 11 bits
constexpr float kNoResolution = 0.0000001f;

// Bits most significant first, fields big-endian.
class Bits {
 public:
  Bits(const std::vector<uint8_t>& bytes, size_t from) : bytes_(bytes), bit_(from * 8) {}
  bool read(unsigned n, uint32_t* out) {
    // A short read changes neither the position nor `out`.
    if (bit_ + n > bytes_.size() * 8) return false;
    uint32_t v = 0;
    for (unsigned i = 0; i < n; ++i, ++bit_) {
      v = (v << 1) | ((bytes_[bit_ / 8] >> (7 - bit_ % 8)) & 1u);
    }
    *out = v;
    return true;
  }

 private:
  const std::vector<uint8_t>& bytes_;
  size_t bit_;
};

// Two's complement in 6 bits: 0x3F is -1, 0x20 is -32, 0x1F is 31.
int32_t signed6(uint32_t v) {
  return (v & 0x20) != 0 ? static_cast<int32_t>(v) - 64 : static_cast<int32_t>(v);
}

}  // namespace

bool parse_sig_header(const std::vector<uint8_t>& blob, SigHeader* out) {
  if (blob.size() < 10) return false;
  const size_t extra = blob[1];
  auto u16 = [&](size_t at) { return static_cast<unsigned>(blob[at] << 8 | blob[at + 1]); };
  out->width = u16(2);
  out->height = u16(4);
  out->rx = static_cast<float>(u16(6)) / 10.0f;
  out->ry = static_cast<float>(u16(8)) / 10.0f;
  // The ten fixed bytes are the minimum; a larger length byte moves the stream, so 12 puts it at
  // offset 14. The fields are already written when the check below fails.
  out->stream = 2 + std::max<size_t>(extra, 8);
  return out->stream <= blob.size();
}

std::vector<SigPoint> sig_points(const std::vector<uint8_t>& blob, const SigHeader& h) {
  std::vector<SigPoint> out;
  Bits bits(blob, h.stream);
  const unsigned xbits = h.width >= kWideBox ? 11 : 10;
  const unsigned ybits = h.height >= kWideBox ? 11 : 10;
  uint32_t x = 0;
  uint32_t y = 0;
  for (;;) {
    uint32_t flag = 0;
    if (!bits.read(1, &flag)) break;
    uint32_t a = 0;
    uint32_t b = 0;
    if (flag == 1) {
      if (!bits.read(xbits, &a) || !bits.read(ybits, &b)) break;
      x = a;
      y = b;
    } else {
      if (!bits.read(6, &a) || !bits.read(6, &b)) break;
      // A step below zero wraps to a huge unsigned value, so the box check below catches it too.
      x = static_cast<uint32_t>(static_cast<int64_t>(x) + signed6(a));
      y = static_cast<uint32_t>(static_cast<int64_t>(y) + signed6(b));
    }
    if (x >= h.width || y >= h.height) break;
    out.push_back(SigPoint{x, y, flag == 1});
  }
  return out;
}

SigFit fit_signature(const SigHeader& h, const std::vector<SigPoint>& points) {
  unsigned minx = 0, maxx = 0, miny = 0, maxy = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    const SigPoint& p = points[i];
    minx = i == 0 ? p.x : std::min(minx, p.x);
    maxx = i == 0 ? p.x : std::max(maxx, p.x);
    miny = i == 0 ? p.y : std::min(miny, p.y);
    maxy = i == 0 ? p.y : std::max(maxy, p.y);
  }
  const bool no_res = h.rx <= kNoResolution;
  // Without a resolution the margin is 5 units. Points from x 100 to 195 then give sx = 1/100 and
  // xoff = 98, so they land at 0.025 and 0.975.
  const float margin = no_res ? 5.0f : static_cast<float>(h.width) / h.rx * 0.5f;
  SigFit f;
  f.sx = 1.0f / (static_cast<float>(maxx - minx) + margin);
  f.sy = 1.0f / (static_cast<float>(maxy - miny) + margin);
  const unsigned half = static_cast<unsigned>(margin * 0.5f);
  // Clamped at 0, since the unsigned subtraction would wrap.
  f.xoff = minx < half ? 0 : minx - half;
  f.yoff = miny < half ? 0 : miny - half;
  f.aspect = f.sx / f.sy;
  f.pen = no_res ? (h.width != 0 ? 2.5f / static_cast<float>(h.width) : 2.5f) : 0.25f / h.rx;
  return f;
}

std::vector<SigSegment> sig_segments(const std::vector<SigPoint>& points, const SigFit& fit) {
  std::vector<SigSegment> out;
  auto norm_x = [&](unsigned x) {
    return (static_cast<float>(x) - static_cast<float>(fit.xoff) + 0.5f) * fit.sx;
  };
  auto norm_y = [&](unsigned y) {
    return (static_cast<float>(y) - static_cast<float>(fit.yoff) + 0.5f) * fit.sy;
  };
  float px = 0;
  float py = 0;
  for (const SigPoint& p : points) {
    const float x = norm_x(p.x);
    const float y = norm_y(p.y);
    // An absolute point starts a new stroke, so no line joins it to the previous one.
    if (!p.absolute) out.push_back(SigSegment{px, py, x, y});
    px = x;
    py = y;
  }
  return out;
}

}  // namespace kd::epe
