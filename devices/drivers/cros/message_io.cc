// The CROS send and receive helpers and the evaluations every flow shares.

#include "drivers/cros/message_io.h"

#include <string>

#include "core/ops/op.h"
#include "drivers/cros/channel_layer.h"
#include "drivers/cros/messages.h"
#include "kbase/codec.hpp"
#include "kbase/hash_dict.h"
#include "kbase/store.h"
#include "kdevices/kd_log.h"
#include "kdevices/kd_messaging.h"

namespace kd::cros {
namespace {

// Carries messages between the flows and the reader: outgoing ones are built and queued on the
// device, incoming ones are parsed from its read buffer. KD_cros_receive takes one message and the
// other receivers loop over it, each with its own rule for commands it did not expect. The payment
// receiver reads what to expect from the state store, so KD_cros_expect_ack or its ignore variant
// must be called before it. It also keeps each body as the last data, which the status and
// transaction result evaluations then read. WAIT means that nothing is in the buffer yet.
constexpr const char* kAckDesc = "command ACK";

// The cast must name the same type that keep_last_data allocates.
void drop_last_data(void* p) { delete static_cast<std::vector<uint8_t>*>(p); }

void empty_read_buffer(KD_dev_t* dev) {
  if (dev->read_parser != nullptr) K_buf_clear(dev->read_parser);
}

const char* text_or(const char* s, const char* dflt) {
  return s != nullptr && s[0] != '\0' ? s : dflt;
}

}  // namespace

Status KD_cros_send(KD_dev_t* dev, uint16_t cmd, std::span<const uint8_t> data,
                    int64_t timeout_ms) {
  if (dev == nullptr) return K_STATE_MACHINE_ERROR;
  const std::vector<uint8_t> msg = build_message(cmd, data);
  const size_t limit = channel_message_limit(dev->io);
  // A limit of 0 means no limit is applied.
  if (limit != 0 && msg.size() > limit) {
    // The channel refuses it; written anyway, it would hold back every later message.
    KD_cros_log_error(dev, KD_RESULT_GENERICFAIL, "Failed to send %s: message too long",
                      command_name(cmd));
    return K_STATE_MACHINE_ERROR;
  }
  KD_messaging_add_message(dev, msg.data(), msg.size());
  // With 0 the op timer is left as it is: one already running keeps running, and none is started.
  // NEXT therefore says that the message was queued, not that the reader answered.
  if (timeout_ms != 0) K_event_timer_start(dev->op_timer, timeout_ms);
  KD_dev_log(dev, KD_LOGLEVEL_TRACE, "Sent: 0x%04X (%s)", cmd, command_name(cmd));
  return K_STATE_MACHINE_NEXT;
}

Status KD_cros_send_hex(KD_dev_t* dev, uint16_t cmd, std::string_view hex, int64_t timeout_ms,
                        const char* desc) {
  std::vector<uint8_t> bytes;
  // Empty hex is valid and sends the command with no data. Malformed hex stops here, before
  // anything is queued.
  if (!hex.empty() && !k::hex_decode(hex, &bytes).ok()) {
    KD_cros_log_error(dev, KD_RESULT_INVALIDUSE, "Failed to send %s: malformed HEX input",
                      text_or(desc, command_name(cmd)));
    return K_STATE_MACHINE_ERROR;
  }
  return KD_cros_send(dev, cmd, bytes, timeout_ms);
}

Status KD_cros_receive(KD_dev_t* dev, uint16_t* cmd, std::vector<uint8_t>* data, bool stop_timer,
                       const char* desc) {
  *cmd = 0;
  data->clear();
  desc = text_or(desc, "message");
  Status r = K_STATE_MACHINE_WAIT;
  for (;;) {
    K_buf_t* in = dev->read_parser;
    Message m;
    // A device without a read buffer parses as an empty one, so the caller gets WAIT and not an
    // error.
    const Framing f = parse_message(
        in != nullptr ? std::span(K_buf_data(in), K_buf_len(in)) : std::span<const uint8_t>{}, &m);
    if (f == Framing::kEmpty) break;
    if (f == Framing::kMalformed || f == Framing::kLengthMismatch || f == Framing::kChecksum) {
      // Broken framing empties the whole buffer, so messages queued behind the bad one are lost as
      // well.
      empty_read_buffer(dev);
      if (f == Framing::kChecksum) {
        KD_cros_log_error(dev, KD_RESULT_DEVICE_ERROR, "Failed to receive %s: checksum mismatch",
                          desc);
      } else {
        KD_cros_log_error(dev, KD_RESULT_GENERICFAIL,
                          f == Framing::kMalformed
                              ? "Failed to receive %s: malformed message in read buffer"
                              : "Failed to receive %s: message length mismatch",
                          desc);
      }
      r = K_STATE_MACHINE_ERROR;
      break;
    }
    const uint8_t code = reader_result(m.status);
    // This test must come before the general one for nonzero codes, which would turn these two
    // replies into errors. The loop then goes on with whatever follows in the buffer, or ends in
    // WAIT.
    if (m.cmd == kCancelResult && (code == 10 || code == 11)) {
      K_buf_drop(in, m.size);
      KD_dev_log(dev, KD_LOGLEVEL_DEBUG,
                 "Ignoring cancel response, %s. Will resend on next poll interval.",
                 reader_result_text(code));
      continue;
    }
    if (code != 0) {
      // Dropped on failure too, or the next call would meet the same message again.
      K_buf_drop(in, m.size);
      KD_cros_log_error(dev, KD_RESULT_DEVICE_ERROR, "Failed to receive %s: %s", desc,
                        reader_result_text(code));
      r = K_STATE_MACHINE_ERROR;
      break;
    }
    *cmd = m.cmd;
    // Copied out before the drop, since the message was parsed from the buffer's own bytes.
    data->assign(m.data.begin(), m.data.end());
    K_buf_drop(in, m.size);
    KD_dev_log(dev, KD_LOGLEVEL_TRACE, "Received: 0x%04X (%s)", m.cmd, command_name(m.cmd));
    r = K_STATE_MACHINE_NEXT;
    break;
  }
  // On WAIT the timer keeps running, so that a silent reader still runs into the timeout.
  if (stop_timer && r != K_STATE_MACHINE_WAIT) K_event_timer_stop(dev->op_timer);
  return r;
}

Status KD_cros_receive_expected_ex(KD_dev_t* dev, uint16_t expected, int mode,
                                   std::vector<uint8_t>* data, const char* desc) {
  for (;;) {
    uint16_t cmd = 0;
    // The op timer is not stopped inside this call, because a skipped message must not end the
    // time limit. It stops below, once the wait is decided.
    const Status r = KD_cros_receive(dev, &cmd, data, false, desc);
    if (r == K_STATE_MACHINE_WAIT) return r;
    if (r != K_STATE_MACHINE_NEXT || cmd == expected) {
      K_event_timer_stop(dev->op_timer);
      return r;
    }
    // Mode 1 skips every other command, mode 2 only kCancelResult and kBuggy, mode 3 those two and
    // the command stored in kExpectIgnore; with other values nothing is skipped. Skipped messages
    // are not acknowledged.
    const bool skip = mode == 1 ||
                      ((mode == 2 || mode == 3) && (cmd == kCancelResult || cmd == kBuggy)) ||
                      (mode == 3 && has(dev, kExpectIgnore) &&
                       cmd == static_cast<uint16_t>(get_int(dev, kExpectIgnore)));
    // Keeps the body of a command the caller did not ask for from reaching it.
    data->clear();
    if (skip) continue;
    K_event_timer_stop(dev->op_timer);
    KD_cros_log_error(dev, KD_RESULT_DEVICE_ERROR,
                      "Failed to receive %s: expected 0x%04X (%s), got 0x%04X (%s)",
                      text_or(desc, "message"), expected, command_name(expected), cmd,
                      command_name(cmd));
    return K_STATE_MACHINE_ERROR;
  }
}

Status KD_cros_receive_expected(KD_dev_t* dev, uint16_t expected, std::vector<uint8_t>* data,
                                const char* desc) {
  return KD_cros_receive_expected_ex(dev, expected, 2, data, desc);
}

Status KD_cros_receive_payment_ack(KD_dev_t* dev, uint64_t* next, uint64_t end_state,
                                   bool auto_ack) {
  const char* desc = text_or(get_str(dev, kExpectDesc), kAckDesc);
  // 0 means no particular command is expected, and the first message received is accepted.
  const uint64_t expected = get_uint(dev, kExpectAck);
  for (;;) {
    uint16_t cmd = 0;
    std::vector<uint8_t> body;
    // Here the op timer stops on the first message of any kind, expected or not.
    const Status r = KD_cros_receive(dev, &cmd, &body, true, desc);
    if (r != K_STATE_MACHINE_NEXT) return r;
    // Must come before the switch: answer_reader and KD_cros_process_transaction_result read the
    // body back through last_data.
    keep_last_data(dev, std::move(body));
    if (expected == 0 || cmd == expected) {
      // The ignore rule lasts for one expected ACK and is dropped when that arrives.
      remove(dev, kExpectIgnore);
      return K_STATE_MACHINE_NEXT;
    }
    const bool ignorable =
        has(dev, kExpectIgnore) && cmd == static_cast<uint16_t>(get_int(dev, kExpectIgnore));
    Status sent = K_STATE_MACHINE_NEXT;
    switch (cmd) {
      // Passed over without an answer; the loop looks at the next message.
      case kCancelResult:
        break;
      case kBuggy:
      case kDisplayClear:
      case kDisplayMessage:
        sent = answer_reader(dev, cmd);
        break;
      // The reader may finish the transaction while an ACK is still awaited. The result is
      // acknowledged first and judged after, and an approved one jumps to `end_state`, skipping
      // the states between.
      case kTransactionResult: {
        // Set before the evaluation, which removes it again for outcomes such as a removed card.
        // The other order would undo that.
        set_bool(dev, kCardIn, true);
        sent = KD_cros_send(dev, kTransactionResultAck, {}, 0);
        if (sent != K_STATE_MACHINE_NEXT) return sent;
        if (KD_cros_data_t* d = data(dev); d != nullptr) K_event_timer_stop(d->overall_timer);
        if (KD_cros_process_transaction_result(dev) != K_STATE_MACHINE_DONE) {
          return K_STATE_MACHINE_ERROR;
        }
        *next = end_state;
        return K_STATE_MACHINE_NEXT;
      }
      // Only commands without a case above reach the ignore rule, so naming one of those in
      // kExpectIgnore changes nothing.
      default:
        if (!ignorable) {
          KD_cros_log_error(dev, KD_RESULT_DEVICE_ERROR,
                            "Failed to receive %s: expected 0x%04X (%s), got 0x%04X (%s)", desc,
                            static_cast<unsigned>(expected),
                            command_name(static_cast<uint16_t>(expected)), cmd, command_name(cmd));
          return K_STATE_MACHINE_ERROR;
        }
        if (auto_ack) {
          KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "auto-ack: 0x%04X", ack_of(cmd));
          sent = KD_cros_send(dev, ack_of(cmd), {}, 0);
        }
        break;
    }
    if (sent != K_STATE_MACHINE_NEXT) return sent;
  }
}

