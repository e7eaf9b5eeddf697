// Binary portable bitmaps: "P4", width, height, one separator byte, then rows padded to bytes.

#include <cstdio>

#include "core/codec/bits.h"
#include "core/codec/size_limits.h"
#include "core/image/bilevel.h"

namespace kd {

namespace {

bool is_space(uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Skips at least one white-space byte and then a decimal number.
bool space_then_number(std::span<const uint8_t> f, size_t* pos, uint64_t* out) {
  size_t p = *pos;
  if (p >= f.size() || !is_space(f[p])) return false;
  while (p < f.size() && is_space(f[p])) ++p;
  if (p >= f.size() || f[p] < '0' || f[p] > '9') return false;
  uint64_t v = 0;
  while (p < f.size() && f[p] >= '0' && f[p] <= '9') {
    unsigned d = f[p++] - '0';
    // v * 10 + d fits just when v <= (UINT64_MAX - d) / 10. With v at 1844674407370955161 a 5
    // still passes and gives UINT64_MAX, while a 6 lowers the bound by one and is refused.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  *pos = p;
  return true;
}

}  // namespace

bool pbm_header(std::span<const uint8_t> f, uint64_t* w, uint64_t* h, size_t* header_len) {
  if (f.size() < 2 || (f[0] != 'P' && f[0] != 'p') || f[1] != '4') return false;
  size_t pos = 2;
  if (!space_then_number(f, &pos, w) || !space_then_number(f, &pos, h)) return false;
  // Exactly one byte is taken after the height, whatever it is, since the pixel data may itself
  // start with a byte that looks like white space. For "P4 10 3" and a newline, pos is 7 and the
  // header is 8 bytes long.
  if (pos >= f.size()) return false;  // the separator
  *header_len = pos + 1;
  return true;
}

k::Status pbm_read(std::span<const uint8_t> f, Bilevel* out) {
  uint64_t w = 0, h = 0;
  size_t hl = 0;
  if (!pbm_header(f, &w, &h, &hl)) return k::Status::Error("failed to parse PBM header");
  if (!image_size_ok(w, h, 1))
    return k::Status::Error("image dimensions in PBM header exceed the limit");
  uint64_t stride = (w + 7) / 8;
  if (f.size() - hl < stride * h)
    return k::Status::Error("image dimensions in PBM header do not match file size");
  if (w == 0 || h == 0) return k::Status::Error("image was empty (zero width or height)");
  out->width = uint32_t(w);
  out->height = uint32_t(h);
  const uint8_t* rows = f.data() + hl;
  // Rows of whole bytes have no padding, so the file's layout is already the packed one. Otherwise
  // each row's padding is dropped: at width 10 the stride is 2 bytes and row 1 lands at bit 10.
  if (w % 8 == 0) {
    out->bits = CBuffer(rows, size_t(stride * h));
    return k::Status::OK();
  }
  out->bits = CBuffer(bilevel_bytes(w, h));
  for (uint64_t y = 0; y < h; ++y)
    or_bits(out->bits.data(), size_t(y * w), rows + y * stride, 0, size_t(w));
  return k::Status::OK();
}

void pbm_write(const BilevelView& img, std::vector<uint8_t>* out) {
  char head[64];
  int n = std::snprintf(head, sizeof head, "P4 %llu %llu\n", (unsigned long long)img.width,
                        (unsigned long long)img.height);
  out->insert(out->end(), head, head + n);
  // The start is taken after the header, since `out` may already hold other bytes. The zero fill
  // matters: or_bits merges into what is there, and the padding at the end of each row stays 0.
  size_t stride = (size_t(img.width) + 7) / 8, start = out->size();
  out->resize(start + stride * img.height, 0);
  for (uint64_t y = 0; y < img.height; ++y)
    or_bits(out->data() + start + y * stride, 0, img.bits.data(), size_t(y * img.width),
            img.width);
}

}  // namespace kd
