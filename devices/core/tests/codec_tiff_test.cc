/*
 * Checks the K_tiff_* reader, writer and tag calls. Input for the reader is put together byte by
 * byte in either byte order, so that broken files can be made as easily as good ones. What the
 * writer gives is checked at fixed offsets and then read back. A small wrapper owns the TIFF
 * object and keeps the error text of its last read or write. The last group exchanges random 1-bit
 * images with libtiff in both directions and compares rows padded to whole bytes.
 */
#include "kdevices/tiff_file.h"

#include <gtest/gtest.h>

#include <cstring>

#include "codec_testing.h"
#include "kdevices/fax4.h"
#include "kdevices/zlib_wrap.h"
#include "ref_codecs.h"

namespace {

using kdtest::Malloced;

// ---- TIFF files written from the format ----

class TiffBytes {
 public:
  // Writes only the first 4 header bytes; the caller appends the offset of the first directory, 8
  // when it follows directly. The magic goes through u16 and so follows the byte order: 0, 42
  // after MM, 42, 0 after II.
  explicit TiffBytes(bool big) : big_(big) {
    b_ = big ? std::vector<uint8_t>{'M', 'M'} : std::vector<uint8_t>{'I', 'I'};
    u16(42);
  }
  TiffBytes& u16(uint32_t v) { return num(v, 2); }
  TiffBytes& u32(uint32_t v) { return num(v, 4); }
  TiffBytes& raw(const std::string& s) {
    b_.insert(b_.end(), s.begin(), s.end());
    return *this;
  }
  // A 12-byte entry whose value field holds `value` as a number of `width` bytes, left-aligned.
  TiffBytes& entry(uint16_t tag, uint16_t type, uint32_t count, uint32_t value, int width = 4) {
    u16(tag).u16(type).u32(count);
    // The width matters in big-endian files: SHORT 3 must be 00 03 00 00, while a 4-byte 3 would
    // be 00 00 00 03 and read as SHORT 0. In little-endian order both forms give the same bytes.
    if (width == 2) return u16(value).u16(0);
    return u32(value);
  }
  // `four` must hold exactly 4 bytes, or the entries after it shift. Text with NUL bytes needs the
  // std::string constructor with a length, since a plain literal would end at the first NUL.
  TiffBytes& entry_bytes(uint16_t tag, uint16_t type, uint32_t count, const std::string& four) {
    u16(tag).u16(type).u32(count);
    return raw(four);
  }
  size_t size() const { return b_.size(); }
  const std::vector<uint8_t>& bytes() const { return b_; }

 private:
  // Appends the low n bytes of v, highest first for big-endian. With n = 2, 300 (0x012C) becomes
  // 01 2C, or 2C 01 in little-endian order.
  TiffBytes& num(uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b_.push_back(uint8_t(big_ ? v >> (8 * (n - 1 - i)) : v >> (8 * i)));
    return *this;
  }
  bool big_;
  std::vector<uint8_t> b_;
};

// Owns one K_tiff_t from construction to scope end. It must not be copied, because both copies
// would destroy the same `t`.
struct Tiff {
  K_tiff_t* t = K_tiff_create();
  ~Tiff() { K_tiff_destroy(t); }
  std::string error;
  bool read(const std::vector<uint8_t>& f) {
    // Starts as "x" so that a call which leaves the buffer alone can be told from one that writes
    // an empty message.
    char err[256] = "x";
    bool ok = K_tiff_read(t, f.data(), f.size(), err, sizeof err);
    error = err;
    return ok;
  }
  // Gives an empty vector when the writer returns null; the reason is then in `error`. The bytes
  // are copied, so they outlive the malloc'ed result, which is freed on return.
  std::vector<uint8_t> write() {
    char err[256] = "x";
    size_t n = 0;
    Malloced out(K_tiff_write(t, &n, err, sizeof err));
    error = err;
    return kdtest::to_vec(out.get(), n);
  }
  // Uses EXPECT because ASSERT needs a function returning void. After a failed lookup the test
  // goes on with whatever v holds, so the tag number is added to the message.
  uint64_t uint(size_t dir, uint16_t tag, size_t i = 0) {
    uint64_t v = 0;
    EXPECT_TRUE(K_tiff_tag_get_uint(K_tiff_find_tag(t, dir, tag), i, &v)) << "tag " << tag;
    return v;
  }
  std::vector<uint8_t> image(size_t dir) {
    size_t n = 0;
    const uint8_t* d = K_tiff_get_image(t, dir, &n);
    return kdtest::to_vec(d, n);
  }
};

// The caller must make sure that at + 4 bytes exist. Each byte is widened before the shift,
// because a byte of 0x80 or more shifted by 24 would not fit the int it is promoted to.
uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
         uint32_t(b[at + 3]) << 24;
}
uint32_t le16(const std::vector<uint8_t>& b, size_t at) { return b[at] | b[at + 1] << 8; }

