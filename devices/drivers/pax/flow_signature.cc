// "Signature": the cardholder signs on the terminal, the point text comes in chunks and is drawn
// into a TIFF image, returned base64 as "image".

#include <string>

#include "drivers/pax/driver.h"
#include "drivers/pax/messages.h"
#include "drivers/pax/signature.h"
#include "kbase/buf.h"
#include "kbase/store.h"
#include "kdevices/kd_dev.h"
#include "kdevices/kd_msg.h"
#include "kdevices/sigcap.h"

namespace kd::pax {
namespace {

using Status = K_state_machine_status_t;

// Prompts for a signature with A56/A57, fetches its point text in chunks with A08/A09 and turns
// the text into the "image" result. The state carries the fetch between steps: the offset to ask
// for next, the total announced in the first chunk and a buffer holding the text so far. Sending
// and receiving repeat until the text is complete, then the last step takes the buffer over, draws
// it and frees it. The three entries have to be reset before the first request.
constexpr int kMsgSign = 96;
// 1 << 20 is 1048576. It is compared with the total the terminal announces, before the chunk is
// added.
constexpr uint64_t kSigTextMax = 1 << 20;  // a point text above this is refused
constexpr const char* kSigFailed = "signature entry failed: error during TIFF conversion";

// Has the signature the store needs for its cleanup callback, hence the cast.
void free_buf(void* p) { K_buf_destroy(static_cast<K_buf_t*>(p)); }

K_buf_t* sig_buf(KD_dev_t* dev) {
  void* p = nullptr;
  // The pointer is only lent: the state keeps owning the buffer until finish_signature takes it.
  return K_store_get_ptr(dev->state, kSigData, &p) ? static_cast<K_buf_t*>(p) : nullptr;
}

Status send_sig_prompt(void* arg, uint64_t*) {
  const char* prompt = KD_msg_to_string(KD_LANG_EN, static_cast<KD_msg_t>(kMsgSign));
  request(dev_of(arg), "A56", signature_prompt_data(prompt != nullptr ? prompt : ""));
  return K_STATE_MACHINE_NEXT;
}

Status receive_sig_prompt(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  K_parser_t* p = take_response(dev, "A57");
  if (p == nullptr) return K_STATE_MACHINE_WAIT;
  K_event_timer_stop(dev->op_timer);
  const int ok = KD_dev_pax_process_generic_response(dev, p, "Request Signature");
  K_parser_destroy(p);
  return ok ? K_STATE_MACHINE_NEXT : K_STATE_MACHINE_ERROR;
}

Status start_sig_data(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // A total of 0 is how receive_sig_chunk recognizes the first chunk, so a value left from an
  // earlier signature would make it miss the new total.
  set_uint(dev, kSigOffset, 0);
  set_uint(dev, kSigTotal, 0);
  // The state gets the buffer together with its cleanup function, so it can be released even if
  // the flow stops before the last step.
  K_store_set_ptr(dev->state, kSigData, K_buf_create(256), free_buf);
  return K_STATE_MACHINE_NEXT;
}

Status send_sig_request(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  request(dev, "A08", signature_data_request(get_uint(dev, kSigOffset)));
  return K_STATE_MACHINE_NEXT;
}

Status receive_sig_chunk(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  K_parser_t* p = take_response(dev, "A09");
  if (p == nullptr) return K_STATE_MACHINE_WAIT;
  K_event_timer_stop(dev->op_timer);
  if (!KD_dev_pax_process_generic_response(dev, p, "Signature Data")) {
    K_parser_destroy(p);
    return K_STATE_MACHINE_ERROR;
  }
  // Only the first chunk is read as carrying the total; later ones are read as text alone.
  const bool first = get_uint(dev, kSigTotal) == 0;
  const SigChunk c = read_sig_chunk(rest_of(p), first);
  if (first) set_uint(dev, kSigTotal, c.total);
  const uint64_t total = get_uint(dev, kSigTotal);
  K_buf_t* buf = sig_buf(dev);
  if (buf == nullptr || total > kSigTextMax) {
    K_parser_destroy(p);
    KD_dev_pax_set_result(dev, KD_RESULT_DEVICE_ERROR, "%s", kSigFailed);
    return K_STATE_MACHINE_ERROR;
  }
  K_buf_add(buf, c.text.data(), c.text.size());
  // The size is saved because the text may point into the message that is destroyed next.
  const size_t chunk = c.text.size();
  K_parser_destroy(p);
  const size_t len = K_buf_len(buf);
  // A '~' closes the point text. The buffer's last byte is tested, not the chunk's, so an empty
  // chunk after the closing one still ends the fetch.
  const bool ended = len > 0 && K_buf_data(buf)[len - 1] == '~';
  if (total == 0 || ended) return K_STATE_MACHINE_NEXT;
  // The offset moves on by what really arrived. With a total of 700 and chunks of 300, 300 and
  // 100, the requests ask for 0, 300 and 600, and the third answer brings the offset to 700 and
  // ends the loop.
  const uint64_t offset = get_uint(dev, kSigOffset) + chunk;
  set_uint(dev, kSigOffset, offset);
  if (offset >= total) return K_STATE_MACHINE_NEXT;
  // A terminal that sends nothing more before the total would be asked for ever.
  if (chunk == 0) {
    KD_dev_pax_set_result(dev, KD_RESULT_DEVICE_ERROR, "%s", kSigFailed);
    return K_STATE_MACHINE_ERROR;
  }
  *next = 4;
  return K_STATE_MACHINE_NEXT;
}

Status finish_signature(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // Taking the buffer out of the state makes this step its owner, so it is destroyed below whether
  // or not the drawing works.
  auto* buf = static_cast<K_buf_t*>(K_store_take_ptr(dev->state, kSigData));
  KD_pax_sigcap_t* drawing =
      buf != nullptr ? KD_pax_sigcap_create(std::string_view(
                           reinterpret_cast<const char*>(K_buf_data(buf)), K_buf_len(buf)))
                     : nullptr;
  // The same buffer now receives the image. The drawing has to be created before this, and must
  // not rely on the point text any longer.
  if (buf != nullptr) K_buf_clear(buf);
  // The drawing is null when the buffer is, so the write never gets a null buffer. It can also be
  // null for a text that could not be used.
  const bool drawn =
      drawing != nullptr &&
      KD_sigcap_write_buf(buf, KD_SIGCAP_TIFF, KD_SIGCAP_BASE64, KD_pax_sig_seg_cb,
                          KD_product_desc(), drawing, drawing->aspect, drawing->pen_width);
  // The image text lives in the buffer and has to be put into the result before the buffer is
  // destroyed.
  if (drawn) put(dev, "image", K_buf_cstr(buf));
  KD_pax_sigcap_destroy(drawing);
  K_buf_destroy(buf);
  if (!drawn) {
    KD_dev_pax_set_result(dev, KD_RESULT_DEVICE_ERROR, "%s", kSigFailed);
    return K_STATE_MACHINE_ERROR;
  }
  return K_STATE_MACHINE_DONE;
}

}  // namespace
}  // namespace kd::pax

// Steps 4 and 5 form the loop, with receive_sig_chunk jumping back to 4 by number. Step 3 stays
// outside it, as running it again would drop the chunks already gathered.
extern "C" K_state_machine_t* KD_dev_pax_flow_signature(void) noexcept {
  using namespace kd::pax;
  return kd::build("Signature", kMachineFlags,
                   {{1, "Requesting signature from customer", send_sig_prompt},
                    {2, "Requesting signature from customer", receive_sig_prompt},
                    {3, "Getting signature image", start_sig_data},
                    {4, "Getting signature image", send_sig_request},
                    {5, "Getting signature image", receive_sig_chunk},
                    {6, "Finalizing signature image", finish_signature}});
}
