// The device operation machines of the device actions and of the steps around every device
// request: terminal information, recording the open, the clock, upload, the chip completion of
// a canceled payment, close, destroy, and the device-done machine.

#include "flows/device/device_ops.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "core/config/settings.h"
#include "core/devices/devices.h"
#include "core/keys/mac_keystore.h"
#include "core/log/logging.h"
#include "core/process/process.h"
#include "core/results/results.h"
#include "core/runner/device_step.h"
#include "core/runner/machines.h"
#include "core/txn/language.h"
#include "core/util/rand.h"
#include "flows/device/device_display.h"
#include "flows/flow_steps.h"
#include "flows/merchant/merchinfo.h"
#include "kbase/buf.h"
#include "kbase/codec.h"
#include "kbase/wall_clock.hpp"
#include "kdevices/kd_dev.h"
#include "kdevices/kd_log.h"
#include "kdevices/kd_msg.h"

namespace h::ops {

// Prefers the device's own "error" text. When it is absent or empty, the name of the result code
// is used, so callers get something to print either way.
const char* error_text(KD_result_t r, const K_hash_dict_t* kv) {
  const char* error = kv ? K_hash_dict_get(kv, "error") : nullptr;
  return error && *error ? error : KD_result_to_str(r);
}

// The result name is given in brackets and then the error text; when the device sent no text, the
// name therefore appears twice.
void set_failure(h_txn_t* txn, int code, const char* op, KD_result_t r, const K_hash_dict_t* kv) {
  h_txn_set_result(txn, code, "Failure - %s: (%s) %s", op, KD_result_to_str(r), error_text(r, kv));
}

// Acts only after state_mini_keys_result has set H_KEYS_LOADED_MAC, so keys the device has not
// confirmed are not stored. Clearing the pending keys and the bit makes a second call do nothing.
void save_confirmed_mac_keys(h_txn_t* txn) {
  if (!(txn->keys_loaded & H_KEYS_LOADED_MAC)) return;
  if (!txn->pending_tpk.empty() || !txn->pending_tak.empty())
    ms_keystore_set(txn->dev_serial.c_str(), txn->pending_tpk.c_str(), txn->pending_tak.c_str());
  txn->pending_tpk.clear();
  txn->pending_tak.clear();
  txn->keys_loaded &= ~H_KEYS_LOADED_MAC;
}

// Drops the keys everywhere the transaction could find them: the keystore entry of this serial,
// the pending fields and the loaded mark. It is used when a key load fails and when a whole load
// is forgotten.
void forget_mac_keys(h_txn_t* txn) {
  ms_keystore_remove(txn->dev_serial.c_str());
  txn->pending_tpk.clear();
  txn->pending_tak.clear();
  txn->keys_loaded &= ~H_KEYS_LOADED_MAC;
}

// Returns false and leaves the result alone for other codes, so that the caller can set its own
// failure text. The timeout text is passed through "%s" and so is not read as a format.
bool set_cancel_or_timeout(h_txn_t* txn, KD_result_t r, const char* timeout) {
  if (r == KD_RESULT_CANCEL)
    h_txn_set_result(txn, H_ERRCODE_CANCELED, "Canceled");
  else if (r == KD_RESULT_TIMEOUT)
    h_txn_set_result(txn, H_ERRCODE_TIMEOUT, "%s", timeout);
  else
    return false;
  return true;
}

// The returned Completion owns the dictionary. Strings taken from it, such as those from
// error_text, are valid only as long as it lives.
Completion take(h_txn_t* txn) {
  K_hash_dict_t* kv = nullptr;
  const KD_result_t r = h_devices_get_res(txn, &kv);
  return {r, h::Dict(kv)};
}

// Collects the result without using it, for operations whose failure must not change the
// transaction's result, such as the no-paper message and the chip completion.
K_state_machine_status_t state_ignore(void* txn, uint64_t*) {
  h_devices_get_res(static_cast<h_txn_t*>(txn), nullptr);
  return K_STATE_MACHINE_NEXT;
}

// Uses three ids in a row: start, wait and process. The caller has to leave id + 1 and id + 2
// free; an operation at 4 takes 4, 5 and 6, and the next state can be 7.
void insert_op(K_state_machine_t* m, uint64_t id, uint32_t status, const char* descr,
               K_state_machine_state_cb start, K_state_machine_state_cb process) {
  K_state_machine_insert_state(m, id, status, descr, start, nullptr, 0);
  K_state_machine_insert_state(m, id + 1, status, descr, h_devices_wait_for_device, nullptr, 0);
  K_state_machine_insert_state(m, id + 2, status, descr, process, nullptr, 0);
}

// Destroys `sub` once it is inserted, so a caller hands over a newly created machine and must not
// use it afterwards.
void insert_sub(K_state_machine_t* m, uint64_t id, uint32_t status, const char* descr,
                K_state_machine_t* sub, K_state_machine_pre_cb pre, K_state_machine_post_cb post) {
  K_state_machine_insert_sub_state_machine(m, id, status, descr, sub, pre, post, nullptr, 0);
  K_state_machine_destroy(sub);
}

// Creates a new machine for each call, or returns null for an action that has none here, which the
// caller has to check.
K_state_machine_t* action_machine(h_txn_t* txn) {
  switch (txn->action) {
    case H_ACTION_DEVICELOAD:
      return h_create_state_machine_device_load();
    case H_ACTION_DEVICEINFO:
      return h_create_state_machine_device_info();
    case H_ACTION_DEVICECONDITION:
      return h_create_state_machine_device_condition();
    case H_ACTION_DEVICEUPLOAD:
      return h_create_state_machine_device_upload();
    case H_ACTION_DEVICEPRINT:
      return h_create_state_machine_device_print();
    case H_ACTION_DEVICEREBOOT:
      return h_create_state_machine_device_reboot();
    default:
      return nullptr;
  }
}

}  // namespace h::ops

