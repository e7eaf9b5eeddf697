// Card entry: the card entry step of the transaction machines (device payment, keyed entry on
// the device or in the window, window swipe), the non-financial swipe and the card request, and
// the entry failure message.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "core/config/settings.h"
#include "core/devices/devices.h"
#include "core/results/amounts.h"
#include "core/results/results.h"
#include "core/runner/device_step.h"
#include "core/runner/gui_step.h"
#include "core/runner/machines.h"
#include "core/runner/runner.h"
#include "core/txn/gui.h"
#include "core/txn/language.h"
#include "core/txn/status.h"
#include "flows/device_display.h"
#include "flows/device_ops.h"
#include "flows/entrymodes.h"
#include "flows/flow_steps.h"
#include "flows/merchinfo.h"
#include "flows/txn_flow.h"
#include "kdevices/kd_dev.h"
#include "kdevices/kd_msg.h"

namespace {

using h::flows::T;
using h::ops::insert_sub;

// A state that returns kNext without writing next_id moves on to the following state id; the
// device machine relies on this to get from kDevStart through kDevWait to kDevResult. States that
// branch call go() to name their successor.
constexpr auto kNext = K_STATE_MACHINE_NEXT;
constexpr auto kDone = K_STATE_MACHINE_DONE;
constexpr auto kError = K_STATE_MACHINE_ERROR;

// fallback_reason values.
constexpr uint32_t kFallbackChip = 1;
// A fallback_reason of 0 means no fallback; state_payment_device_result sets it back to 0 when a
// read brings chip data.
constexpr uint32_t kFallbackNoAid = 2;

// Key load needs of the reload after DEVICENOTLOADED: EMV configuration, MAC and end-to-end
// keys, not the full load.
constexpr uint32_t kReloadNeeds = 0xE;

// Tested as a mask against txn->action in state_swipe_gui_wait, so the action values have to stay
// separate bits.
constexpr h_action_t kCardActions =
    H_ACTION_TXNREQUEST | H_ACTION_TXNQUICK | H_ACTION_TXNSTART | H_ACTION_TAB;

// Sets the successor and returns kNext in one step, so a branching state cannot do one without the
// other.
K_state_machine_status_t go(uint64_t* next_id, uint64_t id) {
  *next_id = id;
  return kNext;
}

// A post that passes the sub-machine's end on: done ends the parent done.
K_state_machine_status_t post_pass(void*, K_state_machine_status_t sub, uint64_t*) { return sub; }

// Null and empty count as false here, so callers can pass the result of a dictionary lookup
// directly.
bool truth(const char* v) { return v && *v && h_settings_truth(v); }

// The whole string has to be hex digits: "9F02" passes, while "no" fails at its first letter. Null
// and empty are not hex.
bool is_hex(const char* v) {
  if (!v || !*v) return false;
  for (const char* p = v; *p; ++p)
    if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f') || (*p >= 'A' && *p <= 'F')))
      return false;
  return true;
}

bool has_value(const K_hash_dict_t* kv, const char* key) {
  const char* v = K_hash_dict_get(kv, key);
  return v && *v;
}

// Takes a key's value out of `kv`: true when it was a true value.
bool take_flag(K_hash_dict_t* kv, const char* key) {
  // The value is judged before the key is removed, because the pointer from the lookup belongs to
  // the dictionary. Removing the key also keeps it out of the card entry when the rest of `kv` is
  // merged later.
  const bool on = truth(K_hash_dict_get(kv, key));
  K_hash_dict_remove(kv, key);
  return on;
}

bool card_entry_has(const h_txn_t* txn, const char* key) {
  // The encrypted dictionary hands out a decrypted copy that the caller must free, unlike
  // K_hash_dict_get, so the answer is worked out before the free.
  char* v = h_enc_dict_get_direct(txn->card_entry.get(), key);
  const bool found = v && *v;
  free(v);
  return found;
}

void card_entry_put(h_txn_t* txn, const char* key, const char* value) {
  // The dictionary is created on first use, so failure paths can record a value before card data
  // has arrived.
  if (!txn->card_entry) txn->card_entry.reset(h_enc_dict_create());
  h_enc_dict_insert(txn->card_entry.get(), key, value);
}

// Merges a copy of `kv` into card_entry.
void merge_into_card_entry(h_txn_t* txn, const K_hash_dict_t* kv) {
  // A null `kv` leaves card_entry as it is, which lets callers pass on a completion or window
  // entry that carries no data.
  if (!kv) return;
  // The merge works through a pointer to the dictionary pointer and may change it, so ownership is
  // released first and whatever comes back is taken over again. The merge consumes the duplicate;
  // `kv` still belongs to the caller.
  h_enc_dict_t* d = txn->card_entry.release();
  h_enc_dict_merge_dict(&d, K_hash_dict_duplicate(kv));
  txn->card_entry.reset(d);
}

bool contactless(const h_txn_t* txn) { return txn->entry_flags & H_ENTRY_CONTACTLESS; }
// H_FLAG_GUIONLY counts as having no device even when one is attached. Payment and keyed entry
// both choose their window branch by this test.
bool no_device_or_guionly(const h_txn_t* txn) { return !txn->dev || (txn->flags & H_FLAG_GUIONLY); }

// The total in cents for the device; a negative total would wrap into a huge unsigned amount.
uint64_t device_amount(const h_txn_t* txn) {
  // For example, a total of 1250 is passed on as 1250, while -500 becomes 0.
  const int64_t cents = h_txn_calc_amount_num(txn);
  return cents > 0 ? static_cast<uint64_t>(cents) : 0;
}

const char* merchant_language(const h_txn_t* txn) {
  return h_lang_to_str(h_get_merchant_language(txn));
}

// ---- Card entry ----

// The machines that choose one of two branches: the choosing state and the two sub-machines.
enum : uint64_t { kChoose = 1, kFirst = 2, kSecond = 3 };

K_state_machine_status_t state_cardentry_start(void* arg, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  // nodata_count ends a loop of entries that finish without card data: at 2 the transaction fails
  // here instead of prompting again.
  if (txn->nodata_count >= 2) {
    h_txn_set_result(txn, H_ERRCODE_DEVICE_ERROR, "Could not capture card data");
    return kError;
  }
  h_txn_start_cardentry(txn);
  // The ids must match the branch order in h_create_state_machine_cardentry: the first is the card
  // prompt, the second keyed entry, taken for card-not-present transactions.
  return go(next_id, h_txn_iscnp(txn) ? kSecond : kFirst);
}

// ---- Payment ----

K_state_machine_status_t state_payment_start(void* arg, uint64_t* next_id) {
  return go(next_id, no_device_or_guionly(T(arg)) ? kSecond : kFirst);
}

// ---- Device payment ----

enum : uint64_t {
  // The numbers of the first three states matter, since start and wait go on to the next id. From
  // kDevResult on, the successor is named explicitly. A failed read runs kDevMessage, kDevRemoval,
  // kDevComplete and then usually kDevStart again.
  kDevStart = 1,
  kDevWait = 2,
  kDevResult = 3,
  kDevProcess = 4,
  kDevLoad = 5,
  kDevRemoval = 6,
  kDevMessage = 7,
  kDevComplete = 8,
};

// The card wait of halvani/cardwait in milliseconds; -1 (the device's own) when unset or empty.
int64_t card_wait_ms() {
  const char* v = h_settings_get_value(H_SETTINGS_HALVANI_CARDWAIT);
  // Unset and negative settings both give -1. A setting of 30 gives 30000, 0 stays 0, and a value
  // too large to multiply by 1000 is capped at INT64_MAX instead of overflowing.
  if (!v || !*v) return -1;
  const int64_t seconds = h_settings_get_int(H_SETTINGS_HALVANI_CARDWAIT, -1);
  if (seconds < 0) return -1;
  if (seconds > INT64_MAX / 1000) return INT64_MAX;
  return seconds * 1000;
}

K_state_machine_status_t state_payment_device_start(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  // Called here as well as in state_cardentry_start, because retries and the reload after
  // DEVICENOTLOADED come back to this state without passing through that one.
  h_txn_start_cardentry(txn);
  const KD_interface_t ifaces = h_get_entrymodes(txn);
  // No interface is left to offer. The text depends on the counters: one of them at 2 or more
  // reports the maximum, while one failed chip read and one failed tap still report that no
  // interface can be used.
  if (ifaces == 0) {
    if (txn->chip_attempts > 1 || txn->swipe_attempts > 1 || txn->tap_attempts > 1)
      h_txn_set_result(txn, H_ERRCODE_BAD_READ, "Max card entry attempts reached");
    else
      h_txn_set_result(txn, H_ERRCODE_BAD_READ, "No card entry interfaces can be used");
    return kError;
  }
  // The status shown follows the interfaces offered in this round, so it can change between
  // attempts as interfaces drop out.
  const h_status_t status = h_status_card_from_interfaces(ifaces);
  h_status_update(txn, status, h_status_card_status_to_str(status));
  const bool quick_remove = txn->action == H_ACTION_TXNQUICK || txn->action == H_ACTION_TXNSTART;
  // The selection callback is handed over only when the request set H_FLAG_EXTERNALSELECT;
  // otherwise the device gets null.
  const KD_extselect_cb_t extselect =
      (txn->flags & H_FLAG_EXTERNALSELECT) ? h_devices_external_select : nullptr;
  // This only starts the operation. h_devices_event_done reports its end, kDevWait waits for that,
  // and kDevResult takes the completion.
  const KD_result_t r = KD_dev_payment_start(
      txn->dev, h_get_trantype(txn), device_amount(txn), quick_remove, ifaces, card_wait_ms(),
      h_devices_event_done, h_devices_update_status, extselect, txn);
  if (r == KD_RESULT_SUCCESS) {
    txn->card_on_device = 1;
    return kNext;
  }
  // The prompt status set above is cleared again, since the device never began to ask for a card.
  h_status_update(txn, 0, nullptr);
  h_txn_set_result(txn, H_ERRCODE_DEVICE_ERROR, "Request Failure - Payment: %s",
                   KD_result_to_str(r));
  return kError;
}

// The previous attempt's result, kept when a retry was offered, becomes the result again.
bool restore_retry_snapshot(h_txn_t* txn) {
  // Either saved part is enough to count as a snapshot. Both are moved out below, so a second call
  // finds nothing and returns false, and the caller then reports a plain cancel.
  if (!txn->retry_response && !txn->retry_card_entry) return false;
  txn->response = std::move(txn->retry_response);
  // The saved response may be missing when just the card entry was kept; an empty one is created
  // so that response is not left null.
  if (!txn->response) txn->response.reset(K_hash_dict_create_request());
  txn->outcome = txn->retry_outcome;
  txn->resp_extra = std::move(txn->retry_resp_extra);
  txn->card_entry = std::move(txn->retry_card_entry);
  txn->retry_outcome = 0;
  return true;
}

void count_read(h_txn_t* txn) {
  // Contactless is tested before chip because a tap can carry both flags and should count as a
  // tap.
  if (contactless(txn))
    ++txn->tap_attempts;
  else if (txn->entry_flags & H_ENTRY_CHIP)
    ++txn->chip_attempts;
  else
    ++txn->swipe_attempts;
}

// A bad read on a prompt that no longer offers the swipe counts against every interface the
// prompt offered: a terminal that answers each prompt with a bad read ends the entry.
void bad_read(h_txn_t* txn) {
  if (contactless(txn)) {
    ++txn->tap_attempts;
    txn->reject_reason = H_CARDREJECT_BAD_TAP;
    return;
  }
  txn->reject_reason = H_CARDREJECT_BAD_SWIPE;
  // The interfaces are asked for before a counter changes, so they still describe the prompt that
  // failed. If that prompt offered chip and tap without swipe, chip_attempts and tap_attempts each
  // go up by one.
  const KD_interface_t offered = h_get_entrymodes(txn);
  if (offered & KD_INTERFACE_MSR || offered == 0) {
    ++txn->swipe_attempts;
    return;
  }
  if (offered & KD_INTERFACE_CONTACT) ++txn->chip_attempts;
  if (offered & KD_INTERFACE_CONTACTLESS) ++txn->tap_attempts;
}

// A chip or contactless failure: the device is told of the chip malfunction after the removal.
void chip_failure(h_txn_t* txn, const K_hash_dict_t* kv, int reject_reason) {
  txn->entry_flags |= H_ENTRY_CHIP;
  txn->fallback_reason = kFallbackChip;
  // This assignment drops other EMV flags. post_payment_complete looks for H_EMV_CHIP_MALFUNCTION
  // to choose between going on as a swipe and prompting again.
  txn->emv_flags = H_EMV_CHIP_MALFUNCTION;
  txn->reject_reason = reject_reason;
  card_entry_put(txn, "offline_decline", "chipmalfunction");
  merge_into_card_entry(txn, kv);
}

K_state_machine_status_t payment_success(h_txn_t* txn, K_hash_dict_t* kv, uint64_t* next_id) {
  // The first three flags assign, so the last one present wins: with both goonline and
  // needcomplete set, H_EMV_NEED_COMPLETE remains. ignore_complete_rsp is added to whichever was
  // chosen.
  if (take_flag(kv, "goonline")) txn->emv_flags = H_EMV_GO_ONLINE;
  if (take_flag(kv, "needcontinue")) txn->emv_flags = H_EMV_NEED_CONTINUE;
  if (take_flag(kv, "needcomplete")) txn->emv_flags = H_EMV_NEED_COMPLETE;
  if (take_flag(kv, "ignore_complete_rsp")) txn->emv_flags |= H_EMV_IGNORE_COMPLETE;
  if (const char* fb = K_hash_dict_get(kv, "emv_fallback")) {
    // The failed chip attempt is counted here and the read that followed it by count_read below,
    // so a chip failure followed by a swipe raises both chip_attempts and swipe_attempts.
    ++txn->chip_attempts;
    if (strcmp(fb, "chipmalfunction") == 0) {
      // The read succeeded, but the chip did not. The next state becomes kDevComplete instead of
      // the default kDevProcess, and post_payment_complete then decides whether the stripe data
      // can be used.
      txn->emv_flags = H_EMV_CHIP_MALFUNCTION;
      card_entry_put(txn, "offline_decline", "chipmalfunction");
      txn->fallback_reason = kFallbackChip;
      txn->entry_flags |= H_ENTRY_CHIP_MALFUNCTION;
      *next_id = kDevComplete;
    } else if (strcmp(fb, "noaidmatch") == 0) {
      txn->fallback_reason = kFallbackNoAid;
    }
    // Removed after the comparisons because `fb` points into `kv`. state_payment_device_process
    // writes the key again from fallback_reason.
    K_hash_dict_remove(kv, "emv_fallback");
  }
  // The merchant's language fills in when the card or device reported none, so the card entry
  // carries a language after a successful read.
  if (!has_value(kv, "language")) K_hash_dict_insert(kv, "language", merchant_language(txn));
  merge_into_card_entry(txn, kv);
  count_read(txn);
  return kNext;
}

K_state_machine_status_t state_payment_device_result(void* arg, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  h::ops::Completion c = h::ops::take(txn);
  // An empty dictionary replaces a missing one, so the lookups and removals below need no null
  // checks.
  if (!c.kv) c.kv.reset(K_hash_dict_create_request());
  K_hash_dict_t* kv = c.kv.get();

  const char* icc = K_hash_dict_get(kv, "icc");
  // The device may report `icc` either as a yes/no value or as hex chip data; both forms mark a
  // chip read. A value such as "no" is neither and leaves the flags alone.
  if (icc && *icc && (truth(icc) || is_hex(icc))) {
    txn->entry_flags |= H_ENTRY_CHIP;
    txn->fallback_reason = 0;
  }
  if (truth(K_hash_dict_get(kv, "rfid"))) {
    txn->entry_flags |= H_ENTRY_CONTACTLESS;
    // The card entry keeps "yes" also when the whole result is merged later.
    K_hash_dict_insert(kv, "rfid", "yes");
    card_entry_put(txn, "rfid", "yes");
  }
  if (const char* off = K_hash_dict_get(kv, "interface_disabled"); off && *off) {
    // The value is a decimal bit mask and is added to the interfaces already disabled: "2"
    // followed by "4" leaves 6.
    txn->disabled_interfaces |= static_cast<uint32_t>(strtoul(off, nullptr, 10));
    K_hash_dict_remove(kv, "interface_disabled");
  }

  KD_result_t code = c.code;
  // Magnetic stripe data from a tap: contactless is not offered again.
  if ((txn->entry_flags & (H_ENTRY_CONTACTLESS | H_ENTRY_CHIP)) == H_ENTRY_CONTACTLESS &&
      (has_value(kv, "trackdata") || has_value(kv, "e_trackdata"))) {
    // Handled as a bad read even if the device reported success. The contactless flag is set, so
    // bad_read counts it as a tap, and the next prompt leaves the tap out.
    txn->disabled_interfaces |= KD_INTERFACE_CONTACTLESS;
    code = KD_RESULT_BADREAD;
  }

  *next_id = kDevProcess;
  // kDevProcess has been preset as the successor. Cases that return kNext directly use it, go()
  // overrides it, and kDone or kError end the machine regardless.
  switch (code) {
    case KD_RESULT_SUCCESS:
      return payment_success(txn, kv, next_id);
    case KD_RESULT_CANCEL: {
      const char* lang = K_hash_dict_get(kv, "language");
      card_entry_put(txn, "language", lang && *lang ? lang : merchant_language(txn));
      // Canceling a retry prompt brings back the result of the attempt before it; "Canceled" is
      // reported only when there is no such attempt.
      if (!restore_retry_snapshot(txn)) h_txn_set_result(txn, H_ERRCODE_CANCELED, "Canceled");
      return kError;
    }
    case KD_RESULT_CORRECTION:
      // The machine ends done here just as after a good read, so txn->correction is what tells the
      // two apart.
      txn->correction = 1;
      return kDone;
    case KD_RESULT_TIMEOUT:
      h_txn_set_result(txn, H_ERRCODE_TIMEOUT, "Timeout waiting for card presentation");
      return kError;
    case KD_RESULT_BADREAD:
      bad_read(txn);
      return go(next_id, kDevMessage);
    case KD_RESULT_BADPIN:
    case KD_RESULT_CARDDECLINE:
      // A decline skips the message and removal states and goes straight to the completion.
      // H_EMV_CARD_DECLINED then makes post_payment_complete end in error, which keeps the result
      // set here.
      txn->entry_flags |= H_ENTRY_CHIP;
      txn->emv_flags = H_EMV_CARD_DECLINED;
      card_entry_put(txn, "offline_decline", code == KD_RESULT_BADPIN ? "badpin" : "carddecline");
      h_txn_set_result(txn, H_ERRCODE_EMV_CARD_DENY, "Declined by card");
      merge_into_card_entry(txn, kv);
      return go(next_id, kDevComplete);
    case KD_RESULT_CARDREMOVED:
      txn->entry_flags |= H_ENTRY_CHIP;
      h_txn_set_result(txn, H_ERRCODE_EMV_CARD_REMOVED, "Card removed");
      merge_into_card_entry(txn, kv);
      return kError;
    case KD_RESULT_CARDAPPBLOCKED:
      h_txn_set_result(txn, H_ERRCODE_CARD_OR_APP_BLOCKED, "Card or app blocked");
      merge_into_card_entry(txn, kv);
      return kError;
    case KD_RESULT_UNSUPPORTEDCARD:
      if (contactless(txn)) {
        ++txn->tap_attempts;
      } else {
        ++txn->chip_attempts;
        // Lifts the insert requirement that an earlier swipe of a chip card or a failed chip read
        // may have set, since this chip holds no application that can be used.
        txn->force_insert = 0;
      }
      txn->reject_reason = H_CARDREJECT_UNSUPPORTED_CARD;
      txn->fallback_reason = kFallbackNoAid;
      return go(next_id, kDevMessage);
    case KD_RESULT_CHIPCARDSWIPED:
      ++txn->swipe_attempts;
      // The card has a chip, so the next round insists on an insert. failure_message picks its
      // text from this reject reason.
      txn->force_insert = 1;
      txn->reject_reason = H_CARDREJECT_CHIP_CARD_SWIPED;
      return go(next_id, kDevMessage);
    case KD_RESULT_CHIPINACCESSIBLE:
    case KD_RESULT_FAILURE_ICC:
      ++txn->chip_attempts;
      if (code == KD_RESULT_CHIPINACCESSIBLE) txn->entry_flags |= H_ENTRY_CHIP_MALFUNCTION;
      // Sets the malfunction flag and fallback reason and keeps the partial data. The flow then
      // runs through message, removal and completion before a new prompt.
      chip_failure(txn, kv, H_CARDREJECT_BAD_INSERT);
      txn->force_insert = 1;
      return go(next_id, kDevMessage);
    case KD_RESULT_FAILURE_CLESS:
    case KD_RESULT_FAILURE_CLESS_2PCARD:
      ++txn->tap_attempts;
      chip_failure(
          txn, kv,
          code == KD_RESULT_FAILURE_CLESS ? H_CARDREJECT_BAD_TAP : H_CARDREJECT_BAD_TAP_2PCARD);
      return go(next_id, kDevMessage);
    case KD_RESULT_CLESS_OVERLIMIT:
      // The entry ends without card data, so the transaction asks again.
      ++txn->tap_attempts;
      txn->reject_reason = H_CARDREJECT_OVER_TRAN_LIMIT_TAP;
      return kNext;
    case KD_RESULT_DEVICENOTLOADED:
      h_txn_set_result(txn, H_ERRCODE_DEVICE_NOT_LOADED, "Device not loaded");
      // One reload is tried. load_retried is set before kDevLoad, so a second DEVICENOTLOADED ends
      // here with the result just set; on the first, the response is replaced so that the error
      // does not stay in it.
      if (txn->load_retried) return kError;
      txn->response.reset(K_hash_dict_create_request());
      txn->key_load_needs = kReloadNeeds;
      txn->load_retried = 1;
      return go(next_id, kDevLoad);
    default:
      h::ops::set_failure(txn, H_ERRCODE_DEVICE_ERROR, "Payment", code, kv);
      merge_into_card_entry(txn, kv);
      return kError;
  }
}

K_state_machine_status_t state_payment_device_process(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  // Last step of a usable read: the fallback reason is written into the card entry under the key
  // that payment_success took out of the device's result.
  if (txn->fallback_reason == kFallbackChip)
    card_entry_put(txn, "emv_fallback", "chipmalfunction");
  else if (txn->fallback_reason == kFallbackNoAid)
    card_entry_put(txn, "emv_fallback", "noaidmatch");
  return kDone;
}

template <uint64_t Next>
K_state_machine_status_t post_done_to(void*, K_state_machine_status_t sub, uint64_t* next_id) {
  // The successor is a template argument because a post callback receives just the transaction,
  // the sub-machine's end and next_id. An end other than done, for instance a failed load, ends
  // the parent in error.
  if (sub != kDone) return kError;
  return go(next_id, Next);
}

// After the chip was told of the failed or declined read.
K_state_machine_status_t post_payment_complete(void* arg, K_state_machine_status_t sub,
                                               uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  if (sub != kDone) return kError;
  if (txn->emv_flags & H_EMV_CHIP_MALFUNCTION) {
    // Stripe data without `icc` means the customer has already swiped after the chip failed. Plain
    // or encrypted track data will do.
    if (!card_entry_has(txn, "icc") &&
        (card_entry_has(txn, "trackdata") || card_entry_has(txn, "e_trackdata"))) {
      // The fallback read is there: it goes on as a swipe.
      txn->emv_flags = 0;
      // Without this removal the card entry would still carry the chip malfunction as an offline
      // decline although it now goes on as a swipe.
      h_enc_dict_remove(txn->card_entry.get(), "offline_decline");
      return go(next_id, kDevProcess);
    }
    // The chip failed and no stripe data is there, so the customer is prompted again; the attempt
    // counters keep this from going on forever.
    return go(next_id, kDevStart);
  }
  // A declined or removed card is final. Other failures, such as a bad swipe or an unsupported
  // card, reach the last line and start a new prompt.
  if ((txn->emv_flags & H_EMV_CARD_DECLINED) || txn->result == H_ERRCODE_EMV_CARD_REMOVED)
    return kError;
  return go(next_id, kDevStart);
}

// Without the chip flows installed the completion is skipped; what follows it still applies.
K_state_machine_status_t state_payment_complete_skipped(void* arg, uint64_t* next_id) {
  // Passes kDone as if the completion had succeeded, so retry, swipe fallback and decline are
  // decided by the same code in both setups.
  return post_payment_complete(arg, kDone, next_id);
}

// ---- Entry failure message ----

KD_msg_t failure_message(const h_txn_t* txn) {
  // The order matters because several conditions can hold at once. An unsupported card that was
  // tapped also has kFallbackNoAid, yet gets the tap message because contactless is tested first.
  if (txn->reject_reason == H_CARDREJECT_CHIP_CARD_SWIPED) return KD_MSG_USE_CHIP_READER;
  if (txn->reject_reason == H_CARDREJECT_BAD_TAP_2PCARD) return KD_MSG_TAP_ONE_CARD;
  if (contactless(txn)) return KD_MSG_TAP_FAILED;
  if (txn->fallback_reason == kFallbackNoAid) return KD_MSG_SWIPE_OR_USE_OTHER_CARD;
  if (txn->entry_flags & H_ENTRY_CHIP) return KD_MSG_CHIP_READ_FAILED;
  return KD_MSG_BAD_READ;
}

K_state_machine_status_t state_fallback_show(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  // Without a text display the machine ends done at once, which also skips the two-second delay
  // after the message.
  if (!(txn->dev_caps & H_DEV_CAP_TEXT_DISPLAY)) return kDone;
  const char* text = h_get_display_message(txn, failure_message(txn));
  const KD_result_t r =
      KD_dev_display_string(txn->dev, text ? text : "", h_devices_event_done, txn);
  // A failed display still ends done. An error would make post_done_to end the payment, although
  // only the message was lost.
  return r == KD_RESULT_SUCCESS ? kNext : kDone;
}

// ---- Keyed entry ----

K_state_machine_status_t state_key_start(void* arg, uint64_t* next_id) {
  return go(next_id, no_device_or_guionly(T(arg)) ? kSecond : kFirst);
}

K_state_machine_status_t state_key_device_start(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  // The expiry check is on unless switched off, the other two are off unless asked for. No flags
  // gives the expiry check alone; H_FLAG_NOEXPDATE alone gives 0.
  KD_keyedverify_t verify = 0;
  if (!(txn->flags & H_FLAG_NOEXPDATE)) verify |= KD_KEYEDVERIFY_EXP;
  if (txn->flags & H_FLAG_CVV) verify |= KD_KEYEDVERIFY_CVV;
  if (txn->flags & H_FLAG_AVS) verify |= KD_KEYEDVERIFY_ZIP;
  const KD_result_t r = KD_dev_keyed(txn->dev, h_get_trantype(txn), device_amount(txn), verify,
                                     h_devices_event_done, txn);
  if (r == KD_RESULT_SUCCESS) {
    txn->card_on_device = 1;
    return kNext;
  }
  h_txn_set_result(txn, H_ERRCODE_DEVICE_ERROR, "Request Failure - Keyed: %s", KD_result_to_str(r));
  return kError;
}

// The end of a card read on the device (keyed or non-financial swipe): SUCCESS merges the card,
// CORRECTION sends the flow back; `op` names the read in the failure text.
K_state_machine_status_t device_read_result(h_txn_t* txn, const char* op, const char* timeout,
                                            bool bad_read) {
  const h::ops::Completion c = h::ops::take(txn);
  // Keyed entry passes `bad_read` as false, so its BADREAD falls through to the general failure,
  // while a swipe reports H_ERRCODE_BAD_READ. set_cancel_or_timeout returns true when it has
  // handled the code; the rest also end in the general failure.
  switch (c.code) {
    case KD_RESULT_SUCCESS:
      merge_into_card_entry(txn, c.kv.get());
      return kDone;
    case KD_RESULT_CORRECTION:
      txn->correction = 1;
      return kDone;
    case KD_RESULT_BADREAD:
      if (bad_read) {
        h_txn_set_result(txn, H_ERRCODE_BAD_READ, "Bad read");
        return kError;
      }
      break;
    default:
      if (h::ops::set_cancel_or_timeout(txn, c.code, timeout)) return kError;
      break;
  }
  h::ops::set_failure(txn, H_ERRCODE_DEVICE_ERROR, op, c.code, c.kv.get());
  return kError;
}

K_state_machine_status_t state_key_device_result(void* arg, uint64_t*) {
  return device_read_result(T(arg), "Keyed", "Timeout waiting for keyed entry", false);
}

const char* request_or_null(const h_txn_t* txn, const char* key) {
  return h::dict_value(txn->request, key);
}

K_state_machine_status_t state_key_gui_show(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  // Same rules as the checks in state_key_device_start, plus the gift PIN, which is requested only
  // in the window.
  uint32_t fields = 0;
  if (!(txn->flags & H_FLAG_NOEXPDATE)) fields |= H_GUI_KEYED_EXPDATE;
  if (txn->flags & H_FLAG_AVS) fields |= H_GUI_KEYED_ZIP;
  if (txn->flags & H_FLAG_CVV) fields |= H_GUI_KEYED_CV;
  if (txn->flags & H_FLAG_GIFTPIN) fields |= H_GUI_KEYED_GIFTPIN;
  h_gui_show_keyed(fields, h_devices_wait_for_gui, txn, request_or_null(txn, "account"),
                   request_or_null(txn, "expdate"), request_or_null(txn, "zip"));
  return kNext;
}

K_state_machine_status_t state_key_gui_wait(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  K_hash_dict_t* entry = nullptr;
  if (h_gui_step_wait(txn, H_GUI_ENTRY_KEYED, &entry) == K_STATE_MACHINE_WAIT)
    return K_STATE_MACHINE_WAIT;
  // Takes ownership of the entry. A missing entry becomes an empty dictionary, so the loop below
  // treats its fields as cleared.
  h::Dict data(entry ? entry : K_hash_dict_create_request());
  // A prefilled value the cashier cleared is not sent from the request either.
  struct Prefill {
    const char* key;
    h_flag_t only_with;
  };
  static constexpr Prefill kPrefilled[] = {
      {"account", 0}, {"expdate", 0}, {"zip", H_FLAG_AVS}, {"cv", H_FLAG_CVV}};
  for (const Prefill& p : kPrefilled) {
    // Zip and cv are compared only if the window asked for them. Without H_FLAG_AVS, a zip in the
    // request stays there even though the entry has none.
    if (p.only_with && !(txn->flags & p.only_with)) continue;
    if (txn->request && !has_value(data.get(), p.key))
      K_hash_dict_remove(txn->request.get(), p.key);
  }
  merge_into_card_entry(txn, data.get());
  return kDone;
}

// ---- Swipe ----

K_state_machine_status_t state_swipe_gui_show(void* arg, uint64_t*) {
  h_gui_show_swipe(h_devices_wait_for_gui, T(arg));
  return kNext;
}

K_state_machine_status_t state_swipe_gui_wait(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  K_hash_dict_t* entry = nullptr;
  if (h_gui_step_wait(txn, H_GUI_ENTRY_SWIPE, &entry) == K_STATE_MACHINE_WAIT)
    return K_STATE_MACHINE_WAIT;
  // The entry may be null here; merge_into_card_entry then does nothing and the step still ends
  // done.
  h::Dict data(entry);
  merge_into_card_entry(txn, data.get());
  // A swipe in the window cannot read a chip. For card actions of a merchant with the EMV feature
  // this is recorded on the transaction.
  if ((txn->action & kCardActions) && (h_merchinfo_features(txn) & H_MERCH_FEATURE_EMV))
    txn->no_chip_reader = 1;
  return kDone;
}

K_state_machine_status_t state_swipe_start(void* arg, uint64_t* next_id) {
  const h_txn_t* txn = T(arg);
  // The window is used only when no device is attached. Unlike payment and keyed entry, this
  // choice does not look at H_FLAG_GUIONLY.
  const bool window = txn->gui && (h_gui_features() & H_GUI_FEATURE_SWIPE) && !txn->dev;
  return go(next_id, window ? kSecond : kFirst);
}

K_state_machine_status_t state_swipe_device_start(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  // A non-financial swipe takes neither a transaction type nor an amount, and card_on_device is
  // left unchanged.
  const KD_result_t r = KD_dev_nonfinancial_swipe(txn->dev, h_devices_event_done, txn);
  if (r == KD_RESULT_SUCCESS) return kNext;
  h_txn_set_result(txn, H_ERRCODE_DEVICE_ERROR, "Request Failure - Swipe: %s", KD_result_to_str(r));
  return kError;
}

K_state_machine_status_t state_swipe_device_result(void* arg, uint64_t*) {
  return device_read_result(T(arg), "Swipe", "Timeout waiting for swipe", true);
}

// ---- Card request ----

K_state_machine_status_t state_cardrequest_start(void* arg, uint64_t*) {
  // The request is refused before a prompt appears unless bit 0x2 of the setting is on; other bits
  // do not enable it.
  if (h_settings_unsupportedcard_req_type() & 0x2) return kNext;
  h_txn_set_result(T(arg), H_ERRCODE_INVALID_PARAM, "request not enabled");
  return kError;
}

K_state_machine_status_t post_cardrequest_swipe(void* arg, K_state_machine_status_t sub,
                                                uint64_t*) {
  h_txn_t* txn = T(arg);
  if (sub != kDone) return kError;
  // Encrypted track data alone is not enough here, unlike in the payment flow, so a swipe that
  // brought just `e_trackdata` fails.
  if (!card_entry_has(txn, "trackdata")) {
    h_txn_set_result(txn, H_ERRCODE_CARD_NOT_SUPPORTED, "Missing unencrypted trackdata");
    return kError;
  }
  return kNext;
}

K_state_machine_status_t state_cardrequest_finish(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  // Runs after the card type step. A type other than 0 means the card was recognized as a
  // financial card, and its data must not be returned by this request.
  if (txn->card_type != 0) {
    h_txn_set_result(txn, H_ERRCODE_CARD_NOT_SUPPORTED, "financial card");
    return kError;
  }
  h_state_cardclass_unsupportedcard_response(txn);
  return kDone;
}

// Describes one sub-machine of branch_machine together with the status and text shown while it
// runs.
struct Branch {
  uint32_t status;
  const char* descr;
  K_state_machine_t* sub;  // destroyed once inserted
};

// A machine whose first state picks one of two branches; the branch's end is the machine's.
K_state_machine_t* branch_machine(uint32_t status, const char* name, const char* choose_descr,
                                  K_state_machine_state_cb choose, Branch first, Branch second) {
  // Both sub-machines are built up front although one of them runs, so creating the card entry
  // machine builds the whole tree of device and window machines beneath it.
  K_state_machine_t* m = K_state_machine_create(status, name, H_SM_FLAGS);
  K_state_machine_insert_state(m, kChoose, status, choose_descr, choose, nullptr, 0);
  // post_pass is needed on the first branch: it ends the parent with the branch's own end, where a
  // plain "next" would run on into the second branch.
  insert_sub(m, kFirst, first.status, first.descr, first.sub, nullptr, post_pass);
  insert_sub(m, kSecond, second.status, second.descr, second.sub, nullptr, post_pass);
  return m;
}

// A card read on the device: start, wait, result.
K_state_machine_t* device_read_machine(uint32_t status, const char* name, const char* descr,
                                       K_state_machine_state_cb start,
                                       K_state_machine_state_cb result) {
  K_state_machine_t* m = K_state_machine_create(status, name, H_SM_FLAGS);
  h::ops::insert_op(m, 1, status, descr, start, result);
  return m;
}

// A card entry at the computer: the prompt, then the wait for the entry.
K_state_machine_t* window_entry_machine(uint32_t status, const char* name, const char* show_descr,
                                        K_state_machine_state_cb show, const char* wait_descr,
                                        K_state_machine_state_cb wait) {
  K_state_machine_t* m = K_state_machine_create(status, name, H_SM_FLAGS);
  K_state_machine_cleanup_t* cleanup = h_create_cleanup_gui();
  K_state_machine_insert_state(m, 1, status, show_descr, show, cleanup, 0);
  // The state has what it needs from the cleanup once it is inserted, so this handle is destroyed
  // here and not kept for the machine's lifetime.
  K_state_machine_cleanup_destroy(cleanup);
  K_state_machine_insert_state(m, 2, status, wait_descr, wait, nullptr, 0);
  return m;
}

}  // namespace

