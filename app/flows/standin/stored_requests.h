#pragma once
// The requests on stored transactions and on the replies their upload left: the standin
// sub-actions update, send, void, list, totals, getresp, listresp, delresp and activity, and the
// tab sub-actions update, void, list and totals. Lists and reports answer a CSV report (a header
// row, ',' separated, '"' quoted); the others answer pairs. Every machine but send checks the
// password offline first; send checks it online, so that the uploader finds it cached.
//
// Constructors return a new machine the caller owns. They run on the transaction's loop under its
// lock; their SQL jobs run on the SQL pool.

#include <stddef.h>

#include "core/txn/txn.h"
#include "kbase/sql.h"
#include "kbase/state_machine.h"

K_state_machine_t* h_create_state_machine_store_tran_list();
K_state_machine_t* h_create_state_machine_store_tran_totals();
K_state_machine_t* h_create_state_machine_store_tran_activity();
K_state_machine_t* h_create_state_machine_store_tran_update();
K_state_machine_t* h_create_state_machine_store_tran_void();
K_state_machine_t* h_create_state_machine_store_tran_response_get();
K_state_machine_t* h_create_state_machine_store_tran_response_list();
K_state_machine_t* h_create_state_machine_store_tran_response_del();
K_state_machine_t* h_create_state_machine_store_tran_send_maybe();
// "Voiding stored transaction": removes the transaction's own standin approval (its `ttid`,
// "H" and the number) from the store, for the reversal of a standin-approved transaction. Fails
// with the result set when it is not stored or an upload of it is under way; a success leaves
// the result alone.
K_state_machine_t* h_create_state_machine_stored_void();

// The machine of a standin or tab request by its sub-action; NULL for one without a machine here.
K_state_machine_t* h_stored_request_machine(h_txn_t* txn);

// SQL jobs of the machines' database steps: 0 or an SQL code (K_SQL_FAILURE with the result set
// for a refusal). The reports go into db_result "csv_report"; totals into db_result as pairs.
int store_trans_list(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen);
int store_trans_totals(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen);
int store_activity(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen);
int store_trans_update(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen);
// Voids the stored transaction whose number is db_params "id".
int store_trans_void(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen);
int get_tran_resp(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen);
int store_resp_list(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen);
