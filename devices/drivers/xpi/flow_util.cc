// What the XPI flows share.

#include "drivers/xpi/driver.h"
#include "drivers/xpi/flows.h"
#include "drivers/xpi/message_io.h"

namespace kd::xpi {

Status state_wait_ack(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  if (!get_ack(dev)) return K_STATE_MACHINE_WAIT;
  K_event_timer_stop(dev->op_timer);
  return K_STATE_MACHINE_NEXT;
}

bool encrypted_pre(void* arg, Status*, uint64_t*) {
  return encryption(dev_of(arg)) == Encryption::kTra;
}

}  // namespace kd::xpi
