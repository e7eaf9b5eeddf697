// The passthrough machine.

#include "flows/server/passthrough.h"

#include "core/results/results.h"
#include "core/runner/kel_step.h"
#include "core/runner/machines.h"
#include "flows/device/device_ops.h"
#include "flows/payment/txn_flow.h"
#include "flows/server/kelvara.h"
#include "flows/standin/standin.h"

namespace {

h_txn_t* T(void* arg) { return static_cast<h_txn_t*>(arg); }

K_state_machine_status_t state_load_request(void* arg, uint64_t*) {
  h_txn_load_req_data_into_kelvara_req(T(arg));
  return K_STATE_MACHINE_NEXT;
}

// The reply (its pairs as `reply` gives them, or its CSV report) becomes the result.
void take_reply(h_txn_t* txn, const K_hash_dict_t* reply) {
  const int kind = h_kelvara_get_kelvara_error_type(txn);
  if (!txn->kel_raw.empty()) {
    // A text reply is the server's CSV report, sent to the client as it is.
    h_txn_set_result_cvs(txn, kind, txn->kel_raw.c_str());
    txn->kel_raw.clear();
    return;
  }
  h_txn_set_result_dict(txn, kind, reply);
}

K_state_machine_status_t state_process_response(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  take_reply(txn, txn->kel_resp.get());
  return K_STATE_MACHINE_NEXT;
}

// ---- Passthrough MAC ----

enum : uint64_t { kMacLoad = 1, kMacGen = 2, kMacSend = 3, kMacKeys = 4, kMacRetry = 5 };

K_state_machine_status_t done_or_fail_post(void*, K_state_machine_status_t sub, uint64_t*) {
  return sub == K_STATE_MACHINE_DONE ? K_STATE_MACHINE_NEXT : K_STATE_MACHINE_ERROR;
}

// The reply goes to the client as a passthrough's does, less the keys and MAC data the flow
// keeps for itself.
K_state_machine_status_t mac_send_post(void* arg, K_state_machine_status_t, uint64_t*) {
  h_txn_t* txn = T(arg);
  h::Dict reply(h::send::reply_for_client(txn->kel_resp.get()));
  take_reply(txn, reply.get());
  return K_STATE_MACHINE_NEXT;
}

// A plain RETRY is sent again with a new MAC; every resend counts as a retry, so the card send
// stops asking for one after the second.
K_state_machine_status_t state_mac_retry(void* arg, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  h::ops::save_confirmed_mac_keys(txn);
  if (txn->retry_class != 3) return K_STATE_MACHINE_DONE;
  txn->retry_class = 0;
  ++txn->retry_count;
  *next_id = kMacGen;
  return K_STATE_MACHINE_NEXT;
}

}  // namespace

K_state_machine_t* h_create_state_machine_passthroughmac() {
  K_state_machine_t* m = K_state_machine_create(0, "Passthrough MAC", H_SM_FLAGS);
  h::ops::insert_sub(m, kMacLoad, H_STATUS_DEVICELOAD, "Checking device load",
                     h_create_state_machine_device_load(), nullptr, nullptr);
  h::ops::insert_sub(m, kMacGen, 0, "Generating MAC", h_create_state_machine_macgen(), nullptr,
                     done_or_fail_post);
  h::ops::insert_sub(m, kMacSend, H_STATUS_KELVARA, "Sending transaction data",
                     h_create_state_machine_cardsend(), nullptr, mac_send_post);
  h::ops::insert_sub(m, kMacKeys, H_STATUS_DEVICELOAD, "Loading MAC keys",
                     h_create_state_machine_loadkeys(), nullptr, done_or_fail_post);
  K_state_machine_insert_state(m, kMacRetry, 0, "Checking if automatic retry is necessary",
                               state_mac_retry, nullptr, 0);
  return m;
}

K_state_machine_t* h_create_state_machine_passthrough() {
  K_state_machine_t* m = K_state_machine_create(0, "Passthrough", H_SM_FLAGS);
  K_state_machine_insert_state(m, 1, 0, "Sending data", state_load_request, nullptr, 0);
  // A request that could not be sent still reaches the standin step.
  h_flow_insert_kelvara_step(m, 2, 0, "Sending data", nullptr, state_next_post);
  K_state_machine_insert_state(m, 3, 0, "Processing response", state_process_response, nullptr, 0);
  // An eligible failed passthrough is approved and stored in standin.
  h::ops::insert_sub(m, 4, 0, "Processing request data",
                     h_create_state_machine_store_tran_passthrough(), nullptr, nullptr);
  return m;
}
