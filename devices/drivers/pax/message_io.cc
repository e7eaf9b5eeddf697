// Sending PAX requests and taking responses from the bytes the io layer hands up, with the
// message log (IO level, card data and secrets hidden by command) and the result reporter.

#include <cstdio>
#include <cstring>
#include <string>

#include "drivers/pax/driver.h"
#include "drivers/pax/messages.h"
#include "kbase/ascii.hpp"
#include "kbase/hash_dict.h"
#include "kdevices/kd_log.h"
#include "kdevices/kd_messaging.h"

namespace kd::pax {
namespace {

// Builds, logs and queues PAX requests, and takes responses out of the device's read buffer.
// `request` goes through `KD_dev_pax_add_message` and may start the operation timer;
// `take_response` stops that timer once the wanted command arrives. A response is then a parser
// placed after the command, and `KD_dev_pax_process_generic_response` reads its code, moves on to
// the data and turns a failure into the device's result. Payloads are logged through
// `message_log_text`, which hides fields by command.
void log_message(KD_dev_t* dev, bool to_device, const uint8_t* bytes, size_t len) {
  const std::string text =
      message_log_text(to_device, std::string_view(reinterpret_cast<const char*>(bytes), len));
  KD_dev_log(dev, KD_LOGLEVEL_IO, "%s %s", to_device ? "PAX SEND:" : "PAX RECV:", text.c_str());
}

}  // namespace

// Creates the result dictionary on first use, and stores a null value as "" so that the key is
// still there.
void put(KD_dev_t* dev, const char* key, const char* value) {
  if (dev->result == nullptr) dev->result = K_hash_dict_create(8, 0);
  K_hash_dict_insert(dev->result, key, value != nullptr ? value : "");
}
// Null both when there is no dictionary yet and when the lookup gives null, so callers need only
// one check.
const char* result_get(KD_dev_t* dev, const char* key) {
  return dev->result != nullptr ? K_hash_dict_get(dev->result, key) : nullptr;
}
void result_remove(KD_dev_t* dev, const char* key) {
  if (dev->result != nullptr) K_hash_dict_remove(dev->result, key);
}
// A view into the parser's own bytes: it must not be used after the parser is destroyed.
std::string_view rest_of(K_parser_t* p) {
  return {reinterpret_cast<const char*>(K_parser_current(p)), K_parser_remaining(p)};
}

void start_op_timer(KD_dev_t* dev, int64_t ms) {
  // The duration is remembered only when the PAX data exists; the timer starts either way.
  if (KD_pax_data_t* d = data(dev)) d->op_timer_ms = ms;
  K_event_timer_start(dev->op_timer, ms);
}

void request(KD_dev_t* dev, std::string_view cmd, std::string_view data) {
  const std::string c(cmd);
  KD_dev_pax_add_message(dev, c.c_str(), data.data(), data.size());
  // A command without a positive time leaves the timer as it was, neither started nor stopped.
  if (const int64_t ms = command_timer_ms(cmd); ms > 0) start_op_timer(dev, ms);
}

K_parser_t* take_response(KD_dev_t* dev, std::string_view cmd) {
  const std::string c(cmd);
  K_parser_t* p = KD_dev_pax_get_response(dev, c.c_str());
  // Stopped only for the wanted response. While there is none the timer keeps running, so waiting
  // stays bounded. The caller owns the returned parser.
  if (p != nullptr) K_event_timer_stop(dev->op_timer);
  return p;
}

}  // namespace kd::pax

