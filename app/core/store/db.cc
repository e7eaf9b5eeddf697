// Opening and closing the store, the SQL thread pool, the timer jobs and the pools' trace.

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "core/client/comm.h"
#include "core/config/settings.h"
#include "core/log/logging.h"
#include "core/process/process.h"
#include "core/runner/db_step.h"
#include "core/store/schema.h"
#include "core/store/store.h"
#include "kbase/fs.h"
#include "kbase/handles.hpp"
#include "kbase/status.h"

namespace {

// The attempt limit handed to K_sql_trans_process for creating the schema and for the clean-up.
// Their job functions may therefore run more than once.
constexpr int kTransAttempts = 5;

// The open store. The pointers are read without the lock by the jobs; open, close and the timer
// jobs hold `g_mu`, so a timer never uses a pool that a modifyconfig is closing.
std::mutex g_mu;
std::atomic<K_sql_connpool_t*> g_rw{nullptr};
// Stays null when the settings name no read-only connection.
std::atomic<K_sql_connpool_t*> g_ro{nullptr};
std::atomic<K_threadpool_t*> g_tpool{nullptr};
// The clean-up jobs are queued in this group, so close_all can wait for them before it destroys
// anything they use.
std::atomic<K_threadpool_group_t*> g_group{nullptr};

using Text = k::TextPtr;

// The attribute lets the compiler check the arguments against `fmt`, the third parameter.
bool fail(char* err, size_t errlen, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// The result is false in every case, so callers can write `return fail(...)` or `ok = fail(...)`.
// Without a buffer the message is dropped.
bool fail(char* err, size_t errlen, const char* fmt, ...) {
  if (err && errlen) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(err, errlen, fmt, ap);
    va_end(ap);
  }
  return false;
}

// The configuration directory: start-up's, else that of the loaded settings file.
std::string config_directory() {
  if (!ini_directory.empty()) return ini_directory;
  const char* ini = h_settings_ini_filename();
  if (!ini) return ".";
  Text dir(K_fs_path_dirname(ini));
  return dir ? dir.get() : ".";
}

// Splits at '|', trims blanks and ignores case: " prespawn | LOAD_BALANCE" sets two bits. Unknown
// or empty words set none.
unsigned parse_conn_flags(const char* text) {
  unsigned flags = 0;
  std::string s = text ? text : "";
  size_t pos = 0;
  // With `<=` an empty text or a trailing '|' gives one last empty word; pos then becomes size + 1
  // and the loop ends.
  while (pos <= s.size()) {
    size_t end = s.find('|', pos);
    if (end == std::string::npos) end = s.size();
    std::string w = s.substr(pos, end - pos);
    w.erase(0, w.find_first_not_of(" \t"));
    // For a word of blanks only, the line above has already emptied it; npos + 1 wraps to 0 here,
    // which is a valid position in an empty string.
    w.erase(w.find_last_not_of(" \t") + 1);
    if (strcasecmp(w.c_str(), "prespawn") == 0) flags |= K_SQL_CONNPOOL_PRESPAWN;
    if (strcasecmp(w.c_str(), "no_autoretry_query") == 0) flags |= K_SQL_CONNPOOL_NO_AUTORETRY_QUERY;
    if (strcasecmp(w.c_str(), "load_balance") == 0) flags |= K_SQL_CONNPOOL_LOAD_BALANCE;
    pos = end + 1;
  }
  return flags;
}

// Zero or a negative setting falls back to 2, the same as a missing one.
size_t pool_size(h_settings_key_t id) {
  int64_t n = h_settings_get_int(id, 2);
  return n > 0 ? size_t(n) : 2;
}

void trace_cb(K_sql_trace_type_t type, const K_sql_trace_t* trace, void*) { db_trace(type, trace); }

int cleanup_job(K_sql_trans_t* trans, void*, char* errbuf, size_t errlen) {
  return db_cleanup_do(trans, errbuf, errlen);
}

int create_job(K_sql_trans_t* trans, void*, char* errbuf, size_t errlen) {
  return h::store::create_schema(trans, h::store::kSchemaMinor, errbuf, errlen);
}

// Runs on a thread of the SQL pool and does not take `g_mu`: close_all waits for this job while
// its caller holds that lock, so taking it here would deadlock.
void cleanup_pool_job(void*) { db_cleanup_run(); }

// Reads the "val" of a "misc" row.
int read_misc(K_sql_connpool_t* pool, const char* key, std::string* out, char* err, size_t len) {
  K_sql_stmt_t* st = nullptr;
  int rc = K_sql_stmt_create_pool(pool, "SELECT \"val\" FROM \"misc\" WHERE \"key\" = ?", &st, err,
                                  len);
  if (rc == K_SQL_SUCCESS) rc = K_sql_stmt_bind_text(st, 0, key, strlen(key));
  if (rc == K_SQL_SUCCESS) rc = K_sql_stmt_fetch(st, err, len);
  // *out changes only when a row was found; otherwise the caller sees the library's code.
  if (rc == K_SQL_SUCCESS) {
    const char* v = K_sql_stmt_get_text(st, 0, nullptr);
    *out = v ? v : "";
  }
  K_sql_stmt_destroy(st);
  return rc;
}

// Plain handles without a destructor: whoever holds them has to pass them to close_all. Any of
// them may be null after a partial start.
struct Opened {
  K_sql_connpool_t* rw = nullptr;
  K_sql_connpool_t* ro = nullptr;
  K_threadpool_t* tpool = nullptr;
  K_threadpool_group_t* group = nullptr;
};

// Empties the globals before anything is closed, so the accessors and db_cleanup_run find null
// instead of a pool that is going away. The four exchanges are separate steps; callers hold `g_mu`
// to keep the set consistent.
Opened take_all() {
  Opened o;
  o.rw = g_rw.exchange(nullptr);
  o.ro = g_ro.exchange(nullptr);
  o.tpool = g_tpool.exchange(nullptr);
  o.group = g_group.exchange(nullptr);
  return o;
}

// Closes from the users down to what they use: the jobs end first, then the threads, then the
// connections. Destroying a connection pool earlier would pull it from under a running job.
void close_all(Opened o) {
  // Jobs queued from now on find no store; the ones already queued or running end first.
  h_flow_set_db(nullptr, nullptr);
  if (o.group) {
    K_threadpool_group_wait(o.group);
    K_threadpool_group_destroy(o.group);
  }
  if (o.tpool) K_threadpool_destroy(o.tpool);
  K_sql_connpool_destroy(o.ro);
  K_sql_connpool_destroy(o.rw);
}

// Opens the pools of the settings; false with the pool library's message.
bool open_pools(const std::string& type, const std::string& conn, Opened* o, char* err,
                size_t errlen) {
  // On failure the pools created so far stay in *o, and the caller closes them.
  const char* user = h_settings_get_value(H_SETTINGS_DB_USERNAME);
  const char* pass = h_settings_get_value(H_SETTINGS_DB_PASSWORD);
  const unsigned flags = parse_conn_flags(h_settings_get_value(H_SETTINGS_DB_CONN_FLAGS));
  if (K_sql_connpool_create(&o->rw, type.c_str(), conn.c_str(), user, pass,
                            pool_size(H_SETTINGS_DB_NUM_CONNS), flags, false, err,
                            errlen) != K_SQL_SUCCESS)
    return false;
  // Logged once the driver has accepted it: a connection string it refuses may hold a password.
  h_logging_log(H_LOG_INFO, 0, H_LOGID_SYS, "DB type: '%s', connection string: '%s'",
                type.c_str(), conn.c_str());
  const char* ro_conn = h_settings_get_value(H_SETTINGS_DB_RO_CONNECTION);
  if (ro_conn && *ro_conn &&
      K_sql_connpool_create(&o->ro, type.c_str(), ro_conn, user, pass,
                            pool_size(H_SETTINGS_DB_NUM_RO_CONNS), flags, true, err,
                            errlen) != K_SQL_SUCCESS)
    return false;
  const int reconnect = int(h_settings_get_int(H_SETTINGS_DB_TO_RECONNECT, 0));
  const int idle = int(h_settings_get_int(H_SETTINGS_DB_TO_IDLE, 0));
  const int fallback = int(h_settings_get_int(H_SETTINGS_DB_TO_FALLBACK, 0));
  // Timeouts and trace are set before the start, so that they already apply when the pool begins
  // to connect.
  for (K_sql_connpool_t* p : {o->rw, o->ro}) {
    if (!p) continue;
    K_sql_connpool_set_timeouts(p, reconnect, idle, fallback);
    K_sql_connpool_set_trace(p, trace_cb, nullptr);
    if (K_sql_connpool_start(p, err, errlen) != K_SQL_SUCCESS) return false;
  }
  return true;
}

// `comm_mutex` is released on return, before db_cleanup takes `g_mu`, so the two locks are not
// nested there.
bool modify_config_pending() {
  std::lock_guard lk(comm_mutex);
  return comm_modify_pending();
}

}  // namespace

