// The EMV complete: the host's answer handed to the engine as the answer to its go-online
// request, with the table of the response codes that mean approval, decline and referral, and
// the card's final tags collected from the end of the transaction.

#include <cstdint>
#include <string>
#include <vector>

#include "drivers/tcpx/flows.h"
#include "kdevices/kd_log.h"

namespace kd::tcpx {
namespace {

// Passes the host's answer to the engine and waits for the engine to end the transaction. The
// first step answers the open go-online request and jumps to the ack step; the receive step then
// turns the engine's stop into an outcome and jumps back to the end step, which merges the card's
// tags. The states therefore run in the order 2, 4, 5, 3 and not in table order. A decline travels
// from the receive step to the end step in kDeclined.
constexpr uint8_t kScodeGoOnline = 14;
constexpr uint8_t kRcodeApproved = 2;
constexpr uint8_t kRcodeDeclined = 3;
constexpr uint8_t kRcodeEndOfEmv = 4;
constexpr uint8_t kRcodeBadChip = 0x9C;
constexpr uint8_t kRcodeHostNotAvailable = 0xA2;
constexpr uint8_t kRcodeProcessError = 0xA9;
constexpr uint8_t kRcodeFatalError = 0xAA;
constexpr uint64_t kEndState = 3;
constexpr uint64_t kAckState = 4;

Status state_send_host_response(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  // The engine's request is still open, so it gets an answer even when the host gave none; this
  // one carries no tags.
  if (get_bool(dev, kNoHostResponse)) {
    return answer_emv(dev, kScodeGoOnline, kRcodeHostNotAvailable, {}, kAckState, next);
  }
  const char* icc = get_str(dev, kIcc);
  // Missing host data is treated as empty, not as an error, and still passes through
  // with_response_codes.
  const std::string host = icc != nullptr ? icc : "";
  std::vector<uint8_t> tags;
  // The conversion comes before the answer, so tags that can't be read fail the step with nothing
  // sent.
  if (!convert_tlv_from_std(dev, &tags, with_response_codes(host), "emv complete (host)")) {
    KD_tcpx_log_error(dev, KD_RESULT_GENERICFAIL,
                      "error reading tags returned in GO ONLINE response from host: %s",
                      host.c_str());
    return K_STATE_MACHINE_ERROR;
  }
  return answer_emv(dev, kScodeGoOnline, kRcodeOk, tags, kAckState, next);
}

Status state_end(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  if (wait_to_flush_writes(dev)) return K_STATE_MACHINE_WAIT;
  if (!merge_tags(dev, emv_data(dev), "emv complete (card)")) {
    return fail_with(dev, KD_RESULT_DEVICE_ERROR,
                     "error parsing TLV tag from EMV complete results");
  }
  // Tested after the merge, so that the card's final tags are in the result of a declined
  // transaction too.
  if (get_bool(dev, kDeclined)) return fail_with(dev, KD_RESULT_CARDDECLINE, "card declined");
  // DONE is needed here: the next entry in the table waits for an ack, and at this point nothing
  // has been sent that would bring one.
  return K_STATE_MACHINE_DONE;
}

Status state_ack(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const Status s = receive_ack(dev, "send during EMV COMPLETE");
  // The time allowed for the engine's verdict counts from the ack, not from the sending.
  if (s == K_STATE_MACHINE_NEXT) K_event_timer_start(dev->op_timer, kRequestMs);
  return s;
}

Status state_receive(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  Received r;
  if (const Status s = receive_request(dev, "receive response in EMV COMPLETE", &r);
      s != K_STATE_MACHINE_NEXT) {
    return s;
  }
  K_event_timer_stop(dev->op_timer);
  KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Received SCODE = %s", scode_text(r.msg.code));
  if (r.msg.code != kScodeStop) {
    return unexpected_scode(dev, r.msg.code);
  }
  // The stop ends the engine's transaction whatever its status says, so the flag goes before the
  // status is looked at.
  remove(dev, kEmvActive);
  switch (r.msg.status) {
    case kRcodeDeclined:
      // The decline is only noted here. Failing at once would lose the tags that state_end has yet
      // to merge.
      set_bool(dev, kDeclined, true);
      [[fallthrough]];
    case kRcodeApproved:
    case kRcodeEndOfEmv:
      *next = kEndState;
      return K_STATE_MACHINE_NEXT;
    case kRcodeBadChip:
    case kRcodeFail:
    case kRcodeProcessError:
    case kRcodeFatalError:
      return fail_with(dev, KD_RESULT_FAILURE_ICC, "error communicating with chip");
    default:
      KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "EMV complete exited early (rcode 0x%02X)",
                        r.msg.status);
      return K_STATE_MACHINE_ERROR;
  }
}

}  // namespace
}  // namespace kd::tcpx

extern "C" {

using namespace kd::tcpx;

KD_INTERNAL K_state_machine_t* KD_tcpx_flow_emv_complete(void) noexcept {
  return build("emv complete", {{2, "sending host response to GO ONLINE", state_send_host_response,
                                 nullptr, nullptr, nullptr, emv_cancel_cleanup},
                                {kEndState, "handling end of transaction tags", state_end},
                                {kAckState, "receiving ack to command sent to VEGA", state_ack},
                                {5, "receiving message from VEGA", state_receive}});
}

}  // extern "C"
