// The RBA profile: model texts, version rules, capabilities and loas rows.

#include "drivers/ingenico_rba/profile.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace kd::rba;
const Profile& P = kRbaProfile;

// Matching ignores case and leading spaces ("IPP350", "   iSMP4"), but other text in front fails
// ("xiPP320"), as does a text that stops short ("iPP3", "iSC"). Texts of one family can part late:
// iMP350 gives 64 and iMP352 128, iSMPc 128 and iSMP4 256.
TEST(RbaModels, PrefixesInOrder) {
  struct Case {
    const char* text;
    uint32_t model;
  };
  const Case cases[] = {
      {"iPP320", 1},    {"IPP350", 2},     {"iSC250", 4},     {"isc350", 8},    {"iSC480", 32},
      {"iMP350", 64},   {"iMP657", 256},   {"iMP627", 256},   {"   iSMP4", 256}, {"iSMPc", 128},
      {"iMP352", 128},  {"iCM122", 512},   {"iUP250", 1024},  {"iWL250", 2048}, {"iWL258", 2048},
      {"iUC285", 4096}, {"iSC", 0},        {"", 0},           {"xiPP320", 0},   {"iPP3", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(model_from_str(P, c.text), c.model);
  }
  EXPECT_EQ(model_from_str(P, nullptr), 0u);
}

// The first two characters count ten thousands, the third hundreds and the fourth ones: "2305" is
// 23 * 10000 + 0 * 100 + 5. A letter goes on after 9, so A is 10. Three characters are too few and
// give 0.
TEST(RbaVersions, FieldTextToNumber) {
  EXPECT_EQ(parse_version("2305"), 230005u);
  EXPECT_EQ(parse_version("150A"), 150010u);
  EXPECT_EQ(parse_version("15/3"), 150003u);  // below '0' counts 0
  EXPECT_EQ(parse_version("xx12"), 102u);
  EXPECT_EQ(parse_version("230"), 0u);
}

// Being able to run transactions is no single threshold: 140000 can, 140004 and 190002 can't,
// 190003 can again. Support starts at 100000.
TEST(RbaVersions, SupportedAndRefused) {
  struct Case {
    uint32_t version;
    bool supported;
    bool trans;
  };
  const Case cases[] = {
      {99999, false, false},  {100000, true, false}, {139999, true, false}, {130500, true, false},
      {140000, true, true},   {140004, true, false}, {150102, true, false}, {150103, true, true},
      {170002, true, false},  {190002, true, false}, {190003, true, true},  {230005, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(version_is_supported(P, c.version), c.supported);
    EXPECT_EQ(version_can_run_trans(P, c.version), c.trans);
  }
}

// The two masks for model 4 differ in one bit, 0x800000, which needs both the version and a model
// with a pole display: model 1 lacks it even at 230000.
TEST(RbaCaps, PoleDisplayFrom190000) {
  EXPECT_EQ(caps(P, 4, 189999), 0x16FF7CFu);
  EXPECT_EQ(caps(P, 4, 190000), 0x1EFF7CFu);
  EXPECT_EQ(caps(P, 1, 230000), 0x16FF74Fu);
  EXPECT_EQ(caps(P, 4096, 230000), 0x16C804Fu);
  EXPECT_EQ(caps(P, 0, 230000), 0u);
  EXPECT_EQ(caps(P, 16, 230000), 0u);  // no model has the bit 16
  ASSERT_NE(model_row(P, 1024), nullptr);
  EXPECT_EQ(model_row(P, 1024)->buttons, 2u);
  EXPECT_TRUE(model_row(P, 2048)->pole);
  EXPECT_FALSE(model_row(P, 128)->pole);
}

// Row order is part of the result. For kernel 526, model 4096 gets three rows, and model 4 the
// same three followed by two more.
TEST(RbaLoas, RowsByKernelAndModel) {
  const std::string head = "id,termtype,termcaps,addltermcaps,pinbypass\n";
  struct Case {
    uint32_t kernel;
    uint32_t model;
    const char* rows;  // null: unsupported kernel
  };
  const Case cases[] = {
      {467, 4, "1C,22,E0F8C8,F000F0A001,yes\n2C,22,E0B8C8,F000F0A001,no\n"
               "6C,22,E008C8,F000F0A001,no\n11C,22,E028C8,F000F0A001,no\n"},
      {526, 4096, "3C,25,6008C8,6000F05001,no\n8C,22,E008C8,F000F0A001,no\n"
                  "10C,22,E028C8,F000F0A001,no\n"},
      {526, 4, "3C,25,6008C8,6000F05001,no\n8C,22,E008C8,F000F0A001,no\n"
               "10C,22,E028C8,F000F0A001,no\n1C,22,E0F8C8,F000F0A001,yes\n"
               "11C,25,60D8C8,6000F05001,no\n"},
      {538, 1, "4C,22,E008C8,F000F0A001,no\n6C,22,E028C8,F000F0A001,no\n"
               "19C,25,6008C8,6000F05001,no\n3C,22,E0B8C8,F000F0A001,yes\n"
               "1C,22,E0F8C8,F000F0A001,yes\n7C,25,60D8C8,6000F05001,no\n"},
      {538, 4096, "4C,22,E008C8,F000F0A001,no\n6C,22,E028C8,F000F0A001,no\n"
                  "19C,25,6008C8,6000F05001,no\n"},
      {0, 4, nullptr},
      {527, 4, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.kernel) + "/" + std::to_string(c.model));
    std::string out;
    // Kernels match exactly: 526 has rows and 527 is refused. After a refusal the content of out
    // is left unchecked.
    ASSERT_EQ(loas_csv(P, c.kernel, c.model, &out), c.rows != nullptr);
    if (c.rows != nullptr) {
      EXPECT_EQ(out, head + c.rows);
    }
  }
}

}  // namespace
