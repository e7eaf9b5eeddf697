// Frames to and from the reader, and the reader's display-control messages. The frames are
// logged by command and size; their data never reach a log here.

#include <cstdio>
#include <vector>

#include "core/ops/op.h"
#include "drivers/idtech_neo/driver.h"
#include "kbase/hash_dict.h"
#include "kdevices/kd_log.h"
#include "kdevices/kd_messaging.h"
#include "kdevices/kd_msg.h"

namespace kd::neo {
namespace {

constexpr uint16_t kRespondToMessage = 0x6101;
constexpr uint8_t kUseMagstripe = 0x13;

// A device without driver data reads as kNone, so `send` still finds a protocol row to take its
// size limit from.
Protocol protocol_of(KD_dev_t* dev) {
  const KD_neo_data_t* d = data(dev);
  return d != nullptr ? d->protocol : Protocol::kNone;
}

// The result goes straight to a %s in the log calls, so a null text is replaced with an empty one.
const char* msg_text(KD_lang_t lang, int id) {
  const char* t = KD_msg_to_string(lang, static_cast<KD_msg_t>(id));
  return t != nullptr ? t : "";
}

// The first entry with a nonzero code settles the whole message: its text is logged, its status
// passed on, and the function returns. Entries that are too short or hold a plain string are
// passed over, and a message with nothing else in it returns WAIT. ERROR comes from a code missing
// in the table or one whose row carries a result.
Status display_messages(KD_dev_t* dev, const Display& d, KD_lang_t lang) {
  for (const std::vector<uint8_t>& e : d.entries) {
    if (e.size() < 2) continue;
    // The top bit of the first byte marks an entry whose second byte is a code: 0x80 goes on, 0x7F
    // is treated as a string.
    if ((e[0] & 0x80) == 0) {
      KD_dev_log(dev, KD_LOGLEVEL_WARN, "Unable to handle message string");
      continue;
    }
    const uint8_t code = e[1];
    if (code == 0) return K_STATE_MACHINE_WAIT;
    const KD_neo_data_t* nd = data(dev);
    // This has to precede the table lookup: on models with the removal trait the code is reported
    // as a request to remove the card, on others it falls through to its ordinary row.
    if (code == kUseMagstripe && nd != nullptr && has_trait(nd->model, kMagstripeRemoval)) {
      KD_dev_log(dev, KD_LOGLEVEL_DETAIL, "Message to host: USE MAGSTRIPE");
      KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Converted message: %s", msg_text(lang, kRemoveCardMsg));
      KD_emvstatus_update(dev, kWaitingForRemoval);
      return K_STATE_MACHINE_WAIT;
    }
    const MessageCode* m = message_code(code);
    if (m == nullptr) {
      log_error(dev, KD_RESULT_GENERICFAIL, "Unknown status code received: %02X", code);
      return K_STATE_MACHINE_ERROR;
    }
    KD_dev_log(dev, KD_LOGLEVEL_DETAIL, "Message to host: %s", m->text);
    if (m->msg_id >= 0) {
      KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Converted message: %s", msg_text(lang, m->msg_id));
    }
    // The status goes out before the result is looked at, so a code that ends in an error still
    // updates the display state first.
    if (m->status != 0) KD_emvstatus_update(dev, m->status);
    if (m->result != KD_RESULT_NONE) {
      log_error(dev, m->result, "%s", m->error);
      return K_STATE_MACHINE_ERROR;
    }
    return K_STATE_MACHINE_WAIT;
  }
  return K_STATE_MACHINE_WAIT;
}

// The chosen line is both logged and turned into the answer bytes. A changed language is written
// to the result and to the device before the answer is sent.
Status language_menu(KD_dev_t* dev, const Display& d) {
  KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Prompting for language selection");
  const KD_lang_t current = KD_dev_get_current_language(dev);
  const MenuChoice c = choose_language(d, current, KD_dev_get_default_language(dev));
  for (size_t i = 0; i < c.codes.size(); ++i) {
    KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "\t%u. %s (%s)", static_cast<unsigned>(i + 1),
               c.codes[i].c_str(), KD_lang_to_string(KD_lang_from_string(c.codes[i].c_str())));
  }
  const std::vector<uint8_t> answer = menu_answer(c.line);
  KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Chose line %u (%s)", c.line, KD_lang_to_string(c.language));
  if (c.changed) {
    KD_dev_log(dev, KD_LOGLEVEL_INFO, "Changing preferred language to %s",
               KD_lang_to_string(c.language));
    K_hash_dict_insert(dev->result, "language", KD_lang_to_string(c.language));
    KD_dev_set_current_language(dev, c.language);
  }
  // `send` reports success as NEXT, but answering a menu does not complete the operation in
  // progress, so success becomes WAIT and `receive` reads on.
  return send(dev, kRespondToMessage, answer, "respond to message") == K_STATE_MACHINE_NEXT
             ? K_STATE_MACHINE_WAIT
             : K_STATE_MACHINE_ERROR;
}

// An empty body is an error, while an unreadable body or an unknown mode is logged and answered
// with WAIT, so that it does not end the running operation.
Status display_control(KD_dev_t* dev, const Frame& f) {
  Display d;
  if (f.data.empty()) {
    log_error(dev, KD_RESULT_GENERICFAIL, "Failed to read message: Missing message data");
    return K_STATE_MACHINE_ERROR;
  }
  if (!read_display(f.data, &d)) {
    KD_dev_log(dev, KD_LOGLEVEL_WARN, "Unable to read 61-01 message of %zu bytes", f.data.size());
    return K_STATE_MACHINE_WAIT;
  }
  const KD_lang_t lang = KD_lang_from_string(d.language.c_str());
  switch (d.mode) {
    case kModeIgnored:
      return K_STATE_MACHINE_WAIT;
    case kModeMessages:
      return display_messages(dev, d, lang);
    case kModeLanguageMenu:
      return language_menu(dev, d);
    default:
      KD_dev_log(dev, KD_LOGLEVEL_WARN, "Unable to handle display mode %02X in 61-01 message",
                 d.mode);
      return K_STATE_MACHINE_WAIT;
  }
}

}  // namespace

