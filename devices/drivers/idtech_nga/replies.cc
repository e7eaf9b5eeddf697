// The reply readers shared by both NGA readers.

#include "drivers/idtech_nga/replies.h"

#include "core/ops/op.h"
#include "drivers/idtech_nga/frames.h"
#include "drivers/idtech_nga/msr.h"
#include "kdevices/kd_dev.h"
#include "kdevices/kd_log.h"

namespace kd::idtech {
namespace {

// Turns the start of a reader's reply into the next step of a state machine and splits output
// messages into display lines. The handlers that take a messenger answer a transient NAK by
// resending and waiting, while the swipe poll keeps its own failure count and asks its caller to
// poll again. An empty reply means wait, except that the poll counts it as a failure once its
// timer has stopped. Failures are logged with a result before the error status is returned.
constexpr K_state_machine_status_t kNext = K_STATE_MACHINE_NEXT;
constexpr K_state_machine_status_t kError = K_STATE_MACHINE_ERROR;
constexpr K_state_machine_status_t kWait = K_STATE_MACHINE_WAIT;

bool empty(K_parser_t* p) { return p == nullptr || K_parser_remaining(p) == 0; }

bool listed(uint16_t code, const uint16_t* list, size_t n) {
  for (size_t i = 0; list != nullptr && i < n; ++i) {
    if (list[i] == code) return true;
  }
  return false;
}

// Notifications the reader sends on its own; they are no reply and are skipped.
bool unsolicited(K_parser_t* p) {
  const uint8_t* b = K_parser_current(p);
  const size_t n = K_parser_remaining(p);
  if (n >= 1 && b[0] == 0x4E) return true;
  return n >= 3 && b[0] == 0x62 && b[1] == 0x46 && (b[2] == 0xA3 || b[2] == 0xA4);
}

K_state_machine_status_t fail_nak(KD_dev_t* dev, const char* op, uint16_t code) {
  KD_idtech_log_error(dev, KD_nga_err_code_to_result(code), "%s failed: %s", op,
                      KD_nga_err_code_to_string(code, dev->dev_type));
  return kError;
}

K_state_machine_status_t unsupported_card(KD_dev_t* dev, const char* op, uint8_t first) {
  KD_idtech_log_error(dev, KD_RESULT_UNSUPPORTEDCARD,
                      "%s failed: card data type unsupported (0x%02X)", op, first);
  return kError;
}

}  // namespace

K_state_machine_status_t KD_nga_handle_acknak_byte_ext(K_parser_t* reply, KD_dev_t* dev,
                                                       const char* op, KD_messaging_idtech_t* m,
                                                       const uint16_t* accepted, size_t n_accepted,
                                                       const uint16_t* fatal, size_t n_fatal,
                                                       uint16_t* code) noexcept {
  // Cleared first, so a nonzero value after a go-on status comes from an accepted NAK and not from
  // an ACK.
  if (code != nullptr) *code = 0;
  if (empty(reply)) return kWait;
  // Must come before the first byte is interpreted: a notification is neither ACK nor NAK and
  // would otherwise end the operation as an unreadable response.
  if (unsolicited(reply)) return kWait;
  uint8_t first = 0;
  K_parser_read_byte(reply, &first);
  if (first == kAck) return kNext;
  if (first != kNak) {
    KD_idtech_log_error(dev, KD_RESULT_DEVICE_ERROR, "%s failed: could not interpret response message",
                        op);
    return kError;
  }
  const uint16_t nak = KD_nga_nak_err_code(reply);
  if (code != nullptr) *code = nak;
  // The accepted list is searched first, so a code on both lists goes on. A code on neither
  // becomes an error only when no resend is left.
  if (listed(nak, accepted, n_accepted)) return kNext;
  if (listed(nak, fatal, n_fatal)) return fail_nak(dev, op, nak);
  if (KD_messaging_idtech_trigger_resend(m)) return kWait;
  return fail_nak(dev, op, nak);
}

K_state_machine_status_t KD_nga_handle_acknak_byte(K_parser_t* reply, KD_dev_t* dev,
                                                   const char* op,
                                                   KD_messaging_idtech_t* m) noexcept {
  return KD_nga_handle_acknak_byte_ext(reply, dev, op, m, nullptr, 0, nullptr, 0, nullptr);
}

K_state_machine_status_t KD_nga_handle_swipe_response(K_parser_t* reply, KD_dev_t* dev,
                                                      const char* op,
                                                      KD_messaging_idtech_t* m) noexcept {
  if (empty(reply)) return kWait;
  uint8_t first = 0;
  K_parser_peek_byte(reply, &first);
  if (first != kNak) {
    // The byte was only peeked, so on success the caller still finds the format byte in front of
    // the card data.
    return KD_idtech_msr_format_valid(first) ? kNext : unsupported_card(dev, op, first);
  }
  K_parser_skip(reply, 1);
  const uint16_t nak = KD_nga_nak_err_code(reply);
  switch (swipe_nak_to_status(nak)) {
    case SwipeClass::kTransient:
      if (KD_messaging_idtech_trigger_resend(m)) return kWait;
      break;
    case SwipeClass::kFatal:
      break;
    case SwipeClass::kNotSwiped:
      // Nothing is sent here: the wait simply goes on while the messenger has resends left. After
      // that the result still comes from the NAK code, but the logged text is fixed.
      if (KD_messaging_idtech_has_more_resends(m)) return kWait;
      KD_idtech_log_error(dev, KD_nga_err_code_to_result(nak), "%s failed: %s", op,
                          "card removed prematurely");
      return kError;
  }
  return fail_nak(dev, op, nak);
}

K_state_machine_status_t KD_nga_ignore_swipe_response(K_parser_t* reply, KD_dev_t* dev,
                                                      const char* op,
                                                      KD_messaging_idtech_t* m) noexcept {
  if (empty(reply)) return kWait;
  uint8_t first = 0;
  K_parser_peek_byte(reply, &first);
  if (first != kNak) return kNext;
  // Reading the code consumes the NAK, so the position is marked first. A NAK that isn't transient
  // counts as an answer here, and restoring the mark hands the caller the reply as it came in.
  K_parser_mark(reply);
  K_parser_skip(reply, 1);
  const uint16_t nak = KD_nga_nak_err_code(reply);
  if (swipe_nak_to_status(nak) != SwipeClass::kTransient) {
    K_parser_mark_restore(reply);
    return kNext;
  }
  K_parser_mark_clear(reply);
  if (KD_messaging_idtech_trigger_resend(m)) return kWait;
  return fail_nak(dev, op, nak);
}

int KD_nga_handle_acknak_byte_swipe(K_parser_t* reply, KD_dev_t* dev, const char* op,
                                    K_event_timer_t* poll_timer, uint32_t* counter,
                                    uint32_t max) noexcept {
  uint32_t spare = 0;
  uint32_t& count = counter != nullptr ? *counter : spare;
  if (empty(reply)) {
    if (poll_timer != nullptr && K_event_timer_get_status(poll_timer)) return kWait;
    // With max 3, the first three silent polls count 1, 2 and 3 and poll again; the fourth counts
    // 4 and fails. Transient NAKs add to the same count.
    if (++count > max) {
      KD_idtech_log_error(dev, KD_RESULT_DEVICE_ERROR, "%s failed: no response from device", op);
      return kError;
    }
    KD_dev_log(dev, KD_LOGLEVEL_WARN, "%s repolling due to lack of response from device", op);
    return kNext;
  }
  uint8_t first = 0;
  K_parser_read_byte(reply, &first);
  if (first != kNak) {
    if (!KD_idtech_msr_format_valid(first)) return unsupported_card(dev, op, first);
    count = 0;
    return kSwipeCardData;
  }
  const uint16_t nak = KD_nga_nak_err_code(reply);
  const SwipeClass c = swipe_nak_to_status(nak);
  if (c == SwipeClass::kNotSwiped) {
    count = 0;
    KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "%s wait: card not swiped yet", op);
    return kNext;
  }
  // A fatal NAK jumps to max + 1 and so takes the failure branch below whatever was counted
  // before. The counter keeps that value, so it has to be reset before a new round can tolerate
  // failures.
  count = c == SwipeClass::kTransient ? count + 1 : max + 1;
  const char* text = KD_nga_err_code_to_string(nak, dev->dev_type);
  if (count > max) {
    KD_idtech_log_error(dev, KD_nga_err_code_to_result(nak), "%s failed: %s (code 0x%04X)", op, text,
                        nak);
    return kError;
  }
  KD_dev_log(dev, KD_LOGLEVEL_WARN, "%s repolling due to unexpected error: %s (code 0x%04X)", op,
             text, nak);
  return kNext;
}

