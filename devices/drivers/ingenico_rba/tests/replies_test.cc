// The device-management reply readers against reply texts written out here.

#include "drivers/ingenico_rba/replies.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace kd::rba;

// A 07. body of `n` fields with the model, serial, version, manufacturing serial and kernel in
// fields 1, 2, 8, 13 and 14.
std::string unit(const std::string& model, const std::string& serial, const std::string& version,
                 const std::string& mfgsn, const std::string& kernel, size_t n = 15) {
  // Starts with n empty fields, so a field that is not set still takes up its place between
  // separators.
  std::vector<std::string> f(n);
  // An index past the end is ignored. That lets a case ask for 14 fields and simply lose the
  // kernel in field 14, instead of writing outside the vector.
  auto put = [&](size_t i, const std::string& v) {
    if (i < n) f[i] = v;
  };
  put(0, "X");
  put(1, model);
  put(2, serial);
  put(8, version);
  put(13, mfgsn);
  put(14, kernel);
  std::string body;
  // The separator goes before every field but the first, so n fields give n - 1 separators and the
  // reader counts exactly n.
  for (size_t i = 0; i < n; ++i) body += (i ? "\x1c" : "") + f[i];
  return body;
}

// The last three members are what UnitData holds afterwards, on failure too: they show how far the
// reader got before it stopped.
struct UnitCase {
  const char* name;
  std::string body;
  KD_result_t code;
  const char* error;
  const char* model;
  const char* serial;
  // The version as one number: major times 10000, plus the third character times 100, plus the
  // fourth. "2305" is 230005, and "23A1" is 231001 because A counts as 10.
  uint32_t version;
};

// The checks run in a fixed order: number of fields, model, serial, version, manufacturing serial,
// kernel. What was read before a failure stays, so an unknown model is kept while the serial is
// still empty, and a version that is too old is stored even though it is refused.
TEST(RbaUnitData, FieldsInOrderAndTheFirstFailure) {
  // Spaces around model and serial are trimmed. An empty serial is no failure: the manufacturing
  // serial takes its place, "77" in the last row.
  const UnitCase cases[] = {
      {"all good", unit(" iSC250 ", " 12345 ", "23A1", "998877", "0526"), KD_RESULT_SUCCESS, "",
       "iSC250", "12345", 231001},
      {"fourteen fields", unit("iSC250", "1", "2305", "9", "0526", 14), KD_RESULT_DEVICE_ERROR,
       "Info parse failed: Not enough data.", "", "", 0},
      {"no model", unit("", "1", "2305", "9", "0526"), KD_RESULT_DEVICE_ERROR,
       "Could not read model", "", "", 0},
      {"unknown model", unit("Lane3000", "1", "2305", "9", "0526"), KD_RESULT_DEVICE_UNSUPPORTED,
       "Unsupported device model: 'Lane3000'", "Lane3000", "", 0},
      {"no version", unit("iPP320", "1", "", "9", "0526"), KD_RESULT_DEVICE_ERROR,
       "Could not read rba version", "iPP320", "1", 0},
      {"short version", unit("iPP320", "1", "12", "9", "0526"), KD_RESULT_DEVICE_UNSUPPORTED,
       "Could not parse version: 000000", "iPP320", "1", 0},
      {"old version", unit("iPP320", "1", "0900", "9", "0526"), KD_RESULT_DEVICE_UNSUPPORTED,
       "RBA version not supported: 090000", "iPP320", "1", 90000},
      {"no manufacturing serial", unit("iPP320", "1", "2305", "", "0526"),
       KD_RESULT_DEVICE_ERROR, "Could not read manufacturing serialnum", "iPP320", "1", 230005},
      {"no kernel", unit("iPP320", "1", "2305", "9", ""), KD_RESULT_DEVICE_ERROR,
       "Could not read kernel version", "iPP320", "1", 230005},
      {"empty serial", unit("iPP320", "", "2305", "77", "0467"), KD_RESULT_SUCCESS, "", "iPP320",
       "77", 230005},
  };
  for (const UnitCase& c : cases) {
    SCOPED_TRACE(c.name);
    UnitData u;
    Failure f;
    EXPECT_EQ(read_unit_data(kRbaProfile, c.body, &u, &f), c.code == KD_RESULT_SUCCESS);
    EXPECT_EQ(f.code, c.code);
    EXPECT_EQ(f.text, c.error);
    EXPECT_EQ(u.model_text, c.model);
    EXPECT_EQ(u.serial, c.serial);
    EXPECT_EQ(u.version, c.version);
  }
}

