// What the Spectrum Pro's flows share: the record's timers, requests, the receive pattern, the
// PIN pad's key messages and the display lines of the card prompts.

#include <cinttypes>
#include <cstring>
#include <string>

#include "core/dev/framework.h"
#include "core/ops/op.h"
#include "drivers/idtech_nga/frames.h"
#include "drivers/idtech_nga/replies.h"
#include "drivers/idtech_nga/spectrum_driver.h"
#include "drivers/idtech_nga/spectrum_messages.h"
#include "kbase/money.h"
#include "kbase/store.h"
#include "kbase/text.h"
#include "kdevices/kd_log.h"
#include "kdevices/kd_msg.h"

namespace kd::idtech::sp {
namespace {

// A flow timer fired: the machine runs once. A timer left running by a flow that has ended
// finds no machine and does nothing: completing a step here would end whatever operation is on
// the callback stack.
void on_flow_timer(K_event_timer_t* t, int type, KD_dev_t* dev) {
  // The stop comes before the checks, so the timer is left stopped on the early return too.
  K_event_timer_stop(t);
  if (type != K_EVENT_OTHER || dev->sm == nullptr) return;
  kd::run_sm(dev);
}

// The timer is looked up in the driver data when the callback runs, not captured when it was
// added. If the device has no Spectrum Pro data by then, the event is dropped.
void poll_timer_cb(K_event_loop_t*, int type, K_io_t*, void* arg) {
  auto* dev = dev_of(arg);
  if (SpectrumData* d = sdata(dev)) on_flow_timer(d->poll_timer, type, dev);
}
void overall_timer_cb(K_event_loop_t*, int type, K_io_t*, void* arg) {
  auto* dev = dev_of(arg);
  if (SpectrumData* d = sdata(dev)) on_flow_timer(d->overall_timer, type, dev);
}
void force_delay_timer_cb(K_event_loop_t*, int type, K_io_t*, void* arg) {
  auto* dev = dev_of(arg);
  if (SpectrumData* d = sdata(dev)) on_flow_timer(d->delay_timer, type, dev);
}

// Each timer is set to fire once, so a flow that wants another tick must start it again. A null
// result is handed on to the caller; the start, stop and remove helpers below accept it.
K_event_timer_t* add_timer(K_event_loop_t* el, K_event_cb cb, KD_dev_t* dev) {
  K_event_timer_t* t = K_event_timer_add(el, cb, dev);
  if (t != nullptr) K_event_timer_set_firecount(t, 1);
  return t;
}

}  // namespace

// The type check is what makes the cast valid, since drv is an untyped pointer. The result is also
// null when drv itself is null, so callers test the result and not the device.
SpectrumData* sdata(KD_dev_t* dev) noexcept {
  if (dev == nullptr || dev->dev_type != KD_DEV_TYPE_IDTECH_SPECTRUM_PRO) return nullptr;
  return static_cast<SpectrumData*>(dev->drv);
}

bool pinpad_present(KD_dev_t* dev) noexcept {
  SpectrumData* d = sdata(dev);
  return d != nullptr && d->pinpad_present;
}

// A pad that is present but not paired gives false here, while pinpad_present gives true for it.
bool supports_enc_pin(KD_dev_t* dev) noexcept {
  SpectrumData* d = sdata(dev);
  return d != nullptr && d->pinpad_present && d->pinpad_paired;
}

// The timers stay registered and can be started again; remove_timers is the one that gives them
// up. The argument must not be null.
void stop_timers(SpectrumData* d) noexcept {
  for (K_event_timer_t* t : {d->poll_timer, d->overall_timer, d->delay_timer}) {
    if (t != nullptr) K_event_timer_stop(t);
  }
}

// Looping over the addresses of the fields lets each one be set to null after removal. A second
// call then finds nothing to remove, and a later start or stop does nothing.
void remove_timers(SpectrumData* d) noexcept {
  for (K_event_timer_t** t : {&d->poll_timer, &d->overall_timer, &d->delay_timer}) {
    if (*t != nullptr) K_event_timer_remove(*t);
    *t = nullptr;
  }
}

// The old timers are removed before the new ones are added, so a move to another event loop leaves
// none behind on the old one. With a null loop the existing timers are kept. The new timers are
// added but not started.
void reinit_timers(KD_dev_t* dev, K_event_loop_t* el) noexcept {
  SpectrumData* d = sdata(dev);
  if (d == nullptr || el == nullptr) return;
  remove_timers(d);
  d->el = el;
  d->poll_timer = add_timer(el, poll_timer_cb, dev);
  d->overall_timer = add_timer(el, overall_timer_cb, dev);
  d->delay_timer = add_timer(el, force_delay_timer_cb, dev);
}

void start_timer(K_event_timer_t* t, int64_t ms) noexcept {
  if (t != nullptr) K_event_timer_start(t, ms);
}

bool timer_running(K_event_timer_t* t) noexcept {
  return t != nullptr && K_event_timer_get_status(t);
}

// The deadline is stored beside the timer because overall_left_ms works from it. For example, a
// start at loop time 10000 with 30000 ms stores 40000, and a question at 15000 gets 25000.
// Starting the timer directly would leave an old deadline in place.
void start_overall(KD_dev_t* dev, int64_t ms) noexcept {
  SpectrumData* d = sdata(dev);
  if (d == nullptr) return;
  start_timer(d->overall_timer, ms);
  d->overall_deadline_ms = d->el != nullptr ? K_event_loop_now_ms(d->el) + ms : ms;
}

// Zero stands for a passed deadline, a timer that is not running and a missing loop alike, so a
// caller cannot tell these apart.
int64_t overall_left_ms(KD_dev_t* dev) noexcept {
  SpectrumData* d = sdata(dev);
  if (d == nullptr || !timer_running(d->overall_timer) || d->el == nullptr) return 0;
  const int64_t left = d->overall_deadline_ms - K_event_loop_now_ms(d->el);
  return left > 0 ? left : 0;
}

void start_op_timer(KD_dev_t* dev, int64_t ms) noexcept {
  if (dev->op_timer != nullptr) K_event_timer_start(dev->op_timer, ms);
}

void stop_op_timer(KD_dev_t* dev) noexcept {
  if (dev->op_timer != nullptr) K_event_timer_stop(dev->op_timer);
}

// The frame is only looked at: it is not consumed, and the caller still owns it. A final button,
// which includes the timeout, ends key listening, so the flag goes; a header or unrecognized
// message leaves it set.
int note_key(KD_dev_t* dev, K_parser_t* frame) noexcept {
  const int b = button_from_peek(frame);
  if (button_is_final(b)) kd::remove(dev, kFkeyListening);
  return b;
}

// Empties the queue completely. Frames that are not key messages are destroyed too, without a log
// line, so this must not run while a reply that someone needs may be queued.
void consume_key_messages(KD_dev_t* dev) noexcept {
  while (K_parser_t* f = KD_idtech_read_message(dev)) {
    const int b = note_key(dev, f);
    K_parser_destroy(f);
    if (b == kTimeout) {
      KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Button press timeout received, restarting fkey listening.");
    } else if (button_is_final(b)) {
      KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Ignoring button press (\"%s\")", button_to_string(b));
    }
  }
}

// Queued messages are drained first, otherwise take_reply could read an old key press as the
// answer to this command. The resend limit and interval are set before the send so that they apply
// to it. A zero interval keeps the messenger's current one, and a zero step time leaves the
// operation timer alone.
void send_standard(KD_dev_t* dev, const char* command_hex, const char* data_hex, uint32_t resends,
                   uint64_t interval_ms, int64_t step_ms) noexcept {
  consume_key_messages(dev);
  KD_messaging_idtech_t* m = messenger(dev);
  KD_messaging_idtech_set_max_resends(m, resends);
  if (interval_ms != 0) KD_messaging_idtech_set_resend_interval_ms(m, interval_ms);
  KD_messaging_idtech_send_message_hex(m, standard_request_hex(command_hex, data_hex).c_str());
  if (step_ms != 0) start_op_timer(dev, step_ms);
}

// Unlike send_standard, this neither drains the queue nor adds a length field: the hex must
// already be the whole request.
void send_raw(KD_dev_t* dev, const char* hex, uint32_t resends, uint64_t interval_ms,
              int64_t step_ms) noexcept {
  KD_messaging_idtech_t* m = messenger(dev);
  KD_messaging_idtech_set_max_resends(m, resends);
  if (interval_ms != 0) KD_messaging_idtech_set_resend_interval_ms(m, interval_ms);
  KD_messaging_idtech_send_message_hex(m, hex);
  if (step_ms != 0) start_op_timer(dev, step_ms);
}

// Returns WAIT when nothing is queued, NEXT when the step must run again, ERROR on a refused reply
// and kTaken when the reply is in *out. Only with kTaken does the caller own a frame, which it
// must destroy, and only then is *code written.
int take_reply(KD_dev_t* dev, const char* op, Accept accepted, uint64_t own_id, uint64_t* next,
               K_parser_t** out, uint16_t* code, Accept fatal) noexcept {
  *out = nullptr;
  K_parser_t* f = KD_idtech_read_message(dev);
  if (f == nullptr) return K_STATE_MACHINE_WAIT;
  uint16_t c = 0;
  KD_messaging_idtech_t* m = messenger(dev);
  const Status s = KD_nga_handle_acknak_byte_ext(f, dev, op, m, accepted.codes, accepted.count,
                                                 fatal.codes, fatal.count, &c);
  // This frame did not settle the request. Pointing next at the step's own id makes the machine
  // come back here for the following frame, with resending and the operation timer still running.
  if (s == K_STATE_MACHINE_WAIT) {
    K_parser_destroy(f);
    *next = own_id;
    return K_STATE_MACHINE_NEXT;
  }
  // Reached for accepted and refused replies alike: the request has been answered, so it must not
  // be sent again or time out.
  KD_messaging_idtech_stop_resending(m);
  stop_op_timer(dev);
  if (s != K_STATE_MACHINE_NEXT) {
    K_parser_destroy(f);
    return K_STATE_MACHINE_ERROR;
  }
  if (code != nullptr) *code = c;
  *out = f;
  return kTaken;
}

// Checks the header but accepts whatever follows it. Any result other than kTaken is passed
// straight to the state machine, with no frame left to destroy.
Status receive_ignore_body(KD_dev_t* dev, uint64_t* next, uint8_t header, uint16_t sub,
                           const char* op, Accept accepted, uint64_t own_id,
                           uint16_t* code) noexcept {
  K_parser_t* r = nullptr;
  uint16_t c = 0;
  const int s = take_reply(dev, op, accepted, own_id, next, &r, &c);
  if (s != kTaken) return static_cast<Status>(s);
  if (code != nullptr) *code = c;
  Status out = K_STATE_MACHINE_NEXT;
  // An accepted non-zero code skips the header check and passes as NEXT.
  if (c == 0 && !consume_header(r, header, sub)) {
    KD_idtech_log_error(dev, KD_RESULT_DEVICE_ERROR, "%s failed: unexpected/malformed message header", op);
    out = K_STATE_MACHINE_ERROR;
  }
  K_parser_destroy(r);
  return out;
}

// Two forms count as empty: nothing after the header, or a two-byte length of zero. A single stray
// byte or a non-zero length fails.
bool empty_body(KD_dev_t* dev, K_parser_t* r, uint8_t header, uint16_t sub,
                const char* op) noexcept {
  uint16_t len = 0;
  if (!consume_header(r, header, sub)) {
    KD_idtech_log_error(dev, KD_RESULT_DEVICE_ERROR, "%s failed: unexpected/malformed message header", op);
    return false;
  }
  if (K_parser_remaining(r) != 0 &&
      (K_parser_remaining(r) != 2 || !KD_nga_read_len(r, &len) || len != 0)) {
    KD_idtech_log_error(dev, KD_RESULT_DEVICE_ERROR, "%s failed: expected empty message body, but it wasn't empty", op);
    return false;
  }
  return true;
}

// Works like receive_ignore_body, but a reply with code 0 must also have an empty body.
Status receive_empty(KD_dev_t* dev, uint64_t* next, uint8_t header, uint16_t sub, const char* op,
                     Accept accepted, uint64_t own_id) noexcept {
  K_parser_t* r = nullptr;
  uint16_t c = 0;
  const int s = take_reply(dev, op, accepted, own_id, next, &r, &c);
  if (s != kTaken) return static_cast<Status>(s);
  const bool ok = c != 0 || empty_body(dev, r, header, sub, op);
  K_parser_destroy(r);
  return ok ? K_STATE_MACHINE_NEXT : K_STATE_MACHINE_ERROR;
}

void store_display_lines(KD_dev_t* dev, size_t first, const std::vector<std::string>& lines) noexcept {
  size_t line = first;
  for (const std::string& l : lines) {
    if (line > 4) break;
    kd::set_str(dev, kDisplayLine1 + line - 1, l.c_str());
    ++line;
  }
  for (; line <= 4; ++line) kd::remove(dev, kDisplayLine1 + line - 1);
}

// The text must split into at most four lines of 20 characters. On failure the stored display
// lines keep their earlier content.
bool prepare_message_lines(KD_dev_t* dev, int msg, const char* name) noexcept {
  const char* text = KD_msg_to_string_dev(dev, static_cast<KD_msg_t>(msg));
  const std::vector<std::string> lines =
      K_text_split_lines(text != nullptr ? text : "", 20, 4, false);
  if (lines.empty()) {
    KD_idtech_log_error(dev, KD_RESULT_INVALIDUSE, "%s (\"%s\") is empty or doesn't fit on screen",
                        name, text != nullptr ? text : "");
    return false;
  }
  store_display_lines(dev, 1, lines);
  return true;
}

// Returns how many lines the text took, so more text can be placed from the next line on. With
// neither a type nor an amount, the stored lines are cleared.
size_t display_trantype_amount(KD_dev_t* dev) noexcept {
  std::string text;
  if (K_store_exists(dev->state, kTrantype)) {
    const uint64_t t = kd::get_uint(dev, kTrantype);
    const char* name = KD_trantype_to_str(dev->current_lang, static_cast<KD_trantype_t>(t));
    text += name != nullptr ? name : "";
    text += ' ';
  }
  const uint64_t amount = kd::get_uint(dev, kAmount);
  if (amount != 0) {
    char money[K_MONEY_TEXT_MAX];
    // An amount that cannot be formatted or is longer than 14 characters is left out whole, so the
    // customer never sees a shortened figure.
    if (K_money_from_cents(static_cast<int64_t>(amount), money, sizeof(money)) != 0 &&
        std::strlen(money) <= 14) {
      text += '$';
      text += money;
    }
  }
  const std::vector<std::string> lines = K_text_split_lines(text, 20, 4, false);
  store_display_lines(dev, 1, lines);
  return lines.size();
}

// Neither precondition writes the status or next-step outputs; the answer is the return value
// alone.
bool pre_pinpad_only(void* arg, Status*, uint64_t*) noexcept { return pinpad_present(dev_of(arg)); }
bool pre_always(void*, Status*, uint64_t*) noexcept { return true; }

}  // namespace kd::idtech::sp
