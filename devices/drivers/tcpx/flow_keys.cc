// The master/session key load (PIN, MAC and data keys, message "40") and the MAC generate and
// verify over data sent in blocks of 200 characters ("6E", "6G").

#include <algorithm>
#include <string>

#include "drivers/tcpx/flows.h"
#include "drivers/tcpx/prompt_messages.h"
#include "kdevices/kd_log.h"

namespace kd::tcpx {
namespace {

// Builds two state machines whose handlers take the device and return wait, next, done or error.
// The key load goes through the three key slots in turn, a request state followed by an answer
// state, and skips a slot that has no key. The MAC flow checks the data, sends it block by block
// and reads one result at the end. Between calls its progress lives in the device's store under
// kMacRest, kMacBlock and kMacLastBlock, which the first-block state sets up for the later ones.
Status fail(KD_dev_t* dev, KD_result_t code, const char* text) {
  KD_tcpx_log_error(dev, code, "%s", text);
  return K_STATE_MACHINE_ERROR;
}

// ---- Key load ----

constexpr uint64_t kKeyOf[] = {kPinKey, kMacKey, kDataKey};

// Indexes kKeyOf by the slot's numeric value, so the table and the KeySlot enumerators must stay
// in the same order. An unset key and an empty one both give nullptr, which leaves callers a
// single test for a missing key.
const char* key_of(KD_dev_t* dev, KeySlot slot) {
  const char* key = get_str(dev, kKeyOf[static_cast<size_t>(slot)]);
  return key != nullptr && key[0] != '\0' ? key : nullptr;
}

template <KeySlot Slot>
Status state_request_key(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  const char* key = key_of(dev, Slot);
  // The jump target is worked out from the slot value: 0, 1 and 2 lead to rows 3, 5 and 7 of the
  // load flow. Renumbering those rows breaks the skip unless the formula changes too.
  if (key == nullptr) {
    *next = static_cast<uint64_t>(Slot) * 2 + 3;  // past this key's answer
    return K_STATE_MACHINE_NEXT;
  }
  if (!key_text_ok(key)) {
    KD_tcpx_log_error(dev, KD_RESULT_INVALIDUSE,
                      "invalid key data for %s: len must be 8 bytes (single length) or 20 bytes "
                      "(double length, plus 4 byte check value)",
                      key_name(Slot));
    return K_STATE_MACHINE_ERROR;
  }
  // key_mgmt_session is set by the open flow from the terminal's key type, so the open has to run
  // before a key load.
  const KD_tcpx_data_t* d = data(dev);
  request(dev, "40", key_load_payload(Slot, d->key_mgmt_session != 0, key));
  return K_STATE_MACHINE_NEXT;
}

template <KeySlot Slot>
Status state_receive_key(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  Received r;
  const Read got = get_basic_message(dev, &r, "key load");
  // Waiting leaves the timer running; it is stopped only once a message or a failure has arrived.
  if (got == Read::kNone) return K_STATE_MACHINE_WAIT;
  K_event_timer_stop(dev->op_timer);
  if (got == Read::kFailed) return K_STATE_MACHINE_ERROR;
  if (std::string_view(r.msg.id, 2) != "40") {
    return fail(dev, KD_RESULT_DEVICE_ERROR, "received response to wrong command");
  }
  const char* name = key_name(Slot);
  switch (r.msg.status) {
    case '0':
      KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "loaded %s", name);
      return K_STATE_MACHINE_NEXT;
    case '1':
      KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "load for %s failed: key management error",
                        name);
      return K_STATE_MACHINE_ERROR;
    case '2':
      KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR,
                        "load for %s failed: system key handling error", name);
      return K_STATE_MACHINE_ERROR;
    default:
      KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR,
                        "load for %s failed with unknown status code '%c'", name, r.msg.status);
      return K_STATE_MACHINE_ERROR;
  }
}

// Reached after a loaded data key and also when there is none. With no keys at all the flow goes
// 1, 3, 5, 7 and finishes without sending a key.
Status state_keys_done(void*, uint64_t*) { return K_STATE_MACHINE_DONE; }

// ---- MAC ----

bool verify_mode(KD_dev_t* dev) {
  // The presence of a MAC picks the mode: with one the flow verifies, with none or an empty one it
  // generates.
  const char* mac = get_str(dev, kMac);
  return mac != nullptr && mac[0] != '\0';
}

const char* mode_text(bool verify) { return verify ? "verify mac" : "generate mac"; }

