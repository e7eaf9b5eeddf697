#pragma once
// K_buf_t: a growable byte buffer with the writers the protocols need. Not thread-safe.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kbase/export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct K_buf_s K_buf_t;

K_EXPORT K_buf_t* K_buf_create(size_t size_hint);
K_EXPORT void K_buf_destroy(K_buf_t* b);  // NULL does nothing; the bytes are wiped first
K_EXPORT K_buf_t* K_buf_duplicate(const K_buf_t* b);

// The bytes (not NUL-terminated in general; K_buf_cstr adds a NUL after the end) and their count.
K_EXPORT const uint8_t* K_buf_data(const K_buf_t* b);
K_EXPORT size_t K_buf_len(const K_buf_t* b);
K_EXPORT const char* K_buf_cstr(K_buf_t* b);
// Hands the bytes to the caller as a NUL-terminated malloc'ed string (free()) and empties `b`.
K_EXPORT char* K_buf_release(K_buf_t* b, size_t* len);

K_EXPORT void K_buf_clear(K_buf_t* b);
K_EXPORT void K_buf_truncate(K_buf_t* b, size_t len);   // keeps the first `len` bytes
K_EXPORT void K_buf_drop(K_buf_t* b, size_t n);         // removes the first `n` bytes
// Copies up to `n` bytes from `offset` without consuming; returns how many were copied.
K_EXPORT size_t K_buf_peek(const K_buf_t* b, size_t offset, uint8_t* out, size_t n);

K_EXPORT void K_buf_add(K_buf_t* b, const void* bytes, size_t n);
K_EXPORT void K_buf_add_str(K_buf_t* b, const char* text);
K_EXPORT void K_buf_add_byte(K_buf_t* b, uint8_t byte);
K_EXPORT void K_buf_add_fill(K_buf_t* b, uint8_t byte, size_t n);
K_EXPORT void K_buf_add_buf(K_buf_t* b, const K_buf_t* other);
K_EXPORT void K_buf_printf(K_buf_t* b, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// The low `width` bytes (1..8) of `value`, most significant first (be) or last (le).
K_EXPORT bool K_buf_add_uint_be(K_buf_t* b, uint64_t value, unsigned width);
K_EXPORT bool K_buf_add_uint_le(K_buf_t* b, uint64_t value, unsigned width);
// Packed BCD of a decimal digit text, left-padded with a zero nibble to whole bytes when odd;
// false (nothing written) when `digits` holds a non-digit.
K_EXPORT bool K_buf_add_bcd(K_buf_t* b, const char* digits);
// `value` as `width` zero-filled upper-case hex or decimal characters; false when it does not fit.
K_EXPORT bool K_buf_add_hex_num(K_buf_t* b, uint64_t value, unsigned width);
K_EXPORT bool K_buf_add_dec_num(K_buf_t* b, uint64_t value, unsigned width);

// Codecs: codec 0 is Base64, codec 1 is hex.
enum { K_CODEC_BASE64 = 0, K_CODEC_HEX = 1 };
// Appends the encoding of `n` bytes (hex in upper case, the form the device protocols use).
K_EXPORT void K_buf_add_encoded(K_buf_t* b, int codec, const void* bytes, size_t n);
// Appends the bytes that the text decodes to; false (nothing written) for invalid text.
K_EXPORT bool K_buf_add_decoded(K_buf_t* b, int codec, const char* text, size_t len);

#ifdef __cplusplus
}
#endif
