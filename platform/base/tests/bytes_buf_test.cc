/*
 * Exercises the K_buf functions through their C interface: what the writers append, what they
 * refuse, and how the contents survive edits, growth and hand-over. The writer tests walk tables
 * of lambdas, each run on a fresh buffer that already holds known bytes, so an overwrite or a
 * partial write shows up. The other tests mostly run a chain of calls on one buffer, where each
 * expected value depends on the calls before it, so inserting or moving a call changes what
 * follows.
 */
#include "kbase/buf.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "bytes_testing.h"

namespace {

using bytes_testing::Buf;
using bytes_testing::Bytes;
using bytes_testing::contents;
using bytes_testing::from_hex;
using bytes_testing::text;

// A writer call and the bytes it should append, without the prefix the test puts in front. Lambdas
// around writers with no result return true; the refusal table leaves expected_hex empty because
// its loop does not read it.
struct WriterCase {
  const char* name;
  std::function<bool(K_buf_t*)> write;
  const char* expected_hex;
};

// The expected bytes are those stored, so text shows as ASCII codes: 0xab in 4 hex digits is
// "00AB", or 30 30 41 42. In BCD two digits share a byte, and "123" becomes 01 23. The fixed-width
// integer writers keep the low bytes: 0x11223344 in 3 bytes loses the 0x11.
TEST(BufWriters, WriteTheWireForms) {
  const WriterCase cases[] = {
      {"be 2", [](K_buf_t* b) { return K_buf_add_uint_be(b, 0x0102, 2); }, "0102"},
      {"le 2", [](K_buf_t* b) { return K_buf_add_uint_le(b, 0x0102, 2); }, "0201"},
      {"be 3 keeps low bytes", [](K_buf_t* b) { return K_buf_add_uint_be(b, 0x11223344, 3); },
       "223344"},
      {"le 3 keeps low bytes", [](K_buf_t* b) { return K_buf_add_uint_le(b, 0x11223344, 3); },
       "443322"},
      {"be 8", [](K_buf_t* b) { return K_buf_add_uint_be(b, 0x0102030405060708ull, 8); },
       "0102030405060708"},
      {"le 8", [](K_buf_t* b) { return K_buf_add_uint_le(b, 0x0102030405060708ull, 8); },
       "0807060504030201"},
      {"be 1", [](K_buf_t* b) { return K_buf_add_uint_be(b, 0x1FF, 1); }, "FF"},
      {"bcd even", [](K_buf_t* b) { return K_buf_add_bcd(b, "1234"); }, "1234"},
      {"bcd odd pads the first nibble", [](K_buf_t* b) { return K_buf_add_bcd(b, "123"); },
       "0123"},
      {"bcd one digit", [](K_buf_t* b) { return K_buf_add_bcd(b, "7"); }, "07"},
      {"bcd amount", [](K_buf_t* b) { return K_buf_add_bcd(b, "000000005000"); },
       "000000005000"},
      {"bcd empty", [](K_buf_t* b) { return K_buf_add_bcd(b, ""); }, ""},
      {"hex num zero-filled", [](K_buf_t* b) { return K_buf_add_hex_num(b, 0xab, 4); },
       "30304142"},
      {"hex num exact width", [](K_buf_t* b) { return K_buf_add_hex_num(b, 0xff, 2); }, "4646"},
      {"hex num max", [](K_buf_t* b) { return K_buf_add_hex_num(b, UINT64_MAX, 16); },
       "46464646464646464646464646464646"},
      {"hex num wider than 64 bits",
       [](K_buf_t* b) { return K_buf_add_hex_num(b, 1, 17); },
       "3030303030303030303030303030303031"},
      {"dec num zero-filled", [](K_buf_t* b) { return K_buf_add_dec_num(b, 42, 5); },
       "3030303432"},
      {"dec num zero", [](K_buf_t* b) { return K_buf_add_dec_num(b, 0, 1); }, "30"},
      {"dec num max", [](K_buf_t* b) { return K_buf_add_dec_num(b, UINT64_MAX, 20); },
       "3138343436373434303733373039353531363135"},
      {"fill", [](K_buf_t* b) { K_buf_add_fill(b, 0x20, 3); return true; }, "202020"},
      {"encoded hex is upper case",
       [](K_buf_t* b) { K_buf_add_encoded(b, K_CODEC_HEX, "\x01\xab", 2); return true; },
       "30314142"},
      {"encoded base64",
       [](K_buf_t* b) { K_buf_add_encoded(b, K_CODEC_BASE64, "fo", 2); return true; },
       "5A6D383D"},
      {"decoded hex", [](K_buf_t* b) { return K_buf_add_decoded(b, K_CODEC_HEX, "0aFf", 4); },
       "0AFF"},
      {"decoded base64",
       [](K_buf_t* b) { return K_buf_add_decoded(b, K_CODEC_BASE64, "Zm9vYg==", 8); },
       "666F6F62"},
      {"printf", [](K_buf_t* b) { K_buf_printf(b, "%s=%03d", "n", 7); return true; },
       "6E3D303037"},
  };
  for (const WriterCase& c : cases) {
    SCOPED_TRACE(c.name);
    Buf b("<");
    ASSERT_TRUE(c.write(b));
    Bytes want = from_hex("3C");  // what was there stays in front
    // Empty for the "bcd empty" case, which must succeed and leave just the prefix.
    Bytes tail = from_hex(c.expected_hex);
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(contents(b), want);
  }
}

// Unlike the binary integers, which are cut to their width, numbers written as digits are refused
// when they do not fit: UINT64_MAX has 20 digits, so 19 are too few. "0011zz" goes wrong only
// after two good bytes, which catches a decoder that appends as it goes.
TEST(BufWriters, RefusalsWriteNothing) {
  const WriterCase cases[] = {
      {"be width 0", [](K_buf_t* b) { return K_buf_add_uint_be(b, 1, 0); }, ""},
      {"le width 9", [](K_buf_t* b) { return K_buf_add_uint_le(b, 1, 9); }, ""},
      {"bcd letter", [](K_buf_t* b) { return K_buf_add_bcd(b, "12a4"); }, ""},
      {"bcd sign", [](K_buf_t* b) { return K_buf_add_bcd(b, "-1"); }, ""},
      {"bcd space at end", [](K_buf_t* b) { return K_buf_add_bcd(b, "12 "); }, ""},
      {"bcd null", [](K_buf_t* b) { return K_buf_add_bcd(b, nullptr); }, ""},
      {"hex num does not fit", [](K_buf_t* b) { return K_buf_add_hex_num(b, 0x1234, 2); }, ""},
      {"hex num width 0", [](K_buf_t* b) { return K_buf_add_hex_num(b, 0, 0); }, ""},
      {"dec num does not fit", [](K_buf_t* b) { return K_buf_add_dec_num(b, 100000, 5); }, ""},
      {"dec num max in 19", [](K_buf_t* b) { return K_buf_add_dec_num(b, UINT64_MAX, 19); }, ""},
      {"decoded odd hex", [](K_buf_t* b) { return K_buf_add_decoded(b, K_CODEC_HEX, "abc", 3); },
       ""},
      {"decoded bad hex late",
       [](K_buf_t* b) { return K_buf_add_decoded(b, K_CODEC_HEX, "0011zz", 6); }, ""},
      {"decoded short base64",
       [](K_buf_t* b) { return K_buf_add_decoded(b, K_CODEC_BASE64, "Zg=", 3); }, ""},
      {"decoded unknown codec", [](K_buf_t* b) { return K_buf_add_decoded(b, 7, "00", 2); }, ""},
  };
  for (const WriterCase& c : cases) {
    SCOPED_TRACE(c.name);
    Buf b("kept");
    EXPECT_FALSE(c.write(b));
    EXPECT_EQ(text(b), "kept");
    // Reads up to the NUL, so it also shows that the terminator still follows the kept bytes.
    EXPECT_STREQ(K_buf_cstr(b), "kept");
  }
}

TEST(BufEdits, TruncateDropPeekStayInBounds) {
  Buf b("abcdef");
  // Truncating can only shorten: 10 is more than the 6 bytes held, so nothing changes.
  K_buf_truncate(b, 10);
  EXPECT_EQ(text(b), "abcdef");
  K_buf_truncate(b, 5);
  EXPECT_EQ(text(b), "abcde");
  K_buf_drop(b, 2);
  EXPECT_EQ(text(b), "cde");

  uint8_t out[8] = {};
  EXPECT_EQ(K_buf_peek(b, 1, out, 8), 2u);  // only what is there
  EXPECT_EQ(std::memcmp(out, "de", 2), 0);
  // Offset 3 is just past the last byte of "cde" and 99 is far past it; both yield 0 bytes.
  EXPECT_EQ(K_buf_peek(b, 3, out, 1), 0u);
  EXPECT_EQ(K_buf_peek(b, 99, out, 1), 0u);
  EXPECT_EQ(text(b), "cde");  // peeking consumes nothing

  // Dropping more than the 3 bytes held empties the buffer, which must still read as a valid empty
  // string.
  K_buf_drop(b, 99);
  EXPECT_EQ(K_buf_len(b), 0u);
  EXPECT_STREQ(K_buf_cstr(b), "");
}

TEST(BufEdits, DroppedFrontIsReclaimedWithoutLosingBytes) {
  // A read buffer: bytes come in at the back and are consumed at the front, many times over.
  Buf b;
  std::string model;
  for (int round = 0; round < 200; ++round) {
    // Rounds add 1 to 37 bytes and drop 0 to 28, so the two cycles drift against each other and
    // the contents grow overall. The letter changes each round, which makes misplaced bytes
    // visible.
    std::string chunk(static_cast<size_t>(round % 37 + 1), static_cast<char>('a' + round % 26));
    K_buf_add(b, chunk.data(), chunk.size());
    model += chunk;
    size_t consume = static_cast<size_t>(round % 29);
    K_buf_drop(b, consume);
    model.erase(0, consume);
    ASSERT_EQ(text(b), model) << "round " << round;
  }
  EXPECT_EQ(std::string(K_buf_cstr(b)), model);
}

TEST(BufEdits, AppendingFromItselfSurvivesGrowth) {
  Buf b("0123456789");
  K_buf_drop(b, 2);  // so that the kept bytes do not start the block
  // The source points into the buffer's own storage, which growing may move, so the bytes must be
  // copied from where they still exist. Each pass doubles the length: 8 bytes after 6 passes are 8
  // * 64 = 512.
  for (int i = 0; i < 6; ++i) K_buf_add(b, K_buf_data(b), K_buf_len(b));
  EXPECT_EQ(K_buf_len(b), 8u * 64);
  std::string want;
  for (int i = 0; i < 64; ++i) want += "23456789";
  EXPECT_EQ(text(b), want);

  Buf c("ab");
  K_buf_add_buf(c, c);
  // The source is the "abab" already held; its hex form, 61626162, must not include any of the
  // output being written.
  K_buf_add_encoded(c, K_CODEC_HEX, K_buf_data(c), K_buf_len(c));
  EXPECT_EQ(text(c), "abab61626162");
  // The argument for %s is the buffer's own text, which must be read in full before the output
  // overwrites its terminator.
  K_buf_printf(c, "|%s|", K_buf_cstr(c));
  EXPECT_EQ(text(c), "abab61626162|abab61626162|");
  // Another handle to the same buffer as c, not a copy; c still owns it.
  K_buf_t* d = c.get();
  K_buf_clear(d);
  K_buf_add_str(d, "4142");
  ASSERT_TRUE(K_buf_add_decoded(d, K_CODEC_HEX, K_buf_cstr(d), 4));
  EXPECT_EQ(text(d), "4142AB");
  // Takes the decoded bytes off again, so that the string read below ends after "4142".
  K_buf_truncate(d, 4);
  ASSERT_TRUE(K_buf_add_bcd(d, K_buf_cstr(d) + 1));  // "142" of the buffer itself
  EXPECT_EQ(contents(d), from_hex("34313432 0142"));
}

TEST(BufOwnership, ReleaseHandsOverTheKeptBytesAsText) {
  Buf b("xxhello");
  // The kept bytes now begin 2 bytes into what was written, yet the released pointer must start at
  // "hello" and be one that std::free accepts.
  K_buf_drop(b, 2);
  size_t len = 0;
  char* s = K_buf_release(b, &len);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(len, 5u);
  EXPECT_STREQ(s, "hello");
  std::free(s);
  EXPECT_EQ(K_buf_len(b), 0u);
  K_buf_add_str(b, "again");  // still usable
  EXPECT_EQ(text(b), "again");

  Buf empty;
  // An empty buffer still gives an allocated "" that has to be freed, and the length pointer may
  // be null.
  char* e = K_buf_release(empty, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e, "");
  std::free(e);
}

TEST(BufOwnership, DuplicateIsIndependent) {
  Buf b("abc");
  K_buf_t* copy = K_buf_duplicate(b);
  ASSERT_NE(copy, nullptr);
  // Changing the source after the copy shows that the two do not share their bytes.
  K_buf_add_str(b, "def");
  EXPECT_EQ(text(copy), "abc");
  K_buf_destroy(copy);
  EXPECT_EQ(K_buf_duplicate(nullptr), nullptr);
}

TEST(BufText, PrintfLongerThanTheBlock) {
  Buf b("x");
  std::string big(5000, 'q');
  K_buf_printf(b, "%s%d", big.c_str(), 12);
  EXPECT_EQ(text(b), "x" + big + "12");
  K_buf_printf(b, "%s", "");
  // 1 + 5000 + 2 bytes from before; formatting an empty string adds none.
  EXPECT_EQ(K_buf_len(b), 5003u);
}

TEST(BufText, BinaryBytesKeepTheirLength) {
  Buf b;
  K_buf_add(b, "a\0b", 3);
  EXPECT_EQ(K_buf_len(b), 3u);
  // Compares 4 bytes, one more than the length, to include the terminator behind the embedded NUL.
  EXPECT_EQ(std::memcmp(K_buf_cstr(b), "a\0b\0", 4), 0);
}

TEST(BufNullHandles, AreHarmless) {
  K_buf_destroy(nullptr);
  K_buf_add(nullptr, "x", 1);
  K_buf_add_str(nullptr, "x");
  K_buf_printf(nullptr, "%d", 1);
  K_buf_drop(nullptr, 1);
  EXPECT_EQ(K_buf_len(nullptr), 0u);
  EXPECT_STREQ(K_buf_cstr(nullptr), "");
  EXPECT_FALSE(K_buf_add_uint_be(nullptr, 1, 1));
  EXPECT_FALSE(K_buf_add_bcd(nullptr, "1"));
  Buf b("ok");
  // A null source adds nothing, even with a length of 4.
  K_buf_add(b, nullptr, 4);
  K_buf_add_str(b, nullptr);
  EXPECT_EQ(text(b), "ok");
}

}  // namespace
