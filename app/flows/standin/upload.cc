// The stored-transaction upload machine, the stored connection's callback and the decision on
// each reply.

#include "flows/standin/upload.h"

#include <openssl/crypto.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/config/settings.h"
#include "core/keys/pwd_keystore.h"
#include "core/log/logging.h"
#include "core/runner/machines.h"
#include "core/store/store.h"
#include "flows/server/kelvara.h"
#include "flows/server/kelvara_internal.h"
#include "kbase/thread.h"

namespace {

using h::kelvara::link;

h_uptxn_t* J(void* arg) { return static_cast<h_uptxn_t*>(arg); }

constexpr uint32_t kStatus = 22;
// Tries of an upload's SQL job that finds the database busy: another process uploading from the
// same database contends for the same rows.
constexpr int kTransAttempts = 10;
constexpr int32_t kAuthApiKey = 1;
constexpr int32_t kTypeStandin = 1;
constexpr int32_t kTypeQueued = 4;
constexpr int64_t kDefaultMaxProcRetry = 20;

// Outcome classes of an exchange.
constexpr int32_t kOutcomeKvs = 1;
constexpr int32_t kOutcomeText = 2;
constexpr int32_t kOutcomeNone = 5;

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
  kRelease = 14,
  kReleaseWait = 15,
};

using DbFn = int (*)(K_sql_trans_t*, h_uptxn_t*, char*, size_t);

bool iequals(const char* a, const char* b) { return a && b && strcasecmp(a, b) == 0; }
bool starts_with_ci(const char* s, const char* prefix) {
  return s && strncasecmp(s, prefix, strlen(prefix)) == 0;
}

const char* user_name(const h_uptxn_t* job) {
  auto it = job->id_text.find(job->user_id);
  return it == job->id_text.end() ? "" : it->second.c_str();
}

bool eligible(const h_uptxn_t* job, uint32_t user) {
  return std::find(job->ids.begin(), job->ids.end(), user) != job->ids.end();
}

// The user of the transaction in hand leaves the eligible list for the rest of the run.
void drop_user(h_uptxn_t* job) { std::erase(job->ids, job->user_id); }

void drop_user_retry_later(h_uptxn_t* job) {
  drop_user(job);
  h_logging_log(H_LOG_INFO, job->log_id, H_LOGID_TRAN,
                "Stored transaction upload excluding user '%s': upload failed: H%lld: will retry "
                "later",
                user_name(job), static_cast<long long>(job->h_ttid));
}

// ---- The database step ----

// One database step, owned by the step itself; each attempt after a busy database starts again
// from it. It keeps a reply (`keep`), runs `fn` on the job and unlocks the job's `ahead` while
// the machine waits; or, beside a send, keeps the previous reply and pulls the next transaction
// (`pull`) from the job's lists as they were at the send, touching nothing of the job.
struct DbRun {
  h_uptxn_t* job = nullptr;
  DbFn fn = nullptr;
  std::unique_ptr<h_uptxn_t> keep;
  bool unlock_ahead = false;
  bool pull = false;
  std::vector<uint64_t> ids, done_ids;
  std::map<uint64_t, std::string> id_text;
  uint64_t log_id = 0;
  std::unique_ptr<h_uptxn_t> next;  // what the pull found (h_ttid 0: nothing)
};

// The pull beside a send: a fresh job given the run's lists, less the kept transaction (deleted
// in the same SQL transaction, it can never be pulled again), that logs nothing when nothing is
// left. Nothing found, or a failure (logged), still commits the kept reply: the machine pulls
// again once the transaction on the wire is done.
int pull_next(K_sql_trans_t* trans, DbRun* run, char* errbuf, size_t errlen) {
  run->next = std::make_unique<h_uptxn_t>();
  h_uptxn_t* next = run->next.get();
  next->log_id = run->log_id;
  next->item_flags = h::upload::kPullAhead;
  next->ids = run->ids;
  next->id_text = run->id_text;
  next->done_ids = run->done_ids;
  if (run->keep) std::erase(next->done_ids, static_cast<uint64_t>(run->keep->h_ttid));
  next->request.reset(K_hash_dict_create(16, K_HASH_DICT_REQUEST));
  const int rc = h::upload::db_pull_tran(trans, next, errbuf, errlen);
  if (rc == 0 || rc == K_SQL_BUSY) return rc;
  if (errbuf && *errbuf) {
    h_logging_log(H_LOG_ERROR, run->log_id, H_LOGID_TRAN, "%s", errbuf);
    *errbuf = '\0';
  }
  next->h_ttid = 0;
  return 0;
}