// Values of up to 4 bytes sit in the entry itself. The tags are written out of ascending order
// (270 before 256), so finding them must not depend on sorted entries.
TEST(TiffReader, InlineValuesOfEveryWidthInBothByteOrders) {
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    TiffBytes f(big);
    f.u32(8).u16(4);
    f.entry_bytes(270, 2, 3, std::string("ab\0\0", 4));  // ASCII, 3 bytes inline
    f.entry(256, 3, 1, 3, 2);                              // SHORT 3
    f.entry(257, 4, 1, 4);                                 // LONG 4
    f.entry_bytes(258, 1, 2, std::string("\x07\x09\0\0", 4));  // two BYTEs
    f.u32(0);
    Tiff t;
    ASSERT_TRUE(t.read(f.bytes())) << t.error;
    ASSERT_EQ(K_tiff_num_images(t.t), 1u);
    EXPECT_STREQ(K_tiff_tag_get_str(K_tiff_find_tag(t.t, 0, 270)), "ab");
    // The count of an ASCII tag includes the closing NUL: "ab" has 3 values.
    EXPECT_EQ(K_tiff_tag_num_vals(K_tiff_find_tag(t.t, 0, 270)), 3u);
    EXPECT_EQ(t.uint(0, 256), 3u);
    EXPECT_EQ(t.uint(0, 257), 4u);
    EXPECT_EQ(t.uint(0, 258, 1), 9u);
    // Without strip tags a directory has no image data, and the size pointer may be null.
    EXPECT_EQ(K_tiff_get_image(t.t, 0, nullptr), nullptr);
  }
}

// Values longer than 4 bytes are stored elsewhere in the file, and the entry holds their offset.
// Each number must be converted on its own, be it a half of the rational, a SHORT or a signed
// LONG.
TEST(TiffReader, LongValuesAreReadAtTheirOffsetInTheMachinesOrder) {
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    TiffBytes f(big);
    // Header, entry count, 4 entries and next offset end at 62. The rational takes 62 to 69, the
    // three SHORTs 70 to 75 and the two SLONGs 76 to 83, so the data written below must keep this
    // order.
    uint32_t values = 8 + 2 + 12 * 4 + 4;
    f.u32(8).u16(4);
    f.entry(282, 5, 1, values);         // RATIONAL 300/7
    f.entry(258, 3, 3, values + 8);     // SHORT 1, 2, 65535
    f.entry(300, 9, 2, values + 14);    // SLONG -5, 6
    // Four SHORTs need 8 bytes and so an offset. One that points past the end costs only this tag;
    // the read still succeeds.
    f.entry(301, 3, 4, 5000);           // outside the file: dropped
    f.u32(0);
    f.u32(300).u32(7).u16(1).u16(2).u16(65535).u32(uint32_t(-5)).u32(6);
    Tiff t;
    ASSERT_TRUE(t.read(f.bytes())) << t.error;
    uint32_t num = 0, den = 0;
    EXPECT_TRUE(K_tiff_tag_get_rational(K_tiff_find_tag(t.t, 0, 282), 0, &num, &den));
    EXPECT_EQ(num, 300u);
    EXPECT_EQ(den, 7u);
    EXPECT_EQ(t.uint(0, 258, 2), 65535u);
    int64_t v = 0;
    EXPECT_TRUE(K_tiff_tag_get_int(K_tiff_find_tag(t.t, 0, 300), 0, &v));
    EXPECT_EQ(v, -5);
    EXPECT_EQ(K_tiff_find_tag(t.t, 0, 301), nullptr);
  }
}

TEST(TiffReader, StripsAreConcatenatedInOrder) {
  TiffBytes f(false);
  f.u32(8).u16(3);
  // The directory ends at 50, where the two counts take 8 bytes, so the strip data starts at 58.
  // The first strip is 2 bytes at 61 ("de"), the second 3 bytes at 58 ("abc"), which makes
  // "deabc": tag order decides, not file order.
  uint32_t after = 8 + 2 + 36 + 4, strips = after + 8;
  // Two SHORT offsets inline, the second strip first in the file; two LONG counts at `after`.
  f.u16(273).u16(3).u32(2).u16(strips + 3).u16(strips);
  f.entry(279, 4, 2, after);
  f.entry(99, 77, 1, 0);  // unknown type: dropped
  f.u32(0);
  f.u32(2).u32(3);
  f.raw("abcde");
  Tiff t;
  ASSERT_TRUE(t.read(f.bytes())) << t.error;
  EXPECT_EQ(t.image(0), (std::vector<uint8_t>{'d', 'e', 'a', 'b', 'c'}));
  EXPECT_EQ(K_tiff_find_tag(t.t, 0, 99), nullptr);
}

