/*
 * Reads unsigned fields of up to 64 bits, most significant bit first, from a private copy of the
 * caller's bytes. A successful read moves the bit position on; a refused one leaves it and the
 * output unchanged.
 */
#include <openssl/crypto.h>

#include <cstring>
#include <memory>
#include <new>

#include "kbase/parser.h"

struct K_bitparser_s {
  std::unique_ptr<uint8_t[]> bytes;
  size_t nbits = 0;
  size_t pos = 0;  // in bits from the first byte's most significant bit

  ~K_bitparser_s() {
    if (bytes) OPENSSL_cleanse(bytes.get(), nbits / 8);
  }
};

extern "C" {

K_bitparser_t* K_bitparser_create(const void* bytes, size_t n) {
  // The size limit keeps n * 8 from overflowing.
  if ((!bytes && n) || n > SIZE_MAX / 8) return nullptr;
  auto* p = new (std::nothrow) K_bitparser_s;
  if (!p) return nullptr;
  p->bytes.reset(new (std::nothrow) uint8_t[n ? n : 1]);
  if (!p->bytes) {
    delete p;
    return nullptr;
  }
  if (n) std::memcpy(p->bytes.get(), bytes, n);
  p->nbits = n * 8;
  return p;
}

void K_bitparser_destroy(K_bitparser_t* p) { delete p; }

bool K_bitparser_read(K_bitparser_t* p, unsigned nbits, uint64_t* out) {
  // pos never passes nbits, so the subtraction cannot wrap.
  if (!p || nbits > 64 || p->nbits - p->pos < nbits) return false;
  uint64_t v = 0;
  size_t pos = p->pos;
  unsigned left = nbits;
  // Whole runs of the current byte at a time, not bit by bit.
  while (left) {
    unsigned used = static_cast<unsigned>(pos % 8);
    unsigned take = 8 - used < left ? 8 - used : left;
    unsigned byte = p->bytes[pos / 8];
    // Shifts out the bits below the run and masks off those already read: with 3 bits of 0xB5
    // consumed, a 4-bit read gives (0xB5 >> 1) & 0xF = 0xA.
    unsigned run = (byte >> (8 - used - take)) & ((1u << take) - 1);
    v = (v << take) | run;
    pos += take;
    left -= take;
  }
  p->pos = pos;
  if (out) *out = v;
  return true;
}

size_t K_bitparser_remaining_bits(const K_bitparser_t* p) {
  return p ? p->nbits - p->pos : 0;
}

}  // extern "C"
