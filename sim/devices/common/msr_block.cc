/*
 * Builds the bytes of a simulated card swipe from an MsrSpec, with no state between calls, so
 * equal specs give equal bytes. The body's status bytes are worked out first, because they
 * announce which of the later fields are present; the fields then follow in a fixed order. The
 * envelope is put around the finished body, since its length and both checksums cover exactly
 * those bytes. Nothing is encrypted: cipher fields hold a computed pattern.
 */
#include "common/msr_block.h"

#include <cstddef>

namespace devsim {
namespace {

// Each byte is 37 above the one before, modulo 256: seed 0x11 gives 11 36 5B.
void add_cipher(std::vector<uint8_t>* out, size_t n, uint8_t seed) {
  for (size_t i = 0; i < n; ++i) out->push_back(static_cast<uint8_t>(seed + 37 * i));
}

size_t round_up(size_t n, size_t block) { return (n + block - 1) / block * block; }

}  // namespace

std::vector<uint8_t> msr_ksn(const MsrSpec& spec) {
  std::vector<uint8_t> ksn = {0xFF, 0xFF, 0x98, 0x76, 0x54, 0x32, 0x10, 0xE0, 0x00, 0x01};
  if (spec.kind == MsrSpec::Kind::kTransArmor) ksn.push_back(0x42);
  return ksn;
}

std::vector<uint8_t> msr_body(const MsrSpec& spec) {
  const bool clear = spec.kind == MsrSpec::Kind::kClear;
  // Lengths are single bytes, so a track must not exceed 255 characters.
  const uint8_t l1 = static_cast<uint8_t>(spec.track1.size());
  const uint8_t l2 = static_cast<uint8_t>(spec.track2.size());
  int scheme = spec.x_scheme;
  if (spec.kind == MsrSpec::Kind::kTransArmor && scheme < 0) scheme = 0;
  const bool extra_info = scheme >= 0 || spec.mac;
  uint8_t m = static_cast<uint8_t>((l1 ? 0x01 : 0) | (l2 ? 0x02 : 0));
  uint8_t e = 0;
  if (!clear) {
    // Copied before the other bits go into m, so e starts with the track bits alone. Both tracks,
    // AES, a serial and a KSN give m = 0x93 and e = 0x83.
    e = m;
    if (spec.kind == MsrSpec::Kind::kAes) m |= 0x10;
    if (spec.ksn) e |= 0x80;
  }
  if (!spec.serial.empty()) m |= 0x80;
  if (spec.chip_swiped) m |= 0x20;
  std::vector<uint8_t> out = {
      spec.encode_type, static_cast<uint8_t>(extra_info ? 0x40 : 0x00), l1, l2, 0x00, m, e};
  if (extra_info) {
    uint8_t x = 0;
    // Scheme 1 gives 0x06, and 0x26 with a MAC.
    if (scheme >= 0) x |= static_cast<uint8_t>(0x02 | (scheme & 0x07) << 2);
    if (spec.mac) x |= 0x20;
    out.push_back(0x01);
    out.push_back(x);
  }
  out.insert(out.end(), spec.track1.begin(), spec.track1.end());
  out.insert(out.end(), spec.track2.begin(), spec.track2.end());
  if (!clear) {
    for (uint8_t len : {l1, l2}) {
      if (len == 0) continue;
      // The length bytes give the text length, not the padded one: 37 characters take 40 cipher
      // bytes, or 48 for AES.
      size_t n = round_up(len, 8);
      if (spec.kind == MsrSpec::Kind::kAes) n = round_up(len, 16);
      if (spec.kind == MsrSpec::Kind::kTransArmor) n = 344;
      add_cipher(&out, n, len);
    }
  }
  out.insert(out.end(), spec.serial.begin(), spec.serial.end());
  if (!clear && spec.ksn) {
    const std::vector<uint8_t> ksn = msr_ksn(spec);
    out.insert(out.end(), ksn.begin(), ksn.end());
  }
  if (spec.mac) {
    out.insert(out.end(), {0x04, 0x00, 0xDE, 0xAD, 0xBE, 0xEF});
    add_cipher(&out, 10, 0x11);
  }
  out.insert(out.end(), spec.extra.begin(), spec.extra.end());
  return out;
}

std::vector<uint8_t> msr_block(const MsrSpec& spec) {
  const std::vector<uint8_t> body = msr_body(spec);
  std::vector<uint8_t> out;
  out.reserve(body.size() + 6);
  out.push_back(0x02);
  // Low byte first, body only: 300 bytes are written as 2C 01.
  out.push_back(static_cast<uint8_t>(body.size()));
  out.push_back(static_cast<uint8_t>(body.size() >> 8));
  uint8_t x = 0, sum = 0;
  for (uint8_t b : body) {
    x ^= b;
    sum = static_cast<uint8_t>(sum + b);
    out.push_back(b);
  }
  out.push_back(x);
  out.push_back(sum);
  out.push_back(0x03);
  return out;
}

}  // namespace devsim
