// The older interface: K_CONN handles over LK_ connections on the engine's own loop thread.

#include "kelvara/engine.h"

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "conn.h"
#include "kbase/csv.h"
#include "kbase/event.h"
#include "kbase/thread.h"
#include "kbase/tls.h"
#include "kelvara/lk.h"

namespace {

// A request to the terminal application may wait for a customer at a device; it still ends.
constexpr unsigned kRequestTimeoutS = 600;

// A connection starts at kNoLink; K_Connect sets kLinking, and on_event then moves it to kUp or
// kDown. From kDown, K_Connect may try again on the same LK_ connection.
enum Link { kNoLink, kLinking, kUp, kDown };

// One transaction as the caller knows it, by number. The reply is moved in here from the LK_
// request, so that request can be dropped as soon as its event is handled while the reply stays
// readable until the transaction is deleted.
struct EngineTrans {
  ~EngineTrans() { K_csv_destroy(table); }
  LK_trans_t* lk = nullptr;  // ours until its event or K_DeleteTrans
  int status = K_TRANS_UNKNOWN;
  int type = LK_RESPONSE_NONE;
  lk::DictPtr reply;
  std::string raw;
  K_csv_t* table = nullptr;
};

// `mu` guards the other fields. A non-null `el` is what marks the engine as running. `conns` lets
// K_DestroyEngine end the connections the caller left open.
struct Engine {
  std::mutex mu;
  K_event_loop_t* el = nullptr;
  K_thread_t* thread = nullptr;
  std::set<K_engine_conn_s*> conns;
};

Engine& engine() {
  static Engine e;
  return e;
}

}  // namespace

// `mu` guards the fields, which the caller's threads share with the loop thread in on_event. Each
// event ends in a notify on `cv`, so a waiter must test its own condition again. No code here
// holds this `mu` and the engine's together.
struct K_engine_conn_s {
  std::mutex mu;
  std::condition_variable cv;
  K_event_loop_t* el = nullptr;
  std::string host;
  int port = 0;
  int verify = K_TLS_VERIFY_FULL;
  std::string ca;
  bool blocking = true;
  LK_conn_t* lk = nullptr;
  int link = kNoLink;
  std::string error;
  // A separate copy, because on_event may change or clear `error` while the caller still reads the
  // pointer it was given.
  std::string error_view;  // what K_ConnectionError handed out last
  uint64_t seq = 0;        // counts events, for K_Monitor_ex
  // Starts at 1, since 0 is what K_TransNew returns on failure.
  unsigned next_id = 1;
  std::map<unsigned, std::unique_ptr<EngineTrans>> trans;

  EngineTrans* find(unsigned id) {
    auto it = trans.find(id);
    return it == trans.end() ? nullptr : it->second.get();
  }
};

