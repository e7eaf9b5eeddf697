// CROS messages: framing, the reader's tables, payloads and the firmware version order, checked
// against the bytes and texts of the reader's protocol.

#include "drivers/cros/messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/cros/profile.h"
#include "kbase/checksum.h"
#include "drivers/cros/tests/test_bytes.h"

namespace cros_messages_test {

// Pure functions are fed fixed hex and their results compared with literal bytes, codes and texts,
// so no device or simulator takes part. Framing is tested both ways: build_message is first pinned
// to literal bytes, and the frames parse_message must read or refuse are then made with it. The
// remaining tests go through the lookups for status, display and result codes, the TLV reader and
// the payload builders, and end with firmware order and the model tables. Most are tables of rows
// in which the entries next to a known code check that gaps stay unknown.
std::vector<uint8_t> hex(const std::string& h) { return cros_test::bytes_of(h); }
using cros_test::hex_of;

using kd::cros::Framing;


// The five bytes are the header of an empty 0xD000 message, so 6D is also the CRC byte that ends
// the first message built in the next test.
TEST(CrosMessages, CrcIsCcittWithoutReflection) {
  const std::vector<uint8_t> b = hex("D000000000");
  EXPECT_EQ(K_crc8_ccitt(b.data(), b.size()), 0x6D);
}

// The length field counts data bytes only: DE0100 gives 000003, and the cancel payload DF59028000
// gives 000005. The CRC comes after the data and is not counted.
TEST(CrosMessages, BuildsMessagesWithLengthAndCrc) {
  EXPECT_EQ(hex_of(kd::cros::build_message(0xD000, {})), "D0000000006D");
  EXPECT_EQ(hex_of(kd::cros::build_message(0x8103, hex("DE0100"))), "8103000003DE0100E6");
  EXPECT_EQ(hex_of(kd::cros::build_message(0x8010, kd::cros::cancel_payload(0x8000))),
            "8010000005DF59028000E3");
}

// cmd and data_len are compared only when framing is kOk; refused rows leave them 0.
struct FrameCase {
  const char* name;
  std::string bytes;
  Framing framing;
  uint16_t cmd;
  size_t data_len;
};

TEST(CrosMessages, ReadsOrRefusesFrames) {
  const std::string good_empty = hex_of(kd::cros::build_message(0x0011, {}));
  const std::string good = hex_of(kd::cros::build_message(0x0226, hex("DF2A0100")));
  // The last hex digit is swapped for one certain to differ, so the text stays valid hex and only
  // the CRC byte is wrong.
  std::string bad_crc = good;
  bad_crc.back() = bad_crc.back() == '0' ? '1' : '0';
  const FrameCase cases[] = {
      {"empty", "", Framing::kEmpty, 0, 0},
      {"five bytes", "0011000000", Framing::kMalformed, 0, 0},
      {"zero-length accepted", good_empty, Framing::kOk, 0x0011, 0},
      {"data", good, Framing::kOk, 0x0226, 4},
      {"short of its length", good.substr(0, good.size() - 4), Framing::kLengthMismatch, 0, 0},
      {"checksum", bad_crc, Framing::kChecksum, 0, 0},
      {"two in a row reads the first", good + good_empty, Framing::kOk, 0x0226, 4},
  };
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> b = hex(c.bytes);
    kd::cros::Message m;
    // An ASSERT ends the whole test at the first wrong framing, because the message fields mean
    // nothing after that.
    ASSERT_EQ(kd::cros::parse_message(b, &m), c.framing);
    if (c.framing != Framing::kOk) continue;
    EXPECT_EQ(m.cmd, c.cmd);
    EXPECT_EQ(m.data.size(), c.data_len);
    // In the row with two messages the size must cover the first one alone, so a caller can tell
    // where the second begins.
    EXPECT_EQ(m.size, kd::cros::kMinMessage + c.data_len);
  }
}

// The result is what the low four bits hold: 0x90 gives 0, which is no error, and 0x1B gives 11. A
// number without a text of its own, such as 3, still gets a general one and not null.
TEST(CrosMessages, StatusHighBitsAreNotAResult) {
  EXPECT_EQ(kd::cros::reader_result(0x90), 0);
  EXPECT_EQ(kd::cros::reader_result(0x1B), 11);
  EXPECT_STREQ(kd::cros::reader_result_text(11), "device busy");
  EXPECT_STREQ(kd::cros::reader_result_text(10), "command not allowed right now");
  EXPECT_STREQ(kd::cros::reader_result_text(3), "unrecognized device error");
  EXPECT_STREQ(kd::cros::reader_result_text(15),
               "CRC checksum failure in previously sent command");
}

