#pragma once
// The EPE driver's private record, its state keys and the helpers every flow uses.
//
// Slots park their arguments and flows keep their progress in the device's state store under
// the keys below; keys up to kPolePageShown carry a payment and the pole display across
// operations and survive a partial clear. Everything runs on the device's event loop.

#include <cstdarg>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/dev/device.h"
#include "core/ops/driver_kit.h"
#include "drivers/epe/profile.h"
#include "kbase/hash_dict.h"
#include "kbase/state_machine.h"
#include "kbase/xml.h"

struct KD_epe_data_t {
  uint32_t device_info_read = 0;  // a plain reopen skips the system information
  kd::epe::Model model = kd::epe::Model::kUnknown;
  kd::epe::Build build = kd::epe::Build::kUnknown;
  kd::epe::Version platform;
  kd::epe::Version pinpad;
  uint32_t new_layout = 0;
  uint32_t apps_found = 0;           // kApp* bits
  K_hash_dict_t* headers = nullptr;  // sent with every request
  K_event_timer_t* overall_timer = nullptr;
  uint32_t request_in_flight = 0;  // a request was written, its response not yet read
  uint32_t pin_key_loaded = 0;     // key slot 1 holds a key
  K_event_timer_t* update_pole_timer = nullptr;
  K_event_timer_t* show_pole_timer = nullptr;
};

