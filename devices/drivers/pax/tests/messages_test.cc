// The PAX payload readers and writers against the texts and bytes of the wire format.

#include "drivers/pax/messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/pax/profile.h"

namespace {

using namespace kd::pax;

// Separates the fields of a payload. As a string of its own it can stand before "1.44" or "A80",
// whose first character would otherwise be read as part of the hex escape.
const std::string FS(1, '\x1C');
// Separates the pieces inside one field, such as the extras of the device information.
const std::string US(1, '\x1F');

// Empty data adds no trailing separator, while data with separators of its own is passed through
// unchanged.
TEST(PaxRequest, PayloadIsCommandVersionAndDataAfterFs) {
  EXPECT_EQ(request_payload("A14", ""), "A14" + FS + "1.44");
  EXPECT_EQ(request_payload("A10", "X" + FS + "Y"), "A10" + FS + "1.44" + FS + "X" + FS + "Y");
}

TEST(PaxClientText, LosesEveryFramingByteButKeepsLineEnds) {
  // The input is 18 characters and loses the seven framing bytes. CR and LF stay because the
  // display code breaks lines at them. The literals are split since letters such as "b" would
  // extend the hex escape before them.
  EXPECT_EQ(client_text(std::string("a\x02"
                                    "b\x03"
                                    "c\x04"
                                    "d\x06"
                                    "e\x15"
                                    "f\x1C"
                                    "g\x1F"
                                    "h\r\ni",
                                    18)),
            "abcdefgh\r\ni");
}

// A row holds the code and message of a reply, and the result, error text and extra pairs that
// they must lead to.
struct CodeCase {
  const char* code;
  const char* message;
  KD_result_t result;
  const char* error;
  std::vector<std::pair<std::string, std::string>> extras;
};

// Most rows hand the terminal's message on as the error, but 100001 and 100002 replace it with a
// fixed text. 100023 is a cancel only for the message "user aborted"; the longer text stays a
// device error. A code without a row of its own, such as 123456, is reported with the operation's
// name. 100003 is decided by the start of its message, and an unknown start keeps the text and
// gains only the icc pair.
const CodeCase kCodes[] = {
    {"000100", "DECLINED", KD_RESULT_CARDDECLINE, "DECLINED", {}},
    {"100001", "whatever", KD_RESULT_TIMEOUT, "Timeout", {}},
    {"100002", "whatever", KD_RESULT_CANCEL, "Canceled", {}},
    {"100019", "BAD READ", KD_RESULT_BADREAD, "BAD READ", {}},
    {"100020", "BAD SWIPE", KD_RESULT_BADREAD, "BAD SWIPE", {}},
    {"100023", "user aborted", KD_RESULT_CANCEL, "user aborted", {}},
    {"100023", "USER ABORTED NOW", KD_RESULT_DEVICE_ERROR, "USER ABORTED NOW", {}},
    {"100030", "NOT SUPPORTED", KD_RESULT_FUNCNOTSUPPORTED, "NOT SUPPORTED", {}},
    {"100032", "OUT OF PAPER", KD_RESULT_NOPAPER, "OUT OF PAPER", {}},
    {"100033", "USE CHIP", KD_RESULT_BADREAD, "USE CHIP", {{"interface_disabled", "1"}}},
    {"101102", "CLESS", KD_RESULT_FAILURE_CLESS, "CLESS", {{"interface_disabled", "4"}}},
    {"101104", "TWO CARDS", KD_RESULT_FAILURE_CLESS_2PCARD, "TWO CARDS", {}},
    {"101107", "TWO CARDS", KD_RESULT_FAILURE_CLESS_2PCARD, "TWO CARDS", {}},
    {"123456", "ODD", KD_RESULT_DEVICE_ERROR, "Payment start error (123456): ODD", {}},
    {"100003", "99-unknown", KD_RESULT_DEVICE_ERROR, "99-unknown", {{"icc", "yes"}}},
};

std::string body(const char* code, const char* message) {
  return std::string(code) + FS + message + FS + "data";
}

TEST(PaxHeading, EveryCodeRowGivesItsResultTextAndPairs) {
  for (const CodeCase& c : kCodes) {
    SCOPED_TRACE(std::string(c.code) + " " + c.message);
    const Heading h = read_heading(body(c.code, c.message));
    ASSERT_TRUE(h.has_code);
    EXPECT_EQ(h.message, c.message);
    // The name of the operation shows up only in the error for unlisted codes; the other rows must
    // come out without it.
    const Outcome o = code_outcome("Payment start", h.code, h.message);
    EXPECT_EQ(o.result, c.result);
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(o.extras, c.extras);
  }
}

TEST(PaxHeading, CodeZeroLeavesTheReaderAtTheFirstDataField) {
  const std::string b = body("000000", "OK");
  const Heading h = read_heading(b);
  ASSERT_TRUE(h.has_code);
  EXPECT_EQ(h.code, 0u);
  // data is an offset into the body: six digits, a separator, "OK" and another separator put it at
  // 10.
  EXPECT_EQ(b.substr(h.data), "data");
}

// With the message field empty, what follows it is used instead, and "Failure" when that is empty
// too. The text is cut at 63 characters, as the 100 given here show.
TEST(PaxHeading, EmptyMessageTakesTheRestThenFailure) {
  Heading h = read_heading("100019" + FS + FS + "REST OF IT");
  EXPECT_EQ(h.message, "REST OF IT");
  h = read_heading("100019" + FS + FS);
  EXPECT_EQ(h.message, "Failure");
  h = read_heading("100019" + FS + FS + std::string(100, 'x'));
  EXPECT_EQ(h.message, std::string(63, 'x'));
}

TEST(PaxHeading, CodeThatIsNotSixDigitsIsMissing) {
  for (const std::string& b :
       {std::string(), std::string("12345"), std::string("12a456") + FS, std::string("OK") + FS}) {
    SCOPED_TRACE(b);
    EXPECT_FALSE(read_heading(b).has_code);
  }
}

// A row gives one message of code 100003, the result and text it is refined to, and whether the
// failure is marked as contactless.
struct EmvCase {
  const char* message;
  KD_result_t result;
  const char* error;
  bool rfid;
  const char* disabled;  // interface_disabled, or null
};

// The list of EMV error refinements, as the terminal maker documents them.
const EmvCase kEmv[] = {
    {"1-RESET", KD_RESULT_FAILURE_ICC, "IC card reset failed", false, nullptr},
    {"2-x", KD_RESULT_FAILURE_ICC, "Chip Read Error", false, nullptr},
    {"4-x", KD_RESULT_FAILURE_ICC, "Return code of IC card command is error", false, nullptr},
    {"10-x", KD_RESULT_FAILURE_ICC, "Transaction is not accepted", false, nullptr},
    {"22-x", KD_RESULT_FAILURE_ICC, "Receive Returned Status Code of 6985 in GPO response", false,
     nullptr},
    {"24-x", KD_RESULT_FAILURE_ICC, "EMV File error", false, nullptr},
    {"35-x", KD_RESULT_FAILURE_ICC, "Need to redo the EMV Application Select", true, nullptr},
    {"3-x", KD_RESULT_CARDAPPBLOCKED, "IC card blocked", false, nullptr},
    {"5-x", KD_RESULT_CARDAPPBLOCKED, "EMV Application is blocked", false, nullptr},
    {"6-x", KD_RESULT_UNSUPPORTEDCARD, "No matching EMV Application in the IC card", false,
     nullptr},
    {"37-x", KD_RESULT_UNSUPPORTEDCARD, "No application is supported", true, nullptr},
    {"7-x", KD_RESULT_CANCEL, "User canceled current operation or transaction", false, nullptr},
    {"8-x", KD_RESULT_TIMEOUT, "User\xE2\x80\x99s operation timed out", false, nullptr},
    {"pin pad timeout", KD_RESULT_TIMEOUT, "PED Timeout", false, nullptr},
    {"9-x", KD_RESULT_CHIPINACCESSIBLE, "IC card data error", false, nullptr},
    {"11-x", KD_RESULT_CARDDECLINE, "Transaction should be declined by devices", false, nullptr},
    {"25-x", KD_RESULT_CARDDECLINE, "Must terminate the transaction right now", true, nullptr},
    {"27-x", KD_RESULT_CARDDECLINE, "Transaction should be declined", true, nullptr},
    {"105-x", KD_RESULT_CARDDECLINE, "Contactless offline declined", true, nullptr},
    {"12-x", KD_RESULT_EXPIRED, "CAPK Key Expired", false, nullptr},
    {"36-x", KD_RESULT_EXPIRED, "Contactless IC card has expired", true, nullptr},
    {"13-x", KD_RESULT_DEVICE_ERROR,
     "There\xE2\x80\x99s No PIN Pad or PIN Pad can\xE2\x80\x99t be used", false, nullptr},
    {"14-x", KD_RESULT_DEVICE_ERROR, "No PIN Pad or PIN Pad can\xE2\x80\x99t be used", false,
     nullptr},
    {"15-x", KD_RESULT_DEVICE_ERROR, "Sum of Key Verify is incorrect", false, nullptr},
    {"16-x", KD_RESULT_DEVICE_ERROR, "Unable to find Appointed Data Element", false, nullptr},
    {"17-x", KD_RESULT_DEVICE_ERROR, "There is no data in the appointed Data Element", false,
     nullptr},
    {"18-x", KD_RESULT_DEVICE_ERROR, "Memory is overflow", false, nullptr},
    {"19-x", KD_RESULT_DEVICE_ERROR, "No transaction log present", false, nullptr},
    {"20-x", KD_RESULT_DEVICE_ERROR, "Appointed log does not exist", false, nullptr},
    {"21-x", KD_RESULT_DEVICE_ERROR, "Appointed Label does not exist in current log record", false,
     nullptr},
    {"30-x", KD_RESULT_DEVICE_ERROR, "EMV Parameter error", false, nullptr},
    {"PIN Pad Failure", KD_RESULT_DEVICE_ERROR, "PED Failure", false, nullptr},
    {"23-x", KD_RESULT_FAILURE_CLESS, "Prompt for card entry method other than contactless", true,
     "4"},
    {"26-x", KD_RESULT_FAILURE_CLESS, "Contactless failed", true, nullptr},
    {"28-x", KD_RESULT_FAILURE_CLESS, "Try another card", true, nullptr},
    {"31-x", KD_RESULT_FAILURE_CLESS, "International transaction", true, nullptr},
    {"32-x", KD_RESULT_FAILURE_CLESS, "Wave2 DDA response TLV format error", true, nullptr},
    {"33-x", KD_RESULT_FAILURE_CLESS, "US card", true, nullptr},
    {"34-x", KD_RESULT_FAILURE_CLESS, "Need to use IC card for the transaction", true, "5"},
    {"38-x", KD_RESULT_FAILURE_CLESS, "Contactless PBOC", true, nullptr},
    {"41-x", KD_RESULT_FAILURE_CLESS, "The last read record command error", true, nullptr},
    {"42-x", KD_RESULT_FAILURE_CLESS, "Wrong order API calls", true, nullptr},
    {"CLSS ERROR", KD_RESULT_FAILURE_CLESS, "General contactless error", true, nullptr},
    {"39-x", KD_RESULT_CLESS_OVERLIMIT, "CVM result in decline for AE", true, nullptr},
    {"108-x", KD_RESULT_FAILURE_CLESS_2PCARD, "Too many cards present", true, nullptr},
    {"Something else", KD_RESULT_DEVICE_ERROR, "Something else", false, nullptr},
};

std::string value_of(const Outcome& o, const std::string& key) {
  for (const auto& [k, v] : o.extras) {
    if (k == key) return v;
  }
  // An absent key and an empty value look the same here, which lets the tests below expect "" for
  // pairs that must not be there.
  return "";
}

TEST(PaxEmvError, EachPrefixGivesItsResultWithIccYes) {
  for (const EmvCase& c : kEmv) {
    SCOPED_TRACE(c.message);
    // The code is the same for all rows; only the message selects the result.
    const Outcome o = code_outcome("Payment start", 100003, c.message);
    EXPECT_EQ(o.result, c.result);
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(value_of(o, "icc"), "yes");
    // The icc pair is set in every row, while rfid is added just for the contactless errors. A row
    // that sets it wrongly would send the caller to the other interface.
    EXPECT_EQ(value_of(o, "rfid"), c.rfid ? "yes" : "");
    EXPECT_EQ(value_of(o, "interface_disabled"), c.disabled != nullptr ? c.disabled : "");
    EXPECT_FALSE(o.see_phone);
  }
}

// The mark is reached by the number 40 or by the phrase in either letter case, with or without
// text after it. All three give the same fixed error text, and the mark is what sets them apart
// from other contactless failures.
TEST(PaxEmvError, SeePhoneSetsItsMark) {
  for (const char* message :
       {"40-PHONE", "Please See Phone for instructions", "please see phone"}) {
    SCOPED_TRACE(message);
    const Outcome o = code_outcome("Payment start", 100003, message);
    EXPECT_EQ(o.result, KD_RESULT_FAILURE_CLESS);
    EXPECT_EQ(o.error, "Command response with 6986");
    EXPECT_EQ(value_of(o, "rfid"), "yes");
    EXPECT_EQ(value_of(o, "icc"), "yes");
    EXPECT_TRUE(o.see_phone);
  }
}

// The dash is part of what is matched. If only the leading digit were compared, "10-a" and "11-a"
// would be taken for "1-" and reported as a failed reset.
TEST(PaxEmvError, OneDashDoesNotTakeTenOrEleven) {
  EXPECT_EQ(code_outcome("x", 100003, "1-a").error, "IC card reset failed");
  EXPECT_EQ(code_outcome("x", 100003, "10-a").error, "Transaction is not accepted");
  EXPECT_EQ(code_outcome("x", 100003, "11-a").error, "Transaction should be declined by devices");
}

// ---- The device information reply ----

std::string a01(const std::string& serial, const std::string& extras,
                const std::string& code = "000000") {
  // The order matters, as the reader goes by position: serial number, model, OS version, a field
  // these tests do not look at, number of display lines, line width, and last the extras.
  return code + FS + "OK" + FS + serial + FS + "A80" + FS + "7.1" + FS + "skip" + FS + "3" + FS +
         "20" + FS + extras;
}

std::string info_of(const DeviceInfoRead& r, const std::string& key) {
  for (const auto& [k, v] : r.info) {
    if (k == key) return v;
  }
  // A marker instead of an empty string, so that a test can tell an absent key from an empty
  // value.
  return "<none>";
}

// Extras are split at US and then at the equals sign. APPNAME and APPVERSION come out under the
// device's own keys and not under their raw names; other pairs keep their names, and a piece
// without an equals sign is dropped. line_len is "30" although the reply says 20, so it must not
// be confused with line_width.
TEST(PaxDeviceInfo, ReadsTheFieldsAndTheExtras) {
  const DeviceInfoRead r =
      read_device_info(a01("1234", "APPNAME=BroadPOS P2PE" + US + "APPVERSION=V1.02" + US +
                                       "TIDNUMBER=01" + US + "noequals"),
                       "");
  ASSERT_EQ(r.result, KD_RESULT_SUCCESS) << r.error;
  EXPECT_EQ(info_of(r, "serialnum"), "1234");
  EXPECT_EQ(info_of(r, "device_model"), "A80");
  EXPECT_EQ(info_of(r, "osver"), "7.1");
  EXPECT_EQ(info_of(r, "device_app"), "BroadPOS P2PE");
  EXPECT_EQ(info_of(r, "device_appver"), "V1.02");
  EXPECT_EQ(info_of(r, "device_kernver"), "v652_04");
  EXPECT_EQ(info_of(r, "device_manuf"), "PAX");
  EXPECT_EQ(info_of(r, "line_len"), "30");
  EXPECT_EQ(info_of(r, "TIDNUMBER"), "01");
  EXPECT_EQ(info_of(r, "APPNAME"), "<none>");
  EXPECT_EQ(info_of(r, "noequals"), "<none>");
  EXPECT_EQ(r.display_lines, 3u);
  EXPECT_EQ(r.line_width, 20u);
}

// known is the serial number from an earlier open, empty when there was none.
struct InfoCase {
  const char* name;
  std::string body;
  std::string known;
  KD_result_t result;
  const char* error;
  const char* kernver;  // on success
};

// The application name may differ in case and use a hyphen, and no name at all is accepted, but
// any other name is refused. The kernel follows the major version: V1 or v1, or no version, gives
// v652_04, and 2.00 gives "0". The truncated bodies show that the first absent field is the one
// named. An empty body leaves nothing after the prefix, as there is no message to quote.
const InfoCase kInfo[] = {
    {"NoExtrasIsTheDefaultAppAndOldKernel", a01("1234", ""), "", KD_RESULT_SUCCESS, "", "v652_04"},
    {"VersionTwoIsKernelZero", a01("1234", "APPVERSION=2.00"), "", KD_RESULT_SUCCESS, "", "0"},
    {"LowerCaseV1IsTheOldKernel", a01("1234", "APPVERSION=v1.9"), "", KD_RESULT_SUCCESS, "",
     "v652_04"},
    {"SameSerialOpensAgain", a01("1234", ""), "1234", KD_RESULT_SUCCESS, "", "v652_04"},
    {"AnotherSerialIsASwap", a01("9999", ""), "1234", KD_RESULT_DEVICE_SWAPPED, "Device swapped!",
     ""},
    {"OtherApplication", a01("1234", "APPNAME=Other"), "", KD_RESULT_DEVICE_ERROR,
     "Failed to open device: Unsupported application 'Other'", ""},
    {"HyphenatedApplication", a01("1234", "APPNAME=broadpos-p2pe 2"), "", KD_RESULT_SUCCESS, "",
     "v652_04"},
    {"ErrorCode", a01("1234", "", "100001"), "", KD_RESULT_DEVICE_ERROR,
     "Failed to open device: OK", ""},
    {"NoSerial", a01("", ""), "", KD_RESULT_DEVICE_ERROR,
     "Failed to open device: Missing serial number", ""},
    {"NoModel", "000000" + FS + "OK" + FS + "1234" + FS, "", KD_RESULT_DEVICE_ERROR,
     "Failed to open device: Missing device model", ""},
    {"NoOs", "000000" + FS + "OK" + FS + "1234" + FS + "A80" + FS, "", KD_RESULT_DEVICE_ERROR,
     "Failed to open device: Missing OS version", ""},
    {"Empty", "", "", KD_RESULT_DEVICE_ERROR, "Failed to open device: ", ""},
};

TEST(PaxDeviceInfo, RepliesTable) {
  for (const InfoCase& c : kInfo) {
    SCOPED_TRACE(c.name);
    const DeviceInfoRead r = read_device_info(c.body, c.known);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.error, c.error);
    // Checked only for successful rows, since the others carry an empty placeholder in that
    // column.
    if (c.result == KD_RESULT_SUCCESS) EXPECT_EQ(info_of(r, "device_kernver"), c.kernver);
  }
}

