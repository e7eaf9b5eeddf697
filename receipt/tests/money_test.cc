// Amounts in the copy's currency and the sums of a transaction's money keys.

#include <gtest/gtest.h>

#include <string>

#include "kbase/list.h"
#include "krcpt/data.h"
#include "krcpt/rcpt.h"
#include "receipt_testing.h"

namespace {

using namespace rcpt_test;

// Both language slots get the same value, so the customer flag passed as true has no effect on the
// outcome. A table row then needs to name one language only.
K_rcpt_copy_attrs_t copy_for(K_rcpt_lang_t lang, uint32_t country, uint32_t currency) {
  K_rcpt_attrs_t a = attrs(lang, lang, country, currency, 0);
  K_rcpt_copy_attrs_t c;
  K_rcpt_setup_rcpt_attrs(&c, &a, true);
  return c;
}

// Turns a null result into "(none)", so one string comparison in a table covers both a shown
// amount and no amount at all.
std::string money_str(char* p) {
  Text t(p);
  return t ? std::string(t.get()) : std::string("(none)");
}

TEST(Money, ShownInTheCopysCurrency) {
  struct Case {
    const char* amount;
    K_rcpt_lang_t lang;
    uint32_t country, currency;
    const char* shown;
  };
  // Only language 1 with country 124 and currency 124 together puts the symbol behind; changing
  // one of the three brings it back to the front. Currency 978 brings the decimal comma whatever
  // the language, a minus sign stands between symbol and digits, and thousands are not grouped.
  // The euro and pound bytes stand in a literal of their own because a hex escape would otherwise
  // swallow the digits after it.
  const Case cases[] = {
      {"12.5", 0, 840, 978,
       "\xE2\x82\xAC"
       "12,50"},
      {"12.5", 0, 840, 826,
       "\xC2\xA3"
       "12.50"},
      {"12.5", 1, 124, 124, "12.50$"},
      {"12.5", 1, 840, 124, "$12.50"},
      {"12.5", 1, 124, 840, "$12.50"},
      {"12.5", 0, 124, 124, "$12.50"},
      {"12.5", 2, 840, 840, "$12.50"},
      {"-0.50", 0, 840, 840, "$-0.50"},
      {"-0.5", 0, 840, 978, "\xE2\x82\xAC-0,50"},
      {"1234567.8", 0, 840, 978,
       "\xE2\x82\xAC"
       "1234567,80"},
      {"7", 0, 840, 840, "$7.00"},
      {".5", 0, 840, 840, "$0.50"},
      {"3.000", 0, 840, 840, "$3.00"},
  };
  for (const Case& c : cases) {
    // The amount "12.5" occurs in several rows, so the currency is added to tell them apart in a
    // failure message.
    SCOPED_TRACE(c.amount + std::string(" ") + std::to_string(c.currency));
    K_rcpt_copy_attrs_t copy = copy_for(c.lang, c.country, c.currency);
    EXPECT_EQ(money_str(K_rcpt_format_money(c.amount, &copy)), c.shown);
  }
}

TEST(Money, TextsThatAreNoMoneyValueShowNothing) {
  // The input grammar is stricter than the output: "12,50" is refused although euro amounts are
  // shown that way. "1.234" fails on its third decimal, whereas "3.000" above passes because its
  // extra decimal is zero. The run of twenty nines is too large for a 64-bit integer.
  const char* bad[] = {"",      "abc", "12,50", "1.234", " 1.00",
                       "1.00 ", "+1",  "--1",   "1e3",   "99999999999999999999",
                       "$1.00", "."};
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    EXPECT_EQ(K_rcpt_format_money(b, nullptr), nullptr);
  }
  EXPECT_EQ(K_rcpt_format_money(nullptr, nullptr), nullptr);
}

TEST(Money, WithoutCopyAttributesTheDefaultsApply) {
  K_rcpt_copy_attrs_t c;
  // Null attributes are allowed and fill the copy with English, dollar, point and country 840. The
  // last check shows that a null copy given to the formatter leads to the same form.
  K_rcpt_setup_rcpt_attrs(&c, nullptr, false);
  EXPECT_EQ(c.lang, 0u);
  EXPECT_STREQ(c.currency_symbol, "$");
  EXPECT_EQ(c.decimal_sep, '.');
  EXPECT_FALSE(c.symbol_after);
  EXPECT_EQ(c.country, 840u);
  EXPECT_EQ(money_str(K_rcpt_format_money("4", nullptr)), "$4.00");
}

