// The CROS channel packet: the handshake packets of the reader's link, block counts, the
// packet checks, and the block size read from the final init reply.

#include "drivers/cros/channel_packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/cros/tests/test_bytes.h"

namespace cros_packet_test {

std::vector<uint8_t> hex(const std::string& h) { return cros_test::bytes_of(h); }
using cros_test::hex_of;

using kd::cros::InitReply;


// The arguments are the status and flags, the block count, the index and the data. Count 1 with
// index 0 gives 00 in the second byte. The nine data bytes of the last case give length 0009 and,
// with header and CRC, 14 bytes.
TEST(CrosPacket, InitPacketsCarryTheInitMessage) {
  EXPECT_EQ(hex_of(kd::cros::build_packet(0, 1, 0, hex("D0000000006D"))),
            kd::cros::kHidInit);
  EXPECT_EQ(hex_of(kd::cros::build_packet(0, 1, 0, hex("D0000000020100DF"))),
            kd::cros::kSerialInit);
  EXPECT_EQ(hex_of(kd::cros::build_packet(0, 1, 0, hex("8103000003DE0100E6"))),
            "000000098103000003DE0100E621");
}

// hid_packet undoes hid_report: it drops the id and also the padding, which it can tell from data
// by the length in the packet header.
TEST(CrosPacket, HidReportHasItsIdAndZeroPadding) {
  const std::vector<uint8_t> r = kd::cros::hid_report(hex(std::string(kd::cros::kHidInit)), 128);
  ASSERT_EQ(r.size(), 128u);
  EXPECT_EQ(hex_of(std::span(r).first(12)), "0100000006D0000000006DCC");
  for (size_t i = 12; i < r.size(); ++i) EXPECT_EQ(r[i], 0) << i;
  EXPECT_EQ(hex_of(kd::cros::hid_packet(r)), kd::cros::kHidInit);
}

// The resent bit shares the first byte with the status. Unwrapping separates them, so a resent
// data block still reads as status 0.
TEST(CrosPacket, ResentBitChangesTheCrcAndFlagsOnly) {
  const std::vector<uint8_t> p = kd::cros::build_packet(kd::cros::kResentBit, 2, 1, hex("AABB"));
  kd::cros::Packet out;
  ASSERT_EQ(kd::cros::unwrap_packet(p, &out), kd::cros::kPacketOk);
  EXPECT_TRUE(out.resent);
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.count, 2);
  EXPECT_EQ(out.index, 1);
  EXPECT_EQ(p[0], 0x40);
}

struct UnwrapCase {
  const char* name;
  std::string bytes;
  int error;
};

TEST(CrosPacket, RefusesBrokenPackets) {
  // An extra byte after the CRC is a length error, not a checksum error: length 9 calls for 14
  // bytes and 15 are given. A bare header fails as well, since even a packet without data needs
  // its CRC. Indexes start at 0, so index 2 of 2 is one too far.
  const UnwrapCase cases[] = {
      {"good ACK", "00100000" "10", 0},
      {"good data", "000000098103000003DE0100E621", 0},
      {"bad crc", "000000098103000003DE0100E622", kd::cros::kBadChecksum},
      {"longer than its length", "000000098103000003DE0100E62100", kd::cros::kBadLength},
      {"header only", "00000000", kd::cros::kBadLength},
      {"index past the count", hex_of(kd::cros::build_packet(0, 2, 2, hex("01"))),
       kd::cros::kBadBlockIndex},
  };
  for (const UnwrapCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> b = hex(c.bytes);
    // The ACK case takes its bytes, CRC included, from build_packet instead of the table.
    if (std::string(c.name) == "good ACK") b = kd::cros::build_packet(0, 2, 0, {});
    kd::cros::Packet p;
    EXPECT_EQ(kd::cros::unwrap_packet(b, &p), c.error);
  }
  EXPECT_STREQ(kd::cros::packet_error_text(6), "bad block index");
  EXPECT_STREQ(kd::cros::packet_error_text(255), "invalid use (dev error)");
  EXPECT_STREQ(kd::cros::packet_error_text(7), "unknown");
}

// ACK and NAK are packets without data; the count and index name the block they answer, here the
// second of three.
TEST(CrosPacket, NakCarriesItsReason) {
  const std::vector<uint8_t> nak = kd::cros::build_packet(6, 3, 1, {});
  kd::cros::Packet p;
  ASSERT_EQ(kd::cros::unwrap_packet(nak, &p), kd::cros::kPacketOk);
  EXPECT_EQ(p.status, 6);
  EXPECT_EQ(p.count, 3);
  EXPECT_EQ(p.index, 1);
  EXPECT_TRUE(p.data.empty());
}

// 0 means that more bytes are needed: three bytes do not yet hold the full length field, and 13 of
// 14 lack the CRC.
TEST(CrosPacket, StreamPacketSizeWaitsForTheWholePacket) {
  const std::vector<uint8_t> p = hex("000000098103000003DE0100E621");
  EXPECT_EQ(kd::cros::stream_packet_size(std::span(p).first(3)), 0u);
  EXPECT_EQ(kd::cros::stream_packet_size(std::span(p).first(p.size() - 1)), 0u);
  EXPECT_EQ(kd::cros::stream_packet_size(p), p.size());
}

// The count is rounded up and not capped: 1601 bytes give 17, which the caller has to refuse. An
// empty message gives 0 blocks, not 1.
TEST(CrosPacket, SixteenBlocksAtMost) {
  EXPECT_EQ(kd::cros::block_count(1600, 100), 16u);
  EXPECT_EQ(kd::cros::block_count(1601, 100), 17u);
  EXPECT_EQ(kd::cros::block_count(1, 100), 1u);
  EXPECT_EQ(kd::cros::block_count(0, 100), 0u);
}

struct ReplyCase {
  const char* name;
  std::string data;
  InitReply reply;
  size_t block;
};

// The size is the two-byte value of tag DF3A, found directly after 5001 or further on. It is read
// as decimal digits, so 01 00 is 100 and not 256, and 0A is refused. Zero is refused too, as no
// message could be cut into such blocks.
TEST(CrosPacket, FinalInitReplyGivesTheBlockSizeInBcd) {
  const ReplyCase cases[] = {
      {"100", "5001000005DF3A0201008B", InitReply::kOk, 100},
      {"16", "5001000005DF3A020016", InitReply::kOk, 16},
      {"9999", "5001DF3A029999", InitReply::kOk, 9999},
      {"not 5001", "5002000005DF3A020100", InitReply::kWrongDevice, 0},
      {"no tag", "5001000003DF3B02", InitReply::kNoBlockSize, 0},
      {"tag cut short", "5001DF3A0201", InitReply::kNoBlockSize, 0},
      {"not BCD", "5001DF3A020A00", InitReply::kNoBlockSize, 0},
      {"zero", "5001DF3A020000", InitReply::kNoBlockSize, 0},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    size_t block = 0;
    EXPECT_EQ(kd::cros::read_init_reply(hex(c.data), &block), c.reply);
    // The size is compared just for accepted replies; for the others `block` is left unchecked.
    if (c.reply == InitReply::kOk) EXPECT_EQ(block, c.block);
  }
}

}  // namespace cros_packet_test
