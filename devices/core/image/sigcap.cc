// Signature images: line segments drawn with a round pen into a 1-bit image.

#include <algorithm>
#include <cmath>

#include "core/codec/bits.h"
#include "core/image/bilevel.h"
#include "kbase/codec.h"
#include "kbase/time.h"
#include "kdevices/bilevel.h"
#include "kdevices/sigcap.h"

namespace {

// Just over half a pixel's diagonal (about 0.7071). A point is never farther than that from the
// centre of the pixel it lies in, so even the thinnest stroke reaches the pixels it passes
// through.
constexpr double kMinRadius = 0.72;
constexpr double kFlatHeight = 0.0001;    // below: the segment has no slope
constexpr double kTinyLength2 = 0.00001;  // squared length below which a segment is a point

// `v` truncated and clamped to [lo, hi]; NaN and infinities clamp too.
int clamp_trunc(double v, int lo, int hi) {
  // Written as a negation so that NaN, for which the comparison is false, ends at lo. The clamp
  // comes before the cast because converting a double out of int's range is undefined.
  if (!(v >= lo)) return lo;
  if (v > hi) return hi;
  return int(v);
}

struct Segment {
  double ax, ay, bx, by;  // a is the end with the smaller y
};

// Squared distance from a point to the segment; t is where the point projects onto it, 0 at a and
// 1 at b. For a = (0, 0), b = (4, 0) and the point (2, 3), t is 0.5 and cross is -12, so 144 / 16
// gives 9.
double dist2(const Segment& s, double px, double py) {
  double dx = s.bx - s.ax, dy = s.by - s.ay;
  double len2 = dx * dx + dy * dy;
  double da = (px - s.ax) * (px - s.ax) + (py - s.ay) * (py - s.ay);
  double db = (px - s.bx) * (px - s.bx) + (py - s.by) * (py - s.by);
  if (len2 < kTinyLength2) return std::min(da, db);
  double t = ((px - s.ax) * dx + (py - s.ay) * dy) / len2;
  if (t < 0) return da;
  if (t > 1) return db;
  double cross = (px - s.ax) * dy - (py - s.ay) * dx;
  return cross * cross / len2;
}

class Canvas {
 public:
  Canvas(int w, int h, double r) : w_(w), h_(h), r_(r), r2_(r * r), bits_(kd::bilevel_bytes(w, h)) {}

  void draw(double x1, double y1, double x2, double y2) {
    Segment s{x1 * w_, y1 * h_, x2 * w_, y2 * h_};
    if (s.by < s.ay) std::swap(s.ax, s.bx), std::swap(s.ay, s.by);
    int first = clamp_trunc(s.ay - r_, 0, h_ - 1);
    int last = clamp_trunc(s.by + r_, 0, h_ - 1);
    // A round stroke covers one unbroken run of pixels in a row, so it is enough to find one
    // covered column and spread left and right until a pixel's centre is out of reach.
    for (int row = first; row <= last; ++row) {
      double cy = row + 0.5, px;
      if (cy < s.ay) {
        px = s.ax;
      } else if (cy > s.by) {
        px = s.bx;
      } else {
        double height = s.by - s.ay;
        px = height < kFlatHeight ? s.ax : s.ax + (cy - s.ay) * (s.bx - s.ax) / height;
      }
      int col = clamp_trunc(px, 0, w_ - 1);
      if (!inside(s, col, cy)) continue;
      int left = col, right = col;
      while (left > 0 && inside(s, left - 1, cy)) --left;
      while (right < w_ - 1 && inside(s, right + 1, cy)) ++right;
      size_t base = size_t(row) * size_t(w_);
      kd::set_bits(bits_.data(), base + size_t(left), base + size_t(right) + 1);
    }
  }

  std::vector<uint8_t>& bits() { return bits_; }

 private:
  bool inside(const Segment& s, int col, double cy) const {
    return dist2(s, col + 0.5, cy) <= r2_;
  }

  int w_, h_;
  double r_, r2_;
  std::vector<uint8_t> bits_;
};

}  // namespace

extern "C" {

bool KD_sigcap_write_buf(K_buf_t* out, int format, int encoding, KD_sigcap_seg_cb_t iter,
                         const char* source, void* arg, float aspect, float pen) noexcept {
  if (!out || !iter || !(aspect > 0) || !(pen > 0)) return false;
  if (format != KD_SIGCAP_TIFF && format != KD_SIGCAP_PNG) return false;
  if (encoding != KD_SIGCAP_RAW && encoding != KD_SIGCAP_HEX && encoding != KD_SIGCAP_BASE64)
    return false;
  try {
    double a = aspect;
    int w, h;
    // The aspect is height over width, and the image is made as large as fits in 400 by 80: 0.1
    // gives 400 by 40, 0.5 gives 160 by 80.
    if (a <= 0.2) {
      w = 400;
      h = clamp_trunc(a * 400 + 0.5, 0, 80);
    } else {
      h = 80;
      w = clamp_trunc(80 / a + 0.5, 0, 400);
    }
    double r = std::max(kMinRadius, double(pen) * w);
    Canvas canvas(w, h, r);
    float x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    // The iterator is run to its end even when the image is too small to draw on. draw needs h
    // above 0, as its row range ends at h - 1.
    while (iter(&x1, &y1, &x2, &y2, arg)) {
      if (w >= 2 && h > 0) canvas.draw(x1, y1, x2, y2);
    }
    kd::BilevelView img{canvas.bits(), uint32_t(w), uint32_t(h), source ? source : "", K_time()};
    if (!kd::bilevel_valid(img.bits.size(), img.width, img.height)) return false;
    std::vector<uint8_t> file;
    int kind = format == KD_SIGCAP_TIFF ? K_BILEVEL_TIFF : K_BILEVEL_PNG;
    if (!kd::bilevel_write(kind, img, &file).ok()) return false;
    switch (encoding) {
      case KD_SIGCAP_RAW: K_buf_add(out, file.data(), file.size()); break;
      case KD_SIGCAP_HEX: return K_hex_encode_buf(file.data(), file.size(), false, out);
      default: return K_base64_encode_buf(file.data(), file.size(), out);
    }
    return true;
  } catch (...) {
    return false;
  }
}

}  // extern "C"