int trans_job(K_sql_trans_t* trans, void* arg, char* errbuf, size_t errlen) {
  auto* run = static_cast<DbRun*>(arg);
  int rc = 0;
  if (run->keep && (rc = h::upload::db_store_resp(trans, run->keep.get(), errbuf, errlen)))
    return rc;
  if (run->fn && (rc = run->fn(trans, run->job, errbuf, errlen))) return rc;
  if (run->unlock_ahead &&
      (rc = h::upload::db_unlock_tran(trans, run->job->ahead.get(), errbuf, errlen)))
    return rc;
  return run->pull ? pull_next(trans, run, errbuf, errlen) : 0;
}

// The numbers of the transaction in hand.
void copy_item(const h_uptxn_t* from, h_uptxn_t* to) {
  to->h_ttid = from->h_ttid;
  to->user_id = from->user_id;
  to->auth_type = from->auth_type;
  to->stored_type = from->stored_type;
  to->stored_ts = from->stored_ts;
  to->proc_retry_cnt = from->proc_retry_cnt;
}

// The pulled transaction becomes the one in hand, its reply still to come.
void take_pulled(h_uptxn_t* job, std::unique_ptr<h_uptxn_t> next) {
  h_uptxn_reset(job);
  copy_item(next.get(), job);
  job->proc = std::move(next->proc);
  job->request = std::move(next->request);
}

// The transaction in hand, its reply kept, as the step that commits the reply needs it.
std::unique_ptr<h_uptxn_t> take_kept(h_uptxn_t* job) {
  auto kept = std::make_unique<h_uptxn_t>();
  kept->log_id = job->log_id;
  copy_item(job, kept.get());
  kept->response = std::move(job->response);
  return kept;
}

// On the SQL pool. A job that ends the run (K_SQL_FAILURE without a text) has logged why.
void db_query_runner(std::unique_ptr<DbRun> run) {
  h_uptxn_t* job = run->job;
  char err[256] = "";
  K_sql_connpool_t* pool = db_conn_pool();
  const int code =
      pool ? K_sql_trans_process(pool, trans_job, run.get(), kTransAttempts, err, sizeof err)
           : K_SQL_CONNFAIL;
  const bool failed = !K_sql_result_is_success(code);
  if (failed && (*err || code != K_SQL_FAILURE))
    h_logging_log(H_LOG_ERROR, job->log_id, H_LOGID_TRAN, "%s",
                  *err ? err : K_sql_result_to_str(code));
  std::lock_guard g(job->handover);
  if (!failed && run->unlock_ahead) job->ahead.reset();
  if (!failed && run->pull) {
    job->done_ids = std::move(run->next->done_ids);
    if (run->next->h_ttid) job->ahead = std::move(run->next);
  }
  job->db_failed = failed;
  job->db_running = false;
  h_logging_log(H_LOG_SM_RUNNER, job->log_id, H_LOGID_TRAN, "%s enque stored send sm", __func__);
  h_uptxn_queue_sm_runner(job);
}

void pool_job(void* arg) { db_query_runner(std::unique_ptr<DbRun>(static_cast<DbRun*>(arg))); }

// False when the store is closed or shutting down: the step never runs.
bool start_run(h_uptxn_t* job, std::unique_ptr<DbRun> run) {
  run->job = job;
  job->db_failed = false;
  {
    std::lock_guard g(job->handover);
    job->db_running = true;
  }
  K_threadpool_t* pool = db_thread_pool();
  if (pool && K_threadpool_add(pool, pool_job, run.get(), nullptr)) {
    run.release();
    return true;
  }
  std::lock_guard g(job->handover);
  job->db_running = false;
  h_logging_log(H_LOG_ERROR, job->log_id, H_LOGID_TRAN, "DB Failure: Bad connection");
  return false;
}

