// The closing display, the wait message, card removal, clear screen, delays and the resets.

#include "flows/device/device_display.h"

#include <stdlib.h>

#include "core/devices/devices.h"
#include "core/keys/mac_keystore.h"
#include "core/results/results.h"
#include "core/runner/device_step.h"
#include "core/runner/machines.h"
#include "core/txn/language.h"
#include "flows/device/device_ops.h"
#include "flows/flow_steps.h"
#include "flows/server/kelvara.h"
#include "kcard/cardtype.h"
#include "kdevices/kd_dev.h"
#include "kdevices/kd_msg.h"

namespace h::display {

// Drives the device's screen, card removal, delays and resets through small state machines built
// by the h_create_state_machine functions at the end. A step that starts a device operation passes
// h_devices_event_done and returns NEXT, and a following step waits for the completion and another
// reads or ignores it. When an operation can't start, the step goes past the wait, because no
// completion would arrive to end it. The states share only the transaction, whose entry flags,
// result, outcome and cancel state select the path. The closing machine reuses the delay and card
// removal machines as sub-machines. The merchant's languages are set before the device state reset
// starts.
void set_merch_languages(h_txn_t* txn) {
  const KD_lang_t lang = static_cast<KD_lang_t>(h_get_display_language_merch(txn));
  KD_dev_set_default_language(txn->dev, lang);
  KD_dev_set_current_language(txn->dev, lang);
}

// Scans the table for the first entry whose card library type equals t. Diners has no entry value
// of its own: KC_CARDTYPE_DINERS yields KD_CARDTYPE_DISC, the same as Discover. A type outside the
// table yields 0, which state_done_approval passes on to the device unchanged.
uint32_t approval_cardtype(uint32_t t) {
  static constexpr struct {
    uint32_t kc;
    uint32_t kd;
  } kMap[] = {
      {KC_CARDTYPE_VISA, KD_CARDTYPE_VISA},        {KC_CARDTYPE_MC, KD_CARDTYPE_MC},
      {KC_CARDTYPE_AMEX, KD_CARDTYPE_AMEX},        {KC_CARDTYPE_DISC, KD_CARDTYPE_DISC},
      {KC_CARDTYPE_DINERS, KD_CARDTYPE_DISC},      {KC_CARDTYPE_JCB, KD_CARDTYPE_JCB},
      {KC_CARDTYPE_GIFT, KD_CARDTYPE_GIFT},        {KC_CARDTYPE_VISADEBIT, KD_CARDTYPE_VISA_DEBIT},
      {KC_CARDTYPE_MCDEBIT, KD_CARDTYPE_MC_DEBIT}, {KC_CARDTYPE_OTHERDEBIT, KD_CARDTYPE_DEBIT},
      {KC_CARDTYPE_EBT, KD_CARDTYPE_EBT},          {KC_CARDTYPE_INTERAC, KD_CARDTYPE_INTERAC},
      {KC_CARDTYPE_CUP, KD_CARDTYPE_CUP},
  };
  for (const auto& m : kMap)
    if (t == m.kc) return m.kd;
  return 0;
}

}  // namespace h::display

