#pragma once
// The payment server client: connections (LK_conn_t) on the event loop, over TLS, carrying
// requests (LK_trans_t) as STX frames (identifier, FS, key=value lines, ETX). Every request gets
// an identifier of its own, so that any number of them share one connection and their replies
// may come back in any order.
//
// Events reach the connection's callback on one lane of its loop, in order, never overlapping,
// and never from inside an LK_ call:
// - connection events, with trans NULL: LK_EVENT_CONNECTED, LK_EVENT_DISCONNECTED (the link went
//   down after it was up, or the idle time ran out), LK_EVENT_ERROR (it could not be made, or
//   failed); the text is in LK_conn_errormsg;
// - request events: every request that LK_trans_send accepted ends in exactly one of
//   LK_EVENT_RESPONSE, LK_EVENT_TRANS_ERROR (the link went down with the request out, or the
//   connection was destroyed), LK_EVENT_CONNECT_ERROR (no link could be made for it) and
//   LK_EVENT_TIMEOUT, unless it is deleted first. The text is in LK_trans_errormsg.
// When a link ends or cannot be made, its requests' events come before the connection event.
//
// Threads: every call may come from any thread. A request is built and sent by one thread at a
// time; after its event it belongs to whoever handles the event.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kbase/event.h"
#include "kbase/hash_dict.h"
#include "kbase/io.h"
#include "kbase/tls.h"
#include "kelvara/export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LK_conn_s LK_conn_t;
typedef struct LK_trans_s LK_trans_t;

enum LK_event_e {
  LK_EVENT_CONNECTED = 1,
  LK_EVENT_DISCONNECTED = 2,
  LK_EVENT_ERROR = 3,
  LK_EVENT_RESPONSE = 16,
  LK_EVENT_TRANS_ERROR = 17,
  LK_EVENT_CONNECT_ERROR = 18,
  LK_EVENT_TIMEOUT = 19,
};

enum LK_conn_status_e {
  LK_CONN_DISCONNECTED = 0,  // not connected (never, or no longer)
  LK_CONN_CONNECTING = 1,    // resolving, connecting or negotiating TLS
  LK_CONN_CONNECTED = 2,
};

// How a reply came: pairs (LK_trans_response), or text (LK_trans_response_raw): a reply whose
// first line holds '=' is key/value; otherwise it is text, comma-delimited when that first
// line holds ','.
enum LK_response_type_e {
  LK_RESPONSE_NONE = 0,
  LK_RESPONSE_KVS = 1,
  LK_RESPONSE_RAW = 2,
  LK_RESPONSE_CSV = 3,
};

// `arg` is the connection's user data (LK_conn_set_userdata).
typedef void (*LK_event_cb)(LK_conn_t* conn, void* arg, int event, LK_trans_t* trans);
// Called with every I/O object the connection makes, before it goes on the loop (layers may be
// added then), on the thread whose LK_conn_connect or LK_trans_send made it. The object stays
// valid until the connection's next call of this callback or LK_conn_destroy; event callbacks
// that read it are never running while it is freed.
typedef void (*LK_iocreate_cb)(LK_conn_t* conn, K_io_t* io, void* arg);

// ---- Connections -------------------------------------------------------------------------------

// A connection to `host` (name or address) and `port` (1-65535) whose events go to `cb` on `el`.
// Not connected yet. NULL for a missing loop, callback or host, or a port out of range.
LK_EXPORT LK_conn_t* LK_conn_init(K_event_loop_t* el, LK_event_cb cb, const char* host,
                                  int port) LK_NOEXCEPT;
LK_EXPORT void LK_conn_set_userdata(LK_conn_t* conn, void* arg) LK_NOEXCEPT;
LK_EXPORT void* LK_conn_get_userdata(const LK_conn_t* conn) LK_NOEXCEPT;
LK_EXPORT void LK_conn_set_iocreate_callback(LK_conn_t* conn, LK_iocreate_cb cb,
                                             void* arg) LK_NOEXCEPT;
