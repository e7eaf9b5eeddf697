// Statements: preparing on a transaction or a pool, binding, running, reading columns.

#include <strings.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "kbase/sql.h"
#include "sql/pool.h"

namespace {

using k::Status;
using k::sql::Clock;
using k::sql::error;
using k::sql::Pool;

// A zero-length blob still answers a pointer, so that it reads apart from NULL.
constexpr uint8_t kEmpty[1] = {0};

Status invalid(std::string_view what) { return error(K_SQL_INVALID_USE, what); }

// Follows the statement to its pool, so st->trans must be set. A statement made on a pool has a
// private transaction for this.
Pool& pool_of(const K_sql_stmt_s* st) { return *st->trans->pool->rep; }

// Ends the run in progress, if there is one. The flag pairs each note_query_start with one end, so
// calling this twice does no harm. Clearing has_row makes the column getters refuse the old row.
void end_run(K_sql_stmt_s* st) {
  if (st->running) pool_of(st).note_query_end(st->trans->slot);
  st->running = false;
  st->has_row = false;
}

// One step, with the stall notes and the query trace around it. A finished run stays finished
// until a reset or a bind.
Status step(K_sql_stmt_s* st, bool* row) {
  *row = false;
  if (!st->rep) return invalid("the statement's transaction has ended");
  // Asked again after its end, sqlite would start the statement over; this keeps a further fetch
  // at "no rows".
  if (st->done) return Status::OK();
  K_sql_trans_s* t = st->trans;
  // After the first failure in a group, later statements are refused without reaching the driver.
  if (t->in_group && t->group_failure != K_SQL_SUCCESS)
    return error(K_SQL_FAILURE, "an earlier statement of the group failed");
  Pool& pool = pool_of(st);
  // Only the first step of a run is noted and traced. For a query with many rows the traced time
  // is that of reaching the first row, not of the whole fetch.
  bool first = !st->running;
  Clock::time_point t0;
  if (first) {
    pool.note_query_start(st->trans->slot, st->rep->sql());
    st->running = true;
    t0 = Clock::now();
  }
  Status s = st->rep->step(row);
  if (first && pool.tracing()) {
    // The pointers in the trace refer to strings of `s` and the statement, which live only as long
    // as those do.
    pool.emit(K_SQL_TRACE_QUERY, K_sql_trace_t{st->trans->slot, st->rep->sql().c_str(),
                                               s.ok() ? K_SQL_SUCCESS : s.code(),
                                               s.ok() ? nullptr : s.message().c_str(),
                                               k::sql::ms_between(t0, Clock::now()), 1, 0, 0});
  }
  if (!s.ok() || !*row) {
    end_run(st);
    // A failed run is not marked done, so after the reset below the next step starts it again from
    // the beginning.
    st->done = s.ok();
    if (!s.ok()) st->rep->reset();
    // Keeps the code of the first failure in the group; later ones do not replace it.
    if (!s.ok() && t->in_group && t->group_failure == K_SQL_SUCCESS) t->group_failure = s.code();
  } else {
    st->has_row = true;
  }
  return s;
}

// Returns the statement to its state before a run and drops the current row. With sqlite the bound
// values stay, so it can run again with the same ones.
void rewind(K_sql_stmt_s* st) {
  end_run(st);
  st->done = false;
  if (st->rep) st->rep->reset();
}

// Runs the statement from its start to its end, dropping any rows. *code is K_SQL_FAILURE unless
// the run finishes. An UPDATE that matches nothing then gives K_SQL_SUCCESS_NOCHANGE, while a
// SELECT gives K_SQL_SUCCESS because it does not change rows.
Status execute(K_sql_stmt_s* st, int* code) {
  *code = K_SQL_FAILURE;
  if (!st->rep) return invalid("the statement's transaction has ended");
  rewind(st);
  bool row = true;
  while (row) {
    if (Status s = step(st, &row); !s.ok()) return s;
  }
  *code =
      st->rep->changes_rows() && st->rep->changes() == 0 ? K_SQL_SUCCESS_NOCHANGE : K_SQL_SUCCESS;
  return Status::OK();
}

// Sets one value by its zero-based index. It rewinds first, so binding in the middle of a fetch
// ends that run and drops its row.
Status bind(K_sql_stmt_s* st, size_t index, const K_sql_value_t& v) {
  if (!st->rep) return invalid("the statement's transaction has ended");
  rewind(st);
  switch (v.type) {
    case K_SQL_VALUE_NULL:
      return st->rep->bind_null(index);
    case K_SQL_VALUE_INT64:
      return st->rep->bind_int64(index, v.i64);
    case K_SQL_VALUE_TEXT:
      // A null pointer is fine with length 0 and binds empty text, not NULL.
      if (!v.data && v.len) return invalid("text without bytes");
      return st->rep->bind_text(index, std::string_view(static_cast<const char*>(v.data), v.len));
    case K_SQL_VALUE_BLOB:
      if (!v.data && v.len) return invalid("blob without bytes");
      return st->rep->bind_blob(
          index, std::span<const uint8_t>(static_cast<const uint8_t*>(v.data), v.len));
  }
  // Reached when the caller's type field holds none of the listed values.
  return invalid("unknown value type");
}

// Makes a statement tied to `t` without adding it to t->live; K_sql_stmt_create does that for the
// statements it hands out.
Status prepare(K_sql_trans_s* t, const char* sql, std::unique_ptr<K_sql_stmt_s>* out) {
  auto st = std::make_unique<K_sql_stmt_s>();
  if (Status s = t->conn->prepare(sql, &st->rep); !s.ok()) return s;
  st->trans = t;
  *out = std::move(st);
  return Status::OK();
}

void release_own(K_sql_stmt_s* st) {
  // The prepared statement has to go before the slot is released, since the connection may be
  // given to another user right after.
  st->rep.reset();
  if (st->own) {
    st->own->pool->rep->release(st->own->slot);
    st->own.reset();
  }
}

// Prepares, binds, runs and drops a statement in one call. When preparing or binding fails,
// *changes is left alone, so the callers set it to 0 beforehand.
Status exec_on(K_sql_trans_s* t, const char* sql, const K_sql_value_t* args, size_t nargs,
               uint64_t* changes, int* code) {
  std::unique_ptr<K_sql_stmt_s> st;
  if (Status s = prepare(t, sql, &st); !s.ok()) return s;
  // Checked up front because a parameter left unbound would silently count as NULL in sqlite.
  if (nargs != st->rep->param_count())
    return invalid(std::to_string(nargs) + " values for " + std::to_string(st->rep->param_count()) +
                   " \"?\"");
  for (size_t i = 0; i < nargs; ++i)
    if (Status s = bind(st.get(), i, args[i]); !s.ok()) return s;
  Status s = execute(st.get(), code);
  if (changes) *changes = st->rep->changes();
  end_run(st.get());
  return s;
}

// The common guard of the getters: true only while a run stands on a row and `col` is within it.
bool has_column(const K_sql_stmt_s* st, size_t col) {
  return st && st->rep && st->has_row && col < st->rep->column_count();
}

}  // namespace

