// The exported LK_ calls.

#include "kelvara/lk.h"

#include <memory>
#include <mutex>
#include <string>

#include "conn.h"
#include "kbase/status.h"
#include "kbase/stx.h"

namespace {

size_t copy_out(const std::string& text, char* buf, size_t len) {
  k::copy_text(text, buf, len);
  return text.size();
}

// A key that would end or forge a line or the frame cannot be sent as it is.
bool key_ok(const char* key) {
  if (!key || !*key) return false;
  for (const char* p = key; *p; ++p) {
    if (*p == '=' || *p == '\r' || *p == '\n' || *p == K_STX_STX || *p == K_STX_ETX ||
        *p == K_STX_FS)
      return false;
  }
  return true;
}

// A request that ended otherwise has no reply: its fields stay empty.
bool answered(const LK_trans_t* t) { return t->answered.load(std::memory_order_acquire); }

}  // namespace

// ---- Connections -------------------------------------------------------------------------------

LK_EXPORT LK_conn_t* LK_conn_init(K_event_loop_t* el, LK_event_cb cb, const char* host,
                                  int port) noexcept {
  if (!el || !cb || !host || !*host || port < 1 || port > 65535) return nullptr;
  return LK_conn_s::create(el, cb, host, port);
}

LK_EXPORT void LK_conn_set_userdata(LK_conn_t* conn, void* arg) noexcept {
  if (!conn) return;
  std::lock_guard<std::mutex> lk(conn->mu);
  conn->userdata = arg;
}

LK_EXPORT void* LK_conn_get_userdata(const LK_conn_t* conn) noexcept {
  if (!conn) return nullptr;
  std::lock_guard<std::mutex> lk(conn->mu);
  return conn->userdata;
}

LK_EXPORT void LK_conn_set_iocreate_callback(LK_conn_t* conn, LK_iocreate_cb cb,
                                             void* arg) noexcept {
  if (!conn) return;
  std::lock_guard<std::mutex> lk(conn->mu);
  conn->iocreate = cb;
  conn->iocreate_arg = arg;
}

LK_EXPORT bool LK_conn_set_tls_clientctx(LK_conn_t* conn, K_tls_ctx_t* ctx) noexcept {
  if (!conn || !ctx || K_tls_ctx_is_server(ctx)) return false;
  K_tls_ctx_t* ref = K_tls_ctx_ref(ctx);
  std::lock_guard<std::mutex> lk(conn->mu);
  K_tls_ctx_destroy(conn->tls);
  conn->tls = ref;
  return true;
}

LK_EXPORT void LK_conn_set_idle_timeout(LK_conn_t* conn, unsigned seconds) noexcept {
  if (!conn) return;
  std::lock_guard<std::mutex> lk(conn->mu);
  conn->idle_s = seconds;
}

LK_EXPORT void LK_conn_set_conn_timeout(LK_conn_t* conn, unsigned seconds) noexcept {
  if (!conn) return;
  std::lock_guard<std::mutex> lk(conn->mu);
  conn->conn_s = seconds;
}

LK_EXPORT bool LK_conn_connect(LK_conn_t* conn) noexcept { return conn && conn->connect(); }

LK_EXPORT int LK_conn_status(const LK_conn_t* conn) noexcept {
  return conn ? conn->status_now() : LK_CONN_DISCONNECTED;
}

LK_EXPORT size_t LK_conn_errormsg(const LK_conn_t* conn, char* buf, size_t len) noexcept {
  if (!conn) return copy_out(std::string(), buf, len);
  return copy_out(conn->error_now(), buf, len);
}

LK_EXPORT void LK_conn_destroy(LK_conn_t* conn) noexcept {
  if (conn) conn->destroy();
}

// ---- Requests ----------------------------------------------------------------------------------

LK_EXPORT LK_trans_t* LK_trans_new(LK_conn_t* conn) noexcept {
  if (!conn) return nullptr;
  std::shared_ptr<LK_trans_s> t;
  try {
    t = std::make_shared<LK_trans_s>(conn->shared_from_this());
  } catch (...) {
    return nullptr;
  }
  if (!t->params) return nullptr;
  return conn->adopt(std::move(t));
}

LK_EXPORT void LK_trans_set_userdata(LK_trans_t* trans, void* arg) noexcept {
  if (trans) trans->userdata = arg;
}

LK_EXPORT void* LK_trans_get_userdata(const LK_trans_t* trans) noexcept {
  return trans ? trans->userdata : nullptr;
}

LK_EXPORT bool LK_trans_set_param(LK_trans_t* trans, const char* key, const char* value) noexcept {
  if (!trans || !value || !key_ok(key) || trans->sent) return false;
  return K_hash_dict_insert(trans->params.get(), key, value);
}

LK_EXPORT void LK_trans_set_timeout(LK_trans_t* trans, unsigned seconds) noexcept {
  if (trans) trans->timeout_s = seconds;
}

LK_EXPORT bool LK_trans_send(LK_trans_t* trans) noexcept {
  return trans && trans->conn->send(trans);
}

LK_EXPORT int LK_trans_response_type(const LK_trans_t* trans) noexcept {
  return trans && answered(trans) ? trans->response_type : LK_RESPONSE_NONE;
}

LK_EXPORT const K_hash_dict_t* LK_trans_response(const LK_trans_t* trans) noexcept {
  return trans && answered(trans) ? trans->response.get() : nullptr;
}

LK_EXPORT const char* LK_trans_response_raw(const LK_trans_t* trans, size_t* len) noexcept {
  if (len) *len = 0;
  if (!trans || !answered(trans)) return nullptr;
  if (trans->response_type != LK_RESPONSE_RAW && trans->response_type != LK_RESPONSE_CSV)
    return nullptr;
  if (len) *len = trans->raw.size();
  return trans->raw.c_str();
}

LK_EXPORT size_t LK_trans_errormsg(const LK_trans_t* trans, char* buf, size_t len) noexcept {
  if (!trans) return copy_out(std::string(), buf, len);
  std::string text;
  {
    std::lock_guard<std::mutex> lk(trans->conn->mu);
    text = trans->error;
  }
  return copy_out(text, buf, len);
}

LK_EXPORT void LK_trans_delete(LK_trans_t* trans) noexcept {
  if (!trans) return;
  // The last reference may go with `ref`, and the connection with the request: nothing is
  // touched after it.
  std::shared_ptr<LK_trans_s> ref = trans->conn->take(trans);
}
