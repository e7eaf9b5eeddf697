// The payment server request machine, its event callback, and the outcome and action-class
// helpers.

#include "flows/server/kelvara.h"

#include <stdlib.h>
#include <string.h>

#include <charconv>
#include <mutex>
#include <string>
#include <system_error>

#include "core/config/settings.h"
#include "core/log/logging.h"
#include "core/results/results.h"
#include "core/runner/machines.h"
#include "core/util/dict_text.h"
#include "core/vocab/vocab.h"
#include "flows/flow_steps.h"
#include "flows/server/kelvara_internal.h"
#include "kbase/ascii.hpp"
#include "kbase/reactor.hpp"

namespace {

using h::kelvara::link;

h_txn_t* T(void* arg) { return static_cast<h_txn_t*>(arg); }

using h::flows::ensure;

// Dictionary values may be missing: a null never matches.
bool iequals(const char* a, const char* b) { return a && b && k::iequals(a, b); }

// Actions the server answers at once: a short library timeout keeps a dead link from holding
// up the request.
bool short_action(const char* action) {
  // The match ignores case, and a missing action matches nothing, so it gets the ordinary timeout.
  static constexpr const char* kShort[] = {"chkpwd", "cardtype", "admin", "registerclient",
                                           "emvcomplete"};
  for (const char* a : kShort)
    if (iequals(action, a)) return true;
  return false;
}

// Copies one credential into the request. A missing or empty one is left out altogether, so the
// server sees no such key rather than a blank value. The looked-up text is a copy that must be
// freed here, after the insert has taken its own.
void add_credential(K_hash_dict_t* d, const h_txn_t* txn, const char* key) {
  if (!txn->credentials) return;
  char* v = h_enc_dict_get_direct(txn->credentials.get(), key);
  if (v && *v) K_hash_dict_insert(d, key, v);
  free(v);
}

void merge(K_hash_dict_t* d, const h::Dict& src) {
  if (src) K_hash_dict_merge(d, src.get());
}

// The request as sent: credentials, then the flow's pairs, the terminal's and the extras, a
// later source replacing a value of an earlier one.
K_hash_dict_t* assemble(const h_txn_t* txn) {
  // The caller owns the result; state_send holds it in an h::Dict.
  K_hash_dict_t* d = K_hash_dict_create_request();
  // Only one pair is taken from the credentials, the API key or the user name and password. The
  // MFA code and the profile go with either.
  if (txn->apikey_auth) {
    add_credential(d, txn, h::key::kApiKeyId);
    add_credential(d, txn, h::key::kApiKeySecret);
  } else {
    add_credential(d, txn, h::key::kUsername);
    add_credential(d, txn, h::key::kPassword);
  }
  add_credential(d, txn, h::key::kMfaCode);
  add_credential(d, txn, h::key::kProfileId);
  merge(d, txn->kel_req);
  merge(d, txn->term_info);
  merge(d, txn->kel_extra);
  return d;
}

std::string setting_text(h_settings_key_t id) { return h_settings_get_str(id, ""); }

// The buffer starts out empty, so the result is an empty string if the library writes no text.
std::string trans_error(const LK_trans_t* trans) {
  char buf[512] = "";
  LK_trans_errormsg(trans, buf, sizeof buf);
  return buf;
}

std::string conn_error(const LK_conn_t* conn) {
  char buf[512] = "";
  LK_conn_errormsg(conn, buf, sizeof buf);
  return buf;
}

// A send that fails never left: a connection failure, so the standin and cardrequest fallbacks
// apply.
K_state_machine_status_t send_failed(h_txn_t* txn, const char* text) {
  h_logging_log(H_LOG_ERROR, txn->log_id, H_LOGID_TRAN, "Payment Server trans error: %s", text);
  txn->kel_class = H_KEL_CLASS_CONNFAIL;
  // The text is passed as an argument, so a percent sign in it is not read as a format.
  h_txn_set_result(txn, H_ERRCODE_KELVARA_CONNFAIL, "%s", text);
  return K_STATE_MACHINE_ERROR;
}

K_state_machine_status_t state_start(void*, uint64_t*) { return K_STATE_MACHINE_NEXT; }

// Builds the request, opens the link if there is none, and starts the send. It does not wait for
// the reply: trans_callback stores that on the transaction, and state_wait picks it up. A failure
// here sets the class to CONNFAIL itself, since no callback will do so.
K_state_machine_status_t state_send(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  // A reversal or void is tried once even while the link is marked down: dropping it would
  // leave standing an approval that the flow has turned into a decline.
  const char* action = h::dict_value(txn->kel_req, "action");
  // kel_down is set in deliver by a connect error or a timeout, so later requests of the same
  // transaction fail at once instead of waiting again. The result and the reply of the earlier
  // failure are left as they are.
  if (txn->kel_down && !iequals(action, "reversal") && !iequals(action, "void")) {
    txn->kel_class = H_KEL_CLASS_CONNFAIL;
    return K_STATE_MACHINE_DONE;
  }
  // The previous reply goes first, so that a failure below never leaves it for the flow.
  txn->kel_resp.reset();
  txn->kel_raw.clear();
  // NONE means that no reply is in yet. It has to be set before the send: a class left from the
  // previous request would let state_wait go on at once.
  txn->kel_class = H_KEL_CLASS_NONE;
  h::Dict req(assemble(txn));
  // Only a missing timeout is filled in. A value of "0" goes to the server as it stands, while
  // library_timeout counts it as 30 for the local wait.
  if (!K_hash_dict_get(req.get(), "timeout")) K_hash_dict_insert(req.get(), "timeout", "30");

  // The mutex guards the connection and its creation. The request keeps the connection's handle
  // valid, so the send needs no lock: every transaction's sends would wait for one another's
  // writes. A connection destroyed meanwhile refuses the send.
  LK_trans_t* trans = nullptr;
  // Read under the mutex together with the connection it describes, and used further down to
  // choose the library timeout.
  bool connected = false;
  {
    h::kelvara::Link& l = link();
    std::lock_guard lk(l.conn_mutex);
    if (!l.conn) {
      char msg[512] = "";
      // On failure the shared pointer stays null, so the next send tries to set the connection up
      // again.
      l.conn = comm_kelvara_setup_conn(trans_callback, false, msg, sizeof msg);
      if (!l.conn) {
        const std::string host = setting_text(H_SETTINGS_PAYMENT_SERVER_HOST);
        const std::string port = setting_text(H_SETTINGS_PAYMENT_SERVER_PORT);
        h_logging_log(H_LOG_ERROR, txn->log_id, H_LOGID_TRAN,
                      "Failed to create Payment Server connection (%s:%s): %s", host.c_str(),
                      port.c_str(), msg);
        txn->kel_class = H_KEL_CLASS_CONNFAIL;
        // The result names only the host and port; the library's own reason in msg goes to the
        // log.
        h_txn_set_result(txn, H_ERRCODE_KELVARA_CONNFAIL,
                         "Failed to create Payment Server connection to (%s:%s): Possible "
                         "misconfiguration",
                         host.c_str(), port.c_str());
        return K_STATE_MACHINE_ERROR;
      }
    }
    trans = LK_trans_new(l.conn);
    connected = LK_conn_status(l.conn) == LK_CONN_CONNECTED;
  }
  if (!trans) return send_failed(txn, "Failed to create the Payment Server transaction");
  // This is how trans_callback finds the transaction. An event whose request has no user data is
  // handled as one of the connection itself.
  LK_trans_set_userdata(trans, txn);
  size_t pos = 0;
  const char* key;
  const char* value;
  while (K_hash_dict_next(req.get(), &pos, &key, &value)) LK_trans_set_param(trans, key, value);
  h_logging_log_kvs(H_LOG_KEL_DETAIL, txn->log_id, H_LOGID_TRAN, req.get(),
                    H_LOGGING_KVS_REQUEST);
  const bool standin = h_settings_get_bool(H_SETTINGS_STANDIN_ENABLED, false);
  // Action and timeout are read from the merged request, not from kel_req, because the terminal's
  // pairs or the extras may have replaced them.
  LK_trans_set_timeout(trans, h::kelvara::library_timeout(K_hash_dict_get(req.get(), "action"),
                                                          K_hash_dict_get(req.get(), "timeout"),
                                                          connected, standin));

  // The callback holds a reference: a transaction torn down meanwhile is not reached.
  h_txn_ref(txn);
  // The flag and the lane are set before the send, because the callback may run on another thread
  // before LK_trans_send returns, and it reads the lane.
  txn->kel_in_flight = 1;
  txn->kel_lane.store(k::ev::current_lane(txn->el), std::memory_order_relaxed);
  // A refused send is taken to bring no callback, so this branch does what deliver would have
  // done: it deletes the request and gives back the reference. Doing either in both places would
  // release it twice.
  if (!LK_trans_send(trans)) {
    txn->kel_in_flight = 0;
    LK_trans_delete(trans);
    h_txn_unref(txn);
    return send_failed(txn, "Failed to send transaction to the Payment Server");
  }
  // From here on the request belongs to the callback, which may have deleted it already; trans
  // must not be used after a successful send.
  return K_STATE_MACHINE_NEXT;
}

// Waits until deliver has set a class and queued the runner again. Any class ends the wait with
// NEXT, a decline or a connection failure too; judging the outcome is left to the steps that
// follow, through the helpers below.
K_state_machine_status_t state_wait(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  if (txn->kel_class == H_KEL_CLASS_NONE) return K_STATE_MACHINE_WAIT;
  txn->kel_in_flight = 0;
  // The sent pairs are dropped, so that the next request of this transaction starts from an empty
  // dictionary and inherits none of them.
  txn->kel_req.reset(K_hash_dict_create_request());
  return K_STATE_MACHINE_NEXT;
}

// A null io is allowed: the line is then logged with id 0, an empty address, port 0 and no TLS
// details.
void log_connected(const char* who, K_io_t* io) {
  char addr[256] = "";
  if (io) K_io_peer_addr(io, addr, sizeof addr);
  // An IPv6 address is put in brackets to keep its colons apart from the port: ::1 with port 443
  // is logged as [::1]:443.
  const bool v6 = io && K_io_peer_family(io) == K_IO_NET_IPV6;
  const std::string host = setting_text(H_SETTINGS_PAYMENT_SERVER_HOST);
  const char* proto = io ? K_io_tls_protocol(io) : nullptr;
  const char* cipher = io ? K_io_tls_cipher(io) : nullptr;
  h_logging_log(H_LOG_CONN, io ? K_io_id(io) : 0, H_LOGID_K_CONN,
                "%s connected %s%s%s:%u (%s) (%llums) - (%s: %s - session%sreused)", who,
                v6 ? "[" : "", addr, v6 ? "]" : "", io ? unsigned(K_io_peer_port(io)) : 0u,
                host.c_str(),
                static_cast<unsigned long long>(io ? K_io_tls_handshake_ms(io) : 0),
                proto ? proto : "", cipher ? cipher : "",
                io && K_io_tls_session_reused(io) ? " " : " not ");
}

}  // namespace

