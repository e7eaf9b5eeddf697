#pragma once
// The NEO driver's private record, its state keys with their clear levels, and what the flows
// share: the failure reporter, frames sent and received, and the shared state store shorthands.
// Every call runs on the device's event loop.

#include <cstdarg>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/dev/device.h"
#include "core/ops/driver_kit.h"
#include "drivers/idtech_neo/frame.h"
#include "drivers/idtech_neo/profile.h"
#include "drivers/idtech_neo/tlv.h"

struct KD_neo_data_t {
  kd::neo::Model model = kd::neo::Model::kNone;  // set by the open from the product type
  kd::neo::Protocol protocol = kd::neo::Protocol::kNone;
  std::vector<std::string> work_queue;  // key slots still to read
  std::vector<std::string> aid_list;
  bool card_is_mastercard = false;
  bool mc_refund_aac = false;
  std::string start_icc;  // the start's card tags as TLV hex, until the continue takes them
  int64_t removal_deadline_ms = 0;  // when a card removal wait ends TIMEOUT
};

namespace kd::neo {

enum Key : uint64_t {
  kEmvOpen = 3,
  kTrantype = 4,
  kAmount = 5,
  kQuickRemove = 7,
  kInterfaces = 8,
  kTimeoutMs = 9,
  kCardInterface = 10,
  kHostIcc = 11,
  kNoHostResponse = 12,
};

// Which clear removes a key: the partial one (and so the full one too), or the full one only.
enum class Clear : uint8_t { kPartial, kFull };
struct KeyRow {
  uint64_t key;
  const char* name;
  Clear level;
};
KD_INTERNAL extern const KeyRow kKeys[];
KD_INTERNAL extern const size_t kKeyCount;

using Status = K_state_machine_status_t;
constexpr int kRemoveCardMsg = 123;         // KD_msg_t "Waiting for card removal"
constexpr uint32_t kWaitingForRemoval = 2;  // KD_emvstatus_t
constexpr int64_t kRequestMs = 4000;

inline KD_dev_t* dev_of(void* arg) { return static_cast<KD_dev_t*>(arg); }

// The record; null for a null device or one without it.
KD_INTERNAL KD_neo_data_t* data(KD_dev_t* dev) noexcept;
// Removes the keys of the level (a full clear removes all), stops the operation timer and
// cancels a pending delay.
KD_INTERNAL void clear_state(KD_dev_t* dev, bool full) noexcept;
// The record of a machine's device, which every flow's device has.
inline KD_neo_data_t& rec(void* arg) { return *data(dev_of(arg)); }

// The family's failure reporter: sets the result code (unless NONE) and, for a non-empty
// format, the result's "error", logged at INFO.
KD_INTERNAL void log_error(KD_dev_t* dev, KD_result_t code, const char* format, ...) noexcept
    __attribute__((format(printf, 3, 4)));

// The TLV reader's view of the device, and what a read found applied to the result, the
// information and the language; its lines logged.
KD_INTERNAL TlvContext tlv_context(KD_dev_t* dev);
KD_INTERNAL void apply_tlv_read(KD_dev_t* dev, const TlvRead& r);

// Sends one frame; K_STATE_MACHINE_NEXT, or ERROR after a reported failure (data too long).
// An empty `what` is the command's name.
KD_INTERNAL Status send(KD_dev_t* dev, uint16_t command_word, Bytes data, const char* what);
// Starts the operation timer with `ms` and sends.
KD_INTERNAL Status request(KD_dev_t* dev, uint16_t command_word, Bytes data, const char* what,
                           int64_t ms = kRequestMs);

// The next frame of the read parser. NEXT: a reply of `expected` (0: any) is in `*out`; WAIT:
// nothing usable yet; ERROR: a reported failure (the read parser emptied for a bad frame).
// Display-control messages from the reader are handled here and never answer NEXT.
KD_INTERNAL Status receive(KD_dev_t* dev, uint8_t expected, Frame* out, const char* what);
// receive, and a reply status that is not a success fails with its code and
// "Failed to <what>: <status name>".
KD_INTERNAL Status receive_strict(KD_dev_t* dev, uint8_t expected, Frame* out, const char* what);
// receive_strict for a reply step: the timer stops on every outcome but WAIT.
KD_INTERNAL Status reply(KD_dev_t* dev, uint8_t expected, Frame* out, const char* what);

constexpr uint32_t kFlowFlags = 0x80;  // cleanups after an error or a cancel only
constexpr uint32_t kPaymentFlowFlags = 0x88;

// The flows.
KD_INTERNAL K_state_machine_t* flow_open();
KD_INTERNAL K_state_machine_t* flow_ping();
KD_INTERNAL K_state_machine_t* flow_reboot();
KD_INTERNAL K_state_machine_t* flow_remove_card();
KD_INTERNAL K_state_machine_t* flow_emv_cancel();
KD_INTERNAL K_state_machine_t* flow_emv_start();
KD_INTERNAL K_state_machine_t* flow_emv_continue();
KD_INTERNAL K_state_machine_t* flow_emv_complete();
KD_INTERNAL K_state_machine_t* flow_emv_begin();
KD_INTERNAL K_state_machine_t* flow_load();
KD_INTERNAL K_state_machine_t* flow_load_clear();
KD_INTERNAL K_state_machine_t* flow_load_terminal_data();
KD_INTERNAL K_state_machine_t* flow_load_capks();
KD_INTERNAL K_state_machine_t* flow_load_aids();

// The reader's contactless AID list (03-05), asked for and read; what the load's clear and its
// AIDs share.
constexpr uint16_t kCmdClessAids = 0x0305;
KD_INTERNAL Status request_cless_aids(void* arg, uint64_t*);
KD_INTERNAL Status receive_cless_aids(KD_dev_t* dev, std::vector<std::string>* aids);
// Takes the first record (hex text) off `queue` and sends it with `word`.
KD_INTERNAL Status send_queued(KD_dev_t* dev, std::vector<std::string>* queue, uint16_t word,
                               const char* what);
// The cleanup that resets the reader's transaction after a payment flow's error or cancel.
KD_INTERNAL K_state_machine_cleanup_t* cleanup_emv_cancel();

}  // namespace kd::neo
