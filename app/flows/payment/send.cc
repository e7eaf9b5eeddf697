// Sending a settled transaction to the payment server: the transaction data send with its
// deny-list queue, the card send and its reply, the MAC generation before the send, the MAC
// session key load after it and the verification of the reply's MAC.

#include <stdlib.h>

#include <string>
#include <vector>

#include "core/config/settings.h"
#include "core/devserver/devserver.h"
#include "core/keys/mac_keystore.h"
#include "core/results/amounts.h"
#include "core/results/results.h"
#include "core/runner/device_step.h"
#include "core/runner/kel_step.h"
#include "core/runner/machines.h"
#include "core/runner/runner.h"
#include "core/txn/gui.h"
#include "flows/device/device_ops.h"
#include "flows/flow_steps.h"
#include "flows/merchant/merchinfo.h"
#include "flows/payment/txn_flow.h"
#include "flows/server/kelvara.h"
#include "kbase/codec.hpp"
#include "kbase/csv.h"
#include "kbase/money.hpp"
#include "kcard/cardtype.h"
#include "kdevices/kd_dev.h"

namespace h::send {

// Builds the state machines that send a transaction to the payment server and judge the answer. A
// send takes either the deny-list check, which stores the transaction for a later upload, or the
// card send, which merges the reply into the client's response. The machines work together through
// the transaction: MAC generation leaves the sequence id and the card's MAC for the card send,
// which in turn leaves the outcome, the pending keys and the reply's MAC for the verification.
// Generation therefore comes before the card send and verification after it. A failed key load or
// verification can send an approved transaction to a reversal.
const char* const kReplyOnlyKeys[] = {"tpk", "tak", "mac", "macdata", "icc"};

// Returns a new dictionary that the caller owns, without the key and MAC fields, so that merging
// it does not put them into the client's response. The reply itself stays whole, because
// state_card_process still reads those fields from it after the merge. A null reply gives an empty
// dictionary, not null.
K_hash_dict_t* reply_for_client(const K_hash_dict_t* reply) {
  K_hash_dict_t* copy = reply ? K_hash_dict_duplicate(reply) : K_hash_dict_create_request();
  for (const char* key : kReplyOnlyKeys) K_hash_dict_remove(copy, key);
  return copy;
}

// Turns a decline code into a retry class number, testing the strictest conditions first. A keyed
// entry, a missing code or more than one earlier retry gives 1. At count 1 just the two PIN codes
// go on: BAD_PIN then gives 5 for a chip-like entry and 2 for another, while RETRY gives 1. At
// count 0, RETRY gives 3 and INSUFFICIENT_FUNDS gives 4.
uint32_t retry_class(const char* phard_code, uint64_t retry_count, bool chip_like, bool keyed) {
  if (keyed || !phard_code || !*phard_code || retry_count > 1) return 1;
  const bool pin = iequals(phard_code, "BAD_PIN") || iequals(phard_code, "ENCRYPTION_ERROR");
  if (retry_count == 1 && !pin) return 1;
  if (iequals(phard_code, "RETRY")) return 3;
  if (iequals(phard_code, "RETRY_FORCE_INSERT")) return 6;
  if (pin) return chip_like ? 5 : 2;
  static const char* const kDecline[] = {"INVALID_ACCOUNT_TYPE",
                                         "DATE_ERROR",
                                         "EXCEED_ACTIVITY_LIMIT",
                                         "NOREPLY",
                                         "ACCTERROR",
                                         "CASHBACK_EXCEEDED",
                                         "CASHBACK_NOAVAIL",
                                         "CID_ERROR",
                                         "INSUFFICIENT_FUNDS",
                                         "REENTER",
                                         "INVALID_SERVICE_CODE",
                                         "CALL",
                                         "EXCEED_WITHDRAWAL_LIMIT",
                                         "SYSTEM_ERROR",
                                         "ACCOUNT_CLOSED",
                                         "NOT_ACTIVE",
                                         "ID_ERROR"};
  // Reached at count 0 with a code that is none of the four handled above. Case is ignored, and a
  // code outside the table falls through to class 1.
  for (const char* code : kDecline)
    if (iequals(phard_code, code)) return 4;
  return 1;
}

}  // namespace h::send

