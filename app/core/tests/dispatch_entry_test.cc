// The hand-off from the client side: a request becomes a transaction whose machine is queued,
// parked while a modifyconfig is pending, or refused when its client has gone.

#include "core/client/comm.h"
#include "dispatch_testing.h"

namespace h::testing {
namespace {

class EntryTest : public DispatchTest {
 protected:
  void SetUp() override {
    DispatchTest::SetUp();
    el_ = K_event_loop_create_virtual(1);
    ASSERT_NE(el_, nullptr);
    char err[256] = "";
    ASSERT_TRUE(h_init(err, sizeof err)) << err;
  }
  void TearDown() override {
    K_event_loop_run_until_idle(el_);
    h_deinit();
    K_event_loop_destroy(el_);
    DispatchTest::TearDown();
  }

  // An in-process request: its reply comes back in the state's result.
  std::unique_ptr<comm_state_t, void (*)(comm_state_t*)> func_state() {
    comm_state_t* c = comm_state_create();
    c->kind = COMM_TYPE_FUNC;
    return {c, comm_state_destroy};
  }

  K_event_loop_t* el_ = nullptr;
};

TEST_F(EntryTest, ImmediateAnswerIsWrittenWhenTheRunnerRuns) {
  auto comm = func_state();
  ASSERT_TRUE(h_dispatch_request(el_, request_of("h_action=hello"), comm.get()));
  EXPECT_EQ(comm->result, nullptr);  // nothing is written from inside the hand-off
  K_event_loop_run_until_idle(el_);
  ASSERT_NE(comm->result, nullptr);
  EXPECT_STREQ(K_hash_dict_get(comm->result, "h_errorcode"), "INVALID_PARAM");
  EXPECT_STREQ(K_hash_dict_get(comm->result, "code"), "DENY");
  EXPECT_STREQ(K_hash_dict_get(comm->result, "verbiage"), "bye");
  EXPECT_FALSE(h_txn_running_have());
}

TEST_F(EntryTest, RequestsWithAMachineWaitWhileModifyconfigIsPending) {
  {
    std::lock_guard lk(comm_mutex);
    modify_pending = 1;
  }
  auto parked = func_state();
  ASSERT_TRUE(h_dispatch_request(
      el_, request_of("h_action=txnrequest;action=sale;amount=1;username=u;password=p"),
      parked.get()));
  // A request answered at once is not parked.
  auto answered = func_state();
  ASSERT_TRUE(h_dispatch_request(el_, request_of("h_action=version"), answered.get()));
  K_event_loop_run_until_idle(el_);
  EXPECT_EQ(h_txn_pending_cnt(), 1u);
  EXPECT_EQ(parked->result, nullptr);
  ASSERT_NE(answered->result, nullptr);
  EXPECT_STREQ(K_hash_dict_get(answered->result, "verbiage"), h_version);

  h_txn_t* txn = nullptr;
  {
    std::lock_guard lk(comm_mutex);
    modify_pending = 0;
    txn = comm_pending_pop();
  }
  h_txn_destroy(txn);
}

TEST_F(EntryTest, RequestsAimedAtARunningTransactionAreNotParked) {
  {
    std::lock_guard lk(comm_mutex);
    modify_pending = 1;
  }
  // The transaction a pending modifyconfig waits for may need its status or cancel to end.
  h_dispatch_set_machine(H_DISPATCH_SM_RUNNING_TXN, [](h_txn_t*) { return done_machine("own"); });
  for (const char* action : {"status", "cancel"}) {
    SCOPED_TRACE(action);
    auto comm = func_state();
    ASSERT_TRUE(h_dispatch_request(
        el_, request_of(std::string("h_action=") + action + ";h_id=1;username=u;password=p"),
        comm.get()));
    K_event_loop_run_until_idle(el_);
    EXPECT_EQ(h_txn_pending_cnt(), 0u);
    EXPECT_NE(comm->result, nullptr);
  }
  h_dispatch_set_machine(H_DISPATCH_SM_RUNNING_TXN, nullptr);
  std::lock_guard lk(comm_mutex);
  modify_pending = 0;
}

TEST_F(EntryTest, RequestOfAClientThatHasGoneIsDropped) {
  comm_state_t* comm = comm_state_create();  // the transaction's from the hand-off on
  comm->kind = COMM_TYPE_STD;
  comm->conn = h::comm::Connection::create(conn_.io(), 0, true);
  comm_forget_connection(comm->conn.get());  // its client has gone
  EXPECT_FALSE(h_dispatch_request(el_, request_of("h_action=version"), comm));
  EXPECT_FALSE(h_txn_running_have());
}

}  // namespace
}  // namespace h::testing
