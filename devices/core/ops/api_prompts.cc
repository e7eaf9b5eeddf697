// The prompt operations: signature, entry, card class, amount choice, list choice,
// confirmation and the display.

#include <strings.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/dev/framework.h"
#include "core/ops/args.h"
#include "kdevices/kd_load.h"

namespace kd {
namespace {

// Turns the prompt and display calls of the C interface into driver calls. The exported functions
// pack their arguments into Args and submit them with a constant OpDef, whose lambdas read them
// back by key to render a text or to call the driver slot. Some operations do work in between:
// amount choices are parsed from the loaded configuration, message ids are resolved to text, and
// empty lists or messages are refused. Lists made here are owned here or by Args, and the driver
// only borrows them.
std::string card_classes(uint64_t classes) {
  std::string out;
// Each entry of KD_CARDCLASS_LIST expands to one test of its bits, so a class added to that list
// appears here with no further edit. A mask with two classes gives both names joined by '|', and
// one that matches no entry gives NONE.
#define KD_X_CLASS_NAME(name, value, msg)    \
  if (classes & (value)) {                   \
    if (!out.empty()) out += '|';            \
    out += #name;                            \
  }
  KD_CARDCLASS_LIST(KD_X_CLASS_NAME)
#undef KD_X_CLASS_NAME
  return out.empty() ? std::string("NONE") : out;
}

// The choices of the amount prompt, from the EMV record's tip or cashback options.
struct AmountChoices {
  bool any_entry = false;  // the field had at least one entry
  // Set by an "o" or "other" entry, which adds nothing to amounts.
  bool allow_other = false;
  std::vector<uint64_t> amounts;
};

// Only the first six entries of the option text count.
constexpr int kAmountEntries = 6;

// Splits the option text at '|' and sorts the entries into amounts and the "other" mark. For
// example, "100||other|5x|200" gives the amounts 100 and 200 with allow_other set: the empty entry
// is skipped and "5x" is dropped as unreadable. A null text leaves everything at its default.
AmountChoices amount_choices(const KD_dev_t* dev, uint64_t type) {
  AmountChoices c;
  // Any type other than the tip type reads the cashback options.
  const KD_load_config_t field =
      type == KD_AMOUNT_TYPE_TIP ? KD_LOAD_CONFIG_TIP_OPTIONS : KD_LOAD_CONFIG_CASHBACK_OPTIONS;
  const char* text = KD_load_get_configfield(dev->load, field);
  if (text == nullptr) return c;
  std::string_view rest(text);
  // Skipped and dropped entries use up a turn too, so in "1||2|3|4|5|6" the 6 is the seventh entry
  // and is never read.
  for (int n = 0; n < kAmountEntries && !rest.empty(); ++n) {
    const size_t bar = rest.find('|');
    // With no bar left, find returns npos and substr takes the whole rest; the next line then
    // empties rest, which ends the loop. The copy into a string gives strtod the terminator it
    // needs.
    std::string entry(rest.substr(0, bar));
    rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
    if (entry.empty()) continue;
    // Set before the entry is parsed, so text made up only of unreadable entries still counts as
    // configured.
    c.any_entry = true;
    if (strcasecmp(entry.c_str(), "o") == 0 || strcasecmp(entry.c_str(), "other") == 0) {
      c.allow_other = true;
      continue;
    }
    char* end = nullptr;
    const double v = std::strtod(entry.c_str(), &end);
    // The whole entry must be a number, so "5x" fails because end stops at the x. The finite and
    // range tests must come before the cast below, since converting a negative or too large double
    // to uint64_t is undefined. The cast drops any fraction: "2.9" becomes 2.
    if (end != entry.c_str() + entry.size() || !std::isfinite(v) || v < 0 || v > 1e15) continue;
    c.amounts.push_back(static_cast<uint64_t>(v));
  }
  return c;
}

// Shows the amounts alone, so 100 and 200 with allow_other set still give "100|200".
std::string join_amounts(const AmountChoices& c) {
  std::string out;
  for (uint64_t a : c.amounts) {
    if (!out.empty()) out += '|';
    out += std::to_string(a);
  }
  return out;
}

std::string join_items(const K_str_list_t* items) {
  std::string out;
  for (size_t i = 0; i < K_str_list_count(items); ++i) {
    // The separator depends on the index and not on the text so far, so empty items keep their
    // place: "A", "" and "B" give "A||B".
    if (i > 0) out += '|';
    out += K_str_list_get_nth(items, i);
  }
  return out;
}

// One item with text is enough. Empty items beside it are not removed and still reach the driver.
bool any_item(const K_str_list_t* items) {
  for (size_t i = 0; i < K_str_list_count(items); ++i) {
    const char* s = K_str_list_get_nth(items, i);
    if (s != nullptr && s[0] != '\0') return true;
  }
  return false;
}

std::string confirm_params(const char* message, const char* long_message, const K_store_t* a) {
  return format("Message: %s, Long Message: %s -- trantype: %s, amount: %llu", or_empty(message),
                or_empty(long_message), trantype_name(arg_uint(a, KD_ARG_TRANTYPE)),
                ull(arg_uint(a, KD_ARG_AMOUNT)));
}

KD_result_t confirm_call(KD_dev_t* d, const char* message, const char* long_message,
                         const K_store_t* a) {
  // Either text alone will do; only when both are null or empty is the prompt refused, before the
  // driver is called.
  if (or_empty(message)[0] == '\0' && or_empty(long_message)[0] == '\0') {
    return KD_RESULT_INVALIDUSE;
  }
  return d->slots.confirm(d, or_empty(message), or_empty(long_message),
                          arg_uint(a, KD_ARG_TRANTYPE), arg_uint(a, KD_ARG_AMOUNT));
}

// A null lookup result becomes an empty string. In kConfirmMsg, where the long message is always
// empty, that leads confirm_call to return KD_RESULT_INVALIDUSE.
const char* message_text(KD_dev_t* dev, uint64_t id) {
  return or_empty(KD_msg_to_string_dev(dev, static_cast<KD_msg_t>(id)));
}

const OpDef kSignature{
    "signature", [](const KD_driver_slots_t& s) { return s.signature != nullptr; }, nullptr,
    [](KD_dev_t* d, K_store_t*) -> KD_result_t { return d->slots.signature(d); }};

const OpDef kInput{
    "input", [](const KD_driver_slots_t& s) { return s.input != nullptr; },
    [](KD_dev_t*, const K_store_t* a) {
      return format("type: %s", KD_inputtype_to_str(arg_uint(a, KD_ARG_INPUT_TYPE)));
    },
    [](KD_dev_t* d, K_store_t* a) -> KD_result_t {
      return d->slots.input(d, arg_uint(a, KD_ARG_INPUT_TYPE));
    }};

const OpDef kCardclass{
    "card class", [](const KD_driver_slots_t& s) { return s.cardclass != nullptr; },
    [](KD_dev_t*, const K_store_t* a) {
      return format("classes: %s", card_classes(arg_uint(a, KD_ARG_CARDCLASS)).c_str());
    },
    [](KD_dev_t* d, K_store_t* a) -> KD_result_t {
      const uint64_t classes = arg_uint(a, KD_ARG_CARDCLASS);
      // An empty mask would leave nothing to choose from, so it is refused before the slot is
      // called.
      if (classes == 0) {
        set_error(d, "card class selection list cannot be empty");
        return KD_RESULT_INVALIDUSE;
      }
      return d->slots.cardclass(d, classes);
    }};

const OpDef kSelectAmount{
    "select amount", [](const KD_driver_slots_t& s) { return s.select_amount != nullptr; },
    [](KD_dev_t* d, const K_store_t* a) {
      return join_amounts(amount_choices(d, arg_uint(a, KD_ARG_AMOUNT_TYPE)));
    },
    [](KD_dev_t* d, K_store_t* a) -> KD_result_t {
      const uint64_t type = arg_uint(a, KD_ARG_AMOUNT_TYPE);
      AmountChoices c = amount_choices(d, type);
      // Separates missing options from unusable ones. With no entry at all the result says the
      // device is not loaded; with the text "other" the driver is still called, with an empty list
      // and allow_other true.
      if (!c.any_entry) return KD_RESULT_DEVICENOTLOADED;
      K_u64_list_t* list = K_u64_list_create(0);
      if (list == nullptr) return KD_RESULT_GENERICFAIL;
      for (uint64_t v : c.amounts) K_u64_list_append(list, v);
      KD_result_t r = d->slots.select_amount(d, type, arg_uint(a, KD_ARG_TRANTYPE),
                                             arg_uint(a, KD_ARG_AMOUNT), list, c.allow_other);
      // The list lives only for the slot call and is freed whatever the result, so a driver that
      // needs the amounts afterwards must copy them.
      K_u64_list_destroy(list);
      return r;
    }};

const OpDef kSelectList{
    "select list", [](const KD_driver_slots_t& s) { return s.select_list != nullptr; },
    [](KD_dev_t*, const K_store_t* a) {
      const auto* items = static_cast<const K_str_list_t*>(arg_ptr(a, KD_ARG_LIST_ITEMS));
      return format("title: %s, items: %s", or_empty(arg_str(a, KD_ARG_MESSAGE)),
                    join_items(items).c_str());
    },
    [](KD_dev_t* d, K_store_t* a) -> KD_result_t {
      // The list belongs to the arguments, which hold its destroy function, so this lambda must
      // not free it.
      const auto* items = static_cast<const K_str_list_t*>(arg_ptr(a, KD_ARG_LIST_ITEMS));
      if (!any_item(items)) return KD_RESULT_INVALIDUSE;
      return d->slots.select_list(d, or_empty(arg_str(a, KD_ARG_MESSAGE)), items);
    }};

const OpDef kConfirm{
    "confirm", [](const KD_driver_slots_t& s) { return s.confirm != nullptr; },
    [](KD_dev_t*, const K_store_t* a) {
      return confirm_params(arg_str(a, KD_ARG_MESSAGE), arg_str(a, KD_ARG_LONG_MESSAGE), a);
    },
    [](KD_dev_t* d, K_store_t* a) -> KD_result_t {
      return confirm_call(d, arg_str(a, KD_ARG_MESSAGE), arg_str(a, KD_ARG_LONG_MESSAGE), a);
    }};

// The message id travels under the message key as a number.
const OpDef kConfirmMsg{
    "confirm", [](const KD_driver_slots_t& s) { return s.confirm != nullptr; },
    [](KD_dev_t* d, const K_store_t* a) {
      return confirm_params(message_text(d, arg_uint(a, KD_ARG_MESSAGE)), "", a);
    },
    [](KD_dev_t* d, K_store_t* a) -> KD_result_t {
      return confirm_call(d, message_text(d, arg_uint(a, KD_ARG_MESSAGE)), "", a);
    }};

// Uses the same slot and name as kDisplayString, but finds the text from an id, so the driver sees
// only strings. An empty text is passed on and not refused as in confirm.
const OpDef kDisplayMessage{
    "display string", [](const KD_driver_slots_t& s) { return s.display_string != nullptr; },
    [](KD_dev_t* d, const K_store_t* a) {
      return format("Message: %s", message_text(d, arg_uint(a, KD_ARG_MESSAGE)));
    },
    [](KD_dev_t* d, K_store_t* a) -> KD_result_t {
      return d->slots.display_string(d, message_text(d, arg_uint(a, KD_ARG_MESSAGE)));
    }};

const OpDef kDisplayString{
    "display string", [](const KD_driver_slots_t& s) { return s.display_string != nullptr; },
    [](KD_dev_t*, const K_store_t* a) {
      return format("Message: %s", or_empty(arg_str(a, KD_ARG_MESSAGE)));
    },
    [](KD_dev_t* d, K_store_t* a) -> KD_result_t {
      return d->slots.display_string(d, or_empty(arg_str(a, KD_ARG_MESSAGE)));
    }};

const OpDef kDisplayApproval{
    "display approval", [](const KD_driver_slots_t& s) { return s.display_approval != nullptr; },
    [](KD_dev_t*, const K_store_t* a) {
      return format("Cardtype: %s", KD_cardtype_to_str(arg_uint(a, KD_ARG_CARDTYPE)));
    },
    [](KD_dev_t* d, K_store_t* a) -> KD_result_t {
      return d->slots.display_approval(d, arg_uint(a, KD_ARG_CARDTYPE));
    }};

// Gives K_str_list_destroy the void pointer signature that Args takes for an owned value.
void destroy_str_list(void* p) { K_str_list_destroy(static_cast<K_str_list_t*>(p)); }

}  // namespace
}  // namespace kd

