// The prompts: card class, confirm, input, select amount and select list.

#include <algorithm>
#include <string>
#include <vector>

#include "drivers/ingenico_rba/driver.h"
#include "drivers/ingenico_rba/flow_prompts.h"
#include "drivers/ingenico_rba/flow_util.h"
#include "drivers/ingenico_rba/flows.h"
#include "drivers/ingenico_rba/message_io.h"
#include "drivers/ingenico_rba/messages.h"
#include "drivers/ingenico_rba/prompt_messages.h"
#include "kbase/hash_dict.h"
#include "kbase/list.h"
#include "kbase/store.h"
#include "kdevices/kd_enums.h"
#include "kdevices/kd_messaging.h"
#include "kdevices/kd_msg.h"

namespace kd::rba {
namespace {

constexpr int64_t kCardClassMs = 90000;
constexpr int64_t kConfirmMs = 600000;
constexpr int64_t kEntryMs = 150000;
// Single bits tested against Terminal::caps: the first goes into the choice of card classes, the
// second allows the preset amounts to be offered, the third allows an amount to be keyed in.
constexpr uint32_t kPinCap = 0x200;
constexpr uint32_t kChoiceCap = 0x2000;
constexpr uint32_t kEntryCap = 0x4000;

// What a prompt needs to know of the terminal.
struct Terminal {
  const Profile* profile = nullptr;
  // Null when the profile has no row for the model; users then count no buttons and leave out the
  // long message.
  const ModelRow* row = nullptr;
  uint32_t model = 0;
  uint32_t version = 0;
  uint32_t caps = 0;
};

Terminal terminal(KD_dev_t* dev) {
  Terminal t;
  const KD_rba_data_t* d = data(dev);
  // Without device data the defaults stand: no capabilities and a null profile. amount_start then
  // finds neither capability and answers a zero without asking.
  if (d == nullptr) return t;
  t.profile = d->profile;
  t.row = model_row(*d->profile, d->model);
  t.model = d->model;
  t.version = d->version;
  t.caps = caps(*d->profile, d->model, d->version);
  return t;
}

std::string message(KD_dev_t* dev, KD_msg_t id) {
  const char* text = KD_msg_to_string_dev(dev, id);
  // A message without text becomes an empty string, because building a std::string from a null
  // pointer is undefined.
  return text != nullptr ? text : "";
}

void put(KD_dev_t* dev, const char* key, const std::string& value) {
  K_hash_dict_insert(dev->result, key, value.c_str());
}

Status fail(KD_dev_t* dev, const Failure& f) {
  KD_dev_rba_set_result(dev, f.code, "%s", f.text.c_str());
  return K_STATE_MACHINE_ERROR;
}

// A 24. reply's selection; WAIT while none came, ERROR once reported.
Status selection(KD_dev_t* dev, const char* status_text, char* sel) {
  std::string body;
  if (!take_reply(dev, 24, &body)) return K_STATE_MACHINE_WAIT;
  Failure f;
  if (!read_selection(body, status_text, sel, &f)) return fail(dev, f);
  return K_STATE_MACHINE_NEXT;
}

// ---- Card class ----

Status cardclass_start(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const uint32_t asked = static_cast<uint32_t>(get_uint(dev, kCardClasses));
  if (asked == 0) {
    KD_dev_rba_set_result(dev, KD_RESULT_INVALIDUSE, "No card classes specified");
    return K_STATE_MACHINE_ERROR;
  }
  const Terminal t = terminal(dev);
  const uint32_t buttons = t.row != nullptr ? t.row->buttons : 0;
  const uint32_t offered = offered_card_classes(asked, t.caps & kPinCap, buttons,
                                                t.model == t.profile->credit_only_model);
  // Clearing the lowest set bit leaves zero when at most one class is offered, and then there is
  // nothing to ask. With 4, 4 & 3 is 0 and "4" is the answer at once; with 6, 6 & 5 is 4, so the
  // prompt is shown. No class at all counts as credit.
  if ((offered & (offered - 1)) == 0) {
    put(dev, "cardclass", std::to_string(offered == 0 ? uint32_t{KD_CARDCLASS_CREDIT} : offered));
    return K_STATE_MACHINE_DONE;
  }
  const CardClassLabels labels{message(dev, KD_MSG_DEBIT), message(dev, KD_MSG_CREDIT),
                               message(dev, KD_MSG_GIFT), message(dev, KD_MSG_EBTCB),
                               message(dev, KD_MSG_EBTFS)};
  request(dev, cardclass_request(offered, buttons, labels), kCardClassMs);
  return K_STATE_MACHINE_NEXT;
}

Status cardclass_end(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  char sel = 0;
  if (Status s = selection(dev, "Invalid response (%lld)", &sel); s != K_STATE_MACHINE_NEXT) {
    return s;
  }
  uint32_t value = 0;
  Failure f;
  // The choice is checked against the classes first asked for, read again from the state, and not
  // against the reduced set that was offered.
  if (!cardclass_of(sel, static_cast<uint32_t>(get_uint(dev, kCardClasses)), &value, &f)) {
    return fail(dev, f);
  }
  put(dev, "cardclass", std::to_string(value));
  return K_STATE_MACHINE_DONE;
}

// ---- Confirm ----

Status confirm_start(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const Terminal t = terminal(dev);
  const char* text = get_str(dev, kMessage);
  request(dev,
          confirm_request(text != nullptr ? text : "",
                          t.version >= t.profile->confirm_buttons_version),
          kConfirmMs);
  const char* long_message = get_str(dev, kLongMessage);
  // The long message needs a model known to have both a pole display and touch; elsewhere it is
  // left out without an error and the plain confirm request stands alone.
  if (long_message != nullptr && long_message[0] != '\0' && t.row != nullptr && t.row->pole &&
      t.row->touch) {
    // The profile decides how long_message_writes cuts the text; each piece becomes a message of
    // its own, queued behind the confirm request.
    const bool per_line = t.profile->long_message_lines;
    for (const std::string& write : long_message_writes(long_message, per_line)) send(dev, write);
  }
  return K_STATE_MACHINE_NEXT;
}

Status confirm_end(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // The long message's lines go out first, each taken by the terminal.
  if (KD_messaging_has_write_messages(dev)) return K_STATE_MACHINE_WAIT;
  char sel = 0;
  if (Status s = selection(dev, "Invalid response (%lld)", &sel); s != K_STATE_MACHINE_NEXT) {
    return s;
  }
  bool yes = false;
  Failure f;
  if (!confirmed_of(sel, &yes, &f)) return fail(dev, f);
  put(dev, "confirmed", yes ? "yes" : "no");
  return K_STATE_MACHINE_DONE;
}

// ---- Input ----

Status input_start(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const uint32_t type = static_cast<uint32_t>(get_uint(dev, kInputType));
  if (type == KD_INPUTTYPE_NONE) {
    KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "Missing input type");
    return K_STATE_MACHINE_ERROR;
  }
  const Terminal t = terminal(dev);
  // The model is a bit tested against a mask of models: with a mask of 6, model 4 passes and model
  // 1 is refused. The check comes before the request, so an unsupported terminal is not left
  // waiting for an entry.
  if (type == KD_INPUTTYPE_EMAIL && (t.model & t.profile->alpha_models) == 0) {
    KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "Does does not support alpha input");
    return K_STATE_MACHINE_ERROR;
  }
  request(dev, input_request(type), kEntryMs);
  return K_STATE_MACHINE_NEXT;
}

