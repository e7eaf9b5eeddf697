// The reset flows.

#include "drivers/ingenico_rba/flow_reset.h"

#include <string>

#include "core/ops/op.h"
#include "drivers/ingenico_rba/driver.h"
#include "drivers/ingenico_rba/message_io.h"
#include "drivers/ingenico_rba/messages.h"
#include "kbase/parser.h"
#include "kdevices/kd_messaging.h"

namespace kd::rba {
namespace {

using Status = K_state_machine_status_t;

constexpr int64_t kReplyMs = 5000;      // the reset's reply
constexpr int64_t kBusyMs = 90000;      // after each message that is not the reply
// The two limits above start the op timer; this one and those below are passed to KD_op_delay and
// measure silence on the line.
constexpr uint64_t kOutstandingMs = 2000;
constexpr uint64_t kStatusWaitMs = 5000;
constexpr uint64_t kAckedWaitMs = 500;
constexpr uint64_t kQuietMs = 200;

KD_dev_t* dev_of(void* arg) { return static_cast<KD_dev_t*>(arg); }

// Takes the next message and frees it; its id, -1 for none.
int take(KD_dev_t* dev, bool* acked = nullptr, std::string* body = nullptr) {
  int id = -1;
  // An ACK can be reported through acked even when there is no message to return. state_process
  // depends on that pairing, an id of -1 with acked true.
  K_parser_t* p = get_message(dev, &id, acked);
  if (p == nullptr) return -1;
  // The body is copied out before the parser is destroyed, because K_parser_current points at
  // bytes the parser holds.
  if (body != nullptr) {
    body->assign(reinterpret_cast<const char*>(K_parser_current(p)), K_parser_remaining(p));
  }
  K_parser_destroy(p);
  return id;
}

// ---- The request and reply of the plain, check and force resets ----

Status state_start(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  send(dev, kResetRequest);
  K_event_timer_start(dev->op_timer, kReplyMs);
  return K_STATE_MACHINE_NEXT;
}

// Runs again on each wake-up until a message with id 0 or 9 ends the flow. With no message it
// waits and leaves the timer alone, so the 5 s started by state_start keep running. Any other
// message replaces that limit with 90 s, counted from the latest such message.
Status state_end(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  std::string body;
  const int id = take(dev, nullptr, &body);
  if (id < 0) return K_STATE_MACHINE_WAIT;
  K_event_timer_stop(dev->op_timer);
  if (id == 0 || id == 9) return K_STATE_MACHINE_DONE;
  // Every other message, a 33. outside a contact EMV transaction too, bounds the wait anew.
  if (id != 33) log_unexpected(dev, id, body.size() + 3, false);
  K_event_timer_start(dev->op_timer, kBusyMs);
  return K_STATE_MACHINE_WAIT;
}

// Drains at most one outstanding message before the reset is requested, so that it is not taken
// for the reply. It goes on as soon as one message has been dropped, or after 2 s without one.
Status state_check(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  if (KD_messaging_has_read_messages(dev)) {
    take(dev);
    KD_op_delay_reset(dev);
    return K_STATE_MACHINE_NEXT;
  }
  // Bytes that made no whole message: the silence is counted afresh.
  if (dev->delay_interrupted) KD_op_delay_reset(dev);
  // KD_op_delay answers true while the time is still running, so reaching the lines below means
  // that 2 s passed in silence.
  if (KD_op_delay(dev, kOutstandingMs)) return K_STATE_MACHINE_WAIT;
  KD_op_delay_reset(dev);
  return K_STATE_MACHINE_NEXT;
}

// Unlike state_check this does not wait: whatever has already been received is dropped and the
// request follows at once.
Status state_force(void* arg, uint64_t*) {
  KD_messaging_clear_pending_messages(dev_of(arg));
  return K_STATE_MACHINE_NEXT;
}

// A reset machine: its own first state (none when `fn` is null), then the request and reply.
K_state_machine_t* request_reply(const char* descr, uint64_t id, const char* state_descr,
                                 K_state_machine_state_cb fn) {
  K_state_machine_t* m = K_state_machine_create(0, descr, 0);
  if (m == nullptr) return nullptr;
  // The optional state has id 1 or 2, below the fixed ids 3 and 4, so it runs ahead of the
  // request. Without it the machine starts at 3.
  if (fn != nullptr) K_state_machine_insert_state(m, id, 0, state_descr, fn, nullptr, 0);
  K_state_machine_insert_state(m, 3, 0, "Sending request", state_start, nullptr, 0);
  K_state_machine_insert_state(m, 4, 0, "Processing response", state_end, nullptr, 0);
  return m;
}

// ---- The open reset ----

Status state_ack(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // Input is cleared before the ACK is written, so that whatever arrives afterwards is kept for
  // the next state to read.
  KD_messaging_clear_pending_messages(dev);
  KD_messaging_fan_write_ack_nak(dev, true);
  return K_STATE_MACHINE_NEXT;
}

Status state_11(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  const KD_rba_data_t* d = data(dev);
  // Application versions below open_status_from are not asked for their status; the flow jumps to
  // state 5 and sends the reset request directly.
  if (d->version < d->profile->open_status_from) {
    *next = 5;
    return K_STATE_MACHINE_NEXT;
  }
  send(dev, kStatusRequest);
  return K_STATE_MACHINE_NEXT;
}

Status state_11_delay(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  if (KD_op_delay(dev, kStatusWaitMs)) return K_STATE_MACHINE_WAIT;
  // An interrupted delay means that bytes came in, so state 4 tries to read them. The delay is not
  // reset here; state 4 does that only once it has a whole message, so stray bytes do not earn a
  // fresh 5 s.
  if (dev->delay_interrupted) return K_STATE_MACHINE_NEXT;
  KD_op_delay_reset(dev);
  // No status came within 5 s. A late one is discarded and the reset request is sent anyway.
  KD_messaging_clear_pending_messages(dev);
  *next = 5;
  return K_STATE_MACHINE_NEXT;
}

Status state_11_state(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  std::string body;
  const int id = take(dev, nullptr, &body);
  if (id < 0) {
    *next = 3;
    return K_STATE_MACHINE_NEXT;
  }
  KD_op_delay_reset(dev);
  if (id != 11) {
    log_unexpected(dev, id, body.size() + 3, false);
    *next = 3;
    return K_STATE_MACHINE_NEXT;
  }
  // A terminal that already reports itself idle ends the flow here, without a reset request. With
  // any other status the flow goes on to state 5.
  if (status_is_idle(read_status(body))) return K_STATE_MACHINE_DONE;
  *next = 5;
  return K_STATE_MACHINE_NEXT;
}

Status state_00(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  set_bool(dev, kResetSent, true);
  send(dev, kResetRequest);
  // Resends keep the limit of the first request.
  if (!K_event_timer_get_status(dev->op_timer)) K_event_timer_start(dev->op_timer, kReplyMs);
  return K_STATE_MACHINE_NEXT;
}

Status state_delay(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const bool acked = get_bool(dev, kResetAcked);
  // State 6 waits 5 s for a first sign of life, but only 500 ms once state 7 has noted an ACK
  // without a reply.
  if (KD_op_delay(dev, acked ? kAckedWaitMs : kStatusWaitMs)) return K_STATE_MACHINE_WAIT;
  if (dev->delay_interrupted) return K_STATE_MACHINE_NEXT;
  KD_messaging_clear_pending_messages(dev);
  // Silence after an ACK counts as success: the terminal took the request, and no reply is
  // insisted on. Silence without an ACK is the timeout below.
  if (acked) {
    K_event_timer_stop(dev->op_timer);
    return K_STATE_MACHINE_DONE;
  }
  KD_dev_rba_set_result(dev, KD_RESULT_TIMEOUT, "Device response timeout");
  return K_STATE_MACHINE_ERROR;
}

Status state_process(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  // The flag describes just the latest read, so it is dropped first and set again only if this
  // read brings an ACK and no message.
  remove(dev, kResetAcked);
  bool acked = false;
  std::string body;
  const int id = take(dev, &acked, &body);
  if (id < 0) {
    if (acked) set_bool(dev, kResetAcked, true);
    *next = 6;
    return K_STATE_MACHINE_NEXT;
  }
  // Only id 0 ends the open reset. Id 9, which also ends the other resets, is treated as
  // unexpected here.
  if (id == 0) {
    K_event_timer_stop(dev->op_timer);
    return K_STATE_MACHINE_DONE;
  }
  log_unexpected(dev, id, body.size() + 3, false);
  // An unexpected message leads to state 8, which acknowledges it, and then to state 9, which
  // waits for quiet before the request is sent again.
  return K_STATE_MACHINE_NEXT;
}

Status state_wait(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  if (KD_op_delay(dev, kQuietMs)) return K_STATE_MACHINE_WAIT;
  *next = dev->delay_interrupted ? 8 : 5;
  return K_STATE_MACHINE_NEXT;
}

// ---- Cleanups ----

Status cleanup_start(void* arg, int reason, uint64_t*) {
  // The timer of the flow that ended is stopped whatever the reason. Only an error or a cancel
  // goes on to state 2 and the reset; otherwise DONE ends the cleanup before it.
  K_event_timer_stop(dev_of(arg)->op_timer);
  return reason == K_STATE_MACHINE_REASON_ERROR || reason == K_STATE_MACHINE_REASON_CANCEL
             ? K_STATE_MACHINE_NEXT
             : K_STATE_MACHINE_DONE;
}

K_state_machine_cleanup_t* cleanup(const char* descr, K_state_machine_t* (*flow)(), bool check) {
  K_state_machine_cleanup_t* c = K_state_machine_cleanup_create(0, descr, 0);
  if (c == nullptr) return nullptr;
  if (check) {
    K_state_machine_cleanup_insert_state(c, 1, 0, "Checking if reset operation is necessary",
                                         cleanup_start, nullptr, 0);
  }
  K_state_machine_t* sub = flow();
  K_state_machine_cleanup_insert_sub_state_machine(
      c, 2, 0, check ? "Reset Cleanup" : "Issuing reset", sub, nullptr, nullptr, nullptr, 0);
  // The machine that flow() answered is owned here, so it is destroyed once it has been inserted.
  K_state_machine_destroy(sub);
  return c;
}

}  // namespace
}  // namespace kd::rba