namespace {

using h::iequals;
using h::flows::T;
using h::ops::insert_sub;

constexpr auto kNext = K_STATE_MACHINE_NEXT;
constexpr auto kDone = K_STATE_MACHINE_DONE;
constexpr auto kError = K_STATE_MACHINE_ERROR;

// Device capability bit: the device makes enhanced MACs.
constexpr uint32_t kCapEnhancedMac = 0x20;

// The placeholders a loopback processor gets in place of a device MAC.
constexpr char kLoopbackMac[] = "00000000";
constexpr char kLoopbackKsn[] = "00000000000000000000";

// Creates the request dictionary on first use. The transaction keeps ownership, so callers must
// not free the pointer.
K_hash_dict_t* req_dict(h_txn_t* txn) {
  if (!txn->kel_req) txn->kel_req.reset(K_hash_dict_create_request());
  return txn->kel_req.get();
}

// Works like req_dict for the client's response: created on demand and owned by the transaction.
K_hash_dict_t* resp_dict(h_txn_t* txn) {
  if (!txn->response) txn->response.reset(K_hash_dict_create_request());
  return txn->response.get();
}

// Gives "" for an absent key, so callers can test the first character without a null check. A
// missing value and an empty one look the same through this function; code that must tell them
// apart calls h::dict_value itself.
const char* reply_value(const h_txn_t* txn, const char* key) {
  const char* v = h::dict_value(txn->kel_resp, key);
  return v ? v : "";
}

using h::flows::request_value;

// An empty dictionary counts as no key-value reply. The deny-list check relies on that to
// recognise a reply that came as raw table text.
bool has_kv_reply(const h_txn_t* txn) {
  return txn->kel_resp && K_hash_dict_count(txn->kel_resp.get()) > 0;
}

// The value comes back as an allocated string that is freed here, so it must be tested before the
// free. A key stored with an empty value counts as absent.
bool has_card_key(const h_txn_t* txn, const char* key) {
  char* v = txn->card_entry ? h_enc_dict_get_direct(txn->card_entry.get(), key) : nullptr;
  const bool found = v && *v;
  free(v);
  return found;
}

// The card entry is created when there is none, so a MAC result can be stored even for a
// transaction without card data so far.
void put_card_key(h_txn_t* txn, const char* key, const char* value) {
  if (!txn->card_entry) txn->card_entry.reset(h_enc_dict_create());
  h_enc_dict_insert(txn->card_entry.get(), key, value);
}

// A money text above 0.00.
bool positive(const std::string& money) {
  int64_t cents = 0;
  return !money.empty() && k::parse_money(money, &cents).ok() && cents > 0;
}

// True when either class bit is set. state_card_fill also compares the class with
// H_CARDCLASS_EBTFS for equality, which is the narrower test.
bool is_ebt(const h_txn_t* txn) {
  return txn->card_class & (H_CARDCLASS_EBTFS | H_CARDCLASS_EBTCB);
}

// The merchant's processor for the card type is the loopback one: no device MAC is used.
bool loopback_processor(const h_txn_t* txn) {
  const char* proc =
      h_txn_get_merch_proc(txn, KC_cardtype_to_str(static_cast<KC_cardtype_t>(txn->card_type)));
  // A card type with no processor configured gives null and counts as not loopback.
  return proc && iequals(proc, "loopback");
}

// The device the MAC steps need: a master/session MAC needs MAC (and MACDUKPT when a DUKPT MAC is
// also required), a DUKPT MAC alone MACDUKPT.
bool mac_capable(const h_txn_t* txn) {
  // The needed bits are collected first and must then all be present. With both MAC kinds
  // required, a device that has KD_CAP_MAC alone fails; with neither required `need` stays 0 and
  // the answer is false, which is why callers test the two flags beforehand.
  if (!txn->dev) return false;
  uint32_t need = 0;
  if (txn->mac_ms_required) need |= KD_CAP_MAC;
  if (txn->mac_dukpt_required) need |= KD_CAP_MACDUKPT;
  return need && (txn->dev_caps & need) == need;
}

// The device's current MAC session key (the TAK); "" when none is stored.
std::string current_tak(const h_txn_t* txn) {
  // Only the second key is asked for. The store hands over an allocated string, which is copied
  // and then freed here.
  char* tak = nullptr;
  ms_keystore_get_keys(txn->dev_serial.c_str(), nullptr, &tak);
  std::string key = tak ? tak : "";
  free(tak);
  return key;
}

// Base64 text to the MAC data it carries; false when it is not Base64 or holds nothing usable.
bool decode_macdata(const char* text, std::string* out) {
  std::vector<uint8_t> bytes;
  if (!k::base64_decode(text, &bytes).ok() || bytes.empty()) return false;
  out->assign(bytes.begin(), bytes.end());
  // The callers pass the decoded data to the device as a C string, which would end at the first
  // NUL byte. Data that holds one is refused, since the MAC would otherwise cover just a part of
  // it. `out` has been written by then, so it means nothing after a false return.
  return out->find('\0') == std::string::npos;
}

// The fill states call this before anything else, so the cancel choice is gone by the time the
// request goes out.
void withdraw_gui_cancel(const h_txn_t* txn) {
  if (txn->gui) h_gui_set_can_cancel(false);
}

K_state_machine_status_t state_fail(void*, uint64_t*) { return kError; }

// The reversal after a MAC failure, for an approved transaction only; the step fails whatever
// the reversal did. Without a reversal machine the step only fails.
bool reversal_pre(void* arg, K_state_machine_status_t* status, uint64_t*) {
  h_txn_t* txn = T(arg);
  // Without an approval there is nothing to reverse, so the reversal machine is skipped and the
  // step reports the failure directly.
  if (txn->outcome != H_OUTCOME_APPROVED) {
    *status = kError;
    return false;
  }
  // Has to be set before returning true, because the reversal machine starts right after this.
  txn->reversal_reason = "MACFAILURE";
  return true;
}

// A reversal that went well must not make the failed MAC step look successful, so its status is
// dropped.
K_state_machine_status_t fail_post(void*, K_state_machine_status_t, uint64_t*) { return kError; }

// Adds the reversal as one state under `id`. Both callers give it the highest id of their machine,
// so it is reached by a jump or by the failure of the state before it.
void insert_mac_reversal(K_state_machine_t* m, uint64_t id, const char* descr) {
  if (K_state_machine_t* reversal = h::flows::machine(h::flows::Machine::kReversal, nullptr))
    insert_sub(m, id, H_STATUS_REVERSAL, descr, reversal, reversal_pre, fail_post);
  else
    K_state_machine_insert_state(m, id, H_STATUS_REVERSAL, descr, state_fail, nullptr, 0);
}

// A machine of one payment server exchange: states 1 (`fill` the request), 2 (the request
// machine, with `send_post`) and 3 (`process` the reply), the first two described by
// `send_descr` with `status`.
struct ProcessState {
  // The processing state has its own status and text, because they can differ from the sending
  // ones: the card send reports H_STATUS_KELVARA while sending and 0 while processing.
  uint32_t status;
  const char* descr;
  K_state_machine_state_cb fn;
};
// Lays out the fill, send and process states under ids 1 to 3, so a caller that needs more states
// adds them from 4 on. With a null `send_post`, as in the MAC generation, no callback here looks
// at a failed request, and the process state has to check for it.
K_state_machine_t* exchange_machine(const char* name, uint32_t status, const char* send_descr,
                                    K_state_machine_state_cb fill,
                                    K_state_machine_post_cb send_post,
                                    const ProcessState& process) {
  K_state_machine_t* m = K_state_machine_create(status, name, H_SM_FLAGS);
  K_state_machine_insert_state(m, 1, status, send_descr, fill, nullptr, 0);
  h_flow_insert_kelvara_step(m, 2, status, send_descr, nullptr, send_post);
  K_state_machine_insert_state(m, 3, process.status, process.descr, process.fn, nullptr, 0);
  return m;
}

// ---- Transaction data send ----

enum : uint64_t { kSendStart = 1, kSendDenyList = 2, kSendCard = 3 };

K_state_machine_status_t state_send_start(void* arg, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  // The deny-list path needs the queue flag and an action that is not administrative. Everything
  // else jumps over state 2; without the jump the machine simply continues into it.
  if (!(txn->flags & H_FLAG_DENYLISTQUEUE) ||
      h_kelvara_action_get_type(txn) == H_KELVARA_ACTION_ADMIN)
    *next_id = kSendCard;
  return kNext;
}

// A deny-list check that ended done (queued, or its request failed) ends the send.
K_state_machine_status_t denylist_post(void*, K_state_machine_status_t sub, uint64_t*) {
  // The done status has to end the whole send. Passing on kNext would continue into state 3 and
  // send a transaction that has just been queued.
  return sub == kDone ? kDone : kError;
}

// ---- Deny-list check ----

enum : uint64_t { kDenyQueue = 4 };

K_state_machine_status_t state_deny_fill(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  withdraw_gui_cancel(txn);
  // Only the card data is loaded, not the client's request data, since this request asks about the
  // card and does not carry the sale.
  h_txn_load_card_data_into_kelvara_req(txn);
  K_hash_dict_t* req = req_dict(txn);
  // Each value names the key that follows it: action=admin, then admin=carddenylist, then
  // carddenylist=list. They are inserted after the load so that they have the last word.
  K_hash_dict_insert(req, "action", "admin");
  K_hash_dict_insert(req, "admin", "carddenylist");
  K_hash_dict_insert(req, "carddenylist", "list");
  K_hash_dict_insert(req, "timeout", "2");
  return kNext;
}

// A request that could not be made ends the check done, with the request machine's result.
K_state_machine_status_t deny_send_post(void*, K_state_machine_status_t sub, uint64_t*) {
  // kNext leads to the processing state, which is of use only when the request machine has
  // finished properly.
  return sub == kDone ? kNext : kDone;
}

// Reports a lookup that gave no usable answer, with the server's own text where there is one and
// "Failed" where there is none.
void deny_lookup_failure(h_txn_t* txn) {
  const char* verbiage = reply_value(txn, "verbiage");
  int kind = h_kelvara_get_kelvara_error_type(txn);
  // A reply that is neither a deny-list table nor a refusal is no answer at all.
  if (kind == H_ERRCODE_SUCCESS) kind = H_ERRCODE_KELVARA_DATA_MISMATCH;
  h_txn_set_result(txn, kind, "Card deny list lookup failure: %s", *verbiage ? verbiage : "Failed");
}

K_state_machine_status_t state_deny_process(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  txn->retry_class = 1;
  // The result is left as it stands, as no reply arrived that could say more.
  if (txn->kel_class == H_KEL_CLASS_CONNFAIL) return kError;
  // A deny-list answer is raw table text, so it shows up as class OK with no key-value pairs.
  // Key-value replies, refusals and empty replies go to deny_lookup_failure at the end.
  if (txn->kel_class == H_KEL_CLASS_OK && !has_kv_reply(txn) && !txn->kel_raw.empty()) {
    char err[128] = "";
    K_csv_t* csv = K_csv_parse(txn->kel_raw.c_str(), txn->kel_raw.size(), ',', '"', K_CSV_HEADER,
                               err, sizeof err);
    txn->kel_raw.clear();
    const char* header = csv ? K_csv_get_header(csv, 0) : nullptr;
    // `header` points into the parsed table. Both facts needed later, whether it is a table and
    // how many rows it has, are therefore taken before the table is destroyed.
    const bool table = header && *header;
    const size_t rows = table ? K_csv_get_numrows(csv) : 0;
    K_csv_destroy(csv);
    if (!table) {
      // Only a table that says the card is not listed approves it.
      h_txn_set_result(txn, H_ERRCODE_KELVARA_DATA_MISMATCH,
                       "Card deny list lookup failure: Failed");
      return kError;
    }
    // The row count decides. A table with a header and no rows means the card is not listed and
    // the transaction may be queued; a single row is enough to refuse it.
    if (rows > 0) {
      h_txn_set_result(txn, H_ERRCODE_KELVARA_AUTH_ERROR, "Card is on deny list");
      return kError;
    }
    // The approval is given before the transaction has been stored. The next state stores it, and
    // each way that can fail calls unqueue to take the approval back.
    txn->outcome = H_OUTCOME_APPROVED;
    h_txn_set_result(txn, H_ERRCODE_SUCCESS, "Transaction queued");
    K_hash_dict_insert(resp_dict(txn), "h_queued", "yes");
    return kNext;
  }
  deny_lookup_failure(txn);
  return kError;
}

// The queued transaction could not be kept: it is not approved and not queued.
void unqueue(h_txn_t* txn) {
  // The result code and text are not touched here, so each caller must see to it that the success
  // result from state_deny_process does not survive.
  txn->outcome = H_OUTCOME_NONE;
  K_hash_dict_remove(resp_dict(txn), "h_queued");
}

K_state_machine_status_t deny_queue_post(void* arg, K_state_machine_status_t sub, uint64_t*) {
  h_txn_t* txn = T(arg);
  if (sub == kDone) {
    // An immediate start of the stored-transaction upload.
    h_start_queued_upload_timer(txn->el);
    // This is the last state, so going on from here ends the check as done, and denylist_post then
    // ends the send.
    return kNext;
  }
  unqueue(txn);
  // A decline reported by the store comes first and replaces whatever result is set. Otherwise the
  // generic text is used only if the result still says success; a more exact error from the store
  // machine is kept.
  const char* declined = h::dict_value(txn->db_result, "stored_decline");
  if (declined && h_settings_truth(declined)) {
    const char* verbiage = h::dict_value(txn->db_result, "stored_decline_verbiage");
    h_txn_set_result(txn, H_ERRCODE_DBFAILURE, "%s", verbiage ? verbiage : "");
  } else if (txn->result == H_ERRCODE_SUCCESS) {
    h_txn_set_result(txn, H_ERRCODE_DBFAILURE, "Transaction could not be queued");
  }
  return kError;
}

// Without the standin flows nothing can be stored.
K_state_machine_status_t state_deny_no_store(void* arg, uint64_t*) {
  // Gives the same outcome and text as a failed store, so the client sees no difference between
  // the two.
  h_txn_t* txn = T(arg);
  unqueue(txn);
  h_txn_set_result(txn, H_ERRCODE_DBFAILURE, "Transaction could not be queued");
  return kError;
}

// ---- Card send ----

K_state_machine_status_t state_card_fill(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  withdraw_gui_cancel(txn);
  h_txn_load_card_data_into_kelvara_req(txn);
  h_txn_load_req_data_into_kelvara_req(txn);
  K_hash_dict_t* req = req_dict(txn);
  char total[32];
  // The amount sent is the calculated total and not the client's text. A request without an amount
  // gets none added here.
  if (K_hash_dict_exists(txn->request.get(), "amount") &&
      h_txn_calc_amount(txn, total, sizeof total))
    K_hash_dict_insert(req, "amount", total);
  const char* mapped = h_kelvara_ebt_mapped_type(txn);
  const std::string action = mapped ? mapped : "";
  const char* food = h::dict_value(txn->request, "h_foodamount");
  // Food sales and vouchers must have a food amount; a food return is checked only when it names
  // one. With h_foodamount 12.50 and a total of 20.00, the "amount" inserted above is replaced by
  // 12.50.
  if (txn->card_class == H_CARDCLASS_EBTFS &&
      (iequals(action, "ebtfssale") || iequals(action, "ebtfsvoucher") ||
       (iequals(action, "ebtfsreturn") && food))) {
    if (!food || !positive(food)) {
      h_txn_set_result(txn, H_ERRCODE_MISSING_PARAM,
                       "Transaction is EBTFS ineligible: h_foodamount missing or $0");
      return kError;
    }
    K_hash_dict_insert(req, "amount", food);
    // Cleared so that the checks further down add no "examount" or "cashbackamount" to a food-only
    // amount.
    txn->tip.clear();
    txn->cashback.clear();
  }
  if (is_ebt(txn)) K_hash_dict_remove(req, "tax");
  // The mapped type replaces the client's action only where the two differ. Case is ignored, so a
  // mere difference in spelling leaves the loaded value alone.
  if (!action.empty() && !iequals(action, request_value(txn, "action")))
    K_hash_dict_insert(req, "action", action.c_str());
  if (positive(txn->tip)) K_hash_dict_insert(req, "examount", txn->tip.c_str());
  if (positive(txn->cashback)) K_hash_dict_insert(req, "cashbackamount", txn->cashback.c_str());
  // When a MAC was generated, this id came with its data in state_gen_start, and it ties the send
  // to that exchange.
  if (!txn->sequence_id.empty()) K_hash_dict_insert(req, "sequenceid", txn->sequence_id.c_str());
  return kNext;
}

// A request that could not be made ends the card send done, with the request machine's result.
K_state_machine_status_t card_send_post(void*, K_state_machine_status_t sub, uint64_t*) {
  return sub == kDone ? kNext : kDone;
}

// A reply without the key leaves the earlier value in place, unlike the plain assignments of the
// MAC fields in state_card_process.
void keep_nonempty(const h_txn_t* txn, const char* key, std::string* out) {
  const char* v = reply_value(txn, key);
  if (*v) *out = v;
}

// The reply's "authamount" equals the total: not a partial approval.
bool full_authamount(const h_txn_t* txn) {
  const char* auth = h::dict_value(txn->kel_resp, "authamount");
  int64_t cents = 0;
  // Compared in cents: with a total of 10.00, "10.00" gives 1000 and matches, while "6.00" gives
  // 600 and stays a partial approval. Missing or unreadable text counts as not full.
  return auth && *auth && k::parse_money(auth, &cents).ok() && cents == h_txn_calc_amount_num(txn);
}

// The entry flags are not the only sign: card data stored under one of the three e_ keys also
// counts. The result chooses between classes 5 and 2 for PIN errors.
bool chip_like_entry(const h_txn_t* txn) {
  return (txn->entry_flags & (H_ENTRY_CHIP | H_ENTRY_CONTACTLESS)) ||
         has_card_key(txn, "e_trackdata") || has_card_key(txn, "e_account") ||
         has_card_key(txn, "e_datafield");
}

K_state_machine_status_t state_card_process(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  K_hash_dict_t* resp = resp_dict(txn);
  // The stripped copy is merged first, so the client gets the reply's fields even when one of the
  // checks below fails the step.
  h::Dict copy(h::send::reply_for_client(txn->kel_resp.get()));
  K_hash_dict_merge(resp, copy.get());

  const char* food = h::dict_value(txn->request, "h_foodamount");
  if (txn->card_class == H_CARDCLASS_EBTFS) {
    K_hash_dict_insert(resp, "h_wasfood", "yes");
    int64_t food_cents = 0;
    // A total above the food amount was sent as the food amount only. If the server names no
    // approved amount, the client is told the difference this way: total 20.00 and food 12.50 give
    // authamount 12.50.
    if (food && k::parse_money(food, &food_cents).ok() && h_txn_calc_amount_num(txn) > food_cents &&
        !h::dict_value(txn->kel_resp, "authamount"))
      K_hash_dict_insert(resp, "authamount", food);
  } else if (food) {
    K_hash_dict_insert(resp, "h_wasfood", "no");
  }

  // Read from the untouched reply, since the client's copy has lost the first three of these
  // fields. An empty field does not wipe a value kept earlier.
  keep_nonempty(txn, "tpk", &txn->pending_tpk);
  keep_nonempty(txn, "tak", &txn->pending_tak);
  keep_nonempty(txn, "icc", &txn->kel_host_icc);
  keep_nonempty(txn, "ttid", &txn->ttid);
  txn->outcome = h_kelvara_get_h_code(txn);
  // An authorised amount that equals the total is removed from both dictionaries. What remains in
  // the response marks a partial approval, which is how the standalone loop's state_nsf_check
  // recognises one.
  if (full_authamount(txn)) {
    K_hash_dict_remove(txn->kel_resp.get(), "authamount");
    K_hash_dict_remove(resp, "authamount");
  }

  if (txn->kel_class == H_KEL_CLASS_CONNFAIL) return kError;
  if (txn->kel_class == H_KEL_CLASS_OK && has_kv_reply(txn)) {
    txn->result = H_ERRCODE_SUCCESS;
    // Assigned even when absent, so no MAC from an earlier exchange is left behind.
    // state_ver_start treats the empty strings as missing fields and fails the verification.
    txn->kel_mac = reply_value(txn, "mac");
    txn->kel_mac_data = reply_value(txn, "macdata");
    txn->retry_class = 1;
    return kDone;
  }
  txn->kel_raw.clear();
  if (!has_kv_reply(txn)) {
    h_txn_set_result(txn, H_ERRCODE_KELVARA_DATA_MISMATCH, "Key value response not received");
    // A reply without key-value pairs is reclassified, so later steps treat it like a lost
    // connection.
    txn->kel_class = H_KEL_CLASS_CONNFAIL;
    return kError;
  }
  txn->retry_class = h::send::retry_class(reply_value(txn, "phard_code"), txn->retry_count,
                                          chip_like_entry(txn), txn->flags & H_FLAG_KEY);
  // The server's text is passed as an argument and never as the format, so a percent sign in it
  // does no harm, and it is cut at 255 characters.
  h_txn_set_result(txn, h_kelvara_get_kelvara_error_type(txn), "%.255s",
                   reply_value(txn, "verbiage"));
  return kError;
}

// ---- MAC generation ----

enum : uint64_t { kGenWait = 4, kGenResult = 5 };

K_state_machine_status_t state_gen_fill(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  // With no MAC required the whole machine ends here as done, without a server request.
  if (!txn->mac_ms_required && !txn->mac_dukpt_required) return kDone;
  if (!mac_capable(txn)) {
    h_txn_set_result(txn, H_ERRCODE_ACTION_NOT_SUPPORTED, "Device not capable of MAC generation");
    return kError;
  }
  h_txn_load_card_data_into_kelvara_req(txn);
  h_txn_load_req_data_into_kelvara_req(txn);
  K_hash_dict_t* req = req_dict(txn);
  // The real action is kept as a copy because "action" is about to be replaced. A sale goes out as
  // action=interacmac with interacmac=sale.
  const std::string action = request_value(txn, "action");
  K_hash_dict_insert(req, "action", "interacmac");
  if (txn->dev_caps & kCapEnhancedMac) K_hash_dict_insert(req, "interacmac_type", "enhanced");
  K_hash_dict_insert(req, "interacmac", action.c_str());
  return kNext;
}

K_state_machine_status_t state_gen_start(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  // This machine has no callback on its request step, so a lost connection is caught here, before
  // any reply field is read.
  if (txn->kel_class == H_KEL_CLASS_CONNFAIL) {
    const char* verbiage = reply_value(txn, "verbiage");
    h_txn_set_result(txn, H_ERRCODE_KELVARA_CONNFAIL, "%s",
                     *verbiage ? verbiage : "Connection failure");
    return kError;
  }
  // Required before the device is asked to do anything, because the card send must name the
  // exchange that its MAC belongs to.
  const char* seq = reply_value(txn, "sequenceid");
  if (!*seq) {
    h_txn_set_result(txn, H_ERRCODE_KELVARA_DATA_MISMATCH,
                     "Did not receive sequenceid with MAC data");
    return kError;
  }
  txn->sequence_id = seq;
  const std::string key = current_tak(txn);
  const char* enhanced = reply_value(txn, "enhanced_macdata");
  KD_result_t r;
  // Enhanced data takes priority and goes to the device exactly as received. The ordinary data is
  // Base64 and has to be decoded first; the boolean argument tells the device which form it gets.
  if (*enhanced) {
    r = KD_dev_macgen(txn->dev, key.c_str(), enhanced, true, h_devices_event_done, txn);
  } else {
    const char* macdata = reply_value(txn, "macdata");
    std::string decoded;
    if (!*macdata) {
      h_txn_set_result(txn, H_ERRCODE_KELVARA_DATA_MISMATCH, "Failed to retrieve MAC data");
      return kError;
    }
    if (!decode_macdata(macdata, &decoded)) {
      h_txn_set_result(txn, H_ERRCODE_KELVARA_DATA_MISMATCH, "Failed to decode MAC data");
      return kError;
    }
    r = KD_dev_macgen(txn->dev, key.c_str(), decoded.c_str(), false, h_devices_event_done, txn);
  }
  if (r != KD_RESULT_SUCCESS) {
    h_txn_set_result(txn, H_ERRCODE_MAC_FAILURE, "Request Failure - MAC generation: %s",
                     KD_result_to_str(r));
    return kError;
  }
  // Success here means only that the operation has started. The next state waits for the device,
  // and state_gen_result picks up the answer.
  return kNext;
}

K_state_machine_status_t state_gen_result(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  h::ops::Completion c = h::ops::take(txn);
  // For a loopback processor the device's answer is not looked at, so even a failed operation ends
  // with the placeholders stored.
  if (loopback_processor(txn)) {
    put_card_key(txn, "mac", kLoopbackMac);
    put_card_key(txn, "mac_ksn", kLoopbackKsn);
    return kNext;
  }
  if (c.code == KD_RESULT_SUCCESS) {
    const char* mac = h::dict_value(c.kv, "mac");
    const char* ksn = h::dict_value(c.kv, "mac_ksn");
    put_card_key(txn, "mac", mac ? mac : "");
    // The serial is stored only when the device returns one, so no empty value is added for it.
    if (ksn && *ksn) put_card_key(txn, "mac_ksn", ksn);
    return kNext;
  }
  if (!h::ops::set_cancel_or_timeout(txn, c.code, "Timeout during transaction MAC generation"))
    h::ops::set_failure(txn, H_ERRCODE_MAC_FAILURE, "MAC generation", c.code, c.kv.get());
  return kError;
}

// ---- MAC verification ----

enum : uint64_t { kVerStart = 1, kVerWait = 2, kVerResult = 3, kVerReverse = 4 };

K_state_machine_status_t state_ver_start(void* arg, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  // Only an approval has anything to protect: a declined transaction ends as done without its MAC
  // being checked.
  if ((!txn->mac_ms_required && !txn->mac_dukpt_required) || txn->outcome != H_OUTCOME_APPROVED)
    return kDone;
  std::string decoded;
  // The chain stops at the first problem and sets its result. Each branch that does not return
  // falls to the jump below, which passes over the wait and result states, since no device
  // operation is running.
  if (!mac_capable(txn)) {
    h_txn_set_result(txn, H_ERRCODE_FAILURE, "Device not capable of MAC verification");
  } else if (txn->kel_mac.empty()) {
    h_txn_set_result(txn, H_ERRCODE_MAC_FAILURE, "MAC missing in response");
  } else if (txn->kel_mac_data.empty()) {
    h_txn_set_result(txn, H_ERRCODE_MAC_FAILURE, "MAC data missing in response");
  } else if (!decode_macdata(txn->kel_mac_data.c_str(), &decoded)) {
    h_txn_set_result(txn, H_ERRCODE_MAC_FAILURE, "Failed to decode MAC data from response");
  } else {
    const std::string key = current_tak(txn);
    const KD_result_t r = KD_dev_macverify(txn->dev, key.c_str(), decoded.c_str(),
                                           txn->kel_mac.c_str(), h_devices_event_done, txn);
    if (r == KD_RESULT_SUCCESS) return kNext;
    h_txn_set_result(txn, H_ERRCODE_MAC_FAILURE, "Request Failure - MAC Verify: %s",
                     KD_result_to_str(r));
  }
  *next_id = kVerReverse;
  return kNext;
}

K_state_machine_status_t state_ver_result(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  h::ops::Completion c = h::ops::take(txn);
  if (loopback_processor(txn) || c.code == KD_RESULT_SUCCESS) return kDone;
  if (h::ops::set_cancel_or_timeout(txn, c.code, "Timeout verifying transaction MAC"))
    return kError;
  h_txn_set_result(txn, H_ERRCODE_MAC_FAILURE, "Failure Device - MAC Verify: (%s) %s",
                   KD_result_to_str(c.code), h::ops::error_text(c.code, c.kv.get()));
  // The reversal is the next state, so a wrong MAC leads straight to it with the result already
  // set.
  return kNext;
}

// ---- Key load ----

K_state_machine_status_t keys_post(void*, K_state_machine_status_t sub, uint64_t*) {
  // Loaded keys end the machine, which keeps a good transaction away from the reversal in state 2.
  return sub == kDone ? kDone : kNext;
}

}  // namespace

