// XPI requests and answers over the passthrough message layer and the "XPI" io layer.

#include "drivers/xpi/message_io.h"

#include <cctype>
#include <string>

#include "drivers/xpi/driver.h"
#include "drivers/xpi/messages.h"
#include "drivers/xpi/xpi_layer.h"
#include "kbase/buf.h"
#include "kdevices/kd_log.h"
#include "kdevices/kd_messaging.h"

namespace kd::xpi {
namespace {

// Sends XPI requests and takes their answers out of the device's unread bytes. add_message builds,
// logs and queues a request and starts the operation timer; get_ack or get_response then looks at
// what has arrived, and read_status_reply adds the status check on top. The extern "C" functions
// wrap read_status_reply with a fixed status table each and turn its outcome into a state machine
// code. Nothing here blocks: a wait outcome means the same reader has to be called again once more
// bytes are in. The shared state is the device's read_parser and op_timer.
constexpr size_t kMaxCommand = 6;

// The direction also picks the masking: log_text shortens card and PIN answers only for received
// messages, so to_device is passed on inverted.
void io_log_message(KD_dev_t* dev, bool to_device, const uint8_t* bytes, size_t len) {
  const std::string text = log_text(std::span(bytes, len), !to_device);
  KD_dev_log(dev, KD_LOGLEVEL_IO, "%s %s", to_device ? "XPI SEND:" : "XPI RECV:", text.c_str());
}


// Consumes the ACK bytes at the head of the unread bytes; true when there were any.
bool drop_acks(KD_dev_t* dev) {
  K_buf_t* in = dev->read_parser;
  size_t n = 0;
  while (n < K_buf_len(in) && K_buf_data(in)[n] == kAck) ++n;
  K_buf_drop(in, n);
  return n > 0;
}

}  // namespace

void add_message(KD_dev_t* dev, std::string_view command, std::string_view data, bool with_length,
                 int64_t ms) {
  // Without a command nothing is sent, and no timer is started.
  if (dev == nullptr || command.empty()) return;
  const std::string body = request_body(command, data, with_length);
  // request_body gives an empty body for data too long for its 16-bit length; returning here keeps
  // the timer from running for a request that was not sent.
  if (body.empty()) return;
  io_log_message(dev, true, reinterpret_cast<const uint8_t*>(body.data()), body.size());
  // The same limit goes to the operation timer and, when an io is present, to its step time, so
  // both follow this request.
  if (ms > 0) {
    K_event_timer_start(dev->op_timer, ms);
    if (dev->io != nullptr) set_step_ms(dev->io, ms);
  }
  KD_messaging_add_message(dev, body.data(), body.size());
}

bool get_ack(KD_dev_t* dev) {
  if (dev == nullptr || dev->read_parser == nullptr) return false;
  // An EOT in front ends a request that nothing waits for any more.
  K_buf_t* in = dev->read_parser;
  size_t eots = 0;
  while (eots < K_buf_len(in) && K_buf_data(in)[eots] == kEot) ++eots;
  // EOTs are dropped only when an ACK follows them: EOT EOT ACK loses its two EOTs and then the
  // ACK. An EOT with no ACK behind it stays unread, so get_response can still report it.
  if (eots < K_buf_len(in) && K_buf_data(in)[eots] == kAck) K_buf_drop(in, eots);
  if (!drop_acks(dev)) return false;
  KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Expected standalone ACK received");
  return true;
}

K_parser_t* get_response(KD_dev_t* dev, std::string_view command, bool* eot) {
  if (eot != nullptr) *eot = false;
  if (dev == nullptr || command.size() > kMaxCommand || data(dev) == nullptr) return nullptr;
  // Each turn takes one message and drops it if it belongs to another command, until one matches
  // or none is left. ACKs are cleared on every turn because one may stand before each message.
  for (;;) {
    if (dev->read_parser == nullptr) return nullptr;
    if (drop_acks(dev)) KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Expected pre-message ACK received");
    K_buf_t* in = dev->read_parser;
    // An EOT counts as the end of the request only when a given command is awaited; with an empty
    // command it is left in the buffer.
    if (!command.empty() && K_buf_len(in) > 0 && K_buf_data(in)[0] == kEot) {
      // The PIN pad ended the request without an answer.
      K_buf_drop(in, 1);
      io_log_message(dev, false, &kEot, 1);
      if (eot != nullptr) *eot = true;
      return nullptr;
    }
    K_parser_t* msg = KD_messaging_get_message(dev);
    if (msg == nullptr) return nullptr;
    const uint8_t* bytes = K_parser_current(msg);
    const size_t len = K_parser_remaining(msg);
    io_log_message(dev, false, bytes, len);
    if (command.empty()) return msg;
    // Too short to hold the command, so comparing would read past its end. The message is dropped
    // and null returned with eot still false, which read_status_reply takes as a wait.
    if (len < command.size()) {
      K_parser_destroy(msg);
      return nullptr;
    }
    if (equal_nocase(std::string_view(reinterpret_cast<const char*>(bytes), command.size()), command)) {
      KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Expected message received %.*s",
                 static_cast<int>(command.size()), reinterpret_cast<const char*>(bytes));
      K_parser_skip(msg, command.size());
      return msg;
    }
    KD_dev_log(dev, KD_LOGLEVEL_INFO,
               "Received unexpected response command '%.*s' (%zu bytes) expected '%.*s'",
               static_cast<int>(command.size()), reinterpret_cast<const char*>(bytes), len,
               static_cast<int>(command.size()), command.data());
    K_parser_destroy(msg);
  }
}

