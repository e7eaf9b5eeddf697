/*
 * Pins the LRC, CRC-8, CRC-16 and CRC-32 functions to fixed results, so a changed polynomial,
 * start value or bit order shows up. It also checks that a CRC-32 taken in two pieces equals the
 * one taken whole, and that a null pointer counts as empty input whatever the length says.
 */
#include "kbase/checksum.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// input is a std::string so that it can hold NUL bytes. The LRC is the XOR of the bytes: for 30 30
// 2E 03 the two 30s cancel and 2E ^ 03 leaves 2D.
struct CheckCase {
  const char* name;
  std::string input;
  uint8_t lrc;
  uint8_t crc8;
  uint32_t crc32;
};

TEST(Checksums, KnownValues) {
  const CheckCase cases[] = {
      // The common check input of CRC catalogues.
      {"123456789", "123456789", 0x31, 0xF4, 0xCBF43926u},
      {"empty", "", 0x00, 0x00, 0x00000000u},
      // A frame body "00." ETX: its LRC is the one the device frame carries.
      {"frame body", "00.\x03", 0x2D, 0x39, 0x670A9ABBu},
      // A single 1 bit leaves the polynomial itself in CRC-8.
      {"one", std::string("\x01", 1), 0x01, 0x07, 0xA505DF1Bu},
      {"zero byte", std::string("\x00", 1), 0x00, 0x00, 0xD202EF8Du},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(K_lrc(c.input.data(), c.input.size()), c.lrc);
    EXPECT_EQ(K_crc8_ccitt(c.input.data(), c.input.size()), c.crc8);
    EXPECT_EQ(K_crc32(c.input.data(), c.input.size()), c.crc32);
  }
}

TEST(Checksums, Crc32ContinuesAcrossPieces) {
  const std::string s = "The quick brown fox jumps over the lazy dog";
  const uint32_t whole = K_crc32(s.data(), s.size());
  EXPECT_EQ(whole, 0x414FA339u);
  // The end points count too: cut 0 and cut s.size() make one piece empty.
  for (size_t cut = 0; cut <= s.size(); ++cut) {
    SCOPED_TRACE(cut);
    uint32_t crc = K_crc32(s.data(), cut);
    EXPECT_EQ(K_crc32_update(crc, s.data() + cut, s.size() - cut), whole);
  }
}

TEST(Checksums, Crc16CcittKnownValues) {
  struct Case {
    const char* name;
    std::string input;
    uint16_t crc;
  };
  const Case cases[] = {
      {"123456789", "123456789", 0x29B1},
      {"empty keeps the initial value", "", 0xFFFF},
      {"zero byte", std::string("\x00", 1), 0xE1F0},
      // A reader's ping frame up to its CRC.
      {"ping header", std::string("ViVOtech2\x00\x18\x01\x00\x00", 14), 0xCDB3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(K_crc16_ccitt(c.input.data(), c.input.size()), c.crc);
  }
  // Empty input leaves the start value, which is 0xFFFF here and not 0 as for the other checksums.
  EXPECT_EQ(K_crc16_ccitt(nullptr, 4), 0xFFFF);
}

TEST(Checksums, NullInputIsEmpty) {
  EXPECT_EQ(K_lrc(nullptr, 4), 0);
  EXPECT_EQ(K_crc8_ccitt(nullptr, 4), 0);
  EXPECT_EQ(K_crc32(nullptr, 4), 0u);
  EXPECT_EQ(K_crc32_update(0x1234u, nullptr, 4), 0x1234u);
}

}  // namespace
