// The small device operations: display, pole display, clock, language, load id, print, reboot
// and the card-removal waits.

#include <ctime>
#include <string>

#include "core/ops/op.h"
#include "drivers/ingenico_rba/driver.h"
#include "drivers/ingenico_rba/flow_reset.h"
#include "drivers/ingenico_rba/flow_util.h"
#include "drivers/ingenico_rba/flows.h"
#include "drivers/ingenico_rba/message_io.h"
#include "drivers/ingenico_rba/messages.h"
#include "drivers/ingenico_rba/replies.h"
#include "kbase/store.h"
#include "kdevices/kd_load.h"
#include "kdevices/kd_messaging.h"
#include "kdevices/kd_msg.h"

namespace kd::rba {
namespace {

// Builds the device's short operations as tables of steps, mostly a step that sends a request
// followed by one that waits for the acknowledgement or reply. Callers pass input through
// dev->state, and values read back go to dev->result. A step moves on with NEXT, ends its flow
// with DONE, or jumps by writing a step id to *next, so ids in the tables and the numbers in the
// step functions have to agree. The card-removal flows also share card_poll_count in the driver
// data, which outlives a single flow.
constexpr uint32_t kTimeVariable = 201;
constexpr uint32_t kDateVariable = 202;
constexpr int64_t kRebootPauseMs = 2000;
constexpr int64_t kRebootAckMs = 1000;
constexpr uint64_t kMaxPolls = 900;  // a poll goes out while the count is at most this

// Missing driver data or a model without a row counts as having no pole display.
bool has_pole(KD_dev_t* dev) {
  const KD_rba_data_t* d = data(dev);
  const ModelRow* row = d != nullptr ? model_row(*d->profile, d->model) : nullptr;
  return row != nullptr && row->pole;
}

// For flows that have more to send after the acknowledgement; ack_done is the same wait as a last
// step.
Status ack_next(void* arg, uint64_t*) {
  return take_ack(dev_of(arg)) ? K_STATE_MACHINE_NEXT : K_STATE_MACHINE_WAIT;
}

Status ack_done(void* arg, uint64_t*) {
  return take_ack(dev_of(arg)) ? K_STATE_MACHINE_DONE : K_STATE_MACHINE_WAIT;
}

// ---- Display string ----

Status display_send(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const char* text = get_str(dev, kMessage);
  // The message is built before kMessage is removed, since text may point into the stored entry.
  std::string msg = display_text_request(text != nullptr ? text : "");
  remove(dev, kMessage);
  request(dev, msg);
  return K_STATE_MACHINE_NEXT;
}

// ---- Pole display ----

Status clear_pole_send(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // DONE skips the wait step: nothing was sent, so no acknowledgement would come.
  if (!has_pole(dev)) return K_STATE_MACHINE_DONE;
  request(dev, kPoleClearRequest);
  return K_STATE_MACHINE_NEXT;
}

Status pole_line_send(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const uint64_t var = get_uint(dev, kPoleVar);
  const char* text = get_str(dev, kPoleText);
  // An empty text sends nothing, so the line keeps what it shows; it does not blank it.
  if (!has_pole(dev) || var == 0 || text == nullptr || text[0] == '\0') return K_STATE_MACHINE_DONE;
  request(dev, write_variable(static_cast<uint32_t>(var), client_text(text)));
  return K_STATE_MACHINE_NEXT;
}

// ---- Date and time ----

Status datetime_send(KD_dev_t* dev, uint32_t var, const char* format) {
  // t stays 0 when the key is missing, so a missing timestamp and an explicit 0 are refused alike.
  int64_t t = 0;
  K_store_get_int(dev->state, kDatetime, &t);
  if (t == 0) {
    KD_dev_rba_set_result(dev, KD_RESULT_INVALIDUSE, "Timestamp is invalid");
    return K_STATE_MACHINE_ERROR;
  }
  const time_t tt = static_cast<time_t>(t);
  struct tm local{};
  // The terminal gets local time in the host's time zone, not UTC.
  localtime_r(&tt, &local);
  // Both formats give six digits and a terminator, 7 bytes: 14:05:09 becomes "140509" and 31
  // December 2024 becomes "123124".
  char text[16];
  std::strftime(text, sizeof text, format, &local);
  request(dev, write_variable(var, text));
  return K_STATE_MACHINE_NEXT;
}

Status time_send(void* arg, uint64_t*) { return datetime_send(dev_of(arg), kTimeVariable, "%H%M%S"); }
Status date_send(void* arg, uint64_t*) { return datetime_send(dev_of(arg), kDateVariable, "%m%d%y"); }

// ---- Language ----

constexpr uint32_t kDefaultLangVar = 409;
constexpr uint32_t kCurrentLangVar = 410;

Status lang_check(KD_dev_t* dev, uint32_t var) {
  request(dev, read_variable(var));
  return K_STATE_MACHINE_NEXT;
}

// The reply to a language read; `matched` goes to `*next`, otherwise on.
Status lang_process(KD_dev_t* dev, uint32_t lang, uint64_t matched, uint64_t* next) {
  std::string body;
  if (!take_reply(dev, 29, &body)) return K_STATE_MACHINE_WAIT;
  // A language that already matches is not written again; a different one falls through to the set
  // step that follows.
  if (language_matches(body, lang)) {
    // Step ids start at 1, so 0 can mean that no step is left after a match.
    if (matched == 0) return K_STATE_MACHINE_DONE;
    *next = matched;
  }
  return K_STATE_MACHINE_NEXT;
}

Status lang_set(KD_dev_t* dev, uint32_t var, uint32_t lang) {
  const char code = language_code(lang);
  // A language without a code ends the whole flow. In the default-language half this also leaves
  // the current language unchecked.
  if (code == 0) return K_STATE_MACHINE_DONE;
  // The view carries its length of 1 because code is a single char without a terminator.
  request(dev, write_variable(var, std::string_view(&code, 1)));
  return K_STATE_MACHINE_NEXT;
}

Status state_check_def(void* arg, uint64_t*) { return lang_check(dev_of(arg), kDefaultLangVar); }
Status state_check_def_process(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  // A match jumps to step 5, the check of the current language, past the set step and its
  // acknowledgement.
  return lang_process(dev, KD_dev_get_default_language(dev), 5, next);
}
Status state_set_def(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  return lang_set(dev, kDefaultLangVar, KD_dev_get_default_language(dev));
}
Status state_check_cur(void* arg, uint64_t*) { return lang_check(dev_of(arg), kCurrentLangVar); }
Status state_check_cur_process(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  // The current language comes last, so a match passes 0 and ends the flow.
  return lang_process(dev, KD_dev_get_current_language(dev), 0, next);
}
Status state_set_cur(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  return lang_set(dev, kCurrentLangVar, KD_dev_get_current_language(dev));
}

// ---- Load id ----

Status loadid_store(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // Without a load, or with a load that has no id, an empty value is written to the terminal.
  const char* id = dev->load != nullptr
                       ? KD_load_get_emvfield(dev->load, nullptr, KD_LOAD_FIELD_LOADID, false)
                       : nullptr;
  request(dev, variable_write(kLoadidVariable, client_text(id != nullptr ? id : "")));
  return K_STATE_MACHINE_NEXT;
}

// Status 2 in reply 60 counts as stored; other values end in an error that carries this text and
// the status.
Status loadid_store_process(void* arg, uint64_t*) {
  return status_two(dev_of(arg), 60, "Storing load id failure");
}

Status loadid_read(void* arg, uint64_t*) {
  request(dev_of(arg), variable_read({kLoadidVariable}, true));
  return K_STATE_MACHINE_NEXT;
}

Status loadid_read_process(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  std::string body;
  if (!take_reply(dev, 61, &body)) return K_STATE_MACHINE_WAIT;
  K_hash_dict_insert(dev->result, "loadid", read_loadid(body).c_str());
  return K_STATE_MACHINE_DONE;
}

// ---- Print ----

Status print_start(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  void* p = nullptr;
  // With nothing to print the flow ends successfully before any message goes out, and the entry is
  // dropped.
  if (!K_store_get_ptr(dev->state, kOutData, &p) || K_buf_len(static_cast<K_buf_t*>(p)) == 0) {
    remove(dev, kOutData);
    return K_STATE_MACHINE_DONE;
  }
  return K_STATE_MACHINE_NEXT;
}

Status print_send(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  // Each pass sends one message; the return value tells whether it was the last.
  const bool last = add_print_message(dev);
  K_event_timer_start(dev->op_timer, kRequestMs);
  // The last message skips the acknowledgement step and waits for the final reply 91. Three
  // messages run as steps 2, 3, 2, 3, 2, 4.
  if (last) *next = 4;
  return K_STATE_MACHINE_NEXT;
}

// The acknowledgement of one message is what allows the next one out, hence the jump back to step
// 2.
Status print_fast(void* arg, uint64_t* next) {
  if (!take_ack(dev_of(arg))) return K_STATE_MACHINE_WAIT;
  *next = 2;
  return K_STATE_MACHINE_NEXT;
}

Status print_final(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  std::string body;
  if (!take_reply(dev, 91, &body)) return K_STATE_MACHINE_WAIT;
  const Failure f = print_status(body);
  if (f.code == KD_RESULT_SUCCESS) return K_STATE_MACHINE_DONE;
  KD_dev_rba_set_result(dev, f.code, "%s", f.text.c_str());
  return K_STATE_MACHINE_ERROR;
}

// ---- Reboot ----

bool rebooting_message_pre(void* arg, Status*, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const char* text = KD_msg_to_string_dev(dev, KD_MSG_REBOOTING);
  // display_send reads kMessage, so the text has to be stored before the display sub-flow starts.
  set_str(dev, kMessage, text != nullptr ? text : "");
  return true;
}

// Ignores how the display sub-flow ended: a message that could not be shown must not hold up the
// reboot.
Status go_on_post(void*, Status, uint64_t*) { return K_STATE_MACHINE_NEXT; }

// Entered again and again while KD_op_delay reports the pause as running, which leaves the message
// on screen for 2000 ms.
Status reboot_delay(void* arg, uint64_t*) {
  return KD_op_delay(dev_of(arg), kRebootPauseMs) ? K_STATE_MACHINE_WAIT : K_STATE_MACHINE_NEXT;
}

Status reboot_send(void* arg, uint64_t*) {
  // The acknowledgement gets only 1000 ms in place of the default timeout.
  request(dev_of(arg), kRebootRequest, kRebootAckMs);
  return K_STATE_MACHINE_NEXT;
}

// ---- Card removal ----

Status state_start_wait(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // Old messages are dropped first, so that a status reply from before this wait is not taken for
  // the answer to the first poll.
  KD_messaging_clear_pending_messages(dev);
  data(dev)->card_poll_count = 0;
  KD_emvstatus_update(dev, KD_EMVSTATUS_WAITING_FOR_CARD_REMOVAL);
  return K_STATE_MACHINE_NEXT;
}

// Sends a poll while the count allows one; past the limit the wait ends done (a step of
// another flow) or, for the remove_card operation, TIMEOUT.
Status poll(KD_dev_t* dev, uint64_t* next, bool strict) {
  KD_rba_data_t* d = data(dev);
  // Counting from 0, the values 0 to 900 pass, so 901 polls go out before this branch is taken.
  if (d->card_poll_count > kMaxPolls) {
    // The strict form ends here and so has to clear the EMV status itself. The other form jumps to
    // step 5, which is state_end in the removal check and the waiting sub-flow in remove_card, so
    // both tables need a step with that id.
    if (strict) {
      KD_emvstatus_update(dev, KD_EMVSTATUS_NONE);
      KD_dev_rba_set_result(dev, KD_RESULT_TIMEOUT, "timeout");
      return K_STATE_MACHINE_ERROR;
    }
    *next = 5;
    return K_STATE_MACHINE_NEXT;
  }
  ++d->card_poll_count;
  request(dev, emv_status_request());
  return K_STATE_MACHINE_NEXT;
}

Status state_card_is_inserted(void* arg, uint64_t* next) { return poll(dev_of(arg), next, false); }
Status state_card_is_inserted_strict(void* arg, uint64_t* next) {
  return poll(dev_of(arg), next, true);
}

Status state_card_is_inserted_process(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  std::string body;
  if (!take_reply(dev, 33, &body)) return K_STATE_MACHINE_WAIT;
  bool readable = false;
  // A card still in the reader goes back for another poll; otherwise the table order leads on to
  // state_end.
  if (card_inserted(body, &readable)) *next = 2;
  return K_STATE_MACHINE_NEXT;
}

// Clears the status that state_start_wait set, so that it no longer says the device waits for a
// card removal.
Status state_end(void* arg, uint64_t*) {
  KD_emvstatus_update(dev_of(arg), KD_EMVSTATUS_NONE);
  return K_STATE_MACHINE_DONE;
}

Status state_start_check(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  KD_messaging_clear_pending_messages(dev);
  K_event_timer_start(dev->op_timer, kRequestMs);
  return K_STATE_MACHINE_NEXT;
}

Status state_card_is_inserted_process_early(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  std::string body;
  if (!take_reply(dev, 33, &body)) return K_STATE_MACHINE_WAIT;
  bool readable = false;
  const bool in = card_inserted(body, &readable);
  // Only a readable reply that says no card ends the flow early. An unreadable one is treated as
  // if a card might be in and goes on to the reset and the wait.
  return readable && !in ? K_STATE_MACHINE_DONE : K_STATE_MACHINE_NEXT;
}

// Step 3 is followed directly by 5: the gap is harmless to the order, and poll relies on the
// number 5.
K_state_machine_t* removal_check(bool strict) {
  return build("Remove card check", 0,
               {{1, "Checking if card is inserted", state_start_wait},
                {2, "Checking if card is inserted",
                 strict ? state_card_is_inserted_strict : state_card_is_inserted},
                {3, "Checking if card is inserted", state_card_is_inserted_process},
                {5, "Checking if card is inserted", state_end}});
}
// The step table takes a function without arguments, so this wrapper fixes strict to true.
K_state_machine_t* removal_check_strict() { return removal_check(true); }

// The first poll uses the count the last wait left; past the limit it goes straight to the
// wait, which counts afresh (and, for the operation, ends TIMEOUT at its own limit).
K_state_machine_t* remove_card(bool strict) {
  // Without a card the steps are 1, 2, 3 and done; with one they are 1 to 5. Step 2 uses the
  // lenient poll in both forms, so a count left over from an earlier wait leads to step 5 and not
  // to a timeout.
  return build("Remove card", 0,
               {{1, "Checking if card is inserted", state_start_check},
                {2, "Checking if card is inserted", state_card_is_inserted},
                {3, "Checking if card is inserted - e", state_card_is_inserted_process_early},
                {4, "Issuing reset", nullptr, KD_dev_rba_flow_reset_force},
                {5, "Waiting for card removal", nullptr,
                 strict ? removal_check_strict : KD_dev_rba_flow_remove_card_check}});
}

}  // namespace

// Differs from KD_dev_rba_flow_remove_card only in the last step, where running out of polls is an
// error.
K_state_machine_t* flow_remove_card_operation() noexcept { return remove_card(true); }

}  // namespace kd::rba

