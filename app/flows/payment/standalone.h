#pragma once
// Standalone devices: one transaction drives a device in an endless loop of sales the merchant
// chooses and keys on the device itself, with the receipts printed there. The loop is started by
// a client's standalone request (answered "Stand alone started" and detached) or by the device
// server for a device on a standalone port (an internal loop with the device's own credentials);
// it ends only when the device fails.
//
// Constructors return a new machine the caller owns until it hands it over (inserting copies
// it). Every machine runs on the transaction's event loop under its lock and uses txn->dev.

#include "core/txn/txn.h"
#include "kbase/state_machine.h"

// Capability bit of a device that holds payment server credentials (KD_dev_get_credentials); it
// has no name in the capability table.
inline constexpr uint32_t H_DEV_CAP_STORED_CREDENTIALS = 0x1000000;

// "Standalone Transaction": the loop; the dispatcher's machine for the standalone action.
K_state_machine_t* h_create_state_machine_txn_standalone();
// "Open" (status 28): the device verification, the credentials, then the ready machine.
K_state_machine_t* h_create_state_machine_standalone_open();
// "Read user credentials" (28): the device's credentials for an internal loop, the password
// check and the merchant's data.
K_state_machine_t* h_create_state_machine_read_credentials();
// "Read user credentials - device" (28): the credentials the device holds, checked for being
// complete (an incomplete set is handled as an authentication failure, kel_class 3).
K_state_machine_t* h_create_state_machine_read_credentials_device();
// "Ready Device" (28): device state, clock, merchant data, standin key, BIN ranges and load.
K_state_machine_t* h_create_state_machine_ready_device();
// "Select Action": the action menu; the choice goes into the request's "action".
K_state_machine_t* h_create_state_machine_select_action();
// "Confirm Partial Auth": a partially approved amount is confirmed on the device or reversed.
K_state_machine_t* h_create_state_machine_nsf();
// "Display Decline": RETRY (the keep-request flag), CANCEL or PRINT RECEIPT after a decline.
K_state_machine_t* h_create_state_machine_standalone_decline();
// "Showing Last Transaction Result": the last sale's final message again.
K_state_machine_t* h_create_state_machine_last_tran_result();
// "Print Receipt" and the three ways of printing the kept receipts of the last sale.
K_state_machine_t* h_create_state_machine_standalone_print_receipt();
K_state_machine_t* h_create_state_machine_standalone_print_receipt_both();
K_state_machine_t* h_create_state_machine_standalone_print_receipt_merch();
K_state_machine_t* h_create_state_machine_standalone_print_receipt_cust();
// "Display Bad Credentials" (BAD USER/PASS), and "Display Failure Message" with PERMISSION
// ERROR or ERROR: the text, then two minutes.
K_state_machine_t* h_create_state_machine_bad_credentials();
K_state_machine_t* h_create_state_machine_perms_error();
K_state_machine_t* h_create_state_machine_standalone_failure();