// Also serves as a reopen: whatever was open is closed first, and a failure leaves the store
// closed rather than going back to the old one. Holds `g_mu` throughout, so timer jobs wait until
// the store is ready or closed again.
bool db_init(char* err, size_t errlen) {
  if (err && errlen) err[0] = '\0';
  std::lock_guard lk(g_mu);
  close_all(take_all());

  const char* type_setting = h_settings_get_value(H_SETTINGS_DB_TYPE);
  const std::string type = type_setting && *type_setting ? type_setting : "sqlite";
  const char* conn_setting = h_settings_get_value(H_SETTINGS_DB_CONNECTION);
  std::string conn = conn_setting ? conn_setting : "";
  // Only sqlite has a default location. With the directory /srv/h the string becomes
  // "path=/srv/h/data/halvani.db;integrity_check=yes"; any other type with an empty connection is
  // refused below.
  if (conn.empty() && strcasecmp(type.c_str(), "sqlite") == 0) {
    const std::string built = config_directory() + "/data/halvani.db";
    Text path(K_fs_path_norm(built.c_str()));
    if (!path) return fail(err, errlen, "Failed to normalize path: %s", built.c_str());
    Text dir(K_fs_path_dirname(path.get()));
    if (!dir || K_fs_mkdirs(dir.get(), 0700) != K_FS_OK)
      return fail(err, errlen, "Failed to create data directory for %s database", H_PRODUCT);
    conn = std::string("path=") + path.get() + ";integrity_check=yes";
  }
  if (conn.empty()) return fail(err, errlen, "db.connection cannot be empty");

  Opened o;
  // The pools are not yet in the globals, so they are closed from `o`. After the assignments
  // below, failures go through take_all, which also clears the globals.
  if (!open_pools(type, conn, &o, err, errlen)) {
    close_all(o);
    return false;
  }
  // The schema calls below work on the published pool.
  g_rw = o.rw;
  g_ro = o.ro;

  int probe = 0;
  char probe_err[256] = "";
  bool ok;
  // The schema is created only when the probe failed with K_SQL_BADQUERY. A failure of another
  // kind, such as a lost connection, does not show that the tables are absent and goes to
  // db_schema_update.
  if (!h::store::table_exists(o.rw, "misc", &probe, probe_err, sizeof probe_err) &&
      probe == K_SQL_BADQUERY) {
    ok = K_sql_result_is_success(
        K_sql_trans_process(o.rw, create_job, nullptr, kTransAttempts, err, errlen));
    // Another instance may have created the tables since the probe (the creation then meets
    // its tables, or waits for them and finds the database busy): the database exists now.
    if (!ok && h::store::table_exists(o.rw, "misc", &probe, probe_err, sizeof probe_err)) {
      // Drops the message of the failed creation, so that it cannot be reported beside a
      // successful update.
      if (err && errlen) err[0] = '\0';
      ok = db_schema_update(err, errlen);
    }
  } else {
    ok = db_schema_update(err, errlen);
  }

  std::string db_id;
  if (ok) {
    char e[256] = "";
    int rc = read_misc(o.rw, "db_id", &db_id, e, sizeof e);
    if (!K_sql_result_is_success(rc))
      ok = fail(err, errlen, "Failed to read DB ID: %s", e[0] ? e : K_sql_result_to_str(rc));
    else if (db_id.empty())
      ok = fail(err, errlen, "DB ID is empty");
  }
  if (!ok) {
    close_all(take_all());
    return false;
  }
  h_logging_log(H_LOG_INFO, 0, H_LOGID_SYS, "DB ID: '%s'", db_id.c_str());

  // hardware_concurrency may return 0 when the number is unknown. The pool gets at least two
  // threads: 0 or 1 core gives 2, 8 cores give 8.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  o.tpool = K_threadpool_create(std::max(2u, cores), "sql");
  o.group = K_threadpool_group_create();
  if (!o.tpool || !o.group) {
    // The thread pool and group are not in the globals yet, so take_all would miss them; they are
    // destroyed by hand.
    if (o.group) K_threadpool_group_destroy(o.group);
    if (o.tpool) K_threadpool_destroy(o.tpool);
    close_all(take_all());
    return fail(err, errlen, "Failed to start the SQL thread pool");
  }
  g_tpool = o.tpool;
  g_group = o.group;
  // The flows receive the store only now, with the schema checked and the thread pool running.
  h_flow_set_db(o.rw, o.tpool);

  // A failed clean-up rolls back and waits for the next day; it does not stop the start.
  char cerr[256] = "";
  // Runs on the calling thread, so the first clean-up has ended before db_init returns. Its result
  // is ignored on purpose.
  K_sql_trans_process(o.rw, cleanup_job, nullptr, kTransAttempts, cerr, sizeof cerr);
  return true;
}