// Returns whether the event was one of the link's own and has been logged. False leaves the event
// to the caller, as connection_event does to log request errors itself.
bool h::kelvara::log_link_event(const char* who, K_io_t* io, const LK_conn_t* conn, int event) {
  switch (event) {
    case LK_EVENT_CONNECTED:
      log_connected(who, io);
      return true;
    case LK_EVENT_DISCONNECTED:
      h_logging_log(H_LOG_CONN, 0, H_LOGID_K_CONN, "%s disconnect: %s", who,
                    conn_error(conn).c_str());
      return true;
    case LK_EVENT_ERROR:
      h_logging_log(H_LOG_CONN, 0, H_LOGID_K_CONN, "%s error: %s", who, conn_error(conn).c_str());
      return true;
    default:
      return false;
  }
}

namespace {

// Handles events with no transaction behind them, so nothing is queued and no reference is given
// back. It still has to delete the request, because deliver never sees it.
void connection_event(LK_conn_t* conn, int event, LK_trans_t* trans) {
  if (!h::kelvara::log_link_event("Payment Server", link().conn_io.load(), conn, event) &&
      (event == LK_EVENT_TRANS_ERROR || event == LK_EVENT_CONNECT_ERROR))
    h_logging_log(H_LOG_CONN, 0, H_LOGID_K_CONN, "Payment Server CONN %s error: %s",
                  event == LK_EVENT_CONNECT_ERROR ? "(connect)" : "", trans_error(trans).c_str());
  LK_trans_delete(trans);
}

// Copies the reply to the transaction and sets its class. Runs under the transaction's lock, taken
// by deliver, which deletes the request afterwards; nothing kept here may point into it.
void response_event(h_txn_t* txn, LK_trans_t* trans) {
  const int type = LK_trans_response_type(trans);
  // A text reply has no code to judge, so its arrival alone counts as OK. kel_resp stays empty, as
  // state_send left it.
  if (type == LK_RESPONSE_RAW || type == LK_RESPONSE_CSV) {
    size_t len = 0;
    const char* raw = LK_trans_response_raw(trans, &len);
    txn->kel_raw.assign(raw ? raw : "", raw ? len : 0);
    txn->kel_class = H_KEL_CLASS_OK;
    return;
  }
  const K_hash_dict_t* resp = LK_trans_response(trans);
  // Duplicated because the original goes away with the request. An empty reply leaves kel_resp
  // null.
  if (resp && K_hash_dict_count(resp) > 0) txn->kel_resp.reset(K_hash_dict_duplicate(resp));
  const char* code = K_hash_dict_get(resp, "code");
  const char* phard = K_hash_dict_get(resp, "phard_code");
  // The order decides the class. A success code wins over whatever phard_code says, and an
  // authentication failure is tested before phard_code so that it is not taken for a processor
  // error. For example, code "decline" with phard_code "UNKNOWN" ends as DECLINED, with some other
  // phard_code as PROC_ERROR.
  if (iequals(code, "success") || iequals(code, "auth")) {
    txn->kel_class = H_KEL_CLASS_OK;
  } else if (kelvara_is_auth_error(trans)) {
    h_logging_log(H_LOG_ERROR, txn->log_id, H_LOGID_TRAN, "AUTHENTICATION FAILURE");
    txn->kel_class = H_KEL_CLASS_AUTH_ERROR;
  } else if (phard && !iequals(phard, "UNKNOWN") && !iequals(phard, "SUCCESS")) {
    txn->kel_class = H_KEL_CLASS_PROC_ERROR;
  } else {
    // A reply with neither a code nor a phard_code ends here too.
    txn->kel_class = H_KEL_CLASS_DECLINED;
  }
}

// A text reply is logged by its size only. The replies that deliver makes up for an error or a
// timeout are logged like the server's own.
void log_reply(const h_txn_t* txn) {
  if (!txn->kel_raw.empty()) {
    h_logging_log(H_LOG_KEL_DETAIL, txn->log_id, H_LOGID_TRAN, "RESP: <%zu bytes>",
                  txn->kel_raw.size());
  } else if (txn->kel_resp) {
    h_logging_log_kvs(H_LOG_KEL_DETAIL, txn->log_id, H_LOGID_TRAN, txn->kel_resp.get(),
                      H_LOGGING_KVS_REPLY);
  }
}

}  // namespace

