#pragma once
// The device operation machines: the device actions (deviceinfo, devicecondition, deviceprint,
// devicereboot, deviceupload, deviceload) and the device steps other flows share: reading the
// terminal's information after an open, recording the open, setting the clock, loading the
// device, closing the chip transaction of a canceled payment, and the close, destroy and
// device-done machines that end every request with a device.
//
// Each constructor returns a new machine (the caller owns it). The machines run under the
// transaction's lock on its event loop and use txn->dev; device completions come through
// h_devices_event_done, database jobs run on the SQL pool.

#include <stdint.h>

#include "core/txn/txn.h"
#include "kbase/hash_dict.h"
#include "kbase/state_machine.h"
#include "kdevices/kd_enums.h"

// h_txn_t::keys_loaded: the device confirmed the load of the pending MAC key pair.
inline constexpr uint32_t H_KEYS_LOADED_MAC = 0x4;
// Device capability bit: the device reports the id of the EMV configuration it holds.
inline constexpr uint32_t H_DEV_CAP_LOADID = 0x400000;

// "Close device - step c", "Closing device - step d" and "Done with device" (status 29).
K_state_machine_t* h_create_state_machine_device_close();
K_state_machine_t* h_create_state_machine_device_destroy();
K_state_machine_t* h_create_state_machine_device_done();
// The simple operations: "Getting device condition", "Device print" (with its no-paper
// message), "Reboot device".
K_state_machine_t* h_create_state_machine_device_condition();
K_state_machine_t* h_create_state_machine_device_print();
K_state_machine_t* h_create_state_machine_nopaper_msg();
K_state_machine_t* h_create_state_machine_device_reboot();
// "Device information" (status 28): term_info with the capabilities, version and "Device info".
K_state_machine_t* h_create_state_machine_device_info();
// "Reading terminal information" and "Recording device is open" (status 28), run by the device
// verification after every open.
K_state_machine_t* h_create_state_machine_read_terminfo();
K_state_machine_t* h_create_state_machine_record_device_open();
// "Set device date and time" (status 28): at most once in 24 to 28 hours per device.
K_state_machine_t* h_create_state_machine_device_set_datetime();
// "Device upload": writes "h_b64data" as "h_filename" on the device; the handle is destroyed at
// the request's end.
K_state_machine_t* h_create_state_machine_device_upload();
// "EMV complete - mini" (status 16): tells the device the outcome of a chip payment it holds.
K_state_machine_t* h_create_state_machine_emvcomplete_mini();
// "Device load" (status 26): EMV configuration, MAC keys, end-to-end keys and the reboot the
// load needs call for; a failed load forgets that the device was loaded.
K_state_machine_t* h_create_state_machine_device_load();
// "Forget load": the terminal row's load id and next-check times cleared, MAC keys forgotten.
K_state_machine_t* h_create_state_machine_device_forget_load();
// "Load MAC keys - mini" (status 26): loads the pending MAC key pair after a cancel and in the
// reversal; a failed load forgets the device's MAC keys.
K_state_machine_t* h_create_state_machine_loadkeys_mini();

namespace h::ops {

// The machine of a device action (deviceload ... devicereboot), or NULL for another action.
K_state_machine_t* action_machine(h_txn_t* txn);

// The result's "error" text, or the result's name when it has none (static or kv's).
const char* error_text(KD_result_t r, const K_hash_dict_t* kv);
// Sets `code` with "Failure - <op>: (<result name>) <error text>".
void set_failure(h_txn_t* txn, int code, const char* op, KD_result_t r, const K_hash_dict_t* kv);

// CANCEL: CANCELED "Canceled"; TIMEOUT: TIMEOUT `timeout`; true when `r` was one of them.
bool set_cancel_or_timeout(h_txn_t* txn, KD_result_t r, const char* timeout);

// A stored completion taken off the transaction, with its dictionary (NULL when none).
struct Completion {
  KD_result_t code;
  h::Dict kv;
};
Completion take(h_txn_t* txn);
// A state that takes the completion and ignores it; goes on.
K_state_machine_status_t state_ignore(void* txn, uint64_t* next_id);
// Appends the three states of a device operation under ids id .. id + 2: `start`, the wait,
// `process`.
void insert_op(K_state_machine_t* m, uint64_t id, uint32_t status, const char* descr,
               K_state_machine_state_cb start, K_state_machine_state_cb process);
// Inserts `sub` as state `id` and destroys it.
void insert_sub(K_state_machine_t* m, uint64_t id, uint32_t status, const char* descr,
                K_state_machine_t* sub, K_state_machine_pre_cb pre, K_state_machine_post_cb post);

// Stores the pending MAC key pair for txn's device once the device confirmed its load, then
// clears it; a pair not confirmed is left alone.
void save_confirmed_mac_keys(h_txn_t* txn);
// Forgets the device's MAC keys and the pending pair.
void forget_mac_keys(h_txn_t* txn);

}  // namespace h::ops
