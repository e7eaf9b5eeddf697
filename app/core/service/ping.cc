// The ping machine.

#include "core/client/comm.h"
#include "core/results/results.h"
#include "core/runner/db_step.h"
#include "core/runner/machines.h"
#include "core/service/service.h"
#include "core/store/store.h"
#include "kbase/sql.h"

namespace {

h_txn_t* T(void* arg) { return static_cast<h_txn_t*>(arg); }

// Hands `db_check` to the database step before it runs; returning true lets the step go ahead.
bool pre_check(void* arg, K_state_machine_status_t*, uint64_t*) {
  T(arg)->db_fn = db_check;
  return true;
}

// Turns the step's end into the ping's answer. The HTTP code is set only for a REST client; others
// see the failure in the result alone.
K_state_machine_status_t post_check(void* arg, K_state_machine_status_t sub, uint64_t*) {
  h_txn_t* txn = T(arg);
  if (sub == K_STATE_MACHINE_DONE) {
    h_txn_set_result(txn, H_ERRCODE_SUCCESS, "PONG");
    return sub;
  }
  h_txn_set_result(txn, H_ERRCODE_DBFAILURE, "DB FAIL");
  if (txn->comm && txn->comm->kind == COMM_TYPE_REST) txn->comm->http_code = 500;
  return K_STATE_MACHINE_ERROR;
}

}  // namespace

bool db_check(h_txn_t*) {
  K_sql_connpool_t* pool = db_conn_pool();
  if (!pool) return false;
  // Bound to the statement's one placeholder. Only the success of the query counts; the value read
  // is not looked at.
  const K_sql_value_t key = K_sql_text("schema");
  char err[256];
  return K_sql_result_is_success(K_sql_connpool_exec(
      pool, "SELECT \"val\" FROM \"misc\" WHERE \"key\" = ?", &key, 1, nullptr, err, sizeof err));
}

K_state_machine_t* h_create_state_machine_ping() {
  K_state_machine_t* m = K_state_machine_create(0, "PING", H_SM_FLAGS);
  K_state_machine_t* db = h_create_state_machine_db_query();
  K_state_machine_insert_sub_state_machine(m, 1, 0, "Checking DB", db, pre_check, post_check,
                                           nullptr, 0);
  // Inserting copied the sub-machine, so this copy is still ours to destroy.
  K_state_machine_destroy(db);
  return m;
}
