// Amounts, card-not-present, the food amount check, the card helpers and the merchant's BIN
// ranges.

#include <gtest/gtest.h>

#include <string>

#include "core/results/amounts.h"
#include "kcard/binranges.h"
#include "kcard/cardtype.h"
#include "results_testing.h"

namespace {

using h::testing::take;
using h::testing::TxnFixture;

// Adds nothing to the fixture; it gives these tests a suite name of their own and access to txn()
// and merch_.
class Amounts : public TxnFixture {};

// The sum is made in whole cents: "10", "1.5" and "20.00" are 1000 + 150 + 2000 = 3150, written
// "31.50". A sum of -50 cents keeps its minus sign although the part before the point is zero. Tip
// alone makes no total. The largest case is exactly the signed 64-bit maximum in cents, so one
// more cent means no amount and not a wrapped one.
TEST_F(Amounts, TotalAddsTipAndCashbackAndKeepsItsSign) {
  struct Case {
    const char* amount;  // NULL: absent
    const char* tip;
    const char* cashback;
    int64_t cents;
    const char* text;  // "<none>" when there is no amount
  };
  const Case cases[] = {
      {"10.00", "", "", 1000, "10.00"},
      {"10", "1.5", "20.00", 3150, "31.50"},
      {"0.05", "", "", 5, "0.05"},
      {"-0.50", "", "", -50, "-0.50"},
      {"1.00", "-1.50", "", -50, "-0.50"},
      {"", "1.00", "", 0, "<none>"},
      {nullptr, "1.00", "", 0, "<none>"},
      {"92233720368547758.07", "0.01", "", 0, "<none>"},  // past 64 bits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.amount ? c.amount : "(absent)");
    h_txn_t* t = c.amount ? txn({{"amount", c.amount}}) : txn({});
    t->tip = c.tip;
    t->cashback = c.cashback;
    EXPECT_EQ(h_txn_calc_amount_num(t), c.cents);
    // Filled beforehand so that the check for an empty string proves that a failed call clears the
    // buffer.
    char buf[32] = "junk";
    bool has = h_txn_calc_amount(t, buf, sizeof buf);
    EXPECT_EQ(has ? std::string(buf) : "<none>", c.text);
    if (!has) {
      EXPECT_STREQ(buf, "");
    }
  }
}

// "1234.00" needs 8 bytes with its terminator and the buffer has 5. The call fails and leaves an
// empty string, because a shortened amount could be taken for a real one.
TEST_F(Amounts, TotalThatDoesNotFitTheBufferIsRefused) {
  h_txn_t* t = txn({{"amount", "1234.00"}});
  char buf[5] = "junk";
  EXPECT_FALSE(h_txn_calc_amount(t, buf, sizeof buf));
  EXPECT_STREQ(buf, "");
}

struct FoodCase {
  const char* food;  // NULL: absent
  const char* amount;
  bool allow_maybe;
  bool ok;
  const char* error;
  const char* rewritten;  // the food amount after the check
};

// An accepted amount is rewritten in the request with two decimals, so "5" becomes "5.00" and ".5"
// becomes "0.50"; a refused one stays as sent. "maybe" matches in any case and passes only where
// the caller allows it. The food amount may equal the full amount but not exceed it: 10.00 of
// 10.00 passes and 10.01 does not.
TEST_F(Amounts, FoodAmountChecks) {
  const FoodCase cases[] = {
      {nullptr, "10.00", false, true, "", "<absent>"},
      {"5", "10.00", false, true, "", "5.00"},
      {"10.00", "10.00", false, true, "", "10.00"},
      {".5", "10.00", false, true, "", "0.50"},
      {"MAYBE", "10.00", true, true, "", "MAYBE"},
      {"maybe", "10.00", false, false,
       "Invalid parameter: h_foodamount cannot be 'maybe' for this operation", "maybe"},
      {"5.00", nullptr, false, false,
       "Invalid parameter: h_foodamount can only be specified with amount", "5.00"},
      {"abc", "10.00", false, false, "Invalid parameter: h_foodamount is not in a monetary format",
       "abc"},
      {"1.005", "10.00", false, false, "Invalid parameter: h_foodamount could not be determined",
       "1.005"},
      {"0.00", "10.00", false, false, "Invalid parameter: h_foodamount cannot be 0.00", "0.00"},
      {"0", "10.00", false, false, "Invalid parameter: h_foodamount cannot be 0.00", "0"},
      {"10.01", "10.00", false, false,
       "Invalid parameter: food amount ($10.01) cannot be greater than amount ($10.00)", "10.01"},
  };
  for (const FoodCase& c : cases) {
    SCOPED_TRACE(c.food ? c.food : "(absent)");
    h::Dict req(K_hash_dict_create_request());
    // Null columns are not inserted at all, since an absent key and an empty value are different
    // inputs.
    if (c.food) K_hash_dict_insert(req.get(), "h_foodamount", c.food);
    if (c.amount) K_hash_dict_insert(req.get(), "amount", c.amount);
    char err[128] = "";
    EXPECT_EQ(h_txn_verify_food_amount(req.get(), c.allow_maybe, err, sizeof err), c.ok);
    EXPECT_STREQ(err, c.error);
    EXPECT_EQ(get(req, "h_foodamount"), c.rewritten);
  }
}

// One reason is enough: the "key" flag, industry 2 or 4, or a cardpresent value of "no". With none
// of these the card counts as present, also when cardpresent is not given.
TEST_F(Amounts, CardNotPresentByFlagIndustryOrRequest) {
  struct Case {
    const char* flags;
    uint32_t industry;
    const char* cardpresent;
    bool cnp;
  };
  const Case cases[] = {
      {"key", 1, nullptr, true},       {"", 2, nullptr, true},         {"", 4, nullptr, true},
      {"", 1, "no", true},             {"", 1, "yes", false},          {"", 1, nullptr, false},
      {"", 8, "TRUE", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.flags) + "/" + std::to_string(c.industry));
    // Set for every row, because the merchant record outlives the loop pass and would otherwise
    // carry over the previous industry.
    merch_.industry = c.industry;
    h_txn_t* t = c.cardpresent ? txn({{"h_flags", c.flags}, {"cardpresent", c.cardpresent}})
                               : txn({{"h_flags", c.flags}});
    EXPECT_EQ(h_txn_iscnp(t), c.cnp);
  }
}

