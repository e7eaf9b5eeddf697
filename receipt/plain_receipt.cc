// The plain text receipt: fixed-width blocks for printers and screens.

#include <algorithm>
#include <string>

#include "custom_fields.h"
#include "facts.h"
#include "frame.h"
#include "krcpt/data.h"
#include "krcpt/plain.h"
#include "money.h"
#include "msg.h"
#include "plain_lines.h"
#include "reader.h"
#include "text.h"

namespace rcpt {
namespace {

// Texts built with a format are held to the 255 bytes of their buffer, on a character boundary.
std::string formatted(std::string s) { return std::string(cut_bytes(s, 255)); }

// Builds one copy of the receipt, the customer's or the merchant's. Each step fills a PlainBlock
// of its own and stores it under a key made from the copy and the block name, so lines cannot leak
// from one block into the next.
class PlainCopy {
 public:
  // Data and language are read from ctx here, so both must be set before construction. The context
  // is held by reference and has to outlive this object.
  PlainCopy(K_rcpt_gen_t& ctx, bool customer)
      : ctx_(ctx), d_(ctx.data), lang_(ctx.copy.lang), customer_(customer) {}

  void build() {
    merch_info();
    reference();
    items();
    order_money();
    money();
    disposition();
    // Only the merchant copy carries a signature block.
    if (!customer_) signature();
    emv();
    notice();
    notes();
  }

 private:
  const char* m(int id) const { return msg(lang_, id); }
  std::string colon(int id) const { return msg_colon(lang_, id); }
  // Steps can call this without checking for content, since store_plain_block skips blocks that
  // have no lines or only blank text.
  void store(const char* block, PlainBlock& b) {
    store_plain_block(&ctx_, block_key(customer_, block).c_str(), b.lines());
  }
  // A money line for `key` when its value is above zero.
  void positive_money(PlainBlock& b, int label, const char* key, bool negate = false) {
    const char* v = get(d_, key);
    if (above_zero(v)) b.money(colon(label), v, negate);
  }
  // get returns null for an empty value as well, so an empty field also gets the message.
  const char* or_fallback(const char* key, int id) const {
    const char* v = get(d_, key);
    return v ? v : m(id);
  }

  // Name, first address line and phone fall back to a message when missing; the other fields have
  // no substitute.
  void merch_info() {
    PlainBlock b(ctx_);
    b.center(or_fallback("merch_name", kMsgUnknownMerchantName));
    b.center(or_fallback("merch_addr1", kMsgUnknownAddress));
    b.center(get(d_, "merch_addr2"));
    b.center(get(d_, "merch_addr3"));
    b.center(or_fallback("merch_phone", kMsgUnknownPhone));
    b.center(get(d_, "merch_email"));
    b.center(get(d_, "merch_url"));
    store("merch_info", b);
  }

  void reference() {
    PlainBlock b(ctx_);
    if (const char* action = action_of(d_)) {
      b.center(tran_type(action, lang_));
      b.blank();
    }
    b.pair(colon(kMsgLane), std::to_string(lane_number(d_)));
    if (has(d_, "cardtype") || has(d_, "rcpt_entry_mode")) {
      // Either value may be missing; left_right then prints the other one alone on its side.
      b.left_right(nullptr, get(d_, "cardtype"), nullptr, get(d_, "rcpt_entry_mode"));
    }
    b.pair(colon(kMsgAccountType), acct_type(d_, lang_));
    b.pair(colon(kMsgCard), get(d_, "account"));
    // A name that is just "/" carries no name text, so the customer line is left out.
    if (const char* name = get(d_, "cardholdername"); name && std::string_view(name) != "/") {
      b.pair(colon(kMsgCustomer), name);
    }
    b.pair(colon(kMsgTime), time_text(d_, ctx_.copy));
    // ordernum takes precedence. ptrannum steps in only when it reads as at least one, so a zero
    // does not appear as an order number.
    if (const char* order = get(d_, "ordernum")) {
      b.pair(colon(kMsgOrderHash), order);
    } else if (cents_of(d_, "ptrannum") >= 1) {
      b.pair(colon(kMsgOrderHash), get(d_, "ptrannum"));
    }
    b.pair(colon(kMsgPoHash), get(d_, "custref"));
    b.pair(colon(kMsgTtid), get(d_, "ttid"));
    if (std::optional<std::string> code = respcode(d_)) b.pair(colon(kMsgRespCode), *code);
    if (has(d_, "auth") || has(d_, "batch")) {
      // Goes through left_right with labels: a missing value takes its label with it, and if all
      // four texts do not fit, auth and batch get a line each.
      b.left_right(colon(kMsgAuth).c_str(), get(d_, "auth"), colon(kMsgBatch).c_str(),
                   get(d_, "batch"));
    }
    b.pair(colon(kMsgStan), get(d_, "stan"));
    if (const char* custom = get(d_, "rcpt_custom")) {
      for (const CustomField& f : parse_custom(custom)) {
        // The field name is passed as a value, not as a label, so a field with empty content still
        // prints its name.
        b.left_right(nullptr, f.first.c_str(), nullptr, f.second.c_str());
      }
    }
    store("reference", b);
  }

