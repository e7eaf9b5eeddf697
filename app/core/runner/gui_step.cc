// The window step pattern.

#include "core/runner/gui_step.h"

#include "core/log/logging.h"
#include "core/runner/runner.h"

namespace {

// Shows the window's status screen for a transaction that uses the window; `arg` is its handle.
void show_status_task(K_event_loop_t*, int event_type, K_io_t*, void* arg) {
  if (event_type != K_EVENT_OTHER) return;
  h_txn_t* txn = h_txn_from_handle(arg);
  if (!txn) return;
  {
    std::lock_guard g(txn->lock);
    if (!txn->destroyed && txn->gui) h_gui_show_status();
  }
  h_txn_unref(txn);
}

}  // namespace

void h_devices_wait_for_gui(void* arg) {
  // The window contract holds a reference on the transaction until this callback has run.
  auto* txn = static_cast<h_txn_t*>(arg);
  std::lock_guard g(txn->lock);
  if (txn->destroyed) return;
  h_logging_log(H_LOG_SM_RUNNER, txn->log_id, H_LOGID_TRAN, "%s enque sm", __func__);
  h_txn_queue_sm_runner(txn);
  if (txn->el) K_event_task_add(txn->el, show_status_task, h_txn_handle(txn));
}

K_state_machine_status_t h_gui_step_enter(h_txn_t* txn, void (*show)(h_gui_cb cb, void* arg)) {
  show(h_devices_wait_for_gui, txn);
  return K_STATE_MACHINE_NEXT;
}

K_state_machine_status_t h_gui_step_wait(h_txn_t*, h_gui_entrytype_t expected,
                                         K_hash_dict_t** data) {
  if (h_gui_entry_type() != expected) return K_STATE_MACHINE_WAIT;
  K_hash_dict_t* entry = h_gui_entry_data();
  if (data)
    *data = entry;
  else
    K_hash_dict_destroy(entry);
  h_gui_show_status();
  return K_STATE_MACHINE_NEXT;
}
