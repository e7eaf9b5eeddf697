// The close, reboot and date/time flows.

#include <ctime>

#include "drivers/tcpx/flows.h"
#include "kdevices/kd_messaging.h"
#include "kdevices/kd_msg.h"

namespace kd::tcpx {
namespace {

// Closes the terminal's work, reboots it or sets its clock. Closing drops the pending messages and
// then only chains nested flows, while the other two send one two-letter command and leave the
// judgement of the answer to expect_ok. The hooks that run before a nested flow give it its input
// through the device's values, such as the display text or the bitmap id.
bool close_session_pre(void* arg, Status*, uint64_t*) {
  KD_messaging_clear_pending_messages(dev_of(arg));
  return true;
}

bool logo_pre(void* arg, Status*, uint64_t*) {
  // The id has to be set even though it is 0, because the image flow refuses to run without one.
  // If the terminal lacks this bitmap, that flow shows the welcome text and closing still
  // succeeds.
  set_uint(dev_of(arg), kBitmapId, 0);
  return true;
}

bool reboot_message_pre(void* arg, Status*, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const char* text = KD_msg_to_string_dev(dev, KD_MSG_REBOOTING);
  set_str(dev, kDisplayText, text);
  return true;
}

Status state_request_reboot(void* arg, uint64_t*) {
  request(dev_of(arg), "ER", "");
  return K_STATE_MACHINE_NEXT;
}

// The answer of `id` must carry status '0'; else DEVICE_ERROR `failure`.
Status expect_ok(KD_dev_t* dev, const char* id, const char* label, const char* failure) {
  Received r;
  const Read got = get_basic_message(dev, &r, label);
  // The timer keeps running while the answer is due; both other results end the wait and stop it.
  if (got == Read::kNone) return K_STATE_MACHINE_WAIT;
  K_event_timer_stop(dev->op_timer);
  if (got == Read::kFailed) return K_STATE_MACHINE_ERROR;
  // Id and status must both fit: a '0' that answers another command still fails the step.
  if (std::string_view(r.msg.id, 2) == id && r.msg.status == '0') return K_STATE_MACHINE_NEXT;
  KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "%s", failure);
  return K_STATE_MACHINE_ERROR;
}

Status state_receive_reboot(void* arg, uint64_t*) {
  return expect_ok(dev_of(arg), "ER", "reboot", "reboot failed");
}

Status state_request_datetime(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  int64_t when = 0;
  // A missing time and a stored 0 are both refused before anything is sent; 0 would stand for the
  // start of 1970.
  if (!K_store_get_int(dev->state, kTime, &when) || when == 0) {
    KD_tcpx_log_error(dev, KD_RESULT_INVALIDUSE, "timestamp is invalid");
    return K_STATE_MACHINE_ERROR;
  }
  const std::time_t t = static_cast<std::time_t>(when);
  std::tm local{};
  // The terminal is given local time in this host's time zone, not UTC.
  localtime_r(&t, &local);
  request(dev, "6T", datetime_payload(local));
  return K_STATE_MACHINE_NEXT;
}

Status state_receive_datetime(void* arg, uint64_t*) {
  return expect_ok(dev_of(arg), "6T", "set date/time", "set date/time failed");
}

}  // namespace
}  // namespace kd::tcpx

extern "C" {

using namespace kd::tcpx;

// The logo comes last because clearing the screen after it would wipe it.
KD_INTERNAL K_state_machine_t* KD_tcpx_flow_close(void) noexcept {
  return build("close",
               {{1, "closing session", nullptr, KD_tcpx_flow_session_close, close_session_pre},
                {2, "remove card", nullptr, KD_tcpx_flow_remove_card},
                {3, "clear screen", nullptr, KD_tcpx_flow_clear_screen},
                {4, "displaying logo image from file (if loaded)", nullptr,
                 KD_tcpx_flow_display_image, logo_pre}});
}

// The text is shown first, while the terminal still answers. The flow ends with the ack, so its
// success does not mean that the terminal is up again.
KD_INTERNAL K_state_machine_t* KD_tcpx_flow_reboot(void) noexcept {
  return build("reboot", {{1, "Displaying reboot message", nullptr, KD_tcpx_flow_display_message,
                           reboot_message_pre},
                          {2, "Requesting device reboot", state_request_reboot},
                          {3, "Receiving reboot ack, about to go down", state_receive_reboot}});
}

KD_INTERNAL K_state_machine_t* KD_tcpx_flow_set_datetime(void) noexcept {
  return build("set date and time",
               {{1, "Setting date and time", state_request_datetime},
                {2, "Checking result of set date/time request", state_receive_datetime}});
}

}  // extern "C"