Status input_end(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const uint64_t type = get_uint(dev, kInputType);
  std::string body;
  // An e-mail entry is answered with a 27. message, the other types with a 21., so the type must
  // be the one input_start used.
  if (!take_reply(dev, type == KD_INPUTTYPE_EMAIL ? 27 : 21, &body)) return K_STATE_MACHINE_WAIT;
  std::string text;
  Failure f;
  if (!read_entry(body, &text, &f)) return fail(dev, f);
  const bool amount = type == KD_INPUTTYPE_AMOUNT || type == KD_INPUTTYPE_CASHBACK_AMOUNT ||
                      type == KD_INPUTTYPE_TIP_AMOUNT;
  // An amount confirmed without digits counts as zero, so the caller gets a number. For the other
  // types an empty entry stays empty.
  if (text.empty() && amount) text = "0";
  put(dev, "input", text);
  return K_STATE_MACHINE_DONE;
}

// ---- Select amount ----

enum AmountStep : uint64_t { kPercentStep = 4, kOtherStep = 6 };

bool is_tip(KD_dev_t* dev) { return get_uint(dev, kAmountType) == KD_AMOUNT_TYPE_TIP; }

// Copies the stored list; a missing one gives an empty vector. It is rebuilt at each step, and the
// terminal's choice is an index into it, so the stored list must stay the same from request to
// reply.
std::vector<uint64_t> amount_list(KD_dev_t* dev) {
  std::vector<uint64_t> out;
  void* p = nullptr;
  if (!K_store_get_ptr(dev->state, kAmountList, &p)) return out;
  const auto* list = static_cast<const K_u64_list_t*>(p);
  for (size_t i = 0; i < K_u64_list_count(list); ++i) {
    uint64_t v = 0;
    if (K_u64_list_get_nth(list, i, &v)) out.push_back(v);
  }
  return out;
}

