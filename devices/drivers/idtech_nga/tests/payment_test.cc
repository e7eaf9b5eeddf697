// The EMV payment bodies byte for byte (wall clock fixed, TZ=UTC) and the reply processors of
// both readers on replies written out here.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "drivers/idtech_nga/payment.h"
#include "drivers/idtech_nga/tests/nga_fixture.h"
#include "kbase/wall_clock.hpp"
#include "kdevices/kd_dev.h"
#include "kdevices/kd_emv.h"

namespace {

using namespace kd::idtech;
using nga_test::Reply;

// Keys into the device's state store. The tests park inputs under them and hand the same keys to
// the functions under test, which then read from or write to those slots. They have to differ, or
// one parked value would overwrite another.
constexpr uint64_t kAmount = 1;
constexpr uint64_t kInterfaces = 2;
constexpr uint64_t kTrantype = 3;
constexpr uint64_t kIcc = 4;
constexpr uint64_t kEmv = 5;
constexpr uint64_t kScheme = 6;
constexpr uint64_t kFlag = 7;
constexpr uint64_t kHostIcc = 8;
constexpr uint64_t kNoHost = 9;
// Both interface bits set. A mask without the contact bit makes the start body refuse, and one
// without the swipe bit makes a swipe in the start reply fail, so rows about other rules use this
// mask.
constexpr KD_interface_t kAll = KD_INTERFACE_MSR | KD_INTERFACE_CONTACT;

// Holds the time still so that the date and time objects in a start body can be compared byte for
// byte: 9A becomes 240305 and 9F21 becomes 140709.
class FixedClock : public k::WallClock {
 public:
  int64_t now() const override { return 1709647629; }  // 2024-03-05 14:07:09 UTC
};
// Its address is handed to k::set_wall_clock, so it has static lifetime and outlasts each test
// that installs it.
FixedClock g_clock;

// A BER TLV written out: tag, length (long form past 127 bytes), value.
std::string tlv(const std::string& tag, const std::string& value) {
  // The value is hex text, two characters to a byte, so "A0B1" counts as 2.
  const size_t n = value.size() / 2;
  // Holds the prefix 82, four digits and the terminator, which covers values up to 65535 bytes.
  char len[8];
  // Below 128 the length is a single byte. Above that, a prefix byte says how many length bytes
  // follow: 200 gives 81C8 and 300 gives 82012C.
  if (n < 0x80) {
    std::snprintf(len, sizeof len, "%02zX", n);
  } else if (n < 0x100) {
    std::snprintf(len, sizeof len, "81%02zX", n);
  } else {
    std::snprintf(len, sizeof len, "82%04zX", n);
  }
  return tag + len + value;
}

// The space-separated pieces of a text.
std::vector<std::string> pieces(const std::string& text) {
  // An empty text yields an empty list, so a caller looping over the pieces then checks nothing.
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    // After the last space find() returns npos, and npos + 1 would wrap to 0 and start the loop
    // over. Clamped to the size, "ab c" goes from pos 0 to 3 to 5, which is past the end.
    const size_t end = std::min(text.find(' ', pos), text.size());
    out.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// Turns simulator bytes into text, so they can be joined to the replies written as hex literals.
std::string hex_of(const std::vector<uint8_t>& b) { return k::hex_encode(b, true); }

// Has the simulator build the swipe block from two known tracks. A reply that carries it must
// bring back exactly these two texts, joined, as "trackdata".
std::string clear_swipe_body() {
  ngasim::MsrSpec s;
  s.track1 = "%B4111111111111111^TEST/CARD^2512101?";
  s.track2 = ";4111111111111111=2512101?";
  return hex_of(ngasim::msr_body(s));
}

// A test opens a reader with begin(), parks the inputs in the state store, calls a payment
// function directly and checks its return value, the result entries and what is left parked. Table
// tests run TearDown() and SetUp() by hand after each row, so a row starts with a new device; the
// last SetUp() is matched by the TearDown() that gtest calls itself.
class NgaPayment : public nga_test::NgaDevice {
 protected:
  void SetUp() override {
    NgaDevice::SetUp();
    // The expected date and time are written in UTC. tzset() makes the C library take up the new
    // TZ, so the host's own zone does not shift them.
    setenv("TZ", "UTC", 1);
    tzset();
    k::set_wall_clock(&g_clock);
  }
  void TearDown() override {
    // Drops the fixed clock before the base class destroys the device.
    k::set_wall_clock(nullptr);
    NgaDevice::TearDown();
  }
  // Opening the reader may leave entries in the result. Clearing it afterwards means that a check
  // sees only what the function under test wrote.
  void begin(KD_dev_type_t type = KD_DEV_TYPE_IDTECH_AUGUSTA) {
    start(type);
    clear_result();
  }
  // Enum and integer arguments pick this overload and string literals the next one. A literal 0
  // would be ambiguous, since it converts to an integer and to a null pointer equally well.
  void park(uint64_t key, uint64_t v) { K_store_set_uint(dev()->state, key, v); }
  void park(uint64_t key, const char* v) { K_store_set_str(dev()->state, key, v); }
  // Tests that the key is there, not what it holds, so a flag stored as false would still count as
  // parked.
  bool parked(uint64_t key) { return K_store_exists(dev()->state, key); }
  // A missing key leaves v null and comes back as "", so this cannot tell a missing string from an
  // empty one.
  std::string parked_str(uint64_t key) {
    const char* v = nullptr;
    K_store_get_str(dev()->state, key, &v);
    return v != nullptr ? v : "";
  }
  // `lead` is the first byte of the body. A false return becomes "refused", which is not hex and
  // so cannot be mistaken for a body. The text is copied out before the buffer is destroyed.
  std::string start_body(uint8_t lead) {
    K_buf_t* b = K_buf_create(128);
    const bool ok = KD_idtech_write_start_payment(dev(), b, lead, kInterfaces, kAmount, kTrantype);
    std::string out = ok ? K_buf_cstr(b) : "refused";
    K_buf_destroy(b);
    return out;
  }
  // The parser and its bytes live only for this call, so tests check what the function left in the
  // device. The function is given kScheme, kFlag and kIcc as the slots to fill.
  int start_reply(const std::string& hex, KD_interface_t interfaces = kAll) {
    Reply r(hex);
    return KD_idtech_process_start_payment_result(dev(), r.get(), kScheme, kFlag, kIcc, interfaces);
  }
};

// Tag DFEE1A with the length 2F, which is 47 bytes, then the list itself. The length is written by
// hand, so a change in the size of kStartTagList needs a new length here too.
const std::string kStartList = std::string("DFEE1A2F") + kStartTagList;

TEST_F(NgaPayment, AugustaPurchaseInFrench) {
  begin();
  park(kAmount, 100);
  park(kInterfaces, KD_INTERFACE_CONTACT);
  park(kTrantype, KD_TRANTYPE_PURCHASE);
  KD_dev_set_current_language(dev(), KD_LANG_FR);
  // The amount goes out as twelve decimal digits, so 100 reads 000000000100 and not hex 64. DF10
  // holds the language codes as ASCII with the current one first: 6672 656E 6573 is "fr", "en",
  // "es".
  EXPECT_EQ(start_body(0x00),
            "00FFFFFFFF9F02060000000001009F03060000000000009A032403059F2103140709"
            "DF10066672656E6573" + kStartList + "9C0100");
}

// After the FFFFFFFF this reader's body has two extra bytes that count the TLV data behind them;
// the default reader's body has none.
TEST_F(NgaPayment, SpectrumStartCarriesTheTlvLength) {
  begin(KD_DEV_TYPE_IDTECH_SPECTRUM_PRO);
  park(kAmount, 1234);
  park(kInterfaces, kAll);
  park(kTrantype, KD_TRANTYPE_REFUND);
  // No language is set here, so DF10 starts with "en" (656E). The refund shows up as 20 in 9C.
  const std::string tlvs = "9F0206000000001234" "9F0306000000000000" "9A03240305" "9F2103140709"
                           "DF1006656E66726573" + kStartList + "9C0120";
  char len[8];
  // The count goes low byte first. The objects take 9 + 9 + 5 + 6 + 9 + 51 + 3 = 92 bytes, where
  // 51 is the tag list with its header, giving 5C00. The fixed 00 holds only while the total stays
  // below 256.
  std::snprintf(len, sizeof len, "%02zX00", tlvs.size() / 2);
  EXPECT_EQ(start_body(0x01), std::string("01FFFFFFFF") + len + tlvs);
}

TEST_F(NgaPayment, StartBodyTypesLanguagesAndRefusal) {
  struct Case {
    KD_trantype_t trantype;
    KD_lang_t lang;
    const char* tail;
  };
  // Transaction types fall into three values of 9C: 00, 20 and 30, the last for a balance inquiry
  // alone. The final row repeats a purchase to check the language order for Spanish.
  const Case cases[] = {
      {KD_TRANTYPE_REFUND, KD_LANG_EN, "9C0120"},       {KD_TRANTYPE_BALANCE_INQUIRY, KD_LANG_EN, "9C0130"},
      {KD_TRANTYPE_VERIFICATION, KD_LANG_EN, "9C0100"}, {KD_TRANTYPE_ACTIVATION, KD_LANG_EN, "9C0100"},
      {KD_TRANTYPE_RELOAD, KD_LANG_EN, "9C0120"},       {KD_TRANTYPE_CASHOUT, KD_LANG_EN, "9C0120"},
      {KD_TRANTYPE_ADMINISTRATIVE, KD_LANG_EN, "9C0120"}, {KD_TRANTYPE_NON_FINANCIAL, KD_LANG_EN, "9C0120"},
      {KD_TRANTYPE_OPEN_TAB, KD_LANG_EN, "9C0100"},     {KD_TRANTYPE_PURCHASE, KD_LANG_ES, "9C0100"},
  };
  // One device serves all the rows, because each row parks its type and sets its language over
  // those of the row before.
  begin();
  park(kAmount, 100);
  park(kInterfaces, kAll);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trantype);
    park(kTrantype, c.trantype);
    KD_dev_set_current_language(dev(), c.lang);
    const std::string body = start_body(0);
    // 9C with its length and value is the last three bytes, or six hex digits. A "refused" would
    // leave "efused" here and fail the row.
    EXPECT_EQ(body.substr(body.size() - 6), c.tail);
    // 6573 656E 6672 is "es", "en", "fr": the current language moves to the front and the other
    // two follow.
    if (c.lang == KD_LANG_ES) EXPECT_NE(body.find("DF10066573656E6672"), std::string::npos);
  }
  // Without the contact bit no body is built. This comes last because it leaves an error in the
  // result and in the result code.
  park(kInterfaces, KD_INTERFACE_MSR);
  EXPECT_EQ(start_body(0), "refused");
  EXPECT_EQ(dev()->result_code, KD_RESULT_INVALIDUSE);
  EXPECT_EQ(result("error"), "emv start called when emv support is disabled");
}

