// K_sql_trans_process: one job in one transaction, run again when the database asks for it.

#include "kbase/sql.h"
#include "sql/pool.h"

namespace {

using k::Status;
using k::sql::Pool;

enum class Outcome { kDone, kRetry };

// Rolls back and traces it; the job's own result stays what the caller reports.
void roll_back(Pool& pool, K_sql_trans_s* t) {
  pool.emit_result(K_SQL_TRACE_ROLLBACK_START, t->slot, Status::OK());
  Status s = t->conn->rollback();
  pool.emit_result(s.ok() ? K_SQL_TRACE_ROLLBACK_FINISH : K_SQL_TRACE_ROLLBACK_FAILED, t->slot, s);
}

// One run on a lent connection. *code is what the caller gets unless the run is retried.
Outcome run_once(K_sql_connpool_s* pool, K_sql_trans_cb_t cb, void* arg, char* errbuf,
                 size_t errlen, int* code) {
  Pool& p = *pool->rep;
  K_sql_trans_s t;
  t.pool = pool;
  k::sql::Lease lease(&t);
  for (size_t tries = 1;; ++tries) {
    if (Status s = lease.acquire(); !s.ok()) {
      *code = k::report(s, errbuf, errlen);
      return s.code() == K_SQL_BUSY ? Outcome::kRetry : Outcome::kDone;
    }
    p.emit_result(K_SQL_TRACE_BEGIN_START, t.slot, Status::OK());
    Status s = t.conn->begin(!p.read_only());
    if (s.ok()) break;
    p.emit_result(K_SQL_TRACE_BEGIN_FAILED, t.slot, s);
    // Nothing of the job ran: a connection found gone is replaced and the job begins again,
    // once for every slot that may still hold a link from before the loss.
    if ((t.conn->broken() || s.code() == K_SQL_CONNFAIL) && tries <= p.size()) {
      lease.release();
      continue;
    }
    *code = k::report(s, errbuf, errlen);
    return s.code() == K_SQL_BUSY ? Outcome::kRetry : Outcome::kDone;
  }
  p.note_trans(t.slot, true);
  p.emit_result(K_SQL_TRACE_BEGIN_FINISH, t.slot, Status::OK());

  k::copy_text("", errbuf, errlen);
  int rc = cb(&t, arg, errbuf, errlen);
  k::sql::detach_statements(&t);

  if (t.conn->broken()) {
    // The job ran, some of it at least: its changes went with the link, but what it did
    // besides cannot be undone, so it fails and is not run again.
    p.note_trans(t.slot, false);
    if (!errbuf[0]) k::copy_text(K_sql_result_to_str(K_SQL_CONNFAIL), errbuf, errlen);
    *code = K_SQL_CONNFAIL;
    return Outcome::kDone;
  }

  if (!K_sql_result_is_success(rc)) {
    roll_back(p, &t);
    p.note_trans(t.slot, false);
    *code = rc;
    return rc == K_SQL_BUSY ? Outcome::kRetry : Outcome::kDone;
  }
  p.emit_result(K_SQL_TRACE_COMMIT_START, t.slot, Status::OK());
  Status s = t.conn->commit();
  if (!s.ok()) {
    p.emit_result(K_SQL_TRACE_COMMIT_FAILED, t.slot, s);
    if (t.conn->broken()) {
      if (s.code() != K_SQL_CONNFAIL) s = k::sql::error(K_SQL_CONNFAIL, s.message());
    } else {
      roll_back(p, &t);
    }
    p.note_trans(t.slot, false);
    *code = k::report(s, errbuf, errlen);
    return s.code() == K_SQL_BUSY ? Outcome::kRetry : Outcome::kDone;
  }
  p.note_trans(t.slot, false);
  p.emit_result(K_SQL_TRACE_COMMIT_FINISH, t.slot, Status::OK());
  *code = rc;
  return Outcome::kDone;
}

}  // namespace

extern "C" {

K_EXPORT int K_sql_trans_process(K_sql_connpool_t* pool, K_sql_trans_cb_t cb, void* arg,
                                 int attempts, char* errbuf, size_t errlen) noexcept {
  if (!pool || !cb)
    return k::report(k::sql::error(K_SQL_INVALID_USE, "transaction without pool or job"), errbuf,
                     errlen);
  if (attempts < 1) attempts = 1;
  // Jobs may write their reason unconditionally: give them a buffer when the caller has none.
  char own[256];
  if (!errbuf || errlen == 0) {
    errbuf = own;
    errlen = sizeof own;
  }
  int code = K_SQL_FAILURE;
  for (int run = 1;; ++run) {
    if (run_once(pool, cb, arg, errbuf, errlen, &code) == Outcome::kDone || run == attempts)
      return code;
    k::sql::retry_pause(run);
  }
}

K_EXPORT K_sql_connpool_t* K_sql_trans_pool(const K_sql_trans_t* trans) noexcept {
  return trans ? trans->pool : nullptr;
}

K_EXPORT int K_sql_trans_group_begin(K_sql_trans_t* trans, char* errbuf, size_t errlen) noexcept {
  if (!trans || !trans->conn)
    return k::report(k::sql::error(K_SQL_INVALID_USE, "group without transaction"), errbuf,
                     errlen);
  if (trans->in_group)
    return k::report(k::sql::error(K_SQL_INVALID_USE, "groups do not nest"), errbuf, errlen);
  if (Status s = trans->conn->group_begin(); !s.ok()) return k::report(s, errbuf, errlen);
  trans->in_group = true;
  trans->group_failure = K_SQL_SUCCESS;
  return K_SQL_SUCCESS;
}

K_EXPORT int K_sql_trans_group_end(K_sql_trans_t* trans, bool keep, char* errbuf,
                                   size_t errlen) noexcept {
  if (!trans || !trans->conn || !trans->in_group)
    return k::report(k::sql::error(K_SQL_INVALID_USE, "no group to end"), errbuf, errlen);
  const int failure = trans->group_failure;
  trans->in_group = false;
  trans->group_failure = K_SQL_SUCCESS;
  if (Status s = trans->conn->group_end(keep && failure == K_SQL_SUCCESS); !s.ok())
    return k::report(s, errbuf, errlen);
  return failure;
}

}  // extern "C"