TEST(TiffReader, RefusesBrokenFilesWithTheirReason) {
  // `count` is the number of entries announced and `entries` the number written, so a directory
  // can promise more than it holds; `next` says whether the 4-byte next offset follows.
  auto one_dir = [](uint16_t count, int entries, bool next) {
    TiffBytes f(false);
    f.u32(8).u16(count);
    for (int i = 0; i < entries; ++i) f.entry(uint16_t(256 + i), 3, 1, 5, 2);
    if (next) f.u32(0);
    return f.bytes();
  };
  // One strip "xyz" at offset 38, the last 3 bytes of the file. With `counts_n` 2 the value field
  // is an offset to two LONGs; 0 points at the file's own header, so the tag is readable and only
  // its length is wrong.
  auto strips = [](uint16_t offsets_type, uint32_t counts_n, uint32_t strip_len) {
    TiffBytes f(false);
    f.u32(8).u16(2);
    f.entry(273, offsets_type, 1, 8 + 2 + 24 + 4, offsets_type == 3 ? 2 : 4);
    f.entry(279, 4, counts_n, counts_n == 1 ? strip_len : 0);
    f.u32(0).raw("xyz");
    return f.bytes();
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
    const char* error;
  };
  // The expected texts are compared whole, so a changed message in the reader must be changed here
  // too. In the directory case the bytes E7 03 are 0x03E7, which is the 999 of the message. Type 9
  // is a signed LONG, hence the refusal of those strip offsets.
  const Case kCases[] = {
      {"no data", {}, "no image data provided"},
      {"bad byte order", {'I', 'M', 42, 0, 8, 0, 0, 0}, "invalid TIFF header"},
      {"bad magic", {'I', 'I', 43, 0, 8, 0, 0, 0}, "invalid TIFF header"},
      {"big-endian magic in a little-endian file", {'I', 'I', 0, 42, 8, 0, 0, 0}, "invalid TIFF header"},
      {"directory past the end", {'I', 'I', 42, 0, 0xE7, 3, 0, 0}, "directory offset (999) past end of file"},
      {"no entry count", {'I', 'I', 42, 0, 8, 0, 0, 0, 1}, "error parsing tag count from image directory"},
      {"entries cut", one_dir(2, 1, false), "file ended prematurely while parsing image tags"},
      {"no next offset", one_dir(1, 1, false), "error parsing next offset from image directory"},
      {"strip counts missing", strips(3, 0, 0), "error parsing image: StripByteCounts is missing, or length doesn't match StripOffsets"},
      {"strip counts too many", strips(3, 2, 0), "error parsing image: StripByteCounts is missing, or length doesn't match StripOffsets"},
      {"strip offsets not unsigned", strips(9, 1, 3), "error parsing image: StripByteCounts/StripOffsets aren't unsigned integers"},
      {"strip past the end", strips(3, 1, 4), "error parsing image: file ended prematurely while parsing image strip"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Tiff t;
    EXPECT_FALSE(t.read(c.file));
    EXPECT_EQ(t.error, c.error);
    // A directory that fails to parse must not be left in the list.
    EXPECT_EQ(K_tiff_num_images(t.t), 0u);
  }
  Tiff t;
  char err[128];
  std::vector<uint8_t> ok = strips(3, 1, 3);
  EXPECT_FALSE(K_tiff_read(nullptr, ok.data(), ok.size(), err, sizeof err));
  EXPECT_STREQ(err, "invalid function parameters passed to K_tiff_parse_directory");
  // The same bytes that were refused with a null object are read here, so that refusal came from
  // the argument. The strip ends exactly at the end of the file; one byte more is the failing case
  // above.
  ASSERT_TRUE(t.read(ok)) << t.error;
  EXPECT_EQ(t.image(0), (std::vector<uint8_t>{'x', 'y', 'z'}));
}

// A file that stops after the magic still counts as read: the result is true, with an error text
// and no directories. A first offset of 0 ends the list at once.
TEST(TiffReader, EndsWithoutDirectoriesWhenTheFileSaysSo) {
  Tiff t;
  EXPECT_TRUE(t.read({'I', 'I', 42, 0}));
  EXPECT_EQ(t.error, "error reading next directory offset");
  EXPECT_TRUE(t.read({'M', 'M', 0, 42, 0, 0, 0, 0}));
  EXPECT_EQ(K_tiff_num_images(t.t), 0u);
}

TEST(TiffReader, KeepsDirectoriesBeforeAFailingOneAndStopsAtLoops) {
  TiffBytes f(false);
  // A directory with one entry takes 2 + 12 + 4 bytes, so the second starts at 8 + 18 = 26. Its
  // next offset leads back to 8, and the reader must stop there with 2 images instead of reading
  // them again.
  f.u32(8).u16(1).entry(256, 3, 1, 1, 2).u32(26);  // next: 26
  f.u16(1).entry(256, 3, 1, 2, 2).u32(8);          // next: back to the first
  Tiff loop;
  ASSERT_TRUE(loop.read(f.bytes())) << loop.error;
  EXPECT_EQ(K_tiff_num_images(loop.t), 2u);

  TiffBytes g(false);
  g.u32(8).u16(1).entry(256, 3, 1, 1, 2).u32(26);
  g.u16(5).entry(256, 3, 1, 2, 2);  // 5 entries announced, 1 present
  Tiff cut;
  // The read fails as a whole, yet the directory parsed before the failure stays usable. A caller
  // that ignores the result would see a shortened file.
  EXPECT_FALSE(cut.read(g.bytes()));
  EXPECT_EQ(cut.error, "file ended prematurely while parsing image tags");
  ASSERT_EQ(K_tiff_num_images(cut.t), 1u);
  EXPECT_EQ(cut.uint(0, 256), 1u);
}

// Follows the written file from front to back: directory, image data, long values, next directory.
// The tags are added out of order on purpose, as the entries in the file must ascend.
TEST(TiffWriter, LaysOutDirectoriesDataAndLongValues) {
  Tiff t;
  std::vector<uint8_t> a = {1, 2, 3, 4, 5}, b = {9, 8};
  ASSERT_EQ(K_tiff_add_image(t.t, a.data(), a.size()), 0u);
  ASSERT_EQ(K_tiff_add_image(t.t, b.data(), b.size()), 1u);
  ASSERT_TRUE(K_tiff_add_tag_rational(t.t, 0, 282, 100, 1));
  ASSERT_TRUE(K_tiff_add_tag_uint(t.t, 0, 256, K_TIFF_SHORT, 7));
  ASSERT_TRUE(K_tiff_add_tag_uint(t.t, 0, 278, K_TIFF_LONG, 1));  // removed by the writer
  ASSERT_TRUE(K_tiff_add_tag_str(t.t, 1, 270, "second"));
  std::vector<uint8_t> f = t.write();
  ASSERT_FALSE(f.empty()) << t.error;
  // An ASSERT, since all the checks below read with le16 and le32 and would mean nothing for a
  // file starting with MM.
  ASSERT_EQ(std::string(f.begin(), f.begin() + 2), "II");  // this machine is little-endian
  ASSERT_EQ(le32(f, 4), 8u);
  // First directory: 256, 273, 279, 282, in ascending order.
  ASSERT_EQ(le16(f, 8), 4u);
  const size_t e = 10;
  EXPECT_EQ(le16(f, e), 256u);
  EXPECT_EQ(le16(f, e + 12), 273u);
  EXPECT_EQ(le16(f, e + 24), 279u);
  EXPECT_EQ(le16(f, e + 36), 282u);
  size_t data_at = 8 + 2 + 4 * 12 + 4;
  // The value field starts 8 bytes into an entry, after tag (2), type (2) and count (4). Here
  // data_at is 62.
  EXPECT_EQ(le32(f, e + 12 + 8), data_at);  // StripOffsets: right after the directory
  EXPECT_EQ(le32(f, e + 24 + 8), 5u);       // StripByteCounts
  EXPECT_EQ(std::vector<uint8_t>(f.begin() + long(data_at), f.begin() + long(data_at) + 5), a);
  // The 5 data bytes end at 67, so the rational lies at an odd offset, and the second directory
  // starts at 75.
  uint32_t rational_at = le32(f, e + 36 + 8);
  EXPECT_EQ(rational_at, data_at + 5);  // after the image data, no padding
  EXPECT_EQ(le32(f, rational_at), 100u);
  EXPECT_EQ(le32(f, rational_at + 4), 1u);
  // The first directory's last 4 bytes point at the second one.
  uint32_t second = le32(f, e + 4 * 12);
  EXPECT_EQ(second, rational_at + 8);
  ASSERT_EQ(le16(f, second), 3u);  // 270, 273, 279
  // After 3 entries the next offset is 0, which ends the list.
  EXPECT_EQ(le32(f, second + 2 + 3 * 12), 0u);

  Tiff back;
  ASSERT_TRUE(back.read(f)) << back.error;
  ASSERT_EQ(K_tiff_num_images(back.t), 2u);
  EXPECT_EQ(back.image(0), a);
  EXPECT_EQ(back.image(1), b);
  EXPECT_STREQ(K_tiff_tag_get_str(K_tiff_find_tag(back.t, 1, 270)), "second");
  EXPECT_EQ(K_tiff_find_tag(back.t, 0, 278), nullptr);
}

// With no data the writer must not invent tags 273 and 279: the file is header, count, one entry
// and next offset, 26 bytes in all. The value 40 is at 18, 8 bytes into the entry at 10.
TEST(TiffWriter, DirectoryWithoutDataHasNoStripTags) {
  Tiff t;
  ASSERT_EQ(K_tiff_add_image(t.t, nullptr, 0), 0u);
  ASSERT_TRUE(K_tiff_add_tag_uint(t.t, 0, 256, K_TIFF_LONG, 40));
  std::vector<uint8_t> f = t.write();
  ASSERT_EQ(f.size(), 8u + 2 + 12 + 4);
  EXPECT_EQ(le16(f, 8), 1u);
  EXPECT_EQ(le16(f, 10), 256u);
  EXPECT_EQ(le32(f, 18), 40u);
}

// A refused write must add nothing to a buffer that already holds text. The setups capture
// nothing, which lets them be stored as plain function pointers.
TEST(TiffWriter, FailuresLeaveTheBufferAsItWas) {
  struct Case {
    const char* what;
    void (*setup)(K_tiff_t*);
    const char* error;
  };
  const Case kCases[] = {
      {"no images", [](K_tiff_t*) {}, "can't output TIFF file, no images were added"},
      {"empty directory", [](K_tiff_t* t) { K_tiff_add_image(t, nullptr, 0); },
       "can't output image 0: no image data or metadata provided"},
      {"bad tag length",
       [](K_tiff_t* t) {
         K_tiff_add_image(t, "ab", 2);
         K_tiff_add_image(t, "cd", 2);
         K_tiff_tag_t* tag = K_tiff_tag_create(K_TIFF_SHORT);
         // Three raw bytes are no whole number of 2-byte SHORTs. The bad tag sits in the second
         // image, so the writer meets a good directory before it has to give up.
         K_tiff_tag_set_raw(tag, "abc", 3);
         // The TIFF takes the tag over here, so the test does not destroy it.
         K_tiff_add_tag(t, 1, 0x0100, tag);
       },
       "can't output image 1: tag 0x0100 had bad length"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Tiff t;
    c.setup(t.t);
    K_buf_t* buf = K_buf_create(0);
    K_buf_add_str(buf, "keep");
    char err[128] = "";
    EXPECT_FALSE(K_tiff_write_buf(t.t, buf, err, sizeof err));
    EXPECT_STREQ(err, c.error);
    EXPECT_EQ(K_buf_len(buf), 4u);
    K_buf_destroy(buf);
  }
  char err[128];
  EXPECT_FALSE(K_tiff_write_buf(nullptr, nullptr, err, sizeof err));
  EXPECT_STREQ(err, "invalid function parameters passed to K_tiff_write()");
}

TEST(TiffDirectories, ListOperations) {
  Tiff t;
  // Passes the address of the loop variable, so the list must hold a copy of the byte. Swapping 0
  // and 2 turns a, b, c into c, b, a, and removing 1 leaves c, a.
  for (char c : std::string("abc")) K_tiff_add_image(t.t, &c, 1);
  EXPECT_TRUE(K_tiff_swap_images(t.t, 0, 2));
  EXPECT_TRUE(K_tiff_remove_image(t.t, 1));
  EXPECT_FALSE(K_tiff_remove_image(t.t, 2));
  EXPECT_FALSE(K_tiff_swap_images(t.t, 0, 5));
  ASSERT_EQ(K_tiff_num_images(t.t), 2u);
  EXPECT_EQ(t.image(0), std::vector<uint8_t>{'c'});
  EXPECT_EQ(t.image(1), std::vector<uint8_t>{'a'});
  EXPECT_TRUE(K_tiff_update_image(t.t, 1, "zz", 2));
  EXPECT_EQ(t.image(1), (std::vector<uint8_t>{'z', 'z'}));
  EXPECT_FALSE(K_tiff_update_image(t.t, 9, "zz", 2));
  // Adding to a null object returns 0, which is also the index of a first image, so the return
  // value alone does not show the failure.
  EXPECT_EQ(K_tiff_add_image(nullptr, "a", 1), 0u);
  EXPECT_EQ(K_tiff_num_images(nullptr), 0u);
}

TEST(TiffTags, AddingFindingAndReplacing) {
  Tiff t;
  K_tiff_add_image(t.t, "a", 1);
  EXPECT_TRUE(K_tiff_add_tag(t.t, 0, 300, nullptr));  // nothing to add
  // The call takes the tag even when it refuses it, so a caller must not destroy the tag after a
  // failed add.
  EXPECT_FALSE(K_tiff_add_tag(t.t, 0, 300, K_tiff_tag_create(13)));  // unknown type, freed
  EXPECT_EQ(K_tiff_find_tag(t.t, 0, 300), nullptr);
  EXPECT_FALSE(K_tiff_add_tag(t.t, 5, 300, K_tiff_tag_create(K_TIFF_LONG)));  // no directory
  ASSERT_TRUE(K_tiff_add_tag_uint(t.t, 0, 300, K_TIFF_SHORT, 1));
  // A second tag of the same number takes the place of the first, type included: the SHORT becomes
  // ASCII.
  ASSERT_TRUE(K_tiff_add_tag_str(t.t, 0, 300, "replaced"));
  EXPECT_EQ(K_tiff_tag_type(K_tiff_find_tag(t.t, 0, 300)), uint32_t(K_TIFF_ASCII));
  EXPECT_FALSE(K_tiff_add_tag_uint(t.t, 0, 301, K_TIFF_SHORT, 70000));
  EXPECT_FALSE(K_tiff_add_tag_int(t.t, 0, 301, K_TIFF_SBYTE, -129));
  EXPECT_TRUE(K_tiff_add_tag_int(t.t, 0, 301, K_TIFF_SBYTE, -128));
  EXPECT_TRUE(K_tiff_add_tag_srational(t.t, 0, 302, -1, 3));
  EXPECT_TRUE(K_tiff_remove_tag(t.t, 0, 300));
  EXPECT_FALSE(K_tiff_remove_tag(t.t, 0, 300));
  EXPECT_EQ(K_tiff_tag_type(nullptr), uint32_t(K_TIFF_UNDEFINED));
}

// Appending and reading must match the tag's type, not just the value's range: a signed 1 is
// refused by a SHORT tag although it would fit.
TEST(TiffTags, TypedValuesCheckTypeRangeAndIndex) {
  K_tiff_tag_t* s = K_tiff_tag_create(K_TIFF_SHORT);
  EXPECT_TRUE(K_tiff_tag_append_uint(s, 1));
  EXPECT_TRUE(K_tiff_tag_append_uint(s, 65535));
  EXPECT_FALSE(K_tiff_tag_append_uint(s, 70000));
  EXPECT_FALSE(K_tiff_tag_append_int(s, 1));
  // The refused appends have added nothing.
  EXPECT_EQ(K_tiff_tag_num_vals(s), 2u);
  uint64_t u = 9;
  EXPECT_TRUE(K_tiff_tag_get_uint(s, 1, &u));
  EXPECT_EQ(u, 65535u);
  // A failing read sets the output to 0, so the old value does not survive; the same holds for the
  // signed read below, where i starts as 9.
  EXPECT_FALSE(K_tiff_tag_get_uint(s, 2, &u));
  EXPECT_EQ(u, 0u);
  int64_t i = 9;
  EXPECT_FALSE(K_tiff_tag_get_int(s, 0, &i));
  EXPECT_EQ(i, 0);
  K_tiff_tag_destroy(s);

  struct IntCase {
    uint32_t type;
    int64_t ok_low, ok_high;
  };
  const IntCase kInts[] = {{K_TIFF_SBYTE, -128, 127},
                           {K_TIFF_SSHORT, -32768, 32767},
                           {K_TIFF_SLONG, INT32_MIN, INT32_MAX}};
  for (const IntCase& c : kInts) {
    SCOPED_TRACE(c.type);
    K_tiff_tag_t* t = K_tiff_tag_create(c.type);
    EXPECT_TRUE(K_tiff_tag_append_int(t, c.ok_low));
    EXPECT_TRUE(K_tiff_tag_append_int(t, c.ok_high));
    // One step beyond each limit must fail. The limits are kept as int64_t, so the step itself
    // cannot overflow, even for SLONG.
    EXPECT_FALSE(K_tiff_tag_append_int(t, c.ok_low - 1));
    EXPECT_FALSE(K_tiff_tag_append_int(t, c.ok_high + 1));
    EXPECT_TRUE(K_tiff_tag_get_int(t, 0, &i));
    EXPECT_EQ(i, c.ok_low);  // sign-extended
    K_tiff_tag_destroy(t);
  }
  const uint32_t kUintTypes[][2] = {{K_TIFF_BYTE, 255}, {K_TIFF_UNDEFINED, 255},
                                    {K_TIFF_LONG, 4294967295u}};
  for (const auto& c : kUintTypes) {
    SCOPED_TRACE(c[0]);
    K_tiff_tag_t* t = K_tiff_tag_create(c[0]);
    EXPECT_TRUE(K_tiff_tag_append_uint(t, c[1]));
    // Widened before adding 1: in 32 bits 4294967295 + 1 would wrap to 0, a value the tag accepts.
    EXPECT_FALSE(K_tiff_tag_append_uint(t, uint64_t(c[1]) + 1));
    K_tiff_tag_destroy(t);
  }

  K_tiff_tag_t* f = K_tiff_tag_create(K_TIFF_FLOAT);
  // 1.5 and -2.25 are exact in binary, so they can be compared with EXPECT_EQ.
  EXPECT_TRUE(K_tiff_tag_append_float(f, 1.5f));
  EXPECT_FALSE(K_tiff_tag_append_double(f, 1.5));
  float fv = 0;
  EXPECT_TRUE(K_tiff_tag_get_float(f, 0, &fv));
  EXPECT_EQ(fv, 1.5f);
  K_tiff_tag_destroy(f);
  K_tiff_tag_t* d = K_tiff_tag_create(K_TIFF_DOUBLE);
  EXPECT_TRUE(K_tiff_tag_append_double(d, -2.25));
  double dv = 0;
  EXPECT_TRUE(K_tiff_tag_get_double(d, 0, &dv));
  EXPECT_EQ(dv, -2.25);
  EXPECT_FALSE(K_tiff_tag_get_double(d, 1, &dv));
  K_tiff_tag_destroy(d);

  K_tiff_tag_t* a = K_tiff_tag_create(K_TIFF_ASCII);
  EXPECT_EQ(K_tiff_tag_get_str(a), nullptr);
  EXPECT_TRUE(K_tiff_tag_append_str(a, "one"));
  EXPECT_TRUE(K_tiff_tag_append_str(a, "two"));
  // Each appended string keeps its NUL: "one" and "two" make 4 + 4 = 8 values, and reading as a
  // string stops at the first NUL. Setting replaces them all, leaving 5 + 1 = 6 for "three".
  EXPECT_EQ(K_tiff_tag_num_vals(a), 8u);
  EXPECT_STREQ(K_tiff_tag_get_str(a), "one");
  EXPECT_TRUE(K_tiff_tag_set_str(a, "three"));
  EXPECT_EQ(K_tiff_tag_num_vals(a), 6u);
  EXPECT_FALSE(K_tiff_tag_append_uint(a, 1));
  K_tiff_tag_destroy(a);
}

TEST(TiffTags, AppendFromAParserInEitherByteOrder) {
  // The rational uses the first 8 bytes, 0x00000100 and 3, which leaves FF FE for the signed
  // SHORT.
  const uint8_t be[] = {0, 0, 1, 0, 0, 0, 0, 3, 0xFF, 0xFE};
  K_parser_t* p = K_parser_create(be, sizeof be);
  K_tiff_tag_t* r = K_tiff_tag_create(K_TIFF_RATIONAL);
  EXPECT_TRUE(K_tiff_tag_append_parser(r, p, K_TIFF_BIG_ENDIAN, 1));
  uint32_t num = 0, den = 0;
  EXPECT_TRUE(K_tiff_tag_get_rational(r, 0, &num, &den));
  EXPECT_EQ(num, 256u);
  EXPECT_EQ(den, 3u);
  K_tiff_tag_t* s = K_tiff_tag_create(K_TIFF_SSHORT);
  EXPECT_FALSE(K_tiff_tag_append_parser(s, p, K_TIFF_LITTLE_ENDIAN, 2));  // too little data
  // Works only if the refused append before it consumed nothing. FF FE in little-endian order is
  // 0xFEFF, or -257 as a signed SHORT.
  EXPECT_TRUE(K_tiff_tag_append_parser(s, p, K_TIFF_LITTLE_ENDIAN, 1));
  int64_t v = 0;
  EXPECT_TRUE(K_tiff_tag_get_int(s, 0, &v));
  EXPECT_EQ(v, -257);
  K_tiff_tag_t* bad = K_tiff_tag_create(0);
  // An unknown type is refused even when no values are asked for.
  EXPECT_FALSE(K_tiff_tag_append_parser(bad, p, K_TIFF_LITTLE_ENDIAN, 0));
  K_tiff_tag_destroy(bad);
  K_tiff_tag_destroy(s);
  K_tiff_tag_destroy(r);
  K_parser_destroy(p);
}

TEST(TiffCompression, Names) {
  EXPECT_STREQ(K_tiff_compress_to_string(4), "Fax4");
  EXPECT_STREQ(K_tiff_compress_to_string(8), "DEFLATE");
  EXPECT_STREQ(K_tiff_compress_to_string(5), "unknown");
  // The index is the type number. 0 and 13 are no known types and have length 0; a rational (5)
  // takes 8 bytes, as it is two LONGs.
  const size_t kLens[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 0};
  for (uint32_t t = 0; t < 14; ++t) EXPECT_EQ(K_tiff_type_len(t), kLens[t]) << t;
}

// ---- Against libtiff ----

// A 1-bit TIFF of our writer: G4 (rows not padded) or deflate (rows padded to whole bytes, which
// is what readers of such files expect).
std::vector<uint8_t> our_bilevel_tiff(const std::vector<uint8_t>& img, uint32_t w, uint32_t h,
                                      uint16_t compression) {
  Tiff t;
  size_t n = 0;
  // The padded rows are temporaries, but they live until the whole expression ends, so the pointer
  // stays valid during the call.
  Malloced coded(compression == 4 ? K_fax4_compress(img.data(), w, h, false, &n)
                                  : K_zlib_compress(kdtest::pad_rows(img, w, h).data(),
                                                    kdtest::pad_rows(img, w, h).size(), 6, &n));
  // The strip offset and length tags are not added by hand, since the writer makes them from the
  // image data.
  K_tiff_add_image(t.t, coded.get(), n);
  K_tiff_add_tag_uint(t.t, 0, 256, K_TIFF_LONG, w);
  K_tiff_add_tag_uint(t.t, 0, 257, K_TIFF_LONG, h);
  K_tiff_add_tag_uint(t.t, 0, 258, K_TIFF_SHORT, 1);
  K_tiff_add_tag_uint(t.t, 0, 259, K_TIFF_SHORT, compression);
  // Photometric 0 means that 0 is white, so set bits are black, as random_bilevel draws them.
  K_tiff_add_tag_uint(t.t, 0, 262, K_TIFF_SHORT, 0);
  K_tiff_add_tag_uint(t.t, 0, 278, K_TIFF_LONG, h);
  K_tiff_add_tag_rational(t.t, 0, 282, 100, 1);
  K_tiff_add_tag_rational(t.t, 0, 283, 100, 1);
  return t.write();
}

struct Size {
  uint32_t w, h, max_run;
};
// Width 1 puts 3 rows in one unpadded byte but in 3 padded ones, and 13 is no multiple of 8. The
// runs of the last two sizes can be longer than a row and so cross row ends; 2600 also exceeds
// 2560, the longest make-up code of the fax tables.
const Size kSizes[] = {{1, 3, 2}, {13, 20, 9}, {400, 80, 30}, {1728, 60, 2000}, {2600, 4, 6000}};

TEST(TiffInterop, LibtiffReadsOurG4AndDeflateFiles) {
  kdtest::TempDir dir;
  bool tiffinfo = kdtest::have_tool("tiffinfo");
  // Each run draws new images; the trace prints the seed, which is needed to repeat a failure.
  uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (const Size& s : kSizes) {
    for (uint16_t compression : {4, 8}) {
      SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h) + " compression " +
                   std::to_string(compression));
      std::vector<uint8_t> img = kdtest::random_bilevel(rng, s.w, s.h, s.max_run);
      std::string path = dir.file("ours.tif"), out;
      ASSERT_TRUE(kdtest::write_file(path, our_bilevel_tiff(img, s.w, s.h, compression)));
      kdtest::RefTiff ref = kdtest::libtiff_read(path);
      ASSERT_TRUE(ref.ok);
      EXPECT_EQ(ref.width, s.w);
      EXPECT_EQ(ref.height, s.h);
      EXPECT_EQ(ref.rows, kdtest::pad_rows(img, s.w, s.h));
      if (tiffinfo) {
        EXPECT_EQ(kdtest::run("tiffinfo -D " + path + " >/dev/null", &out), 0);
        EXPECT_EQ(out, "");  // no warnings or errors
      }
    }
  }
}

