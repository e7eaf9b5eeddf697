// Malformed transaction data: every generator falls back as the receipt rules say and every
// output stays well-formed.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <random>
#include <string>

#include "krcpt/rcpt.h"
#include "receipt_testing.h"

namespace {

using namespace rcpt_test;

// Characters of a UTF-8 text; false when it is not well-formed.
bool utf8_chars(const std::string& s, size_t* count) {
  // The loop counts one character per lead byte and jumps over the rest of its sequence. The count
  // is stored only on success, so a caller must not use it after false.
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The top bits of the lead byte give the length: 0xC3 shifted right by 5 is 6, so two bytes. A
    // continuation byte in this place, such as 0x89, matches no pattern and gives 0.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // The length is checked against the end before the following bytes are read, so a character
    // cut off at the end of the text is reported as malformed.
    if (len == 0 || i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  *count = n;
  return true;
}

TEST(MalformedData, BadMoneyTextsLeaveTheirLinesOut) {
  // Each text breaks one rule: letters, three decimals, a comma, a double sign, an exponent, too
  // many digits. The single space is not empty, so it counts as malformed and not as absent.
  const char* bad[] = {"abc", "1.234", "12,50", "--1", "1e5", "99999999999999999999999", " "};
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    Dict d = data(
        {{"amount", b}, {"tax", "1.00"}, {"examount", b}, {"balance", b}, {"order_cash_price", b}});
    K_rcpt_attrs_t a = us_attrs(0x20);
    Dict r(K_rcpt_generate_plain(d.get(), &a, 0, nullptr));
    ASSERT_TRUE(r);
    std::string money = block(r.get(), "cust_money");
    // The good tax must survive beside its bad neighbours. Its line fills the default width of 40:
    // 4 characters of label, 31 spaces and 5 of amount.
    EXPECT_EQ(money, "TAX:" + spaces(31) + "$1.00");  // no subtotal, tip, total or balance
    EXPECT_EQ(block(r.get(), "cust_notice").find("CASH PRICE"), std::string::npos);
    Dict j(K_rcpt_generate_json(d.get(), &a));
    // Comparing parsed values ignores layout but still demands that tax is the only member; a bad
    // amount must not turn up as $0.00.
    EXPECT_EQ(nlohmann::json::parse(block(j.get(), "cust_money")),
              nlohmann::json::parse(R"({"tax":"$1.00"})"));
  }
}

TEST(MalformedData, BadTimesShowZeroFieldsAndBadStructuredFieldsAreSkipped) {
  Dict d = data({{"timestamp", "yesterday"},
                 {"rcpt_custom", "\"unterminated:x,,:,"},
                 {"line_items", "[{\"name\":"},
                 {"laneid", "99999999999999999999999999"}});
  K_rcpt_attrs_t a = us_attrs(0x20);
  Dict r(K_rcpt_generate_plain(d.get(), &a, 0, nullptr));
  std::vector<std::string> ref = lines(block(r.get(), "cust_reference"));
  // Stops the test here when lines are missing, since the checks below index the first two.
  ASSERT_GE(ref.size(), 2u);
  EXPECT_EQ(ref[1], "TIME:" + spaces(18) + "00/00/00 00:00:00");
  EXPECT_EQ(ref.back(), "UNTERMINATED:X,,:,");  // an open quote runs to the end
  // The cut-off line_items text yields no items at all, so the block's key is missing and not
  // present with an empty value.
  EXPECT_FALSE(K_hash_dict_exists(r.get(), "cust_items"));
  EXPECT_NE(ref[0].find("9223372036854775807"), std::string::npos);  // saturated, not wrapped
}

// The search resumes one byte after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa". The two-byte letter counted below cannot overlap itself.
size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(MalformedData, TextsCutAtByteLimitsKeepWholeCharacters) {
  std::string e200;
  for (int i = 0; i < 200; ++i) e200 += "\xC3\xA9";  // 400 bytes
  const std::string big_e = "\xC3\x89";              // its upper case
  std::string items =
      R"([{"name":"Tea","price":"1","modifiers":[{"type":"addon","name":")" + e200 + R"("}]}])";
  // One transaction serves both layouts: the long add-on name strains the item lines, the long
  // response code the verdict line.
  Dict d = data(
      {{"line_items", items.c_str()}, {"rcpt_issuer_resp_code", e200.c_str()}, {"code", "AUTH"}});
  K_rcpt_attrs_t a = us_attrs(0x20);
  Dict p(K_rcpt_generate_plain(d.get(), &a, 0, nullptr));
  std::string text = block(p.get(), "cust_items");
  size_t chars = 0;
  // A cut through the middle of a letter would leave a lone lead byte, which this check reports.
  // Counting over the whole block works even though the name is wrapped over several lines.
  EXPECT_TRUE(utf8_chars(text, &chars));
  // "+ " and the name, held to 255 bytes: 126 two-byte letters, not 126 and a half.
  EXPECT_EQ(count_of(text, big_e), 126u);

  // The 400-byte code comes before the verdict and uses up the line: 127 letters take 254 of the
  // 255 bytes, and the odd byte stays unused.
  Dict m(K_rcpt_generate_plain_moneris(d.get(), &a));
  std::string disp = block(m.get(), "cust_disposition");
  EXPECT_TRUE(utf8_chars(disp, &chars));
  EXPECT_EQ(count_of(disp, big_e), 127u);               // the verdict line, held to 255 bytes
  EXPECT_EQ(disp.find("APPROVED"), std::string::npos);  // cut away with the rest
}

// Random transactions over the keys the receipts read, with values drawn from texts that often
// break parsers: every form must come back, plain lines fit their width, markup parses.
class RandomData : public testing::TestWithParam<uint32_t> {};

// Keys are drawn by index modulo the size of this list, so adding or moving one changes the
// transactions that every seed produces.
const char* const kKeys[] = {"amount",
                             "authamount",
                             "examount",
                             "h_tip",
                             "h_cashback",
                             "tax",
                             "cashbackamount",
                             "surchargeamount",
                             "fee",
                             "convenience_fee",
                             "supplemental_fee",
                             "discountamount",
                             "balance",
                             "order_total",
                             "order_tip",
                             "order_tax",
                             "order_discount",
                             "order_cash_discount",
                             "order_notes",
                             "rcpt_user_notes",
                             "cardtype",
                             "rcpt_entry_mode",
                             "rcpt_acct_type",
                             "rcpt_emv_name",
                             "rcpt_emv_aid",
                             "rcpt_emv_tvr",
                             "rcpt_emv_actype",
                             "rcpt_emv_ac",
                             "rcpt_emv_card_decline",
                             "rcpt_emv_cvm",
                             "rcpt_emv_pinbypass",
                             "rcpt_emv_form_factor",
                             "rcpt_issuer_resp_code",
                             "rcpt_resp_code",
                             "code",
                             "orig_code",
                             "phard_code",
                             "vorex_code",
                             "h_errorcode",
                             "h_action",
                             "h_standin",
                             "reversal_reason",
                             "offline_decline",
                             "txnstatus",
                             "issuer_decline",
                             "h_need_signature",
                             "h_flowflags",
                             "rcpt_duplicate",
                             "h_emv_chip_malfunction",
                             "action_trans",
                             "action",
                             "laneid",
                             "account",
                             "cardholdername",
                             "ordernum",
                             "ptrannum",
                             "custref",
                             "ttid",
                             "auth",
                             "batch",
                             "stan",
                             "rcpt_custom",
                             "rcpt_host_ts",
                             "timestamp",
                             "printdata",
                             "line_items",
                             "merch_name",
                             "merch_addr1",
                             "merch_addr2",
                             "merch_phone",
                             "merch_url",
                             "moneris_rcpt_data",
                             "recurring"};

// Values are not matched to keys, so an amount may get "pin" or a JSON text. The accented sample
// has 5 characters in 9 bytes, which shows up any width counted in bytes. Others carry markup,
// doubled quotes, and JSON both whole and cut off.
const char* const kValues[] = {
    "",
    "0",
    "0.00",
    "-0.50",
    "12.5",
    "abc",
    "1.234",
    "auth",
    "AUTH",
    "deny",
    "call",
    "yes",
    "true",
    "/",
    "carddecline",
    "REVERSED|SIGCAPTURED",
    "Interac",
    "cash",
    "t",
    "f",
    "pin",
    "sale",
    "preauth",
    "void",
    "reversal",
    "123124235959",
    "-1",
    "1700000000",
    "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC",
    "<b>&amp;'\"</b>",
    "a:b,\"c\"\"d\":e",
    "Table No.:1",
    "[{\"name\":\"x\",\"qty\":\"2\",\"price\":\"1\",\"modifiers\":[{\"name\":\"y\"}]}]",
    "[{\"type\":\"discount_percent\",\"name\":\"z\",\"price\":\"10\"}]",
    "{\"items\":[{\"sku\":\"1\"}],\"customer\":{\"bill_name\":\"B\"},\"policy\":\"P\"}",
    "[",
    "{",
    "recurring"};

// About one value in eight gets up to 299 letters W in front, a word no line can hold, and about
// one in eight is doubled, so "12.5" becomes "12.512.5". Both can happen to the same value.
std::string random_value(std::mt19937& rng) {
  std::uniform_int_distribution<size_t> pick(0, std::size(kValues) - 1);
  std::string v = kValues[pick(rng)];
  if (rng() % 8 == 0) v = std::string(rng() % 300, 'W') + " " + v;  // long words
  if (rng() % 8 == 0) v += v;
  return v;
}

// Width is measured in characters, not bytes. A block with nothing to show must be left out of the
// result, as an empty text fails here.
void check_plain(const K_hash_dict_t* r, size_t width) {
  for (const auto& [key, text] : blocks(r)) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(text.empty());
    for (const std::string& line : lines(text)) {
      size_t n = 0;
      ASSERT_TRUE(utf8_chars(line, &n)) << line;
      if (line.find("CASH PRICE:") != std::string::npos) continue;  // added unbroken
      EXPECT_LE(n, width) << line;
    }
  }
}

