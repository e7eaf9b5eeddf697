// 1-bit image files against libpng, libtiff, their tools and ImageMagick.

#include <gtest/gtest.h>

#include <regex>

#include "codec_testing.h"
#include "kdevices/bilevel.h"
#include "ref_codecs.h"

namespace {

using kdtest::Malloced;

// max_run goes to random_bilevel together with the size. The 900 on a width of 1728 leaves room
// for runs of 64 pixels and more, which G4 has to write with make-up codes.
struct Size {
  uint32_t w, h, max_run;
};
// Widths 1, 10 and 37 end inside a byte and so exercise row padding. Widths 400 and 1728 fill
// whole bytes, and the deflate cases below rely on them because they skip the others.
const Size kSizes[] = {{1, 1, 1}, {10, 2, 3}, {37, 19, 12}, {400, 80, 60}, {1728, 50, 900}};

std::vector<uint8_t> to_file(int format, const std::vector<uint8_t>& img, uint32_t w, uint32_t h,
                             const char* source) {
  // n starts at 0 so that a call which returns null without setting it yields an empty vector.
  size_t n = 0;
  Malloced f(K_bilevel_to_file(format, img.data(), img.size(), w, h, source, &n));
  return kdtest::to_vec(f.get(), n);
}

struct Decoded {
  std::vector<uint8_t> image;
  uint32_t w = 0, h = 0;
  std::string error;
};

// Reads a file of whatever format the bytes turn out to be: the same K_BILEVEL_NONE serves the
// PNG, TIFF and PBM files of these tests. It asserts nothing itself, so a caller has to check
// error before it trusts the image; an empty error means that no message was written.
Decoded from_file(const std::vector<uint8_t>& f) {
  Decoded r;
  char err[256] = "";
  size_t n = 0;
  Malloced img(K_bilevel_from_file(f.data(), f.size(), K_BILEVEL_NONE, &r.w, &r.h, &n, err,
                                   sizeof err));
  r.image = kdtest::to_vec(img.get(), n);
  r.error = err;
  return r;
}

class BilevelInterop : public testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running. The seed is new on each run, which is
  // why the tests trace it: to replay a failure, put the printed number in place of the random
  // one.
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    seed_ = std::random_device{}();
    rng_.seed(seed_);
  }
  // The image is packed without row padding: 10 x 2 pixels are 20 bits in 3 bytes. Clearing the 4
  // spare bits lets whole vectors be compared byte by byte. The cast makes the product 64 bits
  // wide.
  std::vector<uint8_t> image(const Size& s) {
    return kdtest::clear_tail(kdtest::random_bilevel(rng_, s.w, s.h, s.max_run),
                              uint64_t(s.w) * s.h);
  }
  static std::string name(const Size& s) { return std::to_string(s.w) + "x" + std::to_string(s.h); }

  kdtest::TempDir dir_;
  uint32_t seed_ = 0;
  std::mt19937 rng_;
};

