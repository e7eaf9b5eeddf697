// The Spectrum Pro's prompts on its PIN pad: the PIN entry the reader drives, and the yes/no
// confirmation through passthrough with its function keys.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/ops/op.h"
#include "drivers/idtech_nga/frames.h"
#include "drivers/idtech_nga/replies.h"
#include "drivers/idtech_nga/spectrum_driver.h"
#include "drivers/idtech_nga/spectrum_messages.h"
#include "kbase/codec.hpp"
#include "kbase/hash_dict.h"
#include "kbase/store.h"
#include "kbase/text.h"
#include "kdevices/kd_log.h"
#include "kdevices/kd_msg.h"

namespace kd::idtech::sp {
namespace {

// Both limits are in milliseconds: 150000 is two and a half minutes for the PIN reply, 600000 is
// ten minutes for the whole confirmation, however often the listening restarts in between.
constexpr int64_t kPinStepMs = 150000;
constexpr int64_t kConfirmMs = 600000;
constexpr int kMsgYes = 15;
constexpr int kMsgNo = 16;

// Null when the device has no Spectrum data, so a caller that uses the timer directly has to check
// it first, as stop_overall does.
K_event_timer_t* overall_timer(KD_dev_t* dev) {
  SpectrumData* d = sdata(dev);
  return d != nullptr ? d->overall_timer : nullptr;
}
void stop_overall(KD_dev_t* dev) {
  if (K_event_timer_t* t = overall_timer(dev)) K_event_timer_stop(t);
}

// Asks only whether the key is present. A stored 0 therefore counts as present, which matters
// because 0 is a valid menu index and an input type with its own error message.
bool has_uint(KD_dev_t* dev, uint64_t key) { return K_store_get_uint(dev->state, key, nullptr); }

// The PIN pad's language code: German and Italian prompts are not there, English stands in.
const char* pin_language_hex(KD_lang_t lang) {
  switch (lang) {
    case KD_LANG_FR: return "4652";
    case KD_LANG_ES: return "4553";
    default: return "454E";
  }
}

// PIN entry.
Status request_pin(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const std::string data = std::string("0101") + "02009600" + "02001400" + "0200" +
                           pin_language_hex(dev->current_lang);
  send_standard(dev, "7646AE", data.c_str(), 0, 0, kPinStepMs);
  return K_STATE_MACHINE_NEXT;
}

// Passes the size explicitly, so zero bytes inside binary data such as a PIN block are encoded and
// don't end the string early.
std::string hex_of(const std::string& bytes) {
  return k::hex_encode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// Stores "ksn" and "pin" as hex in the result, and only once the reply has parsed and reports an
// entered PIN. A parse failure ends as a device error, a reply without a PIN as a cancel, and
// neither leaves a partial result.
Status receive_pin(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  static const char* const kOp = "receive pin response";
  K_parser_t* r = nullptr;
  const int s = take_reply(dev, kOp, {}, 2, next, &r, nullptr);
  // Anything but kTaken is already the state machine's status, for example to go on waiting, and r
  // is not to be used then.
  if (s != kTaken) return static_cast<Status>(s);
  PinReply reply;
  const char* fault = nullptr;
  const bool ok = read_pin_reply(r, &reply, &fault);
  // The reply has been read into `reply` by now, so the parser can go before the branches below
  // and no exit has to release it.
  K_parser_destroy(r);
  if (!ok) {
    KD_idtech_log_error(dev, KD_RESULT_DEVICE_ERROR, "%s failed: %s", kOp, fault);
    return K_STATE_MACHINE_ERROR;
  }
  if (!reply.entered) {
    KD_idtech_log_error(dev, KD_RESULT_CANCEL, "Cancelled");
    return K_STATE_MACHINE_ERROR;
  }
  // The block leaves only as the result; the log gets its length.
  KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "PIN block received: %zu bytes", reply.block.size());
  K_hash_dict_insert(dev->result, "ksn", hex_of(reply.ksn).c_str());
  std::string pin = hex_of(reply.block);
  K_hash_dict_insert(dev->result, "pin", pin.c_str());
  // Overwrites the two local strings that held the block, raw and hex. This has to come after the
  // insert above, which reads from `pin`.
  std::fill(pin.begin(), pin.end(), '\0');
  std::fill(reply.block.begin(), reply.block.end(), '\0');
  return K_STATE_MACHINE_NEXT;
}

// Only a cancel sends the abort to the PIN pad. For other reasons DONE ends the cleanup here, so
// receive_pin_cancel does not wait for an ack to a command that was not sent.
Status cancel_pin(void* arg, int reason, uint64_t*) {
  if (reason != K_STATE_MACHINE_REASON_CANCEL) return K_STATE_MACHINE_DONE;
  send_standard(dev_of(arg), "7646AE", "00");
  return K_STATE_MACHINE_NEXT;
}
// Reached only when cancel_pin has sent its command and returned NEXT.
Status receive_pin_cancel(void* arg, int, uint64_t* next) {
  return receive_ignore_body(dev_of(arg), next, 0x67, 0xAE, "receive pin cancel ack", {}, 4);
}

// Hooked to the first step of flow_pin. The ids 3 and 4 continue after that flow's steps 1 and 2.
// If either state can't be inserted, the half-built cleanup is destroyed and null returned, so a
// cancel is not left without its ack step.
K_state_machine_cleanup_t* cleanup_pin() {
  K_state_machine_cleanup_t* c = K_state_machine_cleanup_create(0, "cleanup", 0);
  if (c == nullptr) return nullptr;
  const bool ok =
      K_state_machine_cleanup_insert_state(c, 3, 0, "Cancelling PIN request (cleanup)",
                                           cancel_pin, nullptr, 0) &&
      K_state_machine_cleanup_insert_state(c, 4, 0, "Receiving cancel PIN ack (cleanup)",
                                           receive_pin_cancel, nullptr, 0);
  if (!ok) {
    K_state_machine_cleanup_destroy(c);
    return nullptr;
  }
  return c;
}

// The logs of the key messages that press no key while a prompt waits for one.
void log_non_key(KD_dev_t* dev, int b) {
  if (b == kNone) {
    KD_dev_log(dev, KD_LOGLEVEL_WARN, "Unexpected message received while waiting for button press");
  } else if (b == kHeader) {
    KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Button press header received (<ACK><W><F><P>)");
  } else {
    KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Button press timeout received, restarting fkey listening.");
  }
}

// The confirmation.
Status start_confirm_timer(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  if (!pinpad_present(dev)) {
    KD_idtech_log_error(dev, KD_RESULT_FUNCNOTSUPPORTED,
                        "can't request user confirmation, no pinpad connected");
    return K_STATE_MACHINE_ERROR;
  }
  start_overall(dev, kConfirmMs);
  return K_STATE_MACHINE_NEXT;
}

// Runs before the display sub-flow and stores the lines it is to show. Returning false with
// *status set to an error stops the flow instead of showing a cut-off prompt.
bool pre_confirm_screen(void* arg, Status* status, uint64_t*) noexcept {
  KD_dev_t* dev = dev_of(arg);
  const char* text = kd::get_str(dev, kConfirmText);
  // At most three lines of 20 characters, since the fourth line is needed for the key labels. An
  // empty result covers both a missing text and one that is too long.
  const std::vector<std::string> lines =
      K_text_split_lines(text != nullptr ? text : "", 20, 3, true);
  if (lines.empty()) {
    KD_idtech_log_error(dev, KD_RESULT_INVALIDUSE,
                        "Confirmation message (\"%s\") is empty or doesn't fit on screen",
                        text != nullptr ? text : "");
    *status = K_STATE_MACHINE_ERROR;
    return false;
  }
  const std::string yes = std::string("F1-") + KD_msg_to_string_dev(dev, static_cast<KD_msg_t>(kMsgYes));
  const std::string no = std::string(KD_msg_to_string_dev(dev, static_cast<KD_msg_t>(kMsgNo))) + "-F3";
  // The two labels must leave at least one space between them on a 20-character line. With
  // "F1-Yes" (6) and "No-F3" (5) the sum is 11, and 9 spaces fill the gap; a sum of 20 is refused.
  // The check also keeps the subtraction in the padding below from wrapping.
  if (yes.size() + no.size() >= 20) {
    KD_idtech_log_error(dev, KD_RESULT_INVALIDUSE, "Confirmation prompt doesn't fit on screen");
    *status = K_STATE_MACHINE_ERROR;
    return false;
  }
  std::vector<std::string> all = lines;
  // Pads short texts to three lines, so the key labels land on the fourth: a one-line message gets
  // two blank lines after it.
  all.resize(3, " ");
  all.push_back(yes + std::string(20 - yes.size() - no.size(), ' ') + no);
  store_display_lines(dev, 1, all);
  return true;
}

// Drains the queued messages first and looks at the timer afterwards, so a key that has already
// arrived still counts when the time has just run out. F1 and Enter confirm, F3 declines, and both
// answers end the flow with DONE and a "confirmed" entry; Cancel and Clear end it as an error with
// no entry.
Status wait_confirm_key(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  bool final_seen = false;
  while (K_parser_t* f = KD_idtech_read_message(dev)) {
    const int b = note_key(dev, f);
    K_parser_destroy(f);
    const char* name = button_to_string(b);
    switch (b) {
      case kNone:
      case kHeader:
      case kTimeout:
        log_non_key(dev, b);
        break;
      case kF1:
      case kEnter:
      case kF3: {
        const bool yes = b != kF3;
        KD_dev_log(dev, KD_LOGLEVEL_INFO, "Received %s press (\"%s\")", name, yes ? "yes" : "no");
        K_hash_dict_insert(dev->result, "confirmed", yes ? "yes" : "no");
        stop_overall(dev);
        return K_STATE_MACHINE_DONE;
      }
      case kCancel:
      case kClear:
        KD_dev_log(dev, KD_LOGLEVEL_INFO, "Received %s press (\"cancel\")", name);
        KD_idtech_log_error(dev, KD_RESULT_CANCEL, "Canceled");
        stop_overall(dev);
        return K_STATE_MACHINE_ERROR;
      default:
        KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Ignoring button press (\"%s\")", name);
        break;
    }
    // Remembers that a message closed the current round of listening. The loop goes on regardless,
    // because a deciding key may still be queued behind it.
    if (button_is_final(b)) final_seen = true;
  }
  if (!timer_running(overall_timer(dev))) {
    KD_dev_log(dev, KD_LOGLEVEL_INFO, "TIME OUT!");
    KD_idtech_log_error(dev, KD_RESULT_TIMEOUT, "timeout");
    return K_STATE_MACHINE_ERROR;
  }
  // While listening is still active there is nothing to restart, so the step just waits. Otherwise
  // it goes back to step 5, the delay, and step 6 starts listening again; the message is not
  // redrawn, as it has not changed.
  if (!final_seen) return K_STATE_MACHINE_WAIT;
  *next = 5;
  return K_STATE_MACHINE_NEXT;
}

// A cleanup of sub-flows run in order, each only with the PIN pad present.
struct CleanupSub {
  uint64_t id;
  const char* descr;
  K_state_machine_t* (*make)();
};
// Builds a cleanup from sub-flows. It returns null if any part fails, so callers get either the
// complete sequence or nothing.
K_state_machine_cleanup_t* cleanup_of(std::initializer_list<CleanupSub> subs) {
  K_state_machine_cleanup_t* c = K_state_machine_cleanup_create(0, "cleanup", 0);
  if (c == nullptr) return nullptr;
  bool ok = true;
  for (const CleanupSub& sub : subs) {
    K_state_machine_t* m = sub.make();
    // `ok` stands last so that an earlier failure sticks while the later entries are still tried.
    ok = m != nullptr &&
         K_state_machine_cleanup_insert_sub_state_machine(c, sub.id, 0, sub.descr, m,
                                                          pre_pinpad_only, nullptr, nullptr, 0) &&
         ok;
    // This function's own handle is released in each round, whether or not the insert succeeded.
    K_state_machine_destroy(m);
  }
  if (!ok) {
    K_state_machine_cleanup_destroy(c);
    return nullptr;
  }
  return c;
}

// What the confirmation and the menus undo after every end: the pause, the listening, the
// screen and passthrough.
K_state_machine_cleanup_t* cleanup_prompt_screen() {
  return cleanup_of({{8, "Cleanup button press delay", flow_fkey_press_delay},
                     {9, "Cleanup stop listening", flow_stop_listening_in_passthrough},
                     {10, "Cleanup clear screen", flow_message_clear_in_passthrough},
                     {11, "Cleanup disable pinpad command passthrough", flow_disable_passthrough}});
}

// Input: the digit counts and the prompt row of each input type.
constexpr int64_t kInputMs = 150000;
struct InputRow {
  uint8_t max_digits;
  uint8_t min_digits;
  size_t prompt;
};
// Indexed by input type minus 1, so the order of the rows is fixed by the type values. Type 3
// takes the last row: at most 9 digits, at least 5, prompt row 6.
constexpr InputRow kInputRows[] = {{0x0A, 0x01, 1}, {0x10, 0x01, 0}, {0x09, 0x05, 6}};

// Checks the type and fetches the prompt before anything is sent, so a bad request fails without
// the PIN pad having been asked. The overall timer starts only after sending.
Status request_input(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  if (!has_uint(dev, kInputType)) {
    KD_idtech_log_error(dev, KD_RESULT_INVALIDUSE, "Input type missing.");
    return K_STATE_MACHINE_ERROR;
  }
  const uint64_t type = kd::get_uint(dev, kInputType);
  // The upper bound must match the number of rows in kInputRows; a new row needs a change here
  // too. Type 0 is refused separately, as it would index row -1.
  if (type == 0 || type > 3) {
    KD_idtech_log_error(dev, KD_RESULT_INVALIDUSE,
                        type == 0 ? "Input type set to \"NONE\"" : "Input type not supported.");
    return K_STATE_MACHINE_ERROR;
  }
  const InputRow& row = kInputRows[type - 1];
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "Requesting user input on pinpad: %s",
             prompt_to_string(row.prompt));
  const std::string prompt = prompt_bytes(row.prompt, dev->current_lang);
  if (prompt.empty()) {
    KD_idtech_log_error(dev, KD_RESULT_GENERICFAIL, "Couldn't get encrypted version of prompt message");
    return K_STATE_MACHINE_ERROR;
  }
  // The digit limits are the last two header bytes and the prompt follows directly. For type 1 the
  // header is 75 46 22 00 0A 01.
  const uint8_t head[] = {0x75, 0x46, 0x22, 0x00, row.max_digits, row.min_digits};
  const std::string hex = k::hex_encode(head, true) + hex_of(prompt);
  send_raw(dev, hex.c_str(), kResends, kResendMs, kStepMs);
  start_overall(dev, kInputMs);
  return K_STATE_MACHINE_NEXT;
}

Status receive_input_ack(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  K_parser_t* r = nullptr;
  const int s = take_reply(dev, "receiving user input request ack", {}, 4, next, &r, nullptr);
  if (s != kTaken) return static_cast<Status>(s);
  K_parser_destroy(r);
  // The command has been accepted, and the next answer comes only when the user has finished
  // typing. Without this the request could be sent again in the meantime.
  KD_messaging_idtech_set_max_resends(messenger(dev), 0);
  // Marks the listening as active. receive_input removes the mark when the digits arrive; on a
  // timeout or a refused input it stays set while cleanup_input runs the stop-listening sub-flow.
  kd::set_bool(dev, kFkeyListening, true);
  return K_STATE_MACHINE_NEXT;
}

// Sorts incoming messages into key reports, which are logged and skipped, and the answer to the
// input command, which ends the step. The queue is drained before the timer is checked, so an
// answer that has already arrived wins over the timeout.
Status receive_input(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  while (K_parser_t* f = KD_idtech_read_message(dev)) {
    // Tests for a key report first, since the same parser must still be usable by the ACK/NAK
    // handling below if it is not one.
    const int b = button_from_peek(f);
    if (b != kNone) {
      note_key(dev, f);
      K_parser_destroy(f);
      if (b == kHeader) {
        KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Button press header received (<ACK><W><F><P>)");
      } else {
        KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Ignoring button press (\"%s\")", button_to_string(b));
      }
      continue;
    }
    static const char* const kOp = "receiving user input";
    uint16_t code = 0;
    const Status st = KD_nga_handle_acknak_byte_ext(f, dev, kOp, messenger(dev), nullptr, 0,
                                                    nullptr, 0, &code);
    // Not a final answer yet: drop this message and look at the next one. Resending and the timer
    // are left alone until a final answer comes.
    if (st == K_STATE_MACHINE_WAIT) {
      K_parser_destroy(f);
      continue;
    }
    KD_messaging_idtech_stop_resending(messenger(dev));
    stop_overall(dev);
    if (st != K_STATE_MACHINE_NEXT) {
      K_parser_destroy(f);
      return K_STATE_MACHINE_ERROR;
    }
    kd::remove(dev, kFkeyListening);
    // Reads the digits from what the ACK/NAK handling left in the parser, so it must happen before
    // the parser is destroyed.
    const std::optional<std::string> digits = KD_nga_parser_read_numeric(f);
    K_parser_destroy(f);
    if (digits.has_value()) {
      K_hash_dict_insert(dev->result, "input", digits->c_str());
    } else {
      KD_idtech_log_error(dev, KD_RESULT_GENERICFAIL, "error parsing user input response");
    }
    return K_STATE_MACHINE_NEXT;
  }
  if (!timer_running(overall_timer(dev))) {
    KD_dev_log(dev, KD_LOGLEVEL_INFO, "TIME OUT!");
    KD_idtech_log_error(dev, KD_RESULT_TIMEOUT, "timeout");
    return K_STATE_MACHINE_ERROR;
  }
  (void)next;
  return K_STATE_MACHINE_WAIT;
}

// After a failed or cancelled input: the listening, then passthrough.
K_state_machine_cleanup_t* cleanup_input() {
  return cleanup_of({{7, "Cleanup stop listening", flow_stop_listening_in_passthrough},
                     {8, "Cleanup disable pinpad command passthrough", flow_disable_passthrough}});
}

// Menus: the entries as lines of one text, the values and amounts as comma lists.
constexpr int64_t kMenuMs = 150000;
constexpr int64_t kCardclassMenuMs = 20000;
constexpr int kMsgUp = 116;
constexpr int kMsgDown = 117;
constexpr int kMsgSelect = 118;
constexpr int kMsgTipPercent = 18;
constexpr int kMsgCashbackAmount = 20;

// Keeps empty parts, so positions stay meaningful: "a,,b" gives three parts and "a," gives two.
// Null or empty text gives no parts at all, and the menu code relies on that to detect a missing
// list.
std::vector<std::string> split(const char* text, char sep) {
  std::vector<std::string> out;
  if (text == nullptr || *text == '\0') return out;
  std::string cur;
  for (const char* c = text;; ++c) {
    if (*c == sep || *c == '\0') {
      out.push_back(cur);
      cur.clear();
      if (*c == '\0') break;
    } else {
      cur += *c;
    }
  }
  return out;
}
// The counterpart of split. A part must not contain the separator itself, or splitting gives more
// parts and shifts the indexes after it.
std::string joined(const std::vector<std::string>& parts, char sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i == 0 ? "" : std::string(1, sep)) + parts[i];
  return out;
}
// A part that doesn't start with a number becomes 0 and is not dropped, so "5,x,20" gives 5, 0, 20
// and the indexes still match the menu. Null gives an empty list.
std::vector<uint64_t> numbers(const char* text) {
  std::vector<uint64_t> out;
  for (const std::string& v : split(text, ',')) out.push_back(std::strtoull(v.c_str(), nullptr, 10));
  return out;
}
// Turns a missing message into an empty string, so the result can go straight into a std::string.
const char* msg(KD_dev_t* dev, int id) {
  const char* t = KD_msg_to_string_dev(dev, static_cast<KD_msg_t>(id));
  return t != nullptr ? t : "";
}
// `text` left-aligned in `width` characters; a longer one keeps its end.
std::string fit(const std::string& text, size_t width) {
  if (text.size() > width) return text.substr(text.size() - width);
  return text + std::string(width - text.size(), ' ');
}

