// The exported K_png_ functions.

#include <cstring>
#include <new>

#include "core/codec/api_util.h"
#include "core/codec/png.h"
#include "kdevices/png_file.h"

namespace {

// Gives the kd PNG code a C interface that lets no exception out. The wrappers around work that
// can throw catch it and return false or null, and reading and image extraction also put a message
// in errbuf. Both read entry points share one helper, which clears the message and the used count
// before checking its arguments. A K_png_t must be filled by a read or by K_png_set_image before
// K_png_get_image can return an image from it.
bool read_png(K_png_t* png, const uint8_t* data, size_t len, size_t* used, char* errbuf,
              size_t errlen) {
  k::copy_text("", errbuf, errlen);
  *used = 0;
  if (!png || !data) {
    k::copy_text("invalid parameters given to K_png_read_parser()", errbuf, errlen);
    return false;
  }
  try {
    k::Status s = kd::png_read(png, std::span(data, len), used);
    if (!s.ok()) return k::report(s, errbuf, errlen), false;
    return true;
  } catch (...) {
    // An exception can leave the object half filled. With the rows gone, png_image_ready() fails,
    // so a later K_png_get_image returns no partial image.
    png->data.clear();
    k::copy_text("out of memory", errbuf, errlen);
    return false;
  }
}

}  // namespace

extern "C" {

unsigned K_png_num_samples(unsigned color_type) noexcept { return kd::png_num_samples(color_type); }

K_png_t* K_png_create(void) noexcept { return new (std::nothrow) K_png_s; }

void K_png_destroy(K_png_t* png) noexcept { delete png; }

bool K_png_check(const K_parser_t* p) noexcept {
  static constexpr uint8_t kSig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // The length test comes first so that memcmp has 8 bytes to compare. The parser is not advanced,
  // so a read can follow from the same place.
  return p && K_parser_remaining(p) >= 8 && std::memcmp(K_parser_current(p), kSig, 8) == 0;
}

bool K_png_read(K_png_t* png, const void* data, size_t len, char* errbuf, size_t errlen) noexcept {
  size_t used = 0;
  return read_png(png, static_cast<const uint8_t*>(data), len, &used, errbuf, errlen);
}

bool K_png_read_parser(K_png_t* png, K_parser_t* p, char* errbuf, size_t errlen) noexcept {
  size_t used = 0;
  // A null parser becomes null data here, which read_png reports as invalid parameters.
  bool ok = read_png(png, p ? K_parser_current(p) : nullptr, p ? K_parser_remaining(p) : 0,
                     &used, errbuf, errlen);
  // Skips just the bytes the PNG took, leaving whatever follows it for the next reader. After a
  // failure the parser is not skipped.
  if (ok) K_parser_skip(p, used);
  return ok;
}

uint8_t* K_png_get_image(K_png_t* png, K_png_header_t* header, size_t* out_len, char* errbuf,
                         size_t errlen) noexcept {
  if (out_len) *out_len = 0;
  if (header) *header = K_png_header_t{0, 0, 0, 0};
  k::copy_text("", errbuf, errlen);
  if (!png) {
    k::copy_text("No image found in given PNG data.", errbuf, errlen);
    return nullptr;
  }
  try {
    // Must come before the allocation below: success means the size worked out from the header is
    // no larger than the data held.
    if (k::Status s = kd::png_image_ready(*png); !s.ok())
      return k::report(s, errbuf, errlen), nullptr;
    kd::CBuffer out(kd::png_image_bytes(png->hdr));
    // This rewrites the stored rows, so two threads must not extract from the same object at once.
    if (k::Status s = kd::png_get_image(png, out.data()); !s.ok())
      return k::report(s, errbuf, errlen), nullptr;
    // Set only on success; on failure the caller sees the zeros written at the start.
    if (header) *header = png->hdr;
    return out.release(out_len);
  } catch (...) {
    k::copy_text("out of memory", errbuf, errlen);
    return nullptr;
  }
}

bool K_png_set_image(K_png_t* png, const K_png_header_t* header, const void* data,
                     size_t len) noexcept {
  if (!png || !header || (!data && len)) return false;
  try {
    return kd::png_set_image(png, *header, std::span(static_cast<const uint8_t*>(data), len));
  } catch (...) {
    png->data.clear();
    return false;
  }
}

const char* K_png_get_text(const K_png_t* png, const char* keyword) noexcept {
  if (!png || !keyword) return nullptr;
  const std::string* t = kd::png_get_text(*png, keyword);
  // The pointer belongs to the stored string, so it is not the caller's to free and dies with the
  // object.
  return t ? t->c_str() : nullptr;
}

bool K_png_set_text(K_png_t* png, const char* keyword, const char* text) noexcept {
  if (!png || !keyword || !text) return false;
  try {
    return kd::png_set_text(png, keyword, text);
  } catch (...) {
    return false;
  }
}

bool K_png_write_buf(const K_png_t* png, K_buf_t* buf, int level) noexcept {
  if (!png || !buf) return false;
  try {
    std::vector<uint8_t> out;
    // The file is built in a local vector first, so a failed write adds nothing to buf.
    if (!kd::png_write(*png, level, &out)) return false;
    K_buf_add(buf, out.data(), out.size());
    return true;
  } catch (...) {
    return false;
  }
}

uint8_t* K_png_write(const K_png_t* png, size_t* out_len, int level) noexcept {
  if (out_len) *out_len = 0;
  if (!png) return nullptr;
  try {
    std::vector<uint8_t> out;
    if (!kd::png_write(*png, level, &out) || out.empty()) return nullptr;
    return kd::malloc_copy(out, out_len);
  } catch (...) {
    return nullptr;
  }
}

}  // extern "C"
