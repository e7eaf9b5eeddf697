// What the XPI flows share.

#include "drivers/xpi/driver.h"
#include "drivers/xpi/flows.h"
#include "drivers/xpi/message_io.h"
#include "drivers/xpi/messages.h"

namespace kd::xpi {

// Holds the small steps that flows put in their state tables or call from their states. The
// waiting ones return WAIT with the operation timer untouched, and stop it once something came.
// The others pick the clock, pass on a sub-machine's status or gate the encryption flow.
Status state_wait_ack(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  if (!get_ack(dev)) return K_STATE_MACHINE_WAIT;
  K_event_timer_stop(dev->op_timer);
  return K_STATE_MACHINE_NEXT;
}

Status take_answer(KD_dev_t* dev, const char* command, std::string* text) {
  bool eot = false;
  K_parser_t* p = get_response(dev, command, &eot);
  if (p == nullptr && !eot) return K_STATE_MACHINE_WAIT;
  K_event_timer_stop(dev->op_timer);
  if (p != nullptr) {
    text->assign(reinterpret_cast<const char*>(K_parser_current(p)), K_parser_remaining(p));
    K_parser_destroy(p);
  }
  // A lone EOT: the PIN pad ended the request without an answer.
  if (p == nullptr || (command[0] == '\0' && *text == std::string(1, kEot))) {
    KD_dev_xpi_set_result(dev, KD_RESULT_CANCEL, "Canceled");
    return K_STATE_MACHINE_ERROR;
  }
  return K_STATE_MACHINE_NEXT;
}

int64_t loop_now_ms(KD_dev_t* dev) {
  K_event_loop_t* el = dev->io != nullptr ? K_io_loop(dev->io) : dev->el;
  return el != nullptr ? K_event_loop_now_ms(el) : 0;
}

Status pass_through(void*, Status sub, uint64_t*) { return sub; }

bool encrypted_pre(void* arg, Status*, uint64_t*) {
  return encryption(dev_of(arg)) == Encryption::kTra;
}

}  // namespace kd::xpi