namespace h::kelvara {

// How long the library waits, in seconds, which is longer than the timeout sent to the server, so
// the server can answer first. A timeout of "30" gives 75 on a connected link and 95 on one that
// still has to connect.
unsigned library_timeout(const char* action, const char* timeout, bool connected, bool standin) {
  if (short_action(action)) {
    // With standin on, the short actions give up sooner, as there is another way to go on: 2 or 5
    // seconds instead of 5 or 10.
    if (standin) return connected ? 2 : 5;
    return connected ? 5 : 10;
  }
  unsigned t = 0;
  if (timeout) {
    const char* end = timeout + strlen(timeout);
    // Digits at the start are enough: "12abc" counts as 12. Text such as "", "-5" or a number too
    // large for unsigned fails to parse and falls to the default below.
    if (std::from_chars(timeout, end, t).ec != std::errc()) t = 0;
  }
  // No wait lasts for ever: no timeout, or 0, counts as the default 30 s.
  if (t == 0) t = 30;
  const unsigned grace = connected ? 45 : 65;
  // Capped instead of wrapping round: 4294967290 plus 45 would come out as 39 seconds.
  return t > UINT32_MAX - grace ? UINT32_MAX : t + grace;
}

}  // namespace h::kelvara

K_state_machine_t* h_create_state_machine_kelvara() {
  K_state_machine_t* m = K_state_machine_create(H_STATUS_KELVARA, "Payment Server", H_SM_FLAGS);
  // The cleanup belongs to the send state alone. It is destroyed below once the states are in, so
  // it must not be used after that.
  K_state_machine_cleanup_t* cleanup = h_create_cleanup_kelvara();
  K_state_machine_insert_state(m, 1, H_STATUS_KELVARA, "Sending data to the Payment Server",
                               state_start, nullptr, 0);
  K_state_machine_insert_state(m, 2, H_STATUS_KELVARA, "Sending data to the Payment Server",
                               state_send, cleanup, 0);
  K_state_machine_insert_state(m, 3, H_STATUS_KELVARA,
                               "Waiting for response from the Payment Server", state_wait,
                               nullptr, 0);
  K_state_machine_cleanup_destroy(cleanup);
  return m;
}

