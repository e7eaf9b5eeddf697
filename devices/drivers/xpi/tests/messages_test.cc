// The XPI payloads as case tables: frames, the display layout, the status tables, the device
// information, encryption type, load id, swipe and encrypted card data answers, the binary
// fields and the message log.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "drivers/xpi/messages.h"
#include "drivers/xpi/profile.h"
#include "kbase/codec.hpp"

namespace {

using namespace kd::xpi;

const std::string kFsText(1, '\x1c');
// Puts an FS between parts but none after the last, so n parts give n - 1 separators. An empty
// part keeps its place, and a trailing empty part is the way to get a closing FS.
std::string fs_join(std::initializer_list<std::string> parts) {
  std::string out;
  // A flag is needed because testing out for emptiness would lose the separator after an empty
  // first part.
  bool first = true;
  for (const std::string& p : parts) {
    if (!first) out += kFsText;
    out += p;
    first = false;
  }
  return out;
}

TEST(XpiFrame, TheOpenCancelGoesOutAsItsWireBytes) {
  const std::string body = "S00200";
  const std::vector<uint8_t> f = frame(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  // The last byte is the XOR of what follows STX, with ETX included. The four 0x30 cancel out,
  // leaving 0x53 ^ 0x32 ^ 0x03 = 0x62.
  EXPECT_EQ(f, (std::vector<uint8_t>{0x02, 0x53, 0x30, 0x30, 0x32, 0x30, 0x30, 0x03, 0x62}));
}

TEST(XpiFrame, LengthFieldIsBigEndianAfterTheCommand) {
  // 300 is 0x012C, so the high byte 01 goes out before 2C.
  EXPECT_EQ(request_body("C30", std::string(300, 'A'), true).substr(0, 5), std::string("C30\x01\x2c", 5));
  EXPECT_EQ(request_body("S20", "000", false), "S20000");
  // 65536 is one more than two length bytes can hold. The body comes back empty instead of
  // carrying a length that wrapped to 0.
  EXPECT_EQ(request_body("C30", std::string(65536, 'A'), true), "");
}

// One text laid out in a given number of lines and width, with the fields it should give.
struct LayoutCase {
  const char* name;
  std::string text;
  size_t lines;
  size_t width;
  std::string fields;  // '|' for each FS
};

TEST(XpiDisplayLayout, FieldsWrapAtSpacesAndFillTheLineCount) {
  // The result holds as many FS as there are lines, whatever the text. At width 16 the example
  // reaches "INSERT CARD OR T", so it breaks at the last space and TAP moves to the second line
  // whole. A word with no space to break at is cut at the width: 40 characters give 16, 16 and 8.
  // With four lines and two used, two empty fields follow.
  const LayoutCase cases[] = {
      {"one line gets a space as its second field", "HELLO", 4, 16, "HELLO| |||"},
      {"two lines of the example", "INSERT CARD OR TAP HERE", 4, 16, "INSERT CARD OR|TAP HERE|||"},
      {"a 40-character word is cut", std::string(40, 'W'), 4, 16,
       std::string(16, 'W') + "|" + std::string(16, 'W') + "|" + std::string(8, 'W') + "||"},
      {"a leading space does not count as the break", " ABCDEFGHIJ KLMNOP", 2, 16,
       " ABCDEFGHIJ|KLMNOP|"},
      {"an empty text gives empty fields", "", 3, 16, "|||"},
      {"text past the last line is dropped", "AAAA BBBB CCCC", 2, 4, "AAAA|BBBB|"},
      {"the title of two lines of nine", "SELECT ONE ITEM", 2, 9, "SELECT|ONE ITEM|"},
      {"no lines give nothing", "HELLO", 0, 16, ""},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    append_display_message(&out, c.text, c.lines, c.width, false);
    // FS is unprintable, so it is swapped for a bar to make the expected fields and failure
    // messages readable.
    for (char& ch : out) ch = ch == '\x1c' ? '|' : ch;
    EXPECT_EQ(out, c.fields);
  }
  append_display_message(nullptr, "X", 4, 16, false);  // no buffer: nothing
}

TEST(XpiDisplayLayout, DisplayDataEndsWithItsFixedDigits) {
  // The fifth, empty part gives the FS that closes the fourth line, and the digits follow it
  // directly.
  EXPECT_EQ(display_data("INSERT CARD OR TAP HERE"),
            fs_join({"INSERT CARD OR", "TAP HERE", "", "", ""}) + "99999");
}

TEST(XpiText, FramingBytesAreRemovedFromClientText) {
  // The literals are split because B to F are hex digits and would be read into the escape before
  // them. The 13 bytes are seven letters and six framing bytes.
  EXPECT_EQ(clean_text(std::string("A\x02" "B\x03" "C\x04" "D\x06" "E\x15" "F\x1c" "G", 13)), "ABCDEFG");
}

// One row of a status table: which table, the number answered, and the result and text the caller
// gets.
struct StatusCase {
  StatusTable table;
  int64_t status;
  KD_result_t result;
  const char* error;
};

TEST(XpiStatusTables, EveryRowGivesItsResultAndText) {
  using T = StatusTable;
  // The same number means different things in different tables, which is why the table is part of
  // the lookup: 4 is "Error opening file" for kFile, "Checksum error" for kUpload, "Previous step
  // missing" for kEmv and unknown for kMsrKeyed. A missing status is kept apart from an unknown
  // one, and kEmv has its own text for it. In kEmv both 0 and 21 are successes.
  const StatusCase cases[] = {
      {T::kFile, 0, KD_RESULT_SUCCESS, ""},
      {T::kFile, 2, KD_RESULT_DEVICE_ERROR, "Invalid data format"},
      {T::kFile, 4, KD_RESULT_DEVICE_ERROR, "Error opening file"},
      {T::kFile, 5, KD_RESULT_DEVICE_ERROR, "Error reading file"},
      {T::kFile, 6, KD_RESULT_DEVICE_ERROR, "Error writing to file"},
      {T::kFile, 7, KD_RESULT_DEVICE_ERROR, "Error closing file"},
      {T::kFile, 8, KD_RESULT_DEVICE_ERROR, "Error in table record"},
      {T::kFile, 9, KD_RESULT_DEVICE_ERROR, "Table filename duplication"},
      {T::kFile, kMissing, KD_RESULT_DEVICE_ERROR, "Missing response code"},
      {T::kFile, 1, KD_RESULT_DEVICE_ERROR, "Unknown response code (1)"},
      {T::kUpload, 0, KD_RESULT_SUCCESS, ""},
      {T::kUpload, 1, KD_RESULT_DEVICE_ERROR, "File operation failed"},
      {T::kUpload, 2, KD_RESULT_DEVICE_ERROR, "Invalid format"},
      {T::kUpload, 3, KD_RESULT_DEVICE_ERROR, "File not found"},
      {T::kUpload, 4, KD_RESULT_DEVICE_ERROR, "Checksum error"},
      {T::kUpload, kMissing, KD_RESULT_DEVICE_ERROR, "Missing response code"},
      {T::kUpload, 77, KD_RESULT_DEVICE_ERROR, "Unknown response code (77)"},
      {T::kMsrKeyed, 0, KD_RESULT_SUCCESS, ""},
      {T::kMsrKeyed, 1, KD_RESULT_BADREAD, "Bad read"},
      {T::kMsrKeyed, 2, KD_RESULT_TIMEOUT, "Timeout"},
      {T::kMsrKeyed, 3, KD_RESULT_CANCEL, "Canceled"},
      {T::kMsrKeyed, kMissing, KD_RESULT_DEVICE_ERROR, "Missing response code"},
      {T::kMsrKeyed, 4, KD_RESULT_DEVICE_ERROR, "Unknown response code (4)"},
      {T::kEmv, 0, KD_RESULT_SUCCESS, ""},
      {T::kEmv, 21, KD_RESULT_SUCCESS, ""},
      {T::kEmv, 1, KD_RESULT_DEVICE_ERROR, "Invalid command code"},
      {T::kEmv, 2, KD_RESULT_DEVICE_ERROR, "Invalid format"},
      {T::kEmv, 3, KD_RESULT_DEVICE_ERROR, "Response has more packets"},
      {T::kEmv, 4, KD_RESULT_DEVICE_ERROR, "Previous step missing"},
      {T::kEmv, 5, KD_RESULT_DEVICE_ERROR, "Invalid configuration"},
      {T::kEmv, 6, KD_RESULT_TIMEOUT, "Timeout"},
      {T::kEmv, 7, KD_RESULT_TIMEOUT, "Timeout"},
      {T::kEmv, 8, KD_RESULT_CANCEL, "Canceled"},
      {T::kEmv, 9, KD_RESULT_DEVICE_ERROR, "Communication with device failed"},
      {T::kEmv, 10, KD_RESULT_DEVICE_ERROR, "Chip reader failure"},
      {T::kEmv, 22, KD_RESULT_FAILURE_ICC, "ICC failure"},
      {T::kEmv, 23, KD_RESULT_CARDREMOVED, "Card removed"},
      {T::kEmv, 24, KD_RESULT_CARDAPPBLOCKED, "Card blocked"},
      {T::kEmv, 25, KD_RESULT_UNSUPPORTEDCARD, "Unsupported card"},
      {T::kEmv, 42, KD_RESULT_UNSUPPORTEDCARD, "Unsupported card"},
      {T::kEmv, 26, KD_RESULT_BADREAD, "Bad read"},
      {T::kEmv, 31, KD_RESULT_FAILURE_CLESS, "Contactless failure"},
      {T::kEmv, 55, KD_RESULT_UNSUPPORTEDCARD, "DECLINE Transaction"},
      {T::kEmv, 56, KD_RESULT_UNSUPPORTEDCARD, "VAS Fail"},
      {T::kEmv, 70, KD_RESULT_UNSUPPORTEDCARD, "WIC Card Inserted"},
      {T::kEmv, 71, KD_RESULT_UNSUPPORTEDCARD, "APM Selection"},
      {T::kEmv, 72, KD_RESULT_UNSUPPORTEDCARD, "APM Transaction Processed"},
      {T::kEmv, 81, KD_RESULT_CARDDECLINE, "Too many taps"},
      {T::kEmv, 91, KD_RESULT_CARDDECLINE, "Declined by card"},
      {T::kEmv, kMissing, KD_RESULT_DEVICE_ERROR, "Could not parse card entry response"},
      {T::kEmv, 99, KD_RESULT_DEVICE_ERROR, "Unknown response code (99)"},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.table)) + " status " + std::to_string(c.status));
    const StatusOutcome out = status_outcome(c.table, c.status);
    EXPECT_EQ(out.result, c.result);
    EXPECT_EQ(out.error, c.error);
  }
  // A status takes two digits. One character is too short, a letter in the pair makes it missing,
  // and whatever follows the pair is ignored.
  EXPECT_EQ(read_status("0"), kMissing);
  EXPECT_EQ(read_status("x1"), kMissing);
  EXPECT_EQ(read_status("07rest"), 7);
}

