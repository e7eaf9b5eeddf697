// The stored-transaction upload machine, the stored connection's callback and the decision on
// each reply.

#include "flows/upload.h"

#include <openssl/crypto.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

#include "core/config/settings.h"
#include "core/keys/pwd_keystore.h"
#include "core/log/logging.h"
#include "core/runner/machines.h"
#include "core/store/store.h"
#include "flows/kelvara.h"
#include "flows/kelvara_internal.h"
#include "kbase/thread.h"

namespace {

using h::kelvara::link;

// The job is handed between the state machine, the SQL pool and the connection's callback as a
// bare void pointer; each of them gets it back through this cast, so nothing else may be
// registered as the argument.
h_uptxn_t* J(void* arg) { return static_cast<h_uptxn_t*>(arg); }

constexpr uint32_t kStatus = 22;
// Upper bound on attempts for one database step. The step function can therefore run more than
// once for one start_db and must not leave half-done changes in the job.
constexpr int kTransAttempts = 5;
// Compared with the job's auth_type; it selects the "auth_apikey_secret" pair instead of
// "password" in the request, and the wording of the log lines.
constexpr int32_t kAuthApiKey = 1;
constexpr int32_t kTypeStandin = 1;
constexpr int32_t kTypeQueued = 4;
// Used when the setting is absent. A configured 0 means no limit, see decide().
constexpr int64_t kDefaultMaxProcRetry = 20;

// Outcome classes of an exchange.
constexpr int32_t kOutcomeKvs = 1;
// A raw or CSV reply: the server answered, but there are no pairs to judge, so the job's response
// stays empty.
constexpr int32_t kOutcomeText = 2;
// No answer at all, either because the request was not sent or because the connection reported an
// error or timeout. It ends the whole run in state_next_tran. A kel_class of 0 means that the
// outcome is still pending.
constexpr int32_t kOutcomeNone = 5;

// A state that returns NEXT without setting next_id goes on to the next higher number, so these
// values carry the order: kDecideWait (9) leads to kUnlock (10). kKeepWait is reached by a jump
// from state_decide and picks its own successor. Renumbering changes the path.
enum : uint64_t {
  kCheck = 1,
  kCheckWait = 2,
  kPull = 4,
  kPullWait = 5,
  kSend = 6,
  kAwait = 7,
  kDecide = 8,
  kDecideWait = 9,
  kUnlock = 10,
  kUnlockWait = 11,
  kNextTran = 12,
  kKeepWait = 13,
};

using DbFn = int (*)(K_sql_trans_t*, h_uptxn_t*, char*, size_t);

// A null on either side compares unequal, so a pair absent from the reply matches none of the
// codes in decide().
bool iequals(const char* a, const char* b) { return a && b && strcasecmp(a, b) == 0; }
bool starts_with_ci(const char* s, const char* prefix) {
  return s && strncasecmp(s, prefix, strlen(prefix)) == 0;
}

// The pointer belongs to the job's id_text and is good while that entry stays. An unknown user
// gives an empty string, so the result can go straight to a log format.
const char* user_name(const h_uptxn_t* job) {
  auto it = job->id_text.find(job->user_id);
  return it == job->id_text.end() ? "" : it->second.c_str();
}

// The user of the transaction in hand leaves the eligible list for the rest of the run.
void drop_user(h_uptxn_t* job) { std::erase(job->ids, job->user_id); }

void drop_user_retry_later(h_uptxn_t* job) {
  // Only the id leaves the list; user_id and id_text are untouched, so user_name below still finds
  // the name.
  drop_user(job);
  h_logging_log(H_LOG_INFO, job->log_id, H_LOGID_TRAN,
                "Stored transaction upload excluding user '%s': upload failed: H%lld: will retry "
                "later",
                user_name(job), static_cast<long long>(job->h_ttid));
}

// ---- The database step ----

// Bits of the job's item_flags.
constexpr uint32_t kItemKept = 0x1;      // the reply is kept: the stored copy is gone
constexpr uint32_t kItemPullNext = 0x2;  // the next transaction is pulled with the kept reply

// One run of the job's database step. A reply kept with the next pull fills `next` in each
// attempt; the job takes it over once committed, so that an attempt run again after a busy
// database starts from the job as it was.
struct DbRun {
  // Borrowed: the job outlives the run because the machine waits in wait_db until db_running is
  // cleared.
  h_uptxn_t* job;
  std::unique_ptr<h_uptxn_t> next;
};

int trans_job(K_sql_trans_t* trans, void* arg, char* errbuf, size_t errlen) {
  auto* run = static_cast<DbRun*>(arg);
  h_uptxn_t* job = run->job;
  // Without the pull flag the step is the function given to start_db. With it, db_fn is passed
  // over and the combined store-and-pull runs instead.
  if (!(job->item_flags & kItemPullNext)) return job->db_fn(trans, job, errbuf, errlen);
  // Made anew for each attempt, so rows read by an attempt that was rolled back do not mix with
  // those of the next one.
  run->next = std::make_unique<h_uptxn_t>();
  return h::upload::db_store_resp_pull(trans, job, run->next.get(), errbuf, errlen);
}

// The pulled transaction becomes the one in hand, its reply still to come.
void take_pulled(h_uptxn_t* job, h_uptxn_t* next) {
  // The reset comes first, since it would wipe the fields copied below. The eligible users and
  // their names are not copied from `next`: they belong to the run, not to one transaction.
  // state_await needs kel_class back at 0 for the new exchange.
  h_uptxn_reset(job);
  job->h_ttid = next->h_ttid;
  job->user_id = next->user_id;
  job->auth_type = next->auth_type;
  job->stored_type = next->stored_type;
  job->stored_ts = next->stored_ts;
  job->proc_retry_cnt = next->proc_retry_cnt;
  job->proc = std::move(next->proc);
  job->request = std::move(next->request);
  job->done_ids = std::move(next->done_ids);
}

// On the SQL pool. A job that ends the run (K_SQL_FAILURE without a text) has logged why.
void db_query_runner(h_uptxn_t* job) {
  char err[256] = "";
  K_sql_connpool_t* pool = db_conn_pool();
  DbRun run{job, nullptr};
  // Without a pool the step counts as a connection failure and takes the same path as a failed
  // transaction, so the waiting machine is still woken.
  const int code = pool
                       ? K_sql_trans_process(pool, trans_job, &run, kTransAttempts, err, sizeof err)
                       : K_SQL_CONNFAIL;
  const bool failed = !K_sql_result_is_success(code);
  if (failed && (*err || code != K_SQL_FAILURE))
    h_logging_log(H_LOG_ERROR, job->log_id, H_LOGID_TRAN, "%s",
                  *err ? err : K_sql_result_to_str(code));
  // The lock is held through the queueing below. A machine woken at once blocks in wait_db until
  // the result is complete, and cannot move on while this thread still writes to the job.
  std::lock_guard g(job->handover);
  // A failed step leaves the job on its old transaction, with its reply intact.
  if (!failed && run.next) take_pulled(job, run.next.get());
  job->db_failed = failed;
  job->db_fn = nullptr;
  job->db_running = false;
  h_logging_log(H_LOG_SM_RUNNER, job->log_id, H_LOGID_TRAN, "%s enque stored send sm", __func__);
  h_uptxn_queue_sm_runner(job);
}

void pool_job(void* arg) { db_query_runner(J(arg)); }

// Starts one database step and returns; the state that follows must be one that calls wait_db. An
// ERROR means that no pool job exists and nothing will wake the machine later.
K_state_machine_status_t start_db(h_uptxn_t* job, DbFn fn) {
  job->db_fn = fn;
  job->db_failed = false;
  {
    // Set before the job is added: the pool may finish it before K_threadpool_add returns, and a
    // later write of true would leave the machine waiting for good.
    std::lock_guard g(job->handover);
    job->db_running = true;
  }
  K_threadpool_t* pool = db_thread_pool();
  if (pool && K_threadpool_add(pool, pool_job, job, nullptr)) return K_STATE_MACHINE_NEXT;
  // The store is closed or shutting down: the job never runs.
  std::lock_guard g(job->handover);
  job->db_running = false;
  job->db_fn = nullptr;
  h_logging_log(H_LOG_ERROR, job->log_id, H_LOGID_TRAN, "DB Failure: Bad connection");
  return K_STATE_MACHINE_ERROR;
}

K_state_machine_status_t wait_db(h_uptxn_t* job) {
  std::lock_guard g(job->handover);
  // db_query_runner queues the machine again once it has cleared db_running, so waiting needs no
  // timer. Being run early is harmless: the state just waits again.
  if (job->db_running) return K_STATE_MACHINE_WAIT;
  return job->db_failed ? K_STATE_MACHINE_ERROR : K_STATE_MACHINE_NEXT;
}

K_state_machine_status_t state_db_wait(void* arg, uint64_t*) { return wait_db(J(arg)); }

// ---- The states ----

K_state_machine_status_t state_check(void* arg, uint64_t*) {
  return start_db(J(arg), h::upload::db_get_eligible);
}

K_state_machine_status_t state_pull(void* arg, uint64_t*) {
  h_uptxn_t* job = J(arg);
  h_uptxn_reset(job);
  // Users are dropped during the run as their uploads fail, so an empty list here may mean none
  // were eligible at the start or none are left. Either way the run ends normally.
  if (job->ids.empty()) {
    h_logging_log(H_LOG_INFO, job->log_id, H_LOGID_TRAN,
                  "Stored transaction has no eligible users");
    return K_STATE_MACHINE_DONE;
  }
  return start_db(job, h::upload::db_pull_tran);
}

// The request as sent: the stored pairs, the timeout, the user's cached password and the
// stored type's flags. NULL when the password is no longer cached.
K_hash_dict_t* upload_request(const h_uptxn_t* job) {
  char* password = pwd_keystore_get_pwd(job->user_id);
  if (!password) return nullptr;
  // A copy, so that the password and the flags added here stay out of the job's stored request.
  K_hash_dict_t* d = K_hash_dict_duplicate(job->request.get());
  K_hash_dict_insert(d, "timeout", "30");
  K_hash_dict_insert(d, job->auth_type == kAuthApiKey ? "auth_apikey_secret" : "password",
                     password);
  // The plain password is wiped before its memory is released; free alone would leave it readable
  // on the heap. The request still holds the value until state_send lets it go.
  OPENSSL_cleanse(password, strlen(password));
  free(password);
  if (job->stored_type == kTypeStandin) K_hash_dict_insert(d, "standin", "yes");
  if (job->stored_type == kTypeQueued) {
    K_hash_dict_insert(d, "queued", "yes");
    K_hash_dict_insert(d, "carddenylist_decline", "yes");
  }
  return d;
}

// A request that never left: the run stops as for a server out of reach, the transaction
// unlocked at once.
K_state_machine_status_t not_sent(h_uptxn_t* job, const char* why, uint64_t* next_id) {
  h_logging_log(H_LOG_ERROR, job->log_id, H_LOGID_TRAN, "Payment Server trans error: %s", why);
  job->kel_class = kOutcomeNone;
  *next_id = kUnlock;
  return K_STATE_MACHINE_NEXT;
}

K_state_machine_status_t state_send(void* arg, uint64_t* next_id) {
  h_uptxn_t* job = J(arg);
  // Both early exits below leave kel_class at 0, so after the unlock state_next_tran pulls again
  // for the remaining users. The not_sent exits set kOutcomeNone and end the run instead.
  const bool apikey = job->auth_type == kAuthApiKey;
  // A transaction that was not sent gives its lock back at once.
  if (iequals(job->proc.c_str(), "spdh") &&
      h_txn_isfinancial_running_user(user_name(job), apikey ? 1 : 0)) {
    h_logging_log(H_LOG_INFO, job->log_id, H_LOGID_TRAN,
                  "Stored transaction upload excluding %s '%s': Financial transactions processing",
                  apikey ? "API key ID" : "user", user_name(job));
    drop_user(job);
    *next_id = kUnlock;
    return K_STATE_MACHINE_NEXT;
  }
  h::Dict req(upload_request(job));
  if (!req) {
    h_logging_log(H_LOG_INFO, job->log_id, H_LOGID_TRAN,
                  apikey ? "Stored transaction upload excluding API key IDs without secret: %s"
                         : "Stored transaction upload excluding users without password: %s",
                  user_name(job));
    drop_user(job);
    *next_id = kUnlock;
    return K_STATE_MACHINE_NEXT;
  }

  LK_trans_t* trans = nullptr;
  bool connected = false;
  {
    h::kelvara::Link& l = link();
    // Guards the shared connection pointer: it is created on first use and kept for later uploads.
    // The transaction is made and the connection status read under the same lock, so both refer to
    // the same connection.
    std::lock_guard lk(l.stored_conn_mutex);
    if (!l.stored_conn) {
      char msg[512] = "";
      l.stored_conn = comm_kelvara_setup_conn(h::upload::trans_callback, true, msg, sizeof msg);
      if (!l.stored_conn) return not_sent(job, msg, next_id);
    }
    trans = LK_trans_new(l.stored_conn);
    connected = LK_conn_status(l.stored_conn) == LK_CONN_CONNECTED;
  }
  if (!trans) return not_sent(job, "Failed to create the Payment Server transaction", next_id);
  // Must precede the send: trans_callback finds the job through this pointer and treats a
  // transaction without one as a connection event.
  LK_trans_set_userdata(trans, job);
  size_t pos = 0;
  const char *key = nullptr, *value = nullptr;
  while (K_hash_dict_next(req.get(), &pos, &key, &value)) LK_trans_set_param(trans, key, value);
  const bool standin = h_settings_get_bool(H_SETTINGS_STANDIN_ENABLED, false);
  LK_trans_set_timeout(trans, h::kelvara::library_timeout(K_hash_dict_get(req.get(), "action"),
                                                          "30", connected, standin));
  h_logging_log(H_LOG_INFO, job->log_id, H_LOGID_TRAN,
                "Stored transaction uploading transaction: H%lld",
                static_cast<long long>(job->h_ttid));
  h_logging_log_kvs(H_LOG_KEL_DETAIL, job->log_id, H_LOGID_TRAN, req.get(), H_LOGGING_KVS_REQUEST);
  // After a successful send the callback owns the transaction and deletes it. The reply may arrive
  // before this state returns, so neither it nor the job is touched afterwards. A refused send
  // leaves the deletion to this code.
  if (!LK_trans_send(trans)) {
    LK_trans_delete(trans);
    return not_sent(job, "Failed to send stored transaction to the Payment Server", next_id);
  }
  return K_STATE_MACHINE_NEXT;
}

K_state_machine_status_t state_await(void* arg, uint64_t*) {
  h_uptxn_t* job = J(arg);
  std::lock_guard g(job->handover);
  // A reply that came before this state ran is already recorded in kel_class, so the state passes
  // straight through.
  return job->kel_class == 0 ? K_STATE_MACHINE_WAIT : K_STATE_MACHINE_NEXT;
}

// What the reply says of the transaction: kept (its reply stored, its copy deleted), counted as
// a processor retry, or left stored for a later run.
enum class Verdict { kKeep, kRetryCount, kLeave };

// Weighs the codes in a fixed order: DUPL first, then vorex_code sets `acceptable` and `soft`,
// then phard_code can overrule both. Besides the verdict it may drop the user from the run and
// forget a cached password.
Verdict decide(h_uptxn_t* job) {
  if (job->kel_class == kOutcomeNone) {
    drop_user_retry_later(job);
    return Verdict::kLeave;
  }
  const char* code = h::dict_value(job->response, "code");
  const char* vorex = h::dict_value(job->response, "vorex_code");
  const char* phard = h::dict_value(job->response, "phard_code");
  if (iequals(code, "DUPL")) return Verdict::kKeep;

  const bool server_retry = iequals(code, "TIMEOUT") || iequals(code, "RETRY");
  bool acceptable = false;
  bool soft = false;
  if (iequals(vorex, "INT_SUCCESS")) {
    acceptable = true;
    // Success alone is not enough to keep the reply. With code RETRY, vorex_code INT_SUCCESS and
    // no phard_code, `soft` is tested before `acceptable`, so the transaction stays stored and its
    // user is dropped for this run.
    soft = server_retry;
  } else {
    bool auth_failed = false;
    if (iequals(vorex, "AUTHFAILED") ||
        (starts_with_ci(vorex, "ACCT_") && !iequals(vorex, "ACCT_INVALIDTRANS") &&
         !iequals(vorex, "ACCT_TRANSNOTALLOWED"))) {
      // A rejected password is forgotten, so upload_request returns null for this user until a
      // password is cached again. The two ACCT_ codes excluded above concern the transaction and
      // leave the password alone.
      pwd_keystore_remove(job->user_id);
      auth_failed = true;
    }
    if ((starts_with_ci(vorex, "DATA_") && !iequals(vorex, "DATA_AMOUNT")) ||
        iequals(vorex, "FRAUDAUTODENY") || iequals(vorex, "SNF")) {
      // These refusals count as final answers: sending the same data again would not help, so the
      // reply is kept like a success unless phard_code says otherwise.
      acceptable = true;
    } else {
      h_logging_log(H_LOG_WARN, job->log_id, H_LOGID_TRAN,
                    "Stored transaction upload failed: user '%s' for H%lld: Payment Server "
                    "vorex_code '%s' - manual intervention required",
                    user_name(job), static_cast<long long>(job->h_ttid), vorex ? vorex : "");
      soft = server_retry || auth_failed;
    }
  }

  // Tested before `acceptable`, so even an INT_SUCCESS reply leaves the transaction stored when
  // the processor gave no usable answer.
  if (iequals(phard, "NOREPLY") || iequals(phard, "SYSTEM_ERROR")) {
    drop_user_retry_later(job);
    return Verdict::kLeave;
  }
  if (iequals(phard, "RETRY")) {
    const int64_t max = h_settings_get_int(H_SETTINGS_STANDIN_MAX_PROC_RETRY, kDefaultMaxProcRetry);
    // With a limit of 20, a count of 19 is retried and becomes 20; at 20 the test fails and
    // control falls to the last lines. There an acceptable reply is kept, which ends the retries,
    // and any other leaves the transaction stored.
    if (max == 0 || job->proc_retry_cnt < max) {
      drop_user_retry_later(job);
      return Verdict::kRetryCount;
    }
    h_logging_log(H_LOG_INFO, job->log_id, H_LOGID_TRAN,
                  "Stored transaction upload exeedes maximum allowed processor retries: H%lld: "
                  "will not retry",
                  static_cast<long long>(job->h_ttid));
  } else if (soft) {
    drop_user_retry_later(job);
    return Verdict::kLeave;
  }
  if (acceptable) return Verdict::kKeep;
  h_logging_log(H_LOG_INFO, job->log_id, H_LOGID_TRAN,
                "Stored transaction upload failed: H%lld: will retry later",
                static_cast<long long>(job->h_ttid));
  return Verdict::kLeave;
}

K_state_machine_status_t state_decide(void* arg, uint64_t* next_id) {
  h_uptxn_t* job = J(arg);
  switch (decide(job)) {
    case Verdict::kKeep: {
      // Points into the job's response, so it is good only until start_db: the database step may
      // reset the job on another thread.
      const char* ttid = h::dict_value(job->response, "ttid");
      h_logging_log(H_LOG_INFO, job->log_id, H_LOGID_TRAN,
                    "Stored transaction upload h_ttid (H%lld) mapped to ttid (%s)",
                    static_cast<long long>(job->h_ttid), ttid && *ttid ? ttid : "N/A");
      // One commit keeps this reply and locks the next transaction.
      job->item_flags |= kItemKept | kItemPullNext;
      *next_id = kKeepWait;
      // Because kItemPullNext is set, trans_job runs db_store_resp_pull rather than the function
      // named here. next_id is chosen beforehand, as the job belongs to the pool once this call
      // succeeds.
      return start_db(job, h::upload::db_store_resp);
    }
    case Verdict::kRetryCount:
      // next_id is left alone, so the machine passes through kDecideWait to kUnlock; the count is
      // stored before the lock is given back.
      return start_db(job, h::upload::db_inc_proc_retry_cnt);
    case Verdict::kLeave:
      break;
  }
  *next_id = kUnlock;
  return K_STATE_MACHINE_NEXT;
}

// A kept transaction was deleted with its lock: the unlock would change nothing. The next one,
// pulled in the same SQL transaction, is sent; with none left the run ends as a pull that
// found none ends it.
K_state_machine_status_t state_keep_wait(void* arg, uint64_t* next_id) {
  h_uptxn_t* job = J(arg);
  const K_state_machine_status_t st = wait_db(job);
  if (st != K_STATE_MACHINE_NEXT) return st;
  // take_pulled copied a zero h_ttid, meaning that the combined step found no further transaction.
  // The kept reply is already committed by then.
  if (job->h_ttid == 0) return K_STATE_MACHINE_ERROR;
  *next_id = kSend;
  return K_STATE_MACHINE_NEXT;
}

K_state_machine_status_t state_unlock(void* arg, uint64_t*) {
  return start_db(J(arg), h::upload::db_unlock_tran);
}

K_state_machine_status_t state_next_tran(void* arg, uint64_t* next_id) {
  // With the server out of reach, trying the other users would fail the same way. This is tested
  // after the unlock, so the transaction in hand is not left locked.
  if (J(arg)->kel_class == kOutcomeNone) return K_STATE_MACHINE_ERROR;
  *next_id = kPull;
  return K_STATE_MACHINE_NEXT;
}

}  // namespace

