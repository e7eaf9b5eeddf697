// The reply of a transaction, built where its flow ends and handed to the client side to write.

#include "core/client/comm.h"
#include "core/client/peer.h"
#include "core/results/receipt_data.h"
#include "core/results/results.h"
#include "core/vocab/vocab_keys.h"

namespace {

const char* default_code(int result) {
  switch (result) {
    case H_ERRCODE_SUCCESS:
    case H_ERRCODE_NONFINANCIAL:
      return "AUTH";
    case H_ERRCODE_CANCELED:
      return "CANCEL";
    case H_ERRCODE_TIMEOUT:
      return "TIMEOUT";
    default:
      return "DENY";
  }
}

// The pairs every reply of a result carries, the receipt data and output, and the deny list's
// device failure event of the client that caused a device error.
void build_reply(h_txn_t* txn) {
  if (!txn->response) txn->response.reset(K_hash_dict_create(16, K_HASH_DICT_REQUEST));
  K_hash_dict_t* resp = txn->response.get();
  if (!resp) return;
  const char* name = h_errcode_from_enum(txn->result);
  K_hash_dict_insert(resp, h::key::kErrorCode, name ? name : "");
  if (!K_hash_dict_exists(resp, h::key::kCode)) {
    K_hash_dict_insert(resp, h::key::kCode, default_code(txn->result));
  }
  if (txn->user_agent) K_hash_dict_insert(resp, h::key::kUserAgent, " ");
  comm_state_t* comm = txn->comm;
  if (txn->result == H_ERRCODE_DEVICE_ERROR && comm->conn && !comm->detached.load()) {
    h::peer::record_event_device(*comm->conn, txn->dev_uid.c_str(), txn->dev_opened == 0);
  }
  if (txn->flowflags) {
    K_hash_dict_insert(resp, h::key::kFlowFlags, h_flowflags_to_str(txn->flowflags).c_str());
  }
  h_txn_add_receipt_data(txn);
  h_txn_update_rcpt_output(txn);
}

}  // namespace

void h_txn_reply(h_txn_t* txn) {
  if (!txn || !txn->comm || txn->internal) return;
  if (txn->csv_report.empty()) build_reply(txn);
  comm_write_io_result(txn);
}

void h_txn_detach_standalone(h_txn_t* txn) {
  if (!txn || txn->action != H_ACTION_STANDALONE || !txn->comm) return;
  h_txn_set_result(txn, H_ERRCODE_SUCCESS, "Stand alone started");
  comm_state_t* comm = txn->comm;
  const bool in_process = txn->in_process != 0;
  h_txn_reply(txn);
  if (in_process) return;  // comm_write_io_result has handed it back to its caller
  txn->comm = nullptr;
  comm_state_release(comm);
}
