// The HTML receipt: styled fragments in which every value has a stable id and class words.

#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "custom_fields.h"
#include "facts.h"
#include "frame.h"
#include "kbase/handles.hpp"
#include "kbase/xml.h"
#include "krcpt/data.h"
#include "money.h"
#include "msg.h"
#include "reader.h"
#include "text.h"

namespace rcpt {
namespace {

// Turns one transaction's key/value data into a set of HTML fragments, one per receipt section and
// copy. K_rcpt_generate_html hands generate() a callback that makes an HtmlCopy for the customer
// copy and, when the industry allows it, the merchant copy. HtmlCopy walks the sections in order,
// and each section fills its own HtmlBlock, a small XML tree that is serialized and put into the
// shared result dictionary. Sections seldom test for missing data: the block's adders skip empty
// values, and a block left without children is not stored. The copy attributes must be set up
// before an HtmlCopy is made, because it takes the language from them.
std::string classes(const char* base, const char* words) {
  std::string c(base);
  if (words && *words) {
    c += ' ';
    c += words;
  }
  return c;
}

// One block: a "div" under a fresh document, filled by the builders below.
class HtmlBlock {
 public:
  // The element name gives both id and class: "emv" becomes id "rcpt_emv" and class "rcpt_block
  // emv". Only "merch_info" gets the extra words, ending as "rcpt_block merch_info merch info". A
  // failed allocation throws, and generate() then destroys the partial result and returns NULL.
  explicit HtmlBlock(const char* element) : doc_(K_xml_doc_create()) {
    if (!doc_) throw std::bad_alloc();
    block_ = K_xml_node_add_element(K_xml_doc_node(doc_.get()), "div");
    if (!block_) throw std::bad_alloc();
    std::string cls = std::string("rcpt_block ") + element;
    if (std::string_view(element) == "merch_info") cls += " merch info";
    K_xml_node_set_attr(block_, "id", (std::string("rcpt_") + element).c_str());
    K_xml_node_set_attr(block_, "class", cls.c_str());
  }

  // Adds a value without a label. NULL and empty text are skipped here, so callers can pass a
  // lookup result straight in.
  void value(const char* id, const char* words, const char* text) {
    if (!text || !*text) return;
    element(block_, "div", id, classes("rcpt_val", words).c_str(), text);
  }

  // Adds a labelled value whose ids all derive from `name`: "auth" gives a div "auth_group"
  // holding the spans "auth_label" and "auth". The value span carries the bare name. A NULL label
  // still produces an empty label span, so the structure is the same for each group.
  void group(const char* name, const char* words, const char* label, const char* value) {
    if (!value || !*value) return;
    std::string n = name;
    K_xml_node_t* div = element(block_, "div", (n + "_group").c_str(),
                                classes("rcpt_group", words).c_str(), nullptr);
    element(div, "span", (n + "_label").c_str(), "rcpt_group_label", label ? label : "");
    element(div, "span", name, "rcpt_group_val", value);
  }
  // Also takes plain std::string arguments, which convert to the optional; a const char* goes to
  // the overload above.
  void group(const char* name, const char* words, const char* label,
             const std::optional<std::string>& value) {
    if (value) group(name, words, label, value->c_str());
  }

  // Drops the whole group when the amount is not above zero or cannot be shown as money. `negate`
  // only puts "- " before the formatted text, so "$2.00" becomes "- $2.00"; the amount itself is
  // not changed.
  void money_group(const char* name, const char* words, const char* label, const char* amount,
                   bool negate, const K_rcpt_copy_attrs_t& copy) {
    if (!above_zero(amount)) return;
    std::optional<std::string> m = show_money(amount, copy);
    if (!m) return;
    group(name, words, label, negate ? "- " + *m : *m);
  }

  void heading(const char* id, const char* text) {
    if (!text) return;
    element(block_, "div", id, "money_heading rcpt_title", text);
  }

