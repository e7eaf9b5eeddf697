#pragma once
// Client connections and request reading: one entry per client connection with the bytes read
// and not yet consumed, the reply bytes not yet taken and the transactions that answer on it. The
// reader cuts the byte stream into requests, recognises each one's encoding, has it parsed
// (core/encode/encode.h) and hands it to the dispatcher; replies are written back in the
// request's encoding, from any thread. In-process callers send requests too, on their own
// thread, and wait for the reply.
//
// Locks: as core/client/connection.h orders them. No code waits for a transaction's lock while
// holding comm_mutex.

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "core/client/connection.h"
#include "core/encode/comm_state.h"
#include "core/txn/txn.h"
#include "kbase/adaptive_mutex.hpp"
#include "kbase/event.h"
#include "kbase/hash_dict.h"
#include "kbase/io.h"

// ---- Shared module state (under comm_mutex) ----

extern k::AdaptiveMutex comm_mutex;
// Transactions parked while a modifyconfig runs; owned (comm_deinit destroys what is left).
extern std::vector<h_txn_t*> pending_trans;
// A modifyconfig waits for the running transactions to end. Written under comm_mutex; atomic so
// that the dispatcher can see without the lock that none is pending.
extern std::atomic<int32_t> modify_pending;

// The number of parked transactions (takes comm_mutex).
size_t h_txn_pending_cnt();

// For the runners (core/runner/runner.h): comm_mutex itself, and, called with it held, whether a
// modifyconfig is pending and the last parked transaction taken out of the list (NULL when none
// is left; the caller owns it then).
void comm_mutex_lock();
void comm_mutex_unlock();
bool comm_modify_pending();
h_txn_t* comm_pending_pop();

// ---- The hand-off to the dispatcher ----

// An accepted request. `request` (a request dictionary: keys without regard to case) is the
// callee's. `comm` is the callee's for connection requests (it goes to the transaction), the
// caller's for in-process ones (kind COMM_TYPE_FUNC). The dispatcher makes the transaction on
// `el`, links it to `comm->conn` with comm_associate_io_tran, decides its machine and queues it;
// the reply comes later through comm_write_io_result (or comm_write_io_kvs), from any thread.
// Connection requests are handed over on the connection's lane, inside comm_read; false means
// the request could not be linked, and the reader then disconnects the client. For in-process
// requests false means no reply will come. Defined by the dispatcher (core/dispatch/entry.cc).
bool h_dispatch_request(K_event_loop_t* el, K_hash_dict_t* request, comm_state_t* comm);

namespace h::comm {
// Test hook: a stand-in that gets every request in place of h_dispatch_request, with `arg`
// (NULL puts the dispatcher back). It keeps the dispatcher apart from the client side's tests.
// While no request is read.
using TestDispatch = bool (*)(K_event_loop_t* el, K_hash_dict_t* request, comm_state_t* comm,
                              void* arg);
void TEST_set_dispatch(TestDispatch fn, void* arg);
}  // namespace h::comm

// ---- Start-up and shutdown ----

// What the housekeeping timers and comm_client_init call in the modules above the client side
// (the deny list's reaping, the database's clean-up and stall check, the standin upload timer),
// installed by the composition root (core/startup/wiring.cc) as those modules start; NULL
// members are skipped, so that none runs before the database does. The seam keeps the store's
// modules (core/store includes this folder) and the standin upload (the flows') apart from the
// client side, and lets the listener's tests count the timers' calls in their place.
typedef struct comm_services_s {
  void (*bl_reap)();         // the deny list's reaping, hourly
  void (*db_cleanup)();      // the database clean-up, daily
  void (*db_stall_check)();  // the database stall check, every minute
  // Starts the standin upload timer on `el`; false with the reason fails comm_client_init.
  bool (*upload_timer_start)(K_event_loop_t* el, char* errbuf, size_t errlen);
} comm_services_t;
void comm_set_services(const comm_services_t* services);

