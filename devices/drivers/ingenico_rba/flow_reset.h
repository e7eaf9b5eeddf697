#pragma once
// The reset flows: the terminal back to its idle screen with "00.0000", and the cleanups that
// leave it reset after a failed or cancelled flow. Each constructor answers a new machine (or
// cleanup) that the caller owns; other flows insert them as sub-flows or attach them to states.

#include "core/dev/device.h"
#include "drivers/ingenico_rba/profile.h"

extern "C" {
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_reset(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_reset_check(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_reset_force(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_reset_open(void) noexcept;
KD_INTERNAL K_state_machine_cleanup_t* KD_dev_rba_cleanup_reset(void) noexcept;
KD_INTERNAL K_state_machine_cleanup_t* KD_dev_rba_cleanup_reset_check(void) noexcept;
KD_INTERNAL K_state_machine_cleanup_t* KD_dev_rba_cleanup_reset_force(void) noexcept;
KD_INTERNAL K_state_machine_cleanup_t* KD_dev_rba_cleanup_reset_always(void) noexcept;
}