// Runs once per menu. wait_menu_key jumps back to step 4, so neither the time limit nor the
// selection is reset when the menu is redrawn. A timeout of 0 means the default of 150 seconds;
// create_cardclass_entries sets 20 seconds instead.
Status start_menu_timer(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  if (!pinpad_present(dev)) {
    KD_idtech_log_error(dev, KD_RESULT_FUNCNOTSUPPORTED,
                        "can't request user menu selection, no pinpad connected");
    return K_STATE_MACHINE_ERROR;
  }
  const uint64_t ms = kd::get_uint(dev, kMenuTimeoutMs);
  start_overall(dev, ms != 0 ? static_cast<int64_t>(ms) : kMenuMs);
  kd::set_uint(dev, kMenuSelected, 0);
  kd::set_uint(dev, kMenuFirstShown, 0);
  return K_STATE_MACHINE_NEXT;
}

// Draws a window of up to three entries starting at kMenuFirstShown, then the key labels. It runs
// again before each redraw and reads the position that wait_menu_key has stored.
bool pre_menu_screen(void* arg, Status* status, uint64_t*) noexcept {
  KD_dev_t* dev = dev_of(arg);
  const std::vector<std::string> entries = split(kd::get_str(dev, kMenuEntries), '\n');
  const char* fault = nullptr;
  const uint64_t selected = kd::get_uint(dev, kMenuSelected);
  const uint64_t first = kd::get_uint(dev, kMenuFirstShown);
  if (entries.empty()) {
    fault = "List of menu entries empty / not found";
  } else if (selected >= entries.size()) {
    fault = "Selected index is not in current list of menu entries";
  } else if (first >= entries.size()) {
    fault = "Display start index is not in current list of menu entries";
  }
  if (fault != nullptr) {
    KD_idtech_log_error(dev, KD_RESULT_INVALIDUSE, "%s", fault);
    *status = K_STATE_MACHINE_ERROR;
    return false;
  }
  // wait_menu_key fails if either index is missing, so both are written back here once they have
  // been checked.
  kd::set_uint(dev, kMenuSelected, selected);
  kd::set_uint(dev, kMenuFirstShown, first);
  std::vector<std::string> lines;
  for (uint64_t i = first; i < entries.size() && lines.size() < 3; ++i) {
    // Two characters of marker and 18 of text fill a 20-character line.
    lines.push_back((i == selected ? "* " : "  ") + fit(entries[i], 18));
  }
  lines.resize(3, " ");
  // The widths 6, 5 and 7 with two spaces make 20 as well. The up label is blank on the first
  // entry and the down label on the last, matching the presses wait_menu_key ignores there; the
  // blanks keep the other labels in place.
  lines.push_back(fit(selected > 0 ? msg(dev, kMsgUp) : "", 6) + " " +
                  fit(selected + 1 < entries.size() ? msg(dev, kMsgDown) : "", 5) + " " +
                  fit(msg(dev, kMsgSelect), 7));
  store_display_lines(dev, 1, lines);
  return true;
}

