// The exported K_bilevel_ functions: reading, writing and converting 1-bit image files.

#include <cstring>

#include "core/codec/api_util.h"
#include "core/codec/fax4.h"
#include "core/codec/png.h"
#include "core/codec/size_limits.h"
#include "core/codec/tiff.h"
#include "core/image/bilevel.h"
#include "kbase/time.h"
#include "kdevices/bilevel.h"
#include "kdevices/tiff_file.h"

namespace {

std::span<const uint8_t> parser_bytes(const K_parser_t* p) {
  return std::span(K_parser_current(p), K_parser_remaining(p));
}

uint8_t* read_bilevel(std::span<const uint8_t> file, int format, uint32_t* width,
                      uint32_t* height, size_t* out_len, char* errbuf, size_t errlen) {
  // The outputs are zeroed before anything can fail, so a null return from a failed read comes
  // with zero sizes; width and height are set only once the whole read has succeeded.
  if (width) *width = 0;
  if (height) *height = 0;
  if (out_len) *out_len = 0;
  k::copy_text("", errbuf, errlen);
  try {
    kd::Bilevel img;
    if (k::Status s = kd::bilevel_read(file, format, &img); !s.ok())
      return k::report(s, errbuf, errlen), nullptr;
    if (width) *width = img.width;
    if (height) *height = img.height;
    return img.bits.release(out_len);
  } catch (...) {
    // The exported functions are noexcept, so an exception that got out would end the process;
    // whatever is caught is reported as out of memory.
    k::copy_text("out of memory", errbuf, errlen);
    return nullptr;
  }
}

bool write_bilevel(std::vector<uint8_t>* out, int format, const uint8_t* image, size_t len,
                   uint32_t width, uint32_t height, const char* source) {
  // bilevel_write does not check its view, so the length is held against the dimensions here,
  // before anything is encoded.
  if (!image || !kd::bilevel_valid(len, width, height)) return false;
  kd::BilevelView img{std::span(image, len), width, height, source ? source : "", K_time()};
  return kd::bilevel_write(format, img, out).ok();
}

// Recompresses the deflate images of a TIFF file with G4; false when none changed.
bool recompress_tiff(kd::Tiff* tiff) {
  bool changed = false;
  // An image that cannot be handled is passed over and keeps its old coding, so one bad directory
  // does not fail the whole file. A directory is changed only after its decoding succeeded.
  for (auto& d : tiff->dirs) {
    const kd::TiffTag* t = kd::find_tag(*d, kd::kTagCompression);
    uint64_t compression = 0, w = 0, h = 0;
    if (!t || !kd::tag_get_uint(*t, 0, &compression) || compression != K_TIFF_COMPRESS_DEFLATE)
      continue;
    t = kd::find_tag(*d, kd::kTagImageWidth);
    if (!t || !kd::tag_get_uint(*t, 0, &w) || w == 0 || w > UINT32_MAX) continue;
    t = kd::find_tag(*d, kd::kTagImageLength);
    if (!t || !kd::tag_get_uint(*t, 0, &h) || h == 0 || h > UINT32_MAX) continue;
    if (!kd::image_size_ok(w, h, 1)) continue;
    kd::CBuffer bits;
    if (!kd::tiff_decode_bilevel(*d, uint32_t(w), uint32_t(h), K_TIFF_COMPRESS_DEFLATE, &bits))
      continue;
    std::vector<uint8_t> coded;
    kd::fax4_encode(bits.data(), uint32_t(w), uint32_t(h), false, &coded);
    // Data, strip list and compression tag change together. The new data is one block with all the
    // rows, so the old strip lengths no longer describe it; an empty list makes
    // tiff_decode_bilevel read it whole.
    d->data = std::move(coded);
    d->strips.clear();
    kd::set_tag_uint(*d, kd::kTagCompression, K_TIFF_SHORT, K_TIFF_COMPRESS_FAX4);
    changed = true;
  }
  return changed;
}

// The new file goes to `out`; it stays empty when the input stands unchanged.
k::Status change_format(std::span<const uint8_t> file, int from, int to, bool recompress,
                        const char* source, std::vector<uint8_t>* out) {
  // The order matters: `from` is settled first, so that an unset `to` takes the detected format.
  // With both unset, a PNG file becomes a PNG to PNG job, which does something only when
  // `recompress` is set.
  if (from == K_BILEVEL_NONE) from = kd::bilevel_detect(file);
  if (to == K_BILEVEL_NONE) to = from;
  if (from < K_BILEVEL_PBM || from > K_BILEVEL_TIFF || to < K_BILEVEL_PBM || to > K_BILEVEL_TIFF)
    return k::Status::Error("unsupported image file format");
  if (from == to) {
    if (!recompress || from == K_BILEVEL_PBM) return k::Status::OK();
    if (from == K_BILEVEL_PNG) {
      kd::Png png;
      size_t used = 0;
      // This goes through Png and not through bilevel_read, so read_png's limit to 1-bit grayscale
      // is not applied here.
      if (k::Status s = kd::png_read(&png, file, &used); !s.ok()) return s;
      if (!kd::png_write(png, 9, out)) return k::Status::Error("PNG compression/write failed");
      // A result that is no smaller is thrown away: a 1000-byte file that comes out at 1000 bytes
      // counts as unchanged. The TIFF branch makes no such comparison.
      if (out->size() >= file.size()) out->clear();
      return k::Status::OK();
    }
    if (from == K_BILEVEL_TIFF) {
      kd::Tiff tiff;
      std::string note;
      if (k::Status s = kd::tiff_read(&tiff, file, &note); !s.ok()) return s;
      if (recompress_tiff(&tiff)) return kd::tiff_write(&tiff, out);
      return k::Status::OK();
    }
    return k::Status::Error("unsupported image file format");
  }
  kd::Bilevel img;
  if (k::Status s = kd::bilevel_read(file, from, &img); !s.ok()) return s;
  // The file's own description wins; the caller's text only fills a gap, as with PBM, which has
  // none.
  if (img.source.empty()) img.source = source ? source : "";
  if (k::Status s = kd::bilevel_write(to, kd::view_of(img), out); !s.ok()) {
    out->clear();
    return s;
  }
  return k::Status::OK();
}

}  // namespace