// kAmount is not parked at all, and the body then carries 000000000123 in 9F02 instead of zeros.
TEST_F(NgaPayment, ZeroAmountTakesThePlaceholder) {
  begin();
  park(kInterfaces, kAll);
  park(kTrantype, KD_TRANTYPE_PURCHASE);
  EXPECT_NE(start_body(0).find("9F0206000000000123"), std::string::npos);
}

TEST_F(NgaPayment, ContinueBodies) {
  begin();
  park(kAmount, 250);
  K_buf_t* b = K_buf_create(64);
  KD_idtech_write_continue_payment(dev(), b, kAmount);
  // Continue sends the amount and languages again, then its own tag list, whose length byte 1B
  // stands for 27 bytes.
  EXPECT_STREQ(K_buf_cstr(b), (std::string("00FFFF9F0206000000000250DF1006656E66726573DFEE1A1B") +
                               kContinueTagList).c_str());
  K_buf_destroy(b);
  // Closes the first reader so that one of the other type can be opened within the same test.
  TearDown();
  SetUp();
  begin(KD_DEV_TYPE_IDTECH_SPECTRUM_PRO);
  park(kAmount, 250);
  b = K_buf_create(64);
  KD_idtech_write_continue_payment(dev(), b, kAmount);
  // 3100 is the TLV length, low byte first: 9 for the amount, 9 for the languages and 4 + 27 for
  // the tag list make 49, or hex 31.
  EXPECT_STREQ(K_buf_cstr(b), (std::string("00FFFF3100" "9F0206000000000250DF1006656E66726573DFEE1A1B") +
                               kContinueTagList).c_str());
  K_buf_destroy(b);
}

