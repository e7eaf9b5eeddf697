/*
 * Checks the base64 and hex codecs through both the C functions and the k:: wrappers, which must
 * agree on results and refusals. Known vectors fix the exact text, and round trips cover longer
 * binary input. The refusal tests fill the output beforehand, because a failed decode must leave
 * it as it was.
 */
#include "kbase/codec.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bytes_testing.h"
#include "kbase/codec.hpp"

namespace {

using bytes_testing::Buf;
using bytes_testing::Bytes;
using bytes_testing::contents;
using bytes_testing::text;

// Copies by length, so NUL bytes inside the string are kept.
Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct Vector {
  const char* plain;
  const char* base64;
};
// RFC 4648, section 10.
constexpr Vector kBase64Vectors[] = {{"", ""},
                                     {"f", "Zg=="},
                                     {"fo", "Zm8="},
                                     {"foo", "Zm9v"},
                                     {"foob", "Zm9vYg=="},
                                     {"fooba", "Zm9vYmE="},
                                     {"foobar", "Zm9vYmFy"}};

// The vectors run from 0 to 6 bytes and so meet each padding form twice or more: 3 bytes need
// none, 2 need one "=" and 1 needs two.
TEST(Base64, KnownVectorsBothWays) {
  for (const Vector& v : kBase64Vectors) {
    SCOPED_TRACE(v.plain);
    std::string plain = v.plain;
    std::string b64 = v.base64;

    // Returns an allocated string that the caller frees, while the _buf form below writes into a
    // buffer the caller owns.
    char* enc = K_base64_encode(plain.data(), plain.size());
    ASSERT_NE(enc, nullptr);
    EXPECT_STREQ(enc, v.base64);
    std::free(enc);
    Buf out;
    ASSERT_TRUE(K_base64_encode_buf(plain.data(), plain.size(), out));
    EXPECT_EQ(text(out), b64);

    Buf dec;
    ASSERT_TRUE(K_base64_decode(b64.data(), b64.size(), dec));
    EXPECT_EQ(text(dec), plain);

    EXPECT_EQ(k::base64_encode(bytes_of(plain)), b64);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(k::base64_decode(b64, &bytes).ok());
    EXPECT_EQ(bytes, bytes_of(plain));
  }
}

TEST(Base64, RefusesWhatIsNotPaddedStandardBase64) {
  const char* bad[] = {
      "Zg=",       // short group
      "Zg",        // padding left out
      "Zm9vY",     // one character over a group
      "Z===",      // three pad characters
      "====",      // padding only
      "Zm=v",      // a character after padding
      "Zg==Zm8=",  // padding inside the text
      "=Zm9",      // padding first
      "Zm9v\n",    // line break
      "Zm 9v",     // space
      "Zm9-",      // URL-safe alphabet
      "Zm9_",      // URL-safe alphabet
      "Zm9*",      // not in any alphabet
  };
  for (const char* t : bad) {
    SCOPED_TRACE(t);
    std::string s = t;
    Buf out("kept");
    EXPECT_FALSE(K_base64_decode(s.data(), s.size(), out));
    EXPECT_EQ(text(out), "kept");
    std::vector<uint8_t> bytes = {1, 2};
    EXPECT_FALSE(k::base64_decode(s, &bytes).ok());
    EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 2}));
  }
  // Eight characters make two whole groups, so the length is no ground for refusal; the NUL is. A
  // decoder that stopped at it would see the valid "Zm9v".
  std::string with_nul("Zm9v\0AAA", 8);
  Buf out;
  EXPECT_FALSE(K_base64_decode(with_nul.data(), with_nul.size(), out));
}

