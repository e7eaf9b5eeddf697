// Standin approval and storage: the storage decision after a failed exchange, the limits, the
// standin result, the store machine and the passthrough's standin step.

#include "flows/standin/standin.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <shared_mutex>
#include <string>

#include "core/config/settings.h"
#include "core/log/logging.h"
#include "core/results/amounts.h"
#include "core/results/results.h"
#include "core/results/standin_tab.h"
#include "core/runner/machines.h"
#include "core/store/stored_trans.h"
#include "core/util/rand.h"
#include "core/util/user_id.h"
#include "flows/device/device_ops.h"
#include "flows/flow_steps.h"
#include "flows/merchant/merchinfo.h"
#include "flows/server/kelvara.h"
#include "kbase/money.h"
#include "kbase/wall_clock.hpp"
#include "kcard/binranges.h"
#include "kcard/card.h"
#include "kcard/classify.h"

namespace {

using h::flows::T;

// Decides whether a transaction the payment server did not answer may be approved on the spot, and
// stores it if so. A step before the database job filters out what cannot be stored, the job
// measures the user's stored transactions against the limits, and the step after it reads the
// findings from db_result. Storing is a nested machine whose end decides between approval, decline
// and the original connection failure. The passthrough machine types the card first and then runs
// the same check and storage, while the reversal machine stores a small request of its own.
constexpr K_state_machine_status_t kNext = K_STATE_MACHINE_NEXT;
constexpr K_state_machine_status_t kDone = K_STATE_MACHINE_DONE;
constexpr K_state_machine_status_t kError = K_STATE_MACHINE_ERROR;

constexpr int64_t kDay = 86400;
// A ceiling over the configured offline time: larger settings are cut to this in check_can_store.
constexpr int64_t kMaxOfflineDays = 8;

// The value of a setting, with `dflt` for an empty or absent one.
std::string setting_or(h_settings_key_t id, const char* dflt) {
  const char* v = h_settings_get_str(id, "");
  return v && *v ? v : dflt;
}

// A money setting in cents; empty, absent or unreadable is 0.
int64_t money_setting(h_settings_key_t id) {
  int64_t cents = 0;
  const char* v = h_settings_get_str(id, "");
  return v && *v && K_money_to_cents(v, &cents) ? cents : 0;
}

// The prohibit reasons as text (KC_store_result_to_str), owned here.
std::string reasons_text(uint32_t reasons) {
  // The text is allocated with malloc and belongs to the caller, so it is copied and then freed
  // here.
  char* t = KC_store_result_to_str(reasons);
  std::string s = t ? t : "";
  free(t);
  return s;
}

void result_put(h_txn_t* txn, const char* key, const char* value) {
  K_hash_dict_insert(h::flows::ensure(txn->db_result), key, value);
}

// ---- check_can_store ----

// What the job found, for the machine to answer on its own thread: the limit that declines, or
// the query that failed.
constexpr char kDeclineKey[] = "can_store_decline";
constexpr char kFailureKey[] = "can_store_failure";

// The statement takes one parameter, the user's id. The failure text is what the reply shows if
// the query fails.
struct Query {
  const char* sql;
  const char* failure;
};
constexpr Query kTotal = {
    "SELECT COALESCE(SUM(\"amount\"), 0) FROM \"stored_trans_meta\" WHERE \"userid\" = ?",
    "Failed to get total amount of currently stored transactions"};
constexpr Query kCount = {"SELECT COUNT(*) FROM \"stored_trans_meta\" WHERE \"userid\" = ?",
                          "Failed to get number of currently stored transactions"};
// Without rows MIN gives NULL, which user_number turns into 0. Taken as a time, that would look
// older than any limit, so check_can_store asks this just when the count is above 0.
constexpr Query kOldest = {
    "SELECT MIN(\"stored_ts\") FROM \"stored_trans_meta\" WHERE \"userid\" = ?",
    "Failed to get oldest stored transaction time"};

// One number of the user's stored transactions into *out (NULL reads as 0); on an SQL error the
// result is DBFAILURE with the query's text.
int user_number(K_sql_trans_t* trans, h_txn_t* txn, const Query& q, int64_t* out, char* errbuf,
                size_t errlen) {
  bool found = false;
  std::string text;
  int rc = h::flows::query_value(trans, q.sql, {K_sql_int64(h_user_id_to_db(txn->user_id))}, &found,
                                 &text, errbuf, errlen);
  if (!K_sql_result_is_success(rc)) {
    result_put(txn, kFailureKey, q.failure);
    // A message already in the buffer is more exact and is kept; the general text fills in when it
    // is empty.
    if (errbuf && errlen && !*errbuf)
      snprintf(errbuf, errlen, "%s", "Failed to deteremine if transaction can be stored");
    return rc;
  }
  *out = text.empty() ? 0 : strtoll(text.c_str(), nullptr, 10);
  return K_SQL_SUCCESS;
}

// Returns success on purpose: a limit that declines is an answer, not a failed job. An error code
// here would make post_check_can_store report DBFAILURE instead of the reason.
int cannot_store(h_txn_t* txn, const char* reason) {
  result_put(txn, kDeclineKey, reason);
  return K_SQL_SUCCESS;
}

// ---- "Storing stored transaction data" ----

bool pre_check_can_store(void* arg, K_state_machine_status_t* status, uint64_t*) {
  h_txn_t* txn = T(arg);
  // An ineligible transaction ends the machine without a standin result, so the result of the
  // failed exchange stands.
  if (!h_txn_store_eligible_txn(txn)) {
    *status = kDone;
    return false;
  }
  // The reasons are already known, so the decline is set here and the database is not asked.
  if (txn->standin_prohibit != 0) {
    const std::string why = reasons_text(txn->standin_prohibit);
    h_logging_log(H_LOG_DEBUG, txn->log_id, H_LOGID_TRAN, "Transaction cannot standin: %s",
                  why.c_str());
    set_snf_decline(txn, why.c_str());
    *status = kDone;
    return false;
  }
  // The step was inserted without a job of its own; this pointer selects the function it runs.
  txn->db_trans_fn = check_can_store;
  return true;
}

// Goes on to storing just when the job wrote "true". A decline ends the machine as done, because
// the reply is then complete; a failed job ends it as an error.
K_state_machine_status_t post_check_can_store(void* arg, K_state_machine_status_t sub, uint64_t*) {
  h_txn_t* txn = T(arg);
  if (sub != kDone) {
    const char* failure = h::dict_value(txn->db_result, kFailureKey);
    h_txn_set_result(txn, H_ERRCODE_DBFAILURE, "%s",
                     failure ? failure : "Failed to deteremine if transaction can be stored");
    return kError;
  }
  if (const char* reason = h::dict_value(txn->db_result, kDeclineKey)) set_snf_decline(txn, reason);
  const char* can = h::dict_value(txn->db_result, "can_store");
  h_logging_log(H_LOG_DEBUG, txn->log_id, H_LOGID_TRAN, "Transaction can be standin approve? %s",
                can ? can : "");
  return can && strcmp(can, "true") == 0 ? kNext : kDone;
}

// Has three endings. A finished store approves; a store refused with "stored_decline" declines
// with the text the storing left; any other failure falls back to the connection failure and the
// server link's own verbiage.
K_state_machine_status_t post_store_maybe(void* arg, K_state_machine_status_t sub, uint64_t*) {
  h_txn_t* txn = T(arg);
  if (sub == kDone) {
    set_snf_approved(txn);
    return kDone;
  }
  const char* declined = h::dict_value(txn->db_result, "stored_decline");
  if (declined && h_settings_truth(declined)) {
    set_snf_decline(txn, h::dict_value(txn->db_result, "stored_decline_verbiage"));
    return kDone;
  }
  txn->outcome = H_OUTCOME_TIMEOUT;
  const char* verbiage = h::dict_value(txn->kel_resp, "verbiage");
  h_txn_set_result(txn, H_ERRCODE_KELVARA_CONNFAIL, "%s", verbiage ? verbiage : "");
  return kError;
}

// ---- "Storing transaction data" ----

K_state_machine_status_t post_stored(void* arg, K_state_machine_status_t sub, uint64_t*) {
  if (sub != kDone) return kError;
  // Set after the storing job has succeeded, so a transaction that was not written is not marked
  // as approved.
  T(arg)->standin_approved = 1;
  return kNext;
}

// ---- "Passthrough - Standin" ----

enum : uint64_t { kPtCheck = 1, kPtBins = 2, kPtType = 3, kPtStore = 4 };

// Payment server actions that change an earlier transaction: no card to type.
bool changes_earlier(const h_txn_t* txn) {
  const char* action = h::flows::request_value(txn, "action");
  for (const char* a : {"adjust", "force", "preauthcomplete"})
    if (strcasecmp(action, a) == 0) return true;
  return strcasecmp(action, "admin") == 0 &&
         strcasecmp(h::flows::request_value(txn, "admin"), "fieldedit") == 0;
}

K_state_machine_status_t state_pt_check(void* arg, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  if (!h_txn_store_eligible_txn(txn)) return kDone;
  if (changes_earlier(txn)) {
    // The jump skips the card typing and its standin check, so a reason set earlier is cleared;
    // otherwise pre_check_can_store would decline. An action of "force", for example, goes from
    // state 1 straight to 4.
    txn->standin_prohibit = 0;
    *next_id = kPtStore;
  }
  return kNext;
}

struct BinrangesFree {
  void operator()(KC_binranges_t* s) const { KC_binranges_destroy(s); }
};

// Builds the card again from the request pairs, using the merchant's ranges on top of the global
// ones, and derives from its type which MAC is required and whether standin is allowed.
K_state_machine_status_t state_pt_type(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  KC_binranges_t* raw = nullptr;
  char err[256] = "";
  if (!h_txn_get_merchant_bins(txn, &raw, err, sizeof err)) {
    h_logging_log(H_LOG_DEBUG, txn->log_id, H_LOGID_TRAN, "Passthrough standin: %s", err);
    return kError;
  }
  std::unique_ptr<KC_binranges_t, BinrangesFree> set(raw);
  KC_result_t rc;
  {
    // The merchant's set points to the global ranges as its parent, so the lock covers attaching,
    // creating the card and destroying the set.
    std::shared_lock lock(global_binrange_lock);
    KC_binranges_attach_parent(set.get(), global_binrange);
    KC_card_destroy(txn->card);
    // Cleared before the card is created again, so that a failure cannot leave a pointer to the
    // destroyed card.
    txn->card = nullptr;
    rc = KC_card_create(&txn->card, set.get(), txn->request.get(), nullptr, err, sizeof err);
    // Destroyed explicitly while the lock is held; the unique_ptr itself lives on until the
    // function returns.
    set.reset();
  }
  if (rc != KC_RESULT_SUCCESS) {
    h_logging_log(H_LOG_DEBUG, txn->log_id, H_LOGID_TRAN, "Passthrough standin: %s", err);
    return kError;
  }
  txn->card_type = KC_card_cardtype(txn->card);
  if (txn->merchinfo) {
    // The types are bit masks. A card type found in both masks requires just the first kind of
    // MAC, and without merchant data both flags stay as they were.
    if (txn->card_type & txn->merchinfo->mac_types)
      txn->mac_ms_required = 1;
    else if (txn->card_type & txn->merchinfo->dukpt_mac_types)
      txn->mac_dukpt_required = 1;
  }
  h_validate_standin_tab(txn);
  KC_card_clear_sensitive(txn->card);
  return kNext;
}

// ---- "Storing reversal" ----

// The reversal as a stored request of its own: the transaction's pairs stand aside while the
// storing job writes "action" = "reversal", the server's ttid and the reason, and the reply keeps
// the server's ttid.
int store_reversal_data(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen) {
  h::Dict request(K_hash_dict_create_request());
  K_hash_dict_insert(request.get(), "action", "reversal");
  K_hash_dict_insert(request.get(), "ttid", txn->ttid.c_str());
  K_hash_dict_insert(request.get(), "reversal_reason",
                     txn->reversal_reason ? txn->reversal_reason : "");
  // Storing may change the response, so a copy is taken first and swapped back at the end; the
  // changed one is freed with the local. A null response comes back as null.
  h::Dict response(txn->response ? K_hash_dict_duplicate(txn->response.get()) : nullptr);
  // From here until the swap back, the local owns the transaction's real request. A return added
  // in between would destroy it.
  std::swap(request, txn->request);
  const h_action_t action = txn->action;
  const std::string ttid = txn->ttid;
  const std::string tip = std::move(txn->tip), cashback = std::move(txn->cashback);
  // A string that was moved from has an unspecified value, so both are cleared; otherwise the
  // sale's tip or cashback could be stored with the reversal.
  txn->tip.clear();
  txn->cashback.clear();
  txn->action = H_ACTION_PASSTHROUGH;
  const int rc = stored_trans_store_data(trans, txn, errbuf, errlen);
  // The restoring runs whether storing succeeded or not, since rc is returned at the very end.
  txn->action = action;
  std::swap(request, txn->request);
  txn->tip = tip;
  txn->cashback = cashback;
  txn->ttid = ttid;
  std::swap(response, txn->response);
  return rc;
}

bool pre_store_reversal(void* arg, K_state_machine_status_t* status, uint64_t*) {
  h_txn_t* txn = T(arg);
  // Without a ttid there is nothing for the reversal to name. In this and the other two cases the
  // machine ends as done and writes nothing.
  if (!h_settings_get_bool(H_SETTINGS_STANDIN_ENABLED, false) || txn->ttid.empty() ||
      txn->user_id == 0) {
    *status = kDone;
    return false;
  }
  txn->db_trans_fn = store_reversal_data;
  return true;
}

K_state_machine_status_t post_store_reversal(void* arg, K_state_machine_status_t sub, uint64_t*) {
  h_txn_t* txn = T(arg);
  // A reversal that could not be stored is logged as critical with its ttid, but the machine still
  // ends as done and the transaction's result is left alone.
  if (sub != kDone)
    h_logging_log(H_LOG_CRIT, txn->log_id, H_LOGID_TRAN,
                  "Reversal of transaction ttid %s could not be stored", txn->ttid.c_str());
  return kDone;
}

}  // namespace