namespace kd::epe {

// clang-format off
enum Key : uint64_t {
  kPaymentActive = 1, kTrantype = 2, kAmount = 3, kQuickRemove = 4, kKeyedVerify = 6,
  kRemoveRequested = 7, kPaymentStepSeen = 8, kMessage = 9, kPoleText = 10, kPoleActive = 11,
  kPolePageShown = 12, kInterfaces = 14, kTimeoutMs = 15, kHostIcc = 16, kNoHostResponse = 17,
  kPolePending = 18, kCardClasses = 19, kAmountType = 20, kAllowOther = 21, kFilePath = 22,
  kFileData = 23, kFileLen = 24, kFileCtype = 25, kPrintText = 26, kPrintLen = 27, kTar = 28,
  kTarIndex = 29, kPrompt = 30, kDatetime = 31, kMenuTitle = 32, kMenuItems = 33,
  kMenuValues = 34, kMenuSelected = 35, kPollPause = 36,
};
// clang-format on
constexpr uint64_t kFirstKey = 1;
constexpr uint64_t kFirstOpKey = 14;  // the first key a partial clear removes
constexpr uint64_t kLastKey = 36;

// Every request's response deadline.
constexpr int64_t kRequestMs = 60000;
// The pause before a poll that follows one the terminal had nothing for.
constexpr uint64_t kPollPauseMs = 100;

// The private record of an EPE device; null for a NULL handle or one without it.
KD_INTERNAL KD_epe_data_t* data(KD_dev_t* dev) noexcept;
// Removes keys 1-36 (all) or 14-36, ends a pending delay and stops the step and overall timers.
KD_INTERNAL void clear_state(KD_dev_t* dev, bool all) noexcept;
// Makes the driver's timers again on `el`.
KD_INTERNAL void reinit_timers(KD_dev_t* dev, K_event_loop_t* el) noexcept;

// State store shorthands of the driver kit.
using kd::get_bool;
using kd::get_str;
using kd::get_uint;
using kd::remove;
using kd::set_bool;
using kd::set_str;
using kd::set_uint;

// Inserts key = value, or removes the key for an empty or null value.
KD_INTERNAL void set_if_not_empty(K_hash_dict_t* dict, const char* key, const char* value);

// The family's failure reporter: sets the result code and, for a non-empty format, "error"
// (logged at INFO). Texts from the terminal go in as "%s" arguments.
KD_INTERNAL void log_error(KD_dev_t* dev, KD_result_t code, const char* format, ...) noexcept
    __attribute__((format(printf, 3, 4)));

// A state function's device.
inline KD_dev_t* dev_of(void* arg) { return static_cast<KD_dev_t*>(arg); }

// Whether `text` ends with `suffix`, without regard to case.
KD_INTERNAL bool ends_with_nocase(std::string_view text, std::string_view suffix);
// A file name that names no other folder: no path separator, no "..".
KD_INTERNAL bool safe_file_name(std::string_view name);

// The running operation's result dictionary, made when missing.
KD_INTERNAL K_hash_dict_t* result_dict(KD_dev_t* dev);

// Fails a state whose device lost its record.
KD_INTERNAL K_state_machine_status_t missing_record(KD_dev_t* dev);

// The io layers (the names the device's io knows them by).
constexpr const char* kPersistentLayer = "PERSISTENT_SINGLE_CONN";
constexpr const char* kMuxLayer = "EPEMUX";
constexpr const char* kBleLayer = "EPE_BLE";
KD_INTERNAL bool add_persistent_layer(K_io_t* io, KD_dev_t* dev);
// Every persistent layer of `io` reconnects on the next write.
KD_INTERNAL void persistent_set_disconnected(K_io_t* io);
KD_INTERNAL bool add_mux_layer(K_io_t* io);
KD_INTERNAL bool add_ble_layer(K_io_t* io);
// The read callback of the layers: up to *len bytes of `buffer` into `buf`, *len set to the
// count; K_IO_WOULDBLOCK when it is empty, K_IO_INVALID for no room.
KD_INTERNAL int hand_out(std::vector<uint8_t>* buffer, void* buf, size_t* len);

// A poll of `path` with the query "timeout" = `timeout`, after the pause poll_later asked for.
KD_INTERNAL K_state_machine_status_t send_poll(KD_dev_t* dev, std::string_view path,
                                               const char* timeout, const char* descr);
// The terminal had nothing to tell: the flow polls again at `state`, after a short pause.
KD_INTERNAL K_state_machine_status_t poll_later(KD_dev_t* dev, uint64_t state, uint64_t* next);

// The EMV configuration file: its path set before the read-file flow, and the file read back
// as a document (the caller's), or null with the failure reported.
KD_INTERNAL bool pre_emv_conf(void* arg, K_state_machine_status_t* status, uint64_t* next);
KD_INTERNAL K_xml_doc_t* read_emv_conf(KD_dev_t* dev);

// A cleanup that cancels the terminal's entry when the flow is cancelled or fails.
KD_INTERNAL K_state_machine_cleanup_t* cleanup_cancel();

// The display flows' first state: without the new layout a screen needs the stock
// application; a terminal without it shows nothing and the flow ends well.
KD_INTERNAL K_state_machine_status_t state_check_stock_app(void* arg, uint64_t* next);

// The flows (the caller owns the machine).
K_state_machine_t* flow_open();
K_state_machine_t* flow_open_ipclient();
K_state_machine_t* flow_open_reboot();
K_state_machine_t* flow_reset();
K_state_machine_t* flow_heartbeat();
K_state_machine_t* flow_cancel();
K_state_machine_t* flow_payment_start();
K_state_machine_t* flow_payment_complete();
K_state_machine_t* flow_remove_card();
K_state_machine_t* flow_load();
K_state_machine_t* flow_display_idle();
K_state_machine_t* flow_read_file();
K_state_machine_t* flow_display_msg();
K_state_machine_t* flow_pin();
K_state_machine_t* flow_signature();
K_state_machine_t* flow_confirm();
K_state_machine_t* flow_input();
K_state_machine_t* flow_menu();
K_state_machine_t* flow_select_list();
K_state_machine_t* flow_cardclass();
K_state_machine_t* flow_select_amount();
K_state_machine_t* flow_upload_clear();
K_state_machine_t* flow_upload_file();
K_state_machine_t* flow_upload_package();
K_state_machine_t* flow_upload_whitelist();
K_state_machine_t* flow_print();
K_state_machine_t* flow_reboot();
K_state_machine_t* flow_set_datetime();
K_state_machine_t* flow_get_credentials();

}  // namespace kd::epe

namespace kd::epe {

// One state of a flow built from a table (only its function is used).
using kd::StateRow;
// A machine named `name` of `rows`, in order (the caller owns it).
KD_INTERNAL K_state_machine_t* build_flow(const char* name, std::span<const StateRow> rows);
// Appends `sub` (taken over) as a sub-machine state.
KD_INTERNAL void add_sub(K_state_machine_t* sm, uint64_t id, const char* descr,
                         K_state_machine_t* sub, K_state_machine_pre_cb pre = nullptr,
                         K_state_machine_post_cb post = nullptr);

}  // namespace kd::epe
