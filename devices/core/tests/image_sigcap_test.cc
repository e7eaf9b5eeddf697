/*
 * Draws line segments into a signature image, decodes the file that comes out and checks its
 * pixels. draw() makes the round trip: KD_sigcap_write_buf pulls segments from next_segment until
 * it returns false, then the text is decoded and K_bilevel_from_file fills a Drawing. The tests
 * compare that with geometry worked out in pixels. Segment coordinates are fractions of the
 * image's width and height, while the pen radius is a fraction of the width alone.
 */
#include "kdevices/sigcap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "codec_testing.h"
#include "kbase/codec.h"
#include "kdevices/bilevel.h"
#include "kdevices/png_file.h"
#include "kdevices/tiff_file.h"

namespace {

using kdtest::Malloced;

struct Seg {
  float x1, y1, x2, y2;
};

// State behind the iterator, good for one pass since next is not rewound. calls also counts the
// final call that returns false, so a fully drained list of 2 segments ends at 3.
struct Segments {
  std::vector<Seg> segs;
  size_t next = 0;
  int calls = 0;
};

// Matches the callback type of KD_sigcap_write_buf; arg must point to a Segments. At the end it
// returns false and leaves the four outputs untouched.
bool next_segment(float* x1, float* y1, float* x2, float* y2, void* arg) {
  auto* s = static_cast<Segments*>(arg);
  ++s->calls;
  if (s->next == s->segs.size()) return false;
  const Seg& g = s->segs[s->next++];
  *x1 = g.x1, *y1 = g.y1, *x2 = g.x2, *y2 = g.y2;
  return true;
}

// When ok is false, file and image stay empty and the size stays 0 x 0, so tests assert ok before
// they ask for pixels.
struct Drawing {
  std::vector<uint8_t> file;  // decoded from the encoding
  std::vector<uint8_t> image;
  uint32_t w = 0, h = 0;
  bool ok = false;
  int calls = 0;

  bool ink(uint32_t x, uint32_t y) const { return kdtest::pixel(image, w, x, y); }
  size_t ink_count() const {
    size_t n = 0;
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) n += ink(x, y);
    return n;
  }
};

Drawing draw(std::vector<Seg> segs, float aspect, float pen, int format = KD_SIGCAP_TIFF,
             int encoding = KD_SIGCAP_BASE64, const char* source = "Halvani test") {
  Segments it{std::move(segs)};
  Drawing d;
  K_buf_t* buf = K_buf_create(0);
  d.ok = KD_sigcap_write_buf(buf, format, encoding, next_segment, source, &it, aspect, pen);
  d.calls = it.calls;
  if (d.ok) {
    K_buf_t* raw = K_buf_create(0);
    const char* text = reinterpret_cast<const char*>(K_buf_data(buf));
    if (encoding == KD_SIGCAP_BASE64) {
      // draw() returns a value, so it can use EXPECT but not ASSERT, which needs a void function.
      // After a failed decode it carries on and the later checks fail too.
      EXPECT_TRUE(K_base64_decode(text, K_buf_len(buf), raw));
    } else if (encoding == KD_SIGCAP_HEX) {
      EXPECT_TRUE(K_hex_decode(text, K_buf_len(buf), raw));
    } else {
      K_buf_add_buf(raw, buf);
    }
    // The bytes are copied out because raw is destroyed on the next line, while tests still read
    // d.file.
    d.file = kdtest::to_vec(K_buf_data(raw), K_buf_len(raw));
    K_buf_destroy(raw);
    size_t n = 0;
    char err[128] = "";
    Malloced img(K_bilevel_from_file(d.file.data(), d.file.size(), K_BILEVEL_NONE, &d.w, &d.h,
                                     &n, err, sizeof err));
    EXPECT_NE(img, nullptr) << err;
    d.image = kdtest::to_vec(img.get(), n);
  }
  K_buf_destroy(buf);
  return d;
}

TEST(Sigcap, ImageSizeFollowsTheAspect) {
  struct Case {
    float aspect;
    uint32_t w, h;
  };
  // The expected height is 80 and the width 80 / aspect, rounded: 0.3 gives 266.7, so 267. Where
  // that would pass 400, the width stays 400 and the height becomes 400 * aspect: 0.1 gives 40,
  // and 0.0013 gives 0.52, rounded to 1.
  const Case kCases[] = {{0.2f, 400, 80}, {0.5f, 160, 80}, {0.1f, 400, 40}, {1.0f, 80, 80},
                         {0.3f, 267, 80}, {0.0013f, 400, 1}, {4.0f, 20, 80}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.aspect);
    Drawing d = draw({}, c.aspect, 0.01f);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.w, c.w);
    EXPECT_EQ(d.h, c.h);
    EXPECT_EQ(d.ink_count(), 0u);  // no segment: a blank image, still written
  }
}

