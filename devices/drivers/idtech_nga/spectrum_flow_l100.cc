// The Spectrum Pro's PIN pad flows: passthrough on and off, the four display lines and the
// clear, the beeper, and the key listening with its log dump.

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>

#include "core/ops/op.h"
#include "drivers/idtech_nga/spectrum_driver.h"
#include "drivers/idtech_nga/spectrum_messages.h"
#include "kbase/codec.hpp"
#include "kbase/store.h"
#include "kdevices/kd_log.h"

namespace kd::idtech::sp {
namespace {

// Builds the state machines that work the PIN pad through the reader: display, beeper and function
// key listening. Typically one step sends raw hex and the next takes the answer, and a step sets
// *next to jump to another step's id. The flows named in_passthrough expect passthrough to be on
// already, while the wrapped ones turn it on and attach a cleanup that turns it off. Loop counters
// and the listening flag are kept in the device's store, and the pauses of the beeper and
// listening steps share one delay timer, so those flows must not overlap.
K_event_timer_t* delay_timer(KD_dev_t* dev) {
  SpectrumData* d = sdata(dev);
  return d != nullptr ? d->delay_timer : nullptr;
}

Status wait_delay(void* arg, uint64_t*) {
  return timer_running(delay_timer(dev_of(arg))) ? K_STATE_MACHINE_WAIT : K_STATE_MACHINE_NEXT;
}

// Passthrough on and off.
Status request_enable(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // Without a PIN pad the enable flow ends here, with no request, acknowledgement or delay.
  if (!pinpad_present(dev)) return K_STATE_MACHINE_DONE;
  send_raw(dev, "724620010001", kResends, kResendMs, kStepMs);
  return K_STATE_MACHINE_NEXT;
}
Status request_disable(void* arg, uint64_t*) {
  send_raw(dev_of(arg), "724620010000", kResends, kResendMs, kStepMs);
  return K_STATE_MACHINE_NEXT;
}
Status receive_passthrough(KD_dev_t* dev, const char* op, uint64_t own_id, uint64_t* next) {
  K_parser_t* r = nullptr;
  const int s = take_reply(dev, op, {}, own_id, next, &r, nullptr);
  if (s != kTaken) return static_cast<Status>(s);
  // The answer begins with the request's first byte with its hex digits swapped, 72 to 27, then
  // the same 46 20. The length is tested first so that memcmp does not read past a short reply.
  static const uint8_t kHeader[] = {0x27, 0x46, 0x20};
  if (K_parser_remaining(r) < 3 || std::memcmp(K_parser_current(r), kHeader, 3) != 0) {
    KD_idtech_log_error(dev, KD_RESULT_DEVICE_ERROR,
                        "%s failed: unexpected/malformed message header", op);
  }
  K_parser_destroy(r);
  return K_STATE_MACHINE_NEXT;
}
Status receive_enable(void* arg, uint64_t* next) {
  return receive_passthrough(dev_of(arg), "enable_passthrough", 2, next);
}
Status receive_disable(void* arg, uint64_t* next) {
  return receive_passthrough(dev_of(arg), "disable_passthrough", 4, next);
}
Status processing_delay(void* arg, uint64_t*) {
  return KD_op_delay(dev_of(arg), 150) ? K_STATE_MACHINE_WAIT : K_STATE_MACHINE_NEXT;
}

// The display lines.
Status start_display_loop(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // The loop counts on a missing index reading as 0; a leftover one would skip lines.
  kd::remove(dev, kDisplayLineIndex);
  // request_display_line reads this limit back from the messenger for each line it sends.
  KD_messaging_idtech_set_max_resends(messenger(dev), kResends);
  KD_messaging_idtech_set_resend_interval_ms(messenger(dev), kResendMs);
  return K_STATE_MACHINE_NEXT;
}
Status request_display_line(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  const uint64_t index = kd::get_uint(dev, kDisplayLineIndex);
  // Indexes 0 to 3 are sent; index 4 jumps to step 8, which is the loop's way out.
  if (index > 3) {
    *next = 8;
    return K_STATE_MACHINE_NEXT;
  }
  // The keys of the four lines are consecutive, so the index is simply added to the first. A
  // missing line is still sent, as a single space.
  const char* line = kd::get_str(dev, kDisplayLine1 + index);
  if (line == nullptr) line = " ";
  KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "displaying line %" PRIu64 ": '%s'", index, line);
  // Six fixed characters, two hex digits and the terminator make nine, which is enough because the
  // index is at most 3 here. Index 2 with the text Hi gives 8A4626024869.
  char lead[9];
  std::snprintf(lead, sizeof(lead), "8A4626%02X", static_cast<unsigned>(index));
  const std::string hex =
      lead + k::hex_encode(std::span(reinterpret_cast<const uint8_t*>(line), std::strlen(line)), true);
  send_raw(dev, hex.c_str(), KD_messaging_idtech_get_max_resends(messenger(dev)), 0, kStepMs);
  // The index moves on at sending, so receive_display_line has only to jump back to step 6 after
  // the acknowledgement.
  kd::set_uint(dev, kDisplayLineIndex, index + 1);
  return K_STATE_MACHINE_NEXT;
}
Status receive_display_line(void* arg, uint64_t* next) {
  const Status s = receive_ack(dev_of(arg), "receive_display", 7, next);
  if (s == K_STATE_MACHINE_NEXT && *next == 0) *next = 6;
  return s;
}
Status end_line_display(void* arg, uint64_t*) {
  kd::remove(dev_of(arg), kDisplayLineIndex);
  return K_STATE_MACHINE_NEXT;
}

Status request_clear(void* arg, uint64_t*) {
  send_raw(dev_of(arg), "8A4601FF", kResends, kResendMs, kStepMs);
  return K_STATE_MACHINE_NEXT;
}
Status receive_clear(void* arg, uint64_t* next) {
  return receive_ack(dev_of(arg), "clear_display", 4, next);
}

// The beeper: a request, a pause on delay_timer, the answer.
Status beeper_request(KD_dev_t* dev, const std::string& hex, int64_t pause_ms) {
  if (!pinpad_present(dev)) return K_STATE_MACHINE_DONE;
  send_raw(dev, hex.c_str(), kResends, kResendMs, kStepMs);
  // beeper_answer leaves the reply unread until this pause is over, so the timer has to start
  // along with the request.
  start_timer(delay_timer(dev), pause_ms);
  return K_STATE_MACHINE_NEXT;
}
// own_id must be the id of the calling step in its table: 1 for beeper_wait, 7 for
// triple_beep_wait.
Status beeper_answer(KD_dev_t* dev, uint64_t own_id, uint64_t* next) {
  if (timer_running(delay_timer(dev))) return K_STATE_MACHINE_WAIT;
  return receive_ack(dev, "receiving ack", own_id, next);
}
Status request_beeper_off(void* arg, uint64_t*) {
  return beeper_request(dev_of(arg), "7546010100", 20);
}
Status request_beeper_on(void* arg, uint64_t*) {
  return beeper_request(dev_of(arg), "7546010101", 20);
}
Status request_single_beep(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // The beep length goes into the request alone; the pause stays 200 ms whatever kBeepMs holds.
  return beeper_request(dev, single_beep_hex(kd::get_uint(dev, kBeepMs)), 200);
}
Status request_triple_beep(void* arg, uint64_t*) {
  return beeper_request(dev_of(arg), "754601024130304636343030", 120);
}
Status beeper_wait(void* arg, uint64_t* next) { return beeper_answer(dev_of(arg), 1, next); }
Status triple_beep_wait(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  const Status s = beeper_answer(dev, 7, next);
  if (s != K_STATE_MACHINE_NEXT || *next != 0) return s;
  // A missing count reads as 0. The first answer stores 1 and the second 2, both going back to
  // step 6; the third makes 3, which clears the count for the next run and ends the flow.
  const uint64_t count = kd::get_uint(dev, kTripleBeepCount) + 1;
  if (count < 3) {
    kd::set_uint(dev, kTripleBeepCount, count);
    *next = 6;
    return K_STATE_MACHINE_NEXT;
  }
  kd::remove(dev, kTripleBeepCount);
  return K_STATE_MACHINE_DONE;
}

// Key listening.
Status request_listen(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // No step of flow_start_listening_fkey takes an answer to this request, so it is sent without
  // resends and followed by a 20 ms pause.
  send_raw(dev, "75460B", 0, 0, 0);
  start_timer(delay_timer(dev), 20);
  // The flag stays set until receive_stop_listening clears it, and the stop flow does nothing
  // without it.
  kd::set_bool(dev, kFkeyListening, true);
  return K_STATE_MACHINE_NEXT;
}
Status start_press_delay(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // With the flag still set no timer is started, and wait_delay then waits only if one is already
  // running.
  if (!kd::get_bool(dev, kFkeyListening)) start_timer(delay_timer(dev), 150);
  return K_STATE_MACHINE_NEXT;
}

Status request_stop_listening(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // Steps 3 and 7 share this function. With the flag clear there is nothing to stop, and the stop
  // flow ends.
  if (!kd::get_bool(dev, kFkeyListening)) return K_STATE_MACHINE_DONE;
  send_raw(dev, "754609", kResends, 2500, 10000);
  return K_STATE_MACHINE_NEXT;
}
// Codes that receive_ignore_body is told to accept, so that the caller can tell them apart: 0x0100
// reports a full log, while 0x1800 is handled like an ordinary stop.
constexpr uint16_t kStopAccepted[] = {0x1800, 0x0100};
Status receive_stop_listening(KD_dev_t* dev, uint64_t own_id, uint64_t* next) {
  uint16_t code = 0;
  const Status s = receive_ignore_body(dev, next, 0x57, 0x09, "receive stop listening ack",
                                       {kStopAccepted, 2}, own_id, &code);
  if (s != K_STATE_MACHINE_NEXT || *next != 0) return s;
  // The PIN pad is still listening in this case, so the flag stays set and the next step in the
  // table runs: the dump after step 4, check_dump after step 8.
  if (code == 0x0100) {
    KD_dev_log(dev, KD_LOGLEVEL_WARN, "Pinpad logs full, dumping logs to allow normal pinpad operation.");
    return K_STATE_MACHINE_NEXT;
  }
  // The stop went through: the jump to step 1 passes over whatever is left of the dump and retry,
  // leaving just the 20 ms pause.
  kd::remove(dev, kFkeyListening);
  start_timer(delay_timer(dev), 20);
  *next = 1;
  return K_STATE_MACHINE_NEXT;
}
Status receive_stop_first(void* arg, uint64_t* next) {
  return receive_stop_listening(dev_of(arg), 4, next);
}
Status receive_stop_second(void* arg, uint64_t* next) {
  return receive_stop_listening(dev_of(arg), 8, next);
}
Status request_dump(void* arg, uint64_t*) {
  send_raw(dev_of(arg), "78520151", kResends, kResendMs, kStepMs);
  return K_STATE_MACHINE_NEXT;
}
Status receive_dump(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  K_parser_t* r = nullptr;
  const int s = take_reply(dev, "receive dump logs", {}, 6, next, &r, nullptr);
  if (s != kTaken) return static_cast<Status>(s);
  // The dump may hold anything the PIN pad saw: only its size reaches the log.
  KD_dev_log(dev, KD_LOGLEVEL_WARN, "Pinpad logs were dumped: %zu bytes", K_parser_remaining(r));
  K_parser_destroy(r);
  return K_STATE_MACHINE_NEXT;
}
Status check_dump(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // A successful step 8 jumps past this check, so a flag still set here means that the log was
  // reported full again after the dump.
  if (!kd::get_bool(dev, kFkeyListening)) return K_STATE_MACHINE_NEXT;
  KD_idtech_log_error(dev, KD_RESULT_DEVICE_ERROR,
                      "Dump logs call succeeded, but pinpad still reports logs full");
  return K_STATE_MACHINE_ERROR;
}

// Turns an id into a function without arguments, the form the step table takes for a cleanup.
template <uint64_t Id>
K_state_machine_cleanup_t* cleanup_passthrough_at() {
  return cleanup_passthrough(Id);
}

}  // namespace

