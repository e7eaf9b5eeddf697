// The processor layouts: the 40-column receipt and the 70-column e-commerce receipt.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "krcpt/rcpt.h"
#include "receipt_testing.h"

namespace {

using namespace rcpt_test;
using Strings = std::vector<std::string>;

// Checks the plain-text layouts made for one processor, where every column counts. The generator
// returns a dictionary of text blocks per copy, and the tests split a block into lines and compare
// them with their exact padding. Industry bit 0x04 selects the 70-column e-commerce layout, and
// the 40-column one is used in the tests without that bit. Texts come out in upper case, with
// labels on the left and values ending at the right edge in the 40-column form.
Dict moneris(const Dict& d, K_rcpt_attrs_t a) {
  return Dict(K_rcpt_generate_plain_moneris(d.get(), &a));
}

// Used to compare centred lines without their padding. For a string of spaces only, or an empty
// one, the search returns npos and the erase clears the string.
std::string trim_left(std::string s) {
  s.erase(0, s.find_first_not_of(' '));
  return s;
}

// One receipt with most fields set, compared block by block. Centred lines get half of the free
// width on the left, rounded down, and nothing on the right: TRANSACTION RECORD has 18 characters,
// so (40 - 18) / 2 = 11 spaces.
TEST(MonerisReceipt, FortyColumnLayout) {
  Dict d = data({{"merch_name", "Corner Store"},
                 {"merch_addr1", "1 Main St"},
                 {"action", "sale"},
                 {"cardtype", "mc"},
                 {"account", "****4242"},
                 {"rcpt_host_ts", "123124235959"},
                 {"rcpt_entry_mode", "t"},
                 {"auth", "A1B2"},
                 {"rcpt_custom", "refnum:66001"},
                 {"amount", "10.00"},
                 {"code", "AUTH"},
                 {"rcpt_issuer_resp_code", "00"},
                 {"rcpt_resp_code", "027"},
                 {"ordernum", "INV9"},
                 {"ttid", "55"},
                 {"rcpt_emv_name", "MASTERCARD"},
                 {"rcpt_emv_aid", "A0000000041010"},
                 {"h_duplicate", "yes"}});
  Dict r = moneris(d, us_attrs(0x20));
  EXPECT_EQ(keys(r.get()), (Strings{"cust_merch_info", "cust_type", "cust_money", "cust_reference",
                                    "cust_disposition", "cust_notice"}));
  EXPECT_EQ(lines(block(r.get(), "cust_merch_info")),
            (Strings{spaces(11) + "TRANSACTION RECORD", "", spaces(15) + "DUPLICATE", "",
                     "CORNER STORE", "1 MAIN ST"}));
  EXPECT_EQ(block(r.get(), "cust_type"), "TYPE: PURCHASE");
  // A label and its value share the 40 columns: 7 for the label, 27 spaces and 6 for $10.00. The
  // short card code mc is written out in full.
  EXPECT_EQ(lines(block(r.get(), "cust_money")),
            (Strings{"ACCOUNT TYPE: MASTERCARD", "AMOUNT:" + spaces(27) + "$10.00",
                     "TOTAL:" + spaces(28) + "$10.00"}));
  EXPECT_EQ(lines(block(r.get(), "cust_reference")),
            (Strings{"CARD:" + spaces(27) + "****4242", "TIME:" + spaces(18) + "12/31/24 23:59:59",
                     "REFERENCE:" + spaces(23) + "66001 H", "AUTH:" + spaces(31) + "A1B2",
                     "MASTERCARD", "A0000000041010"}));
  // The last line puts the issuer code before the verdict and the response code after it. That
  // makes 27 characters, so (40 - 27) / 2 = 6 spaces go in front.
  EXPECT_EQ(lines(block(r.get(), "cust_disposition")),
            (Strings{"", "INVOICE #:" + spaces(26) + "INV9", "TTID:" + spaces(33) + "55", "",
                     spaces(6) + "00 APPROVED - THANK YOU 027"}));
  // Long texts wrap at a word boundary and each part is centred on its own. The first part has 37
  // characters and gets one space; RECORDS would bring it to 45, so it moves to the next line with
  // 16.
  EXPECT_EQ(lines(block(r.get(), "cust_notice")),
            (Strings{" IMPORTANT - RETAIN THIS COPY FOR YOUR", spaces(16) + "RECORDS", "",
                     spaces(13) + "CUSTOMER COPY", "", spaces(15) + "DUPLICATE"}));
}

// The amount of 20.00 already contains cash back and tax, so the AMOUNT line shows 20.00 - 5.00 -
// 1.00 = 14.00. The tip comes on top, and the total is 14.00 + 2.00 + 5.00 + 1.00 = 22.00. The
// amount due is the requested 20.00 less the authorized 15.00. A balance of 0 is printed here,
// unlike in the HTML, JSON and XML forms, but only on the customer copy.
TEST(MonerisReceipt, MoneyBlockWithPartialApprovalAndExtras) {
  Dict d = data({{"cardtype", "Interac"},
                 {"rcpt_acct_type", "savings"},
                 {"amount", "20.00"},
                 {"authamount", "15.00"},
                 {"h_tip", "2.00"},
                 {"cashbackamount", "5.00"},
                 {"tax", "1.00"},
                 {"balance", "0"}});
  Dict r = moneris(d, us_attrs());
  EXPECT_EQ(
      lines(block(r.get(), "cust_money")),
      (Strings{"ACCOUNT TYPE: INTERAC" + spaces(12) + "SAVINGS", "AMOUNT:" + spaces(27) + "$14.00",
               "PARTIALLY APPROVED:" + spaces(15) + "$15.00", "AMOUNT DUE:" + spaces(24) + "$5.00",
               "TIP:" + spaces(31) + "$2.00", "CASHBACK:" + spaces(26) + "$5.00",
               "TAX:" + spaces(31) + "$1.00", "TOTAL:" + spaces(28) + "$22.00",
               "BALANCE:" + spaces(27) + "$0.00"}));
  EXPECT_EQ(block(r.get(), "merch_money").find("BALANCE"), std::string::npos);
}

// Short codes are matched without regard to case and replaced by the full name; visa is simply put
// in upper case. With no amount in the data the money block is this single line, so the whole
// block can be compared.
TEST(MonerisReceipt, CardNames) {
  struct Case {
    const char* cardtype;
    const char* shown;
  };
  const Case cases[] = {
      {"disc", "DISCOVER"}, {"MC", "MASTERCARD"}, {"amex", "AMERICAN EXPRESS"}, {"visa", "VISA"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cardtype);
    Dict d = data({{"cardtype", c.cardtype}});
    Dict r = moneris(d, us_attrs(0x20));
    EXPECT_EQ(block(r.get(), "cust_money"), std::string("ACCOUNT TYPE: ") + c.shown);
  }
}

TEST(MonerisReceipt, VerdictLine) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> kv;
    std::string verdict;
  };
  // The cases show which field wins. An orig_code of success gives an approval although code says
  // something else, and a reversal overrides an approval and hides both response codes. Issuer
  // code 51 means not approved for an Interac card but not completed for a Visa card, and code 50
  // with Interac is not completed either, so the result depends on card type and code together.
  const Case cases[] = {
      {{{"code", "AUTH"}, {"rcpt_issuer_resp_code", "00"}, {"rcpt_resp_code", "027"}},
       "00 APPROVED - THANK YOU 027"},
      {{{"orig_code", "success"}, {"code", "x"}}, "APPROVED - THANK YOU"},
      {{{"h_errorcode", "canceled"}, {"rcpt_resp_code", "999"}}, "TRANSACTION CANCELED 999"},
      {{{"code", "tout"}, {"rcpt_issuer_resp_code", "91"}}, "91 TRANSACTION NOT COMPLETED"},
      {{{"phard_code", "call"}}, "TRANSACTION NOT COMPLETED"},
      // A reversed transaction shows neither codes nor an approval.
      {{{"code", "DENY"},
        {"h_flowflags", "reversed"},
        {"rcpt_issuer_resp_code", "00"},
        {"rcpt_resp_code", "027"}},
       "TRANSACTION NOT COMPLETED"},
      {{{"orig_code", "AUTH"}, {"h_flowflags", "REVERSED"}, {"rcpt_issuer_resp_code", "00"}},
       "TRANSACTION NOT COMPLETED"},
      {{{"orig_code", "AUTH"}, {"reversal_reason", "carddecline"}}, "TRANSACTION NOT COMPLETED"},
      {{{"cardtype", "interac"}, {"rcpt_issuer_resp_code", "51"}}, "51 TRANSACTION NOT APPROVED"},
      {{{"cardtype", "visa"}, {"rcpt_issuer_resp_code", "51"}}, "51 TRANSACTION NOT COMPLETED"},
      {{{"cardtype", "interac"}, {"rcpt_issuer_resp_code", "50"}}, "50 TRANSACTION NOT COMPLETED"},
      {{{"issuer_decline", "yes"}, {"rcpt_resp_code", "481"}}, "TRANSACTION NOT APPROVED 481"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verdict);
    Dict d = data({});
    for (auto& [k, v] : c.kv) set(d, k, v);
    Dict r = moneris(d, us_attrs(0x20));
    Strings ls = lines(block(r.get(), "cust_disposition"));
    EXPECT_EQ(trim_left(ls.back()), c.verdict);
    // The full length shows that the line is centred and has no trailing spaces: 20 characters
    // give 10 + 20 = 30. The subtraction is unsigned, so a verdict longer than 40 characters would
    // wrap around here.
    EXPECT_EQ(ls.back().size(), (40 - c.verdict.size()) / 2 + c.verdict.size());
  }
}