bool kelvara_is_auth_error(const LK_trans_t* trans) {
  // Only a reply made of pairs can hold a vorex_code, so text replies are ruled out before the
  // dictionary is read.
  if (LK_trans_response_type(trans) != LK_RESPONSE_KVS) return false;
  const char* vorex = K_hash_dict_get(LK_trans_response(trans), "vorex_code");
  return iequals(vorex, "acct_authfailed") || iequals(vorex, "acct_passexpired");
}

namespace {

// A request's end, on the transaction: ends the reference its send took.
void deliver(h_txn_t* txn, int event, LK_trans_t* trans) {
  std::unique_lock lk(txn->lock);
  // The transaction was torn down while the request was out. Nothing is stored or queued, but the
  // request and the reference still have to be released.
  if (txn->destroyed) {
    LK_trans_delete(trans);
    // Unlocked before the reference is given back: if it is the last one, the transaction may go,
    // and its lock with it.
    lk.unlock();
    h_txn_unref(txn);
    return;
  }
  switch (event) {
    case LK_EVENT_RESPONSE:
      response_event(txn, trans);
      break;
    case LK_EVENT_TRANS_ERROR:
    case LK_EVENT_CONNECT_ERROR: {
      const std::string err = trans_error(trans);
      // Only a failure to connect marks the link as down. After another request error the next
      // send of this transaction is still tried.
      if (event == LK_EVENT_CONNECT_ERROR) txn->kel_down = 1;
      h_logging_log(H_LOG_ERROR, txn->log_id, H_LOGID_TRAN, "Payment Server trans %s error: %s",
                    event == LK_EVENT_CONNECT_ERROR ? "(connect)" : "", err.c_str());
      txn->kel_class = H_KEL_CLASS_CONNFAIL;
      // A reply is made up so that later steps find the error text under "verbiage", as in one
      // from the server.
      txn->kel_resp.reset(K_hash_dict_create_request());
      K_hash_dict_insert(txn->kel_resp.get(), "verbiage", err.c_str());
      h_txn_set_result(txn, H_ERRCODE_KELVARA_CONNFAIL, nullptr);
      break;
    }
    case LK_EVENT_TIMEOUT:
      h_logging_log(H_LOG_INFO, txn->log_id, H_LOGID_TRAN, "Payment Server transaction timeout");
      // A timeout shares the class of a connection failure, so h_kelvara_allow_connfail accepts
      // it. The code "timeout" stored below is what lets h_kelvara_get_h_code tell the two apart.
      txn->kel_class = H_KEL_CLASS_CONNFAIL;
      txn->kel_resp.reset(K_hash_dict_create_request());
      K_hash_dict_insert(txn->kel_resp.get(), "verbiage", "Transaction timeout");
      K_hash_dict_insert(txn->kel_resp.get(), "code", "timeout");
      txn->outcome = H_OUTCOME_TIMEOUT;
      h_txn_set_result(txn, H_ERRCODE_KELVARA_TIMEOUT, nullptr);
      txn->kel_down = 1;
      break;
    default:
      // A connection event never carries a request; nothing reached the transaction.
      LK_trans_delete(trans);
      lk.unlock();
      h_txn_unref(txn);
      return;
  }
  log_reply(txn);
  LK_trans_delete(trans);
  h_logging_log(H_LOG_SM_RUNNER, txn->log_id, H_LOGID_TRAN, "%s enque sm", "trans_callback");
  // Queued only after the class is set and while the lock is still held, so the woken state_wait
  // does not find NONE and go back to waiting.
  h_txn_queue_sm_runner(txn);
  lk.unlock();
  h_txn_unref(txn);
}

}  // namespace

