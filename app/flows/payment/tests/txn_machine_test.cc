// The two transaction machines run whole with stand-in steps: which steps run, in which order,
// for a sale, a chip card, a quick sale, a txnstart and its txnfinish, a retry, a correction, a
// tab without its storage step, a cancel while waiting, and the window machine with and without
// a window (the window double answers from its own thread).

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/devices/devices.h"
#include "core/results/results.h"
#include "core/runner/gui_step.h"
#include "core/tests/txn_testing.h"
#include "flows/payment/txn_internal.h"
#include "gui_double.h"

namespace h::txnflow {
namespace {

using Trace = std::vector<std::string>;
// What a stand-in step does on one run: its effect on the transaction and its end.
using Effect = std::function<K_state_machine_status_t(h_txn_t*)>;

struct StandIns {
  Trace trace;
  std::map<std::string, std::deque<Effect>> effects;  // per step, one per run; then done
};
// State functions are plain function pointers that get only the transaction, so the current test's
// record is reached through this global. It is set in SetUp and null outside a test.
StandIns* g_stand_ins = nullptr;

// The name goes into the trace before the effect runs, so a step that fails still shows up as
// having been reached. A step with no effects left, or none ever given, simply ends as done.
K_state_machine_status_t run_stand_in(const char* name, h_txn_t* txn) {
  g_stand_ins->trace.push_back(name);
  std::deque<Effect>& q = g_stand_ins->effects[name];
  if (q.empty()) return K_STATE_MACHINE_DONE;
  // The effect leaves the queue before it is called, so each one serves a single run. With
  // {nothing_read(), swipe(0)} the first run reads nothing, the second swipes, and a third would
  // just be done.
  Effect e = std::move(q.front());
  q.pop_front();
  return e(txn);
}

// A state function has no argument that could carry the step's name, so the name is a template
// parameter and each step gets its own function. That needs named arrays with static storage; a
// string literal cannot be a template argument.
template <const char* Name>
K_state_machine_status_t stand_in_state(void* arg, uint64_t*) {
  return run_stand_in(Name, static_cast<h_txn_t*>(arg));
}

template <const char* Name>
K_state_machine_t* stand_in() {
  K_state_machine_t* m = K_state_machine_create(0, Name, H_SM_FLAGS);
  K_state_machine_insert_state(m, 1, 0, Name, stand_in_state<Name>, nullptr, 0);
  return m;
}

// These names serve both as the keys of `effects` and as the entries of the trace, so the expected
// traces are written with them. Two steps with the same text would share one queue and could not
// be told apart.
constexpr char kDeviceLoad[] = "device_load";
constexpr char kTipStep[] = "tip";
constexpr char kTxnReset[] = "txnreset";
constexpr char kConfirmRetryStep[] = "confirmretry";
constexpr char kCardEntryStep[] = "cardentry";
constexpr char kCardTypeOffline[] = "cardtype_offline";
constexpr char kCardTypeStep[] = "cardtype";
constexpr char kCardClassStep[] = "cardclass";
constexpr char kPinStep[] = "pin";
constexpr char kSecCodeStep[] = "seccode";
constexpr char kEmvContinueStep[] = "emv_continue";
constexpr char kWaitMessage[] = "waitmessage";
constexpr char kStoreTab[] = "store_tab";
constexpr char kCashbackStep[] = "cashback";
constexpr char kConfirmAmountStep[] = "confirmamount";
constexpr char kConfirmFoodStep[] = "confirmfood";
constexpr char kReqZip[] = "reqzip";
constexpr char kMacGenStep[] = "macgen";
constexpr char kTxnDataSend[] = "txndatasend";
constexpr char kCardSend[] = "cardsend";
constexpr char kLoadKeys[] = "loadkeys";
constexpr char kMacVerifyStep[] = "macverify";
constexpr char kEmvCompleteStep[] = "emvcomplete";
constexpr char kRemoveCard[] = "removecard";
constexpr char kSignatureStep[] = "signature";
constexpr char kEmvStartCancel[] = "emvstartcancel";
// Not a member of Steps: the tests that expect or rule out a reversal install it through
// h_flow_set_payment.
constexpr char kReversal[] = "reversal";
constexpr char kWindowEntry[] = "window entry";

// The card entry of the window machine as the window step does it: the swipe page, then the
// window's data into the card entry.
K_state_machine_status_t window_entry_show(void* arg, uint64_t*) {
  // This step is not built by stand_in, so it records itself. Only the showing state does so,
  // which keeps the waiting state out of the trace however often it is run.
  g_stand_ins->trace.push_back(kWindowEntry);
  return h_gui_step_enter(static_cast<h_txn_t*>(arg), h_gui_show_swipe);
}
// Any status but NEXT, such as still waiting or failed, is handed straight back, and `data` is
// used only after NEXT. The entry is therefore never touched before the window has answered.
K_state_machine_status_t window_entry_take(void* arg, uint64_t*) {
  h_txn_t* txn = static_cast<h_txn_t*>(arg);
  K_hash_dict_t* data = nullptr;
  const K_state_machine_status_t st = h_gui_step_wait(txn, H_GUI_ENTRY_SWIPE, &data);
  if (st != K_STATE_MACHINE_NEXT) return st;
  // The merge takes the address of the pointer and may replace it, so the entry is released first
  // and whatever pointer comes back is owned again. Keeping it in the smart pointer during the
  // call could leave that pointing at a replaced dictionary.
  h_enc_dict_t* entry = txn->card_entry.release();
  h_enc_dict_merge_dict(&entry, data);
  txn->card_entry.reset(entry);
  return K_STATE_MACHINE_DONE;
}
// Two states because the window answers later from another thread: state 1 asks for the page, and
// state 2 is where the machine waits and takes the data.
K_state_machine_t* window_entry() {
  K_state_machine_t* m = K_state_machine_create(H_STATUS_CARD, "Window entry", H_SM_FLAGS);
  K_state_machine_insert_state(m, 1, 0, "Showing swipe", window_entry_show, nullptr, 0);
  K_state_machine_insert_state(m, 2, 0, "Waiting for swipe", window_entry_take, nullptr, 0);
  return m;
}

Steps stand_in_steps() {
  Steps s{};
  s.device_load = stand_in<kDeviceLoad>;
  s.tip = stand_in<kTipStep>;
  s.txnreset = stand_in<kTxnReset>;
  s.confirmretry = stand_in<kConfirmRetryStep>;
  s.cardentry = stand_in<kCardEntryStep>;
  s.cardtype_offline = stand_in<kCardTypeOffline>;
  s.cardtype = stand_in<kCardTypeStep>;
  s.cardclass = stand_in<kCardClassStep>;
  s.pin = stand_in<kPinStep>;
  s.seccode = stand_in<kSecCodeStep>;
  s.emv_continue = stand_in<kEmvContinueStep>;
  s.waitmessage = stand_in<kWaitMessage>;
  s.store_tab = nullptr;  // standin not installed
  s.cashback = stand_in<kCashbackStep>;
  s.confirmamount = stand_in<kConfirmAmountStep>;
  s.confirmfood = stand_in<kConfirmFoodStep>;
  s.reqzip = stand_in<kReqZip>;
  s.macgen = stand_in<kMacGenStep>;
  s.txndatasend = stand_in<kTxnDataSend>;
  s.cardsend = stand_in<kCardSend>;
  // Null in every test here, so no expected trace has an entry between the send and the loading of
  // keys.
  s.store_tran_maybe = nullptr;
  s.loadkeys = stand_in<kLoadKeys>;
  s.macverify = stand_in<kMacVerifyStep>;
  s.emvcomplete = stand_in<kEmvCompleteStep>;
  s.removecard = stand_in<kRemoveCard>;
  s.signature = stand_in<kSignatureStep>;
  s.emvstartcancel = stand_in<kEmvStartCancel>;
  return s;
}

// ---- Effects ----

Effect swipe(uint32_t card_class) {
  // Leaves card data and a card class behind. The class steers the sale that follows: in the
  // device machine's tests 0 leads to the card class step, 0xC to the PIN and H_CARDCLASS_GIFT to
  // the security code.
  return [card_class](h_txn_t* txn) {
    h_enc_dict_insert(txn->card_entry.get(), "account", "4111111111111111");
    txn->card_class = card_class;
    return K_STATE_MACHINE_DONE;
  };
}
// Leaves chip data and entry flags but no card class. In the traces this leads to emv_continue
// instead of the card class, PIN or security code steps.
Effect chip() {
  return [](h_txn_t* txn) {
    h_enc_dict_insert(txn->card_entry.get(), "icc", "9f2701809f260812");
    txn->entry_flags = 0x3;
    return K_STATE_MACHINE_DONE;
  };
}
// Does the same as an empty queue, but takes up a place in it, so that a later effect applies to
// the step's second run.
Effect nothing_read() {
  return [](h_txn_t*) { return K_STATE_MACHINE_DONE; };
}
Effect set_class(uint32_t card_class) {
  return [card_class](h_txn_t* txn) {
    txn->card_class = card_class;
    return K_STATE_MACHINE_DONE;
  };
}
// Plays the payment server's answer. A decline is also H_ERRCODE_SUCCESS and DONE, because the
// exchange itself worked; only the outcome and the text differ. A retry class of 0 asks for no
// retry.
Effect answer(int32_t outcome, uint32_t retry_class = 0) {
  return [outcome, retry_class](h_txn_t* txn) {
    txn->outcome = outcome;
    txn->retry_class = retry_class;
    h_txn_set_result(txn, H_ERRCODE_SUCCESS, "%s",
                     outcome == H_OUTCOME_APPROVED ? "APPROVAL" : "DECLINE");
    return K_STATE_MACHINE_DONE;
  };
}
// Sets the result before ending in error, so the test can check whether that result reaches the
// reply. `text` is kept as a pointer and must live until the step runs; the callers pass string
// literals.
Effect fail(int code, const char* text) {
  return [code, text](h_txn_t* txn) {
    h_txn_set_result(txn, code, "%s", text);
    return K_STATE_MACHINE_ERROR;
  };
}
// Ends as done, not as an error: the request to start over is carried by the flag alone, and the
// machine has to look at it after the step.
Effect correction() {
  return [](h_txn_t* txn) {
    txn->correction = 1;
    return K_STATE_MACHINE_DONE;
  };
}

// Each test gets its own object, and with it an empty trace, empty queues and an unchanged set of
// steps.
class TxnMachine : public h::testing::TxnFixture {
 protected:
  void SetUp() override {
    TxnFixture::SetUp();
    g_stand_ins = &stand_ins_;
    steps_ = stand_in_steps();
  }
  void TearDown() override {
    // The window double answers from its own thread, so it goes first. The global is cleared last,
    // so that a step run during the base teardown would still find its record.
    guidouble::uninstall();
    TxnFixture::TearDown();
    g_stand_ins = nullptr;
  }