K_state_machine_t* h_create_state_machine_cardentry() {
  // The order of the two branches is fixed by the choosing state: kFirst is the card prompt and
  // kSecond keyed entry. Swapping them here without changing state_cardentry_start would send
  // card-not-present transactions to the card prompt.
  return branch_machine(H_STATUS_CARD, "Card entry", "Starting card entry", state_cardentry_start,
                        {H_STATUS_CARD, "Requesting card", h_create_state_machine_payment()},
                        {H_STATUS_KEYED, "Requesting keyed entry", h_create_state_machine_key()});
}

K_state_machine_t* h_create_state_machine_payment() {
  return branch_machine(H_STATUS_CARD, "Payment", "Starting transaction", state_payment_start,
                        {H_STATUS_CARD, "Requesting card", h_create_state_machine_payment_device()},
                        {H_STATUS_CARD, "Requesting swipe", h_create_state_machine_swipe_gui()});
}

K_state_machine_t* h_create_state_machine_payment_device() {
  constexpr char kRequesting[] = "Requesting card";
  // States are found by id, not by the order of insertion; kDevRemoval is inserted last but runs
  // between kDevMessage and kDevComplete.
  K_state_machine_t* m = K_state_machine_create(H_STATUS_CARD, "Payment - device", H_SM_FLAGS);
  K_state_machine_insert_state(m, kDevStart, H_STATUS_CARD, kRequesting, state_payment_device_start,
                               nullptr, 0);
  K_state_machine_insert_state(m, kDevWait, H_STATUS_CARD, kRequesting, h_devices_wait_for_device,
                               nullptr, 0);
  K_state_machine_insert_state(m, kDevResult, H_STATUS_CARD, kRequesting,
                               state_payment_device_result, nullptr, 0);
  K_state_machine_insert_state(m, kDevProcess, 0, "Processing card", state_payment_device_process,
                               nullptr, 0);
  insert_sub(m, kDevLoad, H_STATUS_DEVICELOAD, "Loading device",
             h_create_state_machine_device_load(), nullptr, post_done_to<kDevStart>);
  insert_sub(m, kDevMessage, 0, "Displaying entry failure message",
             h_create_state_machine_fallbackmessage(), nullptr, post_done_to<kDevRemoval>);
  constexpr char kComplete[] = "Processing EMV complete operation";
  // Both variants register under kDevComplete, so the states that jump there need not know whether
  // the chip flows are installed.
  if (h::flows::emv().emv_complete_machine)
    insert_sub(m, kDevComplete, H_STATUS_EMVCOMPLETE, kComplete,
               h::flows::emv().emv_complete_machine(), nullptr, post_payment_complete);
  else
    K_state_machine_insert_state(m, kDevComplete, H_STATUS_EMVCOMPLETE, kComplete,
                                 state_payment_complete_skipped, nullptr, 0);
  insert_sub(m, kDevRemoval, H_STATUS_REMOVECARD, "Waiting for card removal",
             h_create_state_machine_removecard(), nullptr, post_done_to<kDevComplete>);
  return m;
}