TEST(TiffInterop, OurReaderTakesLibtiffFilesInBothByteOrders) {
  kdtest::TempDir dir;
  bool tiffcp = kdtest::have_tool("tiffcp");
  std::mt19937 rng(3);
  for (const Size& s : kSizes) {
    for (uint16_t compression : {COMPRESSION_CCITTFAX4, COMPRESSION_ADOBE_DEFLATE}) {
      for (bool big : {false, true}) {
        // The big-endian copies are made by tiffcp; without that tool only these cases are left
        // out.
        if (big && !tiffcp) continue;
        SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h) + " compression " +
                     std::to_string(compression) + (big ? " big-endian" : ""));
        std::vector<uint8_t> img = kdtest::random_bilevel(rng, s.w, s.h, s.max_run);
        std::vector<uint8_t> rows = kdtest::pad_rows(img, s.w, s.h);
        std::string path = dir.file("ref.tif"), out;
        ASSERT_TRUE(kdtest::libtiff_write(path, rows, s.w, s.h, compression));
        if (big) {
          ASSERT_EQ(kdtest::run("tiffcp -B " + path + " " + dir.file("be.tif"), &out), 0) << out;
          path = dir.file("be.tif");
        }
        Tiff t;
        ASSERT_TRUE(t.read(kdtest::read_file(path))) << t.error;
        ASSERT_EQ(K_tiff_num_images(t.t), 1u);
        EXPECT_EQ(t.uint(0, 256), s.w);
        EXPECT_EQ(t.uint(0, 257), s.h);
        EXPECT_EQ(t.uint(0, 259), compression);
        std::vector<uint8_t> data = t.image(0);
        std::vector<uint8_t> decoded;
        if (compression == COMPRESSION_CCITTFAX4) {
          // Asks for padded rows, unlike the compression in our_bilevel_tiff, because the result
          // is compared with `rows`. The call reports no length, so the size of the padded image
          // is used for the copy.
          Malloced d(K_fax4_uncompress(data.data(), data.size(), s.w, s.h, true));
          ASSERT_NE(d, nullptr);
          decoded = kdtest::to_vec(d.get(), rows.size());
        } else {
          // Starts as the expected size and is used after the call as the length of the result, so
          // a wrong length shows in the comparison.
          size_t n = rows.size();
          Malloced d(K_zlib_uncompress(data.data(), data.size(), &n));
          ASSERT_NE(d, nullptr);
          decoded = kdtest::to_vec(d.get(), n);
        }
        EXPECT_EQ(decoded, rows);
      }
    }
  }
}

