#pragma once
// The machines of the flows that the core starts, one switch per caller: the dispatcher's own
// machines and the verification machine's steps (core/dispatch/dispatch.h) and the machines the
// runners and step patterns insert (core/runner/runner.h). Each builds the machine by a direct
// call; the core asks only while the flows are on (h::flows::install).

#include "core/dispatch/dispatch.h"
#include "core/runner/runner.h"
#include "core/txn/txn.h"
#include "kbase/state_machine.h"

namespace h::flows {

// The machine of `kind` for `txn` (chosen by its action where a kind covers several), or NULL
// when the kind has none for it.
K_state_machine_t* dispatch_machine(h_dispatch_machine_t kind, h_txn_t* txn);
// A new sub-machine for the verification step `step`.
K_state_machine_t* verify_step(h_verify_step_t step);
// A new machine `which` (`txn` for kDeviceDone; NULL otherwise).
K_state_machine_t* runner_machine(Machine which, h_txn_t* txn);
// Buffered device logging applies to txn, so its reply waits for the device-done machine.
bool reply_after_device(h_txn_t* txn);

}  // namespace h::flows