// Nothing to ask: a tip of 0 percent, or an amount of 0.
Status no_amount(KD_dev_t* dev) {
  put(dev, is_tip(dev) ? "percent" : "amount", "0");
  return K_STATE_MACHINE_DONE;
}

Status amount_start(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // Ends the flow before the pole message when the terminal can neither offer choices nor take an
  // entry. With just one of the two, the later steps sort out what is possible.
  if ((terminal(dev).caps & (kChoiceCap | kEntryCap)) == 0) return no_amount(dev);
  return K_STATE_MACHINE_NEXT;
}

Status amount_determine(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  const std::vector<uint64_t> list = amount_list(dev);
  const bool other = get_bool(dev, kAllowOther);
  if (!list.empty()) {
    // Only the first three amounts are looked at: {0, 0, 0, 20} counts as all zero, while {0, 10}
    // goes to the choice prompt. All zeros or an empty list still lead to the keyed entry when
    // another amount is allowed, and are an error otherwise.
    const size_t n = std::min<size_t>(list.size(), 3);
    bool all_zero = true;
    for (size_t i = 0; i < n; ++i) all_zero = all_zero && list[i] == 0;
    if (!all_zero) {
      *next = kPercentStep;
      return K_STATE_MACHINE_NEXT;
    }
    if (!other) {
      KD_dev_rba_set_result(dev, KD_RESULT_INVALIDUSE, "All amounts cannot be 0");
      return K_STATE_MACHINE_ERROR;
    }
  } else if (!other) {
    KD_dev_rba_set_result(dev, KD_RESULT_INVALIDUSE, "No amounts specified");
    return K_STATE_MACHINE_ERROR;
  }
  *next = kOtherStep;
  return K_STATE_MACHINE_NEXT;
}

Status amount_percent(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  const Terminal t = terminal(dev);
  const bool other = get_bool(dev, kAllowOther);
  // A terminal without choices falls back to the keyed entry if another amount is allowed; if not,
  // the answer is zero, as no preset amount can be shown.
  if ((t.caps & kChoiceCap) == 0) {
    if (!other) return no_amount(dev);
    *next = kOtherStep;
    return K_STATE_MACHINE_NEXT;
  }
  AmountPrompt p;
  p.amount_type = static_cast<uint32_t>(get_uint(dev, kAmountType));
  p.amounts = amount_list(dev);
  p.allow_other = other;
  // An unknown model has no row and so gets no button for declining; a known one needs at least
  // five buttons for it.
  p.no_button = t.row != nullptr && t.row->buttons >= 5;
  p.type_amount_line = (t.model & t.profile->type_amount_models) != 0;
  if (p.type_amount_line) gen_type_amount_message(dev, &p.type_amount);
  const AmountLabels labels{message(dev, is_tip(dev) ? KD_MSG_ADD_A_TIP : KD_MSG_CASHBACK_AMOUNT),
                            message(dev, KD_MSG_NO), message(dev, KD_MSG_OTHER)};
  request(dev, select_amount_request(p, labels), kEntryMs);
  return K_STATE_MACHINE_NEXT;
}

Status amount_percent_process(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  char sel = 0;
  if (Status s = selection(dev, "Invalid resposne (%lld)", &sel); s != K_STATE_MACHINE_NEXT) {
    return s;
  }
  int index = 0;
  Failure f;
  if (!amount_choice_of(sel, &index, &f)) return fail(dev, f);
  const std::vector<uint64_t> list = amount_list(dev);
  // An index outside the list means that no preset amount was picked, and the keyed entry follows.
  // With two amounts, indexes 0 and 1 pick one, while -1 or 2 leads on to that entry.
  if (index < 0 || static_cast<size_t>(index) >= list.size()) {
    *next = kOtherStep;
    return K_STATE_MACHINE_NEXT;
  }
  // The cap at 999 comes before the conversion to cents. A cashback of 20 gives "2000" and one of
  // 1200 gives "99900"; a tip of 15 stays a percentage, "15".
  const uint64_t v = std::min<uint64_t>(list[static_cast<size_t>(index)], 999);
  if (is_tip(dev)) {
    put(dev, "percent", std::to_string(v));
  } else {
    put(dev, "amount", std::to_string(v * 100));
  }
  return K_STATE_MACHINE_DONE;
}

