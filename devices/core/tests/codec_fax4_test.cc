/*
 * Checks the fax group 4 encoder and decoder against hand-written code streams, by round trips and
 * with input they must refuse. Two helpers wrap the C calls and hand their buffers to an owner, so
 * the tests compare plain byte vectors. Expected streams are written as strings of 0 and 1, packed
 * into bytes by a shared helper. In the images a set bit is a black pixel, highest bit first.
 */
#include "kdevices/fax4.h"

#include <gtest/gtest.h>

#include <cstring>

#include "codec_testing.h"

namespace {

using kdtest::bits;
using kdtest::Malloced;

std::vector<uint8_t> encode(const std::vector<uint8_t>& img, uint32_t w, uint32_t h,
                            bool pad = false) {
  size_t n = 0;
  Malloced out(K_fax4_compress(img.data(), w, h, pad, &n));
  return kdtest::to_vec(out.get(), n);
}

// Decodes; an empty optional-like result (false) when the decoder refuses.
bool decode(const std::vector<uint8_t>& data, uint32_t w, uint32_t h, bool pad,
            std::vector<uint8_t>* img) {
  // The decoder returns no length, so it is worked out here. For 10 x 2 pixels, padded rows take 2
  // * 2 = 4 bytes, while unpadded ones take (20 + 7) / 8 = 3.
  size_t n = pad ? size_t(h) * ((w + 7) / 8) : (size_t(w) * h + 7) / 8;
  Malloced out(K_fax4_uncompress(data.data(), data.size(), w, h, pad));
  if (!out) return false;
  img->assign(out.get(), out.get() + n);
  return true;
}

// The end of block is two end-of-line codes in a row; the decoder cases below show that a single
// one is refused.
const char kEofb[] = "000000000001 000000000001";

TEST(Fax4, AllWhiteImageIsOneV0PerRowThenEndOfBlock) {
  std::vector<uint8_t> white(400 * 80 / 8, 0);
  // A white row matches the imaginary white line above it and costs one bit, V0. Eighty rows give
  // 80 bits, or ten bytes of 0xFF, so the end of block starts on a byte border as 00 10 01.
  std::vector<uint8_t> expect(10, 0xFF);
  expect.insert(expect.end(), {0x00, 0x10, 0x01});
  EXPECT_EQ(encode(white, 400, 80), expect);
  std::vector<uint8_t> back;
  ASSERT_TRUE(decode(expect, 400, 80, false, &back));
  EXPECT_EQ(back, white);
}

TEST(Fax4, LongBlackRunUsesExtendedMakeUpThenMakeUpThenTerminating) {
  // The row is 200 pixels wider than the black run, so it ends in white and the last change is
  // coded as V0 at the row end.
  const uint32_t w = 3200;
  std::vector<uint8_t> img(w / 8, 0);
  std::memset(img.data(), 0xFF, 3000 / 8);  // 3000 is a multiple of 8
  // Horizontal, white 0, black 2560 + 384 + 56, then V0 at the end of the row.
  std::vector<uint8_t> expect = bits(std::string("001 00110101 000000011111 000000110100 "
                                                 "000000101000 1 ") + kEofb);
  EXPECT_EQ(encode(img, w, 1), expect);
  std::vector<uint8_t> back;
  ASSERT_TRUE(decode(expect, w, 1, false, &back));
  EXPECT_EQ(back, img);
}

TEST(Fax4, PaddedRowsTakeWholeBytes) {
  // Width 10: rows of 2 bytes; pixel 9 black in row 0, pixel 0 black in row 1.
  std::vector<uint8_t> padded = {0x00, 0x40, 0x80, 0x00};
  std::vector<uint8_t> data = encode(padded, 10, 2, true);
  ASSERT_FALSE(data.empty());
  std::vector<uint8_t> back;
  ASSERT_TRUE(decode(data, 10, 2, true, &back));
  EXPECT_EQ(back, padded);
  // The same picture unpadded is 3 bytes: bits 9 and 10 set.
  std::vector<uint8_t> unpadded;
  // Padding is a matter of memory layout and not of the code stream: the same data decodes into
  // either form, and both forms encode to the same bytes.
  ASSERT_TRUE(decode(data, 10, 2, false, &unpadded));
  EXPECT_EQ(unpadded, (std::vector<uint8_t>{0x00, 0x60, 0x00}));
  EXPECT_EQ(encode(unpadded, 10, 2, false), data);
}

TEST(Fax4, RandomImagesRoundTrip) {
  struct Size {
    uint32_t w, h, max_run;
  };
  // Widths lie on both sides of byte and 64-pixel borders, and the widest rows leave room for runs
  // above 2560, the longest single make-up code.
  const Size kSizes[] = {{1, 5, 2},    {7, 9, 3},     {8, 8, 4},      {9, 13, 9},
                         {63, 20, 70}, {64, 17, 5},   {65, 30, 130},  {400, 80, 40},
                         {1728, 40, 3000}, {3000, 7, 6000}, {5000, 3, 12000}, {333, 50, 1}};
  // The seed differs from run to run; the trace prints it so that a failing image can be made
  // again.
  uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (const Size& s : kSizes) {
    for (bool pad : {false, true}) {
      SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h) + (pad ? " padded" : ""));
      std::vector<uint8_t> img = kdtest::random_bilevel(rng, s.w, s.h, s.max_run);
      if (pad) {
        // Copies the packed picture pixel by pixel into rows that start on a byte. With width 9
        // the stride is 2, so pixel 8 of row 1 goes to the top bit of byte 1 * 2 + 1 = 3.
        std::vector<uint8_t> p(size_t(s.h) * ((s.w + 7) / 8), 0);
        for (uint32_t y = 0; y < s.h; ++y)
          for (uint32_t x = 0; x < s.w; ++x)
            if (kdtest::pixel(img, s.w, x, y)) p[y * ((s.w + 7) / 8) + x / 8] |= 0x80 >> (x % 8);
        img = p;
      } else {
        // The comparison below is by whole bytes, so unused bits after the last pixel must be
        // zero. A 7 x 9 image has 63 pixels and leaves one such bit.
        img = kdtest::clear_tail(img, uint64_t(s.w) * s.h);
      }
      std::vector<uint8_t> data = encode(img, s.w, s.h, pad);
      std::vector<uint8_t> back;
      ASSERT_TRUE(decode(data, s.w, s.h, pad, &back));
      EXPECT_EQ(back, img);
    }
  }
}