namespace {

using h::flows::T;
using h::ops::Completion;
using h::ops::insert_op;
using h::ops::insert_sub;
using h::ops::state_ignore;
using h::ops::take;

constexpr auto kNext = K_STATE_MACHINE_NEXT;
constexpr auto kDone = K_STATE_MACHINE_DONE;
constexpr auto kError = K_STATE_MACHINE_ERROR;

// Reads a missing dictionary and a missing entry both as "", so the value can go straight to
// trimming, number parsing or a truth test.
const char* kv_value(const h::Dict& kv, const char* key) {
  const char* v = kv ? K_hash_dict_get(kv.get(), key) : nullptr;
  return v ? v : "";
}

// `format` must contain exactly one %s, which receives the result name. It returns kError so that
// a start state can report and leave in one statement.
K_state_machine_status_t not_started(h_txn_t* txn, int code, const char* format, KD_result_t r) {
  h_txn_set_result(txn, code, format, KD_result_to_str(r));
  return kError;
}

// Does nothing when the device sent no data; otherwise the response is created if there is none
// and the device's entries are added to those already there.
void merge_response(h_txn_t* txn, const h::Dict& kv) {
  if (!kv) return;
  if (!txn->response) txn->response.reset(K_hash_dict_create_request());
  K_hash_dict_merge(txn->response.get(), kv.get());
}

// Prints the device pointer as its identity, so it has to be called before txn->dev is cleared.
void log_device(const h_txn_t* txn, const char* what) {
  h_logging_log(H_LOG_INFO, txn->log_id, H_LOGID_TRAN, "[DEV 0x%llX] DEVICE '%s' CLOSE - %s",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(txn->dev)),
                txn->dev_uid.c_str(), what);
}

// ---- Device condition ----

K_state_machine_status_t state_condition_start(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  const KD_result_t r = KD_dev_condition(txn->dev, h_devices_event_done, txn);
  // Success here means that the request was started. The data arrive in state_condition_result
  // after the wait state.
  if (r == KD_RESULT_SUCCESS) return kNext;
  return not_started(txn, H_ERRCODE_DEVICE_ERROR, "Request Failure - Device condition: %s", r);
}

K_state_machine_status_t state_condition_result(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  Completion c = take(txn);
  switch (c.code) {
    case KD_RESULT_SUCCESS:
    // A device that has no such function is answered as a success, with whatever entries it sent.
    case KD_RESULT_FUNCNOTSUPPORTED:
      merge_response(txn, c.kv);
      h_txn_set_result(txn, H_ERRCODE_SUCCESS, "Condition returned");
      return kNext;
    default:
      if (!h::ops::set_cancel_or_timeout(txn, c.code, "Timeout reading device condition"))
        h::ops::set_failure(txn, H_ERRCODE_DEVICE_ERROR, "Condition", c.code, c.kv.get());
      return kError;
  }
}

// ---- Device print and the no-paper message ----

enum : uint64_t { kPrintNoPaper = 4 };

K_state_machine_status_t state_print_start(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  // Checked before anything is sent, so that a device without a printer gets ACTION_NOT_SUPPORTED
  // and not a device error.
  if (!(txn->dev_caps & KD_CAP_PRINT)) {
    h_txn_set_result(txn, H_ERRCODE_ACTION_NOT_SUPPORTED, "Device does not support printing");
    return kError;
  }
  const char* text = h::dict_value(txn->request, "h_text");
  // strlen must not see null; a request without "h_text" prints an empty text.
  if (!text) text = "";
  const KD_result_t r = KD_dev_print(txn->dev, text, strlen(text), h_devices_event_done, txn);
  if (r == KD_RESULT_SUCCESS) return kNext;
  return not_started(txn, H_ERRCODE_DEVICE_ERROR, "Request Failure - Print: %s", r);
}

// The id after this state is the no-paper message, so success has to return kDone: kNext would
// show the message after a good print. Missing paper sets its result first and then moves on to
// the message, and other failures end the machine.
K_state_machine_status_t state_print_result(void* arg, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  Completion c = take(txn);
  if (c.code == KD_RESULT_SUCCESS) {
    merge_response(txn, c.kv);
    h_txn_set_result(txn, H_ERRCODE_SUCCESS, "Receipt printed");
    return kDone;
  }
  if (c.code == KD_RESULT_NOPAPER) {
    h_txn_set_result(txn, H_ERRCODE_NO_PAPER, "Could not print receipt - No paper");
    *next_id = kPrintNoPaper;
    return kNext;
  }
  h::ops::set_failure(txn, H_ERRCODE_DEVICE_ERROR, "Print", c.code, c.kv.get());
  return kError;
}