TEST_P(RandomData, EveryFormComesBackWellFormed) {
  std::mt19937 rng(GetParam());
  SCOPED_TRACE("seed " + std::to_string(GetParam()));
  // One generator runs through all 40 rounds, so a failing round can be reached again only by
  // running its seed from the start.
  for (int round = 0; round < 40; ++round) {
    Dict d = data({});
    // Between 0 and 29 draws, so a transaction without any data comes up too, and the same key may
    // be drawn more than once.
    size_t n = rng() % 30;
    for (size_t i = 0; i < n; ++i) {
      set(d, kKeys[rng() % std::size(kKeys)], random_value(rng).c_str());
    }
    static const uint32_t kCurrencies[] = {124, 826, 840, 978};
    static const uint32_t kIndustries[] = {0, 0x01, 0x04, 0x20, 0x80, 0xFF};
    static const size_t kWidths[] = {0, 10, 24, 40, 72};
    K_rcpt_attrs_t a = attrs(rng() % 7, rng() % 7, rng() % 2 ? 840 : 124, kCurrencies[rng() % 4],
                             kIndustries[rng() % 6]);
    size_t width = kWidths[rng() % 5];
    Dict p(K_rcpt_generate_plain(d.get(), &a, width, nullptr));
    ASSERT_TRUE(p);
    // Width 0 asks for the default, so its lines are held to 40.
    check_plain(p.get(), width == 0 ? 40 : width);

    Dict m(K_rcpt_generate_plain_moneris(d.get(), &a));
    ASSERT_TRUE(m);
    // With industry bit 0x04 set, which includes 0xFF, this layout is checked only for returning a
    // result, not for line width.
    if (!(a.industry & 0x04)) check_plain(m.get(), 40);

    Dict h(K_rcpt_generate_html(d.get(), &a));
    Dict x(K_rcpt_generate_xml(d.get(), &a));
    Dict j(K_rcpt_generate_json(d.get(), &a));
    ASSERT_TRUE(h && x && j);
    // Every block is parsed as a document of its own, so it must be well-formed without its
    // neighbours. Apostrophes in the data must not come out as the named entity searched for
    // below.
    for (const Dict* form : {&h, &x}) {
      for (const auto& [key, text] : blocks(form->get())) {
        pugi::xml_document doc;
        EXPECT_TRUE(doc.load_string(text.c_str())) << key << ": " << text;
        EXPECT_EQ(text.find("&apos;"), std::string::npos);
      }
    }
    for (const auto& [key, text] : blocks(j.get())) {
      // The last argument turns exceptions off: bad text gives a discarded value, so the failure
      // is reported with its key and the loop goes on.
      EXPECT_FALSE(nlohmann::json::parse(text, nullptr, false).is_discarded())
          << key << ": " << text;
    }
  }
}

// Five seeds of 40 rounds make 200 transactions. Each seed is a test of its own and can be run
// alone.
INSTANTIATE_TEST_SUITE_P(Seeds, RandomData, testing::Values(1u, 7u, 42u, 2024u, 31337u));

}  // namespace