namespace {

std::string conn_error(const LK_conn_t* c) {
  char buf[512];
  LK_conn_errormsg(c, buf, sizeof buf);
  return buf;
}

// On the engine's loop thread.
void on_event(LK_conn_t* lkc, void* arg, int event, LK_trans_t* t) {
  auto* c = static_cast<K_engine_conn_s*>(arg);
  LK_trans_t* done = nullptr;
  {
    // The lock covers the bookkeeping alone; waking the waiters and dropping the request come
    // after it is released.
    std::lock_guard<std::mutex> lk(c->mu);
    if (!t) {
      if (event == LK_EVENT_CONNECTED) {
        c->link = kUp;
        c->error.clear();
      } else {
        // Any connection event other than LK_EVENT_CONNECTED counts as the loss of the link, be it
        // a failed attempt or an end later on.
        c->link = kDown;
        c->error = conn_error(lkc);
      }
    } else {
      // The userdata carries the number, not a pointer to the EngineTrans, so an event for a
      // transaction deleted meanwhile finds no entry instead of freed memory.
      auto id = static_cast<unsigned>(reinterpret_cast<uintptr_t>(LK_trans_get_userdata(t)));
      EngineTrans* e = c->find(id);
      // Whoever clears e->lk under the lock is the one who deletes the request. If K_DeleteTrans
      // or K_DestroyConn got there first, the test fails and the request is left to them.
      if (e && e->lk == t) {
        e->lk = nullptr;
        done = t;
        if (event == LK_EVENT_RESPONSE) {
          e->status = K_TRANS_DONE;
          e->type = t->response_type;
          e->reply = std::move(t->response);
          e->raw = std::move(t->raw);
        } else if (event == LK_EVENT_TIMEOUT) {
          e->status = K_TRANS_TIMEOUT;
        }
        // Otherwise the link went, and its connection event follows: the transaction stays
        // pending and the caller learns of the loss from K_Monitor_ex.
      }
    }
    // Counted even when the transaction was already gone, so K_Monitor_ex wakes for any event.
    ++c->seq;
  }
  // `c` is still valid without the lock, because K_DestroyConn frees it after LK_conn_destroy has
  // waited for this callback.
  c->cv.notify_all();
  LK_trans_delete(done);
}

void run_loop(void* arg) { K_event_loop_run(static_cast<K_event_loop_t*>(arg)); }

// False also when stat fails, so a path that does not exist is handed to the CA file call in
// make_link.
bool is_dir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes the LK_ connection with the TLS settings; with c->mu held.
bool make_link(K_engine_conn_s* c) {
  // Starts empty so that the end of the function can tell whether a call left a reason.
  char err[512] = "";
  K_tls_ctx_t* ctx = K_tls_ctx_client_create(true, err, sizeof err);
  if (!ctx) {
    c->error = err;
    return false;
  }
  bool ok = K_tls_ctx_set_verify(ctx, c->verify) == K_TLS_OK;
  if (ok && !c->ca.empty()) {
    ok = (is_dir(c->ca) ? K_tls_ctx_set_ca_dir(ctx, c->ca.c_str(), err, sizeof err)
                        : K_tls_ctx_set_ca_file(ctx, c->ca.c_str(), err, sizeof err)) == K_TLS_OK;
  }
  // Made last: on an earlier failure c->lk stays null, so the setters still accept changes and the
  // next K_Connect builds everything again.
  if (ok) c->lk = LK_conn_init(c->el, on_event, c->host.c_str(), c->port);
  if (c->lk) {
    LK_conn_set_userdata(c->lk, c);
    LK_conn_set_tls_clientctx(c->lk, ctx);
  } else if (ok) {
    snprintf(err, sizeof err, "Failed to create the connection to %s:%d", c->host.c_str(),
             c->port);
  }
  // Drops this function's reference on success and failure alike; the connection holds its own.
  K_tls_ctx_destroy(ctx);
  // The fixed text serves failures that leave no reason, such as a refused verify level, whose
  // call is given no buffer.
  if (!c->lk) c->error = *err ? err : "Failed to set up TLS";
  return c->lk != nullptr;
}

}  // namespace

LK_EXPORT int K_InitEngine_ex(int level) noexcept {
  if (level != K_ENGINE_LEVEL) return 0;
  Engine& g = engine();
  std::lock_guard<std::mutex> lk(g.mu);
  // Repeated calls are not counted: after two successful ones, a single K_DestroyEngine still
  // stops the engine.
  if (g.el) return 1;
  g.el = K_event_loop_create(1);
  if (!g.el) return 0;
  g.thread = K_thread_start(run_loop, g.el, "kelvara-engine");
  if (!g.thread) {
    // `el` must go back to null here, or the next call would report a running engine that has no
    // thread.
    K_event_loop_destroy(g.el);
    g.el = nullptr;
    return 0;
  }
  return 1;
}