// Applies the queued keys one after another to a local index, so several quick presses add up
// before one redraw. The choice is left in kMenuSelected, where handle_cardclass or handle_amount
// reads it after the menu ends.
Status wait_menu_key(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  const char* list = kd::get_str(dev, kMenuEntries);
  if (list == nullptr || !has_uint(dev, kMenuSelected) ||
      !has_uint(dev, kMenuFirstShown)) {
    KD_idtech_log_error(dev, KD_RESULT_GENERICFAIL, "%s",
                        list == nullptr                               ? "list of menu entries missing"
                        : !has_uint(dev, kMenuSelected) ? "selected index missing"
                                                                      : "start display index missing");
    return K_STATE_MACHINE_ERROR;
  }
  const uint64_t count = split(list, '\n').size();
  uint64_t selected = kd::get_uint(dev, kMenuSelected);
  bool final_seen = false;
  while (K_parser_t* f = KD_idtech_read_message(dev)) {
    const int b = note_key(dev, f);
    K_parser_destroy(f);
    const char* name = button_to_string(b);
    bool ignored = false;
    switch (b) {
      case kNone:
      case kHeader:
      case kTimeout:
        log_non_key(dev, b);
        break;
      case kF1:
        // `selected` is unsigned, so going up from 0 would wrap to a huge index.
        ignored = selected == 0;
        if (!ignored) {
          KD_dev_log(dev, KD_LOGLEVEL_INFO, "Received %s press (\"UP\")", name);
          --selected;
        }
        break;
      case kF2:
        // Written as an addition so that it also holds for a count of 0, where count - 1 would
        // wrap.
        ignored = selected + 1 >= count;
        if (!ignored) {
          KD_dev_log(dev, KD_LOGLEVEL_INFO, "Received %s press (\"DOWN\")", name);
          ++selected;
        }
        break;
      case kCancel:
        KD_dev_log(dev, KD_LOGLEVEL_INFO, "Received %s press (\"CANCEL\")", name);
        KD_idtech_log_error(dev, KD_RESULT_CANCEL, "Canceled");
        stop_overall(dev);
        return K_STATE_MACHINE_ERROR;
      case kClear:
        KD_dev_log(dev, KD_LOGLEVEL_INFO, "Received %s press (\"RESET\")", name);
        selected = 0;
        break;
      case kF3:
      case kEnter:
        KD_dev_log(dev, KD_LOGLEVEL_INFO, "Received %s press (\"SELECT\")", name);
        // This exit leaves before the store after the loop, so moves made in the same round have
        // to be saved here.
        kd::set_uint(dev, kMenuSelected, selected);
        stop_overall(dev);
        return K_STATE_MACHINE_DONE;
      default:
        ignored = true;
        break;
    }
    if (ignored) KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Ignoring button press (\"%s\")", name);
    if (button_is_final(b)) final_seen = true;
  }
  kd::set_uint(dev, kMenuSelected, selected);
  if (!timer_running(overall_timer(dev))) {
    KD_dev_log(dev, KD_LOGLEVEL_INFO, "TIME OUT!");
    KD_idtech_log_error(dev, KD_RESULT_TIMEOUT, "timeout");
    return K_STATE_MACHINE_ERROR;
  }
  if (!final_seen) return K_STATE_MACHINE_WAIT;
  uint64_t first = kd::get_uint(dev, kMenuFirstShown);
  // Moves the window up to the selection, also after Clear has set it to 0. Doing this first
  // guarantees selected >= first, so the unsigned subtraction in the next line can't wrap.
  if (selected < first) first = selected;
  // Moves the window down just far enough to make the selection its third line: with first 0 and
  // selected 3, first becomes 1 and entries 1 to 3 are shown. The condition implies selected is at
  // least 3, so subtracting 2 is fine.
  if (selected - first + 1 >= 4) first = selected - 2;
  kd::set_uint(dev, kMenuFirstShown, first);
  *next = 4;
  return K_STATE_MACHINE_NEXT;
}

