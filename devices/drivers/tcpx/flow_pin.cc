// The PIN entry: the terminal's encrypted PIN block for an account (master/session keys), also
// the online PIN of an EMV transaction, where the customer may bypass it or go back.

#include <strings.h>

#include <string>

#include "drivers/tcpx/flows.h"
#include "drivers/tcpx/prompt_messages.h"
#include "kdevices/kd_load.h"
#include "kdevices/kd_log.h"
#include "kdevices/kd_messaging.h"
#include "kdevices/kd_msg.h"

namespace kd::tcpx {

// Looks up the bypass setting of the chosen AID in the loaded EMV configuration, separately for
// contactless and contact. With no AID, no load or no such field the answer is false, so bypass
// has to be switched on explicitly. "TRUE" and "Yes" pass in any letter case, while "0" or "on"
// does not.
bool pin_bypass_allowed(KD_dev_t* dev) {
  const char* aid = get_str(dev, kAid);
  if (aid == nullptr || aid[0] == '\0' || dev->load == nullptr) return false;
  const bool cless = get_uint(dev, kCardIface) == KD_INTERFACE_CONTACTLESS;
  const char* v = KD_load_get_emvfield(dev->load, aid, KD_LOAD_FIELD_PINBYPASS_ALLOWED, cless);
  return v != nullptr &&
         (strcasecmp(v, "true") == 0 || strcasecmp(v, "yes") == 0 || std::string_view(v) == "1");
}

namespace {

constexpr int64_t kPinMs = 150000;

// Logs through "%s" so that a percent sign in the text is not taken for a format, and hands back
// ERROR so that a state can log and leave in one return.
Status fail(KD_dev_t* dev, KD_result_t code, const char* text) {
  KD_tcpx_log_error(dev, code, "%s", text);
  return K_STATE_MACHINE_ERROR;
}

// Sends the PIN request for the account in kAccount. A null account becomes an empty one, which
// pin_account_ok then judges like any other value.
Status state_request_pin(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const bool emv = get_bool(dev, kEmvActive);
  // A PIN already bypassed in this EMV transaction ends the flow before anything is sent, and
  // leaves kOnlinePin as it was.
  if (emv && get_bool(dev, kPinBypassed)) return K_STATE_MACHINE_DONE;
  // Cleared before each request, so that a set flag afterwards can only come from the answer to
  // this one.
  remove(dev, kOnlinePin);
  const char* account = get_str(dev, kAccount);
  const std::string_view acct = account != nullptr ? account : "";
  if (!pin_account_ok(acct))
    return fail(dev, KD_RESULT_INVALIDUSE, "invalid account for pin entry");
  const char* prompt = KD_msg_to_string_dev(dev, KD_MSG_ENTER_PIN_AND_OK);
  const std::string payload =
      pin_payload(acct, prompt != nullptr ? prompt : "", pin_bypass_allowed(dev));
  KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "pin account: %s", pin_account_log(payload).c_str());
  request(dev, "69", payload, kPinMs);
  // Set after the request is queued; cleanup_request_cancel sends nothing while this flag is
  // unset.
  set_bool(dev, kPromptSent, true);
  return K_STATE_MACHINE_NEXT;
}

// Turns the terminal's answer into a result, a flag or an error. The timer from the request keeps
// running while no message has come and stops on the first message or read failure.
Status state_receive_pin(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  Received r;
  const Read got = get_basic_message(dev, &r, "pin entry");
  if (got == Read::kNone) return K_STATE_MACHINE_WAIT;
  K_event_timer_stop(dev->op_timer);
  if (got == Read::kFailed) return K_STATE_MACHINE_ERROR;
  if (std::string_view(r.msg.id, 2) != "69") {
    return fail(dev, KD_RESULT_DEVICE_ERROR, "received response to wrong command");
  }
  const bool emv = get_bool(dev, kEmvActive);
  switch (r.msg.status) {
    case '0': {
      const std::optional<std::string> block = read_pin_block(r.text());
      if (!block) {
        return fail(dev, KD_RESULT_DEVICE_ERROR, "pin entry response truncated or incomplete");
      }
      put_result(dev, "pin", *block);
      KD_dev_log(dev, KD_LOGLEVEL_INFO, "pin successfully entered");
      return K_STATE_MACHINE_NEXT;
    }
    case '1':
      return fail(dev, KD_RESULT_DEVICE_ERROR,
                  "invalid command or key mgmt mode, or prompt failed MAC");
    case '2':
      return fail(dev, KD_RESULT_DEVICE_ERROR, "KEK (key encrypting key) not loaded");
    case '3':
      return fail(dev, KD_RESULT_CANCEL, "canceled");
    // Inside EMV this status is no error: the flow goes on with kOnlinePin set and no "pin"
    // result. Elsewhere it reports CORRECTION.
    case '4':
      if (!emv) return fail(dev, KD_RESULT_CORRECTION, "user wants to go back to previous screen");
      set_bool(dev, kOnlinePin, true);
      return K_STATE_MACHINE_NEXT;
    case '5':
      return fail(dev, KD_RESULT_TIMEOUT, "timeout");
    // Counts as a bypass only under the same rule that shaped the request; otherwise it is a bad
    // PIN. The flag set here makes a later run of this flow in the transaction finish at once.
    case '6':
      if (!emv || !pin_bypass_allowed(dev)) {
        return fail(dev, KD_RESULT_BADPIN, "incomplete pin entry");
      }
      set_bool(dev, kPinBypassed, true);
      return K_STATE_MACHINE_NEXT;
    default:
      KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR,
                        "pin entry failed with unknown status code '%c'", r.msg.status);
      return K_STATE_MACHINE_ERROR;
  }
}

// Withdraws the prompt. The cancel is queued as raw bytes, not through request(), so the timer has
// to be started here by hand.
Status cleanup_request_cancel(void* arg, int, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  if (!get_bool(dev, kPromptSent)) return K_STATE_MACHINE_DONE;
  KD_messaging_add_message(dev, reinterpret_cast<const uint8_t*>(kPinCancel.data()),
                           kPinCancel.size());
  K_event_timer_start(dev->op_timer, kRequestMs);
  return K_STATE_MACHINE_NEXT;
}

// Waits for the link acknowledgement alone, not for an answer message: positive is success, zero
// means keep waiting, negative is a failure.
Status cleanup_receive_ack(void* arg, int, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const int acked = get_ack(dev);
  if (acked == 0) return K_STATE_MACHINE_WAIT;
  K_event_timer_stop(dev->op_timer);
  return acked > 0 ? K_STATE_MACHINE_NEXT : K_STATE_MACHINE_ERROR;
}

K_state_machine_cleanup_t* pin_cleanup() {
  K_state_machine_cleanup_t* c = K_state_machine_cleanup_create(0, "pin entry cleanup", 0);
  K_state_machine_cleanup_insert_state(c, 1, 0, "requesting pin entry cancel",
                                       cleanup_request_cancel, nullptr, 0);
  K_state_machine_cleanup_insert_state(c, 2, 0, "receiving pin entry ack", cleanup_receive_ack,
                                       nullptr, 0);
  return c;
}

}  // namespace
}  // namespace kd::tcpx

extern "C" {

using namespace kd::tcpx;

// Two states, request then receive, with the cancel cleanup attached to the request state.
KD_INTERNAL K_state_machine_t* KD_tcpx_flow_pin(void) noexcept {
  return build("pin entry", {{1, "requesting pin entry", state_request_pin, nullptr, nullptr,
                              nullptr, pin_cleanup},
                             {2, "receiving pin entry", state_receive_pin}});
}

}  // extern "C"
