// The VEGA session flows, the input and card wait cancels, and the EMV cancel.

#include <span>
#include <string>
#include <vector>

#include "drivers/tcpx/flows.h"
#include "kbase/hash_dict.h"
#include "kdevices/kd_emv.h"
#include "kdevices/kd_log.h"
#include "kdevices/kd_messaging.h"

namespace kd::tcpx {
namespace {

// Builds the state machines that open and close the EMV session and that cancel a pending input,
// card wait or EMV transaction. A request state sends a command and the receive state after it
// judges the reply: WAIT stays in the state, NEXT moves to the following row or to `*next`, DONE
// ends the flow early and ERROR fails it. Flags stored on the device (kSessionReopen, kSuppress,
// kEmvActive) carry a decision from one state to a later one. The open flow runs the close flow
// when a session is already open, and the EMV cancel runs it as its third step.
constexpr uint8_t kSyncOk = 0;
constexpr uint8_t kSyncNotOpen = 3;
constexpr uint8_t kSyncAlreadyOpen = 7;
constexpr uint8_t kDevSeqAfterOpen = 0x7F;
constexpr uint64_t kSyncPauseMs = 20;
constexpr uint64_t kStopResendMs = 4000;
constexpr uint64_t kAsyncSettleMs = 20;

// ---- Session open ----

Status state_request_open(void* arg, uint64_t*) { return send_sync(dev_of(arg), kVegaOpen); }

// An accepted open returns DONE, so row 3 is reached only after an already-open reply. The first
// such reply sets kSessionReopen and moves to row 3, which closes the old session and jumps back
// to row 1. If the device then answers 7 again, the flag is found set and the existing session is
// used, so the loop cannot go round forever.
Status state_receive_open(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  uint8_t status = 0;
  const Status s = receive_sync(dev, kVegaOpen, "open session", &status);
  if (s != K_STATE_MACHINE_NEXT) return s;
  if (status == kSyncOk) {
    KD_tcpx_data_t* d = data(dev);
    // Both sequence numbers restart with a new session, and messages queued before it are dropped
    // so that they are not read as part of it. The path that keeps an existing session leaves them
    // alone.
    d->seq.emv_seq = 0;
    d->seq.dev_seq = kDevSeqAfterOpen;
    remove(dev, kSessionReopen);
    clear_async_queue(dev);
    return K_STATE_MACHINE_DONE;
  }
  if (status == kSyncAlreadyOpen) {
    if (get_bool(dev, kSessionReopen)) {
      KD_dev_log(dev, KD_LOGLEVEL_WARN,
                 "EMV session already open, and reopen failed. Using existing session");
      return K_STATE_MACHINE_DONE;
    }
    set_bool(dev, kSessionReopen, true);
    return K_STATE_MACHINE_NEXT;
  }
  KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "open session failed");
  return K_STATE_MACHINE_ERROR;
}

Status reopen_post(void*, Status sub, uint64_t* next) {
  // The open is retried only once the close machine has completed. Completion does not prove that
  // the session is gone, since a refused close is only logged, so the next open reply is judged
  // again.
  if (sub != K_STATE_MACHINE_DONE) return sub;
  *next = 1;
  return K_STATE_MACHINE_NEXT;
}

// ---- Session close ----

Status state_request_close(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // The delay call is true while the pause is still running, so the state is entered again until
  // 20 ms have passed and only then sends the close.
  if (KD_op_delay(dev, kSyncPauseMs)) return K_STATE_MACHINE_WAIT;
  return send_sync(dev, kVegaClose);
}

// A device status never fails the close: "not open" is already the wanted outcome, and another
// refusal only leaves a warning. Both go on to the tag state. Only a failure from receive_sync
// itself ends the flow here.
Status state_receive_close(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  uint8_t status = 0;
  const Status s = receive_sync(dev, kVegaClose, "close session", &status);
  if (s != K_STATE_MACHINE_NEXT) return s;
  if (status == kSyncNotOpen) {
    KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "EMV session isn't open, skipping session close");
  } else if (status != kSyncOk) {
    KD_dev_log(dev, KD_LOGLEVEL_WARN, "close session failed, session will remain open");
  }
  return K_STATE_MACHINE_NEXT;
}

