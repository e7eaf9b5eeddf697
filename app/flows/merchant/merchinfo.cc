// The merchant information machines: the freshness check, the pull of the three admin texts,
// the load into the transaction's record, and the expiry of a user's and its sub-users' cache.

#include "flows/merchant/merchinfo.h"

#include <stdlib.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/log/logging.h"
#include "core/results/results.h"
#include "core/runner/kel_step.h"
#include "core/runner/machines.h"
#include "core/util/rand.h"
#include "core/util/user_id.h"
#include "core/vocab/vocab_keys.h"
#include "flows/flow_steps.h"
#include "flows/server/chkpwd.h"
#include "flows/server/kelvara.h"
#include "kbase/status.h"

namespace {

using h::flows::T;

// Each name is at once the key in db_params, the `command` value of the stored row and, by its
// place in kTexts, the choice of loader in kLoaders.
constexpr char kGetperms[] = "getperms";
constexpr char kCardparams[] = "cardparams";
constexpr char kTermparams[] = "termparams";
constexpr const char* kTexts[] = {kGetperms, kCardparams, kTermparams};

// Bounds in seconds handed to h_gen_rand_time after a pull. The drawn time differs from user to
// user, so users pulled together do not all come due together.
constexpr int64_t kPullMin = 7200;   // 2 hours
constexpr int64_t kPullMax = 10800;  // 3 hours

K_sql_value_t user_of(const h_txn_t* txn) { return K_sql_int64(h_user_id_to_db(txn->user_id)); }
K_sql_value_t server_id() { return K_sql_int64(h_kelvara_db_id()); }

// Writes only into an empty buffer, so a more exact text already left by the SQL call survives. A
// null or zero-length buffer is skipped.
void fail_text(char* errbuf, size_t errlen, const char* text) {
  if (errbuf && errlen && !*errbuf) k::copy_text(text, errbuf, errlen);
}

// The users' next pull times, by server and user.
h::flows::DbMemo& pull_memo() {
  static auto* memo = new h::flows::DbMemo;  // lives as long as the process
  return *memo;
}

// The memo follows the table only after a successful UPDATE; a failed one leaves the remembered
// time alone. A ts of 1 lies in the past and so marks the user as due.
int set_next_pull(K_sql_trans_t* trans, uint32_t user, int64_t ts, char* errbuf, size_t errlen) {
  const int rc = h::flows::exec(
      trans, "UPDATE \"user\" SET next_pull_ts = ? WHERE id = ? AND kelvaraid = ?",
      {K_sql_int64(ts), K_sql_int64(h_user_id_to_db(user)), server_id()}, errbuf, errlen);
  if (K_sql_result_is_success(rc)) pull_memo().put(h::flows::user_key(user), ts);
  return rc;
}

// ---- "Merchant info" ----

enum : uint64_t { kStart = 1, kCheck = 2, kPull = 3, kLoad = 4 };

// A device load pulls without looking at the pull time; other actions go through the freshness
// check first.
K_state_machine_status_t state_start(void* arg, uint64_t* next_id) {
  *next_id = T(arg)->action == H_ACTION_DEVICELOAD ? kPull : kCheck;
  return K_STATE_MACHINE_NEXT;
}

// Runs as the job of the check state. It shares the memo and key with pre_check, and its answer is
// read back through expired() in post_check.
bool merchinfo_check_expire(h_txn_t* txn) {
  return h::flows::check_expire(
      txn, "SELECT next_pull_ts FROM \"user\" WHERE id = ? AND kelvaraid = ?",
      {user_of(txn), server_id()}, &pull_memo(), h::flows::user_key(txn->user_id));
}

// A pull time known to be ahead skips the check.
bool pre_check(void* arg, K_state_machine_status_t*, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  if (h::flows::fresh_in(pull_memo(), h::flows::user_key(txn->user_id))) {
    *next_id = kLoad;
    return false;
  }
  // Nothing is remembered as fresh, so the table has to be asked. Returning true lets the job run.
  txn->db_fn = merchinfo_check_expire;
  return true;
}

// An expired user leaves *next_id untouched and so falls through to the pull, the state after this
// one; a fresh user jumps over it to the load. A check that did not end in DONE is passed on as it
// is.
K_state_machine_status_t post_check(void* arg, K_state_machine_status_t sub, uint64_t* next_id) {
  if (sub != K_STATE_MACHINE_DONE) return sub;
  if (!h::flows::expired(T(arg))) *next_id = kLoad;
  return K_STATE_MACHINE_NEXT;
}

// A failed pull need not fail the request: where h_kelvara_allow_connfail agrees, the load goes on
// with the texts stored by an earlier pull. Otherwise the transaction is marked and the machine
// ends in error.
K_state_machine_status_t post_pull(void* arg, K_state_machine_status_t sub, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  if (sub == K_STATE_MACHINE_DONE || h_kelvara_allow_connfail(txn)) {
    *next_id = kLoad;
    return K_STATE_MACHINE_NEXT;
  }
  h_txn_set_standin_initalize_failure(txn);
  return K_STATE_MACHINE_ERROR;
}

// Only marks the transaction on failure; the load's own status becomes the machine's, so DONE ends
// it here.
K_state_machine_status_t post_load(void* arg, K_state_machine_status_t sub, uint64_t*) {
  if (sub != K_STATE_MACHINE_DONE) h_txn_set_standin_initalize_failure(T(arg));
  return sub;
}

// ---- "Merchant info - Pull" ----

K_hash_dict_t* new_request(h_txn_t* txn) {
  // The reset frees the previous step's request, so pointers into it must not be kept. The
  // returned dictionary stays owned by txn.
  txn->kel_req.reset(K_hash_dict_create(8, K_HASH_DICT_REQUEST));
  return txn->kel_req.get();
}

K_state_machine_status_t state_req_perms(void* arg, uint64_t*) {
  K_hash_dict_t* r = new_request(T(arg));
  K_hash_dict_insert(r, "action", "admin");
  K_hash_dict_insert(r, "admin", kGetperms);
  return K_STATE_MACHINE_NEXT;
}

// The card and terminal parameters share one admin command; the "merchinfo" key says which of the
// two is wanted.
K_state_machine_status_t state_req_merchinfo(h_txn_t* txn, const char* what) {
  K_hash_dict_t* r = new_request(txn);
  K_hash_dict_insert(r, "action", "admin");
  K_hash_dict_insert(r, "admin", "merchinfo");
  K_hash_dict_insert(r, "merchinfo", what);
  return K_STATE_MACHINE_NEXT;
}

K_state_machine_status_t state_req_cardparams(void* arg, uint64_t*) {
  return state_req_merchinfo(T(arg), kCardparams);
}
K_state_machine_status_t state_req_termparams(void* arg, uint64_t*) {
  return state_req_merchinfo(T(arg), kTermparams);
}

// The three keep states must use the form their loader parses later: CSV for permissions and card
// parameters, dictionary text for terminal parameters. Each files the reply under the name
// store_merchinfo looks up in db_params.
K_state_machine_status_t state_keep_perms(void* arg, uint64_t*) {
  return h_kelvara_command_prepare_db_req_csv(T(arg), kGetperms);
}
K_state_machine_status_t state_keep_cardparams(void* arg, uint64_t*) {
  return h_kelvara_command_prepare_db_req_csv(T(arg), kCardparams);
}
K_state_machine_status_t state_keep_termparams(void* arg, uint64_t*) {
  return h_kelvara_command_prepare_db_req_kvs(T(arg), kTermparams);
}

// The records this process loaded from the three stored texts, by server and user: a kept
// device's requests take a copy without a database job.
using Record = std::shared_ptr<const h_merchinfo_t>;
// Holders get a shared pointer to a const record, so an entry erased by one thread stays alive for
// another that is still copying it. Nobody may change a kept record; transactions work on copies.
h::flows::Memo<Record>& records_memo() {
  static auto* memo = new h::flows::Memo<Record>;  // lives as long as the process
  return *memo;
}

// Writes whichever texts the pull left in db_params, then the next pull time. The time comes last:
// a text that cannot be stored returns early, and the user is not marked as fresh with old data.
int store_merchinfo(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen) {
  // The texts, and what was made of them for the user's terminals, may change.
  h::flows::forget_db_memos();
  for (const char* name : kTexts) {
    const char* text = h::dict_value(txn->db_params, name);
    // A text that was not received keeps its stored row.
    if (!text) continue;
    bool found = false;
    std::string v;
    // Asks only whether the row exists, to choose between UPDATE and INSERT below; the value read
    // is not used.
    int rc =
        h::flows::query_value(trans, "SELECT command FROM command WHERE userid = ? AND command = ?",
                              {user_of(txn), K_sql_text(name)}, &found, &v, errbuf, errlen);
    if (K_sql_result_is_success(rc)) {
      rc = found
               ? h::flows::exec(trans,
                                "UPDATE command SET data = ? WHERE userid = ? AND command = ?",
                                {K_sql_text(text), user_of(txn), K_sql_text(name)}, errbuf, errlen)
               : h::flows::exec(trans,
                                "INSERT INTO command (userid, command, data) VALUES (?, ?, ?)",
                                {user_of(txn), K_sql_text(name), K_sql_text(text)}, errbuf, errlen);
    }
    if (!K_sql_result_is_success(rc)) {
      fail_text(errbuf, errlen, "Failed to store merchant information");
      return rc;
    }
  }
  const int rc =
      set_next_pull(trans, txn->user_id, h_gen_rand_time(kPullMin, kPullMax), errbuf, errlen);
  if (!K_sql_result_is_success(rc))
    fail_text(errbuf, errlen, "Failed to store merchant information");
  return rc;
}

// The status is handed on unchanged, so a failed store fails the pull and post_pull decides what
// follows.
K_state_machine_status_t post_store(void* arg, K_state_machine_status_t sub, uint64_t*) {
  h_txn_t* txn = T(arg);
  if (sub == K_STATE_MACHINE_DONE)
    h_logging_log(H_LOG_INFO, txn->log_id, H_LOGID_TRAN,
                  "Updated user's cached merchant information data");
  return sub;
}

// ---- "Merchant info - Load" ----

using Loader = bool (*)(h_merchinfo_t*, const char*, std::string*);
// Paired with kTexts by index: kLoaders[i] parses the text named kTexts[i]. Reordering one array
// means reordering the other.
constexpr Loader kLoaders[] = {h::merchinfo::load_getperms, h::merchinfo::load_cardparams,
                               h::merchinfo::load_termparams};

// Sets the result under txn's lock: the job runs without it.
void job_result(h_txn_t* txn, int code, const std::string& text) {
  std::lock_guard g(txn->lock);
  // The text goes through "%s" because it can hold parts of stored data, where a percent sign must
  // not act as a format.
  h_txn_set_result(txn, code, "%s", text.c_str());
}

// A new record from the three stored texts. A bad or missing text fails the load and expires
// the cache, so that the next request pulls again; that expiry is committed with the failure.
int load_merchinfo(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen) {
  // Taken before the first read and passed to put_read with the record, so that texts forgotten
  // while this job was reading can be told from current ones.
  const uint64_t since = h::flows::memo_generation();
  // Owned by this function until it is handed to txn at the end, so each early return has to
  // destroy it.
  h_merchinfo_t* m = h_merchinfo_create();
  bool ok = true;
  for (size_t i = 0; ok && i < 3; ++i) {
    const char* name = kTexts[i];
    K_sql_stmt_t* st = nullptr;
    int rc = K_sql_stmt_create(trans, "SELECT data FROM command WHERE userid = ? AND command = ?",
                               &st, errbuf, errlen);
    if (K_sql_result_is_success(rc)) rc = K_sql_stmt_bind(st, 0, user_of(txn));
    if (K_sql_result_is_success(rc)) rc = K_sql_stmt_bind(st, 1, K_sql_text(name));
    if (!K_sql_result_is_success(rc)) {
      K_sql_stmt_destroy(st);
      job_result(txn, H_ERRCODE_DBFAILURE, std::string("Failed to get data for ") + name);
      fail_text(errbuf, errlen, "Failed to read merchant information");
      h_merchinfo_destroy(m);
      return rc;
    }
    rc = K_sql_stmt_fetch(st, errbuf, errlen);
    std::string text;
    if (rc == K_SQL_SUCCESS) {
      // Copied out because the statement is destroyed before the text is parsed. A NULL column
      // leaves the text empty and is refused below like a missing row.
      if (const char* v = K_sql_stmt_get_text(st, 0, nullptr)) text = v;
    }
    K_sql_stmt_destroy(st);
    // Busy goes back to the caller before any result has been set on the transaction.
    if (rc == K_SQL_BUSY) {
      h_merchinfo_destroy(m);
      return rc;
    }
    std::string err;
    // K_SQL_NOROWS is let through here and caught by the empty test below. Read errors and empty
    // texts answer TRY_AGAIN, while a text its loader refuses answers FAILURE.
    if (rc != K_SQL_SUCCESS && rc != K_SQL_NOROWS) {
      err = std::string("Failed to read data for ") + name;
      job_result(txn, H_ERRCODE_TRY_AGAIN, err);
      ok = false;
    } else if (text.empty()) {
      job_result(txn, H_ERRCODE_TRY_AGAIN, std::string("Invalid ") + name + " data: empty");
      ok = false;
    } else if (!kLoaders[i](m, text.c_str(), &err)) {
      job_result(txn, H_ERRCODE_FAILURE, err);
      ok = false;
    }
    if (!ok) fail_text(errbuf, errlen, "Failed to read merchant information");
  }
  m->loaded = ok;
  // The memo gets a copy of its own, since m passes to the transaction, which later destroys or
  // replaces it.
  if (ok)
    records_memo().put_read(h::flows::user_key(txn->user_id),
                            Record(h_merchinfo_copy(m), h_merchinfo_destroy), since);
  if (!ok) {
    records_memo().erase(h::flows::user_key(txn->user_id));
    K_hash_dict_insert(txn->db_result.get(), "load_failed", "true");
    // The null buffer keeps the load's error text as it is. Only a busy database stops the job
    // here; with another failure the load still reports its own error.
    const int rc = set_next_pull(trans, txn->user_id, 1, nullptr, 0);
    if (rc == K_SQL_BUSY) {
      h_merchinfo_destroy(m);
      return rc;
    }
  }
  {
    // The swap needs the lock because the job runs without it. A failed load replaces the old
    // record too: the new one holds what was parsed before the refusal, with `loaded` false.
    std::lock_guard g(txn->lock);
    h_merchinfo_destroy(txn->merchinfo);
    txn->merchinfo = m;
  }
  // Success even when the load failed, since an error here would not let the expiry be committed.
  // The failure travels in db_result as "load_failed", which post_load_merchinfo turns into an
  // error.
  return K_SQL_SUCCESS;
}

// A record loaded less than a minute ago is copied here, without the job.
bool pre_load_merchinfo(void* arg, K_state_machine_status_t* status, uint64_t*) {
  h_txn_t* txn = T(arg);
  Record kept;
  if (records_memo().get(h::flows::user_key(txn->user_id), &kept)) {
    h_merchinfo_destroy(txn->merchinfo);  // the runner holds txn's lock
    // A copy, because the transaction owns its record and will destroy it, while the kept one is
    // shared.
    txn->merchinfo = h_merchinfo_copy(kept.get());
    *status = K_STATE_MACHINE_DONE;
    return false;
  }
  txn->db_trans_fn = load_merchinfo;
  return true;
}

K_state_machine_status_t post_load_merchinfo(void* arg, K_state_machine_status_t sub, uint64_t*) {
  if (sub != K_STATE_MACHINE_DONE) return sub;
  return h::dict_value(T(arg)->db_result, "load_failed") ? K_STATE_MACHINE_ERROR
                                                         : K_STATE_MACHINE_DONE;
}

// ---- "Expire merchant information" ----

// The user and, for a user name, every sub-user ("name:...") on this server and profile.
int collect_users(K_sql_trans_t* trans, h_txn_t* txn, std::vector<int64_t>* ids, char* errbuf,
                  size_t errlen) {
  // The query below can return this id a second time. That does no harm, as expire's UPDATE and
  // DELETE give the same outcome when repeated.
  ids->push_back(h_user_id_to_db(txn->user_id));
  // API keys have no sub-users here: their query matches one exact username with auth_type 1 and
  // takes no LIKE pattern.
  const bool apikey = txn->apikey_auth != 0;
  const std::string name = h_txn_credential(txn, apikey ? h::key::kApiKeyId : h::key::kUsername);
  if (name.empty()) {
    fail_text(errbuf, errlen, "Failed expire cached user data");
    return K_SQL_FAILURE;
  }
  // The queries turn a NULL profile_id into an empty text, so a user without a profile is matched
  // by an empty credential.
  const std::string profile = h_txn_credential(txn, h::key::kProfileId);
  // The sub-users: the part before the first ':' as a literal prefix, then ':'.
  char* escaped = K_sql_like_escape(name.substr(0, name.find(':')).c_str());
  const std::string like = std::string(escaped ? escaped : "") + ":%";
  free(escaped);
  K_sql_stmt_t* st = nullptr;
  int rc = K_sql_stmt_create(
      trans,
      apikey ? "SELECT id FROM \"user\" WHERE kelvaraid = ? AND COALESCE(profile_id, '') = ? "
               "AND auth_type = 1 AND username = ?"
             : "SELECT id FROM \"user\" WHERE kelvaraid = ? AND COALESCE(profile_id, '') = ? "
               "AND auth_type = 0 AND (username = ? OR username LIKE ? ESCAPE '\\')",
      &st, errbuf, errlen);
  if (K_sql_result_is_success(rc)) rc = K_sql_stmt_bind(st, 0, server_id());
  if (K_sql_result_is_success(rc)) rc = K_sql_stmt_bind(st, 1, K_sql_text(profile.c_str()));
  if (K_sql_result_is_success(rc)) rc = K_sql_stmt_bind(st, 2, K_sql_text(name.c_str()));
  // Only the user name query has a fourth placeholder.
  if (K_sql_result_is_success(rc) && !apikey) rc = K_sql_stmt_bind(st, 3, K_sql_text(like.c_str()));
  // Fetches until a call is no longer a success. K_SQL_NOROWS is the normal end and becomes
  // success below; a failed create or bind skips the loop.
  while (K_sql_result_is_success(rc)) {
    rc = K_sql_stmt_fetch(st, errbuf, errlen);
    int64_t id = 0;
    if (rc == K_SQL_SUCCESS && K_sql_stmt_get_int64(st, 0, &id)) ids->push_back(id);
  }
  K_sql_stmt_destroy(st);
  return rc == K_SQL_NOROWS ? K_SQL_SUCCESS : rc;
}

// Makes the collected users due and drops their load ids; the rows in `command` stay. Both loops
// stop at the first failure, and its code is returned.
int expire(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen) {
  std::vector<int64_t> ids;
  int rc = collect_users(trans, txn, &ids, errbuf, errlen);
  for (size_t i = 0; K_sql_result_is_success(rc) && i < ids.size(); ++i)
    rc =
        h::flows::exec(trans, "UPDATE \"user\" SET next_pull_ts = 1 WHERE id = ? AND kelvaraid = ?",
                       {K_sql_int64(ids[i]), server_id()}, errbuf, errlen);
  for (size_t i = 0; K_sql_result_is_success(rc) && i < ids.size(); ++i)
    rc = h::flows::exec(trans, "DELETE FROM loadid_info WHERE userid = ?", {K_sql_int64(ids[i])},
                        errbuf, errlen);
  if (!K_sql_result_is_success(rc)) fail_text(errbuf, errlen, "Failed expire cached user data");
  // The UPDATE above bypasses set_next_pull, so remembered pull times would still count as fresh
  // without this.
  h::flows::forget_db_memos();  // the users' pull times and texts, and their load ids
  return rc;
}

// A state of its own after the job's step, so the result is set under the transaction's lock and
// not from the SQL thread.
K_state_machine_status_t state_expired(void* arg, uint64_t*) {
  h_txn_set_result(T(arg), H_ERRCODE_SUCCESS, "Cached data expired");
  return K_STATE_MACHINE_DONE;
}

}  // namespace

