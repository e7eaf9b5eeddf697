// The chip payment after the card read: continuing it once card type and amount are final,
// completing it with the issuer's answer (and reversing an approval the card then refused),
// cancelling a payment that still waits for its continue, and the reversal or void at the
// payment server.

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/config/settings.h"
#include "core/devices/devices.h"
#include "core/keys/mac_keystore.h"
#include "core/log/logging.h"
#include "core/results/amounts.h"
#include "core/results/receipt_data.h"
#include "core/results/results.h"
#include "core/results/standin_tab.h"
#include "core/runner/device_step.h"
#include "core/runner/kel_step.h"
#include "core/runner/machines.h"
#include "core/runner/runner.h"
#include "core/store/stored_trans.h"
#include "core/txn/merch_access.h"
#include "flows/device/device_display.h"
#include "flows/device/device_ops.h"
#include "flows/flow_steps.h"
#include "flows/payment/txn_flow.h"
#include "flows/server/kelvara.h"
#include "flows/standin/standin.h"
#include "kcard/binranges.h"
#include "kcard/card.h"
#include "kcard/cardtype.h"
#include "kcard/classify.h"
#include "kdevices/kd_dev.h"

namespace {

using h::flows::T;
using h::ops::Completion;
using h::ops::insert_sub;

constexpr auto kNext = K_STATE_MACHINE_NEXT;
constexpr auto kDone = K_STATE_MACHINE_DONE;
constexpr auto kError = K_STATE_MACHINE_ERROR;

// Card classes that make a continue a debit one: debit (either) and Interac.
constexpr uint32_t kClassDebitOrInterac = 0x8C;
// This is the two bits 0x4 and 0x8 together; kClassDebitOrInterac is the same pair plus 0x80.
// retype_card assigns it when the card is debit but the network is not settled.
constexpr uint32_t kClassEitherDebit = 0xC;

using h::flows::ensure;

// The result points into the dictionary, so it is valid only while that entry exists. An empty
// holder and a missing key both give null.
const char* kv_get(const h::Dict& kv, const char* key) {
  return kv ? K_hash_dict_get(kv.get(), key) : nullptr;
}

bool kv_truth(const h::Dict& kv, const char* key) { return h_settings_truth(kv_get(kv, key)); }

// This tells real chip data from a mere marker: "9F26" passes, while "yes", an empty text and null
// do not. The number of digits is not checked, so an odd count passes too.
bool is_hex(const char* s) {
  if (!s || !*s) return false;
  for (; *s; ++s)
    if (!((*s >= '0' && *s <= '9') || (*s >= 'a' && *s <= 'f') || (*s >= 'A' && *s <= 'F')))
      return false;
  return true;
}

// A copy of the card entry's value of `key`, or "".
std::string card_entry_value(const h_txn_t* txn, const char* key) {
  // The dictionary returns an allocated string, which is copied and freed here so that callers
  // have nothing to release.
  char* v = txn->card_entry ? h_enc_dict_get_direct(txn->card_entry.get(), key) : nullptr;
  std::string out = v ? v : "";
  free(v);
  return out;
}

void card_entry_set(h_txn_t* txn, const char* key, const char* value) {
  if (!txn->card_entry) txn->card_entry.reset(h_enc_dict_create());
  h_enc_dict_insert(txn->card_entry.get(), key, value);
}

// Merges a copy of the device result into the card entry. Chip data are merged tag by tag: a
// later operation's tags (the final cryptogram) join those the card gave first (its account and
// track 2 equivalent), which the card is rebuilt from for the reply.
void merge_card_entry(h_txn_t* txn, const h::Dict& kv) {
  if (!kv) return;
  K_hash_dict_t* copy = K_hash_dict_duplicate(kv.get());
  const std::string icc = kv_get(kv, "icc") ? kv_get(kv, "icc") : "";
  // A marker such as "yes" is not hex, so it stays in the copy and is merged like an ordinary
  // value.
  const bool tags = is_hex(icc.c_str());
  // Left in, the new "icc" would replace the stored one as a whole and lose the tags the card gave
  // earlier; h_merge_icc below adds it tag by tag instead.
  if (copy && tags) K_hash_dict_remove(copy, "icc");
  // The merge takes the address of the pointer and may set it, even from null, so ownership leaves
  // the smart pointer for the call and is put back afterwards.
  h_enc_dict_t* d = txn->card_entry.release();
  h_enc_dict_merge_dict(&d, copy);
  txn->card_entry.reset(d);
  if (tags) h_merge_icc(txn, icc.c_str());
}

bool approved(const h_txn_t* txn) { return txn->outcome == H_OUTCOME_APPROVED; }
bool connfail(const h_txn_t* txn) { return txn->kel_class == H_KEL_CLASS_CONNFAIL; }

// txnquick, txnstart and tab do not depend on the chip completion.
bool completion_optional(const h_txn_t* txn) {
  return txn->action == H_ACTION_TXNQUICK || txn->action == H_ACTION_TXNSTART ||
         txn->action == H_ACTION_TAB;
}

// ---- Continue ----

enum : uint64_t {
  // The usual path is start, wait, result, end. Completion and removal lie behind the end state
  // and are entered only after the card or PIN was refused, when state_continue_result names
  // kContComplete.
  kContStart = 1,
  kContWait = 2,
  kContResult = 3,
  kContEnd = 4,
  kContRemoval = 5,
  kContComplete = 6,
};

K_state_machine_status_t state_continue_start(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  // Without a chip read, or with no continue pending, there is nothing to tell the device, and the
  // machine ends successfully at once.
  if (!(txn->entry_flags & H_ENTRY_CHIP) || !(txn->emv_flags & H_EMV_NEED_CONTINUE)) return kDone;
  const bool debit = (txn->card_class & kClassDebitOrInterac) || KC_card_is_common_debit(txn->card);
  const int64_t total = h_txn_calc_amount_num(txn);
  // The amount parameter is unsigned, so a negative total is sent as 0 rather than wrapping to a
  // huge number: -500 becomes 0, and 1250 stays 1250.
  const KD_result_t r = KD_dev_payment_continue(
      txn->dev, total > 0 ? static_cast<uint64_t>(total) : 0, debit, h_devices_event_done,
      h_devices_update_status,
      (txn->flags & H_FLAG_EXTERNALSELECT) ? h_devices_external_select : nullptr, txn);
  if (r != KD_RESULT_SUCCESS) {
    h_txn_set_result(txn, H_ERRCODE_DEVICE_ERROR, "Request Failure - EMV Continue: %s",
                     KD_result_to_str(r));
    return kError;
  }
  // The flag is dropped only after the device accepted the request. If the start fails it stays
  // set, and the cancel machine can still see that a payment is waiting.
  txn->emv_flags &= ~H_EMV_NEED_CONTINUE;
  return kNext;
}

// The card typed again from the chip data the continue returned, as offline typing does: the
// card entry with the result over it, the merchant's BIN ranges under the global ones. False
// (the result set) only when the merchant's ranges cannot be built.
bool retype_card(h_txn_t* txn, const h::Dict& kv) {
  char err[256] = "";
  KC_binranges_t* merchant = nullptr;
  if (!h_txn_get_merchant_bins(txn, &merchant, err, sizeof err)) {
    h_txn_set_result(txn, H_ERRCODE_FAILURE, "%s", err);
    return false;
  }
  // The typing works on an unencrypted temporary copy, so the stored card entry is not changed by
  // the merge that follows.
  h::Dict data(txn->card_entry ? h_enc_dict_to_unenc(txn->card_entry.get())
                               : K_hash_dict_create_request());
  if (kv) K_hash_dict_merge(data.get(), kv.get());
  KC_card_t* card = nullptr;
  KC_result_t rc;
  {
    // The lock covers attaching, typing and destroying, because the merchant's ranges refer to the
    // global ones during that time. Destroying them before the lock is released leaves nothing
    // pointing at a global set that another thread could replace.
    std::shared_lock lk(global_binrange_lock);
    KC_binranges_attach_parent(merchant, global_binrange);
    rc = KC_card_create(&card, merchant, data.get(), nullptr, err, sizeof err);
    KC_binranges_destroy(merchant);
  }
  if (rc == 0 && card) {
    // The old card is released only once a new one exists; after a failed typing the transaction
    // keeps the card and type it had.
    KC_card_destroy(txn->card);
    txn->card = card;
    // A type of 0 means none was found, and the earlier type is then kept.
    if (const uint32_t type = KC_card_cardtype(card)) txn->card_type = type;
    if (txn->card_type == KC_CARDTYPE_VISADEBIT || txn->card_type == KC_CARDTYPE_MCDEBIT)
      txn->card_class = H_CARDCLASS_DEBIT;
    else if (txn->card_type == KC_CARDTYPE_OTHERDEBIT)
      txn->card_class = kClassEitherDebit;
  } else {
    h_logging_log(H_LOG_WARN, txn->log_id, H_LOGID_TRAN, "Failed to type card from chip data: %s",
                  err);
  }
  if (const K_hash_dict_t* rcpt = KC_card_rcpt(txn->card))
    K_hash_dict_merge(ensure(txn->resp_extra), rcpt);
  // This runs before the sensitive data are cleared, while the card still holds all it was built
  // from; keep the two calls in this order.
  h_validate_standin_tab(txn);
  KC_card_clear_sensitive(txn->card);
  return true;
}

K_state_machine_status_t state_continue_result(void* arg, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  Completion c = h::ops::take(txn);
  // The contactless and chip marks are set before the result code is examined, so they also hold
  // when the payment was cancelled, declined or failed.
  if (kv_truth(c.kv, "rfid")) {
    txn->entry_flags |= H_ENTRY_CONTACTLESS;
    card_entry_set(txn, "rfid", "yes");
  }
  const char* icc = kv_get(c.kv, "icc");
  if (icc && *icc) {
    // The "icc" value may be a marker or real tag data. Both count as a chip read, but only the
    // hex data can be used for typing the card again.
    const bool truthy = h_settings_truth(icc);
    if (truthy || is_hex(icc)) {
      if (!truthy && !retype_card(txn, c.kv)) return kError;
      txn->entry_flags |= H_ENTRY_CHIP;
      // A chip that answered makes an earlier reason for falling back from it obsolete.
      txn->fallback_reason = 0;
    }
  }
  switch (c.code) {
    case KD_RESULT_SUCCESS: {
      K_hash_dict_t* kv = c.kv.get();
      // The first two assignments replace all flags, the third adds one. If the device sets all
      // three keys, the transaction ends up with H_EMV_NEED_COMPLETE and H_EMV_IGNORE_COMPLETE,
      // and H_EMV_GO_ONLINE is gone.
      if (kv_truth(c.kv, "goonline")) txn->emv_flags = H_EMV_GO_ONLINE;
      if (kv_truth(c.kv, "needcomplete")) txn->emv_flags = H_EMV_NEED_COMPLETE;
      if (kv_truth(c.kv, "ignore_complete_rsp")) txn->emv_flags |= H_EMV_IGNORE_COMPLETE;
      // These keys steer the flow and have now been turned into flags; removing them keeps them
      // out of the card entry.
      if (kv)
        for (const char* key : {"goonline", "needcomplete", "ignore_complete_rsp"})
          K_hash_dict_remove(kv, key);
      merge_card_entry(txn, c.kv);
      return kNext;
    }
    case KD_RESULT_CANCEL: {
      const char* language = kv_get(c.kv, "language");
      if (language && *language) card_entry_set(txn, "language", language);
      // When an earlier attempt left a response, a cancel gives back a copy of it with its
      // outcome, so the client sees that answer instead of "Canceled".
      if (txn->retry_response) {
        txn->response.reset(K_hash_dict_duplicate(txn->retry_response.get()));
        txn->outcome = txn->retry_outcome;
      } else {
        h_txn_set_result(txn, H_ERRCODE_CANCELED, "Canceled");
      }
      return kError;
    }
    case KD_RESULT_CORRECTION:
      // A correction is no failure: the machine ends as done, sets no result, and leaves this mark
      // for whoever ran it.
      txn->correction = 1;
      return kDone;
    case KD_RESULT_TIMEOUT:
      h_txn_set_result(txn, H_ERRCODE_TIMEOUT, "Timeout continuing payment");
      return kError;
    case KD_RESULT_BADPIN:
    case KD_RESULT_CARDDECLINE:
      txn->entry_flags |= H_ENTRY_CHIP;
      // Assigning rather than adding removes any pending completion. The completion machine then
      // skips the device and goes directly to the final chip data, which is why the flow is sent
      // there instead of stopping here.
      txn->emv_flags = H_EMV_CARD_DECLINED;
      card_entry_set(txn, "offline_decline", c.code == KD_RESULT_BADPIN ? "badpin" : "carddecline");
      h_txn_set_result(txn, H_ERRCODE_EMV_CARD_DENY, "Declined by card");
      merge_card_entry(txn, c.kv);
      *next_id = kContComplete;
      return kNext;
    case KD_RESULT_CARDREMOVED:
      txn->entry_flags |= H_ENTRY_CHIP;
      h_txn_set_result(txn, H_ERRCODE_EMV_CARD_REMOVED, "Card removed");
      merge_card_entry(txn, c.kv);
      return kError;
    case KD_RESULT_FAILURE_ICC:
      txn->entry_flags |= H_ENTRY_CHIP;
      h_txn_set_result(txn, H_ERRCODE_BAD_READ, "Chip read failure");
      merge_card_entry(txn, c.kv);
      return kError;
    default:
      h::ops::set_failure(txn, H_ERRCODE_DEVICE_ERROR, "EMV Continue", c.code, c.kv.get());
      return kError;
  }
}

// This state stops the successful path, which would otherwise run on into the sub-machines
// inserted behind it.
K_state_machine_status_t state_continue_end(void*, uint64_t*) { return kDone; }

K_state_machine_status_t post_continue_complete(void* arg, K_state_machine_status_t sub,
                                                uint64_t*) {
  h_txn_t* txn = T(arg);
  if (sub != kDone) return kError;
  // After a chip malfunction, the stored data decide. With chip data the flow goes on; with track
  // data alone the flags are cleared and the continue counts as done, so the payment can proceed
  // from the track; with neither it goes on as well.
  if (txn->emv_flags & H_EMV_CHIP_MALFUNCTION) {
    if (!card_entry_value(txn, "icc").empty()) return kNext;
    if (!card_entry_value(txn, "trackdata").empty() ||
        !card_entry_value(txn, "e_trackdata").empty()) {
      txn->emv_flags = 0;
      return kDone;
    }
    return kNext;
  }
  return txn->result == H_ERRCODE_EMV_CARD_REMOVED ? kError : kNext;
}

K_state_machine_status_t post_continue_removal(void* arg, K_state_machine_status_t, uint64_t*) {
  // The outcome of waiting for the removal is ignored. A declined card ends the continue with an
  // error even if it was taken out properly.
  return (T(arg)->emv_flags & H_EMV_CARD_DECLINED) ? kError : kDone;
}

// ---- Completion ----

enum : uint64_t {
  kCompInform = 1,
  kCompWait = 2,
  kCompResult = 3,
  kCompReversal = 4,
  kCompFinalData = 5,
  kCompSend = 6,
  kCompResponse = 7,
  kCompStoredIcc = 8,
};

constexpr uint32_t kCountryCanada = 124;

// A standin approval in Canada keeps the card's final chip data with its stored copy.
bool stored_icc_update(const h_txn_t* txn) {
  // Both the result state and the database step ask this, so they agree on when stored data are
  // updated.
  return txn->standin_approved && h::merch::country_code(txn) == kCountryCanada;
}

K_state_machine_status_t state_complete_inform(void* arg, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  // With a refused card or a broken chip there is no completion left to perform on the device;
  // only the server still has to be told.
  if (txn->emv_flags & (H_EMV_CARD_DECLINED | H_EMV_CHIP_MALFUNCTION)) {
    *next_id = kCompFinalData;
    return kNext;
  }
  if (!(txn->emv_flags & H_EMV_NEED_COMPLETE)) return kDone;
  // The flag is cleared before the attempt, so one pending completion is started at most once,
  // even if the device refuses it.
  txn->emv_flags &= ~H_EMV_NEED_COMPLETE;
  // In these four cases there is no issuer answer the card could be shown as an online approval,
  // so whatever host data was stored is replaced by the value for being unable to go online.
  if ((txn->emv_flags & H_EMV_MUST_DECLINE) || txn->kel_down || connfail(txn) ||
      txn->standin_approved)
    txn->kel_host_icc = H_EMV_UNABLE_TO_GO_ONLINE;
  const KD_result_t r = KD_dev_payment_complete(txn->dev, txn->kel_host_icc.c_str(),
                                                h_devices_event_done, h_devices_update_status, txn);
  if (r == KD_RESULT_SUCCESS) return kNext;
  if (completion_optional(txn)) return kDone;
  *next_id = kCompReversal;
  // After a connection failure the result already describes that failure and must not be
  // overwritten by the device error.
  if (!connfail(txn)) {
    txn->reversal_reason = "DEVICEFAILURE";
    h_txn_set_result(txn, H_ERRCODE_DEVICE_ERROR, "Request Failure - EMV Complete: %s",
                     KD_result_to_str(r));
  }
  return kNext;
}

bool interac_card(const h_txn_t* txn) {
  return (txn->card_class & H_CARDCLASS_INTERAC) || txn->card_type == KC_CARDTYPE_INTERAC;
}

bool mc_card(const h_txn_t* txn) {
  return txn->card_type == KC_CARDTYPE_MC || txn->card_type == KC_CARDTYPE_MCDEBIT;
}

K_state_machine_status_t state_complete_result(void* arg, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  // The completion is taken before any early return, so the device's answer is consumed even when
  // it is then ignored.
  Completion c = h::ops::take(txn);
  if (txn->emv_flags & H_EMV_IGNORE_COMPLETE) {
    txn->emv_flags &= ~H_EMV_IGNORE_COMPLETE;
    return kDone;
  }
  if (completion_optional(txn)) return kDone;
  // The chip's final verdict is acted on only for sales and for Interac returns; other kinds of
  // action end here as done, as does a contactless entry.
  const h_kelvara_action_type_t cls = h_kelvara_action_get_type(txn);
  const bool checked_class =
      cls == H_KELVARA_ACTION_SALE || (cls == H_KELVARA_ACTION_RETURN && interac_card(txn));
  if (stored_icc_update(txn)) {
    h_merge_icc(txn, kv_get(c.kv, "icc"));
    const std::string icc = card_entry_value(txn, "icc");
    // A card that cannot be updated costs only a warning: the approval stands and the stored
    // record is still updated.
    if (!icc.empty() && KC_card_emv_update_icc(txn->card, nullptr, icc.c_str()) != 0)
      h_logging_log(H_LOG_WARN, txn->log_id, H_LOGID_TRAN,
                    "Failed to update card from final chip data");
    // The receipt values go into both dictionaries, since the reply's extra fields and the
    // server-style response are kept separately.
    if (const K_hash_dict_t* rcpt = KC_card_rcpt(txn->card)) {
      K_hash_dict_merge(ensure(txn->resp_extra), rcpt);
      K_hash_dict_merge(ensure(txn->kel_resp), rcpt);
    }
    *next_id = kCompStoredIcc;
    return kNext;
  }
  // Elsewhere a standin approval's chip data is not checked after the completion.
  if (txn->standin_approved || (txn->emv_flags & H_EMV_MUST_DECLINE) ||
      (txn->entry_flags & H_ENTRY_CONTACTLESS) || !checked_class)
    return kDone;

  *next_id = kCompReversal;
  // The target is the reversal unless a case changes it, even if there is nothing to reverse. For
  // a sale the issuer declined and the card then declines, reversible is false, kNext still leads
  // to kCompReversal, and pre_complete_reversal diverts to the final data because the outcome is
  // not approved.
  const bool reversible = approved(txn) && !connfail(txn);
  switch (c.code) {
    case KD_RESULT_SUCCESS:
      // The completion reports the completion's own chip data.
      if (const char* icc = kv_get(c.kv, "icc"); is_hex(icc))
        K_hash_dict_insert(ensure(txn->kel_req), "icc", icc);
      // The card entry collects the tags of all operations, while the server request keeps just
      // those of the completion, because state_complete_final_data does not replace an "icc"
      // already in the request.
      merge_card_entry(txn, c.kv);
      *next_id = kCompFinalData;
      return kNext;
    case KD_RESULT_TIMEOUT:
      if (!reversible) return kDone;
      txn->reversal_reason = "DEVICEFAILURE";
      h_txn_set_result(txn, H_ERRCODE_TIMEOUT, "Timeout completing EMV payment");
      return kNext;
    case KD_RESULT_CARDDECLINE:
      // The merge must come before the reversal: with the reason CARDDECLINE, h_reversal_load_data
      // sends the chip data it finds in the card entry.
      if (const char* icc = kv_get(c.kv, "icc")) h_merge_icc(txn, icc);
      if (reversible) {
        txn->reversal_reason = "CARDDECLINE";
        h_txn_set_result(txn, H_ERRCODE_EMV_CARD_DENY, "Card decline");
      }
      return kNext;
    case KD_RESULT_CARDREMOVED:
      if (reversible) {
        txn->reversal_reason = "CARDREMOVED";
        h_txn_set_result(txn, H_ERRCODE_EMV_CARD_REMOVED, "Card removed");
      }
      return kNext;
    case KD_RESULT_FAILURE_ICC:
      // The reply carries this mark for every chip failure that gets this far, whether or not the
      // payment is reversed.
      K_hash_dict_insert(ensure(txn->response), "h_emv_chip_malfunction", "yes");
      // With no approval, or with a card mc_card recognises, nothing is reversed and only the
      // final data are sent; any other approval is taken back.
      if (!approved(txn) || mc_card(txn)) {
        *next_id = kCompFinalData;
      } else if (!connfail(txn)) {
        txn->reversal_reason = "DEVICEFAILURE";
        h_txn_set_result(txn, H_ERRCODE_DEVICE_ERROR, "ICC failure");
      }
      return kNext;
    default:
      txn->reversal_reason = "DEVICEFAILURE";
      h::ops::set_failure(txn, H_ERRCODE_DEVICE_ERROR, "EMV Complete", c.code, c.kv.get());
      return kNext;
  }
}

bool pre_complete_reversal(void* arg, K_state_machine_status_t*, uint64_t* next_id) {
  // Returning false skips the sub-machine, so the flow goes to the final data when there is no
  // approval to reverse.
  if (approved(T(arg))) return true;
  *next_id = kCompFinalData;
  return false;
}

K_state_machine_status_t post_complete_reversal(void*, K_state_machine_status_t,
                                                uint64_t* next_id) {
  *next_id = kCompResponse;
  // The reversal's own status is ignored, since it has already written the declined reply whether
  // it was delivered or not. Final data are skipped too, and only the receipt is refreshed.
  return kNext;
}

K_state_machine_status_t state_complete_final_data(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  if (connfail(txn) || txn->standin_approved) return kDone;
  // A refused card or broken chip may have no server transaction to refer to, so the request is
  // loaded with the card and request data. The other branch only refers to an existing transaction
  // by its ttid.
  if (txn->emv_flags & (H_EMV_CARD_DECLINED | H_EMV_CHIP_MALFUNCTION)) {
    h_txn_load_card_data_into_kelvara_req(txn);
    h_txn_load_req_data_into_kelvara_req(txn);
  } else {
    // Without a ttid there is no transaction the data could be attached to, and some transaction
    // types take no such message; neither is an error.
    if (txn->ttid.empty() || !h_kelvara_emvcomplete_trantype(txn)) return kDone;
    K_hash_dict_insert(ensure(txn->kel_req), "ttid", txn->ttid.c_str());
    const std::string icc = card_entry_value(txn, "icc");
    // An "icc" already present came from the completion itself and is kept; the merged one from
    // the card entry only fills a gap.
    if (!icc.empty() && !K_hash_dict_exists(txn->kel_req.get(), "icc"))
      K_hash_dict_insert(txn->kel_req.get(), "icc", icc.c_str());
  }
  K_hash_dict_t* req = ensure(txn->kel_req);
  K_hash_dict_insert(req, "action", "emvcomplete");
  // The request may have been filled from client data, so an "admin" entry is removed to leave
  // "action" as the one instruction.
  K_hash_dict_remove(req, "admin");
  return kNext;
}

bool pre_complete_send(void* arg, K_state_machine_status_t*, uint64_t*) {
  h_txn_t* txn = T(arg);
  // A chip read marked only as "icc=yes" carries no chip data to send.
  if (h_settings_truth(h::dict_value(txn->kel_req, "icc")) && txn->kel_req)
    K_hash_dict_remove(txn->kel_req.get(), "icc");
  txn->kel_in_flight = 1;
  return true;
}

K_state_machine_status_t post_fail_on_error(void*, K_state_machine_status_t sub, uint64_t*) {
  return sub == kDone ? kNext : kError;
}

K_state_machine_status_t state_complete_response(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  h_txn_update_rcpt_data(txn);
  return txn->finished ? kError : kDone;
}

bool pre_complete_stored_icc(void* arg, K_state_machine_status_t* status, uint64_t*) {
  h_txn_t* txn = T(arg);
  // The false return with kDone in status ends the machine without touching the database, should
  // this step be reached for any other kind of payment.
  if (!stored_icc_update(txn)) {
    *status = kDone;
    return false;
  }
  // The general database step runs whatever function is set here, so it has to be chosen before
  // the step starts.
  txn->db_trans_fn = store_trans_data_update_icc;
  return true;
}

K_state_machine_status_t post_complete_stored_icc(void* arg, K_state_machine_status_t,
                                                  uint64_t*) {
  // The database status is not looked at: the payment is already approved, and a failed update
  // does not turn it into an error.
  h_txn_update_rcpt_data(T(arg));
  return kDone;
}

// ---- Start cancel ----

K_state_machine_status_t state_cancel_check(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  // With no continue pending, the device is not waiting on this payment and the machine is done.
  // Otherwise the flag is cleared first, so the cancel is sent once.
  if (!(txn->emv_flags & H_EMV_NEED_CONTINUE)) return kDone;
  txn->emv_flags &= ~H_EMV_NEED_CONTINUE;
  return kNext;
}

K_state_machine_status_t state_cancel_start(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  // A device that will not accept the cancel is no failure of the transaction; the machine then
  // simply ends.
  return KD_dev_payment_start_cancel(txn->dev, h_devices_event_done, txn) == KD_RESULT_SUCCESS
             ? kNext
             : kDone;
}

K_state_machine_status_t state_cancel_result(void* arg, uint64_t*) {
  // The answer is collected only to clear it from the transaction; how the cancel went makes no
  // difference.
  h_devices_get_res(T(arg), nullptr);
  return kDone;
}

// ---- Reversal ----

enum : uint64_t {
  // A credit card runs load, send and parse for a reversal, and falls back to the same three steps
  // for a void if that fails. Other cards start at the void. When the void fails as well, kRevKeep
  // stores the reversal.
  kRevStart = 1,
  kRevMacKeys = 2,
  kRevAttempt = 3,
  kRevLoad = 4,
  kRevSend = 5,
  kRevParse = 6,
  kRevVoidLoad = 7,
  kRevVoidSend = 8,
  kRevVoidParse = 9,
  kRevStored = 10,
  kRevStoredParse = 11,
  kRevKeep = 12,
};

bool reason_is(const h_txn_t* txn, const char* reason) {
  // The reason may be null, as it is after h_reversal_done, and then matches nothing.
  return txn->reversal_reason && strcmp(txn->reversal_reason, reason) == 0;
}

// Neither the reversal nor the void reached the payment server: the reply keeps the failure
// that caused the reversal, declined, and the CRIT line is the record of the approval left
// standing at the server.
K_state_machine_status_t reversal_undelivered(h_txn_t* txn) {
  h_logging_log(H_LOG_CRIT, txn->log_id, H_LOGID_TRAN,
                "Reversal of transaction ttid %s not delivered (reason %s)", txn->ttid.c_str(),
                txn->reversal_reason ? txn->reversal_reason : "none");
  // The cause was saved at the start because the exchanges since then may have changed the result.
  // If no failure was recorded there, the server's last answer supplies the code and text.
  if (txn->reversal_cause != H_ERRCODE_SUCCESS) {
    h_txn_set_result(txn, txn->reversal_cause, "%s", txn->reversal_cause_text.c_str());
  } else {
    const char* verbiage = h::dict_value(txn->kel_resp, "verbiage");
    h_txn_set_result(txn, h_kelvara_get_kelvara_error_type(txn), "%s", verbiage ? verbiage : "");
  }
  K_hash_dict_insert(ensure(txn->response), "code", "DENY");
  txn->outcome = H_OUTCOME_DECLINED;
  return kError;
}

K_state_machine_status_t state_reversal_start(void* arg, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  // Result and text are saved before anything is sent; reversal_undelivered restores them if
  // neither exchange gets through.
  txn->reversal_cause = txn->result;
  const char* verbiage = h::dict_value(txn->response, "verbiage");
  txn->reversal_cause_text = verbiage ? verbiage : "";
  // A standin approval was never given by the server, so it is voided in the local store instead
  // of over the network.
  if (txn->standin_approved) {
    *next_id = kRevStored;
    return kNext;
  }
  // When pending keys led to a MAC failure, the previous ones are restored in the keystore and
  // loaded into the device before the reversal is attempted.
  if (reason_is(txn, "MACFAILURE") && (!txn->pending_tpk.empty() || !txn->pending_tak.empty())) {
    char* tpk = nullptr;
    char* tak = nullptr;
    ms_keystore_revert_keys(txn->dev_serial.c_str(), &tpk, &tak);
    // The keystore hands out allocated strings or null; they are copied, with null becoming empty,
    // and freed here.
    txn->pending_tpk = tpk ? tpk : "";
    txn->pending_tak = tak ? tak : "";
    free(tpk);
    free(tak);
    *next_id = kRevMacKeys;
    return kNext;
  }
  *next_id = kRevAttempt;
  return kNext;
}

K_state_machine_status_t state_reversal_attempt(void* arg, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  const char* action = h::dict_value(txn->request, "action");
  // With no transaction id, no action or no approval there is nothing to undo at the server, but
  // the reply must still be turned into a decline.
  if (txn->ttid.empty() || !action || !approved(txn)) {
    h_reversal_done(txn);
    return kDone;
  }
  *next_id = (txn->card_class & H_CARDCLASS_CREDIT) ? kRevLoad : kRevVoidLoad;
  return kNext;
}

// Neither reversal nor void reached the server: kept for the upload when standin allows it.
K_state_machine_status_t keep_undelivered(uint64_t* next_id) {
  *next_id = kRevKeep;
  return kNext;
}

K_state_machine_status_t post_keep_undelivered(void* arg, K_state_machine_status_t, uint64_t*) {
  // Storing the reversal does not change the reply, whatever its status: the client is told of the
  // decline and its cause either way.
  return reversal_undelivered(T(arg));
}

K_state_machine_status_t load_exchange(h_txn_t* txn, const char* action, uint64_t* next_id) {
  // Loading fails only for an empty ttid. The action is set after it, so a void following a
  // reversal overwrites the earlier "reversal".
  if (!h_reversal_load_data(txn)) return keep_undelivered(next_id);
  K_hash_dict_insert(ensure(txn->kel_req), "action", action);
  return kNext;
}

K_state_machine_status_t state_reversal_load(void* arg, uint64_t* next_id) {
  return load_exchange(T(arg), "reversal", next_id);
}

K_state_machine_status_t state_void_load(void* arg, uint64_t* next_id) {
  return load_exchange(T(arg), "void", next_id);
}

// A reversal that failed in any way is followed by the void; a void that failed leaves the
// reversal undelivered.
K_state_machine_status_t state_reversal_parse(void* arg, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  if (txn->kel_class != H_KEL_CLASS_OK) {
    *next_id = kRevVoidLoad;
    return kNext;
  }
  // The mark is set only once the server has confirmed, so it tells a reversed transaction from
  // one merely answered as declined.
  txn->flowflags |= H_FLOWFLAG_REVERSED;
  h_reversal_done(txn);
  return kDone;
}

K_state_machine_status_t state_void_parse(void* arg, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  // There is no further fallback after the void, so the reversal is kept for later.
  if (txn->kel_class != H_KEL_CLASS_OK) return keep_undelivered(next_id);
  txn->flowflags |= H_FLOWFLAG_REVERSED;
  h_reversal_done(txn);
  return kDone;
}

K_state_machine_status_t post_stored_void(void* arg, K_state_machine_status_t sub,
                                          uint64_t* next_id) {
  // Only a void that completed goes on to be marked as reversed.
  if (sub != kDone) return reversal_undelivered(T(arg));
  *next_id = kRevStoredParse;
  return kNext;
}

// Without the standin flows there is no stored transaction to void.
K_state_machine_status_t state_stored_missing(void* arg, uint64_t*) {
  return reversal_undelivered(T(arg));
}

K_state_machine_status_t state_stored_parse(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  txn->flowflags |= H_FLOWFLAG_REVERSED;
  h_reversal_done(txn);
  return kDone;
}

bool has_prefix_nocase(const char* s, const char* prefix) {
  return strncasecmp(s, prefix, strlen(prefix)) == 0;
}

}  // namespace

