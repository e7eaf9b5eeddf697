// The device step pattern: completion, wait and result.

#include "core/runner/device_step.h"

#include "core/log/logging.h"
#include "core/results/results.h"
#include "core/runner/runner.h"

// Carries one device operation through its enter, wait and process states. Enter checks the
// capabilities and starts the operation; this callback later stores its outcome and queues the
// runner; wait sees the stored code and process takes it away. A dev_result of 0 means nothing has
// arrived, so a completion with code 0 is stored as a general failure. Where both locks are
// needed, the transaction's lock is taken before dev_res_lock.
void h_devices_event_done(KD_result_t result, K_hash_dict_t* kv, void* arg) {
  auto* txn = static_cast<h_txn_t*>(arg);
  h_logging_log(H_LOG_DEBUG, txn->log_id, H_LOGID_TRAN, "Entered %s", __func__);
  std::lock_guard g(txn->lock);
  if (txn->destroyed) return;
  {
    std::lock_guard res(txn->dev_res_lock);
    // A completion without a code still ends the wait.
    txn->dev_result = result ? static_cast<int32_t>(result) : KD_RESULT_GENERICFAIL;
    txn->dev_result_kv.reset(kv ? K_hash_dict_duplicate(kv) : K_hash_dict_create_request());
  }
  h_logging_log(H_LOG_SM_RUNNER, txn->log_id, H_LOGID_TRAN, "%s enque sm", __func__);
  h_txn_queue_sm_runner(txn);
}

K_state_machine_status_t h_devices_wait_for_device(void* arg, uint64_t*) {
  auto* txn = static_cast<h_txn_t*>(arg);
  txn->waiting_device = 1;
  {
    std::lock_guard res(txn->dev_res_lock);
    if (txn->dev_result == 0) return K_STATE_MACHINE_WAIT;
  }
  txn->waiting_device = 0;
  if (txn->cancel_state && !txn->finished && !txn->canceled_sm_started) {
    {
      std::lock_guard res(txn->dev_res_lock);
      // The result is dropped so that a later device step does not mistake it for its own.
      txn->dev_result = 0;
      txn->dev_result_kv.reset();
    }
    K_state_machine_reset(txn->sm, K_STATE_MACHINE_REASON_CANCEL);
  }
  return K_STATE_MACHINE_NEXT;
}

KD_result_t h_devices_get_res(h_txn_t* txn, K_hash_dict_t** kv) {
  std::lock_guard res(txn->dev_res_lock);
  KD_result_t r = static_cast<KD_result_t>(txn->dev_result);
  K_hash_dict_t* d = txn->dev_result_kv.release();
  txn->dev_result = 0;
  // Without a code any leftover dictionary is destroyed, so the caller gets either a result or
  // nothing.
  if (r == 0) {
    K_hash_dict_destroy(d);
    d = nullptr;
  }
  if (kv)
    *kv = d;
  else
    K_hash_dict_destroy(d);
  return r;
}

K_state_machine_status_t h_dev_step_enter(h_txn_t* txn, const h_dev_step_t& op) {
  // All requested bits must be present: caps 6 on a device with 2 gives 2, not 6, and is refused.
  if (op.caps && (txn->dev_caps & op.caps) != op.caps) {
    h_txn_set_result(txn, H_ERRCODE_ACTION_NOT_SUPPORTED, "%s", op.not_capable);
    return K_STATE_MACHINE_DONE;
  }
  // Stays the answer when the step has no start function.
  KD_result_t r = KD_RESULT_FUNCNOTSUPPORTED;
  if (op.start) r = op.start(txn, h_devices_event_done, txn);
  // Success means only that the operation has started; its real result comes through the callback.
  if (r == KD_RESULT_SUCCESS) return K_STATE_MACHINE_NEXT;
  h_txn_set_result(txn, H_ERRCODE_DEVICE_ERROR, "Request Failure - %s: %s", op.op_name,
                   KD_result_to_str(r));
  return K_STATE_MACHINE_ERROR;
}

K_state_machine_status_t h_dev_step_process(h_txn_t* txn, const h_dev_step_t& op) {
  K_hash_dict_t* kv = nullptr;
  KD_result_t r = h_devices_get_res(txn, &kv);
  // Frees the dictionary on every return below, so on_success has to copy whatever it wants to
  // keep.
  h::Dict hold(kv);
  switch (r) {
    case KD_RESULT_SUCCESS:
      if (op.on_success)
        op.on_success(txn, kv);
      else
        K_hash_dict_merge(txn->response.get(), kv);
      return K_STATE_MACHINE_NEXT;
    case KD_RESULT_TIMEOUT:
      h_txn_set_result(txn, H_ERRCODE_TIMEOUT, "%s", op.timeout);
      return K_STATE_MACHINE_ERROR;
    case KD_RESULT_CANCEL:
      h_txn_set_result(txn, H_ERRCODE_CANCELED, "Canceled");
      return K_STATE_MACHINE_ERROR;
    default: {
      const char* text = KD_result_to_str(r);
      const char* error = K_hash_dict_get(kv, "error");
      // Without an error text from the device the result's name appears twice, in the brackets and
      // after them.
      h_txn_set_result(txn, H_ERRCODE_DEVICE_ERROR, "Failure - %s: (%s) %s", op.op_name, text,
                       error && *error ? error : text);
      return K_STATE_MACHINE_ERROR;
    }
  }
}