// For replies whose content does not matter: the body is dropped unread. Any result other than
// kTaken is passed on as the step's status, and own_id is the id of the calling step.
Status receive_ack(KD_dev_t* dev, const char* op, uint64_t own_id, uint64_t* next) noexcept {
  K_parser_t* r = nullptr;
  const int s = take_reply(dev, op, {}, own_id, next, &r, nullptr);
  if (s != kTaken) return static_cast<Status>(s);
  K_parser_destroy(r);
  return K_STATE_MACHINE_NEXT;
}

K_state_machine_cleanup_t* cleanup_passthrough(uint64_t cleanup_id) {
  K_state_machine_cleanup_t* c = K_state_machine_cleanup_create(0, "cleanup", 0);
  K_state_machine_t* off = flow_disable_passthrough();
  // If either part cannot be made or joined, the half-built cleanup is dropped and the caller gets
  // null.
  if (c == nullptr || off == nullptr ||
      !K_state_machine_cleanup_insert_sub_state_machine(c, cleanup_id, 0, "Cleanup passthrough",
                                                        off, nullptr, nullptr, nullptr, 0)) {
    K_state_machine_cleanup_destroy(c);
    c = nullptr;
  }
  // Inserting does not end this function's hold on the disable flow, so it is released on success
  // as well as on failure.
  K_state_machine_destroy(off);
  return c;
}
K_state_machine_cleanup_t* cleanup_passthrough_25() { return cleanup_passthrough(25); }