namespace {

using h::flows::T;
using h::ops::insert_sub;
using h::ops::state_ignore;

constexpr auto kNext = K_STATE_MACHINE_NEXT;
constexpr auto kDone = K_STATE_MACHINE_DONE;

// Tests the single bit 0x40000 of dev_caps. The text steps check it before they call
// KD_dev_display_string; the approval display, delays and card removal do not depend on it.
bool has_display(const h_txn_t* txn) { return txn->dev_caps & H_DEV_CAP_TEXT_DISPLAY; }

// A display step whose operation may be skipped: NEXT when it started, else DONE.
K_state_machine_status_t started(KD_result_t r) { return r == KD_RESULT_SUCCESS ? kNext : kDone; }

// Builds a machine around one device operation whose outcome doesn't matter: state_ignore takes
// the place of a result handler, so a start callback only has to choose between NEXT and DONE.
K_state_machine_t* single_op(uint32_t status, const char* name, const char* descr,
                             K_state_machine_state_cb start) {
  K_state_machine_t* m = K_state_machine_create(status, name, H_SM_FLAGS);
  h::ops::insert_op(m, 1, status, descr, start, state_ignore);
  return m;
}

// ---- Wait message, clear screen, delays ----

K_state_machine_status_t state_wait_message(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  // Without a text display the machine ends here as done, so a flow that inserts it needs no
  // capability check of its own.
  if (!has_display(txn)) return kDone;
  const char* text = h_get_display_message(txn, KD_MSG_PLEASE_WAIT);
  return started(KD_dev_display_string(txn->dev, text ? text : "", h_devices_event_done, txn));
}

// An empty string is what blanks the screen; the display test and the handling of a failed start
// are those of the wait message.
K_state_machine_status_t state_clear_screen(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  if (!has_display(txn)) return kDone;
  return started(KD_dev_display_string(txn->dev, "", h_devices_event_done, txn));
}

// The length in milliseconds is a template argument because a state callback receives only the
// transaction and next_id. Each length thus becomes a function of its own, for example
// state_delay<2000> for 2 s.
template <uint64_t Ms>
K_state_machine_status_t state_delay(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  return started(KD_dev_delay(txn->dev, Ms, h_devices_event_done, txn));
}

// ---- Card removal ----

bool contact_chip_read(const h_txn_t* txn) {
  // Masking both flags and comparing with H_ENTRY_CHIP alone excludes contactless chip reads: with
  // both flags set the masked value is not H_ENTRY_CHIP, so the result is false. Other entry flags
  // don't affect it.
  return (txn->entry_flags & (H_ENTRY_CHIP | H_ENTRY_CONTACTLESS)) == H_ENTRY_CHIP;
}

K_state_machine_status_t state_remove_card(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  // The fallback reasons 1 and 2 and a device that is not loaded ask for removal whatever the
  // entry flags say. Otherwise the device needs a chip reader, the card must have been read by
  // contact chip, and the result must not already say that it was removed; asking then would wait
  // for a card that is gone.
  const bool ask =
      txn->fallback_reason == 1 || txn->fallback_reason == 2 ||
      txn->result == H_ERRCODE_DEVICE_NOT_LOADED ||
      (!txn->no_chip_reader && contact_chip_read(txn) && txn->result != H_ERRCODE_EMV_CARD_REMOVED);
  if (!ask) return kDone;
  return started(KD_dev_remove_card(txn->dev, h_devices_event_done, txn));
}

// ---- Transaction reset ----

bool pre_reset_removal(void* arg, K_state_machine_status_t*, uint64_t*) {
  return !contact_chip_read(T(arg));
}

bool pre_reset_clear(void* arg, K_state_machine_status_t* status, uint64_t*) {
  if (T(arg)->entry_flags != 0) return true;
  *status = kDone;  // no card was read yet: nothing to reset
  return false;
}

K_state_machine_status_t state_reset_txn(void* arg, uint64_t*) {
  h_txn_restart_start(T(arg));
  return kDone;
}

// ---- Device state reset ----

K_state_machine_status_t state_reset_start(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  h::display::set_merch_languages(txn);
  // A reset that can't start is an error here, unlike the display steps, which simply end as done.
  if (KD_dev_reset_state(txn->dev, h_devices_event_done, txn) == KD_RESULT_SUCCESS) return kNext;
  h_txn_set_result(txn, H_ERRCODE_DEVICE_ERROR, "Request Failure - Reset Device State");
  return K_STATE_MACHINE_ERROR;
}

K_state_machine_status_t state_reset_result(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  // The completion stays in this local until the function returns, so the pointer from c.kv.get()
  // is valid while set_failure uses it.
  const h::ops::Completion c = h::ops::take(txn);
  switch (c.code) {
    case KD_RESULT_SUCCESS:
    // A device that doesn't support the reset, can't run it now or cancels it counts as success;
    // only other codes fail the transaction.
    case KD_RESULT_FUNCNOTSUPPORTED:
    case KD_RESULT_CANNOTRUN:
    case KD_RESULT_CANCEL:
      return kNext;
    default:
      h::ops::set_failure(txn, H_ERRCODE_DEVICE_ERROR, "Reset Device State", c.code, c.kv.get());
      return K_STATE_MACHINE_ERROR;
  }
}

// ---- Transaction done ----

enum : uint64_t {
  // The ids follow the order in which the states are inserted. NEXT with next_id untouched moves
  // on to the following state, so start, wait and result must stay adjacent, as in 2, 3, 4 and 5,
  // 6, 7.
  kDoneStart = 1,
  kDoneApproval = 2,
  kDoneApprovalWait = 3,
  kDoneApprovalResult = 4,
  kDoneMessage = 5,
  kDoneMessageWait = 6,
  kDoneMessageResult = 7,
  kDoneShort = 8,
  kDoneLong = 9,
  kDoneRemoval = 10,
};

bool balance(const h_txn_t* txn) {
  return h_kelvara_action_get_type(txn) == H_KELVARA_ACTION_BALANCE;
}

K_state_machine_status_t state_done_start(void* arg, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  const h_kelvara_action_type_t cls = h_kelvara_action_get_type(txn);
  // The comparison is for equality, so only a pure tab action counts as a tab. While H_TAB_CLOSE
  // is missing from tab_action the tab is open, and even an approved one gets the text message
  // instead of the approval display.
  const bool open_tab = txn->action == H_ACTION_TAB && !(txn->tab_action & H_TAB_CLOSE);
  if (txn->outcome != H_OUTCOME_APPROVED || open_tab || (txn->flags & H_FLAG_KEY) ||
      cls == H_KELVARA_ACTION_BALANCE || cls == H_KELVARA_ACTION_ADMIN)
    *next_id = kDoneMessage;
  return kNext;
}

K_state_machine_status_t state_done_approval(void* arg, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  const KD_cardtype_t type = h::display::approval_cardtype(txn->card_type);
  // A failed start jumps from state 2 to state 5, past the wait, and the text message stands in
  // for the approval display.
  if (KD_dev_display_approval(txn->dev, type, h_devices_event_done, txn) != KD_RESULT_SUCCESS)
    *next_id = kDoneMessage;
  return kNext;
}

// A shown approval goes straight to card removal and skips the text message; any other result
// falls back to the message.
K_state_machine_status_t state_done_approval_result(void* arg, uint64_t* next_id) {
  *next_id = h_devices_get_res(T(arg), nullptr) == KD_RESULT_SUCCESS ? kDoneRemoval : kDoneMessage;
  return kNext;
}

constexpr h_action_t kCardActions = H_ACTION_TXNREQUEST | H_ACTION_TXNQUICK | H_ACTION_TXNSTART |
                                    H_ACTION_TXNFINISH | H_ACTION_CARDREQUEST | H_ACTION_TAB;

K_state_machine_status_t state_done_message(void* arg, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  // An action with none of these bits ends the whole machine here, so neither the delay nor the
  // card removal follows.
  if (!(txn->action & kCardActions)) return kDone;
  // Only a pair the device confirmed it loaded is kept.
  h::ops::save_confirmed_mac_keys(txn);
  if (!has_display(txn)) {
    *next_id = kDoneRemoval;
    return kNext;
  }
  // The result is settled before h_txn_gen_done_message runs on the same transaction. The
  // signature request is dropped from the response first, since a canceled or timed out
  // transaction has nothing to sign.
  if (txn->cancel_state == H_TXN_CANCELED || txn->cancel_state == H_TXN_TIMEDOUT) {
    if (txn->response) K_hash_dict_remove(txn->response.get(), "h_need_signature");
    if (txn->cancel_state == H_TXN_CANCELED)
      h_txn_set_result(txn, H_ERRCODE_CANCELED, "Canceled");
    else
      h_txn_set_result(txn, H_ERRCODE_TIMEOUT, "Timeout during cancel");
  }
  char* text = h_txn_gen_done_message(txn);
  const KD_result_t r =
      KD_dev_display_string(txn->dev, text ? text : "", h_devices_event_done, txn);
  // The text belongs to this function and is released whether or not the display started; a null
  // text was shown as "" and free accepts null.
  free(text);
  if (r != KD_RESULT_SUCCESS) *next_id = kDoneRemoval;
  return kNext;
}

K_state_machine_status_t state_done_message_result(void* arg, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  // The result is fetched but not examined: the delay runs even if the display failed. A balance
  // inquiry selects state 9 and 6 s, other transactions state 8 and 2 s.
  h_devices_get_res(txn, nullptr);
  *next_id = balance(txn) ? kDoneLong : kDoneShort;
  return kNext;
}

// Ignores the status the sub-machine ended with, so a delay that failed still leads to state Next.
template <uint64_t Next>
K_state_machine_status_t post_goto(void*, K_state_machine_status_t, uint64_t* next_id) {
  *next_id = Next;
  return kNext;
}

// Turns whatever status the card removal ended with into done, so it can't fail the closing
// machine.
K_state_machine_status_t post_always_done(void*, K_state_machine_status_t, uint64_t*) {
  return kDone;
}

}  // namespace

