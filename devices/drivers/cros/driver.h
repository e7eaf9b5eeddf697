#pragma once
// The CROS driver's private record, its timers and its state keys.
//
// Slots park their arguments and flows keep their progress in the device's state store under
// the keys below: the payment keys survive from payment_start to payment_complete and go only
// with a clear of all keys; the operation keys go after every operation. Everything runs on the
// device's event loop.

#include <cstdarg>
#include <cstdint>
#include <string>

#include "core/dev/device.h"
#include "core/ops/driver_kit.h"
#include "drivers/cros/profile.h"

struct KD_cros_data_t {
  K_event_timer_t* overall_timer = nullptr;     // the whole step's limit; fires a TIMEOUT
  K_event_timer_t* force_timer = nullptr;       // short waits inside flows; fires a machine run
  K_event_timer_t* persistent_timer = nullptr;  // only asked whether it still runs
  std::string termcaps;                         // the reader's 9F33, hex
  std::string termtype;                         // 9F35
  std::string addltermcaps;                     // 9F40
  kd::cros::Model model = kd::cros::Model::kChipper2xBt;
  bool firmware_ok = false;         // the firmware runs payments
  bool cancel_sent = false;         // a Cancel Process awaits its result
  bool remove_wait_failed = false;  // a removal wait never saw the card go
  bool contactless = false;         // this payment's card was tapped: no removal wait
};

namespace kd::cros {

// clang-format off
enum Key : uint64_t {
  kNeedComplete = 1, kMsd = 2, kOnlinePending = 3, kInCancel = 4, kTrantype = 5, kAmount = 6,
  kCardIn = 7, kCancelCmd = 8, kInterfaces = 10, kTimeoutMs = 11, kOnlineResult = 12,
  kNoHostResponse = 13, kKeyedVerify = 14, kKeyedNoTimer = 15, kLastData = 16, kExpectAck = 17,
  kExpectIgnore = 18, kExpectDesc = 19, kLoadIndex = 20, kLoadAll = 21, kTermParams = 22,
  kAidSlots = 23, kAidEmpties = 24, kLoadAids = 25, kAppIndex = 26, kCapkSlots = 27,
  kCapkEmpties = 28, kLoadCapks = 29, kCancelRemoveWait = 30, kCancelResend = 31,
  kDisplayText = 32, kConfirm = 33, kInputType = 34, kInputAsAmount = 35, kAmountType = 36,
  kAllowOther = 37, kAmountList = 38, kDisplayCode = 39, kDelayStart = 40, kCardRequested = 41,
  kDraining = 43, kCapkPageTries = 44,
};
// clang-format on

// Which clear removes a key: only a clear of all keys, or also the one after each operation.
enum class Clear : uint8_t { kAll, kOp };
struct KeyRow {
  uint64_t key;
  const char* name;
  Clear level;
};
KD_INTERNAL extern const KeyRow kKeys[];
KD_INTERNAL extern const size_t kKeyCount;

constexpr uint16_t kDefaultCancelCmd = 0x8100;

// The private record of a CROS device; null for a NULL handle or one without it.
KD_INTERNAL KD_cros_data_t* data(KD_dev_t* dev) noexcept;
// Removes the keys of the level (all: every key), stops the operation, delay, overall and
// force-delay timers.
KD_INTERNAL void clear_state(KD_dev_t* dev, bool all) noexcept;
// Makes the three timers on `el` (again).
KD_INTERNAL void add_timers(KD_dev_t* dev, K_event_loop_t* el) noexcept;
KD_INTERNAL void remove_timers(KD_dev_t* dev) noexcept;

// State store reads the kit leaves out: whether a key is there, and a signed value (0 when
// absent).
KD_INTERNAL bool has(KD_dev_t* dev, uint64_t key);
KD_INTERNAL int64_t get_int(KD_dev_t* dev, uint64_t key);

// Starts a timer of the record for `ms`, or stops it.
KD_INTERNAL void start_timer(K_event_timer_t* t, int64_t ms);
KD_INTERNAL bool timer_running(K_event_timer_t* t);

}  // namespace kd::cros

extern "C" {
// The family's failure reporter: sets the result code and, for a non-empty format, the
// result's "error" text, logged at INFO. Texts holding device data go in as "%s" arguments.
KD_INTERNAL void KD_cros_log_error(KD_dev_t* dev, KD_result_t code, const char* format, ...)
    noexcept __attribute__((format(printf, 3, 4)));
}
