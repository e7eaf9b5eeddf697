// Tabs: opening one with the card that was read, closing it with the device or by force, and a
// close that finds no server turned into a standin approval.

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "core/config/settings.h"
#include "core/results/results.h"
#include "core/runner/kel_step.h"
#include "core/runner/machines.h"
#include "core/store/stored_trans.h"
#include "core/txn/merch_access.h"
#include "core/vocab/vocab.h"
#include "flows/device/device_display.h"
#include "flows/device/device_ops.h"
#include "flows/flow_steps.h"
#include "flows/merchant/map_ttid.h"
#include "flows/merchant/merchinfo.h"
#include "flows/payment/txn_flow.h"
#include "flows/server/chkpwd.h"
#include "flows/server/kelvara.h"
#include "flows/standin/standin.h"
#include "kcard/cardtype.h"
#include "kcard/classify.h"
#include "kdevices/kd_dev.h"

namespace {

using h::flows::T;

// Builds three state machines for tabs: one checks and stores a new tab, one closes a stored tab
// through the device, and one closes it by force with a server request alone. The steps are
// callbacks that share the transaction: a load leaves the stored pairs in db_result, the next
// callback copies them into a request, and kel_class, retry_class and outcome then choose the
// state that follows. Both closes delete the tab when the outcome is approved, and when the send
// finds no server they try to convert the tab instead. A callback returns kNext to move on, kDone
// or kError to end, or names another state through next_id.
constexpr K_state_machine_status_t kNext = K_STATE_MACHINE_NEXT;
constexpr K_state_machine_status_t kDone = K_STATE_MACHINE_DONE;
constexpr K_state_machine_status_t kError = K_STATE_MACHINE_ERROR;

// Shared by both closes for a send that found no server while standin is off; the tab stays
// stored, so the close can be tried again.
constexpr char kNotClosed[] = "Tab not closed: A communication error occurred";

// Names the state to enter and returns kNext in one expression, since a jump needs both.
K_state_machine_status_t go(uint64_t* next_id, uint64_t id) {
  *next_id = id;
  return kNext;
}

// Read from the settings at each call; a missing setting counts as off.
bool standin_enabled() { return h_settings_get_bool(H_SETTINGS_STANDIN_ENABLED, false); }

// The card type, class and MAC needs the tab was stored with.
void take_stored_card(h_txn_t* txn) {
  const K_hash_dict_t* d = txn->db_result.get();
  // A missing pair, or no db_result at all, reads as the empty string, so the conversions and
  // strcmp below never get a null pointer.
  auto value = [d](const char* k) {
    const char* v = d ? K_hash_dict_get(d, k) : nullptr;
    return v ? v : "";
  };
  txn->card_type = KC_cardtype_from_str(value("h_cardtype"));
  txn->card_class = h_cardclass_from_str(value("h_cardclass"));
  // Just the exact text "true" sets a MAC need; anything else, a missing pair included, clears
  // what the transaction held before the load.
  txn->mac_ms_required = strcmp(value("h_mac_ms_required"), "true") == 0;
  txn->mac_dukpt_required = strcmp(value("h_mac_dukpt_required"), "true") == 0;
}

// A conversion that went through: the tab is now a standin sale under the same id.
K_state_machine_status_t post_converted(void* arg, K_state_machine_status_t sub, uint64_t*) {
  h_txn_t* txn = T(arg);
  // A failed conversion ends the machine before the transaction is marked as approved.
  if (sub != kDone) return kError;
  txn->standin_approved = 1;
  set_snf_approved(txn);
  // The id is taken from the request's h_ttid and answered as ttid, the pair in which a standin
  // approval gives its id.
  h::flows::put_response(txn, "ttid", h::flows::request_value(txn, "h_ttid"));
  return kDone;
}

// Shared by both closes. It leaves the status and next_id alone, which is why its callers may pass
// null for them.
bool pre_convert(void* arg, K_state_machine_status_t*, uint64_t*) {
  T(arg)->db_trans_fn = stored_trans_tab_convert;
  return true;
}

// ---- "Storing tab" ----

K_state_machine_status_t state_validate_tab(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  // A card without a class is taken as credit if the merchant accepts credit; otherwise the class
  // stays 0.
  if (txn->card_class == 0 && (h::merch::card_classes(txn) & H_CARDCLASS_CREDIT))
    txn->card_class = H_CARDCLASS_CREDIT;
  // The setting chooses which set of reasons counts, not both: with it on, a card prohibited for
  // tabs but not for standin still opens one.
  const uint32_t reasons = h_settings_get_bool(H_SETTINGS_TAB_ONLY_STANDIN, false)
                               ? txn->standin_prohibit
                               : txn->tab_prohibit;
  if (reasons == 0) return kNext;
  // The returned text belongs to this function and is freed once the message has been set; a null
  // text gives an empty reason.
  char* text = KC_store_result_to_str(reasons);
  h_txn_set_result(txn, H_ERRCODE_CARD_NOT_SUPPORTED, "Card not permitted for opening a tab: %s",
                   text ? text : "");
  free(text);
  return kError;
}

// A tab that could not be stored answers why, as a queued transaction does.
K_state_machine_status_t post_tab_stored(void* arg, K_state_machine_status_t sub, uint64_t*) {
  h_txn_t* txn = T(arg);
  if (sub == kDone) return kNext;
  const char* declined = h::dict_value(txn->db_result, "stored_decline");
  // A decline with its reason replaces the result; after any other failure the result stays as the
  // store step left it.
  if (declined && h_settings_truth(declined)) {
    const char* verbiage = h::dict_value(txn->db_result, "stored_decline_verbiage");
    h_txn_set_result(txn, H_ERRCODE_DBFAILURE, "%s", verbiage ? verbiage : "");
  }
  return kError;
}

// Entered after a successful store, because post_tab_stored ends the machine otherwise.
K_state_machine_status_t state_tab_opened(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  txn->outcome = H_OUTCOME_APPROVED;
  h_txn_set_result(txn, H_ERRCODE_SUCCESS, "Tab opened");
  return kDone;
}

// ---- "Transaction - Tab Close" ----

enum : uint64_t {
  // The numbers are also the order in which kNext moves on. kConvert is entered by the jump in
  // post_close_send alone: the callbacks of kCleanup either jump past it to kFinish or end with an
  // error. A state put between them must keep that so.
  kLoad = 1,
  kTip = 2,
  kConfirm = 3,
  kWait = 4,
  kMacGen = 5,
  kSend = 6,
  kKeys = 7,
  kMacVerify = 8,
  kSignature = 9,
  kCleanup = 10,
  kConvert = 11,
  kFinish = 12,
};

// Used by both closes; their post callbacks differ in where the loaded pairs go, the request here
// or a new server request for the forced close.
bool pre_tab_load(void* arg, K_state_machine_status_t*, uint64_t*) {
  T(arg)->db_trans_fn = stored_trans_tab_load;
  return true;
}

K_state_machine_status_t post_close_load(void* arg, K_state_machine_status_t sub, uint64_t*) {
  h_txn_t* txn = T(arg);
  if (sub != kDone) return kError;
  txn->term_info.reset();
  K_hash_dict_t* req = h::flows::ensure(txn->request);
  size_t pos = 0;
  const char *k = nullptr, *v = nullptr;
  // Copies the stored pairs with their h_ ones, which the forced close leaves out. A null value
  // becomes an empty one.
  while (txn->db_result && K_hash_dict_next(txn->db_result.get(), &pos, &k, &v))
    K_hash_dict_insert(req, k, v ? v : "");
  take_stored_card(txn);
  // The way the card was read is worked out from the stored pairs: an e_icc value means chip and a
  // true rfid means contactless.
  if (K_hash_dict_exists(txn->db_result.get(), "e_icc")) txn->entry_flags |= H_ENTRY_CHIP;
  if (h_settings_truth(h::dict_value(txn->db_result, "rfid")))
    txn->entry_flags |= H_ENTRY_CONTACTLESS;
  return kNext;
}

bool pre_confirm(void* arg, K_state_machine_status_t*, uint64_t*) {
  // Returning false with the status untouched skips the confirmation, and the machine goes on with
  // the wait message.
  return !(T(arg)->flags & H_FLAG_NOCONFIRM);
}

K_state_machine_status_t post_confirm(void* arg, K_state_machine_status_t sub, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  if (sub != kDone) return kError;
  // The flag is cleared before going back to the tip; left set, it would send each later
  // confirmation back as well, even an accepted one.
  if (txn->correction) {
    txn->correction = 0;
    return go(next_id, kTip);
  }
  return kNext;
}

bool pre_close_macgen(void* arg, K_state_machine_status_t* status, uint64_t*) {
  h_txn_t* txn = T(arg);
  // The merchant's masks can add a need to the stored ones but never remove one. A type in both
  // masks sets mac_ms_required alone, because of the else.
  if (const h_merchinfo_t* m = txn->merchinfo) {
    if (txn->card_type & m->mac_types)
      txn->mac_ms_required = 1;
    else if (txn->card_type & m->dukpt_mac_types)
      txn->mac_dukpt_required = 1;
  }
  if (!txn->mac_ms_required && !txn->mac_dukpt_required) return false;
  // With both needs set, the DUKPT capability decides: a device with just KD_CAP_MAC passes for
  // mac_ms_required but fails once mac_dukpt_required is set too.
  const bool capable = txn->mac_dukpt_required ? (txn->dev_caps & KD_CAP_MACDUKPT) != 0
                                               : (txn->dev_caps & KD_CAP_MAC) != 0;
  if (capable) return true;
  h_txn_set_result(txn, H_ERRCODE_FAILURE,
                   "Error card class requires MACing: Device does not support MACing");
  *status = kError;
  // False together with an error status ends the close before anything is sent, whereas the plain
  // false above merely skips the step.
  return false;
}

// Only a send that found no server becomes standin.
K_state_machine_status_t post_close_send(void* arg, K_state_machine_status_t, uint64_t* next_id) {
  // The step's own status is not looked at. After a decline the machine still goes on to the key
  // load, and pre_cleanup judges the outcome later.
  return T(arg)->kel_class == H_KEL_CLASS_CONNFAIL ? go(next_id, kConvert) : kNext;
}

// A failure after the server answered leaves the tab open: its result is the answer.
K_state_machine_status_t post_close_keys(void* arg, K_state_machine_status_t sub,
                                         uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  if (sub != kDone) return go(next_id, kFinish);
  // Goes back to the MAC step and not straight to the send, so that a needed MAC is made again
  // after the key load.
  if (txn->retry_class == 3) return go(next_id, kMacGen);
  return kNext;
}

// Jumping to kFinish passes over kCleanup, so a failed MAC check or signature leaves the tab
// stored although the close was already sent.
K_state_machine_status_t post_or_finish(void*, K_state_machine_status_t sub, uint64_t* next_id) {
  return sub == kDone ? kNext : go(next_id, kFinish);
}

// Only an approved close removes the tab; a declined one keeps it for another try.
bool pre_cleanup(void* arg, K_state_machine_status_t*, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  // kFinish has to be named here, as merely skipping the step would lead on to kConvert.
  if (txn->outcome != H_OUTCOME_APPROVED) {
    *next_id = kFinish;
    return false;
  }
  txn->db_trans_fn = stored_trans_tab_delete;
  return true;
}

// A plain kNext after the deletion would enter kConvert with the tab already gone.
K_state_machine_status_t post_cleanup(void*, K_state_machine_status_t sub, uint64_t* next_id) {
  return sub == kDone ? go(next_id, kFinish) : kError;
}

bool pre_close_convert(void* arg, K_state_machine_status_t*, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  if (standin_enabled()) return pre_convert(arg, nullptr, nullptr);
  h_txn_set_result(txn, H_ERRCODE_TRY_AGAIN, "%s", kNotClosed);
  *next_id = kFinish;
  return false;
}

// Ends as done for a declined close too; the outcome and result, not the machine's status, tell
// whether the tab was closed.
K_state_machine_status_t state_finish(void*, uint64_t*) { return kDone; }

// ---- "Closing tab - Force" ----

enum : uint64_t {
  // post_force_send picks either kForceCleanup or kForceConvert. The callbacks of both end the
  // machine, so a cleanup never runs on into the conversion.
  kForceTtid = 1,
  kForceValidate = 2,
  kForcePassword = 3,
  kForceLoad = 4,
  kForceSend = 5,
  kForceCleanup = 6,
  kForceConvert = 7,
};

K_state_machine_status_t state_force_validate(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  int code = 0;
  char err[256] = "";
  h_txn_get_uttid(txn, &code, err, sizeof err);
  if (code == 1) return kNext;
  // Code 1 alone passes; 2 is answered as a missing parameter and other codes as an invalid one,
  // with the text left in err.
  h_txn_set_result(txn, code == 2 ? H_ERRCODE_MISSING_PARAM : H_ERRCODE_INVALID_PARAM, "%s", err);
  return kError;
}

K_state_machine_status_t post_force_load(void* arg, K_state_machine_status_t sub, uint64_t*) {
  h_txn_t* txn = T(arg);
  if (sub != kDone) return kError;
  txn->kel_req.reset(K_hash_dict_create_request());
  size_t pos = 0;
  const char *k = nullptr, *v = nullptr;
  // Pairs whose names begin with h_, in either case, stay out of the server request;
  // take_stored_card reads those it needs from db_result.
  while (txn->db_result && K_hash_dict_next(txn->db_result.get(), &pos, &k, &v))
    if (strncasecmp(k, "h_", 2) != 0) K_hash_dict_insert(txn->kel_req.get(), k, v ? v : "");
  take_stored_card(txn);
  return kNext;
}

K_state_machine_status_t post_force_send(void* arg, K_state_machine_status_t, uint64_t* next_id) {
  // The step's status is ignored here as well: whatever the server answered is judged in
  // pre_force_cleanup.
  return go(next_id, T(arg)->kel_class == H_KEL_CLASS_CONNFAIL ? kForceConvert : kForceCleanup);
}

// The server's answer is the reply; only an approval removes the tab.
bool pre_force_cleanup(void* arg, K_state_machine_status_t* status, uint64_t*) {
  h_txn_t* txn = T(arg);
  txn->outcome = h_kelvara_get_h_code(txn);
  if (txn->outcome != H_OUTCOME_APPROVED) {
    // The response is replaced by an empty one first, so pairs from earlier steps do not mix with
    // the server's. A decline is a complete answer, hence kDone and not kError.
    txn->response.reset(K_hash_dict_create_request());
    h_txn_set_result_dict(txn, h_kelvara_get_kelvara_error_type(txn), txn->kel_resp.get());
    *status = kDone;
    return false;
  }
  txn->db_trans_fn = stored_trans_tab_delete;
  return true;
}

K_state_machine_status_t post_force_cleanup(void* arg, K_state_machine_status_t sub, uint64_t*) {
  h_txn_t* txn = T(arg);
  if (sub != kDone) {
    // A database failure already recorded keeps its own text. The server has approved by now, but
    // the caller gets an error because the tab was not removed.
    if (txn->result != H_ERRCODE_DBFAILURE)
      h_txn_set_result(txn, H_ERRCODE_DBFAILURE, "Failed to remove tab");
    return kError;
  }
  txn->response.reset(K_hash_dict_create_request());
  h_txn_set_result_dict(txn, H_ERRCODE_SUCCESS, txn->kel_resp.get());
  return kDone;
}

bool pre_force_convert(void* arg, K_state_machine_status_t* status, uint64_t*) {
  // With standin off this ends with kDone directly, since this machine has no finishing state to
  // jump to.
  if (standin_enabled()) return pre_convert(arg, nullptr, nullptr);
  h_txn_set_result(T(arg), H_ERRCODE_TRY_AGAIN, "%s", kNotClosed);
  *status = kDone;
  return false;
}

}  // namespace