// NEXT means that the frame was handed to the messaging layer, not that the reader answered. The
// size limit comes from the device's protocol and is checked before the frame is built; a payload
// of exactly `limit` bytes passes.
Status send(KD_dev_t* dev, uint16_t command_word, Bytes bytes, const char* what) {
  if (what == nullptr || what[0] == '\0') what = command_name(command_word);
  const size_t limit = protocol_row(protocol_of(dev)).max_data;
  if (bytes.size() > limit) {
    log_error(dev, KD_RESULT_INVALIDUSE,
              "Failed to %s: payload size (%zu bytes) exceeds max (%zu bytes)", what, bytes.size(),
              limit);
    return K_STATE_MACHINE_ERROR;
  }
  const std::vector<uint8_t> f = build_frame(command_word, bytes);
  KD_messaging_add_message(dev, f.data(), f.size());
  KD_dev_log(dev, KD_LOGLEVEL_TRACE, "Sent: 0x%04X (%s)", command_word, command_name(command_word));
  KD_dev_log(dev, KD_LOGLEVEL_IO, "Frame out: 0x%04X, %zu data bytes", command_word, bytes.size());
  return K_STATE_MACHINE_NEXT;
}

// Starts the operation timer and then sends; `reply` is the counterpart that stops the timer.
Status request(KD_dev_t* dev, uint16_t command_word, Bytes bytes, const char* what, int64_t ms) {
  K_event_timer_start(dev->op_timer, ms);
  return send(dev, command_word, bytes, what);
}

