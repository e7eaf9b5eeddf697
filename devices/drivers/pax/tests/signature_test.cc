// The signature: point text to segments, and the flow that fetches the points in chunks and
// returns the drawing as a base64 TIFF.

#include "drivers/pax/signature.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/pax/tests/pax_testing.h"
#include "kbase/buf.h"
#include "kbase/codec.h"
#include "kdevices/kd_dev.h"
#include "kdevices/tiff_file.h"

namespace {

using pax_test::Callback;
using pax_test::facts_of;

// Owns the drawing for the length of a test. The pointer is null when the text is refused, and the
// destructor passes it on even then. Do not copy a Drawing, because both copies would destroy the
// same pointer.
struct Drawing {
  explicit Drawing(std::string_view text) : d(KD_pax_sigcap_create(text)) {}
  ~Drawing() { KD_pax_sigcap_destroy(d); }
  KD_pax_sigcap_t* d;
};

using Seg = KD_pax_sigcap_t::Segment;
// Direction counts: a segment and its reverse are not the same.
bool same(const Seg& a, const Seg& b) {
  return a.x1 == b.x1 && a.y1 == b.y1 && a.x2 == b.x2 && a.y2 == b.y2;
}

TEST(PaxSignaturePoints, PenUpEndsAStrokeAndSegmentsAreShifted) {
  Drawing two("10,10^20,20^0,65535^30,30^40,40~");
  ASSERT_NE(two.d, nullptr);
  // The 0,65535 piece lifts the pen, so nothing joins 20,20 to 30,30. With 10 taken off each
  // coordinate, 10,10 to 20,20 becomes 0,0 to 10,10, and the far corner at 40,40 gives a width and
  // height of 30.
  ASSERT_EQ(two.d->segments.size(), 2u);
  EXPECT_TRUE(same(two.d->segments[0], Seg{0, 0, 10, 10}));
  EXPECT_TRUE(same(two.d->segments[1], Seg{20, 20, 30, 30}));
  EXPECT_EQ(two.d->width, 30u);
  EXPECT_EQ(two.d->height, 30u);
  float x1, y1, x2, y2;
  EXPECT_TRUE(KD_pax_sig_seg_cb(&x1, &y1, &x2, &y2, two.d));
  EXPECT_TRUE(KD_pax_sig_seg_cb(&x1, &y1, &x2, &y2, two.d));
  // Each call moves on to the next segment and gives positions as fractions of the drawing: the
  // second one ends at 30 of 30, so 1.0. The third call finds none left.
  EXPECT_FLOAT_EQ(x2, 1.0f);
  EXPECT_FALSE(KD_pax_sig_seg_cb(&x1, &y1, &x2, &y2, two.d));
  EXPECT_FALSE(KD_pax_sig_seg_cb(&x1, &y1, &x2, &y2, nullptr));
}

TEST(PaxSignaturePoints, ShortUnendedAndBadPieces) {
  Drawing one("10,10^20,20~");
  ASSERT_NE(one.d, nullptr);
  EXPECT_EQ(one.d->segments.size(), 1u);
  // The same kind of points without the closing ~ give no drawing at all.
  EXPECT_EQ(Drawing("10,10^20,20^30,30").d, nullptr);
  EXPECT_EQ(Drawing("1,1^2,2~").d, nullptr);
  // A piece that does not read is skipped without lifting the pen.
  Drawing skipped("10,10^abc^20,20~");
  ASSERT_NE(skipped.d, nullptr);
  ASSERT_EQ(skipped.d->segments.size(), 1u);
}

class PaxSignature : public pax_test::PaxFixture {};

// A point text of about `size` bytes: one long stroke.
std::string points_of(size_t size) {
  std::string out;
  // A piece is at most 8 characters, as is the ending, so the margin of 12 leaves the text within
  // a few bytes of the wanted size: between 4996 and 5003 for 5000.
  for (int i = 0; out.size() + 12 < size; ++i) {
    out += std::to_string(100 + i % 300) + "," + std::to_string(50 + (i * 7) % 60) + "^";
  }
  out += "400,100~";
  return out;
}

TEST_F(PaxSignature, PointsComeInChunksAndTheImageIsATiff) {
  const std::string points = points_of(5000);
  attach(facts_of({"--sig-points", points, "--sig-chunk", "2000"}));
  ASSERT_TRUE(open(dev()));
  Callback& c = run([&](Callback& cb) { return KD_dev_signature(dev(), cb.cb(), cb.arg()); });
  ASSERT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  std::vector<std::string> offsets;
  for (const auto& r : sim().requests()) {
    // The 9 characters cut off are A08, a separator, 1.44 and another separator. What remains is
    // the offset with the separator that follows it.
    if (r.payload.rfind("A08", 0) == 0) offsets.push_back(r.payload.substr(9));
  }
  // About 5000 bytes in chunks of 2000 take three requests, the last one fetching the remaining
  // 1000 or so.
  EXPECT_EQ(offsets, (std::vector<std::string>{"0\x1C", "2000\x1C", "4000\x1C"}));
  const std::string image = c.value("image");
  K_buf_t* bytes = K_buf_create(0);
  ASSERT_TRUE(K_base64_decode(image.data(), image.size(), bytes));
  K_tiff_t* tiff = K_tiff_create();
  char err[256] = "";
  // It is enough that the reader accepts the bytes; the picture itself is not compared.
  EXPECT_TRUE(K_tiff_read(tiff, K_buf_data(bytes), K_buf_len(bytes), err, sizeof err)) << err;
  K_tiff_destroy(tiff);
  K_buf_destroy(bytes);
}

TEST_F(PaxSignature, EmptyChunkBeforeTheTotalOrUnparsableTextFails) {
  struct Case {
    std::vector<std::string> flags;
  };
  // The first case has points to deliver but a chunk size of 0, so no data arrives; the second
  // delivers a text without its closing ~.
  for (const Case& k : {Case{{"--sig-points", points_of(3000), "--sig-chunk", "0"}},
                        Case{{"--sig-points", "1,1^2,2"}}}) {
    // Googletest sets the fixture up only once per test, so each case rebuilds it by hand to get a
    // fresh device and terminal. The framework's own TearDown then pairs with the last SetUp.
    TearDown();
    SetUp();
    attach(facts_of(k.flags));
    ASSERT_TRUE(open(dev()));
    Callback& c = run([&](Callback& cb) { return KD_dev_signature(dev(), cb.cb(), cb.arg()); });
    EXPECT_EQ(c.result(), KD_RESULT_DEVICE_ERROR);
    EXPECT_EQ(c.value("error"), "signature entry failed: error during TIFF conversion");
  }
}

}  // namespace
