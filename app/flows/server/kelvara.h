#pragma once
// The payment server link and the request machine every flow inserts to send one request and
// wait for its reply.
//
// One shared connection, made by the first request that needs it, serves every transaction;
// the stored-transaction uploader has a second one. Both live from comm_kelvara_init to
// comm_kelvara_deinit and are dropped by comm_kelvara_disconnect, so that the next request
// connects with the current settings.
//
// Locks: each connection's mutex guards its pointer and its creation (and the port); a request
// is made on the connection under it and sent after it, the request keeping the connection's
// handle valid. It is taken inside a transaction's lock, never the other way round. The request
// machine and trans_callback run on the event loop; trans_callback takes the transaction's
// lock, never a connection mutex.

#include <stddef.h>
#include <stdint.h>

#include <shared_mutex>

#include "core/txn/txn.h"
#include "kbase/event.h"
#include "kbase/sql.h"
#include "kbase/state_machine.h"
#include "kelvara/lk.h"

typedef struct KC_binranges_s KC_binranges_t;

// Class of a payment server action.
typedef enum h_kelvara_action_type_e {
  H_KELVARA_ACTION_OTHER = 0,
  H_KELVARA_ACTION_SALE = 1,
  H_KELVARA_ACTION_RETURN = 2,
  H_KELVARA_ACTION_BALANCE = 3,
  H_KELVARA_ACTION_AVSONLY = 4,
  H_KELVARA_ACTION_ACTIVATE = 5,
  H_KELVARA_ACTION_GIFT = 6,
  H_KELVARA_ACTION_ADMIN = 7,
  H_KELVARA_ACTION_CASHOUT = 8,
} h_kelvara_action_type_t;

// Outcome class of an exchange: the values of h_txn_t::kel_class (H_KEL_CLASS_*).
typedef int32_t h_kelvara_error_type_t;

// ---- Link ----

// Start-up, once the database is open: the TLS verification level and trusted roots, the
// server id of the configured host (read or created), the port. False with "Failed to pull
// Payment Server identifier" when no id could be had. `el` is the loop the connections run on.
bool comm_kelvara_init(K_event_loop_t* el, char* errbuf, size_t errlen);
// Destroys both connections and the global BIN range set. Safe when init never ran.
void comm_kelvara_deinit();
// Destroys both connections (each under its own mutex); the next request reconnects.
void comm_kelvara_disconnect();
// SQL job: sets db_kelvaraid for payment_server/host, inserting a row with a fresh id when
// there is none. `txn` (may be NULL) gets a DBFAILURE result on failure.
int comm_kelvara_update_id(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen);
// A new connection (the stored one when `stored`) that has started connecting, with `cb` as
// its event callback; NULL with the reason in `errbuf`.
LK_conn_t* comm_kelvara_setup_conn(LK_event_cb cb, bool stored, char* errbuf, size_t errlen);
// The event callback of the shared connection.
void trans_callback(LK_conn_t* conn, void* arg, int event, LK_trans_t* trans);

// The server id of the configured host (0 until known).
int16_t h_kelvara_db_id();

// The global BIN range set, read under a shared lock and replaced under an exclusive one.
extern KC_binranges_t* global_binrange;
extern std::shared_mutex global_binrange_lock;

// ---- Request machine ----

// "Payment Server": sends `kel_req` with the credentials, `term_info` and `kel_extra`, waits for
// the reply and leaves `kel_class`, `kel_resp`/`kel_raw` and the result for the next state.
K_state_machine_t* h_create_state_machine_kelvara();

// A key/value reply whose vorex_code is "acct_authfailed" or "acct_passexpired" (any case).
bool kelvara_is_auth_error(const LK_trans_t* trans);

// ---- Outcome helpers ----

// The h_errcode_t of txn's kel_class.
int h_kelvara_get_kelvara_error_type(const h_txn_t* txn);
// H_OUTCOME_* of the reply's code: "auth" approved, "timeout" timed out, else declined.
int32_t h_kelvara_get_h_code(const h_txn_t* txn);
// The exchange failed for want of a connection and standin is enabled, or the action is
// cardrequest.
bool h_kelvara_allow_connfail(const h_txn_t* txn);
// Result = the mapped error with verbiage "<name> failed: <reply verbiage>" ("Connection
// error" without one).
void h_kelvara_command_write_error(h_txn_t* txn, const char* name);
// Keeps a successful reply under `name` in db_params (its pairs in the dictionary text form,
// or its CSV text); NEXT, or ERROR with the result set.
K_state_machine_status_t h_kelvara_command_prepare_db_req_kvs(h_txn_t* txn, const char* name);
K_state_machine_status_t h_kelvara_command_prepare_db_req_csv(h_txn_t* txn, const char* name);

// ---- Action classes ----

h_kelvara_action_type_t h_kelvara_action_get_type_from_str(const char* action);
h_kelvara_action_type_t h_kelvara_action_get_type(const h_txn_t* txn);
// An EMV completion is sent for the action's class.
bool h_kelvara_emvcomplete_trantype(const h_txn_t* txn);
// A ttid of the action's class may need a MAC check.
bool h_kelvara_could_mac_trantype(const h_txn_t* txn);

namespace h::kelvara {
// The library timeout in seconds (0: none set) of a request with `action` and `timeout` text,
// for a link that is `connected`, with standin enabled or not.
unsigned library_timeout(const char* action, const char* timeout, bool connected, bool standin);
// The level of a payment_server/ssl_cert_validate value; *unknown tells a word that is none of
// the known ones (it gives full verification).
int cert_validate_level(const char* value, bool* unknown);
}  // namespace h::kelvara
