// The PIN flows (encrypted PIN block, or a security code typed in clear) and the keyed card
// entry.

#include <string>

#include "drivers/xpi/driver.h"
#include "drivers/xpi/flows.h"
#include "drivers/xpi/message_io.h"
#include "drivers/xpi/messages.h"
#include "drivers/xpi/prompt_messages.h"
#include "kbase/hash_dict.h"
#include "kdevices/kd_log.h"
#include "kdevices/kd_msg.h"

namespace kd::xpi {
namespace {

// Two and a half minutes, for both the PIN and the keyed card entry, as a person is typing.
constexpr int64_t kEntryMs = 150000;

// Creates the result dictionary if this is the first value of the operation, so the order in which
// flows store their values does not matter.
void put(KD_dev_t* dev, const char* key, const std::string& value) {
  if (dev->result == nullptr) dev->result = K_hash_dict_create(8, 0);
  K_hash_dict_insert(dev->result, key, value.c_str());
}

// Returns the text uncleaned. The pre functions clean it before storing it as a prompt, while
// state_request_pin passes it to pin_data as it is.
std::string message(KD_dev_t* dev, KD_msg_t id) {
  const char* text = KD_msg_to_string_dev(dev, id);
  return text != nullptr ? text : "";
}

// The text goes through "%s" so that a percent sign in it, for instance from a device answer, is
// not taken as a format.
Status fail(KD_dev_t* dev, KD_result_t code, const std::string& text) {
  KD_dev_xpi_set_result(dev, code, "%s", text.c_str());
  return K_STATE_MACHINE_ERROR;
}

// ---- PIN ----

Status state_pin_type(void* arg, uint64_t* next) {
  // Chooses the branch by setting the next step: 2 for an encrypted PIN, 3 for a security code
  // typed in clear. Type 0 is rejected as no usable choice.
  KD_dev_t* dev = dev_of(arg);
  switch (get_uint(dev, kPinType)) {
    case 0:
      return fail(dev, KD_RESULT_INVALIDUSE, "Could not determine type of pin to request");
    case KD_PIN_TYPE_DUKPT:
    case KD_PIN_TYPE_MASTERSESSION: {
      // These two types are refused without an account, so the customer is not asked for a PIN
      // that could not be completed.
      const char* account = get_str(dev, kAccount);
      if (account == nullptr || account[0] == '\0') {
        return fail(dev, KD_RESULT_INVALIDUSE, "Account required for this pin type");
      }
      *next = 2;
      return K_STATE_MACHINE_NEXT;
    }
    case KD_PIN_TYPE_SECCODE:
      *next = 3;
      return K_STATE_MACHINE_NEXT;
    // Other types also take the encrypted branch but need no account; state_request_pin then
    // passes an empty one.
    default:
      *next = 2;
      return K_STATE_MACHINE_NEXT;
  }
}

// Sets up the general input flow for a security code. Input type 0 is what makes
// state_request_input mask the typed characters, and kResultKey makes the value come back as
// "pin", the same key the encrypted branch uses.
bool clear_pin_pre(void* arg, Status*, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  set_uint(dev, kInputType, 0);
  set_str(dev, kPrompt, clean_text(message(dev, KD_MSG_ENTER_PIN_AND_OK)).c_str());
  set_str(dev, kResultKey, "pin");
  return true;
}

Status state_request_pin(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const char* account = get_str(dev, kAccount);
  add_message(dev, "Z62",
              pin_data(account != nullptr ? account : "", message(dev, KD_MSG_ENTER_PIN_AND_OK),
                       message(dev, KD_MSG_PLEASE_WAIT)),
              false, kEntryMs);
  return K_STATE_MACHINE_NEXT;
}

// On success both the ksn and the PIN are stored; on failure neither is, because the check comes
// first.
Status state_receive_pin(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  std::string text;
  const Status s = take_answer(dev, "", &text);
  if (s != K_STATE_MACHINE_NEXT) return s;
  std::string ksn;
  const Answer a = read_pin(text, &ksn);
  if (a.result != KD_RESULT_SUCCESS) {
    // The test depends on the wording of the error from read_pin: changing that prefix there would
    // silence this warning, though the step would still fail.
    if (a.error.starts_with("Unknown Z62"))
      KD_dev_log(dev, KD_LOGLEVEL_WARN, "%s", a.error.c_str());
    return fail(dev, a.result, a.error);
  }
  put(dev, "ksn", ksn);
  put(dev, "pin", *a.value);
  return K_STATE_MACHINE_NEXT;
}

// ---- Keyed payment ----

Status state_request_keyed(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // kKeyedVerify is a set of bits, so the CVV bit is tested on its own; the ZIP bit in the same
  // value is handled later by zip_pre.
  add_message(dev, "S16", keyed_data((get_uint(dev, kKeyedVerify) & KD_KEYEDVERIFY_CVV) != 0),
              false, kEntryMs);
  return K_STATE_MACHINE_NEXT;
}

Status state_receive_keyed(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  K_parser_t* p = nullptr;
  const int r = KD_dev_xpi_response_msr_keyed(dev, &p, "S16");
  if (r != K_STATE_MACHINE_NEXT) return static_cast<Status>(r);
  // The remaining bytes are copied into a string before the parser is destroyed, because the
  // pointer from K_parser_current must not be used afterwards.
  const std::string fields(reinterpret_cast<const char*>(K_parser_current(p)),
                           K_parser_remaining(p));
  K_parser_destroy(p);
  Keyed k;
  if (!read_keyed(fields, &k)) return fail(dev, KD_RESULT_BADREAD, "Bad read");
  put(dev, "account", k.account);
  put(dev, "expdate", k.expdate);
  // The key is left out when no value was read, so a caller can tell an absent code from an empty
  // one.
  if (k.cv) put(dev, "cv", *k.cv);
  return K_STATE_MACHINE_NEXT;
}

// Returns false before touching any state when ZIP verification was not requested. Otherwise it
// prepares the prompt, the input type and the result key that the shared input flow reads.
bool zip_pre(void* arg, Status*, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  if ((get_uint(dev, kKeyedVerify) & KD_KEYEDVERIFY_ZIP) == 0) return false;
  set_uint(dev, kInputType, KD_INPUTTYPE_ZIP);
  set_str(dev, kPrompt, clean_text(message(dev, KD_MSG_ENTER_ZIP_CODE)).c_str());
  set_str(dev, kResultKey, "zip");
  return true;
}

}  // namespace
}  // namespace kd::xpi

