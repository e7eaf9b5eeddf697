// The exported K_tiff_ functions on files and directories.

#include <cstring>
#include <new>

#include "core/codec/api_util.h"
#include "core/codec/tiff.h"
#include "kdevices/tiff_file.h"

// The handle owns its directories, and through them all tags and image bytes, so deleting it
// invalidates any pointer handed out from it.
struct K_tiff_s {
  kd::Tiff rep;
};

namespace {

// Joins the null check and the range check, so callers only test for nullptr. Directories are held
// by pointer, so the result stays valid when the list grows.
kd::TiffDir* dir_at(K_tiff_t* t, size_t index) {
  return t && index < t->rep.dirs.size() ? t->rep.dirs[index].get() : nullptr;
}

// Clears errbuf first, so that old text is not mistaken for a new message. A true result can still
// leave text there: the note on a file that ends before its first directory offset.
bool read_file(K_tiff_t* tiff, const uint8_t* data, size_t len, char* errbuf, size_t errlen) {
  k::copy_text("", errbuf, errlen);
  if (!tiff) {
    k::copy_text("invalid function parameters passed to K_tiff_parse_directory", errbuf, errlen);
    return false;
  }
  try {
    std::string note;
    // Null data becomes an empty span whatever len says, and tiff_read then reports that no image
    // data was provided.
    k::Status s = kd::tiff_read(&tiff->rep, std::span(data, data ? len : 0), &note);
    if (!s.ok()) return k::report(s, errbuf, errlen), false;
    k::copy_text(note, errbuf, errlen);
    return true;
  } catch (const std::bad_alloc&) {
    k::copy_text("image tag insert into directory map failed (out of memory)", errbuf, errlen);
    return false;
  }
}

// The tag is completed on its own and moved into the directory only once fill has succeeded. A
// refused value therefore leaves an existing tag of the same number as it was.
template <class F>
bool add_tag_with(K_tiff_t* tiff, size_t index, uint16_t number, uint32_t type, F&& fill) {
  kd::TiffDir* d = dir_at(tiff, index);
  if (!d || kd::tiff_type_len(type) == 0) return false;
  try {
    auto tag = std::make_unique<kd::TiffTag>();
    tag->type = type;
    if (!fill(*tag)) return false;
    d->tags[number] = std::move(tag);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

extern "C" {

K_tiff_t* K_tiff_create(void) noexcept { return new (std::nothrow) K_tiff_s; }

void K_tiff_destroy(K_tiff_t* tiff) noexcept { delete tiff; }

// Looks only at the first four bytes and does not advance the parser. The 42 must be stored in the
// order that the two letters announce.
bool K_tiff_check(const K_parser_t* p) noexcept {
  if (!p || K_parser_remaining(p) < 4) return false;
  const uint8_t* b = K_parser_current(p);
  return (b[0] == 'I' && b[1] == 'I' && b[2] == 42 && b[3] == 0) ||
         (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && b[3] == 42);
}

bool K_tiff_read(K_tiff_t* tiff, const void* data, size_t len, char* errbuf,
                 size_t errlen) noexcept {
  return read_file(tiff, static_cast<const uint8_t*>(data), len, errbuf, errlen);
}

// Reads from the current position to the end of the parser and does not move it. A null parser is
// treated like empty data.
bool K_tiff_read_parser(K_tiff_t* tiff, K_parser_t* p, char* errbuf, size_t errlen) noexcept {
  return read_file(tiff, p ? K_parser_current(p) : nullptr, p ? K_parser_remaining(p) : 0, errbuf,
                   errlen);
}

// The whole file is produced in a local vector first, so a failed write adds nothing to buf.
bool K_tiff_write_buf(K_tiff_t* tiff, K_buf_t* buf, char* errbuf, size_t errlen) noexcept {
  k::copy_text("", errbuf, errlen);
  if (!tiff || !buf) {
    k::copy_text("invalid function parameters passed to K_tiff_write()", errbuf, errlen);
    return false;
  }
  try {
    std::vector<uint8_t> out;
    if (k::Status s = kd::tiff_write(&tiff->rep, &out); !s.ok())
      return k::report(s, errbuf, errlen), false;
    K_buf_add(buf, out.data(), out.size());
    return true;
  } catch (...) {
    k::copy_text("out of memory", errbuf, errlen);
    return false;
  }
}

uint8_t* K_tiff_write(K_tiff_t* tiff, size_t* out_len, char* errbuf, size_t errlen) noexcept {
  // Set before any check, so the early returns leave a length of 0 beside the null pointer.
  if (out_len) *out_len = 0;
  k::copy_text("", errbuf, errlen);
  if (!tiff) {
    k::copy_text("invalid function parameters passed to K_tiff_write()", errbuf, errlen);
    return nullptr;
  }
  try {
    std::vector<uint8_t> out;
    if (k::Status s = kd::tiff_write(&tiff->rep, &out); !s.ok())
      return k::report(s, errbuf, errlen), nullptr;
    return kd::malloc_copy(out, out_len);
  } catch (...) {
    k::copy_text("out of memory", errbuf, errlen);
    return nullptr;
  }
}

// The new directory goes to the end, and its index holds until images are swapped or removed.
// Empty data is accepted for a directory that will carry only tags; tiff_write refuses one that
// has neither.
size_t K_tiff_add_image(K_tiff_t* tiff, const void* data, size_t len) noexcept {
  if (!tiff || (!data && len)) return 0;
  try {
    auto d = std::make_unique<kd::TiffDir>();
    if (len) d->data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + len);
    tiff->rep.dirs.push_back(std::move(d));
    return tiff->rep.dirs.size() - 1;
  } catch (...) {
    return 0;
  }
}

bool K_tiff_update_image(K_tiff_t* tiff, size_t index, const void* data, size_t len) noexcept {
  kd::TiffDir* d = dir_at(tiff, index);
  if (!d || (!data && len)) return false;
  try {
    auto* b = static_cast<const uint8_t*>(data);
    d->data.assign(b, b + len);
    // The new bytes count as a single strip. If the old sizes stayed, tiff_write would emit strip
    // offsets that do not match the data.
    d->strips.clear();
    return true;
  } catch (...) {
    return false;
  }
}

// The pointer leads into the directory's own storage, so it ends with the next update or removal
// of that image, or with the handle. An empty image gives nullptr and length 0.
const uint8_t* K_tiff_get_image(const K_tiff_t* tiff, size_t index, size_t* out_len) noexcept {
  if (out_len) *out_len = 0;
  // The cast only lets dir_at be reused; nothing is modified through it.
  const kd::TiffDir* d = dir_at(const_cast<K_tiff_t*>(tiff), index);
  if (!d || d->data.empty()) return nullptr;
  if (out_len) *out_len = d->data.size();
  return d->data.data();
}

size_t K_tiff_num_images(const K_tiff_t* tiff) noexcept { return tiff ? tiff->rep.dirs.size() : 0; }

bool K_tiff_swap_images(K_tiff_t* tiff, size_t a, size_t b) noexcept {
  if (!dir_at(tiff, a) || !dir_at(tiff, b)) return false;
  // Only the pointers change places, so tags, data and strip sizes move together. This also
  // changes the order of the images in a written file.
  std::swap(tiff->rep.dirs[a], tiff->rep.dirs[b]);
  return true;
}

bool K_tiff_remove_image(K_tiff_t* tiff, size_t index) noexcept {
  if (!dir_at(tiff, index)) return false;
  // Images after this one move down by one index.
  tiff->rep.dirs.erase(tiff->rep.dirs.begin() + ptrdiff_t(index));
  return true;
}

// Takes ownership of tag whatever the result, so the caller must not use it as its own or destroy
// it after the call. A null tag succeeds and changes nothing.
bool K_tiff_add_tag(K_tiff_t* tiff, size_t index, uint16_t number, K_tiff_tag_t* tag) noexcept {
  std::unique_ptr<kd::TiffTag> owned(tag);
  if (!owned) return true;
  kd::TiffDir* d = dir_at(tiff, index);
  // Types without a known length are kept out because tiff_write would fail on them.
  if (!d || kd::tiff_type_len(owned->type) == 0) return false;
  try {
    d->tags[number] = std::move(owned);
    return true;
  } catch (...) {
    return false;
  }
}

// Works for the unsigned integer types only. A value of 70000 with type SHORT returns false, since
// it does not fit 16 bits.
bool K_tiff_add_tag_uint(K_tiff_t* tiff, size_t index, uint16_t number, uint32_t type,
                         uint64_t value) noexcept {
  return add_tag_with(tiff, index, number, type,
                      [&](kd::TiffTag& t) { return kd::tag_append_uint(t, value); });
}

bool K_tiff_add_tag_int(K_tiff_t* tiff, size_t index, uint16_t number, uint32_t type,
                        int64_t value) noexcept {
  return add_tag_with(tiff, index, number, type,
                      [&](kd::TiffTag& t) { return kd::tag_append_int(t, value); });
}

bool K_tiff_add_tag_str(K_tiff_t* tiff, size_t index, uint16_t number, const char* text) noexcept {
  if (!text) return false;
  return add_tag_with(tiff, index, number, K_TIFF_ASCII, [&](kd::TiffTag& t) {
    // The terminating zero is stored as part of the value, matching set_tag_str.
    t.bytes.assign(text, std::strlen(text) + 1);
    return true;
  });
}

bool K_tiff_add_tag_rational(K_tiff_t* tiff, size_t index, uint16_t number, uint32_t numerator,
                             uint32_t denominator) noexcept {
  return add_tag_with(tiff, index, number, K_TIFF_RATIONAL, [&](kd::TiffTag& t) {
    return K_tiff_tag_append_rational(&t, numerator, denominator);
  });
}

bool K_tiff_add_tag_srational(K_tiff_t* tiff, size_t index, uint16_t number, int32_t numerator,
                              int32_t denominator) noexcept {
  return add_tag_with(tiff, index, number, K_TIFF_SRATIONAL, [&](kd::TiffTag& t) {
    return K_tiff_tag_append_srational(&t, numerator, denominator);
  });
}

// The directory keeps ownership, so the result must not be destroyed by the caller. It becomes
// invalid when the tag is replaced or removed, and writing the file drops or replaces the layout
// tags.
K_tiff_tag_t* K_tiff_find_tag(K_tiff_t* tiff, size_t index, uint16_t number) noexcept {
  kd::TiffDir* d = dir_at(tiff, index);
  if (!d) return nullptr;
  auto it = d->tags.find(number);
  return it == d->tags.end() ? nullptr : it->second.get();
}

bool K_tiff_remove_tag(K_tiff_t* tiff, size_t index, uint16_t number) noexcept {
  kd::TiffDir* d = dir_at(tiff, index);
  // False covers a missing tag as well as a bad handle or index.
  return d && d->tags.erase(number) > 0;
}

}  // extern "C"