// The new serial number goes only into the pairs for the callback. If it were also in info, it
// could replace the known one, and the next open would no longer see a swap.
TEST(PaxDeviceInfo, SwapReportsBothSerialsAndKeepsTheOldOne) {
  const DeviceInfoRead r = read_device_info(a01("9999", ""), "1234");
  ASSERT_EQ(r.result, KD_RESULT_DEVICE_SWAPPED);
  EXPECT_EQ(r.result_pairs, (Pairs{{"serialnum_previous", "1234"}, {"serialnum", "9999"}}));
  EXPECT_EQ(info_of(r, "serialnum"), "<none>");
}

// ---- Display texts ----

struct WrapCase {
  const char* text;
  uint64_t lines;
  uint64_t width;
  std::vector<std::string> out;
};

// A line holds one character less than the width: at width 11 "jumps over" fits with its 10, and
// the unbroken alphabet is cut after 10. Words move whole to the next line where they can. CR LF
// counts as one break, and lines beyond the limit are dropped. With no lines, or with width 1,
// which leaves no room for text, the result is empty.
const WrapCase kWraps[] = {
    {"HELLO", 3, 20, {"HELLO"}},
    {"ONE\nTWO\nTHREE\nFOUR", 3, 20, {"ONE", "TWO", "THREE"}},
    {"the quick brown fox jumps over", 3, 11, {"the quick", "brown fox", "jumps over"}},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", 3, 11, {"ABCDEFGHIJ", "KLMNOPQRST", "UVWXYZ"}},
    {"line one\r\nline two", 3, 20, {"line one", "line two"}},
    {"HELLO", 0, 0, {}},
    {"HELLO", 3, 1, {}},
};

