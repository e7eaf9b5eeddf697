// "cancel" brings a busy reader back to rest: Cancel Process for the command in progress,
// repeated until the reader confirms, a payment that waits for its online result declined,
// then two seconds of late messages answered. "Remove card" waits for an inserted card to go.

#include <vector>

#include "core/ops/op.h"
#include "drivers/cros/flows.h"
#include "drivers/cros/message_io.h"
#include "drivers/cros/messages.h"
#include "kdevices/kd_log.h"

namespace kd::cros {
namespace {

// Two state machines share the device's force timer and state keys. A cancel sends its request,
// then receives until the reader confirms, going back to the request step whenever the poll time
// runs out; a confirmed cancel goes on through the tap pause to the flush. If the reader asks to
// go online, the cancel moves into the payment completion flow instead. Steps that return WAIT are
// entered again on the next message or when the force timer fires, so they must find their
// progress in the timers and keys.
constexpr int64_t kCancelPollMs = 500;
constexpr int64_t kFlushMs = 2000;
constexpr int64_t kRemovalMs = 90000;
constexpr int64_t kSkippedCancelMs = 500;
constexpr uint64_t kBadTapPauseMs = 1300;
constexpr const char* kDeclineUnableOnline = "8A025A33";

// The values are the step ids given to kd::build. kGoOnline is reached only by a jump from
// cancel_request, since the flush before it ends the machine.
enum CancelState : uint64_t {
  kStartLoop = 1, kRequest = 2, kReceiveResult = 3, kBadTap = 4, kStartFlush = 5,
  kFlush = 6, kGoOnline = 7,
};

Status cancel_start(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  KD_cros_data_t* d = data(dev);
  // The operation's own limit must not fire while the cancel runs; cancel_receive starts this
  // timer again for a card removal.
  K_event_timer_stop(d->overall_timer);
  remove(dev, kCancelResend);
  remove(dev, kCancelRemoveWait);
  // Still set from an earlier cancel when no Cancel Process Result came for it. Asking again is
  // skipped, and the persistent timer marks the next 500 ms.
  if (d->cancel_sent) {
    KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Cancel already failed once, skipped another attempt.");
    start_timer(d->persistent_timer, kSkippedCancelMs);
    return K_STATE_MACHINE_DONE;
  }
  d->cancel_sent = true;
  return K_STATE_MACHINE_NEXT;
}

Status cancel_request(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  KD_cros_data_t* d = data(dev);
  set_bool(dev, kInCancel, true);
  // A payment waiting for its host answer gets a decline as that answer, and the completion flow
  // delivers it. No Cancel Process is sent on this path.
  if (get_bool(dev, kOnlinePending)) {
    set_str(dev, kOnlineResult, kDeclineUnableOnline);
    KD_emvstatus_update(dev, KD_EMVSTATUS_WORKING);
    *next = kGoOnline;
    return K_STATE_MACHINE_NEXT;
  }
  // Sets the resend pace: when it expires with nothing received, cancel_receive returns to this
  // step.
  start_timer(d->force_timer, kCancelPollMs);
  const auto cmd = has(dev, kCancelCmd) ? static_cast<uint16_t>(get_uint(dev, kCancelCmd))
                                           : kDefaultCancelCmd;
  const std::vector<uint8_t> payload = cancel_payload(cmd);
  // Only the first request carries the kRequestMs limit.
  if (!get_bool(dev, kCancelResend)) return KD_cros_send(dev, kCancelProcess, payload, kRequestMs);
  KD_emvstatus_update(dev, KD_EMVSTATUS_WORKING);
  KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Resending cancel command.");
  // Sent with no time limit of its own, so the limit from the first request keeps counting; a new
  // one starts below only if none is running.
  const Status r = KD_cros_send(dev, kCancelProcess, payload, 0);
  // Resends do not extend the reader's five seconds.
  if (r == K_STATE_MACHINE_NEXT && !K_event_timer_get_status(dev->op_timer)) {
    K_event_timer_start(dev->op_timer, kRequestMs);
  }
  return r;
}

void stop_cancel_timers(KD_dev_t* dev) {
  K_event_timer_stop(dev->op_timer);
  K_event_timer_stop(data(dev)->force_timer);
}

// Handles messages until one settles the cancel. Anything else is answered and the loop reads on,
// so several queued messages are used up in one run.
Status cancel_receive(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  KD_cros_data_t* d = data(dev);
  for (;;) {
    uint16_t cmd = 0;
    std::vector<uint8_t> body;
    const Status r = KD_cros_receive(dev, &cmd, &body, false, "Cancel Process Result");
    if (r == K_STATE_MACHINE_WAIT) {
      // WAIT only means that no message is there yet. While the poll timer runs the step sleeps;
      // once it has stopped, the cancel is marked as a resend and requested again.
      if (timer_running(d->force_timer)) return r;
      set_bool(dev, kCancelResend, true);
      *next = kRequest;
      return K_STATE_MACHINE_NEXT;
    }
    if (r != K_STATE_MACHINE_NEXT) return r;
    // Has to be read before the next line, which moves the body away.
    const std::optional<uint8_t> code = display_code_of(body);
    keep_last_data(dev, std::move(body));
    switch (cmd) {
      case kCancelResult:
        // Only a confirmed cancel reaches this, which allows the next cancel to send its request
        // again.
        d->cancel_sent = false;
        stop_cancel_timers(dev);
        *next = kBadTap;
        return K_STATE_MACHINE_NEXT;
      // The payment ended by itself before the cancel took effect: the reader gets its answer
      // first, then the result is processed and its status decides how the machine goes on.
      case kTransactionResult: {
        if (answer_reader(dev, cmd) != K_STATE_MACHINE_NEXT) return K_STATE_MACHINE_ERROR;
        const Status result = KD_cros_process_transaction_result(dev);
        stop_cancel_timers(dev);
        return result;
      }
      // The reader wants to go online in the middle of the cancel. Setting kOnlinePending makes
      // cancel_request take its decline branch.
      case kSendingData:
        if (answer_reader(dev, cmd) != K_STATE_MACHINE_NEXT) return K_STATE_MACHINE_ERROR;
        set_bool(dev, kOnlinePending, true);
        stop_cancel_timers(dev);
        *next = kRequest;
        return K_STATE_MACHINE_NEXT;
      default:
        break;
    }
    const bool removal =
        cmd == kCheckCardResult ||
        (cmd == kDisplayMessage && code &&
         (*code == kDisplayPleaseRemoveCard || *code == kDisplayRemoveCard));
    if (answer_reader(dev, cmd) != K_STATE_MACHINE_NEXT) return K_STATE_MACHINE_ERROR;
    if (removal) {
      // The 90 seconds start once per cancel, so repeated removal prompts do not extend them;
      // cancel_start clears the mark.
      if (!get_bool(dev, kCancelRemoveWait)) {
        set_bool(dev, kCancelRemoveWait, true);
        start_timer(d->overall_timer, kRemovalMs);
      }
      // Taking out a card depends on the cardholder, so the short request limit no longer applies.
      K_event_timer_stop(dev->op_timer);
    }
  }
}

Status cancel_bad_tap(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  if (data(dev)->model != Model::kChipper2xBt) return K_STATE_MACHINE_NEXT;
  // The step is entered again until KD_op_delay returns false; the reset below then leaves no
  // used-up delay behind for later steps.
  if (dev->result_code == KD_RESULT_FAILURE_CLESS && KD_op_delay(dev, kBadTapPauseMs)) {
    KD_emvstatus_update(dev, KD_EMVSTATUS_WAITING_FOR_CARD_REMOVAL);
    return K_STATE_MACHINE_WAIT;
  }
  KD_op_delay_reset(dev);
  return K_STATE_MACHINE_NEXT;
}

Status cancel_start_flush(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  start_timer(data(dev)->force_timer, kFlushMs);
  set_bool(dev, kInCancel, true);
  return K_STATE_MACHINE_NEXT;
}

Status cancel_flush(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  for (;;) {
    // Checked before every read, so a steady stream of messages cannot stretch the flush past its
    // 2 seconds.
    if (!timer_running(data(dev)->force_timer)) return K_STATE_MACHINE_DONE;
    uint16_t cmd = 0;
    std::vector<uint8_t> body;
    const Status r = KD_cros_receive(dev, &cmd, &body, true, "message");
    // A WAIT leaves here too; the force timer's firing runs the step again, and the check above
    // then ends the machine.
    if (r != K_STATE_MACHINE_NEXT) return r;
    keep_last_data(dev, std::move(body));
    if (answer_reader(dev, cmd) != K_STATE_MACHINE_NEXT) return K_STATE_MACHINE_ERROR;
  }
}

// The cancel is over once the reader has its online answer and sent its result: a failed
// completion inside a cancel has left the result code alone.
Status cancel_go_online_post(void* arg, Status sub, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // A failed completion still counts as a finished cancel when the result code says success.
  if (sub == K_STATE_MACHINE_DONE || dev->result_code == KD_RESULT_SUCCESS) {
    return K_STATE_MACHINE_DONE;
  }
  return K_STATE_MACHINE_ERROR;
}

// ---- Remove card ----

Status removal_start(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  KD_cros_data_t* d = data(dev);
  if (d->contactless) {
    KD_dev_log(dev, KD_LOGLEVEL_DEBUG,
               "Contactless transaction, skipping remove-card detection loop.");
    return K_STATE_MACHINE_DONE;
  }
  if (d->remove_wait_failed) {
    KD_dev_log(dev, KD_LOGLEVEL_DEBUG,
               "Skipping remove-card detection loop due to previous failure.");
    return K_STATE_MACHINE_DONE;
  }
  if (!get_bool(dev, kCardIn)) {
    KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Don't need to wait for card removal, skipping.");
    return K_STATE_MACHINE_DONE;
  }
  // The wait has its own 90 second limit on the force timer, so the operation's limit is taken
  // away.
  K_event_timer_stop(d->overall_timer);
  start_timer(d->force_timer, kRemovalMs);
  // Assumes failure up front and only removal_seen takes it back. A timeout or an error thus
  // leaves it set, and the next removal wait is skipped.
  d->remove_wait_failed = true;
  return K_STATE_MACHINE_NEXT;
}

Status removal_seen(KD_dev_t* dev) {
  KD_cros_data_t* d = data(dev);
  d->remove_wait_failed = false;
  remove(dev, kCardIn);
  K_event_timer_stop(d->force_timer);
  return K_STATE_MACHINE_DONE;
}

Status removal_receive(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  KD_cros_data_t* d = data(dev);
  for (;;) {
    uint16_t cmd = 0;
    std::vector<uint8_t> body;
    const Status r = KD_cros_receive(dev, &cmd, &body, true, "message");
    if (r == K_STATE_MACHINE_WAIT) {
      // A timeout ends the wait as DONE, not as an error. The card is forgotten, but
      // remove_wait_failed stays set.
      if (timer_running(d->force_timer)) return r;
      K_event_timer_stop(dev->op_timer);
      remove(dev, kCardIn);
      return K_STATE_MACHINE_DONE;
    }
    if (r != K_STATE_MACHINE_NEXT) return r;
    keep_last_data(dev, std::move(body));
    switch (cmd) {
      case kDisplayMessage: {
        if (KD_cros_send(dev, kDisplayMessageAck, {}, 0) != K_STATE_MACHINE_NEXT) {
          return K_STATE_MACHINE_ERROR;
        }
        // The call is given only the device, so the message must already be stored by
        // keep_last_data, and kDisplayCode is read after it.
        KD_cros_process_status(dev);
        const uint64_t code = get_uint(dev, kDisplayCode);
        if (code == 1) KD_emvstatus_update(dev, KD_EMVSTATUS_WAITING_FOR_CARD_REMOVAL);
        if (code == kDisplayTransError || code == kDisplayThankYou || code == kDisplayCardRemoved) {
          return removal_seen(dev);
        }
        break;
      }
      case kCheckCardResult:
        // During a cancel, a card check is answered with another Cancel Process, whose last bytes
        // equal kDefaultCancelCmd, and the wait ends without seeing the card go.
        if (KD_cros_in_cancel(dev)) {
          const Status sent = KD_cros_send_hex(dev, kCancelProcess, "DF59028100", 0,
                                               "Cancel Process (Check Card)");
          K_event_timer_stop(d->force_timer);
          return sent == K_STATE_MACHINE_NEXT ? K_STATE_MACHINE_DONE : K_STATE_MACHINE_ERROR;
        }
        if (answer_reader(dev, cmd) != K_STATE_MACHINE_NEXT) return K_STATE_MACHINE_ERROR;
        break;
      // These are answered only to keep the reader going; a transaction result is not processed
      // here, and the wait continues.
      case kDisplayClear:
      case kTransactionResult:
      case kDeviceRequestCard:
      case kSendingData:
      case kBuggy:
        if (answer_reader(dev, cmd) != K_STATE_MACHINE_NEXT) return K_STATE_MACHINE_ERROR;
        break;
      default:
        break;
    }
  }
}

}  // namespace

K_state_machine_t* KD_cros_flow_cancel() {
  // A step that returns NEXT without setting `next` goes on to the following row, so the order of
  // the rows matters. The last row runs the completion machine and lets cancel_go_online_post
  // judge its outcome.
  return kd::build("cancel", 0, {{kStartLoop, "start cancel loop", cancel_start},
                          {kRequest, "requesting cancel", cancel_request},
                          {kReceiveResult, "receiving cancel result", cancel_receive},
                          {kBadTap, "bad tap delay", cancel_bad_tap},
                          {kStartFlush, "start read flush", cancel_start_flush},
                          {kFlush, "receive message during read flush", cancel_flush},
                          {kGoOnline, "cancel go online", nullptr, KD_cros_flow_payment_complete,
                           nullptr, cancel_go_online_post}});
}

K_state_machine_t* KD_cros_flow_wait_for_remove() {
  return kd::build("Remove card", 0, {{1, "start removal loop wait timer", removal_start},
                               {2, "receive", removal_receive}});
}

}  // namespace kd::cros
