// The barcode read, the cash drawer, the BLE scan and the IP client list.

#include "flows/device/device_misc.h"

#include <stdlib.h>

#include <mutex>

#include "core/devices/devices.h"
#include "core/log/logging.h"
#include "core/results/results.h"
#include "core/runner/device_step.h"
#include "core/runner/machines.h"
#include "core/runner/runner.h"
#include "core/txn/txn.h"
#include "flows/device/device_ops.h"
#include "kbase/io.h"
#include "kdevices/kd_dev.h"

namespace {

// In milliseconds, so 30 seconds.
constexpr int64_t kDefaultScanMs = 30000;

h_txn_t* T(void* arg) { return static_cast<h_txn_t*>(arg); }

// Takes over `csv`, which must come from malloc or be null. Null gives an empty answer, and free
// accepts it.
void csv_answer(h_txn_t* txn, char* csv) {
  h_txn_set_result_cvs(txn, H_ERRCODE_SUCCESS, csv ? csv : "");
  free(csv);
}

// Runs on the event loop; `arg` is the transaction's handle.
void scan_done(K_event_loop_t*, int, K_io_t*, void* arg) {
  // The scan was given a handle and not a pointer, so a transaction that ended in the meantime
  // yields null and the event is dropped. Otherwise the lookup's reference has to be released at
  // the end.
  h_txn_t* txn = h_txn_from_handle(arg);
  if (!txn) return;
  {
    // The flag and the test of `destroyed` share one lock, so that the runner is not queued for a
    // transaction already marked as destroyed.
    std::lock_guard g(txn->lock);
    txn->ble_scan_done = 1;
    if (!txn->destroyed) {
      h_logging_log(H_LOG_SM_RUNNER, txn->log_id, H_LOGID_TRAN, "%s enque sm", __func__);
      h_txn_queue_sm_runner(txn);
    }
  }
  // Outside the guard's scope, because dropping the last reference could free the lock together
  // with the transaction.
  h_txn_unref(txn);
}

// "5" gives 5000. An absent, zero, negative or non-numeric value gives the default, as atoll
// returns 0 for text without a number.
int64_t scan_ms(h_txn_t* txn) {
  const char* t = txn->request ? K_hash_dict_get(txn->request.get(), "timeout") : nullptr;
  const long long seconds = t ? atoll(t) : 0;
  return seconds > 0 ? seconds * 1000 : kDefaultScanMs;
}

K_state_machine_status_t state_scan_start(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  // Cleared before the scan starts; clearing it afterwards could erase a completion already
  // delivered by the event loop.
  txn->ble_scan_done = 0;
  char err[128] = "";
  if (!txn->el ||
      !K_io_ble_scan(txn->el, scan_done, h_txn_handle(txn), scan_ms(txn), err, sizeof err)) {
    h_logging_log(H_LOG_WARN, txn->log_id, H_LOGID_TRAN, "BLE scan did not start: %s", err);
    // No completion will come for a scan that did not start. Setting the flag here lets
    // state_scan_wait pass, and the request is still answered with what h_blelist returns.
    txn->ble_scan_done = 1;
  }
  return K_STATE_MACHINE_NEXT;
}

// Stays in this state until scan_done sets the flag and queues the runner, which brings the
// machine back here.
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

// ---- Barcode read ----

KD_result_t start_barcode(h_txn_t* txn, void (*cb)(KD_result_t, K_hash_dict_t*, void*), void* arg) {
  return KD_dev_read_barcode(txn->dev, cb, arg);
}

// A read without a "barcode" entry still succeeds, with an empty "h_barcode".
void barcode_read(h_txn_t* txn, const K_hash_dict_t* kv) {
  const char* code = kv ? K_hash_dict_get(kv, "barcode") : nullptr;
  if (!txn->response) txn->response.reset(K_hash_dict_create_request());
  K_hash_dict_insert(txn->response.get(), "h_barcode", code ? code : "");
  h_txn_set_result(txn, H_ERRCODE_SUCCESS, "Barcode returned");
}

// Used as a template argument, hence constexpr. It gives the generic device step the capability to
// check, the texts for a missing capability and a timeout, and the two callbacks.
constexpr h_dev_step_t kBarcode = {"Barcode read",
                                   KD_CAP_BARCODEREAD,
                                   "Device is not barcode read capable",
                                   "Timeout while reading barcode",
                                   start_barcode,
                                   barcode_read};

// ---- Cash drawer ----

KD_result_t start_drawer(h_txn_t* txn, void (*cb)(KD_result_t, K_hash_dict_t*, void*), void* arg) {
  return KD_dev_cashdrawer_open(txn->dev, cb, arg);
}

// Has no result callback: state_drawer_result handles the completion itself and takes the timeout
// text and the operation name from here.
constexpr h_dev_step_t kDrawer = {"Open cash drawer",
                                  KD_CAP_CASHDRAWER,
                                  "Device is not cash drawer capable",
                                  "Timeout wiating for cash drawer open",
                                  start_drawer,
                                  nullptr};

K_state_machine_status_t state_drawer_result(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  const h::ops::Completion c = h::ops::take(txn);
  // A drawer that was already open counts as success, and one reported as not open gets its own
  // text. The default case separates cancel and timeout from other failures. Every case but the
  // success pair leaves the switch and ends in kError.
  switch (c.code) {
    case KD_RESULT_SUCCESS:
    case KD_RESULT_ALREADYOPEN:
      h_txn_set_result(txn, H_ERRCODE_SUCCESS, "Open");
      return K_STATE_MACHINE_NEXT;
    case KD_RESULT_NOTOPEN:
      h_txn_set_result(txn, H_ERRCODE_DEVICE_ERROR, "Failed to open drawer");
      break;
    default:
      if (!h::ops::set_cancel_or_timeout(txn, c.code, kDrawer.timeout))
        h::ops::set_failure(txn, H_ERRCODE_DEVICE_ERROR, kDrawer.op_name, c.code, c.kv.get());
      break;
  }
  return K_STATE_MACHINE_ERROR;
}

}  // namespace

K_state_machine_t* h_create_state_machine_barcode_read() {
  K_state_machine_t* m = K_state_machine_create(0, "Request barcode read", H_SM_FLAGS);
  h::insert_device_step<kBarcode>(m, 1, 0, "Request barcode read");
  return m;
}

// The three states are inserted one by one, not with insert_device_step, so that the last one can
// accept KD_RESULT_ALREADYOPEN.
K_state_machine_t* h_create_state_machine_cashdrawer_open() {
  constexpr char kDescr[] = "Open a cash drawer";
  K_state_machine_t* m = K_state_machine_create(0, kDescr, H_SM_FLAGS);
  K_state_machine_insert_state(m, 1, 0, kDescr, h::dev_step_enter<kDrawer>, nullptr, 0);
  K_state_machine_insert_state(m, 2, 0, kDescr, h_devices_wait_for_device, nullptr, 0);
  K_state_machine_insert_state(m, 3, 0, kDescr, state_drawer_result, nullptr, 0);
  return m;
}

// The wait state between start and list is needed because the scan finishes on the event loop, not
// in the start call.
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
