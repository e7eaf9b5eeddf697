// The facts of a transaction as every form shows them: time, account type, codes, verdicts,
// signature, kind of transaction and line items.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krcpt/data.h"
#include "krcpt/rcpt.h"
#include "receipt_testing.h"

namespace {

using namespace rcpt_test;

using KV = std::vector<std::pair<const char*, const char*>>;

// Builds one table row's transaction: data() starts it with no pairs and set() adds the row's
// pairs in order. An empty row stays without keys and tests what a form shows when nothing is
// known.
Dict from(const KV& kv) {
  Dict d = data({});
  for (auto& [k, v] : kv) set(d, k, v);
  return d;
}

// For results the caller must release: Text holds the pointer while the characters are copied out.
// NULL becomes "(none)", so a table can expect a missing text without a separate branch.
std::string str(char* p) {
  Text t(p);
  return t ? std::string(t.get()) : std::string("(none)");
}

// For borrowed results, which are copied and left alone. The constness of the library function's
// return type picks the overload, so changing that type also changes whether the tests release the
// text.
std::string str(const char* p) { return p ? std::string(p) : std::string("(none)"); }

// Varies only the country and the zone; the currency stays 840. The zone has to be in the
// attributes before the setup call, which derives the copy's attributes from them.
K_rcpt_copy_attrs_t copy_in(uint32_t country, const char* tz) {
  K_rcpt_attrs_t a = attrs(0, 0, country, 840, 0);
  a.tz = tz;
  K_rcpt_copy_attrs_t c;
  K_rcpt_setup_rcpt_attrs(&c, &a, true);
  return c;
}

// A host time is twelve digits, month first: "123124235959" is 12/31/24 23:59:59. Country 840
// shows the month first, 124 and 826 the day first. When both keys are present, the host time wins
// over the seconds.
TEST(Facts, TimeFromHostTimestampOrSecondsByCountry) {
  struct Case {
    KV kv;
    uint32_t country;
    const char* tz;
    const char* shown;
  };
  // The seconds do follow the zone: 1700000000 is 22:13:20 in UTC and 17:13:20 in New York, five
  // hours behind. Zero is a real time, the start of 1970, and must not be taken for a missing one.
  // The zero-field rows cover a negative number, a word, ten digits instead of twelve, month 13, a
  // stray letter and a number beyond 64 bits.
  const Case cases[] = {
      {{{"rcpt_host_ts", "123124235959"}}, 840, "UTC", "12/31/24 23:59:59"},
      {{{"rcpt_host_ts", "123124235959"}}, 124, "UTC", "31/12/24 23:59:59"},
      // The host's own time is never moved into the copy's zone.
      {{{"rcpt_host_ts", "010225080000"}}, 840, "America/New_York", "01/02/25 08:00:00"},
      {{{"timestamp", "1700000000"}}, 840, "UTC", "11/14/23 22:13:20"},
      {{{"timestamp", "1700000000"}}, 826, "UTC", "14/11/23 22:13:20"},
      {{{"timestamp", "1700000000"}}, 840, "America/New_York", "11/14/23 17:13:20"},
      {{{"timestamp", "0"}}, 840, "UTC", "01/01/70 00:00:00"},
      {{{"rcpt_host_ts", "010225080000"}, {"timestamp", "0"}}, 840, "UTC", "01/02/25 08:00:00"},
      // What cannot be read shows every field as zero.
      {{{"timestamp", "-5"}}, 840, "UTC", "00/00/00 00:00:00"},
      {{{"timestamp", "soon"}}, 840, "UTC", "00/00/00 00:00:00"},
      {{{"rcpt_host_ts", "1231242359"}}, 840, "UTC", "00/00/00 00:00:00"},
      {{{"rcpt_host_ts", "133124235959"}}, 840, "UTC", "00/00/00 00:00:00"},
      {{{"rcpt_host_ts", "12312423595x"}}, 840, "UTC", "00/00/00 00:00:00"},
      {{{"timestamp", "99999999999999999999"}}, 840, "UTC", "00/00/00 00:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    Dict d = from(c.kv);
    K_rcpt_copy_attrs_t copy = copy_in(c.country, c.tz);
    EXPECT_EQ(str(K_rcpt_format_time(d.get(), &copy)), c.shown);
  }
}

// The card type is matched without regard to case, and another or missing card type gives NULL
// even when an account type is present.
TEST(Facts, AccountTypeOnlyForInterac) {
  struct Case {
    KV kv;
    K_rcpt_lang_t lang;
    const char* shown;
  };
  // Entry mode "t" outranks the stated account: "checking" then shows as Flash Default, not
  // Chequing. Both spellings, checking and chequing, are known, while an unknown word such as
  // "business" is shown as it came.
  const Case cases[] = {
      {{{"cardtype", "Interac"}, {"rcpt_acct_type", "FLASH DEFAULT"}}, 0, "Flash Default"},
      {{{"cardtype", "interac"}, {"rcpt_acct_type", "Flash"}}, 1, "Flash Defaut"},
      {{{"cardtype", "Interac"}, {"rcpt_acct_type", "checking"}, {"rcpt_entry_mode", "t"}},
       0,
       "Flash Default"},
      {{{"cardtype", "Interac"}, {"rcpt_acct_type", "Checking"}}, 0, "Chequing"},
      {{{"cardtype", "Interac"}, {"rcpt_acct_type", "chequing"}}, 3, "Girokonto"},
      {{{"cardtype", "Interac"}, {"rcpt_acct_type", "SAVINGS"}}, 0, "Savings"},
      {{{"cardtype", "Interac"}, {"rcpt_acct_type", "business"}}, 0, "business"},
      {{{"cardtype", "Interac"}}, 0, "(none)"},
      {{{"cardtype", "Visa"}, {"rcpt_acct_type", "FLASH"}}, 0, "(none)"},
      {{{"rcpt_acct_type", "savings"}}, 0, "(none)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    Dict d = from(c.kv);
    EXPECT_EQ(str(K_rcpt_get_acct_type(d.get(), c.lang)), c.shown);
  }
}

// Codes that came with the answer are shown first, joined by a slash when both exist. Without them
// a code is derived from how the transaction ended, and NULL means that no rule applied.
TEST(Facts, ResponseCode) {
  struct Case {
    KV kv;
    const char* code;
  };
  const Case cases[] = {
      {{{"rcpt_issuer_resp_code", "00"}, {"rcpt_resp_code", "027"}}, "00/027"},
      {{{"rcpt_issuer_resp_code", "05"}}, "05"},
      {{{"rcpt_resp_code", "027"}, {"h_action", "status"}}, "027"},
      {{{"code", "AUTH"}, {"h_standin", "yes"}}, "Y3"},
      {{{"orig_code", "auth"}, {"code", "deny"}, {"h_standin", "true"}}, "Y3"},
      {{{"code", "AUTH"}}, "(none)"},
      {{{"code", "AUTH"}, {"h_errorcode", "KELVARA_CONNFAIL"}}, "(none)"},
      {{{"h_errorcode", "kelvara_connfail"}}, "Z3"},
      {{{"code", "TIMEOUT"}, {"h_action", "txnquick"}}, "Z3"},
      {{{"vorex_code", "CONN_MAXSENDS"}}, "Z3"},
      {{{"orig_vorex_code", "conn_maxattempts"}, {"vorex_code", "x"}}, "Z3"},
      {{{"phard_code", "NOREPLY"}}, "Z3"},
      {{{"h_errorcode", "emv_card_deny"}}, "Z1"},
      {{{"offline_decline", "carddecline"}, {"h_action", "TXNFINISH"}}, "Z1"},
      {{{"h_errorcode", "emv_card_deny"}, {"h_action", "txnstart"}}, "(none)"},
      {{}, "(none)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Dict d = from(c.kv);
    EXPECT_EQ(str(K_rcpt_get_respcode(d.get())), c.code);
  }
}

// Unlike the response code, the mode reads "code" without its orig_ form. A success from the host
// gives Issuer even for a DENY, unless h_errorcode holds something like DECLINED; one particular
// error code is let through. The action "txnstart" blanks the mode even for an approval.
TEST(Facts, AuthorisationMode) {
  struct Case {
    KV kv;
    const char* mode;
  };
  const Case cases[] = {
      {{{"code", "AUTH"}, {"phard_code", "SUCCESS"}}, "Issuer"},
      {{{"code", "AUTH"}, {"h_standin", "yes"}}, "Issuer Standin"},
      {{{"code", "AUTH"}}, "(none)"},
      {{{"orig_code", "AUTH"}, {"phard_code", "success"}}, "(none)"},  // "code" itself counts
      {{{"code", "DENY"}, {"vorex_code", "INT_SUCCESS"}}, "Issuer"},
      {{{"code", "DENY"}, {"vorex_code", "INT_SUCCESS"}, {"h_errorcode", "KELVARA_PROC_ERROR"}},
       "Issuer"},
      {{{"code", "DENY"}, {"vorex_code", "INT_SUCCESS"}, {"h_errorcode", "DECLINED"}}, "(none)"},
      {{{"reversal_reason", "CardDecline"}}, "Card"},
      {{{"code", "AUTH"}, {"phard_code", "success"}, {"h_action", "txnstart"}}, "(none)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Dict d = from(c.kv);
    EXPECT_EQ(str(K_rcpt_get_mode(d.get(), K_RCPT_LANG_EN)), c.mode);
  }
}

// The two statuses are independent: a card can decline or be removed and the PIN line still
// appears. A deny, a timeout or a bad PIN drops the PIN line, even when the PIN was bypassed.
// "pinsig" counts as verified by PIN, "sig" alone does not.
TEST(Facts, CardAndPinStatus) {
  struct Case {
    KV kv;
    const char* card;
    const char* pin;
  };
  const Case cases[] = {
      {{{"h_errorcode", "emv_card_removed"}, {"rcpt_emv_cvm", "pin"}},
       "Card Removed",
       "Verified By Pin"},
      {{{"reversal_reason", "cardremoved"}, {"rcpt_emv_pinbypass", "yes"}},
       "Card Removed",
       "Pin Bypassed"},
      {{{"offline_decline", "carddecline"}, {"rcpt_emv_cvm", "pinsig"}},
       "Declined By Card",
       "Verified By Pin"},
      {{{"rcpt_entry_mode", "F"}, {"rcpt_emv_cvm", "sig"}}, "Chip Card Swiped", "(none)"},
      {{{"code", "deny"}, {"rcpt_emv_cvm", "pin"}}, "(none)", "(none)"},
      {{{"orig_code", "TIMEOUT"}, {"rcpt_emv_cvm", "pin"}}, "(none)", "(none)"},
      {{{"phard_code", "BAD_PIN"}, {"rcpt_emv_pinbypass", "1"}}, "(none)", "(none)"},
      {{}, "(none)", "(none)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.card) + "/" + c.pin);
    Dict d = from(c.kv);
    EXPECT_EQ(str(K_rcpt_get_card_status(d.get(), K_RCPT_LANG_EN)), c.card);
    EXPECT_EQ(str(K_rcpt_get_pin_status(d.get(), K_RCPT_LANG_EN)), c.pin);
  }
}

// The rules have an order. A cancellation or a void beats an AUTH code, and a partial approval
// beats a full one. For the code itself the original value wins, so AUTH followed by DENY is still
// Approved.
TEST(Facts, Verdict) {
  struct Case {
    KV kv;
    const char* verdict;
  };
  // "voided" is found inside a comma-separated status list. Among denials, issuer_decline is
  // tested before the "decline" reason: with both set the text is Transaction Not Approved, not
  // Declined. A denial with no reason, or with UNKNOWN, counts as not completed.
  const Case cases[] = {
      {{{"h_errorcode", "CANCELED"}, {"code", "AUTH"}}, "Transaction Canceled"},
      {{{"reversal_reason", "customercancel"}}, "Transaction Canceled"},
      {{{"txnstatus", "voided,settled"}, {"code", "AUTH"}}, "Voided"},
      {{{"code", "AUTH"}, {"authamount", "5.00"}}, "Transaction Partially Approved"},
      {{{"orig_code", "AUTH"}, {"code", "DENY"}}, "Approved"},
      {{{"code", "success"}}, "Approved"},
      {{{"code", "CALL"}}, "Declined - Call Issuer"},
      {{{"code", "DENY"}, {"orig_phard_code", "call"}, {"phard_code", "x"}},
       "Declined - Call Issuer"},
      {{{"code", "DENY"}, {"issuer_decline", "true"}, {"phard_code", "decline"}},
       "Transaction Not Approved"},
      {{{"code", "DENY"}}, "Transaction Not Completed"},
      {{{"code", "DENY"}, {"phard_code", "UNKNOWN"}}, "Transaction Not Completed"},
      {{{"code", "DENY"}, {"phard_code", "decline"}}, "Declined"},
      // Approved first, then taken back: not an approval any more.
      {{{"orig_code", "AUTH"}, {"h_flowflags", "REVERSED"}}, "Transaction Not Completed"},
      {{{"code", "AUTH"}, {"reversal_reason", "carddecline"}}, "Transaction Not Completed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verdict);
    Dict d = from(c.kv);
    EXPECT_EQ(str(K_rcpt_get_result(d.get(), K_RCPT_LANG_EN)), c.verdict);
  }
}

TEST(Facts, SignatureDuplicateAndNotices) {
  Dict need = data({{"h_need_signature", "yes"}});
  EXPECT_TRUE(K_rcpt_need_signature_line(need.get()));
  // The number is the whole width including the X: 10 gives the X and nine underscores, 1 leaves
  // the X alone.
  EXPECT_EQ(str(K_rcpt_get_signature_line(need.get(), 10)), "X_________");
  EXPECT_EQ(str(K_rcpt_get_signature_line(need.get(), 1)), "X");
  EXPECT_EQ(str(K_rcpt_get_signature_agreement(need.get(), K_RCPT_LANG_EN)),
            "Cardholder Will Pay Card Issuer Above Amount Pursuant To Cardholder Agreement");
  EXPECT_EQ(K_rcpt_get_signature_electronic(need.get(), K_RCPT_LANG_EN), nullptr);

  // The captured flag is found as the second entry of a bar-separated list. It is independent of
  // h_need_signature, so a transaction can need no line and still report an electronic signature.
  Dict none = data({{"h_need_signature", "no"}, {"h_flowflags", "x|sigcaptured"}});
  EXPECT_FALSE(K_rcpt_need_signature_line(none.get()));
  EXPECT_EQ(K_rcpt_get_signature_line(none.get(), 10), nullptr);
  EXPECT_EQ(K_rcpt_get_signature_agreement(none.get(), K_RCPT_LANG_EN), nullptr);
  EXPECT_TRUE(K_rcpt_was_signature_electronic(none.get()));
  EXPECT_EQ(str(K_rcpt_get_signature_electronic(none.get(), K_RCPT_LANG_EN)),
            "Signature Captured Electronically");

  // Each of the three keys is enough by itself. Setting the same key to "0" must turn the answer
  // back, which shows that the value counts and not the mere presence of the key.
  for (const char* key : {"rcpt_duplicate", "h_rcpt_duplicate", "h_duplicate"}) {
    SCOPED_TRACE(key);
    Dict d = data({{key, "TRUE"}});
    EXPECT_TRUE(K_rcpt_is_duplicate(d.get()));
    set(d, key, "0");
    EXPECT_FALSE(K_rcpt_is_duplicate(d.get()));
  }
  EXPECT_EQ(str(K_rcpt_get_notice(K_RCPT_LANG_EN)),
            "Important - Retain This Copy For Your Records");
  EXPECT_EQ(str(K_rcpt_get_duplicate(K_RCPT_LANG_ES)), "Duplicar");
  EXPECT_EQ(str(K_rcpt_get_whos_copy(true, K_RCPT_LANG_IT)), "Copia per il cliente");
  EXPECT_EQ(str(K_rcpt_get_whos_copy(false, K_RCPT_LANG_DE)), "Handlerkopie");
}

TEST(Facts, OrigValueWinsOverTheLaterOne) {
  Dict d =
      data({{"code", "DENY"}, {"orig_code", "AUTH"}, {"phard_code", "x"}, {"orig_phard_code", ""}});
  EXPECT_EQ(str(K_rcpt_get_orig(d.get(), "code")), "AUTH");
  EXPECT_EQ(str(K_rcpt_get_orig(d.get(), "phard_code")), "x");  // an empty orig is absent
  // Neither the key nor its orig_ form exists here, so the lookup ends in NULL and not in an empty
  // text.
  EXPECT_EQ(str(K_rcpt_get_orig(d.get(), "vorex_code")), "(none)");
}

// The action word is passed directly and matched without regard to case. A word with no mapping,
// such as "settle", is returned unchanged, so a new action still prints something.
TEST(Facts, KindOfTransaction) {
  struct Case {
    const char* action;
    const char* type;
  };
  const Case cases[] = {
      {"sale", "Purchase"},
      {"EBTFSVOUCHER", "Purchase"},
      {"incremental", "Purchase"},
      {"preauth", "Authorization"},
      {"issue", "Activate"},
      {"void", "Refund"},
      {"merchreturn", "Refund"},
      {"credit", "Reload"},
      {"ebtcbbalance", "Balance Inquiry"},
      {"verifyonly", "Verification"},
      {"cardtype", "Administrative"},
      {"cashout", "Cash Out"},
      {"settle", "settle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    EXPECT_EQ(str(K_rcpt_get_tran_type(c.action, K_RCPT_LANG_EN)), c.type);
  }
  EXPECT_EQ(str(K_rcpt_get_tran_type("sale", K_RCPT_LANG_FR)), "Achat");
  EXPECT_EQ(K_rcpt_get_tran_type(nullptr, K_RCPT_LANG_EN), nullptr);
}

// This layout names a void or reversal after what it undoes: "void" with "purchase" is a Purchase
// Correction, and with no second word just a Correction. Undoing a preauth is the exception and
// reads as its completion. The general layout calls every void a Refund.
TEST(Facts, KindOfTransactionInTheProcessorLayout) {
  struct Case {
    const char* action;
    const char* correction;
    const char* type;
  };
  const Case cases[] = {
      {"sale", nullptr, "Purchase"},
      {"incremental", nullptr, "Purchase"},
      {"preauth", nullptr, "Pre-authorization"},
      {"force", nullptr, "Pre-authorization Completion"},
      {"preauthcomplete", nullptr, "Pre-authorization Completion"},
      {"refund", nullptr, "Refund"},
      {"void", "purchase", "Purchase Correction"},
      {"reversal", "REFUND", "Refund Correction"},
      {"void", "preauth", "Pre-authorization Completion"},
      {"void", nullptr, "Correction"},
      {"avsonly", nullptr, "Card Verification"},
      {"reload", nullptr, "Reload"},
      {"mystery", nullptr, "mystery"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    EXPECT_EQ(str(K_rcpt_get_tran_type_moneris(c.action, c.correction, K_RCPT_LANG_EN)), c.type);
  }
}

// The defaulted comparison covers all four fields, so a whole walk can be checked against an
// expected list, order included.
struct Line {
  std::string name, qty, price;
  K_rcpt_line_item_type_t type;
  bool operator==(const Line&) const = default;
};

// The callback gets its list through the user pointer, which must be the vector that walk()
// passes. A NULL quantity or price is kept as "-" to tell it from an empty text; a NULL name
// becomes empty.
void collect(K_rcpt_gen_t*, const char* name, const char* qty, const char* price,
             K_rcpt_line_item_type_t type, void* user) {
  static_cast<std::vector<Line>*>(user)->push_back(
      Line{name ? name : "", qty ? qty : "-", price ? price : "-", type});
}

// The list is returned as soon as the generator comes back, so this relies on every callback
// running during the call.
std::vector<Line> walk(const char* json) {
  std::vector<Line> out;
  K_rcpt_generate_line_items(json, nullptr, nullptr, &collect, &out);
  return out;
}

// Fixed and percent discounts on the order are held back to the end in their input order, so
// Coupon comes after Mystery although it is first in the text. The cash discount keeps its place.
// Modifiers follow their item, nested ones directly after their parent.
TEST(Facts, LineItemsListDiscountsLastAndClassifyModifiers) {
  const char* json = R"([
    {"type":"discount_fixed","name":"Coupon","price":"2"},
    {"type":"item","name":"Burger","qty":2,"price":8.5,"notes":"no onions",
     "modifiers":[{"type":"item","name":"Cheese","price":"1"},
                  {"type":"addon","name":"Bacon","price":"2",
                   "modifiers":[{"type":"discount_fixed","name":"Promo","price":"0.5"}]},
                  {"type":"discount_percent","name":"Staff","price":"10"},
                  {"type":"cashdiscount","name":"Odd","price":"1"},
                  {"name":"Plain","price":"x"}]},
    {"type":"Discount_Percent","name":"Loyalty","price":"5"},
    {"type":"cashdiscount","name":"Cash","price":"3"},
    {"type":"addon","name":"Bag","price":"0.10"},
    {"name":"Mystery"}
  ])";
  // A priced "item" modifier such as Cheese becomes an add-on, and a discount among modifiers
  // becomes an item discount. Money is formatted, 8.5 to $8.50, but percentages and the order's
  // cash discount keep their text. Plain's price "x" is no money value, so its price is absent and
  // the line stays.
  EXPECT_EQ(walk(json), (std::vector<Line>{
                            {"Burger", "2", "$8.50", K_RCPT_LINE_ITEM},
                            {"no onions", "-", "-", K_RCPT_LINE_NOTE},
                            {"Cheese", "-", "$1.00", K_RCPT_LINE_ADDON},
                            {"Bacon", "-", "$2.00", K_RCPT_LINE_ADDON},
                            {"Promo", "-", "$0.50", K_RCPT_LINE_ITEM_DISCOUNT_FIXED},
                            {"Staff", "-", "10", K_RCPT_LINE_ITEM_DISCOUNT_PERCENT},
                            {"Odd", "-", "$1.00", K_RCPT_LINE_ITEM},
                            {"Plain", "-", "-", K_RCPT_LINE_ITEM},
                            {"Cash", "-", "3", K_RCPT_LINE_ORDER_DISCOUNT_CASH},
                            {"Bag", "-", "$0.10", K_RCPT_LINE_ADDON},
                            {"Mystery", "-", "-", K_RCPT_LINE_ITEM},
                            {"Coupon", "-", "$2.00", K_RCPT_LINE_ORDER_DISCOUNT_FIXED},
                            {"Loyalty", "-", "5", K_RCPT_LINE_ORDER_DISCOUNT_PERCENT},
                        }));
}

// Broken JSON, other JSON types and NULL give no lines and no error. An array is accepted, but
// elements that are not objects are passed over, as in [1,2,"x"].
TEST(Facts, LineItemsOfTextThatIsNoArray) {
  const char* texts[] = {"", "{}", "{\"name\":\"x\"}", "[", "null", "[1,2,\"x\"]", "nonsense"};
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    EXPECT_TRUE(walk(t).empty());
  }
  EXPECT_TRUE(walk(nullptr).empty());
}

TEST(Facts, LineItemTypeNames) {
  const char* names[] = {"item",
                         "addon",
                         "item_discount_percent",
                         "item_discount_fixed",
                         "order_discount_percent",
                         "order_discount_fixed",
                         "order_discount_cash",
                         "note"};
  // The names are tied to the numeric values 0 to 7, so reordering the line types breaks this
  // test. The values just outside, 8 and -1, must give "unknown" and not read past the names.
  for (int t = 0; t < 8; ++t) EXPECT_STREQ(K_rcpt_line_item_type_to_str(t), names[t]);
  EXPECT_STREQ(K_rcpt_line_item_type_to_str(8), "unknown");
  EXPECT_STREQ(K_rcpt_line_item_type_to_str(-1), "unknown");
}

}  // namespace
