// Cleanup machines: a reset never leaves a payment server request without collecting its reply,
// and the reversal runs only after a cancel.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/runner/machines.h"
#include "core/tests/txn_testing.h"

namespace h::testing {
namespace {

// The sending state of a payment server machine: the request goes out and the state waits.
K_state_machine_status_t state_send(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  // The state runs again after a wait, and this flag keeps a later run from putting the request in
  // a second time. A nonzero kel_class is the sign that the reply has come.
  if (!txn->kel_in_flight) {
    txn->kel_in_flight = 1;
    K_hash_dict_insert(txn->kel_req.get(), "action", "sale");
  }
  return txn->kel_class ? K_STATE_MACHINE_NEXT : K_STATE_MACHINE_WAIT;
}

// The caller gets the machine, while the cleanup handle is destroyed here, after the state has
// been inserted with it.
K_state_machine_t* sending_flow() {
  K_state_machine_t* m = K_state_machine_create(H_STATUS_KELVARA, "Payment Server", H_SM_FLAGS);
  K_state_machine_cleanup_t* c = h_create_cleanup_kelvara();
  EXPECT_TRUE(K_state_machine_insert_state(m, 1, H_STATUS_KELVARA, "Sending", state_send, c, 0));
  K_state_machine_cleanup_destroy(c);
  return m;
}

using Cleanup = TxnFixture;

TEST_F(Cleanup, ResetDuringAPaymentServerRequestWaitsForItsReply) {
  h_txn_t* txn = start("h_action=passthrough", sending_flow());
  run();
  h_txn_set_txn_canceled(txn, H_TXN_CANCELED, false);
  run();
  EXPECT_TRUE(replies().empty()) << "ended with the request still outstanding";

  {  // the reply arrives
    // The class, the reply and the queueing are one step under the lock. The block ends before
    // run(), so the lock is not held while the machine runs.
    std::lock_guard g(txn->lock);
    txn->kel_class = H_KEL_CLASS_OK;
    txn->kel_resp.reset(make_request("code=AUTH;ttid=987654"));
    h_txn_queue_sm_runner(txn);
  }
  run();
  auto r = replies();
  ASSERT_EQ(r.size(), 1u);
  // The transaction ends as CANCELED even though the server approved it. The approval is not lost:
  // the ttid and the outcome are taken from the reply that the cleanup waited for.
  EXPECT_EQ(r[0].errorcode, "CANCELED");
  EXPECT_EQ(r[0].ttid, "987654");
  EXPECT_EQ(r[0].outcome, H_OUTCOME_APPROVED);
  EXPECT_EQ(r[0].kel_in_flight, 0);
  EXPECT_EQ(r[0].kel_req_count, 0u);
}

// The class is declined in all four cases, so the outcome must come from the code pair of the
// reply: auth in lower case still counts as approved, and a reply without a code counts as
// declined. Unlike the test above, nothing runs between the cancel and the reply, so the reply is
// already there when the cleanup starts.
TEST_F(Cleanup, OutcomeOfTheCollectedReply) {
  struct Case {
    const char* reply;
    int32_t outcome;
    const char* ttid;
  };
  const Case cases[] = {
      {"code=auth;ttid=1", H_OUTCOME_APPROVED, "1"},
      {"code=TIMEOUT", H_OUTCOME_TIMEOUT, ""},
      {"code=decline;ttid=", H_OUTCOME_DECLINED, ""},
      {"", H_OUTCOME_DECLINED, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    // Replies pile up over the cases of one test, so each case checks for exactly one more than
    // before.
    size_t before = replies().size();
    h_txn_t* txn = start("h_action=passthrough", sending_flow());
    run();
    h_txn_set_txn_canceled(txn, H_TXN_CANCELED, false);
    {
      std::lock_guard g(txn->lock);
      txn->kel_class = H_KEL_CLASS_DECLINED;
      txn->kel_resp.reset(make_request(c.reply));
      h_txn_queue_sm_runner(txn);
    }
    run();
    auto r = replies();
    ASSERT_EQ(r.size(), before + 1);
    EXPECT_EQ(r.back().outcome, c.outcome);
    EXPECT_EQ(r.back().ttid, c.ttid);
  }
}

// Gains one entry for each run of the reversal machine; the test clears it before every case and
// counts the entries afterwards.
std::vector<std::string> g_reversals;
K_state_machine_status_t state_reverse(void*, uint64_t*) {
  g_reversals.push_back("reversed");
  return K_STATE_MACHINE_NEXT;
}
K_state_machine_t* reversal_machine() {
  return make_machine("Reversal", {{1, "Reversing", state_reverse}});
}
// While false, the state waits and the transaction stays open to a cancel. Once true, the next run
// of the state records a bad read and fails.
bool g_fail_now = false;
K_state_machine_status_t state_pause_or_fail(void* arg, uint64_t*) {
  if (!g_fail_now) return K_STATE_MACHINE_WAIT;
  h_txn_set_result(T(arg), H_ERRCODE_BAD_READ, "Bad read");
  return K_STATE_MACHINE_ERROR;
}

TEST_F(Cleanup, ReversalRunsAfterACancelOnly) {
  // The reversal machine has to be registered before a transaction runs, since the cleanup does
  // not name one itself.
  h_flow_payment_t payment{};
  payment.reversal_machine = reversal_machine;
  h_flow_set_payment(&payment);
  struct Case {
    const char* name;
    bool cancel;  // else the state fails on its own
    size_t reversals;
    const char* errorcode;
  };
  const Case cases[] = {{"cancel", true, 1, "CANCELED"}, {"error", false, 0, "BAD_READ"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_reversals.clear();
    g_fail_now = false;
    size_t before = replies().size();
    K_state_machine_t* m = K_state_machine_create(0, "Transaction", H_SM_FLAGS);
    K_state_machine_cleanup_t* rev = h_create_cleanup_reversal();
    ASSERT_TRUE(
        K_state_machine_insert_state(m, 1, 0, "Working", state_pause_or_fail, rev, 0));
    K_state_machine_cleanup_destroy(rev);
    // A non-financial action: the cleanup alone reverses.
    h_txn_t* txn = start("h_action=passthrough", m);
    run();
    if (c.cancel) {
      h_txn_set_txn_canceled(txn, H_TXN_CANCELED, false);
    } else {
      // Setting the flag changes nothing until the state runs again, so the waiting transaction is
      // queued by hand. A cancel needs no such step here.
      g_fail_now = true;
      std::lock_guard g(txn->lock);
      h_txn_queue_sm_runner(txn);
    }
    run();
    ASSERT_EQ(replies().size(), before + 1);
    EXPECT_EQ(replies().back().errorcode, c.errorcode);
    EXPECT_EQ(g_reversals.size(), c.reversals);
  }
}

}  // namespace
}  // namespace h::testing
