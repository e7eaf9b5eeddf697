// The customer prompts: the menu with its two users (card class and amount choice), the yes/no
// confirmation, free input and keyed card entry.

#include <string>
#include <vector>

#include "drivers/tcpx/flows.h"
#include "drivers/tcpx/prompt_messages.h"
#include "kbase/hash_dict.h"
#include "kbase/list.h"
#include "kbase/store.h"
#include "kdevices/kd_log.h"
#include "kdevices/kd_msg.h"

namespace kd::tcpx {

using Items = std::vector<std::string>;
using Ids = std::vector<uint64_t>;

// Stores the menu for the next run of the menu flow. The lists are moved to the heap and the store
// gets a deleter for each, so nobody else may delete them. Ids are either empty or one per item.
void set_menu(KD_dev_t* dev, std::string_view title, Items items, Ids ids) {
  set_str(dev, kMenuTitle, std::string(title).c_str());
  K_store_set_ptr(dev->state, kMenuItems, new Items(std::move(items)),
                  [](void* p) { delete static_cast<Items*>(p); });
  // Ids of an earlier menu must not survive: two ids left from a card class menu would make
  // state_request_menu refuse a list of three amounts.
  if (ids.empty()) {
    remove(dev, kMenuIds);
  } else {
    K_store_set_ptr(dev->state, kMenuIds, new Ids(std::move(ids)),
                    [](void* p) { delete static_cast<Ids*>(p); });
  }
}

// Creates the result dictionary on first use, so flows can add values without preparing it. The
// value is handed over as a C string and therefore ends at its first NUL byte.
void put_result(KD_dev_t* dev, const char* key, const std::string& value) {
  if (dev->result == nullptr) dev->result = K_hash_dict_create(8, 0);
  K_hash_dict_insert(dev->result, key, value.c_str());
}

namespace {

constexpr int64_t kPromptMs = 150000;
constexpr int64_t kConfirmMs = 600000;
constexpr uint64_t kMenuDelayMs = 100;

// The cast is unchecked: T must be the very type that was stored under this key. The store keeps
// ownership, and null means there is no such pointer.
template <class T>
const T* ptr_of(KD_dev_t* dev, uint64_t key) {
  void* p = nullptr;
  return K_store_get_ptr(dev->state, key, &p) ? static_cast<const T*>(p) : nullptr;
}

// Turns a missing message text into an empty string, so callers need no null check.
// state_setup_cardclass relies on this to skip classes without a text.
std::string msg_text(KD_dev_t* dev, KD_msg_t id) {
  const char* text = KD_msg_to_string_dev(dev, id);
  return text != nullptr ? text : "";
}

// The "%s" keeps percent signs in the text from being read as a format.
Status fail(KD_dev_t* dev, KD_result_t code, const char* text) {
  KD_tcpx_log_error(dev, code, "%s", text);
  return K_STATE_MACHINE_ERROR;
}

// A text answer of `id`: WAIT while none came; ERROR on a read failure or another id (with
// `wrong_id`, when given, as the DEVICE_ERROR text); NEXT with `*r` filled. The timer stops.
Status answer_of(KD_dev_t* dev, const char* id, const char* label, const char* wrong_id,
                 Received* r) {
  const Read got = get_basic_message(dev, r, label);
  if (got == Read::kNone) return K_STATE_MACHINE_WAIT;
  K_event_timer_stop(dev->op_timer);
  if (got == Read::kFailed) return K_STATE_MACHINE_ERROR;
  // With a null wrong_id the id is not compared at all and a foreign answer comes back as NEXT, so
  // such a caller has to check the id itself, as state_receive_register does.
  if (wrong_id != nullptr && std::string_view(r->msg.id, 2) != id) {
    return fail(dev, KD_RESULT_DEVICE_ERROR, wrong_id);
  }
  return K_STATE_MACHINE_NEXT;
}

// A prompt the customer answers: its request with the 150000 ms timer, marked sent for the
// cleanup that withdraws it.
Status send_prompt(KD_dev_t* dev, const char* id, const std::string& payload) {
  request(dev, id, payload, kPromptMs);
  set_bool(dev, kPromptSent, true);
  return K_STATE_MACHINE_NEXT;
}

// ---- Menu ----

Status state_request_menu(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // While the delay runs the state returns WAIT and is entered again from the top, so nothing with
  // a lasting effect belongs above this line.
  if (KD_op_delay(dev, kMenuDelayMs)) return K_STATE_MACHINE_WAIT;
  // A missing choice is how the calling flows recognise "go back", so the choice of an earlier
  // menu has to be gone before this one is shown.
  remove(dev, kMenuChoice);
  const Items* items = ptr_of<Items>(dev, kMenuItems);
  const Ids* ids = ptr_of<Ids>(dev, kMenuIds);
  const size_t n = items != nullptr ? items->size() : 0;
  if (n == 0) return fail(dev, KD_RESULT_INVALIDUSE, "Menu called with no entries given.");
  if (n > kMenuMaxItems) {
    KD_tcpx_log_error(dev, KD_RESULT_INVALIDUSE,
                      "Menu called with two many entries, max is 20 (given %llu).",
                      static_cast<unsigned long long>(n));
    return K_STATE_MACHINE_ERROR;
  }
  const Ids none;
  // Missing ids are treated as an empty list, which is valid: the answer is then used as a
  // position in the list, as state_amount_result does.
  if (ids == nullptr) ids = &none;
  // Ids pair with items by position, so three items need either three ids or none.
  if (!ids->empty() && ids->size() != n) {
    KD_tcpx_log_error(dev, KD_RESULT_INVALIDUSE,
                      "Menu called with %llu entries, but %llu tags - these must match.",
                      static_cast<unsigned long long>(n),
                      static_cast<unsigned long long>(ids->size()));
    return K_STATE_MACHINE_ERROR;
  }
  for (size_t i = 0; i < ids->size(); ++i) {
    if ((*ids)[i] > kMenuMaxId) {
      KD_tcpx_log_error(dev, KD_RESULT_INVALIDUSE,
                        "Tag %d in menu (%llu) exceeds max value of %d (K_UINT16_MAX)",
                        static_cast<int>(i), static_cast<unsigned long long>((*ids)[i]),
                        static_cast<int>(kMenuMaxId));
      return K_STATE_MACHINE_ERROR;
    }
  }
  const char* title = get_str(dev, kMenuTitle);
  return send_prompt(dev, "6C",
                     menu_payload(title != nullptr ? title : "", *items, *ids, is_hybrid(dev)));
}

// Stores the customer's choice in kMenuChoice. Cancel and timeout fail the menu itself, while
// "back" succeeds without a choice and leaves the decision to the flow that opened the menu.
Status state_receive_menu(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  Received r;
  if (const Status s = answer_of(dev, "6C", "menu selection",
                                 "menu selection failed, received response to wrong command", &r);
      s != K_STATE_MACHINE_NEXT) {
    return s;
  }
  switch (r.msg.status) {
    case '0': {
      const std::optional<uint64_t> choice = read_menu_choice(r.text());
      if (!choice) {
        return fail(dev, KD_RESULT_DEVICE_ERROR, "menu selection failed - response data invalid");
      }
      set_uint(dev, kMenuChoice, *choice);
      return K_STATE_MACHINE_NEXT;
    }
    case '3':
      return fail(dev, KD_RESULT_CANCEL, "canceled");
    case '4':
      // Going back is passed on as the absence of kMenuChoice; state_cardclass_result and
      // state_amount_result turn that into CORRECTION.
      remove(dev, kMenuChoice);
      return K_STATE_MACHINE_NEXT;
    case '5':
      return fail(dev, KD_RESULT_TIMEOUT, "timeout");
    case '1':
    case '2':
      return fail(dev, KD_RESULT_INVALIDUSE, "menu selection failed - invalid command");
    default:
      KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "menu selection failed - unknown error (%c)",
                        r.msg.status);
      return K_STATE_MACHINE_ERROR;
  }
}

// ---- Card class ----

struct ClassText {
  uint64_t bit;
  KD_msg_t msg;
};
// One bit per class; the order here is the order of the menu entries. The bits together make 31,
// which is where the upper bound in state_cardclass_result comes from, so a new class needs that
// bound raised too.
constexpr ClassText kClassTexts[] = {{1, KD_MSG_CREDIT},
                                     {2, KD_MSG_DEBIT},
                                     {4, KD_MSG_EBT_CASH},
                                     {8, KD_MSG_EBT_FOOD},
                                     {0x10, KD_MSG_GIFT}};

// Matches one single bit exactly; a combination such as 3, or a bit outside the table, gives an
// empty string.
std::string class_text(KD_dev_t* dev, uint64_t bit) {
  for (const ClassText& c : kClassTexts) {
    if (c.bit == bit) return msg_text(dev, c.msg);
  }
  return {};
}

// Writes the class as a decimal string, so the bit 0x10 becomes "16". Shared by the path without a
// menu and the one that follows the customer's choice.
Status class_chosen(KD_dev_t* dev, uint64_t cls) {
  put_result(dev, "cardclass", std::to_string(cls));
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "selected cardclass: %s", class_text(dev, cls).c_str());
  return K_STATE_MACHINE_NEXT;
}

