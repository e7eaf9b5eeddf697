// The EMV tag text conversion under the tag rules of both Ingenico applications: one converter,
// the rules where they differ from the profile.

#include "drivers/ingenico_rba/tags.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "drivers/ingenico_rba/profile.h"
#include "drivers/ingenico_upp/profile.h"
#include "kdevices/kd_enums.h"

namespace upp_tags_test {

using namespace kd::rba;
using Texts = std::vector<std::string>;

std::string text(std::initializer_list<const char*> items) {
  std::string out;
  for (const char* i : items) out += (out.empty() ? "" : "\x1c") + std::string(i);
  return out;
}

class IngenicoTags : public ::testing::TestWithParam<const Profile*> {
 protected:
  bool upp() const { return GetParam() == &kUppProfile; }
  template <class T>
  const T& pick(const T& rba, const T& upp_value) const {
    return upp() ? upp_value : rba;
  }
  TagInput input(bool cless = false) const {
    TagInput in;
    in.profile = GetParam();
    in.rfid = in.emv_cless = in.cless_extras = cless;
    return in;
  }
};

TEST_P(IngenicoTags, MalformedItemsAreLoggedUnderTheApplicationsName) {
  struct Case {
    const char* text;
    const char* err;
    const char* log;  // after "<APP> TLV parse error: "
  };
  const Case cases[] = {
      {"T9F06", "TLV parse failure: Could not read tag name", "Could not read tag name"},
      {"T9F06:07", "TLV parse failure: Could not read tag prefix",
       "Could not read tag data type prefix"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TagOutput out;
    ASSERT_EQ(tags_to_tlv(text({"T9A:03:h251217", c.text}), input(), &out), KD_RESULT_DEVICE_ERROR);
    EXPECT_EQ(out.err, c.err);
    ASSERT_FALSE(out.log.empty());
    EXPECT_TRUE(out.log.back().error);
    EXPECT_EQ(out.log.back().text, std::string(GetParam()->app) + " TLV parse error: " + c.log);
  }
}

TEST_P(IngenicoTags, CardLanguageTexts) {
  struct Case {
    const char* item;
    Texts rba;
    Texts upp;
  };
  const Case cases[] = {
      {"D100E:02:afr", {"fr"}, {"fr"}},
      // "0" names no language for UPP; RBA reads it as a name (which KD_lang_from_string
      // turns into the default).
      {"D100E:01:a0", {"0"}, {}},
      {"T5F2D:04:adeen", {}, {"deen"}},
      {"T5F2D:02:h6465", {}, {}},  // hex data is no language text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    TagOutput out;
    ASSERT_EQ(tags_to_tlv(text({c.item, "D1003:01:aA"}), input(), &out), KD_RESULT_SUCCESS)
        << out.err;
    EXPECT_EQ(out.languages, pick(c.rba, c.upp));
  }
}

TEST_P(IngenicoTags, EncryptedPartsAsEmvTags) {
  TagInput in = input();
  in.encryption = kEncVeilstrand;
  TagOutput out;
  // As EMV tags the parts count for RBA only: the block alone makes no encrypted data.
  const KD_result_t code = tags_to_tlv(text({"T9A:03:h251217", "TFF21:10:hENC:KSN1"}), in, &out);
  EXPECT_EQ(code, pick(KD_RESULT_DEVICE_ERROR, KD_RESULT_SUCCESS));
  EXPECT_EQ(out.err,
            pick(std::string("Missing e_trackdata as part of encrypted data"), std::string()));
  EXPECT_EQ(out.keys.count("e_id"), 0u);
  // Nor is the block EMV data for UPP.
  EXPECT_EQ(out.icc, pick(std::string(), std::string("9A03251217")));

  // As driver tags both applications read them.
  ASSERT_EQ(tags_to_tlv(text({"T9A:03:h251217", "DFF1F:10:a;4111=2512?", "dFF21:10:hENC:KSN1"}), in,
                        &out),
            KD_RESULT_SUCCESS)
      << out.err;
  EXPECT_EQ(out.keys["e_trackdata"], ";4111=2512?|ENC");
  EXPECT_EQ(out.keys["e_id"], "Veilstrand|KSN1");
  EXPECT_EQ(out.icc, "9A03251217");
}

TEST_P(IngenicoTags, ContactlessCvmResultsByTheOnDeviceOutcome) {
  struct Case {
    const char* name;
    std::string text;
    const char* rba;
    const char* upp;
  };
  const Case cases[] = {
      {"on device, outcome 2", text({"D101D:01:a1", "D101E:01:a2"}), "040300", "040302"},
      {"on device, outcome 1", text({"D101D:01:a1", "D101E:01:a1"}), "040300", "040301"},
      {"on device, outcome 3", text({"D101D:01:a1", "D101E:01:a3"}), "040300", "040301"},
      {"on device, no outcome", "D101D:01:a1", "040300", "040300"},
      {"no cvm", "D101C:01:a1", "1F0302", "1F0302"},
      // On device without an outcome: the UPP byte follows the outcome, not the no-CVM code.
      {"no cvm on device", text({"D101C:01:a1", "D101D:01:a1"}), "1F0302", "1F0300"},
      {"outcome without the on-device flag", "D101E:01:a2", "3F0000", "3F0000"},
      {"signature", "D1002:01:a1", "1E0300", "1E0300"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TagOutput out;
    ASSERT_EQ(tags_to_tlv(c.text, input(true), &out), KD_RESULT_SUCCESS) << out.err;
    EXPECT_EQ(out.icc, std::string("9F3403") + pick(c.rba, c.upp));
  }
}

INSTANTIATE_TEST_SUITE_P(Apps, IngenicoTags, ::testing::Values(&kRbaProfile, &kUppProfile),
                         [](const auto& info) {
                           return std::string(info.param == &kUppProfile ? "upp" : "rba");
                         });

}  // namespace upp_tags_test
