// Cancel of a running transaction: the device is asked to end its operation first, then the
// machine is reset so that the runner turns the cancel into the final result.

#include "core/log/logging.h"
#include "core/txn/gui.h"
#include "core/txn/txn.h"

void h_txn_set_txn_canceled(h_txn_t* txn, int reason, bool holds_lock) {
  if (!txn) return;
  if (!holds_lock) txn->lock.lock();
  if (txn->destroyed || txn->cancel_state) {
    if (!holds_lock) txn->lock.unlock();
    return;
  }
  h_logging_log(H_LOG_DEBUG, txn->log_id, H_LOGID_TRAN, "Running %s", __func__);
  txn->cancel_state = reason;
  if (txn->gui) h_gui_show_status();

  // After the end of the request the device-done machine owns the device: a cancel then has
  // nothing to stop, and the handle may be closing.
  KD_dev_t* dev = txn->finished ? nullptr : txn->dev;
  KD_result_t started = KD_RESULT_NOTOPEN;
  // The lock stays held across KD_cancel: released, the transaction could end and be freed
  // before it is taken again, under a caller that still means to unlock it. The device library
  // never calls back from inside its calls nor while holding its own locks.
  // The cancel's callback may never come (the running operation's own callback reports the
  // cancel), so it gets the handle, not a reference.
  if (dev)
    started = h_txn_services().dev_cancel(dev, h_txn_device_cancel_event_device,
                                          h_txn_handle(txn));
  if (started != KD_RESULT_SUCCESS) h_txn_set_txn_canceled_runner(txn, true);
  if (!holds_lock) txn->lock.unlock();
}

void h_txn_device_cancel_event_device(KD_result_t result, K_hash_dict_t* /*kv*/, void* arg) {
  h_txn_t* txn = h_txn_from_handle(arg);
  if (!txn) return;
  h_logging_log(H_LOG_DEBUG, txn->log_id, H_LOGID_TRAN, "%s: KD_cancel failed: %s", __func__,
                KD_result_to_str(result));
  h_txn_set_txn_canceled_runner(txn, false);
  h_txn_unref(txn);
}

void h_txn_set_txn_canceled_runner(h_txn_t* txn, bool holds_lock) {
  h_logging_log(H_LOG_DEBUG, txn->log_id, H_LOGID_TRAN, "Entered %s", __func__);
  if (!holds_lock) txn->lock.lock();
  if (!txn->destroyed && !txn->finished && txn->sm) {
    if (!txn->waiting_device) {
      {
        std::lock_guard res(txn->dev_res_lock);
        txn->dev_result = 0;
        txn->dev_result_kv.reset();
      }
      K_state_machine_reset(txn->sm, K_STATE_MACHINE_REASON_CANCEL);
    }
    if (!txn->db_fn && !txn->db_trans_fn && !txn->waiting_device) {
      h_logging_log(H_LOG_SM_RUNNER, txn->log_id, H_LOGID_TRAN, "%s enque sm", __func__);
      h_txn_queue_sm_runner(txn);
    }
  }
  if (!holds_lock) txn->lock.unlock();
}
