// The EPE EMV load: its files as case tables, and the load against the simulated terminal.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "drivers/epe/emv_files.h"
#include "drivers/epe/tests/epe_testing.h"
#include "kbase/xml.h"
#include "kdevices/kd_dev.h"
#include "kdevices/kd_load.h"

namespace {

using kd_drv_test::Callback;

// A load record of a Visa and a Mastercard AID on both interfaces, and one CA key.
KD_load_t* make_load(const char* loa = "1C") {
  // A null loa leaves the LOA id field out altogether, which is not the same as an unsupported id
  // such as the "5C" of the Refusals test. The caller owns the record until with_load passes it to
  // the device.
  KD_load_t* l = KD_load_create();
  KD_load_set_emvfield(l, "", KD_LOAD_FIELD_LOADID, "LOAD7", false);
  if (loa != nullptr) KD_load_set_emvfield(l, "", KD_LOAD_FIELD_LOA_ID, loa, false);
  KD_load_set_emvfield(l, "", KD_LOAD_FIELD_COUNTRYCODE, "124", false);
  // The third AID belongs to no brand the load knows, so its entries show what an AID gets without
  // brand rows. The two limits differ, so a contact value that lands in a contactless entry shows
  // up: 25.00 becomes 000000002500 and 100.00 becomes 000000010000.
  for (const char* aid : {"A0000000031010", "A0000000041010", "A0000009991010"}) {
    KD_load_set_emvfield(l, aid, KD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT, "25.00", false);
    KD_load_set_emvfield(l, aid, KD_LOAD_FIELD_CTLS_FLOOR_LIMIT, "100.00", true);
  }
  // The odd count of 247 hex digits is deliberate input for the length: 247 / 2 rounds up to the
  // 124 bytes expected in Keylen.
  KD_load_add_capk(l, "A000000003", "92", std::string(247, 'A').c_str(), "03", "ABCD");
  KD_load_add_capk(l, "A000000003", "94", "BBBB", "010001", "EF01");
  return l;
}

// Callers test the result for null before they query it, and free it with K_xml_doc_destroy.
K_xml_doc_t* parse(const std::string& text) {
  return K_xml_parse(text.data(), text.size(), nullptr, 0);
}

// A path may name an attribute or an element, as in //Halvani/loadid. A missing value becomes
// "<absent>", because building a std::string from a null pointer is undefined and an empty string
// would look like an empty value.
std::string attr(K_xml_doc_t* doc, const char* path) {
  const char* v = K_xml_xpath_value(K_xml_doc_node(doc), path, 0);
  return v != nullptr ? v : "<absent>";
}

size_t count(K_xml_doc_t* doc, const char* path) {
  K_xml_nodeset_t* set = K_xml_xpath(K_xml_doc_node(doc), path, 0, nullptr, 0);
  const size_t n = K_xml_nodeset_count(set);
  K_xml_nodeset_destroy(set);
  return n;
}

TEST(EpeLoadFiles, CaKeysAndCardRanges) {
  KD_load_t* load = make_load();
  std::tm today{};
  today.tm_year = 126;  // 2026
  // tm_mon counts from 0, so 2 is March.
  today.tm_mon = 2;
  today.tm_mday = 14;
  K_xml_doc_t* capk = parse(kd::epe::capk_xml(load, today));
  ASSERT_NE(capk, nullptr);
  EXPECT_EQ(count(capk, "/EMVTables/PKList/PK"), 2u);
  EXPECT_EQ(attr(capk, "//PK[@Index='92']/@Exponent"), "03");
  EXPECT_EQ(attr(capk, "//PK[@Index='92']/@Keylen"), "124");
  // The expiry date is ten years after the day passed in, as YYMMDD: 14 March 2026 gives 360314.
  // Passing the day as an argument keeps the test independent of the clock.
  EXPECT_EQ(attr(capk, "//PK[@Index='92']/@Expdate"), "360314");
  EXPECT_EQ(attr(capk, "//PK[@Index='94']/@Exponent"), "01");
  EXPECT_EQ(attr(capk, "//PK[@Index='94']/@Hash"), "EF01");
  K_xml_doc_destroy(capk);
  KD_load_destroy(load);
  K_xml_doc_t* ranges = parse(kd::epe::card_ranges_xml());
  ASSERT_NE(ranges, nullptr);
  EXPECT_EQ(count(ranges, "/card_ranges/ranges/range"), 19u);
  EXPECT_EQ(attr(ranges, "//range[@id='19']/@to"), std::string(19, '9'));
  EXPECT_EQ(attr(ranges, "//key/DukptSlotId"), "4");
  K_xml_doc_destroy(ranges);
}

TEST(EpeLoadFiles, AmountsInMinorUnits) {
  // The result has twelve digits, zero-filled on the left. An exponent of "03" turns 1.5 into
  // 1500, while "00" and an empty exponent give the same two decimals as "02". Leading zeros in
  // the exponent don't count, and a negative amount becomes zero.
  struct Case {
    const char* amount;
    const char* exp;
    const char* want;
  } const cases[] = {
      {"25.00", "02", "000000002500"},  {"25.00", "00", "000000002500"},
      {"25", "2", "000000002500"},      {"9999.99", "", "000000999999"},
      {"-1.00", "02", "000000000000"},  {"1.5", "03", "000000001500"},
      {"1.00", "0002", "000000000100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.amount) + " " + c.exp);
    EXPECT_EQ(kd::epe::amount_bcd(c.amount, c.exp), c.want);
  }
}

class EpeLoad : public epe_test::EpeFixture {
 protected:
  Callback& load() {
    Callback& c = callback();
    // Success here means only that the load has started. Its outcome arrives through the callback,
    // so this holds even in the Refusals test, where the callback then reports a failure.
    EXPECT_EQ(KD_dev_load(dev(), true, c.cb(), c.arg()), KD_RESULT_SUCCESS);
    run_until(c, 60000);
    return c;
  }
  // Replaces the record the device holds and hands it the new one, so a test must not destroy l
  // afterwards. Call it after open and before the load starts.
  void with_load(KD_load_t* l) {
    KD_load_destroy(dev()->load);
    dev()->load = l;
  }
  K_xml_doc_t* written(const char* path) { return parse(sim_->facts().files[path]); }
};

TEST_F(EpeLoad, WritesTheThreeFilesAndKeepsACustomImage) {
  ASSERT_TRUE(open(make({"--welcome", "custom"})));
  with_load(make_load());
  Callback& c = load();
  ASSERT_TRUE(c.done());
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  // The order matters as much as the set: EMV_CONF.XML is read from the terminal before it is
  // written back, and the image is looked at last.
  const std::vector<std::string> want = {
      "package/clear",
      "file/put?path=pinpad/files/EMV_CAPK.XML",
      "file/get?path=pinpad/files/EMV_CONF.XML",
      "file/put?path=pinpad/files/EMV_CONF.XML",
      "file/put?path=pinpad/files/CardRanges.xml",
      "file/get?path=pinpad/files/Welcome.png",
  };
  std::vector<std::string> got;
  // A target counts when it starts with one of the wanted paths, so other requests drop out of the
  // comparison.
  for (const std::string& t : sim_->targets()) {
    for (const std::string& w : want) {
      if (t.find("/cgi-bin/" + w) == 0) got.push_back(w);
    }
  }
  // Only the tail is compared, since matching requests made before the load may stand in front of
  // it.
  EXPECT_EQ(std::vector<std::string>(got.end() - static_cast<long>(want.size()), got.end()), want);
  K_xml_doc_t* conf = written("pinpad/files/EMV_CONF.XML");
  ASSERT_NE(conf, nullptr);
  EXPECT_EQ(count(conf, "//*[@comment]"), 0u);
  EXPECT_EQ(attr(conf, "//Halvani/loadid"), "LOAD7");
  EXPECT_EQ(count(conf, "//Halvani"), 1u);
  // The record's country code 124 is filled to four digits.
  EXPECT_EQ(attr(conf, "//Tags/Tag[@name='9F1A']/@value"), "0124");
  EXPECT_EQ(attr(conf, "//Tags/Tag[@name='5F36']/@value"), "02");
  EXPECT_EQ(attr(conf, "//ApprovedConfigurations/Configuration/@ApprovalNumber"),
            "2-03804-1-1C-ULVS-0217-4.3.e");
  EXPECT_EQ(attr(conf, "//EmvResponses/Event[@Name='startemv']/@Variables"),
            "Emv.Status,E2EEncType,E2EEncryptionStatus,DUKPTP2P.KSN");
  EXPECT_EQ(count(conf, "//EmvResponses/Event"), 5u);
  EXPECT_EQ(attr(conf, "//Options/CLMSD/@Enabled"), "false");
  EXPECT_EQ(attr(conf, "//CLKernels/Kernel/@PTags"), "019F09010202020200");
  // Contact: the Visa AID with its floor limit, the unknown brand without tags.
  EXPECT_EQ(attr(conf, "//APP[@AID='A0000000031010']/Tag[@name='9F1B']/@value"), "000000002500");
  EXPECT_EQ(attr(conf, "//APP[@AID='A0000000031010']/@Control"), "04");
  EXPECT_EQ(attr(conf, "//APP[@AID='A0000000031010']/@SupportedVersions"), "008C");
  // A count of zero would also hold if the entry were missing; the SupportedVersions check after
  // it proves that the entry exists.
  EXPECT_EQ(count(conf, "//APP[@AID='A0000009991010']/Tag"), 0u);
  EXPECT_EQ(attr(conf, "//APP[@AID='A0000009991010']/@SupportedVersions"), "0001");
  // Contactless Mastercard: control, kernel, its own rows and not the other brands' limits.
  EXPECT_EQ(attr(conf, "//CLAPP[@AID='A0000000041010']/@Control"), "A0");
  EXPECT_EQ(attr(conf, "//CLAPP[@AID='A0000000041010']/@Kernel"), "02");
  // The contactless floor limit of 100.00 goes to a different tag for each brand: DF8125 for
  // Mastercard, EQ31 for Visa.
  EXPECT_EQ(count(conf, "//CLAPP[@AID='A0000000041010']/Tag[@name='EQ31']"), 0u);
  EXPECT_EQ(attr(conf, "//CLAPP[@AID='A0000000041010']/Tag[@name='DF8125']/@value"),
            "000000010000");
  EXPECT_EQ(attr(conf, "//CLAPP[@AID='A0000000031010']/Tag[@name='EQ31']/@value"), "000000010000");
  EXPECT_EQ(count(conf, "//CLAPP[@AID='A0000009991010']/@Kernel"), 0u);
  K_xml_doc_destroy(conf);
  // Reading the image is the last request, so a custom image leads to neither a file/put of a new
  // one nor a restart.
  EXPECT_EQ(sim_->targets().back(), "/cgi-bin/file/get?path=pinpad/files/Welcome.png");
}

// The tag names under an element, in order.
std::vector<std::string> tag_names(K_xml_doc_t* doc, const char* element) {
  std::vector<std::string> out;
  K_xml_nodeset_t* set = K_xml_xpath(K_xml_doc_node(doc), element, 0, nullptr, 0);
  // A path that matches no element, or more than one, gives an empty list, so a doubled entry
  // fails the comparison instead of passing on its first match.
  if (K_xml_nodeset_count(set) == 1) {
    for (K_xml_node_t* n = K_xml_node_first_child(K_xml_nodeset_node(set, 0)); n != nullptr;
         n = K_xml_node_next_sibling(n)) {
      // Text nodes and children without a name attribute are passed over.
      if (const char* name = K_xml_node_attr(n, "name")) out.push_back(name);
    }
  }
  K_xml_nodeset_destroy(set);
  return out;
}

TEST_F(EpeLoad, EachContactlessBrandGetsItsRowsInTableOrder) {
  ASSERT_TRUE(open(make({"--welcome", "custom"})));
  with_load(make_load());
  Callback& c = load();
  ASSERT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  K_xml_doc_t* conf = written("pinpad/files/EMV_CONF.XML");
  ASSERT_NE(conf, nullptr);
  // Rows 7, 9, 13 to 18, 22, 24 and 27 to 37; not the other brands' limits of rows 10 to 12.
  EXPECT_EQ(tag_names(conf, "//CLAPP[@AID='A0000000041010']"),
            (std::vector<std::string>{"EQ02",   "EQ05",   "EQ37",   "9F33",   "9F35",   "9F40",
                                      "EQ03",   "EQ34",   "EQ42",   "EQ44",   "9F1D",   "9F6D",
                                      "DF811A", "DF811B", "DF8118", "DF8119", "DF812C", "DF8123",
                                      "DF8124", "DF8125", "DF8126"}));
  // Visa: rows 7, 9, 10 to 17, 19, 22 and 24.
  EXPECT_EQ(tag_names(conf, "//CLAPP[@AID='A0000000031010']"),
            (std::vector<std::string>{"EQ02", "EQ05", "EQ31", "EQ32", "EQ33", "EQ37", "9F33",
                                      "9F35", "9F40", "EQ03", "9F66", "EQ42", "EQ44"}));
  // Contact: rows 4, 8 and 13; the DOL rows 5 and 6 have no default and the load gives none.
  EXPECT_EQ(tag_names(conf, "//APP[@AID='A0000000031010']"),
            (std::vector<std::string>{"9F1B", "EQ05", "EQ37"}));
  // The global rows 0 to 3 under Tags.
  EXPECT_EQ(tag_names(conf, "//EMVTables/Tags"),
            (std::vector<std::string>{"9F1A", "5F2A", "5F36", "EQ44"}));
  K_xml_doc_destroy(conf);
  K_xml_doc_t* ranges = written("pinpad/files/CardRanges.xml");
  ASSERT_NE(ranges, nullptr);
  // The filter on key_id proves that all 19 ranges carry key 1.
  EXPECT_EQ(count(ranges, "/card_ranges/ranges/range[@key_id='1']"), 19u);
  K_xml_doc_destroy(ranges);
}

TEST_F(EpeLoad, AmexTakesItsOwnEq42AndA000000620HasNoContactlessEntry) {
  ASSERT_TRUE(open(make({"--welcome", "custom"})));
  KD_load_t* l = make_load();
  // Both AIDs get a contactless limit, so a missing contactless entry can't be put down to a
  // missing field in the record.
  for (const char* aid : {"A00000002501", "A0000006200620"}) {
    KD_load_set_emvfield(l, aid, KD_LOAD_FIELD_CTLS_FLOOR_LIMIT, "100.00", true);
  }
  with_load(l);
  Callback& c = load();
  ASSERT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  K_xml_doc_t* conf = written("pinpad/files/EMV_CONF.XML");
  ASSERT_NE(conf, nullptr);
  EXPECT_EQ(attr(conf, "//CLAPP[@AID='A00000002501']/Tag[@name='EQ42']/@value"), "40");
  // The brand's own EQ42 must take the place of the general row, not stand beside it; attr alone
  // would not notice a second one.
  EXPECT_EQ(count(conf, "//CLAPP[@AID='A00000002501']/Tag[@name='EQ42']"), 1u);
  EXPECT_EQ(attr(conf, "//CLAPP[@AID='A00000002501']/@Kernel"), "04");
  EXPECT_EQ(count(conf, "//CLAPP[@AID='A0000006200620']"), 0u);
  K_xml_doc_destroy(conf);
}

TEST_F(EpeLoad, Refusals) {
  ASSERT_TRUE(open(make({"--welcome", "custom"})));
  // "5C" is not among the ids 1C, 3C and 4C of kLoas.
  with_load(make_load("5C"));
  Callback& bad = load();
  EXPECT_EQ(bad.result(), KD_RESULT_GENERICFAIL);
  EXPECT_EQ(bad.value("error"), "emv load failure: unsupported config '5C'");
  // The refusal comes before EMV_CONF.XML is written, so the terminal has received no such file.
  EXPECT_EQ(sim_->facts().files.count("pinpad/files/EMV_CONF.XML"), 0u);
  // The first session has to end before the device is opened again on a terminal with other files.
  EXPECT_EQ(close(), KD_RESULT_SUCCESS);
  const std::string conf = testing::TempDir() + "/epe_conf_without_aids.xml";
  FILE* f = std::fopen(conf.c_str(), "w");
  ASSERT_NE(f, nullptr);
  // The file is well-formed and has Tags, so the load gets past parsing and stops at the absent
  // AIDList. This is reported as DEVICE_ERROR, whereas the bad record above gave GENERICFAIL.
  std::fputs(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><EMV_CONF><EMVTables><Tags/>"
      "</EMVTables></EMV_CONF>",
      f);
  std::fclose(f);
  ASSERT_TRUE(open(make({"--file", "pinpad/files/EMV_CONF.XML=" + conf})));
  with_load(make_load());
  Callback& none = load();
  EXPECT_EQ(none.result(), KD_RESULT_DEVICE_ERROR);
  EXPECT_EQ(none.value("error"), "emv load failure: couldn't find //EMVTables/AIDList");
  std::remove(conf.c_str());
}

TEST_F(EpeLoad, AStockImageIsReplacedAndTheTerminalRestarted) {
  ASSERT_TRUE(open(make({})));
  with_load(make_load(nullptr));
  // The load is started by hand because load() would run on towards completion, and this test
  // stops at the restart request.
  Callback& c = callback();
  ASSERT_EQ(KD_dev_load(dev(), true, c.cb(), c.arg()), KD_RESULT_SUCCESS);
  // time_of is negative until the line has been traced. Steps of 1 ms let the loop stop right at
  // the restart, and 5000 steps bound it if none comes.
  for (int i = 0; i < 5000 && time_of("> GET /cgi-bin/platform/restart") < 0; ++i) {
    clock.advance_ms(1);
  }
  ASSERT_GE(time_of("> GET /cgi-bin/platform/restart"), 0)
      << c.value("error") << " " << sim_->targets().back();
  EXPECT_GE(time_of("> POST /cgi-bin/file/put?path=pinpad/files/Welcome.png"), 0);
  // The library's own 320 x 240 image.
  const std::string png = sim_->facts().files["pinpad/files/Welcome.png"];
  // A PNG starts with an 8-byte signature, then 4 bytes of chunk length and 4 of chunk type, so
  // width and height fill bytes 16 to 23.
  ASSERT_GT(png.size(), 24u);
  // Byte 0 of the signature is 0x89, so the letters start at 1.
  EXPECT_EQ(png.substr(1, 3), "PNG");
  // Both numbers are big-endian: 0x0140 is 320 and 0xF0 is 240. The explicit length 8 is needed
  // because the literal contains zero bytes.
  EXPECT_EQ(png.substr(16, 8), std::string("\0\0\x01\x40\0\0\0\xF0", 8));
}

}  // namespace