// Builds a device answer after its command: status 00, an FS, then fields that start with a
// two-digit id, 11 for the model, 12 for the version, 14 for the kernel and 15 for the serial
// number. The defaults let a case spell out just the field it is about.
std::string s95(const std::string& model, const std::string& appver, const std::string& kernel = "703",
                const std::string& serial = "123456789") {
  return "00" + kFsText + fs_join({"11" + model, "12" + appver, "14" + kernel, "15" + serial});
}

// One device answer, the serial number known before it, and what should be read from it.
struct InfoCase {
  const char* name;
  std::string answer;
  std::string known_serial;
  KD_result_t result;
  const char* error;
  const char* appver;  // "" when not read
  // The version in hundredths, 1908 for 19.08; it stays 0 when the version is refused or not
  // reached.
  uint32_t app_version;
};

TEST(XpiDeviceInfo, ModelVersionKernelAndSerialAreCheckedInOrder) {
  // The order of the checks shows in what was already read when the error came. A wrong model is
  // refused before the version is read, so appver is empty there. A missing model is reported
  // after the version, so 19.08 is filled in, as it is for an empty kernel or a blank serial
  // number. 20.041 must be compared in full, since cut to two decimals it would pass as 20.04. The
  // 16x field brings the case without a model up to four fields, so that it gets past the "Not
  // enough data" check.
  const InfoCase cases[] = {
      {"the M400 at 19.08", s95("M400 WIFI/BT PINPAD", "019.08"), "", KD_RESULT_SUCCESS, "", "19.08", 1908},
      {"the model in lower case", s95("m400 wifi/bt pinpad", "019.08"), "", KD_RESULT_SUCCESS, "", "19.08", 1908},
      {"19.01 is the first accepted", s95("M400 WIFI/BT PINPAD", "19.01"), "", KD_RESULT_SUCCESS, "", "19.01", 1901},
      {"20.04 is the last accepted", s95("M400 WIFI/BT PINPAD", "020.04"), "", KD_RESULT_SUCCESS, "", "20.04", 2004},
      {"19.00 is refused as sent", s95("M400 WIFI/BT PINPAD", "019.00"), "", KD_RESULT_DEVICE_UNSUPPORTED,
       "Unsupported xpi version: 19.00", "19.00", 0},
      {"20.05 is refused", s95("M400 WIFI/BT PINPAD", "20.05"), "", KD_RESULT_DEVICE_UNSUPPORTED,
       "Unsupported xpi version: 20.05", "20.05", 0},
      {"20.041 lies past the range", s95("M400 WIFI/BT PINPAD", "20.041"), "", KD_RESULT_DEVICE_UNSUPPORTED,
       "Unsupported xpi version: 20.041", "20.041", 0},
      {"a version that is no number", s95("M400 WIFI/BT PINPAD", "X1"), "", KD_RESULT_DEVICE_UNSUPPORTED,
       "Unsupported xpi version: X1", "X1", 0},
      {"M400 alone is refused", s95("M400", "019.08"), "", KD_RESULT_DEVICE_UNSUPPORTED,
       "Unsupported device model: M400", "", 0},
      {"three fields are not enough", "00" + kFsText + fs_join({"11M400 WIFI/BT PINPAD", "1219.08", "14703"}), "",
       KD_RESULT_DEVICE_ERROR, "Info parse failed: Not enough data.", "", 0},
      {"a status other than 0", "05" + kFsText, "", KD_RESULT_DEVICE_ERROR, "Could not pull device info: 5", "", 0},
      {"no status", "", "", KD_RESULT_DEVICE_ERROR, "Could not pull device info: -1", "", 0},
      {"an empty kernel", s95("M400 WIFI/BT PINPAD", "19.08", ""), "", KD_RESULT_DEVICE_ERROR,
       "Could not read EMV Kernel version", "19.08", 1908},
      {"a blank serial number", s95("M400 WIFI/BT PINPAD", "19.08", "703", "   "), "", KD_RESULT_DEVICE_ERROR,
       "Could not read serial number", "19.08", 1908},
      {"no model field", "00" + kFsText + fs_join({"1219.08", "14703", "15123", "16x"}), "",
       KD_RESULT_DEVICE_ERROR, "Could not read model", "19.08", 1908},
      {"the same serial again", s95("M400 WIFI/BT PINPAD", "19.08"), "123456789", KD_RESULT_SUCCESS, "", "19.08", 1908},
      {"another serial: swapped", s95("M400 WIFI/BT PINPAD", "19.08"), "555", KD_RESULT_DEVICE_SWAPPED,
       "Device swapped!", "19.08", 1908},
  };
  for (const InfoCase& c : cases) {
    SCOPED_TRACE(c.name);
    const DeviceInfo info = read_device_info(c.answer, c.known_serial);
    EXPECT_EQ(info.result, c.result);
    EXPECT_EQ(info.error, c.error);
    EXPECT_EQ(info.appver.value_or(""), c.appver);
    EXPECT_EQ(info.app_version, c.app_version);
  }
  // After a swap both numbers are available, the one known before and the one just read.
  const DeviceInfo swapped = read_device_info(s95("M400 WIFI/BT PINPAD", "19.08"), "555");
  EXPECT_EQ(swapped.serial_previous, "555");
  EXPECT_EQ(swapped.serial.value_or(""), "123456789");
  // The kernel version is cut to 9 characters and the serial number to 15. The spaces around the
  // serial number are removed before the cut; otherwise the leading one would take the place of a
  // digit.
  const DeviceInfo cut = read_device_info(
      s95("M400 WIFI/BT PINPAD", "19.08", "1234567890AB", " 12345678901234567890 "), "");
  EXPECT_EQ(cut.kernver.value_or(""), "123456789");
  EXPECT_EQ(cut.serial.value_or(""), "123456789012345");
}

