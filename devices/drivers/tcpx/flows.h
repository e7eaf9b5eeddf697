#pragma once
// The TCPX flows: their constructors (each returns a new machine the caller owns; null when one
// cannot be made) and the table builder they share. Event loop only.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/dev/device.h"
#include "core/ops/driver_kit.h"
#include "core/ops/op.h"
#include "drivers/tcpx/message_io.h"
#include "kdevices/kd_enums.h"

namespace kd::tcpx {

inline KD_dev_t* dev_of(void* arg) { return static_cast<KD_dev_t*>(arg); }

using kd::StateRow;
inline K_state_machine_t* build(const char* descr, std::initializer_list<StateRow> rows) {
  return kd::build(descr, 0, rows);
}

// Puts `value` under `key` in the operation's result.
KD_INTERNAL void put_result(KD_dev_t* dev, const char* key, const std::string& value);
// The menu keys for the menu flow: title, items and item ids (none: the answer is the
// position).
KD_INTERNAL void set_menu(KD_dev_t* dev, std::string_view title, std::vector<std::string> items,
                          std::vector<uint64_t> ids);
// VEGA TLVs as BER-TLV text appended to `*text`, each logged at DEBUG as "<label> - tag: ..."
// with card data as lengths; false for an element that cannot be read.
KD_INTERNAL bool read_logged_tags(KD_dev_t* dev, std::span<const uint8_t> bytes, const char* label,
                                  std::string* text);
// A cleanup that runs the machine `sub` (taken over).
KD_INTERNAL K_state_machine_cleanup_t* sub_cleanup(const char* descr, K_state_machine_t* sub);
// The cleanup that closes the VEGA session.
KD_INTERNAL K_state_machine_cleanup_t* close_session_cleanup();
// The cleanup of a prompt: the input cancel flow, once the prompt was sent.
KD_INTERNAL K_state_machine_cleanup_t* cancel_cleanup();
// The EMV transaction's AID allows PIN bypass in the load record.
KD_INTERNAL bool pin_bypass_allowed(KD_dev_t* dev);
// The payment may use one of the `KD_interface_t` bits `iface`.
KD_INTERNAL bool allows(KD_dev_t* dev, uint32_t iface);
// The payment waits for a tap: contactless allowed and the terminal has the reader.
KD_INTERNAL bool tap_armed(KD_dev_t* dev);

// ---- The EMV stages ----

constexpr uint64_t kStepDelayMs = 20;  // the pause before a step answers the engine
// The rcode of the engine's last request; NONE when there was none.
KD_INTERNAL uint8_t last_rcode(KD_dev_t* dev);
// The data of the engine's last request that carried any.
KD_INTERNAL std::vector<uint8_t> emv_data(KD_dev_t* dev);
// An engine request taken: the op delay reset, its rcode and data kept.
KD_INTERNAL void take_request(KD_dev_t* dev, const Received& r);
// The engine's next request taken (NEXT); WAIT while none has come; a failure (ERROR) stops the
// operation timer.
KD_INTERNAL Status receive_request(KD_dev_t* dev, const char* label, Received* r);
// A step that answers a request: its 20 ms delay first (false, `*status` WAIT), then the request
// must carry no rcode (false, `*status` ERROR with `error` and the rcode).
KD_INTERNAL bool step_ready(KD_dev_t* dev, Status* status, const char* error);
// An EMV request sent; its VEGA ACK is awaited in `ack_state`.
KD_INTERNAL Status answer_emv(KD_dev_t* dev, uint8_t scode, uint8_t rcode,
                              std::span<const uint8_t> data, uint64_t ack_state, uint64_t* next,
                              uint64_t resend_ms = 0);
// The translation table's message `id` in the device's language; "" when none.
KD_INTERNAL std::string msg_text(KD_dev_t* dev, int id);
// The VEGA tags of `bytes` merged into "icc", each logged under `label`; false (nothing merged)
// when one cannot be read.
KD_INTERNAL bool merge_tags(KD_dev_t* dev, std::span<const uint8_t> bytes, const char* label);
// Fails with DEVICE_ERROR for an engine request no step of the stage serves: ERROR.
KD_INTERNAL Status unexpected_scode(KD_dev_t* dev, uint8_t scode);
// The cleanup of an EMV stage: the engine's transaction stopped, the session closed, the card's
// removal awaited.
KD_INTERNAL K_state_machine_cleanup_t* emv_cancel_cleanup();
// Fails the operation with `code` and `text`: ERROR.
KD_INTERNAL Status fail_with(KD_dev_t* dev, KD_result_t code, const char* text);

// The readers a payment waits on; the others are left out of its card entry.
constexpr uint32_t kPaymentReaders =
    KD_INTERFACE_MSR | KD_INTERFACE_CONTACT | KD_INTERFACE_CONTACTLESS;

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
KD_INTERNAL K_state_machine_t* KD_tcpx_flow_menu(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_tcpx_flow_cardclass(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_tcpx_flow_select_amount(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_tcpx_flow_confirm(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_tcpx_flow_input(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_tcpx_flow_keyed(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_tcpx_flow_pin(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_tcpx_flow_load_keys(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_tcpx_flow_mac_process(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_tcpx_flow_load(void) noexcept;
// The chunks of the initialisation data held in the state store (the EMV load's part).
KD_INTERNAL K_state_machine_t* KD_tcpx_flow_send_init_data(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_tcpx_flow_save_loadid(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_tcpx_flow_clear_screen(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_tcpx_flow_card_entry(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_tcpx_flow_payment_start_swipe_inserted(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_tcpx_flow_payment_start(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_tcpx_flow_payment_begin(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_tcpx_flow_emv_cless_start(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_tcpx_flow_emv_contact_start(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_tcpx_flow_emv_contact_restart(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_tcpx_flow_emv_init(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_tcpx_flow_emv_cless_restart(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_tcpx_flow_emv_continue(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_tcpx_flow_emv_complete(void) noexcept;
}