TEST(MonerisReceipt, DispositionStatusLines) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> kv;
    Strings head;  // the lines before the invoice and TTID lines
  };
  // Some fields only count in combination. The error emv_card_deny gives a status line only when
  // the flow is also reversed, while offline_decline gives it alone. The PIN and swipe lines
  // appear with an approval but not with a denial. Where a head ends in an empty string, the
  // status line is followed by a blank line of its own, in addition to the one checked below.
  const Case cases[] = {
      {{{"h_errorcode", "emv_card_removed"}}, {"CARD REMOVED - 991", ""}},
      {{{"reversal_reason", "cardremoved"}, {"code", "AUTH"}}, {"CARD REMOVED - 991", ""}},
      {{{"h_errorcode", "emv_card_deny"}, {"h_flowflags", "REVERSED"}},
       {"DECLINED BY CARD - 990", ""}},
      {{{"h_errorcode", "emv_card_deny"}}, {}},
      {{{"offline_decline", "carddecline"}}, {"DECLINED BY CARD - 990", ""}},
      {{{"code", "AUTH"}, {"rcpt_emv_pinbypass", "yes"}, {"rcpt_entry_mode", "f"}},
       {"PIN BYPASSED", "CHIP CARD SWIPED"}},
      {{{"code", "DENY"}, {"rcpt_emv_cvm", "pin"}, {"rcpt_entry_mode", "f"}}, {}},
      {{{"h_emv_chip_malfunction", "true"}, {"authamount", "1.00"}},
       {"CHIP MALFUNCTION", "TRANSACTION PARTIALLY APPROVED"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head.empty() ? "(none)" : c.head.front());
    Dict d = data({});
    for (auto& [k, v] : c.kv) set(d, k, v);
    Dict r = moneris(d, us_attrs(0x20));
    Strings ls = lines(block(r.get(), "cust_disposition"));
    // Fatal, because the iterator range and the index below would run past the end of a shorter
    // block.
    ASSERT_GE(ls.size(), c.head.size() + 3);
    EXPECT_EQ(Strings(ls.begin(), ls.begin() + c.head.size()), c.head);
    EXPECT_EQ(ls[c.head.size()], "");  // the blank line before the invoice and TTID lines
  }
}

