// The flows that bring the PIN pad into use and keep it in a known state: open, device
// information, reopen after a reboot, reset, clear screen, display text, reboot, card removal,
// date and time, load id.

#include <string>

#include "core/ops/op.h"
#include "drivers/xpi/driver.h"
#include "drivers/xpi/flows.h"
#include "drivers/xpi/message_io.h"
#include "drivers/xpi/messages.h"
#include "kbase/hash_dict.h"
#include "kbase/store.h"
#include "kdevices/kd_log.h"
#include "kdevices/kd_messaging.h"
#include "kdevices/kd_msg.h"

namespace kd::xpi {
namespace {

constexpr int64_t kRequestMs = 5000;
constexpr int64_t kInfoMs = 3000;
// Used for the S01 probe after a reboot, which waits one second where the ordinary S01 request
// waits five.
constexpr int64_t kReopenMs = 1000;
constexpr int64_t kLongMs = 150000;  // what waits for the customer
constexpr uint64_t kRebootDelayMs = 2000;
// Counted in bytes of the cleaned text, since it is applied with substr.
constexpr size_t kIdlePromptChars = 16;
// Longest key id that is stored; one of 64 characters or more is logged and left out.
constexpr size_t kKeyIdMax = 63;

// Creates the dictionary on first use, so callers need not check for it. The value goes in as a C
// string, so anything after an embedded null byte would be lost.
void info_set(KD_dev_t* dev, const char* key, const std::string& value) {
  if (dev->info == nullptr) dev->info = K_hash_dict_create(16, 0);
  K_hash_dict_insert(dev->info, key, value.c_str());
}

// Returns null when no information has been gathered yet as well as when the dictionary lookup
// gives nothing; callers must handle both.
const char* info_get(KD_dev_t* dev, const char* key) {
  return dev->info != nullptr ? K_hash_dict_get(dev->info, key) : nullptr;
}

Status take(KD_dev_t* dev, const char* command, std::string* text) {
  return take_answer(dev, command, text);
}

// Adds the message and reports NEXT, so a request state can end by returning this call; the answer
// is dealt with by the step that follows.
Status send(KD_dev_t* dev, const char* command, std::string_view data, int64_t ms) {
  add_message(dev, command, data, false, ms);
  return K_STATE_MACHINE_NEXT;
}

// ---- Device open ----

Status state_request_cancel(void* arg, uint64_t*) {
  return send(dev_of(arg), "S00", "200", kRequestMs);
}

// The text is cleaned before it is cut, so the limit applies to what is really sent. A welcome
// text of "Welcome to our store" that cleaning leaves alone goes out as "Welcome to our s".
Status state_request_idle_prompt(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const char* welcome = KD_msg_to_string_dev(dev, KD_MSG_WELCOME);
  const std::string text =
      clean_text(welcome != nullptr ? welcome : "").substr(0, kIdlePromptChars);
  return send(dev, "Z8", text, kRequestMs);
}

// Any status but 0 stops the open flow; status 1 differs from the rest just in the message
// reported.
Status state_receive_idle_prompt(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  std::string text;
  const Status s = take(dev, "Z8", &text);
  if (s != K_STATE_MACHINE_NEXT) return s;
  const int64_t status = read_status(text);
  if (status == 0) return K_STATE_MACHINE_NEXT;
  if (status == 1) {
    KD_dev_xpi_set_result(dev, KD_RESULT_DEVICE_ERROR, "Set idle prompt failure");
  } else {
    KD_dev_xpi_set_result(dev, KD_RESULT_DEVICE_ERROR, "Unknown response code (%lld)",
                          static_cast<long long>(status));
  }
  return K_STATE_MACHINE_ERROR;
}

// Shared by the open and reset flows, both of which follow it with a wait for the ACK.
Status state_request_idle(void* arg, uint64_t*) { return send(dev_of(arg), "S01", "", kRequestMs); }

// ---- Device infomation ----

Status state_request_info(void* arg, uint64_t*) {
  return send(dev_of(arg), "S95", std::string(1, kFs) + "10", kInfoMs);
}

// Fields that could be read are stored before the overall result is checked, so dev->info can be
// updated even when the step ends in an error.
Status state_receive_info(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  std::string text;
  const Status s = take(dev, "S95", &text);
  if (s != K_STATE_MACHINE_NEXT) return s;
  // The serial number kept from an earlier read is handed to the parser for comparison; on a first
  // read there is none and an empty string stands in.
  const char* known = info_get(dev, "serialnum");
  const DeviceInfo info = read_device_info(text, known != nullptr ? known : "");
  KD_xpi_data_t* d = data(dev);
  if (info.fields) {
    info_set(dev, "device_manuf", "Verifone");
    info_set(dev, "device_app", "XPI");
  }
  if (info.model) {
    info_set(dev, "device_model", *info.model);
    d->model = info.model_code;
  }
  if (info.appver) info_set(dev, "device_appver", *info.appver);
  // Zero means that no version was read, and the value already held is then kept.
  if (info.app_version != 0) d->app_version = info.app_version;
  if (info.kernver) info_set(dev, "device_kernver", *info.kernver);
  // For a swapped device both serials go to the operation's result, while dev->info keeps the old
  // one. The next read is therefore still compared with the old serial instead of quietly
  // accepting the new device.
  if (info.result == KD_RESULT_DEVICE_SWAPPED) {
    K_hash_dict_insert(dev->result, "serialnum_previous", info.serial_previous.c_str());
    K_hash_dict_insert(dev->result, "serialnum", info.serial->c_str());
  } else if (info.serial) {
    info_set(dev, "serialnum", *info.serial);
  }
  if (info.result != KD_RESULT_SUCCESS) {
    KD_dev_xpi_set_result(dev, info.result, "%s", info.error.c_str());
    return K_STATE_MACHINE_ERROR;
  }
  return K_STATE_MACHINE_NEXT;
}

Status state_request_encryption(void* arg, uint64_t*) {
  return send(dev_of(arg), "E00", "", kInfoMs);
}

// The request goes out as E00 but the answer is awaited as E01, unlike the other exchanges here,
// where both carry the same name.
Status state_receive_encryption(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  std::string text;
  const Status s = take(dev, "E01", &text);
  if (s != K_STATE_MACHINE_NEXT) return s;
  std::string three;
  const Encryption e = read_encryption(text, &three);
  // Stored before the switch, so the value is recorded even when the type turns out to be
  // unsupported and the step fails.
  data(dev)->encryption = static_cast<uint32_t>(e);
  switch (e) {
    case Encryption::kNone:
      KD_dev_log(dev, KD_LOGLEVEL_INFO, "Encryption type: None");
      info_set(dev, "device_encryption", "None");
      return K_STATE_MACHINE_NEXT;
    case Encryption::kTra:
      KD_dev_log(dev, KD_LOGLEVEL_INFO, "Encryption type: TRA");
      info_set(dev, "device_encryption", "TRA");
      return K_STATE_MACHINE_NEXT;
    // Leaves the switch for the failure path below; the two supported types have already returned.
    case Encryption::kUnknown:
      break;
  }
  // The characters come from the device, so they are cleaned before they reach the log, the
  // information dictionary and the error text.
  const std::string shown = clean_text(three);
  KD_dev_log(dev, KD_LOGLEVEL_WARN, "Encryption type: %s UNSUPPORTED", shown.c_str());
  info_set(dev, "device_encryption", shown);
  KD_dev_xpi_set_result(dev, KD_RESULT_DEVICE_UNSUPPORTED, "Encryption type: %s UNSUPPORTED",
                        shown.c_str());
  return K_STATE_MACHINE_ERROR;
}

// The key id is requested for TRA encryption alone. For any other type the flow jumps to step 7,
// because step 6 would otherwise wait for an E14 answer that was never asked for.
Status state_request_keyid(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  if (encryption(dev) != Encryption::kTra) {
    *next = 7;
    return K_STATE_MACHINE_NEXT;
  }
  return send(dev, "E14", "", kInfoMs);
}

// A missing key id is mostly tolerated: status 1 is the one status that fails the step, while an
// unknown status or a key id of unusable length is logged and the flow continues without
// device_encryption_keyid.
Status state_receive_keyid(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  std::string text;
  const Status s = take(dev, "E14", &text);
  if (s != K_STATE_MACHINE_NEXT) return s;
  const int64_t status = read_status(text);
  if (status == 0) {
    // The key id starts at the third character, so an answer of "00ABC123" gives "ABC123".
    const std::string keyid = text.substr(2);
    if (keyid.empty() || keyid.size() > kKeyIdMax) {
      KD_dev_log(dev, KD_LOGLEVEL_WARN, "Failed to read keyid");
    } else {
      info_set(dev, "device_encryption_keyid", keyid);
    }
    return K_STATE_MACHINE_NEXT;
  }
  if (status == 1) {
    KD_dev_xpi_set_result(dev, KD_RESULT_DEVICE_ERROR, "Could not pull key id");
    return K_STATE_MACHINE_ERROR;
  }
  KD_dev_log(dev, KD_LOGLEVEL_WARN, "Unknown response code pulling E14 key id: %lld",
             static_cast<long long>(status));
  return K_STATE_MACHINE_NEXT;
}

// Does no work of its own; it gives state_request_keyid a step to jump to when there is no key id
// to read.
Status state_info_done(void*, uint64_t*) { return K_STATE_MACHINE_DONE; }

// ---- Short flows ----

Status state_request_status(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // Clearing has to come before the send. In the opposite order the message just added could be
  // dropped along with the old ones.
  KD_messaging_clear_pending_messages(dev);
  return send(dev, "S01", "", kReopenMs);
}

// Drops whatever is still pending, so the reset does not queue behind messages of an operation
// that has been given up.
Status state_request_reset(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  KD_messaging_clear_pending_messages(dev);
  return send(dev, "S00", "211", kRequestMs);
}

Status state_request_clear(void* arg, uint64_t*) {
  return send(dev_of(arg), "S00", "2", kRequestMs);
}

// Takes its text from kPrompt, which the caller or a pre function must have set. With no prompt an
// empty text is displayed.
Status state_request_display(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const char* prompt = get_str(dev, kPrompt);
  const std::string data = display_data(prompt != nullptr ? prompt : "");
  // The prompt is used once. It is removed after display_data has built its own string, since the
  // pointer read above belongs to the store, and it must not linger for a later flow to pick up.
  remove(dev, kPrompt);
  return send(dev, "S14", data, kLongMs);
}

// Prepares the text for the display sub-flow in the same way as the wait message of the load flow.
bool reboot_message_pre(void* arg, Status*, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const char* text = KD_msg_to_string_dev(dev, KD_MSG_REBOOTING);
  set_str(dev, kPrompt, clean_text(text != nullptr ? text : "").c_str());
  return true;
}

// Returns WAIT for as long as KD_op_delay reports true, which puts two seconds between the
// rebooting message and the M42 request.
Status state_reboot_delay(void* arg, uint64_t*) {
  return KD_op_delay(dev_of(arg), kRebootDelayMs) ? K_STATE_MACHINE_WAIT : K_STATE_MACHINE_NEXT;
}

Status state_request_reboot(void* arg, uint64_t*) {
  return send(dev_of(arg), "M42", "1", kRequestMs);
}

// Uses the long limit of 150 seconds, because the answer depends on the customer taking the card
// out.
Status state_request_remove_card(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  KD_messaging_clear_pending_messages(dev);
  return send(dev, "I02", "", kLongMs);
}

// The text of the answer is not examined: receiving I02 is enough to finish, and a failure from
// take is passed on as it is.
Status state_receive_remove_card(void* arg, uint64_t*) {
  std::string text;
  const Status s = take(dev_of(arg), "I02", &text);
  return s == K_STATE_MACHINE_NEXT ? K_STATE_MACHINE_DONE : s;
}

// The time comes from kTime in the operation's state, with 0 as the starting value should the key
// be absent. An empty string from datetime_data marks a time that cannot be sent, and the step
// then fails before anything goes to the device.
Status state_request_datetime(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  int64_t t = 0;
  K_store_get_int(dev->state, kTime, &t);
  const std::string text = datetime_data(t);
  if (text.empty()) {
    KD_dev_xpi_set_result(dev, KD_RESULT_INVALIDUSE, "Timestamp is invalid");
    return K_STATE_MACHINE_ERROR;
  }
  return send(dev, "M43", text, kRequestMs);
}

// Statuses 1 to 3 fail with their own messages, but an unknown status is just logged and counts as
// done. That is more lenient than setting the load id, where an unknown status is an error.
Status state_receive_datetime(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  std::string text;
  const Status s = take(dev, "M43", &text);
  if (s != K_STATE_MACHINE_NEXT) return s;
  const int64_t status = read_status(text);
  switch (status) {
    case 0:
      return K_STATE_MACHINE_DONE;
    case 1:
      KD_dev_xpi_set_result(dev, KD_RESULT_DEVICE_ERROR, "Error in command");
      return K_STATE_MACHINE_ERROR;
    case 2:
      KD_dev_xpi_set_result(dev, KD_RESULT_DEVICE_ERROR, "Invalid Date");
      return K_STATE_MACHINE_ERROR;
    case 3:
      KD_dev_xpi_set_result(dev, KD_RESULT_DEVICE_ERROR, "Invalid Time");
      return K_STATE_MACHINE_ERROR;
    default:
      KD_dev_log(dev, KD_LOGLEVEL_WARN, "Unknown response code: %lld",
                 static_cast<long long>(status));
      return K_STATE_MACHINE_DONE;
  }
}

Status state_request_loadid(void* arg, uint64_t*) {
  return send(dev_of(arg), "M40", std::string(1, kFs) + "MLOADID", kRequestMs);
}

// The value is placed in the operation's result, not in dev->info, so it belongs to the caller of
// this operation.
Status state_receive_loadid(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  std::string text;
  const Status s = take(dev, "M40", &text);
  if (s != K_STATE_MACHINE_NEXT) return s;
  K_hash_dict_insert(dev->result, "loadid", read_loadid(text).c_str());
  return K_STATE_MACHINE_DONE;
}

}  // namespace
}  // namespace kd::xpi