extern "C" {

using namespace kd::rba;

KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_reset(void) noexcept {
  return request_reply("Reset", 0, nullptr, nullptr);
}

KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_reset_check(void) noexcept {
  return request_reply("Reset - Check", 2, "Checking for outstanding", state_check);
}

KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_reset_force(void) noexcept {
  return request_reply("Reset - Force", 1, "Clearing pending messages", state_force);
}

// States 1 to 4 acknowledge leftovers and ask for the status, and may find the terminal idle
// already. States 5 to 7 send the reset and wait for its reply, and 8 and 9 settle the line before
// a resend. The numbers written to *next in the state functions are these ids, so renumbering a
// row means changing them too.
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_reset_open(void) noexcept {
  K_state_machine_t* m = K_state_machine_create(0, "Reset - open", 0);
  if (m == nullptr) return nullptr;
  struct Row {
    uint64_t id;
    const char* descr;
    K_state_machine_state_cb fn;
  };
  // clang-format off
  const Row rows[] = {
    {1, "Sending request", state_ack},
    {2, "Sending request", state_11},
    {3, "Waiting for reset response", state_11_delay},
    {4, "Processing response", state_11_state},
    {5, "Sending request", state_00},
    {6, "Waiting for reset response", state_delay},
    {7, "Processing response", state_process},
    {8, "Sending ACK", state_ack},
    {9, "Waiting for outstanding response", state_wait},
  };
  // clang-format on
  for (const Row& r : rows) K_state_machine_insert_state(m, r.id, 0, r.descr, r.fn, nullptr, 0);
  return m;
}

KD_INTERNAL K_state_machine_cleanup_t* KD_dev_rba_cleanup_reset(void) noexcept {
  return cleanup("Reset", KD_dev_rba_flow_reset, true);
}
KD_INTERNAL K_state_machine_cleanup_t* KD_dev_rba_cleanup_reset_check(void) noexcept {
  return cleanup("Reset - Check", KD_dev_rba_flow_reset_check, true);
}
KD_INTERNAL K_state_machine_cleanup_t* KD_dev_rba_cleanup_reset_force(void) noexcept {
  return cleanup("Reset - Force", KD_dev_rba_flow_reset_force, true);
}
// Has no state that looks at the reason, so the reset is issued after success as well if the
// machine runs its cleanups on DONE.
KD_INTERNAL K_state_machine_cleanup_t* KD_dev_rba_cleanup_reset_always(void) noexcept {
  return cleanup("Reset", KD_dev_rba_flow_reset, false);
}

}  // extern "C"