// The start time (Unix seconds) for the statistics line.
void comm_client_set_start_ts(int64_t start_ts);
// Starts the standin upload timer and the housekeeping timers on `el` and initialises the REST
// front end; comm_init (core/listener/listener.h) calls it before it starts the listeners.
// False with the reason.
bool comm_client_init(K_event_loop_t* el, char* errbuf, size_t errlen);
// Stops the timers and destroys the parked transactions. After the listeners are gone; safe
// when init never ran.
void comm_client_deinit();

// ---- Connection events (from the listener, on the connection's lane) ----

void comm_read(h::comm::Connection* conn);
void comm_write(h::comm::Connection* conn);
// The connection closes: its transactions lose their client (canceled with the reversal reason
// "DELIVERYFAILURE" unless they are only closing their device), nothing more is linked to or
// written on it, and its io may be destroyed once this returns. Once only.
void comm_disconnected(h::comm::Connection* conn);
// At shutdown, once the loop has ended: nothing more is linked to or written on the connection,
// and its transactions are left as they are.
void comm_forget_connection(h::comm::Connection* conn);

// ---- Linking transactions to their connection ----

// Links txn to the connection of txn->comm. False when txn or txn->comm is missing, the state
// has no connection, or the client has gone.
bool comm_associate_io_tran(h_txn_t* txn);
void comm_disassociate_io_tran(h_txn_t* txn);
// Hands `from`'s client link over to `to` (a txnfinish merged into its txnstart): `to` takes
// `from`'s comm and its place on the connection; `from` is left without one. Both are locked by
// the caller. False when the client has gone (`to` holds the comm all the same, and its reply is
// dropped).
bool comm_reassociate_io_tran(h_txn_t* from, h_txn_t* to);

// ---- Replies ----
// The calls below may come from any thread. A reply for a client that has gone is dropped.

// Writes the transaction's reply as built (its response pairs, or its CSV report; core/results/results.h
// h_txn_reply builds it). Called with the transaction's lock held. For an in-process request it
// wakes the caller and forgets `comm` (the caller owns it).
void comm_write_io_result(h_txn_t* txn);
// A reply with "h_errorcode" = the name of `errcode`, "code" = "DENY" and, when the formatted
// text is not empty, "verbiage".
void comm_write_io_errcode(comm_state_t* comm, int errcode, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Writes a copy of `reply` in the request's encoding; logs it (RESP) when `log`, under
// `log_id` (a transaction's; 0: the connection's). In process, the copy becomes the result.
void comm_write_io_kvs(comm_state_t* comm, const K_hash_dict_t* reply, bool log, uint64_t log_id);
void comm_write_io_csv(comm_state_t* comm, const char* csv);
// Unlinks `comm` from its connection and destroys it: the registry's call that frees a
// transaction's state (h::txn::Services::comm_destroy), so that no connection keeps a link to a
// transaction that has gone. NULL is ignored.
void comm_state_release(comm_state_t* comm);

// The id of the connection `comm` answers on (0: none, or no longer), for log lines.
uint64_t comm_conn_id(const comm_state_t* comm);
// Whether the connection `comm` came on has a peer address (false without one).
bool comm_has_peer_addr(const comm_state_t* comm);

// ---- In-process requests ----

// Runs `request` as a transaction and returns its reply (the caller's), or NULL when none can
// come. "h_action" modifyconfig (any case) is refused with INVALID_USE at once.
K_hash_dict_t* comm_func_run_txn_direct(const K_hash_dict_t* request);
// Runs `request` as a modifyconfig; true when the reply's "h_errorcode" is SUCCESS.
bool comm_func_modifyconfig(const K_hash_dict_t* request);
// The body of an in-process request's thread.
K_hash_dict_t* run_trans(const K_hash_dict_t* request);
// Wakes the caller waiting for `comm`'s result. The caller may free `comm` at once: touch it no
// more after this call.
void comm_func_signal_done(comm_state_t* comm);

