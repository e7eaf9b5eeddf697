/*
 * Checks the conversion between 1-bit images in memory and PBM, PNG and TIFF files: reading,
 * writing, recognising the format and changing one format into another. In memory the pixels are
 * packed without a break between rows and a set bit is black, while the files pad rows to bytes
 * and PNG stores 1 as white. read_file(), write_file() and change() call the library and copy the
 * results into vectors, so that the tests compare plain values. tiff_with() and the PNG helpers
 * build the odd files that the refusal cases need.
 */
#include "kdevices/bilevel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>

#include "codec_testing.h"
#include "kbase/time.h"
#include "kdevices/png_file.h"
#include "kdevices/tiff_file.h"
#include "kdevices/zlib_wrap.h"

namespace {

using kdtest::Malloced;

// A literal given here ends at its first zero byte, so image data written this way must not
// contain 00.
std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

struct Read {
  std::vector<uint8_t> image;
  uint32_t w = 0, h = 0;
  std::string error;
  bool ok = false;
};

// The format K_BILEVEL_NONE leaves the recognition to the library. The error text starts as x,
// which shows whether a call that succeeds also empties it.
Read read_file(const std::vector<uint8_t>& f, int format = K_BILEVEL_NONE) {
  Read r;
  char err[256] = "x";
  size_t n = 0;
  Malloced img(K_bilevel_from_file(f.data(), f.size(), format, &r.w, &r.h, &n, err, sizeof err));
  r.ok = img != nullptr;
  r.image = kdtest::to_vec(img.get(), n);
  r.error = err;
  return r;
}

std::vector<uint8_t> write_file(int format, const std::vector<uint8_t>& img, uint32_t w, uint32_t h,
                                const char* source = nullptr) {
  size_t n = 0;
  Malloced f(K_bilevel_to_file(format, img.data(), img.size(), w, h, source, &n));
  return kdtest::to_vec(f.get(), n);
}

// A TIFF file of one directory with the given tags (SHORT or LONG) and image data.
std::vector<uint8_t> tiff_with(const std::vector<std::pair<uint16_t, uint32_t>>& tags,
                               const std::vector<uint8_t>& data) {
  K_tiff_t* t = K_tiff_create();
  K_tiff_add_image(t, data.data(), data.size());
  // Values above 65535 do not fit a SHORT, so 100000 is stored as a LONG. The tags go into
  // directory 0, that of the image just added.
  for (auto [tag, v] : tags) K_tiff_add_tag_uint(t, 0, tag, v > 65535 ? K_TIFF_LONG : K_TIFF_SHORT, v);
  size_t n = 0;
  Malloced f(K_tiff_write(t, &n, nullptr, 0));
  K_tiff_destroy(t);
  return kdtest::to_vec(f.get(), n);
}

// The 20 pixels are AB CD E in one run. The first row takes ten bits, AB and the top two bits of
// CD, and is padded to AB C0. The second starts inside CD with 001101, goes on with 1110 and
// becomes 37 80. Reading has to undo this shift.
TEST(Pbm, RowsArePaddedToBytesInTheFile) {
  const std::vector<uint8_t> img = {0xAB, 0xCD, 0xE0};  // 10 x 2
  std::vector<uint8_t> expect = bytes_of("P4 10 2\n");
  expect.insert(expect.end(), {0xAB, 0xC0, 0x37, 0x80});
  EXPECT_EQ(write_file(K_BILEVEL_PBM, img, 10, 2), expect);
  Read r = read_file(expect);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.image, img);
  EXPECT_EQ(r.w, 10u);
  EXPECT_EQ(r.h, 2u);
}