// Entry point for the library's events on this link. It sorts those of a transaction from those of
// the connection and holds no lock itself.
void trans_callback(LK_conn_t* conn, void*, int event, LK_trans_t* trans) {
  h_txn_t* txn = trans ? static_cast<h_txn_t*>(LK_trans_get_userdata(trans)) : nullptr;
  if (!txn) {
    connection_event(conn, event, trans);
    return;
  }
  // Taken on the lane the transaction runs on: the link's lane, which every transaction's
  // replies pass, only hands it over (and never waits for the transaction's lock).
  const int lane = txn->kel_lane.load(std::memory_order_relaxed);
  // The event is handled right here if there is no lane, if this is already the right one, or if
  // the post fails; otherwise the reply and the reference would be lost. The raw pointers in the
  // posted call stay valid because the send's reference is held until deliver ends.
  if (lane >= 0 && lane != k::ev::current_lane(txn->el) &&
      k::ev::post(txn->el, static_cast<unsigned>(lane),
                  [txn, event, trans] { deliver(txn, event, trans); }))
    return;
  deliver(txn, event, trans);
}

// ---- Outcome helpers ----

int h_kelvara_get_kelvara_error_type(const h_txn_t* txn) {
  // DECLINED, and NONE where no request was judged, both give the general error.
  switch (txn->kel_class) {
    case H_KEL_CLASS_OK:
      return H_ERRCODE_SUCCESS;
    case H_KEL_CLASS_AUTH_ERROR:
      return H_ERRCODE_KELVARA_AUTH_ERROR;
    case H_KEL_CLASS_PROC_ERROR:
      return H_ERRCODE_KELVARA_PROC_ERROR;
    case H_KEL_CLASS_CONNFAIL:
      return H_ERRCODE_KELVARA_CONNFAIL;
    default:
      return H_ERRCODE_KELVARA_ERROR;
  }
}