Status state_closing_tags(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  Received r;
  const Read got = get_any_message(dev, &r, "final tags at session close", false);
  // The final tags are optional. With no message at hand the close is complete, so this state does
  // not wait for one.
  if (got == Read::kNone) return K_STATE_MACHINE_DONE;
  if (got == Read::kFailed) return K_STATE_MACHINE_ERROR;
  if (r.msg.kind != Kind::kEmv) {
    KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "%s failed: invalid response message type",
                      "final tags at session close");
    return K_STATE_MACHINE_ERROR;
  }
  // A message that carries an rcode in either field is no tag dump; it is consumed and the close
  // still succeeds.
  if (r.msg.code != kRcodeNone || r.msg.status != kRcodeNone) return K_STATE_MACHINE_DONE;
  std::string text;
  if (!read_logged_tags(dev, r.data, "close session", &text)) {
    KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR,
                      "error parsing TLV tag from session close tag dump");
    return K_STATE_MACHINE_ERROR;
  }
  // The tags of a card marked "icc_nonemv" have been logged by now but are not stored in the card
  // data.
  const bool nonemv = dev->result != nullptr && K_hash_dict_get(dev->result, "icc_nonemv");
  if (!text.empty() && !nonemv) KD_icc_set(dev, text.c_str(), true);
  return K_STATE_MACHINE_DONE;
}

// ---- Cancels ----

Status state_request_cancel(void* arg, uint64_t*) {
  request(dev_of(arg), "50", "");
  return K_STATE_MACHINE_NEXT;
}

// Without kSuppress, the first message must be a "50" reply with status '0'. With it, replies to
// other commands are skipped and a "50" reply ends the flow whatever its status, because the
// caller only needs the device to have answered.
Status state_receive_cancel(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const bool suppress = get_bool(dev, kSuppress);
  for (;;) {
    Received r;
    const Read got = get_basic_message_ex(dev, &r, suppress, "cancel request");
    if (got == Read::kNone) return K_STATE_MACHINE_WAIT;
    K_event_timer_stop(dev->op_timer);
    if (got == Read::kFailed) return K_STATE_MACHINE_ERROR;
    const bool ours = std::string_view(r.msg.id, 2) == "50";
    if (suppress && !ours) {
      KD_dev_log(dev, KD_LOGLEVEL_INFO, "cancel request: ignoring response with wrong command id");
      // The timer was stopped for the skipped message, so it is started afresh; otherwise the wait
      // for the real reply would have no time limit.
      K_event_timer_start(dev->op_timer, kRequestMs);
      continue;
    }
    if (suppress || (ours && r.msg.status == '0')) return K_STATE_MACHINE_DONE;
    KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "cancel request failed");
    return K_STATE_MACHINE_ERROR;
  }
}

bool suppress_pre(void* arg, Status*, uint64_t*) {
  set_bool(dev_of(arg), kSuppress, true);
  return true;
}

// The suppressed cancel never fails its caller: a failure it reported is taken back.
Status suppress_post(void* arg, Status sub, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // The flag is dropped on success and on failure alike, so that a later plain cancel checks its
  // reply strictly again.
  remove(dev, kSuppress);
  if (sub != K_STATE_MACHINE_DONE) {
    dev->result_code = KD_RESULT_SUCCESS;
    if (dev->result != nullptr) K_hash_dict_remove(dev->result, "error");
  }
  return K_STATE_MACHINE_NEXT;
}

