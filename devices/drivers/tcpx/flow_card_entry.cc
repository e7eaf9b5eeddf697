// The card entry: the waits on the swipe, chip and hybrid readers with the prompt, the answer
// that delivers the card (a swipe, an insertion or a tap), and the withdrawal of the waits that
// were not used; also the swipe-only wait.

#include <cinttypes>
#include <cstdio>
#include <string>

#include "drivers/tcpx/flows.h"
#include "drivers/tcpx/swipe.h"
#include "kbase/hash_dict.h"
#include "kbase/store.h"
#include "kdevices/kd_dev.h"
#include "kdevices/kd_log.h"
#include "kdevices/kd_msg.h"

namespace kd::tcpx {

// True when at least one bit of `iface` is in the stored mask; a missing bit means that reader is
// neither armed nor cancelled.
bool allows(KD_dev_t* dev, uint32_t iface) { return (get_uint(dev, kInterfaces) & iface) != 0; }

bool tap_armed(KD_dev_t* dev) {
  const KD_tcpx_data_t* d = data(dev);
  return d != nullptr && d->has_cless && allows(dev, KD_INTERFACE_CONTACTLESS);
}

namespace {

// Entry timeout of 150 seconds, used when the state store holds no timeout or a negative one.
constexpr int64_t kEntryMs = 150000;
constexpr uint64_t kAsyncDelayMs = 20;
constexpr uint8_t kCardSwipeWait = 4;
constexpr uint8_t kSubWait = 3;
constexpr uint8_t kSubInsert = 7;

// The insert and hybrid waits exclude each other: with contact allowed, is_hybrid picks exactly
// one of them, and the cancel preconditions below rely on the same split.
bool insert_requested(KD_dev_t* dev) {
  return allows(dev, KD_INTERFACE_CONTACT) && !is_hybrid(dev);
}
bool hybrid_requested(KD_dev_t* dev) { return allows(dev, KD_INTERFACE_CONTACT) && is_hybrid(dev); }

void remove_result(KD_dev_t* dev, const char* key) {
  if (dev->result != nullptr) K_hash_dict_remove(dev->result, key);
}

Status fail(KD_dev_t* dev, KD_result_t code, const char* text) {
  KD_tcpx_log_error(dev, code, "%s", text);
  return K_STATE_MACHINE_ERROR;
}

// The link ACK of the last request, or a tap reported meanwhile (then `*async_seen`), after
// which the state waits 20 ms. NEXT when neither is outstanding.
Status ack_or_async(KD_dev_t* dev, bool* async_seen) {
  *async_seen = false;
  // A negative answer from get_ack is a failure, 0 means not yet, and a positive one settles the
  // ACK. The flag is removed before the delay below, so a state entered again during that delay
  // does not look for the same ACK twice.
  if (get_bool(dev, kAckPending)) {
    bool async = false;
    const int acked = get_ack(dev, &async);
    if (acked < 0) return K_STATE_MACHINE_ERROR;
    if (acked == 0) return K_STATE_MACHINE_WAIT;
    remove(dev, kAckPending);
    if (async) set_bool(dev, kAsyncPending, true);
  }
  // The tap is remembered in the state store, not in a local, because the delay returns WAIT and
  // the function then starts afresh on each entry.
  if (get_bool(dev, kAsyncPending)) {
    if (KD_op_delay(dev, kAsyncDelayMs)) return K_STATE_MACHINE_WAIT;
    remove(dev, kAsyncPending);
    *async_seen = true;
  }
  return K_STATE_MACHINE_NEXT;
}

// Named because handlers jump to these two states through `*next`; the values must match the
// entries in the flow tables at the end.
constexpr uint64_t kReceiveState = 14;
constexpr uint64_t kPromptState = 13;

// A stored timeout of 0 means no limit and starts no timer; 30000 gives 30 seconds; a missing or
// negative value gives kEntryMs.
Status state_start_timer(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  int64_t ms = -1;
  if (!K_store_get_int(dev->state, kTimeoutMs, &ms) || ms < 0) ms = kEntryMs;
  if (ms > 0) K_event_timer_start(dev->op_timer, static_cast<uint64_t>(ms));
  return K_STATE_MACHINE_NEXT;
}

// On a hybrid reader with contact allowed, the hybrid wait covers swipes too, so no separate swipe
// wait is sent. As the first request of the flow it has no earlier ACK to collect; it only marks
// its own as pending for a later state.
Status state_request_swipe(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  if (!allows(dev, KD_INTERFACE_MSR) || hybrid_requested(dev)) return K_STATE_MACHINE_NEXT;
  add_card_message(dev, kCardSwipeWait, kSubWait);
  set_bool(dev, kAckPending, true);
  return K_STATE_MACHINE_NEXT;
}

// An unwanted wait returns before looking at the ACK, leaving it for the next state that sends or
// receives. A wanted one must settle the previous ACK first, so that only one request is
// outstanding at a time. If a tap came in meanwhile, the request is not sent and control goes
// straight to the receive state.
Status request_wait(KD_dev_t* dev, bool wanted, uint8_t type, uint8_t subtype, uint64_t* next) {
  if (!wanted) return K_STATE_MACHINE_NEXT;
  bool async = false;
  if (const Status s = ack_or_async(dev, &async); s != K_STATE_MACHINE_NEXT) return s;
  if (async) {
    *next = kReceiveState;
    return K_STATE_MACHINE_NEXT;
  }
  add_card_message(dev, type, subtype);
  set_bool(dev, kAckPending, true);
  return K_STATE_MACHINE_NEXT;
}

Status state_request_insert(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  return request_wait(dev, insert_requested(dev), kCardInsertWait, kSubInsert, next);
}

Status state_request_hybrid(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  return request_wait(dev, hybrid_requested(dev), kCardHybridWait, kSubWait, next);
}

std::string prompt_text(KD_dev_t* dev) {
  std::string line;
  if (const uint64_t trantype = get_uint(dev, kTrantype); trantype != 0) {
    const char* name =
        KD_trantype_to_str(KD_dev_get_current_language(dev), static_cast<KD_trantype_t>(trantype));
    if (name != nullptr) line = std::string(name) + " ";
  }
  // The amount is in cents: 1234 shows as "$12.34" and 5 as "$0.05". A zero amount is left out, as
  // is a zero transaction type.
  if (const uint64_t amount = get_uint(dev, kAmount); amount != 0) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "$%" PRIu64 ".%02" PRIu64, amount / 100, amount % 100);
    line += buf;
  }
  // A first line that fits the display width is followed by two separators, a longer one by a
  // single separator, before the entry message.
  if (line.size() <= kDisplayColumns) line += kFs;
  line += kFs;
  // On a hybrid reader a swipe is prompted for as contact: the swipe bit is swapped for the
  // contact bit, in this local copy only, before the message is chosen.
  uint32_t ifaces = static_cast<uint32_t>(get_uint(dev, kInterfaces));
  if (is_hybrid(dev) && (ifaces & KD_INTERFACE_MSR)) {
    ifaces = (ifaces & ~static_cast<uint32_t>(KD_INTERFACE_MSR)) | KD_INTERFACE_CONTACT;
  }
  const char* message =
      KD_msg_to_string_dev(dev, static_cast<KD_msg_t>(entry_prompt_message(ifaces)));
  return line + (message != nullptr ? message : "");
}