TEST(PaxDisplay, WrapsAtLineFeedsAndWordsWithinTheDisplay) {
  for (const WrapCase& c : kWraps) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(wrap_lines(c.text, c.lines, c.width), c.out);
  }
}

// The first line is placed in the second field, and lines two and three surround it behind the
// centre mark. A lone line keeps both marks with just a space after them. No lines at all still
// gives a frame, with a single space as its text.
TEST(PaxDisplay, SecondAndThirdLinesGoBehindTheCentreMark) {
  EXPECT_EQ(display_data({"HELLO"}),
            "\\C " + FS + "HELLO" + FS + "\\C " + FS + "N" + FS + FS + FS + FS + FS + FS);
  EXPECT_EQ(display_data({"ONE", "TWO", "THREE"}),
            "\\CTWO" + FS + "ONE" + FS + "\\CTHREE" + FS + "N" + std::string(6, '\x1C'));
  EXPECT_EQ(display_data({}), "\\C " + FS + " " + FS + "\\C " + FS + "N" + std::string(6, '\x1C'));
}

TEST(PaxDisplay, PoleTextThenThreeSeparatorsAndN) {
  // Unlike a display line, the pole's text comes first and has no centre mark; two empty fields
  // follow it before the N.
  EXPECT_EQ(pole_data("HELLO"), "HELLO" + FS + FS + FS + "N" + std::string(6, '\x1C'));
}