// The data byte 5A is appended to each header, and 8 x 1 pixels need exactly that byte. One byte
// of whatever value ends the header, so P4 8 1 without a separator loses 5A to that role. Comments
// inside the header are not accepted, and sizes are checked for overflow, zero and a limit.
TEST(Pbm, HeaderForms) {
  struct Case {
    const char* what;
    std::string header;
    bool ok;
    const char* error;
  };
  const Case kCases[] = {
      {"lower-case magic", "p4 8 1\n", true, ""},
      {"tabs and several blanks", "P4\t 8 \r\n1 ", true, ""},
      {"any separator byte", "P4 8 1x", true, ""},
      {"ASCII bitmap", "P1 8 1\n", false, "failed to parse PBM header"},
      {"no blank after the magic", "P48 1\n", false, "failed to parse PBM header"},
      {"comment", "P4 #c\n8 1\n", false, "failed to parse PBM header"},
      {"no height", "P4 8\n", false, "failed to parse PBM header"},
      {"separator but no data", "P4 8 1", false,
       "image dimensions in PBM header do not match file size"},  // the data byte separates
      {"number overflow", "P4 99999999999999999999 1\n", false, "failed to parse PBM header"},
      {"zero width", "P4 0 1\n", false, "image was empty (zero width or height)"},
      {"100000 x 100000", "P4 100000 100000\n", false, "image dimensions in PBM header exceed the limit"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> f = bytes_of(c.header);
    f.push_back(0x5A);
    Read r = read_file(f, K_BILEVEL_PBM);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.error, c.error);
    if (c.ok) {
      EXPECT_EQ(r.image, std::vector<uint8_t>{0x5A});
    }
  }
  Read r = read_file(bytes_of("P4 10 2\n\x01\x02\x03"), K_BILEVEL_PBM);
  EXPECT_EQ(r.error, "image dimensions in PBM header do not match file size");
  // With nothing behind the height there is no byte to end the header, so this fails earlier, as a
  // header error.
  r = read_file(bytes_of("P4 8 1"), K_BILEVEL_PBM);
  EXPECT_EQ(r.error, "failed to parse PBM header");
}

// Ten by two pixels are 20 bits and need exactly three bytes; two and four are both refused, as
// are a zero width and a null image. A refused call sets the size to 0, here from 7.
TEST(Bilevel, WritingChecksTheImageLength) {
  std::vector<uint8_t> img = {1, 2, 3};
  for (int format : {K_BILEVEL_PBM, K_BILEVEL_PNG, K_BILEVEL_TIFF}) {
    SCOPED_TRACE(format);
    size_t n = 7;
    EXPECT_EQ(K_bilevel_to_file(format, img.data(), 2, 10, 2, nullptr, &n), nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(K_bilevel_to_file(format, img.data(), 4, 10, 2, nullptr, &n), nullptr);
    EXPECT_EQ(K_bilevel_to_file(format, img.data(), 0, 0, 2, nullptr, &n), nullptr);
    EXPECT_EQ(K_bilevel_to_file(format, nullptr, 3, 10, 2, nullptr, &n), nullptr);
    EXPECT_NE(Malloced(K_bilevel_to_file(format, img.data(), 3, 10, 2, nullptr, &n)), nullptr);
  }
  size_t n = 0;
  EXPECT_EQ(K_bilevel_to_file(K_BILEVEL_NONE, img.data(), 3, 10, 2, nullptr, &n), nullptr);
  EXPECT_EQ(K_bilevel_to_file(4, img.data(), 3, 10, 2, nullptr, &n), nullptr);
  K_buf_t* buf = K_buf_create(0);
  EXPECT_FALSE(K_bilevel_to_file_buf(buf, K_BILEVEL_PNG, img.data(), 2, 10, 2, nullptr));
  EXPECT_EQ(K_buf_len(buf), 0u);
  EXPECT_TRUE(K_bilevel_to_file_buf(buf, K_BILEVEL_PBM, img.data(), 3, 10, 2, nullptr));
  EXPECT_EQ(K_buf_len(buf), 8u + 4);
  K_buf_destroy(buf);
}

TEST(Bilevel, RandomImagesRoundTripThroughEveryFormat) {
  struct Size {
    uint32_t w, h;
  };
  const Size kSizes[] = {{1, 1}, {10, 2}, {17, 33}, {64, 8}, {400, 80}, {1000, 13}};
  // The seed differs from run to run and is put into the trace, so that a failing image can be
  // made again.
  uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (const Size& s : kSizes) {
    for (int format : {K_BILEVEL_PBM, K_BILEVEL_PNG, K_BILEVEL_TIFF}) {
      SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h) + " " +
                   K_bilevel_format_to_string(format));
      // The bits behind the last pixel are not part of the image and need not survive a file, so
      // they are cleared before the comparison. 17 x 33 is 561 pixels in 71 bytes, which leaves 7
      // such bits.
      std::vector<uint8_t> img =
          kdtest::clear_tail(kdtest::random_bilevel(rng, s.w, s.h, 40), uint64_t(s.w) * s.h);
      std::vector<uint8_t> f = write_file(format, img, s.w, s.h, "src");
      K_parser_t* p = K_parser_create(f.data(), f.size());
      EXPECT_EQ(K_bilevel_autodetect(p), format);
      K_parser_destroy(p);
      Read r = read_file(f);
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_EQ(r.image, img);
      EXPECT_EQ(r.w, s.w);
      EXPECT_EQ(r.h, s.h);
    }
  }
}