// Ends the print machine as done however the message step went.
K_state_machine_status_t post_done(void*, K_state_machine_status_t, uint64_t*) { return kDone; }

// Without a text display there is nowhere to show the message, so the machine ends here and skips
// the delay and the screen clearing too.
K_state_machine_status_t state_nopaper_check(void* arg, uint64_t*) {
  return (T(arg)->dev_caps & H_DEV_CAP_TEXT_DISPLAY) ? kNext : kDone;
}

K_state_machine_status_t state_nopaper_show(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  // Has to come before the lookup below, which picks the message in the merchant's language.
  h::display::set_merch_languages(txn);
  const char* text = h_get_display_message_merch(txn, KD_MSG_NO_PAPER);
  if (KD_dev_display_string(txn->dev, text ? text : "", h_devices_event_done, txn) ==
      KD_RESULT_SUCCESS)
    return kNext;
  h_txn_set_result(txn, H_ERRCODE_DEVICE_ERROR, "Request Failure - Display Message");
  return kError;
}

// ---- Device reboot ----

K_state_machine_status_t state_reboot_start(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  // Checked first, so that an unsupported reboot is told apart from one that fails on the device.
  if (!(txn->dev_caps & KD_CAP_REBOOT)) {
    h_txn_set_result(txn, H_ERRCODE_ACTION_NOT_SUPPORTED, "Device does not support rebooting");
    return kError;
  }
  const KD_result_t r = KD_dev_reboot(txn->dev, h_devices_event_done, txn);
  if (r == KD_RESULT_SUCCESS) return kNext;
  return not_started(txn, H_ERRCODE_DEVICE_ERROR, "Request Failure - Reboot: %s", r);
}

K_state_machine_status_t state_reboot_result(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  Completion c = take(txn);
  if (c.code == KD_RESULT_SUCCESS) {
    h_txn_set_result(txn, H_ERRCODE_SUCCESS, "Reboot complete");
    return kNext;
  }
  h::ops::set_failure(txn, H_ERRCODE_DEVICE_ERROR, "Reboot", c.code, c.kv.get());
  return kError;
}

// ---- Device information ----

K_state_machine_status_t state_device_info(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  // Works on a copy, so the entries added below do not end up in txn->term_info, which stays as
  // the terminal reported it. Without terminal information the answer starts empty.
  h::Dict d(txn->term_info ? K_hash_dict_duplicate(txn->term_info.get())
                           : K_hash_dict_create_request());
  char* caps = h_caps_to_str(txn->dev_caps);
  K_hash_dict_insert(d.get(), "device_functionality", caps ? caps : "");
  // The text from h_caps_to_str is owned here; it is freed after the insert, and free accepts
  // null.
  free(caps);
  K_hash_dict_insert(d.get(), "h_version", h_version);
  K_hash_dict_insert(d.get(), "code", "AUTH");
  K_hash_dict_insert(d.get(), "verbiage", "Device info");
  h_txn_set_result_dict(txn, H_ERRCODE_SUCCESS, d.get());
  return kNext;
}

// ---- Terminal information ----

constexpr uint32_t kCardReaders = KD_CAP_EMV | KD_CAP_TAP | KD_CAP_MSR;

std::string trimmed(const char* s) {
  std::string t = s ? s : "";
  const size_t b = t.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  // For " AB1\r\n" the first kept position is 1 and the last is 3, so the length is 3 - 1 + 1 = 3
  // and the result is "AB1". Text of nothing but white space has returned already, so both
  // searches find something here.
  return t.substr(b, t.find_last_not_of(" \t\r\n") - b + 1);
}

K_state_machine_status_t state_info_start(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  return KD_dev_info(txn->dev, h_devices_event_done, txn) == KD_RESULT_SUCCESS ? kNext : kError;
}

K_state_machine_status_t state_info_result(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  Completion c = take(txn);
  if (c.code != KD_RESULT_SUCCESS) {
    h_txn_set_result(txn, H_ERRCODE_DEVICE_ERROR, "Could not get terminal data");
    return kError;
  }
  const std::string serial = trimmed(kv_value(c.kv, "serialnum"));
  // A device with a card reader has to report a serial, because the terminal table, the key store
  // and the memos are keyed by it. A device without one may pass with an empty serial. The
  // capabilities tested are those known before states 4 to 6 read them anew.
  if (serial.empty() && (txn->dev_caps & kCardReaders)) {
    h_txn_set_result(txn, H_ERRCODE_DEVICE_ERROR, "No serial number found");
    return kError;
  }
  // Reached without data only when the serial is empty and was not required; the dictionary is
  // created so that term_info still gets a "serialnum" entry.
  if (!c.kv) c.kv.reset(K_hash_dict_create_request());
  // Overwrites the raw value with the trimmed one, so term_info and the device's sid agree.
  K_hash_dict_insert(c.kv.get(), "serialnum", serial.c_str());
  txn->term_info = std::move(c.kv);
  h_devices_set_device_sid(txn, serial.c_str());
  return kNext;
}