K_state_machine_t* h_create_state_machine_fallbackmessage() {
  constexpr char kShowing[] = "Displaying entry failure message";
  K_state_machine_t* m = K_state_machine_create(0, "Fallback message", H_SM_FLAGS);
  h::ops::insert_op(m, 1, 0, kShowing, state_fallback_show, h::ops::state_ignore);
  // The operation above takes up the ids before 4 for its start, wait and result. The delay keeps
  // the message readable before the removal prompt replaces it.
  insert_sub(m, 4, 0, kShowing, h_create_state_machine_delay_2s(), nullptr, nullptr);
  return m;
}

K_state_machine_t* h_create_state_machine_key() {
  constexpr char kRequesting[] = "Requesting keyed entry";
  return branch_machine(H_STATUS_KEYED, "Key", "Starting keyed entry", state_key_start,
                        {H_STATUS_KEYED, kRequesting, h_create_state_machine_key_device()},
                        {H_STATUS_KEYED, kRequesting, h_create_state_machine_key_gui()});
}

K_state_machine_t* h_create_state_machine_key_device() {
  return device_read_machine(H_STATUS_KEYED, "Key - device", "Requesting keyed entry",
                             state_key_device_start, state_key_device_result);
}

K_state_machine_t* h_create_state_machine_key_gui() {
  return window_entry_machine(H_STATUS_KEYED, "Key - GUI", "Requesting keyed entry",
                              state_key_gui_show, "Waiting for keyed entry", state_key_gui_wait);
}