TEST(XpiDeviceInfo, EncryptionTypeAndLoadId) {
  std::string three;
  EXPECT_EQ(read_encryption("noe", &three), Encryption::kNone);
  EXPECT_EQ(read_encryption("TRA", &three), Encryption::kTra);
  EXPECT_EQ(read_encryption("ABC", &three), Encryption::kUnknown);
  // The three letters are handed back as well, so an unknown type can still be shown by name.
  EXPECT_EQ(three, "ABC");
  // The value is hex text: 41 42 43 reads as ABC. The name before the equals sign matches in
  // either case.
  EXPECT_EQ(read_loadid(kFsText + "MLOADID=414243"), "ABC");
  EXPECT_EQ(read_loadid(kFsText + "mloadid=414243"), "ABC");
  EXPECT_EQ(read_loadid(kFsText + "OTHERID=414243"), "");
  // G is no hex digit, so the value gives an empty id rather than a partial one. A field with no
  // equals sign ends the same way.
  EXPECT_EQ(read_loadid(kFsText + "MLOADID=4G"), "");
  EXPECT_EQ(read_loadid(kFsText + "MLOADID"), "");
}

TEST(XpiRequests, SwipeAndDatetimeData) {
  EXPECT_EQ(swipe_data(0), "000");
  // A nonzero number is added as a second field; for 0 the field and its FS are left out.
  EXPECT_EQ(swipe_data(1234), "000" + kFsText + "1234");
  // datetime_data formats local time, so the zone is fixed to get the same text on any machine.
  // The setting stays in force for the rest of the process.
  setenv("TZ", "UTC", 1);
  tzset();
  // 1766131200 seconds is 08:00:00 on 19 December 2025 in UTC, written as year, month, day, hour,
  // minute and second without separators.
  EXPECT_EQ(datetime_data(1766131200), "20251219080000");
  EXPECT_EQ(datetime_data(0), "");
}

