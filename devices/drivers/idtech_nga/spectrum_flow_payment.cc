// The Spectrum Pro's payment flows: the card-insert wait with the PIN pad prompt and its cancel
// key, the stripe read on removal, the three EMV steps with their cancel, and the removal wait.

#include <string>
#include <vector>

#include "core/ops/op.h"
#include "drivers/idtech_nga/msr.h"
#include "drivers/idtech_nga/payment.h"
#include "drivers/idtech_nga/replies.h"
#include "drivers/idtech_nga/spectrum_driver.h"
#include "drivers/idtech_nga/spectrum_messages.h"
#include "kbase/buf.h"
#include "kbase/hash_dict.h"
#include "kbase/store.h"
#include "kbase/text.h"
#include "kdevices/kd_log.h"
#include "kdevices/kd_msg.h"

namespace kd::idtech::sp {
namespace {

constexpr KD_emvstatus_t kWaitingForRemoval = 2;
// The card wait used when the store holds no kCardTimeoutMs; see setup_polling for a stored 0.
constexpr int64_t kCardWaitMs = 150000;
// pre_remove_beep counts its quiet time from this value with a fixed number, so a change here
// needs a matching change there.
constexpr int64_t kRemovalMs = 150000;
constexpr int64_t kEmvStepMs = 150000;
constexpr int64_t kShortStepMs = 2000;
constexpr int kMsgRemoveCard = 44;
constexpr int kMsgInsertCard = 113;

SpectrumData* rec(KD_dev_t* dev) { return sdata(dev); }

// The card-insert screen: the transaction line(s), a blank line when there is room, then INSERT
// CARD.
bool pre_insert_lines(void* arg, Status* status, uint64_t*) noexcept {
  KD_dev_t* dev = dev_of(arg);
  // The number of display lines the transaction text takes. Zero means that nothing could be
  // shown, and the insert prompt would then stand without an amount.
  const size_t a = display_trantype_amount(dev);
  if (a == 0) {
    KD_idtech_log_error(dev, KD_RESULT_INVALIDUSE, "Transaction info is empty or doesn't fit on screen");
    *status = K_STATE_MACHINE_ERROR;
    return false;
  }
  const char* text = KD_msg_to_string_dev(dev, static_cast<KD_msg_t>(kMsgInsertCard));
  // The prompt may use the rows that remain of four, at 20 characters a row. After a two-line
  // transaction text it has two rows.
  const std::vector<std::string> lines =
      K_text_split_lines(text != nullptr ? text : "", 20, 4 - a, false);
  if (lines.empty()) {
    KD_idtech_log_error(dev, KD_RESULT_INVALIDUSE, "MSG_CARD_I (\"%s\") is empty or doesn't fit on screen",
                        text != nullptr ? text : "");
    *status = K_STATE_MACHINE_ERROR;
    return false;
  }
  size_t first = a + 1;
  if (a + lines.size() <= 3) {
    kd::remove(dev, kDisplayLine1 + a);
    ++first;
  }
  store_display_lines(dev, first, lines);
  return true;
}

// Key messages waiting in the insert wait. Cancel fails the flow (true, CANCEL reported); a final
// key is remembered in `*final_seen`; with `stop_at_final` the scan ends there.
bool scan_keys(KD_dev_t* dev, const char* unexpected, bool stop_at_final, bool* final_seen,
               K_parser_t** other) {
  // Reads until the queue is empty unless something ends the scan sooner. final_seen is set but
  // not cleared here, so callers start it at false.
  while (K_parser_t* f = KD_idtech_read_message(dev)) {
    const int b = note_key(dev, f);
    // With `other` given, the first frame that is not a key message ends the scan and passes to
    // the caller, who must destroy it. Without it such a frame is logged as unexpected and
    // dropped.
    if (b == kNone && other != nullptr) {
      *other = f;
      return false;
    }
    K_parser_destroy(f);
    if (b == kCancel) {
      // After a cancel the rest of the queue is thrown away, so that later keys or replies are not
      // taken for answers to the cleanup's commands.
      KD_idtech_log_error(dev, KD_RESULT_CANCEL, "Canceled");
      while (K_parser_t* rest = KD_idtech_read_message(dev)) K_parser_destroy(rest);
      return true;
    }
    if (b == kNone) {
      KD_dev_log(dev, KD_LOGLEVEL_WARN, "%s", unexpected);
    } else if (b == kHeader) {
      KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Button press header received (<ACK><W><F><P>)");
    } else if (b == kTimeout) {
      KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Button press timeout received, restarting fkey listening.");
    } else {
      KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Ignoring button press (\"%s\")", button_to_string(b));
    }
    // A final key ends the PIN pad's listening. Stopping at it leaves later messages queued until
    // the listening has been started again.
    if (button_is_final(b)) {
      *final_seen = true;
      if (stop_at_final) return false;
    }
  }
  return false;
}

// Prepares the insert wait and jumps to state 7. The delay of state 6 is passed over on this first
// round; it serves the returns to listening after a final key.
Status setup_polling(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  if (SpectrumData* d = rec(dev)) d->no_reply_count = 0;
  // A missing setting gives the default of 150 seconds, a stored number is taken as milliseconds,
  // and a stored 0 starts no timer here, so this step sets no limit on the card wait.
  if (!K_store_exists(dev->state, kCardTimeoutMs)) {
    start_op_timer(dev, kCardWaitMs);
  } else if (const uint64_t ms = kd::get_uint(dev, kCardTimeoutMs); ms != 0) {
    start_op_timer(dev, static_cast<int64_t>(ms));
  }
  *next = 7;
  return K_STATE_MACHINE_NEXT;
}

// States 8 and 9 read the key messages first: a cancel fails, a final key goes back to the
// listening (state 6). True when the state goes on with its own work.
bool keys_first(KD_dev_t* dev, const char* unexpected, uint64_t* next, Status* out) {
  // The status is written only when the function returns false, so the caller may return it
  // directly. A cancel wins over a final key that comes after it in the queue.
  bool final_seen = false;
  if (scan_keys(dev, unexpected, true, &final_seen, nullptr)) {
    *out = K_STATE_MACHINE_ERROR;
    return false;
  }
  if (!final_seen) return true;
  *next = 6;
  *out = K_STATE_MACHINE_NEXT;
  return false;
}

Status wait_repoll(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  Status s = K_STATE_MACHINE_NEXT;
  if (!keys_first(dev, "Unexpected message received while waiting for repoll.", next, &s)) {
    return s;
  }
  SpectrumData* d = rec(dev);
  if (d == nullptr) return K_STATE_MACHINE_ERROR;
  // On the first pass no poll is pending and the request goes out at once; later passes wait for
  // the rest of the 500 ms.
  if (timer_running(d->poll_timer)) return K_STATE_MACHINE_WAIT;
  // The timer has two uses: it spaces the polls, and receive_insert_status takes its end as the
  // sign that this poll got no answer.
  start_timer(d->poll_timer, 500);
  return K_STATE_MACHINE_NEXT;
}

Status request_insert_status(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  Status s = K_STATE_MACHINE_NEXT;
  if (!keys_first(dev, "Unexpected message received while requesting card data.", next, &s)) {
    return s;
  }
  KD_messaging_idtech_t* m = messenger(dev);
  // Sent directly and without resends, since the next poll is the retry. The step timer is left
  // alone, because it is measuring the card wait that setup_polling began.
  KD_messaging_idtech_set_max_resends(m, 0);
  KD_messaging_idtech_send_message_hex(m, standard_request_hex("764625", "").c_str());
  return K_STATE_MACHINE_NEXT;
}

Status receive_insert_status(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  SpectrumData* d = rec(dev);
  if (d == nullptr) return K_STATE_MACHINE_ERROR;
  if (!timer_running(d->poll_timer)) {
    // Two silent polls are tolerated and lead back to state 8. The third makes the count 3 and
    // fails, about a second and a half after the first of them was sent.
    if (++d->no_reply_count > 2) {
      KD_idtech_log_error(dev, KD_RESULT_TIMEOUT, "No response from device");
      return K_STATE_MACHINE_ERROR;
    }
    *next = 8;
    return K_STATE_MACHINE_NEXT;
  }
  bool final_seen = false;
  K_parser_t* r = nullptr;
  // The scan goes past a final key here, because the status reply may be queued behind it. The key
  // is kept in final_seen and acted on after the reply.
  if (scan_keys(dev, "Unexpected message received while requesting card data.", false,
                &final_seen, &r)) {
    return K_STATE_MACHINE_ERROR;
  }
  if (r == nullptr) {
    // The listening has ended and no reply is there yet, so it is restarted before anything else;
    // otherwise a cancel pressed now would go unnoticed.
    if (final_seen) {
      *next = 6;
      return K_STATE_MACHINE_NEXT;
    }
    return K_STATE_MACHINE_WAIT;
  }
  const Status h = KD_nga_handle_acknak_byte(r, dev, "reader_status", messenger(dev));
  if (h == K_STATE_MACHINE_WAIT) {
    K_parser_destroy(r);
    *next = 10;
    return K_STATE_MACHINE_NEXT;
  }
  if (h != K_STATE_MACHINE_NEXT) {
    K_parser_destroy(r);
    // Refusals share the counter with silent polls, so one silence and two refusals also fail.
    // Below the limit the code falls through to the next poll.
    if (++d->no_reply_count > 2) return K_STATE_MACHINE_ERROR;
  } else {
    // Has to be read before the counter is reset. After two missed polls and a good reply it is
    // true, and the timeout or refusal logged on the way is taken out of the result.
    const bool tolerated = d->no_reply_count > 0;
    const KD_result_t rc = apply_reader_status(dev, r);
    K_parser_destroy(r);
    // A status that cannot be parsed fails at once, without the tolerance given to silence and
    // refusals.
    if (rc != KD_RESULT_SUCCESS) return K_STATE_MACHINE_ERROR;
    d->no_reply_count = 0;
    if (tolerated) {
      // A failure that was forgiven is no longer the operation's result.
      dev->result_code = KD_RESULT_SUCCESS;
      if (dev->result != nullptr) K_hash_dict_remove(dev->result, "error");
    }
    // The wait ends on a seated card; one that is merely inserted is polled again. Both timers are
    // stopped first, so the card wait cannot expire during the steps that follow.
    if (kd::get_bool(dev, kCardSeated)) {
      stop_op_timer(dev);
      K_event_timer_stop(d->poll_timer);
      return K_STATE_MACHINE_DONE;
    }
  }
  *next = final_seen ? 6 : 8;
  return K_STATE_MACHINE_NEXT;
}

// Separates success from failure inside the cleanup: after a normal end it jumps to state 17, past
// the fail beep of state 16. An error or cancel goes on to the beep.
Status check_outcome(void*, int reason, uint64_t* next) {
  if (reason == K_STATE_MACHINE_REASON_DONE) *next = 17;
  return K_STATE_MACHINE_NEXT;
}

// The insert flow runs this after success as well, so it must restore what that flow changed:
// listening is stopped, the beeper is enabled and the passthrough is switched off.
K_state_machine_cleanup_t* cleanup_insert() {
  K_state_machine_cleanup_t* c = K_state_machine_cleanup_create(0, "cleanup", 0);
  if (c == nullptr) return nullptr;
  struct Sub {
    uint64_t id;
    const char* descr;
    K_state_machine_t* (*make)();
  };
  const Sub before[] = {{11, "Cleanup button press delay", flow_fkey_press_delay},
                        {12, "Enable pinpad passthrough", flow_enable_passthrough},
                        {13, "Cleanup stop listening", flow_stop_listening_in_passthrough},
                        {14, "Cleanup enable beeper", flow_enable_beeper_in_passthrough}};
  const Sub after[] = {{16, "Play fail/cancel beep", flow_triple_beep_in_passthrough},
                       {17, "Disable pinpad passthrough", flow_disable_passthrough}};
  bool ok = true;
  const auto add = [&](const Sub& s) {
    K_state_machine_t* m = s.make();
    // The insertion stands before `&& ok`, so it is still tried after an earlier failure, while ok
    // stays false once it has become false. The local machine is destroyed whether or not the
    // insertion worked.
    ok = m != nullptr && K_state_machine_cleanup_insert_sub_state_machine(
                             c, s.id, 0, s.descr, m, pre_pinpad_only, nullptr, nullptr, 0) &&
         ok;
    K_state_machine_destroy(m);
  };
  for (const Sub& s : before) add(s);
  // The outcome check is inserted between the two groups because its place in the order decides
  // whether the beep is reached.
  ok = K_state_machine_cleanup_insert_state(c, 15, 0, "Check for error or cancel", check_outcome,
                                            nullptr, 0) &&
       ok;
  for (const Sub& s : after) add(s);
  // A partly built cleanup could leave the passthrough on, so it is dropped as a whole and null is
  // returned.
  if (!ok) {
    K_state_machine_cleanup_destroy(c);
    return nullptr;
  }
  return c;
}

// Card removal.
bool pre_remove_lines(void* arg, Status* status, uint64_t*) noexcept {
  KD_dev_t* dev = dev_of(arg);
  // Without a PIN pad there is nothing to display on and the state is skipped. A message that
  // cannot be prepared is a failure, told apart by the ERROR status.
  if (!pinpad_present(dev)) return false;
  if (!prepare_message_lines(dev, kMsgRemoveCard, "MSG_REMOVEICC")) {
    *status = K_STATE_MACHINE_ERROR;
    return false;
  }
  return true;
}
bool pre_remove_beep(void* arg, Status*, uint64_t*) noexcept {
  // start_removal sets 150000 ms. After 2999 ms there are 147001 left and no beep sounds; after
  // 3000 ms there are 147000 left and the beep runs.
  KD_dev_t* dev = dev_of(arg);
  // The first 3 seconds of the wait stay quiet.
  if (!pinpad_present(dev) || overall_left_ms(dev) >= 147001) return false;
  kd::set_uint(dev, kBeepMs, 500);
  return true;
}
bool pre_waiting_for_removal(void* arg, Status*, uint64_t*) noexcept {
  KD_emvstatus_update(dev_of(arg), kWaitingForRemoval);
  return true;
}

Status start_removal(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  // Stopping the poll timer makes the first status request go out at once. The jump to state 5
  // passes over the message and beep of the full flow, or the beep of the swipe flow, until the
  // card has been found still in. Both tables must keep their poll at 5.
  if (SpectrumData* d = rec(dev)) K_event_timer_stop(d->poll_timer);
  start_overall(dev, kRemovalMs);
  *next = 5;
  return K_STATE_MACHINE_NEXT;
}

// The next poll of the removal wait; false once the overall time is over.
bool removal_poll(KD_dev_t* dev, Status* out) {
  // A true return means that the caller passes on `*out`, even when that is WAIT or ERROR. False
  // is kept for the expired wait, which the two callers below answer differently.
  SpectrumData* d = rec(dev);
  if (d == nullptr) {
    *out = K_STATE_MACHINE_ERROR;
    return true;
  }
  // Checked before the poll timer, so an expired wait ends without waiting for the current poll
  // interval.
  if (!timer_running(d->overall_timer)) {
    KD_dev_log(dev, KD_LOGLEVEL_WARN, "TIME OUT while waiting for card removal. Card still in device.");
    K_event_timer_stop(d->poll_timer);
    return false;
  }
  if (timer_running(d->poll_timer)) {
    *out = K_STATE_MACHINE_WAIT;
    return true;
  }
  start_timer(d->poll_timer, 500);
  *out = K_STATE_MACHINE_NEXT;
  return true;
}
// Inside the cancel, close and swipe flows a card left in ends the wait.
Status next_removal_poll(void* arg, uint64_t*) {
  // The expired wait ends with DONE, not an error, so a forgotten card does not make a cancel, a
  // close or a stripe read fail at this point.
  Status s = K_STATE_MACHINE_NEXT;
  return removal_poll(dev_of(arg), &s) ? s : K_STATE_MACHINE_DONE;
}
// The remove_card operation reports a card left in.
Status next_removal_poll_timeout(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  Status s = K_STATE_MACHINE_NEXT;
  if (removal_poll(dev, &s)) return s;
  KD_idtech_log_error(dev, KD_RESULT_TIMEOUT, "timeout");
  return K_STATE_MACHINE_ERROR;
}

Status process_removal_status(KD_dev_t* dev, uint64_t card_in_next, uint64_t* next) {
  // If either flag has not been stored, the card counts as removed, and the wait does not go round
  // on a status it does not have.
  const bool both = K_store_exists(dev->state, kCardSeated) &&
                    K_store_exists(dev->state, kCardInserted);
  // Both flags must be false before the card counts as out. A card that is no longer seated but
  // still inserted keeps the loop going.
  if (both && (kd::get_bool(dev, kCardSeated) || kd::get_bool(dev, kCardInserted))) {
    *next = card_in_next;
    return K_STATE_MACHINE_NEXT;
  }
  if (SpectrumData* d = rec(dev)) {
    K_event_timer_stop(d->poll_timer);
    K_event_timer_stop(d->overall_timer);
  }
  return K_STATE_MACHINE_NEXT;
}
// The full flow returns to state 4, showing the message and beeping again. The swipe flow returns
// to 3 and only beeps, as its message was shown once in state 1.
Status removal_status_full(void* arg, uint64_t* next) {
  return process_removal_status(dev_of(arg), 4, next);
}
Status removal_status_swipe(void* arg, uint64_t* next) {
  return process_removal_status(dev_of(arg), 3, next);
}

// The table has no row that switches the passthrough off; the cleanup attached to state 1 does it.
// That is why the flow uses kFlowCleanupAlways, so it happens after success too.
K_state_machine_t* flow_remove_display_and_beep() {
  return kd::build(
      "remove card", kFlowCleanupAlways,
      {{1, "Enable command passthrough", nullptr, flow_enable_passthrough, nullptr, nullptr,
        [] { return cleanup_passthrough(2); }},
       {3, "Displaying remove card message", nullptr, flow_message_display_in_passthrough,
        pre_remove_lines},
       {4, "Pinpad beep", nullptr, flow_single_beep_in_passthrough, pre_remove_beep}});
}

// The poll is a parameter because it decides what a card left in means: a timeout error for the
// remove_card operation, a quiet end for the cancel.
K_state_machine_t* remove_card_full(K_state_machine_state_cb poll) {
  return kd::build("remove card", kFlow,
                   {{2, "Start overall timer for removal", start_removal},
                    {4, "Display message and beep", nullptr, flow_remove_display_and_beep,
                     pre_pinpad_only},
                    {5, "Start next card insert status poll", poll},
                    {6, "Check card insert status", nullptr, flow_reader_status},
                    {7, "Processing status result", removal_status_full},
                    {8, "Clearing pinpad display", nullptr, flow_message_clear, pre_pinpad_only}});
}

// The EMV steps.
Status check_pinpad_start(void* arg, uint64_t* next) {
  // Without a PIN pad there is no prompt to show and no insert wait, so the flow goes straight to
  // the start request.
  if (!pinpad_present(dev_of(arg))) *next = 4;
  return K_STATE_MACHINE_NEXT;
}
Status start_delay(void* arg, uint64_t*) {
  // KD_op_delay is true while the 250 ms are still running, so the state is entered again until
  // they are over.
  return KD_op_delay(dev_of(arg), 250) ? K_STATE_MACHINE_WAIT : K_STATE_MACHINE_NEXT;
}

void send_emv_step(KD_dev_t* dev, const char* command, K_buf_t* body, int64_t step_ms) {
  // The order matters: send_standard sets up its own resends and step time, and the calls below
  // then replace them. An EMV command goes out once, because a repeat could reach the reader while
  // the card is already being worked on.
  send_standard(dev, command, K_buf_cstr(body));
  KD_messaging_idtech_t* m = messenger(dev);
  KD_messaging_idtech_stop_resending(m);
  KD_messaging_idtech_set_max_resends(m, 0);
  start_op_timer(dev, step_ms);
}

Status request_start(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  K_buf_t* b = K_buf_create(256);
  if (!KD_idtech_write_start_payment(dev, b, 1, kInterfaces, kAmount, kTrantype)) {
    K_buf_destroy(b);
    return K_STATE_MACHINE_ERROR;
  }
  // Set before the command goes out. If the reply then fails, the cleanup of state 5 finds the
  // flag and cancels; when the body cannot be written the flag stays unset.
  kd::set_bool(dev, kEmvInProgress, true);
  send_emv_step(dev, "72460501", b, kEmvStepMs);
  K_buf_destroy(b);
  return K_STATE_MACHINE_NEXT;
}

// The later steps pass these objects as template arguments by reference, which works because they
// have static storage.
struct EmvStep {
  const char* op;           // the output messages' operation text
  const char* removed;      // CARDREMOVED text
  const char* bad_header;   // DEVICE_ERROR text
  uint16_t sub;             // 0x0501 .. 0x0503
};
constexpr EmvStep kStart = {"emv start response", "emv start - card removed prematurely",
                            "emv start failed: unexpected/malformed response message header",
                            0x0501};
constexpr EmvStep kContinue = {"emv continue response", "emv continue - card removed prematurely",
                               "emv continue failed: unexpected/malformed response message header",
                               0x0502};
constexpr EmvStep kComplete = {"emv complete response", "emv complete - card removed prematurely",
                               "emv complete failed: unexpected/malformed response message header",
                               0x0503};
// Accepting this code keeps the common handler from treating it as a plain refusal, so that
// emv_reply can report CARDREMOVED with the text of its step.
constexpr uint16_t kCardRemoved[] = {0x9032};

// The reply of an EMV step behind its header and two length fields: kTaken with `*out`, or the
// state's answer.
int emv_reply(KD_dev_t* dev, K_parser_t* f, const EmvStep& step, K_parser_t** out) {
  uint16_t code = 0;
  const Status h = KD_nga_handle_acknak_byte_ext(f, dev, step.op, messenger(dev), kCardRemoved, 1,
                                                 nullptr, 0, &code);
  if (h == K_STATE_MACHINE_WAIT) return K_STATE_MACHINE_WAIT;
  if (h != K_STATE_MACHINE_NEXT) return K_STATE_MACHINE_ERROR;
  if (code == 0x9032) {
    KD_idtech_log_error(dev, KD_RESULT_CARDREMOVED, "%s", step.removed);
    return K_STATE_MACHINE_ERROR;
  }
  if (!consume_header(f, 0x27, step.sub)) {
    KD_idtech_log_error(dev, KD_RESULT_DEVICE_ERROR, "%s", step.bad_header);
    return K_STATE_MACHINE_ERROR;
  }
  // Two length fields of two bytes each; the payload follows.
  K_parser_skip(f, 4);
  *out = f;
  return kTaken;
}

Status handle_start(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // Handles all that is queued in one visit, as several output messages can come before the reply.
  // The state waits when the queue is empty.
  while (K_parser_t* f = KD_idtech_read_message(dev)) {
    std::vector<KD_idtech_msgtag_t> tags;
    std::vector<std::string> texts;
    const int om = check_for_output_message(f, dev, kStart.op, &tags, &texts);
    if (om != kNotOutputMessage) {
      K_parser_destroy(f);
      // These two kinds show that the reader is still at work, so the 150 seconds begin again. The
      // others end the step.
      if (om == 2 || om == 4) {
        for (KD_idtech_msgtag_t t : tags) {
          // These tags report that the card may be taken out. One of them is enough, hence the
          // break.
          if (t == 19 || t == 39) {
            KD_emvstatus_update(dev, kWaitingForRemoval);
            break;
          }
        }
        start_op_timer(dev, kEmvStepMs);
        continue;
      }
      stop_op_timer(dev);
      if (om != 5) {
        KD_idtech_log_error(dev, KD_RESULT_FUNCNOTSUPPORTED, "USER INTERACTION NOT YET SUPPORTED");
      }
      return K_STATE_MACHINE_ERROR;
    }
    K_parser_t* r = nullptr;
    const int s = emv_reply(dev, f, kStart, &r);
    if (s == K_STATE_MACHINE_WAIT) {
      K_parser_destroy(f);
      continue;
    }
    // The final reply is here, so the step timer must not expire while the result is processed or
    // in the next flow.
    stop_op_timer(dev);
    if (s != kTaken) {
      K_parser_destroy(f);
      return K_STATE_MACHINE_ERROR;
    }
    const auto interfaces = static_cast<KD_interface_t>(kd::get_uint(dev, kInterfaces));
    const int result = KD_idtech_process_start_payment_result(dev, r, kMsrScheme, kMsrFlag,
                                                              kIccData, interfaces);
    K_parser_destroy(r);
    switch (result) {
      case kStartSwiped:
        // The stripe was read, so no EMV transaction is left to cancel. DONE ends the flow before
        // the fallback swipe of state 6.
        kd::remove(dev, kEmvInProgress);
        return K_STATE_MACHINE_DONE;
      // The in-progress flag stays set, because continue, complete or cancel still has to finish
      // this transaction.
      case kStartChip:
        return K_STATE_MACHINE_DONE;
      case kStartNoApplication:
        KD_dev_log(dev, KD_LOGLEVEL_INFO, "falling back to magswipe, due to no-aid-match or other error");
        // NEXT leads to the fallback swipe. The flag is removed because the EMV attempt is over,
        // and the interfaces are narrowed to the stripe so that later steps no longer expect a
        // chip.
        kd::remove(dev, kEmvInProgress);
        kd::set_uint(dev, kInterfaces, KD_INTERFACE_MSR);
        return K_STATE_MACHINE_NEXT;
      default:
        // The flag is left in place on purpose: cleanup_emv_cancel needs it in order to send the
        // cancel.
        return K_STATE_MACHINE_ERROR;
    }
  }
  return K_STATE_MACHINE_WAIT;
}

// The continue and complete replies: output messages restart the short step.
template <const EmvStep& Step, bool (*Process)(KD_dev_t*, K_parser_t*)>
Status handle_later_step(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  while (K_parser_t* f = KD_idtech_read_message(dev)) {
    // The tags and texts are not collected, since the message matters here only as a sign that the
    // reader is busy.
    if (check_for_output_message(f, dev, Step.op, nullptr, nullptr) != kNotOutputMessage) {
      K_parser_destroy(f);
      start_op_timer(dev, kShortStepMs);
      continue;
    }
    K_parser_t* r = nullptr;
    const int s = emv_reply(dev, f, Step, &r);
    if (s == K_STATE_MACHINE_WAIT) {
      K_parser_destroy(f);
      continue;
    }
    stop_op_timer(dev);
    if (s != kTaken) {
      K_parser_destroy(f);
      return K_STATE_MACHINE_ERROR;
    }
    // Process reads from the parser but does not own it; it is destroyed here after success and
    // failure alike.
    const bool ok = Process(dev, r);
    K_parser_destroy(r);
    return ok ? K_STATE_MACHINE_NEXT : K_STATE_MACHINE_ERROR;
  }
  return K_STATE_MACHINE_WAIT;
}
// These two wrappers give both result functions the same shape, so that one template can serve
// them although they take different store keys.
bool process_continue(KD_dev_t* dev, K_parser_t* r) {
  return KD_idtech_process_continue_payment_result(dev, r, kIccData, kEmvInProgress);
}
bool process_complete(KD_dev_t* dev, K_parser_t* r) {
  return KD_idtech_process_complete_payment_result(dev, r, kEmvInProgress);
}

Status request_continue(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  K_buf_t* b = K_buf_create(128);
  KD_idtech_write_continue_payment(dev, b, kAmount);
  // Where an encrypted PIN is supported the cardholder may have to type it during this step, which
  // needs the 150 seconds. Otherwise the reader answers by itself and two seconds are enough.
  send_emv_step(dev, "72460502", b, supports_enc_pin(dev) ? kEmvStepMs : kShortStepMs);
  K_buf_destroy(b);
  return K_STATE_MACHINE_NEXT;
}
Status request_complete(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  K_buf_t* b = K_buf_create(256);
  KD_idtech_write_complete_payment(dev, b, kHostIcc, kNoHostResponse);
  send_emv_step(dev, "72460503", b, kShortStepMs);
  K_buf_destroy(b);
  return K_STATE_MACHINE_NEXT;
}
Status start_complete_delay(void* arg, uint64_t*) {
  // Uses the record's delay_timer. Without a record no timer is started, and wait_complete_delay
  // then goes on at once.
  if (SpectrumData* d = rec(dev_of(arg))) start_timer(d->delay_timer, 250);
  return K_STATE_MACHINE_NEXT;
}
Status wait_complete_delay(void* arg, uint64_t*) {
  SpectrumData* d = rec(dev_of(arg));
  return d != nullptr && timer_running(d->delay_timer) ? K_STATE_MACHINE_WAIT : K_STATE_MACHINE_NEXT;
}

// The EMV cancel.
Status request_cancel(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  // With no transaction open there is nothing to cancel, but a card may still be in the slot, so
  // the flow jumps to the removal wait in state 3.
  if (!kd::get_bool(dev, kEmvInProgress)) {
    *next = 3;
    return K_STATE_MACHINE_NEXT;
  }
  send_standard(dev, "724606", "");
  return K_STATE_MACHINE_NEXT;
}
// These two codes are taken as a completed cancel, so the in-progress flag is cleared for them as
// for an ACK.
constexpr uint16_t kCancelAccepted[] = {0x9061, 0xF209};
Status receive_cancel(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  const Status s = receive_empty(dev, next, 0x27, 0x06, "emv cancel response",
                                 {kCancelAccepted, 2}, 2);
  // NEXT alone does not prove that the cancel is done: receive_empty also returns it when it sends
  // the flow back to this state, with 2 in `*next`. The flag is cleared only when no jump was
  // asked for, otherwise a later cancel would be skipped.
  if (s == K_STATE_MACHINE_NEXT && *next == 0) kd::remove(dev, kEmvInProgress);
  return s;
}
// The table takes a function without arguments, so this one fixes the poll that ends quietly.
K_state_machine_t* remove_card_in_cancel() { return remove_card_full(next_removal_poll); }

// Attached to the reply states of start, continue and complete. The cancel decides by the
// in-progress flag whether to send its command, and it also waits for the card to be taken out.
K_state_machine_cleanup_t* cleanup_emv_cancel() {
  K_state_machine_cleanup_t* c = K_state_machine_cleanup_create(0, "cleanup", 0);
  K_state_machine_t* m = flow_emv_cancel();
  if (c == nullptr || m == nullptr ||
      !K_state_machine_cleanup_insert_sub_state_machine(c, 1, 0, "Cleanup cancel EMV transaction", m,
                                                        nullptr, nullptr, nullptr, 0)) {
    K_state_machine_cleanup_destroy(c);
    c = nullptr;
  }
  K_state_machine_destroy(m);
  return c;
}

// The stripe read after removal.
Status request_clear_card_data(void* arg, uint64_t*) {
  send_standard(dev_of(arg), "764630", "");
  return K_STATE_MACHINE_NEXT;
}
Status receive_clear_card_data(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  K_parser_t* f = KD_idtech_read_message(dev);
  if (f == nullptr) return K_STATE_MACHINE_WAIT;
  const Status s = KD_nga_ignore_swipe_response(f, dev, "card data clear", messenger(dev));
  K_parser_destroy(f);
  // State 3 is this state's id in both swipe flows, and receive_card_data relies on 6 in the same
  // way.
  if (s == K_STATE_MACHINE_WAIT) {
    *next = 3;
    return K_STATE_MACHINE_NEXT;
  }
  KD_messaging_idtech_stop_resending(messenger(dev));
  stop_op_timer(dev);
  return s == K_STATE_MACHINE_NEXT ? K_STATE_MACHINE_NEXT : K_STATE_MACHINE_ERROR;
}
Status request_card_data(void* arg, uint64_t*) {
  // The stripe has just been read, so this request is given its own timing: up to 4 resends, 500
  // ms apart, within 2500 ms.
  send_standard(dev_of(arg), "764630", "", 4, 500, 2500);
  return K_STATE_MACHINE_NEXT;
}
Status receive_card_data(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  K_parser_t* f = KD_idtech_read_message(dev);
  if (f == nullptr) return K_STATE_MACHINE_WAIT;
  const Status s = KD_nga_handle_swipe_response(f, dev, "get card data", messenger(dev));
  if (s == K_STATE_MACHINE_WAIT) {
    K_parser_destroy(f);
    *next = 6;
    return K_STATE_MACHINE_NEXT;
  }
  if (s != K_STATE_MACHINE_NEXT) {
    K_parser_destroy(f);
    return K_STATE_MACHINE_ERROR;
  }
  KD_messaging_idtech_stop_resending(messenger(dev));
  stop_op_timer(dev);
  K_parser_skip(f, 1);  // the encode type
  const char* error = nullptr;
  KD_idtech_swipe_status_t status{};
  const KD_result_t rc = KD_idtech_read_msr(dev, f, &error, &status);
  K_parser_destroy(f);
  // The parser is released before the result is judged, so none of the returns below has to free
  // it.
  if (rc != KD_RESULT_SUCCESS) {
    KD_idtech_log_error(dev, rc, "get card data failed: %s", error != nullptr ? error : "");
    return K_STATE_MACHINE_ERROR;
  }
  const char* scheme = KD_idtech_e2e_to_string(status.encryption);
  // One encryption type is accepted. A card read with another one is refused as unsupported even
  // though the read itself worked, and its scheme is not stored.
  if (status.encryption != 2) {
    KD_idtech_log_error(dev, KD_RESULT_UNSUPPORTEDCARD,
                        "get card data failed: unsupported encryption type '%s'", scheme);
    return K_STATE_MACHINE_ERROR;
  }
  // The same two keys are handed to the start result in handle_start, so a swipe and a start leave
  // their stripe details in one place.
  kd::set_str(dev, kMsrScheme, scheme);
  kd::set_bool(dev, kMsrFlag, status.chip_card_swiped != 0);
  return K_STATE_MACHINE_NEXT;
}

bool pre_needcontinue(void* arg, Status*, uint64_t*) noexcept {
  KD_dev_t* dev = dev_of(arg);
  // The value is compared before the key is removed, since the pointer may lead into the
  // dictionary. The key goes away in both cases, so it neither appears in the final result nor
  // affects a later run. The comparison is exact: yes runs the continue step, YES does not.
  const char* v = dev->result != nullptr ? K_hash_dict_get(dev->result, "needcontinue") : nullptr;
  const bool run = v != nullptr && (std::string(v) == "yes" || std::string(v) == "1" ||
                                    std::string(v) == "true");
  if (dev->result != nullptr) K_hash_dict_remove(dev->result, "needcontinue");
  return run;
}

}  // namespace

// The usual round is 8, 9, 10 and back to 8 every 500 ms. A final key leads through 6 and 7 to
// start the listening again. The cleanup hangs on state 2 and, by kFlowCleanupAlways, also runs
// once the card is seated.
K_state_machine_t* flow_insert_poll() {
  return kd::build(
      "display message and wait for card insert", kFlowCleanupAlways,
      {{1, "Enable pinpad passthrough", nullptr, flow_enable_passthrough, pre_pinpad_only},
       {2, "Displaying insert prompt message", nullptr, flow_message_display_in_passthrough,
        pre_pinpad_only, nullptr, cleanup_insert},
       {3, "Disable beeper", nullptr, flow_disable_beeper_in_passthrough, pre_pinpad_only},
       {4, "Disable pinpad passthrough", nullptr, flow_disable_passthrough, pre_pinpad_only},
       {5, "Setting up for insert card status polling", setup_polling},
       {6, "Delaying until device ready to start listening", nullptr, flow_fkey_press_delay,
        pre_pinpad_only},
       {7, "Start listening for function key", nullptr, flow_start_listening_fkey,
        pre_pinpad_only},
       {8, "Waiting for repoll / cancel", wait_repoll},
       {9, "Requesting card insert status", request_insert_status},
       {10, "Receiving card insert status", receive_insert_status}});
}

K_state_machine_t* flow_remove_card_full() { return remove_card_full(next_removal_poll_timeout); }

K_state_machine_t* flow_remove_card_swipe() {
  return kd::build(
      "remove card", kFlow,
      {{1, "Displaying remove card message", nullptr, flow_message_display, pre_remove_lines},
       {2, "Start overall timer for removal", start_removal},
       {3, "Pinpad beep", nullptr, flow_single_beep, pre_remove_beep},
       {5, "Start next card insert status poll", next_removal_poll},
       {6, "Check card insert status", nullptr, flow_reader_status},
       {7, "Processing status result", removal_status_swipe},
       {8, "Clearing pinpad display", nullptr, flow_message_clear, pre_pinpad_only}});
}

// For a card that is already in, so there is no insert wait. The ids 2 to 6 match flow_swipe
// because the two receive states jump to the fixed ids 3 and 6.
K_state_machine_t* flow_swipe_inserted() {
  return kd::build("msr swipe after insert", kFlow,
                   {{2, "Requesting card data clear", request_clear_card_data},
                    {3, "Receiving card data clear ack", receive_clear_card_data},
                    {4, "Prompting for card remove", nullptr, flow_remove_card_swipe,
                     pre_waiting_for_removal},
                    {5, "Requesting card data", request_card_data},
                    {6, "Receiving card data", receive_card_data}});
}

// Old stripe data is cleared while the card sits in the slot, the card is then pulled out, and the
// data read on the way out is fetched. Clearing after the removal would lose it.
K_state_machine_t* flow_swipe() {
  return kd::build("msr_swipe", kFlow,
                   {{1, "Prompting for card insert", nullptr, flow_insert_poll, pre_insert_lines},
                    {2, "Requesting card data clear", request_clear_card_data},
                    {3, "Receiving card data clear ack", receive_clear_card_data},
                    {4, "Prompting for card remove", nullptr, flow_remove_card_swipe,
                     pre_waiting_for_removal},
                    {5, "Requesting card data", request_card_data},
                    {6, "Receiving card data", receive_card_data}});
}

// State 6 is reached only when handle_start returns NEXT, that is, when no application matched. A
// chip or swiped result ends the flow with DONE before it.
K_state_machine_t* flow_emv_start() {
  return kd::build(
      "start emv transaction", kFlow,
      {{1, "Checking pinpad connected state", check_pinpad_start},
       {2, "Prompting for card insert", nullptr, flow_insert_poll, pre_insert_lines},
       {3, "Extra delay before starting the transaction", start_delay},
       {4, "Request start transaction", request_start},
       {5, "Handle start transaction responses", handle_start, nullptr, nullptr, nullptr,
        cleanup_emv_cancel},
       {6, "do fallback swipe", nullptr, flow_swipe_inserted}});
}

K_state_machine_t* flow_emv_continue() {
  return kd::build("continue emv transaction", kFlow,
                   {{1, "Request continue transaction", request_continue},
                    {2, "Handle continue transaction responses",
                     handle_later_step<kContinue, process_continue>, nullptr, nullptr, nullptr,
                     cleanup_emv_cancel}});
}

// The result is processed first; the closing 250 ms then pass before the operation counts as
// finished.
K_state_machine_t* flow_emv_complete() {
  return kd::build("complete emv transaction", kFlow,
                   {{1, "Request complete transaction", request_complete},
                    {2, "Handle complete transaction responses",
                     handle_later_step<kComplete, process_complete>, nullptr, nullptr, nullptr,
                     cleanup_emv_cancel},
                    {3, "Start delay", start_complete_delay},
                    {4, "Wait for delay to finish", wait_complete_delay}});
}

K_state_machine_t* flow_emv_cancel() {
  return kd::build("cancel emv transaction", kFlow,
                   {{1, "Requesting EMV cancel", request_cancel},
                    {2, "Receiving EMV cancel acknowledgement", receive_cancel},
                    {3, "Remove inserted card", nullptr, remove_card_in_cancel,
                     pre_waiting_for_removal}});
}

// DONE from the start flow ends that flow alone, so the continue step is still considered.
// pre_needcontinue then runs it or skips it according to the start result.
K_state_machine_t* flow_emv_begin() {
  return kd::build("Begin emv transaction", kFlow,
                   {{1, "Starting payment", nullptr, flow_emv_start},
                    {2, "Continuing payment", nullptr, flow_emv_continue, pre_needcontinue}});
}

}  // namespace kd::idtech::sp