// The two answers are independent. For "balanceinq" an amount is not allowed, yet the required
// check still says true, so that check alone does not show that an amount may be sent. "CASHOUT"
// shows that the server action matches in upper case too.
TEST_F(Amounts, WhichActionsTakeOrNeedAnAmount) {
  struct Case {
    const char* action;
    const char* tab;
    const char* server_action;
    bool allowed;
    bool required;
  };
  const Case cases[] = {
      {"txnrequest", nullptr, "sale", true, true},
      {"txnrequest", nullptr, "balanceinq", false, true},
      {"txnrequest", nullptr, "CASHOUT", false, true},
      {"txnrequest", nullptr, "cardtype", false, true},
      {"txnrequest", nullptr, "return", true, false},
      {"txnrequest", nullptr, "void", true, false},
      {"txnrequest", nullptr, "activate", true, false},
      {"txnrequest", nullptr, "admin", true, false},
      {"tab", "open", nullptr, false, true},
      {"tab", "void", nullptr, false, true},
      {"tab", "close", nullptr, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + (c.tab ? c.tab : "") + (c.server_action ? c.server_action : ""));
    // Tab rows have no server action and the others have no tab action, so each kind passes only
    // the keys it has.
    h_txn_t* t = c.tab ? txn({{"h_action", c.action}, {"h_tab", c.tab}})
                       : txn({{"h_action", c.action}, {"action", c.server_action}});
    EXPECT_EQ(h_txn_amount_allowed(t), c.allowed);
    EXPECT_EQ(h_txn_amount_required(t), c.required);
  }
}

// The masked form keeps the length of the account: 16 digits become twelve X and the last four.
// Without a card entry the helpers return null, and so does an account as short as "12", whose
// digits are not passed off as a last four.
TEST_F(Amounts, CardHelpersRebuildTheCardFromTheCardEntry) {
  h_txn_t* t = txn({});
  put_entry(t, {{"account", "4111111111111111"}, {"expdate", "1249"}});
  EXPECT_EQ(take(h_txn_get_account(t)), "4111111111111111");
  EXPECT_EQ(take(h_txn_get_account_last4(t)), "1111");
  EXPECT_EQ(take(h_txn_get_account_masked(t)), "XXXXXXXXXXXX1111");
  h_txn_t* none = txn({});
  EXPECT_EQ(take(h_txn_get_account(none)), "<null>");
  EXPECT_EQ(take(h_txn_get_account_masked(none)), "<null>");
  h_txn_t* bad = txn({});
  put_entry(bad, {{"account", "12"}});
  EXPECT_EQ(take(h_txn_get_account_last4(bad)), "<null>");
}

// Loading is tolerant: the unreadable cardparams row is skipped, the gift range is kept, and the
// call still returns 1 with one range. The test card begins with 6035715555, which lies between
// 6035710000 and 6035719999, so it is a gift card. Debit and Interac support follow from the
// merchant's card classes, not from the ranges.
TEST_F(Amounts, MerchantBinRangesLoadWhatTheyCanAndTakeTheCardClasses) {
  merch_.card_classes = 0x8 | 0x80;
  h_txn_t* t = txn({});
  put(t->db_result, {{"gift_binrange", "6035710000-6035719999"}, {"cardparams", "not,a,raid\nrow"}});
  KC_binranges_t* set = nullptr;
  char err[128] = "";
  ASSERT_EQ(h_txn_get_merchant_bins(t, &set, err, sizeof err), 1);
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(KC_binranges_num_ranges(set), 1u);
  EXPECT_EQ(KC_binranges_cardtype(set, "6035715555555555", false, nullptr, nullptr), KC_CARDTYPE_GIFT);
  EXPECT_TRUE(KC_binranges_supports_debit(set));
  EXPECT_TRUE(KC_binranges_supports_interac(set));
  EXPECT_FALSE(KC_binranges_supports_ebt(set));
  // The caller owns the set and must destroy it before the next call stores a new one in the same
  // variable.
  KC_binranges_destroy(set);

  // Even when no range can be read the call succeeds and returns an empty set, which still has to
  // be destroyed.
  h_txn_t* broken = txn({});
  put(broken->db_result, {{"gift_binrange", "not a range"}});
  ASSERT_EQ(h_txn_get_merchant_bins(broken, &set, err, sizeof err), 1);
  EXPECT_EQ(KC_binranges_num_ranges(set), 0u);
  KC_binranges_destroy(set);
}

}  // namespace
