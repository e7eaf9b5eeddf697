// The transaction runner: hand-over between machines, cancel into the final result, the early
// reply of a txnstart, coalesced wake-ups and the end of a request with a device.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "core/tests/txn_testing.h"

namespace h::testing {
namespace {

// What the scripted states did, in order.
std::vector<std::string> g_steps;
bool g_release = false;  // lets step_pause go on

K_state_machine_status_t step_a(void*, uint64_t*) {
  g_steps.push_back("a");
  return K_STATE_MACHINE_NEXT;
}
K_state_machine_status_t step_b(void*, uint64_t*) {
  g_steps.push_back("b");
  return K_STATE_MACHINE_NEXT;
}
K_state_machine_status_t step_ok(void* arg, uint64_t*) {
  g_steps.push_back("ok");
  h_txn_set_result(T(arg), H_ERRCODE_SUCCESS, "ok");
  return K_STATE_MACHINE_NEXT;
}
K_state_machine_status_t step_fail(void* arg, uint64_t*) {
  g_steps.push_back("fail");
  h_txn_set_result(T(arg), H_ERRCODE_INVALID_PARAM, "first failed");
  return K_STATE_MACHINE_ERROR;
}
K_state_machine_status_t step_handover(void* arg, uint64_t*) {
  g_steps.push_back("handover");
  T(arg)->next_sm = make_machine("Second", {{1, "B", step_b}, {2, "Ok", step_ok}});
  return K_STATE_MACHINE_NEXT;
}
K_state_machine_status_t step_pause(void*, uint64_t*) {
  g_steps.push_back("pause");
  return g_release ? K_STATE_MACHINE_NEXT : K_STATE_MACHINE_WAIT;
}
// The waiting state of a txnstart: asks for the early reply the first time it pauses.
K_state_machine_status_t step_wait_for_finish(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  if (g_release) return K_STATE_MACHINE_NEXT;
  if (txn->early_reply == h::EarlyReply::kNone) {
    h_txn_set_result(txn, H_ERRCODE_SUCCESS, "Transaction started");
    txn->early_reply = h::EarlyReply::kNow;
  }
  return K_STATE_MACHINE_WAIT;
}

class Runner : public TxnFixture {
 protected:
  void SetUp() override {
    TxnFixture::SetUp();
    g_steps.clear();
    g_release = false;
  }
  // Wakes `txn` as a completion from outside would.
  static void wake(h_txn_t* txn) {
    std::lock_guard g(txn->lock);
    h_txn_queue_sm_runner(txn);
  }
};

TEST_F(Runner, NextMachineRunsAfterDoneAndIsDroppedAfterError) {
  struct Case {
    const char* name;
    K_state_machine_state_cb second_state;
    std::vector<std::string> steps;
    const char* errorcode;
  };
  const Case cases[] = {
      // Ids out of order: a state that goes on without next_id runs the next inserted state.
      {"done", step_a, {"handover", "a", "b", "ok"}, "SUCCESS"},
      {"error", step_fail, {"handover", "fail"}, "INVALID_PARAM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_steps.clear();
    size_t before = replies().size();
    start("h_action=readbarcode",
          make_machine("First", {{9, "Handover", step_handover}, {3, "Second", c.second_state}}));
    run();
    ASSERT_EQ(replies().size(), before + 1);
    EXPECT_EQ(g_steps, c.steps);
    EXPECT_EQ(replies().back().errorcode, c.errorcode);
  }
}

TEST_F(Runner, CancelBecomesTheFinalResult) {
  struct Case {
    const char* action;
    std::vector<int> reasons;  // in the order they arrive
    const char* errorcode;
    const char* verbiage;
    const char* reversal_reason;  // set by the canceled machine of financial actions
  };
  const Case cases[] = {
      {"txnrequest", {H_TXN_CANCELED}, "CANCELED", "Transaction canceled", "CLERKCANCEL"},
      {"txnstart", {H_TXN_TIMEDOUT}, "TIMEOUT", "Transaction timeout", "CLERKCANCEL"},
      {"tab", {H_TXN_CANCELED, H_TXN_TIMEDOUT}, "CANCELED", "Transaction canceled",
       "CLERKCANCEL"},
      {"readbarcode", {H_TXN_CANCELED}, "CANCELED", "Transaction canceled", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    size_t before = replies().size();
    h_txn_t* txn = start(std::string("h_action=") + c.action,
                         make_machine("Flow", {{1, "Pause", step_pause}, {2, "Ok", step_ok}}));
    run();
    ASSERT_EQ(replies().size(), before);
    for (int reason : c.reasons) h_txn_set_txn_canceled(txn, reason, false);
    run();
    ASSERT_EQ(replies().size(), before + 1);
    EXPECT_EQ(replies().back().errorcode, c.errorcode);
    EXPECT_EQ(replies().back().verbiage, c.verbiage);
    EXPECT_EQ(replies().back().reversal_reason, c.reversal_reason);
  }
}

std::vector<std::string> g_cancel_steps;
K_state_machine_status_t emv_complete_fails(void* arg, uint64_t*) {
  g_cancel_steps.push_back("emv complete");
  h_txn_set_result(T(arg), H_ERRCODE_DEVICE_ERROR, "complete failed");
  return K_STATE_MACHINE_ERROR;
}
K_state_machine_status_t reversal_runs(void*, uint64_t*) {
  g_cancel_steps.push_back("reversal");
  return K_STATE_MACHINE_NEXT;
}
K_state_machine_t* emv_complete_machine() {
  return make_machine("EMV complete", {{1, "Complete", emv_complete_fails}});
}
K_state_machine_t* runner_reversal_machine() {
  return make_machine("Reversal", {{1, "Reverse", reversal_runs}});
}

TEST_F(Runner, CanceledMachineGoesOnPastAFailingStep) {
  h_flow_emv_t emv{};
  emv.emv_complete_machine = emv_complete_machine;
  h_flow_set_emv(&emv);
  h_flow_payment_t payment{};
  payment.reversal_machine = runner_reversal_machine;
  h_flow_set_payment(&payment);
  g_cancel_steps.clear();

  h_txn_t* txn = start("h_action=txnrequest", make_machine("Flow", {{1, "Pause", step_pause}}));
  run();
  {
    std::lock_guard g(txn->lock);
    txn->reversal_reason = "DELIVERYFAILURE";
  }
  h_txn_set_txn_canceled(txn, H_TXN_CANCELED, false);
  run();
  EXPECT_EQ(g_cancel_steps, (std::vector<std::string>{"emv complete", "reversal"}));
  auto r = replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].errorcode, "CANCELED");
  EXPECT_EQ(r[0].reversal_reason, "DELIVERYFAILURE") << "a reason already set was replaced";
}

TEST_F(Runner, TxnstartAnswersWhenItPausesAndNothingMoreLater) {
  h_txn_t* txn = start("h_action=txnstart;h_id=abc",
                       make_machine("Start", {{1, "Waiting", step_wait_for_finish},
                                              {2, "Ok", step_ok}}));
  run();
  auto r = replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].verbiage, "Transaction started");
  EXPECT_EQ(comms_destroyed(), 1);
  EXPECT_EQ(h_txn_running_cnt(), 1u) << "the txnstart must wait for its txnfinish";
  {
    std::lock_guard g(txn->lock);
    EXPECT_EQ(txn->comm, nullptr);
    EXPECT_EQ(K_hash_dict_count(txn->response.get()), 0u);
  }