  // Callback for K_rcpt_generate_line_items, static so that it can be passed as a plain function
  // pointer; user carries the PlainBlock from items(). An addon "Cheese" with quantity "2" and
  // price "1.50" prints "+ Cheese (2)" at the left and "1.50" at the right.
  static void item_line(K_rcpt_gen_t*, const char* name, const char* qty, const char* price,
                        K_rcpt_line_item_type_t type, void* user) {
    PlainBlock& b = *static_cast<PlainBlock*>(user);
    if (type == K_RCPT_LINE_NOTE) return b.left(name);
    // These types belong to an item, and the "+ " in front sets them apart from the items
    // themselves.
    bool sub = type == K_RCPT_LINE_ADDON || type == K_RCPT_LINE_ITEM_DISCOUNT_PERCENT ||
               type == K_RCPT_LINE_ITEM_DISCOUNT_FIXED;
    // The cash discount on an order counts as a percentage here, so a price of "3" prints as "-
    // 3%".
    bool percent = type == K_RCPT_LINE_ITEM_DISCOUNT_PERCENT ||
                   type == K_RCPT_LINE_ORDER_DISCOUNT_PERCENT ||
                   type == K_RCPT_LINE_ORDER_DISCOUNT_CASH;
    bool discount = percent || type == K_RCPT_LINE_ITEM_DISCOUNT_FIXED ||
                    type == K_RCPT_LINE_ORDER_DISCOUNT_FIXED;
    std::string left = sub ? formatted(std::string("+ ") + name) : std::string(name);
    // A quantity of "1" is left unsaid. The comparison is on the text, so "1.0" would be printed.
    if (qty && !ieq(qty, "1")) left = formatted(left + " (" + qty + ")");
    std::string right;
    if (price) {
      right = discount ? formatted(std::string("- ") + price + (percent ? "%" : "")) : price;
    }
    b.left_right(nullptr, left.c_str(), nullptr, right.c_str());
  }

  void items() {
    const char* json = get(d_, "line_items");
    if (!json) return;
    PlainBlock b(ctx_);
    // The block is a local handed over as a bare pointer, and its lines are stored right after
    // this call, so the callbacks have to run before it returns.
    K_rcpt_generate_line_items(json, &ctx_, &ctx_.copy, &PlainCopy::item_line, &b);
    store("items", b);
  }

  void order_money() {
    if (!have_order_money(d_)) return;
    PlainBlock b(ctx_);
    b.center(m(kMsgOrder));
    b.blank();
    if (std::optional<std::string> s = order_subtotal(d_, ctx_.copy)) {
      b.pair(colon(kMsgSubtotal), *s);
    }
    positive_money(b, kMsgDiscount, "order_discount", true);
    positive_money(b, kMsgTip, "order_tip");
    positive_money(b, kMsgTax, "order_tax");
    positive_money(b, kMsgTotal, "order_total");
    store("order_money", b);
  }

  // Prints the payment itself. An order paid in full needs no such block, since order_money has
  // already shown the figures: with order_total 50.00, an amount of 50.00 prints nothing here,
  // while 20.00 prints a block headed as payment.
  void money() {
    bool order = have_order_money(d_);
    if (order && !is_partial_payment(d_)) return;
    PlainBlock b(ctx_);
    if (order) {
      b.center(m(kMsgPayment));
      b.blank();
    }
    const K_rcpt_copy_attrs_t& c = ctx_.copy;
    if (std::optional<std::string> s = subtotal(d_, c)) b.pair(colon(kMsgSubtotal), *s);
    std::optional<std::string> disc, cash;
    payment_discounts(d_, c, &disc, &cash);
    // These texts already carry symbol and separator, so the minus is added here instead of
    // passing them through b.money, which would format them again.
    if (disc) b.pair(colon(kMsgDiscount), "- " + *disc);
    if (cash) b.pair(colon(kMsgCashDiscount), "- " + *cash);
    // The two tips relate to amount differently. examount is contained in it and subtotal takes it
    // out; h_tip comes on top and total_amount adds it. Amount 23.00 with examount 3.00 and amount
    // 20.00 with h_tip 3.00 both show subtotal 20.00 and total 23.00.
    positive_money(b, kMsgTip, has(d_, "examount") ? "examount" : "h_tip");
    positive_money(b, kMsgSurcharge, "surchargeamount");
    positive_money(b, kMsgFee, "fee");
    positive_money(b, kMsgConvenienceFee, "convenience_fee");
    positive_money(b, kMsgSupplementalFee, "supplemental_fee");
    positive_money(b, kMsgTax, "tax");
    positive_money(b, kMsgCashback, "cashbackamount");
    if (std::optional<std::string> t = total_amount(d_, c)) {
      b.pair(colon(order ? kMsgPaid : kMsgTotal), *t);
    }
    if (std::optional<std::string> auth = auth_amount(d_, c)) {
      b.blank();
      b.pair(colon(kMsgAuthAmount), *auth);
      std::optional<std::string> due = amount_due(d_, c);
      // auth_amount rules out zero but not a negative value, for which amount_due would give more
      // than the full amount. The extra test keeps that off the receipt.
      if (due && above_zero(get(d_, "authamount"))) b.pair(colon(kMsgAmountDue), *due);
    }
    const char* balance = get(d_, "balance");
    // The balance goes on the customer copy only. show_money serves as a validity test here, so
    // that no blank line is added when b.money would print nothing.
    if (customer_ && balance && show_money(balance, c)) {
      b.blank();
      b.money(colon(kMsgBalance), balance, false);
    }
    store("money", b);
  }

