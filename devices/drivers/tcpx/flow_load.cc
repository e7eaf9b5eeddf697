// The EMV load: the initialisation data sent in chunks with the VEGA service EMV_INIT, the load
// id saved on the terminal, and the kernel's auto-initialisation enabled.

#include <string>

#include "drivers/tcpx/flows.h"
#include "drivers/tcpx/init_data.h"
#include "kbase/store.h"
#include "kdevices/kd_load.h"
#include "kdevices/kd_log.h"
#include "kdevices/kd_msg.h"

namespace kd::tcpx {
namespace {

// Loads the EMV parameters into the terminal and then records which load it holds. The data is
// built once into a buffer kept in the device's store; a three-row sub-flow sends it from the
// front, waits for the ack, reads the answer and loops until the buffer is empty. After that the
// old load id records are deleted, the new one is saved and auto-initialisation is turned on. A
// refused chunk ends the flow before any of those later steps.
constexpr size_t kChunk = 497;
constexpr uint64_t kLastChunkResendMs = 4500;
constexpr uint64_t kChunkResendMs = 2000;
constexpr uint8_t kSyncAutoInit = 16;
// Fixed length of a saved load id record. The open flow refuses a shorter one when reading it
// back, so its kLoadidRecordMin must not exceed this.
constexpr size_t kLoadidRecord = 300;
constexpr const char* kLabel = "send EMV init data";

// The rcodes only a chunk's answer gives.
constexpr uint8_t kRcodeMacFail = 0xAE;
constexpr uint8_t kRcodeNak = 0xB0;
constexpr uint8_t kRcodeAuthData = 0xB1;
constexpr uint8_t kRcodeAuthTag = 0xB2;

// The store owns the buffer and is given its deleter in state_generate; callers only borrow the
// pointer. Null means no data was stored.
Bytes* init_of(KD_dev_t* dev) {
  void* p = nullptr;
  return K_store_get_ptr(dev->state, kInitData, &p) ? static_cast<Bytes*>(p) : nullptr;
}

bool loading_pre(void* arg, Status*, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  set_str(dev, kDisplayText, KD_msg_to_string_dev(dev, KD_MSG_LOADING));
  return true;
}

Status state_generate(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  std::optional<Bytes> built = init_data(dev);
  if (!built) return K_STATE_MACHINE_ERROR;
  K_store_set_ptr(dev->state, kInitData, new Bytes(std::move(*built)),
                  [](void* p) { delete static_cast<Bytes*>(p); });
  return K_STATE_MACHINE_NEXT;
}

Status state_send_chunk(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // Checked before the buffer is touched, since a wait makes this state run again and bytes must
  // not be taken out twice.
  if (wait_to_flush_writes(dev)) return K_STATE_MACHINE_WAIT;
  Bytes* rest = init_of(dev);
  if (rest == nullptr || rest->empty()) {
    KD_tcpx_log_error(dev, KD_RESULT_INVALIDUSE, "send init data called without any init data");
    return K_STATE_MACHINE_ERROR;
  }
  KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "About to send next chunk, %d bytes remaining",
             static_cast<int>(rest->size()));
  // Equality counts as last, so no empty chunk trails a full one. 1000 bytes go as 497, 497 and 6
  // with lead bytes 0x01, 0x01 and 0x00; 994 bytes go as 497 with 0x01 and 497 with 0x00.
  const bool last = rest->size() <= kChunk;
  const size_t n = last ? rest->size() : kChunk;
  Bytes chunk;
  chunk.push_back(last ? 0x00 : 0x01);
  chunk.insert(chunk.end(), rest->begin(), rest->begin() + static_cast<std::ptrdiff_t>(n));
  // Removing the bytes now is what tells state_chunk_answer whether more follow: an empty buffer
  // means this was the last chunk.
  rest->erase(rest->begin(), rest->begin() + static_cast<std::ptrdiff_t>(n));
  // Rounds up: after the first chunk of 1000 bytes 503 remain, and (503 + 496) / 497 gives 2.
  KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "%d chunks left after this one",
             static_cast<int>((rest->size() + kChunk - 1) / kChunk));
  const Status s =
      send_emv(dev, kScodeInit, kRcodeNone, chunk, last ? kLastChunkResendMs : kChunkResendMs);
  if (s == K_STATE_MACHINE_NEXT) K_event_timer_start(dev->op_timer, kRequestMs);
  return s;
}

