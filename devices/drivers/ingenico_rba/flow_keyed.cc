// The keyed entry: the account keyed on the terminal, then the security code and ZIP code.

#include <string>

#include "drivers/ingenico_rba/driver.h"
#include "drivers/ingenico_rba/flow_prompts.h"
#include "drivers/ingenico_rba/flow_reset.h"
#include "drivers/ingenico_rba/flow_util.h"
#include "drivers/ingenico_rba/flows.h"
#include "drivers/ingenico_rba/message_io.h"
#include "drivers/ingenico_rba/messages.h"
#include "drivers/ingenico_rba/prompt_messages.h"
#include "kbase/hash_dict.h"
#include "kbase/parser.h"
#include "kdevices/kd_enums.h"
#include "kdevices/kd_messaging.h"

namespace kd::rba {
namespace {

// Two and a half minutes for each entry, because a person is typing; the account, the security
// code and the ZIP code each get the full time.
constexpr int64_t kEntryMs = 150000;

// Gives 0 when the device has no driver data, so the callers need no check of their own.
uint32_t encryption(KD_dev_t* dev) {
  const KD_rba_data_t* d = data(dev);
  return d != nullptr ? d->encryption : 0;
}

// The bits say which extra values to ask for; cvv_pre and zip_pre test one bit each.
uint32_t verify(KD_dev_t* dev) { return static_cast<uint32_t>(get_uint(dev, kKeyedVerify)); }

// The text is passed as an argument and not as the format, so a percent sign in it stays plain
// text.
Status fail(KD_dev_t* dev, const Failure& f) {
  KD_dev_rba_set_result(dev, f.code, "%s", f.text.c_str());
  return K_STATE_MACHINE_ERROR;
}

// The pole line once per open for a zero amount; every time otherwise.
bool keyed_pole_pre(void* arg, Status* status, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  if (get_uint(dev, kAmount) == 0 && get_bool(dev, kPoleShown)) return false;
  const bool run = set_pole_pre(arg, status, next);
  // Set whatever set_pole_pre answered, so a later keyed entry with a zero amount skips the row
  // even if the line was not needed this time.
  set_bool(dev, kPoleShown, true);
  return run;
}

Status state_prompt_config(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // The prompt depends on both the encryption and the values to verify, so it is written for each
  // keyed payment before the account is requested.
  request(dev, keyed_prompt_config_request(keyed_prompt_value(encryption(dev), verify(dev))));
  return K_STATE_MACHINE_NEXT;
}

Status state_prompt_config_process(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  std::string body;
  if (!take_reply(dev, 60, &body)) return K_STATE_MACHINE_WAIT;
  // A first character of '2' confirms the write. An empty body counts as a failure, and the size
  // is tested before the character is read.
  if (!body.empty() && body[0] == '2') return K_STATE_MACHINE_NEXT;
  KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "Could not configure device for keyed entry");
  return K_STATE_MACHINE_ERROR;
}

// The separate CVV step runs only for these two encryption settings, and only if the CVV was asked
// for. With any other setting the row is skipped even when the bit is set.
bool cvv_pre(void* arg, Status*, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const uint32_t enc = encryption(dev);
  return (enc == kEncNone || enc == kEncTransArmor) && (verify(dev) & KD_KEYEDVERIFY_CVV);
}

// Unlike the CVV step, this one does not depend on the encryption.
bool zip_pre(void* arg, Status*, uint64_t*) {
  return verify(dev_of(arg)) & KD_KEYEDVERIFY_ZIP;
}

// ---- Account ----

Status state_account(void* arg, uint64_t*) {
  // Unlike the EMV start, the OnGuard form of the request depends on the encryption alone here,
  // with no profile setting involved.
  KD_dev_t* dev = dev_of(arg);
  request(dev, card_request(encryption(dev) == kEncOnGuard, "", "H"), kEntryMs);  // keyed only
  return K_STATE_MACHINE_NEXT;
}

// Waits for the account, reads it and stores its keys. It reads the messages itself instead of
// using take_reply, because two different ids are valid answers.
Status state_process(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  int id = -1;
  K_parser_t* p = nullptr;
  for (;;) {
    bool acked = false;
    p = get_message(dev, &id, &acked);
    if (p != nullptr) break;
    // An ACK alone, or a message without an id, may have a message behind it.
    if (!acked && !KD_messaging_has_read_messages(dev)) return K_STATE_MACHINE_WAIT;
  }
  // Stopped only once a real message is in hand; an ACK alone leaves the entry timer running.
  K_event_timer_stop(dev->op_timer);
  // The body is copied because the parser is destroyed on the next line, before the text is used.
  const std::string body(reinterpret_cast<const char*>(K_parser_current(p)), K_parser_remaining(p));
  K_parser_destroy(p);
  // Any other message in place of the account ends the entry as declined, not as a device error.
  if (id != 23 && id != 87) {
    log_unexpected(dev, id, body.size() + 3, false);
    KD_dev_rba_set_result(dev, KD_RESULT_DECLINE, "Declined");
    return K_STATE_MACHINE_ERROR;
  }
  ResultKeys keys;
  Failure f;
  const bool ok = read_keyed_account(body, encryption(dev), verify(dev), &keys, &f);
  // Keys are stored only after a complete read, so a failed entry leaves no partial account in the
  // result.
  if (!ok) return fail(dev, f);
  for (const auto& [key, value] : keys) K_hash_dict_insert(dev->result, key.c_str(), value.c_str());
  return K_STATE_MACHINE_DONE;
}

// ---- Security code and ZIP code ----

Status code_request(KD_dev_t* dev, const std::string& msg) {
  // Both code entries share this request and its timeout, and differ only in the message.
  request(dev, msg, kEntryMs);
  return K_STATE_MACHINE_NEXT;
}

// Shared by both codes: waits for the 21 reply, lets read_keyed_code check it for the given kind,
// and stores the value under key. On a failure nothing is stored.
Status code_reply(KD_dev_t* dev, KeyedCode code, const char* key) {
  std::string body;
  if (!take_reply(dev, 21, &body)) return K_STATE_MACHINE_WAIT;
  std::string value;
  Failure f;
  if (!read_keyed_code(body, code, &value, &f)) return fail(dev, f);
  K_hash_dict_insert(dev->result, key, value.c_str());
  return K_STATE_MACHINE_DONE;
}

Status cvv_start(void* arg, uint64_t*) { return code_request(dev_of(arg), cvv_entry_request()); }
Status cvv_end(void* arg, uint64_t*) { return code_reply(dev_of(arg), KeyedCode::kCvv, "cv"); }
Status zip_start(void* arg, uint64_t*) { return code_request(dev_of(arg), zip_entry_request()); }
Status zip_end(void* arg, uint64_t*) { return code_reply(dev_of(arg), KeyedCode::kZip, "zip"); }

}  // namespace
}  // namespace kd::rba

