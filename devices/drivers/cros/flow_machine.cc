// The cleanup that runs a sub-machine.

#include "drivers/cros/flows.h"

namespace kd::cros {

// Wraps the machine that sub makes as the one step of a new cleanup. The local machine is
// destroyed on every path, and a failed create or insert gives nullptr.
K_state_machine_cleanup_t* cleanup_running(const char* descr, K_state_machine_t* (*sub)()) {
  K_state_machine_cleanup_t* c = K_state_machine_cleanup_create(0, descr, 0);
  K_state_machine_t* m = sub();
  if (c == nullptr || m == nullptr ||
      !K_state_machine_cleanup_insert_sub_state_machine(c, 1, 0, descr, m, nullptr, nullptr,
                                                         nullptr, 0)) {
    K_state_machine_cleanup_destroy(c);
    c = nullptr;
  }
  K_state_machine_destroy(m);
  return c;
}

}  // namespace kd::cros