// Fills a pattern: "!" becomes a digit, "$" a letter, "&" a digit or letter, and other characters
// stay. An empty or null pattern means "SA!!!!", which may give SA4071. The cut to six characters
// comes first, so "AB$&!!99" is filled as "AB$&!!".
std::string h::standin::auth_code(const char* pattern) {
  std::string p = pattern && *pattern ? pattern : "SA!!!!";
  p.resize(std::min<size_t>(p.size(), 6));
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  static constexpr char kAlnum[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  for (char& c : p) {
    if (c == '!')
      c = static_cast<char>('0' + h_gen_rand_uint() % 10);
    else if (c == '$')
      c = kLetters[h_gen_rand_uint() % 26];
    else if (c == '&')
      c = kAlnum[h_gen_rand_uint() % 36];
  }
  return p;
}

// Writes an approval in the shape of a server reply, marked with h_standin. post_store_maybe calls
// it after the transaction is stored, so an approval has a stored record behind it.
void set_snf_approved(h_txn_t* txn) {
  txn->outcome = H_OUTCOME_APPROVED;
  txn->retry_class = 1;
  const std::string code =
      h::standin::auth_code(h_settings_get_str(H_SETTINGS_STANDIN_AUTH_CODE, ""));
  h::flows::put_response(txn, "auth", code.c_str());
  h::flows::put_response(txn, "code", "AUTH");
  h::flows::put_response(txn, "phard_code", "UNKNOWN");
  h::flows::put_response(txn, "vorex_code", "UNKNOWN");
  h::flows::put_response(txn, "h_standin", "yes");
  const std::string verbiage = setting_or(H_SETTINGS_STANDIN_VERBIAGE_APPROVE, "STANDIN AUTH");
  // The verbiage comes from a setting, so it is passed as an argument; a percent sign in it is not
  // read as a format.
  h_txn_set_result(txn, H_ERRCODE_SUCCESS, "%s", verbiage.c_str());
}

// The outcome is a decline, but the result code stays CONNFAIL, since the server gave no answer. A
// null or empty reason falls back to the configured text. "Exceeds max amount" becomes "Cannot
// approve standin: Exceeds max amount".
void set_snf_decline(h_txn_t* txn, const char* reason) {
  txn->outcome = H_OUTCOME_DECLINED;
  txn->retry_class = 1;
  const std::string why = reason && *reason
                              ? std::string(reason)
                              : setting_or(H_SETTINGS_STANDIN_VERBIAGE_DECLINE, "STANDIN DENY");
  h_txn_set_result(txn, H_ERRCODE_KELVARA_CONNFAIL, "Cannot approve standin: %s", why.c_str());
  h::flows::put_response(txn, "h_standin", "yes");
}

int check_can_store(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen) {
  // Written before the first check, so that each early return leaves a refusal behind.
  result_put(txn, "can_store", "false");
  const int64_t amount = h_txn_calc_amount_num(txn);
  if (amount > money_setting(H_SETTINGS_STANDIN_MAX_TRAN_AMOUNT))
    return cannot_store(txn, "Exceeds max amount");
  int64_t total = 0, count = 0, oldest = 0;
  if (int rc = user_number(trans, txn, kTotal, &total, errbuf, errlen); rc != K_SQL_SUCCESS)
    return rc;
  // Reaching the limit exactly is allowed. With a limit of 10000 cents and 8000 stored, 2000
  // passes and 2001 is refused.
  if (total + amount > money_setting(H_SETTINGS_STANDIN_MAX_AGGREGATE_AMOUNT))
    return cannot_store(txn, "Exceeds max aggregate amount");
  if (int rc = user_number(trans, txn, kCount, &count, errbuf, errlen); rc != K_SQL_SUCCESS)
    return rc;
  // The new transaction is not in the count yet, so a limit of 5 refuses once 5 are stored. An
  // unset limit is 0 and refuses at once.
  if (count >= h_settings_get_int(H_SETTINGS_STANDIN_MAX_TRANS, 0))
    return cannot_store(txn, "Maximum transactions already stored");
  const int64_t days = h_settings_get_int(H_SETTINGS_STANDIN_MAX_OFFLINE_TIME, 0);
  // Zero or negative days refuse even when nothing is stored yet.
  if (days <= 0) return cannot_store(txn, "Stored transactions time limit exceeded");
  if (count > 0) {
    if (int rc = user_number(trans, txn, kOldest, &oldest, errbuf, errlen); rc != K_SQL_SUCCESS)
      return rc;
    // A setting of 30 days is cut to 8, which is 691200 seconds; an oldest transaction of exactly
    // that age already refuses.
    if (k::wall_clock().now() - oldest >= std::min(days, kMaxOfflineDays) * kDay)
      return cannot_store(txn, "Stored transactions time limit exceeded");
  }
  result_put(txn, "can_store", "true");
  return K_SQL_SUCCESS;
}

int store_trans_data(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen) {
  return stored_trans_store_data(trans, txn, errbuf, errlen);
}

K_state_machine_t* h_create_state_machine_store_tran() {
  K_state_machine_t* m = K_state_machine_create(0, "Storing transaction data", H_SM_FLAGS);
  h::flows::insert_db_step(m, 1, "Storing transaction data", h::flows::trans_job<store_trans_data>,
                           post_stored);
  return m;
}

// The limits are checked in state 1, and the nested storing machine in state 2 is reached just
// when they allow it.
K_state_machine_t* h_create_state_machine_store_tran_maybe() {
  K_state_machine_t* m = K_state_machine_create(0, "Storing stored transaction data", H_SM_FLAGS);
  h::flows::insert_db_step(m, 1, "Checking if transaction can be stored", pre_check_can_store,
                           post_check_can_store);
  h::ops::insert_sub(m, 2, H_STATUS_DB, "Storing transaction data",
                     h_create_state_machine_store_tran(), nullptr, post_store_maybe);
  return m;
}

K_state_machine_t* h_create_state_machine_store_tran_passthrough() {
  K_state_machine_t* m = K_state_machine_create(0, "Passthrough - Standin", H_SM_FLAGS);
  K_state_machine_insert_state(m, kPtCheck, 0, "Checking if data needs to be approved standin",
                               state_pt_check, nullptr, 0);
  // Runs ahead of the typing step because state_pt_type gets the merchant's ranges from the
  // transaction.
  h::flows::insert_db_step(m, kPtBins, "Loading merchant binranges", h::flows::pool_job<load_bins>,
                           nullptr);
  K_state_machine_insert_state(m, kPtType, 0, "Checking card type", state_pt_type, nullptr, 0);
  // Reuses the whole check and store machine, so the limits hold for passthrough requests too,
  // including those that skipped the card typing.
  h::ops::insert_sub(m, kPtStore, 0, "Processing request data",
                     h_create_state_machine_store_tran_maybe(), nullptr, nullptr);
  return m;
}

K_state_machine_t* h_create_state_machine_store_reversal() {
  K_state_machine_t* m = K_state_machine_create(0, "Storing reversal", H_SM_FLAGS);
  h::flows::insert_db_step(m, 1, "Storing reversal", pre_store_reversal, post_store_reversal);
  return m;
}
