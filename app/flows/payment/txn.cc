// The two top-level transaction machines: their state tables, and the pres and posts that
// choose each next state from the transaction's action, flags, card and payment server answer.

#include <stdlib.h>

#include "core/config/settings.h"
#include "core/devices/devices.h"
#include "core/results/results.h"
#include "core/runner/machines.h"
#include "core/txn/gui.h"
#include "core/vocab/vocab.h"
#include "flows/device/device_ops.h"
#include "flows/flow_steps.h"
#include "flows/merchant/merchinfo.h"
#include "flows/payment/txn_internal.h"
#include "kcard/cardtype.h"

namespace h::txnflow {
namespace {

using h::flows::T;

// Short names for the runner's statuses. In the posts below, kDone from a step means it succeeded,
// and kNext hands control on to *next_id, or to the default successor when that is 0 or left
// alone.
constexpr auto kNext = K_STATE_MACHINE_NEXT;
constexpr auto kDone = K_STATE_MACHINE_DONE;
constexpr auto kError = K_STATE_MACHINE_ERROR;
// Named apart from kWait, which is already the id of state 17 in txn_internal.h.
constexpr auto kWaitStatus = K_STATE_MACHINE_WAIT;

// The only fallback_reason with which an EMV-capable Interac card can still pass post_card_type
// without its chip, once the request to insert it is used up or does not apply.
constexpr uint32_t kFallbackChipMalfunction = 1;
// Card classes that ask for a PIN after typing, and after the card class prompt (Interac too).
constexpr uint32_t kPinClasses = 0x3C;
// Differs from kPinClasses by bit 0x80 alone. A card typed with just that bit is sent to the class
// prompt first and reaches the PIN only after it.
constexpr uint32_t kPinClassChoices = 0xBC;

// retry_class values.
enum : uint32_t {
  // The order of the values matters: post_key_load tests retry_class >= kRetryPin, so 0 and 1 mean
  // no retry to offer and 2 to 6 mean one is due. A new retry value must stay above 1.
  kRetryNone = 0,
  // Set by post_retry itself when the retry prompt does not end done.
  kRetryRefused = 1,
  kRetryPin = 2,
  kRetryResend = 3,
  kRetryDeclineCode = 4,
  kRetryPinOrEncryption = 5,
  kRetryInsert = 6,
};

// The retries that need a new card: offered once the card has left the reader.
bool retry_after_removal(const h_txn_t* txn) {
  // Must stay in step with post_retry, where these three classes go back to reading a card, while
  // kRetryPin and kRetryResend keep the one already read.
  return txn->retry_class == kRetryDeclineCode || txn->retry_class == kRetryPinOrEncryption ||
         txn->retry_class == kRetryInsert;
}

// `actions` may be several action bits joined with |; one match is enough.
bool is(const h_txn_t* txn, h_action_t actions) { return (txn->action & actions) != 0; }
bool approved(const h_txn_t* txn) { return txn->outcome == H_OUTCOME_APPROVED; }

// Goes to `id` (0: the default successor).
K_state_machine_status_t go(uint64_t* next_id, uint64_t id) {
  *next_id = id;
  return kNext;
}

// True once, clearing the customer's correction key.
bool take_correction(h_txn_t* txn) {
  // The flag is shared by all the prompts, so it is cleared on reading. Left set, it would send
  // the next prompt backwards as well.
  const bool c = txn->correction != 0;
  txn->correction = 0;
  return c;
}

// A cardholder prompt: done goes to `forward` (0: the default successor), or `back` when the
// customer pressed correction; any other end finishes.
template <uint64_t Forward, uint64_t Back>
K_state_machine_status_t post_prompt(void* arg, K_state_machine_status_t sub, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  // A failed prompt is settled before the correction key is looked at, so the flag stays set on
  // this path.
  if (sub != kDone) return go(next_id, kFinish);
  return go(next_id, take_correction(txn) ? Back : Forward);
}

// For steps with a single way out: the step's end status is ignored, so a failure also leads to
// Next.
template <uint64_t Next>
K_state_machine_status_t post_goto(void*, K_state_machine_status_t, uint64_t* next_id) {
  return go(next_id, Next);
}

bool has_card_data(const h_txn_t* txn) {
  // One of these keys is enough to count as data, whether the card was read by chip, by stripe or
  // typed in, in clear or encrypted. An entry holding only other keys, such as "partial_read",
  // counts as empty.
  static constexpr const char* kKeys[] = {"icc",       "trackdata",   "e_trackdata",
                                          "e_id",      "account",     "expdate",
                                          "e_account", "e_datafield", "e_datafieldfmt"};
  const h_enc_dict_t* entry = txn->card_entry.get();
  if (!entry) return false;
  for (const char* k : kKeys)
    if (h_enc_dict_get(entry, k, nullptr)) return true;
  return false;
}

// The merchant's EMV card types for this read: contactless or contact.
KC_cardtype_t merchant_emv_types(const h_txn_t* txn, bool contactless) {
  // Without merchant information no type bit matches, so the chip rules in post_card_type do not
  // apply and the card goes on by its flags and class.
  if (!txn->merchinfo) return 0;
  return contactless ? txn->merchinfo->emv_contactless_types : txn->merchinfo->emv_contact_types;
}

void fallback_not_allowed(h_txn_t* txn) {
  h_txn_set_result(txn, H_ERRCODE_FALLBACK_NOTALLOWED,
                   "Fallback to magstripe is not allowed for this card type");
}

// The retry snapshot: what the last attempt answered, restored when the customer cancels the
// card prompt of the retry.
void take_retry_snapshot(h_txn_t* txn) {
  // Copies rather than moves: when the customer refuses the retry, the machine goes on to kFinish
  // with the live response and outcome still in place. Each reset frees the snapshot of an earlier
  // retry.
  txn->retry_response.reset(txn->response ? K_hash_dict_duplicate(txn->response.get()) : nullptr);
  txn->retry_outcome = txn->outcome;
  txn->retry_resp_extra.reset(txn->resp_extra ? K_hash_dict_duplicate(txn->resp_extra.get())
                                              : nullptr);
  txn->retry_card_entry.reset(h_enc_dict_duplicate(txn->card_entry.get()));
}

// Does no work of its own; in build_txn it is the state that carries the reversal cleanup.
K_state_machine_status_t state_start(void*, uint64_t*) { return kNext; }
K_state_machine_status_t state_finish(void*, uint64_t*) { return kDone; }

K_state_machine_status_t state_skipped(void*, uint64_t*) { return kDone; }

// The step of `make`, or one that ends done at once when there is none.
K_state_machine_t* step(Make make, const char* descr) {
  // Covers both a NULL constructor and a constructor that returns NULL; either way the caller gets
  // a machine it can insert.
  if (K_state_machine_t* m = make ? make() : nullptr) return m;
  K_state_machine_t* m = K_state_machine_create(0, descr, H_SM_FLAGS);
  K_state_machine_insert_state(m, 1, 0, descr, state_skipped, nullptr, 0);
  return m;
}

void insert_step(K_state_machine_t* m, uint64_t id, uint32_t status, const char* descr, Make make,
                 K_state_machine_pre_cb pre, K_state_machine_post_cb post) {
  h::ops::insert_sub(m, id, status, descr, step(make, descr), pre, post);
}

}  // namespace

// ---- Pres ----

bool pre_tip(void* arg, K_state_machine_status_t*, uint64_t*) {
  // A txnstart is not asked here. Its tip comes at kFinishTip, after the txnfinish has been merged
  // into the transaction.
  return is(T(arg), H_ACTION_TXNREQUEST | H_ACTION_TXNQUICK);
}

bool pre_partial_read(void* arg, K_state_machine_status_t*, uint64_t*) {
  h_txn_t* txn = T(arg);
  if (!txn->card_entry) txn->card_entry.reset(h_enc_dict_create());
  h_enc_dict_insert(txn->card_entry.get(), "partial_read", "true");
  // The typing step that follows can overwrite the result and the reply, so the code and text of
  // the entry's failure are put aside here for post_partial_read.
  txn->entry_result = txn->result;
  const char* verbiage = h::dict_value(txn->response, h::key::kVerbiage);
  txn->entry_verbiage = verbiage ? verbiage : "";
  return true;
}

// The reply names the entry's failure (the device's, say): a typing of what little was read that
// fails as well does not replace it.
K_state_machine_status_t post_partial_read(void* arg, K_state_machine_status_t sub,
                                           uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  // With a saved result of success there is no entry failure to bring back, and the typing's own
  // result stands. The text goes through "%s" so that a percent sign in it is not taken as a
  // format.
  if (sub != kDone && txn->entry_result != H_ERRCODE_SUCCESS)
    h_txn_set_result(txn, txn->entry_result, "%s", txn->entry_verbiage.c_str());
  return go(next_id, kFinish);
}

bool pre_card_data(void* arg, K_state_machine_status_t*, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  // Returning false skips the typing step, and *next_id then sends the machine back to the card
  // entry instead of on to the default successor.
  if (has_card_data(txn)) return true;
  // The card entry fails by itself after the second entry without data.
  ++txn->nodata_count;
  *next_id = kCardEntry;
  return false;
}

bool pre_card_class(void* arg, K_state_machine_status_t*, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  char* rfid = h_enc_dict_get_direct(txn->card_entry.get(), "rfid");
  const bool contactless = h_settings_truth(rfid);
  // The direct getter hands over a string the caller must free, so the flag is worked out first.
  // Freeing NULL does nothing, which covers an entry without "rfid".
  free(rfid);
  if (!contactless) return true;
  txn->card_class = H_CARDCLASS_CREDIT;
  *next_id = kWaitStart;
  return false;
}

bool pre_txnstart(void* arg, K_state_machine_status_t*, uint64_t*) {
  return T(arg)->action == H_ACTION_TXNSTART;
}

bool pre_tab(void* arg, K_state_machine_status_t*, uint64_t*) {
  return T(arg)->action == H_ACTION_TAB;
}

bool pre_finish_tip(void* arg, K_state_machine_status_t*, uint64_t*) {
  const h_txn_t* txn = T(arg);
  // Correction at the amount confirmation leads back to this state, so the tip is asked again
  // there unless H_FLAG_NOTIP is set.
  return txn->action == H_ACTION_TXNFINISH && !(txn->flags & H_FLAG_NOTIP);
}

bool pre_cashback(void* arg, K_state_machine_status_t*, uint64_t*) {
  return !(T(arg)->flags & H_FLAG_NOCASHBACK);
}

bool pre_confirm_amount(void* arg, K_state_machine_status_t*, uint64_t*) {
  const h_txn_t* txn = T(arg);
  // EBTFS is left to kConfirmFood. When this pre says no, the machine falls through to that state,
  // whose own pre tests for exactly that class.
  return txn->action == H_ACTION_TXNFINISH && !(txn->flags & H_FLAG_NOCONFIRM) &&
         txn->card_class != H_CARDCLASS_EBTFS;
}

bool pre_confirm_food(void* arg, K_state_machine_status_t*, uint64_t*) {
  const h_txn_t* txn = T(arg);
  return !(txn->flags & H_FLAG_NOCONFIRM) && txn->card_class == H_CARDCLASS_EBTFS;
}

// ---- Posts ----

K_state_machine_status_t post_card_entry(void* arg, K_state_machine_status_t sub,
                                         uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  // A failed entry still gets an offline typing of whatever was read, and that path always ends at
  // kFinish.
  if (sub != kDone) return go(next_id, kPartialType);
  return go(next_id, take_correction(txn) ? kReset : kCardType);
}

K_state_machine_status_t post_card_type(void* arg, K_state_machine_status_t sub,
                                        uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  if (sub != kDone) {
    // A chip exchange may be open when typing fails, and it has to be closed in the way its stage
    // asks for: cancelled if it still awaits its continuation, completed as a decline if it awaits
    // completion.
    if (txn->emv_flags & H_EMV_NEED_CONTINUE) return go(next_id, kEmvCancel);
    if (txn->emv_flags & H_EMV_NEED_COMPLETE) {
      // Read again by post_removal. A failed typing thus runs kEmvComplete, then kRemoval, then
      // kFinish, without passing a retry, a wait or a signature.
      txn->emv_flags |= H_EMV_MUST_DECLINE;
      return go(next_id, kEmvComplete);
    }
    return go(next_id, kFinish);
  }
  const bool interac = (txn->card_type & KC_CARDTYPE_INTERAC) != 0;
  const bool contactless = (txn->entry_flags & H_ENTRY_CONTACTLESS) != 0;
  // True when EMV_CAPABLE is set and CHIP is not: the card has a chip, but this read did not use
  // it. With both bits set the masked value differs and the test fails.
  const bool emv_not_by_chip =
      (txn->entry_flags & (H_ENTRY_CHIP | H_ENTRY_EMV_CAPABLE)) == H_ENTRY_EMV_CAPABLE;
  // The rules apply only where the chip could have been used: a device with a chip reader, and a
  // card type the merchant takes as EMV for this kind of read.
  if (emv_not_by_chip && !txn->no_chip_reader && txn->dev &&
      (txn->card_type & merchant_emv_types(txn, contactless))) {
    // Going back depends on chip_attempts still being 0; once it has been counted up, the same
    // swipe falls through to the fallback rules below.
    if (txn->chip_attempts == 0 && merchant_emv_types(txn, false)) {
      // Ask for the card again, at the chip reader only.
      txn->force_insert = 1;
      txn->reject_reason = H_CARDREJECT_CHIP_CARD_SWIPED;
      return go(next_id, kCardEntry);
    }
    if (interac) {
      // Both signs are needed, the recorded reason and the flag of this read. An Interac card with
      // only one of them is refused.
      const bool malfunction_fallback = txn->fallback_reason == kFallbackChipMalfunction &&
                                        (txn->entry_flags & H_ENTRY_CHIP_MALFUNCTION);
      if (!malfunction_fallback) {
        fallback_not_allowed(txn);
        return go(next_id, kFinish);
      }
    } else if (!(txn->entry_flags & H_ENTRY_FALLBACK_ALLOWED) && !contactless &&
               txn->fallback_reason != 0) {
      fallback_not_allowed(txn);
      return go(next_id, kFinish);
    }
  }
  // Tested before the routing by class, so an Interac card not marked EMV-capable is refused here
  // and never reaches the PIN or class prompt.
  if (interac && !(txn->entry_flags & H_ENTRY_EMV_CAPABLE)) {
    h_txn_set_result(txn, H_ERRCODE_CARD_NOT_SUPPORTED, "Interac swipe not supported");
    return go(next_id, kFinish);
  }
  // The chip test comes first, so a chip read goes to kEmvContinue whatever its class; the class
  // decides only for the other reads.
  if (txn->entry_flags & H_ENTRY_CHIP) return go(next_id, kEmvContinue);
  if (txn->card_class == H_CARDCLASS_GIFT) return go(next_id, kSecCode);
  if (txn->card_class & kPinClasses) return go(next_id, kPin);
  return go(next_id, kCardClass);
}

K_state_machine_status_t post_card_class(void* arg, K_state_machine_status_t sub,
                                         uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  // Looked at before the step's status, unlike in post_prompt: correction starts the entry over
  // even when the class prompt did not end done.
  if (take_correction(txn)) return go(next_id, kReset);
  if (sub != kDone) return go(next_id, kFinish);
  if (txn->card_class == H_CARDCLASS_CREDIT) return go(next_id, kWaitStart);
  if (txn->card_class == H_CARDCLASS_GIFT) return go(next_id, kSecCode);
  if (txn->card_class & kPinClassChoices) return go(next_id, kPin);
  h_txn_set_result(txn, H_ERRCODE_INTERNAL_ERROR, "Unknown card selected");
  return go(next_id, kFinish);
}

K_state_machine_status_t post_pin(void* arg, K_state_machine_status_t sub, uint64_t* next_id) {
  // Correction leads to the class prompt even if typing had settled the class, so the customer can
  // choose another one.
  return post_prompt<kWaitStart, kCardClass>(arg, sub, next_id);
}

K_state_machine_status_t post_seccode(void* arg, K_state_machine_status_t sub, uint64_t* next_id) {
  return post_prompt<kWaitStart, kReset>(arg, sub, next_id);
}

K_state_machine_status_t post_emv_continue(void* arg, K_state_machine_status_t sub,
                                           uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  if (sub != kDone) return go(next_id, kFinish);
  if (take_correction(txn)) return go(next_id, kReset);
  // A chip card of these actions is completed before the amount is final.
  const bool complete_first = is(txn, H_ACTION_TXNQUICK | H_ACTION_TXNSTART | H_ACTION_TAB);
  return go(next_id, complete_first ? kEmvComplete : kWaitSend);
}

K_state_machine_status_t post_cashback(void* arg, K_state_machine_status_t sub, uint64_t* next_id) {
  // Correction here gives up the card and starts again from the reset, while correction at the
  // amount goes back only as far as the tip.
  return post_prompt<kConfirmAmount, kReset>(arg, sub, next_id);
}

K_state_machine_status_t post_confirm_amount(void* arg, K_state_machine_status_t sub,
                                             uint64_t* next_id) {
  return post_prompt<kWaitSend, kFinishTip>(arg, sub, next_id);
}

K_state_machine_status_t post_confirm_food(void* arg, K_state_machine_status_t sub,
                                           uint64_t* next_id) {
  return post_prompt<0, kConfirmFood>(arg, sub, next_id);
}

K_state_machine_status_t post_zip(void* arg, K_state_machine_status_t sub, uint64_t* next_id) {
  return post_prompt<0, kConfirmFood>(arg, sub, next_id);
}

K_state_machine_status_t post_mac_gen(void*, K_state_machine_status_t sub, uint64_t* next_id) {
  // Hands the failing status back as its own instead of going to kFinish, so nothing is sent
  // without the MAC step having ended done.
  if (sub != kDone) return sub;
  return go(next_id, kSend);
}

K_state_machine_status_t post_send(void* arg, K_state_machine_status_t, uint64_t*) {
  // Set whatever the send's outcome, and the machine moves on to the storage decision either way.
  // For a txnquick it tells post_removal that the removal now comes after the exchange, not before
  // it.
  T(arg)->kel_sent = 1;
  return kNext;
}

K_state_machine_status_t post_key_load(void* arg, K_state_machine_status_t sub, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  if (sub != kDone) return go(next_id, kFinish);
  // Traced: classes 2 and 3 go straight to kRetry with the card still in place; classes 4 to 6 go
  // to kEmvComplete and kRemoval, where post_removal sends them to kRetry. A cancelled transaction
  // is offered none.
  if (txn->cancel_state == H_TXN_RUNNING && txn->retry_class >= kRetryPin) {
    // The chip is completed first when the retry is offered after the card is removed.
    return go(next_id, retry_after_removal(txn) ? kEmvComplete : kRetry);
  }
  return go(next_id, approved(txn) ? kMacVerify : kEmvComplete);
}

K_state_machine_status_t post_removal(void* arg, K_state_machine_status_t sub, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  // A transaction no longer running ends done here, before a retry, a wait or a signature can be
  // chosen.
  if (txn->cancel_state != H_TXN_RUNNING) return kDone;
  if (sub != kDone || (txn->emv_flags & H_EMV_MUST_DECLINE)) return go(next_id, kFinish);
  if (retry_after_removal(txn)) return go(next_id, kRetry);
  if (txn->action == H_ACTION_TXNSTART) return go(next_id, kWaitStart);
  // A txnquick by chip passes here twice. The first time kel_sent is 0 and it goes on to wait and
  // send; the second time kel_sent is 1 and it falls through to the signature or the end.
  if (txn->action == H_ACTION_TXNQUICK && !txn->kel_sent) return go(next_id, kWaitStart);
  if (txn->action == H_ACTION_TAB) return go(next_id, kTabOpen);
  return go(next_id, approved(txn) ? kSignature : kFinish);
}

K_state_machine_status_t post_retry(void* arg, K_state_machine_status_t sub, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  // Has to come before the restart calls and before a new attempt replaces the response, outcome
  // and card entry.
  take_retry_snapshot(txn);
  // Left at 1, a txnquick retried by chip would be taken at its first removal for one already
  // sent, and would end without sending.
  txn->kel_sent = 0;
  // A key press left over from the last attempt would otherwise turn the first prompt of the retry
  // backwards.
  txn->correction = 0;
  *next_id = kFinish;
  if (sub != kDone) {
    txn->retry_class = kRetryRefused;
    return kNext;
  }
  switch (txn->retry_class) {
    // Keeps the card and asks only for the PIN again.
    case kRetryPin:
      h_txn_restart_mid(txn);
      *next_id = kPin;
      break;
    // The same data are sent again with no restart and no prompt.
    case kRetryResend:
      *next_id = kWaitSend;
      break;
    // A new card entry from the reset; the reject reason is there for the card prompt to tell the
    // customer why.
    case kRetryDeclineCode:
    case kRetryPinOrEncryption:
      txn->reject_reason = H_CARDREJECT_RETRY;
      h_txn_restart_mid(txn);
      *next_id = kReset;
      break;
    // Goes straight to the card entry, past kReset. The fields are set after the restart so that
    // it cannot undo them, and chip_attempts of 0 lets post_card_type insist on the chip once
    // more.
    case kRetryInsert:
      h_txn_restart_start(txn);
      txn->force_insert = 1;
      txn->chip_attempts = 0;
      txn->reject_reason = H_CARDREJECT_RETRY;
      *next_id = kCardEntry;
      break;
    default:
      break;
  }
  // Cleared once acted on. A class left at 4, for instance, could make post_removal offer the same
  // retry again after the next card.
  txn->retry_class = kRetryNone;
  // Counts accepted retries only; a refused one has already returned above.
  ++txn->retry_count;
  return kNext;
}

K_state_machine_status_t post_gui_card_type(void*, K_state_machine_status_t sub,
                                            uint64_t* next_id) {
  // Success takes the default successor, kWaitStart: this machine has no class, PIN or chip states
  // to route to.
  return sub == kDone ? kNext : go(next_id, kFinish);
}

K_state_machine_status_t post_gui_key_load(void* arg, K_state_machine_status_t sub,
                                           uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  if (sub != kDone) return go(next_id, kFinish);
  // Only an approved answer has its MAC checked; a declined one ends directly.
  const uint64_t if_approved = approved(txn) ? kMacVerify : kFinish;
  if (txn->cancel_state != H_TXN_RUNNING) return go(next_id, if_approved);
  // There is no retry prompt in the window machine, so a retry starts here without asking. A
  // resend also begins a new entry, while the transaction machine would send the old data again.
  switch (txn->retry_class) {
    case kRetryResend:
    case kRetryDeclineCode:
    case kRetryPinOrEncryption:
      // A new window entry.
      h_txn_restart_mid(txn);
      return go(next_id, kReset);
    case kRetryNone:
    case kRetryRefused:
      return go(next_id, if_approved);
    default:
      return go(next_id, kMacVerify);
  }
}

// ---- States ----

K_state_machine_status_t state_txnwait(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  if (txn->action == H_ACTION_TXNSTART) {
    // A wake-up before the txnfinish is merged finds the start already answered.
    if (txn->early_reply == h::EarlyReply::kNow || txn->early_reply == h::EarlyReply::kDone)
      return kWaitStatus;
    h_devices_update_reap_time(txn->dev_uid.c_str());
    txn->early_reply = h::EarlyReply::kNow;
    h_txn_set_result(txn, H_ERRCODE_SUCCESS, "Transaction started");
    return kWaitStatus;
  }
  // Reached by a merged txnfinish and by actions that never wait, so the reap time is cleared for
  // both.
  h_devices_clear_reap_time(txn->dev_uid.c_str());
  txn->card_on_device = 0;
  return kNext;
}

K_state_machine_status_t state_gui_start(void* arg, uint64_t*) {
  if (h_gui_features() != 0) return kNext;
  h_txn_set_result(T(arg), H_ERRCODE_INVALID_USE, "GUI entry  not supported");
  return kError;
}

// ---- The machines ----

K_state_machine_t* build_txn(const Steps& s) {
  K_state_machine_t* m = K_state_machine_create(0, "Transaction", H_SM_FLAGS);
  K_state_machine_cleanup_t* reversal = h_create_cleanup_reversal();
  K_state_machine_insert_state(m, kStart, 0, "Starting", state_start, reversal, 0);
  // Destroyed only after the insertion above has taken it; the other order would pass a dead
  // pointer.
  K_state_machine_cleanup_destroy(reversal);
  insert_step(m, kLoadCheck, 0, "Checking device load data", s.device_load, nullptr, nullptr);
  insert_step(m, kTip, 0, "Requesting tip", s.tip, pre_tip, nullptr);
  insert_step(m, kReset, 0, "Starting transaction", s.txnreset, nullptr, post_goto<kCardEntry>);
  // Never entered in sequence, since the post of kReset jumps over it to kCardEntry; only
  // post_key_load and post_removal lead here. kPartialType is likewise reached only by the jump
  // from a failed entry.
  insert_step(m, kRetry, 0, "Asking for retry", s.confirmretry, nullptr, post_retry);
  insert_step(m, kCardEntry, 0, "Requesting account information", s.cardentry, nullptr,
              post_card_entry);
  insert_step(m, kPartialType, 0, "Requesting card type for event", s.cardtype_offline,
              pre_partial_read, post_partial_read);
  insert_step(m, kCardType, 0, "Requesting card type", s.cardtype, pre_card_data, post_card_type);
  insert_step(m, kCardClass, 0, "Requesting card class", s.cardclass, pre_card_class,
              post_card_class);
  insert_step(m, kPin, 0, "Requesting PIN", s.pin, nullptr, post_pin);
  insert_step(m, kSecCode, 0, "Requesting security code", s.seccode, nullptr, post_seccode);
  insert_step(m, kEmvContinue, 0, "Continuing EMV payment", s.emv_continue, nullptr,
              post_emv_continue);
  insert_step(m, kWaitStart, 0, "Displaying wait message", s.waitmessage, pre_txnstart, nullptr);
  K_state_machine_insert_state(m, kWait, 0, "Waiting...", state_txnwait, nullptr, 0);
  insert_step(m, kTabOpen, 0, "Opening tab", s.store_tab, pre_tab, post_goto<kFinish>);
  insert_step(m, kFinishTip, 0, "Requesting tip", s.tip, pre_finish_tip, nullptr);
  // Also the way from kWait to kConfirmAmount for actions without a finish tip: a state whose pre
  // says no is passed over.
  insert_step(m, kCashback, 0, "Requesting cashback", s.cashback, pre_cashback, post_cashback);
  insert_step(m, kConfirmAmount, 0, "Confirming amount", s.confirmamount, pre_confirm_amount,
              post_confirm_amount);
  insert_step(m, kConfirmFood, 0, "Confirming food amount", s.confirmfood, pre_confirm_food,
              post_confirm_food);
  insert_step(m, kZip, 0, "Requesting zip code", s.reqzip, nullptr, post_zip);
  insert_step(m, kWaitSend, 0, "Displaying wait message", s.waitmessage, nullptr, nullptr);
  insert_step(m, kMacGen, 0, "Generating MAC", s.macgen, nullptr, post_mac_gen);
  insert_step(m, kSend, 0, "Sending transaction data", s.txndatasend, nullptr, post_send);
  insert_step(m, kStoreDecision, 0, "Checking offline storage rules", s.store_tran_maybe, nullptr,
              nullptr);
  insert_step(m, kKeyLoad, 0, "Loading device keys", s.loadkeys, nullptr, post_key_load);
  insert_step(m, kMacVerify, 0, "Verifying MAC", s.macverify, nullptr, state_next_post);
  insert_step(m, kEmvComplete, 0, "Processing EMV complete operation", s.emvcomplete, nullptr,
              nullptr);
  // Also entered before anything is sent, by chip cards whose action completes the chip first,
  // which is why its post tests so many cases.
  insert_step(m, kRemoval, H_STATUS_REMOVECARD, "Waiting for card removal", s.removecard, nullptr,
              post_removal);
  insert_step(m, kSignature, 0, "Requesting signature", s.signature, nullptr, post_goto<kFinish>);
  insert_step(m, kEmvCancel, 0, "Canceling EMV operation", s.emvstartcancel, nullptr,
              post_goto<kFinish>);
  K_state_machine_insert_state(m, kFinish, 0, "Finishing", state_finish, nullptr, 0);
  return m;
}

K_state_machine_t* build_txn_gui(const Steps& s) {
  K_state_machine_t* m = K_state_machine_create(0, "Transaction - GUI", H_SM_FLAGS);
  K_state_machine_insert_state(m, kGuiStart, 0, "Starting...", state_gui_start, nullptr, 0);
  insert_step(m, kReset, 0, "Starting transaction", s.txnreset, nullptr, post_goto<kCardEntry>);
  // A failed entry names the partial-read typing, which this machine lacks: it ends with the
  // entry's result.
  insert_step(m, kCardEntry, H_STATUS_CARD, "Requesting account information", s.cardentry, nullptr,
              post_card_entry);
  insert_step(m, kCardType, 0, "Requesting card type", s.cardtype, pre_card_data,
              post_gui_card_type);
  insert_step(m, kWaitStart, 0, "Displaying wait message", s.waitmessage, pre_txnstart, nullptr);
  K_state_machine_insert_state(m, kWait, 0, "Waiting...", state_txnwait, nullptr, 0);
  insert_step(m, kTabOpen, 0, "Opening tab", s.store_tab, pre_tab, post_goto<kFinish>);
  insert_step(m, kWaitSend, 0, "Displaying wait message", s.waitmessage, nullptr, nullptr);
  insert_step(m, kMacGen, 0, "Generating MAC", s.macgen, nullptr, post_mac_gen);
  // Sends with the cardsend step where the transaction machine uses txndatasend; the post is the
  // same.
  insert_step(m, kSend, H_STATUS_KELVARA, "Sending transaction data", s.cardsend, nullptr,
              post_send);
  insert_step(m, kStoreDecision, 0, "Checking offline storage rules", s.store_tran_maybe, nullptr,
              nullptr);
  insert_step(m, kKeyLoad, H_STATUS_DEVICELOAD, "Loading device keys", s.loadkeys, nullptr,
              post_gui_key_load);
  insert_step(m, kMacVerify, 0, "Verifying MAC", s.macverify, nullptr, state_next_post);
  K_state_machine_insert_state(m, kFinish, 0, "Finishing", state_finish, nullptr, 0);
  return m;
}

}  // namespace h::txnflow
