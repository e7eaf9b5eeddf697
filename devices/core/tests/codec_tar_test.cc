/*
 * Feeds the K_tar reader with USTAR blocks built here field by field, valid and damaged, and with
 * archives from the system's tar. An Entry describes one member, record() turns it into a
 * checksummed header and padded data, and archive() joins the records and adds the zero blocks
 * that mark the end. Tar owns one handle, in which records collect across load calls and are then
 * read by index. The tests also fix how many bytes a load reports as consumed, which a caller
 * needs to continue at the right place.
 */
#include "kdevices/tar.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "codec_testing.h"

namespace {

// The constructor takes name, data and type; the other fields have usable defaults that tests
// override. mode is octal text, as in the header.
struct Entry {
  Entry(std::string n, std::string d, char t = '0')
      : name(std::move(n)), data(std::move(d)), type(t) {}
  std::string name;
  std::string data;
  char type = '0';
  std::string mode = "0000644";
  std::string prefix;
  std::string user;
  std::string group;
  // Sums the header bytes as signed values, which makes a difference only for bytes from 0x80 up.
  bool signed_sum = false;
};

// Writes no terminator: the zero-filled block supplies the NUL behind a value shorter than its
// field.
void put(std::vector<uint8_t>& h, size_t at, const std::string& s) {
  std::memcpy(h.data() + at, s.data(), s.size());
}

// A USTAR header block and the data padded to whole blocks, written from the format.
std::vector<uint8_t> record(const Entry& e) {
  std::vector<uint8_t> h(512, 0);
  put(h, 0, e.name);
  put(h, 100, e.mode);
  put(h, 108, "0001750");
  put(h, 116, "0001750");
  char size[16];
  // Eleven octal digits: 600 bytes become 00000001130.
  std::snprintf(size, sizeof size, "%011llo", (unsigned long long)e.data.size());
  put(h, 124, size);
  put(h, 136, "14571433174");
  h[156] = uint8_t(e.type);
  // The explicit length keeps the NUL inside the string, and the split literal keeps the two zeros
  // from joining the octal escape before them.
  put(h, 257, std::string("ustar\0" "00", 8));
  put(h, 265, e.user);
  put(h, 297, e.group);
  put(h, 345, e.prefix);
  // Has to come after the other fields, because the sum covers the whole block. The checksum field
  // itself counts as 8 spaces.
  long sum = 0;
  for (size_t i = 0; i < 512; ++i)
    sum += (i >= 148 && i < 156) ? ' ' : (e.signed_sum ? long(int8_t(h[i])) : long(h[i]));
  char chk[8];
  // The mask keeps the value to six digits even if a signed sum is negative. Digits and NUL make
  // the 7 bytes copied, and a space fills the eighth.
  std::snprintf(chk, sizeof chk, "%06lo", sum & 0777777);
  std::memcpy(h.data() + 148, chk, 7);
  h[155] = ' ';
  h.insert(h.end(), e.data.begin(), e.data.end());
  // Rounds up to whole blocks: 512 + 600 = 1112 becomes 1536, while a member without data stays at
  // 512.
  h.resize((h.size() + 511) / 512 * 512, 0);
  return h;
}

std::vector<uint8_t> archive(const std::vector<Entry>& entries, int end_blocks = 2) {
  std::vector<uint8_t> a;
  for (const Entry& e : entries) {
    std::vector<uint8_t> r = record(e);
    a.insert(a.end(), r.begin(), r.end());
  }
  a.resize(a.size() + 512 * size_t(end_blocks), 0);
  return a;
}

struct Tar {
  K_tar_t* t = K_tar_create();
  ~Tar() { K_tar_destroy(t); }
  // An absent record and an empty one both give an empty string, so the record's presence has to
  // be checked separately.
  std::string data(size_t i) const {
    size_t n = 0;
    const uint8_t* d = K_tar_get_record_data(t, i, &n);
    return d ? std::string(reinterpret_cast<const char*>(d), n) : std::string();
  }
};

TEST(TarReader, ReadsOneRecordAndTheEndBlock) {
  Entry e{"file.bin", std::string(600, 'q')};
  e.user = "alice";
  e.group = "staff";
  e.mode = "0000751";
  std::vector<uint8_t> a = archive({e});
  Tar tar;
  // n goes in as the bytes available and comes back as the bytes consumed, here the header and 600
  // bytes padded to 1024. The next load then starts exactly at the end blocks.
  size_t n = a.size();
  ASSERT_EQ(K_tar_load_record(tar.t, a.data(), &n), K_TAR_RECORD);
  EXPECT_EQ(n, 512u + 1024u);
  EXPECT_EQ(K_tar_load_all_records(tar.t, a.data() + n, a.size() - n), K_TAR_END);
  ASSERT_EQ(K_tar_num_records(tar.t), 1u);
  EXPECT_STREQ(K_tar_get_record_name(tar.t, 0), "file.bin");
  EXPECT_EQ(K_tar_get_record_type(tar.t, 0), '0');
  EXPECT_EQ(tar.data(0), std::string(600, 'q'));
  const K_tar_perms_t* p = K_tar_get_record_perms(tar.t, 0);
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->user, "alice");
  EXPECT_STREQ(p->group, "staff");
  EXPECT_EQ(p->user_rights, 7u);
  EXPECT_EQ(p->group_rights, 5u);
  EXPECT_EQ(p->other_rights, 1u);
}

