// The processor's 70-column e-commerce layout: an item table, the customer's addresses and the
// refund policy.

#include <cstdlib>
#include <memory>
#include <string>

#include "custom_fields.h"
#include "facts.h"
#include "frame.h"
#include "kbase/handles.hpp"
#include "kbase/json.h"
#include "krcpt/data.h"
#include "msg.h"
#include "plain_lines.h"
#include "reader.h"
#include "text.h"

namespace rcpt {
namespace {

// Each table row adds up to this width. For an item it is 2 + 8 + 1 + 27 + 1 + 5 + 1 + 14 + 1 + 8
// + 2 = 70, so changing one column means changing the header and the other rows too.
constexpr size_t kWidth = 70;
constexpr const char* kHeader =
    "| Item     Description                 Qty   Amount         Subtotal |";
constexpr const char* kBillShip = "Bill To:                           Ship To:";
constexpr const char* kShipOnly = "                                   Ship To:";

using JsonPtr = k::JsonPtr;

// An absent member becomes an empty string, so a table cell is padded with blanks and the caller
// needs no null check.
std::string member(const K_json_node_t* obj, const char* key) {
  k::TextPtr t(K_json_node_as_text(K_json_object_value(obj, key), nullptr));
  return t ? std::string(t.get()) : std::string();
}

// The currency code of the copy's currency.
const char* currency_code(uint32_t currency) {
  // The cases are ISO 4217 numeric codes. Any other value, zero included, prints as USD.
  switch (currency) {
    case 124:
      return "CAD";
    case 826:
      return "GBP";
    case 978:
      return "EUR";
    default:
      return "USD";
  }
}

// Texts are fitted to their column, cut when longer. Numbers are padded but never cut: a row
// that sticks out is better than an amount that lost digits.
std::string text_col(std::string_view s, size_t width) {
  return pad_right(cut_chars(s, width), width);
}

// A table row on the right: 44 blanks, a label in 14 columns and a value in 8.
std::string right_row(std::string_view label, std::string_view value) {
  // The columns make 1 + 44 + 14 + 1 + 8 + 2 = 70, which puts the value under the Subtotal
  // heading. A value longer than 8 pushes the closing bar to the right.
  return "|" + std::string(44, ' ') + text_col(label, 14) + " " + pad_right(value, 8) + " |";
}

// Writes one copy of the receipt, customer's or merchant's. Each step fills its own PlainBlock and
// stores it under a key made from the copy and the block name. The context, the JSON and the
// custom fields are borrowed, so they must outlive the object.
class EcommCopy {
 public:
  EcommCopy(K_rcpt_gen_t& ctx, bool customer, const K_json_node_t* rcpt_data,
            const std::vector<CustomField>& custom)
      : ctx_(ctx),
        d_(ctx.data),
        lang_(ctx.copy.lang),
        customer_(customer),
        json_(rcpt_data),
        custom_(custom) {}

  void build() {
    merch_info();
    reference();
    line_items();
    customer_info();
    refund_policy();
  }

 private:
  const char* m(int id) const { return msg(lang_, id); }
  std::string colon(int id) const { return msg_colon(lang_, id); }
  // Treats an empty custom field like an absent one. The pointer leads into the borrowed vector.
  const char* custom(const char* key) const {
    const std::string* v = find_custom(custom_, key);
    return v && !v->empty() ? v->c_str() : nullptr;
  }
  void store(const char* block, PlainBlock& b) {
    store_plain_block(&ctx_, block_key(customer_, block).c_str(), b.lines());
  }

  void merch_info() {
    PlainBlock b(ctx_);
    b.center(m(kMsgOnlineReceipt));
    b.blank();
    const char* name = get(d_, "merch_name");
    const char* addr = get(d_, "merch_addr1");
    const char* url = get(d_, "merch_url");
    b.center(name ? name : m(kMsgUnknownMerchantName));
    b.center(addr ? addr : m(kMsgUnknownAddress));
    b.center(get(d_, "merch_addr2"));
    b.center(get(d_, "merch_addr3"));
    b.blank();
    b.center(url ? url : m(kMsgUnknownUrl));
    store("merch_info", b);
  }