// Decides whether the customer has to be asked at all. One class is taken directly; several become
// a menu whose ids are the class bits, so the answer needs no translation back.
Status state_setup_cardclass(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const uint64_t classes = get_uint(dev, kCardClasses);
  if (classes == 0) return fail(dev, KD_RESULT_INVALIDUSE, "no card classes specified");
  // Each class bit doubles as a menu id, and state_request_menu refuses ids above kMenuMaxId.
  if (classes > 0xFFFF) {
    return fail(dev, KD_RESULT_INVALIDUSE, "too many cardclasses to fit, can only pick 16");
  }
  // Clearing the lowest set bit leaves zero only when there was just one: 8 & 7 is 0, so class 8
  // is taken at once, while 6 & 5 is 4, so classes 2 and 4 go to the menu.
  if ((classes & (classes - 1)) == 0) {
    class_chosen(dev, classes);
    // DONE ends the flow here and skips the menu and result states; the NEXT returned by
    // class_chosen is dropped on purpose for that.
    return K_STATE_MACHINE_DONE;
  }
  Items items;
  Ids ids;
  for (const ClassText& c : kClassTexts) {
    if ((classes & c.bit) == 0) continue;
    const std::string text = msg_text(dev, c.msg);
    // Classes without a text are left out. If no entry remains, the menu state fails with
    // INVALIDUSE because the list is empty.
    if (text.empty()) continue;
    KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Adding cardclass menu entry '%s'", text.c_str());
    // Item and id are added together, which keeps both lists the same length and in step.
    items.push_back(text);
    ids.push_back(c.bit);
  }
  set_menu(dev, msg_text(dev, KD_MSG_PAYMENT_TYPE), std::move(items), std::move(ids));
  return K_STATE_MACHINE_NEXT;
}

