#pragma once
// The CROS flows: each function returns a new machine (the caller owns it), run with the
// device as its argument on the device's event loop.

#include <cstdint>

#include "core/dev/device.h"
#include "core/ops/driver_kit.h"
#include "drivers/cros/driver.h"

namespace kd::cros {

// A cleanup machine that runs the machine `sub` makes as its one state.
KD_INTERNAL K_state_machine_cleanup_t* cleanup_running(const char* descr,
                                                       K_state_machine_t* (*sub)());

KD_INTERNAL K_state_machine_t* KD_cros_flow_cancel();
KD_INTERNAL K_state_machine_t* KD_cros_flow_wait_for_remove();
KD_INTERNAL K_state_machine_t* KD_cros_flow_payment_complete();
KD_INTERNAL K_state_machine_t* KD_cros_flow_open();
// "payment start"; a keyed entry when kKeyedVerify is stored.
KD_INTERNAL K_state_machine_t* KD_cros_flow_payment_start();
// "device info"; with `no_init` it leaves out the "device init" sub-flow (a step of the open).
KD_INTERNAL K_state_machine_t* KD_cros_flow_info(bool no_init);
KD_INTERNAL K_state_machine_t* KD_cros_flow_device_init();
KD_INTERNAL K_state_machine_t* KD_cros_flow_load();
KD_INTERNAL K_state_machine_t* KD_cros_flow_load_capks();
KD_INTERNAL K_state_machine_t* KD_cros_flow_display_msg();
KD_INTERNAL K_state_machine_t* KD_cros_flow_input_amount();
KD_INTERNAL K_state_machine_t* KD_cros_flow_select_amount();

}  // namespace kd::cros
