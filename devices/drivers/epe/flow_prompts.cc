// The interactive screens: "request user confirmation", "input", "menu selection" and the three
// selections on it ("list selection", "card class selection", "amount selection"). Each sets the
// page's variables, shows the page and polls its events until the customer acts.

#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "drivers/epe/driver.h"
#include "drivers/epe/http.h"
#include "drivers/epe/replies.h"
#include "kbase/ascii.hpp"
#include "kbase/list.h"
#include "kbase/store.h"
#include "kdevices/kd_log.h"
#include "kdevices/kd_msg.h"

namespace kd::epe {
namespace {

// Ten minutes to answer a confirmation, against two and a half for the number and menu screens.
// Both limits are timed from the page being shown.
constexpr int64_t kConfirmWaitMs = 600000;
constexpr int64_t kEntryWaitMs = 150000;

// The two strings sent to the page for one kind of input. The stored prompt number counts from 1,
// so prompt 5 uses index 4, the "9990%" row.
struct PromptRow {
  const char* prompt_num;
  const char* template_text;
};
// Input prompt rows 1 to 7.
constexpr PromptRow kPrompts[] = {
    {"3", "(000) 000-0000"}, {"5", "99999999999999990"},
    {"4", "00000"},          {"1", "$9999999999.90"},
    {"2", "9990%"},          {"6", "$9999999999.90"},
    {"7", "$9999999999.90"},
};
// These three are 1-based positions in kPrompts, so reordering that table would make them show the
// wrong template.
constexpr uint64_t kPromptOtherAmount = 4;
constexpr uint64_t kPromptOtherPercent = 5;
constexpr uint64_t kPromptCashback = 6;
// The two values of kAmountType that can build a menu. Zero is kept for "not specified", which the
// amount states reject.
constexpr uint64_t kTip = 1;
constexpr uint64_t kCashback = 2;

// Reads the language under its lock and returns a copy, so callers hold no lock while they build
// text or send requests.
KD_lang_t lang_of(KD_dev_t* dev) {
  std::lock_guard<std::mutex> lock(dev->lang_lock);
  return dev->current_lang;
}

// A missing text becomes an empty string, because callers join the result into labels and pass it
// to "%s".
const char* message(KD_dev_t* dev, KD_msg_t id) {
  const char* m = KD_msg_to_string(lang_of(dev), id);
  return m != nullptr ? m : "";
}

std::string page(KD_dev_t* dev, const char* name) {
  // The path depends on the terminal's layout and model, with the old layout and an unknown model
  // when there is no device record. The event states look up values under this same path, so
  // showing and reading a page must both go through here.
  const KD_epe_data_t* d = data(dev);
  return page_path(d != nullptr && d->new_layout, d != nullptr ? d->model : Model::kUnknown, name);
}

// Does nothing when there is no device record, so the screen then runs without this time limit.
void start_overall(KD_dev_t* dev, int64_t ms) {
  if (KD_epe_data_t* d = data(dev)) K_event_timer_start(d->overall_timer, ms);
}

void stop_overall(KD_dev_t* dev) {
  if (KD_epe_data_t* d = data(dev)) K_event_timer_stop(d->overall_timer);
}

// Returns null when the key is absent. The list still belongs to the store, so callers must not
// destroy it.
K_str_list_t* str_list(KD_dev_t* dev, uint64_t key) {
  void* p = nullptr;
  return K_store_get_ptr(dev->state, key, &p) ? static_cast<K_str_list_t*>(p) : nullptr;
}

K_u64_list_t* u64_list(KD_dev_t* dev, uint64_t key) {
  void* p = nullptr;
  return K_store_get_ptr(dev->state, key, &p) ? static_cast<K_u64_list_t*>(p) : nullptr;
}

// These adapt the list destructors to the signature K_store_set_ptr expects, which lets the store
// free a list put into it.
void prompt_free_str_list(void* p) { K_str_list_destroy(static_cast<K_str_list_t*>(p)); }
void prompt_free_u64_list(void* p) { K_u64_list_destroy(static_cast<K_u64_list_t*>(p)); }

// The page events of a reply: owns the dictionary.
struct Events {
  ~Events() { K_hash_dict_destroy(dict); }
  // One reply can carry several values for the same page. They are returned as copies in the order
  // of their index, and a reply without a dictionary gives an empty vector.
  std::vector<std::string> values(const std::string& page_name) const {
    std::vector<std::string> out;
    const size_t n = dict != nullptr ? K_hash_dict_get_count(dict, page_name.c_str()) : 0;
    for (size_t i = 0; i < n; ++i)
      out.emplace_back(K_hash_dict_get_nth(dict, page_name.c_str(), i));
    return out;
  }
  K_hash_dict_t* dict = nullptr;
};

// Reads a poll's reply; NEXT with *examine set when the page's values decide, NEXT with *next
// at `poll` to poll again.
K_state_machine_status_t read_events(KD_dev_t* dev, Events* ev, const char* descr, uint64_t poll,
                                     uint64_t* next, bool* examine) {
  *examine = false;
  int http = 0;
  const K_state_machine_status_t st = receive_page_events(&ev->dict, &http, dev, true, descr);
  if (st != K_STATE_MACHINE_NEXT) return st;
  const char* code = ev->dict != nullptr ? K_hash_dict_get(ev->dict, "response") : nullptr;
  // No response code means that the reply holds page values, which the caller has to examine. If
  // there is no dictionary either, the flow goes back to the poll state directly, without
  // poll_later.
  if (code == nullptr || code[0] == '\0') {
    *examine = ev->dict != nullptr;
    if (!*examine) *next = poll;
    return st;
  }
  const std::string_view c = code;
  // Code "2" is the one code that leads to another poll. "1" and anything unrecognized end the
  // flow with an error.
  if (c == "2") return poll_later(dev, poll, next);
  if (c == "1") {
    log_error(dev, KD_RESULT_DEVICE_ERROR,
              "Failure while polling for page events: device already busy with another event "
              "request");
  } else {
    log_error(dev, KD_RESULT_DEVICE_ERROR,
              "Failure while polling for page events: unrecognized response code '%s'", code);
  }
  return K_STATE_MACHINE_ERROR;
}

K_state_machine_status_t poll(KD_dev_t* dev, const char* descr) {
  return send_poll(dev, "page/event", "1", descr);
}

// Leaves out the title when no transaction type is set, but sends the amount in any case,
// formatted from 0 if none was stored.
void type_and_amount(KD_dev_t* dev, Pairs* vars) {
  const uint64_t trantype = get_uint(dev, kTrantype);
  if (trantype != 0) {
    const char* t = KD_trantype_to_str(lang_of(dev), static_cast<KD_trantype_t>(trantype));
    vars->emplace_back("form.Title", strdup_nice(t != nullptr ? t : ""));
  }
  vars->emplace_back("dollarAmount", dollar_amount(get_uint(dev, kAmount)));
}

// ---- request user confirmation ----

constexpr uint64_t kConfirmPoll = 5;

K_state_machine_status_t state_confirm_vars(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // The prompt text is checked before anything is sent, so a missing message fails here and no
  // empty question appears on the terminal.
  const char* msg = get_str(dev, kMessage);
  if (msg == nullptr || msg[0] == '\0') {
    log_error(dev, KD_RESULT_INVALIDUSE, "Can't show confirm screen, no prompt set");
    return K_STATE_MACHINE_ERROR;
  }
  Pairs vars = {{"Message", msg},
                {"LanguageCode", KD_lang_to_string_lower(lang_of(dev))},
                {"NoBtnOn", "1"},
                {"YesBtnOn", "1"}};
  type_and_amount(dev, &vars);
  return send_post(dev, "variable/set", vars, {}, kRequestMs, "set vars");
}

// Shared as state 2 by the confirm, input and menu flows, each of which sets its variables in
// state 1.
K_state_machine_status_t state_discard_vars(void* arg, uint64_t*) {
  return receive_discard(dev_of(arg), true, "set vars response");
}

K_state_machine_status_t state_show_confirm(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  return send_get(dev, "page/show", {{"path", page(dev, "TwoButton")}}, kRequestMs,
                  "show confirm screen");
}

K_state_machine_status_t state_confirm_shown(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const K_state_machine_status_t st = receive_discard(dev, true, "show confirm screen response");
  // The timer starts once the page is up and not at each poll, so the ten minutes cover the
  // customer's whole wait. If showing the page fails, no timer is started.
  if (st == K_STATE_MACHINE_NEXT) start_overall(dev, kConfirmWaitMs);
  return st;
}

K_state_machine_status_t state_confirm_poll(void* arg, uint64_t*) {
  return poll(dev_of(arg), "confirm screen event request");
}

K_state_machine_status_t state_confirm_event(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  Events ev;
  bool examine = false;
  const K_state_machine_status_t st =
      read_events(dev, &ev, "confirm screen event response", kConfirmPoll, next, &examine);
  // Leaves unless there are values to look at. A wait, an error or a poll that read_events has
  // already arranged goes back as it is.
  if (st != K_STATE_MACHINE_NEXT || !examine) return st;
  // The first recognized button decides, and other values are skipped. With "abc" followed by
  // "enter" the result is "yes", since the comparison ignores case.
  for (const std::string& v : ev.values(page(dev, "TwoButton"))) {
    const bool yes = k::iequals(v, "Yes") || k::iequals(v, "Enter");
    // Cancel and Clear count as an ordinary "no" here. The flow still succeeds, unlike the input
    // flow, where Cancel is an error.
    const bool no = k::iequals(v, "No") || k::iequals(v, "Cancel") || k::iequals(v, "Clear");
    if (!yes && !no) continue;
    // The answer is in, so the time limit must not go on running into whatever comes next.
    stop_overall(dev);
    K_hash_dict_insert(result_dict(dev), "confirmed", yes ? "yes" : "no");
    return K_STATE_MACHINE_NEXT;
  }
  *next = kConfirmPoll;
  return st;
}

// Runs in order from 1 to 6. State 6 goes back to kConfirmPoll until a button is recognized,
// without setting the variables or showing the page again.
constexpr StateRow kConfirm[] = {
    {1, "set vars", state_confirm_vars},
    {2, "set vars response", state_discard_vars},
    {3, "show confirm screen", state_show_confirm},
    {4, "show confirm screen response", state_confirm_shown},
    {kConfirmPoll, "request confirm screen event (poll)", state_confirm_poll},
    {6, "receive confirm screen event", state_confirm_event},
};

// ---- input ----

constexpr uint64_t kInputPoll = 5;

K_state_machine_status_t state_input_vars(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const uint64_t prompt = get_uint(dev, kPrompt);
  if (prompt == 0) {
    log_error(dev, KD_RESULT_INVALIDUSE, "Input type missing.");
    return K_STATE_MACHINE_ERROR;
  }
  // Prompt numbers 1 to 7 have a row. Zero was turned away above, so prompt - 1 below cannot wrap
  // around and stays inside the table.
  if (prompt > std::size(kPrompts)) {
    log_error(dev, KD_RESULT_INVALIDUSE, "Unsupported input type.");
    return K_STATE_MACHINE_ERROR;
  }
  const PromptRow& row = kPrompts[prompt - 1];
  return send_post(dev, "variable/set",
                   {{"PromptNum", row.prompt_num},
                    {"NumberTemplate", row.template_text},
                    {"LanguageCode", KD_lang_to_string_lower(lang_of(dev))}},
                   {}, kRequestMs, "set vars");
}

K_state_machine_status_t state_show_input(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  return send_get(dev, "page/show", {{"path", page(dev, "VariableNumber")}}, kRequestMs,
                  "show numeric input prompt");
}

K_state_machine_status_t state_input_shown(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const K_state_machine_status_t st = receive_discard(dev, true, "show numeric input response");
  // Entry is limited to 150 seconds in total, counted from the reply that the page was shown.
  if (st == K_STATE_MACHINE_NEXT) start_overall(dev, kEntryWaitMs);
  return st;
}

K_state_machine_status_t state_input_poll(void* arg, uint64_t*) {
  return poll(dev_of(arg), "numeric input event request");
}

K_state_machine_status_t state_input_event(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  Events ev;
  bool examine = false;
  const K_state_machine_status_t st =
      read_events(dev, &ev, "numeric input event response", kInputPoll, next, &examine);
  if (st != K_STATE_MACHINE_NEXT || !examine) return st;
  for (const std::string& v : ev.values(page(dev, "VariableNumber"))) {
    // These values are not an entry: the page reports that it closed, or a bare Enter or Clear
    // key. They are skipped so that the loop can find the number itself, or poll again if there is
    // none.
    if (v.empty() || v == "pageclosed" || v == "Enter" || v == "Clear") continue;
    stop_overall(dev);
    // Stored before the check for Cancel, so after a cancelled prompt the result holds "input"
    // with the text "Cancel" next to the error.
    K_hash_dict_insert(result_dict(dev), "input", v.c_str());
    if (v == "Cancel") {
      log_error(dev, KD_RESULT_CANCEL, "Cancelled");
      return K_STATE_MACHINE_ERROR;
    }
    return K_STATE_MACHINE_NEXT;
  }
  *next = kInputPoll;
  return st;
}

// Used on its own and also as a step of other flows, which read the "input" result key afterwards
// and rename it.
constexpr StateRow kInput[] = {
    {1, "set vars", state_input_vars},
    {2, "set vars response", state_discard_vars},
    {3, "show numeric input", state_show_input},
    {4, "show numeric input response", state_input_shown},
    {kInputPoll, "request numeric input event (poll)", state_input_poll},
    {6, "receive numeric input event", state_input_event},
};

// ---- menu selection ----

constexpr uint64_t kMenuPoll = 5;

// Used both before the menu is built and when its event arrives, so an empty list gives the same
// error at either point.
K_state_machine_status_t no_entries(KD_dev_t* dev) {
  log_error(dev, KD_RESULT_INVALIDUSE, "No menu entries specified");
  return K_STATE_MACHINE_ERROR;
}

K_state_machine_status_t state_menu_vars(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const K_str_list_t* items = str_list(dev, kMenuItems);
  if (K_str_list_count(items) == 0) return no_entries(dev);
  // The labels are copied into strings because menu_list joins them into the single MenuList
  // value. It reports the character and the item it can't accept, and nothing has been sent at
  // that point.
  std::vector<std::string> entries;
  for (size_t i = 0; i < K_str_list_count(items); ++i)
    entries.emplace_back(K_str_list_get_nth(items, i));
  std::string list;
  char bad = 0;
  size_t bad_index = 0;
  if (!menu_list(entries, &list, &bad, &bad_index)) {
    log_error(dev, KD_RESULT_INVALIDUSE, "Invalid character ('%c') in item %zu", bad, bad_index);
    return K_STATE_MACHINE_ERROR;
  }
  // A menu without a title is allowed and sends an empty message, whereas a menu without entries
  // is an error.
  const char* title = get_str(dev, kMenuTitle);
  return send_post(dev, "variable/set",
                   {{"Message", title != nullptr ? title : ""},
                    {"LanguageCode", KD_lang_to_string_lower(lang_of(dev))},
                    {"MenuList", list}},
                   {}, kRequestMs, "set vars");
}

K_state_machine_status_t state_show_menu(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  return send_get(dev, "page/show", {{"path", page(dev, "Menu")}}, kRequestMs,
                  "show menu selection screen");
}

// The Menu page answers its show with one digit: 0 shown, 1 not.
K_state_machine_status_t state_menu_shown(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // Read as raw bytes because this page answers with a bare digit, not with the keys and values
  // that other replies carry.
  RawResponse r;
  const K_state_machine_status_t st =
      receive_raw(&r, dev, true, "show menu selection screen response");
  if (st != K_STATE_MACHINE_NEXT) return st;
  start_overall(dev, kEntryWaitMs);
  if (r.content_type != kPlain) {
    log_error(dev, KD_RESULT_DEVICE_ERROR, "Failure receiving show menu selection response");
    return K_STATE_MACHINE_ERROR;
  }
  // The length is checked before the byte is read, so an empty body is reported as an error and
  // bytes[0] is not touched.
  if (r.bytes.size() != 1) {
    log_error(dev, KD_RESULT_DEVICE_ERROR,
              "Invalid error length received (expected 1, received %zu", r.bytes.size());
    return K_STATE_MACHINE_ERROR;
  }
  if (r.bytes[0] < '0' || r.bytes[0] > '9') {
    log_error(dev, KD_RESULT_DEVICE_ERROR, "Failed to read error response code");
    return K_STATE_MACHINE_ERROR;
  }
  if (r.bytes[0] == '1') {
    log_error(dev, KD_RESULT_DEVICE_ERROR, "Cannot display menu selection screen");
    return K_STATE_MACHINE_ERROR;
  }
  return st;
}

K_state_machine_status_t state_menu_poll(void* arg, uint64_t*) {
  return poll(dev_of(arg), "request menu selection event");
}

// Accepts digits only, so signs and spaces are refused. The limit of 18 digits keeps the largest
// value, 10^18 - 1, within 64 bits. "12" goes from 0 to 1 to 12, and on failure *n is left
// unchanged.
bool decimal(const std::string& v, uint64_t* n) {
  if (v.empty() || v.size() > 18) return false;
  uint64_t x = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    x = x * 10 + static_cast<uint64_t>(c - '0');
  }
  *n = x;
  return true;
}

K_state_machine_status_t state_menu_event(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  const K_str_list_t* items = str_list(dev, kMenuItems);
  // The list is read again from the store, since the reply holds just a number and its upper bound
  // is the count of entries.
  if (K_str_list_count(items) == 0) return no_entries(dev);
  Events ev;
  bool examine = false;
  const K_state_machine_status_t st =
      read_events(dev, &ev, "receive menu selection event", kMenuPoll, next, &examine);
  if (st != K_STATE_MACHINE_NEXT || !examine) return st;
  for (const std::string& v : ev.values(page(dev, "Menu"))) {
    // Backing out is an error here, so a flow with this menu as a step does not reach the state
    // that reads the selection.
    if (v == "Cancel" || v == "Clear") {
      stop_overall(dev);
      log_error(dev, KD_RESULT_CANCEL, "Cancelled");
      return K_STATE_MACHINE_ERROR;
    }
    uint64_t n = 0;
    // Values that are neither a cancel nor a number are passed over. If nothing else is found, the
    // flow polls again.
    if (!decimal(v, &n)) continue;
    stop_overall(dev);
    // The page counts from 1, so 0 is out of range, as is anything above the number of entries.
    // This check also keeps n - 1 below from wrapping.
    if (n < 1 || n > K_str_list_count(items)) {
      log_error(dev, KD_RESULT_DEVICE_ERROR,
                "Failure during menu selection: selected index '%s' is out of range", v.c_str());
      return K_STATE_MACHINE_ERROR;
    }
    // Stored counting from 0: the answer "3" is kept as 2. The flows built on this menu use it
    // directly as an index into their own lists.
    set_uint(dev, kMenuSelected, n - 1);
    KD_dev_log(dev, KD_LOGLEVEL_INFO, "selected entry %d: %s", static_cast<int>(n),
               K_str_list_get_nth(items, n - 1));
    return K_STATE_MACHINE_NEXT;
  }
  *next = kMenuPoll;
  return st;
}

// Expects kMenuItems in the store before state 1 runs and leaves the chosen index in
// kMenuSelected. The flows around it exchange data with it through those two keys.
constexpr StateRow kMenu[] = {
    {1, "set vars", state_menu_vars},
    {2, "set vars response", state_discard_vars},
    {3, "show selection menu", state_show_menu},
    {4, "show selection menu response", state_menu_shown},
    {kMenuPoll, "request menu selection event (poll)", state_menu_poll},
    {6, "receive menu selection event", state_menu_event},
};

// ---- list selection ----

K_state_machine_status_t post_list(void* arg, K_state_machine_status_t sub, uint64_t*) {
  // A cancelled or failed menu ends the outer flow too. The menu has logged its own reason, so
  // nothing is added here.
  if (sub != K_STATE_MACHINE_DONE) return K_STATE_MACHINE_ERROR;
  KD_dev_t* dev = dev_of(arg);
  uint64_t i = 0;
  if (!K_store_get_uint(dev->state, kMenuSelected, &i)) {
    log_error(dev, KD_RESULT_GENERICFAIL, "menu selection missing");
    return K_STATE_MACHINE_ERROR;
  }
  // The index is written as it was stored, counting from 0, so choosing the first entry gives "0".
  K_hash_dict_insert(result_dict(dev), "idx", std::to_string(i).c_str());
  return K_STATE_MACHINE_NEXT;
}

// ---- card class selection ----

constexpr uint64_t kProcessSelection = 3;

K_state_machine_status_t state_cardclass_menu(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  // A bit mask with one bit for each card class on offer. Zero means that the caller set none.
  const uint64_t classes = get_uint(dev, kCardClasses);
  if (classes == 0) {
    log_error(dev, KD_RESULT_INVALIDUSE, "No card classes specified");
    return K_STATE_MACHINE_ERROR;
  }
  struct Entry {
    uint64_t bit;
    KD_msg_t msg;
  };
  // The order here is the order on the screen. A mask of 10, which is 2 + 8, gives debit and then
  // EBT food with the values 2 and 8, so choosing the second entry returns 8.
  constexpr Entry kEntries[] = {{1, KD_MSG_CREDIT},
                                {2, KD_MSG_DEBIT},
                                {4, KD_MSG_EBT_CASH},
                                {8, KD_MSG_EBT_FOOD},
                                {16, KD_MSG_GIFT}};
  // The two lists must grow together: the menu reports a position in items, and
  // state_cardclass_result looks up that same position in values.
  K_str_list_t* items = K_str_list_create(0);
  K_u64_list_t* values = K_u64_list_create(0);
  for (const Entry& e : kEntries) {
    // Bits above 16 match no entry. A mask holding nothing else leaves the lists empty, and the
    // menu flow then fails with its "no entries" error.
    if ((classes & e.bit) == 0) continue;
    const char* text = message(dev, e.msg);
    K_str_list_append(items, text);
    K_u64_list_append(values, e.bit);
    KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Adding cardclass menu entry '%s'", text);
  }
  set_str(dev, kMenuTitle, message(dev, KD_MSG_SELECT_PAYMENT_TYPE));
  // The store gets the lists along with the functions to free them, so they are not destroyed in
  // this function. It can still read items below because the list remains in the store.
  K_store_set_ptr(dev->state, kMenuItems, items, prompt_free_str_list);
  K_store_set_ptr(dev->state, kMenuValues, values, prompt_free_u64_list);
  // With a single class there is nothing to choose, so index 0 is stored as if it had been picked
  // and the menu state is skipped.
  if (K_str_list_count(items) == 1) {
    set_uint(dev, kMenuSelected, 0);
    KD_dev_log(dev, KD_LOGLEVEL_INFO, "selected entry 0: %s", K_str_list_get_nth(items, 0));
    *next = kProcessSelection;
  }
  return K_STATE_MACHINE_NEXT;
}

// The chosen index and the values behind the entries; false with the failure set.
bool selection(KD_dev_t* dev, uint64_t* i, const K_u64_list_t** values, const char* no_values) {
  // Shared by the card class and amount flows. It does not compare the index with the length of
  // the list, which is left to the callers because the amount menu has entries beyond its values.
  if (!K_store_get_uint(dev->state, kMenuSelected, i)) {
    log_error(dev, KD_RESULT_GENERICFAIL, "menu selection missing");
    return false;
  }
  *values = u64_list(dev, kMenuValues);
  if (*values == nullptr) {
    log_error(dev, KD_RESULT_GENERICFAIL, "%s", no_values);
    return false;
  }
  return true;
}

K_state_machine_status_t state_cardclass_result(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  uint64_t i = 0;
  const K_u64_list_t* values = nullptr;
  if (!selection(dev, &i, &values, "cardclass list missing")) return K_STATE_MACHINE_ERROR;
  uint64_t bit = 0;
  // The lookup doubles as the range check: if the index has no value behind it, the two lists no
  // longer agree and the flow fails.
  if (!K_u64_list_get_nth(values, i, &bit)) {
    log_error(dev, KD_RESULT_GENERICFAIL,
              "mismatch: selected index doesn't have entry in cardclass list");
    return K_STATE_MACHINE_ERROR;
  }
  // The result is the class's bit as a decimal number, not its position in the menu.
  K_hash_dict_insert(result_dict(dev), "cardclass", std::to_string(bit).c_str());
  return K_STATE_MACHINE_NEXT;
}

// ---- amount selection ----

constexpr uint64_t kFreeformInput = 4;

K_state_machine_status_t no_amount_type(KD_dev_t* dev) {
  log_error(dev, KD_RESULT_INVALIDUSE, "No amount selection type specified");
  return K_STATE_MACHINE_ERROR;
}

K_state_machine_status_t state_amount_menu(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  const uint64_t type = get_uint(dev, kAmountType);
  if (type == 0) return no_amount_type(dev);
  // Unlike the card class flow, this one is given its values: they must be in the store
  // beforehand, and the same list is read again when the choice is processed.
  const K_u64_list_t* values = u64_list(dev, kMenuValues);
  const bool other = get_bool(dev, kAllowOther);
  // With no preset values but "other" allowed, a menu would hold no real choice, so the flow jumps
  // to the number prompt. A tip is then asked for as a percentage.
  if (K_u64_list_count(values) == 0) {
    if (!other) {
      log_error(dev, KD_RESULT_INVALIDUSE, "Amount selection values missing");
      return K_STATE_MACHINE_ERROR;
    }
    set_uint(dev, kPrompt, type == kTip ? kPromptOtherPercent : kPromptCashback);
    *next = kFreeformInput;
    return K_STATE_MACHINE_NEXT;
  }
  // Checked before the list is created, so this early return leaves nothing to free.
  if (type != kTip && type != kCashback) {
    log_error(dev, KD_RESULT_INVALIDUSE, "unrecognized amount selection type");
    return K_STATE_MACHINE_ERROR;
  }
  K_str_list_t* items = K_str_list_create(0);
  for (size_t i = 0; i < K_u64_list_count(values); ++i) {
    uint64_t v = 0;
    K_u64_list_get_nth(values, i, &v);
    const std::string n = std::to_string(v);
    // A value of 15 is labelled "15%" for a tip, and 20 is labelled " $20 " for cashback, so
    // cashback values are whole dollars.
    K_str_list_append(items, (type == kTip ? n + "%" : " $" + n + " ").c_str());
  }
  const std::string other_text = message(dev, KD_MSG_OTHER);
  // The "other" entries must come after all the values, percentage first and amount second,
  // because state_amount_result tells them apart by how far the index lies past the end. Cashback
  // has just one such entry.
  if (other && type == kTip) {
    K_str_list_append(items, (other_text + " (" + message(dev, KD_MSG_PERCENT) + ")").c_str());
    K_str_list_append(items, (other_text + " (" + message(dev, KD_MSG_AMOUNT) + ")").c_str());
  } else if (other) {
    K_str_list_append(items, other_text.c_str());
  }
  set_str(dev, kMenuTitle,
          message(dev, type == kTip ? KD_MSG_TIP_PERCENT : KD_MSG_CASHBACK_AMOUNT));
  K_store_set_ptr(dev->state, kMenuItems, items, prompt_free_str_list);
  return K_STATE_MACHINE_NEXT;
}

K_state_machine_status_t state_amount_result(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  uint64_t i = 0;
  const K_u64_list_t* values = nullptr;
  // Tested ahead of the type, so a missing selection is the error reported when both are absent.
  if (!K_store_exists(dev->state, kMenuSelected)) {
    log_error(dev, KD_RESULT_GENERICFAIL, "menu selection missing");
    return K_STATE_MACHINE_ERROR;
  }
  const uint64_t type = get_uint(dev, kAmountType);
  if (type == 0) return no_amount_type(dev);
  if (!selection(dev, &i, &values, "amount values missing")) return K_STATE_MACHINE_ERROR;
  const uint64_t n = K_u64_list_count(values);
  uint64_t v = 0;
  // An index below n is a preset value. Two zeros are appended to a cashback amount to turn
  // dollars into cents, so 20 becomes "2000", while a tip of 15 stays "15" under "percent".
  if (i < n) {
    K_u64_list_get_nth(values, i, &v);
    const std::string text = std::to_string(v);
    K_hash_dict_insert(result_dict(dev), type == kTip ? "percent" : "amount",
                       (type == kTip ? text : text + "00").c_str());
    // DONE ends the flow here, so the number prompt that follows in the table does not run for a
    // preset value.
    return K_STATE_MACHINE_DONE;
  }
  // With three values, index 3 is the first entry after them: the cashback prompt, or for a tip
  // the percentage prompt. Index 4 exists for a tip alone and asks for an amount. Anything higher
  // is an error.
  if (type != kTip && i == n) {
    set_uint(dev, kPrompt, kPromptCashback);
  } else if (type == kTip && i == n) {
    set_uint(dev, kPrompt, kPromptOtherPercent);
  } else if (type == kTip && i == n + 1) {
    set_uint(dev, kPrompt, kPromptOtherAmount);
  } else {
    log_error(dev, KD_RESULT_GENERICFAIL, "mismatch: selected index out of range");
    return K_STATE_MACHINE_ERROR;
  }
  // Goes on to the number prompt, which reads the kPrompt value just stored to pick its template.
  return K_STATE_MACHINE_NEXT;
}

K_state_machine_status_t state_freeform_result(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  uint64_t prompt = 0;
  // The prompt number shows which question was asked, and so whether the number typed is a
  // percentage or an amount.
  if (!K_store_get_uint(dev->state, kPrompt, &prompt)) {
    log_error(dev, KD_RESULT_INVALIDUSE, "freeform input type missing (other amount selection)");
    return K_STATE_MACHINE_ERROR;
  }
  K_hash_dict_t* result = result_dict(dev);
  const char* input = K_hash_dict_get(result, "input");
  // An empty entry adds neither "percent" nor "amount" to the result, and the flow still ends
  // normally.
  if (input != nullptr && input[0] != '\0') {
    // Copied first, because the pointer belongs to the same dictionary that the next lines change.
    const std::string value = input;
    K_hash_dict_insert(result, prompt == kPromptOtherPercent ? "percent" : "amount", value.c_str());
  }
  // Removed in either case, so that the caller sees "percent" or "amount" and not the input flow's
  // own key.
  K_hash_dict_remove(result, "input");
  return K_STATE_MACHINE_NEXT;
}

}  // namespace

