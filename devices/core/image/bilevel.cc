/*
 * Turns PNG and TIFF files into one packed 1-bit image form and back, and hands PBM files to
 * pbm_read and pbm_write. bilevel_read takes the format from the caller or from bilevel_detect;
 * the chosen reader then checks the header, decodes the pixels and fills in the source text and
 * creation time. bilevel_write goes the other way from a borrowed view, which it does not check,
 * so the view must already satisfy bilevel_valid. Pixels run on from row to row without padding,
 * most significant bit first.
 */
#include "core/image/bilevel.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/codec/api_util.h"
#include "core/codec/bits.h"
#include "core/codec/fax4.h"
#include "core/codec/png.h"
#include "core/codec/size_limits.h"
#include "core/codec/tiff.h"
#include "core/codec/zlib_stream.h"
#include "kbase/time.h"
#include "kdevices/bilevel.h"
#include "kdevices/tiff_file.h"

namespace kd {

namespace {

constexpr const char* kPngTimeKey = "Creation Time";
constexpr const char* kPngSourceKey = "Source";
// parse_png_time accepts just this layout, so the two must change together; otherwise files
// written here would come back with the time of reading instead of their creation time.
constexpr const char* kPngTimeFormat = "%Y-%m-%d %H:%M:%S %z";
constexpr const char* kTiffTimeFormat = "%Y:%m:%d %H:%M:%S";

// timegm does not reject fields out of range but carries them over, turning month 13 into January
// of the next year, so both parsers check here first. Second 60 is let through for leap seconds.
bool fields_ok(int mo, int d, int h, int mi, int s) {
  return mo >= 1 && mo <= 12 && d >= 1 && d <= 31 && h >= 0 && h <= 23 && mi >= 0 && mi <= 59 &&
         s >= 0 && s <= 60;
}

// timegm takes the fields as UTC whatever the process's time zone is. struct tm counts years from
// 1900 and months from 0, so March 2024 goes in as 124 and 2.
int64_t utc_seconds(int y, int mo, int d, int h, int mi, int s) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return int64_t(timegm(&t));
}

// "%Y-%m-%d %H:%M:%S %z" (the offset as +hhmm or -hhmm).
bool parse_png_time(const std::string& text, int64_t* out) {
  int y, mo, d, h, mi, s, oh, om, used = -1;
  char sign;
  // %n stores the characters read and adds nothing to the return value, so 9 means that all fields
  // matched. Comparing it with the length turns down text that goes on after the offset.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d %c%2d%2d%n", &y, &mo, &d, &h, &mi, &s,
                  &sign, &oh, &om, &used) != 9 ||
      used != int(text.size()) || (sign != '+' && sign != '-') || !fields_ok(mo, d, h, mi, s) ||
      oh > 23 || om > 59 || oh < 0 || om < 0)
    return false;
  // The offset says how far local time is ahead of UTC, so it is taken off: 12:00:00 +0200 gives
  // 7200 seconds and ends as 10:00:00 UTC.
  int64_t offset = (sign == '-' ? -1 : 1) * int64_t(oh * 3600 + om * 60);
  *out = utc_seconds(y, mo, d, h, mi, s) - offset;
  return true;
}

// "%Y:%m:%d %H:%M:%S", taken as UTC.
bool parse_tiff_time(const char* text, int64_t* out) {
  int y, mo, d, h, mi, s, used = -1;
  if (!text ||
      std::sscanf(text, "%4d:%2d:%2d %2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &used) != 6 ||
      used != int(std::strlen(text)) || !fields_ok(mo, d, h, mi, s))
    return false;
  *out = utc_seconds(y, mo, d, h, mi, s);
  return true;
}

std::string format_time(int64_t t, const char* tz, const char* fmt) {
  char buf[64];
  size_t n = K_time_format(t, tz, fmt, buf, sizeof buf);
  return std::string(buf, n);
}

// Zeroes the unused low bits of the last byte. A 10 by 3 image has 30 pixels: 30 % 8 is 6, and
// 0xFF00 >> 6 cut to a byte is 0xFC, which keeps the top six bits of byte 3. With a multiple of 8
// pixels there is no partial byte, and the index would lie past the end.
void clear_tail(Bilevel* img) {
  uint64_t pixels = uint64_t(img->width) * img->height;
  if (pixels % 8) img->bits[pixels / 8] &= uint8_t(0xFF00u >> (pixels % 8));
}

k::Status read_png(std::span<const uint8_t> file, Bilevel* out) {
  Png png;
  CBuffer bits;
  if (k::Status s = png_read_image(&png, file, &bits); !s.ok()) return s;
  const K_png_header_t& h = png.hdr;
  if (h.width == 0 || h.height == 0)
    return k::Status::Error("PNG image was empty (zero width or zero height)");
  if (h.color_type != 0 || h.bit_depth != 1)
    return k::Status::Error(
        "PNG image had unsupported format - can only accept grayscale images with bit_depth = 1");
  // This flips the padding bits after the last pixel as well, which is why clear_tail has to come
  // after it.
  for (size_t i = 0; i < bits.size(); ++i) bits[i] = uint8_t(~bits[i]);  // PNG's 0 is black
  out->bits = std::move(bits);
  out->width = h.width;
  out->height = h.height;
  clear_tail(out);
  const std::string* source = png_get_text(png, kPngSourceKey);
  out->source = source ? *source : std::string();
  const std::string* created = png_get_text(png, kPngTimeKey);
  if (!created || !parse_png_time(*created, &out->created)) out->created = K_time();
  return k::Status::OK();
}

// Decodes one coded block of `rows` rows into `out` (zeroed, rows not padded).
bool decode_block(std::span<const uint8_t> coded, uint32_t w, uint32_t rows, uint64_t compression,
                  uint8_t* out) {
  size_t n = bilevel_bytes(w, rows);
  if (compression == K_TIFF_COMPRESS_FAX4) return fax4_decode(coded, w, rows, false, out);
  size_t produced = 0;
  return inflate_into(coded, out, n, &produced) == InflateResult::kOk && produced == n;
}

}  // namespace