K_state_machine_t* h_create_state_machine_swipe() {
  constexpr char kRequest[] = "Request swipe";
  return branch_machine(H_STATUS_CARD, "Swipe", kRequest, state_swipe_start,
                        {H_STATUS_CARD, kRequest, h_create_state_machine_swipe_device()},
                        {H_STATUS_CARD, kRequest, h_create_state_machine_swipe_gui()});
}

K_state_machine_t* h_create_state_machine_swipe_device() {
  return device_read_machine(H_STATUS_CARD, "Swipe - device", "Request swipe",
                             state_swipe_device_start, state_swipe_device_result);
}

K_state_machine_t* h_create_state_machine_swipe_gui() {
  return window_entry_machine(H_STATUS_CARD, "Swipe - GUI", "Requesting swipe",
                              state_swipe_gui_show, "Waiting for swipe", state_swipe_gui_wait);
}

K_state_machine_t* h_create_state_machine_cardrequest() {
  K_state_machine_t* m = K_state_machine_create(H_STATUS_CARD, "Card request", H_SM_FLAGS);
  K_state_machine_insert_state(m, 1, H_STATUS_CARD, "Starting card request",
                               state_cardrequest_start, nullptr, 0);
  // The swipe has to come first because the card type step works on its track data, and the finish
  // state reads the card_type that step leaves.
  insert_sub(m, 2, H_STATUS_CARD, "Requesting swipe", h_create_state_machine_swipe(), nullptr,
             post_cardrequest_swipe);
  insert_sub(m, 3, 0, "Determining cardtype", h_create_state_machine_cardtype(), nullptr, nullptr);
  K_state_machine_insert_state(m, 4, H_STATUS_CARD, "Finishing card request",
                               state_cardrequest_finish, nullptr, 0);
  return m;
}
