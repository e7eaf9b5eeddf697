#pragma once
// An enhanced encrypted MSR block as ID TECH readers send a swipe: the body (card encode type,
// track status, lengths, sent-status bytes, masked tracks, stand-in cipher bytes for the
// encrypted tracks, serial number, KSN, MAC) and the block with its envelope (STX, 16-bit
// little-endian length, body, XOR, sum, ETX).

#include <cstdint>
#include <string>
#include <vector>

namespace devsim {

// An enhanced MSR block body (card encode type first, no envelope).
struct MsrSpec {
  enum class Kind { kClear, kTdes, kAes, kTransArmor };
  Kind kind = Kind::kClear;
  uint8_t encode_type = 0x80;
  std::string track1;  // clear or masked text; empty: absent
  std::string track2;
  std::string serial;  // 10 characters; empty: absent
  bool ksn = true;     // encrypted kinds: the KSN (10 bytes, 11 for TransArmor)
  int x_scheme = -1;   // additional information bits 2-4 with bit 1 set; -1: none (TransArmor: 0)
  bool chip_swiped = false;    // sent-status bit 5: a chip card's swipe
  bool mac = false;            // additional information bit 5, a 4-byte MAC and its 10-byte KSN
  std::vector<uint8_t> extra;  // bytes after the last field
};
std::vector<uint8_t> msr_body(const MsrSpec& spec);
// The KSN bytes the builder writes (10, or 11 for TransArmor).
std::vector<uint8_t> msr_ksn(const MsrSpec& spec);
// The body in its envelope.
std::vector<uint8_t> msr_block(const MsrSpec& spec);

}  // namespace devsim
