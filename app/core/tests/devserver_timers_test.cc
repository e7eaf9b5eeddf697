// The standin upload timers on the virtual clock: the start at start-up, the periodic start and
// the faster one after the first queued store.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../../tests/support/files_ports.h"
#include "core/config/settings.h"
#include "core/devserver/devserver.h"
#include "core/runner/runner.h"
#include "core/tests/flow_tables_testing.h"
#include "core/txn/txn.h"

namespace {

int g_uploads = 0;

// Counts the upload starts; without a machine the job ends at once.
K_state_machine_t* count_upload(h_uptxn_t*) {
  ++g_uploads;
  return nullptr;
}

class UploadTimers : public ::testing::Test {
 protected:
  void SetUp() override {
    g_uploads = 0;
    h_txn_init();
    h_flow_standin_t table{};
    table.stored_send_machine = count_upload;
    h_flow_set_standin(&table);
    el_ = K_event_loop_create_virtual(1);
  }
  void TearDown() override {
    h_stop_standin_timer();
    K_event_loop_destroy(el_);
    h::flows::TEST_clear();
    h_txn_deinit();
    h_settings_destroy();
  }

  void configure(const std::string& standin) {
    support::write_file(dir_.file("halvani.ini"), "[standin]\n" + standin);
    ASSERT_TRUE(h_settings_init(dir_.file("halvani.ini").c_str()));
  }

  // The uploads started after `ms` more on the clock.
  int after(int64_t ms) {
    K_event_loop_advance_ms(el_, ms);
    K_event_loop_run_until_idle(el_);
    return g_uploads;
  }

  support::TempDir dir_;
  K_event_loop_t* el_ = nullptr;
};

struct IntervalCase {
  const char* setting;
  int64_t interval_ms;
  int64_t queued_ms;
};

TEST_F(UploadTimers, PeriodicStartThenFasterAfterTheFirstQueuedStore) {
  const std::vector<IntervalCase> cases = {
      {"upload_interval = 30\n", 1800000, 120000},
      {"upload_interval = 1\n", 60000, 60000},
      {"upload_interval = 0\n", 900000, 120000},
      {"", 900000, 120000},
  };
  for (const IntervalCase& c : cases) {
    SCOPED_TRACE(c.setting);
    h_stop_standin_timer();
    g_uploads = 0;
    configure(std::string("enabled = yes\n") + c.setting);
    EXPECT_EQ(h_standin_upload_interval_ms(), c.interval_ms);

    h_start_standin_timer(el_);
    EXPECT_EQ(after(0), 1) << "an upload starts at once";
    // A second start-up call keeps the running timer.
    h_start_standin_timer(el_);
    EXPECT_EQ(after(c.interval_ms - 1), 1);
    EXPECT_EQ(after(1), 2);
    EXPECT_EQ(after(c.interval_ms), 3);

    // The first queued store: one immediate upload (the second immediate start finds it
    // running), then the shorter period from now.
    h_start_queued_upload_timer(el_);
    EXPECT_EQ(after(0), 4);
    EXPECT_EQ(after(c.queued_ms - 1), 4);
    EXPECT_EQ(after(1), 5);
    EXPECT_EQ(after(c.queued_ms), 6);

    // Later stores start an upload at once and leave the period alone.
    K_event_loop_advance_ms(el_, c.queued_ms / 2);
    h_start_queued_upload_timer(el_);
    EXPECT_EQ(after(0), 7);
    EXPECT_EQ(after(c.queued_ms - c.queued_ms / 2), 8);
  }
}

TEST_F(UploadTimers, StandinOffStartsNothingAtStartUp) {
  configure("enabled = no\nupload_interval = 1\n");
  h_start_standin_timer(el_);
  EXPECT_EQ(after(0), 0);
  EXPECT_EQ(after(24 * 3600 * 1000LL), 0);
}

TEST_F(UploadTimers, QueuedStoreStartsTheTimerEvenWithoutTheStartUpTimer) {
  configure("enabled = no\nupload_interval = 30\n");
  h_start_queued_upload_timer(el_);
  EXPECT_EQ(after(0), 1);
  EXPECT_EQ(after(120000), 2);
}

TEST_F(UploadTimers, WithoutTheUploadMachineAStartDoesNothing) {
  h::flows::TEST_clear();
  configure("enabled = yes\n");
  h_start_standin_timer(el_);
  EXPECT_EQ(after(900000), 0);
  // The upload is not left marked as running: a machine installed later starts.
  h_flow_standin_t table{};
  table.stored_send_machine = count_upload;
  h_flow_set_standin(&table);
  EXPECT_EQ(after(900000), 1);
}

}  // namespace
