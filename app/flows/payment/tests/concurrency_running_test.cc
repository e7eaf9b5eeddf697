// Cancels and status polls from the lanes of a pool racing against one running transaction on
// another loop, whose held card operation ends under the cancel: one cancel wins, the others see
// it in progress or find the transaction gone, and the transaction ends canceled once.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "running_testing.h"

namespace h::flowtest {
namespace {

class ConcurrentRunning : public RunningTxnTest {
 protected:
  // `request` on the pool, running `sm`.
  void start_on_pool(const std::string& request, K_state_machine_t* sm) {
    K_hash_dict_t* req = make_request(request);
    h_txn_t* txn = h_txn_create(pool_, req, comm_state_create());
    K_hash_dict_destroy(req);
    txn->sm = sm;
    txn->runner = sm_trans_runner;
    std::lock_guard g(txn->lock);
    h_txn_queue_sm_runner(txn);
  }
  K_event_loop_t* pool_ = nullptr;
};

TEST_F(ConcurrentRunning, OneOfManyRacingCancelsWinsAndTheTargetEndsCanceledOnce) {
  scripted::OpScript held;
  held.fallback.hold = true;
  open(KD_CAP_MSR, {{"payment_start", held}});
  start_target(std::string(kDevice) + "h_action=txnrequest;h_id=C1;t_card=1",
               Target::kCardOpOnDevice);
  const size_t before = replies().size();

  pool_ = K_event_loop_create(4);
  ASSERT_NE(pool_, nullptr);
  std::thread lanes([this] { K_event_loop_run(pool_); });
  constexpr int kEach = 8;
  const std::string who = std::string("h_id=C1;") + kU1;
  for (int i = 0; i < kEach; ++i) {
    start_on_pool("h_action=cancel;" + who, h_create_state_machine_update_txn_cancel());
    start_on_pool("h_action=status;" + who, h_create_state_machine_update_txn_status());
  }
  // This thread runs the target's loop meanwhile.
  run_until([&] { return replies().size() >= before + 2 * kEach + 1 && gone("C1"); },
            "every request and the target to end");
  K_event_loop_finish(pool_);
  lanes.join();
  K_event_loop_destroy(pool_);

  int winners = 0, in_progress = 0, statuses = 0, not_found = 0, target_ends = 0;
  for (size_t i = before; i < replies().size(); ++i) {
    const Reply r = replies()[i];
    const std::string verbiage = pair_of(r, "verbiage");
    const std::string status = pair_of(r, "h_status");
    if (verbiage == "Canceling transaction") {
      ++winners;
    } else if (verbiage == "Cancellation already in progress...") {
      ++in_progress;
    } else if (r.result == H_ERRCODE_UID_NOT_FOUND) {
      ++not_found;
    } else if (verbiage == "Transaction canceled") {
      ++target_ends;
      EXPECT_EQ(r.result, H_ERRCODE_CANCELED);
    } else if (status != "<none>") {
      ++statuses;
      EXPECT_TRUE(status == "CARD" || status == "CANCEL") << status;
    } else {
      ADD_FAILURE() << "an unexpected answer: " << verbiage;
    }
  }
  EXPECT_EQ(winners, 1);
  EXPECT_EQ(target_ends, 1);
  EXPECT_EQ(winners + in_progress + statuses + not_found, 2 * kEach);
}

}  // namespace
}  // namespace h::flowtest
