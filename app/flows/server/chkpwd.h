#pragma once
// Password checks: the payment server checks a request's credentials (chkpwd); a successful
// online check records the user with a PBKDF2 record of the password and caches the password,
// so that a user checked online before can be checked offline while the server is out of reach.

#include <stddef.h>

#include "core/txn/txn.h"
#include "kbase/sql.h"
#include "kbase/state_machine.h"

// "Check password": online first, offline when the online check failed for want of a connection
// and that may fall back (standin enabled, or cardrequest).
K_state_machine_t* h_create_state_machine_chkpwd();
// "Check password": offline first, then online.
K_state_machine_t* h_create_state_machine_chkpwd_reverse();
K_state_machine_t* h_create_state_machine_chkpwd_online();
K_state_machine_t* h_create_state_machine_chkpwd_offline();

// SQL jobs of the database steps (run on the SQL thread pool): validate_user checks the request's
// password against the cache or the stored record and writes "fail" = "yes"/"no" into
// db_result; store_userid finds or creates the user row and refreshes its record. 0 or an SQL
// code (K_SQL_FAILURE for a refusal), with the result set.
int validate_user(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen);
int store_userid(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen);

namespace h::chkpwd {
// Forgets the users met and when their last_seen_ts was written: the database may be another
// one after a configuration change (a restart forgets them too).
void forget_users();
}  // namespace h::chkpwd
