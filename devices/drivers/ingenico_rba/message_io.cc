// RBA message sending and reading over the framed ACK/NAK layer.

#include "drivers/ingenico_rba/message_io.h"

#include <cctype>
#include <cstring>
#include <span>
#include <vector>
#include <string>

#include "drivers/ingenico_rba/driver.h"
#include "drivers/ingenico_rba/messages.h"
#include "kbase/ascii.hpp"
#include "kbase/buf.h"
#include "kbase/store.h"
#include "kdevices/kd_emv.h"
#include "kdevices/kd_log.h"
#include "kdevices/kd_msg.h"
#include "kdevices/kd_messaging.h"

namespace kd::rba {
namespace {

// Moves RBA messages between the framed layer and the flows, and parks outgoing data in the
// device's state store. Replies are read through get_message, which strips the id, and
// get_response, which loops over it until the wanted id turns up or the queue is empty. Outgoing
// text passes through send, which logs it and queues it. Uploads and print jobs are sent in
// chunks: the data is parked under kOutData, and each later call sends one chunk and drops it from
// the front, until a call answers true.
constexpr uint32_t kPoleLineVariable = 120;  // the pole line of type and amount

void log_message(KD_dev_t* dev, bool to_device, const uint8_t* bytes, size_t len) {
  const std::string text = message_log_text(to_device, std::span(bytes, len));
  KD_dev_log(dev, KD_LOGLEVEL_IO, "%s %s", to_device ? "RBA SEND:" : "RBA RECV:", text.c_str());
}

}  // namespace

K_parser_t* get_message(KD_dev_t* dev, int* id, bool* acked) {
  *id = -1;
  if (acked != nullptr) *acked = false;
  if (data(dev) == nullptr) return nullptr;
  bool ack = false;
  K_parser_t* p = KD_messaging_fan_get_message(dev, &ack);
  // The ACK is handed on before the null check, because it can arrive without a message.
  if (acked != nullptr) *acked = ack;
  if (p == nullptr) return nullptr;
  const uint8_t* bytes = K_parser_current(p);
  const size_t len = K_parser_remaining(p);
  log_message(dev, false, bytes, len);
  size_t body = 0;
  const int found = read_id(std::span(bytes, len), &body);
  if (found < 0) {
    KD_dev_log(dev, KD_LOGLEVEL_WARN, "Message type missing: Data was dropped (%zu bytes).", len);
    K_parser_destroy(p);
    return nullptr;
  }
  // The log above needed the whole message; from here on the parser stands on the body.
  K_parser_skip(p, body);
  *id = found;
  return p;
}

// Each message passed over on the way to `wanted` is destroyed and cannot be read later, so a flow
// must ask for replies in the order it expects them.
K_parser_t* get_response(KD_dev_t* dev, int wanted, bool* acked) {
  if (acked != nullptr) *acked = false;
  if (data(dev) == nullptr) return nullptr;
  for (;;) {
    int id = -1;
    bool ack = false;
    K_parser_t* p = get_message(dev, &id, &ack);
    // The flag is only ever raised inside the loop, so an ACK seen early is not lost when a later
    // message comes without one.
    if (ack && acked != nullptr) *acked = true;
    if (p == nullptr) {
      // An id-less message was dropped, or an ACK alone came: look further while queued.
      if (ack || KD_messaging_has_read_messages(dev)) continue;
      return nullptr;
    }
    if (wanted >= 0 && id == wanted) return p;
    // The 3 adds back the two id digits and the full stop that get_message skipped, so the log
    // shows the full message size.
    log_unexpected(dev, id, K_parser_remaining(p) + 3, false);
    K_parser_destroy(p);
  }
}

bool get_ack(KD_dev_t* dev) {
  bool acked = false;
  // With -1 no id matches, so the result is null and there is no parser to destroy.
  get_response(dev, -1, &acked);
  return acked;
}

void log_unexpected(KD_dev_t* dev, int64_t id, size_t size, bool sub) {
  if (id < 0 || size == 0) return;
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "Received unexpected response %stype '%lld' (%zu bytes)",
             sub ? "sub-" : "", static_cast<long long>(id), size);
}

