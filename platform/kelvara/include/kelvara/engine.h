#pragma once
// The older connection and transaction interface: one connection (K_CONN) per caller thread,
// transactions named by small numbers, replies read as pairs or as a comma-delimited table.
// It speaks the same wire as the LK_ calls (TLS, STX frames of key=value lines) and runs them on
// an event loop of its own, on a thread of its own, made by K_InitEngine_ex.
//
// Threads: any thread may make and use connections; each connection is used by one thread at a
// time. Texts returned stay valid until the next call on the same connection that changes them:
// a reply's texts until K_DeleteTrans, K_ConnectionError's until the next K_ConnectionError.
// Calls answer nonzero for success unless they say otherwise. K_uwait comes from kbase/time.h.

#include <stddef.h>

#include "kbase/time.h"
#include "kelvara/export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct K_engine_conn_s* K_CONN;

// The interface level this engine speaks; K_InitEngine_ex takes it.
#define K_ENGINE_LEVEL 2

// Values of K_CheckStatus. A transaction whose link is lost stays pending: K_Monitor_ex then
// answers 0 and K_ConnectionError says why.
enum K_trans_status_e {
  K_TRANS_UNKNOWN = 0,  // no such transaction, or not sent
  K_TRANS_PENDING = 1,
  K_TRANS_DONE = 2,     // the reply is there
  K_TRANS_TIMEOUT = 3,  // no reply in time; the link is still up
};

// Starts the engine (its loop thread) once per process; later calls just succeed. Fails for a
// level other than K_ENGINE_LEVEL.
LK_EXPORT int K_InitEngine_ex(int level) LK_NOEXCEPT;
// Destroys the connections still open, then stops the engine.
LK_EXPORT void K_DestroyEngine(void) LK_NOEXCEPT;

// A new connection handle, blocking and not yet aimed at a host. Fails before K_InitEngine_ex.
LK_EXPORT int K_InitConn(K_CONN* conn) LK_NOEXCEPT;
// TLS to `host` and `port` (1-65535).
LK_EXPORT int K_SetSSL(K_CONN conn, const char* host, int port) LK_NOEXCEPT;
// How the server's certificate is checked (K_tls_verify_e; the default is K_TLS_VERIFY_FULL),
// and the certificates trusted beside the system's: a PEM file or a directory of them.
LK_EXPORT int K_SetSSLVerify(K_CONN conn, int level) LK_NOEXCEPT;
LK_EXPORT int K_SetSSLCA(K_CONN conn, const char* path) LK_NOEXCEPT;
// Nonzero: K_TransSend waits for the reply. 0: it returns at once; K_CheckStatus and
// K_Monitor_ex tell when the reply is there.
LK_EXPORT int K_SetBlocking(K_CONN conn, int blocking) LK_NOEXCEPT;
// Makes the link, waiting until it is up or has failed (K_ConnectionError says why).
LK_EXPORT int K_Connect(K_CONN conn) LK_NOEXCEPT;
// The reason of the last failure, or NULL when there was none.
LK_EXPORT const char* K_ConnectionError(K_CONN conn) LK_NOEXCEPT;
// Releases the connection and every transaction still on it. NULL does nothing.
LK_EXPORT void K_DestroyConn(K_CONN conn) LK_NOEXCEPT;

// A new transaction; 0 when none can be made (the connection was never connected).
LK_EXPORT unsigned K_TransNew(K_CONN conn) LK_NOEXCEPT;
// Adds one pair before the send (a key in other letter case replaces the value).
LK_EXPORT int K_TransKeyVal(K_CONN conn, unsigned id, const char* key, const char* value) LK_NOEXCEPT;
// Sends the transaction over a link that is up: nonzero when it went out. Blocking, it returns
// once the reply or the timeout came, and 0 when the link was lost first.
LK_EXPORT int K_TransSend(K_CONN conn, unsigned id) LK_NOEXCEPT;
// K_trans_status_e.
LK_EXPORT int K_CheckStatus(K_CONN conn, unsigned id) LK_NOEXCEPT;
// Waits up to `usec` microseconds for something to happen on the connection (a reply, the link
// going down). 1 while the link is up, 0 once it is down.
LK_EXPORT int K_Monitor_ex(K_CONN conn, long usec) LK_NOEXCEPT;
LK_EXPORT void K_DeleteTrans(K_CONN conn, unsigned id) LK_NOEXCEPT;

// ---- The reply --------------------------------------------------------------------------------

// A value by key (without regard to case); NULL when absent or the reply is a table.
LK_EXPORT const char* K_ResponseParam(K_CONN conn, unsigned id, const char* key) LK_NOEXCEPT;
// Every key of a key/value reply, in reply order, as an array of `*n` malloc'ed texts that
// K_FreeResponseKeys frees; NULL with *n 0 when there are none.
LK_EXPORT char** K_ResponseKeys(K_CONN conn, unsigned id, size_t* n) LK_NOEXCEPT;
LK_EXPORT void K_FreeResponseKeys(char** keys, size_t n) LK_NOEXCEPT;

// Whether the reply is a comma-delimited table, and its text as received (also for any other
// text reply; NULL for a key/value reply).
LK_EXPORT int K_IsCommaDelimited(K_CONN conn, unsigned id) LK_NOEXCEPT;
LK_EXPORT const char* K_GetCommaDelimited(K_CONN conn, unsigned id) LK_NOEXCEPT;
// Reads the text reply as a table whose first row holds the column names.
LK_EXPORT int K_ParseCommaDelimited(K_CONN conn, unsigned id) LK_NOEXCEPT;
// The parsed table: rows and columns count from 0, the names row not counted. 0 and NULL
// before K_ParseCommaDelimited succeeded, for an unknown column name and past the end.
LK_EXPORT size_t K_NumRows(K_CONN conn, unsigned id) LK_NOEXCEPT;
LK_EXPORT size_t K_NumColumns(K_CONN conn, unsigned id) LK_NOEXCEPT;
LK_EXPORT const char* K_GetHeader(K_CONN conn, unsigned id, size_t col) LK_NOEXCEPT;
LK_EXPORT const char* K_GetCell(K_CONN conn, unsigned id, const char* name, size_t row) LK_NOEXCEPT;
LK_EXPORT const char* K_GetCellByNum(K_CONN conn, unsigned id, size_t col, size_t row) LK_NOEXCEPT;

#ifdef __cplusplus
}
#endif
