// The plain receipt generator: block texts, order and spacing, copies, widths and languages.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "krcpt/messages.h"
#include "krcpt/rcpt.h"
#include "receipt_testing.h"

namespace {

using namespace rcpt_test;

// The defaults, length 0 and an empty break, ask the generator for its own: 40 columns and "\r\n".
// The result goes into a Dict, which may hold null when generation fails.
Dict plain(const Dict& d, const K_rcpt_attrs_t& a, size_t len = 0, const char* br = "") {
  return Dict(K_rcpt_generate_plain(d.get(), &a, len, br));
}

// Works on single bytes, which suffices because the expected messages are plain ASCII. The cast
// through unsigned char is needed since toupper is undefined for negative values.
std::string upper_ascii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The block's lines with their indentation taken away.
std::vector<std::string> trimmed_lines(const std::string& text) {
  std::vector<std::string> out;
  for (std::string l : lines(text)) {
    // On a line without any other character the search gives npos, and the erase then clears the
    // whole line, so a blank line comes out as an empty string.
    l.erase(0, l.find_first_not_of(' '));
    out.push_back(l);
  }
  return out;
}

// The size check comes first because the subtraction would wrap round for a text shorter than the
// tail.
bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Compares whole lines and ignores only their indentation, so a message broken over two lines or
// joined to other words is not found.
bool has_line(const std::string& text, const std::string& line) {
  auto ls = trimmed_lines(text);
  return std::find(ls.begin(), ls.end(), line) != ls.end();
}

TEST(PlainReceipt, MinimalDataGivesTheFallbackBlocksWithTheirExactSpacing) {
  Dict d =
      data({{"merch_name", "Corner Store"}, {"laneid", "0"}, {"rcpt_host_ts", "123124235959"}});
  K_rcpt_attrs_t a = us_attrs(0x20);
  Dict r = plain(d, a, 0, "");
  // Stops here on a null result, as the lines below look into it.
  ASSERT_TRUE(r);
  // No amount and no items means no block for them, and industry 0x20 leaves the customer copy
  // alone.
  EXPECT_EQ(keys(r.get()), (std::vector<std::string>{"cust_merch_info", "cust_reference",
                                                     "cust_disposition", "cust_notice"}));
  // The left padding is half the free width, rounded down: "UNKNOWN ADDRESS" has 15 characters, so
  // (40 - 15) / 2 = 12.
  EXPECT_EQ(block(r.get(), "cust_merch_info"), spaces(14) + "CORNER STORE\r\n" + spaces(12) +
                                                   "UNKNOWN ADDRESS\r\n" + spaces(13) +
                                                   "UNKNOWN PHONE");
  EXPECT_EQ(block(r.get(), "cust_reference"),
            "LANE:" + spaces(34) + "1\r\nTIME:" + spaces(18) + "12/31/24 23:59:59");
  // The trailing break comes from an empty last line in the block and is part of the text.
  EXPECT_EQ(block(r.get(), "cust_disposition"), spaces(7) + "TRANSACTION NOT COMPLETED\r\n");
  // The notice has 45 characters and breaks before its last word, which leaves 37 and 7, centred
  // with 1 and 16 spaces.
  EXPECT_EQ(block(r.get(), "cust_notice"), " IMPORTANT - RETAIN THIS COPY FOR YOUR\r\n" +
                                               spaces(16) + "RECORDS\r\n\r\n" + spaces(13) +
                                               "CUSTOMER COPY");
}

TEST(PlainReceipt, IndustryDecidesWhetherAMerchantCopyFollows) {
  struct Case {
    uint32_t industry;
    bool merchant;
  };
  // Either of 0x20 and 0x80, or both together as 0xA0, drops the merchant copy. The other values
  // listed keep it.
  const Case cases[] = {{0, true},     {0x01, true},  {0x10, true},
                        {0x20, false}, {0x80, false}, {0xA0, false}};
  // Asks for a signature in each row, so the signature block can be missing only because the
  // merchant copy is.
  Dict d = data({{"merch_name", "Shop"}, {"h_need_signature", "yes"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.industry);
    Dict r = plain(d, us_attrs(c.industry));
    std::vector<std::string> k = keys(r.get());
    // Tests for the prefix and not for the mere presence of the text, because the customer copy
    // has a key named cust_merch_info.
    bool any_merch = std::any_of(k.begin(), k.end(),
                                 [](const std::string& s) { return s.rfind("merch_", 0) == 0; });
    EXPECT_EQ(any_merch, c.merchant);
    EXPECT_EQ(K_hash_dict_exists(r.get(), "merch_signature"), c.merchant);
  }
}

TEST(PlainReceipt, CustomerCopyComesWholeBeforeTheMerchantCopyWithItsSignatureBlock) {
  // Holds just enough to bring up the optional blocks: items, money, signature, EMV data and
  // notes.
  Dict d = data({{"merch_name", "Shop"},
                 {"amount", "5.00"},
                 {"line_items", R"([{"name":"Tea","qty":"1","price":"5.00"}])"},
                 {"rcpt_emv_aid", "A0000000031010"},
                 {"order_notes", "Thanks"},
                 {"h_need_signature", "true"}});
  Dict r = plain(d, us_attrs());
  // The dictionary is ordered, so this checks the printing order too. Both copies run through the
  // same sequence, with the signature block between disposition and EMV data on the merchant copy
  // alone.
  EXPECT_EQ(keys(r.get()),
            (std::vector<std::string>{
                "cust_merch_info", "cust_reference", "cust_items", "cust_money", "cust_disposition",
                "cust_emv", "cust_notice", "cust_notes", "merch_merch_info", "merch_reference",
                "merch_items", "merch_money", "merch_disposition", "merch_signature", "merch_emv",
                "merch_notice", "merch_notes"}));
  // The copy's name closes the notice, so its last line tells the two copies apart.
  EXPECT_EQ(lines(block(r.get(), "merch_notice")).back(), spaces(13) + "MERCHANT COPY");
}

TEST(PlainReceipt, LineLengthAndLineBreakDefaults) {
  struct Case {
    size_t line_len;
    const char* line_break;
    size_t lane_gap;
    std::string sep;
  };
  // The gap is the width less 6, for the label's 5 characters and the single digit. Zero means 40
  // columns, giving 34, and widths of 1 and 5 are raised to 10, giving 4. The upper bound shows as
  // 4090 + 6 = 4096. A null or empty break becomes "\r\n".
  const Case cases[] = {{0, "", 34, "\r\n"},
                        {5, nullptr, 4, "\r\n"},
                        {1, "\n", 4, "\n"},
                        {10, "\n", 4, "\n"},
                        {11, "\r\n", 5, "\r\n"},
                        {60, "\n", 54, "\n"},
                        // A width from a client's options is held to 4096 columns.
                        {size_t{1} << 40, "\n", 4090, "\n"}};
  Dict d = data({{"laneid", "7"}, {"rcpt_host_ts", "010225101010"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line_len);
    Dict r = plain(d, us_attrs(), c.line_len, c.line_break);
    std::string ref = block(r.get(), "cust_reference");
    // Only the first line is compared, as the time, with its 17 characters, cannot share a line
    // with its label at the narrow widths.
    EXPECT_EQ(lines(ref, c.sep).front(), "LANE:" + spaces(c.lane_gap) + "7");
    // With a plain "\n" as the break, no carriage return may slip in from a fixed default.
    if (c.sep == "\n") {
      EXPECT_EQ(ref.find('\r'), std::string::npos);
    }
  }
}

TEST(PlainReceipt, LaneNumberIsAWholeNumberOfAtLeastOne) {
  struct Case {
    const char* laneid;
    const char* shown;
  };
  // Leading digits count and the rest is ignored, so "3x" is lane 3. Text without a number, a
  // missing key, zero and negative values end up as lane 1.
  const Case cases[] = {{nullptr, "1"}, {"", "1"},   {"0", "1"},  {"-4", "1"},
                        {"12", "12"},   {"3x", "3"}, {"abc", "1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.laneid ? c.laneid : "(absent)");
    Dict d = data({});
    if (c.laneid) set(d, "laneid", c.laneid);
    Dict r = plain(d, us_attrs());
    std::string first = lines(block(r.get(), "cust_reference")).front();
    // The label takes 5 of the 40 columns, so the gap and the number share the other 35.
    EXPECT_EQ(first, "LANE:" + spaces(35 - std::string(c.shown).size()) + c.shown);
  }
}

TEST(PlainReceipt, AuthAndBatchShareALineOnlyWhenTheyFit) {
  struct Case {
    size_t width;
    const char* auth;
    const char* batch;
    std::vector<std::string> expect;
  };
  // "AUTH: 123456" and "BATCH: 12345" take 12 columns each, so with the space between them they
  // need 25. At 20 they become two lines with the values at the right edge; at 40 the gap is 16. A
  // batch without an auth code keeps its place on the right.
  const Case cases[] = {
      {20, "123456", "12345", {"AUTH:" + spaces(9) + "123456", "BATCH:" + spaces(9) + "12345"}},
      {40, "123456", "12345", {"AUTH: 123456" + spaces(16) + "BATCH: 12345"}},
      {40, "123456", nullptr, {"AUTH: 123456"}},
      {40, nullptr, "12345", {spaces(28) + "BATCH: 12345"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    Dict d = data({{"rcpt_host_ts", "123124235959"}});
    if (c.auth) set(d, "auth", c.auth);
    if (c.batch) set(d, "batch", c.batch);
    Dict r = plain(d, us_attrs(0x20), c.width);
    std::vector<std::string> ls = lines(block(r.get(), "cust_reference"));
    // Also guards the iterator arithmetic below, which would step before the start of a shorter
    // list.
    ASSERT_GT(ls.size(), c.expect.size());  // lane and time come first
    EXPECT_EQ(std::vector<std::string>(ls.end() - c.expect.size(), ls.end()), c.expect);
  }
}

TEST(PlainReceipt, ReferenceLinesFollowTheirKeys) {
  // Several values are changed on their way to the paper. The action "sale" becomes a centred
  // "PURCHASE", the card type shares its line with the entry mode, and the two response codes are
  // joined as "00/027". A cardholder name of "/" prints nothing. In rcpt_custom commas part the
  // entries and a colon parts label from value; quotes protect a comma, and a doubled quote stands
  // for one.
  Dict d = data({{"action_trans", "sale"},
                 {"laneid", "2"},
                 {"cardtype", "Interac"},
                 {"rcpt_entry_mode", "c"},
                 {"rcpt_acct_type", "savings"},
                 {"account", "************1234"},
                 {"cardholdername", "/"},
                 {"rcpt_host_ts", "070425081500"},
                 {"ptrannum", "1001"},
                 {"custref", "PO-9"},
                 {"ttid", "55"},
                 {"rcpt_issuer_resp_code", "00"},
                 {"rcpt_resp_code", "027"},
                 {"stan", "000123"},
                 {"rcpt_custom", R"(Table No.:12,"Server, first":"Ann ""A""")"}});
  Dict r = plain(d, us_attrs(0x20));
  // The order of lines is fixed by the generator. It need not follow the data, where
  // cardholdername stands before the timestamp and custref after ptrannum.
  EXPECT_EQ(lines(block(r.get(), "cust_reference")), (std::vector<std::string>{
                                                         spaces(16) + "PURCHASE",
                                                         "",
                                                         "LANE:" + spaces(34) + "2",
                                                         "INTERAC" + spaces(32) + "C",
                                                         "ACCOUNT TYPE:" + spaces(20) + "SAVINGS",
                                                         "CARD:" + spaces(19) + "************1234",
                                                         "TIME:" + spaces(18) + "07/04/25 08:15:00",
                                                         "ORDER #:" + spaces(28) + "1001",
                                                         "PO #:" + spaces(31) + "PO-9",
                                                         "TTID:" + spaces(33) + "55",
                                                         "RESPCODE:" + spaces(25) + "00/027",
                                                         "STAN:" + spaces(29) + "000123",
                                                         "TABLE NO." + spaces(29) + "12",
                                                         "SERVER, FIRST" + spaces(20) + "ANN \"A\"",
                                                     }));
}

TEST(PlainReceipt, LongMerchantNameBreaksAtItsLastFittingSpace) {
  // The name has 50 characters. The only space within 40 columns is at position 30, so the pieces
  // are 29 and 20 long and are centred on their own: (40 - 29) / 2 = 5 and (40 - 20) / 2 = 10.
  std::string name = std::string(29, 'A') + " " + std::string(20, 'B');  // space at position 30
  Dict d = data({{"merch_name", name.c_str()}});
  Dict r = plain(d, us_attrs(0x20));
  std::vector<std::string> ls = lines(block(r.get(), "cust_merch_info"));
  EXPECT_EQ(ls[0], spaces(5) + std::string(29, 'A'));
  EXPECT_EQ(ls[1], spaces(10) + std::string(20, 'B'));
}

TEST(PlainReceipt, ItemsShowQuantityPriceAndKindOfLine) {
  // Covers the kinds of line and two entries that must vanish: an item without a name, which takes
  // its notes with it, and an array element that is no object. Neither stops the entries around it
  // from printing.
  const char* items = R"([
    {"type":"discount_fixed","name":"Coupon","qty":"1","price":"1.00"},
    {"type":"item","name":"Coffee","qty":"2","price":"4.00","notes":"  extra hot",
     "modifiers":[{"type":"item","name":"Oat milk","qty":"1","price":"0.50"},
                  {"type":"discount_percent","name":"Happy hour","qty":"1","price":"10"}]},
    {"type":"cashdiscount","name":"Cash","qty":"1","price":"3"},
    {"type":"item","qty":"1","price":"9.99","notes":"dropped with its item"},
    "not an object"
  ])";
  Dict d = data({{"line_items", items}});
  Dict r = plain(d, us_attrs(0x20));
  // The coupon comes first in the data but prints last, after the cash line. A quantity shows only
  // when it is above 1, and the price is printed as given, not multiplied: 2 coffees at "4.00"
  // show $4.00. Modifiers follow the notes of their item with a "+ " in front. Percentages print
  // as "- 10%" and the fixed discount as money.
  EXPECT_EQ(lines(block(r.get(), "cust_items")), (std::vector<std::string>{
                                                     "COFFEE (2)" + spaces(25) + "$4.00",
                                                     "EXTRA HOT",
                                                     "+ OAT MILK" + spaces(25) + "$0.50",
                                                     "+ HAPPY HOUR" + spaces(23) + "- 10%",
                                                     "CASH" + spaces(32) + "- 3%",
                                                     "COUPON" + spaces(27) + "- $1.00",
                                                 }));
}

TEST(PlainReceipt, MoneyBlockSumsAndPartialApproval) {
  // The figures add up down the block: 17.50 - 0.50 + 2.00 + 1.00 = 20.00. As 15.00 of the 20.00
  // was authorised, two more lines show that amount and the 5.00 still due.
  Dict d = data({{"amount", "20.00"},
                 {"examount", "2.00"},
                 {"tax", "1.00"},
                 {"discountamount", "0.50"},
                 {"authamount", "15.00"},
                 {"balance", "0.00"}});
  Dict r = plain(d, us_attrs());
  // Blank lines set off the authorisation lines and the balance. A balance of zero is still
  // printed, unlike a zero discount or authorised amount.
  EXPECT_EQ(lines(block(r.get(), "cust_money")), (std::vector<std::string>{
                                                     "SUBTOTAL:" + spaces(25) + "$17.50",
                                                     "DISCOUNT:" + spaces(24) + "- $0.50",
                                                     "TIP:" + spaces(31) + "$2.00",
                                                     "TAX:" + spaces(31) + "$1.00",
                                                     "TOTAL:" + spaces(28) + "$20.00",
                                                     "",
                                                     "AUTH AMOUNT:" + spaces(22) + "$15.00",
                                                     "AMOUNT DUE:" + spaces(24) + "$5.00",
                                                     "",
                                                     "BALANCE:" + spaces(27) + "$0.00",
                                                 }));
  // The balance belongs to the customer alone.
  EXPECT_EQ(block(r.get(), "merch_money").find("BALANCE"), std::string::npos);
}

TEST(PlainReceipt, OrderPaidWholeHasNoPaymentBlockButAPartialPaymentHasOne) {
  // The amount equals order_total, so the order block says it all and the payment block would only
  // repeat it.
  Dict d = data({{"order_total", "30.00"},
                 {"order_tip", "3.00"},
                 {"order_tax", "2.00"},
                 {"order_discount", "1.00"},
                 {"amount", "30.00"}});
  Dict r = plain(d, us_attrs(0x20));
  // The order subtotal is 30.00 - 3.00 - 2.00 = 25.00.
  EXPECT_EQ(lines(block(r.get(), "cust_order_money")), (std::vector<std::string>{
                                                           spaces(17) + "ORDER",
                                                           "",
                                                           "SUBTOTAL:" + spaces(25) + "$25.00",
                                                           "DISCOUNT:" + spaces(24) + "- $1.00",
                                                           "TIP:" + spaces(31) + "$3.00",
                                                           "TAX:" + spaces(31) + "$2.00",
                                                           "TOTAL:" + spaces(28) + "$30.00",
                                                       }));
  EXPECT_FALSE(K_hash_dict_exists(r.get(), "cust_money"));

  set(d, "amount", "10.00");
  // Generated again from the changed data: 10.00 of 30.00 is a partial payment, so the payment
  // block appears under its own heading. It closes with "PAID" where a payment without an order
  // has "TOTAL".
  r = plain(d, us_attrs(0x20));
  EXPECT_EQ(
      lines(block(r.get(), "cust_money")),
      (std::vector<std::string>{spaces(16) + "PAYMENT", "", "SUBTOTAL:" + spaces(25) + "$10.00",
                                "PAID:" + spaces(29) + "$10.00"}));
}

TEST(PlainReceipt, DispositionHoldsTheVerdictAndWhatLedToIt) {
  // Each key brings one part: code and phard_code the verdict, entry mode "f" the swiped chip
  // card, and rcpt_emv_cvm the check by PIN. "SUCCESS" is accepted in capitals here and in small
  // letters in the language test.
  Dict d = data({{"code", "AUTH"},
                 {"phard_code", "SUCCESS"},
                 {"rcpt_emv_cvm", "pin"},
                 {"rcpt_entry_mode", "f"},
                 {"printdata", "Have a nice day"}});
  Dict r = plain(d, us_attrs(0x20));
  // What led to the verdict stands above it, centred. The mode line and the host's own text follow
  // below, starting at the left edge.
  EXPECT_EQ(lines(block(r.get(), "cust_disposition")),
            (std::vector<std::string>{spaces(12) + "CHIP CARD SWIPED",
                                      spaces(12) + "VERIFIED BY PIN", "", spaces(16) + "APPROVED",
                                      "", "MODE ISSUER", "", "HAVE A NICE DAY"}));
}

TEST(PlainReceipt, ReversedApprovalNeverPrintsAsApproved) {
  struct Case {
    const char* key;
    const char* value;
  };
  // Either sign of a reversal is enough by itself. The flag is found as one entry of a list parted
  // by "|", behind another flag.
  const Case cases[] = {{"h_flowflags", "SIGCAPTURED|REVERSED"},
                        {"reversal_reason", "carddecline"},
                        {"reversal_reason", "cardremoved"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // The original code and the authorised amount both still speak of an approval, which is what
    // could mislead the verdict.
    Dict d = data({{"orig_code", "AUTH"}, {"code", "DENY"}, {"authamount", "5.00"}});
    set(d, c.key, c.value);
    Dict r = plain(d, us_attrs(0x20));
    std::string disp = block(r.get(), "cust_disposition");
    // Searches the block as a whole, so the word may not turn up inside a longer line either.
    EXPECT_EQ(disp.find("APPROVED"), std::string::npos) << disp;
    EXPECT_TRUE(has_line(disp, "TRANSACTION NOT COMPLETED")) << disp;
  }
}

TEST(PlainReceipt, SignatureBlockOnTheMerchantCopy) {
  // "Y" works here as "yes" and "true" do in the tests above. The signing line is an X and 39
  // underscores, which fills the 40 columns, and the cardholder's name is centred under it.
  Dict d = data({{"h_need_signature", "Y"}, {"cardholdername", "PAT SMITH"}});
  Dict r = plain(d, us_attrs());
  EXPECT_EQ(
      lines(block(r.get(), "merch_signature")),
      (std::vector<std::string>{
          "SIGNATURE", "", "X" + std::string(39, '_'), spaces(15) + "PAT SMITH", "",
          " CARDHOLDER WILL PAY CARD ISSUER ABOVE", "AMOUNT PURSUANT TO CARDHOLDER AGREEMENT"}));
  // The flag is enough without h_need_signature. One line then replaces the signing line, the name
  // and the agreement text. The flag is in small letters here and in capitals in the reversal
  // test, so its case does not matter.
  d = data({{"h_flowflags", "sigcaptured"}});
  r = plain(d, us_attrs());
  EXPECT_EQ(block(r.get(), "merch_signature"), spaces(3) + "SIGNATURE CAPTURED ELECTRONICALLY");
}

TEST(PlainReceipt, EmvNoticeAndNotesBlocks) {
  // The value of rcpt_emv_actype serves as the label for rcpt_emv_ac, hence "TC 1A2B". The cash
  // price goes through the money formatter, which makes $9.50 of "9.5".
  Dict d = data({{"rcpt_emv_name", "VISA CREDIT"},
                 {"rcpt_emv_aid", "A0000000031010"},
                 {"rcpt_emv_tvr", "0000008000"},
                 {"rcpt_emv_actype", "TC"},
                 {"rcpt_emv_ac", "1A2B"},
                 {"rcpt_emv_card_decline", "9F27:00"},
                 {"order_cash_price", "9.5"},
                 {"h_duplicate", "1"},
                 {"rcpt_user_notes", "See you"}});
  Dict r = plain(d, us_attrs(0x20));
  EXPECT_EQ(lines(block(r.get(), "cust_emv")),
            (std::vector<std::string>{"VISA CREDIT", "AID A0000000031010", "TVR 0000008000",
                                      "TC 1A2B", "", "OFFLINE DECLINE DATA 9F27:00"}));
  // The cash price opens the notice, and the duplicate mark stands between the retain text and the
  // copy's name.
  EXPECT_EQ(
      lines(block(r.get(), "cust_notice")),
      (std::vector<std::string>{"CASH PRICE: $9.50", "", " IMPORTANT - RETAIN THIS COPY FOR YOUR",
                                spaces(16) + "RECORDS", "", spaces(15) + "DUPLICATE", "",
                                spaces(13) + "CUSTOMER COPY"}));
  EXPECT_EQ(block(r.get(), "cust_notes"), spaces(16) + "SEE YOU");
}

TEST(PlainReceipt, AccentedTextIsUpperCasedAndMeasuredInCharacters) {
  // The name has 12 characters in 15 bytes, since three letters take two bytes each. The literals
  // are split after a hex escape because a following "b" or "a" would be read as part of it.
  Dict d = data({{"merch_name",
                  "Caf\xC3\xA9 \xC3\xBC"
                  "ber \xC3\xA7"
                  "a"},                                          // Café über ça
                 {"merch_addr1", "\xD0\xBC\xD0\xB8\xD1\x80"}});  // мир
  Dict r = plain(d, us_attrs(0x20));
  std::vector<std::string> ls = lines(block(r.get(), "cust_merch_info"));
  // Padding by characters gives (40 - 12) / 2 = 14; counting the 15 bytes would give 12. The
  // second line has 3 characters in 6 bytes and so gets 18 spaces, not 17.
  EXPECT_EQ(ls[0], spaces(14) +
                       "CAF\xC3\x89 \xC3\x9C"
                       "BER \xC3\x87"
                       "A");                                  // 12 characters
  EXPECT_EQ(ls[1], spaces(18) + "\xD0\x9C\xD0\x98\xD0\xA0");  // 3 characters
}

TEST(PlainReceipt, SameDataGivesEqualResults) {
  Dict d = data({{"merch_name", "Shop"}, {"amount", "1.00"}, {"timestamp", "1700000000"}});
  // Both runs read the same dictionary, so a first run that changed its input or left something
  // behind would make the second differ.
  Dict a = plain(d, us_attrs()), b = plain(d, us_attrs());
  EXPECT_EQ(blocks(a.get()), blocks(b.get()));
}

// The five languages against the message table: labels and verdicts of two transactions.
struct LangCase {
  // The rows below fill these fields by position, so a new field needs a value at the same place
  // in each row.
  K_rcpt_lang_t lang;
  const char* chequing;       // 8
  const char* issuer;         // 11
  const char* card;           // 12
  const char* declined_card;  // 14
  const char* verified_pin;   // 17
  const char* approved;       // 20
  const char* not_completed;  // 25
  const char* notice;         // 33
  const char* duplicate;      // 34
  const char* cust_copy;      // 35
  const char* merch_copy;     // 36
};

// Written in mixed case and without accents, so upper_ascii is enough to turn them into the
// printed form.
const LangCase kLangs[] = {
    {0, "Chequing", "Issuer", "Card", "Declined By Card", "Verified By Pin", "Approved",
     "Transaction Not Completed", "Important - Retain This Copy For Your Records", "Duplicate",
     "Customer Copy", "Merchant Copy"},
    {1, "Cheque", "Emetteur", "Carte", "Refuse Par Carte", "Verifiee par NIP", "Approuve",
     "Operation non Completee", "Important - conserver cette copie pour vos dossiers", "Dupliquer",
     "Copie Du Client", "Copie Du Detaillant"},
    {2, "Cheques", "Editor", "Tarjeta", "Rechazado Por Tarjeta", "Verificado por pin", "Aprobado",
     "Transaccion sin Completar", "Importante - conserve esta copia para sus registros", "Duplicar",
     "Copia del cliente", "Copia del Comerciante"},
    {3, "Girokonto", "Emittent", "Karte", "Abgelehnt Mit Karte", "Bestatigt von Pin", "Genehmigt",
     "Transaktion nicht vollstandig", "Wichtig - Bewahren Sie diese Kopie fur Ihre Unterlagen auf",
     "Duplikat", "Kundenkopie", "Handlerkopie"},
    {4, "Cheque", "Emittente", "Carta", "Rifiutato Dalla Carta", "Verificato da pin", "Approvato",
     "Transazione non completato", "Importante - conserva questa copia per i tuoi record",
     "Duplicare", "Copia per il cliente", "Copia del commerciante"},
};

TEST(PlainReceipt, EveryLanguageShowsItsOwnMessages) {
  for (const LangCase& c : kLangs) {
    SCOPED_TRACE(c.lang);
    // Both copies get the same language, and industry 0 keeps the merchant copy, whose notice is
    // checked too.
    K_rcpt_attrs_t a = attrs(c.lang, c.lang, 124, 124, 0);
    // "pinsig" must bring the PIN message as plain "pin" does, and rcpt_duplicate marks a
    // duplicate just like h_duplicate in the notice test.
    Dict approved = data({{"code", "AUTH"},
                          {"phard_code", "success"},
                          {"cardtype", "Interac"},
                          {"rcpt_acct_type", "chequing"},
                          {"rcpt_emv_cvm", "pinsig"},
                          {"rcpt_duplicate", "true"}});
    // At 80 columns the longest notice, the German one with 58 characters, stays on one line. At
    // the default 40 it would break and has_line would not find it.
    Dict r = plain(approved, a, 80);
    std::string ref = block(r.get(), "cust_reference");
    // The third line is the account type, after the lane and the card type. Adding action_trans to
    // the data would put a heading and a blank line in front and shift this index.
    std::string acct_label = lines(ref)[2];
    EXPECT_NE(acct_label.find(upper_ascii(c.chequing)), std::string::npos) << ref;
    std::string disp = block(r.get(), "cust_disposition");
    EXPECT_TRUE(has_line(disp, upper_ascii(c.verified_pin))) << disp;
    EXPECT_TRUE(has_line(disp, upper_ascii(c.approved))) << disp;
    // Without printdata the mode line is the last of the block. The space before the name makes
    // sure a whole word is matched and not the end of a longer one.
    EXPECT_TRUE(ends_with(trimmed_lines(disp).back(), " " + upper_ascii(c.issuer))) << disp;
    for (const char* key : {"cust_notice", "merch_notice"}) {
      std::string notice = block(r.get(), key);
      EXPECT_TRUE(has_line(notice, upper_ascii(c.notice))) << notice;
      EXPECT_TRUE(has_line(notice, upper_ascii(c.duplicate))) << notice;
    }
    EXPECT_TRUE(has_line(block(r.get(), "cust_notice"), upper_ascii(c.cust_copy)));
    EXPECT_TRUE(has_line(block(r.get(), "merch_notice"), upper_ascii(c.merch_copy)));

    // This error code alone gives three texts: declined by the card, not completed, and the card
    // as the mode in place of the issuer.
    Dict declined = data({{"h_errorcode", "emv_card_deny"}});
    r = plain(declined, a, 80);
    disp = block(r.get(), "cust_disposition");
    EXPECT_TRUE(has_line(disp, upper_ascii(c.declined_card))) << disp;
    EXPECT_TRUE(has_line(disp, upper_ascii(c.not_completed))) << disp;
    EXPECT_TRUE(ends_with(trimmed_lines(disp).back(), " " + upper_ascii(c.card))) << disp;
  }
}

TEST(PlainReceipt, CopiesTakeTheirOwnLanguage) {
  Dict d = data({});
  // German for the customer and French for the merchant; two different languages show that neither
  // copy borrows the other's.
  Dict r = plain(d, attrs(K_RCPT_LANG_DE, K_RCPT_LANG_FR, 840, 840, 0), 80);
  EXPECT_TRUE(has_line(block(r.get(), "cust_notice"), "KUNDENKOPIE"));
  EXPECT_TRUE(has_line(block(r.get(), "merch_notice"), "COPIE DU DETAILLANT"));
  // A language number outside the table falls back to English and does not make the generation
  // fail.
  r = plain(d, attrs(9, 9, 840, 840, 0x20), 80);  // unknown language: English
  EXPECT_TRUE(has_line(block(r.get(), "cust_notice"), "CUSTOMER COPY"));
}

TEST(PlainReceipt, RequiresDataAndAttributes) {
  Dict d = data({});
  K_rcpt_attrs_t a = us_attrs();
  // Calls the generator directly, because the helper takes the attributes by reference and so
  // cannot pass null for them. Either null alone is enough to give no result.
  EXPECT_EQ(K_rcpt_generate_plain(nullptr, &a, 0, nullptr), nullptr);
  EXPECT_EQ(K_rcpt_generate_plain(d.get(), nullptr, 0, nullptr), nullptr);
}

}  // namespace