  void reference() {
    PlainBlock b(ctx_);
    if (const char* action = action_of(d_)) {
      b.left_prefix(colon(kMsgTransactionType).c_str(),
                    tran_type_moneris(action, custom("correction_type"), lang_));
    }
    // The customer reference stands in when there is no order number.
    const char* order = has(d_, "ordernum") ? get(d_, "ordernum") : get(d_, "custref");
    b.left_prefix(colon(kMsgOrderNumber).c_str(), order);
    b.left_right(colon(kMsgTime).c_str(), time_text(d_, ctx_.copy).c_str(),
                 colon(kMsgApprovalCode).c_str(), get(d_, "auth"));
    const char* refnum = custom("refnum");
    const char* issuer = get(d_, "rcpt_issuer_resp_code");
    const char* resp = get(d_, "rcpt_resp_code");
    // The slash is written even when a code is missing: "05" and "481" give "05/481", while "05"
    // alone gives "05/".
    std::string codes = std::string(issuer ? issuer : "") + "/" + (resp ? resp : "");
    b.left_right(refnum ? "REFERENCE: " : nullptr, refnum, "Response / ISO Code: ", codes.c_str());
    store("reference", b);
  }

  void line_items() {
    PlainBlock b(ctx_);
    std::string rule(kWidth, '-');
    b.raw(rule);
    b.raw(kHeader);
    const K_json_node_t* items = K_json_object_value(json_, "items");
    for (size_t i = 0, n = K_json_node_size(items); i < n; ++i) {
      const K_json_node_t* it = K_json_node_child(items, i, nullptr);
      // Entries that are not objects are skipped, so one bad element does not cost the rest of the
      // table.
      if (K_json_node_type(it) != K_JSON_OBJECT) continue;
      b.raw("| " + text_col(member(it, "sku"), 8) + " " + text_col(member(it, "descr"), 27) + " " +
            pad_right(member(it, "qty"), 5) + " " + pad_right(member(it, "amount"), 14) + " " +
            pad_right(member(it, "subtotal"), 8) + " |");
    }
    const K_json_node_t* fees = K_json_object_value(json_, "fees");
    for (size_t i = 0, n = K_json_node_size(fees); i < n; ++i) {
      const K_json_node_t* fee = K_json_node_child(fees, i, nullptr);
      if (K_json_node_type(fee) != K_JSON_OBJECT) continue;
      b.raw(right_row(member(fee, "name"), member(fee, "val")));
    }
    // A reversal leaves out surcharge, tax and tip, but the fees above and the total below are
    // still printed.
    if (!is(d_, "action_trans", "reversal")) {
      struct Extra {
        const char* key;
        int label;
      };
      for (Extra e : {Extra{"surchargeamount", kMsgSurcharge}, Extra{"tax", kMsgTax},
                      Extra{"examount", kMsgTip}}) {
        const char* v = get(d_, e.key);
        const char* label = m(e.label);
        if (v) b.raw(right_row(label ? label : "", v));
      }
    }
    if (const char* amount = get(d_, "amount")) {
      const char* label = m(is(d_, "action_trans", "preauth") ? kMsgAuthorizedAmount : kMsgTotal);
      // Here the value column is split into 5 for the amount and 3 for the currency code, which
      // keeps the row at 70. "12.50" fits exactly; "123.45" makes the row one column wider.
      b.raw("|" + std::string(44, ' ') + text_col(label ? label : "", 14) + " " +
            pad_right(amount, 5) + currency_code(ctx_.copy.currency) + " |");
    }
    b.raw(rule);
    store("line_items", b);
  }

