// The keyboard-wedge parsers: each format's cases, with the exact keys they store.

#include "gui_qt/wedge.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "kbase/hash_dict.h"

namespace {

using Entry = std::map<std::string, std::string>;
using halvani::wedge::parseKeyboardData;

// Runs one text through parseKeyboardData and copies whatever the dictionary then holds into a
// std::map. The map compares by value and sorts its keys, so the order in which the dictionary
// yields its pairs cannot affect a case.
Entry parse(const std::string& text, bool* recognised) {
  K_hash_dict_t* d = K_hash_dict_create(8, 0);
  *recognised = parseKeyboardData(text, d);
  Entry out;
  size_t pos = 0;
  const char *k = nullptr, *v = nullptr;
  while (K_hash_dict_next(d, &pos, &k, &v)) out[k] = v;
  // The map owns std::string copies of keys and values by now, so nothing in it points into the
  // dictionary.
  K_hash_dict_destroy(d);
  return out;
}

std::string hexOf(const std::string& chars) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  // Read as unsigned char because a plain char may be signed: a mask such as 0x83 would turn
  // negative and index outside the digit table.
  for (unsigned char c : chars) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Gives two digits even for small values, 3 becoming "03", since the parser finds header fields by
// fixed position.
std::string hexByte(unsigned b) { return hexOf(std::string(1, static_cast<char>(b))); }

// A hex packet: "02", its length (low, high byte: the characters after the 12 of the frame),
// the format code, the track status, then `rest` as typed.
std::string hexPacket(const std::string& code, const std::string& rest, int extra = 0) {
  // The four zeros hold the place of the length, which is known only once the whole text exists.
  std::string text = "020000" + code + "00" + rest;
  // For kHex00 the text is 10 + 183 = 193 characters, so the length is 181 and the field reads
  // "B500", low byte first. A nonzero `extra` makes the field disagree with the text on purpose.
  const size_t n = text.size() - 12 + static_cast<size_t>(extra);
  text.replace(2, 4, hexByte(n & 0xFF) + hexByte(n >> 8));
  return text;
}

// Twenty characters, the amount the hex parsers take for this field. The constants here are built
// in order of definition, so one that uses another must stand below it.
const std::string kKsn = "FFFF9876543210E00001";
const std::string kPipe =
    "%B4111111111111111^CARD/TEST^2512?|0600|AB12|CD34||||0000000||FFFF9876543210E00001|1A2B||3C4D";
// Its length must stay equal to the hexByte(37) in kHex00, or the parser would cut the following
// block at the wrong place.
const std::string kTrack1 = "%B4111111111111111^CARD/TEST^2512101?";  // 37 characters
// Forty characters, as many as the parser steps over for each hash.
const std::string kHash(40, 'A');

// "00": track 1 (37), one block of 40 bytes, the track 1 hash, the key serial number.
const std::string kHex00 = hexPacket(
    "00", hexByte(37) + hexByte(0) + hexByte(0) + kTrack1 + std::string(80, 'E') + kHash + kKsn);
// "80" with clear tracks 1 and 2 and no encrypted track: "trackdata".
const std::string kHex80Clear =
    hexPacket("80", hexByte(4) + hexByte(3) + hexByte(0) + hexByte(0x03) + hexByte(0x80) + "%B41" +
                        ";41" + kKsn);
// "80" with both tracks encrypted (8-byte blocks), masked texts, both hashes, the device serial.
const std::string kHex80Enc =
    hexPacket("80", hexByte(4) + hexByte(3) + hexByte(0) + hexByte(0x83) + hexByte(0x9B) + "%B41" +
                        ";41" + std::string(16, '1') + std::string(16, '2') + kHash + kHash +
                        std::string(20, 'S') + kKsn);
const std::string kKeyedBlock(32, 'C');  // 13 bytes padded to 16
const std::string kHexKeyed0 =
    hexPacket("85", "000000" + hexByte(0) + hexByte(13) + kKeyedBlock + kHash + kKsn);
// Mask 0x07 announces all three optional fields. Each is a count byte followed by that many
// characters in hex, in the order expiry date, street, zip, and the serial number comes after
// them.
const std::string kHexKeyedAll = hexPacket(
    "85", "000000" + hexByte(0x07) + hexByte(13) + kKeyedBlock + kHash + hexByte(4) +
              hexOf("1225") + hexByte(7) + hexOf("12 Main") + hexByte(5) + hexOf("02134") + kKsn);

// One typed text with the result expected of it; `entry` lists the complete dictionary, so an
// additional key fails the case too.
struct Case {
  const char* name;
  std::string text;
  bool recognised;
  Entry entry;
};

// Shared by the cases whose pipe text differs only in what precedes the encrypted fields: other
// typing, or track 2 first.
const Entry kPipeEntry = {{"e_trackdata", "AB12|CD34"}, {"e_id", "Veilstrand|" + kKsn}};

// Rejected texts expect an empty entry, which checks that a failing parser stores nothing. The
// pipe and Base64 formats are accepted after other typing, the hex format is not: a leading "x"
// shifts the length field to "2B50", which asks for 20535 characters where 194 are there. The
// substr(10) calls drop the ten-character header of kHex00 so that hexPacket can build another
// around the same contents.
const Case kCases[] = {
    {"pipe", kPipe, true, kPipeEntry},
    {"pipe after other typing", "abc" + kPipe, true, kPipeEntry},
    {"pipe track 2 first",
     ";4111111111111111=2512?|0600|AB12|CD34||||0000000||" + kKsn + "|1A2B||3C4D", true,
     kPipeEntry},
    {"pipe without encrypted track 1",
     "%B4111^X^2512?|0600||CD34||||0000000||" + kKsn + "|1A2B||3C4D",
     true,
     {{"e_trackdata", "CD34"}, {"e_id", "Veilstrand|" + kKsn}}},
    {"pipe without encrypted tracks",
     "%B4111^X^2512?|0600||||||0000000||" + kKsn + "|1A2B||3C4D",
     true,
     {{"e_trackdata", ""}, {"e_id", "Veilstrand|" + kKsn}}},
    {"pipe half typed", kPipe.substr(0, 40), false, {}},
    {"pipe lower-case hex",
     "%B4111^X^2512?|0600|ab12|CD34||||0000000||" + kKsn + "|1A2B||3C4D",
     false,
     {}},
    {"hex 00 track 1",
     kHex00,
     true,
     {{"e_trackdata", std::string(80, 'E')}, {"e_id", "Veilstrand|" + kKsn}}},
    {"hex one character more", kHex00 + "0", false, {}},
    {"hex one character less", kHex00.substr(0, kHex00.size() - 1), false, {}},
    {"hex with a line break", kHex00 + "\n", false, {}},
    {"hex after other typing", "x" + kHex00, false, {}},
    {"hex length field off", hexPacket("00", kHex00.substr(10), 1), false, {}},
    {"hex unknown code", hexPacket("81", kHex00.substr(10)), false, {}},
    {"hex 80 clear tracks",
     kHex80Clear,
     true,
     {{"trackdata", "%B41;41"}, {"e_id", "Veilstrand|" + kKsn}}},
    {"hex 80 encrypted tracks",
     kHex80Enc,
     true,
     {{"e_trackdata", std::string(16, '1') + "|" + std::string(16, '2')},
      {"e_id", "Veilstrand|" + kKsn}}},
    {"hex keyed no fields",
     kHexKeyed0,
     true,
     {{"e_datafield", kKeyedBlock},
      {"e_datafieldfmt", "account=null=cv"},
      {"e_id", "Veilstrand|" + kKsn}}},
    {"hex keyed every field",
     kHexKeyedAll,
     true,
     {{"e_datafield", kKeyedBlock},
      {"e_datafieldfmt", "account=null=cv"},
      {"e_id", "Veilstrand|" + kKsn},
      {"expdate", "2512"},
      {"street", "12 Main"},
      {"zip", "02134"}}},
    {"hex keyed unreadable street",
     hexPacket("85", "000000" + hexByte(0x02) + hexByte(13) + kKeyedBlock + kHash + "ZZ" + kKsn),
     false,
     {}},
    {"base64",
     "<E1234567%B4111^X^2512?|QUJD|eHl6|;4111=2512?|REVG|dXZ3|01|||S0VZ+/=|>",
     true,
     {{"e_trackdata", "QUJD|REVG"}, {"e_id", "Voltage|S0VZ+/="}}},
    {"base64 after other typing",
     "zz<E1234567|QUJD||;4111=2512?|REVG||01|||S0VZ|>",
     true,
     {{"e_trackdata", "QUJD|REVG"}, {"e_id", "Voltage|S0VZ"}}},
    {"base64 without encrypted tracks",
     "<E1234567|||;4111=2512?|||01|||S0VZ|>",
     true,
     {{"e_trackdata", ""}, {"e_id", "Voltage|S0VZ"}}},
    {"base64 without the closing", "<E1234567|||;4111=2512?|||01|||S0VZ|", false, {}},
    {"nothing known", "4111111111111111=2512", false, {}},
    {"empty", "", false, {}},
};

TEST(Wedge, Formats) {
  for (const Case& c : kCases) {
    // Adds the case name to a failure message, as all cases share the same two checks.
    SCOPED_TRACE(c.name);
    bool recognised = false;
    const Entry entry = parse(c.text, &recognised);
    // EXPECT rather than ASSERT, so one failing case does not keep the later ones from running.
    EXPECT_EQ(recognised, c.recognised);
    EXPECT_EQ(entry, c.entry);
  }
}

TEST(Wedge, TrimPipeAndPadding) {
  using halvani::wedge::padLength8;
  using halvani::wedge::trimPipe;
  EXPECT_EQ(trimPipe("|a|b|"), "a|b");
  EXPECT_EQ(trimPipe("||"), "");
  // The single character is removed as the end, and the start check then meets an empty text.
  EXPECT_EQ(trimPipe("|"), "");
  // One pipe at most goes from each end, so an inner empty field stays visible.
  EXPECT_EQ(trimPipe("a||"), "a|");
  EXPECT_EQ(padLength8(0), 0u);
  EXPECT_EQ(padLength8(1), 8u);
  // (37 + 7) / 8 is 5 in whole numbers, hence 40; an exact multiple such as 40 stays as it is.
  EXPECT_EQ(padLength8(37), 40u);
  EXPECT_EQ(padLength8(40), 40u);
}

}  // namespace
