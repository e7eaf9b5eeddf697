#pragma once
// K_tiff_t: the image directories of a TIFF file, each a table of tags (ascending tag number)
// and the image's bytes (its strips concatenated, not decoded). Writes every image as one strip.
// Not thread-safe.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kbase/buf.h"
#include "kbase/parser.h"
#include "kdevices/kd_export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct K_tiff_s K_tiff_t;
typedef struct K_tiff_tag_s K_tiff_tag_t;

// Field types.
enum {
  K_TIFF_BYTE = 1,
  K_TIFF_ASCII = 2,
  K_TIFF_SHORT = 3,
  K_TIFF_LONG = 4,
  K_TIFF_RATIONAL = 5,
  K_TIFF_SBYTE = 6,
  K_TIFF_UNDEFINED = 7,
  K_TIFF_SSHORT = 8,
  K_TIFF_SLONG = 9,
  K_TIFF_SRATIONAL = 10,
  K_TIFF_FLOAT = 11,
  K_TIFF_DOUBLE = 12,
};

// Byte orders of a file.
enum { K_TIFF_BIG_ENDIAN = 1, K_TIFF_LITTLE_ENDIAN = 2 };

// Compression values the device library uses.
enum { K_TIFF_COMPRESS_FAX4 = 4, K_TIFF_COMPRESS_DEFLATE = 8 };

// Bytes per value of a field type; 0 for an unknown type.
KD_EXPORT size_t K_tiff_type_len(uint32_t type) KD_NOEXCEPT;
// "Fax4", "DEFLATE" or "unknown".
KD_EXPORT const char* K_tiff_compress_to_string(uint32_t compression) KD_NOEXCEPT;

KD_EXPORT K_tiff_t* K_tiff_create(void) KD_NOEXCEPT;
KD_EXPORT void K_tiff_destroy(K_tiff_t* tiff) KD_NOEXCEPT;  // NULL does nothing

// True when the bytes start with a TIFF header; the parser is not moved.
KD_EXPORT bool K_tiff_check(const K_parser_t* p) KD_NOEXCEPT;

// Appends the directories of a TIFF file. A read that fails part way keeps the directories read
// before the failing one. The parser's bytes from its position are the file; it is not moved.
KD_EXPORT bool K_tiff_read(K_tiff_t* tiff, const void* data, size_t len, char* errbuf,
                           size_t errlen) KD_NOEXCEPT;
KD_EXPORT bool K_tiff_read_parser(K_tiff_t* tiff, K_parser_t* p, char* errbuf,
                                  size_t errlen) KD_NOEXCEPT;

// The TIFF file of all directories, in the machine's byte order, as new malloc'ed bytes or
// appended to `buf` (on failure `buf` is cut back to its length before the call). Replaces the
// strip and tile tags of every directory with one strip.
KD_EXPORT uint8_t* K_tiff_write(K_tiff_t* tiff, size_t* out_len, char* errbuf,
                                size_t errlen) KD_NOEXCEPT;
KD_EXPORT bool K_tiff_write_buf(K_tiff_t* tiff, K_buf_t* buf, char* errbuf,
                                size_t errlen) KD_NOEXCEPT;

// Directories. Indexes count from 0.
KD_EXPORT size_t K_tiff_add_image(K_tiff_t* tiff, const void* data, size_t len) KD_NOEXCEPT;
KD_EXPORT bool K_tiff_update_image(K_tiff_t* tiff, size_t index, const void* data,
                                   size_t len) KD_NOEXCEPT;
// The directory's image bytes, owned by `tiff`; NULL when absent or empty.
KD_EXPORT const uint8_t* K_tiff_get_image(const K_tiff_t* tiff, size_t index,
                                          size_t* out_len) KD_NOEXCEPT;
KD_EXPORT size_t K_tiff_num_images(const K_tiff_t* tiff) KD_NOEXCEPT;
KD_EXPORT bool K_tiff_swap_images(K_tiff_t* tiff, size_t a, size_t b) KD_NOEXCEPT;
KD_EXPORT bool K_tiff_remove_image(K_tiff_t* tiff, size_t index) KD_NOEXCEPT;

// Tags of a directory. K_tiff_add_tag takes ownership of `tag` in every case (a tag of unknown
// type is refused and freed; NULL succeeds without effect); a repeated number replaces the tag.
KD_EXPORT bool K_tiff_add_tag(K_tiff_t* tiff, size_t index, uint16_t number,
                              K_tiff_tag_t* tag) KD_NOEXCEPT;
KD_EXPORT bool K_tiff_add_tag_uint(K_tiff_t* tiff, size_t index, uint16_t number, uint32_t type,
                                   uint64_t value) KD_NOEXCEPT;
KD_EXPORT bool K_tiff_add_tag_int(K_tiff_t* tiff, size_t index, uint16_t number, uint32_t type,
                                  int64_t value) KD_NOEXCEPT;
KD_EXPORT bool K_tiff_add_tag_str(K_tiff_t* tiff, size_t index, uint16_t number,
                                  const char* text) KD_NOEXCEPT;