void KD_cros_expect_ack(KD_dev_t* dev, uint16_t cmd, const char* desc) {
  set_uint(dev, kExpectAck, cmd);
  set_str(dev, kExpectDesc, desc);
  // Clears the ignore rule of an earlier step, which would otherwise apply to this ACK as well.
  remove(dev, kExpectIgnore);
}

void KD_cros_expect_ack_ignore(KD_dev_t* dev, uint16_t cmd, const char* desc,
                               uint16_t ignore_cmd) {
  // Must run first, because it removes kExpectIgnore; set before this call, the new rule would be
  // lost.
  KD_cros_expect_ack(dev, cmd, desc);
  K_store_set_int(dev->state, kExpectIgnore, ignore_cmd);
}

void KD_cros_set_cancel_cmd(KD_dev_t* dev, uint16_t cmd) {
  set_uint(dev, kCancelCmd, cmd);
  KD_dev_log(dev, KD_LOGLEVEL_TRACE, "Set cancel command: 0x%04X", cmd);
}

Status KD_cros_state_reset_cancel(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  remove(dev, kCancelCmd);
  KD_dev_log(dev, KD_LOGLEVEL_TRACE, "Cleared cancel command");
  return K_STATE_MACHINE_NEXT;
}

bool KD_cros_in_cancel(KD_dev_t* dev) { return dev != nullptr && get_bool(dev, kInCancel); }

