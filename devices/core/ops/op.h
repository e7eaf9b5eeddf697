#pragma once
// The operation mechanism: what drivers and message layers call of the framework (exported,
// so that drivers of tests can use it too), and the framework's own steps.
//
// Everything here runs on the device's event loop unless said otherwise.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/dev/device.h"

extern "C" {

// Completes the running step now: logs the result, pops the top callback and calls it with the
// result code and dictionary (destroyed when it returns). Called while the framework holds a
// lock of the device (inside a slot), the completion is queued on the loop instead.
KD_EXPORT void KD_call_done_cb(KD_dev_t* dev) noexcept;
// Completion on the next loop turn (done_timer).
KD_EXPORT void KD_enqueue_done_cb(KD_dev_t* dev) noexcept;
KD_EXPORT void KD_enqueue_run_sm(KD_dev_t* dev) noexcept;
KD_EXPORT void KD_enqueue_run_sm_cancel(KD_dev_t* dev) noexcept;
// Stops the step timers and queues a run of `sm` reset with the cancel reason, which ends the
// step with the result code already set.
KD_EXPORT void KD_cancel_sm(KD_dev_t* dev) noexcept;
// Inside a state: 1 wait (the state answers 5), 0 go on. 0 for NULL or 0 ms.
KD_EXPORT int KD_op_delay(KD_dev_t* dev, uint64_t ms) noexcept;
KD_EXPORT void KD_op_delay_reset(KD_dev_t* dev) noexcept;
// Framework steps on the callback stack; pushes with KD_push_cbs are dropped, never called, by
// a close or destroy.
KD_EXPORT void KD_push_cbs(KD_dev_t* dev, KD_op_cb_t cb, void* arg) noexcept;
KD_EXPORT void KD_pop_cbs(KD_dev_t* dev, KD_op_cb_t* cb, void** arg) noexcept;
KD_EXPORT void KD_clear_cbs(KD_dev_t* dev) noexcept;

// Writes bytes to the connection (see the write path): 1 accepted (also for NULL data or 0
// length), 0 refused (no connection, a pending write with other metadata without
// queue_writes, or out of memory). Any thread; takes io_lock.
KD_EXPORT int KD_dev_add_write(KD_dev_t* dev, const void* data, size_t len, void* meta) noexcept;
KD_EXPORT int KD_dev_has_write_data(KD_dev_t* dev) noexcept;
KD_EXPORT void KD_dev_clear_write_data(KD_dev_t* dev) noexcept;
// (Re)creates the device's timers on `el`.
KD_EXPORT void KD_dev_setup_queued_tasks(K_event_loop_t* el, KD_dev_t* dev) noexcept;

// Status and selection for the payment operations.
KD_EXPORT void KD_emvstatus_update(KD_dev_t* dev, KD_emvstatus_t status) noexcept;
// `choices` maps id to name, in its order. 1 when a selection callback is installed.
KD_EXPORT int KD_extselect_update(KD_dev_t* dev, KD_extselect_t kind,
                                  const K_hash_dict_t* choices) noexcept;

// The connection event handler the open sequence attaches (arg: the device).
KD_EXPORT void KD_event_cb(K_event_loop_t* el, int event_type, K_io_t* io, void* arg) noexcept;

}  // extern "C"

namespace kd {

// An operation's start step: logged name, whether the driver has the slot, the parameter line,
// and the member's own start checks followed by the slot call (the start result). The call runs
// on the loop under api_lock with the parked arguments.
struct OpDef {
  const char* name;
  bool (*has_slot)(const KD_driver_slots_t& slots);
  std::string (*params)(KD_dev_t* dev, const K_store_t* args);  // null: no parameter line
  KD_result_t (*call)(KD_dev_t* dev, K_store_t* args);
  // The call ends the operation itself later (KD_dev_delay): no completion is queued for a
  // start without a machine.
  bool self_completing = false;
  // A refused start reaches the callback without a dictionary (KD_dev_delay).
  bool refusal_without_kv = false;
};

// An operation call: parks `args` (taken over; it holds cb and arg) and queues the start of
// `def` under api_lock. Answers 1, 8 while another start is pending, or 9 when the device is
// neither open nor busy nor rebooting (the arguments are dropped).
KD_result_t queue_start(KD_dev_t* dev, K_store_t* args, const OpDef* def);
// The start step of the pending operation (op_start_timer).
void run_start(KD_dev_t* dev);

// The start check: logs the start, answers 8, 9, 2 (slot empty) or 1 (result_code 1, result
// created). api_lock held.
KD_result_t op_start(KD_dev_t* dev, bool has_slot, const char* name, const std::string& params);
// Pushes cb as the caller's entry (or a framework step), marks the device busy and starts the
// machine or, without one, the completion.
void op_run(KD_dev_t* dev, KD_op_cb_t cb, void* arg, int kind = KD_CB_CALLER,
            bool complete = true);

// Runs the machine once (read events, run_sm_timer, delay end).
void run_sm(KD_dev_t* dev);
// The "connected" handling of the open sequence.
void on_connected(KD_dev_t* dev, K_event_loop_t* el, K_io_t* io);
// Clears the payment status and withdraws the selection request (callbacks stay installed).
void clear_status_and_selection(KD_dev_t* dev);

// Argument helpers.
uint64_t arg_uint(const K_store_t* args, uint64_t key, uint64_t dflt = 0);
int64_t arg_int(const K_store_t* args, uint64_t key, int64_t dflt = 0);
bool arg_flag(const K_store_t* args, uint64_t key);
const char* arg_str(const K_store_t* args, uint64_t key);  // NULL when absent
void* arg_ptr(const K_store_t* args, uint64_t key);
KD_op_cb_t arg_cb(const K_store_t* args);
void* arg_cb_arg(const K_store_t* args);
// A new store holding cb (35) and arg (38).
K_store_t* new_args(KD_op_cb_t cb, void* arg);
// Stores a pointer as it is (not owned).
void set_raw_ptr(K_store_t* args, uint64_t key, const void* p);

}  // namespace kd
