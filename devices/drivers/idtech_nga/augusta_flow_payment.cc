// The Augusta's payment flows: the swipe, the chip transaction's start, continue and complete
// (and begin, start and continue in one), the cancel of an open transaction, and the wait for
// the card to be taken out.

#include <string>
#include <vector>

#include "core/dev/framework.h"
#include "core/ops/op.h"
#include "drivers/idtech_nga/augusta_driver.h"
#include "drivers/idtech_nga/augusta_messages.h"
#include "drivers/idtech_nga/msr.h"
#include "drivers/idtech_nga/payment.h"
#include "drivers/idtech_nga/replies.h"
#include "kbase/hash_dict.h"
#include "kbase/store.h"
#include "kdevices/kd_log.h"

namespace kd::idtech {
namespace {

// The poll timer is started with this when a poll goes out, and the request states hold back until
// it has run out, so two polls are at least 500 ms apart.
constexpr int64_t kPollMs = 500;
constexpr int64_t kMiniSmartCardWaitMs = 150000;
constexpr int64_t kRemovalWaitMs = 150000;
constexpr int64_t kReplyMs = 5000;
constexpr int64_t kCancelPauseMs = 4000;
constexpr uint32_t kSwipeFailures = 3;

// A model without a row counts as not chip-only, so the start flow skips the insert polling for
// it.
bool chip_only(KD_dev_t* dev) {
  const AugustaModelRow* r = augusta_model_row(augusta(dev)->model);
  return r != nullptr && r->chip_only;
}

// The card wait on the op timer; 0 runs none.
void start_card_timer(KD_dev_t* dev) {
  // card_timeout_ms turns a missing or negative setting into 150000, so 0 here means that 0 was
  // stored. The stop matters then, because a timer left from an earlier step could still limit the
  // wait.
  const int64_t ms = card_timeout_ms(dev);
  if (ms > 0) {
    K_event_timer_start(dev->op_timer, ms);
  } else {
    K_event_timer_stop(dev->op_timer);
  }
}

// The ACK of a transaction request: resending stops, the reader's later replies come without
// resends and under `ms` (0: none).
K_state_machine_status_t initial_response(KD_dev_t* dev, uint64_t* next, const char* op, uint64_t own, int64_t ms) {
  const K_state_machine_status_t s = augusta_receive_empty(dev, next, op, own);
  // `*next` equal to `own` means that the reply is not finished and the state is to run again, so
  // resending and the op timer stay as they are.
  if (s != K_STATE_MACHINE_NEXT || *next == own) return s;
  KD_messaging_idtech_set_max_resends(messenger(dev), 0);
  // augusta_receive_empty stopped the op timer together with the resends, so the wait for the
  // later replies has to be started afresh. Start passes 0 and gets the card timeout; continue and
  // complete pass 5000 ms.
  if (ms > 0) {
    K_event_timer_start(dev->op_timer, ms);
  } else {
    start_card_timer(dev);
  }
  return s;
}

// Stops the op timer before it reports the error, so that the timer cannot expire later against a
// step that has already ended.
K_state_machine_status_t fail(KD_dev_t* dev) {
  K_event_timer_stop(dev->op_timer);
  return K_STATE_MACHINE_ERROR;
}

// Shared by the start's wait for insertion and by both request states of the removal. While the
// poll timer runs it returns WAIT without sending, so the state can be entered repeatedly without
// sending extra requests.
K_state_machine_status_t status_request(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  if (poll_timer_running(dev)) return K_STATE_MACHINE_WAIT;
  augusta_send_poll(dev, augusta_cmd::kCardStatus, kPollMs);
  return K_STATE_MACHINE_NEXT;
}

// ---- mag swipe ----

K_state_machine_status_t state_request_enable_msr_buffer(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // Cleared before the first send: a value left over from an earlier swipe would make the cleanup
  // send a disarm although this flow has not armed the reader yet.
  augusta(dev)->swipe_armed = false;
  augusta_send(dev, augusta_cmd::kMsrBufferEnable);
  return K_STATE_MACHINE_NEXT;
}

K_state_machine_status_t state_receive_enable_msr_buffer(void* arg, uint64_t* next) {
  return augusta_receive_empty(dev_of(arg), next, "enable msr buffer", 2);
}

K_state_machine_status_t state_request_arm_swipe(void* arg, uint64_t*) {
  augusta_send(dev_of(arg), augusta_cmd::kArmSwipe);
  return K_STATE_MACHINE_NEXT;
}

K_state_machine_status_t state_receive_arm_swipe(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  const K_state_machine_status_t s = augusta_receive_empty(dev, next, "arm swipe", 4);
  // The flag follows the reader's acknowledgement, not the request. While `*next` is 4 the state
  // is to run again and nothing has been confirmed.
  if (s == K_STATE_MACHINE_NEXT && *next != 4) augusta(dev)->swipe_armed = true;
  return s;
}

K_state_machine_status_t state_start_polling(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // poll_count is shared with the card status polls, so it starts from 0 before this loop counts
  // its own failures. The card timer is started here because the arm reply stopped the op timer.
  augusta(dev)->poll_count = 0;
  start_card_timer(dev);
  return K_STATE_MACHINE_NEXT;
}

K_state_machine_status_t state_request_msr_data(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  if (poll_timer_running(dev)) return K_STATE_MACHINE_WAIT;
  // augusta_send_poll leaves the op timer alone, so the card wait begun in state 5 runs on across
  // the polls.
  augusta_send_poll(dev, augusta_cmd::kTakeSwipe, kPollMs);
  return K_STATE_MACHINE_NEXT;
}

K_state_machine_status_t state_receive_msr_data(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  AugustaData* d = augusta(dev);
  K_parser_t* p = KD_idtech_read_message(dev);
  // NEXT polls again from state 6, WAIT stays for more input, kSwipeCardData leaves the card data
  // to be read from the parser, and other results end the flow. The count lives in AugustaData
  // because it has to last from one poll to the next.
  const int s = KD_nga_handle_acknak_byte_swipe(p, dev, "get msr data", d->poll_timer,
                                                &d->poll_count, kSwipeFailures);
  K_state_machine_status_t out = K_STATE_MACHINE_ERROR;
  if (s == K_STATE_MACHINE_NEXT) {
    *next = 6;
    out = K_STATE_MACHINE_NEXT;
  } else if (s == K_STATE_MACHINE_WAIT) {
    out = K_STATE_MACHINE_WAIT;
  } else if (s == kSwipeCardData) {
    // Card data ends the wait, so the timer is stopped and the flag cleared before the data is
    // parsed. Even if KD_idtech_read_msr then fails, the cleanup sends no disarm.
    K_event_timer_stop(dev->op_timer);
    d->swipe_armed = false;
    const char* why = nullptr;
    KD_idtech_swipe_status_t st{};
    const KD_result_t r = KD_idtech_read_msr(dev, p, &why, &st);
    if (r != KD_RESULT_SUCCESS) {
      KD_idtech_log_error(dev, r, "get msr data failed: %s", why != nullptr ? why : "");
    } else {
      K_store_set_str(dev->state, kMsrScheme, KD_idtech_e2e_to_string(st.encryption));
      set_bool(dev, kMsrFlag, st.chip_card_swiped != 0);
      out = K_STATE_MACHINE_DONE;
    }
  } else {
    // A reader that failed the poll is left armed and the cleanup disarms it; one that stopped
    // answering (a device error) is not asked again.
    if (dev->result_code == KD_RESULT_DEVICE_ERROR) d->swipe_armed = false;
    K_event_timer_stop(dev->op_timer);
  }
  K_parser_destroy(p);
  return out;
}

K_state_machine_status_t swipe_cleanup_disarm(void* arg, int, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  AugustaData* d = augusta(dev);
  // Ending without a send when the flag is down lets this cleanup be attached from state 1, before
  // the reader is armed. The flag is dropped before the send, so a second run does not disarm
  // again.
  if (!d->swipe_armed) return K_STATE_MACHINE_DONE;
  d->swipe_armed = false;
  augusta_send(dev, augusta_cmd::kDisarmSwipe);
  return K_STATE_MACHINE_NEXT;
}

K_state_machine_status_t swipe_cleanup_ack(void* arg, int, uint64_t* next) {
  return augusta_receive_empty(dev_of(arg), next, "disarm swipe", 9);
}

// Ids 8 and 9 follow the swipe's own states 1 to 7. swipe_cleanup_ack passes 9 as its own state,
// so the two places must be renumbered together.
K_state_machine_cleanup_t* swipe_cleanup() {
  K_state_machine_cleanup_t* c = K_state_machine_cleanup_create(0, "mag swipe cleanup", 0);
  K_state_machine_cleanup_insert_state(c, 8, 0, "Request disarm from swipe", swipe_cleanup_disarm,
                                       nullptr, 0);
  K_state_machine_cleanup_insert_state(c, 9, 0, "Receive disarm from swipe ack", swipe_cleanup_ack,
                                       nullptr, 0);
  return c;
}

// ---- the cleanup of a failed or cancelled transaction step ----

bool removal_pre(void* arg, K_state_machine_status_t*, uint64_t*) {
  // Reported before the removal flow sends its first request. That flow reports the same status
  // itself only in remove_start, after its initial check has not shown the card to be out.
  KD_emvstatus_update(dev_of(arg), KD_EMVSTATUS_WAITING_FOR_CARD_REMOVAL);
  return true;
}

// Cancels first, then waits for the card to be taken out. A and B must be ids that the flow does
// not use: start has states 1 to 7 and passes 8 and 9, continue has 3 states and passes 4 and 5,
// complete has 4 and passes 5 and 6. The cancel ends at once when kEmvInProgress is unset, and the
// removal ends when its first status shows no card.
template <uint64_t A, uint64_t B>
K_state_machine_cleanup_t* emv_cleanup() {
  K_state_machine_cleanup_t* c = K_state_machine_cleanup_create(0, "cleanup", 0);
  K_state_machine_t* cancel = KD_augusta_flow_emv_cancel();
  K_state_machine_t* remove = KD_augusta_flow_emv_remove_card();
  K_state_machine_cleanup_insert_sub_state_machine(c, A, 0, "Cleanup cancel EMV transaction",
                                                   cancel, nullptr, nullptr, nullptr, 0);
  K_state_machine_cleanup_insert_sub_state_machine(c, B, 0, "Cleanup remove inserted card", remove,
                                                   removal_pre, nullptr, nullptr, 0);
  K_state_machine_destroy(cancel);
  K_state_machine_destroy(remove);
  return c;
}

// ---- start ----

K_state_machine_status_t start_state_start(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  // A chip-only model waits for an inserted card before the transaction is requested; the others
  // jump straight to the request in state 5.
  if (!chip_only(dev)) {
    *next = 5;
    return K_STATE_MACHINE_NEXT;
  }
  augusta(dev)->poll_count = 0;
  // Limits the whole wait for insertion. The polls do not restart it, and
  // receive_status_check_helper stops it once the card is seated or polling has failed.
  K_event_timer_start(dev->op_timer, kMiniSmartCardWaitMs);
  return K_STATE_MACHINE_NEXT;
}

K_state_machine_status_t start_request_status(void* arg, uint64_t* next) {
  if (!chip_only(dev_of(arg))) {
    *next = 5;
    return K_STATE_MACHINE_NEXT;
  }
  return status_request(arg, next);
}

K_state_machine_status_t start_receive_status(void* arg, uint64_t* next) {
  bool keep = false;
  const K_state_machine_status_t s = receive_status_check_helper(dev_of(arg), next, &keep, true, 4);
  // A `*next` of 4, set by the helper for an unfinished reply, must not be overwritten. With 0 and
  // `keep` set the flow polls again from state 3; with `keep` clear it moves on to state 5.
  if (s == K_STATE_MACHINE_NEXT && keep && *next == 0) *next = 3;
  return s;
}

K_state_machine_status_t start_request(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  std::string hex;
  // A request that cannot be built ends the flow before anything is sent and before kEmvInProgress
  // is set.
  if (!augusta_start_request(dev, &hex)) return fail(dev);
  augusta_send(dev, hex);
  // Set as soon as the request is out, ahead of the ACK. If the ACK fails or times out, the
  // cleanup's cancel still finds the flag and can close a transaction that the reader may have
  // opened.
  set_bool(dev, kEmvInProgress, true);
  return K_STATE_MACHINE_NEXT;
}

K_state_machine_status_t start_initial_response(void* arg, uint64_t* next) {
  return initial_response(dev_of(arg), next, "emv start - initial response", 6, 0);
}

K_state_machine_status_t start_handle_response(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  K_parser_t* p = KD_idtech_read_message(dev);
  if (p == nullptr) return K_STATE_MACHINE_WAIT;
  const KD_interface_t interfaces = static_cast<KD_interface_t>(get_uint(dev, kInterfaces));
  std::vector<KD_idtech_msgtag_t> tags;
  const int out = KD_augusta_check_for_output_message(p, dev, "emv start response", &tags, nullptr);
  K_state_machine_status_t s = K_STATE_MACHINE_ERROR;
  if (out == kOutMenu || out == kOutPromptKey || out == kOutLanguageMenu) {
    KD_idtech_log_error(dev, KD_RESULT_FUNCNOTSUPPORTED, "USER INTERACTION NOT YET SUPPORTED");
  } else if (out == kOutFailed) {
    // reported
  } else if (out == kOutDisplay || out == kOutClearScreen) {
    // Two kinds of output message count as failures. The insert-again tag counts wherever it
    // stands among the tags. The use-chip-reader tag counts only as the last one and only if the
    // swipe interface was requested, and is then reported as a swiped chip card.
    if (std::find(tags.begin(), tags.end(), kTagInsertAgain) != tags.end()) {
      KD_emvstatus_update(dev, KD_EMVSTATUS_BAD_INSERT);
      KD_idtech_log_error(dev, KD_RESULT_FAILURE_ICC, "Bad insert (generic)");
    } else if (!tags.empty() && tags.back() == kTagUseChipReader &&
               (interfaces & KD_INTERFACE_MSR) != 0) {
      KD_emvstatus_update(dev, KD_EMVSTATUS_BAD_SWIPE);
      KD_idtech_log_error(dev, KD_RESULT_CHIPCARDSWIPED,
                          "Can't accept EMV swipe, not enough insert attempts yet to allow fallback mode");
    } else {
      // Another display message gives the full card timeout again, so the limit applies to the
      // silence between messages and not to the whole transaction. With a timeout of 0 no timer is
      // started.
      if (card_timeout_ms(dev) > 0) K_event_timer_start(dev->op_timer, card_timeout_ms(dev));
      // The next message may already be buffered.
      *next = 7;
      K_parser_destroy(p);
      return K_STATE_MACHINE_NEXT;
    }
  } else {
    const K_state_machine_status_t a = KD_nga_handle_acknak_byte(p, dev, "emv start response", messenger(dev));
    // An unfinished reply takes the same way back through state 7, without touching the op timer.
    if (a == K_STATE_MACHINE_WAIT) {
      K_parser_destroy(p);
      *next = 7;
      return K_STATE_MACHINE_NEXT;
    } else if (a == K_STATE_MACHINE_NEXT) {
      switch (KD_idtech_process_start_payment_result(dev, p, kMsrScheme, kMsrFlag, kIccData,
                                                     interfaces)) {
        case kStartSwiped:
          // A swipe leaves no chip transaction to continue or cancel, so the flag goes. After a
          // chip read it stays set, because cancel_request sends nothing without it.
          remove_key(dev, kEmvInProgress);
          s = K_STATE_MACHINE_DONE;
          break;
        case kStartChip:
          s = K_STATE_MACHINE_DONE;
          break;
        default:
          break;
      }
    }
  }
  K_parser_destroy(p);
  if (s != K_STATE_MACHINE_WAIT) K_event_timer_stop(dev->op_timer);
  return s;
}

// ---- continue and complete ----

K_state_machine_status_t continue_request(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  augusta_send(dev, augusta_continue_request(dev));
  return K_STATE_MACHINE_NEXT;
}

K_state_machine_status_t continue_initial_response(void* arg, uint64_t* next) {
  return initial_response(dev_of(arg), next, "emv continue - initial response", 2, kReplyMs);
}

// The final reply of continue or complete, after any output messages.
template <bool Complete>
K_state_machine_status_t final_response(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  K_parser_t* p = KD_idtech_read_message(dev);
  if (p == nullptr) return K_STATE_MACHINE_WAIT;
  const char* op = Complete ? "emv complete response" : "emv continue response";
  K_state_machine_status_t s = K_STATE_MACHINE_ERROR;
  // Output messages are not acted on here; they restart the 5000 ms limit and the state runs
  // again. After an ACK at 0 ms, messages at 4000, 8000 and 12000 ms move the limit to 9000, 13000
  // and 17000 ms.
  if (KD_augusta_check_for_output_message(p, dev, op, nullptr, nullptr) != kOutNone) {
    K_event_timer_start(dev->op_timer, kReplyMs);
    K_parser_destroy(p);
    *next = 3;
    return K_STATE_MACHINE_NEXT;
  } else {
    const K_state_machine_status_t a = KD_nga_handle_acknak_byte(p, dev, op, messenger(dev));
    if (a == K_STATE_MACHINE_WAIT) {
      K_parser_destroy(p);
      *next = 3;
      return K_STATE_MACHINE_NEXT;
    } else if (a == K_STATE_MACHINE_NEXT) {
      const bool ok = Complete ? KD_idtech_process_complete_payment_result(dev, p, kEmvInProgress)
                               : KD_idtech_process_continue_payment_result(dev, p, kIccData,
                                                                           kEmvInProgress);
      // Complete goes on to state 4, which turns the LED off. Continue has no state after this
      // one, so it ends with DONE.
      s = ok ? (Complete ? K_STATE_MACHINE_NEXT : K_STATE_MACHINE_DONE) : K_STATE_MACHINE_ERROR;
    }
  }
  K_parser_destroy(p);
  if (s != K_STATE_MACHINE_WAIT) K_event_timer_stop(dev->op_timer);
  return s;
}

K_state_machine_status_t complete_request(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  augusta_send(dev, augusta_complete_request(dev));
  return K_STATE_MACHINE_NEXT;
}

K_state_machine_status_t complete_initial_response(void* arg, uint64_t* next) {
  return initial_response(dev_of(arg), next, "emv complete - initial response", 2, kReplyMs);
}

// ---- cancel ----

K_state_machine_status_t cancel_request(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // Ending without a send lets the transaction cleanups run this flow even when no transaction is
  // open.
  if (!get_bool(dev, kEmvInProgress)) return K_STATE_MACHINE_DONE;
  augusta_send(dev, augusta_cmd::kCancelEmv, 3, 2500, 6400);
  return K_STATE_MACHINE_NEXT;
}

K_state_machine_status_t cancel_ack(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  const K_state_machine_status_t s = augusta_receive_empty(dev, next, "emv cancel response", 2);
  if (s == K_STATE_MACHINE_NEXT && *next != 2) {
    // The pause uses the poll timer because the LED requests take the op timer over. The flag is
    // removed only after the acknowledgement; when the cancel fails it stays set, so a later
    // cancel still sends its request.
    start_poll_timer(dev, kCancelPauseMs);
    remove_key(dev, kEmvInProgress);
  }
  return s;
}

K_state_machine_status_t cancel_wait(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // Without a poll timer poll_timer_running is false and the flow ends at once. During the pause,
  // each run of this state reports PLEASE_WAIT again.
  if (!poll_timer_running(dev)) return K_STATE_MACHINE_DONE;
  KD_emvstatus_update(dev, KD_EMVSTATUS_PLEASE_WAIT);
  return K_STATE_MACHINE_WAIT;
}

// ---- remove card ----

K_state_machine_status_t remove_init_status(void* arg, uint64_t* next) {
  bool keep = false;
  const K_state_machine_status_t s = receive_status_check_helper(dev_of(arg), next, &keep, false, 2);
  // A card that is already out ends the flow here, before the removal prompt and the LED blink. A
  // tolerated poll failure sets `keep` instead, so the flow goes on to the polling loop as if a
  // card were still in.
  if (s == K_STATE_MACHINE_NEXT && *next == 0 && !keep) return K_STATE_MACHINE_DONE;
  return s;
}

K_state_machine_status_t remove_start(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  augusta(dev)->poll_count = 0;
  // Taken from the loop clock before the blink starts, so the time spent on the LED counts against
  // the wait.
  augusta(dev)->removal_deadline_ms = K_event_loop_now_ms(kd::device_loop(dev)) + kRemovalWaitMs;
  K_event_timer_start(dev->op_timer, kRemovalWaitMs);
  KD_emvstatus_update(dev, KD_EMVSTATUS_WAITING_FOR_CARD_REMOVAL);
  return K_STATE_MACHINE_NEXT;
}

// A poll of the removal wait. The LED requests take the op timer over, so the wait's limit is
// kept as a loop time and put back on the op timer; inside a cleanup, where the op timer's
// expiry cannot end the flow, the poll ends it, leaving the failure that ran the cleanup.
K_state_machine_status_t remove_request_status(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  if (!K_event_timer_get_status(dev->op_timer)) {
    // With the wait begun at loop time 10000 the deadline is 160000. If the op timer is found
    // stopped at 12000, `left` is 148000 and the timer is started for that long; from 160000 on
    // the flow ends with an error.
    const int64_t left = augusta(dev)->removal_deadline_ms - K_event_loop_now_ms(kd::device_loop(dev));
    if (left <= 0) {
      if (dev->result_code == KD_RESULT_SUCCESS || dev->result_code == KD_RESULT_NONE) {
        KD_idtech_log_error(dev, KD_RESULT_TIMEOUT, "timeout");
      }
      return K_STATE_MACHINE_ERROR;
    }
    K_event_timer_start(dev->op_timer, left);
  }
  return status_request(arg, next);
}

K_state_machine_status_t remove_status(void* arg, uint64_t* next) {
  bool keep = false;
  const K_state_machine_status_t s = receive_status_check_helper(dev_of(arg), next, &keep, false, 6);
  // Goes back to state 5 while the card is in or a failure is tolerated. Once the card is out
  // `*next` stays 0 and the flow moves on to state 7, the LED off.
  if (s == K_STATE_MACHINE_NEXT && keep && *next == 0) *next = 5;
  return s;
}

bool icc_led_off_pre_cb(void* arg, K_state_machine_status_t* status, uint64_t* next) {
  // The model is checked first, so the 500 ms delay is stored only when the LED flow is going to
  // run.
  if (!KD_augusta_run_augusta_pre(arg, status, next)) return false;
  set_uint(dev_of(arg), kLedOffDelayMs, 500);
  return true;
}

// These wrappers give the state tables functions without arguments, since the LED off flow itself
// takes a bool.
K_state_machine_t* led_on() { return KD_augusta_flow_icc_led_on(); }
K_state_machine_t* led_off_pause() { return KD_augusta_flow_icc_led_off(true); }
K_state_machine_t* led_off() { return KD_augusta_flow_icc_led_off(false); }
K_state_machine_t* led_blink() { return KD_augusta_flow_icc_led_blink(); }

// Attached at the blink, state 4, so that a wait that fails afterwards does not leave the LED
// blinking. Id 8 follows the flow's own states 1 to 7.
K_state_machine_cleanup_t* remove_card_cleanup() {
  K_state_machine_cleanup_t* c = K_state_machine_cleanup_create(0, "remove card cleanup", 0);
  K_state_machine_t* off = led_off_pause();
  K_state_machine_cleanup_insert_sub_state_machine(c, 8, 0, "remove card cleanup", off,
                                                   icc_led_off_pre_cb, nullptr, nullptr, 0);
  K_state_machine_destroy(off);
  return c;
}

bool continue_pre(void* arg, K_state_machine_status_t*, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const char* v = dev->result != nullptr ? K_hash_dict_get(dev->result, "needcontinue") : nullptr;
  const bool run = v != nullptr && (std::string(v) == "yes" || std::string(v) == "true" ||
                                    std::string(v) == "1");
  // Removed whether or not the continue step runs, so this internal marker does not stay in the
  // result. A null result, a missing entry or a value such as "no" skips the step.
  if (dev->result != nullptr) K_hash_dict_remove(dev->result, "needcontinue");
  return run;
}

K_state_machine_t* start_sub() { return KD_augusta_flow_emv_start(); }
K_state_machine_t* continue_sub() { return KD_augusta_flow_emv_continue(); }

}  // namespace

// States 6 and 7 form the polling loop, which card data, an error or the op timer ends. The state
// functions carry the numbers 2, 4 and 6 themselves, so the ids in this table cannot be changed
// alone.
K_state_machine_t* KD_augusta_flow_swipe() noexcept {
  return augusta_build("mag swipe",
                       {{1, "Request msr buffer enable", state_request_enable_msr_buffer, nullptr,
                         nullptr, swipe_cleanup},
                        {2, "Receive msr buffer enable ack", state_receive_enable_msr_buffer},
                        {3, "Request arm for swipe", state_request_arm_swipe},
                        {4, "Receive arm for swipe ack", state_receive_arm_swipe},
                        {5, "Start polling for msr data", state_start_polling},
                        {6, "Request msr data", state_request_msr_data},
                        {7, "Receive msr data", state_receive_msr_data}});
}

// continue_pre runs between the two steps and decides from what the start left in the result
// whether the second one is needed.
K_state_machine_t* KD_augusta_flow_emv_begin() noexcept {
  return augusta_build("Begin emv transaction",
                       {{1, "Starting payment", nullptr, start_sub},
                        {2, "Continuing payment", nullptr, continue_sub, continue_pre}});
}

// On a chip-only model states 3 and 4 repeat until a card is seated. The cleanup is attached at
// state 5 because no transaction has been requested before it.
K_state_machine_t* KD_augusta_flow_emv_start() noexcept {
  return augusta_build(
      "start emv transaction",
      {{1, "Turning on ICC bezel LED", nullptr, led_on, KD_augusta_run_augusta_pre},
       {2, "Start EMV transaction", start_state_start},
       {3, "Request card insert status", start_request_status},
       {4, "Receive card insert status", start_receive_status},
       {5, "Request start transaction", start_request, nullptr, nullptr, emv_cleanup<8, 9>},
       {6, "Receive start transaction ack", start_initial_response},
       {7, "Handle start transaction responses", start_handle_response}});
}

// final_response writes 3 into `*next` for this flow and for complete, so the response handler has
// to be state 3 in both.
K_state_machine_t* KD_augusta_flow_emv_continue() noexcept {
  return augusta_build(
      "continue emv transaction",
      {{1, "Request continue transaction", continue_request},
       {2, "Receive continue transaction ack", continue_initial_response, nullptr, nullptr,
        emv_cleanup<4, 5>},
       {3, "Handle continue transaction responses", final_response<false>}});
}

// The LED state has to follow state 3, since final_response<true> returns NEXT on success and
// leaves it to a later state to end the flow.
K_state_machine_t* KD_augusta_flow_emv_complete() noexcept {
  return augusta_build(
      "complete emv transaction",
      {{1, "Request complete transaction", complete_request},
       {2, "Receive complete transaction ack", complete_initial_response, nullptr, nullptr,
        emv_cleanup<5, 6>},
       {3, "Handle complete transaction responses", final_response<true>},
       {4, "Turn off ICC bezel LED", nullptr, led_off_pause, KD_augusta_run_augusta_pre}});
}

// State 3 ends the flow with DONE, so the LED state must come before it; that is why row 4 stands
// ahead of row 3. The 4000 ms pause keeps running while the LED is switched off.
K_state_machine_t* KD_augusta_flow_emv_cancel() noexcept {
  return augusta_build("cancel emv transaction",
                       {{1, "Requesting EMV cancel", cancel_request},
                        {2, "Receiving EMV cancel acknowledgement", cancel_ack},
                        {4, "Turning off ICC bezel LED", nullptr, led_off, KD_augusta_run_augusta_pre},
                        {3, "Waiting for cancel to process", cancel_wait}});
}

// States 5 and 6 repeat until the card is out. The LED is then turned off by state 7, or by the
// cleanup when the wait fails.
K_state_machine_t* KD_augusta_flow_emv_remove_card() noexcept {
  return augusta_build(
      "remove card",
      {{1, "Initial request card insert status", status_request},
       {2, "Initial receive card insert status", remove_init_status},
       {3, "Start polling for card insert status", remove_start},
       {4, "ICC bezel LED: BLINK", nullptr, led_blink, KD_augusta_run_augusta_pre, remove_card_cleanup},
       {5, "Request card insert status", remove_request_status},
       {6, "Receive card insert status", remove_status},
       {7, "Turning off ICC bezel LED", nullptr, led_off_pause, icc_led_off_pre_cb}});
}

}  // namespace kd::idtech
