// TIFF tags: typed values over the raw bytes, and the exported K_tiff_tag_ functions.

#include <bit>
#include <cstring>
#include <limits>
#include <new>

#include "core/codec/tiff.h"
#include "kdevices/tiff_file.h"

namespace kd {

size_t tiff_type_len(uint32_t type) {
  // A length of 0 marks a type as unknown, and callers use it to refuse or skip. The elements are
  // single bytes, so sizeof equals their number and types above 12 fall outside.
  static constexpr uint8_t kLen[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
  return type < sizeof kLen ? kLen[type] : 0;
}

// Only whole values count: 7 bytes of SHORT give 3. An unknown type gives 0, which also avoids
// dividing by zero.
size_t tag_num_vals(const TiffTag& t) {
  size_t len = tiff_type_len(t.type);
  return len ? t.bytes.size() / len : 0;
}

namespace {

// Copies the bytes out because the string gives no promise of alignment for T. The index must
// already be checked, and T must have the size of the tag's type.
template <class T>
T value_at(const TiffTag& t, size_t index) {
  T v;
  std::memcpy(&v, t.bytes.data() + index * sizeof(T), sizeof(T));
  return v;
}

template <class T>
void append_value(TiffTag& t, T v) {
  char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  t.bytes.append(b, sizeof(T));
}

// An unknown type has no values, so this is false for every index of such a tag.
bool has_value(const TiffTag& t, size_t index) { return index < tag_num_vals(t); }

}  // namespace

// Signed types are refused rather than converted, and out is 0 whenever the result is false.
bool tag_get_uint(const TiffTag& t, size_t index, uint64_t* out) {
  *out = 0;
  if (!has_value(t, index)) return false;
  switch (t.type) {
    case K_TIFF_BYTE:
    case K_TIFF_UNDEFINED: *out = value_at<uint8_t>(t, index); return true;
    case K_TIFF_SHORT: *out = value_at<uint16_t>(t, index); return true;
    case K_TIFF_LONG: *out = value_at<uint32_t>(t, index); return true;
    default: return false;
  }
}

// The range is tested before anything is appended, so a refused value leaves the tag unchanged.
// For a BYTE, 255 is stored and 256 is refused.
bool tag_append_uint(TiffTag& t, uint64_t v) {
  switch (t.type) {
    case K_TIFF_BYTE:
    case K_TIFF_UNDEFINED:
      if (v > 0xFF) return false;
      append_value(t, uint8_t(v));
      return true;
    case K_TIFF_SHORT:
      if (v > 0xFFFF) return false;
      append_value(t, uint16_t(v));
      return true;
    case K_TIFF_LONG:
      if (v > 0xFFFFFFFFu) return false;
      append_value(t, uint32_t(v));
      return true;
    default: return false;
  }
}

// Reading through a signed type keeps the sign: an SBYTE holding 0xFF comes out as -1.
bool tag_get_int(const TiffTag& t, size_t index, int64_t* out) {
  *out = 0;
  if (!has_value(t, index)) return false;
  switch (t.type) {
    case K_TIFF_SBYTE: *out = value_at<int8_t>(t, index); return true;
    case K_TIFF_SSHORT: *out = value_at<int16_t>(t, index); return true;
    case K_TIFF_SLONG: *out = value_at<int32_t>(t, index); return true;
    default: return false;
  }
}

// Limits are those of the stored width, so an SBYTE takes -128 to 127 and refuses 128.
bool tag_append_int(TiffTag& t, int64_t v) {
  switch (t.type) {
    case K_TIFF_SBYTE:
      if (v < INT8_MIN || v > INT8_MAX) return false;
      append_value(t, int8_t(v));
      return true;
    case K_TIFF_SSHORT:
      if (v < INT16_MIN || v > INT16_MAX) return false;
      append_value(t, int16_t(v));
      return true;
    case K_TIFF_SLONG:
      if (v < INT32_MIN || v > INT32_MAX) return false;
      append_value(t, int32_t(v));
      return true;
    default: return false;
  }
}

}  // namespace kd

using kd::TiffTag;

namespace {

// Reads `count` values of `type` in `order`, converting each unit to the machine's order.
bool read_values(TiffTag* t, K_parser_t* p, int byte_order, size_t count) {
  size_t len = kd::tiff_type_len(t->type);
  if (len == 0 || (byte_order != K_TIFF_BIG_ENDIAN && byte_order != K_TIFF_LITTLE_ENDIAN))
    return false;
  // Dividing the remaining bytes, rather than multiplying count, rules out overflow in the product
  // below. With 10 bytes left and 4-byte values, at most 2 can be read.
  if (count > K_parser_remaining(p) / len) return false;
  size_t n = count * len;
  const uint8_t* src = K_parser_current(p);
  // A rational is swapped as two separate 4-byte units; reversing all 8 bytes at once would
  // exchange numerator and denominator.
  size_t unit = (t->type == K_TIFF_RATIONAL || t->type == K_TIFF_SRATIONAL) ? 4 : len;
  bool file_big = byte_order == K_TIFF_BIG_ENDIAN;
  bool host_big = std::endian::native == std::endian::big;
  // The tag may already hold values in machine order, so only the bytes from here on are swapped.
  size_t start = t->bytes.size();
  t->bytes.append(reinterpret_cast<const char*>(src), n);
  if (unit > 1 && file_big != host_big) {
    char* b = t->bytes.data() + start;
    // Each unit is reversed in place: 00 00 01 2C becomes 2C 01 00 00, which is 300 in either
    // order.
    for (size_t i = 0; i < n; i += unit)
      for (size_t j = 0; j < unit / 2; ++j) std::swap(b[i + j], b[i + unit - 1 - j]);
  }
  // The parser moves only after the values are stored, so the earlier refusals leave its position
  // alone.
  return K_parser_skip(p, n);
}

// Turns an exception, such as a failed allocation, into the given result, so that none crosses the
// C interface.
template <class F>
auto guarded(F&& f, decltype(f()) fail) noexcept -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    return fail;
  }
}