  // Nests name and quantity in one outer span, with the price as that span's sibling, so a style
  // can place the two sides apart. Rows carry no ids because the same shape repeats for each line.
  void item_row(const char* row_class, const char* name, const char* qty, const char* price) {
    K_xml_node_t* row = element(block_, "div", nullptr, row_class, nullptr);
    K_xml_node_t* outer = element(row, "span", nullptr, nullptr, nullptr);
    element(outer, "span", nullptr, "rcpt_group_label name", name);
    // The comparison is on text, not number: "2" shows as "x2" and "1" is left out, but "1.0"
    // would show as "x1.0".
    if (qty && std::string_view(qty) != "1") {
      element(outer, "span", nullptr, "rcpt_group_label qty", (std::string("x") + qty).c_str());
    }
    if (price) element(row, "span", nullptr, "rcpt_group_val price", price);
  }

  // The written block, or nothing when no builder added to it.
  std::optional<std::string> finish() const {
    if (!K_xml_node_first_child(block_)) return std::nullopt;
    size_t len = 0;
    k::TextPtr text(K_xml_write(K_xml_doc_node(doc_.get()), 0, &len));
    if (!text) throw std::bad_alloc();
    std::string out(text.get(), len);
    // XML predefines &apos; but HTML 4 does not, so the numeric form is used instead. The
    // replacement does not contain the searched text, so resuming at the same position cannot loop
    // forever.
    for (size_t at = out.find("&apos;"); at != std::string::npos; at = out.find("&apos;", at)) {
      out.replace(at, 6, "&#39;");
    }
    return out;
  }

 private:
  // An element with its id, class and text (NULL for one that gets child elements). An empty
  // text still goes in as a text node: without one the writer emits <span/>, which HTML reads as
  // a start tag that is never closed.
  static K_xml_node_t* element(K_xml_node_t* parent, const char* name, const char* id,
                               const char* cls, const char* text) {
    K_xml_node_t* e = K_xml_node_add_element(parent, name);
    if (!e) throw std::bad_alloc();
    if (id) K_xml_node_set_attr(e, "id", id);
    if (cls) K_xml_node_set_attr(e, "class", cls);
    if (text && !K_xml_node_add_text(e, text)) throw std::bad_alloc();
    return e;
  }

  // Owns the tree that block_ points into; block_ is never freed on its own and must not be used
  // after doc_ is gone.
  k::XmlDocPtr doc_;
  K_xml_node_t* block_ = nullptr;
};

class HtmlCopy {
 public:
  HtmlCopy(K_rcpt_gen_t& ctx, bool customer)
      : ctx_(ctx), d_(ctx.data), lang_(ctx.copy.lang), customer_(customer) {}

  // The result dictionary is ordered, so this call order is the order in which a caller iterating
  // over it meets the blocks. The signature block belongs to the merchant copy only.
  void build() {
    merch_info();
    reference();
    items();
    order_money();
    money();
    disposition();
    if (!customer_) signature();
    emv();
    notice();
    notes();
  }

 private:
  const char* m(int id) const { return msg(lang_, id); }
  // An empty block leaves no key at all, so callers of the generator must expect keys such as
  // "cust_emv" to be absent.
  void store(const char* block, const HtmlBlock& b) {
    if (std::optional<std::string> text = b.finish()) {
      store_block(ctx_, block_key(customer_, block), *text);
    }
  }
  // For merchant lines that should appear even without data: a missing name, first address line or
  // phone shows an "unknown" message. Optional lines use get() directly and simply disappear.
  const char* or_fallback(const char* key, int id) const {
    const char* v = get(d_, key);
    return v ? v : m(id);
  }

  void merch_info() {
    HtmlBlock b("merch_info");
    b.value("merch_name", "name", or_fallback("merch_name", kMsgUnknownMerchantName));
    b.value("merch_addr1", "address", or_fallback("merch_addr1", kMsgUnknownAddress));
    b.value("merch_addr2", "address", get(d_, "merch_addr2"));
    b.value("merch_addr3", "address", get(d_, "merch_addr3"));
    b.value("merch_phone", "phone", or_fallback("merch_phone", kMsgUnknownPhoneNumber));
    b.value("merch_email", "email", get(d_, "merch_email"));
    b.value("merch_url", "url", get(d_, "merch_url"));
    store("merch_info", b);
  }

