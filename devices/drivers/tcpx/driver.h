#pragma once
// The TCPX driver's private record, its state keys with their clear levels, its failure
// reporter and its two timers. Everything runs on the device's event loop.

#include <cstdarg>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "core/dev/device.h"
#include "core/ops/driver_kit.h"
#include "drivers/tcpx/messages.h"
#include "kbase/parser.h"

namespace kd::tcpx {

// A received message kept for a later read: its descriptor and its data.
struct SavedMsg {
  Msg msg;
  std::vector<uint8_t> data;  // from where the reader hands it on
};

}  // namespace kd::tcpx

struct KD_tcpx_data_t {
  uint32_t has_cless = 0;
  kd::tcpx::SeqState seq;                   // emv_seq ("in_seq_id") and dev_seq ("out_seq_id")
  K_event_timer_t* delay_timer = nullptr;   // force delay: runs the machine when it fires
  K_event_timer_t* resend_timer = nullptr;  // VEGA EMV resends
  uint64_t resend_ms = 2000;
  uint16_t resend_count = 0;
  std::vector<uint8_t> last_emv_request;       // id, '.', packed payload
  std::deque<kd::tcpx::SavedMsg> async_queue;  // VEGA EMV requests and ACKs that came early
  std::deque<kd::tcpx::SavedMsg> saved_queue;  // other messages that came during an ACK wait
  uint32_t key_mgmt_session = 0;
  std::string vega_version;  // empty until read
  kd::tcpx::DupState dup;    // the duplicate filter's last message and last two sent
};

namespace kd::tcpx {

// clang-format off
enum Key : uint64_t {
  kEmvActive = 1, kTrantype = 2, kAmount = 3, kIsDebit = 4, kCardIface = 5, kAid = 6,
  kAppMenu = 7, kLangMenu = 8, kEmvStartTags = 9, kFallback = 10,
  kAckPending = 12, kAsyncPending = 13, kInterfaces = 14, kTimeoutMs = 15, kIcc = 16,
  kNoHostResponse = 17, kRcode = 18, kEmvData = 19, kAppList = 20, kDeclined = 21,
  kPinBypassed = 22, kOnlinePin = 23, kSeePhone = 24, kKeyedVerify = 25, kAccount = 26,
  kInputType = 27, kSessionReopen = 28, kInitData = 29, kTime = 30, kCardClasses = 31,
  kAmountType = 32, kAmountList = 33, kPinKey = 34, kMacKey = 35, kDataKey = 36, kMacData = 37,
  kMac = 38, kMacRest = 39, kMacBlock = 40, kMacLastBlock = 41, kDisplayText = 42,
  kMenuTitle = 43, kMenuItems = 44, kMenuIds = 45, kMenuChoice = 46, kSuppress = 47,
  kBitmapId = 48, kBeepPending = 49, kDisplayPending = 50, kRemovePrompted = 51, kPromptSent = 52,
  kRemovalFailed = 53, kScode = 54,
};
// clang-format on

// Transaction keys survive a partial clear; operation keys do not.
enum class Clear : uint8_t { kTransaction, kOperation };
struct KeyRow {
  uint64_t key;
  const char* name;
  Clear level;
};
KD_INTERNAL extern const KeyRow kKeys[];
KD_INTERNAL extern const size_t kKeyCount;

// The private record; null for a NULL handle or one without it.
KD_INTERNAL KD_tcpx_data_t* data(KD_dev_t* dev) noexcept;
// Removes the operation keys (and with `full` the transaction keys too), then stops the
// operation timer and both driver timers.
KD_INTERNAL void clear_state(KD_dev_t* dev, bool full) noexcept;
// Removes both driver timers and adds new, stopped ones on `el`.
KD_INTERNAL void reinit_timers(KD_dev_t* dev, K_event_loop_t* el) noexcept;

KD_INTERNAL bool has(KD_dev_t* dev, uint64_t key);

// The device information value of `key`; "" when absent.
KD_INTERNAL std::string info(KD_dev_t* dev, const char* key);
KD_INTERNAL void set_info(KD_dev_t* dev, const char* key, const std::string& value);
// The device is the hybrid reader (its model starts with the hybrid prefix).
KD_INTERNAL bool is_hybrid(KD_dev_t* dev);

}  // namespace kd::tcpx

extern "C" {
// The family's one failure reporter: sets the result code and, for a non-empty format, the
// result's "error" text, logged at INFO as "TCPX error message: ...". Texts holding device data
// go in as "%s" arguments.
KD_INTERNAL void KD_tcpx_log_error(KD_dev_t* dev, KD_result_t code, const char* format,
                                   ...) noexcept __attribute__((format(printf, 3, 4)));
}
