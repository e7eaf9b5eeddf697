// The swipe flow and the encrypted card data flow.

#include <string>

#include "drivers/xpi/driver.h"
#include "drivers/xpi/flows.h"
#include "drivers/xpi/message_io.h"
#include "drivers/xpi/messages.h"
#include "kbase/hash_dict.h"
#include "kdevices/kd_log.h"

namespace kd::xpi {
namespace {

// Builds two state machines that fill dev->result, the dictionary that the states share. The swipe
// machine sends S20, stores the track data from the reply and then may run the second machine as
// its third state. That one sends E06, takes the E07 answer and swaps the clear card fields for an
// encrypted value, so the clear fields must be in dev->result before it starts. Request states go
// straight on, while receive states return WAIT until their message has come.
constexpr int64_t kSwipeMs = 150000;
constexpr int64_t kEncMs = 5000;

Status state_request_swipe(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  add_message(dev, "S20", swipe_data(get_uint(dev, kAmount)), false, kSwipeMs);
  return K_STATE_MACHINE_NEXT;
}

Status state_receive_swipe(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  K_parser_t* p = nullptr;
  const Read r = read_status_reply(dev, "S20", StatusTable::kMsrKeyed, &p, nullptr);
  if (r == Read::kWait) return K_STATE_MACHINE_WAIT;
  if (r == Read::kFailed) return K_STATE_MACHINE_ERROR;
  // The parser owns these bytes, so they are copied into a string before K_parser_destroy;
  // read_swipe then works on the copy.
  const std::string fields(reinterpret_cast<const char*>(K_parser_current(p)),
                           K_parser_remaining(p));
  K_parser_destroy(p);
  const Swipe s = read_swipe(fields);
  K_hash_dict_insert(dev->result, "trackdata", s.trackdata.c_str());
  // The key is written only for a contactless read; there is no "no" value, so readers must test
  // for its presence.
  if (s.rfid) K_hash_dict_insert(dev->result, "rfid", "yes");
  return K_STATE_MACHINE_NEXT;
}

Status state_request_enc(void* arg, uint64_t*) {
  add_message(dev_of(arg), "E06", "", false, kEncMs);
  return K_STATE_MACHINE_NEXT;
}

Status state_receive_enc(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  bool eot = false;
  K_parser_t* p = get_response(dev, "E07", &eot);
  // No parser and no EOT means that nothing has arrived yet, so the timer has to keep running.
  // Past this line the request is over, by answer or by EOT, and the timer is stopped before
  // either is handled.
  if (p == nullptr && !eot) return K_STATE_MACHINE_WAIT;
  K_event_timer_stop(dev->op_timer);
  if (p == nullptr) {
    KD_dev_xpi_set_result(dev, KD_RESULT_CANCEL, "Canceled");
    return K_STATE_MACHINE_ERROR;
  }
  const std::string text(reinterpret_cast<const char*>(K_parser_current(p)), K_parser_remaining(p));
  K_parser_destroy(p);
  const EncData enc = read_enc_data(text);
  // Stored before enc.result is checked, so a failed answer that carries a key id still reports
  // it.
  if (enc.has_key_id) {
    K_hash_dict_insert(dev->result, "e_id", ("TransArmor|" + enc.key_id).c_str());
  }
  if (!enc.masked_payload.empty()) {
    KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Encrypted Data Payload Decoded:");
    KD_dev_log_hexdump(dev, KD_LOGLEVEL_DEBUG, enc.masked_payload.data(),
                       enc.masked_payload.size());
  }
  if (enc.result != KD_RESULT_SUCCESS) {
    // The text goes through "%s" so that a percent sign in it is not taken as a format.
    KD_dev_xpi_set_result(dev, enc.result, "%s", enc.error.c_str());
    return K_STATE_MACHINE_ERROR;
  }
  if (enc.expdate) K_hash_dict_insert(dev->result, "expdate", enc.expdate->c_str());
  if (enc.cv) K_hash_dict_insert(dev->result, "cv", enc.cv->c_str());
  if (enc.cardholdername) {
    K_hash_dict_insert(dev->result, "cardholdername", enc.cardholdername->c_str());
  }
  std::string key;
  std::string value;
  std::string error;
  // Works from the clear entries that earlier states left in dev->result and picks both the name
  // and the value of the entry to store.
  if (!enc_value(enc, K_hash_dict_get(dev->result, "trackdata"),
                 K_hash_dict_get(dev->result, "account"), K_hash_dict_get(dev->result, "icc"), &key,
                 &value, &error)) {
    KD_dev_xpi_set_result(dev, KD_RESULT_DEVICE_ERROR, "%s", error.c_str());
    return K_STATE_MACHINE_ERROR;
  }
  K_hash_dict_insert(dev->result, key.c_str(), value.c_str());
  // The clear entries go last because enc_value reads them above.
  K_hash_dict_remove(dev->result, "account");
  K_hash_dict_remove(dev->result, "trackdata");
  return K_STATE_MACHINE_NEXT;
}

}  // namespace
}  // namespace kd::xpi

extern "C" {

using namespace kd::xpi;

KD_INTERNAL K_state_machine_t* KD_dev_xpi_flow_swipe(void) noexcept {
  // Row 3 has no state function: it runs the encrypted card data machine, and encrypted_pre lets
  // it start only when the encryption is kTra.
  return build("Starting payment", {{1, "Requesting swipe", state_request_swipe, nullptr, nullptr,
                                     nullptr, KD_dev_xpi_cleanup_cancel},
                                    {2, "Processing swipe response", state_receive_swipe},
                                    {3, "Requesting encrypted card data", nullptr,
                                     KD_dev_xpi_flow_enc_card_data, encrypted_pre}});
}

KD_INTERNAL K_state_machine_t* KD_dev_xpi_flow_enc_card_data(void) noexcept {
  return build("Encrypted card data", {{1, "Requesting encrypted data", state_request_enc},
                                       {2, "Processing encrypted data", state_receive_enc}});
}

}  // extern "C"