K_state_machine_status_t state_caps_start(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  const KD_result_t r = KD_dev_capabilities(txn->dev, h_devices_event_done, txn);
  if (r == KD_RESULT_SUCCESS) return kNext;
  return not_started(txn, H_ERRCODE_DEVICE_ERROR, "Could not get device capabilities, %s", r);
}

K_state_machine_status_t state_caps_result(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  Completion c = take(txn);
  if (c.code != KD_RESULT_SUCCESS) {
    h_txn_set_result(txn, H_ERRCODE_DEVICE_ERROR, "Could not get device capabilities");
    return kError;
  }
  // The capabilities arrive as a decimal number: "12" sets the bits 8 and 4. A missing entry
  // parses as 0, and the new value replaces the earlier bits completely.
  txn->dev_caps = static_cast<uint32_t>(strtoul(kv_value(c.kv, "capabilities"), nullptr, 10));
  return kNext;
}

// ---- Recording the open ----

// The terminals whose open this process recorded, by serial: the open of a kept device is
// recorded again after a minute, not on every request (the clean-up reads the time in days).
h::flows::DbMemo& open_memo() {
  static auto* memo = new h::flows::DbMemo;  // lives as long as the process
  return *memo;
}

// Three steps, each run only if the one before succeeded: look the serial up, insert a row when
// there is none, then write the open time. The insert gives just the sid, so a new terminal gets
// its time from the same update as a known one.
int record_open(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen) {
  const char* sid = txn->dev_serial.c_str();
  bool found = false;
  std::string ignored;
  int rc = h::flows::query_value(trans, "SELECT sid FROM terminal WHERE sid = ?", {K_sql_text(sid)},
                                 &found, &ignored, errbuf, errlen);
  if (K_sql_result_is_success(rc) && !found)
    rc = h::flows::exec(trans, "INSERT INTO terminal (sid) VALUES (?)", {K_sql_text(sid)}, errbuf,
                        errlen);
  if (K_sql_result_is_success(rc))
    rc = h::flows::exec(trans, "UPDATE terminal SET last_open_ts = ? WHERE sid = ?",
                        {K_sql_int64(k::wall_clock().now()), K_sql_text(sid)}, errbuf, errlen);
  if (!K_sql_result_is_success(rc) && errbuf && errlen)
    snprintf(errbuf, errlen, "%s", "Failed to record device open time");
  return rc;
}

// A remembered open skips the database job and goes on with NEXT. The memo is keyed by serial, so
// the terminal information has to be read before this step.
bool pre_record_open(void* arg, K_state_machine_status_t* status, uint64_t*) {
  h_txn_t* txn = T(arg);
  int64_t at = 0;
  if (open_memo().get(txn->dev_serial, &at)) {
    *status = K_STATE_MACHINE_NEXT;
    return false;
  }
  txn->db_trans_fn = record_open;
  return true;
}

// The memo is filled only after the job succeeded. Filling it earlier would make the next requests
// skip an open that was not recorded.
K_state_machine_status_t post_record_open(void* arg, K_state_machine_status_t sub, uint64_t*) {
  if (sub != kDone) return sub;
  open_memo().put(T(arg)->dev_serial, k::wall_clock().now());
  return kNext;
}

// ---- Date and time ----

enum : uint64_t { kDtCheck = 1, kDtSet = 2, kDtRecord = 5 };

// The terminals' next date and time setting, by serial.
h::flows::DbMemo& dt_memo() {
  static auto* memo = new h::flows::DbMemo;  // lives as long as the process
  return *memo;
}

// Compares the stored next_dt_ts with the current time through check_expire, which is also handed
// the memo, so that fresh_in can answer later requests without the database.
bool dt_check_job(h_txn_t* txn) {
  return h::flows::check_expire(txn, "SELECT next_dt_ts FROM terminal WHERE sid = ?",
                                {K_sql_text(txn->dev_serial.c_str())}, &dt_memo(),
                                txn->dev_serial);
}

// Three ways out: a device load sets the clock without asking, a terminal whose remembered time
// has not come ends the machine, and any other terminal has its time read from the table.
bool pre_dt_check(void* arg, K_state_machine_status_t* status, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  if (txn->action == H_ACTION_DEVICELOAD) {
    *next_id = kDtSet;
    return false;
  }
  if (h::flows::fresh_in(dt_memo(), txn->dev_serial)) {
    *status = kDone;
    return false;
  }
  txn->db_fn = dt_check_job;
  return true;
}

// Goes on to kDtSet when the time has passed. Otherwise the clock is left alone and the machine
// ends as done.
K_state_machine_status_t post_dt_check(void* arg, K_state_machine_status_t sub, uint64_t*) {
  if (sub != kDone) return sub;
  return h::flows::expired(T(arg)) ? kNext : kDone;
}