// Gathers all three texts before storing any, so a request that fails halfway leaves the stored
// texts and the pull time untouched.
K_state_machine_t* h_create_state_machine_merchinfo_pull() {
  K_state_machine_t* m = K_state_machine_create(0, "Merchant info - Pull", H_SM_FLAGS);
  struct Step {
    const char* request;
    K_state_machine_state_cb build;
    const char* process;
    K_state_machine_state_cb keep;
  };
  const Step steps[] = {
      {"Requesting user permissions", state_req_perms, "Processing user permissions",
       state_keep_perms},
      {"Requesting card parameters", state_req_cardparams, "Processing card parameters",
       state_keep_cardparams},
      {"Requesting terminal parameters", state_req_termparams, "Processing terminal parameters",
       state_keep_termparams},
  };
  // Each row takes three ids: build, send, keep. The rows fill 1-3, 4-6 and 7-9, and the store
  // gets 10. The build state must come right before the send, which uses the kel_req it made.
  uint64_t id = 1;
  for (const Step& s : steps) {
    K_state_machine_insert_state(m, id++, 0, s.request, s.build, nullptr, 0);
    h_flow_insert_kelvara_step(m, id++, 0, "Sending request to the Payment Server", nullptr,
                               nullptr);
    K_state_machine_insert_state(m, id++, 0, s.process, s.keep, nullptr, 0);
  }
  h::flows::insert_db_step(m, id, "Saving merchant information",
                           h::flows::trans_job<store_merchinfo>, post_store);
  return m;
}