// The TLS client context for the links made from now on; the connection keeps its own
// reference, so the caller may destroy its own at once. Without one, a context with full
// verification against the system's roots is used. False for NULL or a server context.
LK_EXPORT bool LK_conn_set_tls_clientctx(LK_conn_t* conn, K_tls_ctx_t* ctx) LK_NOEXCEPT;
// A link with no request out for `seconds` is closed (LK_EVENT_DISCONNECTED); the next request
// makes a new one. 0 (the default) keeps it.
LK_EXPORT void LK_conn_set_idle_timeout(LK_conn_t* conn, unsigned seconds) LK_NOEXCEPT;
// How long making a link may take, TLS included; 0 is the default of 10 s.
LK_EXPORT void LK_conn_set_conn_timeout(LK_conn_t* conn, unsigned seconds) LK_NOEXCEPT;
// Starts making the link; true when it is under way (or up). False, with the reason in
// LK_conn_errormsg, when the link cannot even be started; no event follows then.
LK_EXPORT bool LK_conn_connect(LK_conn_t* conn) LK_NOEXCEPT;
LK_EXPORT int LK_conn_status(const LK_conn_t* conn) LK_NOEXCEPT;  // LK_conn_status_e
// The text of the last connection failure; returns its full length (0: none).
LK_EXPORT size_t LK_conn_errormsg(const LK_conn_t* conn, char* buf, size_t len) LK_NOEXCEPT;
// Ends the link and releases the handle. Requests still out end with LK_EVENT_TRANS_ERROR,
// delivered afterwards on the loop; connection events stop. Called from a thread that runs no
// loop, it first waits for an event callback of this connection that is running. The handle
// stays valid while requests made on it are not deleted: calls then answer as for a link that
// is down, and new requests are refused. NULL does nothing.
LK_EXPORT void LK_conn_destroy(LK_conn_t* conn) LK_NOEXCEPT;

// ---- Requests ----------------------------------------------------------------------------------

// A new empty request on `conn`; the caller owns it (LK_trans_delete). NULL for NULL or a
// destroyed connection.
LK_EXPORT LK_trans_t* LK_trans_new(LK_conn_t* conn) LK_NOEXCEPT;
LK_EXPORT void LK_trans_set_userdata(LK_trans_t* trans, void* arg) LK_NOEXCEPT;
LK_EXPORT void* LK_trans_get_userdata(const LK_trans_t* trans) LK_NOEXCEPT;
// Sets one pair (keys without regard to case; a later value replaces an earlier one). False
// after the send, for NULL, and for a key that is empty or holds '=', CR, LF, STX, ETX or FS,
// which would end or forge a line or the frame.
LK_EXPORT bool LK_trans_set_param(LK_trans_t* trans, const char* key, const char* value) LK_NOEXCEPT;
// How long the request may wait for its reply, counted from the send, the making of the link
// included. 0 (the default) means the request's "timeout" value (30 when it has none or 0)
// plus 45 s.
LK_EXPORT void LK_trans_set_timeout(LK_trans_t* trans, unsigned seconds) LK_NOEXCEPT;
// Sends the request, making the link first when it is not up. True: exactly one request event
// follows (unless it is deleted first). False, with no event: NULL, sent before, or the
// connection was destroyed.
LK_EXPORT bool LK_trans_send(LK_trans_t* trans) LK_NOEXCEPT;
// The reply, once LK_EVENT_RESPONSE came. Pairs: NULL for a text reply; owned by the request.
// Text: NUL-terminated, NULL for a key/value reply; `len` (may be NULL) gets its length.
LK_EXPORT int LK_trans_response_type(const LK_trans_t* trans) LK_NOEXCEPT;
LK_EXPORT const K_hash_dict_t* LK_trans_response(const LK_trans_t* trans) LK_NOEXCEPT;
LK_EXPORT const char* LK_trans_response_raw(const LK_trans_t* trans, size_t* len) LK_NOEXCEPT;
// Why the request failed or timed out; returns the full length (0: none).
LK_EXPORT size_t LK_trans_errormsg(const LK_trans_t* trans, char* buf, size_t len) LK_NOEXCEPT;
// Releases the request. One still out is forgotten: its event never comes. NULL does nothing.
LK_EXPORT void LK_trans_delete(LK_trans_t* trans) LK_NOEXCEPT;

#ifdef __cplusplus
}
#endif