// ---- The message log ----

TEST(PaxMessageLog, HidesCardDataAndSecretsByCommand) {
  // The flag is true for a message that was sent. There hiding starts after the version, and in a
  // received one after code and message, which stay readable. A hidden field shows its length
  // only, so 16 digits become <16 bytes>.
  EXPECT_EQ(message_log_text(true, "A28" + FS + "1.44" + FS + "4111111111111111" + FS + "1"),
            "A28<FS>1.44<FS><16 bytes><FS><1 bytes>");
  EXPECT_EQ(
      message_log_text(false, "A29" + FS + "000000" + FS + "OK" + FS + "PINBLOCK" + FS + "KSN"),
      "A29<FS>000000<FS>OK<FS><8 bytes><FS><3 bytes>");
  EXPECT_EQ(message_log_text(false, "A37" + FS + "000000" + FS + "OK" + FS + "1234"),
            "A37<FS>000000<FS>OK<FS><4 bytes>");
  // Hiding goes by field here: the second, third and fifth data fields are replaced by lengths,
  // and the first and fourth stay.
  EXPECT_EQ(message_log_text(false, "A51" + FS + "000000" + FS + "OK" + FS + "a" + FS + "track" +
                                        FS + "acct" + FS + "d" + FS + "expd"),
            "A51<FS>000000<FS>OK<FS>a<FS><5 bytes><FS><4 bytes><FS>d<FS><4 bytes>");
  // A "<" in the text is written as <3C>, so that it cannot be mistaken for the log's own
  // notation.
  EXPECT_EQ(message_log_text(true, "A10" + FS + "1.44" + FS + "HELLO<"),
            "A10<FS>1.44<FS>HELLO<3C>");
}