Read read_status_reply(KD_dev_t* dev, std::string_view command, StatusTable table,
                       K_parser_t** rest, int64_t* status) {
  if (rest != nullptr) *rest = nullptr;
  bool eot = false;
  K_parser_t* p = get_response(dev, command, &eot);
  // Nothing has arrived yet, so the timer is left running to bound the wait.
  if (p == nullptr && !eot) return Read::kWait;
  K_event_timer_stop(dev->op_timer);
  if (p == nullptr) {
    KD_dev_xpi_set_result(dev, KD_RESULT_CANCEL, "Canceled");
    return Read::kFailed;
  }
  // A view into the parser's bytes, so the status must be read from it before the parser is
  // destroyed.
  const std::string_view text(reinterpret_cast<const char*>(K_parser_current(p)),
                              K_parser_remaining(p));
  const int64_t st = read_status(text);
  // Stored before the table is consulted, so the caller gets the number of a refused status too.
  if (status != nullptr) *status = st;
  const StatusOutcome out = status_outcome(table, st);
  if (out.result != KD_RESULT_SUCCESS) {
    K_parser_destroy(p);
    KD_dev_xpi_set_result(dev, out.result, "%s", out.error.c_str());
    return Read::kFailed;
  }
  K_parser_skip(p, 2);
  if (rest != nullptr) {
    *rest = p;
  } else {
    K_parser_destroy(p);
  }
  return Read::kAccepted;
}

}  // namespace kd::xpi

namespace {

int status_code_of(kd::xpi::Read r) {
  switch (r) {
    case kd::xpi::Read::kWait:
      return K_STATE_MACHINE_WAIT;
    case kd::xpi::Read::kAccepted:
      return K_STATE_MACHINE_NEXT;
    case kd::xpi::Read::kFailed:
      return K_STATE_MACHINE_ERROR;
  }
  // Reached only by a value outside the enumerators, which then counts as an error.
  return K_STATE_MACHINE_ERROR;
}

}  // namespace

extern "C" {

KD_INTERNAL int KD_dev_xpi_response_file(KD_dev_t* dev, const char* command) noexcept {
  return status_code_of(kd::xpi::read_status_reply(dev, command != nullptr ? command : "",
                                            kd::xpi::StatusTable::kFile, nullptr, nullptr));
}

KD_INTERNAL int KD_dev_xpi_response_upload(KD_dev_t* dev, const char* command) noexcept {
  return status_code_of(kd::xpi::read_status_reply(dev, command != nullptr ? command : "",
                                            kd::xpi::StatusTable::kUpload, nullptr, nullptr));
}

KD_INTERNAL int KD_dev_xpi_response_msr_keyed(KD_dev_t* dev, K_parser_t** response,
                                              const char* command) noexcept {
  return status_code_of(kd::xpi::read_status_reply(dev, command != nullptr ? command : "",
                                            kd::xpi::StatusTable::kMsrKeyed, response, nullptr));
}

KD_INTERNAL int KD_dev_xpi_response_emv(KD_dev_t* dev, int64_t* status, K_parser_t** response,
                                        const char* command) noexcept {
  return status_code_of(kd::xpi::read_status_reply(dev, command != nullptr ? command : "",
                                            kd::xpi::StatusTable::kEmv, response, status));
}

}  // extern "C"