// Entered after the waits are requested, and again from payment_action when the prompt is answered
// with anything but a cancel. A tap that arrives before the prompt is sent skips the display.
Status state_prompt(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  bool async = false;
  if (const Status s = ack_or_async(dev, &async); s != K_STATE_MACHINE_NEXT) return s;
  if (async) {
    *next = kReceiveState;
    return K_STATE_MACHINE_NEXT;
  }
  add_message(dev, "58", display_payload(prompt_text(dev), true));
  set_bool(dev, kAckPending, true);
  return K_STATE_MACHINE_NEXT;
}

// Applies to hybrid readers only. A fallback already flagged in the state store wins and gives
// "noaidmatch"; otherwise a swipe whose track data belongs to a chip card, while contact was
// allowed, gives "chipmalfunction".
void mark_fallback(KD_dev_t* dev, const std::string& trackdata) {
  if (!is_hybrid(dev)) return;
  if (get_bool(dev, kFallback)) {
    put_result(dev, "emv_fallback", "noaidmatch");
  } else if (allows(dev, KD_INTERFACE_CONTACT) && swiped_chip_card(trackdata)) {
    put_result(dev, "emv_fallback", "chipmalfunction");
  }
}

// The interface is recorded and the chip and tap marks are removed before the swipe is read, so a
// failed read does not leave the result marked as another kind of entry.
Status swiped(KD_dev_t* dev, const char* log, uint8_t msr_status, std::span<const uint8_t> rest) {
  set_uint(dev, kCardIface, KD_INTERFACE_MSR);
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "%s", log);
  remove_result(dev, "icc");
  remove_result(dev, "rfid");
  const EntryRead read = read_swipe(msr_status, rest);
  if (read.code != KD_RESULT_SUCCESS) return fail(dev, read.code, read.error.c_str());
  put_result(dev, "trackdata", read.trackdata);
  mark_fallback(dev, read.trackdata);
  return K_STATE_MACHINE_NEXT;
}

