#pragma once
// The customer-facing flows: the prompts (card class, confirm, input, select amount, select
// list), the keyed entry and the signature capture. Each constructor answers a new machine that
// the caller owns (a slot puts it in KD_dev_t.sm).

#include "core/dev/device.h"
#include "drivers/ingenico_rba/profile.h"

extern "C" {
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_cardclass(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_confirm(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_input(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_select_amount(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_select_list(void) noexcept;

KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_payment_keyed(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_keyed_account(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_keyed_cvv(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_keyed_zip(void) noexcept;

KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_signature(void) noexcept;
}

namespace kd::rba {
// The pre of a set-pole-line step: parks the transaction's pole line; false (the step is
// skipped) on a model without a pole display.
KD_INTERNAL bool set_pole_pre(void* arg, K_state_machine_status_t* status, uint64_t* next);
}  // namespace kd::rba
