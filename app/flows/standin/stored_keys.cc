// "Stored Keys - Pull": keeps the user's standin public key (the key stored transactions are
// wrapped with) fresh in `stored_keys`, pulling it from the payment server every 10 to 12 days.

#include "flows/standin/stored_keys.h"

#include <string>

#include "core/config/settings.h"
#include "core/log/logging.h"
#include "core/results/results.h"
#include "core/runner/kel_step.h"
#include "core/runner/machines.h"
#include "core/util/rand.h"
#include "core/util/user_id.h"
#include "flows/flow_steps.h"
#include "kbase/status.h"

namespace {

using h::flows::T;

// Refreshes the key that stored transactions are wrapped with, as a machine that ends early when
// nothing is due. The check step either finishes or leads to the request, the send and the
// processing of the reply. Processing hands the new key to the SQL job through the database
// parameters, or branches to one of two failure steps: one logs and lets the request go on, the
// other ends it with an error.
enum : uint64_t {
  kCheck = 1,
  kRequest = 2,
  kSend = 3,
  kProcess = 4,
  kFailure = 5,
  kFatal = 6,
};

// store_pubkey draws the next pull time between these bounds at each store, so keys stored
// together need not fall due together.
constexpr int64_t kPullMin = 864000;   // 10 days
constexpr int64_t kPullMax = 1036800;  // 12 days

K_sql_value_t user_of(const h_txn_t* txn) { return K_sql_int64(h_user_id_to_db(txn->user_id)); }

// Leaves its finding on the transaction, where post_check reads it through expired().
bool pubkey_check_expire(h_txn_t* txn) {
  return h::flows::check_expire(txn, "SELECT next_pull_ts FROM stored_keys WHERE userid = ?",
                                {user_of(txn)});
}

// Returning false skips the database step: deviceload goes straight to the request whatever the
// key's age, and a request that has no use for the key ends the machine. Returning true runs
// db_fn.
bool pre_check(void* arg, K_state_machine_status_t* status, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  if (txn->action == H_ACTION_DEVICELOAD) {
    *next_id = kRequest;
    return false;
  }
  // With standin disabled the key still matters to tabs and to transactions flagged for the deny
  // list queue, so those two go on to the check.
  if (!h_settings_get_bool(H_SETTINGS_STANDIN_ENABLED, false) && txn->action != H_ACTION_TAB &&
      !(txn->flags & H_FLAG_DENYLISTQUEUE)) {
    *status = K_STATE_MACHINE_DONE;
    return false;
  }
  txn->db_fn = pubkey_check_expire;
  return true;
}

K_state_machine_status_t post_check(void* arg, K_state_machine_status_t sub, uint64_t*) {
  // A failed check is passed on unchanged. Otherwise NEXT leads to the request for a key that is
  // due, and DONE ends the machine without contacting the server.
  if (sub != K_STATE_MACHINE_DONE) return sub;
  return h::flows::expired(T(arg)) ? K_STATE_MACHINE_NEXT : K_STATE_MACHINE_DONE;
}

K_state_machine_status_t state_request(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  // A fresh dictionary replaces whatever request an earlier exchange left, so none of its pairs
  // are sent along.
  txn->kel_req.reset(K_hash_dict_create(8, K_HASH_DICT_REQUEST));
  K_hash_dict_t* r = txn->kel_req.get();
  K_hash_dict_insert(r, "action", "admin");
  K_hash_dict_insert(r, "admin", "veilstrandprovision");
  K_hash_dict_insert(r, "veilstrandprovision", "standinkey");
  K_hash_dict_insert(r, "keytype", "rsa-aes");
  return K_STATE_MACHINE_NEXT;
}

// Looks for the user's row first and then updates or inserts it, which keeps one row per user. All
// statements use the same SQL transaction.
int store_pubkey(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen) {
  bool found = false;
  std::string v;
  int rc = h::flows::query_value(trans, "SELECT userid FROM stored_keys WHERE userid = ?",
                                 {user_of(txn)}, &found, &v, errbuf, errlen);
  if (!K_sql_result_is_success(rc)) {
    // The job runs on an SQL pool thread, so the transaction's lock is taken around the write of
    // its result.
    std::lock_guard g(txn->lock);
    h_txn_set_result(txn, H_ERRCODE_DBFAILURE, "Failed to determine merchant encryption key");
    return rc;
  }
  const std::string key = h::flows::param(txn, "pubkey");
  const std::string id = h::flows::param(txn, "pubkeyid");
  const std::string type = h::flows::param(txn, "pubkey_type");
  const int64_t next = h_gen_rand_time(kPullMin, kPullMax);
  if (found) {
    rc = h::flows::exec(trans,
                        "UPDATE stored_keys SET pubkey = ?, pubkeyid = ?, pubkey_type = ?, "
                        "next_pull_ts = ? WHERE userid = ?",
                        {K_sql_text(key.c_str()), K_sql_text(id.c_str()), K_sql_text(type.c_str()),
                         K_sql_int64(next), user_of(txn)},
                        errbuf, errlen);
  } else {
    rc = h::flows::exec(trans,
                        "INSERT INTO stored_keys (userid, pubkey, pubkeyid, pubkey_type, "
                        "next_pull_ts) VALUES (?, ?, ?, ?, ?)",
                        {user_of(txn), K_sql_text(key.c_str()), K_sql_text(id.c_str()),
                         K_sql_text(type.c_str()), K_sql_int64(next)},
                        errbuf, errlen);
  }
  if (!K_sql_result_is_success(rc)) {
    std::lock_guard g(txn->lock);
    h_txn_set_result(txn, H_ERRCODE_DBFAILURE, "Failed to store merchant encryption key");
    // Fills the buffer only when it is empty, so a message from the database is kept.
    if (errbuf && errlen && !*errbuf)
      k::copy_text("Failed to store merchant encryption key", errbuf, errlen);
  }
  return rc;
}

bool pre_store(void* arg, K_state_machine_status_t* status, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  const char* key = h::dict_value(txn->kel_resp, "key");
  const char* id = h::dict_value(txn->kel_resp, "id");
  // Both the key and its identifier must be present and non-empty; a reply with only one of them
  // is handled as a failure and nothing is stored.
  if (key && *key && id && *id) {
    K_hash_dict_t* p = h::flows::params(txn);
    K_hash_dict_insert(p, "pubkey", key);
    K_hash_dict_insert(p, "pubkeyid", id);
    K_hash_dict_insert(p, "pubkey_type", "rsa-aes");
    txn->db_trans_fn = store_pubkey;
    return true;
  }
  // Fatal needs all three: the server is down, and both eligibility tests say the request could be
  // stored. For any other request a missing key does no harm yet, so it takes the logging branch.
  const bool fatal =
      txn->kel_down && h_txn_store_eligible_uaction(txn) && h_txn_store_eligible_action(txn);
  *status = K_STATE_MACHINE_NEXT;
  *next_id = fatal ? kFatal : kFailure;
  return false;
}

K_state_machine_status_t post_store(void* arg, K_state_machine_status_t sub, uint64_t*) {
  h_txn_t* txn = T(arg);
  if (sub != K_STATE_MACHINE_DONE) {
    // Marks the transaction before the failure is passed on, as the fatal branch does too.
    h_txn_set_standin_initalize_failure(txn);
    return sub;
  }
  h_logging_log(H_LOG_INFO, txn->log_id, H_LOGID_TRAN, "Rotated user's standin encryption key");
  return K_STATE_MACHINE_DONE;
}

bool pubkey_log_error(h_txn_t* txn) {
  bool found = false;
  std::string v;
  // The lookup only chooses the wording of the warning; a query that fails reads like a missing
  // key. The job returns true in either case.
  const int rc = h::flows::pool_query_value("SELECT userid FROM stored_keys WHERE userid = ?",
                                            {user_of(txn)}, &found, &v);
  h_logging_log(H_LOG_WARN, txn->log_id, H_LOGID_TRAN,
                "Failed to update standin encryption key: %s",
                K_sql_result_is_success(rc) && found
                    ? "Not rotated"
                    : "Transactions cannot be stored because no key on file");
  return true;
}

// Ends the machine as done whatever the logging job returned, so that a failed refresh does not
// fail the request.
K_state_machine_status_t post_failure(void*, K_state_machine_status_t, uint64_t*) {
  return K_STATE_MACHINE_DONE;
}

// Sets the result after the logging job and returns ERROR, so the request stops here with a reply
// that invites another try.
K_state_machine_status_t post_fatal(void* arg, K_state_machine_status_t, uint64_t*) {
  h_txn_t* txn = T(arg);
  h_txn_set_result(txn, H_ERRCODE_TRY_AGAIN,
                   "System is offline and offline transaction key is not available");
  h_txn_set_standin_initalize_failure(txn);
  return K_STATE_MACHINE_ERROR;
}

}  // namespace

K_state_machine_t* h_create_state_machine_stored_keys_pull() {
  K_state_machine_t* m = K_state_machine_create(0, "Stored Keys - Pull", H_SM_FLAGS);
  h::flows::insert_db_step(m, kCheck, "Checking merchant offline key status", pre_check,
                           post_check);
  K_state_machine_insert_state(m, kRequest, 0, "Requesting merchant offline keys", state_request,
                               nullptr, 0);
  h_flow_insert_kelvara_step(m, kSend, 0, "Sending request to the Payment Server", nullptr,
                             nullptr);
  h::flows::insert_db_step(m, kProcess, "Processing merchant offline keys", pre_store, post_store);
  // Both failure steps are reached through the next_id set by pre_store. A successful store
  // returns DONE from post_store, so it does not run on into them.
  h::flows::insert_db_step(m, kFailure, "Evaluating key request failure response",
                           h::flows::pool_job<pubkey_log_error>, post_failure);
  h::flows::insert_db_step(m, kFatal, "Evaluating key request failure response - Fatal",
                           h::flows::pool_job<pubkey_log_error>, post_fatal);
  return m;
}
