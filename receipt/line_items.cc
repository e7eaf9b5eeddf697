// The line items of an order ("line_items", a JSON array), walked in receipt order.

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "kbase/handles.hpp"
#include "kbase/json.h"
#include "krcpt/data.h"
#include "money.h"
#include "reader.h"
#include "text.h"

namespace {

using rcpt::ieq;

using JsonPtr = k::JsonPtr;

using OwnedText = k::TextPtr;

// A member as text (strings as they are, numbers as written); empty when absent or not a scalar.
std::string member_text(const K_json_node_t* obj, const char* key) {
  // The text is held by t only until the return, so the caller gets a std::string copy and never a
  // pointer into it.
  OwnedText t(K_json_node_as_text(K_json_object_value(obj, key), nullptr));
  return t ? std::string(t.get()) : std::string();
}

// Decides the pass an entry is walked in. The prefix covers discount_fixed and discount_percent;
// cashdiscount does not start with it and so is walked with the items.
bool is_discount(const K_json_node_t* obj) {
  return rcpt::istarts_with(member_text(obj, "type"), "discount");
}

// The same type word means different things by depth: discount_fixed at the top level is an order
// discount, but under an item's modifiers it is an item discount. Unknown or absent types fall
// through to a plain item.
K_rcpt_line_item_type_t classify(const std::string& type, bool modifier) {
  if (ieq(type, "addon")) return K_RCPT_LINE_ADDON;
  if (ieq(type, "item")) return modifier ? K_RCPT_LINE_ADDON : K_RCPT_LINE_ITEM;
  if (ieq(type, "discount_fixed")) {
    return modifier ? K_RCPT_LINE_ITEM_DISCOUNT_FIXED : K_RCPT_LINE_ORDER_DISCOUNT_FIXED;
  }
  if (ieq(type, "discount_percent")) {
    return modifier ? K_RCPT_LINE_ITEM_DISCOUNT_PERCENT : K_RCPT_LINE_ORDER_DISCOUNT_PERCENT;
  }
  if (ieq(type, "cashdiscount"))
    return modifier ? K_RCPT_LINE_ITEM : K_RCPT_LINE_ORDER_DISCOUNT_CASH;
  return K_RCPT_LINE_ITEM;
}

struct Walk {
  K_rcpt_gen_t* ctx;
  const K_rcpt_copy_attrs_t& copy;
  K_rcpt_line_item_cb add;
  void* user;

  // The parser bounds nesting, so the recursion through modifiers is bounded too.
  void item(const K_json_node_t* obj, bool modifier) const {
    std::string name = member_text(obj, "name");
    // A nameless entry is dropped together with its notes and its modifiers, since nothing after
    // this point runs.
    if (name.empty()) return;
    std::string qty = member_text(obj, "qty");
    std::string price = member_text(obj, "price");
    std::string notes = member_text(obj, "notes");
    K_rcpt_line_item_type_t type = classify(member_text(obj, "type"), modifier);
    std::optional<std::string> price_text;
    if (!price.empty()) {
      // A percentage must not be formatted as money, so "10" stays "10" for these types. The cash
      // discount is treated as a percentage too.
      bool percent = type == K_RCPT_LINE_ITEM_DISCOUNT_PERCENT ||
                     type == K_RCPT_LINE_ORDER_DISCOUNT_PERCENT ||
                     type == K_RCPT_LINE_ORDER_DISCOUNT_CASH;
      price_text =
          percent ? std::optional<std::string>(price) : rcpt::show_money(price.c_str(), copy);
    }
    // The pointers belong to local strings and die when item returns, so the callback must copy
    // what it wants to keep. Null stands for an absent quantity, or for a price that is absent or
    // that show_money gave no text for.
    add(ctx, name.c_str(), qty.empty() ? nullptr : qty.c_str(),
        price_text ? price_text->c_str() : nullptr, type, user);
    if (!notes.empty()) add(ctx, notes.c_str(), nullptr, nullptr, K_RCPT_LINE_NOTE, user);
    const K_json_node_t* mods = K_json_object_value(obj, "modifiers");
    if (K_json_node_type(mods) != K_JSON_ARRAY) return;
    // Modifiers follow their parent at once, so the callback sees the parent, its note, then each
    // modifier with its own note.
    for (size_t i = 0, n = K_json_node_size(mods); i < n; ++i) {
      const K_json_node_t* m = K_json_node_child(mods, i, nullptr);
      if (K_json_node_type(m) == K_JSON_OBJECT) item(m, true);
    }
  }
};

}  // namespace

extern "C" {

K_RCPT_EXPORT void K_rcpt_generate_line_items(const char* json_text, K_rcpt_gen_t* ctx,
                                              const K_rcpt_copy_attrs_t* copy,
                                              K_rcpt_line_item_cb add, void* user) noexcept {
  if (!json_text || !add) return;
  rcpt::guarded_void([&] {
    JsonPtr root(K_json_parse(json_text, std::char_traits<char>::length(json_text), nullptr, 0,
                              nullptr, nullptr));
    if (K_json_node_type(root.get()) != K_JSON_ARRAY) return;
    Walk walk{ctx, rcpt::copy_or_default(copy), add, user};
    size_t n = K_json_node_size(root.get());
    // Two passes over the array put discounts last while keeping the order inside each group:
    // [discount_fixed, item, addon] is reported as item, addon, discount_fixed.
    for (int pass = 0; pass < 2; ++pass) {
      for (size_t i = 0; i < n; ++i) {
        const K_json_node_t* obj = K_json_node_child(root.get(), i, nullptr);
        if (K_json_node_type(obj) != K_JSON_OBJECT) continue;
        if (is_discount(obj) == (pass == 1)) walk.item(obj, false);
      }
    }
  });
}

K_RCPT_EXPORT const char* K_rcpt_line_item_type_to_str(K_rcpt_line_item_type_t type) noexcept {
  // Indexed by the enum value, so the names must keep the enum's order, with the note last.
  static const char* const kNames[] = {"item",
                                       "addon",
                                       "item_discount_percent",
                                       "item_discount_fixed",
                                       "order_discount_percent",
                                       "order_discount_fixed",
                                       "order_discount_cash",
                                       "note"};
  if (type < 0 || type > K_RCPT_LINE_NOTE) return "unknown";
  return kNames[type];
}

}  // extern "C"