Status state_chunk_ack(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const Status s = receive_ack(dev, kLabel);
  // The service's answer comes separately from the ack and gets a full kRequestMs of its own.
  if (s == K_STATE_MACHINE_NEXT) K_event_timer_start(dev->op_timer, kRequestMs);
  return s;
}

Status fail_vega(KD_dev_t* dev, KD_result_t code, const char* reason) {
  KD_tcpx_log_error(dev, code, "%s failed (vega): %s", kLabel, reason);
  return K_STATE_MACHINE_ERROR;
}

Status state_chunk_answer(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  Received r;
  const Status s = receive_emv(dev, kLabel, &r);
  if (s == K_STATE_MACHINE_WAIT) return s;
  K_event_timer_stop(dev->op_timer);
  if (s != K_STATE_MACHINE_NEXT) return s;
  if (r.msg.code != kScodeInit) {
    KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR,
                      "%s failed (vega): wrong scode 0x%02X in response", kLabel, r.msg.code);
    return K_STATE_MACHINE_ERROR;
  }
  const Bytes* rest = init_of(dev);
  const bool more = rest != nullptr && !rest->empty();
  switch (r.msg.status) {
    case kRcodeClessFail:
    case kRcodeClessFailNoMac:
      // Refused contactless parameters matter only on a terminal with a contactless reader, as
      // found by the open. Without one the case counts as success.
      if (data(dev)->has_cless) {
        return fail_vega(dev, KD_RESULT_FUNCNOTSUPPORTED,
                         "contactless enabled, but contactless EMV parameters weren't accepted "
                         "during initialization");
      }
      [[fallthrough]];
    case kRcodeOk:
    case kRcodeOkNoMac:
      // Row 4 sends the next chunk. With nothing left *next stays untouched, and as this is the
      // last row the sub-flow ends.
      if (more) *next = 4;
      return K_STATE_MACHINE_NEXT;
    case kRcodeAck:
      // A bare ack is fine between chunks, but after the last one a final verdict is required.
      if (more) {
        *next = 4;
        return K_STATE_MACHINE_NEXT;
      }
      return fail_vega(dev, KD_RESULT_FUNCNOTSUPPORTED,
                       "received unexpected ACKafter emv load, this is probably due to a bug in "
                       "the contactless EMV params");
    case kRcodeFail:
      return fail_vega(dev, KD_RESULT_INVALIDUSE, "init data bad, validation failed");
    case kRcodeMacFail:
    case kRcodeAuthData:
    case kRcodeAuthTag:
      return fail_vega(dev, KD_RESULT_DEVICE_UNSUPPORTED,
                       "this device expects EMV load data to be MAC'd: need to remove MAC session "
                       "key from slot #4 in NAR to disable init MAC'ing");
    case kRcodeNak:
      // The terminal did not take the data: no load id may be saved over it.
      return fail_vega(dev, KD_RESULT_GENERICFAIL,
                       "comms error, size mismatch in last chunk of init data");
    default:
      KD_tcpx_log_error(dev, KD_RESULT_GENERICFAIL,
                        "%s failed (vega): unexpected reason code 0x%02X in response", kLabel,
                        r.msg.status);
      return K_STATE_MACHINE_ERROR;
  }
}

Status state_settle(void* arg, uint64_t*) {
  return wait_to_flush_writes(dev_of(arg)) ? K_STATE_MACHINE_WAIT : K_STATE_MACHINE_NEXT;
}

Status state_autoinit(void* arg, uint64_t*) { return send_sync(dev_of(arg), kSyncAutoInit); }

Status state_autoinit_ack(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  uint8_t status = 0;
  const Status s = receive_sync(dev, kSyncAutoInit, "autoinit enable", &status);
  if (s != K_STATE_MACHINE_NEXT) return s;
  if (status == 0) return K_STATE_MACHINE_NEXT;
  KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "autoinit enable failed");
  return K_STATE_MACHINE_ERROR;
}

// ---- Save loadid ----

