// The log file's rotation by size, by age (on the injected clock), at start, and the number of old
// files kept.

#include <gtest/gtest.h>

#include <string>

#include "logging_testing.h"

namespace {

using h::testing::write_file;

// Tests move the fixture's now_ms_ and then log a line, because the age of the file is looked at
// when something is written.
class LoggingRotate : public h::testing::LoggingTest {
 protected:
  void line(const std::string& text) {
    // The text goes in as an argument and not as the format, so a percent sign in it would do no
    // harm.
    h_logging_log(H_LOG_INFO, 0, H_LOGID_SYS, "%s", text.c_str());
  }
};

TEST_F(LoggingRotate, RotatesBeforeTheFileGrowsPastTheSize) {
  ASSERT_TRUE(start("file_rotate_size=1\n")) << error_;  // KiB
  const std::string hundred(100, 'x');
  // Thirty lines of at least 100 characters need about 3000 bytes, so they cannot fit in one file
  // of 1024.
  for (int i = 0; i < 30; ++i) line(hundred);
  ASSERT_TRUE(log_exists("halvani.log.1"));
  for (const char* name : {"halvani.log", "halvani.log.1", "halvani.log.2"}) {
    SCOPED_TRACE(name);
    EXPECT_LE(log_file(name).size(), 1024u);
  }
}

TEST_F(LoggingRotate, RotatesByAgeAfterTheDaysSetOrTenDays) {
  struct Case {
    const char* line;
    int64_t age_ms;
  };
  const Case cases[] = {
      {"file_rotate_days=2\n", 2 * kDayMs},
      {"", 10 * kDayMs},
      {"file_rotate_days=1\nfile_rotate_autostart=no\n", kDayMs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // A halvani.log.1 left by the case before would break the check that nothing has rotated yet.
    clear_logs();
    now_ms_ = kStartMs;
    ASSERT_TRUE(start(c.line)) << error_;
    line("first");
    // One millisecond short of the age must not rotate, while reaching it exactly must. The line
    // that finds the file too old goes into the new one.
    now_ms_ = kStartMs + c.age_ms - 1;
    line("still young");
    EXPECT_FALSE(log_exists("halvani.log.1"));
    now_ms_ = kStartMs + c.age_ms;
    line("old enough");
    const std::string old = log_file("halvani.log.1");
    EXPECT_TRUE(has(old, "INFO [SYS]: first\nINFO [SYS]: still young\n")) << old;
    EXPECT_EQ(log_file(), "INFO [SYS]: old enough\n");
  }
}

TEST_F(LoggingRotate, KeepsTheNumberOfOldFilesSet) {
  ASSERT_TRUE(start("file_keep=2\nfile_rotate_days=1\n")) << error_;
  // Each line comes a day after the last and so rotates first. After four rotations the start-up
  // file and day 1 have been pushed out.
  for (int day = 1; day <= 4; ++day) {
    now_ms_ = kStartMs + day * kDayMs;
    line("day " + std::to_string(day));
  }
  EXPECT_EQ(log_file(), "INFO [SYS]: day 4\n");
  EXPECT_EQ(log_file("halvani.log.1"), "INFO [SYS]: day 3\n");
  EXPECT_EQ(log_file("halvani.log.2"), "INFO [SYS]: day 2\n");
  EXPECT_FALSE(log_exists("halvani.log.3"));
}

TEST_F(LoggingRotate, AutostartBeginsEachStartWithANewFile) {
  struct Case {
    const char* line;
    bool rotated;
  };
  const Case cases[] = {
      {"file_rotate_autostart=yes\n", true},
      {"file_rotate_autostart=no\n", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    clear_logs();
    std::filesystem::create_directories(logs_);
    // The old file has to be there before the start, or there would be nothing to rotate.
    write_file(logs_ + "/halvani.log", "from the last run\n");
    ASSERT_TRUE(start(c.line)) << error_;
    const std::string now = log_file();
    EXPECT_EQ(has(now, "from the last run"), !c.rotated) << now;
    EXPECT_TRUE(has(now, "INIT: Halvani version"));
    // Comparing with the flag checks both ways: without the setting the old text must not turn up
    // in halvani.log.1.
    EXPECT_EQ(log_file("halvani.log.1") == "from the last run\n", c.rotated);
  }
}

}  // namespace