TEST_F(BilevelInterop, OurPngPassesPngcheckAndLibpngReadsTheSamePixels) {
  SCOPED_TRACE("seed " + std::to_string(seed_));
  // Looked up once and optional: without the tool the libpng checks still run.
  bool pngcheck = kdtest::have_tool("pngcheck");
  for (const Size& s : kSizes) {
    SCOPED_TRACE(name(s));
    std::vector<uint8_t> img = image(s);
    std::vector<uint8_t> f = to_file(K_BILEVEL_PNG, img, s.w, s.h, "Halvani");
    kdtest::RefPng ref;
    ASSERT_TRUE(kdtest::libpng_read(f, &ref)) << ref.error;
    EXPECT_EQ(ref.error, "");
    EXPECT_EQ(ref.width, s.w);
    EXPECT_EQ(ref.height, s.h);
    EXPECT_EQ(ref.bit_depth, 1);
    EXPECT_EQ(ref.color_type, 0);
    // PNG starts each row on a new byte, so the packed image is padded the same way before
    // comparing: 10 x 2 pixels become 2 bytes a row, 4 in all.
    std::vector<uint8_t> black = kdtest::pad_rows(img, s.w, s.h);
    for (size_t y = 0; y < s.h; ++y)
      for (size_t i = 0; i < ref.rowbytes; ++i) {
        // Inverting the samples also flips the padding bits, so the last byte of a row is masked.
        // For width 10 the shift gives 0x3FC0, cut to 0xC0, which keeps the two real pixels. A
        // width that fills its bytes needs the separate 0xFF, as a shift by 0 would cut to 0.
        uint8_t mask = i + 1 < ref.rowbytes || s.w % 8 == 0 ? 0xFF : uint8_t(0xFF00 >> (s.w % 8));
        ASSERT_EQ(uint8_t(~ref.rows[y * ref.rowbytes + i] & mask),
                  black[y * ref.rowbytes + i]) << "row " << y;  // PNG's 0 is black
      }
    EXPECT_EQ(ref.texts["Source"], "Halvani");
    // The time comes from the clock, so its form is checked and not its value; regex_match has to
    // cover the whole string.
    EXPECT_TRUE(std::regex_match(ref.texts["Creation Time"],
                                 std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d{4})")))
        << ref.texts["Creation Time"];
    if (pngcheck) {
      std::string out;
      ASSERT_TRUE(kdtest::write_file(dir_.file("x.png"), f));
      EXPECT_EQ(kdtest::run("pngcheck -q " + dir_.file("x.png"), &out), 0) << out;
    }
  }
}

TEST_F(BilevelInterop, PngFilesLibpngWritesReadBackThroughOurReader) {
  SCOPED_TRACE("seed " + std::to_string(seed_));
  const Size kMore[] = {{10, 2, 3}, {37, 19, 12}, {1728, 300, 40}};  // the last: many IDATs
  for (const Size& s : kMore) {
    SCOPED_TRACE(name(s));
    std::vector<uint8_t> img = image(s);
    kdtest::RefPng ref;
    ref.width = s.w;
    ref.height = s.h;
    ref.bit_depth = 1;
    ref.color_type = 0;
    ref.rowbytes = (s.w + 7) / 8;
    ref.rows = kdtest::pad_rows(img, s.w, s.h);
    // The inversion turns the zero padding bits into ones as well. With width 10 the second byte
    // of a row ends in six set bits, and the comparison with img holds only if the reader drops
    // them.
    for (uint8_t& b : ref.rows) b = uint8_t(~b);  // PNG's 0 is black
    Decoded r = from_file(kdtest::libpng_write(ref, 6));
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.w, s.w);
    EXPECT_EQ(r.image, img);
  }
}

TEST_F(BilevelInterop, LibtiffReadsOurG4TiffAndItsToolsTakeIt) {
  SCOPED_TRACE("seed " + std::to_string(seed_));
  bool tools = kdtest::have_tool("tiffinfo") && kdtest::have_tool("tiffcp");
  for (const Size& s : kSizes) {
    SCOPED_TRACE(name(s));
    std::vector<uint8_t> img = image(s);
    std::string path = dir_.file("ours.tif"), out;
    ASSERT_TRUE(kdtest::write_file(path, to_file(K_BILEVEL_TIFF, img, s.w, s.h, "Halvani 3")));
    kdtest::RefTiff ref = kdtest::libtiff_read(path);
    ASSERT_TRUE(ref.ok);
    EXPECT_EQ(ref.width, s.w);
    EXPECT_EQ(ref.height, s.h);
    EXPECT_EQ(ref.compression, COMPRESSION_CCITTFAX4);
    // With this photometric 0 is white, so the rows compare directly, without the inversion that
    // PNG needs.
    EXPECT_EQ(ref.photometric, PHOTOMETRIC_MINISWHITE);
    EXPECT_EQ(ref.rows, kdtest::pad_rows(img, s.w, s.h));
    EXPECT_EQ(ref.description, "Halvani 3");
    EXPECT_TRUE(std::regex_match(ref.datetime, std::regex(R"(\d{4}:\d\d:\d\d \d\d:\d\d:\d\d)")))
        << ref.datetime;
    if (!tools) continue;
    // Standard output is thrown away, which leaves the tool's complaints to show up in out; a
    // warning then fails the test even when the exit code is 0.
    EXPECT_EQ(kdtest::run("tiffinfo -D " + path + " >/dev/null", &out), 0);
    EXPECT_EQ(out, "");
    // libtiff's own G4 coder, and deflate where rows need no padding, read back through ours.
    std::vector<std::string> recodes = {"g4"};
    if (s.w % 8 == 0) recodes.push_back("zip");
    for (const std::string& c : recodes) {
      SCOPED_TRACE(c);
      std::string copy = dir_.file("copy.tif");
      ASSERT_EQ(kdtest::run("tiffcp -c " + c + " " + path + " " + copy, &out), 0) << out;
      Decoded r = from_file(kdtest::read_file(copy));
      ASSERT_EQ(r.error, "");
      EXPECT_EQ(r.image, img);
      EXPECT_EQ(r.w, s.w);
    }
  }
}