  void disposition() {
    PlainBlock b(ctx_);
    const char* cs = card_status(d_, lang_);
    const char* ps = pin_status(d_, lang_);
    b.center(cs);
    b.center(ps);
    // The blank line separates the card and PIN status from the result, so it is needed only when
    // one of them is present.
    if (cs || ps) b.blank();
    b.center(result(d_, lang_));
    b.blank();
    b.left_prefix(m(kMsgMode), auth_mode(d_, lang_));
    if (const char* print = get(d_, "printdata")) {
      b.blank();
      b.left(print);
    }
    store("disposition", b);
  }

  // A required signature takes precedence over an electronic one. When neither applies the block
  // stays empty and is not stored.
  void signature() {
    PlainBlock b(ctx_);
    if (need_signature(d_)) {
      b.left(m(kMsgSignature));
      b.blank();
      // Uses the block's clamped width, so the line follows the receipt's line length.
      b.left(signature_line(b.width()));
      b.center(get(d_, "cardholdername"));
      b.blank();
      b.center(m(kMsgAgreement));
    } else if (signature_electronic(d_)) {
      b.center(m(kMsgSigCaptured));
    }
    store("signature", b);
  }

  void emv() {
    PlainBlock b(ctx_);
    b.left(get(d_, "rcpt_emv_name"));
    b.left_prefix(m(kMsgAid), get(d_, "rcpt_emv_aid"));
    b.left_prefix(m(kMsgTvr), get(d_, "rcpt_emv_tvr"));
    b.left_prefix(m(kMsgTsi), get(d_, "rcpt_emv_tsi"));
    b.left_prefix(m(kMsgIad), get(d_, "rcpt_emv_iad"));
    const char* actype = get(d_, "rcpt_emv_actype");
    const char* ac = get(d_, "rcpt_emv_ac");
    // The label comes from the data too, so both values must be there; otherwise the value would
    // be printed without a label.
    if (actype && ac) b.left_prefix(actype, ac);
    if (const char* decline = get(d_, "rcpt_emv_card_decline")) {
      b.blank();
      b.left_prefix(m(kMsgOfflineDeclineData), decline);
    }
    store("emv", b);
  }

  void notice() {
    PlainBlock b(ctx_);
    bool cash = is(d_, "cardtype", "cash");
    // Shows the price for the other way of paying: a cash payment names the non-cash price, any
    // other payment the cash price. A missing key gives null, for which show_money returns
    // nothing.
    const char* other = get(d_, cash ? "order_noncash_price" : "order_cash_price");
    if (std::optional<std::string> price = show_money(other, ctx_.copy)) {
      // Added raw, so unlike the other lines it is neither aligned nor broken to the width.
      b.raw(formatted(colon(cash ? kMsgNonCashPrice : kMsgCashPrice) + " " + *price));
      b.blank();
    }
    b.center(m(kMsgNotice));
    if (duplicate(d_)) {
      b.blank();
      b.center(m(kMsgDuplicate));
    }
    b.blank();
    b.center(m(customer_ ? kMsgCustomerCopy : kMsgMerchantCopy));
    store("notice", b);
  }

  void notes() {
    PlainBlock b(ctx_);
    b.center(get(d_, "order_notes"));
    b.center(get(d_, "rcpt_user_notes"));
    store("notes", b);
  }

  K_rcpt_gen_t& ctx_;
  const K_hash_dict_t* d_;
  K_rcpt_lang_t lang_;
  bool customer_;
};

}  // namespace
}  // namespace rcpt

extern "C" {

K_RCPT_EXPORT K_hash_dict_t* K_rcpt_generate_plain(const K_hash_dict_t* data,
                                                   const K_rcpt_attrs_t* attrs, size_t line_len,
                                                   const char* line_break) noexcept {
  K_rcpt_gen_t ctx{};
  // The pointer is kept, not the text, so line_break must stay valid until the call returns.
  ctx.line_break = (line_break && *line_break) ? line_break : "\r\n";
  // Zero selects 40 characters; other lengths are held between 10 and kMaxLineLen, so 5 becomes 10
  // and 5000 becomes 4096.
  ctx.line_len = line_len == 0 ? 40 : line_len <= 10 ? 10 : std::min(line_len, rcpt::kMaxLineLen);
  return rcpt::generate(data, attrs, ctx, [](K_rcpt_gen_t& c, bool customer) {
    rcpt::PlainCopy(c, customer).build();
  });
}

}  // extern "C"
