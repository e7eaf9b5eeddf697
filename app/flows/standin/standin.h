#pragma once
// Standin: whether a failed transaction may be approved by Halvani itself, the per-user limits,
// the standin approval or decline and the storing of the transaction for a later upload; and
// tabs, stored when opened and closed later with the device, by force, or into standin.
//
// Constructors return a new machine the caller owns until it hands it over. Every machine runs
// on the transaction's event loop under its lock; the database jobs run on the SQL thread pool
// while the machine waits.

#include <stddef.h>

#include <string>

#include "core/txn/txn.h"
#include "kbase/sql.h"
#include "kbase/state_machine.h"

// ---- Standin (standin.cc) ----

// "Storing stored transaction data": after a failed exchange, approves and stores an eligible
// transaction within the limits, or declines it in standin.
K_state_machine_t* h_create_state_machine_store_tran_maybe();
// "Storing transaction data": stores the transaction (type from its action and flags).
K_state_machine_t* h_create_state_machine_store_tran();
// "Passthrough - Standin": types the request's card, then the standin decision.
K_state_machine_t* h_create_state_machine_store_tran_passthrough();
// "Storing reversal": keeps a reversal that reached no server for the upload (type 3); ends
// done without storing when standin is disabled.
K_state_machine_t* h_create_state_machine_store_reversal();

// The standin approval: outcome approved, a new authorisation code, SUCCESS.
void set_snf_approved(h_txn_t* txn);
// The standin decline: KELVARA_CONNFAIL "Cannot approve standin: <reason>"; an empty or NULL
// reason is the configured decline verbiage.
void set_snf_decline(h_txn_t* txn, const char* reason);

// SQL jobs. check_can_store writes db_result "can_store" = "true" or "false"; a limit it finds
// ends it with K_SQL_SUCCESS (nothing is written) and its reason in "can_store_decline", which
// the machine turns into the standin decline; a failed query names itself in
// "can_store_failure".
int check_can_store(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen);
int store_trans_data(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen);

namespace h::standin {
// The authorisation code of `pattern` (its first six characters): "!" a digit, "$" a letter
// A-Z, "&" a digit or letter, anything else kept. Empty or NULL: "SA!!!!".
std::string auth_code(const char* pattern);
}  // namespace h::standin

// ---- Tabs (tabs.cc) ----

// "Storing tab": opens a tab with the card that was read.
K_state_machine_t* h_create_state_machine_store_tab();
// "Transaction - Tab Close": closes a tab with the device (tip, confirmation, MAC, send).
K_state_machine_t* h_create_state_machine_txn_tab_close();
// "Closing tab - Force": closes a tab with its stored card, without a device.
K_state_machine_t* h_create_state_machine_store_tab_close_force();