TEST(Fax4, BitsAfterTheLastPixelAreIgnored) {
  std::vector<uint8_t> a = {0xA0}, b = {0xBF};  // 3 x 1: pixels 101 in both
  EXPECT_EQ(encode(a, 3, 1), encode(b, 3, 1));
}

TEST(Fax4, EncoderRefusesMissingArguments) {
  std::vector<uint8_t> img(8, 0);
  // Starts at a value other than 0 so that the checks prove a refusal writes the size back as 0.
  size_t n = 99;
  EXPECT_EQ(K_fax4_compress(img.data(), 8, 8, false, nullptr), nullptr);
  EXPECT_EQ(K_fax4_compress(nullptr, 8, 8, false, &n), nullptr);
  EXPECT_EQ(n, 0u);
  n = 99;
  EXPECT_EQ(K_fax4_compress(img.data(), 0, 8, false, &n), nullptr);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(K_fax4_compress(img.data(), 8, 0, false, &n), nullptr);
}

struct DecodeCase {
  const char* name;
  std::string bits;
  uint32_t h;
  bool ok;
  std::vector<uint8_t> image;  // width 8, one byte per row
};

TEST(Fax4, DecoderTakesValidCodesAndRefusesTheRest) {
  const std::string eofb = kEofb;
  // In "vertical left of the row end", 010 puts the change one pixel before 8, so pixel 7 is
  // black: 0x01. In "pass mode", row 0 has white 2 and black 2, giving 0x30; 0001 in row 1 skips
  // that run and V0 reaches the row end, giving 0x00. An early end of block leaves the remaining
  // rows white. In "vertical right past the width", row 1 aims at 7 + 3 = 10 in a row of 8.
  const DecodeCase kCases[] = {
      {"white row", "1 " + eofb, 1, true, {0x00}},
      {"vertical left of the row end", "010 1 " + eofb, 1, true, {0x01}},
      {"horizontal runs", "001 0111 0011 1 " + eofb, 1, true, {0x3E}},  // white 2, black 5
      {"pass mode", "001 0111 11 1  0001 1 " + eofb, 2, true, {0x30, 0x00}},
      {"end of block before the last row", "010 1 " + eofb, 3, true, {0x01, 0x00, 0x00}},
      {"end of block at once", eofb, 2, true, {0x00, 0x00}},
      {"empty data", "", 1, false, {}},
      {"no end of block", "1", 1, false, {}},
      {"half an end of block", "1 000000000001", 1, false, {}},
      {"data ends inside a row", "010", 1, false, {}},
      {"white run past the width", "001 00111 0000110111 " + eofb, 1, false, {}},
      {"vertical right past the width", "010 1 0000011 " + eofb, 2, false, {}},
      {"extension code", "0000001111 " + eofb, 1, false, {}},
      {"lone EOL at a row start", "000000000001 1 " + eofb, 1, false, {}},
      {"zeros", "00000000 00000000 00000000 00000000", 1, false, {}},
      {"vertical left before a0", "010 0000010 " + eofb, 2, false, {}},
  };
  for (const DecodeCase& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> img;
    bool ok = decode(bits(c.bits), 8, c.h, false, &img);
    // A wrong verdict stops the whole test, with the case named by the trace; a wrong image is
    // reported and the loop goes on.
    ASSERT_EQ(ok, c.ok);
    if (ok) {
      EXPECT_EQ(img, c.image);
    }
  }
}

TEST(Fax4, DecoderRefusesDimensionsAboveTheLimit) {
  // An end of block alone is a valid all-white image, as the cases above show, so the dimensions
  // are what gets the first two calls refused. 100000 x 100000 pixels would need 1.25 GB.
  std::vector<uint8_t> data = bits(kEofb);
  EXPECT_EQ(K_fax4_uncompress(data.data(), data.size(), 100000, 100000, false), nullptr);
  EXPECT_EQ(K_fax4_uncompress(data.data(), data.size(), 0, 10, false), nullptr);
  EXPECT_EQ(K_fax4_uncompress(nullptr, 0, 10, 10, false), nullptr);
}

}  // namespace
