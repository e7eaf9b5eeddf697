// The closing display of a device transaction, run by the device-done machine after the reply:
// the approval display, the final message and its delay, and the card removal.

#include <stdlib.h>

#include "devops_testing.h"
#include "kcard/cardtype.h"

namespace h::flowtest {
namespace {

// Runs an already finished transaction on a scripted device and checks what the device is told
// once the closing display has run. The machine built here ends at once, so the calls seen come
// from that closing step and not from the transaction's own work. The fixture sets the outcome,
// card type and entry flags by hand, drives the loop to the end and measures the time on the test
// clock, which shows how long a message stayed.
K_state_machine_t* finished() {
  K_state_machine_t* m = K_state_machine_create(0, "Finished", H_SM_FLAGS);
  K_state_machine_insert_state(
      m, 1, 0, "Finishing", [](void*, uint64_t*) { return K_STATE_MACHINE_DONE; }, nullptr, 0);
  return m;
}

class DevopsDone : public DevopsTest {
 protected:
  void SetUp() override {
    DevopsTest::SetUp();
    open();
    ASSERT_NE(open_device(), nullptr);
  }
  // The time covers the whole transaction including the closing display, so tests compare it with
  // bounds and not with an exact value.
  struct Outcome {
    Reply reply;
    int64_t elapsed_ms;
  };
  // A finished transaction of `request` with `outcome` and `card_type` on a device of `caps`;
  // delayresponse keeps its reply until the closing display has run.
  Outcome finish(const std::string& request, int32_t outcome, uint32_t card_type, uint32_t caps,
                 uint32_t entry_flags = 0) {
    const size_t before = replies().size();
    const int64_t start = K_event_clock_now_ms(clock_);
    h_txn_t* txn = start_on_device(request + ";h_flags=delayresponse", finished(), caps);
    // These fields are set after the start but before run_advancing drives the loop, so the
    // closing step finds them in place.
    txn->outcome = outcome;
    txn->card_type = card_type;
    txn->entry_flags = entry_flags;
    run_advancing([&] { return replies().size() > before && h_txn_running_cnt() == 0; });
    // If no reply came, an empty one is returned, so the test fails on its checks instead of
    // reading past the end of the list.
    return {replies().size() > before ? replies()[before] : Reply{},
            K_event_clock_now_ms(clock_) - start};
  }
};

TEST_F(DevopsDone, ApprovedSaleShowsTheApprovalAndWaitsForTheCard) {
  finish("h_action=txnrequest;action=sale", H_OUTCOME_APPROVED, KC_CARDTYPE_DINERS, kDisplay,
         /*contact chip*/ 0x1);
  EXPECT_EQ(g_dev.called("approval"), std::vector<std::string>{"approval:8"});  // as DISC
  EXPECT_TRUE(g_dev.called("display").empty());
  EXPECT_EQ(g_dev.called("remove_card").size(), 1u);
}

// The approval display is tried first, and its refusal leads to the plain text, so the customer
// still sees the result.
TEST_F(DevopsDone, ApprovalTheDeviceCannotShowFallsBackToTheMessage) {
  g_dev.answers["approval"] = {KD_RESULT_FUNCNOTSUPPORTED, ""};
  finish("h_action=txnrequest;action=sale", H_OUTCOME_APPROVED, KC_CARDTYPE_VISA, kDisplay);
  EXPECT_EQ(g_dev.called("approval").size(), 1u);
  EXPECT_EQ(g_dev.called("display"), std::vector<std::string>{"display:APPROVED"});
}

TEST_F(DevopsDone, DeclineShowsTheMessageForTwoSecondsAndABalanceForSix) {
  Outcome declined =
      finish("h_action=txnrequest;action=sale", H_OUTCOME_DECLINED, KC_CARDTYPE_VISA, kDisplay);
  EXPECT_TRUE(g_dev.called("approval").empty());
  EXPECT_EQ(g_dev.called("display").size(), 1u);
  EXPECT_GE(declined.elapsed_ms, 2000);
  EXPECT_LT(declined.elapsed_ms, 6000);

  ASSERT_NE(open_device(), nullptr);
  // Without this the decline's display call would be counted with the balance's.
  g_dev.calls.clear();
  Outcome balance = finish("h_action=txnrequest;action=balanceinq", H_OUTCOME_APPROVED,
                           KC_CARDTYPE_VISA, kDisplay);
  EXPECT_TRUE(g_dev.called("approval").empty());
  EXPECT_EQ(g_dev.called("display").size(), 1u);
  EXPECT_GE(balance.elapsed_ms, 6000);
}

// Covers two separate reasons for silence: an action that is no payment, and a device with no
// capabilities. The second must also skip the two-second delay.
TEST_F(DevopsDone, DeviceActionsAndDevicesWithoutDisplayShowNothing) {
  finish("h_action=devicecondition", H_OUTCOME_NONE, 0, kDisplay);
  EXPECT_TRUE(g_dev.calls.empty());
  ASSERT_NE(open_device(), nullptr);
  Outcome o = finish("h_action=txnrequest;action=sale", H_OUTCOME_DECLINED, 0, 0);
  EXPECT_TRUE(g_dev.called("display").empty());
  EXPECT_LT(o.elapsed_ms, 2000);
}

// Nothing in this run confirms the two pending keys, so the store must still give an empty string.
// The returned string belongs to the caller, which frees it.
TEST_F(DevopsDone, PendingKeysTheDeviceDidNotConfirmAreNotSaved) {
  h_txn_t* txn = start_on_device("h_action=txnrequest;action=sale", finished(), 0);
  txn->pending_tpk = "0123456789ABCDEF";
  txn->pending_tak = "FEDCBA9876543210";
  run_advancing([&] { return h_txn_running_cnt() == 0; });
  char* tpk = nullptr;
  ms_keystore_get_keys(kSerial, &tpk, nullptr);
  EXPECT_STREQ(tpk, "");
  free(tpk);
}

}  // namespace
}  // namespace h::flowtest