K_state_machine_t* h_create_state_machine_payment_device_continue() {
  constexpr char kDescr[] = "Processing entry";
  K_state_machine_t* m = K_state_machine_create(0, "Payment continue - device", H_SM_FLAGS);
  K_state_machine_insert_state(m, kContStart, 0, kDescr, state_continue_start, nullptr, 0);
  K_state_machine_insert_state(m, kContWait, H_STATUS_EMVFLOW, kDescr, h_devices_wait_for_device,
                               nullptr, 0);
  K_state_machine_insert_state(m, kContResult, H_STATUS_EMVFLOW, kDescr, state_continue_result,
                               nullptr, 0);
  K_state_machine_insert_state(m, kContEnd, H_STATUS_EMVFLOW, kDescr, state_continue_end, nullptr,
                               0);
  // The completion is inserted ahead of the removal although its id is higher: a card that was
  // declined first has its final data sent and is then waited for.
  insert_sub(m, kContComplete, H_STATUS_EMVCOMPLETE, "Processing EMV complete operation",
             h_create_state_machine_emvcomplete(), nullptr, post_continue_complete);
  insert_sub(m, kContRemoval, H_STATUS_REMOVECARD, "Waiting for card removal",
             h_create_state_machine_removecard(), nullptr, post_continue_removal);
  return m;
}