K_state_machine_t* h_create_state_machine_merchinfo_load() {
  K_state_machine_t* m = K_state_machine_create(0, "Merchant info - Load", H_SM_FLAGS);
  h::flows::insert_db_step(m, 1, "Loading merchant information", pre_load_merchinfo,
                           post_load_merchinfo);
  return m;
}

// Start picks check or pull, check skips to load when the user is fresh, and pull goes on to load.
// The ids come from the enum because the callbacks jump by them.
K_state_machine_t* h_create_state_machine_merchinfo() {
  K_state_machine_t* m = K_state_machine_create(0, "Merchant info", H_SM_FLAGS);
  K_state_machine_insert_state(m, kStart, 0, "Requesting merchant information", state_start,
                               nullptr, 0);
  h::flows::insert_db_step(m, kCheck, "Checking merchant information status", pre_check,
                           post_check);
  K_state_machine_t* pull = h_create_state_machine_merchinfo_pull();
  K_state_machine_insert_sub_state_machine(m, kPull, 0,
                                           "Requesting merchant information from the Payment "
                                           "Server",
                                           pull, nullptr, post_pull, nullptr, 0);
  // The local handle is given up once the machine has been inserted; the same holds for `load`
  // below.
  K_state_machine_destroy(pull);
  K_state_machine_t* load = h_create_state_machine_merchinfo_load();
  K_state_machine_insert_sub_state_machine(m, kLoad, 0, "Loading merchant information", load,
                                           nullptr, post_load, nullptr, 0);
  K_state_machine_destroy(load);
  return m;
}

// The password check is placed ahead of the expiry job, and the success result comes last, from
// the state after the job.
K_state_machine_t* h_create_state_machine_expire_merch_info() {
  K_state_machine_t* m = K_state_machine_create(0, "Expire merchant information", H_SM_FLAGS);
  K_state_machine_t* pwd = h_create_state_machine_chkpwd_online();
  if (pwd) {
    K_state_machine_insert_sub_state_machine(m, 1, 0, "Checking password", pwd, nullptr, nullptr,
                                             nullptr, 0);
    K_state_machine_destroy(pwd);
  }
  h::flows::insert_db_step(m, 2, "Expiring data", h::flows::trans_job<expire>, nullptr);
  K_state_machine_insert_state(m, 3, 0, "Expiring data", state_expired, nullptr, 0);
  return m;
}
