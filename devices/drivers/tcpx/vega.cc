// VEGA EMV messaging: EMV requests with their ACK waits and resends, the terminal's requests,
// VEGA ACKs, sync messages and the TLV conversion with its log lines.

#include "core/ops/op.h"
#include "drivers/tcpx/message_io.h"
#include "kdevices/kd_log.h"

namespace kd::tcpx {
namespace {

// The wait for an ACK in milliseconds when the caller of send_emv() passes 0.
constexpr uint64_t kResendMs = 2000;
// Counts resends, not sends. A request that stays unanswered goes out six times in all, and with
// the default wait it fails after 6 * 2000 = 12000 ms.
constexpr uint16_t kResendMax = 5;
// Ten minutes, for the whole wait between send_sync() and its answer.
constexpr int64_t kSyncMs = 600000;

}  // namespace

// Queues one request and arms the resend timer; receive_ack() is the step that has to follow, as
// it handles the timer's expiry and moves the sequence number on. A payload that is too long is
// refused before the queue, the timer or the counters are touched.
Status send_emv(KD_dev_t* dev, uint8_t scode, uint8_t rcode, std::span<const uint8_t> payload,
                uint64_t resend_ms) {
  KD_tcpx_data_t* d = data(dev);
  // The 498 in the message is written out, so it has to be changed together with kVegaMaxData.
  if (payload.size() > kVegaMaxData) {
    KD_tcpx_log_error(dev, KD_RESULT_INVALIDUSE,
                      "too much data in send command (%llu bytes), max is 498",
                      static_cast<unsigned long long>(payload.size()));
    return K_STATE_MACHINE_ERROR;
  }
  KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Send EMV command (in_seq_id == %d)", d->seq.emv_seq);
  // What is still queued here came before this request. It is dropped with a warning, and the send
  // goes on.
  if (!d->async_queue.empty()) {
    KD_dev_log(dev, KD_LOGLEVEL_WARN,
               "Unexpected async messages remain in queue, flushed %d messages before send",
               static_cast<int>(d->async_queue.size()));
    d->async_queue.clear();
  }
  add_message(dev, "F1", vega_emv(d->seq.emv_seq, scode, rcode, payload));
  // Kept in the record because receive_ack() restarts the timer with the same interval at each
  // resend.
  d->resend_ms = resend_ms != 0 ? resend_ms : kResendMs;
  d->resend_count = 0;
  K_event_timer_start(d->resend_timer, static_cast<int64_t>(d->resend_ms));
  return K_STATE_MACHINE_NEXT;
}

// Runs again each time the state machine enters the step. It returns WAIT until an ACK comes, a
// read fails or the resends are used up. Only an accepted ACK leads to NEXT.
Status receive_ack(KD_dev_t* dev, const char* label) {
  KD_tcpx_data_t* d = data(dev);
  Received r;
  const Read got = get_any_message(dev, &r, label, false);
  if (got == Read::kFailed) {
    K_event_timer_stop(d->resend_timer);
    return K_STATE_MACHINE_ERROR;
  }
  if (got == Read::kNone) {
    // A timer still running means the current wait isn't over; the code below is reached only once
    // it has run out.
    if (K_event_timer_get_status(d->resend_timer)) return K_STATE_MACHINE_WAIT;
    if (d->resend_count >= kResendMax) {
      KD_tcpx_log_error(dev, KD_RESULT_TIMEOUT,
                        "No EMV ACK RECEIVED -- RESEND MAX REACHED! (in_seq_id == %d)",
                        d->seq.emv_seq);
      return K_STATE_MACHINE_ERROR;
    }
    KD_dev_log(dev, KD_LOGLEVEL_INFO, "No EMV ACK RECEIVED -- RESEND! (in_seq_id == %d)",
               d->seq.emv_seq);
    // The stored request is framed again as it was, with its old sequence number, since emv_seq
    // has not moved yet.
    const std::vector<uint8_t> f = frame(d->last_emv_request);
    KD_dev_add_write(dev, f.data(), f.size(), nullptr);
    ++d->resend_count;
    K_event_timer_start(d->resend_timer, static_cast<int64_t>(d->resend_ms));
    return K_STATE_MACHINE_WAIT;
  }
  K_event_timer_stop(d->resend_timer);
  if (r.msg.kind != Kind::kAck) {
    KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "%s failed: invalid response message type",
                      label);
    return K_STATE_MACHINE_ERROR;
  }
  // Both conditions are needed for a refusal: an ACK with the error code but status 0 is accepted.
  if (r.msg.code == kVegaAckErr && r.msg.status != 0) {
    KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "%s ack failed (vega): %s (0x%02X)", label,
                      ack_error_text(r.msg.status), r.msg.status);
    return K_STATE_MACHINE_ERROR;
  }
  // Moves on only here, so a request sent as 7 is also resent as 7, and the next one goes out as
  // 8. After a failure the number stays.
  ++d->seq.emv_seq;
  return K_STATE_MACHINE_NEXT;
}

