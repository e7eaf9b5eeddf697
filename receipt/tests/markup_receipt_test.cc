// The HTML, JSON and XML receipts, read back with standard parsers.

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <set>
#include <string>

#include "krcpt/rcpt.h"
#include "receipt_testing.h"

namespace {

using namespace rcpt_test;
using nlohmann::json;

// Turns one set of transaction data into the HTML, JSON and XML receipts and checks them by
// parsing the result rather than matching raw text. Each generator returns a dictionary from block
// keys such as cust_money, copy first and block name after the first underscore, to the text of
// that block. The tests take one block out of it and read it through Doc for HTML and XML, or
// through parse_json for JSON. HTML can go through the XML parser because the blocks are expected
// to be well formed. The tests build their own data and share no state.
Dict html(const Dict& d, K_rcpt_attrs_t a = us_attrs()) {
  return Dict(K_rcpt_generate_html(d.get(), &a));
}
Dict jsn(const Dict& d, K_rcpt_attrs_t a = us_attrs()) {
  return Dict(K_rcpt_generate_json(d.get(), &a));
}
Dict xml(const Dict& d, K_rcpt_attrs_t a = us_attrs()) {
  return Dict(K_rcpt_generate_xml(d.get(), &a));
}

// A block parsed as XML; fails the test when it does not parse.
class Doc {
 public:
  // The check on the parse result is non-fatal, so a test runs on after a bad block. Lookups that
  // find nothing give null nodes, which pugixml reads as empty names and texts, so later checks
  // fail without crashing. The parser works on its own copy of the text, so the string passed in
  // may be a temporary.
  explicit Doc(const std::string& text) {
    pugi::xml_parse_result r = doc_.load_string(text.c_str());
    EXPECT_TRUE(r) << r.description() << ": " << text;
  }
  pugi::xml_node root() const { return doc_.document_element(); }
  // The element with this id attribute, anywhere in the block.
  pugi::xml_node by_id(const char* id) const {
    // The search is depth first and gives the first match, or a null node when there is none. An
    // element without an id reads as an empty string, so it cannot match a real id.
    return doc_.find_node(
        [&](pugi::xml_node n) { return std::string(n.attribute("id").value()) == id; });
  }