// PNG and TIFF are known by their first bytes, here 8 and 4 of them. For PBM the header must parse
// and the data length must match: 8 x 2 needs two bytes, and one more or one less is no PBM. In
// the huge case width times height does not fit 64 bits and must not wrap to a matching length.
TEST(Bilevel, AutodetectLooksAtTheStartOnly) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    int format;
  };
  std::vector<uint8_t> pbm = bytes_of("P4 8 2\n\x01\x02"), longer = pbm;
  longer.push_back(3);
  const Case kCases[] = {
      {"PNG signature", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}, K_BILEVEL_PNG},
      {"little-endian TIFF", {'I', 'I', 42, 0}, K_BILEVEL_TIFF},
      {"big-endian TIFF", {'M', 'M', 0, 42}, K_BILEVEL_TIFF},
      {"PBM with its data", pbm, K_BILEVEL_PBM},
      {"PBM with a byte more", longer, K_BILEVEL_NONE},
      {"PBM with a byte less", std::vector<uint8_t>(pbm.begin(), pbm.end() - 1), K_BILEVEL_NONE},
      {"PBM of huge size", bytes_of("P4 18446744073709551615 18446744073709551615\n"), K_BILEVEL_NONE},
      {"text", bytes_of("hello"), K_BILEVEL_NONE},
      {"nothing", {}, K_BILEVEL_NONE},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    K_parser_t* p = K_parser_create(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(K_bilevel_autodetect(p), c.format);
    // Recognition must not move the parser, so that the same data can be read from the start
    // afterwards.
    EXPECT_EQ(K_parser_offset(p), 0u);
    K_parser_destroy(p);
  }
  EXPECT_EQ(K_bilevel_autodetect(nullptr), K_BILEVEL_NONE);
}

TEST(Bilevel, FormatNames) {
  const char* kNames[] = {"none", "PBM", "PNG", "TIFF", "unknown"};
  for (int f = 0; f < 5; ++f) EXPECT_STREQ(K_bilevel_format_to_string(f), kNames[f]);
  EXPECT_STREQ(K_bilevel_format_to_string(-1), "unknown");
}