extern "C" {

using namespace kd::xpi;

// Outstanding actions are cancelled before anything else is sent. The S00 and S01 requests are
// followed by a plain ACK wait, whereas Z8 has an answer with a status to check. Device
// information comes last, as a sub-flow, so its errors, such as a swapped device, surface after
// the idle prompt is set.
KD_INTERNAL K_state_machine_t* KD_dev_xpi_flow_open(void) noexcept {
  return build("Device open",
               {{1, "Canceling outstanding actions", state_request_cancel},
                {2, "Waiting for ACK", state_wait_ack},
                {3, "Setting idle prompt", state_request_idle_prompt},
                {4, "Processing idle prompt response", state_receive_idle_prompt},
                {5, "Showing idle", state_request_idle},
                {6, "Waiting for ACK", state_wait_ack},
                {7, "Getting device information", nullptr, KD_dev_xpi_flow_deviceinfo}});
}

// state_request_keyid jumps to step 7 by number, so inserting or renumbering steps means updating
// it as well. The encryption type must be parsed before step 5, which decides from it whether to
// ask for a key id.
KD_INTERNAL K_state_machine_t* KD_dev_xpi_flow_deviceinfo(void) noexcept {
  return build("Device infomation",
               {{1, "Requesting device information", state_request_info},
                {2, "Parsing device information", state_receive_info},
                {3, "Requesting device encryption type", state_request_encryption},
                {4, "Parsing device encryption type response", state_receive_encryption},
                {5, "Requesting device encryption keyid", state_request_keyid},
                {6, "Parsing device encryption keyid", state_receive_keyid},
                {7, "Finishing device information request", state_info_done}});
}

// Much shorter than the full open: it checks that the device acknowledges a status request, and
// does not set the idle prompt or read the device information again.
KD_INTERNAL K_state_machine_t* KD_dev_xpi_flow_open_reboot(void) noexcept {
  return build("Device open - reboot", {{1, "Sending status request", state_request_status},
                                        {2, "Waiting for ACK", state_wait_ack}});
}

// Sends S00 and then S01, waiting for the ACK after each. The load flow uses this as its final
// step.
KD_INTERNAL K_state_machine_t* KD_dev_xpi_flow_reset(void) noexcept {
  return build("Reset", {{1, "Sending reset", state_request_reset},
                         {2, "Processing reset response", state_wait_ack},
                         {3, "Sending query", state_request_idle},
                         {4, "Processing query response", state_wait_ack}});
}

KD_INTERNAL K_state_machine_t* KD_dev_xpi_flow_clear_screen(void) noexcept {
  return build("Clear screen", {{1, "Clearing screen", state_request_clear},
                                {2, "Waiting for ACK", state_wait_ack}});
}

// The caller supplies the text under kPrompt; the load and reboot flows do so through their pre
// functions. Since the text is consumed, it has to be set again for every run.
KD_INTERNAL K_state_machine_t* KD_dev_xpi_flow_display_string(void) noexcept {
  return build("Display string", {{1, "Sending request", state_request_display},
                                  {2, "Waiting for ACK", state_wait_ack}});
}

// The message is shown and given its delay first, because the display cannot be relied on once M42
// has been acknowledged.
KD_INTERNAL K_state_machine_t* KD_dev_xpi_flow_reboot(void) noexcept {
  return build("Reboot",
               {{1, "Display message", nullptr, KD_dev_xpi_flow_display_string, reboot_message_pre},
                {2, "Delay", state_reboot_delay},
                {3, "Sending reboot", state_request_reboot},
                {4, "Waiting for ACK", state_wait_ack}});
}

// Waits for the I02 answer itself rather than for an ACK, so the flow finishes when the device
// reports back.
KD_INTERNAL K_state_machine_t* KD_dev_xpi_flow_remove_card(void) noexcept {
  return build("Remove card", {{1, "Sending remove card request", state_request_remove_card},
                               {2, "Processing remove card response", state_receive_remove_card}});
}

// Needs kTime in the operation's state before it starts.
KD_INTERNAL K_state_machine_t* KD_dev_xpi_flow_set_datetime(void) noexcept {
  return build("Set date/time", {{1, "Sending request", state_request_datetime},
                                 {2, "Processing response", state_receive_datetime}});
}

KD_INTERNAL K_state_machine_t* KD_dev_xpi_flow_get_loadid(void) noexcept {
  return build("Get load id", {{1, "Sending request", state_request_loadid},
                               {2, "Processing response", state_receive_loadid}});
}

}  // extern "C"
