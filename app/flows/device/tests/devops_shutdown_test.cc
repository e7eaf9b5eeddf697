// The shutdown machine: it answers only once every other running request has ended, and a second
// shutdown meanwhile is refused.

#include "core/process/process.h"
#include "flows/device/shutdown.h"
#include "flows/tests/flows_testing.h"

namespace h::flowtest {
namespace {

// A request that runs until the test lets it go.
bool g_release = false;
// Waiting keeps the transaction counted as running. Changing the flag does not wake it: the
// machine looks again only when its runner is queued, as let_go does.
K_state_machine_status_t state_hold(void*, uint64_t*) {
  return g_release ? K_STATE_MACHINE_DONE : K_STATE_MACHINE_WAIT;
}

class DevopsShutdown : public FlowTest {
 protected:
  void SetUp() override {
    FlowTest::SetUp();
    // The flag is global, so a release in one test would otherwise end the held request of the
    // next at once.
    g_release = false;
    open_link("", "host=127.0.0.1\nport=9\n");
    // A configuration read with an error skips the password check.
    saved_ini_status_ = ini_status;
    ini_status = H_INI_INVALID;
  }
  // ini_status, the pending shutdown and the process state are global and would carry over into
  // later tests.
  void TearDown() override {
    ini_status = saved_ini_status_;
    FlowTest::TearDown();
    h::shutdown::TEST_reset();
    h::process::reset_sys();
  }
  h_txn_t* hold() {
    K_state_machine_t* m = K_state_machine_create(0, "Hold", H_SM_FLAGS);
    K_state_machine_insert_state(m, 1, 0, "Holding", state_hold, nullptr, 0);
    return start("h_action=devicecondition", m);
  }
  // The flag is set before the runner is queued, otherwise the state could look too early and go
  // on waiting. The queueing is done under the transaction's lock.
  void let_go(h_txn_t* txn) {
    g_release = true;
    std::lock_guard g(txn->lock);
    h_txn_queue_sm_runner(txn);
  }
  // Gives work that needs several passes of the loop time to settle, so a missing reply means
  // waiting and not slowness.
  void turn() {
    for (int i = 0; i < 50; ++i) K_event_loop_run_until_idle(el_);
  }
  int32_t saved_ini_status_ = 0;
};

TEST_F(DevopsShutdown, ShutdownWaitsForTheRunningRequestAndRefusesASecondOne) {
  h_txn_t* held = hold();
  turn();
  start("h_action=shutdown", h_create_state_machine_shutdown());
  turn();
  EXPECT_TRUE(replies().empty()) << "the shutdown answered while a request still ran";
  EXPECT_TRUE(h_shutdown_pending());

  Reply second = run_request("h_action=shutdown", h_create_state_machine_shutdown());
  EXPECT_EQ(second.result, H_ERRCODE_PENDING_TRAN);
  EXPECT_EQ(second.pairs["verbiage"], "Shutdown in progress");
  turn();
  // The single reply is the refusal. The held request and the first shutdown follow, in that
  // order, which puts the shutdown's answer at index 2.
  ASSERT_EQ(replies().size(), 1u);

  let_go(held);
  run_until([&] { return replies().size() == 3; }, "the shutdown's answer");
  ASSERT_EQ(replies().size(), 3u);
  EXPECT_EQ(replies()[2].result, H_ERRCODE_SUCCESS);
  EXPECT_EQ(replies()[2].pairs["verbiage"], "Shutdown");
}

TEST_F(DevopsShutdown, ShutdownAloneAnswersAtOnce) {
  Reply r = run_request("h_action=shutdown", h_create_state_machine_shutdown());
  EXPECT_EQ(r.result, H_ERRCODE_SUCCESS);
  EXPECT_EQ(r.pairs["verbiage"], "Shutdown");
}

}  // namespace
}  // namespace h::flowtest