LK_EXPORT void K_DestroyEngine(void) noexcept {
  Engine& g = engine();
  std::set<K_engine_conn_s*> left;
  {
    std::lock_guard<std::mutex> lk(g.mu);
    if (!g.el) return;
    // Works on a copy with the lock released, since K_DestroyConn takes g.mu itself and erases
    // from g.conns.
    left = g.conns;
  }
  for (K_engine_conn_s* c : left) K_DestroyConn(c);
  // Held through the join, so K_InitEngine_ex and K_InitConn wait until the old loop is gone. The
  // loop thread can still finish, as on_event does not take g.mu.
  std::lock_guard<std::mutex> lk(g.mu);
  // Queued behind the connections' last tasks; the loop then waits for their links to close.
  auto finish = [](K_event_loop_t* el, int, K_io_t*, void*) {
    K_event_loop_finish_disconnect(el, 2000, 1000);
  };
  // If the task cannot be queued, the loop is told to finish directly; otherwise the join below
  // would have nothing to end it.
  if (!K_event_task_add(g.el, finish, nullptr)) K_event_loop_finish(g.el);
  K_thread_join(g.thread);
  K_event_loop_destroy(g.el);
  g.thread = nullptr;
  g.el = nullptr;
}

LK_EXPORT int K_InitConn(K_CONN* conn) noexcept {
  if (!conn) return 0;
  *conn = nullptr;
  Engine& g = engine();
  std::lock_guard<std::mutex> lk(g.mu);
  if (!g.el) return 0;
  auto* c = new (std::nothrow) K_engine_conn_s;
  if (!c) return 0;
  // The insert may throw when out of memory, and an exception leaving a noexcept function would
  // end the process.
  try {
    g.conns.insert(c);
  } catch (...) {
    delete c;
    return 0;
  }
  c->el = g.el;
  *conn = c;
  return 1;
}

LK_EXPORT int K_SetSSL(K_CONN c, const char* host, int port) noexcept {
  if (!c || !host || !*host || port < 1 || port > 65535) return 0;
  std::lock_guard<std::mutex> lk(c->mu);
  if (c->lk) return 0;  // aimed once, before the first connect
  c->host = host;
  c->port = port;
  return 1;
}

LK_EXPORT int K_SetSSLVerify(K_CONN c, int level) noexcept {
  if (!c || level < K_TLS_VERIFY_NONE || level > K_TLS_VERIFY_FULL) return 0;
  std::lock_guard<std::mutex> lk(c->mu);
  if (c->lk) return 0;
  c->verify = level;
  return 1;
}

// The path is merely stored; one that cannot be loaded shows up as a failure of K_Connect.
LK_EXPORT int K_SetSSLCA(K_CONN c, const char* path) noexcept {
  if (!c || !path || !*path) return 0;
  std::lock_guard<std::mutex> lk(c->mu);
  if (c->lk) return 0;
  c->ca = path;
  return 1;
}

// Affects K_TransSend, which reads the flag after sending. K_Connect waits in either mode.
LK_EXPORT int K_SetBlocking(K_CONN c, int blocking) noexcept {
  if (!c) return 0;
  std::lock_guard<std::mutex> lk(c->mu);
  c->blocking = blocking != 0;
  return 1;
}

LK_EXPORT int K_Connect(K_CONN c) noexcept {
  if (!c) return 0;
  std::unique_lock<std::mutex> lk(c->mu);
  if (c->host.empty()) {
    c->error = "No host set";
    return 0;
  }
  if (c->link == kUp) return 1;
  if (!c->lk && !make_link(c)) return 0;
  // The lock is held from here until the wait releases it, so on_event cannot record the outcome
  // before this thread is ready to be woken.
  c->link = kLinking;
  if (!LK_conn_connect(c->lk)) {
    c->link = kDown;
    c->error = conn_error(c->lk);
    return 0;
  }
  // The connection's own timeout bounds the wait.
  c->cv.wait(lk, [c] { return c->link != kLinking; });
  // On failure the reason is already in c->error, put there by on_event.
  return c->link == kUp;
}