extern "C" {

using namespace kd::rba;

// The account and the two codes are flows of their own, each a request and its reply, so that the
// payment flow can skip the codes with a precondition.
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_keyed_account(void) noexcept {
  return build("Keyed account", 0,
               {{1, "Sending request", state_account}, {2, "Processing response", state_process}});
}

KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_keyed_cvv(void) noexcept {
  return build("Keyed CVV", 0,
               {{1, "Sending request", cvv_start}, {2, "Processing response", cvv_end}});
}

KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_keyed_zip(void) noexcept {
  return build("Keyed ZIP", 0,
               {{1, "Sending request", zip_start}, {2, "Processing response", zip_end}});
}

// The order matters: the prompt is configured and confirmed first, then the reset runs, and only
// then is the account requested. If the configuration is refused, the flow ends before the
// customer is asked for anything. The last two rows run only when their preconditions hold.
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_payment_keyed(void) noexcept {
  return build("Keyed Payment", 0,
               {{1, "Setting pole display message", nullptr, KD_dev_rba_flow_set_pole_line,
                 keyed_pole_pre},
                {2, "Configuring prompt", state_prompt_config},
                {3, "Processing response", state_prompt_config_process},
                {4, "Issuing reset", nullptr, KD_dev_rba_flow_reset},
                {5, "Requesting account", nullptr, KD_dev_rba_flow_keyed_account},
                {6, "Requesting CVV", nullptr, KD_dev_rba_flow_keyed_cvv, cvv_pre},
                {7, "Requesting ZIP", nullptr, KD_dev_rba_flow_keyed_zip, zip_pre}});
}

}  // extern "C"