extern "C" {

void KD_dev_pax_set_result(KD_dev_t* dev, KD_result_t code, const char* format, ...) noexcept {
  if (dev == nullptr) return;
  va_list ap;
  va_start(ap, format);
  kd::set_result_v(dev, "PAX", code, format, ap);
  va_end(ap);
}

// Returns 1 only for code zero, with the parser at the first data field. Otherwise it returns 0,
// with a result set unless an argument was null.
int KD_dev_pax_process_generic_response(KD_dev_t* dev, K_parser_t* parser,
                                        const char* name) noexcept {
  if (dev == nullptr || parser == nullptr) return 0;
  const std::string_view body(reinterpret_cast<const char*>(K_parser_current(parser)),
                              K_parser_remaining(parser));
  const kd::pax::Heading h = kd::pax::read_heading(body);
  if (!h.has_code) {
    KD_dev_pax_set_result(dev, KD_RESULT_DEVICE_ERROR, "%s request missing response code", name);
    return 0;
  }
  // Done before the code is looked at, so a failed response is moved past its heading too. For
  // "000000", FS, "OK", FS the skip is 10 bytes.
  K_parser_skip(parser, std::min(h.data, body.size()));
  if (h.code == 0) return 1;
  const kd::pax::Outcome o = kd::pax::code_outcome(name, h.code, h.message);
  KD_dev_pax_set_result(dev, o.result, "%s", o.error.c_str());
  for (const auto& [key, value] : o.extras)
    K_hash_dict_insert(dev->result, key.c_str(), value.c_str());
  if (o.see_phone) kd::set_bool(dev, kd::pax::kSeePhone, true);
  return 0;
}

void KD_dev_pax_add_message(KD_dev_t* dev, const char* command, const void* data,
                            size_t len) noexcept {
  if (dev == nullptr || command == nullptr || command[0] == '\0') return;
  // Null data and zero length both count as no data, and the payload then ends with the protocol
  // version.
  const std::string payload = kd::pax::request_payload(
      command, data != nullptr && len > 0 ? std::string_view(static_cast<const char*>(data), len)
                                          : std::string_view());
  kd::pax::log_message(dev, true, reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  KD_messaging_add_message(dev, payload.data(), payload.size());
}

K_parser_t* KD_dev_pax_get_message(KD_dev_t* dev, char* command, size_t size) noexcept {
  if (dev == nullptr || kd::pax::data(dev) == nullptr || command == nullptr || size == 0)
    return nullptr;
  // Emptied before the early returns below, so the caller never reads an old command from its
  // buffer.
  command[0] = '\0';
  if (dev->read_parser == nullptr || K_buf_len(dev->read_parser) == 0) return nullptr;
  // The bytes must be copied before the read buffer is cleared on the next line; the parser then
  // stays usable while new input arrives.
  K_parser_t* p = K_parser_create_copy(K_buf_data(dev->read_parser), K_buf_len(dev->read_parser));
  K_buf_clear(dev->read_parser);
  if (p == nullptr) return nullptr;
  kd::pax::log_message(dev, false, K_parser_current(p), K_parser_remaining(p));
  const auto* bytes = reinterpret_cast<const char*>(K_parser_current(p));
  const std::string_view all(bytes, K_parser_remaining(p));
  const size_t fs = all.find(kd::pax::kFs);
  // Without an FS the whole message is the command. It is cut to fit the caller's buffer with its
  // terminator, but the skip below still passes the full field: "A09", FS, "000000" gives "A09"
  // and skips 4 bytes.
  const std::string_view cmd = all.substr(0, std::min(fs, size - 1));
  std::memcpy(command, cmd.data(), cmd.size());
  command[cmd.size()] = '\0';
  K_parser_skip(p, fs == std::string_view::npos ? all.size() : fs + 1);
  return p;
}

// Drops messages until one matches `command`, ignoring case, or none is left. Each read empties
// the buffer, so the loop ends with null unless more bytes have come in. A null or empty `command`
// matches nothing and just drains the input.
K_parser_t* KD_dev_pax_get_response(KD_dev_t* dev, const char* command) noexcept {
  for (;;) {
    char got[8];
    K_parser_t* p = KD_dev_pax_get_message(dev, got, sizeof got);
    if (p == nullptr) return nullptr;
    if (command != nullptr && command[0] != '\0' && k::iequals(got, command)) return p;
    // A message with neither a command nor any further bytes, such as a lone FS, is dropped
    // without a log line.
    if (K_parser_remaining(p) > 0 || got[0] != '\0') {
      KD_dev_log(dev, KD_LOGLEVEL_INFO, "Received unexpected response command '%s' (%zu bytes)",
                 got[0] != '\0' ? got : "UNKNOWN", K_parser_remaining(p));
    }
    K_parser_destroy(p);
  }
}

}  // extern "C"
