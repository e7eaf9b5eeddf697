/*
 * Copies and fills runs of bits in buffers where bit 0 is the most significant bit of the first
 * byte. or_bits copies whole bytes when both positions are byte-aligned and otherwise moves up to
 * 8 bits per step through get8. set_bits masks the two end bytes and fills those between.
 */
#include "core/codec/bits.h"

#include <cstring>

namespace kd {

namespace {

// 8 bits from bit `pos`, most significant first; only the first `k` (1..8) are valid and no byte
// past them is read.
inline uint8_t get8(const uint8_t* src, size_t pos, unsigned k) {
  const uint8_t* b = src + pos / 8;
  unsigned shift = unsigned(pos % 8);
  unsigned v = unsigned(b[0]) << shift;
  if (shift + k > 8) v |= unsigned(b[1]) >> (8 - shift);
  return uint8_t(v & (0xFF00u >> k));
}

}  // namespace

void or_bits(uint8_t* dst, size_t dst_bit, const uint8_t* src, size_t src_bit, size_t n) {
  if (n == 0) return;
  if (dst_bit % 8 == 0 && src_bit % 8 == 0) {
    std::memcpy(dst + dst_bit / 8, src + src_bit / 8, n / 8);
    if (n % 8) {
      unsigned k = unsigned(n % 8);
      dst[(dst_bit + n) / 8] |= uint8_t(src[(src_bit + n) / 8] & (0xFF00u >> k));
    }
    return;
  }
  while (n) {
    unsigned k = n >= 8 ? 8 : unsigned(n);
    uint8_t v = get8(src, src_bit, k);
    uint8_t* d = dst + dst_bit / 8;
    unsigned shift = unsigned(dst_bit % 8);
    d[0] |= uint8_t(v >> shift);
    // With shift 6, a full 8 bits straddle two bytes, but a last piece of 2 bits fits in d[0];
    // d[1] may then lie past the buffer.
    if (shift + k > 8) d[1] |= uint8_t(v << (8 - shift));
    dst_bit += k;
    src_bit += k;
    n -= k;
  }
}

void set_bits(uint8_t* dst, size_t from, size_t to) {
  if (from >= to) return;
  size_t first = from / 8, last = (to - 1) / 8;
  // For bits [3, 6), head 0x1F and tail 0xFC meet as 0x1C.
  uint8_t head = uint8_t(0xFFu >> (from % 8));
  uint8_t tail = uint8_t(0xFF00u >> ((to - 1) % 8 + 1));
  if (first == last) {
    dst[first] |= uint8_t(head & tail);
    return;
  }
  dst[first] |= head;
  if (last > first + 1) std::memset(dst + first + 1, 0xFF, last - first - 1);
  dst[last] |= tail;
}

}  // namespace kd