TEST(XpiSwipe, TrackTwoComesFirstAndTheFlagMarksATap) {
  // The answer carries track 1 first, but trackdata puts track 2 in front. The fourth field tells
  // a tap, 1, from a swipe, 0.
  const Swipe tap = read_swipe(fs_join({"T1", "T2", "x", "1"}));
  EXPECT_EQ(tap.trackdata, "T2T1");
  EXPECT_TRUE(tap.rfid);
  EXPECT_FALSE(read_swipe(fs_join({"T1", "T2", "x", "0"})).rfid);
  EXPECT_EQ(read_swipe("").trackdata, "");
}

// An E07 answer after its command: status, type, key id, FS, data type, separator, Base64.
std::string e07(const std::vector<uint8_t>& payload, const std::string& head = "0008K1") {
  return head + kFsText + "01=" + k::base64_encode(payload);
}
// Builds the decoded payload: four format bytes, a two-byte length with the high byte first, then
// the items. By default the length is that of the items; passing one states it by hand, as the
// case with length 0 does.
std::vector<uint8_t> items_payload(const std::vector<uint8_t>& items, int length = -1) {
  std::vector<uint8_t> p = {0x02, 0x00, 0x00, 0x00};
  const size_t n = length < 0 ? items.size() : static_cast<size_t>(length);
  p.push_back(static_cast<uint8_t>(n >> 8));
  p.push_back(static_cast<uint8_t>(n & 0xFF));
  p.insert(p.end(), items.begin(), items.end());
  return p;
}
// Encodes one item as three tag bytes, a length and the value. The long form writes 82 and two
// length bytes, so the 12 characters of "A CARDHOLDER" get 82 00 0C. The short form writes a
// single length byte and fits values below 128 bytes.
std::vector<uint8_t> item(uint32_t tag, const std::string& value, bool long_form = false) {
  std::vector<uint8_t> out = {static_cast<uint8_t>(tag >> 16), static_cast<uint8_t>(tag >> 8),
                              static_cast<uint8_t>(tag)};
  if (long_form) {
    out.push_back(0x82);
    out.push_back(static_cast<uint8_t>(value.size() >> 8));
  }
  out.push_back(static_cast<uint8_t>(value.size() & 0xFF));
  out.insert(out.end(), value.begin(), value.end());
  return out;
}
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One refused answer with the result and error text it must give.
struct EncCase {
  const char* name;
  std::string answer;
  KD_result_t result;
  const char* error;
};