TEST(Money, CopyAttributesTakeTheCopysLanguage) {
  // The first language belongs to the customer copy and the second to the merchant copy; the flag
  // of the setup call picks one. With country and currency both 124, French gives "1.00$" and
  // English "$1.00", so the symbol's place reveals which language was taken.
  K_rcpt_attrs_t a = attrs(K_RCPT_LANG_FR, K_RCPT_LANG_EN, 124, 124, 0);
  K_rcpt_copy_attrs_t cust, merch;
  K_rcpt_setup_rcpt_attrs(&cust, &a, true);
  K_rcpt_setup_rcpt_attrs(&merch, &a, false);
  EXPECT_EQ(money_str(K_rcpt_format_money("1", &cust)), "1.00$");
  EXPECT_EQ(money_str(K_rcpt_format_money("1", &merch)), "$1.00");
}

TEST(Money, SumsOfAList) {
  struct Case {
    std::vector<const char*> entries;
    const char* sum;
  };
  // An empty entry adds nothing, while a malformed one such as "x" spoils the whole sum.
  // 92233720368547758.07 is 9223372036854775807 cents, the largest signed 64-bit value, so one
  // more cent must give no result instead of a wrapped one.
  const Case cases[] = {
      {{"1.00", "2.50"}, "$3.50"},
      {{"1.00", "-2.50"}, "$-1.50"},
      {{"0.25", "-0.75"}, "$-0.50"},  // the sign survives a whole part of zero
      {{"-0.05"}, "$-0.05"},
      {{}, "$0.00"},
      {{"1", "", "2"}, "$3.00"},
      {{"1", "x"}, "(none)"},
      {{"92233720368547758.07", "0.01"}, "(none)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sum);
    K_str_list_t* l = K_str_list_create(0);
    for (const char* e : c.entries) K_str_list_append(l, e);
    EXPECT_EQ(money_str(K_rcpt_format_monies(l, nullptr)), c.sum);
    // Formatting leaves the list with its caller, so each row destroys the one it made.
    K_str_list_destroy(l);
  }
  // A null list gives null, unlike the empty list above, which sums to $0.00.
  EXPECT_EQ(K_rcpt_format_monies(nullptr, nullptr), nullptr);
}

TEST(Money, SubtotalTotalAndOrderSubtotal) {
  // The subtotal takes tip and tax out of the amount and puts the discount back: 20.00 - 2.00 -
  // 1.00 + 0.50 = 17.50. The total goes the other way and adds h_tip and h_cashback: 20.00 + 3 +
  // 10 = 33.00.
  Dict d = data({{"amount", "20.00"},
                 {"examount", "2.00"},
                 {"tax", "1.00"},
                 {"discountamount", "0.50"},
                 {"h_tip", "3"},
                 {"h_cashback", "10"}});
  EXPECT_EQ(money_str(K_rcpt_format_subtotal(d.get(), nullptr)), "$17.50");
  EXPECT_EQ(money_str(K_rcpt_format_total_amount(d.get(), nullptr)), "$33.00");

  // Each term has a different value, so a missed or doubled key changes the result: 100 - (1 + 2 +
  // 3 + 4 + 5 + 6 + 7) + 8 = 80.
  Dict all = data({{"amount", "100"},
                   {"examount", "1"},
                   {"tax", "2"},
                   {"cashbackamount", "3"},
                   {"surchargeamount", "4"},
                   {"fee", "5"},
                   {"convenience_fee", "6"},
                   {"supplemental_fee", "7"},
                   {"discountamount", "8"}});
  EXPECT_EQ(money_str(K_rcpt_format_subtotal(all.get(), nullptr)), "$80.00");

  // A subtotal below zero is shown with its sign and not held at zero: 1.00 - 1.25 = -0.25.
  Dict negative = data({{"amount", "1.00"}, {"tax", "1.25"}});
  EXPECT_EQ(money_str(K_rcpt_format_subtotal(negative.get(), nullptr)), "$-0.25");

  // Orders use keys of their own: 30 - 3.5 - 1.25 = 25.25.
  Dict order = data({{"order_total", "30"}, {"order_tip", "3.5"}, {"order_tax", "1.25"}});
  EXPECT_EQ(money_str(K_rcpt_format_order_subtotal(order.get(), nullptr)), "$25.25");

  // Without the first key there is no sum at all; a malformed term spoils it.
  Dict none = data({{"tax", "1.00"}, {"order_tip", "1"}});
  EXPECT_EQ(K_rcpt_format_subtotal(none.get(), nullptr), nullptr);
  EXPECT_EQ(K_rcpt_format_total_amount(none.get(), nullptr), nullptr);
  EXPECT_EQ(K_rcpt_format_order_subtotal(none.get(), nullptr), nullptr);
  Dict bad = data({{"amount", "20.00"}, {"tax", "1.0.0"}});
  EXPECT_EQ(K_rcpt_format_subtotal(bad.get(), nullptr), nullptr);
}

TEST(Money, AuthorisedAmountAndAmountDue) {
  struct Case {
    const char* amount;
    const char* auth;
    const char* authorised;
    const char* due;
  };
  // The authorised amount appears only when it is not zero and differs from the amount by value,
  // so "20" equals "20.00". The amount due is the difference when that is positive: 20.00 - 15.00
  // = 5.00, while 25.00 authorised leaves nothing due. Zero authorised hides the first figure but
  // leaves the full $20.00 due.
  const Case cases[] = {
      {"20.00", "15.00", "$15.00", "$5.00"},  {"20.00", "20.00", "(none)", "(none)"},
      {"20.00", "20", "(none)", "(none)"},    {"20.00", "0.00", "(none)", "$20.00"},
      {"20.00", "25.00", "$25.00", "(none)"}, {"20.00", nullptr, "(none)", "(none)"},
      {nullptr, "5.00", "(none)", "(none)"},  {"20.00", "abc", "(none)", "(none)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.amount ? c.amount : "-") + "/" + (c.auth ? c.auth : "-"));
    Dict d = data({});
    // A null in the table leaves the key out of the dictionary, which is a different case from an
    // empty value.
    if (c.amount) set(d, "amount", c.amount);
    if (c.auth) set(d, "authamount", c.auth);
    EXPECT_EQ(money_str(K_rcpt_format_authamount(d.get(), nullptr)), c.authorised);
    EXPECT_EQ(money_str(K_rcpt_format_amount_due(d.get(), nullptr)), c.due);
  }
}

TEST(Money, PaymentDiscounts) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> kv;
    const char* discount;
    const char* cash;
  };
  // For a cash payment without order_total, the cash discount is split off from the payment
  // discount: 3.00 - 1.00 leaves 2.00, and 1.00 - 1.00 leaves nothing to show. The card type is
  // compared without regard to case. With an order total or another card type the discount stays
  // whole.
  const Case cases[] = {
      {{{"discountamount", "2.00"}}, "$2.00", "(none)"},
      {{{"discountamount", "0.00"}}, "(none)", "(none)"},
      {{}, "(none)", "(none)"},
      {{{"discountamount", "3.00"}, {"cardtype", "cash"}, {"order_cash_discount", "1.00"}},
       "$2.00",
       "$1.00"},
      {{{"discountamount", "1.00"}, {"cardtype", "CASH"}, {"order_cash_discount", "1.00"}},
       "(none)",
       "$1.00"},
      {{{"discountamount", "3.00"},
        {"cardtype", "cash"},
        {"order_total", "9.00"},
        {"order_cash_discount", "1.00"}},
       "$3.00",
       "(none)"},
      {{{"discountamount", "3.00"}, {"cardtype", "visa"}, {"order_cash_discount", "1.00"}},
       "$3.00",
       "(none)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.discount) + "/" + c.cash);
    Dict d = data({});
    for (auto& [k, v] : c.kv) set(d, k, v);
    // Both pointers start as a non-null dummy, so the function has to write null itself where
    // there is nothing to show.
    char* disc = reinterpret_cast<char*>(1);
    char* cash = reinterpret_cast<char*>(1);
    K_rcpt_format_payment_discounts(d.get(), nullptr, &disc, &cash);
    EXPECT_EQ(money_str(disc), c.discount);
    EXPECT_EQ(money_str(cash), c.cash);
  }
}

TEST(Money, ZeroMoneyOrderMoneyAndPartialPayment) {
  struct Zero {
    const char* text;
    bool zero;
  };
  // The listed texts count as non-zero exactly when they hold a digit from 1 to 9. Blank and
  // malformed texts are therefore zero here, although the formatter refuses them, and "$0,10" is
  // not.
  const Zero zeros[] = {{"0.00", true},  {"-0", true},     {"", true},    {"abc", true},
                        {"0.01", false}, {"$0,10", false}, {"100", false}};
  for (const Zero& z : zeros) {
    SCOPED_TRACE(z.text);
    EXPECT_EQ(K_rcpt_is_zero_money(z.text), z.zero);
  }
  EXPECT_TRUE(K_rcpt_is_zero_money(nullptr));

  struct Order {
    const char* total;
    const char* amount;
    bool order, partial;
  };
  // A non-zero order_total makes it an order. The payment is partial when the amount differs by
  // value, so "30" against "30.00" is not, while a missing amount is. Without order money there is
  // no partial payment either.
  const Order orders[] = {{"30.00", "30.00", true, false},  {"30.00", "30", true, false},
                          {"30.00", "10.00", true, true},   {"0.00", "10.00", false, false},
                          {nullptr, "10.00", false, false}, {"30.00", nullptr, true, true}};
  for (const Order& o : orders) {
    SCOPED_TRACE(std::string(o.total ? o.total : "-") + "/" + (o.amount ? o.amount : "-"));
    Dict d = data({});
    if (o.total) set(d, "order_total", o.total);
    if (o.amount) set(d, "amount", o.amount);
    EXPECT_EQ(K_rcpt_have_order_money(d.get()), o.order);
    EXPECT_EQ(K_rcpt_is_order_parital_payment(d.get()), o.partial);
  }
}

}  // namespace