TEST(Sigcap, PointDrawsARoundDotOfThePenRadius) {
  // 400 x 80, pen 5 pixels: every pixel whose centre lies within 5 of (200, 40).
  Drawing d = draw({{0.5f, 0.5f, 0.5f, 0.5f}}, 0.2f, 5.0f / 400);
  ASSERT_TRUE(d.ok);
  for (uint32_t y = 0; y < d.h; ++y)
    for (uint32_t x = 0; x < d.w; ++x) {
      // Half a pixel is added to measure from pixel centres. The squared distances are then 24.5
      // or 26.5 at the nearest to 25, so no centre lies on the edge of the dot and rounding can't
      // change the answer.
      double dx = x + 0.5 - 200, dy = y + 0.5 - 40;
      ASSERT_EQ(d.ink(x, y), dx * dx + dy * dy <= 25.0) << x << "," << y;
    }
}

TEST(Sigcap, ThinPenDrawsOnePixelHighLines) {
  // Pen 0.001 of 400 pixels is below the minimum radius 0.72.
  Drawing d = draw({{0.25f, 40.5f / 80, 0.75f, 40.5f / 80}}, 0.2f, 0.001f);
  ASSERT_TRUE(d.ok);
  // The line lies on y = 40.5, the centre of row 40; rows 39 and 41 are 1 away, beyond the radius
  // 0.72. It runs from x = 100 to 300, and the centres 99.5 and 300.5 are 0.5 past its ends, so
  // pixels 99 and 300 are inked too.
  for (uint32_t y = 0; y < d.h; ++y)
    for (uint32_t x = 0; x < d.w; ++x)
      ASSERT_EQ(d.ink(x, y), y == 40 && x >= 99 && x <= 300) << x << "," << y;
}

TEST(Sigcap, ThickDiagonalCoversItsPenWidth) {
  // From (20, 10) to (140, 70) on 160 x 80, radius 4.
  Drawing d = draw({{0.125f, 0.125f, 0.875f, 0.875f}}, 0.5f, 4.0f / 160);
  ASSERT_TRUE(d.ok);
  ASSERT_EQ(d.w, 160u);
  double ax = 20, ay = 10, bx = 140, by = 70, len = std::hypot(bx - ax, by - ay);
  for (uint32_t y = 0; y < d.h; ++y)
    for (uint32_t x = 0; x < d.w; ++x) {
      double px = x + 0.5, py = y + 0.5;
      // t places the nearest point on the line, 0 at (20, 10) and 1 at (140, 70). The clamp makes
      // pixels beyond an end measure their distance to that end.
      double t = ((px - ax) * (bx - ax) + (py - ay) * (by - ay)) / (len * len);
      t = std::clamp(t, 0.0, 1.0);
      double dist = std::hypot(px - (ax + t * (bx - ax)), py - (ay + t * (by - ay)));
      // Pixels between 3 and 5 from the line may go either way, one pixel of tolerance on each
      // side of the radius 4.
      if (dist < 3.0) {
        ASSERT_TRUE(d.ink(x, y)) << x << "," << y;
      } else if (dist > 5.0) {
        ASSERT_FALSE(d.ink(x, y)) << x << "," << y;
      }
    }
}

TEST(Sigcap, SegmentsOutsideTheDrawingAreClipped) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The first segment starts and ends outside but crosses the whole image, so it must leave ink.
  // For the NaN and infinite ones the test asks just that the image is still written, not what
  // they draw.
  Drawing d = draw({{-1.0f, -1.0f, 2.0f, 2.0f}, {nan, 0.5f, 0.5f, nan}, {inf, -inf, inf, 0.5f}},
                   0.2f, 0.01f);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.w, 400u);
  EXPECT_GT(d.ink_count(), 0u);
}

TEST(Sigcap, NarrowImageDrainsTheIteratorWithoutDrawing) {
  Drawing d = draw({{0, 0, 1, 1}, {0, 1, 1, 0}}, 100.0f, 0.5f);  // 80 / 100 rounds to width 1
  ASSERT_TRUE(d.ok);
  // Two segments and the closing false: the iterator is read to its end even though nothing is
  // drawn.
  EXPECT_EQ(d.calls, 3);
  EXPECT_EQ(d.w, 1u);
  EXPECT_EQ(d.ink_count(), 0u);
}

