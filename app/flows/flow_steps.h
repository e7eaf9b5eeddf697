#pragma once
// Small pieces the flows of this folder share: the database step inserted with its pre and post,
// single-value queries for the database jobs, and the expiry check of cached data.

#include <stddef.h>
#include <stdint.h>

#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "core/txn/txn.h"
#include "kbase/sql.h"
#include "kbase/state_machine.h"

namespace h::flows {

inline h_txn_t* T(void* arg) { return static_cast<h_txn_t*>(arg); }

// Pres of a database step that only choose its job.
template <h_db_trans_fn Job>
bool trans_job(void* arg, K_state_machine_status_t*, uint64_t*) {
  T(arg)->db_trans_fn = Job;
  return true;
}
template <h_db_fn Job>
bool pool_job(void* arg, K_state_machine_status_t*, uint64_t*) {
  T(arg)->db_fn = Job;
  return true;
}

// Inserts the "DB Query" machine as state `id` (status 0) with `pre` and `post`.
void insert_db_step(K_state_machine_t* m, uint64_t id, const char* descr,
                    K_state_machine_pre_cb pre, K_state_machine_post_cb post);

// The first column of the first row of `sql` into *out (NULL reads as ""); *found tells whether
// there was a row. The SQL code (K_SQL_SUCCESS also without a row).
int query_value(K_sql_trans_t* trans, const char* sql, std::initializer_list<K_sql_value_t> args,
                bool* found, std::string* out, char* errbuf, size_t errlen);
// The same outside a transaction on the read/write pool (database jobs of the plain kind).
int pool_query_value(const char* sql, std::initializer_list<K_sql_value_t> args, bool* found,
                     std::string* out);
// Every row of `sql` into *rows, each column as text (NULL reads as ""). The SQL code
// (K_SQL_SUCCESS also without a row).
int query_rows(K_sql_trans_t* trans, const char* sql, std::span<const K_sql_value_t> args,
               std::vector<std::vector<std::string>>* rows, char* errbuf, size_t errlen);
int exec(K_sql_trans_t* trans, const char* sql, std::initializer_list<K_sql_value_t> args,
         char* errbuf, size_t errlen);

// The plain job of a freshness check: db_result "expired" = "true", then "false" when the query's
// next pull time (seconds) is still ahead. No row counts as expired. False on an SQL error.
bool check_expire(h_txn_t* txn, const char* sql, std::initializer_list<K_sql_value_t> args);
// db_result "expired" is "true".
bool expired(const h_txn_t* txn);

// The request's value of `key`, or "".
const char* request_value(const h_txn_t* txn, const char* key);
// Sets `key` = `value` in txn's response, made when there is none.
void put_response(h_txn_t* txn, const char* key, const char* value);

// The dictionary `d` holds, made empty when there is none.
K_hash_dict_t* ensure(h::Dict& d);

// txn's db_params, made when there is none.
K_hash_dict_t* params(h_txn_t* txn);
// A text of db_params, or "".
const char* param(const h_txn_t* txn, const char* key);

}  // namespace h::flows
