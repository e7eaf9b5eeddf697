#pragma once
// Bit runs in MSB-first packed images.

#include <cstddef>
#include <cstdint>

namespace kd {

// ORs `n` bits read from `src` at bit `src_bit` into `dst` at bit `dst_bit`. The bits of `dst`
// written to must be 0; bytes beyond the last bit of either side are not touched.
void or_bits(uint8_t* dst, size_t dst_bit, const uint8_t* src, size_t src_bit, size_t n);

// Sets bits [from, to) of `dst` to 1.
void set_bits(uint8_t* dst, size_t from, size_t to);

// Bytes of a row of `bits` bits padded to a whole byte.
inline size_t padded_row_bytes(uint64_t bits) { return size_t((bits + 7) / 8); }

}  // namespace kd
