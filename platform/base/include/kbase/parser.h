#pragma once
// K_parser_t: a read cursor over bytes it does not own (or a copy it owns), with marks.
// Every read checks the remaining length and fails without moving when too short.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kbase/export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct K_parser_s K_parser_t;

// A cursor over `n` bytes at `bytes`, which must outlive it.
K_EXPORT K_parser_t* K_parser_create(const void* bytes, size_t n);
// A cursor over its own copy of the bytes.
K_EXPORT K_parser_t* K_parser_create_copy(const void* bytes, size_t n);
K_EXPORT void K_parser_destroy(K_parser_t* p);  // NULL does nothing

K_EXPORT size_t K_parser_remaining(const K_parser_t* p);
K_EXPORT size_t K_parser_offset(const K_parser_t* p);
K_EXPORT const uint8_t* K_parser_current(const K_parser_t* p);  // the next unread byte
K_EXPORT bool K_parser_skip(K_parser_t* p, size_t n);
K_EXPORT bool K_parser_seek(K_parser_t* p, size_t offset);

// Marks: remember the position, go back to it, or forget it (a stack).
K_EXPORT void K_parser_mark(K_parser_t* p);
K_EXPORT bool K_parser_mark_restore(K_parser_t* p);
K_EXPORT bool K_parser_mark_clear(K_parser_t* p);

K_EXPORT bool K_parser_read_byte(K_parser_t* p, uint8_t* out);
K_EXPORT bool K_parser_peek_byte(const K_parser_t* p, uint8_t* out);
K_EXPORT bool K_parser_read_bytes(K_parser_t* p, void* out, size_t n);
K_EXPORT bool K_parser_read_uint_be(K_parser_t* p, unsigned width, uint64_t* out);
K_EXPORT bool K_parser_read_uint_le(K_parser_t* p, unsigned width, uint64_t* out);
// Reads bytes up to (not including) `delim` into a malloc'ed NUL-terminated string and moves
// past the delimiter; false when no delimiter follows.
K_EXPORT bool K_parser_read_until(K_parser_t* p, uint8_t delim, char** out, size_t* len);
// Reads `n` bytes of packed BCD as 2n decimal digits into `out`, NUL-terminated (`size` at least
// 2n + 1); false without moving when too short, a nibble is above 9 or `out` is too small.
K_EXPORT bool K_parser_read_bcd(K_parser_t* p, size_t n, char* out, size_t size);
// The same as a number; false without moving also when the value does not fit 64 bits.
K_EXPORT bool K_parser_read_bcd_num(K_parser_t* p, size_t n, uint64_t* out);
// A new cursor over the next `n` bytes (owning nothing; valid while `p`'s bytes live); moves past.
K_EXPORT K_parser_t* K_parser_sub(K_parser_t* p, size_t n);

// Bit reading, most significant bit first; bits continue from the byte cursor's position.
typedef struct K_bitparser_s K_bitparser_t;
K_EXPORT K_bitparser_t* K_bitparser_create(const void* bytes, size_t n);
K_EXPORT void K_bitparser_destroy(K_bitparser_t* p);
K_EXPORT bool K_bitparser_read(K_bitparser_t* p, unsigned nbits, uint64_t* out);  // nbits <= 64
K_EXPORT size_t K_bitparser_remaining_bits(const K_bitparser_t* p);

#ifdef __cplusplus
}
#endif