// The card classes of the menu, in its order, with the message naming each.
struct CardclassRow {
  uint64_t bit;
  int msg;
};
// The order of the rows is the order on screen. A class without a row gets no menu entry, and its
// name comes back empty in the logs.
constexpr CardclassRow kCardclassRows[] = {{KD_CARDCLASS_CREDIT, 29}, {KD_CARDCLASS_DEBIT, 30},
                                           {KD_CARDCLASS_EBTCB, 35}, {KD_CARDCLASS_EBTFS, 33},
                                           {KD_CARDCLASS_GIFT, 31}};
const char* cardclass_name(KD_dev_t* dev, uint64_t bit) {
  for (const CardclassRow& r : kCardclassRows) {
    if (r.bit == bit) return msg(dev, r.msg);
  }
  return "";
}

// Builds two parallel lists in one loop: the names for the screen and the class bits for
// handle_cardclass. Both use the same index, so an entry must be added to both or to neither.
Status create_cardclass_entries(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  kd::set_uint(dev, kMenuTimeoutMs, kCardclassMenuMs);
  uint64_t classes = kd::get_uint(dev, kCardclasses);
  if (classes == 0) {
    KD_idtech_log_error(dev, KD_RESULT_INVALIDUSE, "No card classes specified");
    return K_STATE_MACHINE_ERROR;
  }
  if (!supports_enc_pin(dev)) {
    // Debit and both EBT classes are taken out when the device doesn't support encrypted PIN
    // entry. If nothing remains, credit is used, so a request for debit alone ends as credit
    // without a menu.
    classes &= ~static_cast<uint64_t>(KD_CARDCLASS_DEBIT | KD_CARDCLASS_EBTCB | KD_CARDCLASS_EBTFS);
    if (classes == 0) classes = KD_CARDCLASS_CREDIT;
  }
  // True when just one bit is set; zero has been ruled out above. 4 & 3 is 0, so a single class is
  // stored at once and DONE skips the menu, while 6 & 5 is 4 and leads to the menu.
  if ((classes & (classes - 1)) == 0) {
    KD_dev_log(dev, KD_LOGLEVEL_INFO, "selected cardclass: %s", cardclass_name(dev, classes));
    K_hash_dict_insert(dev->result, "cardclass", std::to_string(classes).c_str());
    return K_STATE_MACHINE_DONE;
  }
  std::vector<std::string> entries;
  std::vector<std::string> values;
  for (const CardclassRow& r : kCardclassRows) {
    if ((classes & r.bit) == 0) continue;
    KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Adding cardclass menu entry '%s'", msg(dev, r.msg));
    entries.push_back(msg(dev, r.msg));
    values.push_back(std::to_string(r.bit));
  }
  kd::set_str(dev, kMenuEntries, joined(entries, '\n').c_str());
  kd::set_str(dev, kMenuValues, joined(values, ',').c_str());
  return K_STATE_MACHINE_NEXT;
}