bool tiff_decode_bilevel(const TiffDir& dir, uint32_t w, uint32_t h, uint64_t compression,
                         CBuffer* bits) {
  *bits = CBuffer(bilevel_bytes(w, h));
  if (dir.strips.size() <= 1) return decode_block(dir.data, w, h, compression, bits->data());
  uint64_t rps = h;
  const TiffTag* t = find_tag(dir, kTagRowsPerStrip);
  if (t && tag_get_uint(*t, 0, &rps) && (rps == 0 || rps > h)) rps = h;
  // Rounds up: 100 rows at 32 a strip need (100 + 31) / 32 = 4 strips, the last with 4 rows. A
  // matching count also keeps `first` below h in the loop, so h - first cannot wrap.
  if ((h + rps - 1) / rps != dir.strips.size()) return false;
  std::vector<uint8_t> block;
  size_t at = 0;
  for (size_t i = 0; i < dir.strips.size(); ++i) {
    uint32_t first = uint32_t(i * rps), rows = uint32_t(std::min<uint64_t>(rps, h - first));
    // Each strip is decoded from bit 0 of a zeroed block, but its place in the image may be inside
    // a byte: at width 10, row 3 starts at bit 30. or_bits joins it to the strip before without
    // disturbing that strip's pixels.
    block.assign(bilevel_bytes(w, rows), 0);
    auto coded = std::span(dir.data).subspan(at, dir.strips[i]);
    if (!decode_block(coded, w, rows, compression, block.data())) return false;
    or_bits(bits->data(), size_t(uint64_t(first) * w), block.data(), 0, size_t(uint64_t(rows) * w));
    at += dir.strips[i];
  }
  return true;
}

