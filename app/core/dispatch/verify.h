#pragma once
// The "Verify requested action" machine: registers the transaction's id, checks the credentials
// with the payment server, loads the merchant's data, keys and BIN ranges, checks the action,
// amounts and flags, verifies the device and the window, and chooses the machine that does the
// work (next_sm). Its states run under the transaction's lock like every state; `txn` is the
// h_txn_t. Each returns the contract's status: 1 go on (to *next_id when set), 4 error with the
// result set, 7 done.

#include <stdint.h>

#include "kbase/state_machine.h"

// State ids of the machine.
enum : uint64_t {
  H_VERIFY_START = 1,
  H_VERIFY_MAP_V9 = 2,
  H_VERIFY_MFA = 3,
  H_VERIFY_PASSWORD = 4,
  H_VERIFY_MERCHINFO = 6,
  H_VERIFY_OFFLINE_KEYS = 7,
  H_VERIFY_BINRANGES = 8,
  H_VERIFY_DISPATCH = 9,
  H_VERIFY_OFFLINE_STORAGE = 10,
  H_VERIFY_TTID = 11,
  H_VERIFY_PASSTHROUGH = 12,
  H_VERIFY_ACTION = 14,
  H_VERIFY_AMOUNT = 15,
  H_VERIFY_FOODAMOUNT = 16,
  H_VERIFY_FLAGS = 17,
  H_VERIFY_TIP_ELIGIBLE = 18,
  H_VERIFY_DEVICE = 19,
  H_VERIFY_GUI = 20,
  H_VERIFY_NEXT_SM = 21,
};

// A new "Verify requested action" machine (status 0); the caller owns it.
K_state_machine_t* h_run_complex_action();

K_state_machine_status_t state_start(void* txn, uint64_t* next_id);
K_state_machine_status_t state_map_v9_action(void* txn, uint64_t* next_id);
K_state_machine_status_t state_check_mfa(void* txn, uint64_t* next_id);
bool state_check_merchinfo_passthrough_pre(void* txn, K_state_machine_status_t* status,
                                           uint64_t* next_id);
K_state_machine_status_t state_dispatch(void* txn, uint64_t* next_id);
bool state_verify_offline_pre(void* txn, K_state_machine_status_t* status, uint64_t* next_id);
K_state_machine_status_t state_verify_offline_post(void* txn, K_state_machine_status_t sub_status,
                                                   uint64_t* next_id);
K_state_machine_status_t state_check_passthrough(void* txn, uint64_t* next_id);
K_state_machine_status_t state_verify_action(void* txn, uint64_t* next_id);
K_state_machine_status_t state_verify_amount(void* txn, uint64_t* next_id);
K_state_machine_status_t state_verify_foodamount(void* txn, uint64_t* next_id);
K_state_machine_status_t state_verify_flags(void* txn, uint64_t* next_id);
K_state_machine_status_t state_verify_tip_eligible_amount(void* txn, uint64_t* next_id);
K_state_machine_status_t state_set_next_sm(void* txn, uint64_t* next_id);