K_state_machine_t* h_create_state_machine_emvcomplete() {
  constexpr uint32_t kSt = H_STATUS_EMVCOMPLETE;
  constexpr char kInform[] = "Informing device of transaction outcome";
  K_state_machine_t* m = K_state_machine_create(kSt, "EMV complete", H_SM_FLAGS);
  K_state_machine_insert_state(m, kCompInform, kSt, kInform, state_complete_inform, nullptr, 0);
  K_state_machine_insert_state(m, kCompWait, kSt, kInform, h_devices_wait_for_device, nullptr, 0);
  K_state_machine_insert_state(m, kCompResult, kSt, kInform, state_complete_result, nullptr, 0);
  insert_sub(m, kCompReversal, H_STATUS_REVERSAL, "Attempting to reverse transaction",
             h_create_state_machine_reversal(), pre_complete_reversal, post_complete_reversal);
  K_state_machine_insert_state(m, kCompFinalData, kSt, "Sending final EMV data",
                               state_complete_final_data, nullptr, 0);
  h_flow_insert_kelvara_step(m, kCompSend, kSt, "Sending data to the Payment Server",
                             pre_complete_send, post_fail_on_error);
  K_state_machine_insert_state(m, kCompResponse, kSt, "Processing response for final EMV data",
                               state_complete_response, nullptr, 0);
  // This step is reached only when state_complete_result names its id, because the response state
  // before it ends the machine in both of its outcomes.
  h::flows::insert_db_step(m, kCompStoredIcc, "Updating stored transaction data",
                           pre_complete_stored_icc, post_complete_stored_icc);
  return m;
}