TEST_F(BilevelInterop, FilesLibtiffWritesReadBackThroughOurReader) {
  SCOPED_TRACE("seed " + std::to_string(seed_));
  for (const Size& s : kSizes) {
    for (uint16_t compression : {COMPRESSION_CCITTFAX4, COMPRESSION_ADOBE_DEFLATE}) {
      // With 7 rows per strip, 80 rows make 12 strips, the last of 3 rows, and the reader has to
      // join them. Images of 1 and 2 rows still fit in one strip.
      for (uint32_t rows_per_strip : {0u, 7u}) {
        if (compression == COMPRESSION_ADOBE_DEFLATE && s.w % 8) continue;
        SCOPED_TRACE(name(s) + " compression " + std::to_string(compression) +
                     " rows per strip " + std::to_string(rows_per_strip));
        std::vector<uint8_t> img = image(s);
        std::string path = dir_.file("ref.tif");
        ASSERT_TRUE(kdtest::libtiff_write(path, kdtest::pad_rows(img, s.w, s.h), s.w, s.h,
                                          compression, rows_per_strip));
        Decoded r = from_file(kdtest::read_file(path));
        ASSERT_EQ(r.error, "");
        EXPECT_EQ(r.image, img);
        EXPECT_EQ(r.h, s.h);
      }
    }
  }
}

TEST_F(BilevelInterop, RecompressTurnsLibtiffDeflateStripsIntoOneG4Image) {
  SCOPED_TRACE("seed " + std::to_string(seed_));
  // Rows of 64 pixels are 8 bytes without padding, as deflate needs here. At 8 rows per strip the
  // 45 rows make 6 strips, the last with 5 rows.
  const Size s{64, 45, 30};
  std::vector<uint8_t> img = image(s);
  std::string path = dir_.file("deflate.tif"), g4 = dir_.file("g4.tif");
  ASSERT_TRUE(kdtest::libtiff_write(path, kdtest::pad_rows(img, s.w, s.h), s.w, s.h,
                                    COMPRESSION_ADOBE_DEFLATE, 8));
  std::vector<uint8_t> f = kdtest::read_file(path);
  size_t n = 0;
  char err[256] = "";
  // Neither format argument names a format, yet the result stays a TIFF: libtiff opens it below
  // and finds G4 where deflate was.
  Malloced out(K_bilevel_change_format(f.data(), f.size(), K_BILEVEL_NONE, K_BILEVEL_NONE, true,
                                       &n, nullptr, err, sizeof err));
  ASSERT_NE(out, nullptr) << err;
  ASSERT_TRUE(kdtest::write_file(g4, kdtest::to_vec(out.get(), n)));
  kdtest::RefTiff ref = kdtest::libtiff_read(g4);
  ASSERT_TRUE(ref.ok);
  EXPECT_EQ(ref.compression, COMPRESSION_CCITTFAX4);
  // Comparing all 45 rows shows that the strips were joined in order and none was lost.
  EXPECT_EQ(ref.rows, kdtest::pad_rows(img, s.w, s.h));
}

TEST_F(BilevelInterop, FilesImageMagickMakesFromOurPbmReadBack) {
  if (!kdtest::have_tool("convert")) GTEST_SKIP() << "ImageMagick not installed";
  SCOPED_TRACE("seed " + std::to_string(seed_));
  struct Target {
    const char* file;
    const char* options;
  };
  // The extension of the name tells convert which format to write. The PNG options pin the file to
  // 1-bit grayscale, which ImageMagick might not choose by itself.
  const Target kTargets[] = {
      {"im.png", "-define png:bit-depth=1 -define png:color-type=0"},
      {"im.tif", "-compress Group4"},
      {"im.pbm", ""},
  };
  for (const Size& s : kSizes) {
    std::vector<uint8_t> img = image(s);
    std::string pbm = dir_.file("in.pbm"), out;
    // One PBM per size feeds all three targets, so a failure in just one of them points to that
    // format and not to the PBM writer.
    ASSERT_TRUE(kdtest::write_file(pbm, to_file(K_BILEVEL_PBM, img, s.w, s.h, nullptr)));
    for (const Target& t : kTargets) {
      SCOPED_TRACE(name(s) + " " + t.file);
      std::string path = dir_.file(t.file);
      ASSERT_EQ(kdtest::run("convert " + pbm + " " + t.options + " " + path, &out), 0) << out;
      Decoded r = from_file(kdtest::read_file(path));
      ASSERT_EQ(r.error, "");
      EXPECT_EQ(r.w, s.w);
      EXPECT_EQ(r.h, s.h);
      EXPECT_EQ(r.image, img);
    }
  }
}

}  // namespace
