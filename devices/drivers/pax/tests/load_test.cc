// The EMV load: the configuration files, their upload in chunks, the load id and the reset; the
// kernel configuration table and the cents rule.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "drivers/pax/load_xml.h"
#include "drivers/pax/profile.h"
#include "drivers/pax/tests/pax_testing.h"
#include "kdevices/kd_dev.h"
#include "kdevices/kd_load.h"

namespace {

using pax_test::Callback;
using pax_test::facts_of;

// Type and capabilities together choose the configuration: "22" gives 3 with E0B8C8 but 1 with the
// short "E0". Hex digits may be lower case. The cents text has no decimal point, a whole amount
// gets two zeros ("25" becomes "2500"), and twelve digits must survive, which is more than 32 bits
// can hold.
TEST(PaxLoadRules, DefaultKernelConfigurationAndCents) {
  struct Case {
    const char* type;
    const char* caps;
    const char* want;
  };
  for (const Case& c :
       {Case{"22", "E0B8C8", "3"}, Case{"25", "60D8C8", "9"}, Case{"21", "E0b0C8", "2"},
        Case{"22", "E0", "1"}, Case{"25", "6040C8", "11"}, Case{"14", "E0D0C8", "10"}}) {
    EXPECT_STREQ(kd::pax::default_kernel_config(c.type, c.caps), c.want) << c.type << c.caps;
  }
  EXPECT_EQ(kd::pax::cents_text("50.00"), "5000");
  EXPECT_EQ(kd::pax::cents_text("9999999999.99"), "999999999999");
  EXPECT_EQ(kd::pax::cents_text("25"), "2500");
}

// Gives the device a load record before it is opened, and opens it, so each test starts ready to
// upload. The values are picked to be found again in the uploaded files and in the load id.
class PaxLoad : public pax_test::PaxFixture {
 protected:
  void SetUp() override {
    PaxFixture::SetUp();
    // Must come before the record is set, as dev() has to exist by then.
    attach(facts_of({}));
    dev()->load = KD_load_create();
    KD_load_t* l = dev()->load;
    ASSERT_TRUE(KD_load_set_emvfield(l, "", KD_LOAD_FIELD_TERMTYPE, "22", false));
    ASSERT_TRUE(KD_load_set_emvfield(l, "", KD_LOAD_FIELD_TERMCAPS, "E0B8C8", false));
    ASSERT_TRUE(KD_load_set_emvfield(l, "", KD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT, "25.00", true));
    ASSERT_TRUE(
        KD_load_set_emvfield(l, "A0000000031010", KD_LOAD_FIELD_TAC_DENY, "0010000000", false));
    ASSERT_TRUE(
        KD_load_set_emvfield(l, "A0000000031010", KD_LOAD_FIELD_NOCVM_LIMIT, "25.00", true));
    // Forty characters, more than the 32 that fit in one piece, so the load id has to be split.
    ASSERT_TRUE(
        KD_load_set_emvfield(l, "", KD_LOAD_FIELD_LOADID, std::string(40, 'L').c_str(), false));
    // The modulus is given as 352 hex digits, which is 176 bytes.
    ASSERT_GE(KD_load_add_capk(l, "A000000003", "92", std::string(352, 'A').c_str(), "03",
                               "0123456789ABCDEF0123456789ABCDEF01234567"),
              0);
    ASSERT_TRUE(open(dev()));
  }
};

TEST_F(PaxLoad, ArchiveGoesUpInChunksThenTheLoadIdAndAReset) {
  Callback& c = run([&](Callback& cb) { return KD_dev_load(dev(), true, cb.cb(), cb.arg()); });
  ASSERT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  std::vector<std::string> offsets, flags;
  std::vector<std::string> after;
  // Set at the first A18. Without it, the frames that open sent would land in the list of what
  // follows the upload.
  bool past = false;
  for (const std::string& f : host_frames(sim())) {
    if (f.rfind("> A18", 0) == 0) {
      past = true;
      // "<FS>1.44<FS>" is 12 characters long in the transcript, so a is where the offset field
      // starts.
      const size_t a = f.find("<FS>1.44<FS>") + 12;
      offsets.push_back(f.substr(a, f.find("<FS>", a) - a));
      // The last character of the frame tells whether more chunks follow: "1" for all but the
      // last, which has "0".
      flags.push_back(f.substr(f.size() - 1));
    } else if (past) {
      after.push_back(f.substr(0, 5));
    }
  }
  const size_t total = sim().upload().size();
  // Makes sure that there are at least two chunks; with one, neither the offsets nor the "1" flag
  // would be tested.
  ASSERT_GT(total, 3000u);
  for (size_t i = 0; i < offsets.size(); ++i) {
    EXPECT_EQ(offsets[i], std::to_string(i * 3000));
    EXPECT_EQ(flags[i], i + 1 < offsets.size() ? "1" : "0");
  }
  // Division rounded up: 6000 bytes need 2 chunks and 6001 need 3.
  EXPECT_EQ(offsets.size(), (total + 2999) / 3000);
  // The load id is written only after the whole archive is up, followed by the same cancel and
  // reset that open sends.
  EXPECT_EQ(after, (std::vector<std::string>{"> A04", "> A14", "> A16"}));
  const std::map<std::string, std::string> files = sim().uploaded_files();
  ASSERT_EQ(files.size(), 3u);
  const std::string& capk = files.at("capk.xml");
  EXPECT_NE(capk.find("<RID>A000000003</RID>"), std::string::npos) << capk;
  EXPECT_NE(capk.find("<ModuleLength>176</ModuleLength>"), std::string::npos);
  const std::string& contact = files.at("emvparam.xml");
  // The record's type "22" and capabilities E0B8C8 must lead to 3, as in the rules test above.
  EXPECT_NE(contact.find("<DefaultEMVKernelConfiguration>3</DefaultEMVKernelConfiguration>"),
            std::string::npos)
      << contact;
  const std::string& cless = files.at("clssparam.xml");
  EXPECT_NE(cless.find("<ReferenceCurrenceConverRate>1000</ReferenceCurrenceConverRate>"),
            std::string::npos);
  // One contactless AID: every brand still has its lists and configuration.
  for (const char* brand : {"PAYPASSPARAM", "PAYWAVEPARAM", "EXPRESSPAYPARAM", "DPASPARAM",
                            "JCBPARAM", "UNIONPAYPARAM", "OTHERCONFIGURATION"}) {
    EXPECT_NE(cless.find(std::string("<") + brand + ">"), std::string::npos) << brand;
  }
  EXPECT_NE(cless.find("<ContactlessFloorLimit>2500</ContactlessFloorLimit>"), std::string::npos)
      << cless;
  const std::string trailer = sim().variables().at("Trailer");
  // The 40 characters are cut into 32 and 8, and three empty pieces fill up the five.
  EXPECT_EQ(trailer, std::string(32, 'L') + "\x1F" + std::string(8, 'L') + "\x1F\x1F\x1F");
}

TEST_F(PaxLoad, RefusedChunkStopsTheLoad) {
  // Undoes the class's own set-up, which attached a terminal without rules. Calling the base SetUp
  // directly avoids doing that again, and the test then attaches its own terminal with a refusing
  // rule and an empty record.
  TearDown();
  PaxFixture::SetUp();
  attach(facts_of({}),
         "[rule r]\non = A18\nreply = 0\x1C"
         "A19\x1C"
         "1.44\x1C"
         "123456\x1C"
         "NO\n");
  dev()->load = KD_load_create();
  ASSERT_TRUE(open(dev()));
  Callback& c = run([&](Callback& cb) { return KD_dev_load(dev(), true, cb.cb(), cb.arg()); });
  EXPECT_EQ(c.result(), KD_RESULT_DEVICE_ERROR);
  // The code is not one with a result of its own, so the text names the step, the code and the
  // terminal's message.
  EXPECT_EQ(c.value("error"), "Upload EMV Config error (123456): NO");
  EXPECT_EQ(sim().times_of("A18").size(), 1u);
  // The load id must not be written after a refused upload, or the terminal would report a load
  // that it does not hold.
  EXPECT_TRUE(sim().times_of("A04").empty());
}

class PaxClessFile : public pax_test::PaxFixture {
 protected:
  // The contactless file of a record with field 32 as given, a currency, and a Visa contactless
  // AID.
  std::string file(const char* drl, const char* currency) {
    // The terminal is attached only on the first call, so a test can ask for several files. The
    // record is replaced each time, and no field carries over from the call before.
    if (dev() == nullptr) attach(facts_of({}));
    KD_load_destroy(dev()->load);
    dev()->load = KD_load_create();
    KD_load_t* l = dev()->load;
    EXPECT_TRUE(KD_load_set_emvfield(l, "", KD_LOAD_FIELD_EMV_TESTMODE, drl, true));
    EXPECT_TRUE(KD_load_set_emvfield(l, "", KD_LOAD_FIELD_CURRENCYCODE, currency, false));
    EXPECT_TRUE(
        KD_load_set_emvfield(l, "A0000000031010", KD_LOAD_FIELD_NOCVM_LIMIT, "25.00", true));
    // Built from the record alone, without opening the device.
    return kd::pax::cless_xml(dev());
  }
  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // Continues one character after each match. The tags counted here cannot overlap, so each is
    // counted once.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
};

TEST_F(PaxClessFile, DynamicReaderLimitsByFieldAndCurrency) {
  struct Case {
    const char* drl;
    const char* currency;
    size_t visa, amex;
  };
  for (const Case& c :
       {Case{"yes", "978", 4, 2}, Case{"yes", "840", 0, 2}, Case{"no", "978", 0, 0}}) {
    SCOPED_TRACE(std::string(c.drl) + c.currency);
    const std::string xml = file(c.drl, c.currency);
    EXPECT_EQ(count(xml, "<ProgramID>"), c.visa);
    EXPECT_EQ(count(xml, "<DynamicLimitSetID>"), c.amex);
  }
  // Without the dynamic sets the record's 25.00 limit still appears, written in cents.
  EXPECT_NE(file("no", "840").find("<ContactlessCVMLimit>2500</ContactlessCVMLimit>"),
            std::string::npos);
}

}  // namespace