// Takes frames off the read buffer until one matches `expected` or the bytes run out, which
// returns WAIT. The frame's status byte is not judged here; `receive_strict` does that.
Status receive(KD_dev_t* dev, uint8_t expected, Frame* out, const char* what) {
  if (dev == nullptr) return K_STATE_MACHINE_ERROR;
  while (dev->read_parser != nullptr && K_buf_len(dev->read_parser) > 0) {
    const FrameResult r =
        read_frame(Bytes(K_buf_data(dev->read_parser), K_buf_len(dev->read_parser)));
    switch (r.state) {
      case FrameRead::kEmpty:
        return K_STATE_MACHINE_WAIT;
      case FrameRead::kMalformed:
        // With a bad frame there is no known boundary at which to resume, so the whole buffer
        // goes, including anything queued behind that frame.
        K_buf_clear(dev->read_parser);
        log_error(dev, KD_RESULT_GENERICFAIL, "Failed to %s: malformed message in read buffer",
                  what);
        return K_STATE_MACHINE_ERROR;
      case FrameRead::kLengthMismatch:
        K_buf_clear(dev->read_parser);
        log_error(dev, KD_RESULT_GENERICFAIL, "Failed to %s: message length mismatch", what);
        return K_STATE_MACHINE_ERROR;
      case FrameRead::kChecksum:
        K_buf_clear(dev->read_parser);
        log_error(dev, KD_RESULT_DEVICE_ERROR,
                  "Failed to %s: checksum mismatch (want 0x%04X, got 0x%04X)", what, r.want_crc,
                  r.got_crc);
        return K_STATE_MACHINE_ERROR;
      case FrameRead::kFrame:
        break;
    }
    // Exactly one frame is removed, before it is handled, so an error return below does not leave
    // it to be read again and later frames stay buffered.
    K_buf_drop(dev->read_parser, r.size);
    const Frame& f = r.frame;
    KD_dev_log(dev, KD_LOGLEVEL_IO, "Frame in: 0x%02X%02X, %zu data bytes", f.command, f.status,
               f.data.size());
    // Display frames are dealt with on the way and never reach the caller, even when `expected` is
    // 0, which otherwise accepts any command.
    if (f.command == kDisplayCommand) {
      KD_dev_log(dev, KD_LOGLEVEL_TRACE, "Received: 0x%02X%02X: %s", f.command, f.status,
                 command_name(f.command));
      if (display_control(dev, f) == K_STATE_MACHINE_ERROR) return K_STATE_MACHINE_ERROR;
      continue;
    }
    KD_dev_log(dev, KD_LOGLEVEL_TRACE, "Received: 0x%02X (%s), code 0x%02X: %s", f.command,
               command_name(f.command), f.status,
               status_name(protocol_of(dev), f.command, f.status));
    if (expected == 0 || expected == f.command) {
      if (out != nullptr) *out = f;
      return K_STATE_MACHINE_NEXT;
    }
    KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "incorrect command: expected 0x%02X, received 0x%02X",
               expected, f.command);
  }
  return K_STATE_MACHINE_WAIT;
}

// Reads into a local frame so that `out` is written only after the status has mapped to success;
// on WAIT or ERROR it keeps its old content.
Status receive_strict(KD_dev_t* dev, uint8_t expected, Frame* out, const char* what) {
  Frame f;
  const Status s = receive(dev, expected, &f, what);
  if (s != K_STATE_MACHINE_NEXT) return s;
  const KD_result_t code = status_result(expected, f.status);
  if (code != KD_RESULT_SUCCESS) {
    log_error(dev, code, "Failed to %s: %s", what,
              data(dev) == nullptr ? "Unknown" : status_name(protocol_of(dev), expected, f.status));
    return K_STATE_MACHINE_ERROR;
  }
  if (out != nullptr) *out = std::move(f);
  return K_STATE_MACHINE_NEXT;
}

Status reply(KD_dev_t* dev, uint8_t expected, Frame* out, const char* what) {
  const Status s = receive_strict(dev, expected, out, what);
  // WAIT leaves the timer running, so one time limit spans repeated calls; success and failure
  // both stop it.
  if (s != K_STATE_MACHINE_WAIT) K_event_timer_stop(dev->op_timer);
  return s;
}

}  // namespace kd::neo