TEST_F(NgaPayment, CompleteBodyFieldsFromTheHostsAnswerCode) {
  struct Case {
    const char* host;
    bool no_host;
    const char* expected;
  };
  // DFEE1B holds three two-character codes in ASCII and two zero bytes. They default to "00", "01"
  // and "05", and the host's code in 8A takes the place of one: "10" the first, "02" the second,
  // "51" the third. "Z3", "z3" and a one-character code produce no DFEE1B, nor does host data that
  // has no 8A.
  const Case cases[] = {
      {"8A023030", false, "018A023030" "DFEE1B083030303130350000" "DF1006656E66726573"},
      {"8A023035", false, "018A023035" "DFEE1B083030303130350000" "DF1006656E66726573"},
      {"8A023531", false, "018A023531" "DFEE1B083030303135310000" "DF1006656E66726573"},
      {"8A023130", false, "018A023130" "DFEE1B083130303130350000" "DF1006656E66726573"},
      {"8A023032", false, "018A023032" "DFEE1B083030303230350000" "DF1006656E66726573"},
      {"8A025A33", false, "018A025A33" "DF1006656E66726573"},
      {"8A027A33", false, "018A027A33" "DF1006656E66726573"},
      {"8A0130", false, "018A0130" "DF1006656E66726573"},
      {"910A0102030405060708090A", true, "00910A0102030405060708090A" "DF1006656E66726573"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    begin();
    park(kHostIcc, c.host);
    // This flag decides the first byte of the body: 01 when false, 00 when true.
    K_store_set_bool(dev()->state, kNoHost, c.no_host);
    K_buf_t* b = K_buf_create(64);
    KD_idtech_write_complete_payment(dev(), b, kHostIcc, kNoHost);
    EXPECT_STREQ(K_buf_cstr(b), c.expected);
    K_buf_destroy(b);
    TearDown();
    SetUp();
  }
}

TEST_F(NgaPayment, ChipStartKeepsTheCardsDataAndAsksToContinue) {
  begin();
  // On this reader the status is the first two bytes, then one more byte, then the TLV data. 5F2D
  // holds "fr", which sets both the "language" entry and the device's current language.
  EXPECT_EQ(start_reply("0010" "00" "DFEE25020010" "5F2D026672"), kStartChip);
  EXPECT_EQ(result("language"), "FR");
  EXPECT_EQ(KD_dev_get_current_language(dev()), KD_LANG_FR);
  EXPECT_EQ(result("icc"), "5f2d026672");
  // The chip data is kept twice, in the result for the caller and under kIcc for the continue step
  // to build on. DFEE25 is left out of both.
  EXPECT_EQ(parked_str(kIcc), "5f2d026672");
  EXPECT_EQ(result("needcontinue"), "yes");
  TearDown();
  SetUp();
  begin(KD_DEV_TYPE_IDTECH_SPECTRUM_PRO);
  // Here the status arrives inside DFEE25 and the mode byte inside DFEE26. Neither may end up in
  // "icc".
  EXPECT_EQ(start_reply("DFEE25020010" "5F2D026672" "DFEE260100"), kStartChip);
  EXPECT_EQ(result("icc"), "5f2d026672");
}

TEST_F(NgaPayment, ChipStartRules) {
  struct Case {
    const char* name;
    KD_dev_type_t type;
    std::string reply;
    int status;
    KD_result_t code;
    const char* error;
    const char* icc;
    const char* e_trackdata;
    const char* e_id;
  };
  // With application id A0000000041010, a missing 9F53 is added as 52 but one sent by the card
  // stays 46. If nothing is gathered, "icc" becomes "yes". A C1 or A1 after the tag marks
  // encrypted or masked data: such a 57 stays out of "icc", and its masked digits go to
  // "e_trackdata" with C shown as * and D as =. Encrypted data without DFEF4D fails. "TLV cut"
  // announces 8 bytes and has 3.
  const Case cases[] = {
      {"Mastercard without 9F53", KD_DEV_TYPE_IDTECH_AUGUSTA, "001000" "4F07A0000000041010", kStartChip,
       KD_RESULT_SUCCESS, "", "4f07a00000000410109f530152", "", ""},
      {"Mastercard with 9F53", KD_DEV_TYPE_IDTECH_AUGUSTA, "001000" "4F07A0000000041010" "9F530146",
       kStartChip, KD_RESULT_SUCCESS, "", "4f07a00000000410109f530146", "", ""},
      {"Visa", KD_DEV_TYPE_IDTECH_AUGUSTA, "001000" "4F07A0000000031010", kStartChip,
       KD_RESULT_SUCCESS, "", "4f07a0000000031010", "", ""},
      {"nothing gathered", KD_DEV_TYPE_IDTECH_AUGUSTA, "001000" "DFEE25020010", kStartChip,
       KD_RESULT_SUCCESS, "", "yes", "", ""},
      {"encrypted without DFEF4D", KD_DEV_TYPE_IDTECH_AUGUSTA, "001000" "57C1021234", kStartFailed,
       KD_RESULT_FAILURE_ICC, "Encrypted track data (tag DFEF4D) was missing.", "", "", ""},
      {"masked and encrypted track 2", KD_DEV_TYPE_IDTECH_AUGUSTA,
       "001000" "57A10B4761C0000000C0119D2512" "DFEF4DC1080102030405060708" "DFEE120AFFFF9876543210E00001"
       "9F02060000000001 00",
       kStartChip, KD_RESULT_SUCCESS, "", "dfee120affff9876543210e000019f0206000000000100",
       "4761*0000000*0119=2512|0102030405060708", "Veilstrand|ffff9876543210e00001"},
      {"AES on the Augusta", KD_DEV_TYPE_IDTECH_AUGUSTA, "001002" "5F2D026672", kStartFailed,
       KD_RESULT_FUNCNOTSUPPORTED, "emv start icc failed: AES mode not supported", "", "", ""},
      {"AES on the Spectrum Pro", KD_DEV_TYPE_IDTECH_SPECTRUM_PRO, "DFEE25020010" "DFEE260102",
       kStartFailed, KD_RESULT_FUNCNOTSUPPORTED, "emv start icc failed: AES mode not supported", "",
       "", ""},
      {"TLV cut", KD_DEV_TYPE_IDTECH_AUGUSTA, "001000" "5A08411111", kStartFailed,
       KD_RESULT_GENERICFAIL, "emv start icc failed: couldn't read TLV tag", "", "", ""},
      {"no status", KD_DEV_TYPE_IDTECH_AUGUSTA, "00", kStartFailed, KD_RESULT_DEVICE_ERROR,
       "emv start response is missing the response code", "", "", ""},
      {"no DFEE25", KD_DEV_TYPE_IDTECH_SPECTRUM_PRO, "5F2D026672", kStartFailed,
       KD_RESULT_DEVICE_ERROR, "emv start response is missing the response code", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    begin(c.type);
    std::string reply;
    // One reply is written with a space in it, so spaces are taken out and only hex digits reach
    // the parser.
    for (char ch : c.reply) {
      if (ch != ' ') reply += ch;
    }
    EXPECT_EQ(start_reply(reply), c.status);
    EXPECT_EQ(dev()->result_code, c.code);
    EXPECT_EQ(result("error"), c.error);
    EXPECT_EQ(result("icc"), c.icc);
    EXPECT_EQ(result("e_trackdata"), c.e_trackdata);
    EXPECT_EQ(result("e_id"), c.e_id);
    TearDown();
    SetUp();
  }
}

TEST_F(NgaPayment, SwipeInStartReplyOfEachReader) {
  const std::string body = clear_swipe_body();
  // The other reader delivers a swipe as a complete frame inside DFEE23, so the same block is
  // wrapped once more for its row.
  const std::string inner = hex_of(ngasim::frame(nga_test::hex(body)));
  struct Case {
    const char* name;
    KD_dev_type_t type;
    std::string reply;
    KD_interface_t interfaces;
    int status;
    KD_result_t code;
    const char* error;
    bool fallback;
  };
  // For the default reader a swipe is the status, an ACK byte 06, one more byte and then the
  // block. Status 0007 marks a fallback from the chip and 0011 a card without one. The failing
  // rows each break one layer: the interface mask, the ACK, the data type, the block, the inner
  // frame or the TLV around it.
  const Case cases[] = {
      {"Augusta fallback swipe", KD_DEV_TYPE_IDTECH_AUGUSTA, "0007" "06" "00" + body, kAll,
       kStartSwiped, KD_RESULT_SUCCESS, "", true},
      {"Augusta card without chip", KD_DEV_TYPE_IDTECH_AUGUSTA, "0011" "06" "00" + body, kAll,
       kStartSwiped, KD_RESULT_SUCCESS, "", false},
      {"Spectrum Pro: the frame inside DFEE23", KD_DEV_TYPE_IDTECH_SPECTRUM_PRO,
       "DFEE25020011" "9F390190" + tlv("DFEE23", inner), kAll, kStartSwiped, KD_RESULT_SUCCESS, "",
       false},
      {"swipe not asked for", KD_DEV_TYPE_IDTECH_AUGUSTA, "0011" "06" "00" + body,
       KD_INTERFACE_CONTACT, kStartFailed, KD_RESULT_BADREAD,
       "Cancelling swipe because it exceeds the max number of allowed swipes", false},
      {"Augusta: too short", KD_DEV_TYPE_IDTECH_AUGUSTA, "0007" "06", kAll, kStartFailed,
       KD_RESULT_DEVICE_ERROR, "emv start magswipe response incorrectly formatted", false},
      {"Augusta: no ACK", KD_DEV_TYPE_IDTECH_AUGUSTA, "0007" "15" "00" + body, kAll, kStartFailed,
       KD_RESULT_DEVICE_ERROR, "emv start magswipe response missing ACK", false},
      {"unsupported data", KD_DEV_TYPE_IDTECH_AUGUSTA, "0007" "06" "00" "02AABB", kAll,
       kStartFailed, KD_RESULT_UNSUPPORTEDCARD,
       "emv start magswipe failed: card data type unsupported (0x02)", false},
      {"block refused", KD_DEV_TYPE_IDTECH_AUGUSTA, "0007" "06" "00" "80", kAll, kStartFailed,
       KD_RESULT_DEVICE_ERROR, "emv start parse magswipe data failed: track status byte was missing",
       false},
      {"Spectrum Pro: no DFEE23", KD_DEV_TYPE_IDTECH_SPECTRUM_PRO, "DFEE25020011" "DFEE2300", kAll,
       kStartFailed, KD_RESULT_BADREAD, "emv start magstripe failed: swipe data not found", false},
      {"Spectrum Pro: bad inner frame", KD_DEV_TYPE_IDTECH_SPECTRUM_PRO,
       "DFEE25020011" + tlv("DFEE23", "0201004141" "04"), kAll, kStartFailed, KD_RESULT_BADREAD,
       "emv start magstripe failed: swipe data corrupted", false},
      {"Spectrum Pro: TLV cut", KD_DEV_TYPE_IDTECH_SPECTRUM_PRO, "DFEE25020011" "DFEE2305AA", kAll,
       kStartFailed, KD_RESULT_GENERICFAIL, "emv start magswipe failed: couldn't read TLV tag", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    begin(c.type);
    EXPECT_EQ(start_reply(c.reply, c.interfaces), c.status);
    EXPECT_EQ(dev()->result_code, c.code);
    EXPECT_EQ(result("error"), c.error);
    if (c.status == kStartSwiped) {
      EXPECT_EQ(result("trackdata"),
                "%B4111111111111111^TEST/CARD^2512101?;4111111111111111=2512101?");
      EXPECT_EQ(parked_str(kScheme), "NONE");
      EXPECT_TRUE(parked(kFlag));
      EXPECT_EQ(result("icc"), "");  // a swipe leaves "icc" alone
    }
    // Checked on failing rows too: a 0007 reply whose swipe is refused must not report a fallback.
    EXPECT_EQ(result("emv_fallback"), c.fallback ? "chipmalfunction" : "");
    TearDown();
    SetUp();
  }
}

TEST_F(NgaPayment, StartStatusCodes) {
  struct Case {
    const char* name;
    KD_dev_type_t type;
    bool chip_only;
    const char* reply;
    int status;
    KD_result_t code;
    const char* error;
  };
  // The same 3007 is a bad swipe or, on a chip-only reader, a bad insert. Both readers return
  // kStartNoApplication for 5005, but only the default one also sets an error. 5125 gives the same
  // outcome as 5025, so the 0100 bit must be masked off before the code is compared.
  const Case cases[] = {
      {"timeout", KD_DEV_TYPE_IDTECH_AUGUSTA, false, "0008", kStartFailed, KD_RESULT_TIMEOUT,
       "emv start - timeout"},
      {"bad swipe", KD_DEV_TYPE_IDTECH_AUGUSTA, false, "3007", kStartFailed, KD_RESULT_BADREAD,
       "emv start - bad swipe read"},
      {"bad insert on a chip-only reader", KD_DEV_TYPE_IDTECH_AUGUSTA, true, "3007", kStartFailed,
       KD_RESULT_FAILURE_ICC, "emv start - bad insert read"},
      {"no matching AID, Augusta", KD_DEV_TYPE_IDTECH_AUGUSTA, false, "5005", kStartNoApplication,
       KD_RESULT_UNSUPPORTEDCARD, "emv start - unsupported card (no matching AID)"},
      {"no matching AID, Spectrum Pro", KD_DEV_TYPE_IDTECH_SPECTRUM_PRO, false, "DFEE25025005",
       kStartNoApplication, KD_RESULT_SUCCESS, ""},
      {"blocked", KD_DEV_TYPE_IDTECH_AUGUSTA, false, "5023", kStartFailed, KD_RESULT_CARDAPPBLOCKED,
       "emv start - card blocked"},
      {"blocked too", KD_DEV_TYPE_IDTECH_AUGUSTA, false, "5036", kStartFailed,
       KD_RESULT_CARDAPPBLOCKED, "emv start - card blocked"},
      {"removed", KD_DEV_TYPE_IDTECH_AUGUSTA, false, "5025", kStartFailed, KD_RESULT_CARDREMOVED,
       "emv start - card removed prematurely"},
      {"flags outside the code", KD_DEV_TYPE_IDTECH_AUGUSTA, false, "5125", kStartFailed,
       KD_RESULT_CARDREMOVED, "emv start - card removed prematurely"},
      {"other", KD_DEV_TYPE_IDTECH_AUGUSTA, false, "3002", kStartFailed, KD_RESULT_GENERICFAIL,
       "emv start - unexpected error code 0x3002: SMARTCARD FAIL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    begin(c.type);
    // Set after begin(), because the driver data belongs to the device that begin() creates. The
    // new device in the next row starts without it.
    kd::idtech::data(dev())->chip_only = c.chip_only;
    EXPECT_EQ(start_reply(c.reply), c.status);
    EXPECT_EQ(dev()->result_code, c.code);
    EXPECT_EQ(result("error"), c.error);
    TearDown();
    SetUp();
  }
}

TEST_F(NgaPayment, ContinueReplies) {
  struct Case {
    const char* name;
    KD_dev_type_t type;
    const char* reply;
    bool ok;
    KD_result_t code;
    const char* error;
    const char* icc;
    bool online;
    bool emv_left;
  };
  // Only 0004 asks to go online, and it keeps the kEmv flag for the complete step. An offline
  // approval and a bad PIN clear the flag, while the other failures leave it. Failing rows must
  // also leave the earlier "icc" data in place.
  const Case cases[] = {
      {"go online", KD_DEV_TYPE_IDTECH_AUGUSTA, "0004" "00" "9F2701809900" "95050000008000",
       true, KD_RESULT_SUCCESS, "", "4f07a0000000031010 9f270180 95050000008000", true, true},
      {"approved offline", KD_DEV_TYPE_IDTECH_AUGUSTA, "0000" "00" "9F270140", true,
       KD_RESULT_SUCCESS, "", "4f07a0000000031010 9f270140", false, false},
      {"Spectrum Pro online", KD_DEV_TYPE_IDTECH_SPECTRUM_PRO, "DFEE25020004" "9F270180", true,
       KD_RESULT_SUCCESS, "", "4f07a0000000031010 9f270180", true, true},
      {"declined", KD_DEV_TYPE_IDTECH_AUGUSTA, "0001", false, KD_RESULT_CARDDECLINE,
       "emv continue - declined by card", "4f07a0000000031010", false, true},
      {"declined too", KD_DEV_TYPE_IDTECH_AUGUSTA, "0003", false, KD_RESULT_CARDDECLINE,
       "emv continue - declined by card", "4f07a0000000031010", false, true},
      {"timeout", KD_DEV_TYPE_IDTECH_AUGUSTA, "0008", false, KD_RESULT_TIMEOUT,
       "emv continue - timeout", "4f07a0000000031010", false, true},
      {"bad PIN ends the reader's transaction", KD_DEV_TYPE_IDTECH_AUGUSTA, "1001", false,
       KD_RESULT_BADPIN, "emv continue - bad or canceled PIN", "4f07a0000000031010", false, false},
      {"removed", KD_DEV_TYPE_IDTECH_AUGUSTA, "5025", false, KD_RESULT_CARDREMOVED,
       "emv continue - card removed prematurely", "4f07a0000000031010", false, true},
      {"other", KD_DEV_TYPE_IDTECH_AUGUSTA, "0002", false, KD_RESULT_GENERICFAIL,
       "emv continue - unexpected error code 0x02: APPROVED", "4f07a0000000031010", false, true},
      {"missing", KD_DEV_TYPE_IDTECH_AUGUSTA, "", false, KD_RESULT_DEVICE_ERROR,
       "emv continue response is missing the response code", "4f07a0000000031010", false, true},
      {"TLV cut", KD_DEV_TYPE_IDTECH_AUGUSTA, "0004" "00" "9F2705", false, KD_RESULT_GENERICFAIL,
       "emv continue - icc failed: couldn't read TLV tag", "4f07a0000000031010", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    begin(c.type);
    // Recreates what a chip start leaves behind: the same data parked under kIcc and set as "icc",
    // with the flag for a running transaction.
    park(kIcc, "4f07a0000000031010");
    KD_icc_set(dev(), "4f07a0000000031010", false);
    K_store_set_bool(dev()->state, kEmv, true);
    Reply r(c.reply);
    EXPECT_EQ(KD_idtech_process_continue_payment_result(dev(), r.get(), kIcc, kEmv), c.ok);
    EXPECT_EQ(dev()->result_code, c.code);
    EXPECT_EQ(result("error"), c.error);
    // The pieces are looked up one by one, so the order of the objects in "icc" is free.
    for (const std::string& piece : pieces(c.icc)) {
      EXPECT_NE(result("icc").find(piece), std::string::npos) << piece << " in " << result("icc");
    }
    // The first row's reply contains tag 99 with length zero, which must not be carried into
    // "icc".
    if (c.ok) EXPECT_EQ(result("icc").find("9900"), std::string::npos);
    EXPECT_EQ(result("needcomplete"), c.online ? "yes" : "");
    EXPECT_EQ(result("goonline"), c.online ? "yes" : "");
    EXPECT_EQ(parked(kEmv), c.emv_left);
    TearDown();
    SetUp();
  }
}

TEST_F(NgaPayment, CompleteReplies) {
  struct Case {
    const char* name;
    const char* reply;
    bool ok;
    KD_result_t code;
    const char* error;
    bool merged;
  };
  // Codes are judged by step: 0002 is the success here but unexpected in a continue reply, and
  // 0004 is the reverse. A decline with 0003 still merges the card's data before it fails, so the
  // caller gets it along with the error.
  const Case cases[] = {
      {"approved", "0002" "00" "9F270140" "DFEE25020002", true, KD_RESULT_SUCCESS, "", true},
      {"declined after the merge", "0003" "00" "9F270100", false, KD_RESULT_CARDDECLINE,
       "emv complete - transaction declined", true},
      {"timeout", "0008", false, KD_RESULT_TIMEOUT, "emv complete - timeout", false},
      {"removed", "5025", false, KD_RESULT_CARDREMOVED, "emv complete - card removed prematurely",
       false},
      {"other", "0004", false, KD_RESULT_GENERICFAIL,
       "emv complete - unexpected error code 0x04: GO ONLINE", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    begin();
    KD_icc_set(dev(), "4f07a0000000031010", false);
    K_store_set_bool(dev()->state, kEmv, true);
    Reply r(c.reply);
    EXPECT_EQ(KD_idtech_process_complete_payment_result(dev(), r.get(), kEmv), c.ok);
    EXPECT_EQ(dev()->result_code, c.code);
    EXPECT_EQ(result("error"), c.error);
    // Matches the tag and length only, so it holds for the approval's value 40 and the decline's
    // 00 alike.
    EXPECT_EQ(result("icc").find("9f2701") != std::string::npos, c.merged) << result("icc");
    EXPECT_EQ(result("icc").find("dfee25"), std::string::npos);
    // The transaction flag goes exactly when the final data was merged. After a timeout, a removed
    // card or an unexpected code it stays.
    EXPECT_EQ(parked(kEmv), !c.merged);
    TearDown();
    SetUp();
  }
}

TEST_F(NgaPayment, CardDataNeverReachesTheLog) {
  begin();
  const std::string body = clear_swipe_body();
  EXPECT_EQ(start_reply("0011" "06" "00" + body), kStartSwiped);
  // The second reply runs on the same device, so the swipe's entries are cleared first. The log
  // buffer is kept and covers both replies.
  clear_result();
  // A chip reply with the card number in 5A, the name TEST/CARD in 5F20 and track 2 data in 57.
  EXPECT_EQ(start_reply("001000" "5A0841111111111111115F200954455354" "2F43415244" "57114111111111111111D25121010000000000"),
            kStartChip);
  const std::string text = log();
  EXPECT_NE(text.find("emv start tag"), std::string::npos);  // the log was on
  // The number's digits look the same as text and as a hex dump, so one search covers both. The
  // name needs two, as text and as the lowercase hex that "icc" uses.
  EXPECT_EQ(text.find("4111111111111111"), std::string::npos);
  EXPECT_EQ(text.find("TEST/CARD"), std::string::npos);
  EXPECT_EQ(text.find("544553542f43415244"), std::string::npos);
}

}  // namespace