TEST(Bilevel, ReadingRefusesWhatIsNotA1BitImage) {
  K_png_t* grey = K_png_create();
  K_png_header_t h8{0, 4, 1, 8};
  K_png_set_image(grey, &h8, "abcd", 4);
  size_t n = 0;
  Malloced grey_file(K_png_write(grey, &n, 6));
  std::vector<uint8_t> png8 = kdtest::to_vec(grey_file.get(), n);
  K_png_destroy(grey);

  std::vector<uint8_t> white(2, 0);
  size_t zn = 0;
  Malloced z(K_zlib_compress(white.data(), 2, 6, &zn));
  std::vector<uint8_t> deflated = kdtest::to_vec(z.get(), zn);
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
    int format;
    const char* error;
  };
  // A 10 x 2 PNG unpacks to 6 bytes, a filter byte and two data bytes for each row, so 5 are too
  // short and 7 too long. In the TIFF rows tag 256 is the width, 257 the height and 259 the
  // compression, with 8 for deflate, 4 for G4 and 1 for none. The deflated data holds two bytes,
  // so it fits a height of 2 and fails with 3.
  const Case kCases[] = {
      {"garbage", bytes_of("GIF89a"), K_BILEVEL_NONE, "unrecognized file format"},
      {"format above 3", bytes_of("P4 8 1\n\x01"), 4, ""},
      {"8-bit PNG", png8, K_BILEVEL_NONE,
       "PNG image had unsupported format - can only accept grayscale images with bit_depth = 1"},
      {"PNG data too short", kdtest::png_file_of(10, 2, 1, 0, kdtest::zlib_deflate({0, 1, 2, 0, 3})),
       K_BILEVEL_PNG, "stored image data does not match settings in IHDR chunk"},
      {"PNG data too long", kdtest::png_file_of(10, 2, 1, 0, kdtest::zlib_deflate(std::vector<uint8_t>(7))),
       K_BILEVEL_PNG, "zlib decompression of image data failed"},
      {"PNG data cut", kdtest::png_file_of(10, 2, 1, 0, {0x78, 0x9c, 0x63}), K_BILEVEL_PNG,
       "zlib decompression of image data failed"},
      {"PNG filter type 5", kdtest::png_file_of(10, 2, 1, 0, kdtest::zlib_deflate({5, 1, 2, 0, 3, 4})),
       K_BILEVEL_PNG, "PNG image data uses an unknown row filter"},
      {"PNG of zero height", kdtest::png_file_of(10, 0, 1, 0, {}), K_BILEVEL_PNG,
       "PNG image was empty (zero width or zero height)"},
      {"TIFF without image data", tiff_with({{256, 8}}, {}), K_BILEVEL_TIFF, "TIFF file contained no images"},
      {"TIFF without width", tiff_with({{257, 2}, {259, 8}}, deflated), K_BILEVEL_TIFF, "TIFF ImageWidth tag was missing"},
      {"TIFF without length", tiff_with({{256, 8}, {259, 8}}, deflated), K_BILEVEL_TIFF, "TIFF ImageLength tag was missing"},
      {"TIFF of zero width", tiff_with({{256, 0}, {257, 2}, {259, 8}}, deflated), K_BILEVEL_TIFF, "TIFF image was empty (zero width or height)"},
      {"TIFF without compression", tiff_with({{256, 8}, {257, 2}}, deflated), K_BILEVEL_TIFF, "TIFF Compression tag was missing"},
      {"uncompressed TIFF", tiff_with({{256, 8}, {257, 2}, {259, 1}}, white), K_BILEVEL_TIFF, "image uses unsupported TIFF compression method: 1"},
      {"bad deflate data", tiff_with({{256, 8}, {257, 2}, {259, 8}}, white), K_BILEVEL_TIFF, "DEFLATE uncompress failed"},
      {"deflate data of another size", tiff_with({{256, 8}, {257, 3}, {259, 8}}, deflated), K_BILEVEL_TIFF, "DEFLATE uncompress failed"},
      {"bad G4 data", tiff_with({{256, 8}, {257, 2}, {259, 4}}, white), K_BILEVEL_TIFF, "Fax4 uncompress failed"},
      {"TIFF of 100000 x 100000", tiff_with({{256, 100000}, {257, 100000}, {259, 4}}, white), K_BILEVEL_TIFF, "TIFF image dimensions exceed the limit (100000x100000)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Read r = read_file(c.file, c.format);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.w, 0u);
    EXPECT_EQ(r.image.size(), 0u);
  }
  // The same data with the three tags in order is accepted, which ties the failures above to what
  // their rows changed.
  Read ok = read_file(tiff_with({{256, 8}, {257, 2}, {259, 8}}, deflated));
  ASSERT_TRUE(ok.ok) << ok.error;
  EXPECT_EQ(ok.image, white);
}

// ---- Format changes ----

struct Change {
  // Empty with ok set means that there was nothing to change and the caller keeps its input; empty
  // with ok false means failure.
  std::vector<uint8_t> out;
  std::string error;
  bool ok = false;
};

Change change(const std::vector<uint8_t>& f, int from, int to, bool recompress,
              const char* source = nullptr) {
  Change c;
  K_buf_t* buf = K_buf_create(0);
  // The call replaces the content of the buffer: the tests that expect empty output would find
  // this text otherwise.
  K_buf_add_str(buf, "old");
  K_parser_t* p = K_parser_create(f.data(), f.size());
  char err[256] = "x";
  c.ok = K_bilevel_change_format_buf(buf, p, from, to, recompress, source, err, sizeof err);
  c.error = err;
  c.out = kdtest::to_vec(K_buf_data(buf), K_buf_len(buf));
  K_parser_destroy(p);
  K_buf_destroy(buf);
  return c;
}

const char* tiff_text(const std::vector<uint8_t>& f, uint16_t tag) {
  // The result points into this string and holds only until the next call. The tag's own text is
  // read from the TIFF object, so it is copied before that is destroyed.
  static std::string keep;
  K_tiff_t* t = K_tiff_create();
  keep.clear();
  if (K_tiff_read(t, f.data(), f.size(), nullptr, 0)) {
    const char* s = K_tiff_tag_get_str(K_tiff_find_tag(t, 0, tag));
    if (s) keep = s;
  }
  K_tiff_destroy(t);
  return keep.c_str();
}

std::string png_text_of(const std::vector<uint8_t>& f, const char* key) {
  K_png_t* p = K_png_create();
  std::string out;
  if (K_png_read(p, f.data(), f.size(), nullptr, 0)) {
    const char* s = K_png_get_text(p, key);
    if (s) out = s;
  }
  K_png_destroy(p);
  return out;
}

