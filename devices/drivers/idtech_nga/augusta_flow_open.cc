// The Augusta's open flows, MSR configuration, reboot, clock and LED flows.

#include <ctime>
#include <string>

#include "drivers/idtech_nga/augusta_driver.h"
#include "drivers/idtech_nga/augusta_messages.h"
#include "drivers/idtech_nga/emv_config.h"
#include "drivers/idtech_nga/replies.h"
#include "kbase/hash_dict.h"
#include "kdevices/kd_log.h"

namespace kd::idtech {
namespace {

// Builds the flows that bring the reader into a known state at open, along with those for MSR
// setup, reboot, clock and LEDs. Most are pairs of a send state and a receive state, where the
// receive state passes its own id so that a reply asking to wait runs it again. Open first ends a
// leftover EMV transaction, then reads versions, serial number, model and load id into the
// device's info, and last turns quick chip off. A short open after a reboot reuses some of the
// same states. The LED flows that pause share the poll timer, started at the send and awaited
// after the ack.
constexpr int64_t kLedPauseMs = 50;

// An ACK-only reply under `Op`, the state's own id `Own`.
template <const char* Op, uint64_t Own>
K_state_machine_status_t ack_of(void* arg, uint64_t* next) {
  return augusta_receive_empty(dev_of(arg), next, Op, Own);
}

// A text reply; an empty one is reported as "<failure>: empty response" and the flow goes on.
K_state_machine_status_t text_reply(KD_dev_t* dev, uint64_t* next, const char* op, uint64_t own, std::string* text) {
  const K_state_machine_status_t s = augusta_receive_text(dev, next, op, own, text);
  // A reply that asks to wait also leaves the text empty, but sets `*next` to the state's own id;
  // testing for 0 keeps it from being reported as a failure.
  if (s == K_STATE_MACHINE_NEXT && *next == 0 && text->empty()) {
    KD_idtech_log_error(dev, KD_RESULT_DEVICE_ERROR, "%s failed: empty response", op);
  }
  return s;
}

// True when the reply is final and accepted. WAIT, ERROR and a rerun of the same state all give
// false, and callers then return the status unchanged.
bool has_next(K_state_machine_status_t s, const uint64_t* next, uint64_t own) { return s == K_STATE_MACHINE_NEXT && *next != own; }

// ---- open ----

K_state_machine_status_t state_start(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  set_info(dev, "device_manuf", "ID TECH");
  set_info(dev, "device_app", "NGA - Low Level");
  return K_STATE_MACHINE_NEXT;
}

// The serial number request serves as a probe here: state 3 looks at whether it is accepted or
// refused and ignores the text. State 7 asks again for the value itself.
K_state_machine_status_t state_start_in_emv_check(void* arg, uint64_t*) {
  augusta_send(dev_of(arg), augusta_cmd::kSerialNumber);
  return K_STATE_MACHINE_NEXT;
}

K_state_machine_status_t state_end_in_emv_check(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  uint16_t code = 0;
  // 0x6A01 is listed as accepted so that the NAK which marks a running transaction leads to the
  // cancel flow and not to an error. Other NAKs end the open.
  const K_state_machine_status_t s = augusta_receive_empty(dev, next, "check if in EMV", 3, {0x6A01}, &code);
  if (!has_next(s, next, 3)) return s;
  // For a plain ACK the code is 0 and the flow jumps to state 5, past the cancel. For 0x6A01 the
  // key is set first and state 4 runs the cancel sub-flow.
  if (code == 0x6A01) {
    set_bool(dev, kEmvInProgress, true);
    KD_dev_log(dev, KD_LOGLEVEL_WARN,
               "Orphaned EMV transaction detected, resetting device to proper state");
    *next = 4;
  } else {
    *next = 5;
  }
  return K_STATE_MACHINE_NEXT;
}

K_state_machine_status_t state_receive_firmware_version(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  std::string text;
  const K_state_machine_status_t s = text_reply(dev, next, "get firmware version", 6, &text);
  // An empty reply was already reported by text_reply; the stored version and model then stay as
  // they were and the open goes on.
  if (!has_next(s, next, 6) || text.empty()) return s;
  std::string_view version;
  const AugustaModel model = augusta_model_of(text, &version);
  AugustaData* d = augusta(dev);
  // An unknown model is reported but does not stop the open: the record keeps its earlier model
  // and chip_only, and the version keys are still written below.
  if (model == AugustaModel::kUnknown) {
    KD_idtech_log_error(dev, KD_RESULT_DEVICE_ERROR, "Could not determine device model: %s",
                        text.c_str());
  } else {
    d->model = model;
    d->chip_only = augusta_model_row(model)->chip_only;
  }
  // The version is a view, which need not end in a null byte, so it is copied before c_str is
  // used.
  const std::string v(version);
  set_info(dev, "device_fwver", v.c_str());
  set_info(dev, "device_appver", v.c_str());
  return s;
}

K_state_machine_status_t state_receive_serial_number(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  std::string text;
  const K_state_machine_status_t s = text_reply(dev, next, "get serial number", 8, &text);
  if (!has_next(s, next, 8) || text.empty()) return s;
  const std::string stored = get_info(dev, "serialnum");
  // The first serial number seen is stored, and the same one again changes nothing. With "A1"
  // stored and "B2" read, the result gets serialnum_previous "A1" and serialnum "B2", while the
  // stored value stays "A1".
  if (stored.empty() || stored == text) {
    set_info(dev, "serialnum", text.c_str());
  } else {
    K_hash_dict_insert(dev->result, "serialnum_previous", stored.c_str());
    K_hash_dict_insert(dev->result, "serialnum", text.c_str());
    // Reported without changing the status, so the open continues with the other device.
    KD_idtech_log_error(dev, KD_RESULT_DEVICE_SWAPPED, "Device swapped!");
  }
  return s;
}

K_state_machine_status_t state_receive_model_number(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  std::string text;
  const K_state_machine_status_t s = text_reply(dev, next, "get model number", 10, &text);
  if (has_next(s, next, 10) && !text.empty()) set_info(dev, "device_model", text.c_str());
  return s;
}

K_state_machine_status_t state_receive_kernel_version(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  std::string text;
  const K_state_machine_status_t s = text_reply(dev, next, "get kernel version", 12, &text);
  if (!has_next(s, next, 12) || text.empty()) return s;
  // The version starts right behind the five characters of the marker: in "X L2 V1.10" the marker
  // is at 1, so the text from 6 on, "1.10", is stored. Without the marker the stored kernel
  // version is left alone.
  if (const size_t at = text.find(" L2 V"); at != std::string::npos) {
    set_info(dev, "device_kernver", text.substr(at + 5).c_str());
  }
  return s;
}

// Handles the frame itself instead of through augusta_receive_text, because the load id is read
// from the terminal tags with the parser. The parser belongs to this state and is destroyed on
// both ways out once a message was read.
K_state_machine_status_t state_receive_loadid(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  K_parser_t* p = KD_idtech_read_message(dev);
  if (p == nullptr) return K_STATE_MACHINE_WAIT;
  uint16_t code = 0;
  const uint16_t accepted[] = {0xF201};
  K_state_machine_status_t s = KD_nga_handle_acknak_byte_ext(p, dev, "response to loadid request", messenger(dev),
                                           accepted, 1, nullptr, 0, &code);
  // The reader asked for more time. The state runs again for the next frame, and resending and the
  // op timer are not stopped here, since the real answer is still due.
  if (s == K_STATE_MACHINE_WAIT) {
    K_parser_destroy(p);
    *next = 14;
    return K_STATE_MACHINE_NEXT;
  }
  // An accepted NAK with this code means that the reader holds no terminal data; an empty load id
  // records that, and the open goes on.
  if (s == K_STATE_MACHINE_NEXT && code == 0xF201) {
    KD_dev_log(dev, KD_LOGLEVEL_INFO, "Saving loadid from device: <no terminal data loaded>");
    set_info(dev, "loadid", "");
  } else if (s == K_STATE_MACHINE_NEXT) {
    std::string id;
    // Two positions come before the tags and must be passed first. A reply too short for them, or
    // tags that give no load id, ends the flow and leaves the stored id unchanged.
    if (!K_parser_skip(p, 2)) {
      KD_idtech_log_error(dev, KD_RESULT_DEVICE_ERROR,
                          "response to request for terminal data incorrectly formatted");
      s = K_STATE_MACHINE_ERROR;
    } else if (!KD_idtech_get_loadid_from_terminal_tags(dev, p, &id)) {
      s = K_STATE_MACHINE_ERROR;
    } else {
      KD_dev_log(dev, KD_LOGLEVEL_INFO, "Saving loadid from device: %s", id.c_str());
      set_info(dev, "loadid", id.c_str());
    }
  }
  K_parser_destroy(p);
  // Reached for success and failure alike, so no resend or op timer outlives the exchange.
  augusta_stop(dev);
  return s;
}

constexpr char kOpDisableQc[] = "disable quick chip response";
constexpr char kOpExpdate[] = "config expdate display response";
constexpr char kOpFirst6[] = "config display first 6 response";
constexpr char kOpWarmReset[] = "warm reset";
constexpr char kOpDatetime[] = "receive set date/time ack";

// ---- clock ----

K_state_machine_status_t state_set_datetime(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  std::string hex;
  std::string shown;
  int year = 0;
  // The year tells the two failures apart: still 0 means that the timestamp could not be converted
  // at all, any other value is a year outside the accepted range. Nothing is sent in either case.
  if (!augusta_clock_request(get_int(dev, kDatetime), &hex, &shown, &year)) {
    if (year == 0) {
      KD_idtech_log_error(dev, KD_RESULT_INVALIDUSE, "timestamp is invalid!");
    } else {
      KD_idtech_log_error(dev, KD_RESULT_INVALIDUSE, "timestamp year is out of range: %llu",
                          static_cast<unsigned long long>(year));
    }
    return K_STATE_MACHINE_ERROR;
  }
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "Resetting device time to: %s", shown.c_str());
  augusta_send(dev, hex);
  return K_STATE_MACHINE_NEXT;
}

K_state_machine_status_t state_reboot(void* arg, uint64_t*) {
  // Slower than the usual request: the 3 resends at 750 ms steps end at 2250 ms, which leaves 750
  // ms for a last reply before the op timer's 3000 ms.
  augusta_send(dev_of(arg), augusta_cmd::kWarmReset, 3, 750, 3000);
  return K_STATE_MACHINE_NEXT;
}

// ---- LEDs ----

K_state_machine_status_t led_wait(void* arg, uint64_t*) { return poll_timer_running(dev_of(arg)) ? K_STATE_MACHINE_WAIT : K_STATE_MACHINE_NEXT; }

K_state_machine_status_t state_led_off_pause(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // The timer starts before the send, so the pause includes the time the ack takes: with the
  // default 50 ms and an ack after 20 ms, led_wait holds the flow for about 30 ms more. A caller
  // can park another length under the key.
  start_poll_timer(dev, static_cast<int64_t>(get_uint(dev, kLedOffDelayMs, 50)));
  augusta_send(dev, augusta_cmd::kIccLedOff);
  return K_STATE_MACHINE_NEXT;
}

// Sends an LED request and starts the fixed pause that led_wait waits out in state 12. The ack in
// between stops the op timer but not the poll timer, so the pause goes on running.
template <const char* Hex>
K_state_machine_status_t led_send(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  start_poll_timer(dev, kLedPauseMs);
  augusta_send(dev, Hex);
  return K_STATE_MACHINE_NEXT;
}

constexpr char kOpLedOff[] = "receive icc led off ack";
constexpr char kOpLedBlink[] = "receive icc led blink ack";
constexpr char kOpLedOn[] = "receive icc led on ack";
constexpr char kOpMsrTake[] = "receive take control of MSR LED ack";
constexpr char kOpMsrRelease[] = "receive release control of MSR LED ack";

K_state_machine_t* cancel_sub() { return KD_augusta_flow_emv_cancel(); }
K_state_machine_t* config_msr_sub() { return KD_augusta_flow_config_msr(); }

}  // namespace