namespace h::upload {

// Turns an event of the stored connection into the job's outcome and wakes the machine. An event
// without a job is logged as a link event and changes no upload.
void trans_callback(LK_conn_t* conn, void*, int event, LK_trans_t* trans) {
  h_uptxn_t* job = trans ? static_cast<h_uptxn_t*>(LK_trans_get_userdata(trans)) : nullptr;
  if (!job) {
    h::kelvara::log_link_event("Payment Server (Stored Conn)", link().stored_conn_io.load(), conn,
                               event);
    LK_trans_delete(trans);
    return;
  }
  int32_t outcome = 0;
  h::Dict reply;
  switch (event) {
    case LK_EVENT_RESPONSE: {
      const int type = LK_trans_response_type(trans);
      outcome = type == LK_RESPONSE_RAW || type == LK_RESPONSE_CSV ? kOutcomeText : kOutcomeKvs;
      const K_hash_dict_t* resp = outcome == kOutcomeKvs ? LK_trans_response(trans) : nullptr;
      // Duplicated because the pairs belong to the transaction, which is deleted below before the
      // job takes the reply.
      if (resp && K_hash_dict_count(resp) > 0) reply.reset(K_hash_dict_duplicate(resp));
      break;
    }
    case LK_EVENT_TRANS_ERROR:
    case LK_EVENT_CONNECT_ERROR:
    case LK_EVENT_TIMEOUT: {
      char err[512] = "";
      LK_trans_errormsg(trans, err, sizeof err);
      h_logging_log(H_LOG_ERROR, job->log_id, H_LOGID_TRAN, "Payment Server trans error: %s",
                    *err ? err : "Transaction timeout");
      outcome = kOutcomeNone;
      break;
    }
    default:
      return;  // a connection event never carries a request
  }
  if (reply)
    h_logging_log_kvs(H_LOG_KEL_DETAIL, job->log_id, H_LOGID_TRAN, reply.get(),
                      H_LOGGING_KVS_REPLY);
  LK_trans_delete(trans);
  // The response and kel_class are published together: state_await takes the same lock, so once it
  // sees a nonzero class the reply is in place for decide().
  std::lock_guard g(job->handover);
  job->response = std::move(reply);
  job->kel_class = outcome;
  h_logging_log(H_LOG_SM_RUNNER, job->log_id, H_LOGID_TRAN, "%s enque stored send sm",
                "trans_callback");
  h_uptxn_queue_sm_runner(job);
}

}  // namespace h::upload