TEST(XpiEncryptedData, RefusalsHaveTheirTexts) {
  // The rows follow the order in which an answer is read: status, encryption type, data type,
  // Base64, format, length. The type 07 row also has an empty payload, yet the type is what gets
  // reported. The format is shown as a decimal number: the bytes 01 00 00 00 are 0x01000000 =
  // 16777216. Status 99 has a text of its own, while 5 falls through to the unknown one.
  const EncCase cases[] = {
      {"status 1", "01", KD_RESULT_DEVICE_ERROR, "No Encrypted Track Data"},
      {"status 2", "02", KD_RESULT_DEVICE_ERROR, "Crypto Error"},
      {"status 99", "99", KD_RESULT_DEVICE_ERROR, "Command currently not supported"},
      {"status 5", "05", KD_RESULT_DEVICE_ERROR, "Unknown response code (5)"},
      {"encryption type 07", "0007K1" + kFsText + "01=", KD_RESULT_DEVICE_ERROR,
       "Unknown or unsuppored encrypted used (7)"},
      {"data type 6", "0008K1" + kFsText + "06=", KD_RESULT_DEVICE_ERROR, "Unknown data type returned (6)"},
      {"bad Base64", "0008K1" + kFsText + "01=!!!", KD_RESULT_DEVICE_ERROR, "Could not decode encrypted payload"},
      {"another format", e07({0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}), KD_RESULT_DEVICE_ERROR,
       "Unsupported Encrypted TLV format (16777216)"},
      {"length 0", e07(items_payload({}, 0)), KD_RESULT_DEVICE_ERROR, "No encrypted payload"},
  };
  for (const EncCase& c : cases) {
    SCOPED_TRACE(c.name);
    const EncData enc = read_enc_data(c.answer);
    EXPECT_EQ(enc.result, c.result);
    EXPECT_EQ(enc.error, c.error);
  }
}

