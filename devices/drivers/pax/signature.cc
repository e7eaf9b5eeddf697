// Signature point text to line segments.

#include "drivers/pax/signature.h"

#include <algorithm>
#include <new>
#include <string>

namespace {

// Turns the terminal's point text into line segments and then hands them out scaled.
// KD_pax_sigcap_create joins neighbouring points until a pen-up point breaks the line, then moves
// the drawing to the origin and measures it. KD_pax_sig_seg_cb walks those segments once through
// the cursor in the drawing, which the caller frees with KD_pax_sigcap_destroy.
constexpr uint64_t kPenUpX = 0, kPenUpY = 65535;

// A decimal number at the start of `s`, moving past it.
bool read_number(std::string_view* s, uint64_t* out) {
  size_t n = 0;
  uint64_t v = 0;
  // Stops at 18 digits, whose largest value still fits in 64 bits, so v cannot wrap.
  while (n < s->size() && n < 18 && (*s)[n] >= '0' && (*s)[n] <= '9') {
    v = v * 10 + static_cast<uint64_t>((*s)[n] - '0');
    ++n;
  }
  if (n == 0) return false;
  s->remove_prefix(n);
  *out = v;
  return true;
}

}  // namespace

KD_pax_sigcap_t* KD_pax_sigcap_create(std::string_view text) {
  if (text.size() < 10 || text.back() != '~') return nullptr;
  text.remove_suffix(1);
  auto* d = new (std::nothrow) KD_pax_sigcap_t{};
  if (d == nullptr) return nullptr;
  struct Point {
    uint64_t x, y;
  };
  bool has_prev = false;
  Point prev{};
  for (size_t pos = 0; pos <= text.size();) {
    const size_t end = std::min(text.find('^', pos), text.size());
    std::string_view piece = text.substr(pos, end - pos);
    pos = end + 1;
    Point p{};
    // A piece that does not parse leaves prev alone, so "10,20^bad^30,40~" still joins 10,20 to
    // 30,40.
    if (!read_number(&piece, &p.x) || piece.empty()) continue;
    piece.remove_prefix(1);
    if (!read_number(&piece, &p.y)) continue;
    if (p.x == kPenUpX && p.y == kPenUpY) {
      has_prev = false;
      continue;
    }
    if (has_prev) d->segments.push_back({prev.x, prev.y, p.x, p.y});
    prev = p;
    has_prev = true;
  }
  // Lone points give an empty drawing, not null.
  if (d->segments.empty()) return d;
  uint64_t min_x = UINT64_MAX, min_y = UINT64_MAX, max_x = 0, max_y = 0;
  for (const auto& s : d->segments) {
    min_x = std::min({min_x, s.x1, s.x2});
    min_y = std::min({min_y, s.y1, s.y2});
    max_x = std::max({max_x, s.x1, s.x2});
    max_y = std::max({max_y, s.y1, s.y2});
  }
  for (auto& s : d->segments) {
    s.x1 -= min_x;
    s.x2 -= min_x;
    s.y1 -= min_y;
    s.y2 -= min_y;
  }
  // With "10,20^30,60~" the segment becomes 0,0 to 20,40: width 20, height 40, aspect 2, pen width
  // 0.0125.
  d->width = max_x - min_x;
  d->height = max_y - min_y;
  d->aspect = d->width != 0 ? static_cast<float>(d->height) / static_cast<float>(d->width) : 0;
  d->pen_width = d->width != 0 ? 0.5f / (2.0f * static_cast<float>(d->width)) : 0;
  return d;
}

void KD_pax_sigcap_destroy(KD_pax_sigcap_t* drawing) { delete drawing; }

bool KD_pax_sig_seg_cb(float* x1, float* y1, float* x2, float* y2, void* arg) {
  auto* d = static_cast<KD_pax_sigcap_t*>(arg);
  *x1 = *y1 = *x2 = *y2 = 0;
  if (d == nullptr || d->next >= d->segments.size()) return false;
  const auto& s = d->segments[d->next++];
  // A straight vertical or horizontal line has a zero side; 1 avoids dividing by it.
  const float w = d->width != 0 ? static_cast<float>(d->width) : 1.0f;
  const float h = d->height != 0 ? static_cast<float>(d->height) : 1.0f;
  *x1 = static_cast<float>(s.x1) / w;
  *y1 = static_cast<float>(s.y1) / h;
  *x2 = static_cast<float>(s.x2) / w;
  *y2 = static_cast<float>(s.y2) / h;
  return true;
}
