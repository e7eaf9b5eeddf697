#pragma once
// The runners: how a transaction's machines run on its event loop, how one machine hands over
// to the next, how a cancel becomes the final result, and how the request ends (reply, device-done
// machine, destruction). Also the trigger, resume and stored-upload runners and the tracer.
//
// Every machine of a transaction runs inside sm_trans_runner or sm_destroy_runner, which hold the
// transaction's `lock` for the whole run. Wake-ups from other threads take the lock and call
// h_txn_queue_sm_runner (core/txn/txn.h); several wake-ups before the run run the machine once.

#include <stdint.h>

#include "core/txn/txn.h"
#include "kbase/event.h"
#include "kbase/state_machine.h"

// Event callbacks; they act on K_EVENT_OTHER only. `arg`: the transaction (sm_trans_runner,
// sm_destroy_runner, sm_zerocount_runner), nothing (sm_resume_runner), the event loop
// (sm_store_tran_upload_starter) or the job (sm_stored_upload_runner).
void sm_trans_runner(K_event_loop_t* el, int event_type, K_io_t* io, void* arg);
void sm_destroy_runner(K_event_loop_t* el, int event_type, K_io_t* io, void* arg);
void sm_zerocount_runner(K_event_loop_t* el, int event_type, K_io_t* io, void* arg);
void sm_resume_runner(K_event_loop_t* el, int event_type, K_io_t* io, void* arg);
void sm_store_tran_upload_starter(K_event_loop_t* el, int event_type, K_io_t* io, void* arg);
void sm_stored_upload_runner(K_event_loop_t* el, int event_type, K_io_t* io, void* arg);

// The trace callback of every machine a runner installs; `trace_arg` is the transaction.
void sm_tracer(void* trace_arg, int event, const char* machine_descr, const char* state_descr,
               K_state_machine_status_t status);
// Enables sm_tracer on `m` unless txn's action is status, ping or staticresponse.
void h_txn_trace_sm(h_txn_t* txn, K_state_machine_t* m);

// ---- What the flows give the runners (app/flows/), one table per family ----
// Each is installed whole (copied; NULL removes it) by the composition root before any
// transaction exists. Until a family's flows are built its table is empty: a missing machine
// means the step is skipped, a missing check answers false.

// The device flows and the device map.
typedef struct h_flow_device_s {
  // Buffered device logging applies to txn, so its reply waits for the device-done machine
  // (the delayresponse flag is checked by the runner itself).
  bool (*reply_after_device)(h_txn_t* txn);
  // Device done: keeps, closes or destroys the device once the request has ended.
  K_state_machine_t* (*device_done_machine)(h_txn_t* txn);
  // The short MAC key load of the canceled machine, and the steps of the device cleanups.
  K_state_machine_t* (*mac_key_load_short_machine)();
  K_state_machine_t* (*device_close_machine)();
  K_state_machine_t* (*device_destroy_machine)();
} h_flow_device_t;
void h_flow_set_device(const h_flow_device_t* table);

// The payment server flows: the request machine of every payment server step, and the reversal
// of the canceled machine and of the reversal cleanup.
typedef struct h_flow_payment_s {
  K_state_machine_t* (*kelvara_machine)();
  K_state_machine_t* (*reversal_machine)();
} h_flow_payment_t;
void h_flow_set_payment(const h_flow_payment_t* table);

// The chip flows: the EMV complete step of the canceled machine.
typedef struct h_flow_emv_s {
  K_state_machine_t* (*emv_complete_machine)();
} h_flow_emv_t;
void h_flow_set_emv(const h_flow_emv_t* table);

// The standin flows: the stored-transaction send machine of an upload job, and the storage steps
// of the transaction flow. A missing storage step is skipped: the transaction's result stands,
// except that a queued deny-list transaction that cannot be stored fails.
typedef struct h_flow_standin_s {
  K_state_machine_t* (*stored_send_machine)(h_uptxn_t* job);
  // "Checking offline storage rules": the standin decision after the send.
  K_state_machine_t* (*store_tran_maybe_machine)();
  // "Opening tab": keeps the card of a tab open.
  K_state_machine_t* (*store_tab_machine)();
  // "Queuing transaction data": stores a deny-list-queued transaction for upload.
  K_state_machine_t* (*store_tran_machine)();
  // "Voiding stored transaction": voids a standin-approved transaction in the store. Without it
  // such a reversal is undelivered.
  K_state_machine_t* (*stored_void_machine)();
} h_flow_standin_t;
void h_flow_set_standin(const h_flow_standin_t* table);

namespace h::flows {
// The installed tables (empty ones when none is).
const h_flow_device_t& device();
const h_flow_payment_t& payment();
const h_flow_emv_t& emv();
const h_flow_standin_t& standin();
// Changes whenever a table is installed or removed: a machine built from the tables is the same
// while it stays.
uint64_t tables_generation();
// Every table removed (tests).
void TEST_clear();
}  // namespace h::flows

namespace h::runner {
// Test hook: what writes a transaction's reply in place of h_txn_reply (NULL puts it back).
using ReplyWriter = void (*)(h_txn_t* txn);
void TEST_set_reply_writer(ReplyWriter writer);
}  // namespace h::runner