// "icc" is set before the read is checked, so an insertion that fails still shows in the result as
// a chip entry.
Status inserted(KD_dev_t* dev, const char* log, const EntryRead& read) {
  set_uint(dev, kCardIface, KD_INTERFACE_CONTACT);
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "%s", log);
  put_result(dev, "icc", "yes");
  remove_result(dev, "rfid");
  if (read.code != KD_RESULT_SUCCESS) return fail(dev, read.code, read.error.c_str());
  return K_STATE_MACHINE_NEXT;
}

Status payment_action(KD_dev_t* dev, Received& r, uint64_t* next) {
  const std::span<const uint8_t> bytes(r.data);
  switch (r.msg.kind) {
    case Kind::kGeneric: {
      if (std::string_view(r.msg.id, 2) != "58") {
        return fail(dev, KD_RESULT_DEVICE_ERROR,
                    "receive payment action failed: invalid basic response message type");
      }
      // The status is the character '0', not the number 0, and the first data byte is the key that
      // answered the prompt.
      if (r.msg.status != '0' || r.data.empty()) {
        return fail(dev, KD_RESULT_DEVICE_ERROR, "prompt display failed");
      }
      // 'D' and 'E' end the entry as canceled; any other answer shows the prompt again while the
      // reader waits stay open.
      if (r.data[0] == 'D' || r.data[0] == 'E') return fail(dev, KD_RESULT_CANCEL, "Canceled");
      *next = kPromptState;
      return K_STATE_MACHINE_NEXT;
    }
    case Kind::kCard:
      if (r.msg.code == kCardInsertWait) {
        return inserted(dev, "Insert (07) received!", read_insert(r.msg.status, bytes));
      }
      if (r.msg.code == kCardHybridWait) {
        // The hybrid reader reports both kinds of entry with one code. Status 1 with contact
        // allowed is an insertion, passed on with a default EntryRead as there is nothing to
        // parse. Everything else is a swipe whose first data byte is the swipe status and the rest
        // the track data: of 40 bytes, byte 0 is the status and 39 are passed on. Without data
        // there is no byte 0 to read, so status 0 is used.
        if (r.msg.status == 1 && allows(dev, KD_INTERFACE_CONTACT)) {
          return inserted(dev, "Insert (05) received!", EntryRead{});
        }
        if (bytes.empty()) return swiped(dev, "Magswipe (05) received!", 0, bytes);
        return swiped(dev, "Magswipe (05) received!", bytes[0], bytes.subspan(1));
      }
      if (r.msg.code == kCardSwipeWait) {
        return swiped(dev, "Magswipe (04) received!", r.msg.status, bytes);
      }
      return fail(dev, KD_RESULT_DEVICE_ERROR,
                  "receive payment action failed: invalid card response message type");
    case Kind::kEmv:
      set_uint(dev, kCardIface, KD_INTERFACE_CONTACTLESS);
      KD_dev_log(dev, KD_LOGLEVEL_INFO, "Tap received!");
      remove_result(dev, "icc");
      put_result(dev, "rfid", "yes");
      // The tap message goes back to the queue because this flow only notes that a tap happened;
      // its contents are left for a later reader. `r` is moved from here and must not be used
      // afterwards.
      if (!return_to_async_queue(dev, std::move(r))) return K_STATE_MACHINE_ERROR;
      return K_STATE_MACHINE_NEXT;
    default:
      return fail(dev, KD_RESULT_DEVICE_ERROR,
                  "receive payment action failed: invalid response message type");
  }
}

