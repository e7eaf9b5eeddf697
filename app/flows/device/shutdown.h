#pragma once
// The shutdown action: after the password check, the first shutdown marks the system as going
// down and answers once every other running request has ended; a second one meanwhile answers
// PENDING_TRAN "Shutdown in progress". Requests that arrive meanwhile are refused by the
// dispatcher.

#include <stdint.h>

#include "kbase/state_machine.h"

// "Shutdown".
K_state_machine_t* h_create_state_machine_shutdown();

namespace h::shutdown {
// The registry's call after a running transaction ends (h::txn::Services::running_dec), called
// under its counter lock with the count left: wakes the waiting shutdown once it is the only
// running request besides the parked ones. Takes comm_mutex.
void running_dec(uint64_t running_left);
// Whether running_dec has anything to do (h::txn::Services::running_dec_wanted).
bool running_dec_wanted();
// Test hook: shutdown_pending back to 0 (it never goes back in a process run).
void TEST_reset();
}  // namespace h::shutdown