// Only one of the two sub-machines runs: state 1 either jumps to the card send or continues into
// the check, and denylist_post ends the machine after the check.
K_state_machine_t* h_create_state_machine_txndatasend() {
  K_state_machine_t* m = K_state_machine_create(H_STATUS_CARD, "Send transaction data", H_SM_FLAGS);
  K_state_machine_insert_state(m, kSendStart, H_STATUS_KELVARA, "Sending transaction data",
                               state_send_start, nullptr, 0);
  insert_sub(m, kSendDenyList, H_STATUS_KELVARA, "Checking card status",
             h_create_state_machine_check_card_deny_list(), nullptr, denylist_post);
  insert_sub(m, kSendCard, H_STATUS_KELVARA, "Card send", h_create_state_machine_cardsend(),
             nullptr, nullptr);
  return m;
}

// The three exchange states are followed by the storing state, which runs only after
// state_deny_process has found the card unlisted.
K_state_machine_t* h_create_state_machine_check_card_deny_list() {
  K_state_machine_t* m = exchange_machine(
      "Check card status", H_STATUS_KELVARA, "Checking card status", state_deny_fill,
      deny_send_post, {H_STATUS_KELVARA, "Processing card status response", state_deny_process});
  if (K_state_machine_t* store = h::flows::machine(h::flows::Machine::kStoreTran, nullptr))
    insert_sub(m, kDenyQueue, H_STATUS_DB, "Queuing transaction data", store, nullptr,
               deny_queue_post);
  else
    K_state_machine_insert_state(m, kDenyQueue, H_STATUS_DB, "Queuing transaction data",
                                 state_deny_no_store, nullptr, 0);
  return m;
}