  // Appends, so several calls for one step add up in order.
  void on(const char* step, std::initializer_list<Effect> effects) {
    for (const Effect& e : effects) stand_ins_.effects[step].push_back(e);
  }
  // Action and device are filled in after start() and before the test turns the loop, so the
  // machine's first state already finds them.
  h_txn_t* start_txn(h_action_t action, K_state_machine_t* m) {
    h_txn_t* txn = start("h_id=T1", m);
    txn->action = action;
    txn->dev_uid = kUid;
    return txn;
  }
  // Runs a transaction machine for `action` to its reply.
  h::testing::Reply sale(h_action_t action) {
    start_txn(action, build_txn(steps_));
    run();
    EXPECT_EQ(replies().size(), 1u);
    // EXPECT does not stop the function, so an empty list must not reach back(). The blank reply
    // then fails the caller's own checks.
    return replies().empty() ? h::testing::Reply{} : replies().back();
  }
  const Trace& trace() const { return stand_ins_.trace; }
  // Wakes the machine (under its lock, as every waker does) and runs the loop.
  void wake(h_txn_t* txn) {
    {
      std::lock_guard g(txn->lock);
      h_txn_queue_sm_runner(txn);
    }
    run();
  }

  // The device whose reap time the tests read; it must be the uid the transactions carry.
  static constexpr char kUid[] = "HID:TXN0001:ingenico_rba";
  StandIns stand_ins_;
  Steps steps_{};
};

// ---- Whole requests ----

TEST_F(TxnMachine, ApprovedSwipeSaleRunsEveryStepOnceInOrder) {
  // Class 0 sends the sale through the card class step, which then settles on credit. Neither the
  // PIN nor the security code step runs.
  on(kCardEntryStep, {swipe(0)});
  on(kCardClassStep, {set_class(H_CARDCLASS_CREDIT)});
  on(kTxnDataSend, {answer(H_OUTCOME_APPROVED)});
  h::testing::Reply r = sale(H_ACTION_TXNREQUEST);
  EXPECT_EQ(r.verbiage, "APPROVAL");
  EXPECT_EQ(trace(),
            (Trace{kDeviceLoad, kTipStep, kTxnReset, kCardEntryStep, kCardTypeStep, kCardClassStep,
                   kCashbackStep, kReqZip, kWaitMessage, kMacGenStep, kTxnDataSend, kLoadKeys,
                   kMacVerifyStep, kEmvCompleteStep, kRemoveCard, kSignatureStep}));
}

TEST_F(TxnMachine, DeclinedSaleSkipsTheMacCheckAndTheSignature) {
  // With 0xC the PIN step runs in place of the card class step. After the decline the EMV
  // completion and card removal still run.
  on(kCardEntryStep, {swipe(0xC)});
  on(kTxnDataSend, {answer(H_OUTCOME_DECLINED)});
  h::testing::Reply r = sale(H_ACTION_TXNREQUEST);
  EXPECT_EQ(r.verbiage, "DECLINE");
  EXPECT_EQ(trace(), (Trace{kDeviceLoad, kTipStep, kTxnReset, kCardEntryStep, kCardTypeStep,
                            kPinStep, kCashbackStep, kReqZip, kWaitMessage, kMacGenStep,
                            kTxnDataSend, kLoadKeys, kEmvCompleteStep, kRemoveCard}));
}

TEST_F(TxnMachine, ChipSaleContinuesTheChipAndSendsWithoutPrompts) {
  on(kCardEntryStep, {chip()});
  on(kTxnDataSend, {answer(H_OUTCOME_APPROVED)});
  sale(H_ACTION_TXNREQUEST);
  EXPECT_EQ(trace(), (Trace{kDeviceLoad, kTipStep, kTxnReset, kCardEntryStep, kCardTypeStep,
                            kEmvContinueStep, kWaitMessage, kMacGenStep, kTxnDataSend, kLoadKeys,
                            kMacVerifyStep, kEmvCompleteStep, kRemoveCard, kSignatureStep}));
}

TEST_F(TxnMachine, QuickChipSaleCompletesAndRemovesTheCardBeforeSending) {
  // Compared with the plain chip sale, completion and removal come right after emv_continue, and
  // cashback and zip are asked once the card is out. Both closing steps then run a second time
  // after the answer.
  on(kCardEntryStep, {chip()});
  on(kTxnDataSend, {answer(H_OUTCOME_APPROVED)});
  sale(H_ACTION_TXNQUICK);
  EXPECT_EQ(trace(), (Trace{kDeviceLoad, kTipStep, kTxnReset, kCardEntryStep, kCardTypeStep,
                            kEmvContinueStep, kEmvCompleteStep, kRemoveCard, kCashbackStep, kReqZip,
                            kWaitMessage, kMacGenStep, kTxnDataSend, kLoadKeys, kMacVerifyStep,
                            kEmvCompleteStep, kRemoveCard, kSignatureStep}));
}

TEST_F(TxnMachine, FailedCardEntryTypesThePartialReadAndKeepsItsResult) {
  on(kCardEntryStep, {fail(H_ERRCODE_BAD_READ, "Chip read failure")});
  bool marked = false;
  on(kCardTypeOffline, {[&marked](h_txn_t* txn) {
       // The value comes back as a heap copy that the caller frees; free accepts the null of a
       // missing key. `marked` can be captured by reference because the step runs inside sale().
       char* v = h_enc_dict_get_direct(txn->card_entry.get(), "partial_read");
       marked = v && std::string(v) == "true";
       free(v);
       return K_STATE_MACHINE_DONE;
     }});
  h::testing::Reply r = sale(H_ACTION_TXNREQUEST);
  EXPECT_EQ(r.errorcode, "BAD_READ");
  EXPECT_EQ(r.verbiage, "Chip read failure");
  EXPECT_TRUE(marked);
  EXPECT_EQ(trace(), (Trace{kDeviceLoad, kTipStep, kTxnReset, kCardEntryStep, kCardTypeOffline}));
}

// The device's failure is the reply: the typing of the empty entry that fails too does not
// replace it.
TEST_F(TxnMachine, FailedDeviceEntryKeepsItsFailureOverAFailedPartialTyping) {
  struct Case {
    int code;
    const char* errorcode;
    const char* verbiage;
  };
  const Case cases[] = {
      {H_ERRCODE_TIMEOUT, "TIMEOUT", "Timeout waiting for card presentation"},
      {H_ERRCODE_DEVICE_ERROR, "DEVICE_ERROR",
       "Failure - Payment: (DEVICE_DISCONNECTED) Device unexpectedly disconnected"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.verbiage);
    // Effects an earlier case did not use up would otherwise come first in this one. The trace is
    // not cleared and not checked here.
    stand_ins_.effects.clear();
    on(kCardEntryStep, {fail(k.code, k.verbiage)});
    on(kCardTypeOffline, {fail(H_ERRCODE_CARD_NOT_SUPPORTED, "No account data")});
    // Replies pile up over the cases, so each one is counted from where the last ended: 0 to 1,
    // then 1 to 2.
    const size_t before = replies().size();
    start_txn(H_ACTION_TXNREQUEST, build_txn(steps_));
    run();
    ASSERT_EQ(replies().size(), before + 1);
    const h::testing::Reply r = replies().back();
    EXPECT_EQ(r.errorcode, k.errorcode);
    EXPECT_EQ(r.verbiage, k.verbiage);
  }
}

TEST_F(TxnMachine, EntryWithoutCardDataIsAskedAgainBeforeTyping) {
  on(kCardEntryStep, {nothing_read(), swipe(H_CARDCLASS_GIFT)});
  on(kTxnDataSend, {answer(H_OUTCOME_DECLINED)});
  sale(H_ACTION_TXNREQUEST);
  // The slice below reads entries 3 to 6, after device_load, tip and txnreset. With fewer than
  // seven entries its end would lie outside the vector, so the test stops here.
  ASSERT_GE(trace().size(), 7u);
  EXPECT_EQ(Trace(trace().begin() + 3, trace().begin() + 7),
            (Trace{kCardEntryStep, kCardEntryStep, kCardTypeStep, kSecCodeStep}));
}

TEST_F(TxnMachine, PaymentServerResendIsSentAgainWithoutANewCard) {
  on(kCardEntryStep, {swipe(H_CARDCLASS_GIFT)});
  // Retry class 3 leads to the retry question right after the keys are loaded, then on from the
  // wait message with the same card. The second answer has class 0 and ends the loop.
  on(kTxnDataSend, {answer(H_OUTCOME_DECLINED, 3), answer(H_OUTCOME_APPROVED)});
  h::testing::Reply r = sale(H_ACTION_TXNREQUEST);
  EXPECT_EQ(r.verbiage, "APPROVAL");
  EXPECT_EQ(trace(),
            (Trace{kDeviceLoad,   kTipStep,      kTxnReset,         kCardEntryStep,   kCardTypeStep,
                   kSecCodeStep,  kCashbackStep, kReqZip,           kWaitMessage,     kMacGenStep,
                   kTxnDataSend,  kLoadKeys,     kConfirmRetryStep, kWaitMessage,     kMacGenStep,
                   kTxnDataSend,  kLoadKeys,     kMacVerifyStep,    kEmvCompleteStep, kRemoveCard,
                   kSignatureStep}));
}

TEST_F(TxnMachine, RefusedDeclineRetryIsAskedAfterRemovalAndEndsWithTheDecline) {
  on(kCardEntryStep, {swipe(H_CARDCLASS_GIFT)});
  // With class 4 the question comes only after completion and removal, unlike class 3.
  on(kTxnDataSend, {answer(H_OUTCOME_DECLINED, 4)});
  // Ends in error without setting a result, unlike fail(), so the decline already stored stays the
  // reply.
  on(kConfirmRetryStep, {[](h_txn_t*) { return K_STATE_MACHINE_ERROR; }});
  h::testing::Reply r = sale(H_ACTION_TXNREQUEST);
  EXPECT_EQ(r.verbiage, "DECLINE");
  EXPECT_EQ(trace(),
            (Trace{kDeviceLoad, kTipStep, kTxnReset, kCardEntryStep, kCardTypeStep, kSecCodeStep,
                   kCashbackStep, kReqZip, kWaitMessage, kMacGenStep, kTxnDataSend, kLoadKeys,
                   kEmvCompleteStep, kRemoveCard, kConfirmRetryStep}));
}

TEST_F(TxnMachine, CorrectionAtTheSecurityCodeReadsTheCardOnceMore) {
  // The correction goes back to txnreset, so the card step runs twice and needs two swipes. The
  // security code has a single effect: its second run finds an empty queue and the sale goes on.
  on(kCardEntryStep, {swipe(H_CARDCLASS_GIFT), swipe(H_CARDCLASS_GIFT)});
  on(kSecCodeStep, {correction()});
  on(kTxnDataSend, {answer(H_OUTCOME_DECLINED)});
  sale(H_ACTION_TXNREQUEST);
  EXPECT_EQ(trace(), (Trace{kDeviceLoad, kTipStep, kTxnReset, kCardEntryStep, kCardTypeStep,
                            kSecCodeStep, kTxnReset, kCardEntryStep, kCardTypeStep, kSecCodeStep,
                            kCashbackStep, kReqZip, kWaitMessage, kMacGenStep, kTxnDataSend,
                            kLoadKeys, kEmvCompleteStep, kRemoveCard}));
}

TEST_F(TxnMachine, TabWithoutItsStorageStepIsNeitherStoredNorSent) {
  on(kCardEntryStep, {swipe(H_CARDCLASS_CREDIT)});
  on(kCardClassStep, {set_class(H_CARDCLASS_CREDIT)});
  sale(H_ACTION_TAB);
  EXPECT_EQ(trace(),
            (Trace{kDeviceLoad, kTxnReset, kCardEntryStep, kCardTypeStep, kCardClassStep}));
}

TEST_F(TxnMachine, TabOpensThroughTheStorageStep) {
  // Must come before sale(), which builds the machine from `steps_`.
  steps_.store_tab = stand_in<kStoreTab>;
  on(kCardEntryStep, {chip()});
  sale(H_ACTION_TAB);
  EXPECT_EQ(trace(), (Trace{kDeviceLoad, kTxnReset, kCardEntryStep, kCardTypeStep, kEmvContinueStep,
                            kEmvCompleteStep, kRemoveCard, kStoreTab}));
}

// ---- txnstart and its txnfinish ----

TEST_F(TxnMachine, TxnStartAnswersOnceAndGoesOnWhenItsFinishIsMerged) {
  on(kCardEntryStep, {chip()});
  on(kTxnDataSend, {answer(H_OUTCOME_APPROVED)});
  // Built by hand instead of through sale(), because the test needs the transaction to wake it
  // later and expects two replies.
  h_txn_t* txn = start_txn(H_ACTION_TXNSTART, build_txn(steps_));
  txn->early_reply = h::EarlyReply::kArmed;
  run();
  ASSERT_EQ(replies().size(), 1u);
  EXPECT_EQ(replies()[0].errorcode, "SUCCESS");
  EXPECT_EQ(replies()[0].verbiage, "Transaction started");
  EXPECT_EQ(trace(), (Trace{kDeviceLoad, kTxnReset, kCardEntryStep, kCardTypeStep, kEmvContinueStep,
                            kEmvCompleteStep, kRemoveCard, kWaitMessage}));
  // While the start waits for its finish the device has a reap time; it is back to 0 once the
  // finish has gone through.
  EXPECT_GT(h_devices_get_reap_time(kUid), 0);

  // A wake-up before the finish arrives neither answers again nor goes on.
  wake(txn);
  EXPECT_EQ(replies().size(), 1u);
  EXPECT_EQ(trace().size(), 8u);

  // The finish merged into it, as the transfer does: the flow goes on from the tab state.
  {
    std::lock_guard g(txn->lock);
    txn->action = H_ACTION_TXNFINISH;
    txn->card_on_device = 1;
    // The second reply needs a connection of its own to be seen. All fields change under the lock
    // before the runner is queued, so the machine never sees half a merge.
    txn->comm = fake_comm();
    h_txn_queue_sm_runner(txn);
  }
  run();
  ASSERT_EQ(replies().size(), 2u);
  EXPECT_EQ(replies()[1].verbiage, "APPROVAL");
  EXPECT_EQ(
      Trace(trace().begin() + 8, trace().end()),
      (Trace{kTipStep, kCashbackStep, kConfirmAmountStep, kWaitMessage, kMacGenStep, kTxnDataSend,
             kLoadKeys, kMacVerifyStep, kEmvCompleteStep, kRemoveCard, kSignatureStep}));
  EXPECT_EQ(h_devices_get_reap_time(kUid), 0);
}

TEST_F(TxnMachine, WaitingStateGoesStraightOnForOtherActions) {
  // Calls the state directly, without a loop or a machine. The card flag and the reap time are set
  // first, so that finding both at 0 afterwards shows the state cleared them.
  for (h_action_t action : {H_ACTION_TXNREQUEST, H_ACTION_TXNFINISH, H_ACTION_TAB}) {
    SCOPED_TRACE(action);
    h_txn_t* txn = h_txn_create(el_, nullptr, nullptr);
    txn->action = action;
    txn->dev_uid = kUid;
    txn->card_on_device = 1;
    h_devices_update_reap_time(kUid);
    uint64_t next = 0;
    EXPECT_EQ(state_txnwait(txn, &next), K_STATE_MACHINE_NEXT);
    EXPECT_EQ(next, 0u);
    EXPECT_EQ(txn->card_on_device, 0);
    EXPECT_EQ(txn->early_reply, h::EarlyReply::kNone);
    EXPECT_EQ(txn->result, 0);
    EXPECT_EQ(h_devices_get_reap_time(kUid), 0);
    // No machine runs this transaction to its end, so each round destroys its own.
    h_txn_destroy(txn);
  }
}

TEST_F(TxnMachine, CancelWhileATxnStartWaitsReversesIt) {
  h_flow_payment_t p{};
  p.reversal_machine = stand_in<kReversal>;
  h_flow_set_payment(&p);
  on(kCardEntryStep, {chip()});
  h_txn_t* txn = start_txn(H_ACTION_TXNSTART, build_txn(steps_));
  run();
  ASSERT_EQ(replies().size(), 1u);
  {
    std::lock_guard g(txn->lock);
    txn->comm = fake_comm();  // to see the final result
    h_txn_set_txn_canceled(txn, H_TXN_CANCELED, true);
  }
  run();
  ASSERT_EQ(replies().size(), 2u);
  EXPECT_EQ(replies()[1].errorcode, "CANCELED");
  // Stops the test before index 8 is read. The first eight entries belong to the start, as in the
  // test above.
  ASSERT_GT(trace().size(), 8u);
  // The reversal cleanup of the first state runs before the canceled machine.
  EXPECT_EQ(trace()[8], kReversal);
  // The number of reversal runs is left open: at least one, and no other step among them.
  for (size_t i = 8; i < trace().size(); ++i) EXPECT_EQ(trace()[i], kReversal);
}

TEST_F(TxnMachine, FailedMacGenerationEndsTheMachineWithoutReversing) {
  h_flow_payment_t p{};
  // Installed so that a reversal would leave a mark: the trace below ends at macgen without it.
  p.reversal_machine = stand_in<kReversal>;
  h_flow_set_payment(&p);
  on(kCardEntryStep, {swipe(H_CARDCLASS_GIFT)});
  on(kMacGenStep, {fail(H_ERRCODE_MAC_FAILURE, "MAC generation failed")});
  h::testing::Reply r = sale(H_ACTION_TXNREQUEST);
  EXPECT_EQ(r.errorcode, "MAC_FAILURE");
  EXPECT_EQ(trace(), (Trace{kDeviceLoad, kTipStep, kTxnReset, kCardEntryStep, kCardTypeStep,
                            kSecCodeStep, kCashbackStep, kReqZip, kWaitMessage, kMacGenStep}));
}

// ---- The window machine ----

TEST_F(TxnMachine, WindowMachineFailsAtOnceWithoutAWindow) {
  // No window double is installed, so the machine fails before its first step, hence the empty
  // trace.
  start_txn(H_ACTION_TXNREQUEST, build_txn_gui(steps_));
  run();
  ASSERT_EQ(replies().size(), 1u);
  EXPECT_EQ(replies()[0].errorcode, "INVALID_USE");
  EXPECT_EQ(replies()[0].verbiage, "GUI entry  not supported");
  EXPECT_TRUE(trace().empty());
}

TEST_F(TxnMachine, WindowMachineTakesTheSwipeFromTheWindowAndSends) {
  guidouble::Options o;
  o.features = H_GUI_FEATURE_SWIPE;
  o.entries.push_back({H_GUI_ENTRY_SWIPE, {{"trackdata", "%B4111111111111111^T/P^2912?"}}});
  guidouble::install(o);
  steps_.cardentry = window_entry;
  std::string typed;
  // Reads the entry at the next step, which proves the window's data was merged before typing. The
  // text is copied because the value is freed here.
  on(kCardTypeStep, {[&typed](h_txn_t* txn) {
       char* v = h_enc_dict_get_direct(txn->card_entry.get(), "trackdata");
       typed = v ? v : "";
       free(v);
       return K_STATE_MACHINE_DONE;
     }});
  on(kCardSend, {answer(H_OUTCOME_APPROVED)});
  h_txn_t* txn = start_txn(H_ACTION_TXNREQUEST, build_txn_gui(steps_));
  txn->gui = 1;
  // The answer comes from the double's thread, so the loop may have nothing to do for a while;
  // run_until_replies waits for the reply itself.
  run_until_replies(1);
  ASSERT_EQ(replies().size(), 1u);
  EXPECT_EQ(replies()[0].verbiage, "APPROVAL");
  EXPECT_EQ(typed, "%B4111111111111111^T/P^2912?");
  EXPECT_EQ(trace(), (Trace{kTxnReset, kWindowEntry, kCardTypeStep, kWaitMessage, kMacGenStep,
                            kCardSend, kLoadKeys, kMacVerifyStep}));
  const std::vector<std::string> calls = guidouble::calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "show_swipe"), 1);
}