// Maps the menu index back to its class bit through kMenuValues. The first check that fails sets
// the error text, and nothing is stored in the result unless they pass.
Status handle_cardclass(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const char* values = kd::get_str(dev, kMenuValues);
  const char* fault = nullptr;
  uint64_t value = 0;
  if (!has_uint(dev, kMenuSelected)) {
    fault = "final menu index selection missing";
  } else if (values == nullptr) {
    fault = "menu cardclass entry list missing";
  } else {
    const std::vector<uint64_t> v = numbers(values);
    const uint64_t at = kd::get_uint(dev, kMenuSelected);
    if (at >= v.size()) {
      fault = "selected index out of bounds (menu entry list corrupted?)";
    } else {
      value = v[at];
      // Accepts a single bit below 2^32 only. This also catches text that numbers() turned into 0,
      // and combined values such as 6.
      if (value == 0 || value >= (1ULL << 32) || (value & (value - 1)) != 0) {
        fault = "invalid cardclass selected (menu entry list corrupted?)";
      }
    }
  }
  if (fault != nullptr) {
    KD_idtech_log_error(dev, KD_RESULT_GENERICFAIL, "%s", fault);
    return K_STATE_MACHINE_ERROR;
  }
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "selected cardclass: %s", cardclass_name(dev, value));
  K_hash_dict_insert(dev->result, "cardclass", std::to_string(value).c_str());
  return K_STATE_MACHINE_NEXT;
}