void send(KD_dev_t* dev, std::string_view payload) {
  log_message(dev, true, reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  KD_messaging_add_message(dev, payload.data(), payload.size());
}

// ---- Builders over the state store ----

bool format_amount_message(KD_dev_t* dev, std::string* out) {
  const KD_rba_data_t* d = data(dev);
  if (d == nullptr) return false;
  const uint64_t trantype = get_uint(dev, kTrantype);
  // Only type 0 makes amount_message fail. The placeholder stands in for a zero amount with the
  // types that amount_message lists for it.
  if (!amount_message(*d->profile, static_cast<uint32_t>(trantype), get_uint(dev, kAmount),
                      d->version, KD_icc_gen_qc_placeholder_amount(dev), out)) {
    KD_dev_rba_set_result(dev, KD_RESULT_INVALIDUSE, "Failed to determine transaction type");
    return false;
  }
  return true;
}

bool gen_type_amount_message(KD_dev_t* dev, std::string* out) {
  const uint64_t trantype = get_uint(dev, kTrantype);
  // Leaves `out` untouched; the other paths write it, even with an empty text.
  if (trantype == KD_TRANTYPE_NON_FINANCIAL) return false;
  // Type 0 has no name, so the pole line then consists of the amount alone.
  const char* name = trantype != 0 ? KD_trantype_to_str(KD_dev_get_current_language(dev),
                                                        static_cast<KD_trantype_t>(trantype))
                                   : nullptr;
  *out = type_amount_text(name, get_uint(dev, kAmount));
  return !out->empty();
}

bool gen_pole_message(KD_dev_t* dev) {
  const KD_rba_data_t* d = data(dev);
  const ModelRow* row = d != nullptr ? model_row(*d->profile, d->model) : nullptr;
  if (row == nullptr || !row->pole) return false;
  std::string text;
  // The result tells whether the model has a pole, not whether there was text: without text
  // kPoleText is left as it was, and the variable is still parked.
  if (gen_type_amount_message(dev, &text)) set_str(dev, kPoleText, text.c_str());
  set_uint(dev, kPoleVar, kPoleLineVariable);
  return true;
}

namespace {

// Answers null both for no parked buffer and for an empty one, so the senders have a single test
// for "nothing left". The buffer still belongs to the store.
K_buf_t* out_data(KD_dev_t* dev) {
  void* p = nullptr;
  if (!K_store_get_ptr(dev->state, kOutData, &p)) return nullptr;
  auto* b = static_cast<K_buf_t*>(p);
  return K_buf_len(b) > 0 ? b : nullptr;
}

}  // namespace

namespace {

bool ends_with_nocase(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && k::iequals(s.substr(s.size() - end.size()), end);
}

void free_buf(void* p) { K_buf_destroy(static_cast<K_buf_t*>(p)); }

}  // namespace

void prepare_file_upload_data(KD_dev_t* dev, std::span<const uint8_t> bytes,
                              std::string_view name) {
  const bool tgz = ends_with_nocase(name, ".tgz");
  const bool ogz = ends_with_nocase(name, ".ogz");
  set_bool(dev, kUploadIsOgz, ogz);
  const KD_rba_data_t* d = data(dev);
  const bool always = d != nullptr && d->profile->upload_always_archive;
  // "logo.pgz" is parked as "LOGO.PGZ" and counts as an archive, with neither the ogz nor the tgz
  // flag set.
  set_bool(dev, kUploadIsArchive, always || ogz || tgz || ends_with_nocase(name, ".pgz"));
  set_bool(dev, kUploadIsTgz, tgz);
  std::string upper(name);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  set_str(dev, kUploadName, tgz ? "RECTANGLEDP.TGZ" : upper.c_str());
  const std::vector<uint8_t> encoded = encode_8bit(bytes);
  K_buf_t* b = K_buf_create(encoded.size());
  K_buf_add(b, encoded.data(), encoded.size());
  // The store gets free_buf along with the buffer, so it can release the buffer itself; `b` must
  // not be destroyed here.
  K_store_set_ptr(dev->state, kOutData, b, free_buf);
  // A sequence number left by an earlier upload or print job would otherwise carry over, as both
  // use kChunkSeq.
  remove(dev, kChunkSeq);
  KD_dev_log(dev, KD_LOGLEVEL_TRACE, "UPLOAD total bytes: %zu", encoded.size());
}

bool add_file_upload_message(KD_dev_t* dev) {
  const KD_rba_data_t* d = data(dev);
  K_buf_t* left = d != nullptr ? out_data(dev) : nullptr;
  if (left == nullptr) {
    if (d != nullptr) remove(dev, kOutData);
    return true;
  }
  uint64_t seq = get_uint(dev, kChunkSeq);
  const size_t room = upload_room(*d->profile, dev->conn_type == KD_CONN_SERIAL, d->version);
  std::string msg;
  const size_t took = upload_chunk(std::span(K_buf_data(left), K_buf_len(left)),
                                   get_str(dev, kUploadName), get_bool(dev, kUploadIsArchive),
                                   room, &seq, &msg);
  set_uint(dev, kChunkSeq, seq);
  send(dev, msg);
  // The message holds its own copy of the bytes, so they can be dropped once it is queued.
  K_buf_drop(left, took);
  KD_dev_log(dev, KD_LOGLEVEL_TRACE, "UPLOAD bytes remaining: %zu", K_buf_len(left));
  // upload_chunk takes a name as the sign of a first chunk, so the name is removed after the first
  // send and the later chunks go out as continuations.
  remove(dev, kUploadName);
  if (K_buf_len(left) > 0) return false;
  // This gives up the buffer behind `left`, which must not be used afterwards.
  remove(dev, kOutData);
  return true;
}

bool add_print_message(KD_dev_t* dev) {
  K_buf_t* left = data(dev) != nullptr ? out_data(dev) : nullptr;
  if (left == nullptr) return true;
  // print_chunk treats 0 as the start of a job and sets it to 1, so the number must be stored back
  // after each chunk.
  uint64_t seq = get_uint(dev, kChunkSeq);
  std::string msg;
  const size_t took = print_chunk(std::span(K_buf_data(left), K_buf_len(left)), &seq, &msg);
  set_uint(dev, kChunkSeq, seq);
  send(dev, msg);
  K_buf_drop(left, took);
  if (K_buf_len(left) > 0) return false;
  remove(dev, kOutData);
  return true;
}

}  // namespace kd::rba
