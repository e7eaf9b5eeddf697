// The database step pattern.

#include "core/runner/db_step.h"

#include <atomic>

#include "core/log/logging.h"
#include "core/results/results.h"
#include "core/runner/machines.h"
#include "core/runner/runner.h"
#include "flows/flow_steps.h"
#include "kbase/sql.h"
#include "kbase/thread.h"

namespace {

// Runs one database job for a state machine without blocking the thread that drives it. The start
// state checks the pools and raises db_pending; the wait state turns that into a queued job and
// pauses. On a pool thread db_query_runner runs the job, stores the outcome under the
// transaction's lock and queues the runner, which enters the wait state again to finish the step.
// The flags db_pending, db_running and db_failed carry the progress between the two threads.
std::atomic<K_sql_connpool_t*> g_rw_pool{nullptr};
std::atomic<K_threadpool_t*> g_sql_pool{nullptr};

constexpr int kTransAttempts = 5;

h_txn_t* T(void* arg) { return static_cast<h_txn_t*>(arg); }

int trans_job(K_sql_trans_t* trans, void* arg, char* errbuf, size_t errlen) {
  h_txn_t* txn = T(arg);
  return txn->db_trans_fn(trans, txn, errbuf, errlen);
}

void pool_job(void* arg) { db_query_runner(T(arg)); }

// A job that failed without choosing a result: the transaction's result is still the initial
// FAILURE (0) or SUCCESS. A job's own FAILURE (32) or any other result stays.
bool result_unset(const h_txn_t* txn) {
  return txn->result == H_ERRCODE_FAILURE_INITIAL || txn->result == H_ERRCODE_SUCCESS;
}

// Leaves an empty db_params behind, so the next database step does not inherit this one's
// parameters.
void clear_jobs(h_txn_t* txn) {
  txn->db_fn = nullptr;
  txn->db_trans_fn = nullptr;
  txn->db_params.reset(K_hash_dict_create(16, K_HASH_DICT_REQUEST));
}

}  // namespace

void h_flow_set_db(K_sql_connpool_t* rw_pool, K_threadpool_t* sql_pool) {
  g_rw_pool.store(rw_pool);
  g_sql_pool.store(sql_pool);
}

K_state_machine_t* h_create_state_machine_db_query() {
  K_state_machine_t* m = K_state_machine_create(H_STATUS_KELVARA, "DB Query", H_SM_FLAGS);
  K_state_machine_insert_state(m, 1, H_STATUS_DB, "Querying DB", h_state_db_start, nullptr, 0);
  K_state_machine_insert_state(m, 2, H_STATUS_DB, "Querying DB", h_state_db_wait, nullptr, 0);
  return m;
}

K_state_machine_status_t h_state_db_start(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  if (!g_rw_pool.load() || !g_sql_pool.load()) {
    h_txn_set_result(txn, H_ERRCODE_DBFAILURE, "DB Failure: Bad connection");
    return K_STATE_MACHINE_ERROR;
  }
  // With no job set the machine ends here and the wait state is not entered.
  if (!txn->db_fn && !txn->db_trans_fn) return K_STATE_MACHINE_DONE;
  txn->db_pending = 1;
  txn->db_failed = 0;
  return K_STATE_MACHINE_NEXT;
}

// Entered at least twice for a job: first to launch it, then to collect its outcome.
K_state_machine_status_t h_state_db_wait(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  if (txn->db_pending) {
    // A fresh dictionary keeps rows of an earlier step out of this one's result.
    txn->db_result.reset(K_hash_dict_create(16, K_HASH_DICT_REQUEST));
    h_logging_log(H_LOG_SM_RUNNER, txn->log_id, H_LOGID_TRAN, "%s pausing sm for db operation",
                  __func__);
    // The flags and the reference are set before the job is added, because a pool thread may start
    // it at once and its end clears db_running and drops that reference.
    txn->db_pending = 0;
    txn->db_running = 1;
    h_txn_ref(txn);  // held by the job
    K_threadpool_t* pool = g_sql_pool.load();
    if (pool && K_threadpool_add(pool, pool_job, txn, nullptr)) return K_STATE_MACHINE_WAIT;
    // The pool is shutting down: the job never runs.
    txn->db_running = 0;
    // Drops the reference taken for the job, which will not run to do so itself.
    h_txn_unref(txn);
    if (result_unset(txn))
      h_txn_set_result(txn, H_ERRCODE_DBFAILURE, "DB Failure: Bad connection");
    clear_jobs(txn);
    return K_STATE_MACHINE_ERROR;
  }
  // A wake-up for another cause while the job still runs just pauses again.
  if (txn->db_running) return K_STATE_MACHINE_WAIT;
  const bool failed = txn->db_failed;
  txn->db_failed = 0;
  clear_jobs(txn);
  return failed ? K_STATE_MACHINE_ERROR : K_STATE_MACHINE_NEXT;
}

void db_query_runner(h_txn_t* txn) {
  char err[256] = "";
  int code = K_SQL_SUCCESS;
  bool failed = false;
  if (txn->db_fn) {
    failed = !txn->db_fn(txn);
    // Serves only the failure text: db_fn is given no error buffer, so err stays empty.
    code = K_SQL_FAILURE;
  } else if (txn->db_trans_fn) {
    K_sql_connpool_t* pool = g_rw_pool.load();
    code = pool ? K_sql_trans_process(pool, trans_job, txn, kTransAttempts, err, sizeof err)
                : K_SQL_CONNFAIL;
    failed = !K_sql_result_is_success(code);
  }
  // The flows' memos of data this job changed are forgotten before the machine goes on.
  if (h::flows::on()) h::flows::db_job_ended();
  {
    // The job itself ran without this lock; it is taken only to publish the outcome, before the
    // runner is queued.
    std::lock_guard g(txn->lock);
    txn->db_failed = failed;
    if (failed && result_unset(txn))
      h_txn_set_result(txn, H_ERRCODE_DBFAILURE, "DB Failure: %s",
                       err[0] ? err : K_sql_result_to_str(code));
    txn->db_running = 0;
    // The job has ended: a cancel from now on wakes the machine itself.
    txn->db_fn = nullptr;
    txn->db_trans_fn = nullptr;
    h_logging_log(H_LOG_SM_RUNNER, txn->log_id, H_LOGID_TRAN, "%s enque sm", __func__);
    h_txn_queue_sm_runner(txn);
  }
  // Done after the lock is released, since this may be the last reference and the lock lives
  // inside the transaction.
  h_txn_unref(txn);
}