// The ids are jump targets and the rows give the order, so 15 runs between 12 and 13. The MSR
// row's pre limits it to the Augusta and Augusta S; keep it behind state 6, which finds the model.
// States 3 and 14 name their targets by number, so renumbering rows means changing them too.
K_state_machine_t* KD_augusta_flow_open() noexcept {
  using namespace augusta_cmd;
  return augusta_build(
      "open",
      {{1, "Start process", state_start},
       {2, "Checking to see if we're still in EMV txn mode", state_start_in_emv_check},
       {3, "Receiving results of EMV txn mode check", state_end_in_emv_check},
       {4, "Cancelling EMV txn mode", nullptr, cancel_sub},
       {5, "Request firmware version", augusta_send_state<kFirmwareVersion>},
       {6, "Receive firmware version", state_receive_firmware_version},
       {7, "Request serial number", augusta_send_state<kSerialNumber>},
       {8, "Receive serial number", state_receive_serial_number},
       {9, "Request model number", augusta_send_state<kModelNumber>},
       {10, "Receive model number", state_receive_model_number},
       {11, "Request kernel version", augusta_send_state<kKernelVersion>},
       {12, "Receive kernel version", state_receive_kernel_version},
       {15, "Configuring MSR", nullptr, config_msr_sub, KD_augusta_run_augusta_pre},
       {13, "Request loadid from device", augusta_send_state<kReadTerminalData>},
       {14, "Receive loadid from device", state_receive_loadid},
       {16, "Request disable quick chip mode", augusta_send_state<kDisableQuickChip>},
       {17, "Receive disable quick chip mode", ack_of<kOpDisableQc, 17>}});
}

