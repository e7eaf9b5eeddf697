// The load's tag values and comparison rule against a device holding an EMV record.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "drivers/cros/messages.h"
#include "drivers/cros/tag_tables.h"
#include "drivers/testing/driver_fixture.h"
#include "kbase/codec.hpp"
#include "kbase/hash_dict.h"
#include "kdevices/kd_load.h"

namespace cros_tag_tables_test {

using kd::cros::TagMap;

// The tests check which tags `add_tags_if_different` writes for a load, given the tags a reader
// already holds, and how amounts and exponents are encoded. Each fixture test fills `load_`
// through `set`, then calls `device`, because the device works from its own copy. `written` runs
// the comparison and decodes the output into a map the test can query. A field set after `device`
// therefore needs another `device` call before it shows.
constexpr const char* kVisa = "A0000000031010";
constexpr const char* kMastercard = "A0000000041010";
constexpr const char* kAmex = "A00000002501";

class CrosTagTables : public kd_drv_test::DriverFixture {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    load_ = KD_load_create();
  }
  void TearDown() override {
    DriverFixture::TearDown();
    KD_load_destroy(load_);
  }
  KD_dev_t* device() {
    KD_dev_t* d = create(KD_DEV_TYPE_BBPOS_CROS, KD_CONN_HID, load_);
    return d;
  }
  void set(const char* aid, KD_load_field_t f, const char* v, bool cless = false) {
    // ASSERT_TRUE returns from this helper alone, so a refused field marks the test as failed
    // while its body runs on.
    ASSERT_TRUE(KD_load_set_emvfield(load_, aid, f, v, cless));
  }
  // The tags `add_tags_if_different` writes, tag to hex.
  std::map<std::string, std::string> written(const TagMap* reader, const char* aid, int* count) {
    std::vector<uint8_t> out;
    *count = kd::cros::add_tags_if_different(&out, dev(), reader, kd::cros::kAidLoadTags, aid);
    std::vector<kd::cros::Tlv> tlvs;
    kd::cros::read_tlvs(out, &tlvs);
    std::map<std::string, std::string> m;
    // The map keeps one value per tag, so a tag written twice would show its last value.
    for (const auto& t : tlvs) m[t.tag] = k::hex_encode(t.value, true);
    return m;
  }
  KD_load_t* load_ = nullptr;
};

TEST(CrosTagValues, AmountsFollowTheExponent) {
  // The exponent is the number of decimal places kept: "1.5" with 3 gives 1.5 x 1000 = 1500. Empty
  // and negative amounts both become 0.
  EXPECT_EQ(kd::cros::money_fixedpt("1.5", 3), 1500);
  EXPECT_EQ(kd::cros::money_fixedpt("10.00", 2), 1000);
  EXPECT_EQ(kd::cros::money_fixedpt("", 2), 0);
  EXPECT_EQ(kd::cros::money_fixedpt("-5.00", 2), 0);
  EXPECT_EQ(kd::cros::money_fixedpt("7", 2), 700);
}

TEST_F(CrosTagTables, ExponentFieldForms) {
  struct Case {
    const char* value;
    int exponent;
  };
  // Empty, non-numeric and zero exponents all fall back to 2.
  for (const Case& c : {Case{"02", 2}, Case{"", 2}, Case{"xy", 2}, Case{"3", 3}, Case{"00", 2}}) {
    SCOPED_TRACE(c.value);
    set(kVisa, KD_LOAD_FIELD_CURRENCYEXP, c.value);
    EXPECT_EQ(kd::cros::currency_exponent(load_, kVisa), c.exponent);
  }
}

TEST_F(CrosTagTables, FloorLimitsAreBinaryForContactAndBcdForContactless) {
  set(kVisa, KD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT, "10.00");
  set(kVisa, KD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT, "10.00", true);
  device();
  int n = 0;
  const auto m = written(nullptr, kVisa, &n);
  // The amount 10.00 with exponent 2 is 1000. Contact carries it as four binary bytes, 0x3E8, and
  // contactless as twelve decimal digits.
  EXPECT_EQ(m.at("9F1B"), "000003E8");
  EXPECT_EQ(m.at("DF23"), "000000001000");
  set(kVisa, KD_LOAD_FIELD_CURRENCYEXP, "03");
  set(kVisa, KD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT, "1.5");
  device();  // the device keeps a copy of the record
  // With exponent 3, 1.5 becomes 1500, which is 0x5DC.
  EXPECT_EQ(kd::cros::field_hex(dev(), kVisa, KD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT, false, "0.00"),
            "000005DC");
}