// A serial is stored with exactly eight characters: shorter ones get zeros in front, and longer
// ones keep their last eight, so "123456789" loses its leading 1.
TEST(RbaStoredSerial, NormalisedAndReadByEachReader) {
  EXPECT_EQ(serial_store_text("12345"), "00012345");
  EXPECT_EQ(serial_store_text("123456789"), "23456789");
  struct Case {
    const char* body;
    // Selects between the two readers, which treat the same body differently.
    bool swap_check;
    bool ok;
    const char* value;
  };
  // The literals are split after \x1d because a hex escape swallows all the hex digits that follow
  // it. Without swap_check, fewer than eight characters fail. With it, the value runs to the 0x1C
  // but stops at 15 characters; where no 0x1C follows, the first eight are taken, and an empty
  // value passes.
  const Case cases[] = {
      {"24\x1d" "10\x1d" "00012345", false, true, "00012345"},
      {"24\x1d" "10\x1d" "0001234", false, false, ""},  // fewer than eight
      {"94\x1d" "10\x1d" "00012345", false, false, ""},
      {"27\x1d" "46\x1d" "00012345", false, false, ""},
      {"24\x1d" "10\x1d" "1234\x1c" "x", true, true, "1234"},
      {"24\x1d" "10\x1d" "1234567890123456789\x1c", true, true, "123456789012345"},
      {"24\x1d" "10\x1d" "1234567890", true, true, "12345678"},
      {"24\x1d" "10\x1d", true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::string v;
    EXPECT_EQ(read_stored_serial(c.body, c.swap_check, &v), c.ok);
    if (c.ok) EXPECT_EQ(v, c.value);
  }
}

TEST(RbaNumericVariable, EncryptionAndRebootTimeReplies) {
  // The first pair of numbers belongs to the group, 91, and the second to the index, 1. In each
  // pair the smaller role is the digit count, so "291" is read as status 2 and the two-digit group
  // 91.
  const VariableRead enc{2, 91, 1, 1, "Encryption type lookup failed",
                         "Encryption value parse failed"};
  // Here the group is one digit, 7, and the index two, 46.
  const VariableRead reboot{1, 7, 2, 46, "Retboot time lookup failed",
                            "Reboot time value parse failed"};
  struct Case {
    const VariableRead* want;
    const char* body;
    int64_t value;  // -1: fails with `error`
    const char* error;
  };
  // Status, group, index and value are checked in that order, and each has its own message. An
  // empty body already fails at the status, so it gives the lookup text.
  const Case cases[] = {
      {&enc, "291\x1d" "1\x1d" "7", 7, ""},
      {&enc, "991\x1d" "1\x1d" "7", -1, "Encryption type lookup failed"},
      {&enc, "2x1\x1d" "1\x1d" "7", -1, "Group parse failed"},
      {&enc, "292\x1d" "1\x1d" "7", -1, "Incorrect group returned: 92"},
      {&enc, "291\x1d" "x\x1d" "7", -1, "Index parse failed"},
      {&enc, "291\x1d" "2\x1d" "7", -1, "Incorrect index returned: 2"},
      {&enc, "291\x1d" "1\x1d", -1, "Encryption value parse failed"},
      {&reboot, "27\x1d" "46\x1d" "430", 430, ""},
      {&reboot, "", -1, "Retboot time lookup failed"},
      {&reboot, "27\x1d" "45\x1d" "430", -1, "Incorrect index returned: 45"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    int64_t v = -1;
    Failure f;
    EXPECT_EQ(read_numeric_variable(c.body, *c.want, &v, &f), c.value >= 0);
    // Zero would be a valid value, which is why -1 marks the failing rows.
    if (c.value >= 0) {
      EXPECT_EQ(v, c.value);
    } else {
      EXPECT_EQ(f.code, KD_RESULT_DEVICE_ERROR);
      EXPECT_EQ(f.text, c.error);
    }
  }
}

// The kind is the scheme number that the keyed-entry reader works with, 2 for Veilstrand and 3 for
// TransArmor, for example. A known name can still have kind 0, as Magtek MagneSafe does. Numbers
// outside the table, such as 99, get the "Unknown" row.
TEST(RbaEncryption, TableNamesAndKinds) {
  struct Case {
    int64_t value;
    const char* name;
    uint32_t kind;
  };
  const Case cases[] = {{0, "None", 1},          {1, "Magtek MagneSafe", 0}, {2, "On-Guard", 4},
                        {7, "Veilstrand", 2},     {10, "TransArmor", 3},     {11, "TDESDUKPT", 5},
                        {14, "NCR/Retalix", 0},   {15, "Unknown", 0},        {99, "Unknown", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Compares the characters; a plain EXPECT_EQ on two C strings would compare their addresses.
    EXPECT_STREQ(encryption_row(kRbaProfile, c.value).name, c.name);
    EXPECT_EQ(encryption_row(kRbaProfile, c.value).kind, c.kind);
  }
}

// A settings reply of an iSC250 at 23.0.5 over USB: every item as the driver keeps it (and one
// it does not know), with the item `var` given `value` or, for null, left out.
std::string settings_reply(const std::string& var = "", const char* value = "") {
  // Each key is group and index joined by 0x1D, the same form a caller passes as var. The default
  // empty var matches none of them, so the reply comes out unchanged.
  const std::vector<std::pair<std::string, std::string>> items = {
      {"10\x1d" "1", "1"},   {"10\x1d" "2", "0"},  {"10\x1d" "3", "2"},  {"7\x1d" "1", "0"},
      {"7\x1d" "15", "1"},   {"7\x1d" "22", "0"},  {"7\x1d" "28", "1"},  {"7\x1d" "45", "1"},
      {"7\x1d" "46", "345"}, {"13\x1d" "11", "1"}, {"13\x1d" "14", "1"}, {"9\x1d" "2", "1"},
      {"9\x1d" "15", "1"},   {"22\x1d" "1", "1"},  {"22\x1d" "2", "1"},  {"22\x1d" "3", "1"},
      {"22\x1d" "4", "1"},   {"22\x1d" "5", "1"},  {"22\x1d" "6", "1"},
      {"11\x1d" "1", "1 0 2  0  14 10000 0 1 0 0      0 130 0 1 0 D 0 0 88E 1"},
      {"11\x1d" "2", "1 0 4  0   0     0 1 1 0 0      0 131 0 1 0 D 1 1 C8E 0"},
      {"19\x1d" "1", "1"},   {"19\x1d" "2", "1"},  {"19\x1d" "3", "1"},  {"19\x1d" "13", "0"},
      {"8\x1d" "22", "0"},   {"10\x1d" "11", "ANY.K3Z"}, {"99\x1d" "9", "unknown"}};
  // The reply opens with status 2, directly followed by the first item.
  std::string body = "2";
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& [k, v] = items[i];
    // Leaving out the item here also keeps the null pointer away from the std::string built from
    // value below.
    if (k == var && value == nullptr) continue;
    // A length above 1 means that an item has already been written. Testing i instead would put a
    // stray separator at the front if the first item were left out.
    if (body.size() > 1) body += '\x1c';
    body += k + "\x1d" + (k == var ? std::string(value) : v);
  }
  return body;
}

// Reading the reply and judging it are separate: check_settings returns true for all these bodies
// and reports through need whether the settings must be written again. An item it doesn't know,
// 99.9, changes nothing.
TEST(RbaSettingsReply, WhatForcesAWriteAndWhy) {
  struct Case {
    const char* name;
    std::string body;
    bool need_write;
    const char* warning;  // "" none
  };
  // The same text as the kept credit entry except for d and c8e, which shows that letter case is
  // ignored in the comparison.
  const std::string credit_lower = "1 0 4  0   0     0 1 1 0 0      0 131 0 1 0 d 1 1 c8e 0";
  // A reboot time of 0 forces a write without a warning, so an empty warning list doesn't mean
  // that nothing has to be written.
  const Case cases[] = {
      {"all as kept", settings_reply(), false, ""},
      {"credit text in lower case", settings_reply("11\x1d" "2", credit_lower.c_str()), false, ""},
      {"fixed row differs", settings_reply("7\x1d" "28", "0"), true,
       "Setting need write: 7.28: got 0, expected 1"},
      {"item missing", settings_reply("19\x1d" "2", nullptr), true,
       "Setting need write: Not all settings seen"},
      {"no reboot time", settings_reply("7\x1d" "46", "0"), true, ""},
      {"admsg of an old version", settings_reply("7\x1d" "22", "1"), true,
       "Setting need write: admsg got 1, expected 0"},
      {"debit text differs", settings_reply("11\x1d" "1", "1 0 2"), true,
       "Setting need write: Debit config does not match"},
      {"application selection", settings_reply("19\x1d" "3", "0"), true,
       "Setting need write: application selection: got 0, expected 1 "},
  };
  // The version has the form that read_unit_data produces: 230005 for 23.0.5.
  const SettingsDevice dev{4, 230005, 1};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as the opposite of the expected result, so a call that never sets it is noticed.
    bool need = !c.need_write;
    std::vector<std::string> warnings;
    Failure f;
    ASSERT_TRUE(check_settings(kRbaProfile, dev, c.body, 27, &need, &warnings, &f)) << f.text;
    EXPECT_EQ(need, c.need_write);
    if (c.warning[0] != '\0') {
      // This must stop the test when the list is empty, because the next line reads its first
      // element.
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0], c.warning);
    } else {
      EXPECT_TRUE(warnings.empty());
    }
  }
}