TEST(XpiEncryptedData, ItemsGiveTheValueByTheLastKind) {
  // The name uses the long length form and the last tag is unknown, so the reader must handle both
  // kinds of length and step over an item it does not use.
  const EncData enc = read_enc_data(
      e07(items_payload(cat({item(0xDF9052, "ENC2"), item(0xDF9003, "2612"), item(0xDF9004, "123"),
                             item(0xDF9008, "A CARDHOLDER", true), item(0xDF9999, "ignored")}))));
  ASSERT_EQ(enc.result, KD_RESULT_SUCCESS) << enc.error;
  EXPECT_EQ(enc.key_id, "K1");
  EXPECT_EQ(enc.kind, EncKind::kTrack2);
  EXPECT_EQ(enc.encrypted, "ENC2");
  // The item holds the expiry as year and month, 2612, and the result turns it into month and
  // year, 1226.
  EXPECT_EQ(enc.expdate.value_or(""), "1226");
  EXPECT_EQ(enc.cv.value_or(""), "123");
  EXPECT_EQ(enc.cardholdername.value_or(""), "A CARDHOLDER");
  // The masked copy of the payload must not contain the item values, whether encrypted or plain.
  const std::string dump(enc.masked_payload.begin(), enc.masked_payload.end());
  for (const char* secret : {"ENC2", "2612", "123", "CARDHOLDER"}) {
    EXPECT_EQ(dump.find(secret), std::string::npos) << secret;
  }

  std::string key, value, error;
  const char* track = "%B4111111111111111^A^2612?;4111111111111111=2612?";
  // The kind found in the encrypted data decides which plain text is used: for kTrack2 the second
  // track is picked out of both. It is masked to the first six and last four digits, and the
  // encrypted value follows after a bar.
  ASSERT_TRUE(enc_value(enc, track, nullptr, nullptr, &key, &value, &error));
  EXPECT_EQ(key, "e_trackdata");
  EXPECT_EQ(value, ";411111******1111=2612?|ENC2");

  // A first track only when nothing was taken before it; the account apart.
  const EncData t1 = read_enc_data(e07(items_payload(cat({item(0xDF9051, "ENC1"), item(0xDF9051, "AGAIN")}))));
  // The second DF9051 does not replace the value taken from the first.
  EXPECT_EQ(t1.encrypted, "ENC1");
  ASSERT_TRUE(enc_value(t1, track, nullptr, nullptr, &key, &value, &error));
  EXPECT_EQ(value, "%B411111******1111^A^2612?|ENC1");
  const EncData acct = read_enc_data(e07(items_payload(item(0xDF9053, "ENC3"))));
  // An account item uses the account argument, so the missing track data does no harm, and the
  // result goes under e_account.
  ASSERT_TRUE(enc_value(acct, nullptr, "4111111111111111", nullptr, &key, &value, &error));
  EXPECT_EQ(key, "e_account");
  EXPECT_EQ(value, "411111******1111|ENC3");
}

