#pragma once
// The CROS flows: each function returns a new machine (the caller owns it), run with the
// device as its argument on the device's event loop.

#include <cstdint>
#include <initializer_list>

#include "core/dev/device.h"
#include "drivers/cros/driver.h"

namespace kd::cros {

// One state of a table: a function, or a sub-machine made by `sub` with its pre and post; the
// cleanup, when given, is made for the state. `next` 0 is the state inserted after it.
struct StateRow {
  uint64_t id;
  const char* descr;
  K_state_machine_state_cb fn = nullptr;
  K_state_machine_t* (*sub)() = nullptr;
  K_state_machine_pre_cb pre = nullptr;
  K_state_machine_post_cb post = nullptr;
  K_state_machine_cleanup_t* (*cleanup)() = nullptr;
};
// A new machine of the rows in order; null when one cannot be made.
KD_INTERNAL K_state_machine_t* build(const char* descr, std::initializer_list<StateRow> rows);
// A cleanup machine that runs the machine `sub` makes as its one state.
KD_INTERNAL K_state_machine_cleanup_t* cleanup_running(const char* descr,
                                                       K_state_machine_t* (*sub)());

KD_INTERNAL K_state_machine_t* KD_cros_flow_cancel();
KD_INTERNAL K_state_machine_t* KD_cros_flow_wait_for_remove();
KD_INTERNAL K_state_machine_t* KD_cros_flow_payment_complete();
KD_INTERNAL K_state_machine_t* KD_cros_flow_open();
// "device info"; with `no_init` it leaves out the "device init" sub-flow (a step of the open).
KD_INTERNAL K_state_machine_t* KD_cros_flow_info(bool no_init);
KD_INTERNAL K_state_machine_t* KD_cros_flow_device_init();

}  // namespace kd::cros
