// The payment server link: start-up and release, the server id, connection and TLS set-up.

#include "flows/server/kelvara.h"

#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

#include "core/config/settings.h"
#include "core/log/logging.h"
#include "core/results/results.h"
#include "core/store/store.h"
#include "flows/flow_steps.h"
#include "flows/server/kelvara_internal.h"
#include "kbase/reactor.hpp"
#include "kbase/tls.h"
#include "kcard/binranges.h"

// Sets up and releases the process's link to the payment server. comm_kelvara_init has to succeed
// first: it stores the event loop, port, verification level and root directory that
// comm_kelvara_setup_conn reads for each new connection, and finds or creates the server's row id.
// That id is published in db_kelvaraid, from where h_kelvara_db_id and the store's id source read
// it. comm_kelvara_disconnect drops the connections but keeps these settings, so a new connection
// can follow; comm_kelvara_deinit clears the id, the loop and the BIN ranges as well.
KC_binranges_t* global_binrange = nullptr;
std::shared_mutex global_binrange_lock;

namespace h::kelvara {

Link& link() {
  static Link l;
  return l;
}

}  // namespace h::kelvara

namespace {

using h::kelvara::link;

constexpr int kTransAttempts = 5;

// 0 stands for "not known yet", which is why comm_kelvara_update_id refuses to draw it as an id.
std::atomic<int16_t> db_kelvaraid{0};
// Neither this nor cert_cadir has a lock: start-up writes them and connection set-up reads them,
// so init must be finished before the first connection is made.
int cert_validate = K_TLS_VERIFY_FULL;
std::string cert_cadir;  // empty: the system's roots only
std::atomic<bool> initialized{false};
// These two exist for their addresses. The io-creation callback gets one as its argument and may
// run long after set-up has returned, so the flag must not be a local variable.
const bool kStoredFlag = true;
const bool kSharedFlag = false;

const char* level_name(int level) {
  switch (level) {
    case K_TLS_VERIFY_VALIDATE:
      return "validate";
    case K_TLS_VERIFY_FUZZY:
      return "fuzzy";
    case K_TLS_VERIFY_FULL:
      return "full";
    default:
      return "none";
  }
}

// An empty path counts as unreadable. Search permission is asked for besides read, as files in a
// directory cannot be opened without it.
bool readable_dir(const std::string& dir) {
  struct stat st;
  return !dir.empty() && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         access(dir.c_str(), R_OK | X_OK) == 0;
}

// The directory beside the running program: /opt/app/bin/server gives /opt/app/bin/caroots. If the
// link cannot be read, the relative name is used, which depends on the working directory.
std::string program_caroots() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "caroots";
  return (exe.parent_path() / "caroots").string();
}

// Reaches connections set up from now on; one that is already open keeps the port it was made
// with.
void on_port_change(uint16_t port, void*) { link().port.store(port); }

bool id_source(int64_t* id) {
  const int16_t v = db_kelvaraid.load();
  // An unknown id is reported as false with *id untouched, so 0 is not taken for a server's id.
  if (v == 0) return false;
  *id = v;
  return true;
}

int update_id_job(K_sql_trans_t* trans, void*, char* errbuf, size_t errlen) {
  return comm_kelvara_update_id(trans, nullptr, errbuf, errlen);
}

void write_once(char* errbuf, size_t errlen, const char* text) {
  if (errbuf && errlen && !*errbuf) snprintf(errbuf, errlen, "%s", text);
}

void conn_iocreate_cb(LK_conn_t*, K_io_t* io, void* arg) {
  const bool stored = *static_cast<const bool*>(arg);
  h::kelvara::Link& l = link();
  (stored ? l.stored_conn_io : l.conn_io).store(io);
}

// The pointer is taken out under the mutex, so whoever locks it next finds no connection and can
// make a new one while the old one is being destroyed. The io pointer is cleared in the same step,
// since it belongs to that connection.
void destroy_conn(std::mutex& mu, LK_conn_t*& conn, std::atomic<K_io_t*>& io) {
  LK_conn_t* c;
  {
    std::lock_guard lk(mu);
    c = conn;
    conn = nullptr;
    io.store(nullptr);
  }
  // Outside the mutex: the library may wait for a running event callback of this connection.
  LK_conn_destroy(c);
}

}  // namespace

