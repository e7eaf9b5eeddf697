#pragma once
// The device-management flows: open, reopen, heartbeat and close; device information and the
// swap check; settings; forms and file upload; the small operations. Each constructor answers a
// new machine that the caller owns (a slot puts it in KD_dev_t.sm, a flow inserts a copy).

#include <span>

#include "core/dev/device.h"
#include "core/ops/driver_kit.h"
#include "drivers/ingenico_rba/profile.h"

extern "C" {
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_open(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_open_ipclient(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_open_reboot(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_heartbeat(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_close(void) noexcept;

KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_deviceinfo(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_check_swapped(void) noexcept;

KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_configure_settings(void) noexcept;

KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_upload(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_upload_file(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_upload_forms(void) noexcept;

KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_display_string(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_clear_screen(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_clear_pole(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_set_pole_line(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_set_datetime(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_set_lang(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_set_loadid(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_get_loadid(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_print(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_reboot(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_remove_card(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_remove_card_check(void) noexcept;
}

namespace kd::rba {
// The states of the open before and after its wait for a card left in: a product line whose
// open never waits builds its own machine of the two.
KD_INTERNAL std::span<const kd::StateRow> open_rows_before_removal() noexcept;
KD_INTERNAL std::span<const kd::StateRow> open_rows_after_removal() noexcept;
// The remove_card operation's own flow: a card still in after the last poll ends it TIMEOUT
// "timeout" (the flows that wait for removal as one of their steps end their wait done).
KD_INTERNAL K_state_machine_t* flow_remove_card_operation() noexcept;
}  // namespace kd::rba
