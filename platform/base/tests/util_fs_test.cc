/*
 * Checks the path functions of K_fs as text and its file functions against a real scratch
 * directory. Tests built on TempDir run with that directory as the working directory, so "f" and
 * path("f") reach the same file. Tests built on ConfigEnv change HOME and XDG_CONFIG_HOME, which
 * belong to the whole process, and so must put them back. Returned text goes through take(), which
 * frees it; byte buffers from the read call are freed by the test that asked for them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "../../../tests/support/files_ports.h"
#include "kbase/fs.h"

namespace {

namespace fs = std::filesystem;

// Takes a malloc'ed text from the calls under test.
std::optional<std::string> take(char* s) {
  // Null becomes nullopt, so a refused call stays distinct from one that returned an empty text.
  if (!s) return std::nullopt;
  std::string out(s);
  std::free(s);
  return out;
}

// A fresh directory under /tmp, removed with everything in it; the test runs inside it.
class TempDir : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
    // Saved before the move: TearDown has no other record of where the process was.
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
  }
  // Moves out before tmp_ is destroyed, since members go after TearDown; the directory is then no
  // longer the working directory when it is removed.
  void TearDown() override { fs::current_path(old_cwd_); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  void write(const std::string& name, const std::string& bytes) const {
    // The unnamed stream closes at the end of the statement, so the bytes are in the file before
    // the next call looks at it.
    std::ofstream(path(name), std::ios::binary) << bytes;
  }
  // Counts direct children only: a temporary left beside a target shows up, a file inside a
  // subdirectory does not.
  size_t entries() const {
    return size_t(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }

  support::TempDir tmp_{"kbase_fs"};
  std::string dir_;
  fs::path old_cwd_;
};

TEST_F(TempDir, NormalisesByTextAndNeverClimbsAboveTheRoot) {
  struct Case {
    const char* in;
    std::string out;
  };
  const std::string parent = fs::path(dir_).parent_path().string();
  // Relative rows expect dir_ in front because SetUp made it the working directory. In
  // "/a/../../b" the first ".." removes a, the second finds nothing left to remove and is dropped,
  // and b gives "/b". Only whole "." and ".." components are special: "...", "..b" and ".c" are
  // ordinary names.
  const Case kCases[] = {
      {"/a//b/./c/../d", "/a/b/d"},
      {"/../..", "/"},
      {"/a/../../b", "/b"},
      {"/", "/"},
      {"//", "/"},
      {"/a/b/", "/a/b"},
      {"/a/.../b", "/a/.../b"},
      {"/a/..b/.c", "/a/..b/.c"},
      {"x/y", dir_ + "/x/y"},
      {"./x//y/..", dir_ + "/x"},
      {".", dir_},
      {"..", parent},
      {"../../../../../../../../..", "/"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(take(K_fs_path_norm(c.in)), c.out);
  }
  EXPECT_EQ(take(K_fs_path_norm("")), std::nullopt);
  EXPECT_EQ(take(K_fs_path_norm(nullptr)), std::nullopt);
}

TEST(Path, JoinsWithOneSlash) {
  struct Case {
    const char* a;
    const char* b;
    const char* out;
  };
  // The empty cases differ by side: an empty first part adds no slash, so "b" stays relative,
  // while an empty second part leaves "/a/" with its slash. Runs of slashes at the seam shrink to
  // one.
  constexpr Case kCases[] = {
      {"/a", "b", "/a/b"}, {"/a/", "b", "/a/b"}, {"/a", "/b", "/a/b"},    {"/", "b", "/b"},
      {"", "b", "b"},      {"/a", "", "/a/"},    {"/a//", "//b", "/a/b"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " + " + c.b);
    EXPECT_EQ(take(K_fs_path_join(c.a, c.b)), c.out);
  }
  EXPECT_EQ(take(K_fs_path_join(nullptr, "b")), std::nullopt);
}

TEST(Path, DirnameOfEachShape) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Trailing slashes go before the last component is cut, so "a/b/" gives "a" and not "a/b". A
  // name without a slash gives ".", and the root is its own parent.
  constexpr Case kCases[] = {
      {"/a/b", "/a"}, {"/a", "/"},     {"a", "."}, {"/", "/"},
      {"a/b/", "a"},  {"/a//b", "/a"}, {"", "."},  {"/etc/halvani.ini", "/etc"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(take(K_fs_path_dirname(c.in)), c.out);
  }
}

// Sets environment variables for one test and puts the old values back.
class ConfigEnv : public testing::Test {
 protected:
  void SetUp() override {
    save("HOME", &home_);
    save("XDG_CONFIG_HOME", &xdg_);
  }
  void TearDown() override {
    restore("HOME", home_);
    restore("XDG_CONFIG_HOME", xdg_);
  }
  // Null unsets the variable, which is a different case from setting it to ""; the table below has
  // both.
  static void set(const char* name, const char* value) {
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }

 private:
  // An unset variable leaves the optional empty, and restore then unsets it again. The text is
  // copied because a later setenv may invalidate the pointer from getenv.
  static void save(const char* name, std::optional<std::string>* out) {
    const char* v = std::getenv(name);
    if (v) *out = v;
  }
  static void restore(const char* name, const std::optional<std::string>& v) {
    set(name, v ? v->c_str() : nullptr);
  }
  std::optional<std::string> home_, xdg_;
};

TEST_F(ConfigEnv, UserConfdirPrefersAbsoluteXdgThenHome) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* subdir;
    const char* out;
  };
  // A relative or empty XDG value is passed over in favour of ".config" under HOME. A null and an
  // empty subdir both give the bare directory without a trailing slash. The result is normalised,
  // so "a/../b" ends as "b".
  constexpr Case kCases[] = {
      {"/tmp/cfg", "/home/u", "Halvani Tester", "/tmp/cfg/Halvani Tester"},
      {"/tmp/cfg//", "/home/u", "Halvani", "/tmp/cfg/Halvani"},
      {"relative/cfg", "/home/u", "Halvani", "/home/u/.config/Halvani"},  // must be absolute
      {"", "/home/u", "Halvani", "/home/u/.config/Halvani"},
      {nullptr, "/home/u/", nullptr, "/home/u/.config"},
      {nullptr, "/home/u", "", "/home/u/.config"},
      {nullptr, "/home/u", "a/../b", "/home/u/.config/b"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.out);
    set("XDG_CONFIG_HOME", c.xdg);
    set("HOME", c.home);
    EXPECT_EQ(take(K_fs_path_user_confdir(c.subdir)), c.out);
  }
}

TEST_F(ConfigEnv, UserConfdirWithoutHomeUsesTheAccount) {
  set("XDG_CONFIG_HOME", nullptr);
  set("HOME", nullptr);
  std::optional<std::string> dir = take(K_fs_path_user_confdir("Halvani"));
  ASSERT_TRUE(dir.has_value());
  // Only the shape is checked, as the home directory depends on the account that runs the test.
  EXPECT_EQ(dir->front(), '/');
  EXPECT_TRUE(dir->ends_with("/.config/Halvani")) << *dir;
}

TEST_F(TempDir, MkdirsCreatesParentsAndAcceptsExisting) {
  EXPECT_EQ(K_fs_mkdirs("a/b/c", 0750), K_FS_OK);
  EXPECT_TRUE(fs::is_directory(path("a/b/c")));
  // The same directory again, now by absolute path: finding it already there counts as success.
  EXPECT_EQ(K_fs_mkdirs(path("a/b/c").c_str(), 0750), K_FS_OK);
  // Normalises to a/b/d, so just d is new here.
  EXPECT_EQ(K_fs_mkdirs(path("a//b/../b/d/").c_str(), 0750), K_FS_OK);
  EXPECT_TRUE(fs::is_directory(path("a/b/d")));
  EXPECT_EQ(K_fs_mkdirs("/", 0750), K_FS_OK);
}

TEST_F(TempDir, MkdirsRefusesAFileInTheWay) {
  write("f", "x");
  EXPECT_EQ(K_fs_mkdirs("f", 0750), K_FS_ERR_EXISTS);
  // A file in the middle of the path gives the same error as one at its end, not "not found".
  EXPECT_EQ(K_fs_mkdirs("f/sub", 0750), K_FS_ERR_EXISTS);
  EXPECT_EQ(K_fs_mkdirs("", 0750), K_FS_ERR_INVALID);
  EXPECT_EQ(K_fs_mkdirs(nullptr, 0750), K_FS_ERR_INVALID);
}

TEST_F(TempDir, ExistsFollowsThePath) {
  write("f", "");
  EXPECT_TRUE(K_fs_exists(path("f").c_str()));
  EXPECT_TRUE(K_fs_exists(dir_.c_str()));
  EXPECT_FALSE(K_fs_exists(path("missing").c_str()));
  // f is a regular file, so nothing can lie below it; the answer is a plain false.
  EXPECT_FALSE(K_fs_exists(path("f/below").c_str()));
  EXPECT_FALSE(K_fs_exists(""));
  EXPECT_FALSE(K_fs_exists(nullptr));
}

TEST_F(TempDir, ReadsWholeFilesWithinTheLimit) {
  struct Case {
    const char* name;
    std::string bytes;
    size_t limit;
    int result;
  };
  // The limit is inclusive: ten bytes pass with a limit of 10 and fail with 9. An empty file
  // passes even with a limit of 0, and still yields a buffer that has to be freed.
  const Case kCases[] = {
      {"binary", std::string("abc\0def", 7), 7, K_FS_OK},
      {"at_limit", std::string(10, 'x'), 10, K_FS_OK},
      {"one_over", std::string(10, 'x'), 9, K_FS_ERR_TOO_LARGE},
      {"empty", "", 0, K_FS_OK},
      {"big", std::string(200000, 'b'), 4194304, K_FS_OK},  // several reads
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    write(c.name, c.bytes);
    // Both outputs start with junk, so the failing row proves that the call resets them to null
    // and 0 itself.
    uint8_t* out = reinterpret_cast<uint8_t*>(1);
    size_t len = 99;
    ASSERT_EQ(K_fs_file_read_bytes(c.name, c.limit, &out, &len), c.result);
    if (c.result != K_FS_OK) {
      EXPECT_EQ(out, nullptr);
      EXPECT_EQ(len, 0u);
      continue;
    }
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len), c.bytes);
    // One zero byte follows the content and is not counted in len, so text files can be used as C
    // strings.
    EXPECT_EQ(out[len], 0);
    std::free(out);
  }
}

TEST_F(TempDir, ReadReportsWhyItFailed) {
  struct Case {
    std::string path;
    int result;
  };
  write("f", "x");
  fs::create_directory(path("d"));
  // A missing file, a missing parent and a parent that is a regular file all report "not found"; a
  // directory exists but cannot be read, which is an I/O error.
  const Case kCases[] = {
      {path("missing"), K_FS_ERR_NOT_FOUND},
      {path("nodir/file"), K_FS_ERR_NOT_FOUND},
      {path("f/below"), K_FS_ERR_NOT_FOUND},
      {path("d"), K_FS_ERR_IO},
      {"/dev/zero", K_FS_ERR_TOO_LARGE},  // no size to check up front: the read stops at the cap
      {"", K_FS_ERR_INVALID},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    uint8_t* out = nullptr;
    size_t len = 0;
    EXPECT_EQ(K_fs_file_read_bytes(c.path.c_str(), 4096, &out, &len), c.result);
    EXPECT_EQ(out, nullptr);
  }
  uint8_t* out = nullptr;
  // The length pointer is required, even for a file that could be read.
  EXPECT_EQ(K_fs_file_read_bytes(path("f").c_str(), 10, &out, nullptr), K_FS_ERR_INVALID);
  EXPECT_EQ(out, nullptr);
}

// Opening a FIFO for reading normally blocks until a writer comes, so a plain blocking open would
// hang this test. Without a writer the read ends at once, which counts as an empty file.
TEST_F(TempDir, ReadOfFifoWithoutWriterDoesNotHang) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  uint8_t* out = nullptr;
  size_t len = 1;
  EXPECT_EQ(K_fs_file_read_bytes(path("fifo").c_str(), 10, &out, &len), K_FS_OK);
  EXPECT_EQ(len, 0u);
  std::free(out);
}

TEST_F(TempDir, AtomicWriteReplacesWithExactModeAndLeavesNoTemporary) {
  write("conf.ini", "old");
  const std::string target = path("conf.ini");
  // The length is given because the text holds a zero byte: 3 + 1 + 7 = 11.
  const std::string bytes("new\0content", 11);
  ASSERT_EQ(K_fs_file_write_atomic(target.c_str(), bytes.data(), bytes.size(), 0640), K_FS_OK);
  uint8_t* out = nullptr;
  size_t len = 0;
  ASSERT_EQ(K_fs_file_read_bytes(target.c_str(), 100, &out, &len), K_FS_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len), bytes);
  std::free(out);
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mode must be exactly the one asked for, whatever the umask: a umask of 077 applied to 0640
  // would leave 0600.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(entries(), 1u);
  // Null data is accepted when the size is 0; with a size of 1 it is refused, as the next test
  // shows.
  EXPECT_EQ(K_fs_file_write_atomic(path("empty").c_str(), nullptr, 0, 0600), K_FS_OK);
  EXPECT_EQ(fs::file_size(path("empty")), 0u);
}

TEST_F(TempDir, FailedAtomicWriteKeepsTheOldFileAndNoTemporary) {
  fs::create_directory(path("d"));
  // Makes d non-empty, so a rename could not replace it either.
  write("d/keep", "x");
  EXPECT_EQ(K_fs_file_write_atomic(path("nodir/f").c_str(), "x", 1, 0600), K_FS_ERR_NOT_FOUND);
  EXPECT_NE(K_fs_file_write_atomic(path("d").c_str(), "x", 1, 0600), K_FS_OK);  // a directory
  EXPECT_TRUE(fs::is_directory(path("d")));
  // The one entry is d itself; d/keep lies a level deeper and is not counted.
  EXPECT_EQ(entries(), 1u);
  EXPECT_EQ(K_fs_file_write_atomic("", "x", 1, 0600), K_FS_ERR_INVALID);
  EXPECT_EQ(K_fs_file_write_atomic(path("f").c_str(), nullptr, 1, 0600), K_FS_ERR_INVALID);
}

}  // namespace
