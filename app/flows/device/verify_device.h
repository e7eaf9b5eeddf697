#pragma once
// The device and window steps of the request verification machine: the named device is
// created or taken from the device map, held for the transaction, opened, identified, checked
// for the merchant, given the date and time and loaded; the window is checked for the entry the
// request asks and held for it.

#include "core/txn/txn.h"
#include "kbase/state_machine.h"

// "Verify - device" (status 28): also used by the standalone open.
K_state_machine_t* h_create_state_machine_verify_device();
// "Verify loading data" (28): the load check, then the device's load data.
K_state_machine_t* h_create_state_machine_verify_device_load();
// "Verify - GUI".
K_state_machine_t* h_create_state_machine_verify_gui();

namespace h::verify {
// Plain database job: the terminal row of txn's device records the payment server user.
bool record_userid(h_txn_t* txn);
}  // namespace h::verify