TEST(BilevelChange, PngToTiffKeepsSourceAndCreationTime) {
  const std::vector<uint8_t> img = {0xF0, 0x0F};  // 8 x 2
  // PNG stores white as 1, so the file gets the complement of the image that reading should
  // return.
  std::vector<uint8_t> inverted = {0x0F, 0xF0};
  K_png_t* png = K_png_create();
  K_png_header_t h{0, 8, 2, 1};
  K_png_set_image(png, &h, inverted.data(), 2);
  K_png_set_text(png, "Source", "terminal 7");
  K_png_set_text(png, "Creation Time", "2024-03-05 10:20:30 +0200");
  size_t n = 0;
  Malloced pf(K_png_write(png, &n, 6));
  K_png_destroy(png);
  std::vector<uint8_t> png_file = kdtest::to_vec(pf.get(), n);

  Change c = change(png_file, K_BILEVEL_NONE, K_BILEVEL_TIFF, false, "ignored");
  ASSERT_TRUE(c.ok) << c.error;
  EXPECT_STREQ(tiff_text(c.out, 270), "terminal 7");
  // 10:20:30 at +0200 is 08:20:30 in UTC, which is what the TIFF date holds, as it has no place
  // for an offset.
  EXPECT_STREQ(tiff_text(c.out, 306), "2024:03:05 08:20:30");
  EXPECT_EQ(read_file(c.out).image, img);

  // And back: the creation time comes out as local time with its offset.
  Change back = change(c.out, K_BILEVEL_TIFF, K_BILEVEL_PNG, false);
  ASSERT_TRUE(back.ok) << back.error;
  std::tm t{};
  t.tm_year = 124, t.tm_mon = 2, t.tm_mday = 5, t.tm_hour = 8, t.tm_min = 20, t.tm_sec = 30;
  // The expected text is formed in the local time zone of the machine, so the result does not
  // depend on where the test runs.
  char want[64];
  K_time_format(timegm(&t), nullptr, "%Y-%m-%d %H:%M:%S %z", want, sizeof want);
  EXPECT_EQ(png_text_of(back.out, "Creation Time"), want);
  EXPECT_EQ(png_text_of(back.out, "Source"), "terminal 7");
}

// The PBM file brings no source text of its own, so the argument fills tag 270 in the TIFF and the
// Source text in the PNG.
TEST(BilevelChange, SourceGivenIsUsedWhenTheFileHasNone) {
  std::vector<uint8_t> pbm = write_file(K_BILEVEL_PBM, {0x80}, 1, 1);
  Change c = change(pbm, K_BILEVEL_PBM, K_BILEVEL_TIFF, false, "given");
  ASSERT_TRUE(c.ok) << c.error;
  EXPECT_STREQ(tiff_text(c.out, 270), "given");
  Change p = change(pbm, K_BILEVEL_NONE, K_BILEVEL_PNG, false, "given");
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(png_text_of(p.out, "Source"), "given");
  EXPECT_EQ(read_file(p.out).image, std::vector<uint8_t>{0x80});
}

// The buffer call reports an unchanged file by leaving the buffer empty, while the one that
// returns memory hands out a copy of the input. PBM is not compressed, so recompress changes
// nothing there either.
TEST(BilevelChange, SameFormatWithoutRecompressStandsUnchanged) {
  std::vector<uint8_t> tiff = write_file(K_BILEVEL_TIFF, {0x80}, 1, 1);
  for (int to : {K_BILEVEL_NONE, K_BILEVEL_TIFF}) {
    Change c = change(tiff, K_BILEVEL_TIFF, to, false);
    EXPECT_TRUE(c.ok);
    EXPECT_TRUE(c.out.empty());
    size_t n = 0;
    Malloced copy(K_bilevel_change_format(tiff.data(), tiff.size(), K_BILEVEL_TIFF, to, false, &n,
                                          nullptr, nullptr, 0));
    EXPECT_EQ(kdtest::to_vec(copy.get(), n), tiff);
  }
  std::vector<uint8_t> pbm = write_file(K_BILEVEL_PBM, {0x80}, 1, 1);
  Change c = change(pbm, K_BILEVEL_NONE, K_BILEVEL_NONE, true);
  EXPECT_TRUE(c.ok);
  EXPECT_TRUE(c.out.empty());
}

