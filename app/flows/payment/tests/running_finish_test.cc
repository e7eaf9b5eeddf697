// A txnfinish merged into a waiting txnstart: the merged request, flags and client link the
// resumed transaction gets, and the refusals that leave the start waiting as it was.

#include <gtest/gtest.h>

#include "running_testing.h"

namespace h::flowtest {
namespace {

// Starts a transaction under h_id T1, sends a txnfinish for the same id through the transfer state
// machine, and reads the outcome from the recorded replies or from the target itself. One test
// builds the finish by hand because it needs the client pointer; the refusals go through the
// fixture's finish helper. The t_ pairs in the replies show what request the resumed transaction
// ran with.
constexpr char kStart[] =
    "h_action=txnstart;h_id=T1;action=sale;amount=1.00;h_foodamount=maybe;t_start_only=s;";

class RunningFinish : public RunningTxnTest {
 protected:
  // The pairs are appended straight after kU1, so kU1 has to end with its own separator.
  Reply finish(const std::string& pairs) {
    return ask(std::string("h_action=txnfinish;h_id=T1;") + kU1 + pairs,
               h_create_state_machine_update_txn_transfer_state());
  }
};

TEST_F(RunningFinish, FinishResumesTheStartWithTheMergedRequestFlagsAndItsClient) {
  open(0);
  h_txn_t* t = start_target(kStart, Target::kWaiting);
  // Counted once the start is waiting, so the finish's own reply lands at index before and the
  // resumed transaction's at before + 1.
  const size_t before = replies().size();
  K_hash_dict_t* req = make_request(std::string("h_action=txnfinish;h_id=T1;") + kU1 +
                                    "action=PURCHASE;amount=10.00;h_flags=notip;t_finish_only=f");
  h_txn_t* f = h_txn_create(el_, req, comm_state_create());
  K_hash_dict_destroy(req);
  // Saved before the runner is queued, so that f is not read after it has run. Later the pointer
  // is compared as a number and never dereferenced.
  comm_state_t* finish_client = f->comm;
  f->sm = h_create_state_machine_update_txn_transfer_state();
  f->runner = sm_trans_runner;
  {
    std::lock_guard g(f->lock);
    h_txn_queue_sm_runner(f);
  }
  run_advancing([] { return gone("T1"); });

  // The finish's own end and the resumed transaction's reply.
  const std::vector<Reply> r = replies();
  ASSERT_EQ(r.size(), before + 2);
  const Reply& resumed = r[before + 1];
  EXPECT_EQ(pair_of(resumed, "verbiage"), "Finished");
  EXPECT_EQ(pair_of(resumed, "t_action"), "txnfinish");
  EXPECT_EQ(pair_of(resumed, "t_amount"), "10.00");
  // The start sent h_foodamount=maybe and the finish sent none, so the merge must drop the pair,
  // while t_start_only, equally absent from the finish, survives.
  EXPECT_EQ(pair_of(resumed, "t_h_foodamount"), "") << "the start's maybe was kept";
  EXPECT_EQ(pair_of(resumed, "t_t_start_only"), "s");
  EXPECT_EQ(pair_of(resumed, "t_t_finish_only"), "f");
  EXPECT_EQ(pair_of(resumed, "t_flags"), std::to_string(H_FLAG_NOTIP));
  EXPECT_EQ(pair_of(resumed, "t_early"), std::to_string(static_cast<int>(h::EarlyReply::kMerged)));
  EXPECT_EQ(pair_of(resumed, "t_comm"), std::to_string(reinterpret_cast<uintptr_t>(finish_client)))
      << "the resumed transaction does not answer on the finish's client";
  (void)t;
}

TEST_F(RunningFinish, RefusedFinishesLeaveTheStartWaitingUnchanged) {
  scripted::OpScript held;
  held.fallback.hold = true;
  open(KD_CAP_MSR, {{"payment_start", held}});
  struct Case {
    const char* start;
    Target kind;
    const char* finish;
    int code;
    const char* verbiage;  // nullptr: any
  };
  // Each row breaks one condition. For example, action=sale without an amount is refused although
  // kStart carries amount=1.00, so the finish must bring its own.
  const Case cases[] = {
      {"h_action=txnrequest;h_id=T1;action=sale;amount=1.00", Target::kWaiting, "amount=2.00",
       H_ERRCODE_INVALID_PARAM, "Transaction not eligible for finish"},
      {"h_action=txnstart;h_id=T1;action=sale", Target::kCardOpOnDevice, "amount=2.00",
       H_ERRCODE_INVALID_USE, "Start not complete"},
      {kStart, Target::kWaiting, "action=return;amount=2.00", H_ERRCODE_INVALID_PARAM,
       "Start and Finish action cannot be different"},
      {kStart, Target::kWaiting, "action=sale", H_ERRCODE_INVALID_PARAM, "Missing amount"},
      {kStart, Target::kWaiting, "amount=2.00;h_foodamount=5.00", H_ERRCODE_INVALID_PARAM, nullptr},
      {"h_action=txnstart;h_id=T1;action=sale;t_cardclass=16", Target::kWaiting, "amount=2.00",
       H_ERRCODE_INVALID_PARAM,
       "EBT food cardtype selected and food qualified amount (h_foodamount) is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.start) + " / " + c.finish);
    // Only the card operation row names a device; there the held payment_start keeps the start
    // from completing.
    const std::string device = c.kind == Target::kWaiting ? "" : kDevice;
    h_txn_t* t = start_target(device + c.start, c.kind);
    Reply r = finish(c.finish);
    EXPECT_EQ(r.result, c.code);
    if (c.verbiage)
      EXPECT_EQ(pair_of(r, "verbiage"), c.verbiage);
    else
      EXPECT_FALSE(pair_of(r, "verbiage").empty());
    {
      std::lock_guard g(t->lock);
      EXPECT_NE(t->action, H_ACTION_TXNFINISH);
      EXPECT_EQ(h::dict_value(t->request, "t_finish_only"), nullptr);
      EXPECT_NE(t->early_reply, h::EarlyReply::kMerged);
    }
    // Every row reuses T1, so the target must end before the next one starts.
    end_target(t, "T1");
  }
}

}  // namespace
}  // namespace h::flowtest
