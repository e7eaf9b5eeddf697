#pragma once
// The XPI flows. Each constructor answers a new machine that the caller owns (a slot puts it in
// KD_dev_t.sm, a flow inserts a copy), and the table that builds them.

#include <cstdint>
#include <initializer_list>
#include <string>

#include "core/dev/device.h"
#include "core/ops/driver_kit.h"
#include "drivers/xpi/profile.h"

namespace kd::xpi {

using Status = K_state_machine_status_t;
inline constexpr uint32_t kMachineFlags = 0x80;

inline KD_dev_t* dev_of(void* arg) { return static_cast<KD_dev_t*>(arg); }

// A new machine of the rows in order (flags 0x80); null when one cannot be made.
inline K_state_machine_t* build(const char* descr, std::initializer_list<StateRow> rows) {
  return kd::build(descr, kMachineFlags, rows);
}

// A state that waits for the ACK of an ack-only request: NEXT once it came (the operation timer
// stopped), WAIT before.
KD_INTERNAL Status state_wait_ack(void* arg, uint64_t* next);
// The answer of `command` ("" takes any message): NEXT with its text after the command (the
// operation timer stopped), ERROR with CANCEL "Canceled" for a lone EOT, WAIT while none.
KD_INTERNAL Status take_answer(KD_dev_t* dev, const char* command, std::string* text);
// The device loop's time.
KD_INTERNAL int64_t loop_now_ms(KD_dev_t* dev);

// Inserts the states of the "Cancel" clean-up (ids 1 to 6) into `c`; where they end, the
// clean-up ends (`then` 0) or goes on to its state kCancelStatesThen, so that a longer clean-up
// runs its own states after the cancel went out.
inline constexpr uint64_t kCancelStatesThen = 10;
KD_INTERNAL bool add_cancel_states(K_state_machine_cleanup_t* c, uint64_t then);

// The post step of a sub-machine whose end is the parent's: DONE ends the parent done.
KD_INTERNAL Status pass_through(void* arg, Status sub, uint64_t* next);

// The pre step of the encrypted card data flow: runs it only on a pad that encrypts (TRA).
KD_INTERNAL bool encrypted_pre(void* arg, Status* status, uint64_t* next);

}  // namespace kd::xpi

extern "C" {
// The wrapper "XPI" around the machine that `builder` makes, and its "Cancel" clean-up.
KD_INTERNAL K_state_machine_t* KD_dev_xpi_flow_sm(K_state_machine_t* (*builder)()) noexcept;
KD_INTERNAL K_state_machine_cleanup_t* KD_dev_xpi_cleanup_cancel(void) noexcept;

KD_INTERNAL K_state_machine_t* KD_dev_xpi_flow_open(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_xpi_flow_deviceinfo(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_xpi_flow_open_reboot(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_xpi_flow_reset(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_xpi_flow_clear_screen(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_xpi_flow_display_string(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_xpi_flow_reboot(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_xpi_flow_remove_card(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_xpi_flow_set_datetime(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_xpi_flow_get_loadid(void) noexcept;

KD_INTERNAL K_state_machine_t* KD_dev_xpi_flow_swipe(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_xpi_flow_enc_card_data(void) noexcept;

KD_INTERNAL K_state_machine_cleanup_t* KD_dev_xpi_cleanup_emv_state(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_xpi_flow_payment_begin(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_xpi_flow_payment_start(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_xpi_flow_payment_continue(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_xpi_flow_payment_complete(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_xpi_flow_emv_start(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_xpi_flow_emv_continue(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_xpi_flow_emv_complete(void) noexcept;

KD_INTERNAL K_state_machine_t* KD_dev_xpi_flow_pin(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_xpi_flow_pin_enc(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_xpi_flow_keyed(void) noexcept;

KD_INTERNAL K_state_machine_t* KD_dev_xpi_flow_confirm(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_xpi_flow_request_input(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_xpi_flow_request_input_amount(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_xpi_flow_select_from_list(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_xpi_flow_select_amount(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_xpi_flow_signature(void) noexcept;

KD_INTERNAL K_state_machine_t* KD_dev_xpi_flow_load(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_xpi_flow_upload_ini(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_xpi_flow_set_loadid(void) noexcept;
}