K_state_machine_status_t start_db(h_uptxn_t* job, DbFn fn) {
  auto run = std::make_unique<DbRun>();
  run->fn = fn;
  return start_run(job, std::move(run)) ? K_STATE_MACHINE_NEXT : K_STATE_MACHINE_ERROR;
}

// A failed step ends the run; a transaction pulled ahead, never sent, is unlocked first.
K_state_machine_status_t wait_db(h_uptxn_t* job, uint64_t* next_id) {
  std::lock_guard g(job->handover);
  if (job->db_running) return K_STATE_MACHINE_WAIT;
  if (!job->db_failed) return K_STATE_MACHINE_NEXT;
  if (!job->ahead) return K_STATE_MACHINE_ERROR;
  *next_id = kRelease;
  return K_STATE_MACHINE_NEXT;
}

K_state_machine_status_t state_db_wait(void* arg, uint64_t* next_id) {
  return wait_db(J(arg), next_id);
}

K_state_machine_status_t state_release(void* arg, uint64_t*) {
  auto run = std::make_unique<DbRun>();
  run->unlock_ahead = true;
  return start_run(J(arg), std::move(run)) ? K_STATE_MACHINE_NEXT : K_STATE_MACHINE_ERROR;
}

// The run ends whatever the unlock met.
K_state_machine_status_t state_release_wait(void* arg, uint64_t*) {
  h_uptxn_t* job = J(arg);
  std::lock_guard g(job->handover);
  return job->db_running ? K_STATE_MACHINE_WAIT : K_STATE_MACHINE_ERROR;
}

// ---- The states ----

K_state_machine_status_t state_check(void* arg, uint64_t*) {
  return start_db(J(arg), h::upload::db_get_eligible);
}

K_state_machine_status_t state_pull(void* arg, uint64_t*) {
  h_uptxn_t* job = J(arg);
  h_uptxn_reset(job);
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
  K_hash_dict_t* d = K_hash_dict_duplicate(job->request.get());
  K_hash_dict_insert(d, "timeout", "30");
  K_hash_dict_insert(d, job->auth_type == kAuthApiKey ? "auth_apikey_secret" : "password",
                     password);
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
  if (!LK_trans_send(trans)) {
    LK_trans_delete(trans);
    return not_sent(job, "Failed to send stored transaction to the Payment Server", next_id);
  }
  // While it is on the wire: the previous reply is kept and the next transaction locked, in one
  // commit.
  auto run = std::make_unique<DbRun>();
  run->keep = std::move(job->keeping);
  run->pull = true;
  run->ids = job->ids;
  run->id_text = job->id_text;
  run->done_ids = job->done_ids;
  run->log_id = job->log_id;
  // Not started, the step counts as failed once the reply is in.
  if (!start_run(job, std::move(run))) job->db_failed = true;
  return K_STATE_MACHINE_NEXT;
}

K_state_machine_status_t state_await(void* arg, uint64_t*) {
  h_uptxn_t* job = J(arg);
  std::lock_guard g(job->handover);
  if (job->kel_class == 0 || job->db_running) return K_STATE_MACHINE_WAIT;
  return job->db_failed ? K_STATE_MACHINE_ERROR : K_STATE_MACHINE_NEXT;
}