K_state_machine_status_t state_dt_start(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  // A host clock more than 86400 seconds, one day, before the build time is taken to be wrong and
  // is not copied to the device. With a build time of 1000000, the clock is set from 913600 on.
  // Ending with kDone skips the record, so the next open tries again.
  if (k::wall_clock().now() < h_build_ts - 86400) {
    h_logging_log(H_LOG_WARN, txn->log_id, H_LOGID_TRAN,
                  "Cannot set device date and time because current time is earlier than build "
                  "time");
    return kDone;
  }
  // A setting that cannot be started is no failure for the transaction. It ends as done without a
  // record, so it stays due.
  return KD_dev_set_datetime(txn->dev, h_devices_event_done, txn) == KD_RESULT_SUCCESS ? kNext
                                                                                       : kDone;
}

K_state_machine_status_t state_dt_result(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  Completion c = take(txn);
  // A device without this function counts as set, so kDtRecord moves its next time on and it is
  // not asked again at every open.
  if (c.code == KD_RESULT_SUCCESS || c.code == KD_RESULT_FUNCNOTSUPPORTED) return kNext;
  h::ops::set_failure(txn, H_ERRCODE_DEVICE_ERROR, "Set Date/Time", c.code, c.kv.get());
  return kError;
}

int dt_record(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen) {
  // The range of 86400 to 100800 seconds is 24 to 28 hours; the random choice spreads the
  // terminals' next settings.
  const int64_t next = h_gen_rand_time(86400, 100800);
  const int rc = h::flows::exec(trans, "UPDATE terminal SET next_dt_ts = ? WHERE sid = ?",
                                {K_sql_int64(next), K_sql_text(txn->dev_serial.c_str())}, errbuf,
                                errlen);
  // Remembered only after a successful update, so the memo does not hold a time the table refused.
  if (K_sql_result_is_success(rc)) dt_memo().put(txn->dev_serial, next);
  return rc;
}

// ---- Upload ----

// A device file name: no path separator and no "..".
bool plain_file_name(const char* name) {
  // "logo.png" passes. Null, an empty name, "a/b" and "a\b" are refused, and so is "a..b", because
  // the two dots are looked for anywhere in the name.
  return name && *name && !strchr(name, '/') && !strchr(name, '\\') && !strstr(name, "..");
}

K_state_machine_status_t state_upload_start(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  if (!(txn->dev_caps & KD_CAP_UPLOAD)) {
    h_txn_set_result(txn, H_ERRCODE_ACTION_NOT_SUPPORTED, "Device does not support upload");
    return kError;
  }
  const char* name = h::dict_value(txn->request, "h_filename");
  // The name comes from the request, so it is checked before any data are decoded or sent.
  if (!plain_file_name(name)) {
    h_txn_set_result(txn, H_ERRCODE_INVALID_PARAM, "Invalid parameter: h_filename");
    return kError;
  }
  const char* b64 = h::dict_value(txn->request, "h_b64data");
  k::BufPtr data(K_buf_create(0));
  // Missing or empty data skip the decoding and leave the buffer empty, so a file of length 0 is
  // uploaded. Text that is present but does not decode is an error.
  if (b64 && *b64 && !K_base64_decode(b64, strlen(b64), data.get())) {
    h_txn_set_result(txn, H_ERRCODE_DEVICE_ERROR, "Could not decode base64 encoded data");
    return kError;
  }
  const KD_result_t r = KD_dev_upload_file_data(
      txn->dev, K_buf_data(data.get()), K_buf_len(data.get()), name, h_devices_event_done, txn);
  if (r == KD_RESULT_SUCCESS) return kNext;
  return not_started(txn, H_ERRCODE_DEVICE_ERROR, "Request Failure - Data Upload: %s", r);
}

K_state_machine_status_t state_upload_result(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  Completion c = take(txn);
  // Set before the outcome is looked at, so that post_done_finish destroys the device after a
  // failed upload as well as after a good one.
  txn->close_device = 1;
  if (c.code != KD_RESULT_SUCCESS) {
    h::ops::set_failure(txn, H_ERRCODE_DEVICE_ERROR, "Data Upload", c.code, c.kv.get());
    return kError;
  }
  h_txn_set_result(txn, H_ERRCODE_SUCCESS, "Data uploaded");
  // The result is already SUCCESS at this point. If the reboot question cannot be started, the
  // machine ends as done and the answer has no "h_needreboot".
  return KD_dev_needs_reboot(txn->dev, h_devices_event_done, txn) == KD_RESULT_SUCCESS ? kNext
                                                                                       : kDone;
}

K_state_machine_status_t state_upload_reboot(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  Completion c = take(txn);
  // A failed question counts as no need. A true answer is passed to the requester as
  // "h_needreboot"; the upload machine does not reboot the device itself.
  if (c.code == KD_RESULT_SUCCESS && h_settings_truth(kv_value(c.kv, "needs_reboot"))) {
    if (!txn->response) txn->response.reset(K_hash_dict_create_request());
    K_hash_dict_insert(txn->response.get(), "h_needreboot", "yes");
  }
  return kNext;
}

// ---- EMV complete, mini ----

