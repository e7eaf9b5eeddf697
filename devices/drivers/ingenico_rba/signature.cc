// The vector signature decoder.

#include "drivers/ingenico_rba/signature.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>

namespace {

constexpr float kMargin = 12.0832f;  // the box's extent grows by this; half of it each side
constexpr int64_t kOriginMargin = 6;
constexpr int64_t kTop = 2047;       // the terminal's y axis points up
constexpr float kPen = 0.00295f;

struct Point {
  int64_t x, y;  // x and reported y
  bool starts_stroke;
};

}  // namespace

struct KD_rba_sig_s {
  K_parser_t* stream;
  int64_t x = 0, y = 0;
  float prev_x = 0, prev_y = 0;
  float scale_x = 1, scale_y = 1;
  int64_t origin_x = 0, origin_y = 0;
  bool stroke_start = true;
  bool ended = false;  // the end byte was read: nothing follows

  // The next point; false at the end of the signature, or when the data runs out.
  bool read_point(Point* out) {
    if (ended) return false;
    uint8_t b = 0;
    for (;;) {
      if (!K_parser_peek_byte(stream, &b)) return false;
      if (b < 0x20) {
        K_parser_skip(stream, 1);
        ended = true;
        return false;
      }
      if (b >= 0x70 && b <= 0x7F) {
        K_parser_skip(stream, 1);
        continue;
      }
      if (b >= 0x60 && b <= 0x6F) {
        K_parser_skip(stream, 1);
        x = static_cast<int64_t>(b & 0x0C) << 7;
        y = static_cast<int64_t>(b & 0x03) << 9;
        stroke_start = true;
        continue;
      }
      break;
    }
    uint8_t p[3];
    if (K_parser_remaining(stream) < 3 || !K_parser_read_bytes(stream, p, 3)) return false;
    for (uint8_t& v : p) v = static_cast<uint8_t>(v - 0x20);
    int64_t dx = ((p[0] & 0x3F) << 3) | ((p[2] >> 3) & 7);
    int64_t dy = ((p[1] & 0x3F) << 3) | (p[2] & 7);
    if (!stroke_start) {
      // Deltas are 9-bit two's complement.
      if (dx >= 256) dx -= 512;
      if (dy >= 256) dy -= 512;
    }
    x += dx;
    y += dy;
    out->x = x;
    out->y = kTop - y;
    out->starts_stroke = stroke_start;
    stroke_start = false;
    return true;
  }

  bool read_normalised(float* nx, float* ny, bool* starts) {
    Point pt{};
    if (!read_point(&pt)) return false;
    *nx = (static_cast<float>(pt.x - origin_x) + 0.5f) * scale_x;
    *ny = (static_cast<float>(pt.y - origin_y) + 0.5f) * scale_y;
    *starts = pt.starts_stroke;
    return true;
  }
};

namespace {

// The box's low edge, a margin below the smallest value. Values below 0 (deltas that run off
// the pad) keep the margin too, so every point maps inside 0 to 1.
int64_t origin_of(int64_t smallest) {
  if (smallest >= 0 && smallest < kOriginMargin) return 0;
  return smallest - kOriginMargin;
}

}  // namespace

extern "C" {

KD_INTERNAL KD_rba_sig_t* KD_rba_sig_create(K_parser_t* stream) noexcept {
  if (stream == nullptr || K_parser_remaining(stream) == 0) return nullptr;
  auto* s = new (std::nothrow) KD_rba_sig_s;
  if (s == nullptr) return nullptr;
  s->stream = stream;
  const size_t start = K_parser_offset(stream);
  int64_t min_x = std::numeric_limits<int64_t>::max(), max_x = std::numeric_limits<int64_t>::min();
  int64_t min_y = min_x, max_y = max_x;
  Point pt{};
  bool any = false;
  while (s->read_point(&pt)) {
    any = true;
    min_x = std::min(min_x, pt.x);
    max_x = std::max(max_x, pt.x);
    min_y = std::min(min_y, pt.y);
    max_y = std::max(max_y, pt.y);
  }
  if (!any) min_x = max_x = min_y = max_y = 0;
  s->scale_x = 1.0f / (static_cast<float>(max_x - min_x) + kMargin);
  s->scale_y = 1.0f / (static_cast<float>(max_y - min_y) + kMargin);
  s->origin_x = origin_of(min_x);
  s->origin_y = origin_of(min_y);
  K_parser_seek(stream, start);
  s->x = s->y = 0;
  s->stroke_start = true;
  s->ended = false;
  return s;
}

KD_INTERNAL void KD_rba_sig_destroy(KD_rba_sig_t* sig) noexcept { delete sig; }

KD_INTERNAL float KD_rba_sig_aspect(const KD_rba_sig_t* sig) noexcept {
  return sig != nullptr ? sig->scale_x / sig->scale_y : 0.0f;
}

KD_INTERNAL float KD_rba_sig_norm_pen(const KD_rba_sig_t*) noexcept { return kPen; }

KD_INTERNAL bool KD_rba_sig_seg_cb(float* x1, float* y1, float* x2, float* y2, void* arg) noexcept {
  if (x1 == nullptr || y1 == nullptr || x2 == nullptr || y2 == nullptr) return false;
  *x1 = *y1 = *x2 = *y2 = 0;
  auto* s = static_cast<KD_rba_sig_t*>(arg);
  if (s == nullptr) return false;
  float nx = 0, ny = 0;
  bool starts = false;
  if (!s->read_normalised(&nx, &ny, &starts)) return false;
  while (starts) {
    s->prev_x = nx;
    s->prev_y = ny;
    if (!s->read_normalised(&nx, &ny, &starts)) return false;
  }
  *x1 = s->prev_x;
  *y1 = s->prev_y;
  *x2 = nx;
  *y2 = ny;
  s->prev_x = nx;
  s->prev_y = ny;
  return true;
}

}  // extern "C"