TEST(TarReader, PathsJoinPrefixAndName) {
  Entry a{"f", "1"}, b{"g", "2"}, dir{"d/", "", '5'};
  a.prefix = "dir";
  Tar tar;
  ASSERT_EQ(K_tar_load_all_records(tar.t, archive({a, b, dir}).data(), archive({a, b, dir}).size()),
            K_TAR_END);
  ASSERT_EQ(K_tar_num_records(tar.t), 3u);
  EXPECT_STREQ(K_tar_get_record_name(tar.t, 0), "dir/f");
  EXPECT_STREQ(K_tar_get_record_name(tar.t, 1), "g");
  EXPECT_STREQ(K_tar_get_record_name(tar.t, 2), "d/");
  EXPECT_EQ(K_tar_get_record_type(tar.t, 2), '5');
  // Starts nonzero to show that the call sets the length to 0 and does not just leave it.
  size_t n = 7;
  EXPECT_EQ(K_tar_get_record_data(tar.t, 2, &n), nullptr);  // empty
  EXPECT_EQ(n, 0u);
}

TEST(TarReader, CutArchivesNeedMoreDataAndKeepCompleteRecords) {
  // Record a takes blocks 0 and 1, record b blocks 2 to 4, as 700 bytes need two data blocks.
  // Without end blocks even the full 2560 bytes leave the reader asking for more.
  std::vector<uint8_t> full = archive({{"a", "first"}, {"b", std::string(700, 'b')}}, 0);
  struct Case {
    const char* what;
    size_t len;
    size_t records;
  };
  const Case kCases[] = {
      {"inside the second record's data", 512 * 3 + 100, 1},
      {"inside the second header", 512 * 2 + 200, 1},
      {"after the last record, no end block", full.size(), 2},
      {"inside the first header", 511, 0},
      {"nothing", 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Tar tar;
    EXPECT_EQ(K_tar_load_all_records(tar.t, full.data(), c.len), K_TAR_NEED_MORE);
    EXPECT_EQ(K_tar_num_records(tar.t), c.records);
  }
  Tar tar;
  size_t n = 300;
  // An incomplete record consumes nothing, so the caller can come back with the same bytes and
  // more behind them.
  EXPECT_EQ(K_tar_load_record(tar.t, full.data(), &n), K_TAR_NEED_MORE);
  EXPECT_EQ(n, 0u);
}

TEST(TarReader, RefusesBadChecksumsAndPathsOutsideTheArchive) {
  struct Case {
    const char* what;
    Entry entry;
    int result;
  };
  Entry prefixed{"x", "1"};
  prefixed.prefix = "/etc";
  // The name has two bytes above 0x7F, each worth 256 less when signed, so the two sums differ by
  // 512. The reader must accept either.
  Entry signed_sum{"caf\xc3\xa9", "1"};
  signed_sum.signed_sum = true;
  // A component of exactly two dots is refused at the start, middle or end of the path, while dots
  // within a longer name pass. The prefix is checked as well as the name.
  const Case kCases[] = {
      {"parent directory", {"../etc/passwd", "1"}, K_TAR_BAD_RECORD},
      {"parent inside the path", {"a/../../b", "1"}, K_TAR_BAD_RECORD},
      {"parent at the end", {"a/..", "1"}, K_TAR_BAD_RECORD},
      {"absolute path", {"/etc/passwd", "1"}, K_TAR_BAD_RECORD},
      {"absolute prefix", prefixed, K_TAR_BAD_RECORD},
      {"dots inside a name", {"a..b/c..", "1"}, K_TAR_RECORD},
      {"checksum summed over signed bytes", signed_sum, K_TAR_RECORD},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> a = archive({c.entry});
    Tar tar;
    size_t n = a.size();
    EXPECT_EQ(K_tar_load_record(tar.t, a.data(), &n), c.result);
    EXPECT_EQ(K_tar_num_records(tar.t), c.result == K_TAR_RECORD ? 1u : 0u);
  }

  struct Damage {
    const char* what;
    size_t at;
    uint8_t value;
  };
  // The sum for this entry is 3325, stored as 006375, so offset 150 turns the 6 into a 7. The
  // changes at 0 and 130 leave the stored sum behind, and the header no longer matches it.
  const Damage kDamage[] = {
      {"name byte changed", 0, 'X'},
      {"size byte changed", 130, '3'},
      {"checksum digit changed", 150, '7'},
      {"checksum not octal", 148, 'z'},
      {"size not octal", 124, 'x'},
  };
  for (const Damage& d : kDamage) {
    SCOPED_TRACE(d.what);
    std::vector<uint8_t> a = archive({{"ok", "data"}});
    a[d.at] = d.value;
    if (d.at == 124) {  // keep the checksum right, so that only the size field is wrong
      long sum = 0;
      for (size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : a[i];
      char chk[8];
      std::snprintf(chk, sizeof chk, "%06lo", sum);
      std::memcpy(a.data() + 148, chk, 7);
    }
    Tar tar;
    EXPECT_EQ(K_tar_load_all_records(tar.t, a.data(), a.size()), K_TAR_BAD_RECORD);
    EXPECT_EQ(K_tar_num_records(tar.t), 0u);
  }
}

TEST(TarReader, BadArgumentsAndAbsentRecords) {
  Tar tar;
  std::vector<uint8_t> a = archive({});
  size_t n = a.size();
  EXPECT_EQ(K_tar_load_record(tar.t, a.data(), nullptr), K_TAR_INVALID);
  EXPECT_EQ(K_tar_load_record(nullptr, a.data(), &n), K_TAR_INVALID);
  n = 10;
  EXPECT_EQ(K_tar_load_record(tar.t, nullptr, &n), K_TAR_INVALID);
  EXPECT_EQ(K_tar_load_all_records(nullptr, a.data(), a.size()), K_TAR_INVALID);
  EXPECT_EQ(K_tar_num_records(nullptr), 0u);
  EXPECT_EQ(K_tar_get_record_name(tar.t, 0), nullptr);
  EXPECT_EQ(K_tar_get_record_type(tar.t, 0), 0);
  EXPECT_EQ(K_tar_get_record_perms(tar.t, 0), nullptr);
  EXPECT_EQ(K_tar_get_record_data(tar.t, 0, nullptr), nullptr);
  K_tar_destroy(nullptr);
}

// Regular files of an archive by path, with their record index.
std::map<std::string, size_t> regular_files(const Tar& tar) {
  std::map<std::string, size_t> files;
  for (size_t i = 0; i < K_tar_num_records(tar.t); ++i)
    if (K_tar_get_record_type(tar.t, i) == '0') files[K_tar_get_record_name(tar.t, i)] = i;
  return files;
}

// Archives made by the system's tar: its default format with short paths, and USTAR, whose
// prefix field holds the directories of a long path.
TEST(TarReader, ReadsArchivesMadeByTar) {
  if (!kdtest::have_tool("tar")) GTEST_SKIP() << "tar not installed";
  kdtest::TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::string src = dir.file("src");
  // At 133 characters the path exceeds the 100 of the name field, so it has to be split between
  // prefix and name.
  std::string deep = "pkg/" + std::string(60, 'd') + "/" + std::string(60, 'e') + "/app.rpm";
  std::filesystem::create_directories(std::filesystem::path(src + "/" + deep).parent_path());
  std::filesystem::create_directories(src + "/sub");
  // Not a multiple of 512, so padding follows the data in the archive and must not show up in the
  // record.
  std::vector<uint8_t> bin(5000);
  std::mt19937 rng(7);
  for (auto& b : bin) b = uint8_t(rng());
  const std::string bin_text(bin.begin(), bin.end());
  ASSERT_TRUE(kdtest::write_file(src + "/manifest.txt", {'m', 'a', 'n', '\n'}));
  ASSERT_TRUE(kdtest::write_file(src + "/sub/app.rpm", bin));
  ASSERT_TRUE(kdtest::write_file(src + "/" + deep, bin));
  ASSERT_TRUE(kdtest::write_file(src + "/empty", {}));
  // Set explicitly, because the mode at creation depends on the umask.
  chmod((src + "/manifest.txt").c_str(), 0640);

  struct Case {
    const char* options;
    const char* members;
    std::vector<std::string> binaries;
  };
  const Case kCases[] = {
      {"", "manifest.txt empty sub", {"sub/app.rpm"}},
      {"--format=ustar", "manifest.txt empty sub pkg", {"sub/app.rpm", deep}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.options);
    std::string tarfile = dir.file("a.tar"), out;
    ASSERT_EQ(kdtest::run("tar " + std::string(c.options) + " -C " + src + " -cf " + tarfile +
                              " " + c.members,
                          &out),
              0)
        << out;
    std::vector<uint8_t> a = kdtest::read_file(tarfile);
    Tar tar;
    ASSERT_EQ(K_tar_load_all_records(tar.t, a.data(), a.size()), K_TAR_END);
    std::map<std::string, size_t> files = regular_files(tar);
    // Two plain files and the binaries; the directory records for sub and pkg are not counted.
    ASSERT_EQ(files.size(), 2 + c.binaries.size());
    ASSERT_TRUE(files.count("manifest.txt"));
    EXPECT_EQ(tar.data(files["manifest.txt"]), "man\n");
    const K_tar_perms_t* p = K_tar_get_record_perms(tar.t, files["manifest.txt"]);
    EXPECT_EQ(p->user_rights, 6u);
    EXPECT_EQ(p->group_rights, 4u);
    EXPECT_EQ(p->other_rights, 0u);
    // Checked first, since files[] would add a missing path with index 0 and so look at the wrong
    // record.
    ASSERT_TRUE(files.count("empty"));
    EXPECT_EQ(tar.data(files["empty"]), "");
    for (const std::string& name : c.binaries) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(files.count(name));
      // Compared inside EXPECT_TRUE so that a failure does not print 5000 binary bytes.
      EXPECT_TRUE(tar.data(files[name]) == bin_text);
    }
  }
}

}  // namespace