namespace h::kelvara {

// Words are matched in any case, and "cert" means the same as "validate". An empty value gives
// full verification with *unknown false; a misspelt one such as "ful" gives the same level with
// *unknown true, so that the caller can warn.
int cert_validate_level(const char* value, bool* unknown) {
  if (unknown) *unknown = false;
  if (!value || !*value) return K_TLS_VERIFY_FULL;
  if (strcasecmp(value, "fuzzy") == 0) return K_TLS_VERIFY_FUZZY;
  if (strcasecmp(value, "full") == 0) return K_TLS_VERIFY_FULL;
  if (strcasecmp(value, "validate") == 0 || strcasecmp(value, "cert") == 0)
    return K_TLS_VERIFY_VALIDATE;
  // Any other word, "none" included, never turns checking off.
  if (unknown) *unknown = true;
  return K_TLS_VERIFY_FULL;
}

}  // namespace h::kelvara

int16_t h_kelvara_db_id() { return db_kelvaraid.load(); }

bool comm_kelvara_init(K_event_loop_t* el, char* errbuf, size_t errlen) {
  // Stands in for a missing buffer, so the code below can write its message without testing for
  // one each time.
  char own[256] = "";
  if (!errbuf || !errlen) {
    errbuf = own;
    errlen = sizeof own;
  }
  h::kelvara::Link& l = link();
  l.el = el;
  // What was read of an earlier store is not this one's.
  h::flows::forget_db_memos();
  // Every transaction's lane writes to the payment server connection: it gets a lane of its own,
  // and client connections accepted from now on go to the others.
  if (el) (void)k::ev::shared_lane(el);

  const char* word = h_settings_get_value(H_SETTINGS_PAYMENT_SERVER_SSL_CERT_VALIDATE);
  bool unknown = false;
  cert_validate = h::kelvara::cert_validate_level(word, &unknown);
  if (unknown)
    h_logging_log(H_LOG_WARN, 0, H_LOGID_SYS,
                  "Unknown payment_server/ssl_cert_validate value '%s': using full verification",
                  word);

  cert_cadir.clear();
  if (cert_validate > K_TLS_VERIFY_NONE) {
    const char* dir = h_settings_get_str(H_SETTINGS_PAYMENT_SERVER_SSL_CADIR, "");
    cert_cadir = *dir ? dir : program_caroots();
  }
  // An unusable directory does not stop the start-up. Clearing the path makes connection set-up
  // skip loading it, which would otherwise fail every connection.
  if (!readable_dir(cert_cadir)) {
    cert_cadir.clear();
    h_logging_log(H_LOG_INFO, 0, H_LOGID_SYS, "TLS root certificates: OS roots");
  } else {
    h_logging_log(H_LOG_INFO, 0, H_LOGID_SYS, "TLS root certificates: Local and OS roots");
  }
  h_logging_log(H_LOG_INFO, 0, H_LOGID_SYS, "Payment Sever certificate verification: %s",
                level_name(cert_validate));

  const int64_t port = h_settings_get_int(H_SETTINGS_PAYMENT_SERVER_PORT, 0);
  // A value outside 1 to 65535 becomes 0 instead of being cut to 16 bits, where 70000 would turn
  // into port 4464.
  l.port.store(port > 0 && port <= 65535 ? static_cast<uint16_t>(port) : 0);
  h_settings_set_port_hook(on_port_change, nullptr);

  // Reset first, because success is judged below by this value alone: without a pool, or after a
  // failed job, it is still 0.
  db_kelvaraid.store(0);
  char sqlerr[256] = "";
  if (K_sql_connpool_t* pool = db_conn_pool())
    K_sql_trans_process(pool, update_id_job, nullptr, kTransAttempts, sqlerr, sizeof sqlerr);
  if (db_kelvaraid.load() == 0) {
    snprintf(errbuf, errlen, "Failed to pull Payment Server identifier");
    // Has to be undone here: initialized is still false, so comm_kelvara_deinit would not remove
    // the hook.
    h_settings_set_port_hook(nullptr, nullptr);
    return false;
  }
  db_set_kelvara_id_source(id_source);
  initialized.store(true);
  return true;
}