extern "C" {

using namespace kd::xpi;

// Steps 2 and 3 are alternatives, and state_pin_type jumps to one of them by number. Both use
// pass_through in the slot where the amount selection flow has amount_chosen, the function that
// receives the sub-flow's status, so that step 2 need not run on into step 3.
KD_INTERNAL K_state_machine_t* KD_dev_xpi_flow_pin(void) noexcept {
  return build("PIN",
               {{1, "Determining PIN type", state_pin_type},
                {2, "Encrypted PIN", nullptr, KD_dev_xpi_flow_pin_enc, nullptr, pass_through},
                {3, "Unencrypted PIN", nullptr, KD_dev_xpi_flow_request_input, clear_pin_pre,
                 pass_through}});
}

// Can be run only with the account already under kAccount if the PIN type needs one, since the
// check is made in state_pin_type and not here.
KD_INTERNAL K_state_machine_t* KD_dev_xpi_flow_pin_enc(void) noexcept {
  return build("PIN - encrypted", {{1, "Sending request", state_request_pin},
                                   {2, "Processing response", state_receive_pin}});
}

// The request step carries KD_dev_xpi_cleanup_cancel as its cleanup, as the device may still be
// waiting for typed data when the operation ends early. The account and expiry date are stored in
// step 2, before the encrypted data and the optional ZIP code are asked for.
KD_INTERNAL K_state_machine_t* KD_dev_xpi_flow_keyed(void) noexcept {
  return build(
      "Keyed payment",
      {{1, "Requesting keyed entry", state_request_keyed, nullptr, nullptr, nullptr,
        KD_dev_xpi_cleanup_cancel},
       {2, "Processing keyed response", state_receive_keyed},
       {3, "Requesting encrypted card data", nullptr, KD_dev_xpi_flow_enc_card_data, encrypted_pre},
       {4, "Requesting ZIP code", nullptr, KD_dev_xpi_flow_request_input, zip_pre}});
}

}  // extern "C"
