// The BLE scan and the IP client list.

#include "flows/device_misc.h"

#include <stdlib.h>

#include <mutex>

#include "core/devices/devices.h"
#include "core/log/logging.h"
#include "core/results/results.h"
#include "core/runner/machines.h"
#include "core/runner/runner.h"
#include "core/txn/txn.h"
#include "kbase/io.h"

namespace {

// Builds two state machines that answer a request with a CSV list. The BLE one starts a scan on
// the transaction's event loop, waits until ble_scan_done is set and then lists what was found;
// the IP client one answers in a single state. The flag links the two sides: scan_done sets it
// under the transaction's lock and queues the runner, and a scan that fails to start sets it too,
// so the wait state is passed either way.
constexpr int64_t kDefaultScanMs = 30000;

h_txn_t* T(void* arg) { return static_cast<h_txn_t*>(arg); }

// Takes ownership of csv and frees it. A null list is answered as empty text, still with the
// success code.
void csv_answer(h_txn_t* txn, char* csv) {
  h_txn_set_result_cvs(txn, H_ERRCODE_SUCCESS, csv ? csv : "");
  free(csv);
}

// Runs on the event loop; `arg` is the transaction's handle.
void scan_done(K_event_loop_t*, int, K_io_t*, void* arg) {
  // The callback carries a handle, not a pointer, so a transaction that is gone by now shows up as
  // null. The reference gained here is given back at the end.
  h_txn_t* txn = h_txn_from_handle(arg);
  if (!txn) return;
  {
    std::lock_guard g(txn->lock);
    txn->ble_scan_done = 1;
    if (!txn->destroyed) {
      h_logging_log(H_LOG_SM_RUNNER, txn->log_id, H_LOGID_TRAN, "%s enque sm", __func__);
      h_txn_queue_sm_runner(txn);
    }
  }
  h_txn_unref(txn);
}

// The request's "timeout" is in seconds: "15" gives 15000. Missing, non-numeric, zero or negative
// values give 30000.
int64_t scan_ms(h_txn_t* txn) {
  const char* t = txn->request ? K_hash_dict_get(txn->request.get(), "timeout") : nullptr;
  const long long seconds = t ? atoll(t) : 0;
  return seconds > 0 ? seconds * 1000 : kDefaultScanMs;
}

K_state_machine_status_t state_scan_start(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  // Cleared before the scan starts; clearing it afterwards could wipe out a completion already
  // reported by the event loop.
  txn->ble_scan_done = 0;
  char err[128] = "";
  if (!txn->el ||
      !K_io_ble_scan(txn->el, scan_done, h_txn_handle(txn), scan_ms(txn), err, sizeof err)) {
    h_logging_log(H_LOG_WARN, txn->log_id, H_LOGID_TRAN, "BLE scan did not start: %s", err);
    txn->ble_scan_done = 1;
  }
  return K_STATE_MACHINE_NEXT;
}

K_state_machine_status_t state_scan_wait(void* arg, uint64_t*) {
  return T(arg)->ble_scan_done ? K_STATE_MACHINE_NEXT : K_STATE_MACHINE_WAIT;
}

K_state_machine_status_t state_scan_list(void* arg, uint64_t*) {
  csv_answer(T(arg), h_blelist());
  return K_STATE_MACHINE_DONE;
}

K_state_machine_status_t state_ipclientlist(void* arg, uint64_t*) {
  csv_answer(T(arg), h_ipclientlist());
  return K_STATE_MACHINE_NEXT;
}

}  // namespace

K_state_machine_t* h_create_state_machine_ble_scan() {
  K_state_machine_t* m = K_state_machine_create(0, "Listing BLE devices", H_SM_FLAGS);
  K_state_machine_insert_state(m, 1, 0, "Looking for BLE devices", state_scan_start, nullptr, 0);
  K_state_machine_insert_state(m, 2, 0, "Looking for BLE devices", state_scan_wait, nullptr, 0);
  K_state_machine_insert_state(m, 3, 0, "Generating BLE device list", state_scan_list, nullptr, 0);
  return m;
}

K_state_machine_t* h_create_state_machine_ipclientlist() {
  K_state_machine_t* m = K_state_machine_create(0, "IP Client List", H_SM_FLAGS);
  K_state_machine_insert_state(m, 1, 0, "Generating ip client list", state_ipclientlist, nullptr,
                               0);
  return m;
}