extern "C" {

K_EXPORT int K_sql_stmt_create(K_sql_trans_t* trans, const char* sql, K_sql_stmt_t** out,
                               char* errbuf, size_t errlen) noexcept {
  // Cleared before the checks, so the caller has a null pointer after any failure.
  if (out) *out = nullptr;
  if (!trans || !sql || !out || !trans->conn)
    return k::report(invalid("statement without transaction or text"), errbuf, errlen);
  std::unique_ptr<K_sql_stmt_s> st;
  if (Status s = prepare(trans, sql, &st); !s.ok()) return k::report(s, errbuf, errlen);
  // Listed with its transaction until K_sql_stmt_destroy takes it off.
  trans->live.push_back(st.get());
  *out = st.release();
  return K_SQL_SUCCESS;
}

// Makes a statement with a pool connection of its own. It keeps that connection until
// K_sql_stmt_destroy, so one left undestroyed holds a slot of the pool.
K_EXPORT int K_sql_stmt_create_pool(K_sql_connpool_t* pool, const char* sql, K_sql_stmt_t** out,
                                    char* errbuf, size_t errlen) noexcept {
  if (out) *out = nullptr;
  if (!pool || !sql || !out)
    return k::report(invalid("statement without pool or text"), errbuf, errlen);
  auto own = std::make_unique<K_sql_trans_s>();
  own->pool = pool;
  if (Status s = pool->rep->acquire(&own->slot); !s.ok()) return k::report(s, errbuf, errlen);
  own->conn = pool->rep->conn(own->slot);
  std::unique_ptr<K_sql_stmt_s> st;
  if (Status s = prepare(own.get(), sql, &st); !s.ok()) {
    // No statement owns the slot yet, so it has to be released here.
    pool->rep->release(own->slot);
    return k::report(s, errbuf, errlen);
  }
  // Moving the unique_ptr does not move the transaction itself, so st->trans, set by prepare,
  // still points to it.
  st->own = std::move(own);
  *out = st.release();
  return K_SQL_SUCCESS;
}

K_EXPORT void K_sql_stmt_destroy(K_sql_stmt_t* stmt) noexcept {
  if (!stmt) return;
  if (stmt->trans) {
    // Ending the run and leaving the list both use the transaction, which release_own frees when
    // the statement owns it. They must come first.
    end_run(stmt);
    auto& live = stmt->trans->live;
    live.erase(std::remove(live.begin(), live.end(), stmt), live.end());
  }
  release_own(stmt);
  delete stmt;
}

// Reports a failure by its code alone, without a message. The typed bind functions below go
// through here.
K_EXPORT int K_sql_stmt_bind(K_sql_stmt_t* stmt, size_t index, K_sql_value_t value) noexcept {
  if (!stmt) return K_SQL_INVALID_USE;
  Status s = bind(stmt, index, value);
  return s.ok() ? K_SQL_SUCCESS : s.code();
}

K_EXPORT int K_sql_stmt_bind_null(K_sql_stmt_t* stmt, size_t index) noexcept {
  return K_sql_stmt_bind(stmt, index, K_sql_null());
}

K_EXPORT int K_sql_stmt_bind_int64(K_sql_stmt_t* stmt, size_t index, int64_t value) noexcept {
  return K_sql_stmt_bind(stmt, index, K_sql_int64(value));
}

K_EXPORT int K_sql_stmt_bind_text(K_sql_stmt_t* stmt, size_t index, const char* text,
                                  size_t len) noexcept {
  return K_sql_stmt_bind(stmt, index, K_sql_text_len(text, len));
}

K_EXPORT int K_sql_stmt_bind_blob(K_sql_stmt_t* stmt, size_t index, const void* data,
                                  size_t len) noexcept {
  return K_sql_stmt_bind(stmt, index, K_sql_blob(data, len));
}

K_EXPORT size_t K_sql_stmt_param_count(const K_sql_stmt_t* stmt) noexcept {
  return stmt && stmt->rep ? stmt->rep->param_count() : 0;
}

K_EXPORT void K_sql_stmt_reset(K_sql_stmt_t* stmt) noexcept {
  if (stmt) rewind(stmt);
}

// Returns K_SQL_SUCCESS or K_SQL_SUCCESS_NOCHANGE after a full run. Starts over even when a fetch
// was under way.
K_EXPORT int K_sql_stmt_execute(K_sql_stmt_t* stmt, char* errbuf, size_t errlen) noexcept {
  if (!stmt) return k::report(invalid("no statement"), errbuf, errlen);
  int code;
  if (Status s = execute(stmt, &code); !s.ok()) return k::report(s, errbuf, errlen);
  return code;
}

// The first call after a create, bind or reset starts the run. With two rows the calls return
// K_SQL_SUCCESS twice and then K_SQL_NOROWS, however often it is called again.
K_EXPORT int K_sql_stmt_fetch(K_sql_stmt_t* stmt, char* errbuf, size_t errlen) noexcept {
  if (!stmt) return k::report(invalid("no statement"), errbuf, errlen);
  bool row = false;
  if (Status s = step(stmt, &row); !s.ok()) return k::report(s, errbuf, errlen);
  return row ? K_SQL_SUCCESS : K_SQL_NOROWS;
}

K_EXPORT uint64_t K_sql_stmt_changes(const K_sql_stmt_t* stmt) noexcept {
  return stmt && stmt->rep ? stmt->rep->changes() : 0;
}

K_EXPORT size_t K_sql_stmt_column_count(const K_sql_stmt_t* stmt) noexcept {
  return stmt && stmt->rep ? stmt->rep->column_count() : 0;
}

K_EXPORT const char* K_sql_stmt_column_name(const K_sql_stmt_t* stmt, size_t col) noexcept {
  if (!stmt || !stmt->rep || col >= stmt->rep->column_count()) return nullptr;
  return stmt->rep->column_name(col);
}

// Finds a column by name in either case; the first match wins when names repeat. -1 means there is
// none.
K_EXPORT int K_sql_stmt_column_index(const K_sql_stmt_t* stmt, const char* name) noexcept {
  if (!stmt || !stmt->rep || !name) return -1;
  for (size_t i = 0; i < stmt->rep->column_count(); ++i) {
    const char* n = stmt->rep->column_name(i);
    if (n && strcasecmp(n, name) == 0) return static_cast<int>(i);
  }
  return -1;
}

// Also true when there is no current row or no such column, so the text and blob getters need no
// other guard.
K_EXPORT bool K_sql_stmt_is_null(K_sql_stmt_t* stmt, size_t col) noexcept {
  return !has_column(stmt, col) || stmt->rep->column_kind(col) == k::sql::Kind::kNull;
}

// NULL gives a null pointer, empty text a pointer to a NUL byte, so the two can be told apart even
// without `len`.
K_EXPORT const char* K_sql_stmt_get_text(K_sql_stmt_t* stmt, size_t col, size_t* len) noexcept {
  if (len) *len = 0;
  if (K_sql_stmt_is_null(stmt, col)) return nullptr;
  std::string_view t = stmt->rep->column_text(col);
  if (len) *len = t.size();
  // sqlite ends every text with a NUL; other drivers' rows must do the same.
  return t.data() ? t.data() : reinterpret_cast<const char*>(kEmpty);
}

K_EXPORT const void* K_sql_stmt_get_blob(K_sql_stmt_t* stmt, size_t col, size_t* len) noexcept {
  if (len) *len = 0;
  if (K_sql_stmt_is_null(stmt, col)) return nullptr;
  std::span<const uint8_t> b = stmt->rep->column_blob(col);
  if (len) *len = b.size();
  return b.data() ? b.data() : kEmpty;
}

// Reads an integer, or text that is wholly a decimal number: "42" gives 42, while "42 " and ""
// give false. Floats, blobs and NULL give false too, with *out at 0.
K_EXPORT bool K_sql_stmt_get_int64(K_sql_stmt_t* stmt, size_t col, int64_t* out) noexcept {
  if (!out) return false;
  *out = 0;
  if (!has_column(stmt, col)) return false;
  switch (stmt->rep->column_kind(col)) {
    case k::sql::Kind::kInteger:
      *out = stmt->rep->column_int64(col);
      return true;
    case k::sql::Kind::kText: {
      std::string_view t = stmt->rep->column_text(col);
      int64_t v = 0;
      auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return false;
      *out = v;
      return true;
    }
    default:
      return false;
  }
}

K_EXPORT const char* K_sql_stmt_get_text_by_name(K_sql_stmt_t* stmt, const char* name,
                                                 size_t* len) noexcept {
  int col = K_sql_stmt_column_index(stmt, name);
  // An unknown name acts like a NULL column, with the length set to 0.
  if (col < 0) {
    if (len) *len = 0;
    return nullptr;
  }
  return K_sql_stmt_get_text(stmt, static_cast<size_t>(col), len);
}

K_EXPORT bool K_sql_stmt_get_int64_by_name(K_sql_stmt_t* stmt, const char* name,
                                           int64_t* out) noexcept {
  int col = K_sql_stmt_column_index(stmt, name);
  if (col < 0) {
    if (out) *out = 0;
    return false;
  }
  return K_sql_stmt_get_int64(stmt, static_cast<size_t>(col), out);
}

K_EXPORT int K_sql_exec(K_sql_trans_t* trans, const char* sql, const K_sql_value_t* args,
                        size_t nargs, uint64_t* changes, char* errbuf, size_t errlen) noexcept {
  if (changes) *changes = 0;
  if (!trans || !trans->conn || !sql || (nargs && !args))
    return k::report(invalid("statement without transaction, text or values"), errbuf, errlen);
  int code;
  if (Status s = exec_on(trans, sql, args, nargs, changes, &code); !s.ok())
    return k::report(s, errbuf, errlen);
  return code;
}

// Runs one statement on a pool connection, trying again while the database is busy. Other failures
// are returned at once.
K_EXPORT int K_sql_connpool_exec(K_sql_connpool_t* pool, const char* sql, const K_sql_value_t* args,
                                 size_t nargs, uint64_t* changes, char* errbuf,
                                 size_t errlen) noexcept {
  if (changes) *changes = 0;
  if (!pool || !sql || (nargs && !args))
    return k::report(invalid("statement without pool, text or values"), errbuf, errlen);
  // Up to five runs, or one when the pool's flags turn retrying off.
  const int runs = (pool->rep->flags() & K_SQL_CONNPOOL_NO_AUTORETRY_QUERY) ? 1 : 5;
  Status s;
  int code = K_SQL_FAILURE;
  for (int run = 1; run <= runs; ++run) {
    K_sql_trans_s t;
    t.pool = pool;
    {
      // The block ends the lease before the pause, so the connection is not held while waiting.
      k::sql::Lease lease(&t);
      s = lease.acquire();
      if (s.ok()) s = exec_on(&t, sql, args, nargs, changes, &code);
    }
    // The last run leaves here without a pause, so five runs have at most four pauses between
    // them.
    if (s.ok() || s.code() != K_SQL_BUSY || run == runs) break;
    k::sql::retry_pause(run);
  }
  if (!s.ok()) return k::report(s, errbuf, errlen);
  return code;
}

}  // extern "C"