  void reference() {
    HtmlBlock b("reference");
    b.value("action", "action", tran_type(action_of(d_), lang_));
    // The number is turned into text, which is never empty, so this group appears on each copy
    // even when other references are missing.
    b.group("laneid", "x_id", m(kMsgLane), std::to_string(lane_number(d_)).c_str());
    b.value("cardtype", "type cardtype", get(d_, "cardtype"));
    b.value("entry_mode", "entry mode", get(d_, "rcpt_entry_mode"));
    b.group("acct_type", "account type", m(kMsgAccountType), acct_type(d_, lang_));
    b.group("account", "account", m(kMsgAccount), get(d_, "account"));
    b.group("cardholdername", "cardholdername", m(kMsgCustomer), get(d_, "cardholdername"));
    b.group("time", "time", m(kMsgTime), time_text(d_, ctx_.copy).c_str());
    // An explicit order number wins. Otherwise "ptrannum" stands in under the same id, but only
    // when it reads as at least 1, so a zero is not printed as an order number.
    if (const char* order = get(d_, "ordernum")) {
      b.group("ordernum", "x_id", m(kMsgOrderNumber), order);
    } else if (cents_of(d_, "ptrannum") >= 1) {
      b.group("ordernum", "x_id", m(kMsgOrderNumber), get(d_, "ptrannum"));
    }
    b.group("custref", "x_id", m(kMsgPoNumber), get(d_, "custref"));
    b.group("ttid", "x_id", m(kMsgTtid), get(d_, "ttid"));
    b.group("resp_code", "code", m(kMsgResponseCode), respcode(d_));
    b.group("auth", "auth", m(kMsgAuth), get(d_, "auth"));
    b.group("batch", "batch", m(kMsgBatch), get(d_, "batch"));
    b.group("stan", "stan", m(kMsgStan), get(d_, "stan"));
    if (const char* custom = get(d_, "rcpt_custom")) {
      for (const CustomField& f : parse_custom(custom)) {
        // The "custom_" prefix keeps caller-chosen keys apart from fixed ids such as "account".
        // The cut to 63 comes before group() adds "_group" or "_label", so ids can reach 69
        // characters. The visible label keeps the key as parsed.
        std::string name(cut_chars("custom_" + sanitize_custom_key(f.first), 63));
        b.group(name.c_str(), "custom", f.first.c_str(), f.second.c_str());
      }
    }
    store("reference", b);
  }

  // Static so that it fits the C callback type; `user` is the HtmlBlock that items() passes in.
  static void item_row(K_rcpt_gen_t*, const char* name, const char* qty, const char* price,
                       K_rcpt_line_item_type_t type, void* user) {
    HtmlBlock& b = *static_cast<HtmlBlock*>(user);
    struct Row {
      const char* cls;
      const char* before;
      const char* after;
    };
    // Indexed by the K_RCPT_LINE_* values 0 to 6, so the rows must stay in the enum's order. Type
    // 2 with price "10" gives "- 10%".
    static constexpr Row kRows[] = {
        {"rcpt_group item", "", ""},
        {"rcpt_group addon", "", ""},
        {"rcpt_group item_discount_percent", "- ", "%"},
        {"rcpt_group item_discount_fixed", "- ", ""},
        {"rcpt_group order_discount_percent", "- ", "%"},
        {"rcpt_group order_discount_fixed", "- ", ""},
        {"rcpt_group order_discount_percent cashdiscount", "- ", "%"},
    };
    // Notes have no table row and must be handled before the lookup; their price is dropped.
    if (type == K_RCPT_LINE_NOTE) return b.item_row("rcpt_group item notes", name, qty, nullptr);
    // K_RCPT_LINE_NOTE is 7, which is also the number of rows, so it serves as the upper bound. An
    // unknown type is shown as a plain item.
    const Row& r = kRows[type >= 0 && type < K_RCPT_LINE_NOTE ? type : 0];
    std::string p = price ? std::string(r.before) + price + r.after : std::string();
    b.item_row(r.cls, name, qty, price ? p.c_str() : nullptr);
  }