Status amount_other(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // Reached also on terminals that offer choices but take no entry. The answer goes into "amount"
  // even for a tip, because this step deals in sums and not in percent.
  if ((terminal(dev).caps & kEntryCap) == 0) {
    put(dev, "amount", "0");
    return K_STATE_MACHINE_DONE;
  }
  request(dev, other_amount_request(static_cast<uint32_t>(get_uint(dev, kAmountType))), kEntryMs);
  return K_STATE_MACHINE_NEXT;
}

Status amount_other_process(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  std::string body;
  if (!take_reply(dev, 21, &body)) return K_STATE_MACHINE_WAIT;
  std::string text;
  uint64_t v = 0;
  Failure f;
  // read_amount runs only after read_entry has succeeded, so the failure reported is that of the
  // first step to go wrong. A keyed 250 gives "250" for a tip and "25000" for cashback.
  if (!read_entry(body, &text, &f) || !read_amount(text, &v, &f)) return fail(dev, f);
  // A tip is keyed in cents, cashback in whole units.
  put(dev, "amount", std::to_string(is_tip(dev) ? v : v * 100));
  return K_STATE_MACHINE_DONE;
}

// ---- Select list ----

Status list_start(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  std::vector<std::string> items;
  void* p = nullptr;
  if (K_store_get_ptr(dev->state, kListItems, &p)) {
    const auto* list = static_cast<const K_str_list_t*>(p);
    for (size_t i = 0; i < K_str_list_count(list); ++i) {
      const char* item = K_str_list_get_nth(list, i);
      // A null item is kept as an empty line instead of being skipped, so the positions on the
      // terminal match those of the caller's list.
      items.emplace_back(item != nullptr ? item : "");
    }
  }
  const char* title = get_str(dev, kMessage);
  request(dev, select_list_request(title != nullptr ? title : "", items), kEntryMs);
  return K_STATE_MACHINE_NEXT;
}

Status list_end(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  std::string body;
  if (!take_reply(dev, 35, &body)) return K_STATE_MACHINE_WAIT;
  uint64_t index = 0;
  Failure f;
  if (!read_list_choice(body, &index, &f)) return fail(dev, f);
  put(dev, "idx", std::to_string(index));
  return K_STATE_MACHINE_DONE;
}

}  // namespace

// False skips the pole state, so a prompt with no pole message to show goes straight on to its
// request.
bool set_pole_pre(void* arg, K_state_machine_status_t*, uint64_t*) {
  return gen_pole_message(dev_of(arg));
}

}  // namespace kd::rba

extern "C" {

using namespace kd::rba;

KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_cardclass(void) noexcept {
  return build("Card class", 0,
               {{1, "Sending request", cardclass_start}, {2, "Processing response", cardclass_end}});
}

KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_confirm(void) noexcept {
  // State 3 holds back while writes are still queued, so the reply is not looked at before the
  // long message from state 2 has gone out.
  return build("Confirm", 0,
               {{1, "Setting pole display message", nullptr, KD_dev_rba_flow_set_pole_line,
                 set_pole_pre},
                {2, "Sending request", confirm_start},
                {3, "Processing response", confirm_end}});
}

KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_input(void) noexcept {
  return build("Input",
               0, {{1, "Sending request", input_start}, {2, "Processing response", input_end}});
}

KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_select_amount(void) noexcept {
  // States that leave `next` alone run on in table order, so each request must stand directly
  // before its response. State 3 jumps to 4 or 6, and states 4 and 5 can jump to 6; the two named
  // constants must match these positions.
  return build("Select amount", 0,
               {{1, "Determining amount", amount_start},
                {2, "Setting pole display message", nullptr, KD_dev_rba_flow_set_pole_line,
                 set_pole_pre},
                {3, "Requesting amount", amount_determine},
                {kPercentStep, "Sending percent request", amount_percent},
                {5, "Processing percent response", amount_percent_process},
                {kOtherStep, "Sending other amount request", amount_other},
                {7, "Processing other amount response", amount_other_process}});
}

KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_select_list(void) noexcept {
  return build("Select List", 0,
               {{1, "Sending request", list_start}, {2, "Processing response", list_end}});
}

}  // extern "C"
