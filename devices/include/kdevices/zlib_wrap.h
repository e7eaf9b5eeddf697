#pragma once
// One-call deflate and inflate of zlib streams, as the PNG and TIFF codecs use them.
// Returned buffers are malloc'ed; the caller frees them with free().

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kbase/buf.h"
#include "kdevices/kd_export.h"

#ifdef __cplusplus
extern "C" {
#endif

// Inflates `len` bytes into a new buffer of *inout_len bytes and sets *inout_len to the bytes
// produced. NULL for missing arguments, a zero length, a damaged or incomplete stream, or output
// that does not fit.
KD_EXPORT uint8_t* K_zlib_uncompress(const void* data, size_t len, size_t* inout_len) KD_NOEXCEPT;

// Appends the inflated bytes to `buf`, trying a space of `first_size` bytes (0 means 512) and
// growing it up to `max_size` (0: no growth). Empty input appends nothing and succeeds.
KD_EXPORT bool K_zlib_uncompress_buf(K_buf_t* buf, const void* data, size_t len,
                                     size_t first_size, size_t max_size) KD_NOEXCEPT;

// Deflates at `level` (negative: zlib's default; above 9: 9) into a new buffer; NULL (and
// *out_len 0) on failure.
KD_EXPORT uint8_t* K_zlib_compress(const void* data, size_t len, int level,
                                   size_t* out_len) KD_NOEXCEPT;
// Appends the deflated bytes to `buf`; empty input appends nothing and succeeds.
KD_EXPORT bool K_zlib_compress_buf(K_buf_t* buf, const void* data, size_t len,
                                   int level) KD_NOEXCEPT;

#ifdef __cplusplus
}
#endif
