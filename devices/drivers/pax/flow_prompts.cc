// The prompts: "Card class", "Confirmation", "Input", "Select amount", then "Print" and
// "Remove card". Prompt texts are English whatever the device's language, as a terminal's font
// may lack others.

#include <string>
#include <vector>

#include "drivers/pax/driver.h"
#include "drivers/pax/messages.h"
#include "kbase/list.h"
#include "kbase/store.h"
#include "kdevices/kd_msg.h"

namespace kd::pax {
namespace {

using Status = K_state_machine_status_t;

// Shows a dialog on the terminal and turns the answer into result fields such as "cardclass",
// "confirmed", "input", "percent" or "amount". Each prompt is a sending step that builds its text
// from the device's state and a receiving step that waits for the answer. Dialog answers name a
// button by its place, counted from 1, so the receiving step rebuilds the list the sending step
// showed and the state must not change in between. Select amount can also hand over to the Input
// flow for a typed amount and takes its answer from there.
constexpr int kMsgYes = 15, kMsgNo = 16, kMsgTipPercent = 18, kMsgCashback = 20, kMsgOther = 24,
              kMsgRemoveCard = 44, kMsgPaymentType = 45;

std::string msg(int id) {
  // An unknown text becomes an empty string, since building a std::string from null is undefined.
  const char* text = KD_msg_to_string(KD_LANG_EN, static_cast<KD_msg_t>(id));
  return text != nullptr ? text : "";
}

// The response of `cmd` through its heading; null while none waits. `failed` is set when the
// heading ended the flow (the parser is then destroyed).
K_parser_t* heading_of(KD_dev_t* dev, const char* cmd, const char* name, bool* failed) {
  *failed = false;
  // Null has two meanings for the caller: "failed" false means call again later, true means stop.
  // Without the flag a failed heading would be waited on for ever.
  K_parser_t* p = take_response(dev, cmd);
  if (p == nullptr) return nullptr;
  K_event_timer_stop(dev->op_timer);
  if (!KD_dev_pax_process_generic_response(dev, p, name)) {
    K_parser_destroy(p);
    *failed = true;
    return nullptr;
  }
  // From here the caller owns the parser and has to destroy it.
  return p;
}

// The chosen button, one decimal digit; false when unreadable.
bool button_of(K_parser_t* p, uint64_t* out) {
  // Only the text before the first separator is read, so a reply of "2", a separator and more
  // fields gives button 2.
  std::string_view rest = rest_of(p);
  if (const size_t fs = rest.find(kFs); fs != std::string_view::npos) rest = rest.substr(0, fs);
  return read_decimal(rest, out);
}

// The button a dialog's reply names: WAIT while none came; ERROR when the heading failed or the
// button does not read ("<what> request failed: Could not determine selection"); else NEXT.
Status selection(KD_dev_t* dev, const char* cmd, const char* name, const char* what,
                 uint64_t* button) {
  bool failed = false;
  K_parser_t* p = heading_of(dev, cmd, name, &failed);
  if (p == nullptr) return failed ? K_STATE_MACHINE_ERROR : K_STATE_MACHINE_WAIT;
  // The button is read while the message still exists; the parser is then destroyed once for both
  // outcomes.
  const bool readable = button_of(p, button);
  K_parser_destroy(p);
  if (readable) return K_STATE_MACHINE_NEXT;
  KD_dev_pax_set_result(dev, KD_RESULT_DEVICE_ERROR,
                        "%s request failed: Could not determine selection", what);
  return K_STATE_MACHINE_ERROR;
}

Status unsupported(KD_dev_t* dev, uint64_t button) {
  KD_dev_pax_set_result(dev, KD_RESULT_DEVICE_ERROR, "Unsupported selection (0x%llx)",
                        static_cast<unsigned long long>(button));
  return K_STATE_MACHINE_ERROR;
}

// ---- Card class ----

Status send_cardclass(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const uint64_t classes = get_uint(dev, kCardClasses);
  if (classes == 0) {
    KD_dev_pax_set_result(dev, KD_RESULT_INVALIDUSE, "No card classes specified");
    return K_STATE_MACHINE_ERROR;
  }
  // A value with a single bit leaves nothing to choose, so it is the answer at once and no dialog
  // is shown. For example, 4 & 3 is 0 and gives "4", while 6 & 5 is 4 and goes on to the dialog.
  if ((classes & (classes - 1)) == 0) {
    put(dev, "cardclass", std::to_string(classes).c_str());
    return K_STATE_MACHINE_DONE;
  }
  const std::vector<ClassButton> buttons = card_class_buttons(classes);
  // The mask may hold bits that have no button. With none left there is nothing to show.
  if (buttons.empty()) {
    KD_dev_pax_set_result(dev, KD_RESULT_INVALIDUSE, "No card classes available for use");
    return K_STATE_MACHINE_ERROR;
  }
  std::vector<std::string> labels;
  std::string list;
  // Labels and bits are gathered in button order, each bit followed by a comma: bits 1 and 4 give
  // "1,4,".
  for (const ClassButton& b : buttons) {
    labels.push_back(msg(b.message));
    list += std::to_string(b.bit) + ",";
  }
  set_str(dev, kCardClassList, list.c_str());
  request(dev, "A06", button_dialog_data(msg(kMsgPaymentType), labels));
  return K_STATE_MACHINE_NEXT;
}

Status receive_cardclass(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  uint64_t button = 0;
  if (const Status st = selection(dev, "A07", "Card class", "Card class", &button);
      st != K_STATE_MACHINE_NEXT) {
    return st;
  }
  // Built again from the same mask as in send_cardclass, so the order matches the labels on the
  // screen. Changing kCardClasses while the dialog is open would give the wrong class.
  const std::vector<ClassButton> buttons = card_class_buttons(get_uint(dev, kCardClasses));
  // Checked before indexing: with three buttons, 0 and 4 are refused and 3 reads buttons[2].
  if (button < 1 || button > buttons.size()) {
    return unsupported(dev, button);
  }
  put(dev, "cardclass", std::to_string(buttons[button - 1].bit).c_str());
  return K_STATE_MACHINE_DONE;
}

// ---- Confirmation ----

Status send_confirm(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const char* message = get_str(dev, kMessage);
  const char* long_message = get_str(dev, kLongMessage);
  // Yes is passed before No, and receive_confirm relies on this order: button 1 means yes, button
  // 2 means no.
  request(dev, "A56",
          confirm_data(message != nullptr ? message : "",
                       long_message != nullptr ? long_message : "", msg(kMsgYes), msg(kMsgNo)));
  return K_STATE_MACHINE_NEXT;
}

Status receive_confirm(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  uint64_t button = 0;
  if (const Status st = selection(dev, "A57", "Confirm", "Confirm", &button);
      st != K_STATE_MACHINE_NEXT) {
    return st;
  }
  if (button != 1 && button != 2) {
    return unsupported(dev, button);
  }
  // A "no" is a proper answer and ends the flow as DONE; the caller has to look at "confirmed" to
  // tell the two apart.
  put(dev, "confirmed", button == 1 ? "yes" : "no");
  return K_STATE_MACHINE_DONE;
}

// ---- Input ----

Status send_input(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const uint64_t type = get_uint(dev, kInputType);
  // Type 0 is also what an unset input type reads as, so it is refused before the row is looked
  // up.
  if (type == 0) {
    KD_dev_pax_set_result(dev, KD_RESULT_DEVICE_ERROR, "Missing input type");
    return K_STATE_MACHINE_ERROR;
  }
  const InputRow r = input_row(type);
  // A row without a message of its own is titled "Input". The entry kind and the length limits
  // come from the row.
  request(dev, "A36", input_data(r.message != 0 ? msg(r.message) : "Input", r.entry, r.min, r.max));
  return K_STATE_MACHINE_NEXT;
}

Status receive_input(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  bool failed = false;
  K_parser_t* p = heading_of(dev, "A37", "Input", &failed);
  if (p == nullptr) return failed ? K_STATE_MACHINE_ERROR : K_STATE_MACHINE_WAIT;
  std::string_view rest = rest_of(p);
  if (const size_t fs = rest.find(kFs); fs != std::string_view::npos) rest = rest.substr(0, fs);
  // Copied before the parser is destroyed, and cut to 63 characters.
  std::string text(rest.substr(0, 63));
  K_parser_destroy(p);
  // For type 4 an empty entry counts as zero; other types return the empty text as typed.
  if (text.empty() && get_uint(dev, kInputType) == 4) text = "0";
  put(dev, "input", text.c_str());
  return K_STATE_MACHINE_DONE;
}

// ---- Select amount ----

std::vector<uint64_t> amount_entries(KD_dev_t* dev) {
  std::vector<uint64_t> out;
  void* ptr = nullptr;
  // A missing list gives an empty vector, which start_select treats as no amounts specified. The
  // list stays with the state; only its values are copied.
  if (!K_store_get_ptr(dev->state, kAmountList, &ptr) || ptr == nullptr) return out;
  const auto* list = static_cast<const K_u64_list_t*>(ptr);
  for (size_t i = 0; i < K_u64_list_count(list); ++i) {
    uint64_t v = 0;
    // An entry that cannot be read is left out and the later ones move up. The dialog and its
    // answer both use this function, so their positions still agree.
    if (K_u64_list_get_nth(list, i, &v)) out.push_back(v);
  }
  return out;
}

bool tip_type(KD_dev_t* dev) { return get_uint(dev, kAmountType) == 1; }

Status start_select(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  const std::vector<uint64_t> entries = amount_entries(dev);
  const bool other = get_bool(dev, kAllowOther);
  const char* refusal = nullptr;
  if (entries.empty()) {
    refusal = "No amounts specified";
  } else {
    bool all_zero = true;
    // Only the first three entries count, as receive_select accepts no more than three amount
    // buttons. With 0, 0, 0, 5 the amounts are taken as all zero; with 0, 10 the dialog is shown.
    for (size_t i = 0; i < std::min<size_t>(entries.size(), 3); ++i) all_zero &= entries[i] == 0;
    if (all_zero) refusal = "All amounts cannot be 0";
  }
  if (refusal == nullptr) return K_STATE_MACHINE_NEXT;
  // With a custom amount allowed, a list that cannot be shown is no error: the flow jumps straight
  // to the typed entry.
  if (other) {
    *next = 4;
    return K_STATE_MACHINE_NEXT;
  }
  KD_dev_pax_set_result(dev, KD_RESULT_INVALIDUSE, "%s", refusal);
  return K_STATE_MACHINE_ERROR;
}

Status send_select(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const bool tip = tip_type(dev);
  // The last button either leads to a custom amount or declines; receive_select tests the same
  // flag to tell which it was.
  const std::string other = msg(get_bool(dev, kAllowOther) ? kMsgOther : kMsgNo);
  request(dev, "A06",
          button_dialog_data(msg(tip ? kMsgTipPercent : kMsgCashback),
                             amount_buttons(tip, amount_entries(dev), other)));
  // Gives this choice its own wait of 150000, a quarter of the card read's default.
  start_op_timer(dev, 150000);
  return K_STATE_MACHINE_NEXT;
}

Status receive_select(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  uint64_t button = 0;
  if (const Status st = selection(dev, "A07", "Select amount", "Select amount", &button);
      st != K_STATE_MACHINE_NEXT) {
    return st;
  }
  const std::vector<uint64_t> entries = amount_entries(dev);
  // The button has to be among the first three and within the list. With two entries, button 2
  // returns entries[1], while button 3 is handled as the extra button below.
  if (button >= 1 && button <= 3 && button <= entries.size()) {
    put(dev, tip_type(dev) ? "percent" : "amount", std::to_string(entries[button - 1]).c_str());
    return K_STATE_MACHINE_DONE;
  }
  // Outside 1 to 4 no button can have been pressed. What is left after this check is the extra
  // button.
  if (button < 1 || button > 4) {
    KD_dev_pax_set_result(dev, KD_RESULT_DEVICE_ERROR, "Invalid amount selected");
    return K_STATE_MACHINE_ERROR;
  }
  // Without a custom amount the extra button reads "No", so pressing it cancels the flow.
  if (!get_bool(dev, kAllowOther)) {
    KD_dev_pax_set_result(dev, KD_RESULT_CANCEL, "Canceled");
    return K_STATE_MACHINE_ERROR;
  }
  *next = 4;
  return K_STATE_MACHINE_NEXT;
}

bool custom_pre(void* arg, Status*, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // Has to be set before the Input flow starts, since send_input picks its row by this type: 6 for
  // a tip, 5 for cashback. It overwrites the input type held in the state.
  set_uint(dev, kInputType, tip_type(dev) ? 6 : 5);
  return true;
}

Status custom_post(void* arg, Status sub, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  if (sub != K_STATE_MACHINE_DONE) return K_STATE_MACHINE_ERROR;
  const char* input = result_get(dev, "input");
  // Copied first, as the pointer belongs to the result entry that is removed on the next line.
  const std::string amount = input != nullptr ? input : "";
  result_remove(dev, "input");
  // A typed value is reported as "amount" for a tip as well; "percent" comes only from the listed
  // buttons.
  put(dev, "amount", amount.c_str());
  return K_STATE_MACHINE_DONE;
}

// ---- Print and Remove card ----

Status send_print(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const char* text = get_str(dev, kLongMessage);
  // The text to print is taken from the long message, the same state entry the confirmation uses.
  // A missing one prints as empty text.
  request(dev, "A60", print_data(text != nullptr ? text : ""));
  return K_STATE_MACHINE_NEXT;
}

Status receive_print(void* arg, uint64_t*) {
  bool failed = false;
  K_parser_t* p = heading_of(dev_of(arg), "A61", "Print", &failed);
  if (p == nullptr) return failed ? K_STATE_MACHINE_ERROR : K_STATE_MACHINE_WAIT;
  // Nothing after the heading is used, so a good heading is enough to finish.
  K_parser_destroy(p);
  return K_STATE_MACHINE_DONE;
}

Status send_remove_card(void* arg, uint64_t*) {
  request(dev_of(arg), "A44", remove_card_data(msg(kMsgRemoveCard)));
  return K_STATE_MACHINE_NEXT;
}

// The answer ends the prompt whatever its code.
Status receive_remove_card(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  K_parser_t* p = take_response(dev, "A45");
  if (p == nullptr) return K_STATE_MACHINE_WAIT;
  K_event_timer_stop(dev->op_timer);
  // The heading is not processed, so an error code in the answer neither fails the flow nor
  // changes the result.
  K_parser_destroy(p);
  return K_STATE_MACHINE_DONE;
}

}  // namespace
}  // namespace kd::pax