// Starts and stops no timer, so any limit on the wait has to come from the caller. The message is
// in *out even when its kind is refused.
Status receive_emv(KD_dev_t* dev, const char* label, Received* out) {
  const Read got = get_any_message(dev, out, label, false);
  if (got == Read::kFailed) return K_STATE_MACHINE_ERROR;
  if (got == Read::kNone) return K_STATE_MACHINE_WAIT;
  if (out->msg.kind != Kind::kEmv) {
    KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "%s failed: invalid response message type",
                      label);
    return K_STATE_MACHINE_ERROR;
  }
  return K_STATE_MACHINE_NEXT;
}

// Uses dev_seq, the counter apart from the emv_seq of the host's own requests, and leaves it
// unchanged.
void send_ack(KD_dev_t* dev) {
  KD_tcpx_data_t* d = data(dev);
  KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Send EMV ACK (out_seq_id == %d)", d->seq.dev_seq);
  add_message(dev, "F1", vega_ack(d->seq.dev_seq));
}

// Unlike an EMV request, a sync message is not resent: it runs on the operation's timer and leaves
// the resend timer alone.
Status send_sync(KD_dev_t* dev, uint8_t type) {
  add_message(dev, "F1", vega_sync(type));
  K_event_timer_start(dev->op_timer, kSyncMs);
  return K_STATE_MACHINE_NEXT;
}

// The type must be the one given to send_sync(). The status is handed to the caller without being
// judged, so NEXT alone doesn't mean that it is zero; on an error or WAIT *status is not written.
Status receive_sync(KD_dev_t* dev, uint8_t type, const char* label, uint8_t* status) {
  Received r;
  const Read got = get_any_message(dev, &r, label, true);
  if (got == Read::kNone) return K_STATE_MACHINE_WAIT;
  // Not reached while waiting, so the ten minutes run on across repeated calls. Any message stops
  // the timer, even one refused below.
  K_event_timer_stop(dev->op_timer);
  if (got == Read::kFailed) return K_STATE_MACHINE_ERROR;
  if (r.msg.kind != Kind::kSync) {
    KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "%s failed: invalid response message type",
                      label);
    return K_STATE_MACHINE_ERROR;
  }
  if (r.msg.code != type) {
    KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "%s failed: command ID mismatch", label);
    return K_STATE_MACHINE_ERROR;
  }
  *status = r.msg.status;
  return K_STATE_MACHINE_NEXT;
}

// Tags that can't be converted don't make the call fail: they are logged as warnings and true is
// returned. A null label silences the lines for converted tags, but not these warnings.
bool convert_tlv_from_std(KD_dev_t* dev, std::vector<uint8_t>* out, std::string_view tlv_text,
                          const char* label) {
  if (out == nullptr) return false;
  std::vector<TagText> converted, ignored;
  if (!ber_to_vega(tlv_text, out, &converted, &ignored)) return false;
  if (label != nullptr) {
    for (const TagText& t : converted) {
      // Values pass through tag_log_value() on their way to the log, here and in the warning
      // below; a new log line should do the same.
      KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "%s - tag: %s%s%s", label, t.tag.c_str(), t.length.c_str(),
                 tag_log_value(t.tag, t.value).c_str());
    }
  }
  for (const TagText& t : ignored) {
    KD_dev_log(dev, KD_LOGLEVEL_WARN, "ignoring host tag, can't convert to VEGA format: %s%s%s",
               t.tag.c_str(), t.length.c_str(), tag_log_value(t.tag, t.value).c_str());
  }
  return true;
}

}  // namespace kd::tcpx