TEST(Sigcap, FormatsAndEncodings) {
  struct Case {
    int format, encoding;
    int detected;
  };
  const Case kCases[] = {{KD_SIGCAP_TIFF, KD_SIGCAP_RAW, K_BILEVEL_TIFF},
                         {KD_SIGCAP_TIFF, KD_SIGCAP_HEX, K_BILEVEL_TIFF},
                         {KD_SIGCAP_PNG, KD_SIGCAP_BASE64, K_BILEVEL_PNG},
                         {KD_SIGCAP_PNG, KD_SIGCAP_RAW, K_BILEVEL_PNG}};
  const std::vector<Seg> segs = {{0.1f, 0.2f, 0.9f, 0.8f}};
  // The reference uses draw()'s defaults, TIFF in base64, a pair the table leaves out. Comparing
  // images and not files lets PNG and TIFF be held against the same pixels.
  Drawing ref = draw(segs, 0.25f, 0.01f);
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.format) + "/" + std::to_string(c.encoding));
    Drawing d = draw(segs, 0.25f, 0.01f, c.format, c.encoding, "Halvani 2.1");
    ASSERT_TRUE(d.ok);
    K_parser_t* p = K_parser_create(d.file.data(), d.file.size());
    EXPECT_EQ(K_bilevel_autodetect(p), c.detected);
    K_parser_destroy(p);
    EXPECT_EQ(d.image, ref.image);
    if (c.format == KD_SIGCAP_PNG) {
      K_png_t* png = K_png_create();
      ASSERT_TRUE(K_png_read(png, d.file.data(), d.file.size(), nullptr, 0));
      // The source string is stored by format: under the Source keyword in PNG, in tag 270 in
      // TIFF.
      EXPECT_STREQ(K_png_get_text(png, "Source"), "Halvani 2.1");
      K_png_destroy(png);
    } else {
      K_tiff_t* t = K_tiff_create();
      ASSERT_TRUE(K_tiff_read(t, d.file.data(), d.file.size(), nullptr, 0));
      EXPECT_STREQ(K_tiff_tag_get_str(K_tiff_find_tag(t, 0, 270)), "Halvani 2.1");
      K_tiff_destroy(t);
    }
  }
  // Hex is lower case.
  K_buf_t* buf = K_buf_create(0);
  Segments it{segs};
  ASSERT_TRUE(KD_sigcap_write_buf(buf, KD_SIGCAP_TIFF, KD_SIGCAP_HEX, next_segment, nullptr, &it,
                                  0.25f, 0.01f));
  std::string hex(reinterpret_cast<const char*>(K_buf_data(buf)), K_buf_len(buf));
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  // A little-endian TIFF begins with these four bytes, and the letter in them would show up as 2A
  // if the case were wrong.
  EXPECT_EQ(hex.substr(0, 8), "49492a00");
  K_buf_destroy(buf);
}

TEST(Sigcap, BadArgumentsLeaveTheBufferUnchanged) {
  struct Case {
    const char* what;
    int format, encoding;
    bool iter;
    float aspect, pen;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Each row has one bad argument and valid ones around it, so the refusal can be put down to that
  // argument. In the last, 400 * 0.001 = 0.4 rounds to no rows at all.
  const Case kCases[] = {
      {"format 2", 2, KD_SIGCAP_BASE64, true, 0.2f, 0.01f},
      {"format -1", -1, KD_SIGCAP_BASE64, true, 0.2f, 0.01f},
      {"encoding 3", KD_SIGCAP_TIFF, 3, true, 0.2f, 0.01f},
      {"no iterator", KD_SIGCAP_TIFF, KD_SIGCAP_BASE64, false, 0.2f, 0.01f},
      {"zero aspect", KD_SIGCAP_TIFF, KD_SIGCAP_BASE64, true, 0.0f, 0.01f},
      {"negative pen", KD_SIGCAP_TIFF, KD_SIGCAP_BASE64, true, 0.2f, -0.01f},
      {"NaN aspect", KD_SIGCAP_TIFF, KD_SIGCAP_BASE64, true, nan, 0.01f},
      {"height rounds to 0", KD_SIGCAP_TIFF, KD_SIGCAP_BASE64, true, 0.001f, 0.01f},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    K_buf_t* buf = K_buf_create(0);
    // Text already in the buffer must survive a refusal; a length of 4 afterwards shows that
    // nothing was appended.
    K_buf_add_str(buf, "keep");
    Segments it;
    EXPECT_FALSE(KD_sigcap_write_buf(buf, c.format, c.encoding, c.iter ? next_segment : nullptr,
                                     nullptr, &it, c.aspect, c.pen));
    EXPECT_EQ(K_buf_len(buf), 4u);
    K_buf_destroy(buf);
  }
  // A null buffer has no length to check, so it stands outside the table.
  Segments it;
  EXPECT_FALSE(KD_sigcap_write_buf(nullptr, KD_SIGCAP_TIFF, KD_SIGCAP_RAW, next_segment, nullptr,
                                   &it, 0.2f, 0.01f));
}

}  // namespace