// Needs no kMenuValues, because handle_amount parses the same kAmountList again. One entry is made
// per number, in order, so the menu index is also the index into that list.
Status create_amount_entries(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const char* list = kd::get_str(dev, kAmountList);
  if (!has_uint(dev, kAmountType)) {
    KD_idtech_log_error(dev, KD_RESULT_INVALIDUSE, "No amount selection type specified");
    return K_STATE_MACHINE_ERROR;
  }
  if (list == nullptr || *list == '\0') {
    KD_idtech_log_error(dev, KD_RESULT_INVALIDUSE, "No amount list specified");
    return K_STATE_MACHINE_ERROR;
  }
  const uint64_t type = kd::get_uint(dev, kAmountType);
  if (type != KD_AMOUNT_TYPE_TIP && type != KD_AMOUNT_TYPE_CASHBACK) {
    KD_idtech_log_error(dev, KD_RESULT_FUNCNOTSUPPORTED,
                        "Invalid amount selection type (only cashback or tip allowed)");
    return K_STATE_MACHINE_ERROR;
  }
  const bool tip = type == KD_AMOUNT_TYPE_TIP;
  const std::string label = msg(dev, tip ? kMsgTipPercent : kMsgCashbackAmount);
  std::vector<std::string> entries;
  for (uint64_t v : numbers(list)) {
    const std::string n = std::to_string(v);
    // The number comes last: 15 as a tip reads "<label>: 15 %", 20 as cashback reads "<label>:
    // $20".
    entries.push_back(label + ": " + (tip ? n + " %" : "$" + n));
  }
  kd::set_str(dev, kMenuEntries, joined(entries, '\n').c_str());
  return K_STATE_MACHINE_NEXT;
}

