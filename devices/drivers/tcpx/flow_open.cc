// The open: the terminal identified (application version, key management type, serial number,
// contactless support, load id, model), its VEGA kernel brought to a closed session with no
// transaction, and the kernel version read. The reopen after a reboot runs the VEGA part.

#include <iterator>
#include <string>
#include <vector>

#include "drivers/tcpx/flows.h"
#include "drivers/tcpx/profile.h"
#include "kbase/hash_dict.h"
#include "kdevices/kd_log.h"
#include "kdevices/kd_messaging.h"

namespace kd::tcpx {
namespace {

// Identifies the terminal and leaves its EMV kernel with a closed session. Most steps are pairs: a
// request state sends one message, and a receive state checks the answer and stores what it
// learned in the device's info or driver data. A failed check ends the open, so an unsupported key
// type or a changed serial number stops it before the kernel is touched. Old reads are dropped
// before the first request, or a stale reply could be taken for its answer. The kernel steps are a
// shared table that the reopen runs by itself.
constexpr size_t kSerialChars = 16;
// The save pads its record to 300 characters, so a shorter answer is refused, not parsed.
constexpr size_t kLoadidRecordMin = 300;

// The answer of `id` with status '0' to a text request; WAIT while none came, ERROR (result
// set) for a reading failure. `*ok` tells whether it was that answer.
Status take_answer(KD_dev_t* dev, const char* label, Received* r) {
  // NEXT says only that some message was read. The callers still check its id and status, since a
  // refusal or the answer to another request also gets this far.
  const Read got = get_basic_message(dev, r, label);
  if (got == Read::kNone) return K_STATE_MACHINE_WAIT;
  K_event_timer_stop(dev->op_timer);
  return got == Read::kFailed ? K_STATE_MACHINE_ERROR : K_STATE_MACHINE_NEXT;
}

bool is(const Received& r, const char* id) { return std::string_view(r.msg.id, 2) == id; }

Status state_flush(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  flush_reads(dev);
  KD_messaging_fan_write_ack_nak(dev, true);
  return K_STATE_MACHINE_NEXT;
}

Status state_request_key_type(void* arg, uint64_t*) {
  // Message "5D" is sent with "0" here, with "5" for contactless and with "3" for the model. The
  // receive states check the same id for all three, so each answer must be read before the next
  // request goes out.
  request(dev_of(arg), "5D", "0");
  return K_STATE_MACHINE_NEXT;
}

Status state_receive_key_type(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  Received r;
  if (const Status s = take_answer(dev, "key management type request", &r);
      s != K_STATE_MACHINE_NEXT) {
    return s;
  }
  std::string appver;
  char key = 0;
  if (!is(r, "5D") || r.msg.status != '0' || !read_key_answer(r.text(), &appver, &key)) {
    KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "key management type request failed");
    return K_STATE_MACHINE_ERROR;
  }
  // Saved before the key type is judged, so the application version is known even when the key
  // turns out to be unsupported.
  set_info(dev, "device_appver", appver);
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "device_appver: TCPX %s", appver.c_str());
  switch (key_type_of(key)) {
    case KeyType::kMasterSession:
      // The key load reads this flag to build its payload: 0 for a master/session key, 1 for a
      // session key.
      data(dev)->key_mgmt_session = 0;
      return K_STATE_MACHINE_NEXT;
    case KeyType::kSession:
      data(dev)->key_mgmt_session = 1;
      return K_STATE_MACHINE_NEXT;
    case KeyType::kTripleLayer:
      KD_tcpx_log_error(dev, KD_RESULT_DEVICE_UNSUPPORTED,
                        "injected key is unsupported: Master/Session Triple Layer ('%c')", key);
      return K_STATE_MACHINE_ERROR;
    case KeyType::kDukpt:
      KD_tcpx_log_error(dev, KD_RESULT_DEVICE_UNSUPPORTED,
                        "injected key is unsupported: DUKPT ('U')");
      return K_STATE_MACHINE_ERROR;
    case KeyType::kUnknown:
      break;
  }
  KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR,
                    "key management type request failed: unrecognized key type '%c'", key);
  return K_STATE_MACHINE_ERROR;
}

Status state_request_serial(void* arg, uint64_t*) {
  request(dev_of(arg), "51", "S");
  return K_STATE_MACHINE_NEXT;
}

