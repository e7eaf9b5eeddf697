#pragma once
// The device step: three states (enter, wait, process) with which a flow runs one device
// operation. Enter calls a KD_dev_* operation with h_devices_event_done and the transaction;
// wait pauses until the completion has been stored; process turns the result into the
// transaction's result.
//
// Completions come on the device's event loop; the device library calls every started
// operation's callback exactly once, also when the device is closed meanwhile, so a waiting
// step always ends.

#include <stdint.h>

#include "core/txn/txn.h"
#include "kbase/hash_dict.h"
#include "kbase/state_machine.h"
#include "kdevices/kd_enums.h"

// The KD_op_cb_t of device steps; `arg` is the transaction. Stores the result code and a copy of
// the result dictionary under txn's lock and dev_res_lock, then queues the runner.
void h_devices_event_done(KD_result_t result, K_hash_dict_t* kv, void* arg);
// The wait state: 5 until a result is stored. When a cancel arrived meanwhile (and the request
// is neither finished nor running the canceled machine), the result is dropped and the machine
// reset with reason 4.
K_state_machine_status_t h_devices_wait_for_device(void* txn, uint64_t* next_id);
// Takes the stored result: its code (0 when none) and, in *kv, its dictionary (the caller
// destroys it; NULL when none). Both are cleared on the transaction.
KD_result_t h_devices_get_res(h_txn_t* txn, K_hash_dict_t** kv);

// One device operation, described for the enter and process helpers.
typedef struct h_dev_step_s {
  const char* op_name;      // "Barcode read": named in the failure texts
  uint32_t caps;            // KD_dev_caps_t bits the device needs; 0 for none
  const char* not_capable;  // "Device is not barcode read capable" (ACTION_NOT_SUPPORTED)
  const char* timeout;      // "Timeout while reading barcode"
  // Starts the operation on txn->dev with `cb` and `arg`; answers the device library's code.
  KD_result_t (*start)(h_txn_t* txn, void (*cb)(KD_result_t, K_hash_dict_t*, void*), void* arg);
  // Copies what a successful operation produced (into `response` or `card_entry`); NULL merges
  // the result dictionary into `response`.
  void (*on_success)(h_txn_t* txn, const K_hash_dict_t* kv);
} h_dev_step_t;

// Enter: 1 when the operation started; 4 with DEVICE_ERROR "Request Failure - <op>: <result>"
// when it did not; 7 with ACTION_NOT_SUPPORTED when the device lacks the capability.
K_state_machine_status_t h_dev_step_enter(h_txn_t* txn, const h_dev_step_t& op);
// Process: 1 after success; 4 with TIMEOUT (the step's text), CANCELED "Canceled", or
// DEVICE_ERROR "Failure - <op>: (<result>) <error>" for any other code.
K_state_machine_status_t h_dev_step_process(h_txn_t* txn, const h_dev_step_t& op);

namespace h {

template <const h_dev_step_t& Op>
K_state_machine_status_t dev_step_enter(void* txn, uint64_t*) {
  return h_dev_step_enter(static_cast<h_txn_t*>(txn), Op);
}
template <const h_dev_step_t& Op>
K_state_machine_status_t dev_step_process(void* txn, uint64_t*) {
  return h_dev_step_process(static_cast<h_txn_t*>(txn), Op);
}

// Appends the three states of the device step `Op` under ids first_id .. first_id + 2, all
// described by `descr` with `status`. False when an insert fails.
template <const h_dev_step_t& Op>
bool insert_device_step(K_state_machine_t* m, uint64_t first_id, uint32_t status,
                        const char* descr) {
  return K_state_machine_insert_state(m, first_id, status, descr, dev_step_enter<Op>, nullptr,
                                      0) &&
         K_state_machine_insert_state(m, first_id + 1, status, descr, h_devices_wait_for_device,
                                      nullptr, 0) &&
         K_state_machine_insert_state(m, first_id + 2, status, descr, dev_step_process<Op>,
                                      nullptr, 0);
}

}  // namespace h