K_state_machine_t* h_create_state_machine_store_tran_send() {
  K_state_machine_t* m = K_state_machine_create(kStatus, "Send stored transactions", H_SM_FLAGS);
  struct State {
    uint64_t id;
    const char* descr;
    K_state_machine_state_cb fn;
  };
  static constexpr const char* kChecking = "Checking for stored transactions";
  static constexpr const char* kSending = "Sending stored transactions";
  static constexpr const char* kUnlocking = "Unlocking stored transactions";
  const State states[] = {
      {kCheck, kChecking, state_check},
      {kCheckWait, kChecking, state_db_wait},
      {kPull, kSending, state_pull},
      {kPullWait, kSending, state_db_wait},
      {kSend, kSending, state_send},
      {kAwait, kSending, state_await},
      {kDecide, kSending, state_decide},
      {kDecideWait, kSending, state_db_wait},
      {kUnlock, kUnlocking, state_unlock},
      {kUnlockWait, kUnlocking, state_db_wait},
      {kNextTran, kUnlocking, state_next_tran},
      {kKeepWait, kSending, state_keep_wait},
  };
  // The wait states share state_db_wait, except kKeepWait, which must also check whether a next
  // transaction was pulled. A new state needs both an enum value in the right place and a row in
  // this table.
  for (const State& s : states)
    K_state_machine_insert_state(m, s.id, kStatus, s.descr, s.fn, nullptr, 0);
  return m;
}