// Takes over after the menu flow. No stored choice means the customer went back.
Status state_cardclass_result(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  if (!has(dev, kMenuChoice)) {
    return fail(dev, KD_RESULT_CORRECTION, "user wants to go back to previous screen");
  }
  const uint64_t choice = get_uint(dev, kMenuChoice);
  // The answer should be one of the ids handed out, which lie between 1 and 16; zero and anything
  // beyond the five class bits is refused.
  if (choice == 0 || choice >= 32) {
    return fail(dev, KD_RESULT_GENERICFAIL, "final menu selection value invalid");
  }
  return class_chosen(dev, choice);
}

// ---- Amount selection ----

const K_u64_list_t* amount_list(KD_dev_t* dev) { return ptr_of<K_u64_list_t>(dev, kAmountList); }

// Builds a tip or cashback menu from the list in kAmountList. Each number is shown as it stands:
// 15 becomes "15 %" for a tip, 20 becomes "$20" for cashback.
Status state_setup_amounts(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const K_u64_list_t* list = amount_list(dev);
  if (!has(dev, kAmountType)) {
    return fail(dev, KD_RESULT_INVALIDUSE, "no amount selection type specified");
  }
  if (list == nullptr || K_u64_list_count(list) == 0) {
    return fail(dev, KD_RESULT_INVALIDUSE, "no list of amounts given for selection");
  }
  const uint64_t type = get_uint(dev, kAmountType);
  if (type != KD_AMOUNT_TYPE_TIP && type != KD_AMOUNT_TYPE_CASHBACK) {
    return fail(dev, KD_RESULT_FUNCNOTSUPPORTED,
                "Invalid amount selection type (cashback or tip only allowed)");
  }
  const bool tip = type == KD_AMOUNT_TYPE_TIP;
  Items items;
  // Entries must keep the order and number of the list. No ids are given, so state_amount_result
  // finds the amount by the position chosen, and skipping an entry here would shift all that
  // follow.
  for (size_t i = 0; i < K_u64_list_count(list); ++i) {
    uint64_t v = 0;
    K_u64_list_get_nth(list, i, &v);
    const std::string text = tip ? std::to_string(v) + " %" : "$" + std::to_string(v);
    KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Adding %s selection menu entry '%s'",
               tip ? "tip" : "cashback", text.c_str());
    items.push_back(text);
  }
  set_menu(dev, msg_text(dev, tip ? KD_MSG_TIP_PERCENT : KD_MSG_CASHBACK_AMOUNT), std::move(items),
           {});
  return K_STATE_MACHINE_NEXT;
}

