/*
 * Builds the ordered list of named values that the JSON and XML receipts are written from, for
 * either the customer or the merchant copy. copy_entries makes a short-lived EntryCopy whose
 * build() calls one method per block; each reads the transaction data, or asks the helpers for
 * facts and amounts, and passes the results through the add functions. Those drop missing and
 * empty values, so a block may come out with no entries but still keeps its place in the list.
 * Line items arrive differently, through a callback that fills the block while the JSON is read.
 */
#include "entries.h"

#include <optional>

#include "custom_fields.h"
#include "facts.h"
#include "krcpt/data.h"
#include "money.h"
#include "msg.h"
#include "reader.h"

namespace rcpt {
namespace {

// Holds references into the K_rcpt_gen_t it is given, so it must not outlive it; copy_entries uses
// it only as a temporary within one expression.
class EntryCopy {
 public:
  EntryCopy(const K_rcpt_gen_t& ctx, bool customer)
      : ctx_(ctx), d_(ctx.data), c_(ctx.copy), lang_(ctx.copy.lang), customer_(customer) {}

  std::vector<EntryBlock> build() {
    std::vector<EntryBlock> blocks;
    blocks.push_back(merch_info());
    blocks.push_back(reference());
    blocks.push_back(items());
    blocks.push_back(order_money());
    blocks.push_back(money());
    blocks.push_back(disposition());
    // The signature block is the one block that a customer copy lacks altogether, so code that
    // reads the list should go by block name, not by position.
    if (!customer_) blocks.push_back(signature());
    blocks.push_back(emv());
    blocks.push_back(notice());
    blocks.push_back(notes());
    return blocks;
  }

 private:
  const char* m(int id) const { return msg(lang_, id); }

  static void add(EntryBlock& b, const char* name, const char* value) {
    // Null and "" are both dropped here, which lets callers pass lookup results without checking
    // them. Entry stores strings, so the text is copied and a temporary's c_str() is fine as an
    // argument.
    if (value && *value) b.entries.push_back(Entry{name, value, {}, false});
  }
  static void add(EntryBlock& b, const char* name, const std::optional<std::string>& value) {
    // An optional that holds an empty string is dropped too, because the call ends in the pointer
    // version above.
    if (value) add(b, name, value->c_str());
  }
  void add_money(EntryBlock& b, const char* name, const char* key) {
    const char* v = get(d_, key);
    // An amount that is not above zero gets no entry at all, instead of an entry showing zero.
    if (above_zero(v)) add(b, name, show_money(v, c_));
  }
  // A key with a fallback message: the message when the key is missing, its value (even an
  // empty one) when it exists.
  void add_fallback(EntryBlock& b, const char* key, int id) {
    const char* v = get_raw(d_, key);
    const char* text = v ? v : m(id);
    // Pushed directly because add would throw away an existing but empty value, which has to stay
    // in the list here.
    if (text) b.entries.push_back(Entry{key, text, {}, false});
  }

  EntryBlock merch_info() {
    EntryBlock b{"merch_info"};
    add_fallback(b, "merch_name", kMsgUnknownMerchantName);
    add_fallback(b, "merch_addr1", kMsgUnknownAddress);
    add(b, "merch_addr2", get(d_, "merch_addr2"));
    add(b, "merch_addr3", get(d_, "merch_addr3"));
    add_fallback(b, "merch_phone", kMsgUnknownPhoneNumber);
    add(b, "merch_email", get(d_, "merch_email"));
    add(b, "merch_url", get(d_, "merch_url"));
    return b;
  }

  EntryBlock reference() {
    EntryBlock b{"reference"};
    add(b, "action", tran_type(action_of(d_), lang_));
    const char* lane = get(d_, "laneid");
    // The lane is passed on as text and does not go through lane_number: "abc" stays "abc" here,
    // while lane_number would read it as 1.
    add(b, "laneid", lane ? lane : "1");
    add(b, "cardtype", get(d_, "cardtype"));
    add(b, "rcpt_entry_mode", get(d_, "rcpt_entry_mode"));
    add(b, "rcpt_acct_type", acct_type(d_, lang_));
    add(b, "account", get(d_, "account"));
    // A name of "/" alone is a separator with nothing on either side, so it is left out. The null
    // test must come first, since string_view cannot be built from null.
    if (const char* name = get(d_, "cardholdername"); name && std::string_view(name) != "/") {
      add(b, "cardholdername", name);
    }
    add(b, "time", time_text(d_, c_).c_str());
    // The entry is called "ordernum" even when its value comes from "ptrannum".
    add(b, "ordernum", has(d_, "ordernum") ? get(d_, "ordernum") : get(d_, "ptrannum"));
    add(b, "custref", get(d_, "custref"));
    add(b, "ttid", get(d_, "ttid"));
    add(b, "rcpt_issuer_resp_code", get(d_, "rcpt_issuer_resp_code"));
    add(b, "rcpt_resp_code", get(d_, "rcpt_resp_code"));
    add(b, "auth", get(d_, "auth"));
    add(b, "batch", get(d_, "batch"));
    add(b, "stan", get(d_, "stan"));
    if (const char* custom = get(d_, "rcpt_custom")) {
      Entry e{"rcpt_custom", "", {}, true};
      for (CustomField& f : parse_custom(custom)) {
        // Children skip add, so a custom field with a key and no value is kept: "gift,size:L"
        // gives gift with "" and size with "L".
        e.children.push_back(Entry{std::move(f.first), std::move(f.second), {}, false});
      }
      // Text such as " , ," parses to no fields, and then no empty "rcpt_custom" object is added.
      if (!e.children.empty()) b.entries.push_back(std::move(e));
    }
    return b;
  }

