// The UPP facts: version fields, model texts, capabilities, levels of assurance, encryption
// values and the forms each model has.

#include <gtest/gtest.h>

#include <string>

#include "assets/assets.h"
#include "drivers/ingenico_rba/profile.h"
#include "drivers/ingenico_upp/profile.h"

namespace {

using kd::rba::kUppProfile;

// Each part is cut to its first two digits and packed as major * 10000 + minor * 100 + patch:
// "7.80.10" gives 70000 + 8000 + 10 = 78010, and "12.345.678" reads as 12, 34, 67 and gives
// 123467. A dash ends the version, so "8-1.2" is 80000. Text without a number gives 0, not an
// error.
TEST(UppProfile, VersionFieldsReadAsMajorMinorPatch) {
  const struct {
    const char* field;
    uint32_t version;
  } cases[] = {
      {"7.80.10", 78010}, {"6.4", 60400},    {"6.4.2-13", 60402}, {"5.3.9", 50309},
      {"7.80.9-1", 78009}, {"12.345.678", 123467}, {"x.y.z", 0},   {"", 0},
      {"8-1.2", 80000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(kUppProfile.version_parser(c.field), c.version);
  }
}

// 50400 is 5.4.0, the lowest supported version; 50399 pins the bound from below.
TEST(UppProfile, VersionRulesHaveNoRefusedVersions) {
  EXPECT_FALSE(version_is_supported(kUppProfile, 50399));
  EXPECT_TRUE(version_is_supported(kUppProfile, 50400));
  EXPECT_TRUE(version_can_run_trans(kUppProfile, 50400));
  EXPECT_TRUE(version_can_run_trans(kUppProfile, 100000));  // an RBA-refused prefix "10"
}

TEST(UppProfile, ModelTextsAndCapabilities) {
  const struct {
    const char* text;
    uint32_t model;
    uint32_t caps;
  } cases[] = {
      {"L8000", 2, 0x1EFF7FF},  {"l7000", 4, 0x1EFF7FF},  {"  L5000", 8, 0x1EFF7FF},
      {"L3600", 16, 0x1EFF77F}, {"M3500", 32, 0x1FFF7FF}, {"LK2500", 64, 0x1EFF77F},
      {"S2000", 128, 0x16FF77A}, {"S4000", 256, 0x16C007F}, {"S5000", 512, 0x1EFF77F},
      {"S8000", 1024, 0x16C007F}, {"iSC250", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Case and leading spaces do not matter, and an RBA model such as iSC250 maps to 0, which has
    // no capabilities.
    const uint32_t model = model_from_str(kUppProfile, c.text);
    EXPECT_EQ(model, c.model);
    // No version removes a capability.
    EXPECT_EQ(caps(kUppProfile, model, 50400), c.caps);
    // 99.0.0 stands for any far later version: the mask must equal the one at the minimum version.
    EXPECT_EQ(caps(kUppProfile, model, 990000), c.caps);
  }
}

TEST(UppProfile, LevelsOfAssuranceByKernel) {
  std::string csv;
  ASSERT_TRUE(loas_csv(kUppProfile, 90100, 8, &csv));
  EXPECT_EQ(csv,
            "id,termtype,termcaps,addltermcaps,pinbypass\n"
            "1C,22,E0F8C8,F000F0A001,yes\n2C,22,60B8C8,6000F02001,no\n"
            "4C,22,60F8C8,6000F0A001,yes\n8C,22,E008C8,F000F0A001,no\n"
            "10C,22,E028C8,F000F0A001,no\n12C,25,60D8C8,6000F05001,yes\n"
            "13C,25,6098C8,6000F05001,yes\n14C,25,6008C8,6000F05001,no\n");
  // A three-digit kernel version counts as the five-digit one: 906 must give the same table as
  // 90600. The two calls also name different models, so the table may not differ between those
  // either.
  std::string short_kernel;
  ASSERT_TRUE(loas_csv(kUppProfile, 906, 256, &short_kernel));
  std::string long_kernel;
  ASSERT_TRUE(loas_csv(kUppProfile, 90600, 2, &long_kernel));
  EXPECT_EQ(short_kernel, long_kernel);
  // 905 is one below the lowest kernel used here and has no table.
  EXPECT_FALSE(loas_csv(kUppProfile, 905, 8, &csv));
}

TEST(UppProfile, EncryptionValues) {
  const struct {
    int64_t value;
    const char* name;
    uint32_t kind;
  } cases[] = {
      {2, "On-Guard FPE", 4}, {19, "On-Guard SDE", 6}, {7, "Veilstrand", 2},
      {15, "Unknown", 0},     {18, "Unknown", 0},      {20, "Unknown", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // A value without a row still yields a usable row, "Unknown" with kind 0. 18 and 20 lie on
    // either side of 19, so a near miss must not match.
    EXPECT_STREQ(encryption_row(kUppProfile, c.value).name, c.name);
    EXPECT_EQ(encryption_row(kUppProfile, c.value).kind, c.kind);
  }
}

TEST(UppProfile, FormsByModel) {
  // Per model: the forms the library carries for it, by form id (1-12).
  const struct {
    uint32_t model;
    // One character per row of the profile's form table, in table order: '1' when the asset is
    // found, '0' when the lookup comes back empty.
    const char* has;
  } cases[] = {
      {8, "111111111111"},    // Lane 5000: approval screens and videos
      {32, "111111111111"},   // Move 5000
      {16, "111111000000"},   // Lane 3000: none of the approval forms
      {256, "001011000000"},  // Self 4000: card prompt, idle screen and logo only
      {1024, "001011000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    std::string has;
    for (const kd::rba::FormRow& f : kUppProfile.forms) {
      has += kd::assets::find(form_asset(kUppProfile, c.model, f)).empty() ? '0' : '1';
    }
    // Comparing the whole string also fixes the number of rows at twelve.
    EXPECT_EQ(has, c.has);
  }
  // Indexes start at 0, so forms[10] is form 11. The path depends on the model: here a video is
  // chosen by screen size, and the form below by the model's directory.
  EXPECT_EQ(form_asset(kUppProfile, 32, kUppProfile.forms[10]), "videos/HVAPPRVI_320x240.webm");
  EXPECT_EQ(form_asset(kUppProfile, 8, kUppProfile.forms[7]), "forms/l5000/HVAPPRVI.K3Z");
}

}  // namespace
