#pragma once
// Hex and Base64 (standard alphabet, padded) text coding. Decoders accept hex digits of either
// case and refuse anything else: odd hex lengths, other characters, white space, bad padding.

#include <stdbool.h>
#include <stddef.h>

#include "kbase/buf.h"
#include "kbase/export.h"

#ifdef __cplusplus
extern "C" {
#endif

// The hex text of `n` bytes as a malloc'ed NUL-terminated string (free()); NULL for NULL bytes
// with n > 0.
K_EXPORT char* K_hex_encode(const void* bytes, size_t n, bool upper);
// Appends the hex text of `n` bytes to `out`; false for NULL arguments.
K_EXPORT bool K_hex_encode_buf(const void* bytes, size_t n, bool upper, K_buf_t* out);
// Appends the bytes that `len` characters of hex text stand for; false, with nothing written,
// when the text is not hex.
K_EXPORT bool K_hex_decode(const char* text, size_t len, K_buf_t* out);

K_EXPORT char* K_base64_encode(const void* bytes, size_t n);
K_EXPORT bool K_base64_encode_buf(const void* bytes, size_t n, K_buf_t* out);
K_EXPORT bool K_base64_decode(const char* text, size_t len, K_buf_t* out);

#ifdef __cplusplus
}
#endif
