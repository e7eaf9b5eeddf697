#pragma once
// Sending TCPX messages and reading them: the framed layer for text and card messages and VEGA
// sync messages, direct writes for VEGA EMV requests and ACKs, the VEGA queue of messages that
// came early, the store of messages that came during an ACK wait, the duplicate filter, and the
// VEGA requests, ACKs and resends. Event loop only.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/dev/device.h"
#include "drivers/tcpx/driver.h"
#include "drivers/tcpx/messages.h"

namespace kd::tcpx {

using Status = K_state_machine_status_t;
constexpr int64_t kRequestMs = 10000;

// A message a reader hands on: its descriptor and its data (after the status of a text or card
// message, at the data of a VEGA EMV request).
struct Received {
  Msg msg;
  std::vector<uint8_t> data;
  std::string text() const { return std::string(data.begin(), data.end()); }
};
enum class Read : uint8_t { kNone, kMessage, kFailed };

// ---- Sending ----

// id (exactly 2 characters, else nothing is sent), '.', the payload (packed for "F0" and "F1").
// VEGA EMV requests and ACKs go out at once, framed; everything else through the framed layer.
KD_INTERNAL void add_message(KD_dev_t* dev, std::string_view id, std::span<const uint8_t> data);
KD_INTERNAL void add_message(KD_dev_t* dev, std::string_view id, std::string_view text);
KD_INTERNAL void add_card_message(KD_dev_t* dev, uint8_t type, uint8_t subtype);
// A text request with the operation timer started.
KD_INTERNAL void request(KD_dev_t* dev, std::string_view id, std::string_view text,
                         int64_t ms = kRequestMs);
KD_INTERNAL void request_card(KD_dev_t* dev, uint8_t type, uint8_t subtype,
                              int64_t ms = kRequestMs);

// ---- Reading ----

// The general reader. With `queue_vega` VEGA EMV requests and ACKs go to the VEGA queue and are
// not handed on; without it the queue's head comes first. `ack_seen` (may be null) tells whether
// a link ACK was passed over.
KD_INTERNAL Read get_any_message(KD_dev_t* dev, Received* out, const char* label, bool queue_vega,
                                 bool* ack_seen = nullptr);
// A text message; VEGA messages that come meanwhile are queued; another kind fails.
KD_INTERNAL Read get_basic_message(KD_dev_t* dev, Received* out, const char* label);
// With `skip_other_kinds` VEGA messages are not queued and every message that is not text is
// logged and dropped.
KD_INTERNAL Read get_basic_message_ex(KD_dev_t* dev, Received* out, bool skip_other_kinds,
                                      const char* label);
// A card message; another kind fails.
KD_INTERNAL Read get_card_message(KD_dev_t* dev, Received* out, const char* label);
// The link ACK of the last framed message: 1 seen, 0 not yet, -1 failed (result set). With
// `async` a VEGA EMV request counts as seen and sets it.
KD_INTERNAL int get_ack(KD_dev_t* dev, bool* async = nullptr);
// Puts a VEGA EMV request back at the head of the VEGA queue; any other kind fails.
KD_INTERNAL bool return_to_async_queue(KD_dev_t* dev, Received r);
KD_INTERNAL void clear_async_queue(KD_dev_t* dev);
// Drops the stored messages and every message the framed layer holds.
KD_INTERNAL void flush_reads(KD_dev_t* dev);
// True (the state waits) while written bytes remain, checked every 20 ms.
KD_INTERNAL bool wait_to_flush_writes(KD_dev_t* dev);

// ---- VEGA ----

// An EMV request with the next sequence number, kept for resends, the resend timer started
// (`resend_ms` 0: 2000 ms). More than 498 bytes fails with INVALIDUSE before anything is sent.
KD_INTERNAL Status send_emv(KD_dev_t* dev, uint8_t scode, uint8_t rcode,
                            std::span<const uint8_t> data, uint64_t resend_ms = 0);
// The state after every EMV request: its VEGA ACK, resending while the timer runs out.
KD_INTERNAL Status receive_ack(KD_dev_t* dev, const char* label);
// The terminal's next EMV request.
KD_INTERNAL Status receive_emv(KD_dev_t* dev, const char* label, Received* out);
// A VEGA ACK of the terminal's last request.
KD_INTERNAL void send_ack(KD_dev_t* dev);
// A sync message through the framed layer; the operation timer 600000 ms.
KD_INTERNAL Status send_sync(KD_dev_t* dev, uint8_t type);
// The answer to a sync message of `type`; `*status` its status.
KD_INTERNAL Status receive_sync(KD_dev_t* dev, uint8_t type, const char* label, uint8_t* status);
// BER-TLV text to VEGA TLVs with the log lines: each tag at DEBUG under `label` (when given),
// the ignored ones at WARN; card data as lengths.
KD_INTERNAL bool convert_tlv_from_std(KD_dev_t* dev, std::vector<uint8_t>* out,
                                      std::string_view tlv_text, const char* label);

}  // namespace kd::tcpx
