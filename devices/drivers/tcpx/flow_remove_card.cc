// The card removal wait: the terminal answers the removal wait once the card is out; meanwhile
// the prompt is shown and the terminal beeps, paced by the force-delay timer.

#include <string>

#include "drivers/tcpx/flows.h"
#include "kdevices/kd_log.h"
#include "kdevices/kd_msg.h"

namespace kd::tcpx {
namespace {

// The op timer limits the whole wait for removal, while the values below pace prompt and beeps on
// the separate delay timer. The prompt follows 400 ms after the request is acknowledged, the first
// beep 1600 ms after the prompt, so about 2000 ms in, and further beeps come every 1250 ms.
constexpr int64_t kRemovalMs = 90000;
constexpr int64_t kPromptDelayMs = 400;
constexpr int64_t kFirstBeepMs = 1600;
constexpr int64_t kBeepEveryMs = 1250;
constexpr int64_t kLateAnswersMs = 2000;

// Runs beside op_timer, so pacing a beep does not lengthen the time allowed for removal.
void start_delay(KD_dev_t* dev, int64_t ms) { K_event_timer_start(data(dev)->delay_timer, ms); }

// The link ACK of the last request, while one is pending: NEXT once it came (or none was
// pending), WAIT while not, ERROR on a message-layer failure.
Status ack_rule(KD_dev_t* dev) {
  if (get_bool(dev, kAckPending)) {
    const int acked = get_ack(dev);
    if (acked < 0) return K_STATE_MACHINE_ERROR;
    if (acked == 0) return K_STATE_MACHINE_WAIT;
  }
  remove(dev, kAckPending);
  return K_STATE_MACHINE_NEXT;
}

// Serves as the opening state of the flow and, through a wrapper, as the first cleanup step.
Status state_request_cancel_wait(void* arg, uint64_t*) {
  request_card(dev_of(arg), kCardInsertWait, kCardCancelWait);
  return K_STATE_MACHINE_NEXT;
}

// Succeeds only if the answer repeats the insert-wait code with status 0. Card messages carry a
// numeric status, unlike the character '0' of the generic ones.
Status state_receive_cancel_wait(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  Received r;
  const Read got = get_card_message(dev, &r, "cancel remove card");
  if (got == Read::kNone) return K_STATE_MACHINE_WAIT;
  K_event_timer_stop(dev->op_timer);
  if (got == Read::kFailed) return K_STATE_MACHINE_ERROR;
  if (r.msg.code == kCardInsertWait && r.msg.status == 0) return K_STATE_MACHINE_NEXT;
  KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "cancel remove card failed");
  return K_STATE_MACHINE_ERROR;
}

Status cleanup_request_cancel_wait(void* arg, int, uint64_t* next) {
  return state_request_cancel_wait(arg, next);
}
Status cleanup_receive_cancel_wait(void* arg, int, uint64_t* next) {
  return state_receive_cancel_wait(arg, next);
}

// Ends the removal wait on the terminal if the flow is left early. The step numbers 10 and 11 lie
// above those of the flow's own states.
K_state_machine_cleanup_t* removal_cleanup() {
  K_state_machine_cleanup_t* c = K_state_machine_cleanup_create(0, "remove card cleanup", 0);
  K_state_machine_cleanup_insert_state(c, 10, 0, "Requesting cancel of wait for card removal",
                                       cleanup_request_cancel_wait, nullptr, 0);
  K_state_machine_cleanup_insert_state(c, 11, 0, "Receiving cancel of wait for card removal",
                                       cleanup_receive_cancel_wait, nullptr, 0);
  return c;
}

// Starts the long wait. The card answer arrives only at the end, in state_handle_responses; for
// now just the link acknowledgement is marked as owed.
Status state_request_removal(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  request_card(dev, kCardInsertWait, kCardRemovalWait, kRemovalMs);
  set_bool(dev, kAckPending, true);
  return K_STATE_MACHINE_NEXT;
}

// Delays the prompt, so a card pulled at once is handled without any message being shown. The
// delay counts from the acknowledgement, not from the request.
Status state_start_display_delay(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  if (const Status s = ack_rule(dev); s != K_STATE_MACHINE_NEXT) return s;
  start_delay(dev, kPromptDelayMs);
  *next = 8;
  return K_STATE_MACHINE_NEXT;
}

// Waits for the previous message to be acknowledged before sending the next. The timer is started
// only then, so a WAIT here neither sends a beep nor shifts the pace.
Status state_request_beep(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  if (const Status s = ack_rule(dev); s != K_STATE_MACHINE_NEXT) return s;
  start_delay(dev, kBeepEveryMs);
  add_message(dev, "5B", beep_payload(is_hybrid(dev)));
  // The answer to the beep is still owed; state_late_responses collects it if the card comes out
  // first.
  set_bool(dev, kBeepPending, true);
  set_bool(dev, kAckPending, true);
  *next = 8;
  return K_STATE_MACHINE_NEXT;
}

// Shows the prompt once per removal: kRemovePrompted makes state_handle_responses choose the beep
// from then on.
Status state_request_prompt(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  *next = 8;
  if (has(dev, kRemovePrompted)) return K_STATE_MACHINE_NEXT;
  if (const Status s = ack_rule(dev); s != K_STATE_MACHINE_NEXT) return s;
  start_delay(dev, kFirstBeepMs);
  const char* text = KD_msg_to_string_dev(dev, KD_MSG_PLEASE_REMOVE_CARD);
  add_message(dev, "58", display_payload(text != nullptr ? text : "", false));
  set_bool(dev, kDisplayPending, true);
  set_bool(dev, kRemovePrompted, true);
  set_bool(dev, kAckPending, true);
  KD_emvstatus_update(dev, KD_EMVSTATUS_WAITING_FOR_CARD_REMOVAL);
  return K_STATE_MACHINE_NEXT;
}

// Stops the pacing and gives the op timer a short new span, so that answers still owed for a beep
// or prompt can be collected after the failure.
Status removal_failed(KD_dev_t* dev, const char* text) {
  K_event_timer_stop(data(dev)->delay_timer);
  K_event_timer_start(dev->op_timer, kLateAnswersMs);
  KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "%s", text);
  return K_STATE_MACHINE_ERROR;
}