  // The block lives on this stack frame and the walk fills it before returning, so it can be
  // stored right afterwards. Text that is not a JSON array adds no rows, and therefore no block.
  void items() {
    const char* json = get(d_, "line_items");
    if (!json) return;
    HtmlBlock b("items");
    K_rcpt_generate_line_items(json, &ctx_, &ctx_.copy, &HtmlCopy::item_row, &b);
    store("items", b);
  }

  void order_money() {
    if (!have_order_money(d_)) return;
    const K_rcpt_copy_attrs_t& c = ctx_.copy;
    HtmlBlock b("order_money");
    // The heading is needed only for a partial payment, when money() adds a second set of amounts.
    if (is_partial_payment(d_)) b.heading("rcpt_order_money_heading", m(kMsgOrder));
    b.group("order_subtotal", "amount order subtotal", m(kMsgSubtotal), order_subtotal(d_, c));
    b.money_group("order_discountamount", "amount order discount", m(kMsgDiscount),
                  get(d_, "order_discount"), true, c);
    b.money_group("order_tip", "amount order tip", m(kMsgTip), get(d_, "order_tip"), false, c);
    b.money_group("order_tax", "amount order tax", m(kMsgTax), get(d_, "order_tax"), false, c);
    b.money_group("order_total", "amount order total", m(kMsgTotal), get(d_, "order_total"), false,
                  c);
    store("order_money", b);
  }

  void money() {
    bool order = have_order_money(d_);
    // An order paid in full is already covered by the order_money block. With an order total of
    // 50.00, a payment of 20.00 gives both blocks, while a payment of 50.00 gives only the
    // order's. Without an order, this block stands alone, with no heading.
    if (order && !is_partial_payment(d_)) return;
    const K_rcpt_copy_attrs_t& c = ctx_.copy;
    HtmlBlock b("money");
    if (order) b.heading("rcpt_money_heading", m(kMsgPayment));
    b.group("subtotal", "amount subtotal", m(kMsgSubtotal), subtotal(d_, c));
    std::optional<std::string> disc, cash;
    payment_discounts(d_, c, &disc, &cash);
    // These texts are already formatted, so they bypass money_group() and get their minus sign
    // here.
    if (disc) b.group("discountamount", "amount discount", m(kMsgDiscount), "- " + *disc);
    if (cash) b.group("cash_discount", "amount discount", m(kMsgCashDiscount), "- " + *cash);
    // A present "examount" wins; "h_tip" is read only when it is absent.
    const char* tip = has(d_, "examount") ? get(d_, "examount") : get(d_, "h_tip");
    b.money_group("tip", "amount tip", m(kMsgTip), tip, false, c);
    b.money_group("surchargeamount", "amount surcharge", m(kMsgSurcharge),
                  get(d_, "surchargeamount"), false, c);
    b.money_group("fee", "amount fee", m(kMsgFee), get(d_, "fee"), false, c);
    b.money_group("convenience_fee", "amount fee", m(kMsgConvenienceFee),
                  get(d_, "convenience_fee"), false, c);
    b.money_group("supplemental_fee", "amount fee", m(kMsgSupplementalFee),
                  get(d_, "supplemental_fee"), false, c);
    b.money_group("tax", "amount tax", m(kMsgTax), get(d_, "tax"), false, c);
    b.money_group("cashbackamount", "amount cashback", m(kMsgCashBack), get(d_, "cashbackamount"),
                  false, c);
    b.group("totalamount", "amount total", m(order ? kMsgPaid : kMsgTotal), total_amount(d_, c));
    b.group("authamount", "amount authorized", m(kMsgAuthorizedAmount), auth_amount(d_, c));
    b.group("amountdue", "amount due", m(kMsgAmountDue), amount_due(d_, c));
    // The balance is kept off the merchant copy.
    if (customer_) {
      b.money_group("balance", "amount balance", m(kMsgBalance), get(d_, "balance"), false, c);
    }
    store("money", b);
  }