// An acknowledgement's id is the command's with the top bit set and one added: 0x0226 becomes
// 0x8227. The rule holds for ids without a name too, as 0x030A shows.
TEST(CrosMessages, NamesCommandsAndUnknownIds) {
  EXPECT_STREQ(kd::cros::command_name(0x8103), "Device Return Check Card Result ACK");
  EXPECT_STREQ(kd::cros::command_name(0x0248), "Device Request Sending Data to Server");
  EXPECT_STREQ(kd::cros::command_name(0x030A), "<unknown>");
  EXPECT_EQ(kd::cros::ack_of(0x0226), 0x8227);
  EXPECT_EQ(kd::cros::ack_of(0x030A), 0x830B);
}

// An emvstatus of -1 stands for no status; a code can have a text and still have none, as code 1
// does.
struct DisplayCase {
  unsigned code;
  const char* text;  // null: unknown
  int emvstatus;
};

// Numbers inside the range can be unknown as well: 28 and 30 have no text although 27 and 31 do,
// so a simple upper bound would not be enough.
TEST(CrosMessages, DisplayCodesGiveTextAndStatus) {
  const DisplayCase cases[] = {
      {0, nullptr, -1},  {1, "Amount", -1},         {9, "Enter PIN", 1},
      {13, "PIN OK", 0}, {14, "Please Wait", 7},    {16, "Remove Card", 2},
      {24, "Processing", 7}, {27, "CAPK Loading Failed", -1}, {28, nullptr, -1},
      {30, nullptr, -1}, {31, "Last PIN Try", -1},  {46, "Thank You", -1},
      {47, "Please Remove Card", 2}, {48, "PIN Try Limit Exceeded", 0}, {49, "Not ICC Card", 2},
      {52, "No App", -1}, {53, nullptr, -1},        {56, nullptr, -1},
      {57, "Bad Tap", -1}, {58, "Contactless AID Not Supported", -1}, {59, nullptr, -1},
      {255, nullptr, -1},
  };
  for (const DisplayCase& c : cases) {
    SCOPED_TRACE(c.code);
    const kd::cros::DisplayCode d = kd::cros::display_code(c.code);
    if (c.text == nullptr) {
      EXPECT_EQ(d.text, nullptr);
    } else {
      EXPECT_STREQ(d.text, c.text);
    }
    EXPECT_EQ(d.emvstatus, c.emvstatus);
  }
  // The tag announces one byte and none follows, so there is no code. With the byte present, 2F is
  // 47, "Please Remove Card" in the table above.
  EXPECT_FALSE(kd::cros::display_code_of(hex("DF0201")).has_value());
  EXPECT_EQ(kd::cros::display_code_of(hex("DF02012F")), 0x2F);
}

// df2a is the value byte of the DF2A tag in a transaction result message.
struct OutcomeCase {
  uint8_t df2a;
  KD_result_t code;
  const char* text;
};

// Bytes in the gaps, such as 0x10 and 0x17, must come out as a device error and never as success.
// Different bytes may share a code: 0x02 and 0x0E are both declines with their own texts, while
// 0x03 and 0x18 give the same timeout.
TEST(CrosMessages, TransactionResultCodes) {
  const OutcomeCase cases[] = {
      {0x00, KD_RESULT_SUCCESS, "success"},
      {0x01, KD_RESULT_CANCEL, "Cancelled"},
      {0x02, KD_RESULT_CARDDECLINE, "Declined"},
      {0x03, KD_RESULT_TIMEOUT, "Timeout!"},
      {0x04, KD_RESULT_DEVICE_ERROR, "CAPK Fail"},
      {0x06, KD_RESULT_CARDAPPBLOCKED, "ICC Card Blocked"},
      {0x0A, KD_RESULT_UNSUPPORTEDCARD, "No Matching EMV Apps"},
      {0x0E, KD_RESULT_CARDDECLINE, "Not Accepted"},
      {0x0F, KD_RESULT_CHIPCARDSWIPED, "Chip Card Swiped"},
      {0x10, KD_RESULT_DEVICE_ERROR, "Unknown Result Code"},
      {0x13, KD_RESULT_DEVICE_ERROR, "Unknown Result Code"},
      {0x14, KD_RESULT_CARDREMOVED, "ICC Removed Prematurely"},
      {0x17, KD_RESULT_DEVICE_ERROR, "Unknown Result Code"},
      {0x18, KD_RESULT_TIMEOUT, "Timeout!"},
      {0x19, KD_RESULT_DEVICE_ERROR, "Unknown Result Code"},
  };
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.df2a));
    const kd::cros::TxnOutcome o = kd::cros::transaction_outcome(c.df2a);
    EXPECT_EQ(o.code, c.code);
    EXPECT_STREQ(o.text, c.text);
  }
}