// Reads the amount back from the same list the menu was built from, so kAmountList must not change
// while the menu is open. With 10, 15 and 20 in the list, choice 1 yields 15.
Status state_amount_result(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  if (!has(dev, kMenuChoice)) {
    return fail(dev, KD_RESULT_CORRECTION, "user wants to go back to previous screen");
  }
  if (!has(dev, kAmountType)) {
    return fail(dev, KD_RESULT_INVALIDUSE, "amount selection type missing for selection result");
  }
  const K_u64_list_t* list = amount_list(dev);
  if (list == nullptr) {
    return fail(dev, KD_RESULT_INVALIDUSE, "list of amounts missing for selection result");
  }
  const uint64_t choice = get_uint(dev, kMenuChoice);
  uint64_t v = 0;
  // The position comes from the terminal, so it is checked against the list first; with three
  // amounts, 3 is already out of bounds.
  if (choice >= K_u64_list_count(list) || !K_u64_list_get_nth(list, choice, &v)) {
    return fail(dev, KD_RESULT_GENERICFAIL, "amount selection value invalid (out of bounds)");
  }
  const std::string text = std::to_string(v);
  // The type decides the key of the result: "percent" for a tip, "amount" for cashback.
  if (get_uint(dev, kAmountType) == KD_AMOUNT_TYPE_TIP) {
    put_result(dev, "percent", text);
    KD_dev_log(dev, KD_LOGLEVEL_INFO, "selected tip: %s %%", text.c_str());
  } else {
    put_result(dev, "amount", text);
    KD_dev_log(dev, KD_LOGLEVEL_INFO, "selected cashback: $%s", text.c_str());
  }
  return K_STATE_MACHINE_NEXT;
}

// ---- Confirm ----

Status state_request_confirm(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const char* text = get_str(dev, kDisplayText);
  if (text == nullptr || text[0] == '\0') {
    return fail(dev, KD_RESULT_INVALIDUSE, "No confirmation prompt specified");
  }
  // A prompt sent again keeps the timer of the first.
  const bool again = get_bool(dev, kPromptSent) && K_event_timer_get_status(dev->op_timer);
  add_message(dev, "58", display_payload(text, true));
  // Both conditions behind this are needed: a sent mark alone may be left over while no timer
  // runs. Because a repeat does not restart the timer, the 600000 ms cover the whole confirmation
  // however many stray keys are pressed.
  if (!again) K_event_timer_start(dev->op_timer, kConfirmMs);
  set_bool(dev, kPromptSent, true);
  return K_STATE_MACHINE_NEXT;
}

// Reads the key from the first character of the answer: 'F' confirms, 'D' declines and 'E' goes
// back. Declining is a normal result, "no", and not an error.
Status state_receive_confirm(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  Received r;
  const Read got = get_basic_message(dev, &r, "confirmation");
  if (got == Read::kNone) return K_STATE_MACHINE_WAIT;
  if (got == Read::kFailed) {
    K_event_timer_stop(dev->op_timer);
    return K_STATE_MACHINE_ERROR;
  }
  const std::string text = r.text();
  // The empty check also protects the access to text[0] below.
  if (std::string_view(r.msg.id, 2) != "58" || r.msg.status != '0' || text.empty()) {
    K_event_timer_stop(dev->op_timer);
    return fail(dev, KD_RESULT_DEVICE_ERROR, "confirmation failed");
  }
  switch (text[0]) {
    case 'F':
      put_result(dev, "confirmed", "yes");
      break;
    case 'D':
      put_result(dev, "confirmed", "no");
      break;
    case 'E':
      K_event_timer_stop(dev->op_timer);
      return fail(dev, KD_RESULT_CORRECTION, "user wants to go back a screen");
    // Any other key goes back to state 1 to show the prompt again. The timer is left running here,
    // unlike on every other way out, since the repeat depends on it.
    default:
      *next = 1;
      return K_STATE_MACHINE_NEXT;
  }
  K_event_timer_stop(dev->op_timer);
  return K_STATE_MACHINE_NEXT;
}