TEST(BilevelChange, PngRecompressKeepsOnlyASmallerFile) {
  K_png_t* png = K_png_create();
  std::vector<uint8_t> img(400 * 80 / 8, 0xFF);
  K_png_header_t h{0, 400, 80, 1};
  K_png_set_image(png, &h, img.data(), img.size());
  size_t n = 0;
  // Level 0 stores the data without compression and leaves room for gain; level 9 below leaves
  // none.
  Malloced loose(K_png_write(png, &n, 0));
  std::vector<uint8_t> stored = kdtest::to_vec(loose.get(), n);
  Malloced tight(K_png_write(png, &n, 9));
  std::vector<uint8_t> best = kdtest::to_vec(tight.get(), n);
  K_png_destroy(png);

  Change c = change(stored, K_BILEVEL_PNG, K_BILEVEL_PNG, true);
  ASSERT_TRUE(c.ok) << c.error;
  EXPECT_LT(c.out.size(), stored.size());
  Read r = read_file(c.out);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.image, std::vector<uint8_t>(img.size(), 0));  // PNG's 1 is white
  // A result that is not smaller is dropped, so the output stays empty and the call still
  // succeeds.
  Change same = change(best, K_BILEVEL_NONE, K_BILEVEL_NONE, true);
  ASSERT_TRUE(same.ok) << same.error;
  EXPECT_TRUE(same.out.empty());
}

TEST(BilevelChange, TiffRecompressTurnsDeflateImagesIntoG4) {
  std::mt19937 rng(5);
  std::vector<uint8_t> img = kdtest::random_bilevel(rng, 64, 30, 20);
  size_t zn = 0;
  Malloced z(K_zlib_compress(img.data(), img.size(), 6, &zn));
  std::vector<uint8_t> deflated = kdtest::to_vec(z.get(), zn);
  // Tag 262 with value 0 says that 0 is white, which is how the image is held in memory, so the
  // bits need no inversion.
  std::vector<uint8_t> f = tiff_with({{256, 64}, {257, 30}, {259, 8}, {262, 0}}, deflated);
  Change c = change(f, K_BILEVEL_NONE, K_BILEVEL_TIFF, true);
  ASSERT_TRUE(c.ok) << c.error;
  ASSERT_FALSE(c.out.empty());
  K_tiff_t* t = K_tiff_create();
  ASSERT_TRUE(K_tiff_read(t, c.out.data(), c.out.size(), nullptr, 0));
  uint64_t compression = 0;
  K_tiff_tag_t* tag = K_tiff_find_tag(t, 0, 259);
  EXPECT_TRUE(K_tiff_tag_get_uint(tag, 0, &compression));
  EXPECT_EQ(compression, 4u);
  EXPECT_EQ(K_tiff_tag_type(tag), uint32_t(K_TIFF_SHORT));
  K_tiff_destroy(t);
  EXPECT_EQ(read_file(c.out).image, img);

  // A G4 file has nothing to recompress; nor has a deflate image whose data is of another size.
  EXPECT_TRUE(change(c.out, K_BILEVEL_TIFF, K_BILEVEL_TIFF, true).out.empty());
  // A height of 31 asks for 248 bytes where the data unpacks to 240. Recompression then leaves the
  // file as it is and reports success, although reading such a file fails.
  std::vector<uint8_t> odd = tiff_with({{256, 64}, {257, 31}, {259, 8}}, deflated);
  Change none = change(odd, K_BILEVEL_TIFF, K_BILEVEL_NONE, true);
  EXPECT_TRUE(none.ok);
  EXPECT_TRUE(none.out.empty());
}

TEST(BilevelChange, Failures) {
  Change c = change(bytes_of("not an image"), K_BILEVEL_NONE, K_BILEVEL_PNG, false);
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(c.error, "unsupported image file format");
  EXPECT_TRUE(c.out.empty());
  Change bad = change(bytes_of("P4 8 8\n"), K_BILEVEL_PBM, K_BILEVEL_PNG, false);
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.error, "image dimensions in PBM header do not match file size");
  char err[128];
  EXPECT_FALSE(K_bilevel_change_format_buf(nullptr, nullptr, 0, 0, false, nullptr, err, sizeof err));
  EXPECT_STREQ(err, "invalid params passed to K_bilevel_change_format_buf().");
  // The size starts at 3 to show that a failed call resets it.
  size_t n = 3;
  EXPECT_EQ(K_bilevel_change_format(nullptr, 0, 0, 0, false, &n, nullptr, err, sizeof err), nullptr);
  EXPECT_EQ(n, 0u);
}

}  // namespace
