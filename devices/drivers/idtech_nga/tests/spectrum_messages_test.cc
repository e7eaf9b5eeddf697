// The Spectrum Pro's wire pieces: request text, reply headers and fields, output messages, the
// reader status, the device information and the PIN pad's key messages.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/idtech_nga/spectrum_messages.h"
#include "drivers/idtech_nga/spectrum_profile.h"
#include "nga_fixture.h"

namespace {

using nga_test::Reply;
namespace sp = kd::idtech::sp;

// Upper-case hex of the text's bytes, the form in which the expected strings here are written.
std::string ascii_hex(const std::string& text) {
  return k::hex_encode(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), true);
}
// Builds a field as the replies carry it: the length in two bytes, low byte first, then the text.
// "UUID" becomes 0400 55554944. The length has two bytes, so the text must be shorter than 65536
// characters.
std::string field(const std::string& text) {
  // Four hex digits and the terminating zero.
  char len[5];
  std::snprintf(len, sizeof(len), "%02X%02X", static_cast<unsigned>(text.size() & 0xFF),
                static_cast<unsigned>(text.size() >> 8));
  return len + ascii_hex(text);
}

// A standard request is the command, the body's length in two bytes, low byte first, and the body:
// 14 bytes give 0E00, and an empty body gives 0000.
TEST(SpectrumRequests, StandardRequestsAndTheBeep) {
  EXPECT_EQ(sp::standard_request_hex("764625", ""), "7646250000");
  EXPECT_EQ(sp::standard_request_hex("764621", "080000010203040506070200FFFF"),
            "7646210E00080000010203040506070200FFFF");
  // The bytes after 02 are text, here "A00FC800". Its last four characters are the number in hex,
  // low byte first, so an argument of 0 turns into 0x00C8, or 200.
  EXPECT_EQ(sp::single_beep_hex(0), "754601024130304643383030");
  // The text ends in "F401", which is 0x01F4, or 500.
  EXPECT_EQ(sp::single_beep_hex(500), "754601024130304646343031");
}