Status state_receive_serial(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  Received r;
  if (const Status s = take_answer(dev, "serial number request", &r); s != K_STATE_MACHINE_NEXT) {
    return s;
  }
  const std::string text = r.text();
  // The first character is skipped and the next 16 are the serial, so at least 17 are needed.
  if (!is(r, "51") || r.msg.status != '0' || text.size() <= kSerialChars) {
    KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "serial number request failed");
    return K_STATE_MACHINE_ERROR;
  }
  std::string serial;
  // read_serial may rewrite the number into the standard form. The comparison and the stored value
  // below both use its output, so they agree on one form.
  switch (read_serial(std::string_view(text).substr(1, kSerialChars), &serial)) {
    case SerialForm::kNormalised:
      KD_dev_log(dev, KD_LOGLEVEL_INFO,
                 "Moneris serial number found: '%s', normalizing to standard format",
                 text.substr(1, kSerialChars).c_str());
      break;
    case SerialForm::kBadFormat:
      KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "invalid serial number format (given: '%s')",
                        serial.c_str());
      return K_STATE_MACHINE_ERROR;
    case SerialForm::kDisconnected:
      KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "Device reports disconnected component(s)");
      return K_STATE_MACHINE_ERROR;
    case SerialForm::kPlain:
      break;
  }
  // With no stored serial there is nothing to compare, and the new one is accepted. A different
  // one puts both numbers in the result and ends the open.
  const std::string known = info(dev, "serialnum");
  if (!known.empty() && known != serial) {
    // The stored serial stays: the swap is reported, the record is not rewritten.
    K_hash_dict_insert(dev->result, "serialnum_previous", known.c_str());
    K_hash_dict_insert(dev->result, "serialnum", serial.c_str());
    KD_tcpx_log_error(dev, KD_RESULT_DEVICE_SWAPPED, "Device swapped!");
    return K_STATE_MACHINE_ERROR;
  }
  set_info(dev, "serialnum", serial);
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "serialnum: '%s'", serial.c_str());
  return K_STATE_MACHINE_NEXT;
}

Status state_request_cless(void* arg, uint64_t*) {
  request(dev_of(arg), "5D", "5");
  return K_STATE_MACHINE_NEXT;
}

Status state_receive_cless(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  Received r;
  if (const Status s = take_answer(dev, "contactless check", &r); s != K_STATE_MACHINE_NEXT) {
    return s;
  }
  if (!is(r, "5D")) {
    KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "response to contactless check was invalid");
    return K_STATE_MACHINE_ERROR;
  }
  KD_tcpx_data_t* d = data(dev);
  // A status other than '0' is taken as a terminal without contactless, not as a failure. Only a
  // wrong id, or a '0' answer of the wrong size, is an error.
  if (r.msg.status != '0') {
    d->has_cless = 0;
  } else if (r.data.size() != 2) {
    KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "couldn't read contactless status byte");
    return K_STATE_MACHINE_ERROR;
  } else {
    // Of the two bytes the second decides: 'C' means contactless is there, any other value that it
    // is not.
    d->has_cless = r.data[1] == 'C' ? 1 : 0;
  }
  const char* shown = d->has_cless ? "true" : "false";
  set_info(dev, "device_has_contactless", shown);
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "device_has_contactless: %s", shown);
  return K_STATE_MACHINE_NEXT;
}

Status state_request_model(void* arg, uint64_t*) {
  request(dev_of(arg), "5D", "3");
  return K_STATE_MACHINE_NEXT;
}

Status state_receive_model(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  Received r;
  if (const Status s = take_answer(dev, "device model request", &r); s != K_STATE_MACHINE_NEXT) {
    return s;
  }
  // The first character is dropped below, and substr(1) throws on an empty string, so an empty
  // answer is refused here. A single character gives an empty model name.
  if (!is(r, "5D") || r.msg.status != '0' || r.data.empty()) {
    KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "device model request failed");
    return K_STATE_MACHINE_ERROR;
  }
  const std::string model = r.text().substr(1);
  set_info(dev, "device_model", model);
  // The manufacturer and application are constants of this driver; only the model comes from the
  // terminal.
  set_info(dev, "device_manuf", "Ingenico");
  set_info(dev, "device_app", "TCPX");
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "device_model: '%s'\ndevice_manuf: Ingenico\ndevice_app: TCPX",
             model.c_str());
  return K_STATE_MACHINE_NEXT;
}

bool emv_active_pre(void* arg, Status*, uint64_t*) {
  // Set by hand, since this flow has started no transaction itself: the cancel that follows is
  // meant for one left by an earlier run.
  set_bool(dev_of(arg), kEmvActive, true);
  return true;
}

Status state_request_versions(void* arg, uint64_t*) {
  return send_emv(dev_of(arg), kScodeVersions, kRcodeNone, {});
}

Status state_receive_versions_ack(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const Status s = receive_ack(dev, "emv version request");
  // The versions come in a separate message after the ack, so the timer starts afresh for it.
  if (s == K_STATE_MACHINE_NEXT) K_event_timer_start(dev->op_timer, kRequestMs);
  return s;
}