K_state_machine_t* flow_enable_passthrough() {
  return kd::build("enable_passthrough", kFlow,
                   {{1, "Requesting enable passthrough", request_enable},
                    {2, "Receiving enable passthrough ack", receive_enable},
                    {5, "Delaying to allow for processing time", processing_delay}});
}
K_state_machine_t* flow_disable_passthrough() {
  return kd::build("disable_passthrough", kFlow,
                   {{3, "Requesting disable passthrough", request_disable},
                    {4, "Receiving disable passthrough ack", receive_disable},
                    {5, "Delaying to allow for processing time", processing_delay}});
}

K_state_machine_t* flow_message_display_in_passthrough() {
  return kd::build("display_message", kFlow,
                   {{5, "Start display loop", start_display_loop},
                    {6, "Request display line", request_display_line},
                    {7, "Receive display line ack", receive_display_line},
                    {8, "End line display", end_line_display}});
}
K_state_machine_t* flow_message_clear_in_passthrough() {
  return kd::build("clear_display", kFlow,
                   {{3, "Clearing pinpad screen", request_clear},
                    {4, "Receiving screen clear ack", receive_clear}});
}
// The request runs before the wait although its id is higher, since the table's order counts; the
// 1 has to match the own_id in beeper_wait.
K_state_machine_t* flow_disable_beeper_in_passthrough() {
  return kd::build("disable beeper", kFlow,
                   {{3, "Requesting disable beeper", request_beeper_off},
                    {1, "Waiting for disable beeper command to be processed", beeper_wait}});
}
K_state_machine_t* flow_enable_beeper_in_passthrough() {
  return kd::build("enable beeper", kFlow,
                   {{4, "Requesting enable beeper", request_beeper_on},
                    {1, "Waiting for enable beeper command to be processed", beeper_wait}});
}
K_state_machine_t* flow_single_beep_in_passthrough() {
  return kd::build("request single beep", kFlow,
                   {{5, "Requesting single beep", request_single_beep},
                    {1, "Waiting for single beep to finish", beeper_wait}});
}
K_state_machine_t* flow_triple_beep_in_passthrough() {
  return kd::build("request triple beep", kFlow,
                   {{6, "Requesting one of the triple beeps", request_triple_beep},
                    {7, "Waiting for one of the triple beeps to finish", triple_beep_wait}});
}
// An ordinary stop runs steps 3, 4 and 1. With a full log it runs 3 to 8 and then 1, and step 9 is
// reached only if the log is reported full a second time. Step 1 stands last so that the flow ends
// after its pause.
K_state_machine_t* flow_stop_listening_in_passthrough() {
  return kd::build("stop listening", kFlow,
                   {{3, "Requesting to stop listening", request_stop_listening},
                    {4, "Receiving stop listening ack", receive_stop_first},
                    {5, "Requesting to dump pinpad logs", request_dump},
                    {6, "Receiving pinpad log dump", receive_dump},
                    {7, "Second request to stop listening", request_stop_listening},
                    {8, "Second receive to stop listening", receive_stop_second},
                    {9, "Checking for dump failure", check_dump},
                    {1, "Wait for processing", wait_delay}});
}
K_state_machine_t* flow_start_listening_fkey() {
  return kd::build("start listening for fkey", kFlow,
                   {{2, "Requesting start listening for function key", request_listen},
                    {1, "Waiting for last command to be processed", wait_delay}});
}
K_state_machine_t* flow_fkey_press_delay() {
  return kd::build("Waiting for function key press to finish processing", kFlow,
                   {{10, "Starting fkey press delay", start_press_delay},
                    {11, "Waiting in fkey press delay", wait_delay}});
}

