/*
 * Checks the zlib wrapper against zlib itself, one direction at a time: streams made by zlib's
 * compress2 go into the wrapper's inflate, and the wrapper's compressed output goes back through
 * zlib's uncompress. A mistake made alike in both directions of the wrapper therefore can't cancel
 * itself out. Both forms of each call are covered, the one that returns an allocated block with
 * its length and the one that appends to a K_buf_t, and the two must agree byte for byte when
 * compressing.
 */
#include "kdevices/zlib_wrap.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "codec_testing.h"

namespace {

using kdtest::Malloced;

// The length is also the seed, so a given n yields the same letters in each run and a failing case
// can be repeated.
std::vector<uint8_t> text(size_t n) {
  std::vector<uint8_t> t(n);
  std::mt19937 rng(n);
  for (auto& c : t) c = uint8_t('a' + rng() % 26);
  return t;
}

// A zlib stream made by zlib itself.
std::vector<uint8_t> deflated(const std::vector<uint8_t>& in, int level = 6) {
  // compressBound is zlib's worst case for this input size, so compress2 can't run out of space.
  // It then lowers n to the real length.
  uLongf n = compressBound(uLong(in.size()));
  std::vector<uint8_t> out(n);
  EXPECT_EQ(compress2(out.data(), &n, in.data(), uLong(in.size()), level), Z_OK);
  out.resize(n);
  return out;
}

// Owns its buffer and frees it even when an ASSERT leaves the test early. Don't copy it: both
// copies would destroy the same pointer.
struct BufPtr {
  K_buf_t* b = K_buf_create(0);
  ~BufPtr() { K_buf_destroy(b); }
  std::vector<uint8_t> bytes() const { return kdtest::to_vec(K_buf_data(b), K_buf_len(b)); }
};

TEST(Zlib, GrowingInflateStopsAtTheLargestSpace) {
  struct Case {
    size_t text_len, first, largest;
    bool ok;
  };
  const Case kCases[] = {
      {5000, 1024, 131072, true},  // retries at 2048, 4096, 8192
      {5000, 1024, 4096, false},
      {5000, 1024, 6000, true},    // 4096 is above half of 6000: the next try is 6000
      {5000, 1024, 0, false},      // no growth
      {500, 0, 0, true},           // a first size of 0 means 512
      {600, 0, 0, false},
      {600, 600, 0, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.text_len) + " " + std::to_string(c.first) + " " +
                 std::to_string(c.largest));
    std::vector<uint8_t> t = text(c.text_len), z = deflated(t);
    BufPtr buf;
    // Bytes already in the buffer show two things: a success appends after them, and a failed
    // inflate leaves them as they were, with no partial output behind.
    K_buf_add_str(buf.b, "head");
    ASSERT_EQ(K_zlib_uncompress_buf(buf.b, z.data(), z.size(), c.first, c.largest), c.ok);
    std::vector<uint8_t> expect = {'h', 'e', 'a', 'd'};
    if (c.ok) expect.insert(expect.end(), t.begin(), t.end());
    EXPECT_EQ(buf.bytes(), expect);
  }
}

TEST(Zlib, InflateIntoAGivenSpace) {
  std::vector<uint8_t> t = text(1000), z = deflated(t);
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    size_t space;
    bool ok;
  };
  // The last 4 bytes of a zlib stream are its checksum, so cutting 6 also takes 2 bytes of
  // compressed data.
  std::vector<uint8_t> cut(z.begin(), z.end() - 6), damaged = z;
  damaged[z.size() / 2] ^= 0x55;
  const Case kCases[] = {
      {"exact space", z, 1000, true},
      {"larger space", z, 5000, true},
      {"space too small", z, 999, false},
      {"stream cut short", cut, 5000, false},
      {"damaged stream", damaged, 5000, false},
      {"zero space", z, 0, false},
      {"not zlib", t, 5000, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // n carries the space in and the length out. A failure must set it to 0, even from 5000.
    size_t n = c.space;
    Malloced out(K_zlib_uncompress(c.data.data(), c.data.size(), &n));
    ASSERT_EQ(out != nullptr, c.ok);
    if (c.ok) {
      EXPECT_EQ(kdtest::to_vec(out.get(), n), t);
    } else {
      EXPECT_EQ(n, 0u);
    }
  }
  size_t n = 10;
  EXPECT_EQ(K_zlib_uncompress(nullptr, 10, &n), nullptr);
  EXPECT_EQ(K_zlib_uncompress(z.data(), 0, &n), nullptr);
  EXPECT_EQ(K_zlib_uncompress(z.data(), z.size(), nullptr), nullptr);
}

TEST(Zlib, CompressClampsTheLevelAndZlibInflatesTheResult) {
  // The second header byte's top two bits tell zlib's level class: 0 fastest, 2 default, 3 best.
  struct Case {
    int level;
    int level_class;
  };
  // Levels outside zlib's range must land in a valid class: -5 counts as the default, like -1, and
  // 42 as the best, like 9.
  const Case kCases[] = {{-5, 2}, {-1, 2}, {0, 0}, {1, 0}, {6, 2}, {9, 3}, {42, 3}};
  std::vector<uint8_t> t = text(3000);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.level);
    size_t n = 0;
    Malloced out(K_zlib_compress(t.data(), t.size(), c.level, &n));
    ASSERT_NE(out, nullptr);
    std::vector<uint8_t> z = kdtest::to_vec(out.get(), n);
    EXPECT_EQ(z[1] >> 6, c.level_class);
    std::vector<uint8_t> back(t.size());
    uLongf m = uLongf(back.size());
    ASSERT_EQ(uncompress(back.data(), &m, z.data(), uLong(z.size())), Z_OK);
    EXPECT_EQ(back, t);

    BufPtr buf;
    ASSERT_TRUE(K_zlib_compress_buf(buf.b, t.data(), t.size(), c.level));
    EXPECT_EQ(buf.bytes(), z);
  }
}

TEST(Zlib, EmptyInputToTheBufferFormsAppendsNothing) {
  BufPtr buf;
  // A null pointer is fine with length 0 and succeeds without output, but with length 3 it is
  // refused.
  EXPECT_TRUE(K_zlib_compress_buf(buf.b, nullptr, 0, 6));
  EXPECT_TRUE(K_zlib_uncompress_buf(buf.b, nullptr, 0, 0, 0));
  EXPECT_EQ(K_buf_len(buf.b), 0u);
  EXPECT_FALSE(K_zlib_compress_buf(buf.b, nullptr, 3, 6));
  EXPECT_FALSE(K_zlib_uncompress_buf(buf.b, nullptr, 3, 0, 0));
  EXPECT_FALSE(K_zlib_compress_buf(nullptr, "abc", 3, 6));
}

}  // namespace