Status state_send_first_block(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  const bool verify = verify_mode(dev);
  const char* mode = mode_text(verify);
  const char* mac = get_str(dev, kMac);
  if (verify && !mac_text_ok(mac)) {
    KD_tcpx_log_error(dev, KD_RESULT_INVALIDUSE, "%s failed, given MAC is invalid: %s", mode, mac);
    return K_STATE_MACHINE_ERROR;
  }
  const char* data_text = get_str(dev, kMacData);
  const std::string_view data = data_text != nullptr ? data_text : "";
  if (data.empty()) {
    KD_tcpx_log_error(dev, KD_RESULT_INVALIDUSE, "%s failed, not given any data", mode);
    return K_STATE_MACHINE_ERROR;
  }
  if (data.size() > kMacMaxData) {
    KD_tcpx_log_error(dev, KD_RESULT_INVALIDUSE,
                      "%s failed, too much data given (%d bytes, limit is %d)", mode,
                      static_cast<int>(data.size()), static_cast<int>(kMacMaxData));
    return K_STATE_MACHINE_ERROR;
  }
  if (!mac_data_sendable(data)) {
    KD_tcpx_log_error(dev, KD_RESULT_INVALIDUSE,
                      "%s failed, data holds characters that cannot be sent", mode);
    return K_STATE_MACHINE_ERROR;
  }
  const size_t blocks = mac_blocks(data.size());
  KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Sending MAC data block 1 of %d", static_cast<int>(blocks));
  request(dev, verify ? "6G" : "6E", mac_first_payload(data, verify ? mac : ""));
  // substr throws when its start lies past the end, so the start is capped for data shorter than
  // one block. With 450 characters and blocks of 200, 250 remain here and kMacLastBlock becomes 2.
  set_str(dev, kMacRest, std::string(data.substr(std::min(data.size(), kMacChunk))).c_str());
  set_uint(dev, kMacBlock, 1);
  set_uint(dev, kMacLastBlock, blocks - 1);
  *next = 3;
  return K_STATE_MACHINE_NEXT;
}

Status state_wait_block_ack(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const int acked = get_ack(dev);
  if (acked < 0) return K_STATE_MACHINE_ERROR;
  if (acked == 0) return K_STATE_MACHINE_WAIT;
  K_event_timer_stop(dev->op_timer);
  return K_STATE_MACHINE_NEXT;
}

Status state_send_next_block(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  // kMacBlock is the zero-based number of the block to send. In the 450 character case block 1
  // takes 200 and leaves 50, block 2 takes those 50, and block 3 is past the last, 2, so the flow
  // goes on to the result.
  const uint64_t block = get_uint(dev, kMacBlock);
  const uint64_t last = get_uint(dev, kMacLastBlock);
  if (block > last) {
    // No block is sent on this path and the ack state may have stopped the timer, so it is started
    // here to cover the wait for the result.
    K_event_timer_start(dev->op_timer, kRequestMs);
    *next = 4;
    return K_STATE_MACHINE_NEXT;
  }
  const char* rest_text = get_str(dev, kMacRest);
  const std::string rest = rest_text != nullptr ? rest_text : "";
  const size_t n = std::min(rest.size(), kMacChunk);
  KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Sending MAC data block %d of %d", static_cast<int>(block + 1),
             static_cast<int>(last + 1));
  request(dev, "6E", mac_next_payload(block, last, std::string_view(rest).substr(0, n)));
  set_str(dev, kMacRest, rest.substr(n).c_str());
  set_uint(dev, kMacBlock, block + 1);
  *next = 2;
  return K_STATE_MACHINE_NEXT;
}

Status state_receive_mac(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  Received r;
  const Read got = get_basic_message(dev, &r, "generate/verify mac");
  if (got == Read::kNone) return K_STATE_MACHINE_WAIT;
  K_event_timer_stop(dev->op_timer);
  if (got == Read::kFailed) return K_STATE_MACHINE_ERROR;
  const MacAnswer m =
      read_mac_answer(std::string_view(r.msg.id, 2), static_cast<char>(r.msg.status), r.text());
  if (m.code != KD_RESULT_SUCCESS) return fail(dev, m.code, m.text.c_str());
  // A success answer with a MAC is a generated one and goes into the result; without a MAC it
  // confirms the one that was given.
  if (!m.mac.empty()) {
    put_result(dev, "mac", m.mac);
    KD_dev_log(dev, KD_LOGLEVEL_INFO, "mac generated: %s", m.mac.c_str());
  } else {
    const char* mac = get_str(dev, kMac);
    KD_dev_log(dev, KD_LOGLEVEL_INFO, "mac validated: %s", mac != nullptr ? mac : "");
  }
  return K_STATE_MACHINE_NEXT;
}

}  // namespace
}  // namespace kd::tcpx

extern "C" {

using namespace kd::tcpx;

KD_INTERNAL K_state_machine_t* KD_tcpx_flow_load_keys(void) noexcept {
  return build("load master/session keys",
               {{1, "request to load pin encryption key", state_request_key<KeySlot::kPin>},
                {2, "receive load pin encryption key ack", state_receive_key<KeySlot::kPin>},
                {3, "request to load mac key", state_request_key<KeySlot::kMac>},
                {4, "receive load mac key ack", state_receive_key<KeySlot::kMac>},
                {5, "request to load decryption key", state_request_key<KeySlot::kData>},
                {6, "receive load decryption key ack", state_receive_key<KeySlot::kData>},
                {7, "keys loaded", state_keys_done}});
}

// Rows 2 and 3 alternate while blocks remain. The handlers jump by these row numbers, so both must
// change together.
KD_INTERNAL K_state_machine_t* KD_tcpx_flow_mac_process(void) noexcept {
  return build("generate/verify mac",
               {{1, "sending first block of mac data", state_send_first_block},
                {2, "waiting for mac data send ack", state_wait_block_ack},
                {3, "sending next block of mac data", state_send_next_block},
                {4, "receiving generate/verify result", state_receive_mac}});
}

}  // extern "C"
