// Starting and stopping logging: tags from the settings, outputs, failures, the line prefix, the
// start-up lines and the log id prefix.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "logging_testing.h"

namespace {

using h::testing::write_file;

struct TagName {
  uint32_t bit;
  const char* name;
};
// The names must be spelled as the log writes them, because the expected lines are built from this
// table.
constexpr TagName kAllTags[] = {
    {H_LOG_CRIT, "CRIT"},
    {H_LOG_ERROR, "ERROR"},
    {H_LOG_WARN, "WARN"},
    {H_LOG_INFO, "INFO"},
    {H_LOG_CONN, "CONN"},
    {H_LOG_TRAN_DETAIL, "TRAN_DETAIL"},
    {H_LOG_KEL_DETAIL, "KEL_DETAIL"},
    {H_LOG_FLOW, "FLOW"},
    {H_LOG_SQL, "SQL"},
    {H_LOG_TRAN_IO, "TRAN_IO"},
    {H_LOG_KEL_IO, "KEL_IO"},
    {H_LOG_DEBUG, "DEBUG"},
    {H_LOG_SM_RUNNER, "SM_RUNNER"},
    {H_LOG_TRAN_LIFE, "TRAN_LIFE"},
    {H_LOG_EXTERNAL, "EXTERNAL"},
};

class LoggingStart : public h::testing::LoggingTest {};

TEST_F(LoggingStart, LevelSettingEnablesOnlyTagsThatMayBeWritten) {
  struct Case {
    const char* setting;  // the logging/level line, or "" for none
    // The tags whose lines must appear; every other tag in kAllTags must be absent.
    std::vector<std::string> written;
  };
  const std::vector<std::string> kDefault = {"CRIT", "ERROR",       "WARN",      "INFO",
                                             "CONN", "TRAN_DETAIL", "KEL_DETAIL"};
  // Only a missing or empty setting gives the default tags. A setting with nothing usable in it,
  // such as NOSUCH, turns every tag off. Letter case does not matter, as crit shows, and DEBUG and
  // SQL stay off even when asked for. EXTERNAL can be turned on but is not among the defaults.
  const Case cases[] = {
      {"", kDefault},
      {"level=\n", kDefault},
      {"level=INFO|DEBUG|SQL\n", {"INFO"}},
      {"level=EXTERNAL|crit\n", {"CRIT", "EXTERNAL"}},
      {"level=FLOW|TRAN_IO|KEL_IO|SM_RUNNER|TRAN_LIFE\n", {}},
      {"level=NOSUCH\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    clear_logs();
    ASSERT_TRUE(start(c.setting)) << error_;
    // One line is logged under each tag, so a single reading of the log tells which tags are on.
    for (const TagName& t : kAllTags) h_logging_log(t.bit, 0, H_LOGID_SYS, "line of %s", t.name);
    const std::string text = log_file();
    for (const TagName& t : kAllTags) {
      SCOPED_TRACE(t.name);
      bool want = std::find(c.written.begin(), c.written.end(), t.name) != c.written.end();
      EXPECT_EQ(has(text, std::string(t.name) + " [SYS]: line of " + t.name + "\n"), want) << text;
    }
  }
}

TEST_F(LoggingStart, PrefixNamesTheKindAndTheIdInHex) {
  ASSERT_TRUE(start(""));
  struct Case {
    uint64_t id;
    int kind;
    const char* line;
  };
  // SYS and NONE are written without an id. The id with its top bit set checks that all 64 bits
  // are printed unsigned. The kinds 8 and -1 have no name and must give a dash.
  const Case cases[] = {
      {0, H_LOGID_SYS, "INFO [SYS]: text\n"},
      {0x1a2b, H_LOGID_TRAN, "INFO [TRANID 0x1a2b]: text\n"},
      {0xf000000000000001, H_LOGID_TRAN, "INFO [TRANID 0xf000000000000001]: text\n"},
      {7, H_LOGID_CONN, "INFO [CONNID 0x7]: text\n"},
      {0, H_LOGID_NONE, "INFO [NONE]: text\n"},
      {3, H_LOGID_K_CONN, "INFO [K_CONNID 0x3]: text\n"},
      {0, 8, "INFO [-]: text\n"},
      {0, -1, "INFO [-]: text\n"},
  };
  for (const Case& c : cases) {
    h_logging_log(H_LOG_INFO, c.id, c.kind, "text");
    const std::string text = log_file();
    SCOPED_TRACE(c.line);
    // Only the end of the log is compared, so each case is checked against its own line and not
    // one logged earlier. The size is tested first because the subtraction would wrap around on a
    // shorter text.
    EXPECT_TRUE(text.size() >= strlen(c.line) &&
                text.compare(text.size() - strlen(c.line), std::string::npos, c.line) == 0)
        << text;
  }
}

TEST_F(LoggingStart, StartLinesTellVersionIniServerNodeAndLoop) {
  ASSERT_TRUE(start(""));
  const std::string text = log_file();
  // The elements of a braced list in a range-for must share one type, so the plain literals are
  // wrapped to match the line joined from ini_.
  for (const std::string& line : {
           std::string("INFO [SYS]: INIT: Halvani version 1.2.3 BUILD 4 (linux)\n"),
           std::string("INFO [SYS]: INIT: Startup time 1707560430\n"),
           "INFO [SYS]: INIT: Using ini: '" + ini_ + "'\n",
           std::string("INFO [SYS]: INIT: Using payment server: 'a.example:443'\n"),
           std::string("INFO [SYS]: INIT: Node ID: '3'\n"),
           std::string("INFO [SYS]: INIT: Event loop: 'single'\n"),
       }) {
    EXPECT_TRUE(has(text, line)) << line << "in\n" << text;
  }
  // The process id differs from run to run, so only the text before it is checked.
  EXPECT_TRUE(has(text, "INFO [SYS]: INIT: Startup PID ")) << text;
}

TEST_F(LoggingStart, SystemSettingChoosesOutputs) {
  struct Case {
    const char* line;
    bool file;
  };
  // A setting without any known output, like bogus|words, still writes the file. Only console by
  // itself leaves the file out.
  const Case cases[] = {
      {"", true},
      {"system=console|file\n", true},
      {"system=FILE\n", true},
      {"system=bogus|words\n", true},
      {"system=console\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    clear_logs();
    ASSERT_TRUE(start(c.line)) << error_;
    h_logging_log(H_LOG_WARN, 0, H_LOGID_SYS, "where does this go");
    EXPECT_EQ(has(log_file(), "WARN [SYS]: where does this go\n"), c.file);
  }
}

TEST_F(LoggingStart, FileDirectorySettingIsMadeAndUsed) {
  const std::string other = dir_.file("elsewhere/deeper");
  ASSERT_TRUE(start("file_directory=" + other + "\n")) << error_;
  h_logging_log(H_LOG_INFO, 0, H_LOGID_SYS, "here");
  // The file is read directly from the other directory here, so the line has to be flushed out
  // first.
  h_logging_flush(-1);
  EXPECT_TRUE(has(h::testing::read_file(other + "/halvani.log"), "INFO [SYS]: here\n"));
  EXPECT_FALSE(log_exists("halvani.log"));
}

TEST_F(LoggingStart, OutputThatCannotBeMadeStopsTheStart) {
  // A plain file stands where a directory is needed, so plainfile/logs cannot be created below it.
  write_file(dir_.file("plainfile"), "x");
  struct Case {
    std::string lines;
    std::string message;
  };
  // The port cases cover zero, a number above 65535, the highest a TCP port can have, and no port
  // at all.
  const Case cases[] = {
      {"file_directory=" + dir_.file("plainfile/logs") + "\n",
       "Failed to create data directory for Halvani log files (" + dir_.file("plainfile/logs") +
           ")"},
      {"file_rotate_days=-1\n", "Failed to create file logging system: "},
      {"file_rotate_days=999999999999999999\n", "Failed to create file logging system: "},
      {"system=tcpsyslog\ntcpsyslog_host=127.0.0.1\ntcpsyslog_port=0\n",
       "Failed to create tcp syslog logging system: "},
      {"system=tcpsyslog\ntcpsyslog_host=127.0.0.1\ntcpsyslog_port=70000\n",
       "Failed to create tcp syslog logging system: "},
      {"system=tcpsyslog\ntcpsyslog_host=127.0.0.1\n",
       "Failed to create tcp syslog logging system: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    EXPECT_FALSE(start(c.lines));
    // Only the beginning is compared, because some of the messages go on with a reason that is not
    // spelled out in the table.
    EXPECT_EQ(error_.substr(0, c.message.size()), c.message) << error_;
    // Logging is off: lines go nowhere and nothing breaks.
    h_logging_log(H_LOG_CRIT, 0, H_LOGID_SYS, "dropped");
    h_logging_log_emergency("dropped");
    EXPECT_FALSE(has(log_file(), "dropped"));
  }
}

TEST_F(LoggingStart, StoppedLoggingDropsLines) {
  ASSERT_TRUE(start(""));
  h_logging_log(H_LOG_INFO, 0, H_LOGID_SYS, "before");
  h_logging_deinit();
  h_logging_log(H_LOG_INFO, 0, H_LOGID_SYS, "after");
  // A dictionary is logged after the stop as well, since it takes another call than a plain line
  // and must be dropped in the same way.
  K_hash_dict_t* d = K_hash_dict_create_request();
  K_hash_dict_insert(d, "amount", "1.00");
  h_logging_log_kvs(H_LOG_INFO, 0, H_LOGID_SYS, d, H_LOGGING_KVS_REQUEST);
  K_hash_dict_destroy(d);
  const std::string text = log_file();
  EXPECT_TRUE(has(text, "INFO [SYS]: before\n"));
  EXPECT_FALSE(has(text, "after"));
  EXPECT_FALSE(has(text, "REQ:"));
  h_logging_deinit();  // a second stop does nothing
}

TEST_F(LoggingStart, EmergencyLineIsWrittenAtOnce) {
  ASSERT_TRUE(start(""));
  h_logging_log_emergency("crash: signal 11");
  EXPECT_TRUE(has(log_file(), "crash: signal 11\n"));
}

TEST_F(LoggingStart, LogIdPrefixCarriesNodeYearDayAndSecond) {
  // 2024-02-10 10:20:30 UTC: year digit 4, day of the year 40 (0-based), second 37230.
  struct Case {
    const char* nodeid;
    uint64_t node_bits;
  };
  // The node has four bits in the prefix, so 18 comes out as 18 - 16 = 2. Without a nodeid setting
  // it is 0.
  const Case cases[] = {{"nodeid=3\n", 3}, {"nodeid=18\n", 2}, {"", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nodeid);
    ASSERT_TRUE(start("", c.nodeid)) << error_;
    // From the top down the node starts at bit 60, the year digit at 56, the day at 47 and the
    // second at 30. The second is 36000 + 1200 + 30 = 37230. The highest second of a day, 86399,
    // needs 17 bits, so it ends just below the day.
    const uint64_t want = c.node_bits << 60 | uint64_t{4} << 56 | uint64_t{40 & 0xf} << 47 |
                          uint64_t{10 * 3600 + 20 * 60 + 30} << 30;
    EXPECT_EQ(h_logging_logid_prefix(), want);
  }
}

}  // namespace