void comm_kelvara_disconnect() {
  h::kelvara::Link& l = link();
  destroy_conn(l.conn_mutex, l.conn, l.conn_io);
  destroy_conn(l.stored_conn_mutex, l.stored_conn, l.stored_conn_io);
}

void comm_kelvara_deinit() {
  // The connections go first, while the loop they run on is still set.
  comm_kelvara_disconnect();
  // The exchange lets only one call remove the hooks, and only after an init that succeeded.
  if (initialized.exchange(false)) {
    h_settings_set_port_hook(nullptr, nullptr);
    db_set_kelvara_id_source(nullptr);
  }
  {
    // Readers hold this lock shared, so the exclusive lock waits until none of them is using the
    // set that is about to be destroyed.
    std::unique_lock lk(global_binrange_lock);
    KC_binranges_destroy(global_binrange);
    global_binrange = nullptr;
  }
  cert_cadir.clear();
  db_kelvaraid.store(0);
  link().el = nullptr;
}

int comm_kelvara_update_id(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen) {
  const char* host = h_settings_get_str(H_SETTINGS_PAYMENT_SERVER_HOST, "");
  int16_t id = 0;
  {
    K_sql_stmt_t* st = nullptr;
    int rc = K_sql_stmt_create(trans, "SELECT \"id\" FROM \"kelvara\" WHERE \"host\" = ?", &st,
                               errbuf, errlen);
    if (rc == K_SQL_SUCCESS) rc = K_sql_stmt_bind(st, 0, K_sql_text(host));
    if (rc == K_SQL_SUCCESS) rc = K_sql_stmt_fetch(st, errbuf, errlen);
    int64_t v = 0;
    if (rc == K_SQL_SUCCESS && K_sql_stmt_get_int64(st, 0, &v)) id = static_cast<int16_t>(v);
    K_sql_stmt_destroy(st);
    // A missing row is let through with id still 0, which starts the insert loop below; any other
    // error ends the job.
    if (rc != K_SQL_SUCCESS && rc != K_SQL_NOROWS) {
      write_once(errbuf, errlen, "Failed to update Payment Server id");
      return rc;
    }
  }
  // Ids are drawn until one is free: the low 16 bits of a time-based random id.
  while (id == 0) {
    // The result can be negative: 0x0001F234 leaves 0xF234, which is -3532 as an int16_t.
    // 0x12340000 leaves 0 and is drawn again.
    const int16_t candidate = static_cast<int16_t>(K_sql_timerand_id32() & 0xffff);
    if (candidate == 0) continue;
    const K_sql_value_t args[] = {K_sql_int64(candidate), K_sql_text(host)};
    const int rc = K_sql_exec(trans, "INSERT INTO \"kelvara\" (\"id\", \"host\") VALUES (?, ?)",
                              args, 2, nullptr, errbuf, errlen);
    // The failed insert left nothing behind, so the loop simply draws another id.
    if (rc == K_SQL_DUPLICATE) continue;
    if (!K_sql_result_is_success(rc)) {
      if (txn) h_txn_set_result(txn, H_ERRCODE_DBFAILURE, "Failed to insert kelvaraid");
      write_once(errbuf, errlen, "Failed to update Payment Server id");
      return rc;
    }
    id = candidate;
  }
  // Both ways meet here, the row found and the row inserted, so the id is published only once a
  // row carries it.
  db_kelvaraid.store(id);
  return 0;
}