K_state_machine_t* h_create_state_machine_emvstartcancel() {
  K_state_machine_t* m = K_state_machine_create(0, "Cancel EMV start", H_SM_FLAGS);
  K_state_machine_insert_state(m, 1, 0, "Checking if cancel is necessary", state_cancel_check,
                               nullptr, 0);
  h::ops::insert_op(m, 2, 0, "Canceling EMV", state_cancel_start, state_cancel_result);
  return m;
}

K_state_machine_t* h_create_state_machine_reversal() {
  constexpr uint32_t kSt = H_STATUS_REVERSAL;
  K_state_machine_t* m = K_state_machine_create(kSt, "Reversal", H_SM_FLAGS);
  K_state_machine_insert_state(m, kRevStart, kSt, "Starting reversal", state_reversal_start,
                               nullptr, 0);
  insert_sub(m, kRevMacKeys, kSt, "Checking if MAC keys need to be reverted",
             h_create_state_machine_loadkeys_mini(), nullptr, state_next_post);
  K_state_machine_insert_state(m, kRevAttempt, kSt, "Attempting to reverse transaction",
                               state_reversal_attempt, nullptr, 0);
  K_state_machine_insert_state(m, kRevLoad, kSt, "Sending reversal", state_reversal_load, nullptr,
                               0);
  // The exchange step leaves its verdict in kel_class, and the parse state after it decides
  // between finishing and falling back to the void.
  h_flow_insert_kelvara_step(m, kRevSend, kSt, "Sending reversal", nullptr, state_next_post);
  K_state_machine_insert_state(m, kRevParse, kSt, "Parsing reversal response", state_reversal_parse,
                               nullptr, 0);
  K_state_machine_insert_state(m, kRevVoidLoad, kSt, "Sending void", state_void_load, nullptr, 0);
  h_flow_insert_kelvara_step(m, kRevVoidSend, kSt, "Sending void", nullptr, state_next_post);
  K_state_machine_insert_state(m, kRevVoidParse, kSt, "Parsing void response", state_void_parse,
                               nullptr, 0);
  // The stored void belongs to flows that may be absent. The id is filled either way, since
  // state_reversal_start jumps to it without knowing which case applies.
  if (K_state_machine_t* sub = h::flows::machine(h::flows::Machine::kStoredVoid, nullptr))
    insert_sub(m, kRevStored, kSt, "Voiding stored transaction", sub, nullptr, post_stored_void);
  else
    K_state_machine_insert_state(m, kRevStored, kSt, "Voiding stored transaction",
                                 state_stored_missing, nullptr, 0);
  K_state_machine_insert_state(m, kRevStoredParse, kSt, "Parsing void response", state_stored_parse,
                               nullptr, 0);
  insert_sub(m, kRevKeep, kSt, "Storing reversal", h_create_state_machine_store_reversal(), nullptr,
             post_keep_undelivered);
  return m;
}