// Polled until a message arrives: kNone returns WAIT with the timer still running, and a read that
// is neither kNone nor kMessage keeps the ERROR set beforehand.
Status state_receive(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  bool async = false;
  if (const Status s = ack_or_async(dev, &async); s != K_STATE_MACHINE_NEXT) return s;
  remove(dev, kAckPending);
  Received r;
  const Read got = get_any_message(dev, &r, "receive payment action", false);
  if (got == Read::kNone) return K_STATE_MACHINE_WAIT;
  Status s = K_STATE_MACHINE_ERROR;
  if (got == Read::kMessage) s = payment_action(dev, r, next);
  // When the prompt is shown again the timer goes on, so the timeout covers the whole entry and
  // not each key press. Every other outcome ends the wait for a card and stops it.
  if (*next != kPromptState) K_event_timer_stop(dev->op_timer);
  return s;
}

// Only a tap needs this pause: 20 ms, then a wait until pending writes are flushed. Swipes and
// insertions pass straight through.
Status state_async_delay(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  if (get_uint(dev, kCardIface) != KD_INTERFACE_CONTACTLESS) return K_STATE_MACHINE_NEXT;
  if (KD_op_delay(dev, kAsyncDelayMs)) return K_STATE_MACHINE_WAIT;
  return wait_to_flush_writes(dev) ? K_STATE_MACHINE_WAIT : K_STATE_MACHINE_NEXT;
}

Status state_flush(void* arg, uint64_t*) {
  return wait_to_flush_writes(dev_of(arg)) ? K_STATE_MACHINE_WAIT : K_STATE_MACHINE_DONE;
}

// Shared ending of the preconditions: when the state is not to run, its status becomes NEXT, so
// the flow moves on instead of stopping.
bool when(bool run, Status* status) {
  if (!run) *status = K_STATE_MACHINE_NEXT;
  return run;
}
// An insertion has used up the insert wait, so the wait is withdrawn only when the card came
// another way.
bool insert_unused_pre(void* arg, Status* status, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  return when(get_uint(dev, kCardIface) != KD_INTERFACE_CONTACT && insert_requested(dev), status);
}
// One hybrid wait serves both swipe and insertion, so either of them uses it up; after a tap it is
// still open and has to be withdrawn.
bool hybrid_unused_pre(void* arg, Status* status, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const uint64_t iface = get_uint(dev, kCardIface);
  return when(iface != KD_INTERFACE_MSR && iface != KD_INTERFACE_CONTACT && hybrid_requested(dev),
              status);
}
bool tap_unused_pre(void* arg, Status* status, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  return when(get_uint(dev, kCardIface) != KD_INTERFACE_CONTACTLESS && tap_armed(dev), status);
}
// Unlike the checks above, the cleanup preconditions ignore the recorded interface, since a flow
// that stops early may have none, or may have failed while reading the card.
bool insert_requested_pre(void* arg, Status* status, uint64_t*) {
  return when(insert_requested(dev_of(arg)), status);
}
bool hybrid_requested_pre(void* arg, Status* status, uint64_t*) {
  return when(hybrid_requested(dev_of(arg)), status);
}
bool tap_armed_pre(void* arg, Status* status, uint64_t*) {
  return when(tap_armed(dev_of(arg)), status);
}