K_state_machine_t* h_create_state_machine_store_tab() {
  K_state_machine_t* m = K_state_machine_create(0, "Storing tab", H_SM_FLAGS);
  K_state_machine_insert_state(m, 1, 0, "Validating tab", state_validate_tab, nullptr, 0);
  h::ops::insert_sub(m, 2, H_STATUS_DB, "Storing transaction data",
                     h_create_state_machine_store_tran(), nullptr, post_tab_stored);
  K_state_machine_insert_state(m, 3, 0, "Storing tab", state_tab_opened, nullptr, 0);
  return m;
}

K_state_machine_t* h_create_state_machine_txn_tab_close() {
  using h::ops::insert_sub;
  K_state_machine_t* m = K_state_machine_create(0, "Transaction - Tab Close", H_SM_FLAGS);
  h::flows::insert_db_step(m, kLoad, "Loading transaction data", pre_tab_load, post_close_load);
  insert_sub(m, kTip, 0, "Requesting tip", h_create_state_machine_tip(), nullptr, nullptr);
  insert_sub(m, kConfirm, 0, "Confirming amount", h_create_state_machine_confirmamount(),
             pre_confirm, post_confirm);
  insert_sub(m, kWait, 0, "Displaying wait message", h_create_state_machine_waitmessage(), nullptr,
             nullptr);
  insert_sub(m, kMacGen, 0, "Generating MAC", h_create_state_machine_macgen(), pre_close_macgen,
             nullptr);
  insert_sub(m, kSend, H_STATUS_KELVARA, "Sending transaction data",
             h_create_state_machine_cardsend(), nullptr, post_close_send);
  insert_sub(m, kKeys, H_STATUS_DEVICELOAD, "Loading device keys",
             h_create_state_machine_loadkeys(), nullptr, post_close_keys);
  insert_sub(m, kMacVerify, 0, "Verifying MAC", h_create_state_machine_macverify(), nullptr,
             post_or_finish);
  insert_sub(m, kSignature, 0, "Requesting signature", h_create_state_machine_signature(), nullptr,
             post_or_finish);
  h::flows::insert_db_step(m, kCleanup, "Cleaning up tab", pre_cleanup, post_cleanup);
  h::flows::insert_db_step(m, kConvert, "Converting to stored transaction", pre_close_convert,
                           post_converted);
  K_state_machine_insert_state(m, kFinish, 0, "Finishing", state_finish, nullptr, 0);
  return m;
}

K_state_machine_t* h_create_state_machine_store_tab_close_force() {
  using h::ops::insert_sub;
  K_state_machine_t* m = K_state_machine_create(0, "Closing tab - Force", H_SM_FLAGS);
  insert_sub(m, kForceTtid, 0, "Requesting TTID information", h_create_state_machine_map_ttid(),
             nullptr, nullptr);
  K_state_machine_insert_state(m, kForceValidate, 0, "Validating tab", state_force_validate,
                               nullptr, 0);
  insert_sub(m, kForcePassword, 0, "Checking password", h_create_state_machine_chkpwd_reverse(),
             nullptr, nullptr);
  h::flows::insert_db_step(m, kForceLoad, "Loading transaction data", pre_tab_load,
                           post_force_load);
  // No pre callback is needed, as post_force_load has already filled kel_req.
  h_flow_insert_kelvara_step(m, kForceSend, H_STATUS_KELVARA, "Sending transaction data", nullptr,
                             post_force_send);
  h::flows::insert_db_step(m, kForceCleanup, "Cleaning up tab", pre_force_cleanup,
                           post_force_cleanup);
  h::flows::insert_db_step(m, kForceConvert, "Converting to stored transaction", pre_force_convert,
                           post_converted);
  return m;
}
