/*
 * Checks the KD_zip_* writer, which collects named files and returns them as one archive in
 * memory. A builder is created, filled with adds and then either finished or cancelled, both of
 * which end its life. Small archives are checked at fixed byte offsets; larger ones are read by
 * the unzip tool, and those tests are skipped where it is not installed.
 */
#include "kdevices/zip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

#include "codec_testing.h"

namespace {

using kdtest::Malloced;

uint32_t zip_le32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
         uint32_t(b[at + 3]) << 24;
}
uint32_t zip_le16(const std::vector<uint8_t>& b, size_t at) { return b[at] | b[at + 1] << 8; }

// Uses up the builder, which must not be touched afterwards. A null result becomes an empty
// vector.
std::vector<uint8_t> finish(KD_zip_t* zip) {
  size_t n = 0;
  Malloced out(KD_zip_finish(zip, &n));
  return kdtest::to_vec(out.get(), n);
}

// Passes the length explicitly, so data may contain NUL bytes.
bool add(KD_zip_t* zip, const char* name, const std::string& data) {
  return KD_zip_add(zip, name, data.data(), data.size());
}

TEST(ZipWriter, OneFileArchiveHasTheStoredLayout) {
  KD_zip_t* zip = KD_zip_create();
  ASSERT_TRUE(add(zip, "abcde", "xyz"));
  std::vector<uint8_t> z = finish(zip);
  ASSERT_EQ(z.size(), 111u);  // 30 + 5 + 3 local, 46 + 5 central, 22 end
  uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>("xyz"), 3));
  EXPECT_EQ(zip_le32(z, 0), 0x04034B50u);
  EXPECT_EQ(zip_le16(z, 4), 10u);  // version needed
  EXPECT_EQ(zip_le16(z, 8), 0u);   // stored
  EXPECT_EQ(zip_le32(z, 14), crc);
  // Compressed and plain size are equal because the data is stored as it is.
  EXPECT_EQ(zip_le32(z, 18), 3u);
  EXPECT_EQ(zip_le32(z, 22), 3u);
  EXPECT_EQ(zip_le16(z, 26), 5u);
  EXPECT_EQ(std::string(z.begin() + 30, z.begin() + 38), "abcdexyz");
  // The central directory follows the local part of 30 + 5 + 3 = 38 bytes; its 46 + 5 = 51 bytes
  // put the end record at 89.
  EXPECT_EQ(zip_le32(z, 38), 0x02014B50u);
  EXPECT_EQ(zip_le32(z, 38 + 16), crc);
  EXPECT_EQ(zip_le32(z, 38 + 42), 0u);  // local header offset
  EXPECT_EQ(zip_le32(z, 89), 0x06054B50u);
  EXPECT_EQ(zip_le16(z, 89 + 10), 1u);   // entries
  EXPECT_EQ(zip_le32(z, 89 + 12), 51u);  // central directory size
  EXPECT_EQ(zip_le32(z, 89 + 16), 38u);  // central directory offset
}

TEST(ZipWriter, UnzipReadsTheFilesInOrderWithReplacedContents) {
  if (!kdtest::have_tool("unzip")) GTEST_SKIP() << "unzip not installed";
  kdtest::TempDir dir;
  ASSERT_TRUE(dir.ok());
  KD_zip_t* zip = KD_zip_create();
  std::string big(70000, '\0');
  // 70000 bytes need sizes of more than 16 bits, and the term i / 251 keeps the content from
  // repeating every 256 bytes.
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7 + i / 251);
  ASSERT_TRUE(add(zip, "capk.xml", "<old/>"));
  ASSERT_TRUE(add(zip, "emvparam.xml", big));
  // Adding a name again replaces its content but keeps its place, so the listing below still shows
  // capk.xml first, and only once.
  ASSERT_TRUE(add(zip, "capk.xml", "<capk/>"));
  std::string path = dir.file("a.zip");
  ASSERT_TRUE(kdtest::write_file(path, finish(zip)));

  std::string out;
  ASSERT_EQ(kdtest::run("unzip -p " + path + " capk.xml", &out), 0) << out;
  // run() mixes stderr into the output, so an exact match also means that unzip printed no
  // warning.
  EXPECT_EQ(out, "<capk/>");
  ASSERT_EQ(kdtest::run("unzip -p " + path + " emvparam.xml", &out), 0);
  EXPECT_TRUE(out == big);
  ASSERT_EQ(kdtest::run("unzip -Z1 " + path, &out), 0) << out;
  EXPECT_EQ(out, "capk.xml\nemvparam.xml\n");
  ASSERT_EQ(kdtest::run("unzip -tq " + path, &out), 0) << out;
}

TEST(ZipWriter, OneFileGivesWhatUnzipPrints) {
  if (!kdtest::have_tool("unzip")) GTEST_SKIP() << "unzip not installed";
  kdtest::TempDir dir;
  KD_zip_t* zip = KD_zip_create();
  ASSERT_TRUE(add(zip, "abcde", "xyz"));
  ASSERT_TRUE(kdtest::write_file(dir.file("x.zip"), finish(zip)));
  std::string out;
  ASSERT_EQ(kdtest::run("unzip -p " + dir.file("x.zip"), &out), 0) << out;
  EXPECT_EQ(out, "xyz");
}

TEST(ZipWriter, RefusedAddsLeaveTheBuilderUnchanged) {
  struct Case {
    const char* what;
    const char* name;
    const char* data;
    size_t len;
  };
  // Two dots in a row are refused anywhere in a name, even in "a..b", which is no path.
  const Case kCases[] = {
      {"empty name", "", "abc", 3},
      {"no name", nullptr, "abc", 3},
      {"no data", "f", nullptr, 3},
      {"zero length", "f", "abc", 0},
      {"path separator", "dir/f", "abc", 3},
      {"backslash", "dir\\f", "abc", 3},
      {"parent directory", "..", "abc", 3},
      {"dots in the name", "a..b", "abc", 3},
  };
  KD_zip_t* zip = KD_zip_create();
  ASSERT_TRUE(add(zip, "keep", "1"));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(KD_zip_add(zip, c.name, c.data, c.len));
  }
  EXPECT_FALSE(KD_zip_add(nullptr, "f", "abc", 3));
  std::vector<uint8_t> z = finish(zip);
  // 107 bytes in all: any refused file that had slipped in would make the archive longer.
  EXPECT_EQ(z.size(), 30u + 4 + 1 + 46 + 4 + 22);  // only "keep"
}

TEST(ZipWriter, FinishWithoutLengthOrBuilderGivesNothing) {
  // Starts as 5 to show that a failed finish sets the length to 0.
  size_t n = 5;
  EXPECT_EQ(KD_zip_finish(nullptr, &n), nullptr);
  EXPECT_EQ(n, 0u);
  KD_zip_t* zip = KD_zip_create();
  ASSERT_TRUE(add(zip, "f", "abc"));
  EXPECT_EQ(KD_zip_finish(zip, nullptr), nullptr);  // frees the builder all the same
  KD_zip_cancel(nullptr);
  // Cancelling is the way to free a builder that is not finished.
  KD_zip_cancel(KD_zip_create());
}

// An archive without files is still valid: the 22-byte end record stands alone.
TEST(ZipWriter, EmptyBuilderGivesOnlyTheEndRecord) {
  std::vector<uint8_t> z = finish(KD_zip_create());
  ASSERT_EQ(z.size(), 22u);
  EXPECT_EQ(zip_le32(z, 0), 0x06054B50u);
}

}  // namespace