// Wraps the call with its argument so that it fits the flow table, which takes functions without
// parameters.
K_state_machine_t* tap_cancel() { return KD_tcpx_flow_emv_cancel(false); }

// `sub` is destroyed here once it has been inserted, so callers pass a newly created machine and
// must not use it again.
void add_sub(K_state_machine_cleanup_t* c, uint64_t id, const char* descr, K_state_machine_t* sub,
             K_state_machine_pre_cb pre) {
  K_state_machine_cleanup_insert_sub_state_machine(c, id, 0, descr, sub, pre, nullptr, nullptr, 0);
  K_state_machine_destroy(sub);
}

// Withdraws every wait that was requested, whichever reader delivered the card.
K_state_machine_cleanup_t* entry_cleanup() {
  K_state_machine_cleanup_t* c = K_state_machine_cleanup_create(0, "card entry cleanup", 0);
  add_sub(c, 16, "cancel prompt/swipe", KD_tcpx_flow_cancel_input(), nullptr);
  add_sub(c, 18, "cancel insert", KD_tcpx_flow_cancel_insert(), insert_requested_pre);
  add_sub(c, 17, "cancel hybrid swipe/insert", KD_tcpx_flow_cancel_swipe_insert(),
          hybrid_requested_pre);
  add_sub(c, 19, "cancel tap", tap_cancel(), tap_armed_pre);
  return c;
}

// The swipe-only flow sends no insert or hybrid request, so the input cancel is the only step
// needed.
K_state_machine_cleanup_t* swipe_only_cleanup() {
  K_state_machine_cleanup_t* c = K_state_machine_cleanup_create(0, "swipe cleanup", 0);
  add_sub(c, 16, "cancel prompt/swipe", KD_tcpx_flow_cancel_input(), nullptr);
  return c;
}

}  // namespace
}  // namespace kd::tcpx

extern "C" {

using namespace kd::tcpx;

// The cleanup is attached to state 10, the first one that sends a request. States 16 to 19
// withdraw what was not used after a normal entry; 16 has no precondition, so the prompt and swipe
// are cancelled whichever way the card came. A new reader wait needs an entry here and one in
// entry_cleanup, with matching preconditions.
KD_INTERNAL K_state_machine_t* KD_tcpx_flow_card_entry(void) noexcept {
  return build("wait for card present",
               {{9, "starting entry timer", state_start_timer},
                {10, "requesting wait for mag swipe", state_request_swipe, nullptr, nullptr,
                 nullptr, entry_cleanup},
                {11, "requesting wait for insert", state_request_insert},
                {12, "requesting wait for hybrid swipe/insert", state_request_hybrid},
                {kPromptState, "displaying prompt", state_prompt},
                {kReceiveState, "receiving payment action", state_receive},
                {15, "async receive delay", state_async_delay},
                {16, "cancel prompt/swipe", nullptr, KD_tcpx_flow_cancel_input},
                {18, "cancel insert", nullptr, KD_tcpx_flow_cancel_insert, insert_unused_pre},
                {17, "cancel hybrid swipe/insert", nullptr, KD_tcpx_flow_cancel_swipe_insert,
                 hybrid_unused_pre},
                {19, "cancel tap", nullptr, tap_cancel, tap_unused_pre}});
}

// Reuses the timer, swipe and receive handlers without a prompt or chip waits; the swipe request's
// ACK is therefore collected by the receive state. The last state returns DONE only after the
// pending writes have gone out.
KD_INTERNAL K_state_machine_t* KD_tcpx_flow_payment_start_swipe_inserted(void) noexcept {
  return build("wait for card present",
               {{9, "starting entry timer", state_start_timer},
                {10, "requesting wait for mag swipe (remove card)", state_request_swipe, nullptr,
                 nullptr, nullptr, swipe_only_cleanup},
                {kReceiveState, "receiving payment action", state_receive},
                {8, "flush any remaining writes", state_flush}});
}

}  // extern "C"
