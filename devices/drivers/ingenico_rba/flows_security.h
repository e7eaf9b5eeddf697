#pragma once
// The security operations (E2E key package, MAC generate and verify, credentials) and the EMV
// configuration load with its files. Each constructor answers a new machine that the caller
// owns.

#include <span>

#include "core/dev/device.h"
#include "core/ops/driver_kit.h"
#include "drivers/ingenico_rba/profile.h"

extern "C" {
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_e2e_load(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_e2e_load_ingenico_rsa(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_mac_generate(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_mac_verify(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_get_credentials(void) noexcept;

KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_load(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_configure_emv_aid_processing(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_upload_emv_contact(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_upload_emv_cless(void) noexcept;
}

namespace kd::rba {
// The states of the device load, in order: a product line whose load does more first builds
// its own machine of its states and these.
KD_INTERNAL std::span<const StateRow> load_rows() noexcept;
// A sub-flow pre that puts the "LOADING..." text of the device's language under `message`.
KD_INTERNAL bool loading_message_pre(void* arg, K_state_machine_status_t* status, uint64_t* next);
// The removal of an E2E key package (kE2eKeys): its values are wiped before they are freed.
KD_INTERNAL void free_key_package(void* dict);
}  // namespace kd::rba