TEST(MonerisReceipt, FormFactorLineByIndustry) {
  // The two flags say on which copy the form factor line is expected to be the last line of the
  // disposition block.
  struct Case {
    uint32_t industry;
    bool cust, merch;
  };
  const Case cases[] = {{0x80, true, false}, {0x01, false, true}, {0x20, false, false}};
  Dict d = data({{"rcpt_emv_form_factor", "0F"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.industry);
    Dict r = moneris(d, us_attrs(c.industry));
    const std::string ff = "FF/DT" + spaces(33) + "0F";
    // The comparison result is itself compared with the flag, so the same line checks both
    // presence and absence. It needs the customer disposition block to exist in all three cases.
    EXPECT_EQ(lines(block(r.get(), "cust_disposition")).back() == ff, c.cust);
    // Only the 0x01 case has a merchant disposition block, so the merchant lines are read under a
    // condition.
    EXPECT_EQ(K_hash_dict_exists(r.get(), "merch_disposition"), c.industry == 0x01);
    if (c.merch) {
      EXPECT_EQ(lines(block(r.get(), "merch_disposition")).back(), ff);
    }
  }
}

// A void whose custom field names a correction type is printed as that type followed by
// CORRECTION, not as a void. The signature block goes on the merchant copy only, and its line is
// an X with 39 underscores, filling the 40 columns.
TEST(MonerisReceipt, SignatureAndCorrectionType) {
  Dict d = data(
      {{"h_need_signature", "yes"}, {"action", "void"}, {"rcpt_custom", "correction_type:refund"}});
  Dict r = moneris(d, us_attrs());
  EXPECT_EQ(block(r.get(), "cust_type"), "TYPE: REFUND CORRECTION");
  EXPECT_EQ(lines(block(r.get(), "merch_signature")),
            (Strings{"SIGNATURE", "", "X" + std::string(39, '_'), "",
                     " CARDHOLDER WILL PAY CARD ISSUER ABOVE",
                     "AMOUNT PURSUANT TO CARDHOLDER AGREEMENT"}));
  EXPECT_FALSE(K_hash_dict_exists(r.get(), "cust_signature"));
}

// The quantity is a string in one item and a number in the other, and both have to print alike.
// The addresses leave gaps on purpose: the first address line exists only for billing and the city
// only for shipping.
const char* kEcommData = R"({
  "items":[{"sku":"A1","descr":"Widget","qty":"2","amount":"4.00","subtotal":"8.00"},
           {"sku":"B22","descr":"Gadget","qty":1,"amount":"2.00","subtotal":"2.00"}],
  "fees":[{"name":"Shipping","val":"1.50"}],
  "customer":{"bill_name":"Pat Smith","ship_name":"Sam Smith","bill_addr1":"1 Main St",
              "ship_city":"Toronto","bill_country":"CA","ship_country":"CA"},
  "policy":"Returns within 30 days"})";