void h_reversal_done(h_txn_t* txn) {
  // The reason must already have been sent by now, because h_reversal_load_data reads it.
  txn->reversal_reason = nullptr;
  txn->outcome = H_OUTCOME_DECLINED;
  K_hash_dict_t* resp = ensure(txn->response);
  // These values describe the approval that no longer holds and would contradict the decline
  // written below.
  for (const char* key : {"rcpt_resp_code", "rcpt_issuer_resp_code", "auth", "issuer_decline",
                          "authamount", "balance"})
    K_hash_dict_remove(resp, key);
  K_hash_dict_insert(resp, "code", "DENY");
  K_hash_dict_insert(resp, "verbiage", "DECLINE");
  // An empty ttid also prevents a second reversal, as h_reversal_load_data and
  // state_reversal_attempt both refuse to work without one.
  txn->ttid.clear();
  if (!txn->kel_resp) return;
  // The keys are gathered first and removed afterwards, because removing entries during the walk
  // would upset its position. The copies are needed since key points into the dictionary.
  std::vector<std::string> drop;
  size_t pos = 0;
  const char* key;
  const char* value;
  // Case is ignored: "RCPT_Total" is dropped as well as "rcpt_total", while "rcpt_user_notes" and
  // keys without the prefix remain.
  while (K_hash_dict_next(txn->kel_resp.get(), &pos, &key, &value))
    if (has_prefix_nocase(key, "rcpt_") && strcasecmp(key, "rcpt_user_notes") != 0)
      drop.emplace_back(key);
  for (const std::string& k : drop) K_hash_dict_remove(txn->kel_resp.get(), k.c_str());
}

bool h_reversal_load_data(h_txn_t* txn) {
  // Both the reversal and the void identify the transaction by this id alone, so without it no
  // request can be built.
  if (txn->ttid.empty()) return false;
  K_hash_dict_t* req = ensure(txn->kel_req);
  K_hash_dict_insert(req, "ttid", txn->ttid.c_str());
  if (txn->reversal_reason && *txn->reversal_reason)
    K_hash_dict_insert(req, "reversal_reason", txn->reversal_reason);
  // Only when the card itself refused are its final chip data sent along; for other reasons the
  // request carries the id and the reason.
  if (reason_is(txn, "CARDDECLINE")) {
    const std::string icc = card_entry_value(txn, "icc");
    if (!icc.empty()) K_hash_dict_insert(req, "icc", icc.c_str());
  }
  return true;
}
