// The processor's own 40-column plain layout.

#include <string>

#include "custom_fields.h"
#include "facts.h"
#include "frame.h"
#include "krcpt/data.h"
#include "money.h"
#include "msg.h"
#include "plain_lines.h"
#include "reader.h"
#include "text.h"

namespace rcpt {
namespace {

// Unlisted types, null included, are returned as they came: "mc" becomes "Mastercard", while
// "visa" stays "visa".
const char* card_name(const char* cardtype) {
  if (ieq(cardtype, "disc")) return "Discover";
  if (ieq(cardtype, "mc")) return "Mastercard";
  if (ieq(cardtype, "amex")) return "American Express";
  return cardtype;
}

// Interac issuer codes that mean the issuer declined.
bool interac_decline_code(const char* code) {
  static constexpr const char* kCodes[] = {"05", "51", "54", "55", "57", "58",
                                           "61", "62", "65", "75", "82", "92"};
  if (!code) return false;
  for (const char* c : kCodes) {
    // The whole code must match, so "5" does not count as "05".
    if (std::string_view(code) == c) return true;
  }
  return false;
}

// Writes one copy of the 40-column receipt, block by block, each stored under a key for its copy.
// Facts come from the context's dictionary, which must be set before construction because the
// constructor already reads it.
class MonerisCopy {
 public:
  MonerisCopy(K_rcpt_gen_t& ctx, bool customer)
      : ctx_(ctx), d_(ctx.data), lang_(ctx.copy.lang), customer_(customer) {
    if (const char* custom = get(d_, "rcpt_custom")) custom_ = parse_custom(custom);
  }

  void build() {
    merch_info();
    type();
    money();
    reference();
    disposition();
    // The signature block exists only on the merchant copy.
    if (!customer_) signature();
    notice();
  }

 private:
  const char* m(int id) const { return msg(lang_, id); }
  std::string colon(int id) const { return msg_colon(lang_, id); }
  // The result points into custom_ and is valid as long as this object. Empty values count as
  // absent.
  const char* custom(const char* key) const {
    const std::string* v = find_custom(custom_, key);
    return v && !v->empty() ? v->c_str() : nullptr;
  }
  void store(const char* block, PlainBlock& b) {
    store_plain_block(&ctx_, block_key(customer_, block).c_str(), b.lines());
  }
  // Prints the line only for an amount above zero, so a zero tax or tip leaves no trace.
  void positive_money(PlainBlock& b, int label, const char* key) {
    const char* v = get(d_, key);
    if (above_zero(v)) b.money(colon(label), v, false);
  }

  void merch_info() {
    PlainBlock b(ctx_);
    b.center(m(kMsgTransactionRecord));
    if (duplicate(d_)) {
      b.blank();
      b.center(m(kMsgDuplicate));
    }
    b.blank();
    const char* name = get(d_, "merch_name");
    const char* addr = get(d_, "merch_addr1");
    b.left(name ? name : m(kMsgUnknownMerchantName));
    b.left(addr ? addr : m(kMsgUnknownAddress));
    for (const char* key :
         {"merch_addr2", "merch_addr3", "merch_phone", "merch_email", "merch_url"}) {
      b.left(get(d_, key));
    }
    store("merch_info", b);
  }

  void type() {
    PlainBlock b(ctx_);
    if (const char* action = action_of(d_)) {
      b.left_prefix(colon(kMsgType).c_str(),
                    tran_type_moneris(action, custom("correction_type"), lang_));
    }
    store("type", b);
  }

