#pragma once
// The machine contract's shared pieces: the flags every machine is made with, the post that
// makes a step optional, the canceled machine and the application's cleanup machines.
//
// Constructors return a new machine (or cleanup) that the caller owns until it hands it over:
// as a transaction's `sm` or `next_sm`, or by inserting it, which copies it (destroy your own
// copy right after inserting it).

#include <stdint.h>

#include "kbase/state_machine.h"

// Flags of every machine, and of the standalone transaction machine.
inline constexpr uint32_t H_SM_FLAGS = 0x80;
inline constexpr uint32_t H_SM_FLAGS_STANDALONE = 0x88;

// A post that goes on whatever the sub-machine answered.
K_state_machine_status_t state_next_post(void* txn, K_state_machine_status_t sub_status,
                                         uint64_t* next_id);

// "Canceling transaction - d": run after a cancel of a financial action. Sets the reversal
// reason "CLERKCANCEL" when none is set, then loads the device keys, completes the chip
// operation and reverses, each step optional.
K_state_machine_t* h_create_state_machine_canceled();

// Cleanups attached to a state; they run when the machine is reset with reason 4 (cancel) or ends
// with an error after the state was entered.
// "Reversal": reverses the transaction after a cancel; nothing for any other reason.
K_state_machine_cleanup_t* h_create_cleanup_reversal();
// "Clean up Payment Server request": waits for the outstanding reply (kel_class set), then keeps
// its "ttid" and outcome, empties kel_req and clears kel_in_flight.
K_state_machine_cleanup_t* h_create_cleanup_kelvara();
// "Clean up GUI": shows the window's status screen.
K_state_machine_cleanup_t* h_create_cleanup_gui();
// "Closing device - step cc" and "Closing device - step cd": the device close and the device
// destroy machines.
K_state_machine_cleanup_t* h_create_cleanup_device_close();
K_state_machine_cleanup_t* h_create_cleanup_device_destroy();
