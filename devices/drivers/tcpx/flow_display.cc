// The display flows: a text, a bitmap stored on the terminal (its idle message when the bitmap
// is missing) and a blank screen.

#include "drivers/tcpx/flows.h"
#include "kdevices/kd_log.h"
#include "kdevices/kd_msg.h"

namespace kd::tcpx {
namespace {

// Shows a text, a stored bitmap or an empty screen on the terminal. Each request step sends one
// command, and the receive step after it waits for the answer and stops op_timer once something
// other than "nothing yet" comes back. The text flow takes its input from kDisplayText, which has
// to be filled before it starts. The image flow nests it as the fallback for a missing bitmap, and
// the clearing flow nests it with the text removed.
constexpr uint64_t kMaxBitmap = 255;

Status state_request_display(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const char* text = get_str(dev, kDisplayText);
  // A missing text is sent as an empty one; this is how blank_pre gets a blank screen without a
  // command of its own.
  request(dev, "58", display_payload(text != nullptr ? text : "", false));
  return K_STATE_MACHINE_NEXT;
}

Status state_receive_display(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  Received r;
  const Read got = get_basic_message(dev, &r, "display message");
  if (got == Read::kNone) return K_STATE_MACHINE_WAIT;
  K_event_timer_stop(dev->op_timer);
  if (got == Read::kFailed) return K_STATE_MACHINE_ERROR;
  if (std::string_view(r.msg.id, 2) == "58" && r.msg.status == '0') return K_STATE_MACHINE_NEXT;
  KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "display message failed");
  return K_STATE_MACHINE_ERROR;
}

Status state_request_image(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // Presence is tested and not the value, since 0 is a usable id: the close flow asks for bitmap
  // 0.
  if (!has(dev, kBitmapId)) {
    KD_tcpx_log_error(dev, KD_RESULT_INVALIDUSE, "no bitmap id was given");
    return K_STATE_MACHINE_ERROR;
  }
  const uint64_t id = get_uint(dev, kBitmapId);
  // Ids are written as two hex digits in the file names: 255 gives bitmapFF.bmp, while 256 would
  // need a third digit. The check also comes before the cast to 32 bits, which could turn a huge
  // id into a small one.
  if (id > kMaxBitmap) {
    KD_tcpx_log_error(dev, KD_RESULT_INVALIDUSE, "invalid bitmap id (%d), exceeds max value (%d)",
                      static_cast<int>(id), static_cast<int>(kMaxBitmap));
    return K_STATE_MACHINE_ERROR;
  }
  request(dev, "6U", image_payload(static_cast<uint32_t>(id)));
  return K_STATE_MACHINE_NEXT;
}

Status state_receive_image(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  Received r;
  const Read got = get_basic_message(dev, &r, "image display");
  if (got == Read::kNone) return K_STATE_MACHINE_WAIT;
  K_event_timer_stop(dev->op_timer);
  if (got == Read::kFailed) return K_STATE_MACHINE_ERROR;
  const int id = static_cast<int>(get_uint(dev, kBitmapId));
  if (std::string_view(r.msg.id, 2) == "6U") {
    // DONE skips the third step, whose idle message would otherwise replace the image just shown.
    if (r.msg.status == '0') return K_STATE_MACHINE_DONE;
    // The file is missing on the terminal. That is only worth a warning: NEXT leads to the idle
    // message, and the flow then succeeds or fails with that.
    if (r.msg.status == '3') {
      KD_dev_log(dev, KD_LOGLEVEL_WARN,
                 "skipped image display: file 'bitmap%02X.bmp' not found on device", id);
      return K_STATE_MACHINE_NEXT;
    }
  }
  KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "image display failed for file 'bitmap%02X.bmp'",
                    id);
  return K_STATE_MACHINE_ERROR;
}

bool idle_message_pre(void* arg, Status*, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // Overwrites whatever text an earlier flow left in kDisplayText.
  set_str(dev, kDisplayText, KD_msg_to_string_dev(dev, KD_MSG_WELCOME));
  return true;
}

bool blank_pre(void* arg, Status*, uint64_t*) {
  // Without this the text of the previous message would be sent again.
  remove(dev_of(arg), kDisplayText);
  return true;
}

}  // namespace
}  // namespace kd::tcpx

extern "C" {

using namespace kd::tcpx;

KD_INTERNAL K_state_machine_t* KD_tcpx_flow_display_message(void) noexcept {
  return build("display message", {{1, "Requesting display message", state_request_display},
                                   {2, "Receiving display message ack", state_receive_display}});
}

KD_INTERNAL K_state_machine_t* KD_tcpx_flow_display_image(void) noexcept {
  return build("display image", {{1, "Requesting display image", state_request_image},
                                 {2, "Receiving display image ack", state_receive_image},
                                 {3, "Displayng idle message", nullptr,
                                  KD_tcpx_flow_display_message, idle_message_pre}});
}

// A table of one entry; no step jumps to its number.
KD_INTERNAL K_state_machine_t* KD_tcpx_flow_clear_screen(void) noexcept {
  return build("clear screen", {{3, "sending blank display message", nullptr,
                                 KD_tcpx_flow_display_message, blank_pre}});
}

}  // extern "C"
