#pragma once
// SQL store: connection pools over a database driver ("sqlite", "postgresql"), statements with
// "?" binding,
// transactions run by a callback, a table builder, result codes and tracing.
//
// Every value reaches the database through "?" binding; never format values into SQL text.
// Pools are thread-safe; a transaction handle and its statements belong to the thread that runs
// the transaction callback. Functions that can fail return a result code (K_SQL_SUCCESS on
// success) and write the reason into `errbuf` (NUL-terminated, truncated; NULL allowed).

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kbase/export.h"

#ifdef __cplusplus
extern "C" {
#endif

// The result codes: (name, code, text), written once. K_SQL_BUSY means the database asks for the
// transaction to be rolled back and run again (busy, locked, deadlock).
#define K_SQL_RESULT_MAP(X)                               \
  X(SUCCESS, 700, "Success")                              \
  X(SUCCESS_NOCHANGE, 701, "Success without change")      \
  X(FAILURE, 702, "Generic failure")                      \
  X(BADQUERY, 400, "Bad query")                           \
  X(INVALID_USE, 401, "Invalid use of the SQL interface") \
  X(READONLY, 403, "Database is read-only")               \
  X(NOROWS, 404, "No rows")                               \
  X(BUSY, 409, "Database busy or locked")                 \
  X(DUPLICATE, 410, "Duplicate key")                      \
  X(CONSTRAINT, 411, "Constraint violation")              \
  X(CONNFAIL, 500, "Connection failed")                   \
  X(BADCONNSTR, 501, "Bad connection string")             \
  X(BADDRIVER, 502, "Unknown database type")              \
  X(IOERR, 503, "Disk I/O error")                         \
  X(FULL, 504, "Database or disk full")                   \
  X(CORRUPT, 505, "Database corrupt")

#define K_SQL_RESULT_ENUM_(name, code, text) K_SQL_##name = code,
typedef enum { K_SQL_RESULT_MAP(K_SQL_RESULT_ENUM_) } K_sql_result_t;
#undef K_SQL_RESULT_ENUM_

// The text of a code ("Unknown SQL result" for codes outside the table; 0 reads as success).
K_EXPORT const char* K_sql_result_to_str(int code) K_NOEXCEPT;
// The code's name without prefix ("DUPLICATE"), or "UNKNOWN".
K_EXPORT const char* K_sql_result_name(int code) K_NOEXCEPT;
// True for 0, K_SQL_SUCCESS and K_SQL_SUCCESS_NOCHANGE: the codes on which a transaction commits.
K_EXPORT bool K_sql_result_is_success(int code) K_NOEXCEPT;

typedef struct K_sql_connpool_s K_sql_connpool_t;
typedef struct K_sql_trans_s K_sql_trans_t;
typedef struct K_sql_stmt_s K_sql_stmt_t;
typedef struct K_threadpool_s K_threadpool_t;
typedef struct K_threadpool_group_s K_threadpool_group_t;
typedef struct K_event_loop_s K_event_loop_t;
typedef struct K_event_clock_s K_event_clock_t;

// ---- Pools ----

// Pool flags.
enum {
  K_SQL_CONNPOOL_PRESPAWN = 0x1,            // open every connection at create, not on demand
  K_SQL_CONNPOOL_NO_AUTORETRY_QUERY = 0x2,  // K_sql_connpool_exec does not rerun busy statements
  K_SQL_CONNPOOL_LOAD_BALANCE = 0x4,        // connections go round robin over the servers
};

// Creates a pool of up to `max_conns` (at least 1) connections of driver `type` ("sqlite" or
// "postgresql", any case). It checks the type and the connection string and opens nothing: K_sql_connpool_start
// opens the first connection (otherwise the first use does). `username` and `password` (NULL
// allowed) go to drivers that log in. `read_only` opens every connection read-only. *out is the
// new pool, or NULL on failure.
//
// sqlite connection string, "key=value" pairs separated by ';':
//   path=FILE             the database file; a read/write pool creates it when absent
//   integrity_check=yes   run the database's integrity check at the first open; fail unless it
//                         says ok
//   busy_timeout=MS       how long a statement waits for a lock before K_SQL_BUSY (5000)
// Read/write connections run in WAL mode.
//
// postgresql connection string, the same form:
//   host=H[,H...]        socket directories or addresses; port=P[,P...] one, or one per host
//   dbname=NAME  schema=NAME (the search path; letters, digits, '_')  application_name=TEXT
//   sslmode=MODE         verify-full, or prefer when every host is a socket or loopback address
//   sslrootcert=FILE  connect_timeout=SECONDS
// Any other key fails with K_SQL_BADCONNSTR, "password" too: it comes as `password`, so that a
// logged connection string never holds one. The database must be SQL_ASCII (text is kept byte
// for byte). Write transactions run SERIALIZABLE, so a job that conflicts with another ends in
// K_SQL_BUSY and runs again; each statement of a transaction runs under a savepoint, so a failed
// one leaves the transaction going, as with sqlite. Text may not hold a NUL byte
// (K_SQL_INVALID_USE). A connection whose link is lost is opened anew at its next use.
K_EXPORT int K_sql_connpool_create(K_sql_connpool_t** out, const char* type, const char* conn_str,
                                   const char* username, const char* password, size_t max_conns,
                                   unsigned flags, bool read_only, char* errbuf,
                                   size_t errlen) K_NOEXCEPT;
// Opens the first connection (all of them with K_SQL_CONNPOOL_PRESPAWN): a database that cannot
// be opened or created, a file that is no database or fails its integrity check fails here.
K_EXPORT int K_sql_connpool_start(K_sql_connpool_t* pool, char* errbuf, size_t errlen) K_NOEXCEPT;
// Waits until no connection is in use, then closes them all. NULL does nothing.
K_EXPORT void K_sql_connpool_destroy(K_sql_connpool_t* pool) K_NOEXCEPT;
K_EXPORT bool K_sql_connpool_is_read_only(const K_sql_connpool_t* pool) K_NOEXCEPT;
// Time-outs in seconds (0, the default, or below: none). A connection whose link is lost is
// closed when it comes back to the pool and opened again at the next use, but no sooner than
// `reconnect` after its last open; a slot whose open failed waits as long. A connection unused
// for `idle` is opened anew before it is lent. With several servers ("host=A,B"), each open
// tries them in order; with K_SQL_CONNPOOL_LOAD_BALANCE, opens go round robin from a random
// first server, and one that failed is tried last for `fallback`.
//
// K_sql_trans_process: a BEGIN that finds its connection gone (nothing of the job ran) takes a
// new one and begins again; a link lost later fails the job with K_SQL_CONNFAIL, never retried.
K_EXPORT void K_sql_connpool_set_timeouts(K_sql_connpool_t* pool, int reconnect, int idle,
                                          int fallback) K_NOEXCEPT;
// The clock of the time-outs and of stall tracing: a virtual clock (tests), or NULL for the
// monotonic clock. `clock` must outlive the pool; set it before the pool starts.
K_EXPORT void K_sql_connpool_set_clock(K_sql_connpool_t* pool, K_event_clock_t* clock) K_NOEXCEPT;

// ---- Tracing ----

// Trace event types. Events 3, 16, 17 and 19 are failures and carry `result` and `error`.
typedef enum {
  K_SQL_TRACE_CONNECTED = 2,  // duration_ms: time taken to open
  K_SQL_TRACE_CONNECT_FAILED = 3,
  K_SQL_TRACE_DISCONNECTED = 5,
  K_SQL_TRACE_BEGIN_START = 6,
  K_SQL_TRACE_BEGIN_FINISH = 7,
  K_SQL_TRACE_ROLLBACK_START = 8,
  K_SQL_TRACE_ROLLBACK_FINISH = 9,
  K_SQL_TRACE_COMMIT_START = 10,
  K_SQL_TRACE_COMMIT_FINISH = 11,
  K_SQL_TRACE_QUERY = 13,  // a statement ran (its first step); result/error when it failed
  K_SQL_TRACE_BEGIN_FAILED = 16,
  K_SQL_TRACE_COMMIT_FAILED = 17,
  K_SQL_TRACE_ROLLBACK_FAILED = 19,
  K_SQL_TRACE_QUERY_STALL = 20,       // duration_ms: how long the current query has run
  K_SQL_TRACE_TRANS_IDLE_STALL = 21,  // idle_ms, trans_open_ms
  K_SQL_TRACE_TRANS_OPEN_STALL = 22,  // trans_open_ms; query: the current one or NULL
} K_sql_trace_type_t;

// What a trace event reports. Statement texts are the prepared text with its "?" marks: bound
// values never reach a trace. Pointers are valid during the callback only.
typedef struct K_sql_trace_s {
  size_t conn_id;     // the pool's connection, counted from 0
  const char* query;  // statement text, or NULL
  int result;         // K_SQL_SUCCESS, or the failure's code
  const char* error;  // the failure's text, or NULL
  uint64_t duration_ms;
  size_t rows;             // rows of values bound to the query (1 for a single run)
  uint64_t trans_open_ms;  // since the transaction began
  uint64_t idle_ms;        // since the transaction's last statement ended
} K_sql_trace_t;

// Called on the thread doing the work (or calling K_sql_connpool_trace_stalls), with no lock of
// the pool held. Set it before the pool is shared between threads.
typedef void (*K_sql_trace_cb_t)(K_sql_trace_type_t type, const K_sql_trace_t* trace, void* arg);
K_EXPORT void K_sql_connpool_set_trace(K_sql_connpool_t* pool, K_sql_trace_cb_t cb,
                                       void* arg) K_NOEXCEPT;

// Reports, through the trace callback, every connection in use for at least: a query running for
// `query_secs` (K_SQL_TRACE_QUERY_STALL), a transaction with no statement running for `idle_secs`
// (K_SQL_TRACE_TRANS_IDLE_STALL), a transaction open for `trans_secs`
// (K_SQL_TRACE_TRANS_OPEN_STALL). A negative value turns that check off. Returns how many
// events it reported.
K_EXPORT size_t K_sql_connpool_trace_stalls(K_sql_connpool_t* pool, int query_secs, int idle_secs,
                                            int trans_secs) K_NOEXCEPT;

// ---- Transactions ----

// A transaction job: runs its statements on `trans` and returns 0, K_SQL_SUCCESS or
// K_SQL_SUCCESS_NOCHANGE to commit, or any other code to roll back (K_SQL_FAILURE for the
// application's own failure). `errbuf` is cleared before each run.
typedef int (*K_sql_trans_cb_t)(K_sql_trans_t* trans, void* arg, char* errbuf, size_t errlen);

// Runs `cb` in one transaction on a connection of `pool` (on a read/write pool BEGIN IMMEDIATE,
// or SERIALIZABLE on postgresql):
// commits when it returns a success code and returns that code; otherwise rolls back and returns
// its code. `attempts` is how many times the job may run: when the begin, the job or the commit
// ends with K_SQL_BUSY, the transaction is rolled back and run again after a short pause, up to
// `attempts` runs in all (0 and 1 run it once; the application passes 5). Statements the job left
// undestroyed are finished with the transaction (their handles still need K_sql_stmt_destroy).
// The job always gets a buffer, even when the caller passes none. It must not wait for another
// connection of the same pool while holding this one (a pool of one would never give it).
K_EXPORT int K_sql_trans_process(K_sql_connpool_t* pool, K_sql_trans_cb_t cb, void* arg,
                                 int attempts, char* errbuf, size_t errlen) K_NOEXCEPT;
// Asynchronous form: K_sql_trans_process runs as a job of `tpool` (in `group`, NULL allowed),
// then `done` is queued on `el` with the code and the error text (empty on success). Returns
// K_SQL_SUCCESS when the job was queued: `done` then comes once, on the loop, unless the loop
// has ended by then. Any other return: neither the job nor `done` ever runs.
typedef void (*K_sql_done_cb_t)(int code, const char* error, void* arg);
K_EXPORT int K_sql_trans_process_async(K_sql_connpool_t* pool, K_threadpool_t* tpool,
                                       K_threadpool_group_t* group, K_event_loop_t* el,
                                       K_sql_trans_cb_t cb, void* arg, int attempts,
                                       K_sql_done_cb_t done, void* done_arg) K_NOEXCEPT;
// The pool a transaction runs on (for the table builder and helpers).
K_EXPORT K_sql_connpool_t* K_sql_trans_pool(const K_sql_trans_t* trans) K_NOEXCEPT;

// A group: the statements of a job between K_sql_trans_group_begin and K_sql_trans_group_end
// stand or fall together. The first that fails ends the group's work: the statements of the
// group after it fail with K_SQL_FAILURE without running, and the group's end undoes all of the
// group's changes (none from before it); the transaction goes on. Cheaper than each statement's
// own undo on postgresql: one savepoint for the group, none for a group that opens the
// transaction. Groups do not nest (K_SQL_INVALID_USE).
K_EXPORT int K_sql_trans_group_begin(K_sql_trans_t* trans, char* errbuf,
                                     size_t errlen) K_NOEXCEPT;
// Ends the group, keeping its changes when `keep` and none of its statements failed, undoing
// them otherwise. Returns the first failing statement's code (K_SQL_SUCCESS when none failed),
// or the undo's when it failed.
K_EXPORT int K_sql_trans_group_end(K_sql_trans_t* trans, bool keep, char* errbuf,
                                   size_t errlen) K_NOEXCEPT;

// ---- Statements ----

typedef enum {
  K_SQL_VALUE_NULL = 0,
  K_SQL_VALUE_INT64 = 1,
  K_SQL_VALUE_TEXT = 2,
  K_SQL_VALUE_BLOB = 3,
} K_sql_value_type_t;

// One value to bind. Text: `data` and `len` bytes (K_sql_text takes NUL-terminated text).
typedef struct K_sql_value_s {
  K_sql_value_type_t type;
  int64_t i64;
  const void* data;
  size_t len;
} K_sql_value_t;

static inline K_sql_value_t K_sql_null(void) {
  K_sql_value_t v = {K_SQL_VALUE_NULL, 0, 0, 0};
  return v;
}
static inline K_sql_value_t K_sql_int64(int64_t i) {
  K_sql_value_t v = {K_SQL_VALUE_INT64, i, 0, 0};
  return v;
}
static inline K_sql_value_t K_sql_text(const char* s) {
  K_sql_value_t v = {K_SQL_VALUE_TEXT, 0, s, 0};
  if (s)
    while (s[v.len]) ++v.len;
  else
    v.type = K_SQL_VALUE_NULL;
  return v;
}
static inline K_sql_value_t K_sql_text_len(const char* s, size_t len) {
  K_sql_value_t v = {K_SQL_VALUE_TEXT, 0, s, len};
  return v;
}
static inline K_sql_value_t K_sql_blob(const void* p, size_t len) {
  K_sql_value_t v = {K_SQL_VALUE_BLOB, 0, p, len};
  return v;
}

// Prepares `sql` on the transaction's connection. *out is the statement (the caller destroys it
// before the job returns), or NULL on failure.
K_EXPORT int K_sql_stmt_create(K_sql_trans_t* trans, const char* sql, K_sql_stmt_t** out,
                               char* errbuf, size_t errlen) K_NOEXCEPT;
// Prepares `sql` outside any transaction: the statement holds a connection of `pool` until it
// is destroyed, and each run commits on its own.
K_EXPORT int K_sql_stmt_create_pool(K_sql_connpool_t* pool, const char* sql, K_sql_stmt_t** out,
                                    char* errbuf, size_t errlen) K_NOEXCEPT;
K_EXPORT void K_sql_stmt_destroy(K_sql_stmt_t* stmt) K_NOEXCEPT;  // NULL does nothing

// Binds the value of the `index`-th "?" (counted from 0). The bytes are copied. A bind after a
// run starts the statement over.
K_EXPORT int K_sql_stmt_bind(K_sql_stmt_t* stmt, size_t index, K_sql_value_t value) K_NOEXCEPT;
K_EXPORT int K_sql_stmt_bind_null(K_sql_stmt_t* stmt, size_t index) K_NOEXCEPT;
K_EXPORT int K_sql_stmt_bind_int64(K_sql_stmt_t* stmt, size_t index, int64_t value) K_NOEXCEPT;
K_EXPORT int K_sql_stmt_bind_text(K_sql_stmt_t* stmt, size_t index, const char* text,
                                  size_t len) K_NOEXCEPT;
K_EXPORT int K_sql_stmt_bind_blob(K_sql_stmt_t* stmt, size_t index, const void* data,
                                  size_t len) K_NOEXCEPT;
K_EXPORT size_t K_sql_stmt_param_count(const K_sql_stmt_t* stmt) K_NOEXCEPT;
// Rewinds the statement so it can run again; bindings stay.
K_EXPORT void K_sql_stmt_reset(K_sql_stmt_t* stmt) K_NOEXCEPT;

// Runs a statement that returns no rows to its end: K_SQL_SUCCESS, or K_SQL_SUCCESS_NOCHANGE
// when an INSERT, UPDATE or DELETE touched no row.
K_EXPORT int K_sql_stmt_execute(K_sql_stmt_t* stmt, char* errbuf, size_t errlen) K_NOEXCEPT;
// Moves to the next row: K_SQL_SUCCESS with a row to read, K_SQL_NOROWS when there is none left.
K_EXPORT int K_sql_stmt_fetch(K_sql_stmt_t* stmt, char* errbuf, size_t errlen) K_NOEXCEPT;
// Rows changed by the statement's last run.
K_EXPORT uint64_t K_sql_stmt_changes(const K_sql_stmt_t* stmt) K_NOEXCEPT;

// Columns of the current row, counted from 0. Text and blob pointers stay valid until the next
// fetch, reset or destroy. NULL for an SQL NULL, no row or a bad column.
K_EXPORT size_t K_sql_stmt_column_count(const K_sql_stmt_t* stmt) K_NOEXCEPT;
K_EXPORT const char* K_sql_stmt_column_name(const K_sql_stmt_t* stmt, size_t col) K_NOEXCEPT;
// The column named `name` (ASCII case ignored), or -1.
K_EXPORT int K_sql_stmt_column_index(const K_sql_stmt_t* stmt, const char* name) K_NOEXCEPT;
K_EXPORT bool K_sql_stmt_is_null(K_sql_stmt_t* stmt, size_t col) K_NOEXCEPT;
K_EXPORT const char* K_sql_stmt_get_text(K_sql_stmt_t* stmt, size_t col, size_t* len) K_NOEXCEPT;
K_EXPORT const void* K_sql_stmt_get_blob(K_sql_stmt_t* stmt, size_t col, size_t* len) K_NOEXCEPT;
// False (and *out 0) for NULL, no row, a bad column, or a value that is not a whole number
// (text is accepted only when it is exactly a decimal integer).
K_EXPORT bool K_sql_stmt_get_int64(K_sql_stmt_t* stmt, size_t col, int64_t* out) K_NOEXCEPT;
K_EXPORT const char* K_sql_stmt_get_text_by_name(K_sql_stmt_t* stmt, const char* name,
                                                 size_t* len) K_NOEXCEPT;
K_EXPORT bool K_sql_stmt_get_int64_by_name(K_sql_stmt_t* stmt, const char* name,
                                           int64_t* out) K_NOEXCEPT;

// Runs one statement with `nargs` bound values and returns its code as K_sql_stmt_execute does
// (a statement returning rows runs to its end); `changes` (NULL allowed) gets the rows changed.
K_EXPORT int K_sql_exec(K_sql_trans_t* trans, const char* sql, const K_sql_value_t* args,
                        size_t nargs, uint64_t* changes, char* errbuf, size_t errlen) K_NOEXCEPT;
// The same outside a transaction. A statement that finds the database busy runs again, up to five
// runs, unless the pool has K_SQL_CONNPOOL_NO_AUTORETRY_QUERY.
K_EXPORT int K_sql_connpool_exec(K_sql_connpool_t* pool, const char* sql, const K_sql_value_t* args,
                                 size_t nargs, uint64_t* changes, char* errbuf,
                                 size_t errlen) K_NOEXCEPT;

// `value` with '\', '%' and '_' escaped by '\', for a LIKE pattern written with ESCAPE '\'.
// malloc'ed; the caller free()s it. NULL for NULL.
K_EXPORT char* K_sql_like_escape(const char* value) K_NOEXCEPT;

// Time-based random ids: the high bits count seconds, the low bits are random, so ids drawn in
// the same second still differ in their low 16 bits. The 64-bit id is never negative.
K_EXPORT uint32_t K_sql_timerand_id32(void) K_NOEXCEPT;
K_EXPORT int64_t K_sql_timerand_id64(void) K_NOEXCEPT;

// ---- Table builder ----

typedef struct K_sql_table_s K_sql_table_t;

typedef enum {
  K_SQL_COL_INT16 = 1,
  K_SQL_COL_INT32 = 2,
  K_SQL_COL_INT64 = 3,
  K_SQL_COL_TEXT = 4,  // with a maximum length
} K_sql_coltype_t;

enum { K_SQL_COL_NOT_NULL = 0x1 };

// Names of tables, columns and indexes are letters, digits and '_', not starting with a digit (at
// most 64). A new empty table description, or NULL for a bad name. A failing add makes every
// later exec fail with the first failure.
K_EXPORT K_sql_table_t* K_sql_table_create(const char* name) K_NOEXCEPT;
K_EXPORT void K_sql_table_destroy(K_sql_table_t* table) K_NOEXCEPT;  // NULL does nothing
// Appends a column; `max_len` is for K_SQL_COL_TEXT (at least 1), 0 for the others.
K_EXPORT int K_sql_table_add_column(K_sql_table_t* table, const char* name, K_sql_coltype_t type,
                                    size_t max_len, unsigned flags) K_NOEXCEPT;
// A default value for `column` (already added).
K_EXPORT int K_sql_table_set_default_int64(K_sql_table_t* table, const char* column,
                                           int64_t value) K_NOEXCEPT;
K_EXPORT int K_sql_table_set_default_text(K_sql_table_t* table, const char* column,
                                          const char* value) K_NOEXCEPT;
// Appends a column to the primary key (in call order: composite keys take several calls).
// Key columns are NOT NULL.
K_EXPORT int K_sql_table_add_primary_key(K_sql_table_t* table, const char* column) K_NOEXCEPT;
// An index over `ncols` columns, created with the table.
K_EXPORT int K_sql_table_add_index(K_sql_table_t* table, const char* index_name,
                                   const char* const* columns, size_t ncols,
                                   bool unique) K_NOEXCEPT;
// Creates the table (CREATE TABLE IF NOT EXISTS) and its indexes in the transaction, or directly
// on a pool.
K_EXPORT int K_sql_table_exec(const K_sql_table_t* table, K_sql_trans_t* trans, char* errbuf,
                              size_t errlen) K_NOEXCEPT;
K_EXPORT int K_sql_table_exec_pool(const K_sql_table_t* table, K_sql_connpool_t* pool, char* errbuf,
                                   size_t errlen) K_NOEXCEPT;
// The statements K_sql_table_exec runs for the pool's driver, separated by ";\n"; malloc'ed, the
// caller free()s it. NULL when the table is not valid (the reason in errbuf).
K_EXPORT char* K_sql_table_sql(const K_sql_table_t* table, const K_sql_connpool_t* pool,
                               char* errbuf, size_t errlen) K_NOEXCEPT;

#ifdef __cplusplus
}
#endif
