// The signature capture: the customer signs, the vector data comes back in numbered blocks and
// becomes a bilevel TIFF picture under "image".

#include <string>

#include "drivers/ingenico_rba/driver.h"
#include "drivers/ingenico_rba/flow_prompts.h"
#include "drivers/ingenico_rba/flow_reset.h"
#include "drivers/ingenico_rba/flow_util.h"
#include "drivers/ingenico_rba/message_io.h"
#include "drivers/ingenico_rba/prompt_messages.h"
#include "drivers/ingenico_rba/signature.h"
#include "kbase/buf.h"
#include "kbase/hash_dict.h"
#include "kbase/parser.h"
#include "kbase/store.h"
#include "kdevices/kd_dev.h"
#include "kdevices/kd_log.h"
#include "kdevices/kd_msg.h"
#include "kdevices/sigcap.h"

namespace kd::rba {
namespace {

// Captures a signature in seven state machine steps and leaves it as a base64 picture in
// dev->result. Start steps send a request and arm the operation timer; wait steps return WAIT
// until the matching reply is there. The block count, the zero-based index of the current block
// and the growing data buffer live in dev->state, so they survive between calls. Steps 5 and 6
// repeat once per block, then step 7 takes the buffer and converts it. Errors reported by the
// device end the flow with a result set, while a failed conversion is only logged.
constexpr int64_t kSignMs = 150000;
// Inclusive limit: a count of 10 is accepted, 11 is refused before any block is requested.
constexpr uint64_t kMaxBlocks = 10;
// Step ids used both in the table below and as jump targets in sig_req_block_wait, so the two stay
// in step.
enum SigStep : uint64_t { kBlockStart = 5, kProcess = 7 };

// Release function handed to the store together with the buffer; it has the void* signature the
// store expects.
void rba_cancel_buf(void* buf) { K_buf_destroy(static_cast<K_buf_t*>(buf)); }

// Returns a borrowed pointer: the store still owns the buffer. Gives nullptr when there is no
// entry.
K_buf_t* sig_data(KD_dev_t* dev) {
  void* p = nullptr;
  return K_store_get_ptr(dev->state, kSigData, &p) ? static_cast<K_buf_t*>(p) : nullptr;
}

Status sig_entry_start(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // Both counters start from zero so that values of an earlier capture cannot steer the block
  // loop.
  set_uint(dev, kSigBlocks, 0);
  set_uint(dev, kSigBlock, 0);
  K_store_set_ptr(dev->state, kSigData, K_buf_create(0), rba_cancel_buf);
  const char* prompt = KD_msg_to_string_dev(dev, KD_MSG_PLEASE_SIGN);
  // The customer needs time to sign, so this wait gets 150000 ms, two and a half minutes, in place
  // of the default.
  request(dev, signature_request(prompt != nullptr ? prompt : ""), kSignMs);
  return K_STATE_MACHINE_NEXT;
}

Status sig_entry_wait(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  std::string body;
  if (!take_reply(dev, 20, &body)) return K_STATE_MACHINE_WAIT;
  const Failure f = signature_status(body);
  if (f.code == KD_RESULT_SUCCESS) return K_STATE_MACHINE_NEXT;
  // The text goes through "%s" so that a percent sign in it is not read as a format.
  KD_dev_rba_set_result(dev, f.code, "%s", f.text.c_str());
  return K_STATE_MACHINE_ERROR;
}

Status sig_req_num_blocks_start(void* arg, uint64_t*) {
  request(dev_of(arg), signature_count_request());
  return K_STATE_MACHINE_NEXT;
}

Status sig_req_num_blocks_wait(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  std::string body;
  if (!take_reply(dev, 29, &body)) return K_STATE_MACHINE_WAIT;
  uint64_t n = 0;
  if (!read_block_count(body, &n)) {
    KD_dev_log(dev, KD_LOGLEVEL_DEBUG,
               "signature capture failed: could not determine number of signature blocks");
    KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, nullptr);
    return K_STATE_MACHINE_ERROR;
  }
  set_uint(dev, kSigBlocks, n);
  // A count of 0 passes: block 0 is still requested and the reply to it decides how the flow goes
  // on.
  if (n > kMaxBlocks) {
    KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "Invalid number of blocks returned");
    return K_STATE_MACHINE_ERROR;
  }
  KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "signature capture has %lld total blocks",
             static_cast<long long>(n));
  return K_STATE_MACHINE_NEXT;
}

Status sig_req_block_start(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const uint64_t n = get_uint(dev, kSigBlock);
  // The log counts from 1, the request from 0: for n = 0 it logs block 1 and asks for block 0.
  KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "signature capture requesting block %llu",
             static_cast<unsigned long long>(n + 1));
  request(dev, signature_block_request(n));
  return K_STATE_MACHINE_NEXT;
}