extern "C" {

// Step 1 can finish the flow by itself when just one class is given, and step 2 is then never
// reached.
K_state_machine_t* KD_dev_pax_flow_cardclass(void) noexcept {
  return kd::build("Card class", kd::pax::kMachineFlags,
                   {{1, "Sending request", kd::pax::send_cardclass},
                    {2, "Processing response", kd::pax::receive_cardclass}});
}

K_state_machine_t* KD_dev_pax_flow_confirm(void) noexcept {
  return kd::build("Confirmation", kd::pax::kMachineFlags,
                   {{1, "Sending request", kd::pax::send_confirm},
                    {2, "Processing response", kd::pax::receive_confirm}});
}

// Also runs as step 4 of Select amount, where custom_pre supplies the type and custom_post moves
// the answer.
K_state_machine_t* KD_dev_pax_flow_input(void) noexcept {
  return kd::build("Input", kd::pax::kMachineFlags,
                   {{1, "Sending request", kd::pax::send_input},
                    {2, "Processing response", kd::pax::receive_input}});
}

// start_select and receive_select both jump to 4 by number, so the custom entry has to keep that
// place.
K_state_machine_t* KD_dev_pax_flow_select_amount(void) noexcept {
  using namespace kd::pax;
  return kd::build(
      "Select amount", kMachineFlags,
      {{1, "Starting select amount", start_select},
       {2, "Sending request", send_select},
       {3, "Processing response", receive_select},
       {4, "Requesting custom amount", nullptr, KD_dev_pax_flow_input, custom_pre, custom_post}});
}

K_state_machine_t* KD_dev_pax_flow_print(void) noexcept {
  return kd::build("Print", kd::pax::kMachineFlags,
                   {{1, "Sending request", kd::pax::send_print},
                    {2, "Processing response", kd::pax::receive_print}});
}

K_state_machine_t* KD_dev_pax_flow_remove_card(void) noexcept {
  return kd::build("Remove card", kd::pax::kMachineFlags,
                   {{1, "Sending request", kd::pax::send_remove_card},
                    {2, "Processing response", kd::pax::receive_remove_card}});
}

}  // extern "C"