K_state_machine_t* flow_confirm() { return build_flow("request user confirmation", kConfirm); }

K_state_machine_t* flow_input() { return build_flow("input", kInput); }

K_state_machine_t* flow_menu() { return build_flow("menu selection", kMenu); }

// Adds no setup of its own: the entries and the title must already be in the store. Its one state
// runs the menu, and post_list turns the selection into "idx".
K_state_machine_t* flow_select_list() {
  K_state_machine_t* sm = K_state_machine_create(0, "list selection", 0);
  add_sub(sm, 7, "do menu selection", flow_menu(), nullptr, post_list);
  return sm;
}

// State 1 builds the lists and can jump over the menu to state 3, which finds its index in the
// store either way.
K_state_machine_t* flow_cardclass() {
  K_state_machine_t* sm = K_state_machine_create(0, "card class selection", 0);
  K_state_machine_insert_state(sm, 1, 0, "setup menu", state_cardclass_menu, nullptr, 0);
  add_sub(sm, 2, "do menu selection", flow_menu());
  K_state_machine_insert_state(sm, kProcessSelection, 0, "process selection results",
                               state_cardclass_result, nullptr, 0);
  return sm;
}

// There are three ways through: a preset value ends at state 3, an "other" entry goes on to states
// 4 and 5, and a missing list of values leads from state 1 straight to state 4.
K_state_machine_t* flow_select_amount() {
  K_state_machine_t* sm = K_state_machine_create(0, "amount selection", 0);
  K_state_machine_insert_state(sm, 1, 0, "setup menu", state_amount_menu, nullptr, 0);
  add_sub(sm, 2, "do menu selection", flow_menu());
  K_state_machine_insert_state(sm, kProcessSelection, 0, "process selection results",
                               state_amount_result, nullptr, 0);
  add_sub(sm, kFreeformInput, "do freeform input", flow_input());
  K_state_machine_insert_state(sm, 5, 0, "process freeform input results", state_freeform_result,
                               nullptr, 0);
  return sm;
}

}  // namespace kd::epe