// A reply for another block leaves the wait, and its timer, running.
Status sig_req_block_wait(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  const uint64_t n = get_uint(dev, kSigBlock);
  for (;;) {
    // get_response is called directly because take_reply would stop the timer for a reply about
    // the wrong block too.
    K_parser_t* p = get_response(dev, 29, nullptr);
    if (p == nullptr) return K_STATE_MACHINE_WAIT;
    // The payload is copied before the parser goes away, and body has to outlive the view in
    // bytes.
    const std::string body(reinterpret_cast<const char*>(K_parser_current(p)),
                           K_parser_remaining(p));
    K_parser_destroy(p);
    std::string_view bytes;
    Failure f;
    switch (read_block(body, n, &bytes, &f)) {
      case BlockReply::kOther:
        continue;
      // DONE here ends the whole flow, so blocks already collected are not turned into a picture.
      case BlockReply::kNone:
        K_event_timer_stop(dev->op_timer);
        return K_STATE_MACHINE_DONE;
      case BlockReply::kFailed:
        K_event_timer_stop(dev->op_timer);
        KD_dev_rba_set_result(dev, f.code, "%s", f.text.c_str());
        return K_STATE_MACHINE_ERROR;
      case BlockReply::kData:
        break;
    }
    K_event_timer_stop(dev->op_timer);
    if (K_buf_t* b = sig_data(dev)) K_buf_add(b, bytes.data(), bytes.size());
    // With 3 blocks, n = 0 stores 1 and returns to step 5; n = 2 stores 3, which is not below 3,
    // and goes to step 7.
    set_uint(dev, kSigBlock, n + 1);
    *next = n + 1 < get_uint(dev, kSigBlocks) ? kBlockStart : kProcess;
    return K_STATE_MACHINE_NEXT;
  }
}

Status sig_process_data(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // Taking the pointer out of the store moves ownership here, so each path below destroys the
  // buffer itself.
  auto* buf = static_cast<K_buf_t*>(K_store_take_ptr(dev->state, kSigData));
  if (buf == nullptr || K_buf_len(buf) == 0) {
    K_buf_destroy(buf);
    return K_STATE_MACHINE_DONE;
  }
  // The parser works on a copy because buf is cleared and reused as the output of the conversion.
  K_parser_t* stream = K_parser_create_copy(K_buf_data(buf), K_buf_len(buf));
  KD_rba_sig_t* sig = KD_rba_sig_create(stream);
  K_buf_clear(buf);
  const bool drawn =
      sig != nullptr && KD_sigcap_write_buf(buf, KD_SIGCAP_TIFF, KD_SIGCAP_BASE64,
                                            KD_rba_sig_seg_cb, KD_product_desc(), sig,
                                            KD_rba_sig_aspect(sig), KD_rba_sig_norm_pen(sig));
  // A picture that cannot be made leaves the operation successful without "image".
  if (!drawn) {
    KD_dev_log(dev, KD_LOGLEVEL_WARN, "signature capture failed: error during TIFF conversion");
  } else if (K_parser_remaining(stream) > 0) {
    // Unread bytes mean the vector data was not understood to its end, so the drawn picture is
    // dropped.
    KD_dev_log(dev, KD_LOGLEVEL_WARN,
               "signature capture failed: error parsing Ingenico vector signature format");
  } else if (K_buf_len(buf) > 0) {
    K_hash_dict_insert(dev->result, "image", K_buf_cstr(buf));
  } else {
    KD_dev_log(dev, KD_LOGLEVEL_WARN, "signature capture failed: empty (no sig data)");
  }
  // sig was created over stream, so it is released first.
  KD_rba_sig_destroy(sig);
  K_parser_destroy(stream);
  K_buf_destroy(buf);
  return K_STATE_MACHINE_DONE;
}

}  // namespace
}  // namespace kd::rba

extern "C" {

using namespace kd::rba;

// For 3 blocks the steps run 1, 2, 3, 4, 5, 6, 5, 6, 5, 6, 7.
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_signature(void) noexcept {
  return build("Signature", 0,
               {{1, "Requesting signature", sig_entry_start, nullptr, nullptr, nullptr,
                 KD_dev_rba_cleanup_reset},
                {2, "Waiting for signature data", sig_entry_wait},
                {3, "Requesting the number of signature data blocks", sig_req_num_blocks_start},
                {4, "Waiting for the number of signature data blocks", sig_req_num_blocks_wait},
                {kBlockStart, "Requesting signature data block", sig_req_block_start},
                {6, "Waiting for signature data block", sig_req_block_wait},
                {kProcess, "Processing signature data", sig_process_data}});
}

}  // extern "C"