// What the reply says of the transaction: kept (its reply stored, its copy deleted), counted as
// a processor retry, or left stored for a later run.
enum class Verdict { kKeep, kRetryCount, kLeave };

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
    soft = server_retry;
  } else {
    bool auth_failed = false;
    if (iequals(vorex, "AUTHFAILED") ||
        (starts_with_ci(vorex, "ACCT_") && !iequals(vorex, "ACCT_INVALIDTRANS") &&
         !iequals(vorex, "ACCT_TRANSNOTALLOWED"))) {
      pwd_keystore_remove(job->user_id);
      auth_failed = true;
    }
    if ((starts_with_ci(vorex, "DATA_") && !iequals(vorex, "DATA_AMOUNT")) ||
        iequals(vorex, "FRAUDAUTODENY") || iequals(vorex, "SNF")) {
      acceptable = true;
    } else {
      h_logging_log(H_LOG_WARN, job->log_id, H_LOGID_TRAN,
                    "Stored transaction upload failed: user '%s' for H%lld: Payment Server "
                    "vorex_code '%s' - manual intervention required",
                    user_name(job), static_cast<long long>(job->h_ttid), vorex ? vorex : "");
      soft = server_retry || auth_failed;
    }
  }

  if (iequals(phard, "NOREPLY") || iequals(phard, "SYSTEM_ERROR")) {
    drop_user_retry_later(job);
    return Verdict::kLeave;
  }
  if (iequals(phard, "RETRY")) {
    const int64_t max = h_settings_get_int(H_SETTINGS_STANDIN_MAX_PROC_RETRY, kDefaultMaxProcRetry);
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
      const char* ttid = h::dict_value(job->response, "ttid");
      h_logging_log(H_LOG_INFO, job->log_id, H_LOGID_TRAN,
                    "Stored transaction upload h_ttid (H%lld) mapped to ttid (%s)",
                    static_cast<long long>(job->h_ttid), ttid && *ttid ? ttid : "N/A");
      job->keeping = take_kept(job);
      // The reply is committed beside the next send, or alone when nothing is left to send.
      if (job->ahead) {
        take_pulled(job, std::move(job->ahead));
        *next_id = kSend;
        return K_STATE_MACHINE_NEXT;
      }
      auto run = std::make_unique<DbRun>();
      run->keep = std::move(job->keeping);
      *next_id = kKeepWait;
      return start_run(job, std::move(run)) ? K_STATE_MACHINE_NEXT : K_STATE_MACHINE_ERROR;
    }
    case Verdict::kRetryCount:
      return start_db(job, h::upload::db_inc_proc_retry_cnt);
    case Verdict::kLeave:
      break;
  }
  *next_id = kUnlock;
  return K_STATE_MACHINE_NEXT;
}

// A reply kept with nothing pulled ahead: the pull that ends the run looks once more.
K_state_machine_status_t state_keep_wait(void* arg, uint64_t* next_id) {
  const K_state_machine_status_t st = wait_db(J(arg), next_id);
  if (st == K_STATE_MACHINE_NEXT) *next_id = kPull;
  return st;
}

// Unlocks the transaction in hand, committing a reply still to keep with it; the transaction
// pulled ahead goes too when the run stops or its user left the run.
K_state_machine_status_t state_unlock(void* arg, uint64_t*) {
  h_uptxn_t* job = J(arg);
  auto run = std::make_unique<DbRun>();
  run->fn = h::upload::db_unlock_tran;
  run->keep = std::move(job->keeping);
  run->unlock_ahead =
      job->ahead && (job->kel_class == kOutcomeNone || !eligible(job, job->ahead->user_id));
  return start_run(job, std::move(run)) ? K_STATE_MACHINE_NEXT : K_STATE_MACHINE_ERROR;
}

K_state_machine_status_t state_next_tran(void* arg, uint64_t* next_id) {
  h_uptxn_t* job = J(arg);
  if (job->kel_class == kOutcomeNone) return K_STATE_MACHINE_ERROR;
  if (job->ahead) {
    take_pulled(job, std::move(job->ahead));
    *next_id = kSend;
    return K_STATE_MACHINE_NEXT;
  }
  *next_id = kPull;
  return K_STATE_MACHINE_NEXT;
}

}  // namespace

namespace h::upload {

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
      {kRelease, kUnlocking, state_release},
      {kReleaseWait, kUnlocking, state_release_wait},
  };
  for (const State& s : states)
    K_state_machine_insert_state(m, s.id, kStatus, s.descr, s.fn, nullptr, 0);
  return m;
}