K_state_machine_t* h_create_state_machine_waitmessage() {
  return single_op(0, "Wait message", "Displaying wait message", state_wait_message);
}

K_state_machine_t* h_create_state_machine_clearscreen() {
  return single_op(0, "Clear screen", "Clearing screen", state_clear_screen);
}

K_state_machine_t* h_create_state_machine_delay_2s() {
  return single_op(0, "Delay", "Waiting", state_delay<2000>);
}
K_state_machine_t* h_create_state_machine_delay_6s() {
  return single_op(0, "Delay - Medium", "Waiting", state_delay<6000>);
}
K_state_machine_t* h_create_state_machine_delay_30s() {
  return single_op(0, "Delay - Long", "Waiting", state_delay<30000>);
}
K_state_machine_t* h_create_state_machine_delay_2m() {
  return single_op(0, "Delay - V Long", "Waiting", state_delay<120000>);
}

// State 1 returns DONE when no removal is needed or the request can't start, which ends the
// machine before the wait in state 2. State 3 ignores the device's result.
K_state_machine_t* h_create_state_machine_removecard() {
  K_state_machine_t* m = K_state_machine_create(H_STATUS_REMOVECARD, "Remove card", H_SM_FLAGS);
  K_state_machine_insert_state(m, 1, H_STATUS_REMOVECARD, "Waiting for card removal",
                               state_remove_card, nullptr, 0);
  K_state_machine_insert_state(m, 2, H_STATUS_REMOVECARD, "Waiting for card removal",
                               h_devices_wait_for_device, nullptr, 0);
  K_state_machine_insert_state(m, 3, H_STATUS_REMOVECARD, "Processing card removal", state_ignore,
                               nullptr, 0);
  return m;
}