K_state_machine_status_t state_mini_complete(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  if (!(txn->emv_flags & H_EMV_NEED_COMPLETE)) return kDone;
  // Cleared before the device is told, so the completion is tried once, even if the call below
  // does not start.
  txn->emv_flags &= ~H_EMV_NEED_COMPLETE;
  const bool standin = txn->outcome == H_OUTCOME_APPROVED && txn->standin_approved;
  const char* icc =
      standin || txn->kel_host_icc.empty() ? H_EMV_UNABLE_TO_GO_ONLINE : txn->kel_host_icc.c_str();
  return KD_dev_payment_complete(txn->dev, icc, h_devices_event_done, h_devices_update_status,
                                 txn) == KD_RESULT_SUCCESS
             ? kNext
             : kDone;
}

// ---- MAC keys, mini ----

K_state_machine_status_t state_mini_keys(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  // Nothing pending is the normal case and ends the machine without touching the device.
  if (txn->pending_tpk.empty() && txn->pending_tak.empty()) return kDone;
  // The merchant information has to be present and loaded before its features are trusted to
  // decide; without it the merchant counts as having no MAC feature, and the pending keys are not
  // sent.
  const bool merch_mac = txn->merchinfo && txn->merchinfo->loaded &&
                         (h_merchinfo_features(txn) & H_MERCH_FEATURE_INTERAC_MAC);
  if (!merch_mac || !(txn->dev_caps & KD_CAP_MAC)) return kDone;
  const KD_result_t r =
      KD_dev_load_ms_keys(txn->dev, txn->pending_tpk.c_str(), txn->pending_tak.c_str(), nullptr,
                          h_devices_event_done, txn);
  if (r == KD_RESULT_SUCCESS) return kNext;
  // Gives the reason for a reversal, in case the transaction has to be taken back because the
  // device did not take its keys.
  txn->reversal_reason = "DEVICEFAILURE";
  return not_started(txn, H_ERRCODE_DEVICE_ERROR, "Request Failure - Load Keys: %s", r);
}

K_state_machine_status_t state_mini_keys_result(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  Completion c = take(txn);
  if (c.code == KD_RESULT_SUCCESS) {
    // Kept by the closing display once the transaction is done.
    txn->keys_loaded |= H_KEYS_LOADED_MAC;
    return kNext;
  }
  // Timeout gets a short text of its own, but the same code as the other failures.
  if (c.code == KD_RESULT_TIMEOUT)
    h_txn_set_result(txn, H_ERRCODE_DEVICE_NOT_LOADED, "Timeout");
  else
    h::ops::set_failure(txn, H_ERRCODE_DEVICE_NOT_LOADED, "Load Keys", c.code, c.kv.get());
  // The stored keys go too, not just the pending ones: after a failed load the device may hold
  // neither set.
  h::ops::forget_mac_keys(txn);
  return kError;
}

// ---- Close, destroy, done ----

K_state_machine_status_t state_close_start(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  // KD_close returns 1 when the close was started. Anything else is kError, which the done machine
  // answers by destroying the device.
  return KD_close(txn->dev, h_devices_event_done, txn) == 1 ? kNext : kError;
}

K_state_machine_status_t state_close_result(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  if (h_devices_get_res(txn, nullptr) != KD_RESULT_SUCCESS) return kError;
  // Logging is canceled only once the close has succeeded; after a failed close the device goes on
  // to be destroyed.
  KD_dev_logging_cancel(txn->dev);
  log_device(txn, "C");
  return kNext;
}

// The process state of the operation inserted at 1, that is 1 + 2.
enum : uint64_t { kDestroyResult = 3 };

// A return of 0 jumps over the wait state to the result state; any other value takes the normal
// way through the wait.
K_state_machine_status_t state_destroy_start(void* arg, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  if (KD_destroy(txn->dev, h_devices_event_done, txn) == 0) *next_id = kDestroyResult;
  return kNext;
}

// The outcome is not looked at, as the device is given up either way. The log line needs txn->dev
// and so comes before it is cleared; after that the transaction's device registration is cleared
// too.
K_state_machine_status_t state_destroy_result(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  h_devices_get_res(txn, nullptr);
  log_device(txn, "D");
  txn->dev = nullptr;
  h_devices_set_device(txn, nullptr);
  return kNext;
}

// From kDoneFinish one path is chosen: reset to keep the device open, close, or destroy. A reset
// or close that fails falls back to kDoneDestroy, and all paths meet in kDoneFinished.
// kDoneDestroy must stay the id after kDoneClose, because post_done_close relies on it.
enum : uint64_t {
  kDoneCheck = 1,
  kDoneFinish = 2,
  kDoneReset = 3,
  kDoneClose = 4,
  kDoneDestroy = 5,
  kDoneFinished = 6,
};

// Ends at once when the transaction has no device, so the states after it can use txn->dev.
K_state_machine_status_t state_done_check(void* arg, uint64_t*) {
  return T(arg)->dev ? kNext : kDone;
}

