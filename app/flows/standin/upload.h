#pragma once
// The stored-transaction upload: the machine an upload job runs to send the stored standin,
// passthrough and queued transactions to the payment server one at a time on the stored
// connection, keeping each finished one's reply and deleting its stored copy, and the SQL
// transaction jobs of that machine.
//
// The machine runs on the event loop under the job's runner; its database steps run on the SQL
// thread pool, one at a time. While a transaction is on the wire, one step keeps the previous
// reply and pulls (locks) the next transaction; every other step runs while the machine waits.

#include <stddef.h>

#include "core/txn/txn.h"
#include "kbase/sql.h"
#include "kbase/state_machine.h"
#include "kelvara/lk.h"

// "Send stored transactions": until no eligible transaction is left, the server cannot be
// reached or a database step fails. The caller owns the machine.
K_state_machine_t* h_create_state_machine_store_tran_send();

namespace h::upload {

inline constexpr uint32_t kPullAhead = 0x1;

// The event callback of the stored connection: logs its connection events and hands a
// request's reply (or its failure) to the job that sent it.
void trans_callback(LK_conn_t* conn, void* arg, int event, LK_trans_t* trans);

// SQL transaction jobs: 0, K_SQL_FAILURE when the run has nothing (left) to do, or the SQL code
// of a failure with its text in `errbuf`.
// The users of this server with stored transactions; those with a cached password become the
// job's eligible users.
int db_get_eligible(K_sql_trans_t* trans, h_uptxn_t* job, char* errbuf, size_t errlen);
// The oldest unlocked, untried transaction of an eligible user: its pairs become the job's
// request, and it is locked for upload. A job with kPullAhead in its item_flags logs nothing
// when nothing is left.
int db_pull_tran(K_sql_trans_t* trans, h_uptxn_t* job, char* errbuf, size_t errlen);
// Keeps the job's reply as the transaction's stored response and deletes the stored copy.
int db_store_resp(K_sql_trans_t* trans, h_uptxn_t* job, char* errbuf, size_t errlen);
int db_inc_proc_retry_cnt(K_sql_trans_t* trans, h_uptxn_t* job, char* errbuf, size_t errlen);
// Clears the upload lock of the job's transaction (a deleted one is unaffected).
int db_unlock_tran(K_sql_trans_t* trans, h_uptxn_t* job, char* errbuf, size_t errlen);

}  // namespace h::upload