// A card wait cancel of `type`, sent only where `hybrid_only` matches the reader.
Status request_wait_cancel(KD_dev_t* dev, uint8_t type, bool on_hybrid) {
  // DONE ends the whole machine, so the ack state is not entered when nothing was sent. The insert
  // cancel passes false and does nothing on a hybrid reader; the hybrid cancel passes true and
  // does nothing on the others.
  if (is_hybrid(dev) != on_hybrid) return K_STATE_MACHINE_DONE;
  request_card(dev, type, kCardCancelWait);
  return K_STATE_MACHINE_NEXT;
}

Status receive_wait_cancel(KD_dev_t* dev, uint8_t type, const char* label, const char* failure) {
  Received r;
  const Read got = get_card_message(dev, &r, label);
  if (got == Read::kNone) return K_STATE_MACHINE_WAIT;
  K_event_timer_stop(dev->op_timer);
  if (got == Read::kFailed) return K_STATE_MACHINE_ERROR;
  // The ack must repeat the wait type that was cancelled and carry status 0; an ack for a
  // different type counts as a failure.
  if (r.msg.code == type && r.msg.status == 0) return K_STATE_MACHINE_NEXT;
  KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "%s", failure);
  return K_STATE_MACHINE_ERROR;
}

Status state_request_insert_cancel(void* arg, uint64_t*) {
  return request_wait_cancel(dev_of(arg), kCardInsertWait, false);
}
Status state_receive_insert_cancel(void* arg, uint64_t*) {
  return receive_wait_cancel(dev_of(arg), kCardInsertWait, "cancel insert", "cancel insert failed");
}
Status state_request_hybrid_cancel(void* arg, uint64_t*) {
  return request_wait_cancel(dev_of(arg), kCardHybridWait, true);
}
Status state_receive_hybrid_cancel(void* arg, uint64_t*) {
  return receive_wait_cancel(dev_of(arg), kCardHybridWait, "cancel hybrid swipe/insert",
                             "cancel hybrid swipe/insert failed");
}

// ---- EMV cancel ----

Status state_request_emv_cancel(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  // With no transaction running there is no stop to send and no ACK to expect, so the flow jumps
  // to row 3 and just closes the session. That row must keep the number 3 in both tables of
  // KD_tcpx_flow_emv_cancel.
  if (!get_bool(dev, kEmvActive)) {
    *next = 3;
    return K_STATE_MACHINE_NEXT;
  }
  // Cleared before sending, so a second cancel does not stop the same transaction twice.
  remove(dev, kEmvActive);
  return send_emv(dev, kScodeStop, kRcodeUserCancelled, {}, kStopResendMs);
}

Status state_receive_emv_cancel(void* arg, uint64_t*) {
  return receive_ack(dev_of(arg), "EMV cancel (stop transaction)");
}

Status state_settle(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  if (KD_op_delay(dev, kAsyncSettleMs)) return K_STATE_MACHINE_WAIT;
  // Messages that arrived during the pause are discarded, so the card removal flow that follows
  // does not start on leftovers of the transaction.
  KD_messaging_clear_pending_messages(dev);
  return K_STATE_MACHINE_NEXT;
}

K_state_machine_t* session_close() { return KD_tcpx_flow_session_close(); }

}  // namespace

// Elements are decoded one at a time onto the end of `*text`, and the log line is cut from what
// was just added. On failure the elements decoded earlier stay in `*text`, so a caller must
// discard it.
bool read_logged_tags(KD_dev_t* dev, std::span<const uint8_t> bytes, const char* label,
                      std::string* text) {
  size_t pos = 0;
  while (pos < bytes.size()) {
    const size_t start = text->size();
    // A zero first byte marks a one-byte tag. In hex text that is two characters, against four for
    // a tag such as 9F02, and tag_log_value needs exactly the tag to decide what may be logged.
    const bool wide = pos < bytes.size() && bytes[pos] != 0;  // a tag of two bytes
    size_t value_at = 0, value_len = 0;
    if (!read_vega_tlv(bytes, &pos, text, &value_at, &value_len)) return false;
    const std::string head = text->substr(start, value_at - start);
    KD_dev_log(
        dev, KD_LOGLEVEL_DEBUG, "%s - tag: %s%s", label, head.c_str(),
        tag_log_value(head.substr(0, wide ? 4 : 2), text->substr(value_at, value_len)).c_str());
  }
  return true;
}