// Stricter than the class: a reply with code "success" has class OK but still counts as declined
// here, since only "auth" is an approval. A missing code is a decline as well.
int32_t h_kelvara_get_h_code(const h_txn_t* txn) {
  const char* code = h::dict_value(txn->kel_resp, "code");
  if (iequals(code, "auth")) return H_OUTCOME_APPROVED;
  if (iequals(code, "timeout")) return H_OUTCOME_TIMEOUT;
  return H_OUTCOME_DECLINED;
}

bool h_kelvara_allow_connfail(const h_txn_t* txn) {
  return txn->kel_class == H_KEL_CLASS_CONNFAIL &&
         (h_settings_get_bool(H_SETTINGS_STANDIN_ENABLED, false) ||
          txn->action == H_ACTION_CARDREQUEST);
}

void h_kelvara_command_write_error(h_txn_t* txn, const char* name) {
  const char* verbiage = h::dict_value(txn->kel_resp, "verbiage");
  // A reply without a verbiage, or no reply, reads as a connection error: for the name "report"
  // the text is "report failed: Connection error".
  h_txn_set_result(txn, h_kelvara_get_kelvara_error_type(txn), "%s failed: %s", name,
                   verbiage && *verbiage ? verbiage : "Connection error");
}

// Stores the whole reply as one text under the given name in db_params, for a database step to
// use. Any class but OK writes the error result and stops the machine.
K_state_machine_status_t h_kelvara_command_prepare_db_req_kvs(h_txn_t* txn, const char* name) {
  if (txn->kel_class != H_KEL_CLASS_OK) {
    h_kelvara_command_write_error(txn, name);
    return K_STATE_MACHINE_ERROR;
  }
  char* text = h_dict_serialize(txn->kel_resp.get());
  K_hash_dict_insert(ensure(txn->db_params), name, text ? text : "");
  free(text);
  return K_STATE_MACHINE_NEXT;
}

