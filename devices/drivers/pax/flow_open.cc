// The flows that bring a terminal into a known state and show text: "Device open", "Reset",
// "Clear Screen", "Cancel", "Display string" and "Reboot".

#include <string>

#include "core/ops/op.h"
#include "drivers/pax/driver.h"
#include "drivers/pax/messages.h"
#include "kbase/hash_dict.h"
#include "kdevices/kd_messaging.h"
#include "kdevices/kd_msg.h"

namespace kd::pax {
namespace {

using Status = K_state_machine_status_t;
// Time the notice stays on the screen before the reboot request goes out.
constexpr int64_t kRebootNoticeMs = 2000;

// ---- Reset, Clear Screen, Cancel ----

Status clear_pending(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // Both places that can hold unsent work are emptied, so the cancel and reset that follow do not
  // queue behind old requests. A request already waiting for its response is not dropped.
  KD_messaging_clear_pending_messages(dev);
  KD_pax_layer_drop_waiting(dev->io);
  return K_STATE_MACHINE_NEXT;
}

Status send_cancel(void* arg, uint64_t*) {
  // Goes out without the operation timer, because no step waits for an answer to it.
  KD_dev_pax_add_message(dev_of(arg), "A14", nullptr, 0);
  return K_STATE_MACHINE_NEXT;
}

Status send_reset(void* arg, uint64_t*) {
  request(dev_of(arg), "A16");
  return K_STATE_MACHINE_NEXT;
}

// The reset's answer ends it whatever its code.
Status receive_reset(void* arg, uint64_t*) {
  K_parser_t* p = take_response(dev_of(arg), "A17");
  // WAIT keeps the machine on this step until a matching answer is there; the other receiving
  // steps work the same way.
  if (p == nullptr) return K_STATE_MACHINE_WAIT;
  K_parser_destroy(p);
  return K_STATE_MACHINE_DONE;
}

// ---- Open ----

Status send_device_info(void* arg, uint64_t*) {
  request(dev_of(arg), "A00");
  return K_STATE_MACHINE_NEXT;
}

Status receive_device_info(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  K_parser_t* p = take_response(dev, "A01");
  if (p == nullptr) return K_STATE_MACHINE_WAIT;
  // Takes everything from the response code on, because read_device_info judges the code itself
  // and the generic heading check is not used here. The copy is needed since the parser is
  // destroyed next.
  const std::string body(reinterpret_cast<const char*>(K_parser_current(p)), K_parser_remaining(p));
  K_parser_destroy(p);
  // Created once and then kept, so a later open finds the serial number of the earlier one.
  if (dev->info == nullptr) dev->info = K_hash_dict_create(16, 0);
  // Points into dev->info, so it must be used before the inserts below, which may replace that
  // entry.
  const char* known = K_hash_dict_get(dev->info, "serialnum");
  const DeviceInfoRead r = read_device_info(body, known != nullptr ? known : "");
  // What was read is stored even when the reply turns out to be a failure, as the result is
  // checked only afterwards.
  for (const auto& [key, value] : r.info) K_hash_dict_insert(dev->info, key.c_str(), value.c_str());
  // A reply without display data leaves the former size in place; send_display wraps its text to
  // these two numbers.
  if (r.has_display) {
    KD_pax_data_t* d = data(dev);
    d->display_lines = r.display_lines;
    d->line_width = r.line_width;
  }
  if (r.result != KD_RESULT_SUCCESS) {
    // The error may hold device data, so it goes in as an argument and never as the format.
    KD_dev_pax_set_result(dev, r.result, "%s", r.error.c_str());
    for (const auto& [key, value] : r.result_pairs) {
      K_hash_dict_insert(dev->result, key.c_str(), value.c_str());
    }
    return K_STATE_MACHINE_ERROR;
  }
  return K_STATE_MACHINE_DONE;
}

// ---- Display string ----

Status send_display(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const KD_pax_data_t* d = data(dev);
  // The text comes from the state store, where the caller's pre-step put it; an absent one is
  // shown as empty text. The display size starts at 0 and is filled in by the open flow.
  const char* text = get_str(dev, kMessage);
  const std::vector<std::string> lines =
      wrap_lines(text != nullptr ? text : "", d->display_lines, d->line_width);
  request(dev, "A10", display_data(lines));
  return K_STATE_MACHINE_NEXT;
}

Status receive_display(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  K_parser_t* p = take_response(dev, "A11");
  if (p == nullptr) return K_STATE_MACHINE_WAIT;
  // Gives 1 only for response code 0. For other codes it has already set the result, so the step
  // only has to report the error.
  const int ok = KD_dev_pax_process_generic_response(dev, p, "Display String");
  K_parser_destroy(p);
  return ok ? K_STATE_MACHINE_DONE : K_STATE_MACHINE_ERROR;
}

// ---- Reboot ----

bool reboot_notice_pre(void* arg, Status*, uint64_t*) {
  // The text is always English here, while the load's notice asks for the device's own message. It
  // is stored under kMessage because send_display reads it from there.
  set_str(dev_of(arg), kMessage, KD_msg_to_string(KD_LANG_EN, KD_MSG_REBOOTING));
  return true;
}

// The reboot goes on whatever the notice's outcome.
Status reboot_notice_post(void*, Status, uint64_t*) { return K_STATE_MACHINE_NEXT; }

Status reboot_delay(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // Recorded before the delay starts, because a resend starts the delay timer over with this
  // interval.
  data(dev)->delay_ms = kRebootNoticeMs;
  // If the delay cannot be started the flow moves straight on, so the reboot does not hang on a
  // timer that will not fire.
  return KD_op_delay(dev, kRebootNoticeMs) ? K_STATE_MACHINE_WAIT : K_STATE_MACHINE_NEXT;
}

Status send_reboot(void* arg, uint64_t*) {
  request(dev_of(arg), "A26");
  return K_STATE_MACHINE_NEXT;
}

Status receive_reboot(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  K_parser_t* p = take_response(dev, "A27");
  if (p == nullptr) return K_STATE_MACHINE_WAIT;
  const int ok = KD_dev_pax_process_generic_response(dev, p, "Reboot");
  K_parser_destroy(p);
  return ok ? K_STATE_MACHINE_DONE : K_STATE_MACHINE_ERROR;
}

}  // namespace
}  // namespace kd::pax

