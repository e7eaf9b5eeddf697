#pragma once
// The TCPX flows: their constructors (each returns a new machine the caller owns; null when one
// cannot be made) and the table builder they share. Event loop only.

#include <cstdint>
#include <initializer_list>

#include "core/dev/device.h"
#include "core/ops/driver_kit.h"
#include "core/ops/op.h"
#include "drivers/tcpx/message_io.h"

namespace kd::tcpx {

inline KD_dev_t* dev_of(void* arg) { return static_cast<KD_dev_t*>(arg); }

using kd::StateRow;
inline K_state_machine_t* build(const char* descr, std::initializer_list<StateRow> rows) {
  return kd::build(descr, 0, rows);
}

}  // namespace kd::tcpx

extern "C" {
KD_INTERNAL K_state_machine_t* KD_tcpx_flow_open(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_tcpx_flow_open_reboot(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_tcpx_flow_get_loadid(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_tcpx_flow_session_open(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_tcpx_flow_session_close(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_tcpx_flow_cancel_input(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_tcpx_flow_cancel_input_noerr(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_tcpx_flow_cancel_insert(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_tcpx_flow_cancel_swipe_insert(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_tcpx_flow_emv_cancel(bool with_removal) noexcept;
KD_INTERNAL K_state_machine_t* KD_tcpx_flow_remove_card(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_tcpx_flow_close(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_tcpx_flow_reboot(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_tcpx_flow_set_datetime(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_tcpx_flow_display_message(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_tcpx_flow_display_image(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_tcpx_flow_clear_screen(void) noexcept;
}
