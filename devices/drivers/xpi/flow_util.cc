// What the XPI flows share.

#include "drivers/xpi/flows.h"
#include "drivers/xpi/message_io.h"

namespace kd::xpi {

K_state_machine_t* build(const char* descr, std::initializer_list<StateRow> rows) {
  K_state_machine_t* m = K_state_machine_create(0, descr, kMachineFlags);
  if (m == nullptr) return nullptr;
  bool ok = true;
  for (const StateRow& r : rows) {
    K_state_machine_cleanup_t* c = r.cleanup != nullptr ? r.cleanup() : nullptr;
    if (r.sub != nullptr) {
      K_state_machine_t* sub = r.sub();
      ok = sub != nullptr &&
           K_state_machine_insert_sub_state_machine(m, r.id, 0, r.descr, sub, r.pre, r.post, c,
                                                    0) &&
           ok;
      K_state_machine_destroy(sub);
    } else {
      ok = K_state_machine_insert_state(m, r.id, 0, r.descr, r.fn, c, 0) && ok;
    }
    K_state_machine_cleanup_destroy(c);
  }
  if (!ok) {
    K_state_machine_destroy(m);
    return nullptr;
  }
  return m;
}

Status state_wait_ack(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  if (!get_ack(dev)) return K_STATE_MACHINE_WAIT;
  K_event_timer_stop(dev->op_timer);
  return K_STATE_MACHINE_NEXT;
}

}  // namespace kd::xpi
