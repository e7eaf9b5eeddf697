#pragma once
// The database step: the parent inserts the "DB Query" machine as a sub-machine and sets
// `db_fn` or `db_trans_fn` (and fills `db_params`) in the sub-machine's pre; its post reads
// `db_result`. The job runs on the SQL thread pool without the transaction's lock; meanwhile the
// machine is paused and nothing else runs it; the job's end queues the runner.

#include <stddef.h>
#include <stdint.h>

#include "core/txn/txn.h"
#include "kbase/state_machine.h"

typedef struct K_sql_connpool_s K_sql_connpool_t;
typedef struct K_threadpool_s K_threadpool_t;

// The read/write database pool and the SQL thread pool the jobs run on (the SQL store sets them
// at start-up and clears them at shutdown, while no job runs). NULL for either makes every
// database step fail with "DB Failure: Bad connection".
void h_flow_set_db(K_sql_connpool_t* rw_pool, K_threadpool_t* sql_pool);

// "DB Query": the states h_state_db_start and h_state_db_wait.
K_state_machine_t* h_create_state_machine_db_query();
K_state_machine_status_t h_state_db_start(void* txn, uint64_t* next_id);
K_state_machine_status_t h_state_db_wait(void* txn, uint64_t* next_id);
// The job, run on a pool thread.
void db_query_runner(h_txn_t* txn);