// Each strip is coded on its own, so the strips cannot be merged into one: a decoder would not get
// the whole image from the joined data. The writer has to keep the strip borders that the reader
// found.
TEST(TiffInterop, StripsOfALibtiffFileAreWrittenBackAsStrips) {
  kdtest::TempDir dir;
  std::mt19937 rng(9);
  const uint32_t w = 300, h = 50;
  std::vector<uint8_t> rows = kdtest::pad_rows(kdtest::random_bilevel(rng, w, h, 40), w, h);
  for (uint16_t compression : {COMPRESSION_CCITTFAX4, COMPRESSION_ADOBE_DEFLATE}) {
    SCOPED_TRACE(compression);
    std::string path = dir.file("strips.tif"), again = dir.file("again.tif");
    ASSERT_TRUE(kdtest::libtiff_write(path, rows, w, h, compression, 8));
    Tiff t;
    ASSERT_TRUE(t.read(kdtest::read_file(path))) << t.error;
    // 50 rows in strips of 8 give 6 full strips and one of 2 rows.
    EXPECT_EQ(K_tiff_tag_num_vals(K_tiff_find_tag(t.t, 0, 273)), 7u);
    ASSERT_TRUE(kdtest::write_file(again, t.write())) << t.error;
    kdtest::RefTiff ref = kdtest::libtiff_read(again);
    ASSERT_TRUE(ref.ok);
    EXPECT_EQ(ref.rows, rows);
  }
}

}  // namespace