extern "C" {

const char* K_bilevel_format_to_string(int format) noexcept {
  switch (format) {
    case K_BILEVEL_NONE: return "none";
    case K_BILEVEL_PBM: return "PBM";
    case K_BILEVEL_PNG: return "PNG";
    case K_BILEVEL_TIFF: return "TIFF";
    default: return "unknown";
  }
}

int K_bilevel_autodetect(const K_parser_t* p) noexcept {
  return p ? kd::bilevel_detect(parser_bytes(p)) : K_BILEVEL_NONE;
}

uint8_t* K_bilevel_from_file(const void* data, size_t len, int format, uint32_t* width,
                             uint32_t* height, size_t* out_len, char* errbuf,
                             size_t errlen) noexcept {
  // Null data gives an empty span whatever len says, so detection finds no format instead of
  // reading through null.
  auto file = std::span(static_cast<const uint8_t*>(data), data ? len : 0);
  return read_bilevel(file, format, width, height, out_len, errbuf, errlen);
}

uint8_t* K_bilevel_from_file_parser(K_parser_t* p, int format, uint32_t* width, uint32_t* height,
                                    size_t* out_len, char* errbuf, size_t errlen) noexcept {
  auto file = p ? parser_bytes(p) : std::span<const uint8_t>();
  return read_bilevel(file, format, width, height, out_len, errbuf, errlen);
}

uint8_t* K_bilevel_to_file(int format, const uint8_t* image, size_t len, uint32_t width,
                           uint32_t height, const char* source, size_t* out_len) noexcept {
  if (out_len) *out_len = 0;
  try {
    std::vector<uint8_t> out;
    if (!write_bilevel(&out, format, image, len, width, height, source)) return nullptr;
    return kd::malloc_copy(out, out_len);
  } catch (...) {
    return nullptr;
  }
}

bool K_bilevel_to_file_buf(K_buf_t* buf, int format, const uint8_t* image, size_t len,
                           uint32_t width, uint32_t height, const char* source) noexcept {
  if (!buf) return false;
  try {
    // The file is built in a local vector, so a failed encoding leaves buf as it was. Success adds
    // to what buf already holds, while K_bilevel_change_format_buf clears it first.
    std::vector<uint8_t> out;
    if (!write_bilevel(&out, format, image, len, width, height, source)) return false;
    K_buf_add(buf, out.data(), out.size());
    return true;
  } catch (...) {
    return false;
  }
}

bool K_bilevel_change_format_buf(K_buf_t* buf, K_parser_t* p, int from, int to, bool recompress,
                                 const char* source, char* errbuf, size_t errlen) noexcept {
  k::copy_text("", errbuf, errlen);
  if (!buf) {
    k::copy_text("invalid params passed to K_bilevel_change_format_buf().", errbuf, errlen);
    return false;
  }
  // Cleared before the input is read, so buf must not be the memory that p reads from. A failed
  // conversion leaves buf empty.
  K_buf_clear(buf);
  try {
    std::vector<uint8_t> out;
    auto file = p ? parser_bytes(p) : std::span<const uint8_t>();
    if (k::Status s = change_format(file, from, to, recompress, source, &out); !s.ok())
      return k::report(s, errbuf, errlen), false;
    // When the input stands unchanged, `out` is empty and so is buf, yet the result is true:
    // callers must take an empty buffer as the sign to keep the original file.
    K_buf_add(buf, out.data(), out.size());
    return true;
  } catch (...) {
    k::copy_text("out of memory", errbuf, errlen);
    return false;
  }
}

uint8_t* K_bilevel_change_format(const void* data, size_t len, int from, int to, bool recompress,
                                 size_t* out_len, const char* source, char* errbuf,
                                 size_t errlen) noexcept {
  if (out_len) *out_len = 0;
  k::copy_text("", errbuf, errlen);
  try {
    std::vector<uint8_t> out;
    auto file = std::span(static_cast<const uint8_t*>(data), data ? len : 0);
    if (k::Status s = change_format(file, from, to, recompress, source, &out); !s.ok())
      return k::report(s, errbuf, errlen), nullptr;
    // Here an unchanged input comes back as a copy, so the caller gets a separate block whether or
    // not anything was converted.
    if (out.empty()) return kd::malloc_copy(file.data(), file.size(), out_len);
    return kd::malloc_copy(out, out_len);
  } catch (...) {
    k::copy_text("out of memory", errbuf, errlen);
    return nullptr;
  }
}

}  // extern "C"
