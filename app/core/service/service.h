#pragma once
// The service requests with machines of their own: ping (does Halvani and its database answer?)
// and modifyconfig (save changed settings into halvani.ini and restart the parts of the system
// that read them at start-up, while new requests wait and running ones finish).
//
// The machines run under the transaction's lock like every machine (core/runner/runner.h).

#include <stddef.h>
#include <stdint.h>

#include "core/txn/txn.h"
#include "kbase/state_machine.h"

// "PING": one database step; SUCCESS "PONG", or DBFAILURE "DB FAIL" (HTTP 500 over REST).
K_state_machine_t* h_create_state_machine_ping();
// The ping's database job: the schema row can be read on the read/write pool.
bool db_check(h_txn_t* txn);

// "Modify configuration": admission, wait for quiet, save and restart, the payment server id,
// and the end that always releases the parked requests.
K_state_machine_t* h_create_state_machine_modify_config();

// Whether `txn`'s request may wait in the parked list while a modifyconfig runs. Requests aimed at
// a running transaction (status, cancel, txnfinish, devicepolemsg, externalselect) never wait,
// or a modifyconfig waiting for that transaction to end would wait for ever; nor does another
// modifyconfig, which is answered "already pending" at once.
bool h_modify_config_may_park(const h_txn_t* txn);

// The registry's call after a running transaction ends (h::txn::Services::running_dec), called
// under its counter lock with the count left: wakes a modifyconfig waiting for quiet once it is the
// only running request besides the parked ones. Takes comm_mutex.
void h_modify_config_running_dec(uint64_t running_left);
// Whether h_modify_config_running_dec has anything to do (h::txn::Services::running_dec_wanted).
bool h_modify_config_running_dec_wanted();

namespace h::service {
// Test hook: whether a modifyconfig holds the others back now.
bool TEST_modify_owner_set();
}  // namespace h::service