// NULL when no error is recorded; a link coming up clears it. The text returned stays valid until
// the next call on this handle or K_DestroyConn.
LK_EXPORT const char* K_ConnectionError(K_CONN c) noexcept {
  if (!c) return nullptr;
  std::lock_guard<std::mutex> lk(c->mu);
  if (c->error.empty()) return nullptr;
  c->error_view = c->error;
  return c->error_view.c_str();
}

LK_EXPORT void K_DestroyConn(K_CONN c) noexcept {
  if (!c) return;
  std::vector<LK_trans_t*> out;
  LK_conn_t* link;
  {
    std::lock_guard<std::mutex> lk(c->mu);
    // Clearing each `lk` under the lock makes on_event pass over these requests, so none is
    // deleted twice.
    for (auto& [id, e] : c->trans) {
      if (e->lk) out.push_back(e->lk);
      e->lk = nullptr;
    }
    link = c->lk;
    c->lk = nullptr;
  }
  for (LK_trans_t* t : out) LK_trans_delete(t);
  // Must run without c->mu: a running on_event may be waiting for that lock, and this call waits
  // for on_event.
  LK_conn_destroy(link);  // waits for an event callback that is running
  {
    Engine& g = engine();
    std::lock_guard<std::mutex> lk(g.mu);
    g.conns.erase(c);
  }
  delete c;
}

LK_EXPORT unsigned K_TransNew(K_CONN c) noexcept {
  if (!c) return 0;
  std::lock_guard<std::mutex> lk(c->mu);
  // Needs an earlier K_Connect that got as far as making the LK_ connection; the link itself may
  // be down by now.
  if (!c->lk) return 0;
  unsigned id = c->next_id++;
  // Guards against wrap-around. With a 32-bit unsigned, the call after number 4294967295 draws 0
  // and fails; the next draws 1 and fails too if transaction 1 still exists.
  if (id == 0 || c->find(id)) return 0;
  std::map<unsigned, std::unique_ptr<EngineTrans>>::iterator it;
  try {
    it = c->trans.emplace(id, std::make_unique<EngineTrans>()).first;
  } catch (...) {
    return 0;
  }
  EngineTrans* e = it->second.get();
  e->lk = LK_trans_new(c->lk);
  if (!e->lk) {
    c->trans.erase(it);
    return 0;
  }
  LK_trans_set_userdata(e->lk, reinterpret_cast<void*>(static_cast<uintptr_t>(id)));
  // Replaces the 30 seconds of kDefaultRequestTimeoutS.
  LK_trans_set_timeout(e->lk, kRequestTimeoutS);
  return id;
}

LK_EXPORT int K_TransKeyVal(K_CONN c, unsigned id, const char* key, const char* value) noexcept {
  if (!c) return 0;
  std::lock_guard<std::mutex> lk(c->mu);
  EngineTrans* e = c->find(id);
  // Parameters are accepted until the send. A send that failed sets the status back to
  // K_TRANS_UNKNOWN, so they can be changed after it as well.
  if (!e || !e->lk || e->status != K_TRANS_UNKNOWN) return 0;
  return LK_trans_set_param(e->lk, key, value) ? 1 : 0;
}

LK_EXPORT int K_TransSend(K_CONN c, unsigned id) noexcept {
  if (!c) return 0;
  std::unique_lock<std::mutex> lk(c->mu);
  EngineTrans* e = c->find(id);
  if (!e || !e->lk || e->status != K_TRANS_UNKNOWN) return 0;
  if (c->link != kUp) {
    c->error = "Not connected";
    return 0;
  }
  // Set before the send, with the lock held across both, so the reply's status cannot be
  // overwritten by this one.
  e->status = K_TRANS_PENDING;
  if (!LK_trans_send(e->lk)) {
    e->status = K_TRANS_UNKNOWN;
    char buf[512];
    LK_trans_errormsg(e->lk, buf, sizeof buf);
    c->error = buf;
    return 0;
  }
  if (!c->blocking) return 1;
  // The link is tested too, because on_event leaves a transaction pending when the link goes and
  // the status alone would not end the wait.
  c->cv.wait(lk, [c, e] { return e->status != K_TRANS_PENDING || c->link != kUp; });
  // 1 means the transaction ended, which includes K_TRANS_TIMEOUT, so the caller still has to look
  // at K_CheckStatus. 0 here means the link was lost.
  return e->status != K_TRANS_PENDING ? 1 : 0;
}

