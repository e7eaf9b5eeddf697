#pragma once
// "Payment Server bin ranges": refreshes the server's BIN range and purchase-card level texts
// in `mcommand` when due (1 day and 7 days, spread) and rebuilds the global BIN range set
// (global_binrange, flows/server/kelvara.h) from them when a text changed or there is no set
// yet. A set in memory is never dropped because the server could not be reached. Without any set
// the request carries FAILURE "Failed to receive BIN ranges" and goes on.

#include "kbase/state_machine.h"

typedef struct KC_binranges_s KC_binranges_t;

K_state_machine_t* h_create_state_machine_binranges();
// "Payment Server bin ranges - Load": the set from the stored texts.
K_state_machine_t* h_create_state_machine_binranges_load();
// Drops the global set and the remembered pull times (a modifyconfig: the server may change).
void h_binranges_drop();

namespace h::binranges {
// Puts `set` (taken; NULL allowed) in place of the global set under the write lock and
// destroys the old one.
void replace_global(KC_binranges_t* set);
// Forgets the next pull times kept in memory.
void forget_times();
}  // namespace h::binranges