LK_conn_t* comm_kelvara_setup_conn(LK_event_cb cb, bool stored, char* errbuf, size_t errlen) {
  char own[512] = "";
  if (!errbuf || !errlen) {
    errbuf = own;
    errlen = sizeof own;
  }
  *errbuf = '\0';
  h::kelvara::Link& l = link();
  const char* host = h_settings_get_str(H_SETTINGS_PAYMENT_SERVER_HOST, "");
  const int port = l.port.load();
  LK_conn_t* conn = LK_conn_init(l.el, cb, host, port);
  if (!conn) {
    snprintf(errbuf, errlen, "Failed to create Payment Server connection object");
    return nullptr;
  }
  // Registered before connecting, so that the io object is caught when the library creates it.
  LK_conn_set_iocreate_callback(conn, conn_iocreate_cb,
                                const_cast<bool*>(stored ? &kStoredFlag : &kSharedFlag));
  // Releases everything made so far. It is given nullptr whenever there is no context to release:
  // before one exists, and after the function has let go of its own.
  auto fail = [&](K_tls_ctx_t* ctx) -> LK_conn_t* {
    K_tls_ctx_destroy(ctx);
    LK_conn_destroy(conn);
    return nullptr;
  };

  char tlserr[256] = "";
  K_tls_ctx_t* ctx = K_tls_ctx_client_create(true, tlserr, sizeof tlserr);
  if (!ctx) {
    snprintf(errbuf, errlen, "Failed to create client ctx");
    return fail(nullptr);
  }
  if (!cert_cadir.empty() &&
      K_tls_ctx_set_ca_dir(ctx, cert_cadir.c_str(), tlserr, sizeof tlserr) != K_TLS_OK) {
    snprintf(errbuf, errlen, "Failed to load CA Root trust list from directory: %s",
             cert_cadir.c_str());
    return fail(ctx);
  }
  K_tls_ctx_set_verify(ctx, cert_validate);
  K_tls_ctx_set_protocols(ctx, K_TLS_TLSV1_2 | K_TLS_TLSV1_3, tlserr, sizeof tlserr);

  const char* cert = h_settings_get_str(H_SETTINGS_PAYMENT_SERVER_SSL_AUTH_CERT, "");
  const char* key = h_settings_get_str(H_SETTINGS_PAYMENT_SERVER_SSL_AUTH_KEY, "");
  // True when exactly one of the two is set: a certificate with an empty key compares false with
  // true and is refused. With both empty the connection goes on without a client certificate.
  if (!*cert != !*key) {
    snprintf(errbuf, errlen,
             "Payment Server connection failure to: %s:%d: Payment Server auth cert and key "
             "must BOTH be set to use SSL cert authentication",
             host, port);
    return fail(ctx);
  }
  if (*cert && K_tls_ctx_use_cert(ctx, cert, key, tlserr, sizeof tlserr) != K_TLS_OK) {
    snprintf(errbuf, errlen, "Failed to load client certificates and key: %s, %s", cert, key);
    return fail(ctx);
  }
  if (!LK_conn_set_tls_clientctx(conn, ctx)) {
    snprintf(errbuf, errlen, "Failed to set custom client ctx for connection");
    return fail(ctx);
  }
  // From here on fail() must get nullptr, or the context would be destroyed twice.
  K_tls_ctx_destroy(ctx);

  if (!h_settings_get_bool(H_SETTINGS_PAYMENT_SERVER_PERSIST_CONN, false))
    LK_conn_set_idle_timeout(conn, 30);
  const bool standin = h_settings_get_bool(H_SETTINGS_STANDIN_ENABLED, false);
  // The stored-transaction connection gets the longest limit, 8. The shared one gets 3 with
  // standin enabled and 5 without, so a request that can fall back learns sooner that the server
  // is out of reach.
  LK_conn_set_conn_timeout(conn, stored ? 8 : (standin ? 3 : 5));

  // Comes last, as the TLS context and the timeouts have to be in place when connecting starts.
  // Success means only that it has started; the outcome arrives through cb.
  if (!LK_conn_connect(conn)) {
    char lkerr[256] = "";
    // The reason is copied out first, because fail() destroys the connection that holds it.
    LK_conn_errormsg(conn, lkerr, sizeof lkerr);
    snprintf(errbuf, errlen, "Payment Server connection failure: %s", lkerr);
    return fail(nullptr);
  }
  return conn;
}