namespace {

k::Status read_tiff(std::span<const uint8_t> file, Bilevel* out) {
  Tiff tiff;
  std::string note;
  if (k::Status s = tiff_read(&tiff, file, &note); !s.ok()) return s;
  const TiffDir* dir = nullptr;
  for (const auto& d : tiff.dirs) {
    if (!d->data.empty()) {
      dir = d.get();
      break;
    }
  }
  if (!dir) return k::Status::Error("TIFF file contained no images");
  uint64_t w = 0, h = 0, compression = 0;
  const TiffTag* t = find_tag(*dir, kTagImageWidth);
  if (!t || !tag_get_uint(*t, 0, &w)) return k::Status::Error("TIFF ImageWidth tag was missing");
  t = find_tag(*dir, kTagImageLength);
  if (!t || !tag_get_uint(*t, 0, &h)) return k::Status::Error("TIFF ImageLength tag was missing");
  if (w == 0 || h == 0) return k::Status::Error("TIFF image was empty (zero width or height)");
  t = find_tag(*dir, kTagCompression);
  if (!t || !tag_get_uint(*t, 0, &compression))
    return k::Status::Error("TIFF Compression tag was missing");
  if (!image_size_ok(w, h, 1))
    return k::Status::Error(strfmt("TIFF image dimensions exceed the limit (%llux%llu)",
                                   (unsigned long long)w, (unsigned long long)h));
  if (compression != K_TIFF_COMPRESS_DEFLATE && compression != K_TIFF_COMPRESS_FAX4)
    return k::Status::Error(strfmt("image uses unsupported TIFF compression method: %u",
                                   unsigned(compression)));
  if (!tiff_decode_bilevel(*dir, uint32_t(w), uint32_t(h), compression, &out->bits))
    return k::Status::Error(strfmt("%s uncompress failed",
                                   K_tiff_compress_to_string(uint32_t(compression))));
  out->width = uint32_t(w);
  out->height = uint32_t(h);
  clear_tail(out);
  t = find_tag(*dir, kTagImageDescription);
  const char* desc = t && t->type == K_TIFF_ASCII && !t->bytes.empty() ? t->bytes.c_str() : "";
  out->source = desc;
  t = find_tag(*dir, kTagDateTime);
  const char* date = t && t->type == K_TIFF_ASCII ? t->bytes.c_str() : nullptr;
  if (!parse_tiff_time(date, &out->created)) out->created = K_time();
  return k::Status::OK();
}

k::Status write_png(const BilevelView& img, std::vector<uint8_t>* out) {
  Png png;
  if (!png_set_image(&png, K_png_header_t{0, img.width, img.height, 1}, img.bits, true) ||
      !png_set_text(&png, kPngTimeKey, format_time(img.created, nullptr, kPngTimeFormat)) ||
      (!img.source.empty() && !png_set_text(&png, kPngSourceKey, img.source)))
    return k::Status::Error("failed to write PNG file");
  if (!png_write(png, -1, out)) return k::Status::Error("PNG compression/write failed");
  return k::Status::OK();
}

k::Status write_tiff(const BilevelView& img, std::vector<uint8_t>* out) {
  Tiff tiff;
  auto dir = std::make_unique<TiffDir>();
  fax4_encode(img.bits.data(), img.width, img.height, false, &dir->data);
  set_tag_uint(*dir, kTagImageWidth, K_TIFF_LONG, img.width);
  set_tag_uint(*dir, kTagImageLength, K_TIFF_LONG, img.height);
  set_tag_uint(*dir, kTagCompression, K_TIFF_SHORT, K_TIFF_COMPRESS_FAX4);
  set_tag_uint(*dir, kTagPhotometric, K_TIFF_SHORT, 0);  // white is zero
  if (!img.source.empty()) set_tag_str(*dir, kTagImageDescription, std::string(img.source));
  set_tag_rational(*dir, kTagXResolution, 100, 1);
  set_tag_rational(*dir, kTagYResolution, 100, 1);
  // The TIFF time format has no place for an offset, so the time is written as UTC, which is how
  // parse_tiff_time reads it.
  set_tag_str(*dir, kTagDateTime, format_time(img.created, "UTC", kTiffTimeFormat));
  tiff.dirs.push_back(std::move(dir));
  return tiff_write(&tiff, out);
}

}  // namespace

int bilevel_detect(std::span<const uint8_t> f) {
  static constexpr uint8_t kPngSig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (f.size() >= 8 && std::memcmp(f.data(), kPngSig, 8) == 0) return K_BILEVEL_PNG;
  if (f.size() >= 4 && ((f[0] == 'I' && f[1] == 'I' && f[2] == 42 && f[3] == 0) ||
                        (f[0] == 'M' && f[1] == 'M' && f[2] == 0 && f[3] == 42)))
    return K_BILEVEL_TIFF;
  uint64_t w, h;
  size_t hl;
  if (pbm_header(f, &w, &h, &hl)) {
    // w and h are decimal numbers from the file and can be close to 2^64, so the product is formed
    // in 128 bits. The size must match exactly: 10 by 3 pixels need 2 bytes a row and 6 after the
    // header. pbm_read is looser and allows extra bytes.
    unsigned __int128 len = ((unsigned __int128)w + 7) / 8 * h;
    if (len == f.size() - hl) return K_BILEVEL_PBM;
  }
  return K_BILEVEL_NONE;
}

k::Status bilevel_read(std::span<const uint8_t> file, int format, Bilevel* out) {
  if (format == K_BILEVEL_NONE) format = bilevel_detect(file);
  switch (format) {
    case K_BILEVEL_NONE: return k::Status::Error("unrecognized file format");
    case K_BILEVEL_PBM: {
      k::Status s = pbm_read(file, out);
      out->source.clear();
      out->created = K_time();
      return s;
    }
    case K_BILEVEL_PNG: return read_png(file, out);
    case K_BILEVEL_TIFF: return read_tiff(file, out);
    default: return k::Status::Error("");
  }
}

// The length must match exactly: 10 by 3 pixels are 30 bits, thus 4 bytes, and a buffer with rows
// padded to 2 bytes each (6 in all) is refused.
bool bilevel_valid(size_t len, uint32_t w, uint32_t h) {
  return len != 0 && w != 0 && h != 0 && len == bilevel_bytes(w, h);
}

k::Status bilevel_write(int format, const BilevelView& img, std::vector<uint8_t>* out) {
  switch (format) {
    case K_BILEVEL_PBM: pbm_write(img, out); return k::Status::OK();
    case K_BILEVEL_PNG: return write_png(img, out);
    case K_BILEVEL_TIFF: return write_tiff(img, out);
    default: return k::Status::Error("unsupported image file format");
  }
}

}  // namespace kd
