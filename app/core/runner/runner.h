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

// ---- The flows' machines that the runners and the step patterns start ----

namespace h::flows {

// The machines of app/flows that the core's runners and step patterns insert, and that the flows
// share among their families through the same call.
enum class Machine {
  kDeviceDone,       // keeps, closes or destroys the device once the request has ended
  kMacKeyLoadShort,  // the short MAC key load of the canceled machine
  kDeviceClose,      // the steps of the device close cleanup
  kDeviceDestroy,    // the steps of the device destroy cleanup
  kReversal,         // the reversal of the canceled machine and of the reversal cleanup
  kEmvComplete,      // the EMV complete step of the canceled machine
  kStoredSend,       // the stored-transaction send of an upload job
  kStoreTranMaybe,   // "Checking offline storage rules": the standin decision after the send
  kStoreTab,         // "Opening tab": keeps the card of a tab open
  kStoreTran,        // "Queuing transaction data": stores a deny-list-queued transaction
  kStoredVoid,       // "Voiding stored transaction": voids a standin approval in the store
};

// A new machine `which` (`txn` for kDeviceDone, NULL for the others), made by the flows
// (h::flows::runner_machine, app/flows/machines.cc). NULL while the flows are off: a missing
// machine means the step is skipped, and the transaction's result stands, except that a queued
// deny-list transaction that cannot be stored fails and a standin-approved reversal is
// undelivered.
K_state_machine_t* machine(Machine which, h_txn_t* txn);

// The composition root turns the flows on once the store's modules run and off before they stop
// (core/startup/wiring.cc, through h::flows::install); the core's own tests run with them off.
void set_on(bool on);
bool on();
// Changes whenever the flows are turned on or off or a test's double changes: a machine built
// from the flows' machines is the same while it stays.
uint64_t tables_generation();

// Tests: a double answers in place of the flows for the machines it takes (true, with the
// machine or NULL in *out) and leaves the others to them (false). It keeps the flows apart from
// the core's runner tests and lets the flows' tests replace one family (NULL removes it).
using Double = bool (*)(Machine which, h_txn_t* txn, K_state_machine_t** out);
void TEST_set_double(Double fn);

}  // namespace h::flows

namespace h::runner {
// Test hook: what writes a transaction's reply in place of h_txn_reply (NULL puts it back).
using ReplyWriter = void (*)(h_txn_t* txn);
void TEST_set_reply_writer(ReplyWriter writer);
}  // namespace h::runner