// DF2A appears twice, first with 02 and then with 18, and 18 is returned. A DF2A of length zero
// counts as absent, so a caller has to handle an empty optional.
TEST(CrosMessages, LastResultTagWins) {
  EXPECT_EQ(kd::cros::result_byte(hex("DF2A0102" "5A021234" "DF2A0118")), 0x18);
  EXPECT_FALSE(kd::cros::result_byte(hex("5A021234")).has_value());
  EXPECT_FALSE(kd::cros::result_byte(hex("DF2A00")).has_value());
}

// The good input mixes tags of one, two and three bytes: D3, 9F4E and DF8239. In DF8239 the second
// byte has its high bit set, which is why the tag runs on to a third.
TEST(CrosMessages, ReadsTlvsAndStopsAtABrokenOne) {
  const std::vector<uint8_t> good = hex("D304575043329F4E0141DF8239023830");
  std::vector<kd::cros::Tlv> tlvs;
  EXPECT_TRUE(kd::cros::read_tlvs(good, &tlvs));
  ASSERT_EQ(tlvs.size(), 3u);
  EXPECT_EQ(tlvs[0].tag, "D3");
  EXPECT_EQ(tlvs[1].tag, "9F4E");
  EXPECT_EQ(tlvs[2].tag, "DF8239");
  EXPECT_EQ(hex_of(tlvs[2].value), "3830");
  tlvs.clear();
  EXPECT_FALSE(kd::cros::read_tlvs(hex("D30457504332DF05"), &tlvs));
  // The tag read before the break stays in the list, so a false return does not mean an empty
  // list.
  EXPECT_EQ(tlvs.size(), 1u);
  tlvs.clear();
  // D3 announces 5 value bytes and only 3 follow.
  EXPECT_FALSE(kd::cros::read_tlvs(hex("D305575043"), &tlvs));
}

// Tag lists go out as the value of DF0A, and its length counts bytes, not tags: four two-byte tags
// give 08, and the eleven device info tags give 16 hex, or 22 bytes.
TEST(CrosMessages, Payloads) {
  EXPECT_EQ(hex_of(kd::cros::cancel_payload(0x8100)), "DF59028100");
  EXPECT_EQ(hex_of(kd::cros::tag_list_payload(kd::cros::kEmvSettingTags)),
            "DF0A089F4E9F339F359F40");
  EXPECT_EQ(hex_of(kd::cros::tag_list_payload(kd::cros::kDeviceInfoTags)),
            "DF0A16D3D7DADF05DF06DF07DF12DF5EDF8239DF8244DF826E");
  std::vector<uint8_t> p;
  ASSERT_TRUE(kd::cros::online_result_payload("", &p));
  EXPECT_EQ(hex_of(p), "DF3B00");
  // p still holds the first payload here, so the exact match below shows that the call replaces
  // the vector's contents and does not append.
  ASSERT_TRUE(kd::cros::online_result_payload("8A025A33", &p));
  EXPECT_EQ(hex_of(p), "DF3B048A025A33");
  // Three hex digits are not whole bytes, so the payload is refused.
  EXPECT_FALSE(kd::cros::online_result_payload("8A0", &p));
}

struct InfoCase {
  const char* tag;
  std::string value_hex;
  const char* key;
  const char* text;
};

// Each tag has its own conversion: D3 is read as ASCII, DA becomes words, DF06 stays hex digits,
// and of DF8244 only the version at its end is kept, the bytes 31 2E 32.
TEST(CrosMessages, DeviceInfoTagsFillTheirKeys) {
  const InfoCase cases[] = {
      {"D3", "57504332", "device_model", "WPC2"},
      {"DA", "00", "battery_status", "not charging"},
      {"DA", "01", "battery_status", "charging"},
      {"DF06", "FFFF9876543210E00002", "ksn_emv", "FFFF9876543210E00002"},
      {"DF8244", "4C32204B65726E656C2056657273696F6E20312E32", "device_kernver", "1.2"},
      {"DF826E", "534E31", "serialnum", "SN1"},
  };
  for (const InfoCase& c : cases) {
    SCOPED_TRACE(std::string(c.tag) + " " + c.value_hex);
    const char* key = nullptr;
    std::string text;
    ASSERT_TRUE(kd::cros::info_entry(c.tag, hex(c.value_hex), &key, &text));
    EXPECT_STREQ(key, c.key);
    EXPECT_EQ(text, c.text);
  }
  const char* key = nullptr;
  std::string text;
  EXPECT_FALSE(kd::cros::info_entry("9F4E", hex("41"), &key, &text));
}

struct VersionCase {
  const char* a;
  const char* b;
  bool less;
};