K_state_machine_status_t h_kelvara_command_prepare_db_req_csv(h_txn_t* txn, const char* name) {
  if (txn->kel_class != H_KEL_CLASS_OK) {
    h_kelvara_command_write_error(txn, name);
    return K_STATE_MACHINE_ERROR;
  }
  // Class OK is not enough, because a reply made of pairs can have it too. Without text there is
  // nothing to store, and the server's verbiage, if it sent one, explains why.
  if (txn->kel_raw.empty()) {
    const char* verbiage = h::dict_value(txn->kel_resp, "verbiage");
    if (verbiage && *verbiage)
      h_txn_set_result(txn, H_ERRCODE_KELVARA_DATA_MISMATCH, "%s failure: %s", name, verbiage);
    else
      h_txn_set_result(txn, H_ERRCODE_KELVARA_DATA_MISMATCH, "%s failure: did not return CSV data",
                       name);
    return K_STATE_MACHINE_ERROR;
  }
  K_hash_dict_insert(ensure(txn->db_params), name, txn->kel_raw.c_str());
  return K_STATE_MACHINE_NEXT;
}

// ---- Action classes ----

h_kelvara_action_type_t h_kelvara_action_get_type_from_str(const char* action) {
  // The class is converted by its number, so the two enumerations must keep the same values.
  return static_cast<h_kelvara_action_type_t>(h::kelvara_action_class(action));
}

h_kelvara_action_type_t h_kelvara_action_get_type(const h_txn_t* txn) {
  return static_cast<h_kelvara_action_type_t>(h::kelvara_action_class(txn));
}

// The list names the exceptions: a class added later counts as true until it is put here. The same
// goes for h_kelvara_could_mac_trantype.
bool h_kelvara_emvcomplete_trantype(const h_txn_t* txn) {
  switch (h_kelvara_action_get_type(txn)) {
    case H_KELVARA_ACTION_BALANCE:
    case H_KELVARA_ACTION_AVSONLY:
    case H_KELVARA_ACTION_ADMIN:
      return false;
    default:
      return true;
  }
}

// Unlike the check above, this one also rules out OTHER, so an action that falls in that class is
// not MACed.
bool h_kelvara_could_mac_trantype(const h_txn_t* txn) {
  switch (h_kelvara_action_get_type(txn)) {
    case H_KELVARA_ACTION_OTHER:
    case H_KELVARA_ACTION_ACTIVATE:
    case H_KELVARA_ACTION_ADMIN:
      return false;
    default:
      return true;
  }
}