TEST_F(TxnMachine, WindowMachineEndsWithAFailedEntrysResult) {
  guidouble::install({});
  on(kCardEntryStep, {fail(H_ERRCODE_CANCELED, "Canceled")});
  start_txn(H_ACTION_TXNREQUEST, build_txn_gui(steps_));
  run();
  ASSERT_EQ(replies().size(), 1u);
  EXPECT_EQ(replies()[0].errorcode, "CANCELED");
  EXPECT_EQ(replies()[0].verbiage, "Canceled");
  // Unlike the device machine, a failed entry here is not followed by offline typing.
  EXPECT_EQ(trace(), (Trace{kTxnReset, kCardEntryStep}));
}

TEST_F(TxnMachine, WindowMachineResendStartsANewWindowEntry) {
  guidouble::install({});
  // Two swipes, because retry class 3 takes this machine back to txnreset and a new entry. The
  // device machine keeps the card and asks confirmretry instead.
  on(kCardEntryStep, {swipe(0), swipe(0)});
  on(kCardSend, {answer(H_OUTCOME_DECLINED, 3), answer(H_OUTCOME_APPROVED)});
  start_txn(H_ACTION_TXNREQUEST, build_txn_gui(steps_));
  run();
  ASSERT_EQ(replies().size(), 1u);
  EXPECT_EQ(replies()[0].verbiage, "APPROVAL");
  EXPECT_EQ(trace(), (Trace{kTxnReset, kCardEntryStep, kCardTypeStep, kWaitMessage, kMacGenStep,
                            kCardSend, kLoadKeys, kTxnReset, kCardEntryStep, kCardTypeStep,
                            kWaitMessage, kMacGenStep, kCardSend, kLoadKeys, kMacVerifyStep}));
}

}  // namespace
}  // namespace h::txnflow