// Both outputs are cleared first and either may be null. The type must match exactly, which keeps
// signed and unsigned rationals apart.
template <class T>
bool get_pair(const K_tiff_tag_t* tag, uint32_t type, size_t index, T* num, T* den) {
  if (num) *num = 0;
  if (den) *den = 0;
  if (!tag || tag->type != type || index >= kd::tag_num_vals(*tag)) return false;
  T v[2];
  // T must be 32 bits wide, since one pair fills exactly 8 bytes; index 2 starts at byte 16.
  std::memcpy(v, tag->bytes.data() + index * 8, 8);
  if (num) *num = v[0];
  if (den) *den = v[1];
  return true;
}

// Both halves go in with one append, so a failure cannot leave a numerator without its
// denominator.
template <class T>
bool append_pair(K_tiff_tag_t* tag, uint32_t type, T num, T den) {
  if (!tag || tag->type != type) return false;
  return guarded(
      [&] {
        T v[2] = {num, den};
        tag->bytes.append(reinterpret_cast<const char*>(v), 8);
        return true;
      },
      false);
}

}  // namespace

extern "C" {

size_t K_tiff_type_len(uint32_t type) noexcept { return kd::tiff_type_len(type); }

// The names are string literals, so the caller must not free them.
const char* K_tiff_compress_to_string(uint32_t compression) noexcept {
  switch (compression) {
    case K_TIFF_COMPRESS_FAX4: return "Fax4";
    case K_TIFF_COMPRESS_DEFLATE: return "DEFLATE";
    default: return "unknown";
  }
}

// The type is not checked here. A tag of unknown type can exist, but it holds no countable values
// and K_tiff_add_tag refuses it.
K_tiff_tag_t* K_tiff_tag_create(uint32_t type) noexcept {
  auto* t = new (std::nothrow) K_tiff_tag_s;
  if (t) t->type = type;
  return t;
}

// For tags the caller still owns. One passed to K_tiff_add_tag, or found in a directory, belongs
// elsewhere.
void K_tiff_tag_destroy(K_tiff_tag_t* tag) noexcept { delete tag; }

size_t K_tiff_tag_num_vals(const K_tiff_tag_t* tag) noexcept {
  return tag ? kd::tag_num_vals(*tag) : 0;
}

uint32_t K_tiff_tag_type(const K_tiff_tag_t* tag) noexcept {
  return tag ? tag->type : uint32_t(K_TIFF_UNDEFINED);
}

// Gives the values in machine order. The pointer is into the tag's storage and holds only until
// the tag is changed or destroyed.
const uint8_t* K_tiff_tag_get_raw(const K_tiff_tag_t* tag, size_t* out_len) noexcept {
  if (out_len) *out_len = 0;
  if (!tag) return nullptr;
  if (out_len) *out_len = tag->bytes.size();
  return reinterpret_cast<const uint8_t*>(tag->bytes.data());
}

// The bytes are taken as they are, so multi-byte values must already be in machine order. The
// length is not compared with the type, but tiff_write refuses a tag whose length is not a whole
// number of values.
bool K_tiff_tag_set_raw(K_tiff_tag_t* tag, const void* bytes, size_t len) noexcept {
  if (!tag || (!bytes && len)) return false;
  return guarded(
      [&] {
        tag->bytes.assign(static_cast<const char*>(bytes), len);
        return true;
      },
      false);
}

// New values are added behind those already present. count is a number of values, not bytes, so
// two rationals consume 16 bytes.
bool K_tiff_tag_append_parser(K_tiff_tag_t* tag, K_parser_t* p, int byte_order,
                              size_t count) noexcept {
  if (!tag || !p) return false;
  return guarded([&] { return read_values(tag, p, byte_order, count); }, false);
}

bool K_tiff_tag_get_uint(const K_tiff_tag_t* tag, size_t index, uint64_t* out) noexcept {
  // Reading into a local lets out be null, and the caller gets 0 on failure.
  uint64_t v = 0;
  bool ok = tag && kd::tag_get_uint(*tag, index, &v);
  if (out) *out = v;
  return ok;
}

bool K_tiff_tag_append_uint(K_tiff_tag_t* tag, uint64_t value) noexcept {
  return tag && guarded([&] { return kd::tag_append_uint(*tag, value); }, false);
}

bool K_tiff_tag_get_int(const K_tiff_tag_t* tag, size_t index, int64_t* out) noexcept {
  int64_t v = 0;
  bool ok = tag && kd::tag_get_int(*tag, index, &v);
  if (out) *out = v;
  return ok;
}

bool K_tiff_tag_append_int(K_tiff_tag_t* tag, int64_t value) noexcept {
  return tag && guarded([&] { return kd::tag_append_int(*tag, value); }, false);
}

bool K_tiff_tag_get_float(const K_tiff_tag_t* tag, size_t index, float* out) noexcept {
  if (out) *out = 0;
  // No conversion between floating types takes place: a DOUBLE tag fails here and needs
  // K_tiff_tag_get_double.
  if (!tag || tag->type != K_TIFF_FLOAT || index >= kd::tag_num_vals(*tag)) return false;
  float v;
  std::memcpy(&v, tag->bytes.data() + index * 4, 4);
  if (out) *out = v;
  return true;
}

bool K_tiff_tag_append_float(K_tiff_tag_t* tag, float value) noexcept {
  if (!tag || tag->type != K_TIFF_FLOAT) return false;
  return guarded(
      [&] {
        tag->bytes.append(reinterpret_cast<const char*>(&value), 4);
        return true;
      },
      false);
}

bool K_tiff_tag_get_double(const K_tiff_tag_t* tag, size_t index, double* out) noexcept {
  if (out) *out = 0;
  if (!tag || tag->type != K_TIFF_DOUBLE || index >= kd::tag_num_vals(*tag)) return false;
  double v;
  std::memcpy(&v, tag->bytes.data() + index * 8, 8);
  if (out) *out = v;
  return true;
}

// Like the float form, it accepts only its own type, and the value is stored in machine order.
bool K_tiff_tag_append_double(K_tiff_tag_t* tag, double value) noexcept {
  if (!tag || tag->type != K_TIFF_DOUBLE) return false;
  return guarded(
      [&] {
        tag->bytes.append(reinterpret_cast<const char*>(&value), 8);
        return true;
      },
      false);
}

bool K_tiff_tag_get_rational(const K_tiff_tag_t* tag, size_t index, uint32_t* numerator,
                             uint32_t* denominator) noexcept {
  return get_pair<uint32_t>(tag, K_TIFF_RATIONAL, index, numerator, denominator);
}

bool K_tiff_tag_append_rational(K_tiff_tag_t* tag, uint32_t numerator,
                                uint32_t denominator) noexcept {
  return append_pair<uint32_t>(tag, K_TIFF_RATIONAL, numerator, denominator);
}

bool K_tiff_tag_get_srational(const K_tiff_tag_t* tag, size_t index, int32_t* numerator,
                              int32_t* denominator) noexcept {
  return get_pair<int32_t>(tag, K_TIFF_SRATIONAL, index, numerator, denominator);
}

bool K_tiff_tag_append_srational(K_tiff_tag_t* tag, int32_t numerator,
                                 int32_t denominator) noexcept {
  return append_pair<int32_t>(tag, K_TIFF_SRATIONAL, numerator, denominator);
}

// As C text the result ends at the first zero byte. Strings added later by K_tiff_tag_append_str
// are reachable only through K_tiff_tag_get_raw.
const char* K_tiff_tag_get_str(const K_tiff_tag_t* tag) noexcept {
  if (!tag || tag->type != K_TIFF_ASCII || tag->bytes.empty()) return nullptr;
  return tag->bytes.c_str();
}

bool K_tiff_tag_set_str(K_tiff_tag_t* tag, const char* text) noexcept {
  if (!tag || !text || tag->type != K_TIFF_ASCII) return false;
  return guarded(
      [&] {
        // Replaces all earlier strings, and the stored length includes the terminating zero.
        tag->bytes.assign(text, std::strlen(text) + 1);
        return true;
      },
      false);
}

bool K_tiff_tag_append_str(K_tiff_tag_t* tag, const char* text) noexcept {
  if (!tag || !text || tag->type != K_TIFF_ASCII) return false;
  return guarded(
      [&] {
        // Each string keeps its own terminating zero as separator: "ab" followed by "c" makes 5
        // bytes.
        tag->bytes.append(text, std::strlen(text) + 1);
        return true;
      },
      false);
}

}  // extern "C"
