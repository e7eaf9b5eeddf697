#pragma once
// The two top-level transaction machines as tables (txn.cc): their state ids, the steps they
// insert, and the pres and posts that choose the next state from the transaction's fields. The
// public constructors (txn_flow.h, txn_steps.cc) build them with the flows' own steps; tests
// build them with steps of their own.
//
// Everything runs on the transaction's event loop under its lock. Pres and posts take the
// transaction as `arg`.

#include <stdint.h>

#include "core/txn/txn.h"
#include "kbase/state_machine.h"

namespace h::txnflow {

// State ids of the transaction machine; the window machine uses the same ids for the states it
// has, and 2 for its first.
enum : uint64_t {
  kStart = 1,
  kGuiStart = 2,
  kLoadCheck = 3,
  kTip = 4,
  kReset = 5,
  kRetry = 7,
  kCardEntry = 8,
  kPartialType = 9,
  kCardType = 10,
  kCardClass = 11,
  kZip = 12,
  kPin = 13,
  kSecCode = 14,
  kEmvContinue = 15,
  kWaitStart = 16,
  kWait = 17,
  kTabOpen = 18,
  kFinishTip = 19,
  kCashback = 20,
  kConfirmAmount = 21,
  kConfirmFood = 22,
  kWaitSend = 23,
  kMacGen = 24,
  kSend = 25,
  kStoreDecision = 26,
  kKeyLoad = 27,
  kMacVerify = 28,
  kEmvComplete = 29,
  kRemoval = 30,
  kSignature = 31,
  kEmvCancel = 32,
  kFinish = 33,
};

// The sub-machines the two machines insert, one constructor each. A NULL constructor (a standin
// step that is not installed) inserts a step that ends done at once: its pre and post still
// choose the next state, and the result before it stands.
using Make = K_state_machine_t* (*)();
struct Steps {
  Make device_load;       // 3
  Make tip;               // 4 and 19
  Make txnreset;          // 5
  Make confirmretry;      // 7
  Make cardentry;         // 8
  Make cardtype_offline;  // 9
  Make cardtype;          // 10
  Make cardclass;         // 11
  Make pin;               // 13
  Make seccode;           // 14
  Make emv_continue;      // 15
  Make waitmessage;       // 16 and 23
  Make store_tab;         // 18
  Make cashback;          // 20
  Make confirmamount;     // 21
  Make confirmfood;       // 22
  Make reqzip;            // 12
  Make macgen;            // 24
  Make txndatasend;       // 25 of the transaction machine
  Make cardsend;          // 25 of the window machine
  Make store_tran_maybe;  // 26
  Make loadkeys;          // 27
  Make macverify;         // 28
  Make emvcomplete;       // 29
  Make removecard;        // 30
  Make signature;         // 31
  Make emvstartcancel;    // 32
};

// New machines (the caller owns them): "Transaction" and "Transaction - GUI" with `steps`.
K_state_machine_t* build_txn(const Steps& steps);
K_state_machine_t* build_txn_gui(const Steps& steps);

// ---- Pres: true runs the step ----
bool pre_tip(void* arg, K_state_machine_status_t* status, uint64_t* next_id);
// Marks the entry as a partial read before the typing that follows a failed entry.
bool pre_partial_read(void* arg, K_state_machine_status_t* status, uint64_t* next_id);
// Card data present: without any, counts the empty entry and goes back to the card entry.
bool pre_card_data(void* arg, K_state_machine_status_t* status, uint64_t* next_id);
// A contactless read is credit without asking.
bool pre_card_class(void* arg, K_state_machine_status_t* status, uint64_t* next_id);
bool pre_txnstart(void* arg, K_state_machine_status_t* status, uint64_t* next_id);
bool pre_tab(void* arg, K_state_machine_status_t* status, uint64_t* next_id);
bool pre_finish_tip(void* arg, K_state_machine_status_t* status, uint64_t* next_id);
bool pre_cashback(void* arg, K_state_machine_status_t* status, uint64_t* next_id);
bool pre_confirm_amount(void* arg, K_state_machine_status_t* status, uint64_t* next_id);
bool pre_confirm_food(void* arg, K_state_machine_status_t* status, uint64_t* next_id);

// ---- Posts: what the step's end status becomes in the machine ----
K_state_machine_status_t post_card_entry(void* arg, K_state_machine_status_t sub,
                                         uint64_t* next_id);
// Card type rules.
K_state_machine_status_t post_card_type(void* arg, K_state_machine_status_t sub, uint64_t* next_id);
K_state_machine_status_t post_card_class(void* arg, K_state_machine_status_t sub,
                                         uint64_t* next_id);
K_state_machine_status_t post_pin(void* arg, K_state_machine_status_t sub, uint64_t* next_id);
K_state_machine_status_t post_seccode(void* arg, K_state_machine_status_t sub, uint64_t* next_id);
K_state_machine_status_t post_emv_continue(void* arg, K_state_machine_status_t sub,
                                           uint64_t* next_id);
K_state_machine_status_t post_cashback(void* arg, K_state_machine_status_t sub, uint64_t* next_id);
K_state_machine_status_t post_confirm_amount(void* arg, K_state_machine_status_t sub,
                                             uint64_t* next_id);
K_state_machine_status_t post_confirm_food(void* arg, K_state_machine_status_t sub,
                                           uint64_t* next_id);
K_state_machine_status_t post_zip(void* arg, K_state_machine_status_t sub, uint64_t* next_id);
K_state_machine_status_t post_mac_gen(void* arg, K_state_machine_status_t sub, uint64_t* next_id);
K_state_machine_status_t post_send(void* arg, K_state_machine_status_t sub, uint64_t* next_id);
// Key load rules.
K_state_machine_status_t post_key_load(void* arg, K_state_machine_status_t sub, uint64_t* next_id);
// Card removal rules.
K_state_machine_status_t post_removal(void* arg, K_state_machine_status_t sub, uint64_t* next_id);
// Retry dispatch: takes the retry snapshot, then chooses the retry by `retry_class`.
K_state_machine_status_t post_retry(void* arg, K_state_machine_status_t sub, uint64_t* next_id);
// The window machine's typing and key load rules.
K_state_machine_status_t post_gui_card_type(void* arg, K_state_machine_status_t sub,
                                            uint64_t* next_id);
K_state_machine_status_t post_gui_key_load(void* arg, K_state_machine_status_t sub,
                                           uint64_t* next_id);

// ---- States ----
// "Waiting...": a txnstart answers "Transaction started" and waits for its txnfinish; any
// other action (the merged txnfinish included) releases the device's reap time and goes on.
K_state_machine_status_t state_txnwait(void* arg, uint64_t* next_id);
// "Starting..." of the window machine: fails at once without a window that takes entries.
K_state_machine_status_t state_gui_start(void* arg, uint64_t* next_id);

}  // namespace h::txnflow