// Stores "percent" for a tip and "amount" for cashback, so the caller can tell from the key which
// kind was chosen.
Status handle_amount(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const char* list = kd::get_str(dev, kAmountList);
  KD_result_t code = KD_RESULT_GENERICFAIL;
  const char* fault = nullptr;
  if (!has_uint(dev, kMenuSelected)) {
    fault = "final menu index selection missing";
  } else if (!has_uint(dev, kAmountType)) {
    code = KD_RESULT_INVALIDUSE;
    fault = "amount selection type specified";
  } else if (list == nullptr) {
    fault = "amounts list missing";
  }
  // Safe to reach with a fault already set: a null list gives an empty vector, and the bounds
  // check below doesn't replace an earlier fault.
  const std::vector<uint64_t> v = numbers(list);
  const uint64_t at = kd::get_uint(dev, kMenuSelected);
  if (fault == nullptr && at >= v.size()) fault = "selected index out of bounds (amounts list corrupted?)";
  if (fault != nullptr) {
    KD_idtech_log_error(dev, code, "%s", fault);
    return K_STATE_MACHINE_ERROR;
  }
  if (kd::get_uint(dev, kAmountType) == KD_AMOUNT_TYPE_TIP) {
    K_hash_dict_insert(dev->result, "percent", std::to_string(v[at]).c_str());
  } else {
    // The list holds whole currency units while the result is in hundredths, so a choice shown as
    // $20 is stored as "2000". A percentage is stored unchanged.
    K_hash_dict_insert(dev->result, "amount", std::to_string(v[at] * 100).c_str());
  }
  return K_STATE_MACHINE_NEXT;
}

}  // namespace

