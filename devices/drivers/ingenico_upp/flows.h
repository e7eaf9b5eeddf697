#pragma once
// The flows only the UPP application has: the approval screen, the credentials read that also
// asks for an API key's secret, and its open, load, payment start and begin (the core's states,
// one fewer or one more).

#include "core/dev/device.h"

extern "C" {
KD_INTERNAL K_state_machine_t* KD_dev_upp_flow_display_approval(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_upp_flow_display_string_delay(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_upp_flow_get_credentials(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_upp_flow_open(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_upp_flow_load(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_upp_flow_payment_start(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_upp_flow_payment_begin(void) noexcept;
}