// ---- Input ----

Status state_register_prompt(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const uint64_t type = get_uint(dev, kInputType);
  if (type == 0) return fail(dev, KD_RESULT_INVALIDUSE, "no input type given to user input flow");
  static constexpr KD_msg_t kPrompts[] = {KD_MSG_ENTER_PHONE_NUMBER, KD_MSG_ENTER_INVOICE_NUMBER,
                                          KD_MSG_ENTER_ZIP_CODE};
  // Types count from 1 and index the table minus one: type 1 is the phone number, type 3 the ZIP
  // code, and 4 is refused. Zero was caught above, so the subtraction cannot wrap.
  if (type > std::size(kPrompts)) {
    return fail(dev, KD_RESULT_FUNCNOTSUPPORTED, "user input flow given unsupported input type");
  }
  request(dev, "56", input_register_payload(msg_text(dev, kPrompts[type - 1])));
  return K_STATE_MACHINE_NEXT;
}

// Checks id and status together, so a wrong answer and a refused registration give the same error.
Status state_receive_register(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  Received r;
  if (const Status s = answer_of(dev, "56", "register prompt", nullptr, &r);
      s != K_STATE_MACHINE_NEXT) {
    return s;
  }
  if (std::string_view(r.msg.id, 2) == "56" && r.msg.status == '0') return K_STATE_MACHINE_NEXT;
  return fail(dev, KD_RESULT_DEVICE_ERROR, "prompt register failed (incorrect MAC, probably)");
}

// Carries no text of its own, as the prompt was registered before. Also the state to which an
// empty input returns.
Status state_request_input(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  return send_prompt(dev, "68", std::string(kInputRequest));
}

Status state_receive_input(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  Received r;
  if (const Status s = answer_of(dev, "68", "user input",
                                 "user input failed: received response to wrong command", &r);
      s != K_STATE_MACHINE_NEXT) {
    return s;
  }
  if (r.msg.status == '0') {
    // An empty input is not accepted: the flow returns to state 3 and asks again. The registration
    // is not repeated, but send_prompt starts a new 150000 ms wait.
    if (r.data.empty()) {
      *next = 3;
      return K_STATE_MACHINE_NEXT;
    }
    put_result(dev, "input", r.text());
    return K_STATE_MACHINE_NEXT;
  }
  // Every status other than '0' gets its result code and text from input_status.
  const StatusText st = input_status(static_cast<char>(r.msg.status));
  KD_tcpx_log_error(dev, st.code, "user input failed: %s", st.text);
  return K_STATE_MACHINE_ERROR;
}

// ---- Keyed entry ----

Status state_request_keyed(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // Presence is tested apart from the value, because a stored 0 is valid and simply means no
  // security code.
  if (!has(dev, kKeyedVerify)) {
    return fail(dev, KD_RESULT_INVALIDUSE, "verification type missing from keyed entry flow");
  }
  const bool code = (get_uint(dev, kKeyedVerify) & KD_KEYEDVERIFY_CVV) != 0;
  return send_prompt(dev, "6K",
                     keyed_payload(msg_text(dev, KD_MSG_ENTER_ACCOUNT_NUMBER),
                                   msg_text(dev, KD_MSG_ENTER_EXPIRATION_DATE),
                                   msg_text(dev, KD_MSG_ENTER_SECURITY_CODE), code));
}

