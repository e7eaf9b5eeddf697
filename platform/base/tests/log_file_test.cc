/*
 * Runs a real logger against file, memory-buffer and console outputs and compares the exact text
 * that arrives. The fixture registers four tags, switches the time stamp off and hands the logger
 * a clock that reads a fixture member, so tests decide both the text and the time. A test adds
 * outputs through the helpers, logs, and then looks at the result: files are read after a flush,
 * buffers straight after the logging call. Loop tests that log remove their output before the next
 * case, so cases do not see one another's lines.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../../tests/support/files_ports.h"
#include "kbase/log.h"

namespace {

namespace fs = std::filesystem;

// Tags are single bits, so an output's mask is an OR of them: kInfo | kError is 0x5. The mask ~0u
// also takes bits that were never registered.
constexpr uint32_t kError = 0x1;
constexpr uint32_t kWarn = 0x2;
constexpr uint32_t kInfo = 0x4;
constexpr uint32_t kDebug = 0x8;

// Takes ownership of a string the logger allocated, and frees it after copying. Null becomes
// "<null>", so a refused call cannot pass for an empty buffer, which gives "".
std::string take(char* s) {
  if (!s) return "<null>";
  std::string out(s);
  free(s);
  return out;
}

// "INFO: line-NN\n" for each n in [from, to).
std::string info_lines(int from, int to) {
  std::string out;
  char buf[32];
  for (int i = from; i < to; ++i) {
    snprintf(buf, sizeof buf, "INFO: line-%02d\n", i);
    out += buf;
  }
  return out;
}

// A logger on a clock the test moves, in a fresh directory that is removed afterwards. Lines
// carry no time unless a test sets a format, so expected text is plain.
class LogFixture : public testing::Test {
 protected:
  // The last argument of K_log_add_tag is the syslog severity. The clock gets this fixture as its
  // argument, so a change to now_ms_ shows in the next line logged.
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
    log_ = K_log_create();
    ASSERT_NE(log_, nullptr);
    ASSERT_EQ(K_log_add_tag(log_, kError, "ERROR", 3), 0);
    ASSERT_EQ(K_log_add_tag(log_, kWarn, "WARN", 4), 0);
    ASSERT_EQ(K_log_add_tag(log_, kInfo, "INFO", 6), 0);
    ASSERT_EQ(K_log_add_tag(log_, kDebug, "DEBUG", 7), 0);
    ASSERT_EQ(K_log_set_time_format(log_, ""), 0);
    K_log_set_clock(log_, &LogFixture::clock, this);
  }
  // Also runs when SetUp stopped early and log_ is still null, which K_log_destroy accepts. The
  // logger goes before tmp_ does, so its files are finished with before the directory is deleted.
  void TearDown() override { K_log_destroy(log_, -1); }

  // Static because the logger takes a plain function pointer. The age test moves now_ms_ between
  // calls without a flush, so a line's time has to be taken inside K_log and not when the line
  // reaches the file.
  static int64_t clock(void* arg) { return static_cast<LogFixture*>(arg)->now_ms_; }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // "<missing>" keeps a file that is absent apart from one that is there but empty.
  std::string read(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    if (!in) return "<missing>";
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The temporary stream is closed at the end of the statement, so the bytes are in the file
  // before a logger opens it.
  void write(const std::string& name, const std::string& bytes) const {
    std::ofstream(path(name), std::ios::binary) << bytes;
  }
  bool exists(const std::string& name) const { return fs::exists(path(name)); }

  // The 0 after the tags leaves the queue size at its default; a test that needs a small queue
  // fills the options itself. EXPECT is used because ASSERT cannot return from a function that has
  // a result.
  K_log_output_t* add_file(const K_log_file_opts_t& f, uint32_t tags = ~0u) {
    K_log_output_opts_t o{tags, 0, nullptr, nullptr};
    char err[256];
    K_log_output_t* out = K_log_add_file(log_, &o, &f, err, sizeof err);
    EXPECT_NE(out, nullptr) << err;
    return out;
  }
  // A limit of 0 switches that limit off, but one of the two must be set or the buffer is refused.
  K_log_output_t* add_buffer(uint32_t tags, size_t max_bytes, size_t max_lines,
                             K_log_filter_fn filter = nullptr, void* arg = nullptr) {
    K_log_output_opts_t o{tags, 0, filter, arg};
    char err[256];
    K_log_output_t* out = K_log_add_buffer(log_, &o, max_bytes, max_lines, err, sizeof err);
    EXPECT_NE(out, nullptr) << err;
    return out;
  }
  // Produces the text that info_lines(from, to) predicts, so the same range can be used for both.
  void log_lines(int from, int to) {
    for (int i = from; i < to; ++i) K_log(log_, kInfo, "line-%02d", i);
  }
  void flush() { ASSERT_TRUE(K_log_flush(log_, -1)); }

  support::TempDir tmp_{"kbase_log"};
  std::string dir_;
  K_log_t* log_ = nullptr;
  // Milliseconds since the epoch, while rotate_age_sec is in seconds; the age test multiplies by
  // 1000 for that reason.
  int64_t now_ms_ = 1700000000000;
};

// ---- Rotation ----

struct SizeCase {
  // Doubles as the file name, so it has to differ between cases or one case would append to the
  // file of another.
  const char* name;
  uint64_t limit;
  unsigned keep;
  // Contents of the live file and of name.1, name.2, ... ; the first missing one ends the list.
  std::vector<std::string> files;
};

// A file is rotated before a line that would take it past the limit, not after. At 42 bytes the
// third line ends exactly on the limit and stays; at 41 only two lines fit, so the last files hold
// 18-19 and 16-17.
TEST_F(LogFixture, FileRotatesAtSizeLimitKeepingSetNumber) {
  // Lines are 14 bytes; a limit of 42 to 55 bytes fits three, so 20 lines make seven files of
  // 0-2, 3-5, ..., 15-17, 18-19.
  const SizeCase cases[] = {
      {"keep0", 50, 0, {info_lines(18, 20)}},
      {"keep1", 50, 1, {info_lines(18, 20), info_lines(15, 18)}},
      {"three lines exactly at the limit", 42, 1, {info_lines(18, 20), info_lines(15, 18)}},
      {"one byte short of three lines", 41, 1, {info_lines(18, 20), info_lines(16, 18)}},
      {"keep3",
       50,
       3,
       {info_lines(18, 20), info_lines(15, 18), info_lines(12, 15), info_lines(9, 12)}},
      {"keep9",
       55,
       9,
       {info_lines(18, 20), info_lines(15, 18), info_lines(12, 15), info_lines(9, 12),
        info_lines(6, 9), info_lines(3, 6), info_lines(0, 3)}},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = std::string(c.name) + ".log";
    K_log_file_opts_t f{};
    std::string p = path(base);
    f.path = p.c_str();
    f.rotate_size = c.limit;
    f.keep = c.keep;
    K_log_output_t* out = add_file(f);
    log_lines(0, 20);
    flush();
    for (size_t i = 0; i < c.files.size(); ++i) {
      std::string name = i == 0 ? base : base + "." + std::to_string(i);
      EXPECT_EQ(read(name), c.files[i]) << name;
    }
    // The next number must not exist. With keep 0 that is name.1, so old files are deleted
    // outright; with keep 9 just six rotations took place, so name.7 was never made.
    EXPECT_FALSE(exists(base + "." + std::to_string(c.files.size())));
    EXPECT_EQ(K_log_output_dropped(out), 0u);
    // Without this the output would go on taking the lines of the following cases.
    K_log_output_remove(log_, out, -1);
  }
}

// The long line is 6 + 40 + 1 = 47 bytes against a limit of 20. It is neither split nor dropped:
// the file is rotated before it and again before "b", which gives two rotated files and no third.
TEST_F(LogFixture, LineLongerThanLimitGetsAFileOfItsOwn) {
  K_log_file_opts_t f{};
  std::string p = path("big.log");
  f.path = p.c_str();
  f.rotate_size = 20;
  f.keep = 5;
  add_file(f);
  const std::string big(40, 'x');
  K_log(log_, kInfo, "a");
  K_log(log_, kInfo, "%s", big.c_str());
  K_log(log_, kInfo, "b");
  flush();
  EXPECT_EQ(read("big.log"), "INFO: b\n");
  EXPECT_EQ(read("big.log.1"), "INFO: " + big + "\n");
  EXPECT_EQ(read("big.log.2"), "INFO: a\n");
  EXPECT_FALSE(exists("big.log.3"));
}

TEST_F(LogFixture, FileLineLongerThanTheQueueIsDroppedAndCounted) {
  K_log_file_opts_t f{};
  const std::string p = path("q.log");
  f.path = p.c_str();
  // The second field caps the queue at 32 bytes.
  K_log_output_opts_t o{~0u, 32, nullptr, nullptr};
  K_log_output_t* out = K_log_add_file(log_, &o, &f, nullptr, 0);
  ASSERT_NE(out, nullptr);
  K_log(log_, kInfo, "line-%02d", 1);  // "INFO: line-01\n": 14 bytes
  // Empties the queue first. If these 14 bytes were still waiting, the 32-byte line would not fit
  // either and the count of drops would depend on timing.
  flush();
  K_log(log_, kInfo, "%s", std::string(26, 'x').c_str());  // 33 bytes: never fits
  K_log(log_, kInfo, "%s", std::string(25, 'y').c_str());  // 32 bytes: fits exactly
  flush();
  K_log(log_, kInfo, "line-%02d", 2);
  flush();
  EXPECT_EQ(read("q.log"), "INFO: line-01\nINFO: " + std::string(25, 'y') + "\nINFO: line-02\n");
  EXPECT_EQ(K_log_output_dropped(out), 1u);
}

// The limit is inclusive: at 172800000 ms minus one the line still joins the old file, at exactly
// 172800000 ms it starts a new one. Age then counts from the new file's start, so a line one day
// later does not rotate again.
TEST_F(LogFixture, FileRotatesByAgeOnTheLoggersClock) {
  K_log_file_opts_t f{};
  std::string p = path("age.log");
  f.path = p.c_str();
  f.rotate_age_sec = 2 * 86400;
  f.keep = 10;
  add_file(f);
  const int64_t start = now_ms_;
  K_log(log_, kInfo, "first");
  now_ms_ = start + 2 * 86400 * 1000 - 1;
  K_log(log_, kInfo, "still young");
  now_ms_ = start + 2 * 86400 * 1000;
  K_log(log_, kInfo, "after two days");
  now_ms_ += 86400 * 1000;
  K_log(log_, kInfo, "one day into the new file");
  flush();
  EXPECT_EQ(read("age.log.1"), "INFO: first\nINFO: still young\n");
  EXPECT_EQ(read("age.log"), "INFO: after two days\nINFO: one day into the new file\n");
  EXPECT_FALSE(exists("age.log.2"));
}

// Both outputs take the one "new" line. The used file is moved aside although no size or age limit
// is set; the empty one is kept, as moving it would use up an archive number for nothing.
TEST_F(LogFixture, RotateAtStartMovesOnlyANonEmptyFile) {
  write("used.log", "old line\n");
  write("empty.log", "");
  for (const char* name : {"used.log", "empty.log"}) {
    K_log_file_opts_t f{};
    std::string p = path(name);
    f.path = p.c_str();
    f.keep = 3;
    f.rotate_at_start = true;
    add_file(f);
  }
  K_log(log_, kInfo, "new");
  flush();
  EXPECT_EQ(read("used.log.1"), "old line\n");
  EXPECT_EQ(read("used.log"), "INFO: new\n");
  EXPECT_FALSE(exists("empty.log.1"));
  EXPECT_EQ(read("empty.log"), "INFO: new\n");
}

// The file starts at 41 bytes. If the output counted from zero instead, both lines together would
// be 28 bytes, under the limit of 60, and app.log.1 would not appear.
TEST_F(LogFixture, ExistingFileIsAppendedToAndCountsTowardsTheLimit) {
  write("app.log", std::string(40, 'o') + "\n");
  K_log_file_opts_t f{};
  std::string p = path("app.log");
  f.path = p.c_str();
  f.rotate_size = 60;
  f.keep = 2;
  add_file(f);
  K_log(log_, kInfo, "line-01");  // 41 + 14 = 55: fits
  K_log(log_, kInfo, "line-02");  // 69 would not
  flush();
  EXPECT_EQ(read("app.log.1"), std::string(40, 'o') + "\n" + "INFO: line-01\n");
  EXPECT_EQ(read("app.log"), "INFO: line-02\n");
}

TEST_F(LogFixture, ArchiveCommandRunsOnEachRotatedFileAndArchivesShift) {
  // A path with a blank and a quote: the command must get it as one argument.
  const std::string base = "my log's.txt";
  K_log_file_opts_t f{};
  std::string p = path(base);
  f.path = p.c_str();
  f.rotate_size = 30;  // two lines per file
  f.keep = 2;
  // The path of the rotated file is added after the command, so the closing "arc" calls the shell
  // function with it as $1. The function renames name.1 to name.1.arc.
  f.archive_cmd = "arc() { mv \"$1\" \"$1.arc\"; }; arc";
  // Tells the rotation what the command leaves behind. The next shift must move name.1.arc to
  // name.2.arc, since name.1 itself is gone by then.
  f.archive_ext = ".arc";
  add_file(f);
  log_lines(0, 8);  // files 0-1, 2-3, 4-5, 6-7
  flush();
  EXPECT_EQ(read(base), info_lines(6, 8));
  EXPECT_EQ(read(base + ".1.arc"), info_lines(4, 6));
  EXPECT_EQ(read(base + ".2.arc"), info_lines(2, 4));
  EXPECT_FALSE(exists(base + ".3.arc"));
  EXPECT_FALSE(exists(base + ".1"));
  EXPECT_FALSE(exists(base + ".2"));
}

// A rename does not affect a descriptor that is already open, so without the reopen "after" would
// follow the file into moved.log. The flush before the rename makes sure "before" is written while
// the old file is still the open one.
TEST_F(LogFixture, ReopenFollowsThePathAfterTheFileWasMoved) {
  K_log_file_opts_t f{};
  std::string p = path("re.log");
  f.path = p.c_str();
  K_log_output_t* out = add_file(f);
  K_log(log_, kInfo, "before");
  flush();
  fs::rename(path("re.log"), path("moved.log"));
  K_log_file_reopen(out);
  K_log(log_, kInfo, "after");
  flush();
  EXPECT_EQ(read("moved.log"), "INFO: before\n");
  EXPECT_EQ(read("re.log"), "INFO: after\n");
}

TEST_F(LogFixture, EmergencyTextReachesTheLiveFileAtOnceAfterRotation) {
  K_log_file_opts_t f{};
  std::string p = path("em.log");
  f.path = p.c_str();
  f.rotate_size = 20;
  f.keep = 1;
  add_file(f);
  K_log(log_, kInfo, "line-01");
  K_log(log_, kInfo, "line-02");  // rotates
  // Waits until the rotation is done, so the emergency call has to find the new file and not the
  // one renamed to em.log.1.
  flush();
  // The text goes out without a tag, and a newline is added to it.
  K_log_emergency(log_, "crash!");
  // No flush: the text is written by the call itself.
  EXPECT_EQ(read("em.log"), "INFO: line-02\ncrash!\n");
  EXPECT_EQ(read("em.log.1"), "INFO: line-01\n");
}

struct BadFileCase {
  const char* name;
  const char* path;
  int64_t age;
};

// Each case must return null and give a reason. Starting err with "untouched" shows that the call
// wrote to it, and the second check rules out that it was merely cleared.
TEST_F(LogFixture, FileThatCannotBeOpenedIsRefusedWithAReason) {
  const std::string missing_dir = path("no/such/dir.log");
  const BadFileCase cases[] = {
      {"null path", nullptr, 0},
      {"empty path", "", 0},
      {"missing directory", missing_dir.c_str(), 0},
      {"negative age", "/tmp/x.log", -1},
  };
  for (const BadFileCase& c : cases) {
    SCOPED_TRACE(c.name);
    K_log_file_opts_t f{};
    f.path = c.path;
    f.rotate_age_sec = c.age;
    char err[256] = "untouched";
    EXPECT_EQ(K_log_add_file(log_, nullptr, &f, err, sizeof err), nullptr);
    EXPECT_NE(std::string(err), "untouched");
    EXPECT_NE(err[0], '\0');
  }
}

// ---- Tags, filters and the line layout ----

struct DeviceFilter {
  uint64_t device;
};

// Returning true lets the line through. K_log gives a line id 0, so such lines match neither of
// the devices used below.
bool only_device(const K_log_line_t* line, void* arg) {
  return line->id == static_cast<DeviceFilter*>(arg)->device;
}

// A line must pass both the mask and the filter. "a error" reaches two outputs; "a debug" reaches
// none, because a_info lacks the tag and b_all refuses the device. "no id" is refused by the mask
// of the first output and by both filters. An output with mask 0 stays empty yet still returns a
// string.
TEST_F(LogFixture, EachOutputGetsOnlyItsTagsAndWhatItsFilterPasses) {
  DeviceFilter dev_a{0xa}, dev_b{0xb};
  K_log_output_t* errors_only = add_buffer(kError, 0, 100);
  K_log_output_t* a_info = add_buffer(kInfo | kError, 0, 100, only_device, &dev_a);
  K_log_output_t* b_all = add_buffer(~0u, 0, 100, only_device, &dev_b);
  K_log_output_t* none = add_buffer(0, 0, 100);

  K_log_id(log_, kInfo, 0xa, 0, "a info");
  K_log_id(log_, kError, 0xa, 0, "a error");
  K_log_id(log_, kDebug, 0xa, 0, "a debug");
  K_log_id(log_, kWarn, 0xb, 0, "b warn");
  K_log_id(log_, kError, 0xc, 0, "c error");
  K_log(log_, kInfo, "no id");

  EXPECT_EQ(take(K_log_buffer_get(errors_only, false)), "ERROR: a error\nERROR: c error\n");
  EXPECT_EQ(take(K_log_buffer_get(a_info, false)), "INFO: a info\nERROR: a error\n");
  EXPECT_EQ(take(K_log_buffer_get(b_all, false)), "WARN: b warn\n");
  EXPECT_EQ(take(K_log_buffer_get(none, false)), "");
}

// The answer follows the outputs attached at that moment: false with none, true for the two tags
// of the buffer, and false again once it is removed.
TEST_F(LogFixture, EnabledFollowsTheOutputsTags) {
  EXPECT_FALSE(K_log_enabled(log_, kInfo));
  K_log_output_t* out = add_buffer(kInfo | kWarn, 0, 10);
  EXPECT_TRUE(K_log_enabled(log_, kInfo));
  EXPECT_TRUE(K_log_enabled(log_, kWarn));
  EXPECT_FALSE(K_log_enabled(log_, kDebug));
  K_log_output_remove(log_, out, -1);
  EXPECT_FALSE(K_log_enabled(log_, kInfo));
}

struct PrefixCalls {
  int calls = 0;
  // A shallow copy: its numbers may be read after the call, its tag_name pointer may not.
  K_log_line_t last{};
  std::string last_tag_name;  // the line's own pointer lives only during the call
};

// Writes " [KIND ID 0x<id>]: " or " [KIND]: ", as an application prefix would.
size_t kind_prefix(char* buf, size_t len, const K_log_line_t* line, void* arg) {
  auto* p = static_cast<PrefixCalls*>(arg);
  ++p->calls;
  p->last = *line;
  p->last_tag_name = line->tag_name;
  const char* kind = line->id_kind == 7 ? "TRAN" : "SYS";
  if (line->id) {
    // Returns what snprintf wanted to write, which can be more than len; the logger has to cut it
    // to the buffer itself.
    return size_t(snprintf(buf, len, " [%sID 0x%llx]: ", kind, (unsigned long long)line->id));
  }
  return size_t(snprintf(buf, len, " [%s]: ", kind));
}

// Reports 1000 characters whatever the buffer holds. The layout test expects 255 of them in the
// line, so the result must not be taken as the number of bytes written.
size_t huge_prefix(char* buf, size_t len, const K_log_line_t*, void*) {
  std::string s(1000, 'p');
  return size_t(snprintf(buf, len, "%s", s.c_str()));
}

// Without a prefix function the tag is followed by ": ". With one, its text takes that place,
// including the blank before the bracket. The time and a blank come first once a format is set.
TEST_F(LogFixture, LineIsTimeTagPrefixText) {
  K_log_output_t* out = add_buffer(~0u, 0, 100);
  PrefixCalls calls;
  now_ms_ = 1700000007123;  // 27 seconds past the minute in every whole-minute zone

  K_log(log_, kInfo, "plain %d", 1);
  K_log_set_prefix(log_, kind_prefix, &calls);
  K_log_id(log_, kWarn, 0x1f, 7, "txn %s", "x");
  K_log_id(log_, kInfo, 0, 1, "system");
  ASSERT_EQ(K_log_set_time_format(log_, "%S"), 0);
  // Ready text is not read as a format, so "%s" without an argument stays as it is.
  K_log_text(log_, kError, 0, 1, "100% ready %s");
  // A tag with no registered name is shown as its hex value.
  K_log(log_, 0x100, "unregistered");
  K_log_set_prefix(log_, huge_prefix, nullptr);
  K_log(log_, kInfo, "cut");

  EXPECT_EQ(take(K_log_buffer_get(out, false)),
            "INFO: plain 1\n"
            "WARN [TRANID 0x1f]: txn x\n"
            "INFO [SYS]: system\n"
            "27 ERROR [SYS]: 100% ready %s\n"
            "27 0x100 [SYS]: unregistered\n"
            "27 INFO" +
                std::string(255, 'p') + "cut\n");
  // "plain" came before the function was set and "cut" went through huge_prefix, which leaves four
  // calls. The last of them is the unregistered tag, as the checks below confirm.
  EXPECT_EQ(calls.calls, 4);
  EXPECT_EQ(calls.last.time_ms, 1700000007123);
  EXPECT_EQ(calls.last_tag_name, "0x100");
  EXPECT_EQ(calls.last.tag, 0x100u);
}

// Conversions with and without length modifiers, at the ends of their ranges, and formats with
// flags, widths and precisions, which take the C library's path.
TEST_F(LogFixture, FormattedTextIsPrintfsAtTheEndsOfEveryRange) {
  K_log_output_t* out = add_buffer(~0u, 0, 100);
  const char* none = nullptr;
  K_log(log_, kInfo, "%d %i %d %u", INT_MIN, INT_MAX, 0, UINT_MAX);
  K_log(log_, kInfo, "%ld %lu %lld %llu", LONG_MIN, ULONG_MAX, LLONG_MIN, ULLONG_MAX);
  K_log(log_, kInfo, "%zu %zd %x %X %llx %llX", SIZE_MAX, ssize_t(-5), 0u, 0xabcdefu,
        0x0123456789abcdefULL, 0xfedcba9876543210ULL);
  // Out of the modifiers' ranges on purpose: cut down as printf cuts them.
#ifdef __clang__
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat"
#endif
  // The values wrap to the width of the modifier: 200 - 256 = -56, 300 - 256 = 44, 70000 - 65536 =
  // 4464, and 0x12345 keeps its low 16 bits, 0x2345.
  K_log(log_, kInfo, "%hhd %hhu %hd %hu %hx", 200, 300, 70000, 70000, 0x12345);
#ifdef __clang__
#pragma clang diagnostic pop
#endif
  K_log(log_, kInfo, "[%s] [%s] [%c%c] 100%% %%s", "text", none, 'o', 'k');
  // The "(nil)" expected for %p, like "(null)" for a null %s, is the spelling of glibc.
  K_log(log_, kInfo, "%5d|%-4s|%.2f|%08.3f|%#x|%+d|%p", 42, "ab", 3.14159, -2.5, 255u, 7,
        static_cast<void*>(nullptr));
  // A text of 604 characters has to arrive whole.
  K_log(log_, kInfo, "%s%s", std::string(600, 'l').c_str(), "-end");
  K_log(log_, kInfo, "no directive at all");
  EXPECT_EQ(take(K_log_buffer_get(out, false)),
            "INFO: -2147483648 2147483647 0 4294967295\n"
            "INFO: -9223372036854775808 18446744073709551615 -9223372036854775808 "
            "18446744073709551615\n"
            "INFO: 18446744073709551615 -5 0 ABCDEF 123456789abcdef FEDCBA9876543210\n"
            "INFO: -56 44 4464 4464 2345\n"
            "INFO: [text] [(null)] [ok] 100% %s\n"
            "INFO:    42|ab  |3.14|-002.500|0xff|+7|(nil)\n"
            "INFO: " + std::string(600, 'l') + "-end\n"
            "INFO: no directive at all\n");
}

// The prefix function runs when a line is built, so its call count shows whether that work was
// done. Both refusals, by mask and by filter, must come before it; an expensive line nobody takes
// then costs little.
TEST_F(LogFixture, NoFormattingWhenNoOutputTakesTheLine) {
  DeviceFilter dev{1};
  add_buffer(kError, 0, 10);
  add_buffer(kInfo, 0, 10, only_device, &dev);
  PrefixCalls calls;
  K_log_set_prefix(log_, kind_prefix, &calls);
  K_log(log_, kDebug, "no output takes DEBUG");
  K_log_id(log_, kInfo, 2, 0, "the filter refuses device 2");
  EXPECT_EQ(calls.calls, 0);
  K_log_id(log_, kInfo, 1, 0, "device 1");
  EXPECT_EQ(calls.calls, 1);
}

// 0 and 0x3 are refused because they do not have exactly one bit set, while the top bit is fine.
// Severities run from 0 to 7, so 8 and -1 are refused.
TEST_F(LogFixture, TagsAreSingleBitsWithASyslogSeverity) {
  struct {
    uint32_t tag;
    int severity;
    int result;
  } const cases[] = {{0x10, 6, 0}, {0x80000000u, 0, 0}, {0, 6, -1},
                     {0x3, 6, -1}, {0x20, 8, -1},       {0x20, -1, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(K_log_add_tag(log_, c.tag, "T", c.severity), c.result);
  }
  // Adding a known tag again succeeds and replaces its name.
  ASSERT_EQ(K_log_add_tag(log_, kInfo, "NOTICE", 5), 0);
  EXPECT_STREQ(K_log_tag_name(log_, kInfo), "NOTICE");
  EXPECT_EQ(K_log_tag_name(log_, 0x40), nullptr);
  // Overlong names and time formats are refused, not shortened.
  EXPECT_EQ(K_log_add_tag(log_, 0x40, std::string(64, 'n').c_str(), 6), -1);
  EXPECT_EQ(K_log_set_time_format(log_, std::string(128, 'x').c_str()), -1);
}

// ---- Memory buffer ----

TEST_F(LogFixture, BufferKeepsTheLatestLinesWithinBothLimits) {
  // The oldest lines go first, and whichever limit is reached sooner decides. 100 bytes would hold
  // seven lines, but the line limit of 2 binds; 42 bytes hold exactly three, though five are
  // allowed. Kept and dropped lines add up to the ten logged.
  struct {
    const char* name;
    size_t max_bytes, max_lines;
    std::string kept;
    uint64_t dropped;
  } const cases[] = {
      {"lines", 0, 3, info_lines(7, 10), 7},
      {"bytes", 30, 0, info_lines(8, 10), 8},  // 14-byte lines: two fit in 30
      {"both, lines bind", 100, 2, info_lines(8, 10), 8},
      {"both, bytes bind", 42, 5, info_lines(7, 10), 7},
      {"room for all", 1000, 100, info_lines(0, 10), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    K_log_output_t* out = add_buffer(kInfo, c.max_bytes, c.max_lines);
    log_lines(0, 10);
    EXPECT_EQ(take(K_log_buffer_get(out, false)), c.kept);
    // For a buffer the count covers lines pushed out after they were stored; for a file it covered
    // a line that never got into the queue.
    EXPECT_EQ(K_log_output_dropped(out), c.dropped);
    K_log_output_remove(log_, out, -1);
  }
}

TEST_F(LogFixture, BufferReadClearAndLineLargerThanTheBuffer) {
  K_log_output_t* out = add_buffer(kInfo, 20, 0);
  K_log(log_, kInfo, "one");
  // With true the buffer is emptied as it is read, so the next read gives "".
  EXPECT_EQ(take(K_log_buffer_get(out, true)), "INFO: one\n");
  EXPECT_EQ(take(K_log_buffer_get(out, false)), "");
  K_log(log_, kInfo, "two");
  K_log_buffer_clear(out);
  EXPECT_EQ(take(K_log_buffer_get(out, false)), "");
  K_log(log_, kInfo, "three");
  K_log(log_, kInfo, "%s", std::string(30, 'x').c_str());
  EXPECT_EQ(take(K_log_buffer_get(out, false)), "");  // the big line pushed out all, then itself
  // The buffer must still work after a line of 37 bytes met its limit of 20.
  K_log(log_, kInfo, "four");
  EXPECT_EQ(take(K_log_buffer_get(out, false)), "INFO: four\n");
}

// A buffer without a limit could grow without end, so it is refused. Reading from something that
// is not a buffer gives null, which differs from the "" of an empty one.
TEST_F(LogFixture, BufferCallsRefuseOtherOutputsAndMissingLimits) {
  char err[128] = "";
  EXPECT_EQ(K_log_add_buffer(log_, nullptr, 0, 0, err, sizeof err), nullptr);
  EXPECT_NE(err[0], '\0');
  K_log_file_opts_t f{};
  std::string p = path("f.log");
  f.path = p.c_str();
  K_log_output_t* file = add_file(f);
  EXPECT_EQ(K_log_buffer_get(file, false), nullptr);
  EXPECT_EQ(K_log_buffer_get(nullptr, false), nullptr);
  K_log_buffer_clear(file);  // does nothing to a file
}

TEST_F(LogFixture, RemovedBufferIsEndedAndTheOthersGoOn) {
  K_log_output_t* first = add_buffer(kInfo, 0, 10);
  K_log_output_t* second = add_buffer(kInfo, 0, 10);
  K_log(log_, kInfo, "both");
  // Read before the removal; the handle is not used afterwards.
  EXPECT_EQ(take(K_log_buffer_get(first, false)), "INFO: both\n");
  K_log_output_remove(log_, first, -1);
  K_log(log_, kInfo, "second only");
  EXPECT_EQ(take(K_log_buffer_get(second, false)), "INFO: both\nINFO: second only\n");
}

TEST_F(LogFixture, ConsoleWritesToItsDescriptor) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  K_log_output_opts_t o{kWarn, 0, nullptr, nullptr};
  char err[128];
  K_log_output_t* out = K_log_add_console(log_, &o, p[1], err, sizeof err);
  ASSERT_NE(out, nullptr) << err;
  K_log(log_, kInfo, "not for the console");
  K_log(log_, kWarn, "careful");
  // The pipe is read after this, so the removal has to write the waiting line before it returns.
  K_log_output_remove(log_, out, -1);
  // The read loop ends when the last write end is closed; left open, it would block for good.
  close(p[1]);
  std::string got;
  char buf[256];
  // The :: picks the system call, which the fixture's own read(name) would otherwise hide.
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  close(p[0]);
  EXPECT_EQ(got, "WARN: careful\n");
  EXPECT_EQ(K_log_add_console(log_, &o, -1, err, sizeof err), nullptr);
  EXPECT_EQ(K_log_add_console(log_, &o, p[0], err, sizeof err), nullptr);  // closed
}

// Ready text in parts: joined as it is, with no directives read; an empty part adds nothing.
TEST_F(LogFixture, PartsAreJoinedAsTheyAre) {
  K_log_output_t* out = add_buffer(~0u, 0, 100);
  const std::string big(70000, 'x');  // past what a thread keeps between lines
  const K_log_part_t plain[] = {{"100% ", 5}, {"", 0}, {"ready %s", 8}};
  // The length decides how much is taken, not a terminator: {"abcdef", 3} gives "abc".
  const K_log_part_t cut[] = {{"abcdef", 3}};
  const K_log_part_t large[] = {{big.data(), big.size()}, {"!", 1}};
  K_log_parts(log_, kInfo, 0, 0, plain, std::size(plain));
  K_log_parts(log_, kInfo, 0, 0, cut, std::size(cut));
  K_log_parts(log_, kInfo, 0, 0, large, std::size(large));
  // A short line after the 70000-byte one must not carry leftovers of it. The count of 1 takes
  // just the first part.
  K_log_parts(log_, kInfo, 0, 0, plain, 1);
  EXPECT_EQ(take(K_log_buffer_get(out, false)),
            "INFO: 100% ready %s\nINFO: abc\nINFO: " + big + "!\nINFO: 100% \n");
}

// A null logger counts as flushed and as having no tag enabled. A null text or a null list of
// parts logs nothing at all, not even a line with an empty text, so the buffer stays "".
TEST_F(LogFixture, NullLoggerAndHandlesAreHarmless) {
  K_log(nullptr, kInfo, "x");
  K_log_text(nullptr, kInfo, 0, 0, "x");
  K_log_emergency(nullptr, "x");
  EXPECT_TRUE(K_log_flush(nullptr, 0));
  EXPECT_FALSE(K_log_enabled(nullptr, kInfo));
  K_log_output_remove(log_, nullptr, 0);
  K_log_destroy(nullptr, 0);
  K_log_output_t* out = add_buffer(kInfo, 0, 10);
  K_log_text(log_, kInfo, 0, 0, nullptr);
  K_log_parts(nullptr, kInfo, 0, 0, nullptr, 0);
  K_log_parts(log_, kInfo, 0, 0, nullptr, 3);
  EXPECT_EQ(take(K_log_buffer_get(out, false)), "");
}

}  // namespace