// Devices that connected in over IP are never kept open.
bool connected_in(const h_txn_t* txn) {
  // The connection type is the part of the uid before the first colon: "abc:123" gives "abc".
  // Without a colon, find returns npos and the whole uid is taken.
  const std::string& uid = txn->dev_uid;
  return KD_conn_from_string(uid.substr(0, uid.find(':')).c_str()) == KD_CONN_IPCLIENT;
}

// Decides what becomes of the device. A failed finish or a set close_device, as after an upload,
// destroys it. A persistent device that did not connect in is reset and stays open, and the rest
// are closed. It returns kNext in each case, so a failed finish does not keep the device from
// being released.
K_state_machine_status_t post_done_finish(void* arg, K_state_machine_status_t sub,
                                          uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  if (sub != kDone || txn->close_device)
    *next_id = kDoneDestroy;
  else if ((txn->flags & H_FLAG_PERSISTDEVICE) && !connected_in(txn))
    *next_id = kDoneReset;
  else
    *next_id = kDoneClose;
  return kNext;
}

// A device that cannot be reset is not kept for the next request; it is destroyed instead.
K_state_machine_status_t post_done_reset(void*, K_state_machine_status_t sub, uint64_t* next_id) {
  *next_id = sub == kDone ? kDoneFinished : kDoneDestroy;
  return kNext;
}

// A failed close writes no next_id and so runs on into kDoneDestroy, the next id.
K_state_machine_status_t post_done_close(void*, K_state_machine_status_t sub, uint64_t* next_id) {
  if (sub == kDone) *next_id = kDoneFinished;
  return kNext;
}

// Drops the transaction's pointer for a device that was reset or closed; after a destroy it is
// null already.
K_state_machine_status_t state_done_finished(void* arg, uint64_t*) {
  T(arg)->dev = nullptr;
  return kDone;
}

}  // namespace

K_state_machine_t* h_create_state_machine_device_condition() {
  constexpr char kDescr[] = "Getting device condition";
  K_state_machine_t* m = K_state_machine_create(0, kDescr, H_SM_FLAGS);
  insert_op(m, 1, 0, kDescr, state_condition_start, state_condition_result);
  return m;
}

// State 1 checks for a display, 2 to 4 show the text, 5 keeps it on the screen for the delay and 6
// clears it. The display result is ignored, so the delay and the clearing follow even if the
// device reported a failure.
K_state_machine_t* h_create_state_machine_nopaper_msg() {
  constexpr char kDescr[] = "Showing no paper message";
  K_state_machine_t* m = K_state_machine_create(H_STATUS_DEVICEPRINT, "Device print", H_SM_FLAGS);
  K_state_machine_insert_state(m, 1, 0, kDescr, state_nopaper_check, nullptr, 0);
  insert_op(m, 2, 0, kDescr, state_nopaper_show, state_ignore);
  insert_sub(m, 5, 0, kDescr, h_create_state_machine_delay_6s(), nullptr, nullptr);
  insert_sub(m, 6, 0, "Clearing screen", h_create_state_machine_clearscreen(), nullptr, nullptr);
  return m;
}

// The operation takes the ids 1 to 3, which places kPrintNoPaper directly behind it.
K_state_machine_t* h_create_state_machine_device_print() {
  constexpr char kDescr[] = "Printing";
  K_state_machine_t* m = K_state_machine_create(H_STATUS_DEVICEPRINT, "Device print", H_SM_FLAGS);
  insert_op(m, 1, H_STATUS_DEVICEPRINT, kDescr, state_print_start, state_print_result);
  insert_sub(m, kPrintNoPaper, 0, "Showing no paper message", h_create_state_machine_nopaper_msg(),
             nullptr, post_done);
  return m;
}

K_state_machine_t* h_create_state_machine_device_reboot() {
  constexpr char kDescr[] = "Rebooting device";
  K_state_machine_t* m = K_state_machine_create(H_STATUS_DEVICEREBOOT, "Reboot device", H_SM_FLAGS);
  insert_op(m, 1, H_STATUS_DEVICEREBOOT, kDescr, state_reboot_start, state_reboot_result);
  return m;
}

K_state_machine_t* h_create_state_machine_device_info() {
  K_state_machine_t* m =
      K_state_machine_create(H_STATUS_DEVICEOPEN, "Device information", H_SM_FLAGS);
  K_state_machine_insert_state(m, 1, H_STATUS_DEVICEOPEN, "Getting device information",
                               state_device_info, nullptr, 0);
  return m;
}

// States 1 to 3 read the terminal data and 4 to 6 the capabilities. The first group is written out
// because its last state has a different description, which insert_op cannot give.
K_state_machine_t* h_create_state_machine_read_terminfo() {
  constexpr uint32_t kSt = H_STATUS_DEVICEOPEN;
  K_state_machine_t* m = K_state_machine_create(kSt, "Reading terminal information", H_SM_FLAGS);
  K_state_machine_insert_state(m, 1, kSt, "Getting terminal information", state_info_start, nullptr,
                               0);
  K_state_machine_insert_state(m, 2, kSt, "Getting terminal information", h_devices_wait_for_device,
                               nullptr, 0);
  K_state_machine_insert_state(m, 3, kSt, "Processing terminal information", state_info_result,
                               nullptr, 0);
  insert_op(m, 4, kSt, "Getting terminal capabilities", state_caps_start, state_caps_result);
  return m;
}