  void money() {
    PlainBlock b(ctx_);
    const K_rcpt_copy_attrs_t& c = ctx_.copy;
    const char* acct = acct_type(d_, lang_);
    if (has(d_, "cardtype") || acct) {
      b.left_right(colon(kMsgAccountType).c_str(), card_name(get(d_, "cardtype")), nullptr, acct);
    }
    if (std::optional<std::string> s = subtotal(d_, c)) b.pair(colon(kMsgAmount), *s);
    std::optional<std::string> auth = auth_amount(d_, c);
    // A partial approval shows the approved part and, nested here, what is still due. Without a
    // positive authorized amount neither line appears.
    if (auth && above_zero(get(d_, "authamount"))) {
      b.pair(colon(kMsgPartiallyApproved), *auth);
      if (std::optional<std::string> due = amount_due(d_, c)) b.pair(colon(kMsgAmountDue), *due);
    }
    // Once examount is present it decides alone; h_tip is read only in its absence, even if
    // examount turns out to be zero.
    positive_money(b, kMsgTip, has(d_, "examount") ? "examount" : "h_tip");
    positive_money(b, kMsgCashback, "cashbackamount");
    positive_money(b, kMsgSurcharge, "surchargeamount");
    positive_money(b, kMsgTax, "tax");
    if (std::optional<std::string> t = total_amount(d_, c)) b.pair(colon(kMsgTotal), *t);
    // The balance goes on the customer copy only, and without the above-zero test of the lines
    // before it.
    if (customer_) b.money(colon(kMsgBalance), get(d_, "balance"), false);
    store("money", b);
  }

  void reference() {
    PlainBlock b(ctx_);
    b.pair(colon(kMsgCard), get(d_, "account"));
    b.pair(colon(kMsgTime), time_text(d_, ctx_.copy));
    const char* refnum = custom("refnum");
    const char* mode = get(d_, "rcpt_entry_mode");
    // Translates the stored entry mode into the printed letter: "t" prints as H and "r" as T. Both
    // tests look at the stored value, so a "t" that became H is not mapped again. Mode "r" with
    // reference 123 gives "123 T".
    const char* letter = ieq(mode, "t") ? "H" : ieq(mode, "r") ? "T" : mode;
    if (refnum || letter) {
      std::string text = std::string(refnum ? refnum : "") + " " + (letter ? letter : "");
      b.pair("REFERENCE:", text);
    }
    b.pair(colon(kMsgAuth), get(d_, "auth"));
    for (const char* key : {"rcpt_emv_name", "rcpt_emv_aid", "rcpt_emv_tvr", "rcpt_emv_tsi"}) {
      b.left(get(d_, key));
    }
    store("reference", b);
  }

  // The verdict message and whether the response codes go with it.
  int verdict(bool* with_codes) const {
    *with_codes = true;
    bool rev = reversed(d_);
    const char* code = orig(d_, "code");
    // A reversed approval is no approval: it falls through to the rows below.
    if ((ieq(code, "auth") || ieq(code, "success")) && !rev) return kMsgApprovedThankYou;
    // Tested before the reversal row, so a canceled transaction that was also reversed says
    // canceled and keeps its codes.
    if (is(d_, "h_errorcode", "canceled")) return kMsgCanceled;
    // Reversal is handled ahead of the issuer decline: a reversed transaction reads as not
    // completed, and its response codes are dropped even if the issuer had declined it.
    if (ieq(code, "tout") || ieq(code, "call") || rev || ieq(orig(d_, "phard_code"), "call")) {
      if (rev) *with_codes = false;
      return kMsgNotCompleted;
    }
    // The code list is consulted only for Interac cards; for other cards the issuer_decline flag
    // alone leads to this message.
    if (is_true(d_, "issuer_decline") ||
        (is(d_, "cardtype", "interac") && interac_decline_code(get(d_, "rcpt_issuer_resp_code")))) {
      return kMsgNotApproved;
    }
    return kMsgNotCompleted;
  }

