#pragma once
// A fixture that starts Halvani's logging from a written halvani.ini, into a scratch log directory,
// on a clock the test moves. Lines carry no time, so they read "TAG [KIND]: text".

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/config/settings.h"
#include "core/log/logging.h"
#include "settings_testing.h"

namespace h::testing {

class LoggingTest : public ::testing::Test {
 protected:
  // 2024-02-10 10:20:30 UTC.
  static constexpr int64_t kStartMs = 1707560430000;
  static constexpr int64_t kDayMs = 86400 * 1000;

  void TearDown() override {
    h_logging_deinit();
    h_settings_destroy();
    h_logging_set_clock(nullptr, nullptr);
    h_logging_set_startup(nullptr);
  }

  // Loads a configuration whose logging section holds `logging_lines` after a time format that
  // leaves the time out (the lines may replace it), and starts logging. Without
  // logging/file_directory the log goes to "logs" beside the configuration file: logs_.
  // False with the reason in error_.
  bool start(const std::string& logging_lines, const std::string& halvani_lines = "nodeid=3\n") {
    h_logging_deinit();
    std::string ini = "[payment_server]\nhost=a.example\nport=443\n[halvani]\n" + halvani_lines +
                      "[logging]\ntime_prefix=\"\"\n" + logging_lines;
    write_file(ini_, ini);
    if (!h_settings_init(ini_.c_str())) {
      error_ = "settings did not load";
      return false;
    }
    h_logging_set_clock(&LoggingTest::clock, this);
    h_logging_startup_t info{"1.2.3 BUILD 4 (linux)", 1707560430, "single", ini_.c_str(),
                             dir_.path().c_str()};
    h_logging_set_startup(&info);
    char err[512] = "";
    bool ok = h_logging_init(nullptr, err, sizeof err);
    error_ = err;
    return ok;
  }

  // The log file (or an old one, "halvani.log.1" ...) once every queued line is written.
  std::string log_file(const std::string& name = "halvani.log") {
    h_logging_flush(-1);
    return read_file(logs_ + "/" + name);
  }
  bool log_exists(const std::string& name) {
    h_logging_flush(-1);
    return std::filesystem::exists(logs_ + "/" + name);
  }
  void clear_logs() {
    h_logging_deinit();
    std::error_code ec;
    std::filesystem::remove_all(logs_, ec);
  }
  static bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }

  static int64_t clock(void* arg) { return static_cast<LoggingTest*>(arg)->now_ms_; }

  TempDir dir_;
  std::string ini_ = dir_.file("halvani.ini");
  std::string logs_ = dir_.file("logs");
  std::string error_;
  int64_t now_ms_ = kStartMs;
};

}  // namespace h::testing
