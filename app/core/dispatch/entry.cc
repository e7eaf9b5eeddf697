// The hand-off from the client side: a request becomes a transaction with its machine queued.

#include <mutex>

#include "core/client/comm.h"
#include "core/dispatch/dispatch.h"
#include "core/log/logging.h"
#include "core/results/results.h"
#include "core/runner/runner.h"
#include "core/service/service.h"
#include "core/vocab/vocab.h"

bool h_dispatch_request(K_event_loop_t* el, K_hash_dict_t* request, comm_state_t* comm) {
  if (!comm) {
    K_hash_dict_destroy(request);
    return false;
  }
  const bool in_process = comm->kind == COMM_TYPE_FUNC;
  h_txn_t* txn = h_txn_create_taking(el, request, comm);
  // An empty flags list is no flag at all.
  if (txn->flags == H_FLAGS_NONE) txn->flags = 0;
  if (in_process) {
    txn->in_process = 1;
  } else if (!comm_associate_io_tran(txn)) {
    h_txn_destroy(txn);
    return false;
  }
  const char* action = h::dict_value(txn->request, h::key::kAction);
  h_logging_log(H_LOG_TRAN_LIFE, txn->log_id, H_LOGID_TRAN, "%s CREATED transaction: %s",
                in_process ? "run_trans" : "comm_parse_read", action ? action : "");

  std::lock_guard<std::mutex> lk(txn->lock);
  txn->sm = comm_process_action(txn);
  txn->runner = sm_trans_runner;
  h_txn_trace_sm(txn, txn->sm);
  // Requests aimed at a running transaction are never parked: txnstart may be waiting on them.
  // A modifyconfig sets modify_pending before it counts the running transactions, and this one
  // counts since h_txn_create: when the load below misses the flag, the modifyconfig waits for
  // this one to end. Only a set flag needs the lock.
  if (txn->sm && h_modify_config_may_park(txn) &&
      modify_pending.load() != 0) {
    std::lock_guard cl(comm_mutex);
    if (comm_modify_pending()) {
      h_logging_log(H_LOG_DEBUG, txn->log_id, H_LOGID_TRAN, "Queuing as pending");
      pending_trans.push_back(txn);
      return true;
    }
  }
  h_logging_log(H_LOG_SM_RUNNER, txn->log_id, H_LOGID_TRAN, "%s enque sm", "comm_read");
  h_txn_queue_sm_runner(txn);
  return true;
}
