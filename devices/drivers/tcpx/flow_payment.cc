// The payment start: the hybrid reader's remove-card text, the card entry and the branch by
// the reader that delivered the card; the payment begin runs it as its first part.

#include <strings.h>

#include <string>

#include "drivers/tcpx/flows.h"
#include "kbase/hash_dict.h"
#include "kdevices/kd_dev.h"
#include "kdevices/kd_log.h"
#include "kdevices/kd_msg.h"

namespace kd::tcpx {
namespace {

constexpr uint8_t kSubRemoveText = 16;

Status fail(KD_dev_t* dev, KD_result_t code, const char* text) {
  KD_tcpx_log_error(dev, code, "%s", text);
  return K_STATE_MACHINE_ERROR;
}

Status state_remove_text(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  if (!is_hybrid(dev) || !allows(dev, KD_INTERFACE_MSR | KD_INTERFACE_CONTACT)) {
    *next = 3;
    return K_STATE_MACHINE_NEXT;
  }
  const char* text = KD_msg_to_string_dev(dev, KD_MSG_PLEASE_REMOVE_CARD);
  const std::string lines = display_text(text != nullptr ? text : "", kDisplayLines);
  add_message(
      dev, "F0",
      card_payload(kCardHybridWait, kSubRemoveText,
                   std::span(reinterpret_cast<const uint8_t*>(lines.data()), lines.size())));
  K_event_timer_start(dev->op_timer, kRequestMs);
  return K_STATE_MACHINE_NEXT;
}

Status state_remove_text_ack(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  Received r;
  const Read got = get_card_message(dev, &r, "set remove card message for hybrid swipe/insert");
  if (got == Read::kNone) return K_STATE_MACHINE_WAIT;
  K_event_timer_stop(dev->op_timer);
  if (got == Read::kFailed) return K_STATE_MACHINE_ERROR;
  if (r.msg.code == kCardHybridWait && r.msg.status == 0) return K_STATE_MACHINE_NEXT;
  return fail(dev, KD_RESULT_DEVICE_ERROR,
              "set remove card message for hybrid swipe/insert failed");
}

// The readers whose transactions this driver runs so far: the others are left out of the wait;
// then the contactless reader is armed when it may be used.
bool arm_pre(void* arg, Status* status, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  set_uint(dev, kInterfaces, get_uint(dev, kInterfaces) & kPaymentReaders);
  if (tap_armed(dev)) return true;
  *status = K_STATE_MACHINE_NEXT;
  return false;
}

Status state_branch(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  switch (get_uint(dev, kCardIface)) {
    case KD_INTERFACE_CONTACTLESS:
      set_bool(dev, kEmvActive, true);
      *next = 7;
      break;
    case KD_INTERFACE_CONTACT:
      KD_dev_log(dev, KD_LOGLEVEL_INFO, "Starting EMV contact transaction");
      *next = 6;
      break;
    default:
      *next = 8;
      break;
  }
  return K_STATE_MACHINE_NEXT;
}

// The contact start and the tap's continue end the payment start with their result.
Status done_post(void*, Status sub, uint64_t*) {
  return sub == K_STATE_MACHINE_DONE ? K_STATE_MACHINE_DONE : K_STATE_MACHINE_ERROR;
}

Status state_flush(void* arg, uint64_t*) {
  return wait_to_flush_writes(dev_of(arg)) ? K_STATE_MACHINE_WAIT : K_STATE_MACHINE_DONE;
}

K_state_machine_t* card_entry() { return KD_tcpx_flow_card_entry(); }
K_state_machine_t* contact_start() { return KD_tcpx_flow_emv_contact_start(); }
K_state_machine_t* cless_start() { return KD_tcpx_flow_emv_cless_start(); }
K_state_machine_t* emv_continue() { return KD_tcpx_flow_emv_continue(); }
K_state_machine_t* payment_start() { return KD_tcpx_flow_payment_start(); }

// The continue runs when the contact start asked for it, which it then no longer asks.
bool continue_pre(void* arg, Status* status, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const char* v = dev->result != nullptr ? K_hash_dict_get(dev->result, "needcontinue") : nullptr;
  if (v == nullptr || strcasecmp(v, "yes") != 0) {
    *status = K_STATE_MACHINE_DONE;
    return false;
  }
  K_hash_dict_remove(dev->result, "needcontinue");
  return true;
}

}  // namespace
}  // namespace kd::tcpx

extern "C" {

using namespace kd::tcpx;

KD_INTERNAL K_state_machine_t* KD_tcpx_flow_payment_start(void) noexcept {
  return build("payment start",
               {{1, "set remove card prompt", state_remove_text},
                {2, "receive remove card prompt ack", state_remove_text_ack},
                {3, "start waiting for tap", nullptr, cless_start, arm_pre},
                {4, "wait for card presentation", nullptr, card_entry},
                {5, "branch by action", state_branch},
                {6, "start contact EMV", nullptr, contact_start, nullptr, done_post},
                {7, "continue contactless EMV", nullptr, emv_continue, nullptr, done_post},
                {8, "flush any remaining writes", state_flush}});
}

KD_INTERNAL K_state_machine_t* KD_tcpx_flow_payment_begin(void) noexcept {
  return build("begin emv transaction",
               {{1, "starting payment", nullptr, payment_start},
                {2, "continuing payment", nullptr, emv_continue, continue_pre}});
}

}  // extern "C"