  g_release = true;  // the txnfinish arrives
  wake(txn);
  run();
  EXPECT_EQ(replies().size(), 1u) << "the txnstart's client was answered twice";
}

TEST_F(Runner, WakeupsBeforeTheRunnerFiresRunTheMachineOnce) {
  h_txn_t* txn = start("h_action=readbarcode", make_machine("Flow", {{1, "Pause", step_pause}}));
  run();
  ASSERT_EQ(g_steps.size(), 1u);
  wake(txn);
  wake(txn);
  run();
  EXPECT_EQ(g_steps.size(), 2u);
  g_release = true;
  wake(txn);
  run();
  EXPECT_EQ(replies().size(), 1u);
}

// A state that wakes its own transaction the first time it runs, as a completion arriving
// while the machine runs would, and goes on when run again.
K_state_machine_status_t step_wake_self(void* arg, uint64_t*) {
  g_steps.push_back("wake self");
  if (g_steps.size() > 1) return K_STATE_MACHINE_NEXT;
  h_txn_queue_sm_runner(T(arg));  // the runner holds the lock
  return K_STATE_MACHINE_WAIT;
}

// The first run as the dispatcher queues it: a task instead of the timer.
TEST_F(Runner, FirstRunServesEarlierWakeupsAndRunsAgainForOneDuringIt) {
  struct Case {
    const char* name;
    K_state_machine_state_cb state;
    int wakes_before;  // wake-ups before the first run comes
    std::vector<std::string> steps;
    size_t replies;  // after the loop is idle
  };
  const Case cases[] = {
      {"answered in its first run", step_ok, 0, {"ok"}, 1},
      {"wake-ups before it are served by it", step_pause, 2, {"pause"}, 0},
      {"a wake-up during it runs the machine again", step_wake_self, 0, {"wake self", "wake self"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_steps.clear();
    g_release = false;
    const size_t before = replies().size();
    h_txn_t* txn = h_txn_create(el_, nullptr, fake_comm());
    {
      std::lock_guard g(txn->lock);
      txn->sm = make_machine("Flow", {{1, "State", c.state}});
      txn->runner = sm_trans_runner;
      h_txn_queue_sm_runner(txn);
    }
    for (int i = 0; i < c.wakes_before; ++i) wake(txn);
    run();
    EXPECT_EQ(g_steps, c.steps);
    EXPECT_EQ(replies().size(), before + c.replies);
    if (c.replies == 0) {
      // It lives on: a wake-up from outside now runs it on its timer.
      EXPECT_NE(txn->timer, nullptr);
      g_release = true;
      wake(txn);
      run();
      EXPECT_EQ(replies().size(), before + 1);
    }
  }
}

std::vector<std::string> g_end;
K_state_machine_status_t device_done_state(void* arg, uint64_t*) {
  g_end.push_back(T(arg)->close_device ? "device done (close)" : "device done (keep)");
  return K_STATE_MACHINE_NEXT;
}
K_state_machine_t* device_done_machine(h_txn_t*) {
  return make_machine("Device done", {{1, "Done", device_done_state}});
}
void write_reply_in_order(h_txn_t*) { g_end.push_back("reply"); }
K_state_machine_status_t set_result_from_request(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  h_txn_set_result(txn, atoi(K_hash_dict_get(txn->request.get(), "kind")), "end");
  return K_STATE_MACHINE_NEXT;
}

TEST_F(Runner, RequestWithDeviceEndsThroughTheDeviceDoneMachine) {
  struct Case {
    const char* request;
    std::vector<std::string> end;
  };
  const Case cases[] = {
      {"h_action=deviceinfo;kind=1", {"reply", "device done (keep)"}},   // SUCCESS
      {"h_action=deviceinfo;kind=17", {"reply", "device done (close)"}},  // DEVICE_ERROR
      {"h_action=deviceinfo;kind=24", {"reply", "device done (close)"}},  // DEVICE_NOT_LOADED
      {"h_action=deviceinfo;kind=32", {"reply", "device done (close)"}},  // FAILURE of a flow
      {"h_action=deviceinfo;kind=0", {"reply", "device done (keep)"}},    // initial FAILURE
      {"h_action=deviceinfo;kind=3", {"reply", "device done (keep)"}},    // INVALID_PARAM
      // The reply waits for the device-done machine.
      {"h_action=deviceinfo;kind=1;h_flags=delayresponse", {"device done (keep)", "reply"}},
  };
  h_flow_device_t device{};
  device.device_done_machine = device_done_machine;
  h_flow_set_device(&device);
  h::runner::TEST_set_reply_writer(write_reply_in_order);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    g_end.clear();
    FakeDevice dev;
    start(c.request, make_machine("Flow", {{1, "End", set_result_from_request}}), &dev);
    run();
    EXPECT_EQ(g_end, c.end);
  }
}

}  // namespace
}  // namespace h::testing