  void customer_info() {
    PlainBlock b(ctx_);
    b.left("Customer Information");
    bool recurring = is(d_, "recurring", "recurring");
    // With recurring payments only the shipping side is shown. Its heading keeps 35 leading
    // blanks, matching the 34 + 1 columns left blank in front of each shipping value.
    b.raw(recurring ? kShipOnly : kBillShip);
    const K_json_node_t* cust = K_json_object_value(json_, "customer");
    for (const char* field :
         {"name", "addr1", "addr2", "addr3", "city", "state", "zip", "country"}) {
      // The keys are put together from side and field, such as bill_city and ship_city.
      std::string bill =
          recurring ? std::string() : member(cust, ("bill_" + std::string(field)).c_str());
      std::string ship = member(cust, ("ship_" + std::string(field)).c_str());
      // A row appears when either side has a value, so both addresses stay aligned field by field
      // and no blank rows are printed.
      if (bill.empty() && ship.empty()) continue;
      b.raw(pad_right(bill, 34) + " " + pad_right(ship, 35));
    }
    store("customer_info", b);
  }

  void refund_policy() {
    PlainBlock b(ctx_);
    b.center("RETURNS & REFUND POLICY");
    b.center(member(json_, "policy"));
    store("refund_policy", b);
  }

  K_rcpt_gen_t& ctx_;
  const K_hash_dict_t* d_;
  K_rcpt_lang_t lang_;
  bool customer_;
  // Null when the receipt data is absent or is not a JSON object.
  const K_json_node_t* json_;
  const std::vector<CustomField>& custom_;
};

}  // namespace
}  // namespace rcpt

extern "C" {

K_RCPT_EXPORT K_hash_dict_t* K_rcpt_generate_plain_moneris_ecomm(
    const K_hash_dict_t* data, const K_rcpt_attrs_t* attrs) noexcept {
  if (!data || !attrs) return nullptr;
  // The zero extras of a purchase correction go from a copy: the caller's data stays whole.
  k::DictPtr own(K_hash_dict_duplicate(data));
  if (!own) return nullptr;
  return rcpt::guarded<K_hash_dict_t*>(nullptr, [&]() -> K_hash_dict_t* {
    std::vector<rcpt::CustomField> custom;
    if (const char* c = rcpt::get(own.get(), "rcpt_custom")) custom = rcpt::parse_custom(c);
    const std::string* correction = rcpt::find_custom(custom, "correction_type");
    // For a correction of a purchase, extras that read exactly "0.00" are removed before either
    // copy is built, so the table shows no zero rows for them. Other spellings of zero, such as
    // "0", stay.
    if (rcpt::action_of(own.get()) && correction && rcpt::ieq(*correction, "purchase")) {
      for (const char* key : {"surchargeamount", "tax", "examount"}) {
        if (rcpt::ieq(rcpt::get(own.get(), key), "0.00")) K_hash_dict_remove(own.get(), key);
      }
    }
    const char* rd = rcpt::get(own.get(), "moneris_rcpt_data");
    rcpt::JsonPtr json(
        rd ? K_json_parse(rd, std::char_traits<char>::length(rd), nullptr, 0, nullptr, nullptr)
           : nullptr);
    // Only an object can carry items, fees, customer and policy, so any other JSON is treated as
    // no data.
    const K_json_node_t* obj = K_json_node_type(json.get()) == K_JSON_OBJECT ? json.get() : nullptr;
    K_rcpt_gen_t ctx{};
    ctx.line_break = "\r\n";
    ctx.line_len = rcpt::kWidth;
    // The callback builds one copy per call. The dictionary, the JSON and the custom fields live
    // in the enclosing scopes, so they outlast all the calls.
    return rcpt::generate(own.get(), attrs, ctx, [&](K_rcpt_gen_t& c, bool customer) {
      rcpt::EcommCopy(c, customer, obj, custom).build();
    });
  });
}

}  // extern "C"
