// RBA message sending and reading over the framed ACK/NAK layer.

#include "drivers/ingenico_rba/message_io.h"

#include <span>
#include <string>

#include "drivers/ingenico_rba/driver.h"
#include "drivers/ingenico_rba/messages.h"
#include "kdevices/kd_log.h"
#include "kdevices/kd_messaging.h"

namespace kd::rba {
namespace {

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
  K_parser_skip(p, body);
  *id = found;
  return p;
}

K_parser_t* get_response(KD_dev_t* dev, int wanted, bool* acked) {
  if (acked != nullptr) *acked = false;
  if (data(dev) == nullptr) return nullptr;
  for (;;) {
    int id = -1;
    bool ack = false;
    K_parser_t* p = get_message(dev, &id, &ack);
    if (ack && acked != nullptr) *acked = true;
    if (p == nullptr) {
      // An id-less message was dropped, or an ACK alone came: look further while queued.
      if (ack || KD_messaging_has_read_messages(dev)) continue;
      return nullptr;
    }
    if (wanted >= 0 && id == wanted) return p;
    log_unexpected(dev, id, K_parser_remaining(p) + 3, false);
    K_parser_destroy(p);
  }
}

bool get_ack(KD_dev_t* dev) {
  bool acked = false;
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

}  // namespace kd::rba
