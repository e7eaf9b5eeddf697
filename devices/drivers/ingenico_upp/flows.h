#pragma once
// The flows only the UPP application has: the approval screen, and the credentials read that
// also asks for an API key's secret.

#include "core/dev/device.h"

extern "C" {
KD_INTERNAL K_state_machine_t* KD_dev_upp_flow_display_approval(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_upp_flow_display_string_delay(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_upp_flow_get_credentials(void) noexcept;
}
