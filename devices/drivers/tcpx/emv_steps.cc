// What the EMV stages share: the engine request just received kept in the state store (its rcode
// and data), the answer that waits for its VEGA ACK, the translated texts and the tag merge.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "drivers/tcpx/emv_params.h"
#include "drivers/tcpx/flows.h"
#include "kdevices/kd_emv.h"
#include "kdevices/kd_msg.h"

namespace kd::tcpx {

// With no request stored this gives kRcodeNone, the value step_ready takes as "no error", so a
// step that runs before any request is not stopped.
uint8_t last_rcode(KD_dev_t* dev) {
  return has(dev, kRcode) ? static_cast<uint8_t>(get_uint(dev, kRcode)) : kRcodeNone;
}

// Empty both when no data is stored and when the stored hex does not decode; a partly decoded
// buffer is dropped, not returned.
std::vector<uint8_t> emv_data(KD_dev_t* dev) {
  Bytes out;
  const char* hex = get_str(dev, kEmvData);
  if (hex != nullptr && !hex_to_bytes(hex, &out)) out.clear();
  return out;
}

// The data is kept as upper-case hex text, two digits a byte (0x5A becomes "5A"), which emv_data
// turns back into bytes.
void take_request(KD_dev_t* dev, const Received& r) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  KD_op_delay_reset(dev);
  set_uint(dev, kRcode, r.msg.status);
  // A request without data is not read with the data of the one before.
  remove(dev, kEmvData);
  if (r.data.empty()) return;
  std::string hex;
  for (uint8_t b : r.data) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 0x0F]);
  }
  set_str(dev, kEmvData, hex.c_str());
}

// Only a complete request replaces the stored rcode and data. On WAIT the operation timer keeps
// running, since the state will be entered again; on any other outcome it is stopped here.
Status receive_request(KD_dev_t* dev, const char* label, Received* r) {
  const Status s = receive_emv(dev, label, r);
  if (s == K_STATE_MACHINE_NEXT) {
    take_request(dev, *r);
  } else if (s != K_STATE_MACHINE_WAIT) {
    K_event_timer_stop(dev->op_timer);
  }
  return s;
}

// On false the caller must return `*status`, which is WAIT during the delay or ERROR for a bad
// rcode; on true `*status` is left untouched.
bool step_ready(KD_dev_t* dev, Status* status, const char* error) {
  if (KD_op_delay(dev, kStepDelayMs)) {
    *status = K_STATE_MACHINE_WAIT;
    return false;
  }
  KD_op_delay_reset(dev);
  if (last_rcode(dev) == kRcodeNone) return true;
  KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, error, last_rcode(dev));
  *status = K_STATE_MACHINE_ERROR;
  return false;
}

// `*next` changes only once the send reports NEXT, so a WAIT or an error does not jump to the ACK
// state.
Status answer_emv(KD_dev_t* dev, uint8_t scode, uint8_t rcode, std::span<const uint8_t> data,
                  uint64_t ack_state, uint64_t* next, uint64_t resend_ms) {
  const Status s = send_emv(dev, scode, rcode, data, resend_ms);
  if (s == K_STATE_MACHINE_NEXT) *next = ack_state;
  return s;
}

std::string msg_text(KD_dev_t* dev, int id) {
  const char* text = KD_msg_to_string_dev(dev, id);
  return text != nullptr ? text : "";
}

// False means the tags could not be read. Bytes that yield no text still count as success and
// leave the card data as it was.
bool merge_tags(KD_dev_t* dev, std::span<const uint8_t> bytes, const char* label) {
  std::string text;
  if (!read_logged_tags(dev, bytes, label, &text)) return false;
  if (!text.empty()) KD_icc_set(dev, text.c_str(), true);
  return true;
}

Status unexpected_scode(KD_dev_t* dev, uint8_t scode) {
  KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR,
                    "Received message with unexpected service code: %s (0x%02X)", scode_text(scode),
                    scode);
  return K_STATE_MACHINE_ERROR;
}

K_state_machine_cleanup_t* emv_cancel_cleanup() {
  return sub_cleanup("cancel EMV txn", KD_tcpx_flow_emv_cancel(true));
}

Status fail_with(KD_dev_t* dev, KD_result_t code, const char* text) {
  KD_tcpx_log_error(dev, code, "%s", text);
  return K_STATE_MACHINE_ERROR;
}

}  // namespace kd::tcpx