void db_deinit() {
  std::lock_guard lk(g_mu);
  close_all(take_all());
}

// For the timer: it queues the clean-up and returns without waiting for it. While a modifyconfig
// is pending the run is skipped, not postponed.
void db_cleanup() {
  if (modify_config_pending()) return;
  std::lock_guard lk(g_mu);
  K_threadpool_t* tp = g_tpool.load();
  // Added under `g_mu` and in the group, so a close either waits for this job or has already
  // emptied the pointers tested here.
  if (tp && g_rw.load()) K_threadpool_add(tp, cleanup_pool_job, nullptr, g_group.load());
}

void db_cleanup_run() {
  // The pool stays open while this job runs: closing waits for the job group first.
  K_sql_connpool_t* pool = g_rw.load();
  // Null when a close emptied the globals between the queuing and the start of this job.
  if (!pool) return;
  char err[256] = "";
  K_sql_trans_process(pool, cleanup_job, nullptr, kTransAttempts, err, sizeof err);
}

// Holds `g_mu` during the check, so neither pool can be closed while it is examined.
void db_stall_check() {
  std::lock_guard lk(g_mu);
  for (K_sql_connpool_t* p : {g_rw.load(), g_ro.load()})
    if (p) K_sql_connpool_trace_stalls(p, 60, 10, 300);
}