// Checks how much input is used as well as the verdict. A sub-command above 0xFF takes two bytes,
// a smaller one a single byte. Input too short for the header stays whole, whereas a full-length
// header that doesn't match is consumed, as 27460403 shows with nothing left.
TEST(SpectrumReplies, HeadersAndFields) {
  struct Case {
    const char* hex;
    uint8_t header;
    uint16_t sub;
    bool ok;
    size_t left;
  };
  const Case cases[] = {
      {"274604040000", 0x27, 0x0404, true, 2},
      {"27460404", 0x27, 0x0404, true, 0},
      {"274604", 0x27, 0x0404, false, 3},  // too short: nothing consumed
      {"27460403", 0x27, 0x0404, false, 0},
      {"674625", 0x67, 0x25, true, 0},
      {"674626", 0x67, 0x25, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    Reply r(c.hex);
    EXPECT_EQ(sp::consume_header(r.get(), c.header, c.sub), c.ok);
    EXPECT_EQ(r.left(), c.left);
  }
  // Two fields in a row: "ABC", then one that promises 2 bytes and has none.
  Reply f("0300414243" "0200");
  std::string out = "x";
  EXPECT_TRUE(sp::parse_field(f.get(), &out));
  EXPECT_EQ(out, "ABC");
  EXPECT_FALSE(sp::parse_field(f.get(), &out));  // length 2, no bytes
  // The failed read emptied `out`, which still held "ABC" from the first field.
  EXPECT_TRUE(out.empty());
  Reply g("0100");
  EXPECT_FALSE(sp::consume_field(g.get()));
}

// Starts the device as a Spectrum Pro, for checks that need a device to hold the result and error
// text.
class SpectrumDeviceReplies : public nga_test::NgaDevice {
 protected:
  void SetUp() override {
    NgaDevice::SetUp();
    start(KD_DEV_TYPE_IDTECH_SPECTRUM_PRO);
  }
};

// The expected state is 4 for the message read without error and 5 in the rows with an error text.
// After 2746B0 comes a two-byte length and then the display mode: 0100 10 is accepted, 0200 10
// promises one byte too many, and 0000 has no room for a mode.
TEST_F(SpectrumDeviceReplies, OutputMessages) {
  struct Case {
    const char* hex;
    int want;
    const char* error;  // "" none
  };
  const Case cases[] = {
      {"274604040000", sp::kNotOutputMessage, ""},
      {"2746B0010010", 4, ""},
      {"2746B0010005", 5, "emv start response: unrecognized message display code 0x05"},
      {"2746B0020010", 5, "emv start response: length of output message is inconsistent"},
      {"2746B001", 5, "emv start response: couldn't read overall length of output message"},
      {"2746B00000", 5, "emv start response: couldn't read display mode from output message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    clear_result();
    Reply r(c.hex);
    const size_t before = r.left();
    std::vector<kd::idtech::KD_idtech_msgtag_t> tags = {1};
    std::vector<std::string> texts = {"x"};
    EXPECT_EQ(sp::check_for_output_message(r.get(), dev(), "emv start response", &tags, &texts),
              c.want);
    EXPECT_EQ(result("error"), c.error);
    // A reply of another kind must keep its bytes, so that its own parser can still read it.
    if (c.want == sp::kNotOutputMessage) EXPECT_EQ(r.left(), before);
    if (c.want == 4) {
      // Both lists went in with an entry, so being empty here shows that they were cleared.
      EXPECT_TRUE(tags.empty());
      EXPECT_TRUE(texts.empty());
    }
  }
}

// The status is a field of six bytes after the header 674625. Compared with the second row, the
// first has 38 instead of 30 in byte 1 and 14 instead of 00 in byte 4, which adds pairing and the
// two card flags. A declared length of 7 with six bytes counts as missing, while a complete field
// of five counts as a wrong format.
TEST(SpectrumReaderStatus, Bits) {
  struct Case {
    const char* hex;
    bool ok;
    const char* error;
    sp::ReaderStatus want;
  };
  const Case cases[] = {
      {"6746250600003800001410", true, nullptr, {true, true, false, true, true, false}},
      {"6746250600003000000010", true, nullptr, {false, false, false, true, false, false}},
      {"6746250600000000000300", true, nullptr, {false, false, true, false, false, true}},
      {"6746260600003800001410", false, "unexpected/malformed message header", {}},
      {"674625", false, "reader status field missing", {}},
      {"6746250700003800001410", false, "reader status field missing", {}},
      {"67462505000038000014", false,
       "reader status field is present, but its format is unrecognized", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    Reply r(c.hex);
    sp::ReaderStatus st;
    const char* error = nullptr;
    ASSERT_EQ(sp::read_reader_status(r.get(), &st, &error), c.ok);
    // A refused reply gives a reason and no status worth comparing, so the row ends here.
    if (!c.ok) {
      EXPECT_STREQ(error, c.error);
      continue;
    }
    EXPECT_EQ(st.card_seated, c.want.card_seated);
    EXPECT_EQ(st.card_inserted, c.want.card_inserted);
    EXPECT_EQ(st.magdata_present, c.want.magdata_present);
    EXPECT_EQ(st.pinpad_present, c.want.pinpad_present);
    EXPECT_EQ(st.pinpad_paired, c.want.pinpad_paired);
    EXPECT_EQ(st.logs_full, c.want.logs_full);
  }
}

// A device-information reply: header, length, the fields.
std::string device_reply(const char* header, const std::vector<std::string>& fields,
                         const std::string& extra = "") {
  std::string body;
  for (const std::string& f : fields) body += field(f);
  body += extra;
  // `body` is hex text, two characters to a byte. A single "UUID" field is 12 characters, so the
  // length written is 0600.
  const size_t n = body.size() / 2;
  char len[5];
  std::snprintf(len, sizeof(len), "%02X%02X", static_cast<unsigned>(n & 0xFF),
                static_cast<unsigned>(n >> 8));
  return header + std::string(len) + body;
}

// The fields are read in a fixed order, and each failing row stops at a different check along it.
// The session form (674621) ends with serial number and symmetry flag; the extended form (674623)
// has two bootloader versions there instead. The version is what follows the V, and the "ID TECH "
// in front of the app and model names is dropped.
TEST(SpectrumDeviceInformation, SessionAndExtendedForms) {
  const std::string fw = "ID TECH Spectrum Pro Firmware V1.01.095";
  const std::string app = "ID TECH SPPro Application V2.00.010";
  const std::string model = "ID TECH Spectrum Pro";
  struct Case {
    const char* name;
    std::string hex;
    bool extended;
    const char* error;  // null: read
  };
  // BadLength declares 5 bytes where the UUID field takes 6. EmptyModel holds nothing but the
  // prefix, so nothing is left once it is cut off.
  const Case cases[] = {
      {"Session", device_reply("674621", {"UUID", fw, app, model, "MSR", "SP0001", "0"}), false,
       nullptr},
      {"Extended", device_reply("674623", {"UUID", fw, app, model, "MSR", "ABL", "FBL"}), true,
       nullptr},
      {"WrongHeader", device_reply("674623", {"UUID"}), false,
       "unexpected/malformed message header"},
      {"BadLength", "6746210500" + field("UUID"), false, "missing or inconsistent length"},
      {"NoUuid", device_reply("674621", {}), false, "device UUID field missing"},
      {"NoFirmware", device_reply("674621", {"UUID"}), false, "firmware version field missing"},
      {"EmptyFirmware", device_reply("674621", {"UUID", "Firmware"}), false,
       "firmware version field present, but couldn't find firmware version"},
      {"NoApp", device_reply("674621", {"UUID", fw}), false, "app version field missing"},
      {"NoAppName", device_reply("674621", {"UUID", fw, "SPPro V2"}), false,
       "app version field present, but couldn't find app name"},
      {"NoAppVersion", device_reply("674621", {"UUID", fw, "ID TECH SPPro Application"}), false,
       "app version field present, but couldn't find app version"},
      {"NoModel", device_reply("674621", {"UUID", fw, app}), false, "device model field missing"},
      {"EmptyModel", device_reply("674621", {"UUID", fw, app, "ID TECH "}), false,
       "device model field present, but empty"},
      {"NoMsrHeader", device_reply("674621", {"UUID", fw, app, model}), false,
       "msr header version field missing"},
      {"NoSerial", device_reply("674621", {"UUID", fw, app, model, "MSR"}), false,
       "serial number field missing"},
      {"EmptySerial", device_reply("674621", {"UUID", fw, app, model, "MSR", ""}), false,
       "serial number field present, but empty"},
      {"NoSymmetry", device_reply("674621", {"UUID", fw, app, model, "MSR", "SP0001"}), false,
       "symmetry flag field missing"},
      {"NoAppBootloader", device_reply("674623", {"UUID", fw, app, model, "MSR"}), true,
       "application bootloader version missing"},
      {"NoFwBootloader", device_reply("674623", {"UUID", fw, app, model, "MSR", "ABL"}), true,
       "firmware bootloader version missing"},
      {"ExtraField",
       device_reply("674621", {"UUID", fw, app, model, "MSR", "SP0001", "0", "more"}), false,
       "unexpected extra fields at end of response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r(c.hex);
    sp::DeviceFields f;
    const char* error = nullptr;
    const bool ok = sp::read_device_fields(r.get(), c.extended, &f, &error);
    if (c.error != nullptr) {
      EXPECT_FALSE(ok);
      EXPECT_STREQ(error, c.error);
      continue;
    }
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(f.fwver, "1.01.095");
    EXPECT_EQ(f.appver, "2.00.010");
    EXPECT_EQ(f.app, "SPPro");
    EXPECT_EQ(f.model, "Spectrum Pro");
    // The extended form has no serial number field, so the member must stay empty.
    EXPECT_EQ(f.serial, c.extended ? "" : "SP0001");
  }
}

// The whole message has to match: 0643 is Cancel, but 064300 is unrecognized. The header message
// and unrecognized input aren't final, so a caller keeps waiting after them, whereas a timeout
// ends the wait just as a key does.
TEST(SpectrumKeys, EveryKeyMessage) {
  struct Case {
    const char* hex;
    int value;
    const char* text;
    bool final;
  };
  const Case cases[] = {
      {"", sp::kNone, "none (message unrecognized)", false},
      {"0657", sp::kNone, "none (message unrecognized)", false},
      {"06574650", sp::kHeader, "button press header message", false},
      {"158100", sp::kTimeout, "timeout while waiting for button press", true},
      {"064631", sp::kF1, "F1", true},
      {"064632", sp::kF2, "F2", true},
      {"064633", sp::kF3, "F3", true},
      {"0643", sp::kCancel, "Cancel", true},
      {"0642", sp::kClear, "Clear", true},
      {"0645", sp::kEnter, "Enter", true},
      {"062A", sp::kStar, "*", true},
      {"0623", sp::kHash, "#", true},
      {"063F", sp::kQuestion, "?", true},
      {"064300", sp::kNone, "none (message unrecognized)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    Reply r(c.hex);
    const int v = sp::button_from_peek(r.get());
    EXPECT_EQ(v, c.value);
    // Two hex characters make one byte, so this expects the full message to be still there after
    // the peek.
    EXPECT_EQ(r.left(), std::string(c.hex).size() / 2);  // not consumed
    EXPECT_STREQ(sp::button_to_string(v), c.text);
    EXPECT_EQ(sp::button_is_final(v), c.final);
  }
  // A value outside the known set still gets a printable text, not a null pointer.
  EXPECT_STREQ(sp::button_to_string(12), "unknown");
}

// Pins the capability words bit for bit. An unpaired PIN pad adds 0x05B000 to the bare reader's
// 0x680005, and pairing adds 0x200 more. kdevctl prints the same words in decimal, for example
// 6815749 for 0x680005.
TEST(SpectrumProfile, CapabilitiesLoasAndKeys) {
  EXPECT_EQ(sp::capabilities(sp::Pinpad::kNone), 0x680005u);
  EXPECT_EQ(sp::capabilities(sp::Pinpad::kUnpaired), 0x6DB005u);
  EXPECT_EQ(sp::capabilities(sp::Pinpad::kPaired), 0x6DB205u);
  EXPECT_STREQ(sp::loa_list(true),
               "id,termtype,termcaps,addltermcaps,pinbypass\n1C,22,60F8C8,F000F0A001,no\n"
               "3C,25,60D8C8,6000F05001,no\n4C,25,6008C8,6000F05001,no\n"
               "5C,21,6028C8,F000F0A001,no\n");
  // The open EMV transaction's keys survive every clear but the full one.
  for (size_t i = 0; i < sp::kKeyCount; ++i) {
    SCOPED_TRACE(sp::kKeys[i].name);
    // The comparison works both ways: a key numbered 3 or less that a smaller clear would remove
    // fails, and so does a higher key that would need the full clear.
    EXPECT_EQ(sp::kKeys[i].level == sp::Clear::kFull, sp::kKeys[i].key <= 3);
  }
}

}  // namespace