Status state_receive_versions(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  constexpr const char* kLabel = "emv version request";
  Received r;
  if (const Status s = receive_emv(dev, kLabel, &r); s != K_STATE_MACHINE_NEXT) return s;
  K_event_timer_stop(dev->op_timer);
  if (r.msg.code != kScodeVersions) {
    KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR,
                      "%s failed, response had wrong service code: %s (0x%02X)", kLabel,
                      scode_text(r.msg.code), r.msg.code);
    return K_STATE_MACHINE_ERROR;
  }
  std::string version;
  if (!read_kernel_version(r.data, &version)) {
    KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "%s failed, response empty or truncated",
                      kLabel);
    return K_STATE_MACHINE_ERROR;
  }
  data(dev)->vega_version = version;
  set_info(dev, "device_kernver", version);
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "device_kernver: EMV DC Kernel %s", version.c_str());
  return K_STATE_MACHINE_NEXT;
}

Status state_request_loadid(void* arg, uint64_t*) {
  request(dev_of(arg), "60", "0");
  return K_STATE_MACHINE_NEXT;
}

Status state_receive_loadid(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  Received r;
  if (const Status s = take_answer(dev, "loadid check", &r); s != K_STATE_MACHINE_NEXT) return s;
  if (!is(r, "60")) {
    KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "loadid check response was invalid");
    return K_STATE_MACHINE_ERROR;
  }
  std::string loadid;
  // Only '0' and '2' answers are read as records. Any other status means no load id, which is
  // stored as an empty string and lets the open continue.
  if (r.msg.status == '0' || r.msg.status == '2') {
    if (r.data.size() < kLoadidRecordMin) {
      KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR,
                        "loadid check response didn't have correct amount of data in it");
      return K_STATE_MACHINE_ERROR;
    }
    loadid = read_loadid(r.text());
  }
  set_info(dev, "loadid", loadid);
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "Retreived loadid from device: %s", loadid.c_str());
  return K_STATE_MACHINE_DONE;
}

// The row takes a function without arguments, so this wrapper fixes the cancel's parameter.
K_state_machine_t* emv_cancel() { return KD_tcpx_flow_emv_cancel(false); }

// The VEGA steps of the open, which are the whole reopen.
const StateRow kVegaRows[] = {
    {12, "Opening session", nullptr, KD_tcpx_flow_session_open},
    {13, "Cancelling any hanging EMV transactions and closing session", nullptr, emv_cancel,
     emv_active_pre},
    {14, "Reopening session", nullptr, KD_tcpx_flow_session_open},
    {15, "Requesting version numbers", state_request_versions},
    {16, "Receiving ack", state_receive_versions_ack},
    {17, "Receiving version numbers", state_receive_versions},
    {18, "Closing session", nullptr, KD_tcpx_flow_session_close},
};

}  // namespace
}  // namespace kd::tcpx

extern "C" {

using namespace kd::tcpx;

// The numbers run on from 11 into the shared rows, 12 to 18. There the session is opened, closed
// by the cancel in 13 and opened again in 14 for the version request; row 18 leaves it closed.
KD_INTERNAL K_state_machine_t* KD_tcpx_flow_open(void) noexcept {
  std::vector<StateRow> rows = {
      {1, "Clearing any old leftover reads", state_flush},
      {2, "Close any hanging input or MSR commands", nullptr, KD_tcpx_flow_cancel_input_noerr},
      {3, "Requesting key management mode", state_request_key_type},
      {4, "Receiving key management mode", state_receive_key_type},
      {5, "Requesting serial number", state_request_serial},
      {6, "Receiving serial number", state_receive_serial},
      {7, "Checking for contactless support", state_request_cless},
      {8, "Receiving contactless support status", state_receive_cless},
      {9, "Retrieving loadid from device (if any)", nullptr, KD_tcpx_flow_get_loadid},
      {10, "Requesting device model", state_request_model},
      {11, "Receiving device model", state_receive_model}};
  rows.insert(rows.end(), std::begin(kVegaRows), std::end(kVegaRows));
  return kd::build("open", 0, rows);
}

// Begins at row 12: the serial, model, key type and load id found by the full open are not asked
// for again.
KD_INTERNAL K_state_machine_t* KD_tcpx_flow_open_reboot(void) noexcept {
  return kd::build("open - reboot", 0, kVegaRows);
}

// A machine of its own, which the open runs as row 9. It stores the load id in the info under the
// same name the save uses, so the latest of the two is what the info holds.
KD_INTERNAL K_state_machine_t* KD_tcpx_flow_get_loadid(void) noexcept {
  return build("get loadid",
               {{1, "Requesting saved loadid from device data", state_request_loadid},
                {2, "Receiving saved loadid from device data", state_receive_loadid}});
}

}  // extern "C"