Status expect_60(KD_dev_t* dev, const char* label, const char* failure) {
  Received r;
  const Read got = get_basic_message(dev, &r, label);
  if (got == Read::kNone) return K_STATE_MACHINE_WAIT;
  K_event_timer_stop(dev->op_timer);
  if (got == Read::kFailed) return K_STATE_MACHINE_ERROR;
  // Shared by the delete and the save, whose answers look alike: the id and a '0' status decide,
  // and the caller supplies the failure text.
  if (std::string_view(r.msg.id, 2) == "60" && r.msg.status == '0') return K_STATE_MACHINE_NEXT;
  KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "%s", failure);
  return K_STATE_MACHINE_ERROR;
}

Status state_delete_all(void* arg, uint64_t*) {
  // The first character of a "60" request picks the operation: '2' deletes here, '1' saves below
  // and '0' reads in the open flow. With the delete done first, a failed save leaves no old load
  // id behind.
  request(dev_of(arg), "60", "2FF");
  return K_STATE_MACHINE_NEXT;
}

Status state_delete_all_ack(void* arg, uint64_t*) {
  return expect_60(dev_of(arg), "loadid delete all", "loadid delete all old records failed");
}

Status state_save(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const char* v = dev->load != nullptr
                      ? KD_load_get_emvfield(dev->load, "", KD_LOAD_FIELD_LOADID, false)
                      : nullptr;
  // No load, or a load without an id, gives an empty string, and the record is then saved as all
  // zero bytes.
  const std::string loadid = v != nullptr ? v : "";
  if (loadid.size() > kLoadidRecord) {
    KD_tcpx_log_error(dev, KD_RESULT_INVALIDUSE, "loadid too long (must be < 300 chars, was %d)",
                      static_cast<int>(loadid.size()));
    return K_STATE_MACHINE_ERROR;
  }
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "Saving loadid to device: %s", loadid.c_str());
  set_info(dev, "loadid", loadid);
  std::string payload = "1" + loadid;
  // Pads with zero bytes to a constant 301, the operation character plus the record. A 40
  // character id is followed by 260 of them.
  payload.resize(1 + kLoadidRecord, '\0');
  request(dev, "60", payload);
  return K_STATE_MACHINE_NEXT;
}

Status state_save_ack(void* arg, uint64_t*) {
  return expect_60(dev_of(arg), "loadid save to table", "loadid save to table failed");
}

}  // namespace
}  // namespace kd::tcpx

extern "C" {

using namespace kd::tcpx;

KD_INTERNAL K_state_machine_t* KD_tcpx_flow_save_loadid(void) noexcept {
  return build("save loadid",
               {{3, "Requesting delete of all existing records", state_delete_all},
                {4, "Receiving delete all ack", state_delete_all_ack},
                {5, "Requesting save of current loadid to device data", state_save},
                {6, "Receiving acknowledgment of loadid save to device data", state_save_ack}});
}

// These numbers are local to the sub-flow: the jump to 4 in state_chunk_answer means the send row
// here, not row 4 of the EMV load.
KD_INTERNAL K_state_machine_t* KD_tcpx_flow_send_init_data(void) noexcept {
  return build("send EMV init data", {{4, "Sending init data chunk", state_send_chunk},
                                      {5, "Receiving async ack", state_chunk_ack},
                                      {6, "Receiving response to chunk send", state_chunk_answer}});
}

// Row 2 opens the session, and the cleanup that closes it is attached to row 3, the step right
// after. The load id waits until row 8 so that it is written only for data the terminal took.
KD_INTERNAL K_state_machine_t* KD_tcpx_flow_load(void) noexcept {
  return build("EMV load", {{1, "Displaying loading message", nullptr, KD_tcpx_flow_display_message,
                             loading_pre},
                            {2, "open emv session", nullptr, KD_tcpx_flow_session_open},
                            {3, "Generating init data", state_generate, nullptr, nullptr, nullptr,
                             close_session_cleanup},
                            {4, "Sending init data", nullptr, KD_tcpx_flow_send_init_data},
                            {7, "Delay to let async stuff finish", state_settle},
                            {8, "Saving loadid hash to device", nullptr, KD_tcpx_flow_save_loadid},
                            {9, "Enabling VEGA auto-initialization", state_autoinit},
                            {10, "Receiving auto-initialization ack", state_autoinit_ack}});
}

}  // extern "C"
