#pragma once
// 1-bit images and their files. A 1-bit image is width x height bits, row after row from the top,
// each row from left to right, packed from the most significant bit, rows not padded:
// (width x height + 7) / 8 bytes. Bit 1 is black (ink). Returned buffers are malloc'ed; the
// caller frees them with free(). Out arguments may be NULL; they are set to 0 first.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kbase/buf.h"
#include "kbase/parser.h"
#include "kdevices/kd_export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum K_bilevel_format {
  K_BILEVEL_NONE = 0,  // detect when reading
  K_BILEVEL_PBM = 1,
  K_BILEVEL_PNG = 2,
  K_BILEVEL_TIFF = 3,  // written with G4 compression
} K_bilevel_format;

// "none", "PBM", "PNG", "TIFF"; "unknown" for other values.
KD_EXPORT const char* K_bilevel_format_to_string(int format) KD_NOEXCEPT;

// The format of the file at the parser's position (K_BILEVEL_NONE when unknown); not moved.
KD_EXPORT int K_bilevel_autodetect(const K_parser_t* p) KD_NOEXCEPT;

// Reads a PBM, PNG (1-bit greyscale) or TIFF (G4 or deflate) file of `format` (0: detected)
// into a new 1-bit image; the parser form reads the parser's bytes from its position and does
// not move it. Images above 32768 pixels a side or 64 MiB are refused.
KD_EXPORT uint8_t* K_bilevel_from_file(const void* data, size_t len, int format, uint32_t* width,
                                       uint32_t* height, size_t* out_len, char* errbuf,
                                       size_t errlen) KD_NOEXCEPT;
KD_EXPORT uint8_t* K_bilevel_from_file_parser(K_parser_t* p, int format, uint32_t* width,
                                              uint32_t* height, size_t* out_len, char* errbuf,
                                              size_t errlen) KD_NOEXCEPT;

// Writes a 1-bit image of `len` = (width x height + 7) / 8 bytes as a file; `source` (NULL or
// empty for none) goes into the file's description.
KD_EXPORT uint8_t* K_bilevel_to_file(int format, const uint8_t* image, size_t len, uint32_t width,
                                     uint32_t height, const char* source,
                                     size_t* out_len) KD_NOEXCEPT;
KD_EXPORT bool K_bilevel_to_file_buf(K_buf_t* buf, int format, const uint8_t* image, size_t len,
                                     uint32_t width, uint32_t height,
                                     const char* source) KD_NOEXCEPT;

// Converts a file to format `to` (0: the same), or recompresses it when `recompress` is set.
// The buffer form empties `buf` first and leaves it empty when the input stands unchanged; the
// other form then returns a copy of the input.
KD_EXPORT uint8_t* K_bilevel_change_format(const void* data, size_t len, int from, int to,
                                           bool recompress, size_t* out_len, const char* source,
                                           char* errbuf, size_t errlen) KD_NOEXCEPT;
KD_EXPORT bool K_bilevel_change_format_buf(K_buf_t* buf, K_parser_t* p, int from, int to,
                                           bool recompress, const char* source, char* errbuf,
                                           size_t errlen) KD_NOEXCEPT;

#ifdef __cplusplus
}
#endif