// Parts compare as numbers, so 1.10 is not below 1.9. A missing part counts as zero: 1.0 is not
// below 1.0.0 but is below 1.0.1. A suffix such as -beta sorts before the bare version. Letters
// compare without case; by byte value "a" would come after "B" and the 1.2a row would fail.
TEST(CrosMessages, FirmwareVersionOrder) {
  const VersionCase cases[] = {
      {"1.00.02.29", "1.00.02.30", true},   {"1.00.02.30", "1.00.02.29", false},
      {"1.00.02.30-beta", "1.00.02.30", true}, {"1.00.02.30", "1.00.02.30-beta", false},
      {"1.0", "1.0.0", false},              {"1.0", "1.0.1", true},
      {"0.04.11.92", "0.04.11.93", true},   {"0.04.11.93", "0.04.11.93", false},
      {"1.10", "1.9", false},               {"1.2a", "1.2B", true},
      {"1.2_RC1", "1.2-rc1", false},        {"", "0", false},
  };
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " < " + c.b);
    EXPECT_EQ(kd::cros::version_less(c.a, c.b), c.less);
  }
}

TEST(CrosProfile, ModelsByPrefixWithoutRegardToCase) {
  // The assertion guards the dereference on the next line, since a text that matches no model
  // gives null.
  ASSERT_NE(kd::cros::model_by_text("wpc2-abc"), nullptr);
  EXPECT_EQ(kd::cros::model_by_text("wpc2-abc")->model, kd::cros::Model::kWisePad2);
  EXPECT_EQ(kd::cros::model_by_text("CHB2X")->model, kd::cros::Model::kChipper2xBt);
  EXPECT_EQ(kd::cros::model_by_text("WPS3")->model, kd::cros::Model::kWisePad3s);
  EXPECT_EQ(kd::cros::model_by_text("WPC"), nullptr);
  EXPECT_EQ(kd::cros::model_by_text("XPC2"), nullptr);
}

// The flag says whether the firmware is recent enough for payments, and for each model it adds
// just the low three bits: 0x456100 becomes 0x456107.
TEST(CrosProfile, CapabilitiesByModelAndFirmware) {
  using kd::cros::Model;
  EXPECT_EQ(kd::cros::caps(Model::kChipper2xBt, true), 0x400007u);
  EXPECT_EQ(kd::cros::caps(Model::kChipper2xBt, false), 0x400000u);
  EXPECT_EQ(kd::cros::caps(Model::kWisePad2, true), 0x456107u);
  EXPECT_EQ(kd::cros::caps(Model::kWisePad2, false), 0x456100u);
  EXPECT_EQ(kd::cros::caps(Model::kWisePad3s, true), 0x400107u);
  EXPECT_EQ(kd::cros::caps(Model::kWisePad3s, false), 0x400100u);
}

struct LoaCase {
  const char* kernel;
  const char* termcaps;
  bool known;
  const char* id;
  const char* pinbypass;
};

// The kernel decides whether there is a level at all. With a known kernel, unlisted or empty
// terminal capabilities still succeed and fall back to 0C without PIN bypass; the lookup ignores
// case, as 60f8c8 shows.
TEST(CrosProfile, LevelsOfAssuranceByKernel) {
  const LoaCase cases[] = {
      {"1.2", "6008C8", true, "7C", "no"}, {"1.1", "6008C8", true, "4C", "yes"},
      {"1.2", "60f8c8", true, "1C", "yes"}, {"1.1", "6020C8", true, "2C", "no"},
      {"1.2", "FFFFFF", true, "0C", "no"}, {"1.1", "", true, "0C", "no"},
      {"1.3", "6008C8", false, "", ""},    {"", "6008C8", false, "", ""},
  };
  for (const LoaCase& c : cases) {
    SCOPED_TRACE(std::string(c.kernel) + " " + c.termcaps);
    kd::cros::LoaRow row{};
    ASSERT_EQ(kd::cros::loa_of(c.kernel, c.termcaps, &row), c.known);
    // After a false return the row is not looked at, so the empty strings in those cases are only
    // fillers.
    if (!c.known) continue;
    EXPECT_STREQ(row.id, c.id);
    EXPECT_STREQ(row.pinbypass, c.pinbypass);
  }
}

// The lower-case 5f20 has to be masked like 5F20, or card data could get through on spelling
// alone.
TEST(CrosMessages, CardDataTagsAreMasked) {
  for (const char* t : {"5A", "57", "56", "9F6B", "5F20", "5F24", "9F1F", "9F20", "99", "DF41",
                        "C8", "C9", "5f20"}) {
    EXPECT_TRUE(kd::cros::masked_tag(t)) << t;
  }
  EXPECT_FALSE(kd::cros::masked_tag("9F33"));
  EXPECT_FALSE(kd::cros::masked_tag("DF2A"));
}

}  // namespace cros_messages_test
