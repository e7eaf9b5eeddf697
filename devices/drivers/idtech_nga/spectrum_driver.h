#pragma once
// The Spectrum Pro driver: its private record with the three flow timers, what the flows share
// (requests, the receive pattern, the timers) and the flows. The wire pieces are in
// spectrum_messages.h, the constant answers and the state keys in spectrum_profile.h. Everything
// runs on the device's lane.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/ops/driver_kit.h"
#include "drivers/idtech_nga/driver.h"
#include "drivers/idtech_nga/spectrum_profile.h"
#include "kbase/event.h"
#include "kbase/parser.h"
#include "kbase/state_machine.h"

namespace kd::idtech::sp {

struct SpectrumData : KD_idtech_data_t {
  K_event_timer_t* poll_timer = nullptr;     // paces the card-status polls
  K_event_timer_t* overall_timer = nullptr;  // bounds a user interaction
  K_event_timer_t* delay_timer = nullptr;    // short pauses for the PIN pad
  K_event_loop_t* el = nullptr;              // the timers' loop
  int64_t overall_deadline_ms = 0;           // loop time at which overall_timer fires
  uint64_t no_reply_count = 0;
  bool pinpad_present = false;
  bool pinpad_paired = false;
  bool magdata_present = false;
};

using Status = K_state_machine_status_t;
inline KD_dev_t* dev_of(void* arg) { return static_cast<KD_dev_t*>(arg); }

// The record; null for another device or none.
KD_INTERNAL SpectrumData* sdata(KD_dev_t* dev) noexcept;
KD_INTERNAL bool pinpad_present(KD_dev_t* dev) noexcept;
KD_INTERNAL bool supports_enc_pin(KD_dev_t* dev) noexcept;

// The three timers (on `el`, stopped), made anew; the old ones removed.
KD_INTERNAL void reinit_timers(KD_dev_t* dev, K_event_loop_t* el) noexcept;
KD_INTERNAL void remove_timers(SpectrumData* d) noexcept;
KD_INTERNAL void stop_timers(SpectrumData* d) noexcept;
KD_INTERNAL void start_timer(K_event_timer_t* t, int64_t ms) noexcept;
KD_INTERNAL bool timer_running(K_event_timer_t* t) noexcept;
KD_INTERNAL void start_overall(KD_dev_t* dev, int64_t ms) noexcept;
KD_INTERNAL int64_t overall_left_ms(KD_dev_t* dev) noexcept;
KD_INTERNAL void start_op_timer(KD_dev_t* dev, int64_t ms) noexcept;
KD_INTERNAL void stop_op_timer(KD_dev_t* dev) noexcept;

// Sends a standard request (command, u16 LE length, data; hex text) after consuming the key
// messages already waiting; the step starts the operation timer unless 0.
constexpr uint32_t kResends = 3;
constexpr uint64_t kResendMs = 1000;
constexpr int64_t kStepMs = 4000;
KD_INTERNAL void send_standard(KD_dev_t* dev, const char* command_hex, const char* data_hex,
                               uint32_t resends = kResends, uint64_t interval_ms = kResendMs,
                               int64_t step_ms = kStepMs) noexcept;
// Sends bytes as they are (raw reader and PIN pad commands); interval 0 keeps the messenger's.
KD_INTERNAL void send_raw(KD_dev_t* dev, const char* hex, uint32_t resends, uint64_t interval_ms,
                          int64_t step_ms) noexcept;

// The receive pattern: takes one frame and interprets its ACK or NAK. kTaken: `*out` holds the
// reply behind the ACK (or behind an accepted NAK's code, in `*code`), the resending and the
// operation timer stopped; the caller destroys `*out`. Else the state's answer: WAIT (nothing
// yet), NEXT to the state itself (a notification or a resent NAK), ERROR (reported).
constexpr int kTaken = 100;
struct Accept {
  const uint16_t* codes = nullptr;
  size_t count = 0;
};
// NAKs in `fatal` end the state at once, without a resend.
KD_INTERNAL int take_reply(KD_dev_t* dev, const char* op, Accept accepted, uint64_t own_id,
                           uint64_t* next, K_parser_t** out, uint16_t* code,
                           Accept fatal = {}) noexcept;
// The checks of a reply taken behind its ACK whose body must be empty: the header, then no body
// or a zero length; a failure is reported as DEVICE_ERROR "<op> failed: ...".
KD_INTERNAL bool empty_body(KD_dev_t* dev, K_parser_t* reply, uint8_t header, uint16_t sub,
                            const char* op) noexcept;
// A PIN pad answer behind its ACK, its body unread.
KD_INTERNAL Status receive_ack(KD_dev_t* dev, const char* op, uint64_t own_id,
                               uint64_t* next) noexcept;
// A reply whose body must be empty, or whose body is ignored.
KD_INTERNAL Status receive_empty(KD_dev_t* dev, uint64_t* next, uint8_t header, uint16_t sub,
                                 const char* op, Accept accepted, uint64_t own_id) noexcept;
KD_INTERNAL Status receive_ignore_body(KD_dev_t* dev, uint64_t* next, uint8_t header,
                                       uint16_t sub, const char* op, Accept accepted,
                                       uint64_t own_id, uint16_t* code = nullptr) noexcept;

// Reads every waiting frame as a PIN pad key message; a final key ends the listening.
KD_INTERNAL void consume_key_messages(KD_dev_t* dev) noexcept;
// The classification of one waiting key frame, with its logging: the final key removes
// fkey_listening. Values as spectrum_messages.h's Button.
KD_INTERNAL int note_key(KD_dev_t* dev, K_parser_t* frame) noexcept;

// Splits a library message into display lines 1-4 (20 characters, no truncation): false when it
// gives none (INVALIDUSE "<name> (\"<text>\") is empty or doesn't fit on screen").
KD_INTERNAL bool prepare_message_lines(KD_dev_t* dev, int msg, const char* name) noexcept;
// Stores `lines` as display lines `first`.. and removes the keys after them up to line 4.
KD_INTERNAL void store_display_lines(KD_dev_t* dev, size_t first,
                                     const std::vector<std::string>& lines) noexcept;
// The transaction line(s) of the card prompts as display lines; their count (0: none fit).
KD_INTERNAL size_t display_trantype_amount(KD_dev_t* dev) noexcept;

// Reads the reader-status reply behind its ACK into the card keys and the record; a failure is
// reported as "reader_status failed: <text>".
KD_INTERNAL KD_result_t apply_reader_status(KD_dev_t* dev, K_parser_t* reply) noexcept;
KD_INTERNAL Status receive_reader_status(void* arg, uint64_t* next);

// Pre-checks shared by the flows.
KD_INTERNAL bool pre_pinpad_only(void* arg, Status* status, uint64_t* next) noexcept;
KD_INTERNAL bool pre_always(void* arg, Status* status, uint64_t* next) noexcept;

// Machine flags: cleanups after an error or a cancel, or after every end.
constexpr uint32_t kFlow = 0x80;
constexpr uint32_t kFlowCleanupAlways = 0x90;

// The flows.
KD_INTERNAL K_state_machine_t* flow_open();
KD_INTERNAL K_state_machine_t* flow_open_reboot();
KD_INTERNAL K_state_machine_t* flow_close();
KD_INTERNAL K_state_machine_t* flow_reboot();
KD_INTERNAL K_state_machine_t* flow_start_session();
KD_INTERNAL K_state_machine_t* flow_end_session();
KD_INTERNAL K_state_machine_t* flow_reader_status();

KD_INTERNAL K_state_machine_t* flow_enable_passthrough();
KD_INTERNAL K_state_machine_t* flow_disable_passthrough();
KD_INTERNAL K_state_machine_t* flow_message_display();
KD_INTERNAL K_state_machine_t* flow_message_display_in_passthrough();
KD_INTERNAL K_state_machine_t* flow_message_clear();
KD_INTERNAL K_state_machine_t* flow_message_clear_in_passthrough();
KD_INTERNAL K_state_machine_t* flow_disable_beeper_in_passthrough();
KD_INTERNAL K_state_machine_t* flow_enable_beeper_in_passthrough();
KD_INTERNAL K_state_machine_t* flow_single_beep();
KD_INTERNAL K_state_machine_t* flow_single_beep_in_passthrough();
KD_INTERNAL K_state_machine_t* flow_triple_beep_in_passthrough();
KD_INTERNAL K_state_machine_t* flow_stop_listening_in_passthrough();
KD_INTERNAL K_state_machine_t* flow_start_listening_fkey();
KD_INTERNAL K_state_machine_t* flow_fkey_press_delay();
// The passthrough cleanup ("Cleanup passthrough" under `cleanup_id`).
KD_INTERNAL K_state_machine_cleanup_t* cleanup_passthrough(uint64_t cleanup_id);
KD_INTERNAL K_state_machine_cleanup_t* cleanup_passthrough_25();

KD_INTERNAL K_state_machine_t* flow_swipe();
KD_INTERNAL K_state_machine_t* flow_swipe_inserted();
KD_INTERNAL K_state_machine_t* flow_insert_poll();
KD_INTERNAL K_state_machine_t* flow_emv_begin();
KD_INTERNAL K_state_machine_t* flow_emv_start();
KD_INTERNAL K_state_machine_t* flow_emv_continue();
KD_INTERNAL K_state_machine_t* flow_emv_complete();
KD_INTERNAL K_state_machine_t* flow_emv_cancel();
KD_INTERNAL K_state_machine_t* flow_remove_card_full();
KD_INTERNAL K_state_machine_t* flow_remove_card_swipe();

KD_INTERNAL K_state_machine_t* flow_pin();
KD_INTERNAL K_state_machine_t* flow_confirm();
KD_INTERNAL K_state_machine_t* flow_menu();
KD_INTERNAL K_state_machine_t* flow_input();
KD_INTERNAL K_state_machine_t* flow_cardclass();
KD_INTERNAL K_state_machine_t* flow_select_amount();

KD_INTERNAL K_state_machine_t* flow_load();
KD_INTERNAL K_state_machine_t* flow_update_fw();
KD_INTERNAL K_state_machine_t* flow_pinpad_update_fw();

}  // namespace kd::idtech::sp
