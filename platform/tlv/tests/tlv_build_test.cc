// Building BER-TLV bytes into buffers and reading them back through a parser.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ktlv/tlv.h"
#include "tlv_test_util.h"

namespace {

using tlvtest::Buf;
using tlvtest::buf_hex;
using tlvtest::bytes;
using tlvtest::Parser;

// The lengths sit on both sides of each change of form. Up to 127 the length is a single byte;
// from 128 a lead byte 81, 82 or 83 tells how many length bytes follow, so 128 is 8180 and 256 is
// 820100.
TEST(TlvBuild, AddWritesTagShortestLengthAndValue) {
  struct Case {
    size_t len;
    const char* head;
  };
  const Case cases[] = {{0, "9F0200"},         {1, "9F0201"},          {127, "9F027F"},
                        {128, "9F028180"},     {255, "9F0281FF"},      {256, "9F02820100"},
                        {65535, "9F0282FFFF"}, {65536, "9F0283010000"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    const std::vector<uint8_t> value(c.len, 0x5A);
    Buf b(K_buf_create(0));
    ASSERT_TRUE(K_tlv_add(b.get(), "9F02", value.data(), value.size()));
    const std::string hex = buf_hex(b.get());
    EXPECT_EQ(hex.substr(0, std::strlen(c.head)), c.head);
    // Two hex digits per byte: for 256 the head has 10 digits and the value 512, so 522 in all.
    // This catches a cut or repeated value without comparing its content.
    EXPECT_EQ(hex.size(), std::strlen(c.head) + 2 * c.len);
  }
}

// Lower-case tag and value text must give the same bytes as upper case, and an empty hex string is
// a valid value of length 0: 9F03 is followed by 00 and nothing else.
TEST(TlvBuild, HexAndByteFormsWriteTheDecodedValue) {
  Buf b(K_buf_create(0));
  ASSERT_TRUE(K_tlv_add_hex(b.get(), "5F2A", "0978"));
  ASSERT_TRUE(K_tlv_add_hex(b.get(), "9f03", ""));
  ASSERT_TRUE(K_tlv_add_byte(b.get(), "9C", 0x20));
  ASSERT_TRUE(K_tlv_add_hex(b.get(), "DF837C", "abcd"));
  EXPECT_EQ(buf_hex(b.get()), "5F2A0209789F03009C0120DF837C02ABCD");
}

TEST(TlvBuild, BadTagOrValueWritesNothing) {
  Buf b(K_buf_create(0));
  // Existing content, the byte 58, makes both a partial write and a cleared buffer visible in the
  // last check.
  K_buf_add_str(b.get(), "X");
  const uint8_t one = 1;
  // Incomplete: the low five bits of 9F are all set, which in BER announces another tag byte.
  EXPECT_FALSE(K_tlv_add(b.get(), "9F", &one, 1));
  EXPECT_FALSE(K_tlv_add(b.get(), "", &one, 1));
  EXPECT_FALSE(K_tlv_add(b.get(), nullptr, &one, 1));
  // The high bit of 83 and of 84 says that the tag goes on, so this one is four bytes long, one
  // more than DF837C, which is accepted.
  EXPECT_FALSE(K_tlv_add(b.get(), "DF838485", &one, 1));
  // A null value with a non-zero length is refused.
  EXPECT_FALSE(K_tlv_add(b.get(), "9F02", nullptr, 1));
  // Odd digit count, a character that is not hex, and a null string, each under a valid tag so
  // that the value is what fails.
  EXPECT_FALSE(K_tlv_add_hex(b.get(), "5F2A", "097"));
  EXPECT_FALSE(K_tlv_add_hex(b.get(), "5F2A", "09G8"));
  EXPECT_FALSE(K_tlv_add_hex(b.get(), "5F2A", nullptr));
  EXPECT_FALSE(K_tlv_add_byte(b.get(), "ZZ", 0));
  EXPECT_FALSE(K_tlv_add_byte(nullptr, "9C", 0));
  // 0x1000000 is one more than three length bytes can express (FFFFFF).
  const std::vector<uint8_t> huge(0x1000000, 0);
  EXPECT_FALSE(K_tlv_add(b.get(), "DF01", huge.data(), huge.size()));
  EXPECT_EQ(buf_hex(b.get()), "58");
}

TEST(TlvBuild, BufMergeAddsTheSecondBufferAsValueAndFreesIt) {
  Buf b(K_buf_create(0));
  // A raw pointer, not a Buf, because the merge takes the buffer over and frees it; an owning
  // wrapper would free it a second time.
  K_buf_t* script = K_buf_create(0);
  ASSERT_TRUE(K_tlv_add_hex(script, "9F18", "11223344"));
  ASSERT_TRUE(K_tlv_add_hex(script, "86", "80CA9F36"));
  ASSERT_TRUE(K_tlv_add_buf_merge(b.get(), "71", script));
  // 9F18 takes 2+1+4 = 7 bytes and 86 takes 1+1+4 = 6, so the length of 71 is 13, or 0D.
  EXPECT_EQ(buf_hex(b.get()), "710D9F180411223344860480CA9F36");
  // A failing merge still frees the second buffer; the sanitizer's leak check sees it.
  K_buf_t* other = K_buf_create(0);
  K_buf_add_byte(other, 1);
  // Fails on the incomplete tag, and the next call on the missing target; neither may touch what
  // `b` already holds.
  EXPECT_FALSE(K_tlv_add_buf_merge(b.get(), "9F", other));
  EXPECT_FALSE(K_tlv_add_buf_merge(nullptr, "71", K_buf_create(0)));
  EXPECT_EQ(buf_hex(b.get()), "710D9F180411223344860480CA9F36");
}

// Wrapping puts the tag and length in front of content that is already there. The sizes cover an
// empty buffer and the one, two and three byte length forms: 200 is C8, so 81C8, and 300 is 012C,
// so 82012C.
TEST(TlvBuild, WrapMakesTheWholeContentOneValue) {
  struct Case {
    const char* tag;
    size_t len;
    const char* head;
  };
  const Case cases[] = {
      {"70", 0, "7000"}, {"70", 16, "7010"}, {"DF01", 200, "DF0181C8"}, {"E1", 300, "E182012C"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    Buf b(K_buf_create(0));
    K_buf_add_fill(b.get(), 0xAB, c.len);
    ASSERT_TRUE(K_tlv_wrap_buf(b.get(), c.tag));
    std::string value;
    for (size_t i = 0; i < c.len; ++i) value += "AB";
    EXPECT_EQ(buf_hex(b.get()), c.head + value);
  }
  Buf b(K_buf_create(0));
  K_buf_add_str(b.get(), "Z");
  // A refused wrap must leave the content as it was: "Z" is still 5A.
  EXPECT_FALSE(K_tlv_wrap_buf(b.get(), "9F"));
  EXPECT_EQ(buf_hex(b.get()), "5A");
}

// Reading.

struct Read {
  std::string tag;
  std::string value;
};

// Every TLV the reader gives for `hex`, and whether it stopped at the end of the data.
std::vector<Read> read_all(const std::string& hex, bool* at_end) {
  const std::vector<uint8_t> data = bytes(hex);
  // The reader returns false both at the end and at a malformed TLV, so the loop cannot tell them
  // apart. The bytes remaining afterwards do: none are left after a complete read.
  Parser p(K_parser_create(data.data(), data.size()));
  std::vector<Read> out;
  char tag[K_TLV_TAG_TEXT_SIZE];
  K_parser_t* value = nullptr;
  while (K_tlv_parser_read_tag(p.get(), tag, sizeof tag, &value)) {
    // Each value comes as a cursor of its own that the caller must destroy; the wrapper does so on
    // every round.
    Parser v(value);
    std::string text;
    uint8_t byte = 0;
    while (K_parser_read_byte(v.get(), &byte)) {
      static const char kDigits[] = "0123456789ABCDEF";
      text += kDigits[byte >> 4];
      text += kDigits[byte & 0xF];
    }
    out.push_back({tag, text});
  }
  *at_end = K_parser_remaining(p.get()) == 0;
  return out;
}

// Bytes 00 and FF around TLVs are skipped as padding, yet FFEE01 has to be read as a tag, so a
// leading FF cannot simply be dropped. In the cases that stop early, the TLVs before the bad one
// are still delivered and at_end is false.
TEST(TlvReader, GivesEachTagAndItsValueThenStopsAtTheEnd) {
  struct Case {
    const char* name;
    const char* hex;
    std::vector<std::string> tlvs;  // "TAG=VALUE"
    bool at_end;
  };
  const Case cases[] = {
      {"two primitives", "9F02060000000012345F2A020978", {"9F02=000000001234", "5F2A=0978"}, true},
      {"padding skipped", "00009F0201AA00FFFF", {"9F02=AA"}, true},
      {"template read as one TLV",
       "70105A0847617390010100105F2403251231",
       {"70=5A0847617390010100105F2403251231"},
       true},
      {"reader tag starting with FF", "FFEE01020102", {"FFEE01=0102"}, true},
      {"empty data", "", {}, true},
      {"stops before a TLV that runs past the end", "9C01009F020600", {"9C=00"}, false},
      {"stops before a bad length", "9C01009F0280", {"9C=00"}, false},
      {"stops before a four-byte tag", "DF83848501AA", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool at_end = false;
    std::vector<std::string> got;
    for (const Read& r : read_all(c.hex, &at_end)) got.push_back(r.tag + "=" + r.value);
    EXPECT_EQ(got, c.tlvs);
    EXPECT_EQ(at_end, c.at_end);
  }
}

// The length says 6 but 4 bytes follow. Both outputs start with junk so that the test can see them
// reset: the tag to empty text and the cursor to null.
TEST(TlvReader, MalformedTlvLeavesTheCursorWhereItWas) {
  const std::vector<uint8_t> data = bytes("9F020600000000");
  Parser p(K_parser_create(data.data(), data.size()));
  char tag[K_TLV_TAG_TEXT_SIZE] = "x";
  // A marker that is never dereferenced; it must be replaced even though the read fails.
  K_parser_t* value = reinterpret_cast<K_parser_t*>(1);
  EXPECT_FALSE(K_tlv_parser_read_tag(p.get(), tag, sizeof tag, &value));
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(K_parser_offset(p.get()), 0u);
  EXPECT_STREQ(tag, "");
}

TEST(TlvReader, TagThatDoesNotFitLeavesTheCursorWhereItWas) {
  const std::vector<uint8_t> data = bytes("9F020101");
  Parser p(K_parser_create(data.data(), data.size()));
  // "9F02" needs four characters and a terminating zero, so 4 is one too small and the 5 below
  // fits exactly. As the cursor did not move, the second read gets the same TLV.
  char small[4];
  K_parser_t* value = nullptr;
  EXPECT_FALSE(K_tlv_parser_read_tag(p.get(), small, sizeof small, &value));
  EXPECT_EQ(K_parser_offset(p.get()), 0u);
  char tag[5];
  ASSERT_TRUE(K_tlv_parser_read_tag(p.get(), tag, sizeof tag, &value));
  K_parser_destroy(value);
  EXPECT_STREQ(tag, "9F02");
}

// The template's 16 bytes are 5A with 10 and 5F24 with 6, and 9C follows outside it.
TEST(TlvReader, ValueCursorReadsATemplatesInnerTlvs) {
  const std::vector<uint8_t> data = bytes("70105A0847617390010100105F24032512319C0100");
  Parser p(K_parser_create(data.data(), data.size()));
  char tag[K_TLV_TAG_TEXT_SIZE];
  K_parser_t* raw = nullptr;
  ASSERT_TRUE(K_tlv_parser_read_tag(p.get(), tag, sizeof tag, &raw));
  Parser inner(raw);
  EXPECT_STREQ(tag, "70");
  K_parser_t* v = nullptr;
  ASSERT_TRUE(K_tlv_parser_read_tag(inner.get(), tag, sizeof tag, &v));
  K_parser_destroy(v);
  EXPECT_STREQ(tag, "5A");
  // A null value pointer means that the caller does not want the value: the TLV is still stepped
  // over and there is nothing to destroy.
  ASSERT_TRUE(K_tlv_parser_read_tag(inner.get(), tag, sizeof tag, nullptr));
  EXPECT_STREQ(tag, "5F24");
  // The inner cursor ends with the template and does not run on into 9C.
  EXPECT_FALSE(K_tlv_parser_read_tag(inner.get(), tag, sizeof tag, nullptr));
  // The outer cursor moved past the whole template when 70 was read, however much of the inner one
  // was used.
  ASSERT_TRUE(K_tlv_parser_read_tag(p.get(), tag, sizeof tag, nullptr));
  EXPECT_STREQ(tag, "9C");
  EXPECT_EQ(K_parser_remaining(p.get()), 0u);
}

// Round trip on two levels: the outer read must give E1 alone, and its value is read again for the
// two TLVs inside.
TEST(TlvReader, WhatTheBuildersWriteReadsBack) {
  Buf b(K_buf_create(0));
  ASSERT_TRUE(K_tlv_add_hex(b.get(), "9F02", "000000001234"));
  ASSERT_TRUE(K_tlv_add_byte(b.get(), "DF837C", 7));
  ASSERT_TRUE(K_tlv_wrap_buf(b.get(), "E1"));
  bool at_end = false;
  const std::vector<Read> outer = read_all(buf_hex(b.get()), &at_end);
  ASSERT_EQ(outer.size(), 1u);
  EXPECT_EQ(outer[0].tag, "E1");
  std::vector<std::string> got;
  // Overwrites at_end, so the last check speaks for the inner level.
  for (const Read& r : read_all(outer[0].value, &at_end)) got.push_back(r.tag + "=" + r.value);
  EXPECT_EQ(got, (std::vector<std::string>{"9F02=000000001234", "DF837C=07"}));
  EXPECT_TRUE(at_end);
}

}  // namespace