// ---- The profile ----

TEST(PaxProfile, PrintCapabilityOnlyOnA80) {
  // The model is matched without regard to case and may have a suffix. Other models, and an empty
  // one, get the same value without the bit 0x100000.
  EXPECT_EQ(caps_for_model("A80"), 0xF5F787u);
  EXPECT_EQ(caps_for_model("a80 plus"), 0xF5F787u);
  EXPECT_EQ(caps_for_model("Q30"), 0xE5F787u);
  EXPECT_EQ(caps_for_model(""), 0xE5F787u);
}

TEST(PaxProfile, LoasAreTwelveRowsUnderTheHeader) {
  const std::string csv = loas_csv();
  EXPECT_EQ(csv.substr(0, csv.find('\n')), "id,termtype,termcaps,addltermcaps,pinbypass");
  // Twelve rows and the header make 13 line ends, so the last row must end with one too.
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 13);
  EXPECT_NE(csv.find("\n1C,22,E0F8C8,F000F0A001,yes\n"), std::string::npos);
  EXPECT_NE(csv.find("\n12C,25,6008C8,6000F05001,no\n"), std::string::npos);
  // Written with a capital V here, while the device information gives "v652_04", so the comparison
  // must ignore case. The "0" that version 2 applications report has no such table.
  EXPECT_TRUE(kernel_has_loas("V652_04"));
  EXPECT_FALSE(kernel_has_loas("0"));
}

}  // namespace
