/*
 * Exercises two cursors over raw bytes: one that reads whole bytes, integers, delimited fields and
 * packed BCD, and one that reads bit fields. Many checks rest on one rule: a read that cannot
 * succeed returns false and leaves the position alone, so a caller can try again or try something
 * else. ParserTest keeps the input bytes and one parser together, and over() replaces both at
 * once. Sub-parsers, copies and bit parsers are made and destroyed by the tests themselves.
 */
#include "kbase/parser.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "bytes_testing.h"

namespace {

using bytes_testing::Bytes;
using bytes_testing::from_hex;

// Owns a parser over bytes that live as long as the fixture.
class ParserTest : public testing::Test {
 protected:
  void TearDown() override { K_parser_destroy(p_); }
  // Each call destroys the parser returned by the one before, so an older pointer must not be used
  // again. On the first call p_ is null, which the destroy function accepts.
  K_parser_t* over(const char* hex) {
    bytes_ = from_hex(hex);
    K_parser_destroy(p_);
    p_ = K_parser_create(bytes_.data(), bytes_.size());
    return p_;
  }
  Bytes bytes_;
  K_parser_t* p_ = nullptr;
};

struct ShortRead {
  const char* name;
  std::function<bool(K_parser_t*)> read;
};

TEST_F(ParserTest, ReadsPastTheEndFailWithoutMoving) {
  // The reads start at offset 1 with two bytes left, so asking for three or eight, for a 7E that
  // is not there, or for offset 4 has to fail.
  const ShortRead cases[] = {
      {"bytes", [](K_parser_t* p) { uint8_t o[4]; return K_parser_read_bytes(p, o, 3); }},
      {"uint be", [](K_parser_t* p) { uint64_t v; return K_parser_read_uint_be(p, 3, &v); }},
      {"uint le", [](K_parser_t* p) { uint64_t v; return K_parser_read_uint_le(p, 8, &v); }},
      {"skip", [](K_parser_t* p) { return K_parser_skip(p, 3); }},
      {"until absent", [](K_parser_t* p) {
         char* s = nullptr;
         size_t n = 0;
         return K_parser_read_until(p, 0x7e, &s, &n);
       }},
      {"bcd text", [](K_parser_t* p) { char o[16]; return K_parser_read_bcd(p, 3, o, sizeof o); }},
      {"bcd number", [](K_parser_t* p) { uint64_t v; return K_parser_read_bcd_num(p, 3, &v); }},
      {"sub", [](K_parser_t* p) {
         K_parser_t* s = K_parser_sub(p, 3);
         K_parser_destroy(s);
         return s != nullptr;
       }},
      {"seek", [](K_parser_t* p) { return K_parser_seek(p, 4); }},
  };
  for (const ShortRead& c : cases) {
    SCOPED_TRACE(c.name);
    K_parser_t* p = over("11 22 33");
    ASSERT_TRUE(K_parser_skip(p, 1));
    EXPECT_FALSE(c.read(p));
    EXPECT_EQ(K_parser_offset(p), 1u);
    EXPECT_EQ(K_parser_remaining(p), 2u);
    uint8_t next = 0;
    ASSERT_TRUE(K_parser_read_byte(p, &next));
    EXPECT_EQ(next, 0x22);
  }
}

TEST_F(ParserTest, IntegersInBothOrders) {
  struct Case {
    unsigned width;
    uint64_t be, le;
  };
  const Case cases[] = {{1, 0x01, 0x01},
                        {2, 0x0102, 0x0201},
                        {3, 0x010203, 0x030201},
                        {8, 0x0102030405060708ull, 0x0807060504030201ull}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    K_parser_t* p = over("01 02 03 04 05 06 07 08");
    uint64_t v = 0;
    ASSERT_TRUE(K_parser_read_uint_be(p, c.width, &v));
    EXPECT_EQ(v, c.be);
    // Both orders must read the same leading bytes: width 3 takes 01 02 03 and gives 0x010203 or
    // 0x030201.
    ASSERT_TRUE(K_parser_seek(p, 0));
    ASSERT_TRUE(K_parser_read_uint_le(p, c.width, &v));
    EXPECT_EQ(v, c.le);
    EXPECT_EQ(K_parser_offset(p), c.width);
  }
  // Nine bytes are there, so width 9 is refused for its size and not for lack of data; width 0 is
  // refused too.
  K_parser_t* p = over("FF FF FF FF FF FF FF FF FF");
  uint64_t v = 0;
  EXPECT_FALSE(K_parser_read_uint_be(p, 0, &v));
  EXPECT_FALSE(K_parser_read_uint_be(p, 9, &v));
  ASSERT_TRUE(K_parser_read_uint_be(p, 8, &v));
  EXPECT_EQ(v, UINT64_MAX);
}

TEST_F(ParserTest, MarksNestAsAStack) {
  K_parser_t* p = over("00 01 02 03 04 05");
  K_parser_mark(p);  // at 0
  ASSERT_TRUE(K_parser_skip(p, 2));
  K_parser_mark(p);  // at 2
  ASSERT_TRUE(K_parser_skip(p, 2));
  K_parser_mark(p);  // at 4
  ASSERT_TRUE(K_parser_skip(p, 1));
  EXPECT_TRUE(K_parser_mark_clear(p));  // forgets 4 without moving
  EXPECT_EQ(K_parser_offset(p), 5u);
  // Restoring also takes the mark off the stack, so the second restore goes to 0 and not back to
  // 2.
  EXPECT_TRUE(K_parser_mark_restore(p));
  EXPECT_EQ(K_parser_offset(p), 2u);
  ASSERT_TRUE(K_parser_skip(p, 3));
  EXPECT_TRUE(K_parser_mark_restore(p));
  EXPECT_EQ(K_parser_offset(p), 0u);
  EXPECT_FALSE(K_parser_mark_restore(p));
  EXPECT_FALSE(K_parser_mark_clear(p));
  EXPECT_EQ(K_parser_offset(p), 0u);
}

TEST_F(ParserTest, ReadUntilSplitsFieldsAndLeavesAnOpenOne) {
  K_parser_t* p = over("61 62 1C 1C 63 64 1C 65");  // "ab" FS FS "cd" FS "e"
  const char* fields[] = {"ab", "", "cd"};
  for (const char* want : fields) {
    SCOPED_TRACE(want);
    char* s = nullptr;
    // 99 makes sure that the empty field between the two separators really writes a length of 0.
    size_t n = 99;
    // The separator is consumed but left out of the text, and the caller frees the string.
    ASSERT_TRUE(K_parser_read_until(p, 0x1c, &s, &n));
    EXPECT_STREQ(s, want);
    EXPECT_EQ(n, std::strlen(want));
    std::free(s);
  }
  // A non-null start value, never dereferenced, proves that the failing call itself clears the
  // pointer.
  char* s = reinterpret_cast<char*>(1);
  EXPECT_FALSE(K_parser_read_until(p, 0x1c, &s, nullptr));
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(K_parser_remaining(p), 1u);
}

TEST_F(ParserTest, SubParserSeesOnlyItsBytes) {
  K_parser_t* p = over("AA 01 02 BB");
  ASSERT_TRUE(K_parser_skip(p, 1));
  K_parser_t* sub = K_parser_sub(p, 2);
  ASSERT_NE(sub, nullptr);
  // The parent moves past the two bytes as soon as the sub-parser is made, whatever is read from
  // it later: 1 + 2 = 3.
  EXPECT_EQ(K_parser_offset(p), 3u);
  uint64_t v = 0;
  // BB follows in the parent's data but lies outside the sub-parser, so a third byte must not be
  // found.
  EXPECT_FALSE(K_parser_read_uint_be(sub, 3, &v));
  ASSERT_TRUE(K_parser_read_uint_be(sub, 2, &v));
  EXPECT_EQ(v, 0x0102u);
  EXPECT_EQ(K_parser_remaining(sub), 0u);
  EXPECT_FALSE(K_parser_read_byte(sub, nullptr));
  K_parser_destroy(sub);

  // A length of 0 gives a real, empty parser, so null can only mean failure.
  K_parser_t* empty = K_parser_sub(p, 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(K_parser_remaining(empty), 0u);
  K_parser_destroy(empty);
}

TEST_F(ParserTest, PeekAndSeekBounds) {
  K_parser_t* p = over("7F 80");
  uint8_t b = 0;
  ASSERT_TRUE(K_parser_peek_byte(p, &b));
  EXPECT_EQ(b, 0x7f);
  EXPECT_EQ(K_parser_offset(p), 0u);
  EXPECT_TRUE(K_parser_seek(p, 2));  // the end is a valid place
  EXPECT_FALSE(K_parser_peek_byte(p, &b));
  EXPECT_FALSE(K_parser_seek(p, 3));
  EXPECT_TRUE(K_parser_seek(p, 1));
  EXPECT_EQ(*K_parser_current(p), 0x80);
}

TEST_F(ParserTest, PackedBcd) {
  struct Case {
    const char* hex;
    bool ok;
    const char* digits;
    uint64_t value;
    bool value_ok;
  };
  // Each byte holds two digits, high half first, and leading zeros stay in the text. The number
  // form also has to fit 64 bits: the value one above UINT64_MAX reads as text but not as a
  // number.
  const Case cases[] = {
      {"12 34", true, "1234", 1234, true},
      {"01 50", true, "0150", 150, true},
      {"00 00 00 00 50 00", true, "000000005000", 5000, true},
      {"", true, "", 0, true},
      {"1A", false, "", 0, false},
      {"A1", false, "", 0, false},
      {"18 44 67 44 07 37 09 55 16 15", true, "18446744073709551615", UINT64_MAX, true},
      {"18 44 67 44 07 37 09 55 16 16", true, "18446744073709551616", 0, false},
      {"99 99 99 99 99 99 99 99 99 99 99", true, "9999999999999999999999", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    K_parser_t* p = over(c.hex);
    size_t n = bytes_.size();
    char out[32] = "?";
    EXPECT_EQ(K_parser_read_bcd(p, n, out, sizeof out), c.ok);
    EXPECT_EQ(K_parser_offset(p), c.ok ? n : 0u);
    if (c.ok) {
      EXPECT_STREQ(out, c.digits);
    }
    ASSERT_TRUE(K_parser_seek(p, 0));
    uint64_t v = 7;
    EXPECT_EQ(K_parser_read_bcd_num(p, n, &v), c.value_ok);
    EXPECT_EQ(K_parser_offset(p), c.value_ok ? n : 0u);
    if (c.value_ok) {
      EXPECT_EQ(v, c.value);
    }
  }
  K_parser_t* p = over("12 34");
  // Two bytes make four digits plus the NUL, so five chars are needed.
  char small[4];
  EXPECT_FALSE(K_parser_read_bcd(p, 2, small, sizeof small));  // no room for the NUL
  EXPECT_EQ(K_parser_offset(p), 0u);
}

TEST(ParserCopy, OutlivesItsSource) {
  auto* src = static_cast<uint8_t*>(std::malloc(3));
  std::memcpy(src, "xyz", 3);
  K_parser_t* p = K_parser_create_copy(src, 3);
  // Wiping the bytes before freeing them keeps a parser that held on to src from finding "xyz" by
  // luck.
  std::memset(src, 0, 3);
  std::free(src);
  char out[4] = {};
  ASSERT_TRUE(K_parser_read_bytes(p, out, 3));
  EXPECT_STREQ(out, "xyz");
  K_parser_destroy(p);
}

TEST(ParserCreate, EmptyAndNullInput) {
  K_parser_t* p = K_parser_create(nullptr, 0);
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(K_parser_read_byte(p, nullptr));
  EXPECT_FALSE(K_parser_read_until(p, 0, nullptr, nullptr));
  K_parser_destroy(p);
  // Null is accepted only with a length of 0; with four bytes promised, both create calls return
  // null.
  EXPECT_EQ(K_parser_create(nullptr, 4), nullptr);
  EXPECT_EQ(K_parser_create_copy(nullptr, 4), nullptr);
  K_parser_t* c = K_parser_create_copy(nullptr, 0);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(K_parser_remaining(c), 0u);
  K_parser_destroy(c);
  K_parser_destroy(nullptr);
}

// A0 5C 3F: 1010 0000 0101 1100 0011 1111
TEST(BitParser, ReadsMostSignificantBitFirstAcrossBytes) {
  const Bytes bytes = from_hex("A0 5C 3F");
  struct Step {
    unsigned nbits;
    uint64_t value;
  };
  // The six-bit step takes 0000 from A0 and 01 from 5C, and the widths add up to 24 bits.
  const Step steps[] = {{1, 1}, {3, 0b010}, {6, 0b000001}, {5, 0b01110}, {0, 0},
                        {7, 0b0001111}, {2, 0b11}};
  K_bitparser_t* p = K_bitparser_create(bytes.data(), bytes.size());
  ASSERT_NE(p, nullptr);
  size_t left = 24;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.nbits);
    // 99 shows that a read of zero bits succeeds and stores 0.
    uint64_t v = 99;
    ASSERT_TRUE(K_bitparser_read(p, s.nbits, &v));
    EXPECT_EQ(v, s.value);
    left -= s.nbits;
    EXPECT_EQ(K_bitparser_remaining_bits(p), left);
  }
  EXPECT_EQ(left, 0u);
  EXPECT_FALSE(K_bitparser_read(p, 1, nullptr));
  K_bitparser_destroy(p);
}

TEST(BitParser, WideReadsAndShortReads) {
  const Bytes bytes = from_hex("F1 23 45 67 89 AB CD EF 0F");
  K_bitparser_t* p = K_bitparser_create(bytes.data(), bytes.size());
  uint64_t v = 0;
  // Taking four bits first makes the 64-bit read run from the low half of F1 to the high half of
  // 0F.
  ASSERT_TRUE(K_bitparser_read(p, 4, &v));
  EXPECT_EQ(v, 0xFu);
  // 68 bits are left, so 65 is refused for its width alone.
  EXPECT_FALSE(K_bitparser_read(p, 65, &v));
  ASSERT_TRUE(K_bitparser_read(p, 64, &v));  // straddles nine bytes
  EXPECT_EQ(v, 0x123456789ABCDEF0ull);
  EXPECT_FALSE(K_bitparser_read(p, 5, &v));  // four bits left: fails without moving
  EXPECT_EQ(K_bitparser_remaining_bits(p), 4u);
  ASSERT_TRUE(K_bitparser_read(p, 4, &v));
  EXPECT_EQ(v, 0xFu);
  K_bitparser_destroy(p);

  K_bitparser_t* empty = K_bitparser_create(nullptr, 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(K_bitparser_remaining_bits(empty), 0u);
  EXPECT_FALSE(K_bitparser_read(empty, 1, &v));
  K_bitparser_destroy(empty);
  EXPECT_EQ(K_bitparser_create(nullptr, 1), nullptr);
}

}  // namespace