TEST(MonerisReceipt, EcommerceLayoutBlocksAndTable) {
  Dict d = data({{"merch_name", "Web Shop"},
                 {"merch_url", "shop.example"},
                 {"action_trans", "sale"},
                 {"ordernum", "W-100"},
                 {"rcpt_host_ts", "123124235959"},
                 {"auth", "ABC123"},
                 {"rcpt_custom", "refnum:77"},
                 {"rcpt_issuer_resp_code", "00"},
                 {"rcpt_resp_code", "027"},
                 {"amount", "11.50"},
                 {"tax", "0.00"},
                 {"moneris_rcpt_data", kEcommData}});
  Dict r = moneris(d, us_attrs(0x04));
  EXPECT_EQ(keys(r.get()),
            (Strings{"cust_merch_info", "cust_reference", "cust_line_items", "cust_customer_info",
                     "cust_refund_policy", "merch_merch_info", "merch_reference",
                     "merch_line_items", "merch_customer_info", "merch_refund_policy"}));
  EXPECT_EQ(lines(block(r.get(), "cust_merch_info")),
            (Strings{spaces(28) + "ONLINE RECEIPT", "", spaces(31) + "WEB SHOP",
                     spaces(27) + "UNKNOWN ADDRESS", "", spaces(29) + "SHOP.EXAMPLE"}));
  const std::string rule(70, '-');
  // A summary label takes 15 columns and its value at least 5, directly followed by the currency
  // code on the total line. That is why 11.50USD has no space while a four-character amount such
  // as 9.00 does. A tax of 0.00 keeps its row for an ordinary sale.
  EXPECT_EQ(lines(block(r.get(), "cust_line_items")),
            (Strings{rule, "| ITEM     DESCRIPTION                 QTY   AMOUNT         SUBTOTAL |",
                     "| A1       WIDGET                      2     4.00           8.00     |",
                     "| B22      GADGET                      1     2.00           2.00     |",
                     "|" + spaces(44) + "SHIPPING       1.50     |",
                     "|" + spaces(44) + "TAX            0.00     |",
                     "|" + spaces(44) + "TOTAL          11.50USD |", rule}));
  // Checked separately from the texts so that a column width changed in one kind of row shows up
  // as a wrong length.
  for (const std::string& l : lines(block(r.get(), "cust_line_items"))) EXPECT_EQ(l.size(), 70u);
  // The second half of a line is pushed to the right edge: 23 characters for the time, 26 spaces
  // and 21 for the approval code make 70. The last line joins the issuer code and the response
  // code with a slash.
  EXPECT_EQ(lines(block(r.get(), "cust_reference")),
            (Strings{"TRANSACTION TYPE: PURCHASE", "ORDER NUMBER: W-100",
                     "TIME: 12/31/24 23:59:59" + spaces(26) + "APPROVAL CODE: ABC123",
                     "REFERENCE: 77" + spaces(30) + "RESPONSE / ISO CODE: 00/027"}));
  // Both addresses get 35 columns and keep their trailing padding. A row filled on one side only
  // leaves the other side blank, and a row with neither side is not printed.
  EXPECT_EQ(lines(block(r.get(), "cust_customer_info")),
            (Strings{"CUSTOMER INFORMATION", "BILL TO:" + spaces(27) + "SHIP TO:",
                     "PAT SMITH" + spaces(26) + "SAM SMITH" + spaces(26), "1 MAIN ST" + spaces(61),
                     spaces(35) + "TORONTO" + spaces(28), "CA" + spaces(33) + "CA" + spaces(33)}));
  EXPECT_EQ(
      lines(block(r.get(), "cust_refund_policy")),
      (Strings{spaces(23) + "RETURNS & REFUND POLICY", spaces(24) + "RETURNS WITHIN 30 DAYS"}));
}

