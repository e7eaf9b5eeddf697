#pragma once
// K_png_t: one PNG image (greyscale or truecolour, with or without alpha, not interlaced, no
// palette) with its header values and its text chunks. Not thread-safe.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kbase/buf.h"
#include "kbase/parser.h"
#include "kdevices/kd_export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct K_png_s K_png_t;

// The header values of an image.
typedef struct K_png_header_s {
  uint8_t color_type;  // 0 grey, 2 RGB, 4 grey and alpha, 6 RGB and alpha
  uint32_t width;
  uint32_t height;
  uint8_t bit_depth;  // bits per sample
} K_png_header_t;

// Samples per pixel of a colour type; 0 for an unknown one.
KD_EXPORT unsigned K_png_num_samples(unsigned color_type) KD_NOEXCEPT;

// A new object: colour type 0, bit depth 1, no image, no texts.
KD_EXPORT K_png_t* K_png_create(void) KD_NOEXCEPT;
KD_EXPORT void K_png_destroy(K_png_t* png) KD_NOEXCEPT;  // NULL does nothing

// True when the next 8 bytes are the PNG signature; the parser is not moved.
KD_EXPORT bool K_png_check(const K_parser_t* p) KD_NOEXCEPT;

// Reads a PNG file into `png`, replacing what it held. On failure the text goes to `errbuf`.
// The parser form reads from the parser's position and moves past what it read.
KD_EXPORT bool K_png_read(K_png_t* png, const void* data, size_t len, char* errbuf,
                          size_t errlen) KD_NOEXCEPT;
KD_EXPORT bool K_png_read_parser(K_png_t* png, K_parser_t* p, char* errbuf,
                                 size_t errlen) KD_NOEXCEPT;

// The image's rows of samples, concatenated without row padding, in a new malloc'ed buffer
// (free()); `header` and `out_len` are filled when not NULL. Unfilters the stored rows in place.
KD_EXPORT uint8_t* K_png_get_image(K_png_t* png, K_png_header_t* header, size_t* out_len,
                                   char* errbuf, size_t errlen) KD_NOEXCEPT;
// Replaces the image: `len` must be (width x samples x bit depth x height + 7) / 8 bytes of rows
// without padding (0 for no image); bit depth 1, 2, 4, 8 or 16.
KD_EXPORT bool K_png_set_image(K_png_t* png, const K_png_header_t* header, const void* data,
                               size_t len) KD_NOEXCEPT;

// The text under `keyword` (owned by `png`) or NULL.
KD_EXPORT const char* K_png_get_text(const K_png_t* png, const char* keyword) KD_NOEXCEPT;
// Sets a text; false for an empty keyword, one above 79 bytes, or text that is not UTF-8.
KD_EXPORT bool K_png_set_text(K_png_t* png, const char* keyword, const char* text) KD_NOEXCEPT;

// The PNG file of the image, deflated at `level` (clamped to -1..9). An object without image data
// writes nothing and succeeds. The buffer form appends; on failure the buffer is left as it was.
KD_EXPORT uint8_t* K_png_write(const K_png_t* png, size_t* out_len, int level) KD_NOEXCEPT;
KD_EXPORT bool K_png_write_buf(const K_png_t* png, K_buf_t* buf, int level) KD_NOEXCEPT;

#ifdef __cplusplus
}
#endif