  void disposition() {
    HtmlBlock b("disposition");
    b.value("card_status", "status", card_status(d_, lang_));
    b.value("pin_status", "status", pin_status(d_, lang_));
    b.value("auth_result", "result", result(d_, lang_));
    b.group("auth_mode", "mode", "Mode", auth_mode(d_, lang_));
    b.value("printdata", "print", get(d_, "printdata"));
    store("disposition", b);
  }

  void signature() {
    HtmlBlock b("signature");
    // A required line takes precedence over the electronic notice. When neither applies, the block
    // stays empty and is not stored.
    if (need_signature(d_)) {
      b.value("line", "line", signature_line(10).c_str());
      b.value("agreement", "agreement", m(kMsgAgreement));
      b.value("cardholdername", "name", get(d_, "cardholdername"));
    } else if (signature_electronic(d_)) {
      b.value("sigcaptured", "status", m(kMsgSigCaptured));
    }
    store("signature", b);
  }

  // There is no separate test for a chip transaction: without any of these values, the block is
  // not stored.
  void emv() {
    HtmlBlock b("emv");
    b.group("name", "emv_data", m(kMsgName), get(d_, "rcpt_emv_name"));
    b.group("aid", "emv_data", m(kMsgAid), get(d_, "rcpt_emv_aid"));
    b.group("tvr", "emv_data", m(kMsgTvr), get(d_, "rcpt_emv_tvr"));
    b.group("tsi", "emv_data", m(kMsgTsi), get(d_, "rcpt_emv_tsi"));
    b.group("iad", "emv_data", m(kMsgIad), get(d_, "rcpt_emv_iad"));
    b.group("actype", "emv_data", m(kMsgAcType), get(d_, "rcpt_emv_actype"));
    b.group("ac", "emv_data", m(kMsgAc), get(d_, "rcpt_emv_ac"));
    b.group("odd", "emv_data", m(kMsgOfflineDeclineData), get(d_, "rcpt_emv_card_decline"));
    store("emv", b);
  }

  void notice() {
    HtmlBlock b("notice");
    // Shows the price the customer did not pay: a cash payment shows the non-cash price, and other
    // card types show the cash price.
    bool cash = is(d_, "cardtype", "cash");
    b.group("alt_price", "alt_price", m(cash ? kMsgNonCashPrice : kMsgCashPrice),
            show_money(get(d_, cash ? "order_noncash_price" : "order_cash_price"), ctx_.copy));
    b.group("message", "message", nullptr, m(kMsgNotice));
    if (duplicate(d_)) b.group("duplicate", "status", nullptr, m(kMsgDuplicate));
    b.group("copy", "status", nullptr, m(customer_ ? kMsgCustomerCopy : kMsgMerchantCopy));
    store("notice", b);
  }

  void notes() {
    HtmlBlock b("notes");
    b.group("order_notes", "order notes", nullptr, get(d_, "order_notes"));
    b.group("user_notes", "user notes", nullptr, get(d_, "rcpt_user_notes"));
    store("notes", b);
  }

  // Refers to generate()'s own context, which both copies share, so an HtmlCopy must not outlive
  // the callback that makes it.
  K_rcpt_gen_t& ctx_;
  const K_hash_dict_t* d_;
  K_rcpt_lang_t lang_;
  bool customer_;
};

}  // namespace
}  // namespace rcpt

extern "C" {

K_RCPT_EXPORT K_hash_dict_t* K_rcpt_generate_html(const K_hash_dict_t* data,
                                                  const K_rcpt_attrs_t* attrs) noexcept {
  // The context starts zeroed. generate() fills in the result, data and copy attributes; the line
  // width and line break stay unset because they matter only to the plain forms.
  return rcpt::generate(data, attrs, K_rcpt_gen_t{}, [](K_rcpt_gen_t& c, bool customer) {
    rcpt::HtmlCopy(c, customer).build();
  });
}

}  // extern "C"
