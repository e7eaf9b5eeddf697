// The vector signature decoder: points, deltas, strokes, the box and the end of the data.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "drivers/ingenico_rba/signature.h"

namespace rba_signature_test {

struct Seg {
  float x1, y1, x2, y2;
};

// A decoder over `bytes` and every segment it gives, with the bytes left unread.
struct Decoded {
  bool made = false;
  float aspect = 0;
  std::vector<Seg> segs;
  size_t left = 0;
};

Decoded decode(const std::string& bytes) {
  Decoded d;
  K_parser_t* p = K_parser_create(bytes.data(), bytes.size());
  KD_rba_sig_t* sig = KD_rba_sig_create(p);
  d.made = sig != nullptr;
  if (sig != nullptr) {
    d.aspect = KD_rba_sig_aspect(sig);
    Seg s{};
    while (KD_rba_sig_seg_cb(&s.x1, &s.y1, &s.x2, &s.y2, sig)) d.segs.push_back(s);
    EXPECT_EQ(s.x1 + s.y1 + s.x2 + s.y2, 0.0f);  // the end clears the outputs
    KD_rba_sig_destroy(sig);
  }
  d.left = K_parser_remaining(p);
  K_parser_destroy(p);
  return d;
}

// A point of the stream: nine bits of x and y (absolute, or a two's-complement delta).
std::string point(int x, int y) {
  const unsigned ux = static_cast<unsigned>(x) & 0x1FF, uy = static_cast<unsigned>(y) & 0x1FF;
  return {static_cast<char>(0x20 + (ux >> 3)), static_cast<char>(0x20 + (uy >> 3)),
          static_cast<char>(0x20 + (((ux & 7) << 3) | (uy & 7)))};
}

// The normalised value of a raw coordinate over a box from `lo` to `hi`.
float norm(float v, float lo, float hi) {
  const float origin = lo < 6 ? 0 : lo - 6;
  return (v - origin + 0.5f) * (1.0f / (hi - lo + 12.0832f));
}

TEST(RbaSignature, AbsolutePointThenDeltaIsOneSegment) {
  const Decoded d = decode(std::string("\x60   \x21\x20\x28", 7) + std::string(1, '\0'));
  ASSERT_TRUE(d.made);
  ASSERT_EQ(d.segs.size(), 1u);
  // From (0, 2047) to (9, 2047): the box is 9 wide and flat.
  EXPECT_FLOAT_EQ(d.segs[0].x1, norm(0, 0, 9));
  EXPECT_FLOAT_EQ(d.segs[0].x2, norm(9, 0, 9));
  EXPECT_FLOAT_EQ(d.segs[0].y1, (2047 - 2041 + 0.5f) / 12.0832f);
  EXPECT_EQ(d.segs[0].y1, d.segs[0].y2);
  EXPECT_EQ(d.left, 0u);  // the end byte is read
}

TEST(RbaSignature, DeltaOf1FFStepsBackOne) {
  const Decoded d = decode("\x60" + point(100, 100) + point(0x1FF, 0x1FF));
  ASSERT_EQ(d.segs.size(), 1u);
  EXPECT_GT(d.segs[0].x1, d.segs[0].x2);
  // y grows downwards after the flip: one step down in the terminal's y is one step up here.
  EXPECT_LT(d.segs[0].y1, d.segs[0].y2);
}

TEST(RbaSignature, StrokesOfOnePointDrawNothing) {
  EXPECT_TRUE(decode("\x60" + point(10, 10) + "\x60" + point(20, 20)).segs.empty());
  const Decoded only_ignored = decode("\x70\x7F\x75");
  EXPECT_TRUE(only_ignored.made);
  EXPECT_TRUE(only_ignored.segs.empty());
  EXPECT_FALSE(decode("").made);
}

TEST(RbaSignature, StrokeStartCarriesTheHighBits) {
  // x bits 9-10 = 2 (1024), y bits 9-10 = 1 (512): the point is (1024 + 5, 512 + 7).
  const Decoded d = decode("\x69" + point(5, 7) + point(10, 0) + "\x60" + point(0, 0) + point(1, 0));
  ASSERT_EQ(d.segs.size(), 2u);
  const float x_lo = 0, x_hi = 1039;  // the box spans both strokes
  EXPECT_FLOAT_EQ(d.segs[0].x1, norm(1029, x_lo, x_hi));
  EXPECT_FLOAT_EQ(d.segs[0].x2, norm(1039, x_lo, x_hi));
  EXPECT_FLOAT_EQ(d.segs[1].x1, norm(0, x_lo, x_hi));
}

TEST(RbaSignature, BoxScaleOriginAndAspect) {
  // x 100-500, y 200-300 (reported y 2047 - y: 1747-1847).
  const Decoded d = decode("\x60" + point(100, 200) + point(200, 50) + point(200, 50));
  ASSERT_EQ(d.segs.size(), 2u);
  EXPECT_FLOAT_EQ(d.aspect, 112.0832f / 412.0832f);
  EXPECT_FLOAT_EQ(d.segs[0].x1, (100 - 94 + 0.5f) / 412.0832f);
  EXPECT_FLOAT_EQ(d.segs[1].x2, (500 - 94 + 0.5f) / 412.0832f);
}

TEST(RbaSignature, TruncatedOrTrailingDataIsLeftUnread) {
  EXPECT_EQ(decode("\x60" + point(1, 1) + point(2, 2) + "\x21\x21").left, 2u);
  EXPECT_EQ(decode("\x60" + point(1, 1) + point(2, 2) + std::string(1, '\0') + "xyz").left, 3u);
}

TEST(RbaSignature, PointsOffThePadStayInsideTheBox) {
  // Deltas that run below 0 in x and above 2047 in y.
  const Decoded d = decode("\x63" + point(2, 504) + point(-200, 200) + point(-200, 200));
  ASSERT_EQ(d.segs.size(), 2u);
  for (const Seg& s : d.segs) {
    for (float v : {s.x1, s.y1, s.x2, s.y2}) {
      EXPECT_GE(v, 0.0f);
      EXPECT_LE(v, 1.0f);
    }
  }
}

TEST(RbaSignature, MissingArgumentsEndTheSegments) {
  float a = 1, b = 1, c = 1, e = 1;
  EXPECT_FALSE(KD_rba_sig_seg_cb(&a, &b, &c, &e, nullptr));
  EXPECT_EQ(a + b + c + e, 0.0f);
  EXPECT_FALSE(KD_rba_sig_seg_cb(nullptr, &b, &c, &e, nullptr));
  EXPECT_EQ(KD_rba_sig_norm_pen(nullptr), 0.00295f);
}

}  // namespace rba_signature_test
