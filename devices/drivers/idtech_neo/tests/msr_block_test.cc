// The swipe block of DFEE23: envelope checks, the track text, the KSN and the serial number.

#include "common/msr_block.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/idtech_neo/msr_block.h"
#include "kbase/codec.hpp"

namespace {

// The simulator builds the block as bytes, while read_msr_block takes hex text.
std::string block_hex(const std::vector<uint8_t>& b) { return k::hex_encode(b, true); }

// The starting point of the tests in this file. Each call returns a new spec, so a test can change
// fields without touching another's block.
devsim::MsrSpec tdes_swipe() {
  devsim::MsrSpec s;
  s.kind = devsim::MsrSpec::Kind::kTdes;
  s.track2 = ";4111********1111=2512101?";
  s.serial = "0123456789";
  return s;
}

// Looks for the text anywhere in a line and ignores the log level, so a test does not depend on
// the full wording. An empty log gives false.
bool block_logged(const kd::neo::MsrBlock& b, const std::string& text) {
  for (const auto& [level, line] : b.log) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(NeoMsrBlock, TdesSwipeGivesMaskedTrackEncryptedHexAndKsn) {
  devsim::MsrSpec s = tdes_swipe();
  kd::neo::MsrBlock b;
  ASSERT_TRUE(kd::neo::read_msr_block(block_hex(devsim::msr_block(s)), "0123456789", &b))
      << b.error;
  // 26 characters: 32 bytes of cipher text.
  ASSERT_EQ(b.tracks.rfind(";4111********1111=2512101?|", 0), 0u) << b.tracks;
  // The masked track (26), the separator (1) and the cipher text in hex (64). TDES works on 8-byte
  // blocks, so 26 characters are padded to 32 bytes, which are 64 hex characters.
  EXPECT_EQ(b.tracks.size(), 26u + 1 + 64);
  // Fatal when absent, since the next check dereferences the value.
  ASSERT_TRUE(b.e_id.has_value());
  EXPECT_EQ(*b.e_id, "FFFF9876543210E00001");
  // Track data reach the log as lengths.
  EXPECT_FALSE(block_logged(b, "4111"));
  EXPECT_TRUE(block_logged(b, "<26 bytes>"));
}

// These rules change the masked text only, so each case compares what stands before the separator.
TEST(NeoMsrBlock, TrackTextRules) {
  struct TrackCase {
    const char* name;
    std::string track1, track2;
    bool chip_swiped;
    std::string want_masked;
  };
  // The service code follows the four expiry digits. For a swiped chip card its first digit goes
  // from 1 to 2, so 2512101 becomes 2512201 and the card reads as a chip card. The two prefix rows
  // fill in the sixth digit, which arrives masked: 37395* becomes 373953 and 37424* becomes
  // 374245. The text keeps its length.
  const TrackCase cases[] = {
      {"chip card swipe: service code of track 2", "", ";4111********1111=2512101?", true,
       ";4111********1111=2512201?"},
      {"chip card swipe: service code of track 1", "%B4111********1111^TEST/CARD^2512101?", "",
       true, "%B4111********1111^TEST/CARD^2512201?"},
      {"no chip: unchanged", "", ";4111********1111=2512101?", false, ";4111********1111=2512101?"},
      {"%* and ?*", "%*4111********1111^TEST/CARD^2512101?*", "", false,
       "%B4111********1111^TEST/CARD^2512101?"},
      {";37395* prefix", "", ";37395*****1111=2512101?", false, ";373953****1111=2512101?"},
      {";37424* prefix", "", ";37424*****1111=2512101?", false, ";374245****1111=2512101?"},
      {"a 41-character track 2 is taken", "", ";" + std::string(39, '1') + "?", false,
       ";" + std::string(39, '1') + "?"},
  };
  for (const TrackCase& c : cases) {
    SCOPED_TRACE(c.name);
    devsim::MsrSpec s = tdes_swipe();
    s.track1 = c.track1;
    s.track2 = c.track2;
    s.chip_swiped = c.chip_swiped;
    kd::neo::MsrBlock b;
    ASSERT_TRUE(kd::neo::read_msr_block(block_hex(devsim::msr_block(s)), "", &b)) << b.error;
    // The separator and the cipher text behind it are cut off, since their content is not part of
    // these rules.
    EXPECT_EQ(b.tracks.substr(0, b.tracks.find('|')), c.want_masked);
  }
}

TEST(NeoMsrBlock, RefusedBlocks) {
  struct RefusedCase {
    const char* name;
    std::string hex;
    const char* serial;
    const char* error;
    const char* log;  // a line the log holds
  };
  // The block ends with LRC, checksum and ETX, one byte each, so they sit at size - 3, size - 2
  // and the back. Each bad copy changes one byte of a good block, which ties the expected error to
  // one check.
  std::vector<uint8_t> good = devsim::msr_block(tdes_swipe());
  std::vector<uint8_t> bad_sum = good;
  bad_sum[bad_sum.size() - 2] ^= 0x01;
  std::vector<uint8_t> bad_lrc = good;
  bad_lrc[bad_lrc.size() - 3] ^= 0x01;
  std::vector<uint8_t> bad_etx = good;
  bad_etx.back() = 0x04;
  std::vector<uint8_t> bad_stx = good;
  bad_stx[0] = 0x01;
  std::vector<uint8_t> short_len = good;
  // Dropping the last byte leaves the declared length too large. The length error must win
  // although the block no longer ends in an ETX, so the length is checked before the trailer.
  short_len.pop_back();
  const RefusedCase cases[] = {
      {"short text", "02030", "", "Missing MSR data", "Missing data (length is 5)"},
      {"checksum", block_hex(bad_sum), "", "Invalid Checksum", "Data Validation: Invalid Checksum"},
      {"LRC", block_hex(bad_lrc), "", "Invalid LRC", "Data Validation"},
      {"ETX", block_hex(bad_etx), "", "Invalid ETX (expected 0x03, received 0x04)",
       "Data Validation"},
      {"STX", block_hex(bad_stx), "", "Bad STX (expected 0x02, received 0x01)", "Field 1: STX"},
      {"length", block_hex(short_len), "", nullptr, "Field 2: Data Length"},
      {"another reader", block_hex(good), "9876543210", "Mismatched serial numbers",
       "Field 22: Reader Serial Number"},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    kd::neo::MsrBlock b;
    EXPECT_FALSE(kd::neo::read_msr_block(c.hex, c.serial, &b));
    // A null error means the text contains the block's actual lengths; its start is checked after
    // the loop.
    if (c.error != nullptr) EXPECT_EQ(b.error, c.error);
    // The log has to be filled on a refusal too, as it shows which field the reading stopped at.
    EXPECT_TRUE(block_logged(b, c.log));
  }
  kd::neo::MsrBlock b;
  const std::string length = block_hex(short_len);
  ASSERT_FALSE(kd::neo::read_msr_block(length, "", &b));
  EXPECT_EQ(b.error.rfind("Bad length (expected ", 0), 0u) << b.error;
  // The serial number is compared ignoring letter case.
  devsim::MsrSpec lower = tdes_swipe();
  lower.serial = "abcdef1234";
  // The same result object served a refused block just before, so a new read must succeed in spite
  // of what that one left in it.
  EXPECT_TRUE(kd::neo::read_msr_block(block_hex(devsim::msr_block(lower)), "ABCDEF1234", &b))
      << b.error;
}

TEST(NeoMsrBlock, LeftOverBytesAreOnlyLogged) {
  devsim::MsrSpec s = tdes_swipe();
  // Two bytes that belong to no field must not cost the user a good swipe.
  s.extra = {0x01, 0x02};
  kd::neo::MsrBlock b;
  ASSERT_TRUE(kd::neo::read_msr_block(block_hex(devsim::msr_block(s)), "", &b)) << b.error;
  EXPECT_TRUE(block_logged(b, "2 bytes remaining"));
}

}  // namespace
