// The PIN flows: "Pin" picks the entry by the PIN type, "Pin - Encrypted" asks for a PIN block
// and KSN for an account, "Pin - Unencrypted" for a security code typed in clear.

#include <string>

#include "drivers/pax/driver.h"
#include "drivers/pax/messages.h"
#include "kdevices/kd_msg.h"

namespace kd::pax {
namespace {

using Status = K_state_machine_status_t;

// Gets a PIN or a security code from the terminal and leaves it in the result as "pin", with "ksn"
// beside it for the encrypted kind. The picker checks the type in the state and jumps to step 2 or
// 3, each of which runs one of the two entry flows as a sub-flow. Those flows can also be started
// directly, as Payment Start does with the encrypted one, and then the picker's checks do not
// apply. Each entry sends one command and waits for its answer: A28/A29 encrypted, A36/A37 in
// clear.
Status pin_type(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  const uint64_t type = get_uint(dev, kPinType);
  const char* account = get_str(dev, kAccount);
  switch (type) {
    case 0:
      KD_dev_pax_set_result(dev, KD_RESULT_INVALIDUSE,
                            "Could not determine type of pin to request");
      return K_STATE_MACHINE_ERROR;
    case KD_PIN_TYPE_DUKPT:
      // The account is checked here because send_encrypted would turn a missing one into empty
      // text and send the request all the same.
      if (account == nullptr || account[0] == '\0') {
        KD_dev_pax_set_result(dev, KD_RESULT_INVALIDUSE, "Account required for this pin type");
        return K_STATE_MACHINE_ERROR;
      }
      *next = 2;
      return K_STATE_MACHINE_NEXT;
    case KD_PIN_TYPE_MASTERSESSION:
      KD_dev_pax_set_result(dev, KD_RESULT_INVALIDUSE, "Pin type 'MASTER SESSION' not supported");
      return K_STATE_MACHINE_ERROR;
    case KD_PIN_TYPE_SECCODE:
      *next = 3;
      return K_STATE_MACHINE_NEXT;
    // Other types also go to the encrypted entry, but without the account check.
    default:
      *next = 2;
      return K_STATE_MACHINE_NEXT;
  }
}

// Either entry's outcome is the flow's.
Status entry_post(void*, Status sub, uint64_t*) {
  // DONE, not NEXT, is returned on success: after the encrypted entry in step 2, NEXT would lead
  // on to step 3 and ask for a security code as well.
  return sub == K_STATE_MACHINE_DONE ? K_STATE_MACHINE_DONE : K_STATE_MACHINE_ERROR;
}

Status send_encrypted(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const char* account = get_str(dev, kAccount);
  // Payment Start arrives here with the masked account of the card just read.
  request(dev, "A28", pin_request_data(account != nullptr ? account : ""));
  return K_STATE_MACHINE_NEXT;
}

Status receive_encrypted(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  K_parser_t* p = take_response(dev, "A29");
  if (p == nullptr) return K_STATE_MACHINE_WAIT;
  K_event_timer_stop(dev->op_timer);
  // A zero return means the heading ended the flow and has left its own result code, so none is
  // set here.
  if (!KD_dev_pax_process_generic_response(dev, p, "PIN entry")) {
    K_parser_destroy(p);
    return K_STATE_MACHINE_ERROR;
  }
  // The reply is used after the parser is gone, so PinReply has to hold its own copies.
  const PinReply r = read_pin_reply(rest_of(p));
  K_parser_destroy(p);
  if (!r.has_pin) {
    KD_dev_pax_set_result(dev, KD_RESULT_DEVICE_ERROR, "Could not parse pin");
    return K_STATE_MACHINE_ERROR;
  }
  put(dev, "pin", r.pin.c_str());
  // An encrypted PIN cannot be used without the KSN that identifies its key, so the flow fails
  // although "pin" is already in the result.
  if (!r.has_ksn) {
    KD_dev_pax_set_result(dev, KD_RESULT_DEVICE_ERROR, "Could not parse ksn");
    return K_STATE_MACHINE_ERROR;
  }
  put(dev, "ksn", r.ksn.c_str());
  return K_STATE_MACHINE_DONE;
}

Status send_clear(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  request(dev, "A36",
          clear_pin_request_data(KD_msg_to_string(KD_LANG_EN, KD_MSG_ENTER_SECURITY_CODE)));
  return K_STATE_MACHINE_NEXT;
}

Status receive_clear(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  K_parser_t* p = take_response(dev, "A37");
  if (p == nullptr) return K_STATE_MACHINE_WAIT;
  K_event_timer_stop(dev->op_timer);
  // The outcome is kept and tested only after the parser is destroyed, so one destroy serves both
  // paths.
  const int ok = KD_dev_pax_process_generic_response(dev, p, "Unencrypted pin");
  std::string_view rest = rest_of(p);
  // The code ends at the first separator: "123", a separator and "9" give "123". Without a
  // separator the whole rest is taken.
  if (const size_t fs = rest.find(kFs); fs != std::string_view::npos) rest = rest.substr(0, fs);
  // Copied, at most 63 characters, because "rest" points into the parser's message. An empty entry
  // is accepted and gives an empty "pin".
  const std::string code(rest.substr(0, 63));
  K_parser_destroy(p);
  if (!ok) return K_STATE_MACHINE_ERROR;
  put(dev, "pin", code.c_str());
  return K_STATE_MACHINE_DONE;
}

}  // namespace
}  // namespace kd::pax

extern "C" {

// Used by the picker below and by Payment Start, so a change here affects card payments too.
K_state_machine_t* KD_dev_pax_flow_pin_enc(void) noexcept {
  return kd::build("Pin - Encrypted", kd::pax::kMachineFlags,
                   {{1, "Sending request", kd::pax::send_encrypted},
                    {2, "Processing response", kd::pax::receive_encrypted}});
}

K_state_machine_t* KD_dev_pax_flow_pin_unenc(void) noexcept {
  return kd::build("Pin - Unencrypted", kd::pax::kMachineFlags,
                   {{1, "Sending request", kd::pax::send_clear},
                    {2, "Processing response", kd::pax::receive_clear}});
}

// pin_type jumps to 2 or 3 by number, so the order of the two entries is fixed.
K_state_machine_t* KD_dev_pax_flow_pin(void) noexcept {
  return kd::build(
      "Pin", kd::pax::kMachineFlags,
      {{1, "Determining Pin type", kd::pax::pin_type},
       {2, "Encrypted Pin", nullptr, KD_dev_pax_flow_pin_enc, nullptr, kd::pax::entry_post},
       {3, "Unencrypted Pin", nullptr, KD_dev_pax_flow_pin_unenc, nullptr, kd::pax::entry_post}});
}

}  // extern "C"
