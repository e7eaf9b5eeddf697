#pragma once
// The Augusta's private record, its state keys with their clear levels, and the request and
// reply helpers every Augusta flow uses. Everything runs on the device's event loop.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/dev/device.h"
#include "drivers/idtech_nga/augusta_profile.h"
#include "drivers/idtech_nga/driver.h"
#include "kbase/event.h"
#include "kbase/parser.h"
#include "kbase/state_machine.h"

namespace kd::idtech {

struct AugustaData : KD_idtech_data_t {
  K_event_timer_t* poll_timer = nullptr;  // pacing of polls and pauses, on the device's lane
  uint32_t poll_count = 0;                // failed or empty poll replies in a row
  bool swipe_armed = false;
  int64_t removal_deadline_ms = 0;  // loop time at which the card removal wait ends
  AugustaModel model = AugustaModel::kUnknown;
  bool update_pending = false;  // a firmware update is between its two reboots
  std::string saved_location;
  std::string fw_name;
  std::vector<uint8_t> fw_data;
};

// clang-format off
enum AugustaKey : uint64_t {
  kTrantype = 1, kEmvInProgress = 2, kIccData = 3, kFwOffset = 4, kFwBlock = 5,
  kFwBlockSize = 6, kFwAddress = 7, kMsrScheme = 9, kMsrFlag = 10, kDatetime = 11,
  kAmount = 12, kInterfaces = 13, kCardTimeoutMs = 14, kLoadRidIndex = 15,
  kLoadCapkIndex = 16, kLoadAidIndex = 17, kHostIcc = 18, kNoHostResponse = 19,
  kLedOffDelayMs = 20,
};
// clang-format on

enum class Clear : uint8_t { kPartial, kFull };
struct AugustaKeyRow {
  AugustaKey key;
  const char* name;
  Clear level;  // kFull: removed by the full clear only
};
KD_INTERNAL extern const AugustaKeyRow kAugustaKeys[];
KD_INTERNAL extern const size_t kAugustaKeyCount;

// The Augusta's record; null for another device or none.
KD_INTERNAL AugustaData* augusta(KD_dev_t* dev) noexcept;
// Full removes every key, partial those of its level. Unless an update is pending both free the
// saved location and the firmware copy.
KD_INTERNAL void augusta_clear_state(KD_dev_t* dev, bool full) noexcept;

KD_INTERNAL bool get_bool(KD_dev_t* dev, uint64_t key) noexcept;
KD_INTERNAL uint64_t get_uint(KD_dev_t* dev, uint64_t key, uint64_t dflt = 0) noexcept;
KD_INTERNAL int64_t get_int(KD_dev_t* dev, uint64_t key, int64_t dflt = 0) noexcept;
KD_INTERNAL void set_bool(KD_dev_t* dev, uint64_t key, bool v) noexcept;
KD_INTERNAL void set_uint(KD_dev_t* dev, uint64_t key, uint64_t v) noexcept;
KD_INTERNAL void set_int(KD_dev_t* dev, uint64_t key, int64_t v) noexcept;
KD_INTERNAL void remove_key(KD_dev_t* dev, uint64_t key) noexcept;
KD_INTERNAL std::string get_info(KD_dev_t* dev, const char* key) noexcept;

// The card wait of the start and swipe: the parked timeout, 150000 ms when absent or negative.
KD_INTERNAL int64_t card_timeout_ms(KD_dev_t* dev) noexcept;

// Sends a hex request with 3 resends 500 ms apart and the 2000 ms op timer; `resends` and the
// timer as given for the requests that differ.
KD_INTERNAL void augusta_send(KD_dev_t* dev, const std::string& hex, uint32_t resends = 3,
                              uint64_t interval_ms = 500, int64_t timer_ms = 2000) noexcept;
// A poll request: no resends, the poll timer started with `pace_ms`, no op timer of its own.
KD_INTERNAL void augusta_send_poll(KD_dev_t* dev, const char* hex, int64_t pace_ms) noexcept;
// Stops the messenger's resending and the op timer.
KD_INTERNAL void augusta_stop(KD_dev_t* dev) noexcept;

// An ACK-only reply: WAIT with no frame; a reply that asks to wait runs the state `own` again;
// otherwise resending and the op timer stop and NEXT (accepted; `*code` the accepted NAK's, 0
// for an ACK) or ERROR (reported).
KD_INTERNAL K_state_machine_status_t augusta_receive_empty(KD_dev_t* dev, uint64_t* next,
                                                           const char* op, uint64_t own,
                                                           std::initializer_list<uint16_t> accepted = {},
                                                           uint16_t* code = nullptr) noexcept;
// The same reading the reply text after the ACK into `*text` (empty for an accepted NAK).
KD_INTERNAL K_state_machine_status_t augusta_receive_text(KD_dev_t* dev, uint64_t* next,
                                                          const char* op, uint64_t own,
                                                          std::string* text,
                                                          std::initializer_list<uint16_t> accepted = {},
                                                          uint16_t* code = nullptr) noexcept;
// The card status reply: `*keep_polling` while the seat is not yet the wanted one.
KD_INTERNAL K_state_machine_status_t receive_status_check_helper(KD_dev_t* dev, uint64_t* next,
                                                                 bool* keep_polling, bool want_card,
                                                                 uint64_t own) noexcept;
// Whether the poll timer runs.
KD_INTERNAL bool poll_timer_running(KD_dev_t* dev) noexcept;
KD_INTERNAL void start_poll_timer(KD_dev_t* dev, int64_t ms) noexcept;

// Pre function of the sub-flows only the Augusta and Augusta S run (LED, MSR configuration).
KD_INTERNAL bool KD_augusta_run_augusta_pre(void* arg, K_state_machine_status_t* status,
                                            uint64_t* next) noexcept;

// One state of a flow table: a function, or a sub-flow made by `sub` with its pre.
struct AugustaState {
  uint64_t id;
  const char* descr;
  K_state_machine_state_cb fn = nullptr;
  K_state_machine_t* (*sub)() = nullptr;
  K_state_machine_pre_cb pre = nullptr;
  K_state_machine_cleanup_t* (*cleanup)() = nullptr;
  uint64_t next = 0;
};
KD_INTERNAL K_state_machine_t* augusta_build(const char* descr,
                                             std::initializer_list<AugustaState> rows) noexcept;
inline KD_dev_t* dev_of(void* arg) { return static_cast<KD_dev_t*>(arg); }

// A state that sends the standard request `Hex`.
template <const char* Hex>
K_state_machine_status_t augusta_send_state(void* arg, uint64_t*) {
  augusta_send(dev_of(arg), Hex);
  return K_STATE_MACHINE_NEXT;
}

// The flows.
KD_INTERNAL K_state_machine_t* KD_augusta_flow_open() noexcept;
KD_INTERNAL K_state_machine_t* KD_augusta_flow_open_reboot() noexcept;
KD_INTERNAL K_state_machine_t* KD_augusta_flow_config_msr() noexcept;
KD_INTERNAL K_state_machine_t* KD_augusta_flow_reboot() noexcept;
KD_INTERNAL K_state_machine_t* KD_augusta_flow_set_datetime() noexcept;
KD_INTERNAL K_state_machine_t* KD_augusta_flow_icc_led_off(bool pause) noexcept;
KD_INTERNAL K_state_machine_t* KD_augusta_flow_icc_led_blink() noexcept;
KD_INTERNAL K_state_machine_t* KD_augusta_flow_icc_led_on() noexcept;
KD_INTERNAL K_state_machine_t* KD_augusta_flow_take_control_msr_led() noexcept;
KD_INTERNAL K_state_machine_t* KD_augusta_flow_release_control_msr_led() noexcept;
KD_INTERNAL K_state_machine_t* KD_augusta_flow_swipe() noexcept;
KD_INTERNAL K_state_machine_t* KD_augusta_flow_emv_begin() noexcept;
KD_INTERNAL K_state_machine_t* KD_augusta_flow_emv_start() noexcept;
KD_INTERNAL K_state_machine_t* KD_augusta_flow_emv_continue() noexcept;
KD_INTERNAL K_state_machine_t* KD_augusta_flow_emv_complete() noexcept;
KD_INTERNAL K_state_machine_t* KD_augusta_flow_emv_cancel() noexcept;
KD_INTERNAL K_state_machine_t* KD_augusta_flow_emv_remove_card() noexcept;
KD_INTERNAL K_state_machine_t* KD_augusta_flow_load() noexcept;
KD_INTERNAL K_state_machine_t* KD_augusta_flow_start_update_fw() noexcept;
KD_INTERNAL K_state_machine_t* KD_augusta_flow_verify_reboot_update_fw() noexcept;
KD_INTERNAL K_state_machine_t* KD_augusta_flow_resume_update_fw() noexcept;

}  // namespace kd::idtech
