// What the open reads from the reader's replies, and the slots that answer at once: case tables.

#include "drivers/idtech_neo/open_replies.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/idtech_neo/profile.h"

namespace {

using kd::neo::FwCheck;
using kd::neo::Protocol;

TEST(NeoOpenReplies, FirmwareAgainstTheMinimum) {
  struct Case {
    const char* minimum;
    const char* installed;
    FwCheck result;
    // The installed text from its first version number on, so build 1.01.185 gives 1.01.185. A
    // text without a number is handed back whole and passes the check, so an unreadable version
    // does not block the open.
    const char* numeric;
  };
  const Case cases[] = {
      {"1.00.064.0338", "1.00.064.0338", FwCheck::kPass, "1.00.064.0338"},
      {"1.00.064.0338", "1.00.063.9999", FwCheck::kBelow, "1.00.063.9999"},
      {"1.01.184", "1.01.184.1", FwCheck::kPass, "1.01.184.1"},
      {"1.01.184", "1.02.0", FwCheck::kPass, "1.02.0"},
      {"1.01.184", "1.01.2", FwCheck::kBelow, "1.01.2"},
      {"1.01.184", "build 1.01.185", FwCheck::kPass, "1.01.185"},
      {"1.01.184", "none", FwCheck::kPass, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.installed);
    std::string numeric;
    EXPECT_EQ(kd::neo::check_firmware(c.minimum, c.installed, &numeric), c.result);
    EXPECT_EQ(numeric, c.numeric);
  }
}

// The prefix and trailing blanks are removed. A text without the prefix is returned unchanged, and
// one that is nothing but the prefix gives an empty version.
TEST(NeoOpenReplies, VersionTexts) {
  EXPECT_EQ(kd::neo::firmware_version("FW v1.00.064.0338 ", "FW v"), "1.00.064.0338");
  EXPECT_EQ(kd::neo::firmware_version("NEO v1.01.184.1", "NEO v"), "1.01.184.1");
  EXPECT_EQ(kd::neo::firmware_version("1.2.3", "FW v"), "1.2.3");
  EXPECT_EQ(kd::neo::firmware_version("FW v", "FW v"), "");
  // The digit in L2 must not be mistaken for the start of the version.
  EXPECT_EQ(kd::neo::kernel_version("EMV Common L2 V1.10.037"), "1.10.037");
}

TEST(NeoOpenReplies, KeySlotsAndTheirValues) {
  // On NEO1 a byte's position is the slot number: the ones at 2 and 5 give 02 and 05. The one at
  // position 12 gives no slot.
  const std::vector<uint8_t> neo1 = {0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(kd::neo::key_slots(Protocol::kNeo1, neo1), (std::vector<std::string>{"02", "05"}));
  // On NEO2 a slot takes three bytes. The trailing 0x09 does not fill a group and is dropped.
  const std::vector<uint8_t> neo2 = {0x02, 0x00, 0x01, 0x05, 0x00, 0x02, 0x09};
  EXPECT_EQ(kd::neo::key_slots(Protocol::kNeo2, neo2),
            (std::vector<std::string>{"020001", "050002"}));
  EXPECT_EQ(kd::neo::ksn_key(Protocol::kNeo1, "02"), "ksn_02");
  EXPECT_EQ(kd::neo::ksn_key(Protocol::kNeo2, "020001"), "ksn_02-0001");
  // The first two bytes supply the state and encryption texts; the rest is the KSN in hex.
  EXPECT_EQ(kd::neo::ksn_value_neo2("020001", std::vector<uint8_t>{0x01, 0x0C, 0xAB, 0xCD}),
            "ABCD (Data, In use, AES)");
  // Unknown codes still give a text. With no KSN bytes behind them the value starts with the
  // blank.
  EXPECT_EQ(kd::neo::ksn_value_neo2("990001", std::vector<uint8_t>{0x07, 0x01}),
            " (Unknown type, Unknown state, Unknown encryption)");
  const std::string info = "1K0T101";
  EXPECT_EQ(kd::neo::key_info_suffix(std::vector<uint8_t>(info.begin(), info.end())),
            " (PIN Key, TDES, Version 01)");
  // This text ends in 00 where the one above ends in 01, and the suffix then has no version part.
  const std::string data_key = "1D1A100";
  EXPECT_EQ(kd::neo::key_info_suffix(std::vector<uint8_t>(data_key.begin(), data_key.end())),
            " (Data Key, AES)");
  EXPECT_EQ(kd::neo::key_info_suffix(std::vector<uint8_t>(6, '0')), "");
}

TEST(NeoOpenReplies, BatteryLevels) {
  struct Case {
    uint8_t level;
    const char* text;
  };
  // The levels sit at the edges of the ranges: C1 to C5 is 25, C6 to CB is 50, CC to D1 is 75, and
  // D2 is full. Moving a threshold by one breaks a row.
  const Case cases[] = {{0xC0, "low"}, {0xC1, "25"}, {0xC5, "25"}, {0xC6, "50"},  {0xC8, "50"},
                        {0xCB, "50"},  {0xCC, "75"}, {0xD1, "75"}, {0xD2, "full"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    EXPECT_STREQ(kd::neo::battery_level(c.level), c.text);
  }
}

TEST(NeoProfile, ModelsProtocolsAndProductTypes) {
  using kd::neo::Model;
  const uint8_t vp5300[3] = {0x56, 0x33, 0x00};
  const uint8_t vp5300m[3] = {0x56, 0x33, 0x01};
  const uint8_t unknown[3] = {0x56, 0x5A, 0x00};
  ASSERT_NE(kd::neo::product_type(vp5300), nullptr);
  EXPECT_EQ(static_cast<Model>(kd::neo::product_type(vp5300)->model), Model::kVP5300);
  // This type has a row, but with model 0: the reader is known and not supported. A type without a
  // row gives null instead, and the open reports the two with different errors.
  EXPECT_EQ(kd::neo::product_type(vp5300m)->model, 0u);
  EXPECT_EQ(kd::neo::product_type(unknown), nullptr);
  EXPECT_EQ(kd::neo::model_protocol(Model::kVP5300), Protocol::kNeo2);
  EXPECT_EQ(kd::neo::model_protocol(Model::kVP8800), Protocol::kAr3);
  EXPECT_STREQ(kd::neo::model_name(Model::kNone), "Unknown");
  EXPECT_STREQ(kd::neo::protocol_name(Protocol::kNga), "NGA");
  EXPECT_EQ(kd::neo::protocol_row(Protocol::kAr3).max_data, 1008u);
  EXPECT_EQ(kd::neo::protocol_row(Protocol::kNeo2).max_data, 1484u);
  // The models share 0x80007, which is also the answer for no model. VP5300 adds 0x400000 and
  // VP8800 adds 0x200000. 0x480007 is the 4718599 printed by the capabilities operation.
  EXPECT_EQ(kd::neo::model_caps(Model::kVP5300), 0x480007u);
  EXPECT_EQ(kd::neo::model_caps(Model::kKioskIV), 0x80007u);
  EXPECT_EQ(kd::neo::model_caps(Model::kVP8800), 0x280007u);
  EXPECT_EQ(kd::neo::model_caps(Model::kNone), 0x80007u);
  const kd::neo::ModelRow* vp8800 = kd::neo::model_row(Model::kVP8800);
  // The fields are id, terminal type, terminal capabilities, additional capabilities and PIN
  // bypass, in the order the loas operation prints them.
  EXPECT_STREQ(vp8800->loa[0], "1C,22,60F8C8,F000F0A001,yes");
  EXPECT_STREQ(vp8800->loa[1], "2C,21,6028C8,F000F0A001,no");
}

}  // namespace