extern "C" {

// A single step with no receiving one: the flow is done once the request is handed over. Reset
// uses it as its second step.
K_state_machine_t* KD_dev_pax_flow_cancel(void) noexcept {
  return kd::build("Cancel", kd::pax::kMachineFlags,
                   {{1, "Sending request", kd::pax::send_cancel}});
}

K_state_machine_t* KD_dev_pax_flow_reset(void) noexcept {
  // The order matters: old requests are dropped first, then the cancel is sent to end what the
  // terminal is doing, and only then does the reset go out and wait for its answer.
  return kd::build("Reset", kd::pax::kMachineFlags,
                   {{1, "Clearing pending messages", kd::pax::clear_pending},
                    {2, "Issuing cancel", nullptr, KD_dev_pax_flow_cancel},
                    {3, "Sending request", kd::pax::send_reset},
                    {4, "Processing response", kd::pax::receive_reset}});
}

K_state_machine_t* KD_dev_pax_flow_clear_screen(void) noexcept {
  // The second half of Reset, with the same step numbers 3 and 4. It neither drops waiting
  // requests nor sends a cancel.
  return kd::build("Clear Screen", kd::pax::kMachineFlags,
                   {{3, "Sending request", kd::pax::send_reset},
                    {4, "Processing response", kd::pax::receive_reset}});
}

K_state_machine_t* KD_dev_pax_flow_open(void) noexcept {
  // The reset comes first so that the information request meets an idle terminal. The last step
  // also supplies the display size, so text should be shown only after an open.
  return kd::build("Device open", kd::pax::kMachineFlags,
                   {{1, "Issuing reset", nullptr, KD_dev_pax_flow_reset},
                    {2, "Getting device information", kd::pax::send_device_info},
                    {3, "Processing device information", kd::pax::receive_device_info}});
}

K_state_machine_t* KD_dev_pax_flow_display_string(void) noexcept {
  // Takes no argument: whoever runs it as a sub-flow sets kMessage first, as the notice steps of
  // the load and the reboot do.
  return kd::build("Display string", kd::pax::kMachineFlags,
                   {{1, "Sending request", kd::pax::send_display},
                    {2, "Processing response", kd::pax::receive_display}});
}

K_state_machine_t* KD_dev_pax_flow_reboot(void) noexcept {
  // The notice and the delay come before the request, since the text could not be shown once the
  // terminal restarts. Only the answer to the reboot request decides the outcome.
  return kd::build("Reboot", kd::pax::kMachineFlags,
                   {{1, "Display message", nullptr, KD_dev_pax_flow_display_string,
                     kd::pax::reboot_notice_pre, kd::pax::reboot_notice_post},
                    {2, "Delay", kd::pax::reboot_delay},
                    {3, "Sending request", kd::pax::send_reboot},
                    {4, "Processing response", kd::pax::receive_reboot}});
}

}  // extern "C"
