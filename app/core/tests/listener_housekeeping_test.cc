// The client side's start: the standin upload timer's start can fail start-up, and the
// housekeeping jobs run at their intervals on the loop's clock.

#include <string>

#include "core/txn/txn.h"
#include "listener_testing.h"

namespace h::testing {
namespace {

struct Calls {
  int bl_reap = 0;
  int db_cleanup = 0;
  int db_stall = 0;
  int upload_start = 0;
  bool upload_ok = true;
};
Calls g_calls;

class ListenerHousekeeping : public ListenerTest {
 protected:
  void SetUp() override {
    ListenerTest::SetUp();
    g_calls = Calls{};
    comm_services_t s{};
    s.bl_reap = [] { ++g_calls.bl_reap; };
    s.db_cleanup = [] { ++g_calls.db_cleanup; };
    s.db_stall_check = [] { ++g_calls.db_stall; };
    s.upload_timer_start = [](K_event_loop_t* el, char* errbuf, size_t errlen) {
      ++g_calls.upload_start;
      if (!el || g_calls.upload_ok) return el != nullptr;
      snprintf(errbuf, errlen, "upload timer refused");
      return false;
    };
    comm_set_services(&s);
    h_txn_init();
  }
  void TearDown() override {
    ListenerTest::TearDown();
    comm_set_services(nullptr);
    h_txn_deinit();
  }
};

TEST_F(ListenerHousekeeping, JobsRunAtTheirIntervals) {
  ASSERT_TRUE(start(cert_lines())) << error_;
  EXPECT_EQ(g_calls.upload_start, 1);
  K_event_loop_advance_ms(el_, 59999);
  EXPECT_EQ(g_calls.db_stall, 0);
  K_event_loop_advance_ms(el_, 1);
  EXPECT_EQ(g_calls.db_stall, 1);
  EXPECT_FALSE(logged("Stats: Uptime"));
  K_event_loop_advance_ms(el_, 600000 - 60000);
  EXPECT_EQ(g_calls.db_stall, 10);
  EXPECT_TRUE(logged("Stats: Uptime ")) << log();
  // The totals count for the life of the process (earlier tests and repeats included).
  const std::string totals = " (s) - Total trans " + std::to_string(h_stats_total_trans()) +
                             " - Total financial trans " +
                             std::to_string(h_stats_total_financial_trans());
  EXPECT_TRUE(logged(totals.c_str())) << log();
  EXPECT_EQ(g_calls.bl_reap, 0);
  K_event_loop_advance_ms(el_, 3600000 - 600000);
  EXPECT_EQ(g_calls.bl_reap, 1);
  EXPECT_EQ(g_calls.db_cleanup, 0);
  K_event_loop_advance_ms(el_, 86400000 - 3600000);
  EXPECT_EQ(g_calls.db_cleanup, 1);
  EXPECT_EQ(g_calls.bl_reap, 24);
  EXPECT_EQ(g_calls.db_stall, 1440);
}

TEST_F(ListenerHousekeeping, UploadTimerThatCannotStartFailsStartUp) {
  g_calls.upload_ok = false;
  EXPECT_FALSE(start(cert_lines()));
  EXPECT_EQ(error_, "upload timer refused");
  EXPECT_EQ(listen::TEST_listener_count(), 0u);
  // Nothing keeps running on the loop.
  K_event_loop_advance_ms(el_, 86400000);
  EXPECT_EQ(g_calls.db_stall, 0);
}

}  // namespace
}  // namespace h::testing