// The wrapped forms: passthrough on first, off after every end.
K_state_machine_t* flow_message_display() {
  // The cleanup hangs on the enabling step, so passthrough is turned off even when the display
  // flow fails. Its id, 2, is one that neither step uses.
  return kd::build("display_message", kFlowCleanupAlways,
                   {{1, "Enable command passthrough", nullptr, flow_enable_passthrough, nullptr,
                     nullptr, cleanup_passthrough_at<2>},
                    {3, "display_message", nullptr, flow_message_display_in_passthrough}});
}
K_state_machine_t* flow_message_clear() {
  return kd::build("clear_display", kFlowCleanupAlways,
                   {{1, "Enable command passthrough", nullptr, flow_enable_passthrough, nullptr,
                     nullptr, cleanup_passthrough_at<2>},
                    {3, "clear_display", nullptr, flow_message_clear_in_passthrough}});
}
K_state_machine_t* flow_single_beep() {
  // The same pattern with other numbers: steps 8 and 10, and 9 for the cleanup.
  return kd::build("request single beep", kFlowCleanupAlways,
                   {{8, "Enable command passthrough", nullptr, flow_enable_passthrough, nullptr,
                     nullptr, cleanup_passthrough_at<9>},
                    {10, "request single beep", nullptr, flow_single_beep_in_passthrough}});
}

}  // namespace kd::idtech::sp