K_state_machine_t* h_create_state_machine_txnreset() {
  K_state_machine_t* m = K_state_machine_create(0, "Transaction reset", H_SM_FLAGS);
  insert_sub(m, 1, 0, "Waiting for card removal", h_create_state_machine_removecard(),
             pre_reset_removal, state_next_post);
  insert_sub(m, 3, 0, "Clearing the screen", h_create_state_machine_clearscreen(), pre_reset_clear,
             nullptr);
  K_state_machine_insert_state(m, 2, 0, "Resetting transaction state", state_reset_txn, nullptr, 0);
  return m;
}

K_state_machine_t* h_create_state_machine_reset_device() {
  constexpr char kDescr[] = "Clearing Device State";
  K_state_machine_t* m = K_state_machine_create(0, kDescr, H_SM_FLAGS);
  h::ops::insert_op(m, 1, 0, kDescr, state_reset_start, state_reset_result);
  return m;
}

K_state_machine_t* h_create_state_machine_txndone() {
  constexpr char kFinishing[] = "Finishing";
  constexpr char kShowing[] = "Showing message";
  K_state_machine_t* m = K_state_machine_create(0, "Transaction done", H_SM_FLAGS);
  K_state_machine_insert_state(m, kDoneStart, 0, kFinishing, state_done_start, nullptr, 0);
  K_state_machine_insert_state(m, kDoneApproval, 0, kFinishing, state_done_approval, nullptr, 0);
  K_state_machine_insert_state(m, kDoneApprovalWait, 0, kFinishing, h_devices_wait_for_device,
                               nullptr, 0);
  K_state_machine_insert_state(m, kDoneApprovalResult, 0, kFinishing, state_done_approval_result,
                               nullptr, 0);
  K_state_machine_insert_state(m, kDoneMessage, 0, kFinishing, state_done_message, nullptr, 0);
  K_state_machine_insert_state(m, kDoneMessageWait, 0, kFinishing, h_devices_wait_for_device,
                               nullptr, 0);
  K_state_machine_insert_state(m, kDoneMessageResult, 0, kFinishing, state_done_message_result,
                               nullptr, 0);
  // The explicit jump to state 10 is needed here: plain NEXT after the 2 s delay would enter state
  // 9 and add the 6 s one.
  insert_sub(m, kDoneShort, 0, kShowing, h_create_state_machine_delay_2s(), nullptr,
             post_goto<kDoneRemoval>);
  insert_sub(m, kDoneLong, 0, kShowing, h_create_state_machine_delay_6s(), nullptr,
             post_goto<kDoneRemoval>);
  insert_sub(m, kDoneRemoval, H_STATUS_REMOVECARD, "Waiting for card removal",
             h_create_state_machine_removecard(), nullptr, post_always_done);
  return m;
}
