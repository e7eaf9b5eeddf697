#pragma once
// Small service machines of the device actions: readbarcode, opencashdrawer, the scanning form
// of blelist, and ipclientlist.

#include "kbase/state_machine.h"

// "Listing BLE devices": scans for the request's "timeout" seconds (30 s when absent or 0), then
// answers the BLE device list.
K_state_machine_t* h_create_state_machine_ble_scan();
// "IP Client List": answers the list of the devices connected in.
K_state_machine_t* h_create_state_machine_ipclientlist();
// "Request barcode read": "h_barcode" of a device with a barcode reader.
K_state_machine_t* h_create_state_machine_barcode_read();
// "Open a cash drawer": SUCCESS "Open" also for a drawer that is open already.
K_state_machine_t* h_create_state_machine_cashdrawer_open();
