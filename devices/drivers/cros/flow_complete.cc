// "payment complete": the host's answer goes to the reader as its online result, the batch or
// reversal data that follows is merged into "icc", the final result is evaluated and the card
// waited for.

#include <string>
#include <vector>

#include "drivers/cros/flows.h"
#include "drivers/cros/message_io.h"
#include "drivers/cros/messages.h"
#include "kbase/codec.hpp"
#include "kdevices/kd_emv.h"
#include "kdevices/kd_log.h"
#include "ktlv/tlv.h"

namespace kd::cros {
namespace {

// Finishes a payment after the host has answered, by sending one result and then following
// whatever the reader sends back. After the acknowledgement, complete_receive is the hub: it
// answers display messages in place, hands completion data to complete_data, which returns to it,
// and leaves for the card removal once the transaction result is in. The message body travels
// between the states as the device's last data. The overall timer runs from the first state until
// the result, while the op timer covers the waiting in between.
constexpr int64_t kOnlineResultMs = 4000;
// Taken out of the completion data before it is merged, so these tags never reach "icc" from here.
constexpr const char* kRemovedTags[] = {"C3", "C4", "C5", "C7", "C8"};

enum CompleteState : uint64_t {
  kReturnResult = 1, kCompletionData = 2, kReceiveAck = 3, kReceive = 4, kWaitRemove = 5,
  kResetCancel = 7,
};

// Sends the online result. A missing result is passed on as an empty string, and malformed hex
// fails before anything is sent.
Status complete_return_result(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  start_timer(data(dev)->overall_timer, kOnlineResultMs);
  std::vector<uint8_t> payload;
  const char* hex = get_str(dev, kOnlineResult);
  if (!online_result_payload(hex != nullptr ? hex : "", &payload)) {
    KD_cros_log_error(dev, KD_RESULT_INVALIDUSE, "Failed to send %s: malformed HEX input",
                      command_name(kHostOnlineResult));
    return K_STATE_MACHINE_ERROR;
  }
  // The expected acknowledgement is registered before sending, so it is in place when the answer
  // comes.
  KD_cros_expect_ack_ignore(dev, kOnlineResultAck, command_name(kOnlineResultAck), kSendingData);
  remove(dev, kOnlinePending);
  const Status r = KD_cros_send(dev, kHostOnlineResult, payload, kRequestMs);
  *next = kReceiveAck;
  return r;
}

// Batch data goes on to the final result; reversal data ends the payment declined.
Status complete_data(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  *next = kReceive;
  if (get_bool(dev, kMsd)) return K_STATE_MACHINE_NEXT;
  std::vector<Tlv> tlvs;
  read_tlvs(last_data(dev), &tlvs);
  const Tlv* found = nullptr;
  // The first DF3C or DF3D decides and later tags are not looked at. A DF3B in front of it is an
  // error. With none of the three present the flow simply goes on receiving.
  for (const Tlv& t : tlvs) {
    if (t.tag == "DF3B") {
      KD_cros_log_error(dev, KD_RESULT_DEVICE_ERROR,
                        "Received EMV Online Process Data (DF3B) when EMV Batch Data/Reversal "
                        "Data was expected");
      return K_STATE_MACHINE_ERROR;
    }
    if (t.tag == "DF3C" || t.tag == "DF3D") {
      found = &t;
      break;
    }
  }
  if (found == nullptr) return K_STATE_MACHINE_NEXT;
  char err[256] = "";
  // The parser takes hex text, so the binary value is converted first.
  const std::string hex = k::hex_encode(found->value, true);
  K_hash_dict_t* tags = K_tlv_parse_tlv(hex.c_str(), err, sizeof err);
  if (tags == nullptr) {
    KD_cros_log_error(dev, KD_RESULT_DEVICE_ERROR, "Couldn't parse EMV completion data: %s", err);
    return K_STATE_MACHINE_ERROR;
  }
  for (const char* t : kRemovedTags) K_tlv_tag_remove(tags, t);
  char* kept = K_tlv_output_tlv(0, tags, err, sizeof err);
  K_hash_dict_destroy(tags);
  // Reversal data is merged too, before the decline below is reported, so its tags are available
  // after the failed payment. If no text could be produced, the merge is left out and the flow
  // carries on.
  if (kept != nullptr) {
    std::vector<uint8_t> bytes;
    (void)k::hex_decode(kept, &bytes);
    KD_cros_log_tags(dev, KD_LOGLEVEL_DEBUG, "Tags:", bytes);
    KD_icc_set(dev, kept, true);
    std::free(kept);
  }
  if (found->tag == "DF3C") return K_STATE_MACHINE_NEXT;
  // During a cancel the state still ends in an error, but without reporting a declined card.
  if (KD_cros_in_cancel(dev)) return K_STATE_MACHINE_ERROR;
  KD_cros_log_error(dev, KD_RESULT_CARDDECLINE, "card declined");
  return K_STATE_MACHINE_ERROR;
}

Status complete_receive_ack(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  const Status r = KD_cros_receive_payment_ack(dev, next, kWaitRemove, true);
  // A zero target means the call chose no state of its own, so normal receiving begins and its
  // timer starts. A target already set is left alone, and no timer is started for it.
  if (r == K_STATE_MACHINE_NEXT && *next == 0) {
    K_event_timer_start(dev->op_timer, kRequestMs);
    *next = kReceive;
  }
  return r;
}

// Handles messages until one of them moves the payment on. Display messages and a cancel result
// keep it in the loop; an unexpected command ends it with an error.
Status complete_receive(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  KD_cros_data_t* d = data(dev);
  for (;;) {
    uint16_t cmd = 0;
    std::vector<uint8_t> body;
    const Status r = KD_cros_receive(dev, &cmd, &body, false, "message");
    // The op timer keeps running here, since the state is entered again for the same wait. The
    // other exits stop it.
    if (r == K_STATE_MACHINE_WAIT) return r;
    if (r != K_STATE_MACHINE_NEXT) {
      K_event_timer_stop(dev->op_timer);
      return r;
    }
    // Stored before the switch because complete_data has no access to this body and reads the last
    // data instead.
    keep_last_data(dev, std::move(body));
    Status sent = K_STATE_MACHINE_NEXT;
    switch (cmd) {
      case kDisplayClear:
      case kBuggy:
      case kDisplayMessage:
        sent = answer_reader(dev, cmd);
        break;
      case kCancelResult:
        break;
      case kSendingData:
        sent = KD_cros_send(dev, kSendingDataAck, {}, 0);
        K_event_timer_stop(dev->op_timer);
        if (sent != K_STATE_MACHINE_NEXT) return sent;
        *next = kCompletionData;
        return K_STATE_MACHINE_NEXT;
      case kTransactionResult: {
        // The result is acknowledged before it is evaluated, so the reader gets its answer even
        // when the payment then fails.
        sent = KD_cros_send(dev, kTransactionResultAck, {}, 0);
        K_event_timer_stop(dev->op_timer);
        if (sent != K_STATE_MACHINE_NEXT) return sent;
        if (KD_cros_in_cancel(dev)) d->cancel_sent = false;
        // Stripe payments have no result to evaluate and count as done. For the others, anything
        // but DONE becomes an error, after the overall timer and the completion flag have been
        // cleared.
        const Status result =
            get_bool(dev, kMsd) ? K_STATE_MACHINE_DONE : KD_cros_process_transaction_result(dev);
        K_event_timer_stop(d->overall_timer);
        remove(dev, kNeedComplete);
        if (result != K_STATE_MACHINE_DONE) return K_STATE_MACHINE_ERROR;
        *next = kWaitRemove;
        return K_STATE_MACHINE_NEXT;
      }
      default:
        K_event_timer_stop(dev->op_timer);
        KD_cros_log_error(dev, KD_RESULT_DEVICE_ERROR,
                          "Received unexpected message during payment start: 0x%04X", cmd);
        return K_STATE_MACHINE_ERROR;
    }
    if (sent != K_STATE_MACHINE_NEXT) {
      K_event_timer_stop(dev->op_timer);
      return sent;
    }
  }
}

K_state_machine_cleanup_t* removal_cleanup() {
  return cleanup_running("wait for remove", KD_cros_flow_wait_for_remove);
}

}  // namespace

// The removal flow appears twice: as the normal step after the result, and as the cleanup attached
// to the first row.
K_state_machine_t* KD_cros_flow_payment_complete() {
  return kd::build("payment complete", 0,
               {{kReturnResult, "return online result", complete_return_result, nullptr, nullptr,
                 nullptr, removal_cleanup},
                {kCompletionData, "response to complete", complete_data},
                {kReceiveAck, "receive ACK", complete_receive_ack},
                {kReceive, "receive", complete_receive},
                {kWaitRemove, "wait for remove", nullptr, KD_cros_flow_wait_for_remove},
                {kResetCancel, "reset cancel command", KD_cros_state_reset_cancel}});
}

}  // namespace kd::cros