KD_EXPORT bool K_tiff_add_tag_rational(K_tiff_t* tiff, size_t index, uint16_t number,
                                       uint32_t numerator, uint32_t denominator) KD_NOEXCEPT;
KD_EXPORT bool K_tiff_add_tag_srational(K_tiff_t* tiff, size_t index, uint16_t number,
                                        int32_t numerator, int32_t denominator) KD_NOEXCEPT;
// The tag (owned by `tiff`) or NULL.
KD_EXPORT K_tiff_tag_t* K_tiff_find_tag(K_tiff_t* tiff, size_t index, uint16_t number) KD_NOEXCEPT;
KD_EXPORT bool K_tiff_remove_tag(K_tiff_t* tiff, size_t index, uint16_t number) KD_NOEXCEPT;

// A tag: a field type and its values in the machine's byte order.
KD_EXPORT K_tiff_tag_t* K_tiff_tag_create(uint32_t type) KD_NOEXCEPT;
KD_EXPORT void K_tiff_tag_destroy(K_tiff_tag_t* tag) KD_NOEXCEPT;  // NULL does nothing
KD_EXPORT size_t K_tiff_tag_num_vals(const K_tiff_tag_t* tag) KD_NOEXCEPT;
KD_EXPORT uint32_t K_tiff_tag_type(const K_tiff_tag_t* tag) KD_NOEXCEPT;  // UNDEFINED for NULL
// The value bytes (owned by the tag, followed by a zero byte) and their length.
KD_EXPORT const uint8_t* K_tiff_tag_get_raw(const K_tiff_tag_t* tag, size_t* out_len) KD_NOEXCEPT;
KD_EXPORT bool K_tiff_tag_set_raw(K_tiff_tag_t* tag, const void* bytes, size_t len) KD_NOEXCEPT;
// Appends `count` values of the tag's type read in `byte_order` (K_TIFF_BIG_ENDIAN or
// K_TIFF_LITTLE_ENDIAN); false, with nothing read, for an unknown type or too little data.
KD_EXPORT bool K_tiff_tag_append_parser(K_tiff_tag_t* tag, K_parser_t* p, int byte_order,
                                        size_t count) KD_NOEXCEPT;

// Typed values. Getters fail (and set *out to 0) beyond the last value or for another type.
// uint: BYTE, SHORT, LONG, UNDEFINED; int: SBYTE, SSHORT, SLONG. Appending refuses values that
// do not fit the type.
KD_EXPORT bool K_tiff_tag_get_uint(const K_tiff_tag_t* tag, size_t index,
                                   uint64_t* out) KD_NOEXCEPT;
KD_EXPORT bool K_tiff_tag_append_uint(K_tiff_tag_t* tag, uint64_t value) KD_NOEXCEPT;
KD_EXPORT bool K_tiff_tag_get_int(const K_tiff_tag_t* tag, size_t index, int64_t* out) KD_NOEXCEPT;
KD_EXPORT bool K_tiff_tag_append_int(K_tiff_tag_t* tag, int64_t value) KD_NOEXCEPT;
KD_EXPORT bool K_tiff_tag_get_float(const K_tiff_tag_t* tag, size_t index, float* out) KD_NOEXCEPT;
KD_EXPORT bool K_tiff_tag_append_float(K_tiff_tag_t* tag, float value) KD_NOEXCEPT;
KD_EXPORT bool K_tiff_tag_get_double(const K_tiff_tag_t* tag, size_t index,
                                     double* out) KD_NOEXCEPT;
KD_EXPORT bool K_tiff_tag_append_double(K_tiff_tag_t* tag, double value) KD_NOEXCEPT;
KD_EXPORT bool K_tiff_tag_get_rational(const K_tiff_tag_t* tag, size_t index, uint32_t* numerator,
                                       uint32_t* denominator) KD_NOEXCEPT;
KD_EXPORT bool K_tiff_tag_append_rational(K_tiff_tag_t* tag, uint32_t numerator,
                                          uint32_t denominator) KD_NOEXCEPT;
KD_EXPORT bool K_tiff_tag_get_srational(const K_tiff_tag_t* tag, size_t index, int32_t* numerator,
                                        int32_t* denominator) KD_NOEXCEPT;
KD_EXPORT bool K_tiff_tag_append_srational(K_tiff_tag_t* tag, int32_t numerator,
                                           int32_t denominator) KD_NOEXCEPT;
// ASCII only: the first text (owned by the tag), replacing all texts, or appending one with its
// terminating zero.
KD_EXPORT const char* K_tiff_tag_get_str(const K_tiff_tag_t* tag) KD_NOEXCEPT;
KD_EXPORT bool K_tiff_tag_set_str(K_tiff_tag_t* tag, const char* text) KD_NOEXCEPT;
KD_EXPORT bool K_tiff_tag_append_str(K_tiff_tag_t* tag, const char* text) KD_NOEXCEPT;

#ifdef __cplusplus
}
#endif