LK_EXPORT int K_CheckStatus(K_CONN c, unsigned id) noexcept {
  if (!c) return K_TRANS_UNKNOWN;
  std::lock_guard<std::mutex> lk(c->mu);
  EngineTrans* e = c->find(id);
  // An unknown number and a transaction not yet sent give the same answer.
  return e ? e->status : K_TRANS_UNKNOWN;
}

LK_EXPORT int K_Monitor_ex(K_CONN c, long usec) noexcept {
  if (!c) return 0;
  std::unique_lock<std::mutex> lk(c->mu);
  if (c->link != kUp) return 0;
  // Only events after this point end the wait: if seq is 7 here, the next event makes it 8 and the
  // wait returns early. Those handled before the call do not count.
  const uint64_t seen = c->seq;
  if (usec > 0) {
    c->cv.wait_for(lk, std::chrono::microseconds(usec),
                   [c, seen] { return c->seq != seen || c->link != kUp; });
  }
  // Tells whether the link is up, not whether an event came; running out of time with the link up
  // also gives 1.
  return c->link == kUp ? 1 : 0;
}

LK_EXPORT void K_DeleteTrans(K_CONN c, unsigned id) noexcept {
  if (!c) return;
  std::unique_ptr<EngineTrans> gone;
  {
    std::lock_guard<std::mutex> lk(c->mu);
    auto it = c->trans.find(id);
    if (it == c->trans.end()) return;
    // Taken out under the lock, then freed after it. A late event for this number finds no entry.
    // The reply and the parsed table go too, so nothing read from them may be used afterwards.
    gone = std::move(it->second);
    c->trans.erase(it);
  }
  LK_trans_delete(gone->lk);
}

// ---- The reply --------------------------------------------------------------------------------

namespace {

// The transaction's reply, with c->mu held; NULL until it came.
EngineTrans* reply_of(K_engine_conn_s* c, unsigned id) {
  EngineTrans* e = c->find(id);
  // A transaction that timed out has no reply either and gives NULL.
  return e && e->status == K_TRANS_DONE ? e : nullptr;
}

bool is_text(const EngineTrans* e) {
  return e->type == LK_RESPONSE_RAW || e->type == LK_RESPONSE_CSV;
}

}  // namespace

LK_EXPORT const char* K_ResponseParam(K_CONN c, unsigned id, const char* key) noexcept {
  if (!c || !key) return nullptr;
  std::lock_guard<std::mutex> lk(c->mu);
  EngineTrans* e = reply_of(c, id);
  return e && e->reply ? K_hash_dict_get(e->reply.get(), key) : nullptr;
}

// The keys are copies owned by the caller, to be given back to K_FreeResponseKeys with the count
// in `n`. NULL with a count of 0 stands for no reply, no keys or no memory.
LK_EXPORT char** K_ResponseKeys(K_CONN c, unsigned id, size_t* n) noexcept {
  if (n) *n = 0;
  if (!c || !n) return nullptr;
  std::lock_guard<std::mutex> lk(c->mu);
  EngineTrans* e = reply_of(c, id);
  if (!e || !e->reply || K_hash_dict_count(e->reply.get()) == 0) return nullptr;
  size_t count = K_hash_dict_count(e->reply.get());
  auto** keys = static_cast<char**>(calloc(count, sizeof(char*)));
  if (!keys) return nullptr;
  size_t pos = 0, i = 0;
  const char* key;
  const char* value;
  // The test of `i` comes first and keeps the writes inside the array.
  while (i < count && K_hash_dict_next(e->reply.get(), &pos, &key, &value)) {
    keys[i] = strdup(key);
    if (!keys[i]) {
      // Frees what was copied so far: if the third key fails, `i` is 2 and keys 0 and 1 go with
      // the array. `*n` is still 0.
      K_FreeResponseKeys(keys, i);
      return nullptr;
    }
    ++i;
  }
  *n = i;
  return keys;
}

