// The closing display of a device transaction, run by the device-done machine after the reply:
// the approval display, the final message and its delay, and the card removal.

#include <stdlib.h>

#include "devops_testing.h"
#include "kcard/cardtype.h"

namespace h::flowtest {
namespace {

// Ends in its first state without touching the transaction, so the closing display sees just the
// outcome and card fields that the test has set.
K_state_machine_t* finished() {
  K_state_machine_t* m = K_state_machine_create(0, "Finished", H_SM_FLAGS);
  K_state_machine_insert_state(
      m, 1, 0, "Finishing", [](void*, uint64_t*) { return K_STATE_MACHINE_DONE; }, nullptr, 0);
  return m;
}

// SetUp opens the device for the first transaction only; a test that runs another one opens it
// again first.
class DevopsDone : public DevopsTest {
 protected:
  void SetUp() override {
    DevopsTest::SetUp();
    open();
    ASSERT_NE(open_device(), nullptr);
  }
  struct Outcome {
    Reply reply;
    int64_t elapsed_ms;
  };
  // A finished transaction of `request` with `outcome` and `card_type` on a device of `caps`;
  // delayresponse keeps its reply until the closing display has run.
  Outcome finish(const std::string& request, int32_t outcome, uint32_t card_type, uint32_t caps,
                 uint32_t entry_flags = 0) {
    // Replies pile up over a test, so the count taken before the start is also the index of this
    // transaction's reply.
    const size_t before = replies().size();
    const int64_t start = K_event_clock_now_ms(clock_);
    h_txn_t* txn = start_on_device(request + ";h_flags=delayresponse", finished(), caps);
    // The fields are filled in between the start and the run, before the closing display reads
    // them.
    txn->outcome = outcome;
    txn->card_type = card_type;
    txn->entry_flags = entry_flags;
    // Waiting for the reply and for the running count to reach zero makes sure the closing steps
    // are over before calls and time are examined.
    run_advancing([&] { return replies().size() > before && h_txn_running_cnt() == 0; });
    return {replies().size() > before ? replies()[before] : Reply{},
            K_event_clock_now_ms(clock_) - start};
  }
};

// An approval display replaces the message, so "display" stays unused; the chip read, flag 0x1, is
// what brings the one remove_card call.
TEST_F(DevopsDone, ApprovedSaleShowsTheApprovalAndWaitsForTheCard) {
  finish("h_action=txnrequest;action=sale", H_OUTCOME_APPROVED, KC_CARDTYPE_DINERS, kDisplay,
         /*contact chip*/ 0x1);
  EXPECT_EQ(g_dev.called("approval"), std::vector<std::string>{"approval:8"});  // as DISC
  EXPECT_TRUE(g_dev.called("display").empty());
  EXPECT_EQ(g_dev.called("remove_card").size(), 1u);
}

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
  // The two bounds tell the delays apart: a decline lasts at least 2000 ms but stays below the
  // 6000 ms of a balance.
  EXPECT_GE(declined.elapsed_ms, 2000);
  EXPECT_LT(declined.elapsed_ms, 6000);