  void disposition() {
    PlainBlock b(ctx_);
    bool flow_reversed = icontains(get(d_, "h_flowflags"), "reversed");
    // Card removal is checked first, so if both causes are recorded only the 991 line is printed.
    // A card denial given as the error code counts only if the flow flags show a reversal.
    if (is(d_, "h_errorcode", "emv_card_removed") || is(d_, "reversal_reason", "cardremoved")) {
      b.left(std::string(cut_bytes(std::string(m(kMsgCardRemoved)) + " - 991", 63)));
      b.blank();
    } else if ((is(d_, "h_errorcode", "emv_card_deny") && flow_reversed) ||
               is(d_, "reversal_reason", "carddecline") ||
               is(d_, "offline_decline", "carddecline")) {
      b.left(std::string(cut_bytes(std::string(m(kMsgDeclinedByCard)) + " - 990", 63)));
      b.blank();
    }
    // PIN status and the swiped chip note belong to approvals only, judged by the original code,
    // so a reversed approval still shows them.
    if (ieq(orig(d_, "code"), "auth")) {
      b.left(pin_status(d_, lang_));
      if (is(d_, "rcpt_entry_mode", "f")) b.left(m(kMsgChipCardSwiped));
    }
    if (is_true(d_, "h_emv_chip_malfunction")) b.left(m(kMsgChipMalfunction));
    if (has(d_, "authamount") && !reversed(d_)) b.left(m(kMsgPartiallyApprovedTxn));
    b.blank();
    b.pair(colon(kMsgInvoiceHash), has(d_, "ordernum") ? get(d_, "ordernum") : get(d_, "ptrannum"));
    b.pair(colon(kMsgTtid), get(d_, "ttid"));
    b.blank();
    bool with_codes = true;
    int id = verdict(&with_codes);
    const char* issuer = with_codes ? get(d_, "rcpt_issuer_resp_code") : nullptr;
    const char* resp = with_codes ? get(d_, "rcpt_resp_code") : nullptr;
    // Reads as issuer code, message, response code. A missing code leaves its separating blank in
    // place.
    std::string line =
        std::string(issuer ? issuer : "") + " " + (m(id) ? m(id) : "") + " " + (resp ? resp : "");
    b.center(std::string(cut_bytes(line, 255)));
    // The merchant copy gets the FF/DT line whenever the value exists; the customer copy needs the
    // context flag as well.
    if (!customer_ || ctx_.ff_dt_both_copies) {
      if (const char* ff = get(d_, "rcpt_emv_form_factor")) {
        b.blank();
        b.pair("FF/DT", ff);
      }
    }
    store("disposition", b);
  }

  void signature() {
    PlainBlock b(ctx_);
    // A signature line takes precedence over the note on electronic capture. If neither applies,
    // the block is stored empty.
    if (need_signature(d_)) {
      b.left(m(kMsgSignature));
      b.blank();
      b.left(signature_line(40));
      b.blank();
      b.center(m(kMsgAgreement));
    } else if (signature_electronic(d_)) {
      b.center(m(kMsgSigCaptured));
    }
    store("signature", b);
  }

  void notice() {
    PlainBlock b(ctx_);
    b.center(m(kMsgNotice));
    b.blank();
    b.center(m(customer_ ? kMsgCustomerCopy : kMsgMerchantCopy));
    if (duplicate(d_)) {
      b.blank();
      b.center(m(kMsgDuplicate));
    }
    store("notice", b);
  }

  K_rcpt_gen_t& ctx_;
  const K_hash_dict_t* d_;
  K_rcpt_lang_t lang_;
  bool customer_;
  std::vector<CustomField> custom_;
};

}  // namespace
}  // namespace rcpt

extern "C" {

K_RCPT_EXPORT K_hash_dict_t* K_rcpt_generate_plain_moneris(const K_hash_dict_t* data,
                                                           const K_rcpt_attrs_t* attrs) noexcept {
  // E-commerce receipts are handed over whole to the 70-column layout, before any context is set
  // up for this one.
  if (attrs && (attrs->industry & K_RCPT_INDUSTRY_ECOMM)) {
    return K_rcpt_generate_plain_moneris_ecomm(data, attrs);
  }
  K_rcpt_gen_t ctx{};
  ctx.line_break = "\r\n";
  ctx.line_len = 40;
  // Null attributes are allowed up to here and simply leave the flag off.
  ctx.ff_dt_both_copies = attrs && (attrs->industry & K_RCPT_INDUSTRY_FF_DT_BOTH);
  return rcpt::generate(data, attrs, ctx, [](K_rcpt_gen_t& c, bool customer) {
    rcpt::MonerisCopy(c, customer).build();
  });
}

}  // extern "C"
