// The passthrough machine.

#include "flows/passthrough.h"

#include "core/results/results.h"
#include "core/runner/kel_step.h"
#include "core/runner/machines.h"
#include "flows/kelvara.h"

namespace {

h_txn_t* T(void* arg) { return static_cast<h_txn_t*>(arg); }

K_state_machine_status_t state_load_request(void* arg, uint64_t*) {
  h_txn_load_req_data_into_kelvara_req(T(arg));
  return K_STATE_MACHINE_NEXT;
}

K_state_machine_status_t state_process_response(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  const int kind = h_kelvara_get_kelvara_error_type(txn);
  if (!txn->kel_raw.empty()) {
    // A text reply is the server's CSV report, sent to the client as it is.
    h_txn_set_result_cvs(txn, kind, txn->kel_raw.c_str());
    txn->kel_raw.clear();
    return K_STATE_MACHINE_NEXT;
  }
  h_txn_set_result_dict(txn, kind, txn->kel_resp.get());
  return K_STATE_MACHINE_NEXT;
}

// Stores an eligible failed passthrough in standin; without the standin flows it ends the
// machine as it stands.
K_state_machine_status_t state_standin_passthrough(void*, uint64_t*) {
  return K_STATE_MACHINE_DONE;
}

}  // namespace

K_state_machine_t* h_create_state_machine_passthrough() {
  K_state_machine_t* m = K_state_machine_create(0, "Passthrough", H_SM_FLAGS);
  K_state_machine_insert_state(m, 1, 0, "Sending data", state_load_request, nullptr, 0);
  // A request that could not be sent still reaches the standin step.
  h_flow_insert_kelvara_step(m, 2, 0, "Sending data", nullptr, state_next_post);
  K_state_machine_insert_state(m, 3, 0, "Processing response", state_process_response, nullptr,
                               0);
  K_state_machine_insert_state(m, 4, 0, "Processing request data", state_standin_passthrough,
                               nullptr, 0);
  return m;
}