  ASSERT_NE(open_device(), nullptr);
  // Without clearing, the decline's display call would still be counted and the balance would show
  // two.
  g_dev.calls.clear();
  // A balance inquiry shows its message even though it is approved, and never calls the approval
  // display.
  Outcome balance = finish("h_action=txnrequest;action=balanceinq", H_OUTCOME_APPROVED,
                           KC_CARDTYPE_VISA, kDisplay);
  EXPECT_TRUE(g_dev.called("approval").empty());
  EXPECT_EQ(g_dev.called("display").size(), 1u);
  EXPECT_GE(balance.elapsed_ms, 6000);
}

// The first request has a display but is a device action; the second is a sale without display
// capability. The time below 2000 ms shows that no message delay is spent when nothing is shown.
TEST_F(DevopsDone, DeviceActionsAndDevicesWithoutDisplayShowNothing) {
  finish("h_action=devicecondition", H_OUTCOME_NONE, 0, kDisplay);
  EXPECT_TRUE(g_dev.calls.empty());
  ASSERT_NE(open_device(), nullptr);
  Outcome o = finish("h_action=txnrequest;action=sale", H_OUTCOME_DECLINED, 0, 0);
  EXPECT_TRUE(g_dev.called("display").empty());
  EXPECT_LT(o.elapsed_ms, 2000);
}

// No key load runs here, so the pending keys have no confirmation and the store must still give
// empty text for the serial.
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

TEST_F(DevopsDone, CardRemovalIsAskedOnlyWhenACardMayStillBeInTheReader) {
  struct Case {
    const char* name;
    uint32_t entry_flags;
    uint32_t fallback_reason;
    int result;
    bool no_chip_reader;
    bool asked;
  };
  // Flag 0x1 asks for removal, but not together with 0x40, without a chip reader, or after a
  // reported removal. A fallback reason asks even when no_chip_reader is set, and a device that
  // was not loaded asks with nothing read.
  const Case cases[] = {
      {"nothing read", 0, 0, 0, false, false},
      {"contact chip read", 0x1, 0, 0, false, true},
      {"contactless read", 0x41, 0, 0, false, false},
      {"swipe", 0x2, 0, 0, false, false},
      {"chip read, no chip reader", 0x1, 0, 0, true, false},
      {"card already removed", 0x1, 0, H_ERRCODE_EMV_CARD_REMOVED, false, false},
      {"chip malfunction fallback", 0x2, 1, 0, false, true},
      {"no application fallback", 0x40, 2, 0, true, true},
      {"device not loaded", 0, 0, H_ERRCODE_DEVICE_NOT_LOADED, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(open_device(), nullptr);
    g_dev.calls.clear();
    h_txn_t* txn =
        start_on_device("h_action=devicecondition", h_create_state_machine_removecard(), 0);
    txn->entry_flags = c.entry_flags;
    txn->fallback_reason = c.fallback_reason;
    txn->result = c.result;
    txn->no_chip_reader = c.no_chip_reader;
    run_advancing([&] { return h_txn_running_cnt() == 0; });
    EXPECT_EQ(g_dev.called("remove_card").size(), c.asked ? 1u : 0u);
  }
}

// Puts the flags into the reply, where the test can still read them after the transaction has
// ended.
K_state_machine_status_t report_entry_flags(void* arg, uint64_t*) {
  auto* txn = static_cast<h_txn_t*>(arg);
  K_hash_dict_insert(txn->response.get(), "t_entry_flags",
                     std::to_string(txn->entry_flags).c_str());
  return K_STATE_MACHINE_DONE;
}

TEST_F(DevopsDone, TransactionResetClearsTheScreenAndTheCardOnlyAfterARead) {
  auto reset_then_report = [] {
    K_state_machine_t* m = K_state_machine_create(0, "Reset", H_SM_FLAGS);
    K_state_machine_t* reset = h_create_state_machine_txnreset();
    K_state_machine_insert_sub_state_machine(m, 1, 0, "reset", reset, nullptr, nullptr, nullptr, 0);
    K_state_machine_destroy(reset);
    K_state_machine_insert_state(m, 2, 0, "report", report_entry_flags, nullptr, 0);
    return m;
  };
  // First pass: nothing read yet, nothing shown, nothing reset.
  h_txn_t* txn = start_on_device("h_action=devicecondition", reset_then_report(), kDisplay);
  txn->force_insert = 1;
  run_advancing([&] { return replies().size() == 1 && h_txn_running_cnt() == 0; });
  EXPECT_TRUE(g_dev.called("display").empty());

  ASSERT_NE(open_device(), nullptr);
  txn = start_on_device("h_action=devicecondition", reset_then_report(), kDisplay);
  // With a read recorded, the reset must send a display call without text, noted as plain
  // "display", and set the flags from 2 back to 0.
  txn->entry_flags = 0x2;
  run_advancing([&] { return replies().size() == 2 && h_txn_running_cnt() == 0; });
  EXPECT_EQ(g_dev.called("display"), std::vector<std::string>{"display"});
  EXPECT_EQ(replies()[1].pairs["t_entry_flags"], "0");
}

}  // namespace
}  // namespace h::flowtest