TEST_F(CrosTagTables, AmexOverAVisaSlotWritesTheVisaTagsFallback) {
  set(kAmex, KD_LOAD_FIELD_TAC_DEFAULT, "FC500C8800");
  device();
  // The reader's slot holds the Visa AID while the load supplies Amex. The AID is rewritten, and
  // the held 9F66 is overwritten with zeros so that no Visa value stays behind.
  const TagMap visa_slot = {{"9F06", kVisa}, {"9F66", "36004000"}};
  int n = 0;
  const auto m = written(&visa_slot, kAmex, &n);
  EXPECT_EQ(m.at("9F06"), kAmex);
  EXPECT_EQ(m.at("9F66"), "00000000");
  EXPECT_EQ(m.count("9F1D"), 0u);
  EXPECT_EQ(m.count("DF1B"), 0u);
  EXPECT_EQ(m.count("9F6D"), 1u);
}

TEST_F(CrosTagTables, MastercardKernelTagsDependOnContactlessParameters) {
  set(kMastercard, KD_LOAD_FIELD_TAC_DEFAULT, "FC500C8800");
  device();
  int n = 0;
  auto m = written(nullptr, kMastercard, &n);
  // Only the contact TAC is set at this point. Adding the contactless one below changes DF1B from
  // 70 to B0 and the first byte of 9F2A from 00 to 02.
  EXPECT_EQ(m.at("DF1B"), "70");
  EXPECT_EQ(m.at("9F2A"), "00000000");
  set(kMastercard, KD_LOAD_FIELD_TAC_DEFAULT, "FC500C8800", true);
  device();
  m = written(nullptr, kMastercard, &n);
  EXPECT_EQ(m.at("DF1B"), "B0");
  EXPECT_EQ(m.at("9F2A"), "02000000");
}

TEST_F(CrosTagTables, LoadIdComparesAsText) {
  set("", KD_LOAD_FIELD_LOADID, "ABC");
  device();
  // 414243 is "ABC" in ASCII, so the held load id equals the one in the load and nothing is
  // written.
  const TagMap held = {{"9F4E", "414243"}};
  std::vector<uint8_t> out;
  EXPECT_EQ(kd::cros::add_tags_if_different(&out, dev(), &held,
                                            std::span(kd::cros::kTermLoadTags, 1), "", false),
            0);
  EXPECT_TRUE(out.empty());
  // The id is recorded in the device's info even though no tag had to be written.
  EXPECT_STREQ(K_hash_dict_get(dev()->info, "loadid"), "ABC");
}

TEST_F(CrosTagTables, DryRunCountsTheSameAndChangesNothing) {
  set("", KD_LOAD_FIELD_LOADID, "NEW");
  set(kVisa, KD_LOAD_FIELD_TAC_DEFAULT, "FC500C8800");
  device();
  const TagMap held = {{"9F4E", "4F4C44"}, {"9F06", kVisa}};
  const char* before = dev()->info != nullptr ? K_hash_dict_get(dev()->info, "loadid") : nullptr;
  // A null output vector asks for the count alone. The held 4F4C44 is "OLD", which differs from
  // "NEW".
  const int dry = kd::cros::add_tags_if_different(nullptr, dev(), &held, kd::cros::kTermLoadTags, "");
  // EXPECT_EQ on two char pointers compares addresses, so this also fails if the entry was
  // replaced by an equal string.
  EXPECT_EQ(dev()->info != nullptr ? K_hash_dict_get(dev()->info, "loadid") : nullptr, before);
  std::vector<uint8_t> out;
  EXPECT_EQ(kd::cros::add_tags_if_different(&out, dev(), &held, kd::cros::kTermLoadTags, ""), dry);
  EXPECT_EQ(kd::cros::add_tags_if_different(nullptr, dev(), &held, kd::cros::kAidLoadTags, kVisa),
            kd::cros::add_tags_if_different(&out, dev(), &held, kd::cros::kAidLoadTags, kVisa));
}

TEST_F(CrosTagTables, UnknownBrandGeneratesNothingAndOverwritesWithFallbacks) {
  const char* aid = "A0000009999999";
  set(aid, KD_LOAD_FIELD_TAC_DEFAULT, "FC500C8800");
  device();
  // Held tags with non-zero values are reset to zeros. 9F66 is not held and is not written, and
  // the held 9F06 already matches.
  const TagMap held = {{"9F06", aid}, {"DF24", "111111111111"}, {"9F2A", "11111111"}};
  int n = 0;
  const auto m = written(&held, aid, &n);
  EXPECT_EQ(m.at("DF24"), "000000000000");
  EXPECT_EQ(m.at("9F2A"), "00000000");
  EXPECT_EQ(m.count("9F66"), 0u);
  EXPECT_EQ(m.count("9F06"), 0u);
}

}  // namespace cros_tag_tables_test