K_state_machine_t* h_create_state_machine_cardsend() {
  return exchange_machine("Card send", H_STATUS_KELVARA, "Sending transaction data",
                          state_card_fill, card_send_post,
                          {0, "Processing transaction response", state_card_process});
}

// The third exchange state starts the device operation, so the wait has to follow it directly, and
// the result state after that.
K_state_machine_t* h_create_state_machine_macgen() {
  K_state_machine_t* m =
      exchange_machine("MAC generate", 0, "Requesting MAC parameters", state_gen_fill, nullptr,
                       {0, "Processing MAC parameters in response", state_gen_start});
  K_state_machine_insert_state(m, kGenWait, 0, "MACing data", h_devices_wait_for_device, nullptr,
                               0);
  K_state_machine_insert_state(m, kGenResult, 0, "MACing data", state_gen_result, nullptr, 0);
  return m;
}

K_state_machine_t* h_create_state_machine_macverify() {
  K_state_machine_t* m = K_state_machine_create(0, "MAC verify", H_SM_FLAGS);
  K_state_machine_insert_state(m, kVerStart, 0, "Verifying MAC", state_ver_start, nullptr, 0);
  K_state_machine_insert_state(m, kVerWait, 0, "Verifying MAC", h_devices_wait_for_device, nullptr,
                               0);
  K_state_machine_insert_state(m, kVerResult, 0, "Verifying MAC", state_ver_result, nullptr, 0);
  insert_mac_reversal(m, kVerReverse, "Attempting to reverse transaction");
  return m;
}

// State 2 is entered only when the load fails, and reversal_pre then still skips the reversal for
// a transaction that is not approved.
K_state_machine_t* h_create_state_machine_loadkeys() {
  K_state_machine_t* m = K_state_machine_create(H_STATUS_DEVICELOAD, "Load MAC keys", H_SM_FLAGS);
  insert_sub(m, 1, H_STATUS_DEVICELOAD, "Loading MAC keys", h_create_state_machine_loadkeys_mini(),
             nullptr, keys_post);
  insert_mac_reversal(m, 2, "Reversing transaction");
  return m;
}
