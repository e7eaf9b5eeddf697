#pragma once
// Device selection: the request's "h_device"/"h_devicetype" pair as the arguments of KD_create
// and a device uid; the device map, which keeps one handle per uid across requests and marks a
// device (or the computer's window, under the system id) as held by one transaction at a time;
// per-device log files; the device parameters of a transaction; and the device list reports.
//
// The map's lock is a leaf: every call here may come from any thread, none blocks, and none
// takes another lock while holding it (log lines are written after it is released).

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "core/txn/gui.h"
#include "core/txn/txn.h"
#include "kdevices/kd_enums.h"

// The load id of a device into which no EMV configuration has been loaded.
extern const char* const H_DEFAULT_LOADID;

// ---- Selection ----

// Reads "h_device" and "h_devicetype" of txn's request. Both empty: true, nothing filled. On
// success the four outputs are filled (*path and *uid are malloc'd; the caller frees them). On
// failure the result is set (MISSING_PARAM, INVALID_USE, INVALID_PARAM) and false returned.
bool h_get_deivce_params(h_txn_t* txn, KD_dev_type_t* dev_type, char** path,
                         KD_conn_type_t* conn_type, char** uid);
// "HID:ingenico_rba", "SER:/dev/ttyUSB0:ingenico_upp": a new string (free it).
char* h_get_device_uid(KD_conn_type_t conn_type, const char* location, KD_dev_type_t dev_type);
// The serial flags of a '|'-separated list of quirk names (unknown names ignored).
uint32_t h_devices_serial_quirks(const char* names);
// A new closed handle whose EMV record holds the default load id, or NULL when KD_create
// refuses or a serial location is not a character device.
KD_dev_t* h_device_create(KD_conn_type_t conn_type, KD_dev_type_t dev_type, const char* path);

// ---- Device map ----

void h_devices_init();
void h_devices_deinit();  // destroys every kept handle
// A stable, non-empty id of this installation; the window's key in the map.
const char* h_devices_system_id();

// Marks `uid` as held by `h_id`: true when it was free or already held by `h_id`.
bool h_devices_inuse_mark(const char* uid, const char* h_id, bool quiet);
void h_devices_inuse_unmark(const char* uid);
// The same for the computer's window; a new mark installs the window's cancel callback.
bool h_devices_inuse_mark_gui(h_txn_t* txn);
void h_devices_inuse_unmark_gui();

// The handle kept for txn->dev_uid, or NULL; set replaces it without destroying the old one.
KD_dev_t* h_devices_get_device(h_txn_t* txn);
void h_devices_set_device(h_txn_t* txn, KD_dev_t* dev);
// The holder's h_id, or NULL. The text belongs to the map and changes with the next mark.
const char* h_devices_get_tran_uid(const char* uid);
// The holder's h_id as a copy; empty when free.
std::string h_devices_holder(const char* uid);

void h_devices_update_reap_time(const char* uid);
void h_devices_clear_reap_time(const char* uid);
int64_t h_devices_get_reap_time(const char* uid);  // 0 for none

// Sets txn->dev_serial: the trimmed serial number, ':', the request's "h_devicetype".
void h_devices_set_device_sid(h_txn_t* txn, const char* serial);

// ---- Logging ----

bool h_devices_is_buffer_logging();
// Starts the per-device log file of txn->dev when "file" device logging is on.
void h_devices_enable_logging(h_txn_t* txn);

// ---- Step helpers (the completion, wait and result states are in core/runner/device_step.h) --

// KD_emvstatus_cb_t of the payment operations.
void h_devices_update_status(KD_emvstatus_t status, void* txn);
// KD_extselect_cb_t of the payment operations.
void h_devices_external_select(const char* json, void* txn);
// h_gui_cancel_cb installed while a transaction holds the window (window's thread): the cancel
// runs once, on the transaction's event loop.
void h_devices_gui_canceled(h_gui_cancel_reason_t reason, void* txn);
// The text of a failed device operation: "error" of kv, else the result's name, else "Error".
const char* h_devices_error(const K_hash_dict_t* kv, KD_result_t result);
// The h_status_t of a device status; 0 outside the table.
int h_devices_status_code(KD_emvstatus_t status);

// ---- Device parameters ----

KD_trantype_t h_get_trantype(h_txn_t* txn);
KD_inputtype_t h_get_inputtype(h_txn_t* txn);
// The capability names that share a bit with `caps`, joined by '|'; a new string (free it).
char* h_caps_to_str(KD_dev_caps_t caps);

// ---- Reports: new CSV texts (free them) ----

char* h_devicetypes();
char* h_seriallist();
char* h_hidlist();
char* h_btlist();
char* h_blelist();
char* h_blesrvlist();
char* h_mfilist();
char* h_ipclientlist();

namespace h::devices {
// The map's part of the registry's hooks: clears txn's mark and reap time; reports a due reap.
void release(h_txn_t* txn);
bool reap_due(h_txn_t* txn, bool force, uint64_t* dev_log_id);
void release_gui(h_txn_t* txn);
}  // namespace h::devices