// The code follows the currency, not the country: country 840 with currency 978 prints EUR.
// Currency 36 has no code of its own in this layout and falls back to USD.
TEST(MonerisReceipt, EcommerceTotalTakesTheCopysCurrency) {
  struct Case {
    uint32_t country, currency;
    const char* code;
  };
  const Case cases[] = {
      {840, 978, "EUR"}, {124, 124, "CAD"}, {840, 826, "GBP"}, {124, 840, "USD"}, {978, 36, "USD"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Dict d = data({{"amount", "5.00"}, {"action_trans", "preauth"}});
    Dict r = moneris(d, attrs(0, 0, c.country, c.currency, 0x24));
    Strings ls = lines(block(r.get(), "cust_line_items"));
    // The total is the second line from the end because the closing rule comes last. For a preauth
    // the label is Authorized Amount, cut to 14 characters so that a space remains before the
    // value.
    EXPECT_EQ(ls[ls.size() - 2], "|" + spaces(44) + "AUTHORIZED AMO 5.00 " + c.code + " |");
  }
}

// Zero tax and tip rows are dropped for a purchase correction, while the surcharge of 0.50 stays.
// Both copies are checked because they are made from the same data.
TEST(MonerisReceipt, PurchaseCorrectionDropsZeroExtrasOnBothCopiesButNotFromTheCallersData) {
  Dict d = data({{"action", "void"},
                 {"rcpt_host_ts", "123124235959"},
                 {"rcpt_custom", "correction_type:PURCHASE"},
                 {"amount", "5.00"},
                 {"tax", "0.00"},
                 {"examount", "0.00"},
                 {"surchargeamount", "0.50"}});
  Dict r = moneris(d, us_attrs(0x04));
  for (const char* key : {"cust_line_items", "merch_line_items"}) {
    SCOPED_TRACE(key);
    std::string items = block(r.get(), key);
    EXPECT_EQ(items.find("TAX"), std::string::npos);
    EXPECT_EQ(items.find("TIP"), std::string::npos);
    EXPECT_NE(items.find("SURCHARGE      0.50"), std::string::npos);
  }
  // With no approval code the time line ends without padding. With both response codes absent the
  // slash is still printed, and 48 + 22 characters keep it at the right edge.
  EXPECT_EQ(block(r.get(), "cust_reference"),
            "TRANSACTION TYPE: PURCHASE CORRECTION\r\nTIME: 12/31/24 23:59:59\r\n" + spaces(48) +
                "RESPONSE / ISO CODE: /");
  // The caller's dictionary must still hold the zero values after the call, since the caller may
  // produce other receipts from it.
  EXPECT_STREQ(K_hash_dict_get(d.get(), "tax"), "0.00");
  EXPECT_STREQ(K_hash_dict_get(d.get(), "examount"), "0.00");

  // Other corrections keep their zero extras; a reversal shows no extras at all.
  set(d, "rcpt_custom", "correction_type:refund");
  EXPECT_NE(block(moneris(d, us_attrs(0x04)).get(), "cust_line_items").find("TAX"),
            std::string::npos);
  set(d, "action_trans", "reversal");
  EXPECT_EQ(block(moneris(d, us_attrs(0x04)).get(), "cust_line_items").find("SURCHARGE"),
            std::string::npos);
}

// Receipt data that is absent, empty, not JSON, an array, or an object whose members have the
// wrong type is treated as having no content. The headings, the tax and the total remain, because
// the last two come from the transaction fields and not from the receipt data.
TEST(MonerisReceipt, EcommerceWithoutReceiptDataKeepsTheFixedParts) {
  const char* bad[] = {nullptr, "", "not json", "[1,2]", "{\"items\":5,\"customer\":[]}"};
  for (const char* b : bad) {
    SCOPED_TRACE(b ? b : "(absent)");
    Dict d = data({{"tax", "1.00"}, {"amount", "9.00"}});
    if (b) set(d, "moneris_rcpt_data", b);
    Dict r = moneris(d, us_attrs(0x24));
    EXPECT_EQ(lines(block(r.get(), "cust_line_items")),
              (Strings{std::string(70, '-'),
                       "| ITEM     DESCRIPTION                 QTY   AMOUNT         SUBTOTAL |",
                       "|" + spaces(44) + "TAX            1.00     |",
                       "|" + spaces(44) + "TOTAL          9.00 USD |", std::string(70, '-')}));
    EXPECT_EQ(lines(block(r.get(), "cust_customer_info")),
              (Strings{"CUSTOMER INFORMATION", "BILL TO:" + spaces(27) + "SHIP TO:"}));
    EXPECT_EQ(block(r.get(), "cust_refund_policy"), spaces(23) + "RETURNS & REFUND POLICY");
  }
}

// The billing heading goes as well as the values, but the shipping column keeps its place at
// column 35. The row for the first address line disappears, because only the billing side had a
// value for it.
TEST(MonerisReceipt, RecurringLeavesTheBillingColumnEmpty) {
  Dict d = data({{"recurring", "recurring"}, {"moneris_rcpt_data", kEcommData}});
  Dict r = moneris(d, us_attrs(0x24));
  EXPECT_EQ(lines(block(r.get(), "cust_customer_info")),
            (Strings{"CUSTOMER INFORMATION",
                     spaces(35) + "SHIP TO:", spaces(35) + "SAM SMITH" + spaces(26),
                     spaces(35) + "TORONTO" + spaces(28), spaces(35) + "CA" + spaces(33)}));
}

TEST(MonerisReceipt, EcommerceOnlyWithItsIndustryBitAndRequiresItsArguments) {
  Dict d = data({});
  // The two calls differ only in bit 0x04, so that bit alone decides whether the e-commerce blocks
  // appear.
  EXPECT_TRUE(K_hash_dict_exists(moneris(d, us_attrs(0x24)).get(), "cust_line_items"));
  EXPECT_FALSE(K_hash_dict_exists(moneris(d, us_attrs(0x20)).get(), "cust_line_items"));
  K_rcpt_attrs_t a = us_attrs();
  EXPECT_EQ(K_rcpt_generate_plain_moneris(nullptr, &a), nullptr);
  EXPECT_EQ(K_rcpt_generate_plain_moneris(d.get(), nullptr), nullptr);
  EXPECT_EQ(K_rcpt_generate_plain_moneris_ecomm(nullptr, &a), nullptr);
  // The e-commerce generator can also be called directly, without going through the general one,
  // and then gives the merchant copy too.
  Dict direct(K_rcpt_generate_plain_moneris_ecomm(d.get(), &a));
  EXPECT_TRUE(K_hash_dict_exists(direct.get(), "merch_line_items"));
}

}  // namespace