using kd::Args;

extern "C" {

KD_EXPORT KD_result_t KD_dev_signature(KD_dev_t* dev, KD_op_cb_t cb, void* arg) noexcept {
  Args a(cb, arg);
  return kd::submit(dev, cb, a, kd::kSignature);
}

KD_EXPORT KD_result_t KD_dev_input(KD_dev_t* dev, KD_inputtype_t type, KD_op_cb_t cb,
                                   void* arg) noexcept {
  Args a(cb, arg);
  a.uint(KD_ARG_INPUT_TYPE, type);
  return kd::submit(dev, cb, a, kd::kInput);
}

KD_EXPORT KD_result_t KD_dev_cardclass(KD_dev_t* dev, KD_cardclass_t classes, KD_op_cb_t cb,
                                       void* arg) noexcept {
  Args a(cb, arg);
  a.uint(KD_ARG_CARDCLASS, classes);
  return kd::submit(dev, cb, a, kd::kCardclass);
}

KD_EXPORT KD_result_t KD_dev_select_amount(KD_dev_t* dev, KD_amount_type_t type,
                                           KD_trantype_t trantype, uint64_t amount, KD_op_cb_t cb,
                                           void* arg) noexcept {
  Args a(cb, arg);
  a.uint(KD_ARG_AMOUNT_TYPE, type).uint(KD_ARG_TRANTYPE, trantype).uint(KD_ARG_AMOUNT, amount);
  return kd::submit(dev, cb, a, kd::kSelectAmount);
}

KD_EXPORT KD_result_t KD_dev_select_from_list(KD_dev_t* dev, const char* title,
                                              const K_str_list_t* items, KD_op_cb_t cb,
                                              void* arg) noexcept {
  // Checked here, ahead of submit, because the default title below already needs the device.
  if (dev == nullptr || cb == nullptr) return KD_RESULT_INVALIDUSE;
  K_str_list_t* copy = K_str_list_create(0);
  if (copy == nullptr) return KD_RESULT_INVALIDUSE;
  // The operation works on a list of its own, so the caller keeps ownership of items and Args can
  // destroy the copy.
  for (size_t i = 0; i < K_str_list_count(items); ++i) {
    K_str_list_append(copy, K_str_list_get_nth(items, i));
  }
  Args a(cb, arg);
  // Only a null title gets the standard text; an empty one stays empty.
  a.str(KD_ARG_MESSAGE, title != nullptr ? title : kd::message_text(dev, KD_MSG_SELECT_ITEM))
      .owned(KD_ARG_LIST_ITEMS, copy, kd::destroy_str_list);
  return kd::submit(dev, cb, a, kd::kSelectList);
}

KD_EXPORT KD_result_t KD_dev_confirm(KD_dev_t* dev, const char* message, const char* long_message,
                                     KD_trantype_t trantype, uint64_t amount, KD_op_cb_t cb,
                                     void* arg) noexcept {
  Args a(cb, arg);
  a.str(KD_ARG_MESSAGE, message)
      .str(KD_ARG_LONG_MESSAGE, long_message)
      .uint(KD_ARG_TRANTYPE, trantype)
      .uint(KD_ARG_AMOUNT, amount);
  return kd::submit(dev, cb, a, kd::kConfirm);
}

KD_EXPORT KD_result_t KD_dev_confirm_msg(KD_dev_t* dev, uint32_t msg, KD_trantype_t trantype,
                                         uint64_t amount, KD_op_cb_t cb, void* arg) noexcept {
  Args a(cb, arg);
  // The id is stored as a number, so it must go with kConfirmMsg; kConfirm reads the same key as a
  // string.
  a.uint(KD_ARG_MESSAGE, msg).uint(KD_ARG_TRANTYPE, trantype).uint(KD_ARG_AMOUNT, amount);
  return kd::submit(dev, cb, a, kd::kConfirmMsg);
}

KD_EXPORT KD_result_t KD_dev_display_message(KD_dev_t* dev, uint32_t msg, KD_op_cb_t cb,
                                             void* arg) noexcept {
  Args a(cb, arg);
  a.uint(KD_ARG_MESSAGE, msg);
  return kd::submit(dev, cb, a, kd::kDisplayMessage);
}

KD_EXPORT KD_result_t KD_dev_display_string(KD_dev_t* dev, const char* text, KD_op_cb_t cb,
                                            void* arg) noexcept {
  Args a(cb, arg);
  a.str(KD_ARG_MESSAGE, text != nullptr ? text : "");
  return kd::submit(dev, cb, a, kd::kDisplayString);
}

KD_EXPORT KD_result_t KD_dev_display_approval(KD_dev_t* dev, KD_cardtype_t cardtype,
                                              KD_op_cb_t cb, void* arg) noexcept {
  Args a(cb, arg);
  a.uint(KD_ARG_CARDTYPE, cardtype);
  return kd::submit(dev, cb, a, kd::kDisplayApproval);
}

}  // extern "C"
