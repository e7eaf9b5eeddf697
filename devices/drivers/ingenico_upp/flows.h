#pragma once
// The flows only the UPP application has.

#include "core/dev/device.h"

extern "C" {
KD_INTERNAL K_state_machine_t* KD_dev_upp_flow_display_approval(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_upp_flow_display_string_delay(void) noexcept;
}