// Passthrough is switched off by step 6 when the input succeeds, and by cleanup_input when it does
// not. The cleanup is attached to step 1, the step that switches passthrough on.
K_state_machine_t* flow_input() {
  return kd::build("request user input", kFlow,
                   {{1, "Enable pinpad command passthrough", nullptr, flow_enable_passthrough,
                     nullptr, nullptr, cleanup_input},
                    {2, "Playing one beep", nullptr, flow_single_beep_in_passthrough},
                    {3, "requesting user input on pinpad", request_input},
                    {4, "receiving user input request ack", receive_input_ack},
                    {5, "receiving user input from pinpad", receive_input},
                    {6, "Disable pinpad command passthrough", nullptr, flow_disable_passthrough}});
}

// No step disables passthrough here; that is left to the cleanup, which kFlowCleanupAlways also
// runs after a successful choice. Step 4 is where wait_menu_key jumps back to, so the numbering of
// steps 4 to 7 must stay in line with it.
K_state_machine_t* flow_menu() {
  return kd::build(
      "request user confirmation", kFlowCleanupAlways,
      {{1, "Starting overall menu selection timer", start_menu_timer},
       {2, "Enable pinpad command passthrough", nullptr, flow_enable_passthrough, nullptr,
        nullptr, cleanup_prompt_screen},
       {3, "Playing one beep", nullptr, flow_single_beep_in_passthrough},
       {4, "Delaying until device ready to display menu", nullptr, flow_fkey_press_delay},
       {5, "Displaying menu", nullptr, flow_message_display_in_passthrough, pre_menu_screen},
       {6, "Start listening for function key", nullptr, flow_start_listening_fkey},
       {7, "Waiting for function key press", wait_menu_key}});
}

// The steps hand data over through the device's store: entries and values from step 1, the chosen
// index from step 2. With a single class, step 1 ends the flow with the result already in place.
K_state_machine_t* flow_cardclass() {
  return kd::build("request user selection from card class menu", kFlow,
                   {{1, "create menu entries", create_cardclass_entries},
                    {2, "display menu and get user selection", nullptr, flow_menu},
                    {3, "handle user cardclass selection result", handle_cardclass}});
}

// The amount type and list must be in the store beforehand and stay unchanged while the menu is
// shown, since steps 1 and 3 both read them.
K_state_machine_t* flow_select_amount() {
  return kd::build("request user selection from cashback/tip menu", kFlow,
                   {{1, "create menu entries", create_amount_entries},
                    {2, "display menu and get user selection", nullptr, flow_menu},
                    {3, "handle user cashback/top selection result", handle_amount}});
}

// The reader runs the entry itself, so there is no passthrough and no key handling here, and the
// cleanup only has to withdraw the request.
K_state_machine_t* flow_pin() {
  return kd::build("request user pin entry", kFlow,
                   {{1, "Requesting pin from user", request_pin, nullptr, nullptr, nullptr,
                     cleanup_pin},
                    {2, "Receiving pin from user", receive_pin}});
}

// Unlike in flow_menu, the display comes before the delay. wait_confirm_key returns to step 5, so
// a restart repeats the delay and the listening but neither the beep nor the display. The cleanup
// runs after a yes or no as well and is what ends passthrough.
K_state_machine_t* flow_confirm() {
  return kd::build(
      "request user confirmation", kFlowCleanupAlways,
      {{1, "Starting confirmation timer", start_confirm_timer},
       {2, "Enable pinpad command passthrough", nullptr, flow_enable_passthrough, nullptr,
        nullptr, cleanup_prompt_screen},
       {3, "Playing one beep", nullptr, flow_single_beep_in_passthrough},
       {4, "Displaying confirmation prompt message", nullptr,
        flow_message_display_in_passthrough, pre_confirm_screen},
       {5, "Delaying until device ready to start listening", nullptr, flow_fkey_press_delay},
       {6, "Start listening for function key", nullptr, flow_start_listening_fkey},
       {7, "Waiting for function key press", wait_confirm_key}});
}

}  // namespace kd::idtech::sp
