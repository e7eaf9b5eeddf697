/*
 * Checks the K_png reader and writer in both directions: the reader gets files assembled here
 * chunk by chunk, valid and broken, and the writer's output is taken apart down to the inflated
 * rows. Two row layouts meet: inside a file each row starts with a filter byte and ends on a byte
 * boundary, while K_png_set_image and K_png_get_image use one bit stream without gaps between
 * rows. The last tests compare with libpng, pngcheck and ImageMagick, so a mistake shared by
 * reader and writer still shows.
 */
#include "kdevices/png_file.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

#include "codec_testing.h"
#include "ref_codecs.h"

namespace {

using kdtest::Malloced;

// ---- PNG files written from the format, for the reader's tests ----

void be32(std::vector<uint8_t>* v, uint32_t x) {
  // Most significant byte first, the order PNG uses for integers: 4 becomes 0, 0, 0, 4.
  for (int i = 3; i >= 0; --i) v->push_back(uint8_t(x >> (8 * i)));
}

using kdtest::png_chunk;

// Does not check that the data suits the type, which lets tests build a 12-byte IHDR or an IDAT
// that is no zlib stream.
std::vector<uint8_t> chunk(const std::string& type, const std::vector<uint8_t>& data) {
  return png_chunk(type, data);
}

// The last three parameters default to 0, the values the reader accepts. The data is 13 bytes: 4
// for the width, 4 for the height and 5 single bytes.
std::vector<uint8_t> ihdr(uint32_t w, uint32_t h, uint8_t depth, uint8_t color,
                          uint8_t compression = 0, uint8_t filter = 0, uint8_t interlace = 0) {
  std::vector<uint8_t> d;
  be32(&d, w);
  be32(&d, h);
  d.insert(d.end(), {depth, color, compression, filter, interlace});
  return chunk("IHDR", d);
}

// For an IDAT chunk, raw must already hold the filter byte in front of each row; nothing is added
// here.
std::vector<uint8_t> zlib(const std::vector<uint8_t>& raw) { return kdtest::zlib_deflate(raw); }

// Joins the chunks as given, without checking order or presence, so an empty list gives the 8-byte
// signature alone.
std::vector<uint8_t> png_file(const std::vector<std::vector<uint8_t>>& chunks) {
  std::vector<uint8_t> f = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  for (const auto& c : chunks) f.insert(f.end(), c.begin(), c.end());
  return f;
}

const std::vector<uint8_t> kIend = chunk("IEND", {});

// A 4 x 2 8-bit grey image: rows unfiltered.
std::vector<uint8_t> small_grey_file() {
  // Each row is a filter byte and four samples, so the inflated data is 2 x 5 = 10 bytes. In the
  // file the signature takes bytes 0 to 7, IHDR 8 to 32, and IDAT starts at 33; the reader's tests
  // damage the file by these offsets.
  return png_file({ihdr(4, 2, 8, 0), chunk("IDAT", zlib({0, 1, 2, 3, 4, 0, 5, 6, 7, 8})), kIend});
}

// Owns one handle until the end of the scope. Do not copy an object: both destructors would
// destroy the same handle.
struct Png {
  K_png_t* p = K_png_create();
  ~Png() { K_png_destroy(p); }
  // Message of the last read() or image() call; write() leaves it alone.
  std::string error;
  bool read(const std::vector<uint8_t>& f) {
    char err[256] = "";
    bool ok = K_png_read(p, f.data(), f.size(), err, sizeof err);
    error = err;
    return ok;
  }
  // A missing image comes back as an empty vector with the reason in error, so callers look at the
  // content and not at a status.
  std::vector<uint8_t> image(K_png_header_t* h = nullptr) {
    char err[256] = "";
    size_t n = 0;
    Malloced out(K_png_get_image(p, h, &n, err, sizeof err));
    error = err;
    return kdtest::to_vec(out.get(), n);
  }
  std::vector<uint8_t> write(int level = 6) {
    size_t n = 0;
    Malloced out(K_png_write(p, &n, level));
    return kdtest::to_vec(out.get(), n);
  }
};

// The chunks of a file, in order: type and data.
std::vector<std::pair<std::string, std::vector<uint8_t>>> chunks_of(const std::vector<uint8_t>& f) {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
  // Starts behind the signature. The 12 bytes around the data are length, type and CRC, so IHDR
  // with its 13 data bytes moves pos from 8 to 33. The CRC is skipped, not compared.
  for (size_t pos = 8; pos + 12 <= f.size();) {
    uint32_t len = uint32_t(f[pos]) << 24 | f[pos + 1] << 16 | f[pos + 2] << 8 | f[pos + 3];
    out.emplace_back(std::string(f.begin() + long(pos) + 4, f.begin() + long(pos) + 8),
                     std::vector<uint8_t>(f.begin() + long(pos) + 8,
                                          f.begin() + long(pos) + 8 + long(len)));
    pos += 12 + len;
  }
  return out;
}

// n is the room for the output, not its exact size: uncompress fails if the data needs more and
// otherwise sets m to the real size, to which the vector is cut. A failure is recorded, but the
// caller still continues.
std::vector<uint8_t> inflate_all(const std::vector<uint8_t>& z, size_t n) {
  std::vector<uint8_t> out(n);
  uLongf m = uLongf(n);
  EXPECT_EQ(uncompress(out.data(), &m, z.data(), uLong(z.size())), Z_OK);
  out.resize(m);
  return out;
}

TEST(PngReader, RefusesBrokenFilesWithTheirReason) {
  std::vector<uint8_t> good = small_grey_file();
  std::vector<uint8_t> bad_crc = good;
  // Offset 19 is the last byte of the width, so 4 becomes 5. That is a legal width, which leaves
  // the stale CRC as the only thing wrong.
  bad_crc[8 + 8 + 3] ^= 1;  // a byte of IHDR's data
  std::vector<uint8_t> huge_len = good;
  // The top bit of the big-endian length makes it at least 2147483648, one above the maximum.
  huge_len[33] = 0x80;  // the IDAT chunk's length
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
    const char* error;
  };
  // A cut at 35 leaves two of the four length bytes of IDAT, a cut at 40 three of its four type
  // bytes. A 4 x 2 grey image needs 10 inflated bytes, so 11 and 9 miss by one on either side: too
  // much data is reported as failed decompression, too little as a mismatch with IHDR. The cases
  // from palette to interlaced carry no IDAT, so a header accepted by mistake would end in a
  // different message.
  const Case kCases[] = {
      {"not a PNG", {'G', 'I', 'F', '8', '9', 'a', 0, 0}, "error reading PNG header (may not be a PNG file)"},
      {"signature only", png_file({}), "error reading chunk length, file ended prematurely"},
      {"length cut", std::vector<uint8_t>(good.begin(), good.begin() + 35), "error reading chunk length, file ended prematurely"},
      {"chunk cut", std::vector<uint8_t>(good.begin(), good.begin() + 40), "error reading chunk contents, file ended prematurely"},
      {"length above the maximum", huge_len, "chunk length exceeds max (2147483647)"},
      {"changed byte", bad_crc, "chunk checksum (CRC32) failure"},
      {"IDAT first", png_file({chunk("IDAT", {1}), kIend}), "PNG file invalid, doesn't start with IHDR chunk"},
      {"short IHDR", png_file({chunk("IHDR", std::vector<uint8_t>(12, 1))}), "IHDR wrong size (12), expected 13"},
      {"palette", png_file({ihdr(4, 2, 8, 3), kIend}), "unsupported PNG color mode: PALETTE"},
      {"colour type 5", png_file({ihdr(4, 2, 8, 5), kIend}), "unknown PNG color mode: 5"},
      {"compression 1", png_file({ihdr(4, 2, 8, 0, 1), kIend}), "unknown compression mode: 1"},
      {"filter 1", png_file({ihdr(4, 2, 8, 0, 0, 1), kIend}), "unknown filter mode: 1"},
      {"interlaced", png_file({ihdr(4, 2, 8, 0, 0, 0, 1), kIend}), "interlaced PNG's are not supported: 1"},
      {"no IDAT", png_file({ihdr(4, 2, 8, 0), kIend}), "PNG file invalid, image data (IDAT chunks) missing"},
      {"IDAT not zlib", png_file({ihdr(4, 2, 8, 0), chunk("IDAT", {1, 2, 3}), kIend}), "zlib decompression of image data failed"},
      {"IDAT too long", png_file({ihdr(4, 2, 8, 0), chunk("IDAT", zlib(std::vector<uint8_t>(11))), kIend}), "zlib decompression of image data failed"},
      {"IDAT too short", png_file({ihdr(4, 2, 8, 0), chunk("IDAT", zlib(std::vector<uint8_t>(9))), kIend}), "stored image data does not match settings in IHDR chunk"},
      {"100000 x 100000", png_file({ihdr(100000, 100000, 1, 0), chunk("IDAT", zlib({0})), kIend}), "image dimensions exceed the limit (100000x100000)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Png png;
    EXPECT_FALSE(png.read(c.file));
    EXPECT_EQ(png.error, c.error);
  }
  Png png;
  char err[128];
  // A null buffer with a nonzero length must give this message, while a null handle is only
  // required to fail.
  EXPECT_FALSE(K_png_read(png.p, nullptr, 5, err, sizeof err));
  EXPECT_STREQ(err, "invalid parameters given to K_png_read_parser()");
  EXPECT_FALSE(K_png_read(nullptr, good.data(), good.size(), err, sizeof err));
}

TEST(PngReader, ZeroSizedImageReadsWithoutImageData) {
  Png png;
  // Width 0 means no samples, so the missing IDAT is no error here, unlike in the 4 x 2 case
  // above. The read succeeds, and it is image() that reports that there is nothing to return.
  ASSERT_TRUE(png.read(png_file({ihdr(0, 5, 1, 0), kIend})));
  EXPECT_TRUE(png.image().empty());
  EXPECT_EQ(png.error, "No image found in given PNG data.");
}

TEST(PngReader, DataAfterIendIsNotRead) {
  std::vector<uint8_t> f = small_grey_file();
  size_t len = f.size();
  f.insert(f.end(), {'j', 'u', 'n', 'k'});
  // Uses the parser directly, because Png::read() does not show the offset at which reading
  // stopped.
  K_parser_t* p = K_parser_create(f.data(), f.size());
  K_png_t* png = K_png_create();
  // The check must not move the offset, or the read that follows would miss the signature.
  EXPECT_TRUE(K_png_check(p));
  EXPECT_EQ(K_parser_offset(p), 0u);
  EXPECT_TRUE(K_png_read_parser(png, p, nullptr, 0));
  EXPECT_EQ(K_parser_offset(p), len);
  K_png_destroy(png);
  K_parser_destroy(p);
}

TEST(PngReader, SplitIdatAndSkippedChunks) {
  std::vector<uint8_t> z = zlib({0, 1, 2, 3, 4, 0, 5, 6, 7, 8});
  // The first part has the 2-byte zlib header and 3 more bytes, so neither part inflates alone and
  // the reader has to treat both as one stream.
  std::vector<uint8_t> a(z.begin(), z.begin() + 5), b(z.begin() + 5, z.end());
  Png png;
  ASSERT_TRUE(png.read(png_file({ihdr(4, 2, 8, 0), chunk("gAMA", {0, 1, 2, 3}), chunk("IDAT", a),
                                 chunk("prVt", {9}), chunk("IDAT", b), kIend})))
      << png.error;
  K_png_header_t h;
  EXPECT_EQ(png.image(&h), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(h.width, 4u);
  EXPECT_EQ(h.height, 2u);
  EXPECT_EQ(h.bit_depth, 8);
  EXPECT_EQ(h.color_type, 0);
}

TEST(PngReader, TextChunksOfEveryKind) {
  std::string longtext(3000, 'x');
  // Layout of zTXt: keyword, NUL, compression method 0, then the zlib stream.
  std::vector<uint8_t> ztxt = {'Z', 0, 0};
  std::vector<uint8_t> zl = zlib(std::vector<uint8_t>(longtext.begin(), longtext.end()));
  ztxt.insert(ztxt.end(), zl.begin(), zl.end());
  // Layout of iTXt: keyword, NUL, compression flag, method, language, NUL, translated keyword,
  // NUL, text. Here the flag is 1 and the text is a zlib stream; in itxt below the flag is 0,
  // language and translated keyword are empty, and plain bytes follow.
  std::vector<uint8_t> itxt_c = {'I', 0, 1, 0, 'd', 'e', 0, 'T', 0};
  std::string utf8 = "gr\xc3\xbc\xc3\x9f";
  std::vector<uint8_t> zu = zlib(std::vector<uint8_t>(utf8.begin(), utf8.end()));
  itxt_c.insert(itxt_c.end(), zu.begin(), zu.end());
  std::vector<uint8_t> itxt = {'J', 0, 0, 0, 0, 0, 'p', 'l', 'a', 'i', 'n'};
  // The stream is the one from ztxt, so only the method byte 1 can be the reason for skipping this
  // chunk.
  std::vector<uint8_t> bad_method = {'M', 0, 1};
  bad_method.insert(bad_method.end(), zl.begin(), zl.end());
  std::vector<uint8_t> too_long = {'L', 0, 0};
  // Inflates to 200000 bytes, which the reader refuses although the compressed chunk is small; the
  // 3000 bytes of ztxt pass.
  std::vector<uint8_t> zbig = zlib(std::vector<uint8_t>(200000, 'a'));
  too_long.insert(too_long.end(), zbig.begin(), zbig.end());
  Png png;
  // Unusable text chunks must not fail the read; they just leave no entry. E has no NUL after its
  // keyword and counts as a key with empty text, whereas the data of D is no zlib stream and is
  // dropped.
  ASSERT_TRUE(png.read(png_file({ihdr(4, 2, 8, 0), chunk("tEXt", {'A', 0, 'h', 'i'}),
                                 chunk("tEXt", {'E'}), chunk("zTXt", ztxt),
                                 chunk("iTXt", itxt_c), chunk("iTXt", itxt),
                                 chunk("zTXt", bad_method), chunk("zTXt", too_long),
                                 chunk("zTXt", {'D', 0, 0, 1, 2}),
                                 chunk("IDAT", zlib(std::vector<uint8_t>(10))), kIend})))
      << png.error;
  struct Want {
    const char* key;
    const char* text;  // NULL: skipped
  };
  const Want kWant[] = {{"A", "hi"},         {"E", ""},   {"Z", longtext.c_str()},
                        {"I", utf8.c_str()}, {"J", "plain"}, {"M", nullptr},
                        {"L", nullptr},      {"D", nullptr}};
  for (const Want& w : kWant) {
    SCOPED_TRACE(w.key);
    const char* t = K_png_get_text(png.p, w.key);
    if (w.text) {
      ASSERT_NE(t, nullptr);
      EXPECT_STREQ(t, w.text);
    } else {
      EXPECT_EQ(t, nullptr);
    }
  }
}

TEST(PngImage, OneBitRowsArePaddedInStorageAndUnpaddedOut) {
  Png png;
  // The fields are colour type, width, height and bit depth. Two rows of 10 bits make 20 bits, so
  // 3 bytes with 4 spare bits at the end.
  K_png_header_t h{0, 10, 2, 1};
  const std::vector<uint8_t> bits = {0xAB, 0xCD, 0xE0};
  ASSERT_TRUE(K_png_set_image(png.p, &h, bits.data(), bits.size()));
  std::vector<uint8_t> f = png.write();
  auto chunks = chunks_of(f);
  std::vector<uint8_t> idat;
  for (auto& [type, data] : chunks)
    if (type == "IDAT") idat = data;
  // The rows part at bit 10. The first is AB and the top two bits of CD, stored as AB C0; the
  // second is the remaining 001101 and then 1110, stored as 37 80. Each row has filter byte 0 in
  // front. The 100 is only ample room.
  EXPECT_EQ(inflate_all(idat, 100), (std::vector<uint8_t>{0, 0xAB, 0xC0, 0, 0x37, 0x80}));
  EXPECT_EQ(png.image(), bits);
  Png back;
  ASSERT_TRUE(back.read(f));
  EXPECT_EQ(back.image(), bits);
}

TEST(PngImage, SetImageChecksDepthAndLength) {
  struct Case {
    const char* what;
    K_png_header_t h;
    size_t len;
    bool ok;
  };
  // The length must equal the bits of the image rounded up to bytes: 4 x 2 RGB at 16 bits takes 4
  // x 2 x 3 x 2 = 48. Length 0 is accepted as well and sets a header without samples.
  const Case kCases[] = {
      {"depth 3", {0, 4, 2, 3}, 3, false},
      {"depth 16 RGB", {2, 4, 2, 16}, 48, true},
      {"length one short", {2, 4, 2, 16}, 47, false},
      {"length one long", {2, 4, 2, 16}, 49, false},
      {"no data", {0, 4, 2, 8}, 0, true},
      {"grey 2-bit", {0, 5, 3, 2}, 4, true},  // 30 bits
  };
  std::vector<uint8_t> data(64, 7);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Png png;
    EXPECT_EQ(K_png_set_image(png.p, &c.h, data.data(), c.len), c.ok);
  }
  Png png;
  K_png_header_t h{0, 4, 2, 8};
  // A null pointer is refused with a nonzero length but accepted with length 0.
  EXPECT_FALSE(K_png_set_image(png.p, &h, nullptr, 8));
  ASSERT_TRUE(K_png_set_image(png.p, &h, nullptr, 0));
  EXPECT_TRUE(png.write().empty());  // nothing to write
  K_buf_t* buf = K_buf_create(0);
  // Having nothing to write counts as success here and leaves the buffer empty.
  EXPECT_TRUE(K_png_write_buf(png.p, buf, 6));
  EXPECT_EQ(K_buf_len(buf), 0u);
  K_buf_destroy(buf);
}

TEST(PngImage, EightBitRowsGetTheFilterWithTheSmallestSum) {
  struct Case {
    const char* what;
    std::vector<uint8_t> rows;  // 16 x n grey
    std::vector<uint8_t> filters;
  };
  std::vector<uint8_t> ramp(16), flat_then_ramp(32), noise(16);
  // Unfiltered, this row sums to 360; Sub leaves one 0 and fifteen 3s, 45 in all. Paeth predicts
  // the left neighbour in a first row and also gives 45, so a tie must go to the lower filter
  // number.
  for (int i = 0; i < 16; ++i) ramp[i] = uint8_t(i * 3);
  // Both rows hold 200 throughout. In the first, Sub leaves a single nonzero byte; in the second,
  // Up leaves none.
  for (int i = 0; i < 16; ++i) flat_then_ramp[i] = 200, flat_then_ramp[16 + i] = 200;
  std::vector<uint8_t> same_rows(ramp);
  same_rows.insert(same_rows.end(), ramp.begin(), ramp.end());
  const Case kCases[] = {
      {"ramp row", ramp, {1}},                 // Sub leaves 0, 3, 3, ...
      {"zero row", std::vector<uint8_t>(16), {0}},  // all tie: None
      {"repeated ramp", same_rows, {1, 2}},    // the second row equals the one above
      {"flat rows", flat_then_ramp, {1, 2}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Png png;
    K_png_header_t h{0, 16, uint32_t(c.rows.size() / 16), 8};
    ASSERT_TRUE(K_png_set_image(png.p, &h, c.rows.data(), c.rows.size()));
    std::vector<uint8_t> f = png.write();
    std::vector<uint8_t> idat;
    for (auto& [type, data] : chunks_of(f))
      if (type == "IDAT") idat = data;
    // A stored row is 17 bytes, the filter byte and 16 samples, so byte y * 17 is the filter
    // chosen for row y.
    std::vector<uint8_t> stored = inflate_all(idat, 17 * h.height);
    for (size_t y = 0; y < h.height; ++y) EXPECT_EQ(stored[y * 17], c.filters[y]) << "row " << y;
    // Reading back shows that the filtered samples fit their filter byte, which the loop above
    // does not look at.
    Png back;
    ASSERT_TRUE(back.read(f));
    EXPECT_EQ(back.image(), c.rows);
  }
}

TEST(PngText, SetterRefusesBadKeywordsAndText) {
  struct Case {
    const char* what;
    std::string key, text;
    bool ok;
  };
  // The euro sign is E2 82 AC; without its last byte the text is refused, and so is C0 AF, a
  // two-byte form of the one-byte slash.
  const Case kCases[] = {
      {"plain", "Source", "Halvani", true},
      {"79-byte keyword", std::string(79, 'k'), "t", true},
      {"80-byte keyword", std::string(80, 'k'), "t", false},
      {"empty keyword", "", "t", false},
      {"UTF-8 text", "k", "\xe2\x82\xac", true},
      {"cut UTF-8 text", "k", "\xe2\x82", false},
      {"overlong encoding", "k", "\xc0\xaf", false},
      {"Latin-1 keyword", "caf\xe9", "t", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Png png;
    EXPECT_EQ(K_png_set_text(png.p, c.key.c_str(), c.text.c_str()), c.ok);
    if (c.ok) {
      EXPECT_STREQ(K_png_get_text(png.p, c.key.c_str()), c.text.c_str());
    }
  }
}

TEST(PngText, TextsAreWrittenAsTheChunkTheirContentNeeds) {
  struct Case {
    const char* what;
    std::string key, text;
    const char* chunk;
  };
  std::string long_utf8(600, 'a');  // then 300 x e-acute: 1200 bytes
  for (int i = 0; i < 300; ++i) long_utf8 += "\xc3\xa9";
  // Text beyond ASCII goes to iTXt at either length, because tEXt and zTXt are defined for
  // Latin-1. Only the chunk type is compared, not whether the iTXt text is compressed.
  const Case kCases[] = {
      {"short ASCII", "Source", "Halvani 1.0", "tEXt"},
      {"2000 ASCII bytes", "Long", std::string(2000, 'a'), "zTXt"},
      {"short UTF-8", "Euro", "\xe2\x82\xac 5", "iTXt"},
      {"long UTF-8", "Many", long_utf8, "iTXt"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string& text = c.text;
    Png png;
    // The image is needed: without samples the writer produces no file to hold the text.
    K_png_header_t h{0, 8, 1, 8};
    std::vector<uint8_t> row(8, 9);
    ASSERT_TRUE(K_png_set_image(png.p, &h, row.data(), row.size()));
    ASSERT_TRUE(K_png_set_text(png.p, c.key.c_str(), text.c_str()));
    std::vector<uint8_t> f = png.write();
    std::vector<std::string> types;
    for (auto& [type, data] : chunks_of(f)) types.push_back(type);
    // Fixes the whole order, with the text before the image data. tIME appears although the test
    // does not set it.
    EXPECT_EQ(types, (std::vector<std::string>{"IHDR", c.chunk, "tIME", "IDAT", "IEND"}));
    Png back;
    ASSERT_TRUE(back.read(f));
    EXPECT_STREQ(K_png_get_text(back.p, c.key.c_str()), text.c_str());
    kdtest::RefPng ref;
    ASSERT_TRUE(kdtest::libpng_read(f, &ref)) << ref.error;
    EXPECT_EQ(ref.texts[c.key], text);
  }
}

// ---- Against libpng and pngcheck ----

struct Layout {
  uint8_t color, depth;
  uint32_t w, h;
};
// Widths 10, 9 and 7 at 1, 2 and 4 bits leave unused bits at the end of a row, while 64 at 1 bit
// fills its 8 bytes exactly.
const Layout kLayouts[] = {{0, 1, 10, 7},  {0, 1, 64, 3},  {0, 2, 9, 5},   {0, 4, 7, 4},
                           {0, 8, 33, 9},  {0, 16, 5, 6},  {2, 8, 17, 8},  {2, 16, 6, 5},
                           {4, 8, 13, 7},  {4, 16, 3, 3},  {6, 8, 21, 11}, {6, 16, 4, 9}};

// Smooth content with noise, so that every filter type wins somewhere.
kdtest::RefPng reference_image(const Layout& l, std::mt19937& rng) {
  kdtest::RefPng r;
  r.width = l.w;
  r.height = l.h;
  r.bit_depth = l.depth;
  r.color_type = l.color;
  r.rowbytes = (size_t(l.w) * K_png_num_samples(l.color) * l.depth + 7) / 8;
  r.rows.resize(r.rowbytes * l.h);
  for (size_t i = 0; i < r.rows.size(); ++i)
    r.rows[i] = uint8_t((i * 5 + (i / r.rowbytes) * 11) + (rng() % 4 == 0 ? rng() : 0));
  // Bits beyond the last pixel must be 0, because whole rows are compared and the unpadded form
  // has no place for them. For 10 one-bit pixels the row has 2 bytes, pad is 6 and the mask is C0;
  // with no padding the mask is FF.
  size_t pad = r.rowbytes * 8 - size_t(l.w) * K_png_num_samples(l.color) * l.depth;
  for (uint32_t y = 0; y < l.h; ++y) r.rows[(y + 1) * r.rowbytes - 1] &= uint8_t(0xFF << pad);
  return r;
}

// Moves the bits one by one into the gapless form. With 10-bit rows, the first pixel of row 1 goes
// from byte 2 to bit 10, which is mask 20 in byte 1. out has to start zeroed, since bits are only
// set and not cleared.
std::vector<uint8_t> rows_unpadded(const kdtest::RefPng& r) {
  size_t bits = size_t(r.width) * K_png_num_samples(r.color_type) * r.bit_depth;
  std::vector<uint8_t> out((bits * r.height + 7) / 8, 0);
  for (uint32_t y = 0; y < r.height; ++y)
    for (size_t b = 0; b < bits; ++b)
      if (r.rows[y * r.rowbytes + b / 8] & (0x80 >> (b % 8))) {
        size_t i = y * bits + b;
        out[i / 8] |= uint8_t(0x80 >> (i % 8));
      }
  return out;
}

TEST(PngInterop, FilesWeWritePassPngcheckAndReadBackThroughLibpng) {
  // pngcheck is optional; without it the comparison through libpng still runs.
  bool pngcheck = kdtest::have_tool("pngcheck");
  kdtest::TempDir dir;
  std::mt19937 rng(11);
  for (const Layout& l : kLayouts) {
    SCOPED_TRACE(std::to_string(l.color) + "/" + std::to_string(l.depth));
    kdtest::RefPng want = reference_image(l, rng);
    Png png;
    K_png_header_t h{l.color, l.w, l.h, l.depth};
    std::vector<uint8_t> bits = rows_unpadded(want);
    ASSERT_TRUE(K_png_set_image(png.p, &h, bits.data(), bits.size()));
    ASSERT_TRUE(K_png_set_text(png.p, "Source", "Halvani test"));
    std::vector<uint8_t> f = png.write(9);
    kdtest::RefPng got;
    ASSERT_TRUE(kdtest::libpng_read(f, &got)) << got.error;
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.width, l.w);
    EXPECT_EQ(got.height, l.h);
    EXPECT_EQ(got.bit_depth, l.depth);
    EXPECT_EQ(got.color_type, l.color);
    EXPECT_EQ(got.rows, want.rows);
    EXPECT_EQ(got.texts["Source"], "Halvani test");
    if (pngcheck) {
      std::string path = dir.file("x.png"), out;
      ASSERT_TRUE(kdtest::write_file(path, f));
      EXPECT_EQ(kdtest::run("pngcheck -q " + path, &out), 0) << out;
    }
  }
}

TEST(PngInterop, FilesLibpngWritesReadBackThroughOurReader) {
  std::mt19937 rng(12);
  for (const Layout& l : kLayouts) {
    // The generator moves on between the levels, so each level gets an image of its own.
    for (int level : {0, 9}) {
      SCOPED_TRACE(std::to_string(l.color) + "/" + std::to_string(l.depth) + " level " +
                   std::to_string(level));
      kdtest::RefPng want = reference_image(l, rng);
      std::vector<uint8_t> f =
          kdtest::libpng_write(want, level, {{"Title", "t"}, {"Comment", std::string(300, 'c')}});
      ASSERT_FALSE(f.empty());
      Png png;
      ASSERT_TRUE(png.read(f)) << png.error;
      K_png_header_t h;
      EXPECT_EQ(png.image(&h), rows_unpadded(want));
      EXPECT_EQ(h.width, l.w);
      EXPECT_EQ(h.color_type, l.color);
      EXPECT_STREQ(K_png_get_text(png.p, "Title"), "t");
      EXPECT_EQ(std::string(K_png_get_text(png.p, "Comment")), std::string(300, 'c'));
    }
  }
}

TEST(PngInterop, FilesImageMagickWritesReadBackThroughOurReader) {
  if (!kdtest::have_tool("convert")) GTEST_SKIP() << "ImageMagick not installed";
  kdtest::TempDir dir;
  struct Case {
    const char* options;
    uint8_t color, depth;
  };
  const Case kCases[] = {
      {"-colorspace Gray -define png:color-type=0 -define png:bit-depth=8", 0, 8},
      {"-define png:color-type=2 -define png:bit-depth=8", 2, 8},
      {"-define png:color-type=6 -define png:bit-depth=16", 6, 16},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.options);
    std::string path = dir.file("im.png"), raw = dir.file("im.raw"), out;
    const char* map = c.color == 0 ? "gray" : c.color == 2 ? "rgb" : "rgba";
    // The noise is random, so the expected samples are dumped from the finished file by a second
    // call; repeating the first would give another image.
    ASSERT_EQ(kdtest::run("convert -size 23x9 gradient:red-blue -attenuate 0.3 +noise Uniform " +
                              std::string(c.options) + " " + path,
                          &out),
              0)
        << out;
    // Two-byte samples are dumped high byte first, the order the reader returns them in.
    ASSERT_EQ(kdtest::run("convert " + path + " -endian MSB -depth " + std::to_string(c.depth) + " " + map +
                              ":" + raw,
                          &out),
              0)
        << out;
    Png png;
    ASSERT_TRUE(png.read(kdtest::read_file(path))) << png.error;
    K_png_header_t h;
    std::vector<uint8_t> img = png.image(&h);
    // The raw dump has the layout of the case, so comparing samples makes sense only once the
    // header agrees.
    ASSERT_EQ(h.color_type, c.color);
    ASSERT_EQ(h.bit_depth, c.depth);
    EXPECT_EQ(img, kdtest::read_file(raw));
  }
}

}  // namespace
