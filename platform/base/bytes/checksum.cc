/*
 * Computes XOR, CRC-8, CRC-16 and CRC-32 check values over byte ranges. The 8-bit and 16-bit CRCs
 * take one table lookup per byte, from tables built at compile time, while CRC-32 is left to zlib.
 * A null pointer counts as no data.
 */
#include "kbase/checksum.h"

#include <zlib.h>

#include <array>

namespace {

constexpr std::array<uint8_t, 256> make_crc8_table() {
  std::array<uint8_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned crc = i;
    // Bits shifted past the eighth pile up in crc until the cast drops them: entry 1 ends as 0x107
    // and is stored as 0x07.
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1;
    table[i] = static_cast<uint8_t>(crc);
  }
  return table;
}

constexpr std::array<uint8_t, 256> kCrc8Table = make_crc8_table();

constexpr std::array<uint16_t, 256> make_crc16_table() {
  std::array<uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned crc = i << 8;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1;
    table[i] = static_cast<uint16_t>(crc);
  }
  return table;
}

constexpr std::array<uint16_t, 256> kCrc16Table = make_crc16_table();

}  // namespace

extern "C" {

uint8_t K_lrc(const void* bytes, size_t n) {
  if (!bytes) return 0;
  const auto* p = static_cast<const uint8_t*>(bytes);
  uint8_t lrc = 0;
  for (size_t i = 0; i < n; ++i) lrc ^= p[i];
  return lrc;
}

uint8_t K_crc8_ccitt(const void* bytes, size_t n) {
  if (!bytes) return 0;
  const auto* p = static_cast<const uint8_t*>(bytes);
  uint8_t crc = 0;
  for (size_t i = 0; i < n; ++i) crc = kCrc8Table[crc ^ p[i]];
  return crc;
}

uint16_t K_crc16_ccitt(const void* bytes, size_t n) {
  // The start value is also the result for empty or null input.
  uint16_t crc = 0xFFFF;
  if (!bytes) return crc;
  const auto* p = static_cast<const uint8_t*>(bytes);
  for (size_t i = 0; i < n; ++i) {
    crc = static_cast<uint16_t>((crc << 8) ^ kCrc16Table[((crc >> 8) ^ p[i]) & 0xFF]);
  }
  return crc;
}

uint32_t K_crc32(const void* bytes, size_t n) { return K_crc32_update(0, bytes, n); }

uint32_t K_crc32_update(uint32_t crc, const void* bytes, size_t n) {
  // zlib answers a null buffer with its initial value 0, which would lose the running CRC.
  if (!bytes) return crc;
  return static_cast<uint32_t>(crc32_z(crc, static_cast<const Bytef*>(bytes), n));
}

}  // extern "C"