TEST(Hex, EncodesInTheAskedCaseAndDecodesEither) {
  const Bytes bytes = {0x00, 0x09, 0xab, 0xff, 0x5a};
  char* lower = K_hex_encode(bytes.data(), bytes.size(), false);
  char* upper = K_hex_encode(bytes.data(), bytes.size(), true);
  EXPECT_STREQ(lower, "0009abff5a");
  EXPECT_STREQ(upper, "0009ABFF5A");
  std::free(lower);
  std::free(upper);
  EXPECT_EQ(k::hex_encode(bytes), "0009abff5a");
  EXPECT_EQ(k::hex_encode(bytes, true), "0009ABFF5A");

  Buf out("<");
  // Encoding appends: the "<" already in the buffer stays in front.
  ASSERT_TRUE(K_hex_encode_buf(bytes.data(), bytes.size(), false, out));
  EXPECT_EQ(text(out), "<0009abff5a");

  const char* texts[] = {"0009abff5a", "0009ABFF5A", "0009aBfF5A"};
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    Buf dec;
    ASSERT_TRUE(K_hex_decode(t, std::strlen(t), dec));
    EXPECT_EQ(contents(dec), bytes);
    std::vector<uint8_t> v;
    ASSERT_TRUE(k::hex_decode(t, &v).ok());
    EXPECT_EQ(v, bytes);
  }
}

TEST(Hex, RefusesOddLengthAndNonDigits) {
  // "zz", "0x12" and "12-3" have an even length, so only the check of the characters can refuse
  // them.
  const char* bad[] = {"0", "abc", "zz", "0g", "g0", " 0", "0 ", "0x12", "12-3", "+1"};
  for (const char* t : bad) {
    SCOPED_TRACE(t);
    Buf out("kept");
    EXPECT_FALSE(K_hex_decode(t, std::strlen(t), out));
    EXPECT_EQ(text(out), "kept");
    std::vector<uint8_t> v = {9};
    EXPECT_FALSE(k::hex_decode(t, &v).ok());
    EXPECT_EQ(v, std::vector<uint8_t>{9});
  }
  // The literal is split because "\00" would be read as one octal escape. The 4 bytes are an even
  // count, which leaves the NUL as the reason to refuse.
  std::string with_nul("00\0" "0", 4);
  Buf out;
  EXPECT_FALSE(K_hex_decode(with_nul.data(), with_nul.size(), out));
}

TEST(Codecs, EveryByteValueRoundTrips) {
  Bytes all(256);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
  // 37 leaves 1 when divided by 3, so the lengths 0, 37, 74, 111 go through the remainders 0, 1,
  // 2, 0 and meet each base64 padding.
  for (size_t n = 0; n <= all.size(); n += 37) {  // lengths in every residue of 3
    SCOPED_TRACE(n);
    std::span<const uint8_t> part(all.data(), n);
    std::vector<uint8_t> back;
    ASSERT_TRUE(k::base64_decode(k::base64_encode(part), &back).ok());
    EXPECT_EQ(back, Bytes(part.begin(), part.end()));
    // n % 2 picks the case: upper for odd lengths, lower for even. back still holds the base64
    // result, so a decode that appended instead of replacing would fail for any n above 0.
    ASSERT_TRUE(k::hex_decode(k::hex_encode(part, n % 2), &back).ok());
    EXPECT_EQ(back, Bytes(part.begin(), part.end()));
  }
}

TEST(Codecs, NullInput) {
  EXPECT_EQ(K_hex_encode(nullptr, 1, false), nullptr);
  EXPECT_EQ(K_base64_encode(nullptr, 1), nullptr);
  // Null is refused only when a length claims bytes behind it; with length 0 it is empty input and
  // gives an allocated "".
  char* empty = K_hex_encode(nullptr, 0, false);
  ASSERT_NE(empty, nullptr);
  EXPECT_STREQ(empty, "");
  std::free(empty);
  EXPECT_FALSE(K_hex_decode("00", 2, nullptr));
  EXPECT_FALSE(K_base64_encode_buf("x", 1, nullptr));
  Buf out;
  EXPECT_FALSE(K_base64_decode(nullptr, 4, out));
  EXPECT_TRUE(K_hex_decode(nullptr, 0, out));
}

}  // namespace