 private:
  pugi::xml_document doc_;
};

// Exceptions are switched off in the parse call, so bad text comes back as a discarded value and
// the failure message can show that text. The check is non-fatal, and a later at() on a discarded
// value throws.
json parse_json(const std::string& text) {
  json j = json::parse(text, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << text;
  return j;
}

// Data that gives every block of both copies in every form.
Dict full_data() {
  // The amount of 8.00 stays below the order total of 20.00 on purpose: HTML leaves out its money
  // block for an order paid in full, and its keys would then differ from the JSON ones. The line
  // item carries no type, which lets a test see the default being filled in.
  return data({{"merch_name", "Corner Store"},
               {"merch_addr1", "1 Main St"},
               {"merch_phone", "555-0100"},
               {"action", "sale"},
               {"laneid", "3"},
               {"cardtype", "Visa"},
               {"rcpt_entry_mode", "C"},
               {"account", "************4242"},
               {"cardholdername", "PAT SMITH"},
               {"rcpt_host_ts", "123124235959"},
               {"ordernum", "A-17"},
               {"ttid", "981"},
               {"auth", "123456"},
               {"batch", "7"},
               {"line_items", R"([{"name":"Coffee","qty":"2","price":"4.00"}])"},
               {"order_total", "20.00"},
               {"order_tax", "1.00"},
               {"amount", "8.00"},
               {"tax", "0.50"},
               {"code", "AUTH"},
               {"phard_code", "SUCCESS"},
               {"rcpt_emv_aid", "A0000000031010"},
               {"h_need_signature", "yes"},
               {"order_notes", "Thank you"}});
}

// The plain receipt serves as the reference for which blocks exist. The keys are compared as
// lists, so their order has to agree as well as their names. After that each block is parsed on
// its own, since a dictionary with the right keys could still hold broken text.
TEST(MarkupReceipt, EveryFormGivesTheBlocksOfThePlainForm) {
  Dict d = full_data();
  K_rcpt_attrs_t a = us_attrs();
  Dict p(K_rcpt_generate_plain(d.get(), &a, 0, nullptr));
  Dict h = html(d), j = jsn(d), x = xml(d);
  // This has to be fatal, because the lines below read keys out of all four results.
  ASSERT_TRUE(p && h && j && x);
  EXPECT_EQ(keys(h.get()), keys(p.get()));
  EXPECT_EQ(keys(j.get()), keys(p.get()));
  EXPECT_EQ(keys(x.get()), keys(p.get()));
  for (const auto& [key, text] : blocks(j.get())) {
    SCOPED_TRACE(key);
    parse_json(text);
  }
  for (const auto& [key, text] : blocks(x.get())) {
    SCOPED_TRACE(key);
    Doc doc(text);
    // Only the part up to the first underscore is the copy, so cust_merch_info gives merch_info
    // and the later underscore stays. That remainder is the name of the XML root element.
    std::string block = key.substr(key.find('_') + 1);
    EXPECT_EQ(doc.root().name(), block);
  }
  for (const auto& [key, text] : blocks(h.get())) {
    SCOPED_TRACE(key);
    Doc doc(text);
    // In HTML the block name sits in the id of the root element instead, with rcpt_ in front:
    // cust_money gives rcpt_money.
    EXPECT_EQ(std::string(doc.root().attribute("id").value()),
              "rcpt_" + key.substr(key.find('_') + 1));
  }
}

TEST(MarkupReceipt, JsonAndXmlCarryTheSameValues) {
  Dict d = full_data();
  Dict j = jsn(d), x = xml(d);
  json ref = parse_json(block(j.get(), "cust_reference"));
  // Comparing whole objects also catches extra entries, but it ignores their order. The host time
  // 123124235959 is read in pairs as month, day, year, hour, minute and second, giving 12/31/24
  // 23:59:59, and the action sale is shown as Purchase.
  EXPECT_EQ(ref, json::parse(R"({"action":"Purchase","laneid":"3","cardtype":"Visa",
      "rcpt_entry_mode":"C","account":"************4242","cardholdername":"PAT SMITH",
      "time":"12/31/24 23:59:59","ordernum":"A-17","ttid":"981","auth":"123456","batch":"7"})"));
  // Both forms keep the entries in receipt order.
  nlohmann::ordered_json oref = nlohmann::ordered_json::parse(block(j.get(), "cust_reference"));
  std::vector<std::string> jkeys, xkeys;
  for (auto& [k, v] : oref.items()) jkeys.push_back(k);
  Doc xref(block(x.get(), "cust_reference"));
  for (pugi::xml_node n : xref.root().children()) {
    xkeys.push_back(n.name());
    // Here at() throws when XML has an element that JSON lacks, and get throws when the JSON value
    // is not a string, so either case fails the test.
    EXPECT_EQ(ref.at(n.name()).get<std::string>(), n.text().get()) << n.name();
  }
  EXPECT_EQ(jkeys, (std::vector<std::string>{"action", "laneid", "cardtype", "rcpt_entry_mode",
                                             "account", "cardholdername", "time", "ordernum",
                                             "ttid", "auth", "batch"}));
  // The loop above only goes from XML to JSON. Equal key lists close the other direction: a JSON
  // entry missing from XML would show here.
  EXPECT_EQ(xkeys, jkeys);

  json items = parse_json(block(j.get(), "cust_items"));
  // The price gains its currency sign and the type entry appears although the input has none.
  EXPECT_EQ(items, json::parse(R"([{"name":"Coffee","qty":"2","price":"$4.00","type":"item"}])"));
  Doc xitems(block(x.get(), "cust_items"));
  pugi::xml_node item = xitems.root().child("item");
  EXPECT_STREQ(item.child("price").text().get(), "$4.00");
  EXPECT_STREQ(item.child("type").text().get(), "item");

  // The tax is contained in the amount, so the subtotal is 8.00 - 0.50 = 7.50 and the total stays
  // 8.00.
  EXPECT_EQ(parse_json(block(j.get(), "cust_money")),
            json::parse(R"({"subtotal":"$7.50","tax":"$0.50","totalamount":"$8.00"})"));
  EXPECT_EQ(parse_json(block(j.get(), "merch_signature")),
            json::parse(R"({"line":"X_________","agreement":
      "Cardholder Will Pay Card Issuer Above Amount Pursuant To Cardholder Agreement",
      "cardholdername":"PAT SMITH"})"));
  EXPECT_EQ(parse_json(block(j.get(), "cust_disposition")),
            json::parse(R"({"auth_result":"Approved","auth_mode":"Issuer"})"));
}

TEST(MarkupReceipt, HtmlEscapesMarkupAndNeverWritesApos) {
  // The name holds all five characters that markup may need to escape, plus a two-byte UTF-8
  // letter that has to pass through unchanged.
  const char* name = "<b>Tom & Jerry's</b> \"Caf\xC3\xA9\"";
  Dict d = data({{"merch_name", name}, {"rcpt_custom", "Note:it's <ok>"}, {"printdata", "a'b"}});
  Dict h = html(d, us_attrs(0x20));
  for (const auto& [key, text] : blocks(h.get())) {
    SCOPED_TRACE(key);
    // HTML 4 does not define the apos entity, so an apostrophe must be written some other way. The
    // XML parser would accept the entity, which is why the raw text is searched.
    EXPECT_EQ(text.find("&apos;"), std::string::npos) << text;
    EXPECT_EQ(text.find("/>"), std::string::npos) << text;  // HTML has no empty-element tags
  }
  std::string info = block(h.get(), "cust_merch_info");
  // Two checks work together: the raw text must not contain the tag, and the parsed text must
  // equal the input exactly. The second one would fail if the name were escaped twice or
  // characters were dropped.
  EXPECT_EQ(info.find("<b>"), std::string::npos) << info;
  Doc doc(info);
  EXPECT_EQ(std::string(doc.by_id("merch_name").text().get()), name);
  // Class attributes are compared as whole strings, so the order of the class names counts too.
  EXPECT_STREQ(doc.root().attribute("class").value(), "rcpt_block merch_info merch info");
  EXPECT_STREQ(doc.by_id("merch_name").attribute("class").value(), "rcpt_val name");

  Doc ref(block(h.get(), "cust_reference"));
  EXPECT_STREQ(ref.by_id("custom_Note").text().get(), "it's <ok>");
  EXPECT_STREQ(ref.by_id("custom_Note_label").text().get(), "Note");
}

// A group is an outer element with the id ttid_group that holds a label span, ttid_label, and a
// value span, ttid. Style sheets and scripts can depend on these ids and classes, so changing one
// changes the output's interface.
TEST(MarkupReceipt, HtmlGroupsHaveLabelAndValueSpans) {
  Dict d = data({{"laneid", "4"}, {"ttid", "77"}, {"order_notes", "hi"}});
  Dict h = html(d, attrs(K_RCPT_LANG_FR, K_RCPT_LANG_FR, 124, 124, 0x20));
  Doc ref(block(h.get(), "cust_reference"));
  pugi::xml_node g = ref.by_id("ttid_group");
  ASSERT_TRUE(g);
  EXPECT_STREQ(g.attribute("class").value(), "rcpt_group x_id");
  // child gives the first span, so these lines also require the label to come before the value.
  EXPECT_STREQ(g.child("span").attribute("id").value(), "ttid_label");
  EXPECT_STREQ(g.child("span").attribute("class").value(), "rcpt_group_label");
  EXPECT_STREQ(g.child("span").text().get(), "TTID");
  EXPECT_STREQ(ref.by_id("ttid").attribute("class").value(), "rcpt_group_val");
  EXPECT_STREQ(ref.by_id("ttid").text().get(), "77");
  EXPECT_STREQ(ref.by_id("laneid").text().get(), "4");
  EXPECT_STREQ(ref.by_id("laneid_label").text().get(), "Caisse");  // label in the copy's language
  // Groups without a label still hold an (empty) label span.
  Doc notes(block(h.get(), "cust_notes"));
  // The existence check is needed beside the text check, because a missing node would also read as
  // an empty text.
  EXPECT_TRUE(notes.by_id("order_notes_label"));
  EXPECT_STREQ(notes.by_id("order_notes_label").text().get(), "");
}

TEST(MarkupReceipt, CardholderSlashShowsInHtmlOnly) {
  Dict d = data({{"cardholdername", "/"}});
  // The temporary receipt lives until the end of this statement, and Doc keeps its own parsed
  // copy, so ref can be used after the receipt is gone.
  Doc ref(block(html(d, us_attrs(0x20)).get(), "cust_reference"));
  EXPECT_STREQ(ref.by_id("cardholdername").text().get(), "/");
  EXPECT_FALSE(
      parse_json(block(jsn(d, us_attrs(0x20)).get(), "cust_reference")).contains("cardholdername"));
  Doc x(block(xml(d, us_attrs(0x20)).get(), "cust_reference"));
  EXPECT_FALSE(x.root().child("cardholdername"));
}

TEST(MarkupReceipt, CustomFieldNamesPerForm) {
  // The list is split at commas and each entry at its colon. The second name is in quotes, which
  // are not part of the name, and the third starts with a digit.
  Dict d = data({{"rcpt_custom", R"(Table No.:12,"a/b<c":x,9lives:cat)"}});
  K_rcpt_attrs_t a = us_attrs(0x20);
  Doc h(block(html(d, a).get(), "cust_reference"));
  // For an id, the space, slash and angle bracket each become an underscore while the dot stays.
  // The custom_ prefix comes first, so a name with a leading digit, such as 9lives, works here
  // although it cannot be an XML element.
  EXPECT_TRUE(h.by_id("custom_Table_No._group"));
  EXPECT_STREQ(h.by_id("custom_Table_No.").text().get(), "12");
  EXPECT_STREQ(h.by_id("custom_a_b_c").text().get(), "x");
  EXPECT_STREQ(h.by_id("custom_9lives").text().get(), "cat");

  json j = parse_json(block(jsn(d, a).get(), "cust_reference"));
  // JSON keys need no such replacement, so the names appear as given, nested in one rcpt_custom
  // object.
  EXPECT_EQ(j.at("rcpt_custom"), json::parse(R"({"Table No.":"12","a/b<c":"x","9lives":"cat"})"));

  Doc x(block(xml(d, a).get(), "cust_reference"));
  pugi::xml_node custom = x.root().child("rcpt_custom");
  EXPECT_STREQ(custom.child("Table_No.").text().get(), "12");
  EXPECT_STREQ(custom.child("a_b_c").text().get(), "x");
  // A name that cannot be an element is left out rather than spoil the document.
  EXPECT_FALSE(custom.child("9lives"));
}

// The limit counts characters, not bytes, and covers the custom_ prefix. The key has 50 + 10 = 60
// characters in 70 bytes, and the prefix brings it to 67. Cutting at 63 leaves 7 + 50 + 6, so six
// of the ten accented letters remain. A cut at 63 bytes would leave only three, and the lookup by
// id would fail.
TEST(MarkupReceipt, LongCustomNamesAreCutToSixtyThreeCharacters) {
  std::string key(50, 'k');
  key += "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";  // 60
  std::string field = key + ":v";
  Dict d = data({{"rcpt_custom", field.c_str()}});
  Doc h(block(html(d, us_attrs(0x20)).get(), "cust_reference"));
  std::string expect = "custom_" + std::string(50, 'k') +
                       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";  // 63 characters
  EXPECT_STREQ(h.by_id(expect.c_str()).text().get(), "v");
}

// An absent, zero or non-numeric balance gives no entry in any of the three forms. With 12.5 the
// entry appears as $12.50, on the customer copy but not on the merchant copy.
TEST(MarkupReceipt, BalanceEntryOnlyWhenAboveZero) {
  const char* balances[] = {nullptr, "0.00", "abc"};
  for (const char* b : balances) {
    SCOPED_TRACE(b ? b : "(absent)");
    Dict d = data({{"amount", "5.00"}});
    // The null case skips the call, so the key is truly absent rather than set to some value.
    if (b) set(d, "balance", b);
    EXPECT_EQ(block(html(d).get(), "cust_money").find("balance"), std::string::npos);
    EXPECT_FALSE(parse_json(block(jsn(d).get(), "cust_money")).contains("balance"));
    EXPECT_FALSE(Doc(block(xml(d).get(), "cust_money")).root().child("balance"));
  }
  Dict d = data({{"amount", "5.00"}, {"balance", "12.5"}});
  EXPECT_EQ(parse_json(block(jsn(d).get(), "cust_money")).at("balance"), "$12.50");
  EXPECT_FALSE(parse_json(block(jsn(d).get(), "merch_money")).contains("balance"));
  EXPECT_STREQ(Doc(block(html(d).get(), "cust_money")).by_id("balance").text().get(), "$12.50");
}

// When the amount equals the order total, HTML shows the order money block alone, while JSON and
// XML still carry the money block with its total. Code that reads the HTML form therefore cannot
// rely on cust_money being there.
TEST(MarkupReceipt, OrderPaidInFullHasNoHtmlMoneyBlock) {
  Dict d = data({{"order_total", "20.00"}, {"amount", "20.00"}});
  EXPECT_FALSE(K_hash_dict_exists(html(d).get(), "cust_money"));
  EXPECT_TRUE(K_hash_dict_exists(html(d).get(), "cust_order_money"));
  EXPECT_EQ(parse_json(block(jsn(d).get(), "cust_money")).at("totalamount"), "$20.00");
  EXPECT_TRUE(Doc(block(xml(d).get(), "cust_money")).root().child("totalamount"));

  // A partial payment: both HTML blocks, each with its heading.
  set(d, "amount", "5.00");
  Dict h = html(d);
  EXPECT_STREQ(Doc(block(h.get(), "cust_money")).by_id("rcpt_money_heading").text().get(),
               "Payment");
  EXPECT_STREQ(
      Doc(block(h.get(), "cust_order_money")).by_id("rcpt_order_money_heading").text().get(),
      "Order");
  EXPECT_STREQ(Doc(block(h.get(), "cust_money")).by_id("totalamount_label").text().get(), "Paid");
}

TEST(MarkupReceipt, ItemQuantityOfOneHasNoHtmlSpanButStaysInJsonAndXml) {
  Dict d = data({{"line_items", R"([{"name":"Tea","qty":"1","price":"3"},
                                   {"name":"Bun","qty":"2","price":"1.5","type":"item",
                                    "modifiers":[{"type":"discount_percent","name":"Half","price":"50"}]}])"}});
  std::string h = block(html(d, us_attrs(0x20)).get(), "cust_items");
  Doc doc(h);
  std::vector<pugi::xml_node> rows;
  for (pugi::xml_node r : doc.root().children("div")) rows.push_back(r);
  // Two items and one modifier give three rows, because a modifier gets a row of its own after its
  // item. The check is fatal since the lines below index into rows. The rows are handles into doc,
  // which has to outlive them.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_STREQ(rows[0].attribute("class").value(), "rcpt_group item");
  EXPECT_FALSE(rows[0].find_node([](pugi::xml_node n) {
    return std::string(n.attribute("class").value()) == "rcpt_group_label qty";
  }));
  // The quantity is the last node inside the name span, written as x2. The row for a quantity of
  // one is searched for the qty class instead, to show that no such span exists.
  EXPECT_STREQ(rows[1].child("span").last_child().text().get(), "x2");
  EXPECT_STREQ(rows[2].attribute("class").value(), "rcpt_group item_discount_percent");
  // A percentage discount is shown with a minus and a percent sign, not as a money amount.
  EXPECT_STREQ(rows[2].child("span").next_sibling("span").text().get(), "- 50%");

  json j = parse_json(block(jsn(d, us_attrs(0x20)).get(), "cust_items"));
  EXPECT_EQ(j.at(0).at("qty"), "1");
  Doc x(block(xml(d, us_attrs(0x20)).get(), "cust_items"));
  EXPECT_STREQ(x.root().child("item").child("qty").text().get(), "1");
}

TEST(MarkupReceipt, FallbackEntriesAndEmptyValues) {
  Dict missing = data({});
  json mi = parse_json(block(jsn(missing, us_attrs(0x20)).get(), "cust_merch_info"));
  EXPECT_EQ(mi, json::parse(R"({"merch_name":"Unknown Merchant Name",
      "merch_addr1":"Unknown Address","merch_phone":"Unknown Phone Number"})"));
  // An absent field and an empty one are treated differently. The empty name stays empty, the
  // absent phone gets its fallback text, and the empty email, which has no fallback, disappears.
  Dict empty = data({{"merch_name", ""}, {"merch_addr1", "x"}, {"merch_email", ""}});
  json me = parse_json(block(jsn(empty, us_attrs(0x20)).get(), "cust_merch_info"));
  EXPECT_EQ(me, json::parse(R"({"merch_name":"","merch_addr1":"x",
      "merch_phone":"Unknown Phone Number"})"));
  Doc x(block(xml(empty, us_attrs(0x20)).get(), "cust_merch_info"));
  // Existence is checked first because the empty text in the next check would also come from a
  // missing element.
  EXPECT_TRUE(x.root().child("merch_name"));
  EXPECT_STREQ(x.root().child("merch_name").text().get(), "");
  EXPECT_FALSE(x.root().child("merch_email"));
}

TEST(MarkupReceipt, NoDataStillGivesTheFallbackBlocks) {
  Dict d = data({});
  const std::vector<std::string> expect = {"cust_merch_info", "cust_reference", "cust_disposition",
                                           "cust_notice"};
  EXPECT_EQ(keys(html(d, us_attrs(0x80)).get()), expect);
  EXPECT_EQ(keys(jsn(d, us_attrs(0x80)).get()), expect);
  EXPECT_EQ(keys(xml(d, us_attrs(0x80)).get()), expect);
  K_rcpt_attrs_t a = us_attrs();
  // Missing data, missing attributes, or both give a null result instead of an empty dictionary,
  // so callers have to check for null before reading blocks.
  EXPECT_EQ(K_rcpt_generate_html(nullptr, &a), nullptr);
  EXPECT_EQ(K_rcpt_generate_json(d.get(), nullptr), nullptr);
  EXPECT_EQ(K_rcpt_generate_xml(nullptr, nullptr), nullptr);
}

}  // namespace