// Refreshes what a reboot can change: firmware, kernel and load id. The ids match those of the
// full open because the shared receive states pass 6, 12 and 14 as their own.
K_state_machine_t* KD_augusta_flow_open_reboot() noexcept {
  using namespace augusta_cmd;
  return augusta_build("open after reboot",
                       {{5, "Request firmware version", augusta_send_state<kFirmwareVersion>},
                        {6, "Receive firmware version", state_receive_firmware_version},
                        {11, "Request kernel version", augusta_send_state<kKernelVersion>},
                        {12, "Receive kernel version", state_receive_kernel_version},
                        {13, "Request loadid from device", augusta_send_state<kReadTerminalData>},
                        {14, "Receive loadid from device", state_receive_loadid}});
}

// Each setting is acknowledged before the next is sent. No NAK is accepted, so a refusal of the
// first leaves the second unsent and ends the calling flow's step with an error.
K_state_machine_t* KD_augusta_flow_config_msr() noexcept {
  using namespace augusta_cmd;
  return augusta_build(
      "config msr",
      {{1, "Request that expdate not be masked", augusta_send_state<kExpdateUnmasked>},
       {2, "Receiving ack for expdate display", ack_of<kOpExpdate, 2>},
       {3, "Requesting that first 6 PAN digits be unmasked", augusta_send_state<kFirst6Unmasked>},
       {4, "Receiving ack for first 6 PAN digits display", ack_of<kOpFirst6, 4>}});
}