Status state_receive_keyed(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  Received r;
  if (const Status s = answer_of(dev, "6K", "keyed entry",
                                 "keyed entry failed: received response to wrong command", &r);
      s != K_STATE_MACHINE_NEXT) {
    return s;
  }
  if (r.msg.status != '0') {
    const StatusText st = keyed_status(static_cast<char>(r.msg.status));
    KD_tcpx_log_error(dev, st.code, "keyed entry failed: %s", st.text);
    return K_STATE_MACHINE_ERROR;
  }
  KeyedCard card;
  // The parser tells apart three ways the data can be unusable. Results are written only after
  // kOk, so a failed read leaves neither account nor date behind.
  switch (read_keyed_card(r.text(), &card)) {
    case KeyedRead::kShort:
      return fail(dev, KD_RESULT_DEVICE_ERROR, "keyed entry failed: response data invalid");
    case KeyedRead::kBadLength:
      return fail(dev, KD_RESULT_DEVICE_ERROR,
                  "keyed entry failed: couldn't parse card data len from reponse");
    case KeyedRead::kNoAccount:
      return fail(dev, KD_RESULT_DEVICE_ERROR,
                  "keyed entry failed: card data missing or truncated");
    case KeyedRead::kOk:
      break;
  }
  put_result(dev, "account", card.account);
  put_result(dev, "expdate", card.expdate);
  return K_STATE_MACHINE_NEXT;
}

// Precondition of the cancel cleanup: without a prompt sent there is nothing to withdraw and the
// cancel flow is not run.
bool prompt_sent_pre(void* arg, Status*, uint64_t*) { return get_bool(dev_of(arg), kPromptSent); }

// Nested flow of the card class and amount flows; it works on whatever set_menu stored last.
K_state_machine_t* menu_flow() { return KD_tcpx_flow_menu(); }

}  // namespace

// Shared by the menu, confirm, input and keyed flows. It wraps the cancel flow as a single cleanup
// step, guarded by prompt_sent_pre.
K_state_machine_cleanup_t* cancel_cleanup() {
  K_state_machine_cleanup_t* c = K_state_machine_cleanup_create(0, "cancel", 0);
  K_state_machine_t* sub = KD_tcpx_flow_cancel_input();
  K_state_machine_cleanup_insert_sub_state_machine(c, 1, 0, "cancel", sub, prompt_sent_pre, nullptr,
                                                   nullptr, 0);
  // Must stay after the insert call, which still uses sub.
  K_state_machine_destroy(sub);
  return c;
}

}  // namespace kd::tcpx

extern "C" {

using namespace kd::tcpx;

KD_INTERNAL K_state_machine_t* KD_tcpx_flow_menu(void) noexcept {
  return build("menu", {{1, "Requesting user menu selection", state_request_menu, nullptr, nullptr,
                         nullptr, cancel_cleanup},
                        {2, "Receiving user menu selection", state_receive_menu}});
}

// State 1 may finish the flow alone when just one class is offered; otherwise the nested menu runs
// and state 3 reads its choice.
KD_INTERNAL K_state_machine_t* KD_tcpx_flow_cardclass(void) noexcept {
  return build("request user card class selection",
               {{1, "setting up menu", state_setup_cardclass},
                {2, "display menu and get user selection", nullptr, menu_flow},
                {3, "handle user cardclass selection result", state_cardclass_result}});
}

KD_INTERNAL K_state_machine_t* KD_tcpx_flow_select_amount(void) noexcept {
  return build("request amount selection by user",
               {{1, "setting up menu", state_setup_amounts},
                {2, "display menu and get user selection", nullptr, menu_flow},
                {3, "handle amount selection result", state_amount_result}});
}

// State 2 jumps back to state 1 by number, so the two ids must keep their meaning.
KD_INTERNAL K_state_machine_t* KD_tcpx_flow_confirm(void) noexcept {
  return build("confirm", {{1, "Requesting user confirmation", state_request_confirm, nullptr,
                            nullptr, nullptr, cancel_cleanup},
                           {2, "Receiving user confirmation", state_receive_confirm}});
}

// State 4 jumps back to 3 on empty input. The cleanup belongs to state 3, as the registration in
// states 1 and 2 puts no prompt before the customer.
KD_INTERNAL K_state_machine_t* KD_tcpx_flow_input(void) noexcept {
  return build("get user input", {{1, "registering prompt", state_register_prompt},
                                  {2, "receiving registration result", state_receive_register},
                                  {3, "requesting input from user", state_request_input, nullptr,
                                   nullptr, nullptr, cancel_cleanup},
                                  {4, "receiving input from user", state_receive_input}});
}

KD_INTERNAL K_state_machine_t* KD_tcpx_flow_keyed(void) noexcept {
  return build("get user input", {{1, "requesting keyed card data", state_request_keyed, nullptr,
                                   nullptr, nullptr, cancel_cleanup},
                                  {2, "receiving keyed card data", state_receive_keyed}});
}

}  // extern "C"
