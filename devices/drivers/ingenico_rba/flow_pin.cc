// PIN entry outside an EMV transaction: an encrypted PIN block for an account (DUKPT or master
// session), or a plain security code.

#include <string>

#include "drivers/ingenico_rba/driver.h"
#include "drivers/ingenico_rba/flow_payment.h"
#include "drivers/ingenico_rba/message_io.h"
#include "drivers/ingenico_rba/messages.h"
#include "drivers/ingenico_rba/prompt_messages.h"
#include "drivers/ingenico_rba/payment_replies.h"
#include "kbase/hash_dict.h"

namespace kd::rba {
namespace {

using namespace pay;

// These values are both the state numbers in the PIN machine and what state_start writes to
// `next`, so the two uses must stay equal. Number 1 is taken by state_start itself.
enum : uint64_t { kEncrypted = 2, kUnencrypted = 3 };

Status state_start(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  const uint64_t type = get_uint(dev, kPinType);
  if (type == 0) {
    KD_dev_rba_set_result(dev, KD_RESULT_INVALIDUSE, "Could not determine type of pin to request");
    return K_STATE_MACHINE_ERROR;
  }
  // A security code is settled before the account check because its request carries no account.
  if (type == KD_PIN_TYPE_SECCODE) {
    *next = kUnencrypted;
    return K_STATE_MACHINE_NEXT;
  }
  const char* account = get_str(dev, kPinAccount);
  // Only these two types insist on an account. Another non-zero type still takes the encrypted
  // path, where enc_send turns a missing account into an empty string and asks for a non-DUKPT
  // PIN.
  const bool keyed = type == KD_PIN_TYPE_DUKPT || type == KD_PIN_TYPE_MASTERSESSION;
  if (keyed && (account == nullptr || account[0] == '\0')) {
    KD_dev_rba_set_result(dev, KD_RESULT_INVALIDUSE, "Account required for this pin type");
    return K_STATE_MACHINE_ERROR;
  }
  *next = kEncrypted;
  return K_STATE_MACHINE_NEXT;
}

// Hands the sub-flow's status on unchanged. The DONE of the encrypted entry thus ends the whole
// PIN machine instead of letting it run on into the unencrypted state that follows it in the
// table.
Status pin_post(void*, Status sub, uint64_t*) { return sub; }

// The reply's outcome into the result.
Status finish(KD_dev_t* dev, const PinReply& r) {
  if (r.code != KD_RESULT_SUCCESS) {
    KD_dev_rba_set_result(dev, r.code, "%s", r.text.c_str());
    return K_STATE_MACHINE_ERROR;
  }
  K_hash_dict_insert(dev->result, "pin", r.pin.c_str());
  // The key serial number is optional in a reply; without one the result has no "ksn" key at all,
  // rather than an empty value.
  if (!r.ksn.empty()) K_hash_dict_insert(dev->result, "ksn", r.ksn.c_str());
  return K_STATE_MACHINE_DONE;
}

Status enc_send(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const char* account = get_str(dev, kPinAccount);
  const bool dukpt = get_uint(dev, kPinType) == KD_PIN_TYPE_DUKPT;
  request(dev, pin_request(dukpt, account != nullptr ? account : ""), kCardWaitMs);
  return K_STATE_MACHINE_NEXT;
}

Status enc_process(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  std::string body;
  if (!take_reply(dev, 31, &body)) return K_STATE_MACHINE_WAIT;
  // The type is read from the state again to choose the reply's layout, so kPinType must not
  // change between sending and processing.
  return finish(dev, read_pin_reply(body, get_uint(dev, kPinType) == KD_PIN_TYPE_DUKPT));
}

Status unenc_send(void* arg, uint64_t*) {
  request(dev_of(arg), pin_entry_request(), kCardWaitMs);
  return K_STATE_MACHINE_NEXT;
}

Status unenc_process(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  std::string body;
  // The plain code comes back as a 21. message, the encrypted PIN block as a 31., so each path
  // waits for its own number.
  if (!take_reply(dev, 21, &body)) return K_STATE_MACHINE_WAIT;
  return finish(dev, read_seccode_reply(body));
}

K_state_machine_t* pin_enc() {
  return build("PIN - encrypted", 0,
               {{1, "Sending request", enc_send}, {2, "Processing response", enc_process}});
}

K_state_machine_t* pin_unenc() {
  return build("PIN - unencrypted", 0,
               {{1, "Sending request", unenc_send}, {2, "Processing response", unenc_process}});
}

}  // namespace
}  // namespace kd::rba

extern "C" {

using namespace kd::rba;

KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_pin(void) noexcept {
  return build("PIN", 0,
               {{1, "Determining PIN type", state_start},
                {kEncrypted, "Encrypted PIN", nullptr, pin_enc, nullptr, pin_post},
                {kUnencrypted, "Unencrypted PIN", nullptr, pin_unenc, nullptr, pin_post}});
}

}  // extern "C"