void db_trace(K_sql_trace_type_t event, const K_sql_trace_t* t) {
  if (!t) return;
  // Connection 0 is logged as 1, which keeps it apart from the 0 that the system lines of this
  // file pass.
  const uint64_t id = uint64_t(t->conn_id) + 1;
  const char* error = t->error ? t->error : "";
  const char* query = t->query ? t->query : "";
  switch (event) {
    case K_SQL_TRACE_CONNECTED:
      h_logging_log(H_LOG_CONN, id, H_LOGID_DB_CONN, "Connected to DB (%llu ms)",
                    static_cast<unsigned long long>(t->duration_ms));
      break;
    case K_SQL_TRACE_CONNECT_FAILED:
    case K_SQL_TRACE_BEGIN_FAILED:
    case K_SQL_TRACE_COMMIT_FAILED:
    case K_SQL_TRACE_ROLLBACK_FAILED:
      h_logging_log(H_LOG_CONN, id, H_LOGID_DB_CONN, "ERROR: %s", error);
      break;
    case K_SQL_TRACE_DISCONNECTED:
      h_logging_log(H_LOG_CONN, id, H_LOGID_DB_CONN, "Disconnected from to DB");
      break;
    case K_SQL_TRACE_BEGIN_START:
      h_logging_log(H_LOG_SQL, id, H_LOGID_DB_CONN, "Begin Start");
      break;
    case K_SQL_TRACE_BEGIN_FINISH:
      h_logging_log(H_LOG_SQL, id, H_LOGID_DB_CONN, "Begin Finish");
      break;
    case K_SQL_TRACE_ROLLBACK_START:
      h_logging_log(H_LOG_SQL, id, H_LOGID_DB_CONN, "Rollback Start");
      break;
    case K_SQL_TRACE_ROLLBACK_FINISH:
      h_logging_log(H_LOG_SQL, id, H_LOGID_DB_CONN, "Rollback Finish");
      break;
    case K_SQL_TRACE_COMMIT_START:
      h_logging_log(H_LOG_SQL, id, H_LOGID_DB_CONN, "Commit Start");
      break;
    case K_SQL_TRACE_COMMIT_FINISH:
      h_logging_log(H_LOG_SQL, id, H_LOGID_DB_CONN, "Commit Finish");
      break;
    case K_SQL_TRACE_QUERY:
      h_logging_log(H_LOG_SQL, id, H_LOGID_DB_CONN, "Query: %s", query);
      // A failed query gives two lines, the text first and then the error, under the same
      // connection number.
      if (!K_sql_result_is_success(t->result))
        h_logging_log(H_LOG_SQL, id, H_LOGID_DB_CONN, "Query Error %s: %s",
                      K_sql_result_name(t->result), error);
      break;
    case K_SQL_TRACE_QUERY_STALL:
      if (t->rows > 1)
        h_logging_log(H_LOG_WARN, id, H_LOGID_DB_CONN,
                      "Possible Query Stall (%llums), Rows: %zu Query: %s",
                      static_cast<unsigned long long>(t->duration_ms), t->rows, query);
      else
        h_logging_log(H_LOG_WARN, id, H_LOGID_DB_CONN, "Possible Query Stall (%llums), Query: %s",
                      static_cast<unsigned long long>(t->duration_ms), query);
      break;
    case K_SQL_TRACE_TRANS_IDLE_STALL:
      h_logging_log(H_LOG_WARN, id, H_LOGID_DB_CONN,
                    "Possible Transaction Stall, idle for %llums, overall transaction opened for "
                    "%llums",
                    static_cast<unsigned long long>(t->idle_ms),
                    static_cast<unsigned long long>(t->trans_open_ms));
      break;
    case K_SQL_TRACE_TRANS_OPEN_STALL:
      // Tests the raw pointer instead of `query`, where null has already become an empty text and
      // could not be told from a query.
      if (t->query)
        h_logging_log(H_LOG_WARN, id, H_LOGID_DB_CONN,
                      "Possible Transaction Stall transaction opened for %llums, current query: "
                      "%s",
                      static_cast<unsigned long long>(t->trans_open_ms), t->query);
      else
        h_logging_log(H_LOG_WARN, id, H_LOGID_DB_CONN,
                      "Possible Transaction Stall transaction opened for %llums, no current "
                      "query.",
                      static_cast<unsigned long long>(t->trans_open_ms));
      break;
  }
}

// The accessors lend the pointer without a lock and without ownership. It is null while the store
// is closed, so callers have to test it.
K_sql_connpool_t* db_conn_pool() { return g_rw.load(); }
// Null also with an open store when no read-only connection is configured.
K_sql_connpool_t* db_ro_conn_pool() { return g_ro.load(); }
K_threadpool_t* db_thread_pool() { return g_tpool.load(); }
K_threadpool_group_t* db_job_group() { return g_group.load(); }