// Tracks in `left` how many bytes the display field still promises. Lines are stored as they are
// read, so after a failure the lists hold the lines before the bad one. When both lists are given,
// equal indexes belong to the same line.
bool KD_nga_parse_output_message(K_parser_t* p, KD_dev_t* dev, const char* op,
                                 std::vector<KD_idtech_msgtag_t>* tags,
                                 std::vector<std::string>* texts) noexcept {
  if (tags != nullptr) tags->clear();
  if (texts != nullptr) texts->clear();
  auto fail = [&](const char* format) {
    KD_idtech_log_error(dev, KD_RESULT_DEVICE_ERROR, format, op);
    return false;
  };
  uint16_t lang_len = 0;
  if (!KD_nga_read_len(p, &lang_len)) {
    return fail("%s: couldn't read length of language field from output message");
  }
  if (!K_parser_skip(p, lang_len)) return fail("%s: language field missing from output message");
  uint16_t d = 0;
  if (!KD_nga_read_len(p, &d)) {
    return fail("%s: couldn't read length of display message field from output message");
  }
  size_t left = d;
  const KD_lang_t lang = KD_dev_get_current_language(dev);
  // A coded line takes exactly 3 bytes (line, code, 0x1C), so entering with at least 3 keeps
  // `left` from wrapping. A coded line and a five-character text line make a field of 10: `left`
  // goes 10, 7, 0. A rest of 1 or 2 fails the check after the loop.
  while (left > 2) {
    uint8_t line = 0;
    if (!K_parser_read_byte(p, &line)) return fail("%s: output message ended before end of line");
    --left;
    KD_idtech_msgtag_t tag = kTagText;
    std::string text;
    if ((line & 0x80) != 0) {
      uint8_t code = 0;
      uint8_t end = 0;
      if (!K_parser_read_byte(p, &code) || !K_parser_read_byte(p, &end)) {
        return fail("%s: output message ended before end of line");
      }
      left -= 2;
      if (end != 0x1C) return fail("%s: display message code not terminated");
      tag = KD_idtech_code_to_msgtag(code);
      text = KD_idtech_msgtag_to_str(tag, lang);
      // These two messages also move the EMV status, so parsing has an effect even when both lists
      // are null.
      if (tag == kTagPleaseWait) KD_emvstatus_update(dev, KD_EMVSTATUS_PLEASE_WAIT);
      if (tag == kTagProcessing) KD_emvstatus_update(dev, KD_EMVSTATUS_WORKING);
    } else {
      char* s = nullptr;
      size_t n = 0;
      if (!K_parser_read_until(p, 0x1C, &s, &n)) {
        return fail("%s: display message string not terminated");
      }
      text.assign(s, n);
      free(s);
      // The search for 0x1C isn't bounded by `left`, so a terminator found beyond the display
      // field is caught here, before the subtraction could wrap.
      if (n + 1 > left) return fail("%s: display message string length invalid");
      left -= n + 1;
    }
    KD_dev_log(dev, KD_LOGLEVEL_INFO, "[LCD line %d]: %s", line & 0x7F, text.c_str());
    if (tags != nullptr) tags->push_back(tag);
    if (texts != nullptr) texts->push_back(text);
  }
  if (left != 0) return fail("%s: length inconsistency detected in LCD output message");
  return true;
}

}  // namespace kd::idtech
