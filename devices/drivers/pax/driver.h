#pragma once
// The PAX driver's private record, its state keys and what every flow uses: results, the
// response heading, the request and response helpers. Everything runs on the device's event
// loop.

#include <cstdarg>
#include <cstdint>
#include <string_view>

#include "core/dev/device.h"
#include "core/ops/driver_kit.h"
#include "kbase/parser.h"

struct KD_pax_data_t {
  K_event_timer_t* pole_timer = nullptr;  // one-shot: sends the pending pole text
  uint64_t display_lines = 0;
  uint64_t line_width = 0;
  // The intervals the operation and delay timers were last started with: a resend starts them
  // over with these.
  int64_t op_timer_ms = 0;
  int64_t delay_ms = 0;
};

namespace kd::pax {

// clang-format off
enum Key : uint64_t {
  kTrantype = 1, kIcc = 2, kContactless = 3, kIsDebit = 4, kQuickRemove = 5, kAmount = 6,
  kInterfaces = 7, kHostIcc = 8, kNoHostResponse = 9, kAccount = 10, kPinType = 11,
  kMessage = 12, kLongMessage = 13, kSigOffset = 14, kSigTotal = 15, kSigData = 16,
  kInputType = 17, kCardClasses = 18, kCardClassList = 19, kAmountList = 20, kAmountType = 21,
  kAllowOther = 22, kTimeout = 23, kKeyed = 24, kKeyedVerify = 25, kZip = 26, kUploadData = 27,
  kUploadOffset = 28, kUnused29 = 29, kSeePhone = 30, kCancelSent = 31,
};
// clang-format on

// Which clear removes a key: the partial one (and so the full one), or only the full one.
enum class Clear : uint8_t { kPartial, kFull };
struct KeyRow {
  uint64_t key;
  const char* name;
  Clear level;
};
KD_INTERNAL extern const KeyRow kKeys[];
KD_INTERNAL extern const size_t kKeyCount;

// The private record; null for a NULL handle or one without it.
KD_INTERNAL KD_pax_data_t* data(KD_dev_t* dev) noexcept;
// Full: every key; partial: all but those of a payment that carry from start to complete.
KD_INTERNAL void clear_state(KD_dev_t* dev, bool full) noexcept;

// State store shorthands; reads give the default when the key is absent.
KD_INTERNAL bool get_bool(KD_dev_t* dev, uint64_t key);
KD_INTERNAL uint64_t get_uint(KD_dev_t* dev, uint64_t key);
KD_INTERNAL const char* get_str(KD_dev_t* dev, uint64_t key);  // null when absent
KD_INTERNAL void set_bool(KD_dev_t* dev, uint64_t key, bool value);
KD_INTERNAL void set_uint(KD_dev_t* dev, uint64_t key, uint64_t value);
KD_INTERNAL void set_str(KD_dev_t* dev, uint64_t key, const char* value);
KD_INTERNAL void remove(KD_dev_t* dev, uint64_t key);

// Starts the operation timer (and records its interval for the resends).
KD_INTERNAL void start_op_timer(KD_dev_t* dev, int64_t ms);
// Sends `cmd` with `data` and starts the operation timer of the command table.
KD_INTERNAL void request(KD_dev_t* dev, std::string_view cmd, std::string_view data = {});
// The first waiting response of `cmd`, past its command (the caller destroys it); the others
// are logged and dropped. Null while none is there.
KD_INTERNAL K_parser_t* take_response(KD_dev_t* dev, std::string_view cmd);

// The name given to a state machine of this driver.
constexpr uint32_t kMachineFlags = 0x80;

}  // namespace kd::pax

extern "C" {
// The family's one failure reporter: sets the result code and, for a non-empty format, the
// result's "error" text, logged at INFO. Texts of device data go in as "%s" arguments.
KD_INTERNAL void KD_dev_pax_set_result(KD_dev_t* dev, KD_result_t code, const char* format,
                                       ...) noexcept __attribute__((format(printf, 3, 4)));
// Reads the heading of a response (the parser at its code): 1 for code 0, the parser left at
// the data; otherwise 0 with the result set as the code tables say.
KD_INTERNAL int KD_dev_pax_process_generic_response(KD_dev_t* dev, K_parser_t* parser,
                                                    const char* name) noexcept;
// Sends one request: "cmd" FS "1.44", then FS and the data when there is any.
KD_INTERNAL void KD_dev_pax_add_message(KD_dev_t* dev, const char* command, const void* data,
                                        size_t len) noexcept;
// The next response as a parser at its response code, its command in `command` (the caller
// destroys the parser); null when none waits.
KD_INTERNAL K_parser_t* KD_dev_pax_get_message(KD_dev_t* dev, char* command, size_t size) noexcept;
// The first waiting response of `command` (without regard to case); others are logged and
// dropped. Null when none is left.
KD_INTERNAL K_parser_t* KD_dev_pax_get_response(KD_dev_t* dev, const char* command) noexcept;

// The flows.
KD_INTERNAL K_state_machine_t* KD_dev_pax_flow_sm(K_state_machine_t* (*builder)(void)) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_pax_flow_open(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_pax_flow_reset(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_pax_flow_clear_screen(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_pax_flow_cancel(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_pax_flow_display_string(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_pax_flow_reboot(void) noexcept;

// The SDK connection has no transport here: never offered (0); the set-up does nothing (1).
KD_INTERNAL int KD_dev_pax_can_sdk(void) noexcept;
KD_INTERNAL int KD_init_jni_pax_sdk(void) noexcept;

// The "PAX" io layer on `io` (reconnect on write for IP and TLS links); false when it could not
// be added.
KD_INTERNAL bool KD_pax_io_layer(K_io_t* io, KD_dev_t* dev, bool reconnect_on_write) noexcept;
// Drops the requests the layer holds back (not the one waiting for its response).
KD_INTERNAL void KD_pax_layer_drop_waiting(K_io_t* io) noexcept;
// True when the connection has the "PAX" layer and a request waits for its response.
KD_INTERNAL bool KD_pax_layer_waiting_for_response(K_io_t* io) noexcept;
}