K_state_machine_t* h_create_state_machine_record_device_open() {
  K_state_machine_t* m =
      K_state_machine_create(H_STATUS_DEVICEOPEN, "Recording device is open", H_SM_FLAGS);
  h::flows::insert_db_step(m, 1, "Recording device is opened", pre_record_open,
                           post_record_open);
  return m;
}

// The check is state 1, the setting takes 2 to 4 and the record is 5. The record is reached only
// by way of state_dt_result, so a clock that was not set leaves next_dt_ts as it was.
K_state_machine_t* h_create_state_machine_device_set_datetime() {
  constexpr char kDescr[] = "Setting device date and time";
  constexpr uint32_t kSt = H_STATUS_DEVICEOPEN;
  K_state_machine_t* m = K_state_machine_create(kSt, "Set device date and time", H_SM_FLAGS);
  h::flows::insert_db_step(m, kDtCheck, kDescr, pre_dt_check, post_dt_check);
  insert_op(m, kDtSet, kSt, kDescr, state_dt_start, state_dt_result);
  h::flows::insert_db_step(m, kDtRecord, kDescr, h::flows::trans_job<dt_record>, nullptr);
  return m;
}

K_state_machine_t* h_create_state_machine_device_upload() {
  constexpr char kDescr[] = "Uploading data";
  K_state_machine_t* m = K_state_machine_create(0, "Device upload", H_SM_FLAGS);
  insert_op(m, 1, 0, kDescr, state_upload_start, state_upload_result);
  // Waits for the reboot question that state_upload_result started, not for the upload, whose own
  // wait is state 2.
  K_state_machine_insert_state(m, 4, 0, kDescr, h_devices_wait_for_device, nullptr, 0);
  K_state_machine_insert_state(m, 5, 0, kDescr, state_upload_reboot, nullptr, 0);
  return m;
}

// Both a completion that cannot start and one that fails on the device leave the transaction's
// result as it was, as state_mini_complete ends as done and state_ignore drops the outcome.
K_state_machine_t* h_create_state_machine_emvcomplete_mini() {
  constexpr char kDescr[] = "Informing device of transaction outcome";
  K_state_machine_t* m =
      K_state_machine_create(H_STATUS_EMVCOMPLETE, "EMV complete - mini", H_SM_FLAGS);
  insert_op(m, 1, H_STATUS_EMVCOMPLETE, kDescr, state_mini_complete, state_ignore);
  return m;
}

K_state_machine_t* h_create_state_machine_device_close() {
  constexpr char kDescr[] = "Closing device - step c";
  K_state_machine_t* m =
      K_state_machine_create(H_STATUS_DEVICECLOSE, "Close device - step c", H_SM_FLAGS);
  insert_op(m, 1, H_STATUS_DEVICECLOSE, kDescr, state_close_start, state_close_result);
  return m;
}

K_state_machine_t* h_create_state_machine_device_destroy() {
  constexpr char kDescr[] = "Closing device - step d";
  K_state_machine_t* m = K_state_machine_create(H_STATUS_DEVICECLOSE, kDescr, H_SM_FLAGS);
  insert_op(m, 1, H_STATUS_DEVICECLOSE, kDescr, state_destroy_start, state_destroy_result);
  return m;
}

// The submachines are built along with this one, but which of reset, close and destroy runs is
// decided by the post callbacks at run time.
K_state_machine_t* h_create_state_machine_device_done() {
  constexpr uint32_t kSt = H_STATUS_DEVICECLOSE;
  K_state_machine_t* m = K_state_machine_create(kSt, "Done with device", H_SM_FLAGS);
  K_state_machine_insert_state(m, kDoneCheck, kSt, "Checking close vs destroy", state_done_check,
                               nullptr, 0);
  insert_sub(m, kDoneFinish, kSt, "Finishing", h_create_state_machine_txndone(), nullptr,
             post_done_finish);
  insert_sub(m, kDoneReset, kSt, "Reset device", h_create_state_machine_reset_device(), nullptr,
             post_done_reset);
  insert_sub(m, kDoneClose, kSt, "Closing device - step c", h_create_state_machine_device_close(),
             nullptr, post_done_close);
  insert_sub(m, kDoneDestroy, kSt, "Closing device - step d",
             h_create_state_machine_device_destroy(), nullptr, state_next_post);
  K_state_machine_insert_state(m, kDoneFinished, kSt, "Finished with device", state_done_finished,
                               nullptr, 0);
  return m;
}

// Success only marks the keys as loaded; storing them is left to save_confirmed_mac_keys.
K_state_machine_t* h_create_state_machine_loadkeys_mini() {
  constexpr char kDescr[] = "Loading MAC keys";
  K_state_machine_t* m =
      K_state_machine_create(H_STATUS_DEVICELOAD, "Load MAC keys - mini", H_SM_FLAGS);
  insert_op(m, 1, H_STATUS_DEVICELOAD, kDescr, state_mini_keys, state_mini_keys_result);
  return m;
}
