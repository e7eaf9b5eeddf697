#pragma once
// The device load checks (load_check.cc) and the EMV load data machines (load_data.cc): what a device needs loaded before it takes part in a payment, its LOAs and
// load identifier, and the EMV configuration record built from the stored load data. The device
// verification and the device load machine insert them.

#include "kbase/state_machine.h"

// "Check device loaded state": sets the transaction's load needs (0x1 full, 0x2 EMV
// configuration, 0x4 MAC keys, 0x8 end-to-end keys).
K_state_machine_t* h_create_state_machine_device_loadtype_needed();
// "Check device LOAs and load id".
K_state_machine_t* h_create_state_machine_device_loas_loadid();
// "Process device loading data" (status 26): pulls what is missing, then hands the record to
// the device library.
K_state_machine_t* h_create_state_machine_device_set_ld();
// "Process device loading data - Pull" (26).
K_state_machine_t* h_create_state_machine_device_set_ld_pull();
// "Process device loading data - Load" (26).
K_state_machine_t* h_create_state_machine_device_set_ld_load();