LK_EXPORT void K_FreeResponseKeys(char** keys, size_t n) noexcept {
  if (!keys) return;
  for (size_t i = 0; i < n; ++i) free(keys[i]);
  free(keys);
}

LK_EXPORT int K_IsCommaDelimited(K_CONN c, unsigned id) noexcept {
  if (!c) return 0;
  std::lock_guard<std::mutex> lk(c->mu);
  EngineTrans* e = reply_of(c, id);
  return e && e->type == LK_RESPONSE_CSV ? 1 : 0;
}

LK_EXPORT const char* K_GetCommaDelimited(K_CONN c, unsigned id) noexcept {
  if (!c) return nullptr;
  std::lock_guard<std::mutex> lk(c->mu);
  EngineTrans* e = reply_of(c, id);
  // Read as a C string, the text ends at its first zero byte, whereas K_ParseCommaDelimited works
  // on the full size.
  return e && is_text(e) ? e->raw.c_str() : nullptr;
}

LK_EXPORT int K_ParseCommaDelimited(K_CONN c, unsigned id) noexcept {
  if (!c) return 0;
  std::lock_guard<std::mutex> lk(c->mu);
  EngineTrans* e = reply_of(c, id);
  if (!e || !is_text(e)) return 0;
  // Parsed once and kept, so a repeated call returns 1 and leaves the existing table in place.
  // After a failure the table is still null and the next call tries again.
  if (!e->table) e->table = K_csv_parse(e->raw.data(), e->raw.size(), ',', '"', K_CSV_HEADER,
                                        nullptr, 0);
  return e->table ? 1 : 0;
}

namespace {

// NULL until K_ParseCommaDelimited has succeeded, so the readers below give 0 or NULL before that.
// Called with c->mu held.
const K_csv_t* table_of(K_engine_conn_s* c, unsigned id) {
  EngineTrans* e = reply_of(c, id);
  return e ? e->table : nullptr;
}

}  // namespace

LK_EXPORT size_t K_NumRows(K_CONN c, unsigned id) noexcept {
  if (!c) return 0;
  std::lock_guard<std::mutex> lk(c->mu);
  const K_csv_t* t = table_of(c, id);
  // 0 may mean an unparsed reply as well as a table with no rows.
  return t ? K_csv_get_numrows(t) : 0;
}

LK_EXPORT size_t K_NumColumns(K_CONN c, unsigned id) noexcept {
  if (!c) return 0;
  std::lock_guard<std::mutex> lk(c->mu);
  const K_csv_t* t = table_of(c, id);
  return t ? K_csv_get_numcols(t) : 0;
}

LK_EXPORT const char* K_GetHeader(K_CONN c, unsigned id, size_t col) noexcept {
  if (!c) return nullptr;
  std::lock_guard<std::mutex> lk(c->mu);
  const K_csv_t* t = table_of(c, id);
  return t ? K_csv_get_header(t, col) : nullptr;
}

LK_EXPORT const char* K_GetCell(K_CONN c, unsigned id, const char* name, size_t row) noexcept {
  if (!c || !name) return nullptr;
  std::lock_guard<std::mutex> lk(c->mu);
  const K_csv_t* t = table_of(c, id);
  return t ? K_csv_get_cell(t, name, row) : nullptr;
}

LK_EXPORT const char* K_GetCellByNum(K_CONN c, unsigned id, size_t col, size_t row) noexcept {
  if (!c) return nullptr;
  std::lock_guard<std::mutex> lk(c->mu);
  const K_csv_t* t = table_of(c, id);
  return t ? K_csv_get_cellbynum(t, col, row) : nullptr;
}