// The hub of the flow. It takes every message already there before looking at the delay timer, so
// a removed card is noticed ahead of the next beep.
Status state_handle_responses(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  for (;;) {
    Received r;
    bool acked = false;
    const Read got = get_any_message(dev, &r, "remove card", true, &acked);
    // The acknowledgement may be read here along with the answers; without clearing the mark,
    // ack_rule would later wait for one that has already been taken.
    if (acked) remove(dev, kAckPending);
    if (got == Read::kFailed) {
      K_event_timer_stop(data(dev)->delay_timer);
      K_event_timer_start(dev->op_timer, kLateAnswersMs);
      return K_STATE_MACHINE_ERROR;
    }
    if (got == Read::kNone) {
      // Nothing to read: wait while the delay runs, and once it is over send the prompt first and
      // beeps after that.
      if (K_event_timer_get_status(data(dev)->delay_timer)) return K_STATE_MACHINE_WAIT;
      *next = has(dev, kRemovePrompted) ? 6 : 7;
      return K_STATE_MACHINE_NEXT;
    }
    const std::string_view id(r.msg.id, 2);
    if (r.msg.kind == Kind::kCard) {
      // This answer means the card is out, but only with the right code and status 0.
      if (r.msg.code != kCardInsertWait || r.msg.status != 0) {
        return removal_failed(dev, "remove card failed");
      }
      K_event_timer_stop(data(dev)->delay_timer);
      K_event_timer_start(dev->op_timer, kLateAnswersMs);
      *next = 9;
      return K_STATE_MACHINE_NEXT;
    }
    if (r.msg.kind == Kind::kGeneric && id == "5B") {
      remove(dev, kBeepPending);
      if (r.msg.status != '0') return removal_failed(dev, "beep failed");
      continue;
    }
    if (r.msg.kind == Kind::kGeneric && id == "58") {
      remove(dev, kDisplayPending);
      if (r.msg.status != '0') return removal_failed(dev, "display failed");
      continue;
    }
    return removal_failed(dev, "remove card failed: received incorrect message response");
  }
}

// Collects the beep and display answers still owed, so they are not taken for the answer to a
// later command. Returns at once when none is pending.
Status state_late_responses(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  KD_emvstatus_update(dev, KD_EMVSTATUS_NONE);
  while (get_bool(dev, kBeepPending) || get_bool(dev, kDisplayPending)) {
    Received r;
    const Read got = get_basic_message(dev, &r, "beep");
    if (got == Read::kFailed) return K_STATE_MACHINE_ERROR;
    if (got == Read::kNone) return K_STATE_MACHINE_WAIT;
    const std::string_view id(r.msg.id, 2);
    if (id == "5B") {
      remove(dev, kBeepPending);
      if (r.msg.status != '0') {
        KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "beep failed");
        // Kept in the store and not in a local variable, because the state can return WAIT and be
        // entered again before the last answer is in.
        set_bool(dev, kRemovalFailed, true);
      }
    } else if (id == "58") {
      remove(dev, kDisplayPending);
      if (r.msg.status != '0') {
        KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "display failed");
        set_bool(dev, kRemovalFailed, true);
      }
    }
    // Each message, even one with another id, renews the 2000 ms for the next.
    K_event_timer_start(dev->op_timer, kLateAnswersMs);
  }
  K_event_timer_stop(dev->op_timer);
  // Only a failure of its own fails the removal: as a cleanup it runs after the caller's.
  const bool failed = get_bool(dev, kRemovalFailed);
  // Removed before returning, so the failure does not count against the next run.
  remove(dev, kRemovalFailed);
  return failed ? K_STATE_MACHINE_ERROR : K_STATE_MACHINE_DONE;
}

}  // namespace
}  // namespace kd::tcpx

extern "C" {

using namespace kd::tcpx;

KD_INTERNAL K_state_machine_t* KD_tcpx_flow_remove_card(void) noexcept {
  // The usual path is 2, 3, 4, 5, 8, 7, 8, then 6 and 8 in turn until the card is out, and 9 to
  // finish. States set their successor by these numbers, so renumbering means changing each *next
  // as well.
  return build("remove card",
               {{2, "Requesting cancel of wait for card removal", state_request_cancel_wait},
                {3, "Receiving cancel of wait for card removal", state_receive_cancel_wait},
                {4, "Requesting card removal", state_request_removal, nullptr, nullptr, nullptr,
                 removal_cleanup},
                {5, "Starting timer for display delay", state_start_display_delay},
                {6, "Requesting beep", state_request_beep},
                {7, "Displaying remove card message", state_request_prompt},
                {8, "Handling remove card / beep / display responses", state_handle_responses},
                {9, "Handling any leftover beep / display responses", state_late_responses}});
}

}  // extern "C"