TEST(XpiEncryptedData, ChipTrackTwoComesFromTheIccData) {
  const EncData enc = read_enc_data(e07(items_payload(item(0xDF9020, "ENC4"))));
  std::string key, value, error;
  // In the chip data, 57 is the tag and 08 the length, followed by eight bytes that read
  // 476173900101001D in hex. The 15 digits before the D are the account, so five are masked
  // between the first six and the last four.
  ASSERT_TRUE(enc_value(enc, nullptr, nullptr, "5708476173900101001D", &key, &value, &error));
  EXPECT_EQ(value, ";476173*****1001D?|ENC4");  // the account in it masked
  // Tag 9F02 announces one byte and the text ends there, so parsing fails. Only the start of the
  // error is compared, as the parser's own text follows it.
  EXPECT_FALSE(enc_value(enc, nullptr, nullptr, "9F0201", &key, &value, &error));
  EXPECT_EQ(error.rfind("Failed to parse icc data for masked track 2: ", 0), 0u) << error;
  // This data parses, 9F02 with its six bytes, but holds no tag 57, which gets a different error.
  EXPECT_FALSE(enc_value(enc, nullptr, nullptr, "9F0206000000001234", &key, &value, &error));
  EXPECT_EQ(error, "Failed to parse icc tag 57 for masked track 2");
}

TEST(XpiEncryptedData, TruncatedItemsStopTheReadAndZeroLengthItemsAreSkipped) {
  std::vector<uint8_t> items = cat({item(0xDF9004, ""), item(0xDF9052, "ENC2")});
  items.insert(items.end(), {0xDF, 0x90, 0x03, 0x10, '2'});  // announces 16 bytes, holds one
  const EncData enc = read_enc_data(e07(items_payload(items)));
  // A cut-off item does not fail the answer: what was read before it is kept, and the expiry it
  // would have given stays unset.
  EXPECT_EQ(enc.result, KD_RESULT_SUCCESS);
  EXPECT_FALSE(enc.cv.has_value());
  EXPECT_EQ(enc.encrypted, "ENC2");
  EXPECT_FALSE(enc.expdate.has_value());
}

TEST(XpiBinaryFields, AmountAndHexText) {
  std::vector<uint8_t> out;
  append_amount(&out, 1234);
  // 1234 is 0x04D2: a byte count of 2, then the bytes with the high one first and no leading
  // zeros.
  EXPECT_EQ(out, (std::vector<uint8_t>{0x02, 0x04, 0xD2}));
  out.clear();
  append_amount(&out, 0);
  // Zero needs no value bytes, so the count of 0 stands alone.
  EXPECT_EQ(out, (std::vector<uint8_t>{0x00}));
  out.clear();
  EXPECT_TRUE(append_hexstr_as_bin(&out, "0A0b", 0, 0));
  EXPECT_EQ(out, (std::vector<uint8_t>{0x0A, 0x0B}));
  EXPECT_TRUE(append_hexstr_as_bin(&out, "", 0xFF, 2));
  // Nothing was cleared since the last call. The two bytes already there stay, and the empty text
  // adds two more, the number given as last argument.
  EXPECT_EQ(out.size(), 4u);
  // Three digits do not make whole bytes, so the text is refused.
  EXPECT_FALSE(append_hexstr_as_bin(&out, "ABC", 0, 0));
}

TEST(XpiMessageLog, CardAnswersShowTheirSizeOnly) {
  const std::string swipe = "S2000" + fs_join({"%B4111111111111111^A^2612?", ";4111111111111111=2612?", "x", "0"});
  // For a card answer the first five characters, command and status, stay readable and the rest is
  // replaced by its byte count.
  EXPECT_EQ(log_text(std::span(reinterpret_cast<const uint8_t*>(swipe.data()), swipe.size()), true),
            "S2000 <" + std::to_string(swipe.size() - 5) + " bytes>");
  const std::string s14 = "S14PAY 4111111111111111" + kFsText;
  // Other messages are logged as text, with FS spelled out and card-length digit runs masked.
  EXPECT_EQ(log_text(std::span(reinterpret_cast<const uint8_t*>(s14.data()), s14.size()), false),
            "S14PAY 411111******1111<FS>");
  // A run of 12 digits is left as it is, while one of 16 keeps its first six and last four.
  EXPECT_EQ(mask_digit_runs("123456789012 4111111111111111"), "123456789012 411111******1111");
}

}  // namespace