extern "C" {

using namespace kd::rba;

KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_display_string(void) noexcept {
  return build("Display string", 0,
               {{1, "Sending request", display_send}, {2, "Waiting for response", ack_done}});
}

KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_clear_pole(void) noexcept {
  return build("Clear pole display", 0,
               {{1, "Sending request", clear_pole_send}, {2, "Processing response", ack_done}});
}

KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_clear_screen(void) noexcept {
  return build("Clearing screen", 0,
               {{1, "Clearing pole display", nullptr, KD_dev_rba_flow_clear_pole},
                {2, "Issuing reset", nullptr, KD_dev_rba_flow_reset_force}});
}

KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_set_pole_line(void) noexcept {
  return build("Set pole line", 0,
               {{1, "Sending request", pole_line_send}, {2, "Processing response", ack_done}});
}

// The date goes out only after the time was acknowledged, so each of the two waits belongs to one
// request.
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_set_datetime(void) noexcept {
  return build("Set date time", 0,
               {{1, "Setting date and time", time_send},
                {2, "Setting date and time", ack_next},
                {3, "Setting date and time", date_send},
                {4, "Setting date and time", ack_done}});
}

// If both languages match, only steps 1, 2, 5 and 6 run and nothing is written; if both differ,
// all eight do.
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_set_lang(void) noexcept {
  return build("Set language", 0,
               {{1, "Checking default language", state_check_def},
                {2, "Processing response", state_check_def_process},
                {3, "Setting default language", state_set_def},
                {4, "Waiting response", ack_next},
                {5, "Checking current language", state_check_cur},
                {6, "Processing response", state_check_cur_process},
                {7, "Setting current language", state_set_cur},
                {8, "Waiting response", ack_done}});
}

// The cleanup-on-done flag goes with the reset cleanup on step 2, so the reset also follows a
// successful store.
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_set_loadid(void) noexcept {
  return build("", K_STATE_MACHINE_FLAG_CLEANUP_ON_DONE,
               {{1, "Sending request", loadid_store},
                {2, "Processing response", loadid_store_process, nullptr, nullptr, nullptr,
                 KD_dev_rba_cleanup_reset_always}});
}

KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_get_loadid(void) noexcept {
  return build("Get loadid", 0,
               {{1, "Sending request", loadid_read}, {2, "Processing response", loadid_read_process}});
}

KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_print(void) noexcept {
  return build("Print", 0,
               {{1, "Starting print", print_start},
                {2, "Sending data", print_send},
                {3, "Parsing fast response", print_fast},
                {4, "Parsing final response", print_final}});
}

// The post hook on step 1 lets the reboot go on even if the message could not be displayed.
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_reboot(void) noexcept {
  return build("Reboot", 0,
               {{1, "Display message", nullptr, KD_dev_rba_flow_display_string,
                 rebooting_message_pre, go_on_post},
                {2, "Delay", reboot_delay},
                {3, "Sending reboot", reboot_send},
                {4, "Waiting for reset response", ack_done}});
}

KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_remove_card(void) noexcept {
  return remove_card(false);
}

KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_remove_card_check(void) noexcept {
  return removal_check(false);
}

}  // extern "C"
