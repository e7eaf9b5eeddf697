// The running system: the up flag and the shutdown, the signals, the watchdog that ends the user
// interface, the event loop's kind, and the version and build-time texts.

#include <signal.h>

#include <regex>

#include "core/config/settings.h"
#include "core/startup/startup.h"
#include "core/txn/gui.h"
#include "core/txn/txn.h"
#include "settings_testing.h"

namespace h::testing {
namespace {

// Exercises the process-wide running state: h_start and h_shutdown or a signal move the up flag,
// and open transactions delay its fall. The remaining tests check the event loop h_create_el
// builds into the global h_el, and the parsing of version, build time and GUI mode texts. The
// fixture resets the shared state around each test, but a loop a test has created must be
// destroyed by that test.
class RunTest : public ::testing::Test {
 protected:
  void SetUp() override { h::startup::TEST_reset(); }
  void TearDown() override { h::startup::TEST_reset(); }
};

TEST_F(RunTest, ShutdownMarksTheSystemDownButRunningTransactionsKeepItUp) {
  EXPECT_FALSE(h_up());
  h_start();
  EXPECT_TRUE(h_up());
  h_txn_t* txn = h_txn_create(nullptr, nullptr, nullptr);
  h_shutdown();
  EXPECT_TRUE(h_shutdown_pending());
  EXPECT_TRUE(h_up());  // until the last transaction has ended
  h_txn_destroy(txn);
  EXPECT_FALSE(h_up());
}

TEST_F(RunTest, SignalsBeforeTheSystemIsUpStillEndIt) {
  // A termination signal that arrives before h_start must be remembered, so that the later start
  // doesn't bring the system up.
  nonfatal(SIGTERM);
  h_start();
  EXPECT_FALSE(h_up());
}

TEST_F(RunTest, OnlyTerminationSignalsShutDown) {
  h_start();
  for (int sig : {SIGHUP, SIGUSR1, SIGUSR2}) {
    nonfatal(sig);
    EXPECT_TRUE(h_up()) << sig;
  }
  for (int sig : {SIGINT, SIGQUIT, SIGTERM}) {
    SCOPED_TRACE(sig);
    // The shutdown of the previous round would otherwise still be pending, and h_start would leave
    // the system down.
    h::startup::reset_sys();
    h_start();
    nonfatal(sig);
    EXPECT_FALSE(h_up());
  }
}

TEST_F(RunTest, EventLoopIsOneLaneOnlyForSingle) {
  struct Case {
    const char* word;
    bool single;
  };
  // Case is ignored and single wins over pool when both are given. Unknown and empty words fall
  // back to pool.
  const Case cases[] = {{"single", true}, {"Single", true}, {"pool|single", true},
                        {"pool", false},  {"bogus", false}, {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    h_create_el(c.word);
    ASSERT_NE(h_el, nullptr);
    EXPECT_EQ(K_event_loop_lanes(h_el), c.single ? 1u : h_pool_threads());
    EXPECT_STREQ(h_loop_type, c.single ? "single" : "pool");
    EXPECT_GT(h_start_ts, 0);
    K_event_loop_destroy(h_el);
    // Cleared so that the global doesn't point to the destroyed loop when the next round creates
    // another.
    h_el = nullptr;
  }
}

TEST_F(RunTest, EventLoopKindComesFromTheSettingWithoutArgument) {
  TempDir dir;
  write_file(dir.file("h.ini"), "[halvani]\nevent_loop = SINGLE\n");
  ASSERT_TRUE(h_settings_init(dir.file("h.ini").c_str()));
  // Null hands the choice to halvani/event_loop, where upper case is accepted as well.
  h_create_el(nullptr);
  EXPECT_EQ(K_event_loop_lanes(h_el), 1u);
  K_event_loop_destroy(h_el);
  h_el = nullptr;
}

TEST_F(RunTest, VersionTextNamesThisPlatform) {
  setup_version();
  EXPECT_TRUE(std::regex_match(h_version, std::regex(R"(\d+\.\d+\.\d+ BUILD \d+ \(linux\))")))
      << h_version;
}

TEST_F(RunTest, BuildTimeIsReadAsUtc) {
  struct Case {
    const char* text;
    bool ok;
    int64_t ts;
  };
  // 1709251199 is one second before 1 March 2024, which begins at 19783 days * 86400 = 1709251200,
  // so the leap day is counted. The rejected texts lack the Z, have a month 13, or use a blank for
  // the T.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", true, 0},  {"2024-02-29T23:59:59Z", true, 1709251199},
      {"2024-02-29T23:59:59", false, 0},  {"2024-13-01T00:00:00Z", false, 0},
      {"2024-02-29 23:59:59Z", false, 0}, {"", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Starting at -1 shows that the parser really writes the 0 expected for the epoch.
    int64_t ts = -1;
    EXPECT_EQ(h_parse_build_ts(c.text, &ts), c.ok);
    if (c.ok) {
      EXPECT_EQ(ts, c.ts);
    }
  }
  setup_build_ts();
  EXPECT_GT(h_build_ts, 1700000000);  // this build is recent
}

TEST_F(RunTest, GuiModeWordsAreOredAndUnknownOnesIgnored) {
  EXPECT_EQ(h_gui_mode_from_str("normal"), H_GUI_MODE_NORMAL);
  EXPECT_EQ(h_gui_mode_from_str("Touchscreen|FULLSCREEN"),
            H_GUI_MODE_TOUCHSCREEN | H_GUI_MODE_FULLSCREEN);
  EXPECT_EQ(h_gui_mode_from_str("kiosk|fullscreen"), H_GUI_MODE_FULLSCREEN);
  EXPECT_EQ(h_gui_mode_from_str(nullptr), H_GUI_MODE_NORMAL);
}

}  // namespace
}  // namespace h::testing
