#pragma once
// The SQL store: the one database halvani.db (schema 1.8) behind a connection pool, created or
// migrated step by step at start-up, cleaned daily, traced into the log, and the SQL thread pool
// on which every database job of the flows runs (core/runner/db_step.h).
//
// Threads: db_init and db_deinit run on the start-up thread, or on the event loop while a
// modifyconfig holds every other request back. The timer jobs (db_cleanup, db_stall_check) may
// come from any event-loop thread; the clean-up itself runs on the SQL thread pool.

#include <stddef.h>
#include <stdint.h>

#include "kbase/sql.h"
#include "kbase/thread.h"

// Opens (creating or migrating) the database from the db.* settings, checks it, starts the SQL
// thread pool and runs one clean-up. False with the reason in `err`; nothing stays open then.
bool db_init(char* err, size_t errlen);
// Waits for every database job, then frees the thread pool and the connection pools. Safe when
// the store never opened.
void db_deinit();

// Timer job (daily): hands db_cleanup_run to the SQL thread pool unless a modifyconfig is
// pending or the store is closed.
void db_cleanup();
// The clean-up in one SQL transaction (up to five attempts when the database is busy).
void db_cleanup_run();
// The clean-up as an SQL transaction job: 0 or the first failing statement's code.
int db_cleanup_do(K_sql_trans_t* trans, char* errbuf, size_t errlen);
// Timer job (every minute): traces queries, idle transactions and open transactions that run
// longer than 60, 10 and 300 seconds.
void db_stall_check();
// The pools' trace callback: logs connection events (CONN), transactions and queries (SQL) and
// stalls (WARN) under the connection's id plus one.
void db_trace(K_sql_trace_type_t event, const K_sql_trace_t* trace);

// The version in the "misc" row "schema". False with the reason in `err`.
bool db_schema_get_version(char* err, size_t errlen, int* major, int* minor);
// Writes "1.<minor>" as the schema version.
bool db_schema_update_version(char* err, size_t errlen, int minor);
// Brings a database of schema 1.0 to 1.7 up to 1.8 one step at a time; each step commits with
// its version write or leaves the database as it was. False with the reason in `err`.
bool db_schema_update(char* err, size_t errlen);

// The open store (NULL while closed): the read/write pool, the read-only pool (NULL unless
// db.ro_connection is set), the SQL thread pool and its job group.
K_sql_connpool_t* db_conn_pool();
K_sql_connpool_t* db_ro_conn_pool();
K_threadpool_t* db_thread_pool();
K_threadpool_group_t* db_job_group();

// The current payment server's id in the "kelvara" table, known once the payment server link has
// stored it: the clean-up keeps that row. Until the source answers true, the clean-up deletes no
// "kelvara" row at all. The payment server link installs it once it runs (flows/server/
// kelvara_link.cc), the store's tests their own; NULL removes it. Called on the SQL thread pool.
typedef bool (*db_kelvara_id_fn)(int64_t* id);
void db_set_kelvara_id_source(db_kelvara_id_fn fn);