K_state_machine_cleanup_t* sub_cleanup(const char* descr, K_state_machine_t* sub) {
  K_state_machine_cleanup_t* c = K_state_machine_cleanup_create(0, descr, 0);
  K_state_machine_cleanup_insert_sub_state_machine(c, 1, 0, descr, sub, nullptr, nullptr, nullptr,
                                                   0);
  // `sub` is destroyed once inserted, so the caller must not use or destroy it afterwards.
  K_state_machine_destroy(sub);
  return c;
}

K_state_machine_cleanup_t* close_session_cleanup() {
  return sub_cleanup("close emv session", KD_tcpx_flow_session_close());
}

}  // namespace kd::tcpx

extern "C" {

using namespace kd::tcpx;

KD_INTERNAL K_state_machine_t* KD_tcpx_flow_session_open(void) noexcept {
  return build("session open", {{1, "Open VEGA EMV session", state_request_open},
                                {2, "Receiving VEGA EMV open session ack", state_receive_open},
                                {3, "Closing existing session before calling open again", nullptr,
                                 session_close, nullptr, reopen_post}});
}

KD_INTERNAL K_state_machine_t* KD_tcpx_flow_session_close(void) noexcept {
  return build("session close",
               {{4, "Close VEGA EMV session", state_request_close},
                {5, "Receiving VEGA EMV close session ack", state_receive_close},
                {6, "Saving any tags dumped at close of session", state_closing_tags}});
}

KD_INTERNAL K_state_machine_t* KD_tcpx_flow_cancel_input(void) noexcept {
  return build("cancel",
               {{1, "Requesting cancel of user input or MSR request", state_request_cancel},
                {2, "Receiving cancel ack", state_receive_cancel}});
}

KD_INTERNAL K_state_machine_t* KD_tcpx_flow_cancel_input_noerr(void) noexcept {
  return build("cancel (ignore errors)",
               {{7, "Running cancel with error responses suppressed", nullptr,
                 KD_tcpx_flow_cancel_input, suppress_pre, suppress_post}});
}

KD_INTERNAL K_state_machine_t* KD_tcpx_flow_cancel_insert(void) noexcept {
  return build("stop waiting for card insert",
               {{3, "Requesting card insert cancel", state_request_insert_cancel},
                {4, "Receiving card insert cancel ack", state_receive_insert_cancel}});
}

KD_INTERNAL K_state_machine_t* KD_tcpx_flow_cancel_swipe_insert(void) noexcept {
  return build("stop waiting for hybrid card swipe/insert",
               {{5, "Request hybrid card swipe/insert cancel", state_request_hybrid_cancel},
                {6, "Recieve hybrid card swipe/insert cancel ack", state_receive_hybrid_cancel}});
}

KD_INTERNAL K_state_machine_t* KD_tcpx_flow_emv_cancel(bool with_removal) noexcept {
  if (!with_removal) {
    return build("emv cancel", {{1, "requesting EMV cancel", state_request_emv_cancel},
                                {2, "receiving EMV cancel ACK", state_receive_emv_cancel},
                                {3, "close EMV session", nullptr, session_close}});
  }
  // Removal comes last: the session is closed first, then late messages are drained, and only then
  // is the card asked for.
  return build("emv cancel", {{1, "requesting EMV cancel", state_request_emv_cancel},
                              {2, "receiving EMV cancel ACK", state_receive_emv_cancel},
                              {3, "close EMV session", nullptr, session_close},
                              {4, "delay to let async stuff finish", state_settle},
                              {5, "remove card", nullptr, KD_tcpx_flow_remove_card}});
}

}  // extern "C"
