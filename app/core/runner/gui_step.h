#pragma once
// The window step: enter shows a prompt of the computer's window with h_devices_wait_for_gui as
// its done callback; wait pauses until the entry of the expected kind is complete, then hands
// over the entered data. The enter state carries the "Clean up GUI" cleanup.

#include <stdint.h>

#include "core/txn/gui.h"
#include "core/txn/txn.h"
#include "kbase/hash_dict.h"
#include "kbase/state_machine.h"

// The h_gui_cb of window steps; `arg` is the transaction, kept alive by the window contract until
// the callback has run; after the transaction's end it does nothing. Queues the runner and a task
// that shows the window's status screen when the transaction uses the window.
void h_devices_wait_for_gui(void* arg);

// Enter: calls `show` (an h_gui_show_* prompt) with h_devices_wait_for_gui and txn; returns 1.
K_state_machine_status_t h_gui_step_enter(h_txn_t* txn, void (*show)(h_gui_cb cb, void* arg));
// Wait: 5 while the window's entry is not of kind `expected`; then *data is a new copy of the
// entry data (the caller destroys it), the status screen is shown, and 1 is returned.
K_state_machine_status_t h_gui_step_wait(h_txn_t* txn, h_gui_entrytype_t expected,
                                         K_hash_dict_t** data);