void KD_cros_process_status(KD_dev_t* dev) {
  const std::optional<uint8_t> code = display_code_of(last_data(dev));
  if (!code) {
    // Without this the code of an earlier message would remain and look current.
    remove(dev, kDisplayCode);
    return;
  }
  // The code is stored even when it has no known text, so users of kDisplayCode must accept
  // unknown values.
  set_uint(dev, kDisplayCode, *code);
  const DisplayCode shown = display_code(*code);
  if (shown.text == nullptr) {
    KD_dev_log(dev, KD_LOGLEVEL_INFO, "Device says: <unknown msg code %d>", *code);
  } else {
    KD_dev_log(dev, KD_LOGLEVEL_INFO, "Device says: %s", shown.text);
  }
  // A negative emvstatus marks a display code that leaves the EMV status unchanged.
  if (shown.emvstatus >= 0) KD_emvstatus_update(dev, static_cast<KD_emvstatus_t>(shown.emvstatus));
  if (*code == kDisplayThankYou) remove(dev, kCardIn);
}

Status KD_cros_process_transaction_result(KD_dev_t* dev) {
  const std::span<const uint8_t> last = last_data(dev);
  std::vector<Tlv> tlvs;
  read_tlvs(last, &tlvs);
  KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Final Tags:");
  for (const Tlv& t : tlvs) {
    // Masked tags show only their length, so their values stay out of the log.
    if (masked_tag(t.tag)) {
      KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "  %s: len=%zu", t.tag.c_str(), t.value.size());
    } else {
      KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "  %s: %s", t.tag.c_str(),
                 k::hex_encode(t.value, true).c_str());
    }
  }
  const std::optional<uint8_t> byte = result_byte(last);
  if (!byte) {
    KD_cros_log_error(dev, KD_RESULT_DEVICE_ERROR, "Results tag (DF2A) was missing or empty");
    return K_STATE_MACHINE_ERROR;
  }
  const TxnOutcome outcome = transaction_outcome(*byte);
  const KD_cros_data_t* d = data(dev);
  // After these outcomes the card no longer counts as inserted. The ICC failure does so only on
  // the WisePad 2, and device data may be null here.
  if (outcome.code == KD_RESULT_TIMEOUT || outcome.code == KD_RESULT_CARDREMOVED ||
      outcome.code == KD_RESULT_CHIPCARDSWIPED ||
      (outcome.code == KD_RESULT_FAILURE_ICC && d != nullptr && d->model == Model::kWisePad2)) {
    remove(dev, kCardIn);
  }
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "Transaction result: %s", outcome.text);
  // DONE is the only success value; KD_cros_receive_payment_ack treats any other as failure.
  if (outcome.code == KD_RESULT_SUCCESS) return K_STATE_MACHINE_DONE;
  // During a cancel the outcome still ends in ERROR, but it is not reported as a new error.
  if (KD_cros_in_cancel(dev)) return K_STATE_MACHINE_ERROR;
  KD_cros_log_error(dev, outcome.code, "%s", outcome.text);
  return K_STATE_MACHINE_ERROR;
}