K_state_machine_t* KD_augusta_flow_reboot() noexcept {
  return augusta_build("reboot", {{1, "Requesting device reboot", state_reboot},
                                  {2, "Receiving reboot acknowledgement", ack_of<kOpWarmReset, 2>}});
}

// The caller parks the timestamp under kDatetime before starting this flow; an absent key is read
// as 0.
K_state_machine_t* KD_augusta_flow_set_datetime() noexcept {
  return augusta_build("set date/time", {{1, "Request set date/time", state_set_datetime},
                                         {2, "Receive set date/time ack", ack_of<kOpDatetime, 2>}});
}

// With `pause` the flow starts at state 1 and ends by waiting for the poll timer. Without it,
// state 2 sends the same request and the flow ends at the ack, leaving the poll timer untouched.
K_state_machine_t* KD_augusta_flow_icc_led_off(bool pause) noexcept {
  if (pause) {
    return augusta_build("ICC bezel LED: OFF",
                         {{1, "Turning off ICC bezel LED", state_led_off_pause},
                          {3, "Receiving ICC bezel off ACK", ack_of<kOpLedOff, 3>},
                          {12, "Waiting to allow time for processing", led_wait}});
  }
  return augusta_build("ICC bezel LED: OFF",
                       {{2, "Turning off ICC bezel LED", augusta_send_state<augusta_cmd::kIccLedOff>},
                        {3, "Receiving ICC bezel off ACK", ack_of<kOpLedOff, 3>}});
}

// Like the LED flows below, this goes through send, ack and pause. The pause keeps the next
// request from following at once, so state 12 belongs last.
K_state_machine_t* KD_augusta_flow_icc_led_blink() noexcept {
  return augusta_build("ICC bezel LED: BLINK",
                       {{4, "Sending ICC bezel LED blink command", led_send<augusta_cmd::kIccLedBlink>},
                        {5, "Receiving ICC bezel LED blink ACK", ack_of<kOpLedBlink, 5>},
                        {12, "Waiting to allow time for processing", led_wait}});
}

// Uses the device's one poll timer, which also paces the card polls, so a caller should not count
// on a poll pace set before this flow.
K_state_machine_t* KD_augusta_flow_icc_led_on() noexcept {
  return augusta_build("ICC bezel LED: ON",
                       {{6, "Sending ICC bezel LED on command", led_send<augusta_cmd::kIccLedOn>},
                        {7, "Receiving ICC bezel LED on ACK", ack_of<kOpLedOn, 7>},
                        {12, "Waiting to allow time for processing", led_wait}});
}

K_state_machine_t* KD_augusta_flow_take_control_msr_led() noexcept {
  return augusta_build("Take control of MSR LED",
                       {{8, "Sending MSR LED get control request", led_send<augusta_cmd::kMsrLedTake>},
                        {9, "Receiving MSR LED get control ack", ack_of<kOpMsrTake, 9>},
                        {12, "Waiting to allow time for processing", led_wait}});
}

// The counterpart of the take flow. It has ids of its own, 10 and 11, and the ack's template
// argument must stay equal to its row's id.
K_state_machine_t* KD_augusta_flow_release_control_msr_led() noexcept {
  return augusta_build(
      "Release control of MSR LED",
      {{10, "Sending MSR LED release control request", led_send<augusta_cmd::kMsrLedRelease>},
       {11, "Receiving MSR LED release control ack", ack_of<kOpMsrRelease, 11>},
       {12, "Waiting to allow time for processing", led_wait}});
}

}  // namespace kd::idtech