  // Callback for K_rcpt_generate_line_items; `user` is the EntryBlock that items() passes in. That
  // block is a local of items(), so the pointer must not be kept after the call. A null name, qty
  // or price leaves out that child, while "type" is added for each item and its text must not be
  // null, as it goes straight into a std::string.
  static void item(K_rcpt_gen_t*, const char* name, const char* qty, const char* price,
                   K_rcpt_line_item_type_t type, void* user) {
    EntryBlock& b = *static_cast<EntryBlock*>(user);
    Entry e{"item", "", {}, true};
    if (name) e.children.push_back(Entry{"name", name, {}, false});
    if (qty) e.children.push_back(Entry{"qty", qty, {}, false});
    if (price) e.children.push_back(Entry{"price", price, {}, false});
    e.children.push_back(Entry{"type", K_rcpt_line_item_type_to_str(type), {}, false});
    b.entries.push_back(std::move(e));
  }

  EntryBlock items() {
    EntryBlock b{"items", true};
    if (const char* json = get(d_, "line_items")) {
      // The generator takes a non-const context but ctx_ is const, so it gets a copy. The
      // formatting attributes still come from the original through c_.
      K_rcpt_gen_t ctx = ctx_;
      K_rcpt_generate_line_items(json, &ctx, &c_, &EntryCopy::item, &b);
    }
    return b;
  }

  // The order's own amounts are read from "order_" keys but listed without that prefix. Names such
  // as "tip" and "tax" therefore occur in the money block as well, and only the block name tells
  // them apart.
  EntryBlock order_money() {
    EntryBlock b{"order_money"};
    add(b, "subtotal", order_subtotal(d_, c_));
    add_money(b, "discount", "order_discount");
    add_money(b, "tip", "order_tip");
    add_money(b, "tax", "order_tax");
    add_money(b, "total", "order_total");
    return b;
  }

  EntryBlock money() {
    EntryBlock b{"money"};
    add(b, "subtotal", subtotal(d_, c_));
    add_money(b, "discountamount", "discountamount");
    // The presence of "examount" decides, not its amount: if it is there but not above zero, no
    // tip is shown and "h_tip" is not consulted.
    add_money(b, "tip", has(d_, "examount") ? "examount" : "h_tip");
    add_money(b, "surchargeamount", "surchargeamount");
    add_money(b, "fee", "fee");
    add_money(b, "convenience_fee", "convenience_fee");
    add_money(b, "supplemental_fee", "supplemental_fee");
    add_money(b, "tax", "tax");
    add_money(b, "cashbackamount", "cashbackamount");
    add(b, "totalamount", total_amount(d_, c_));
    add(b, "authamount", auth_amount(d_, c_));
    add(b, "amountdue", amount_due(d_, c_));
    if (customer_) add_money(b, "balance", "balance");
    return b;
  }

  // The four status helpers return null when they have nothing to say, and add turns that into a
  // missing entry.
  EntryBlock disposition() {
    EntryBlock b{"disposition"};
    add(b, "card_status", card_status(d_, lang_));
    add(b, "pin_status", pin_status(d_, lang_));
    add(b, "auth_result", result(d_, lang_));
    add(b, "auth_mode", auth_mode(d_, lang_));
    add(b, "printdata", get(d_, "printdata"));
    return b;
  }

  EntryBlock signature() {
    EntryBlock b{"signature"};
    // A required signature line wins over the note about a captured one, so the two never appear
    // together; with neither, the block stays empty. Width 10 gives "X" and nine underscores.
    if (need_signature(d_)) {
      add(b, "line", signature_line(10).c_str());
      add(b, "agreement", m(kMsgAgreement));
      add(b, "cardholdername", get(d_, "cardholdername"));
    } else if (signature_electronic(d_)) {
      add(b, "sigcaptured", m(kMsgSigCaptured));
    }
    return b;
  }

  EntryBlock emv() {
    EntryBlock b{"emv"};
    add(b, "name", get(d_, "rcpt_emv_name"));
    add(b, "aid", get(d_, "rcpt_emv_aid"));
    add(b, "tvr", get(d_, "rcpt_emv_tvr"));
    add(b, "tsi", get(d_, "rcpt_emv_tsi"));
    add(b, "iad", get(d_, "rcpt_emv_iad"));
    add(b, "actype", get(d_, "rcpt_emv_actype"));
    add(b, "ac", get(d_, "rcpt_emv_ac"));
    add(b, "odd", get(d_, "rcpt_emv_card_decline"));
    return b;
  }

  EntryBlock notice() {
    EntryBlock b{"notice"};
    add(b, "message", m(kMsgNotice));
    if (duplicate(d_)) add(b, "duplicate", m(kMsgDuplicate));
    add(b, "copy", m(customer_ ? kMsgCustomerCopy : kMsgMerchantCopy));
    return b;
  }

  EntryBlock notes() {
    EntryBlock b{"notes"};
    add(b, "order_notes", get(d_, "order_notes"));
    add(b, "user_notes", get(d_, "rcpt_user_notes"));
    return b;
  }

  const K_rcpt_gen_t& ctx_;
  const K_hash_dict_t* d_;
  const K_rcpt_copy_attrs_t& c_;
  K_rcpt_lang_t lang_;
  bool customer_;
};

}  // namespace

std::vector<EntryBlock> copy_entries(const K_rcpt_gen_t& ctx, bool customer) {
  return EntryCopy(ctx, customer).build();
}

}  // namespace rcpt