void KD_cros_log_tags(KD_dev_t* dev, KD_loglevel_t level, const char* title,
                      std::span<const uint8_t> data) {
  std::vector<Tlv> tlvs;
  read_tlvs(data, &tlvs);
  KD_dev_log(dev, level, "%s", title);
  for (const Tlv& t : tlvs) {
    if (masked_tag(t.tag)) {
      KD_dev_log(dev, level, "  %s (len=%zu)", t.tag.c_str(), t.value.size());
    } else {
      KD_dev_log(dev, level, "  %s (len=%zu): %s", t.tag.c_str(), t.value.size(),
                 k::hex_encode(t.value, true).c_str());
    }
  }
}

void put_result(KD_dev_t* dev, const char* key, const std::string& value) {
  // The dictionary is created with the first entry, so `dev->result` can be null until something
  // is stored.
  if (dev->result == nullptr) dev->result = K_hash_dict_create(8, 0);
  K_hash_dict_insert(dev->result, key, value.c_str());
}

void keep_last_data(KD_dev_t* dev, std::vector<uint8_t> data) {
  // The store owns the copy and frees it through drop_last_data.
  K_store_set_ptr(dev->state, kLastData, new std::vector<uint8_t>(std::move(data)), drop_last_data);
}

std::span<const uint8_t> last_data(KD_dev_t* dev) {
  void* p = nullptr;
  if (!K_store_get_ptr(dev->state, kLastData, &p) || p == nullptr) return {};
  // The span points into the stored vector, so do not hold it across keep_last_data. Without
  // stored data it is empty.
  return *static_cast<std::vector<uint8_t>*>(p);
}

Status answer_reader(KD_dev_t* dev, uint16_t cmd) {
  Status r = K_STATE_MACHINE_NEXT;
  switch (cmd) {
    case kDisplayClear:
    case kTransactionResult:
    case kDeviceRequestCard:
    case kSendingData:
    case kBuggy:
      r = KD_cros_send(dev, ack_of(cmd), {}, 0);
      break;
    case kDisplayMessage:
      r = KD_cros_send(dev, kDisplayMessageAck, {}, 0);
      // The display code is evaluated only when the acknowledgement was queued.
      if (r == K_STATE_MACHINE_NEXT) KD_cros_process_status(dev);
      break;
    case kCheckCardResult:
      r = KD_cros_send_hex(dev, kCheckCardResultAck, kCheckCardAckData, 0, nullptr);
      break;
    default:
      // Other commands send nothing and still return NEXT.
      break;
  }
  // A failed answer ends the exchange, so both timers are stopped to keep them from firing later.
  if (r != K_STATE_MACHINE_NEXT) {
    K_event_timer_stop(dev->op_timer);
    if (KD_cros_data_t* d = data(dev); d != nullptr) K_event_timer_stop(d->force_timer);
  }
  return r;
}

}  // namespace kd::cros