TEST(RbaSettingsReply, UnreadableReplies) {
  struct Case {
    std::string body;
    const char* error;
  };
  // With no status digit, the message shows 18446744073709551615, the largest 64-bit value, which
  // stands for "none". A lone "2" has a good status but no items, and a value of 256 characters is
  // refused with its group and index named.
  const Case cases[] = {
      {"9\x1c" "7\x1d" "1\x1d" "0", "Device settings read failure: 9"},
      {"", "Device settings read failure: 18446744073709551615"},
      {"2", "Settings parse failed: No data."},
      {settings_reply("7\x1d" "28", std::string(256, '1').c_str()),
       "Failed to parse config value (7:28)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    bool need = false;
    std::vector<std::string> warnings;
    Failure f;
    EXPECT_FALSE(check_settings(kRbaProfile, {4, 230005, 1}, c.body, 27, &need, &warnings, &f));
    EXPECT_EQ(f.code, KD_RESULT_DEVICE_ERROR);
    EXPECT_EQ(f.text, c.error);
  }
}

TEST(RbaRepliesSmall, FileUploadLanguageLoadIdPrintAndCard) {
  // Set to 9 so that the 0 read from the reply is seen to be written.
  uint64_t digit = 9;
  EXPECT_TRUE(read_file_status("0", &digit));
  EXPECT_EQ(digit, 0u);
  EXPECT_FALSE(read_file_status("", &digit));

  // An empty text means that the upload succeeded; any other text is the error to show.
  EXPECT_EQ(upload_status_text("0"), "");
  EXPECT_EQ(upload_status_text("8"), "Error unzipping file");
  EXPECT_EQ(upload_status_text("4"),
            "Software activation error. The .OGZ package loaded, but it could not be activated "
            "due to an internal error");
  EXPECT_EQ(upload_status_text("Q"), "Failed to upload file - Q");
  // With no status character to show, the byte 0xFF takes its place at the end of the message.
  EXPECT_EQ(upload_status_text(""), std::string("Failed to upload file - ") + '\xff');

  // Status 2, seven characters, the terminal's language code.
  EXPECT_TRUE(language_matches("20000409" "1", 0));   // EN
  EXPECT_TRUE(language_matches("20000409" "3", 1));   // FR
  EXPECT_TRUE(language_matches("20000409" "2", 2));   // ES
  EXPECT_FALSE(language_matches("20000409" "1", 3));  // DE is written as English, never read so
  // The language digit is right here, but status 9 makes the comparison fail.
  EXPECT_FALSE(language_matches("90000409" "1", 0));
  // This body ends before the language digit and must count as no match, without reading past its
  // end.
  EXPECT_FALSE(language_matches("2000040", 0));
  EXPECT_EQ(language_code(3), '1');
  EXPECT_EQ(language_code(1), '3');
  // An index without a language gives the zero byte, not the digit '0', so it can be told from a
  // real code.
  EXPECT_EQ(language_code(7), 0);

  // The id ends at the 0x1C or, as in the next call, at the end of the body. A refused status
  // gives an empty id.
  EXPECT_EQ(read_loadid("214\x1d" "3\x1d" "LOAD1\x1c" "x"), "LOAD1");
  EXPECT_EQ(read_loadid("214\x1d" "3\x1d" "LOAD1"), "LOAD1");
  EXPECT_EQ(read_loadid("914\x1d" "3\x1d" "LOAD1"), "");

  EXPECT_EQ(print_status("0").code, KD_RESULT_SUCCESS);
  // Status 1 counts as printed too, so success is not the same as status 0.
  EXPECT_EQ(print_status("1").code, KD_RESULT_SUCCESS);
  EXPECT_EQ(print_status("3").text, "No paper");
  EXPECT_EQ(print_status("3").code, KD_RESULT_NOPAPER);
  EXPECT_EQ(print_status("").text, "Failed to print");

  bool readable = false;
  EXPECT_TRUE(card_inserted("01.0000000I", &readable));
  EXPECT_FALSE(card_inserted("01.0000000R", &readable));
  // "No card" and "reply too short" both return false; readable tells them apart. It is still true
  // from this call when the short reply follows, so that call has to clear it.
  EXPECT_TRUE(readable);
  EXPECT_FALSE(card_inserted("01.0000", &readable));
  EXPECT_FALSE(readable);
}

}  // namespace
