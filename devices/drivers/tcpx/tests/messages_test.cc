// The pure TCPX message layer: P1.6 both ways, the classifier and its texts, the duplicate
// filter, VEGA TLVs to and from BER-TLV text, the display formatter and version order.

#include "drivers/tcpx/messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/tcpx/profile.h"

namespace {

using namespace kd::tcpx;

// Takes int so that hex values and character literals can be mixed in one list without narrowing
// errors; each value is cut to its low 8 bits.
std::vector<uint8_t> bytes(std::initializer_list<int> list) {
  std::vector<uint8_t> out;
  for (int b : list) out.push_back(static_cast<uint8_t>(b));
  return out;
}

// Turns text into bytes one for one, so a character above 0x7F keeps its bit pattern.
std::vector<uint8_t> of(const std::string& s) { return {s.begin(), s.end()}; }

// An empty packed form means that it is not compared; the length and the round trip are still
// checked.
struct PackCase {
  std::vector<uint8_t> plain;
  std::vector<uint8_t> packed;
};

TEST(P16, PacksAndUnpacksTheWireExamples) {
  // Six bits go into each character, with 0x40 added. FF splits into 111111 and 11 filled up to
  // 110000, giving 7F 70; 01 02 splits into 000000, 010000 and 001000, giving 40 50 48.
  const PackCase cases[] = {
      {bytes({0, 0, 0}), bytes({0x40, 0x40, 0x40, 0x40, 0x40})},
      {bytes({0xFF}), bytes({0x7F, 0x70})},
      {bytes({0x01, 0x02}), bytes({0x40, 0x50, 0x48})},
      {{}, bytes({0x40})},
      {bytes({0xDE, 0xAD, 0xBE, 0xEF}), {}},  // packed form checked by the round trip alone
  };
  for (const PackCase& c : cases) {
    SCOPED_TRACE(c.plain.size());
    const std::string packed = p16_pack(c.plain);
    if (!c.packed.empty()) EXPECT_EQ(of(packed), c.packed);
    const size_t n = c.plain.size();
    // Whole groups of three bytes become four characters and are still followed by one that
    // carries no data, 0x40. So 0 bytes give 1 character, 3 give 5, and 4 give 4 + 1 + 1 = 6.
    EXPECT_EQ(packed.size(), n % 3 == 0 ? 4 * (n / 3) + 1 : 4 * (n / 3) + n % 3 + 1);
    EXPECT_EQ(p16_unpack(of(packed)), c.plain);
  }
}

TEST(P16, ShortPackedTextUnpacksToNothing) {
  EXPECT_TRUE(p16_unpack({}).empty());
  // One character holds six bits, too few for a byte, so it is dropped without an error.
  EXPECT_TRUE(p16_unpack(bytes({0x7F})).empty());
  // A single character after whole groups adds nothing.
  EXPECT_EQ(p16_unpack(bytes({0x40, 0x40, 0x40, 0x40, 0x7F})), bytes({0, 0, 0}));
}

TEST(Frames, CardMessageAndFrameBytes) {
  // The leading 00 04 counts the four bytes after it, and the sub code 18 is written as 0x12.
  EXPECT_EQ(card_payload(7, 18), bytes({0x00, 0x04, 0x07, 0x00, 0x00, 0x12}));
  EXPECT_EQ(frame(of("50.")), bytes({0x02, 0x35, 0x30, 0x2E, 0x03, 0x28}));
  // The body of an F1 message is packed before it follows the id and the dot, whereas the 58 text
  // below goes out as it stands.
  EXPECT_EQ(message("F1", bytes({0xFF})), bytes({'F', '1', '.', 0x7F, 0x70}));
  EXPECT_EQ(message("58", "0040"), of("58.0040"));
}

TEST(Payloads, ClockDisplayImageBeep) {
  std::tm t{};
  // std::tm counts years from 1900 and months from 0, so month 2 has to come out as 03.
  t.tm_year = 2024 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 8;
  t.tm_sec = 9;
  EXPECT_EQ(datetime_payload(t), "120240305070809");
  // Empty text still gives four full lines of 16 blanks, so whatever was on the display is
  // overwritten.
  EXPECT_EQ(display_payload("", false), "0040" + std::string(64, ' '));
  EXPECT_EQ(display_payload("HI", true).substr(0, 4), "A040");
  EXPECT_EQ(image_payload(0), "0000000");
  // The number is written as three upper-case hex digits, filled with zeros on the left, and then
  // 0000.
  EXPECT_EQ(image_payload(0xAB), "0AB0000");
  EXPECT_EQ(beep_payload(true), "55");
  EXPECT_EQ(beep_payload(false), "5C");
}

TEST(ClientText, RemovesFramingAndControlBytesKeepsFsAndAccents) {
  // The literal is split because a hex escape takes in every hex digit after it: \x03B would be
  // read as one escape.
  EXPECT_EQ(client_text("A\x03"
                        "B"),
            "AB");
  // 0x1C survives because the display formatter uses it to separate paragraphs. The accented byte
  // 0xE9 is above the control range and is kept too.
  EXPECT_EQ(client_text(std::string("A\x02\x06\x15\x7F\x1C"
                                    "B\xE9",
                                    8)),
            "A\x1C"
            "B\xE9");
  // The explicit length is needed; without it the string would end at the zero byte that the test
  // is about.
  EXPECT_EQ(client_text(std::string("x\0y", 3)), "xy");
}

// want holds the lines one by one for reading; the test joins them, since the formatter returns a
// single string.
struct DisplayCase {
  const char* name;
  std::string text;
  int lines;
  std::vector<std::string> want;
};

TEST(DisplayText, CentredLinesOfSixteen) {
  const std::string seventy =
      "ONE TWO THREE FOUR FIVE SIX SEVEN EIGHT NINE TEN ELEVEN TWELVE THIRTEEN";
  // When the spare blanks are odd in number the extra one goes to the right: A leaves 15, so 7
  // before and 8 after. Words are added while the line stays within 16, so TEN ELEVEN (10) cannot
  // take TWELVE (17), and text beyond the last line is dropped.
  const DisplayCase cases[] = {
      {"two paragraphs",
       "A\x1C"
       "B",
       2,
       {"       A        ", "       B        "}},
      {"wrapped and cut to four lines",
       seventy,
       4,
       {" ONE TWO THREE  ", " FOUR FIVE SIX  ", "SEVEN EIGHT NINE", "   TEN ELEVEN   "}},
      {"lines 0 means four",
       "HELLO",
       0,
       {"     HELLO      ", std::string(16, ' '), std::string(16, ' '), std::string(16, ' ')}},
      {"an empty paragraph is a blank line",
       "A\x1C\x1C"
       "B",
       3,
       {"       A        ", std::string(16, ' '), "       B        "}},
      {"a long word is cut", "ABCDEFGHIJKLMNOPQRS", 2, {"ABCDEFGHIJKLMNOP", "      QRS       "}},
      {"too many paragraphs: the whole text rewrapped",
       "A\x1C"
       "B\x1C"
       "C",
       2,
       {"     A B C      ", std::string(16, ' ')}},
  };
  for (const DisplayCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string want;
    for (const std::string& l : c.want) want += l;
    EXPECT_EQ(display_text(c.text, c.lines), want);
  }
  // The separator follows the line even when it is the last one.
  EXPECT_EQ(display_text("A", 1, '\n'), "       A        \n");
}

struct VersionCase {
  const char* a;
  const char* b;
  bool less;
};

TEST(VersionLess, OrdersByNumberThenSuffix) {
  // Parts compare as numbers, so 5.9 is below 5.26. A letter suffix sorts before the bare version,
  // a further part sorts after it, and an empty version is lowest. 5.26-B is not below 5.26_b. The
  // order is strict, so equal versions give false.
  const VersionCase cases[] = {
      {"5.9", "5.26", true},    {"5.26", "5.26", false},     {"5.26a", "5.26", true},
      {"5.26", "5.26.1", true}, {"5.26.1", "5.26", false},   {"", "5.26", true},
      {"6.0", "5.26", false},   {"5.26-B", "5.26_b", false}, {"5.26a", "5.26b", true},
  };
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " < " + c.b);
    EXPECT_EQ(version_less(c.a, c.b), c.less);
  }
}

TEST(Loas, TableByKernelVersion) {
  // The newlines on both sides make this match a whole row rather than the middle of a longer one.
  EXPECT_NE(std::string(loas_csv("")).find("\n8C,22,E028C8,F000F0A001,no\n"), std::string::npos);
  EXPECT_NE(std::string(loas_csv("5.9")).find("\n14C,25,60D8C8,6000F05001,no\n"),
            std::string::npos);
  EXPECT_EQ(std::string(loas_csv("5.26")),
            "id,termtype,termcaps,addltermcaps,pinbypass\n10C,22,E028C8,F000F0A001,no\n"
            "7C,22,E0B8C8,F000F0A001,yes\n1C,22,E0F8C8,F000F0A001,yes\n"
            "3C,25,6008C8,6000F05001,no\n5C,25,6098C8,6000F05001,no\n"
            "15C,25,60D8C8,6000F05001,no\n");
  // A kernel newer than 5.26 goes on using the 5.26 table.
  EXPECT_EQ(std::string(loas_csv("5.30")), std::string(loas_csv("5.26")));
}

struct SerialCase {
  const char* raw;
  SerialForm form;
  const char* serial;
};

TEST(Serial, TrimsNormalisesAndRefuses) {
  // The text is trimmed first. In the normalised form the number after the blank loses its leading
  // zeros and moves to the front: 123456 and 00000042 give 42123456. The refused forms still
  // return the trimmed text, so a caller has to look at the form before using the serial.
  const SerialCase cases[] = {
      {"12345678        ", SerialForm::kPlain, "12345678"},
      {"  ABC  ", SerialForm::kPlain, "ABC"},
      {"123456 00000042 ", SerialForm::kNormalised, "42123456"},
      {"1234 6789012345 ", SerialForm::kBadFormat, "1234 6789012345"},
      {"INGENICO00000000", SerialForm::kDisconnected, "INGENICO00000000"},
  };
  for (const SerialCase& c : cases) {
    SCOPED_TRACE(c.raw);
    std::string out;
    EXPECT_EQ(read_serial(c.raw, &out), c.form);
    EXPECT_EQ(out, c.serial);
  }
}

TEST(KeyTypes, EachCharacter) {
  EXPECT_EQ(key_type_of('M'), KeyType::kMasterSession);
  EXPECT_EQ(key_type_of('S'), KeyType::kSession);
  EXPECT_EQ(key_type_of('2'), KeyType::kTripleLayer);
  EXPECT_EQ(key_type_of('3'), KeyType::kTripleLayer);
  EXPECT_EQ(key_type_of('U'), KeyType::kDukpt);
  EXPECT_EQ(key_type_of('X'), KeyType::kUnknown);
}

// ---- VEGA ----

TEST(Vega, EmvRequestLayoutAndItsLimit) {
  const std::vector<uint8_t> data(498, 0xAA);
  const std::vector<uint8_t> m = vega_emv(3, kScodeStop, kRcodeUserCancelled, data);
  ASSERT_EQ(m.size(), 34u + 498u);
  // The length at the front is high byte first and leaves out its own two bytes: 32 header bytes
  // and 498 of data in a message of 534 - 2 + 0 more than 0, that is 532 in all.
  EXPECT_EQ((m[0] << 8) | m[1], 32 + 498);
  EXPECT_EQ(m[2], 4);
  EXPECT_EQ(m[3], 3);
  EXPECT_EQ(m[5], 1);
  EXPECT_EQ(std::string(m.begin() + 6, m.begin() + 13), "HALVANI");
  // The names have 12 bytes each, filled with zeros: the first at 6 to 17, the second at 18 to 29.
  // The scode follows at 30 and the rcode at 31.
  EXPECT_EQ(m[13], 0);
  EXPECT_EQ(std::string(m.begin() + 18, m.begin() + 22), "VEGA");
  EXPECT_EQ(m[30], 17);
  // This inner length is low byte first, the opposite of the one at the front: 498 is 0x01F2, sent
  // as F2 01.
  EXPECT_EQ(m[32] | (m[33] << 8), 498);
  EXPECT_EQ(vega_ack(1), bytes({0, 2, 5, 1}));
  EXPECT_EQ(vega_sync(2).size(), 29u);
  EXPECT_EQ(kVegaMaxData, 498u);
}

TEST(Vega, VocabularyTexts) {
  EXPECT_STREQ(scode_text(17), "EMV_STOP_TRANSACTION");
  // Codes without a name give a fixed text and not a null pointer, so callers can print the result
  // directly.
  EXPECT_STREQ(scode_text(4), "<unknown scode>");
  EXPECT_STREQ(rcode_text(0x9D), "NO_AID_MATCH");
  EXPECT_STREQ(rcode_text(0xB6), "<unknown rcode>");
  EXPECT_STREQ(ack_error_text(3), "no open session found (session table failure)");
  EXPECT_STREQ(ack_error_text(9), "unknown error");
}

struct TlvCase {
  const char* name;
  std::vector<uint8_t> vega;
  const char* ber;
};

TEST(VegaTlv, ToBerText) {
  // A VEGA element has a two-byte tag, with 00 in front of a one-byte tag, and a two-byte length
  // with the high byte first: here tag 9F and length 0x00C8 = 200.
  std::vector<uint8_t> len200 = bytes({0x00, 0x9F, 0x00, 0xC8});
  len200.resize(4 + 200, 0x11);
  std::vector<uint8_t> len255 = bytes({0x00, 0x9F, 0x00, 0xFF});
  len255.resize(4 + 255, 0x22);
  std::vector<uint8_t> len300 = bytes({0x00, 0x9F, 0x01, 0x2C});
  len300.resize(4 + 300, 0x33);
  // 5F24 arrives as year and month and gains the last day of that month: 2502 becomes 250228, and
  // 2402 becomes 240229 because 2024 is a leap year.
  const TlvCase cases[] = {
      {"9F02 of 6 bytes", bytes({0x9F, 0x02, 0, 6, 0, 0, 0, 0, 0x12, 0x34}), "9F0206000000001234"},
      {"5F24 widened", bytes({0x5F, 0x24, 0, 2, 0x25, 0x02}), "5F2403250228"},
      {"5F24 in a leap year", bytes({0x5F, 0x24, 0, 2, 0x24, 0x02}), "5F2403240229"},
      {"a one-byte tag", bytes({0x00, 0x5A, 0, 1, 0x41}), "5A0141"},
      {"two elements", bytes({0x00, 0x82, 0, 2, 0x18, 0x00, 0x9F, 0x36, 0, 0}),
       "82021800"
       "9F3600"},
  };
  for (const TlvCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed conversion becomes the word none, so it shows up as a mismatch instead of reading
    // an empty optional.
    EXPECT_EQ(vega_tlvs_to_ber(c.vega).value_or("none"), c.ber);
  }
  EXPECT_EQ(vega_tlvs_to_ber(len200)->substr(0, 6), "9F81C8");
  // The BER length form grows with the value: 200 is written 81C8, while 255 already takes the
  // two-byte form 8200FF, as 300 does with 82012C.
  EXPECT_EQ(vega_tlvs_to_ber(len255)->substr(0, 8), "9F8200FF");
  EXPECT_EQ(vega_tlvs_to_ber(len300)->substr(0, 8), "9F82012C");
  EXPECT_EQ(vega_tlvs_to_ber(len300)->size(), 8u + 600u);
}

TEST(VegaTlv, IncompleteElementsReadNothing) {
  EXPECT_FALSE(vega_tlvs_to_ber({}).has_value());
  EXPECT_FALSE(vega_tlvs_to_ber(bytes({0x9F, 0x02, 0})).has_value());
  // The length promises 6 bytes and 2 are there. A failed read leaves the position and the text as
  // they were, so the caller still knows where the bad element starts.
  const std::vector<uint8_t> short_value = bytes({0x9F, 0x02, 0, 6, 1, 2});
  size_t pos = 0, at = 0, n = 0;
  std::string text = "kept";
  EXPECT_FALSE(read_vega_tlv(short_value, &pos, &text, &at, &n));
  EXPECT_EQ(pos, 0u);
  EXPECT_EQ(text, "kept");
}

TEST(VegaTlv, FromBerTextDropsThreeByteTags) {
  std::vector<uint8_t> out;
  std::vector<TagText> converted, ignored;
  // A VEGA tag has room for two bytes, so DF837C is put on the ignored list and the call still
  // succeeds with the two other elements.
  ASSERT_TRUE(ber_to_vega("9F02060000000012348A023030DF837C0101", &out, &converted, &ignored));
  EXPECT_EQ(out, bytes({0x9F, 0x02, 0, 6, 0, 0, 0, 0, 0x12, 0x34, 0x00, 0x8A, 0, 2, 0x30, 0x30}));
  ASSERT_EQ(ignored.size(), 1u);
  EXPECT_EQ(ignored[0].tag, "DF837C");
  EXPECT_EQ(converted.size(), 2u);
  out.clear();
  // Both lists may be null when the caller does not need them, and empty text is a success that
  // writes nothing.
  EXPECT_TRUE(ber_to_vega("", &out, nullptr, nullptr));
  EXPECT_TRUE(out.empty());
  // A length of 6 with no value after it fails, unlike a tag that is merely ignored.
  EXPECT_FALSE(ber_to_vega("9F0206", &out, nullptr, nullptr));
}

TEST(VegaTlv, CardDataTagsLogAsLengths) {
  // The count is of bytes, so 16 hex digits give 8. The tag is matched without regard to case, as
  // 9f1f shows, and a tag such as 9F02, which holds no card data, keeps its value.
  EXPECT_EQ(tag_log_value("5A", "4111111111111111"), "<8 bytes>");
  EXPECT_EQ(tag_log_value("57", "4111111111111111D2512101"), "<12 bytes>");
  EXPECT_EQ(tag_log_value("9f1f", "3031"), "<2 bytes>");
  EXPECT_EQ(tag_log_value("9F02", "000000001234"), "000000001234");
}

TEST(Dump, HidesCardDataOfVegaAndCardMessages) {
  // One hidden and one open element in the same message show that the dump walks the TLVs: the
  // value of 5A becomes its length, while 9F 02 and its value 07 stay readable.
  const std::vector<uint8_t> tlvs = bytes(
      {0x00, 0x5A, 0, 8, 0x41, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x9F, 0x02, 0, 1, 0x07});
  const std::string dump = dump_text("READ", "F1", vega_emv(1, 2, 3, tlvs), true);
  EXPECT_EQ(dump.find("41 11"), std::string::npos) << dump;
  EXPECT_NE(dump.find("<8 bytes>"), std::string::npos) << dump;
  EXPECT_NE(dump.find("9F 02"), std::string::npos) << dump;
  EXPECT_NE(dump.find("00 01 07"), std::string::npos) << dump;
  EXPECT_EQ(dump.rfind("READ (CONVERTED FROM P1.6):\n    0000 ", 0), 0u) << dump;
  // In a card message the four leading bytes stay visible and the rest is given as a size.
  const std::string card = dump_text("READ", "F0", bytes({0, 6, 1, 0, '4', '1', '1', '1'}), true);
  EXPECT_NE(card.find("00 06 01 00 <4 bytes>"), std::string::npos) << card;
}

// ---- The classifier ----

std::vector<uint8_t> with_length(std::vector<uint8_t> rest) {
  // The length goes in front, high byte first, and counts what follows it: 2, 7, 1 becomes 00 03
  // 02 07 01.
  std::vector<uint8_t> out =
      bytes({static_cast<int>(rest.size() >> 8), static_cast<int>(rest.size() & 0xFF)});
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// A terminal EMV request with `status`, scode, rcode and data.
std::vector<uint8_t> terminal_emv(uint8_t seq, uint8_t status, uint8_t scode, uint8_t rcode,
                                  std::vector<uint8_t> data = {}) {
  std::vector<uint8_t> m = vega_emv(seq, scode, rcode, data);
  // vega_emv takes no status, so it is written afterwards into its place, the byte after type and
  // sequence number.
  m[4] = status;
  return m;
}

// seq is the state before the call. code and reason are compared for Verdict::kFail alone, so
// other rows leave them at 0 and empty.
struct ClassifyCase {
  const char* name;
  const char* id;
  std::vector<uint8_t> body;
  SeqState seq;
  Verdict verdict;
  Kind kind;
  KD_result_t code;
  const char* reason;
};

TEST(Classify, KindsVerdictsAndTexts) {
  // The limit on received messages applies to the whole length, not to the data alone: 32 + 467 =
  // 499, one more than 498.
  std::vector<uint8_t> big = terminal_emv(1, 0, 2, 1, std::vector<uint8_t>(467, 0));
  std::vector<uint8_t> bad_version = terminal_emv(1, 0, 2, 1);
  bad_version[5] = 2;
  std::vector<uint8_t> bad_len = terminal_emv(1, 0, 2, 1, bytes({1, 2}));
  // The message carries 2 data bytes but its inner length now says 3, while the outer length stays
  // correct.
  bad_len[32] = 3;
  std::vector<uint8_t> short_emv = bytes({4, 1, 0, 1});
  // Type, sequence, status and version with two 12-byte names need 28 bytes after the length, so
  // 26 ends inside the second name.
  short_emv.resize(26, 0);
  std::vector<uint8_t> no_header = bytes({4, 1, 0, 1});
  // 31 bytes hold both names but are one short of the 32 that include scode, rcode and data
  // length, so the error is a different one.
  no_header.resize(31, 0);
  const ClassifyCase cases[] = {
      {"text", "5D", of("0ABC"), {}, Verdict::kTake, Kind::kGeneric, 0, ""},
      {"text without status",
       "50",
       {},
       {},
       Verdict::kFail,
       Kind::kGeneric,
       KD_RESULT_DEVICE_ERROR,
       "truncated message (no status byte)"},
      {"card", "F0", bytes({0, 2, 7, 0}), {}, Verdict::kTake, Kind::kCard, 0, ""},
      {"card with a wrong length",
       "F0",
       bytes({0, 3, 7, 0}),
       {},
       Verdict::kFail,
       Kind::kCard,
       KD_RESULT_DEVICE_ERROR,
       "invalid length or truncated message"},
      {"card without fields",
       "F0",
       bytes({0, 1, 7}),
       {},
       Verdict::kFail,
       Kind::kCard,
       KD_RESULT_DEVICE_ERROR,
       "message missing required fields"},
      {"sync", "F1", with_length(bytes({2, 7, 1})), {}, Verdict::kTake, Kind::kSync, 0, ""},
      {"emv",
       "F1",
       terminal_emv(1, 0, 19, 0, bytes({1})),
       {0, 0x7F},
       Verdict::kTake,
       Kind::kEmv,
       0,
       ""},
      {"emv repeated",
       "F1",
       terminal_emv(5, 0, 19, 0),
       {0, 5},
       Verdict::kRepeatEmv,
       Kind::kEmv,
       0,
       ""},
      {"emv over 498 bytes",
       "F1",
       big,
       {},
       Verdict::kFail,
       Kind::kEmv,
       KD_RESULT_DEVICE_ERROR,
       "message from device contains more than 498 bytes, can't process (multi-messaging not "
       "supported yet)"},
      {"emv of another version",
       "F1",
       bad_version,
       {},
       Verdict::kFail,
       Kind::kEmv,
       KD_RESULT_DEVICE_ERROR,
       "unrecognized message version"},
      {"emv with a bad data length",
       "F1",
       bad_len,
       {},
       Verdict::kFail,
       Kind::kEmv,
       KD_RESULT_DEVICE_ERROR,
       "truncated EMV packet, or bad length field"},
      {"emv with an error status",
       "F1",
       terminal_emv(1, 2, 19, 0),
       {},
       Verdict::kFail,
       Kind::kEmv,
       KD_RESULT_DEVICE_ERROR,
       "non-zero status in EMV response message (2)"},
      {"emv shorter than its names",
       "F1",
       with_length(short_emv),
       {},
       Verdict::kFail,
       Kind::kEmv,
       KD_RESULT_DEVICE_ERROR,
       "message missing required fields"},
      {"emv header missing",
       "F1",
       with_length(no_header),
       {},
       Verdict::kFail,
       Kind::kEmv,
       KD_RESULT_DEVICE_ERROR,
       "emv command header missing"},
      {"stop: cancelled",
       "F1",
       terminal_emv(1, 0, 17, 0),
       {},
       Verdict::kFail,
       Kind::kEmv,
       KD_RESULT_CANCEL,
       "canceled"},
      {"stop: card removed",
       "F1",
       terminal_emv(1, 0, 17, 0x9F),
       {},
       Verdict::kFail,
       Kind::kEmv,
       KD_RESULT_CARDREMOVED,
       "chip card removed prematurely"},
      {"ack", "F1", vega_ack(4), {4, 0}, Verdict::kTake, Kind::kAck, 0, ""},
      {"ack repeated", "F1", vega_ack(3), {4, 0}, Verdict::kRepeatAck, Kind::kAck, 0, ""},
      {"ack repeated at 0", "F1", vega_ack(0xFF), {0, 0}, Verdict::kRepeatAck, Kind::kAck, 0, ""},
      {"ack out of order",
       "F1",
       vega_ack(9),
       {4, 0},
       Verdict::kFail,
       Kind::kAck,
       KD_RESULT_DEVICE_ERROR,
       "received ACK out-of-order, expected 4 but got 9"},
      {"vega too short",
       "F1",
       bytes({0, 1, 5}),
       {},
       Verdict::kFail,
       Kind::kGeneric,
       KD_RESULT_DEVICE_ERROR,
       "message missing required fields"},
  };
  for (const ClassifyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Copied because classify updates the state, while the table is const.
    SeqState seq = c.seq;
    const Classified got = classify(c.id, c.body, &seq);
    EXPECT_EQ(got.verdict, c.verdict);
    // An F1 message too short to show what it is has no kind worth comparing, so that row skips
    // the check.
    if (c.verdict != Verdict::kFail || c.kind != Kind::kGeneric || std::string(c.id) != "F1") {
      EXPECT_EQ(got.msg.kind, c.kind);
    }
    if (c.verdict == Verdict::kFail) {
      EXPECT_EQ(got.code, c.code);
      EXPECT_EQ(got.reason, c.reason);
      // Cancel and card removal are outcomes of their own and are passed on unwrapped; device
      // errors are marked as wrapped.
      EXPECT_EQ(got.wrapped, c.code == KD_RESULT_DEVICE_ERROR);
    }
  }
}

TEST(Classify, NewEmvRequestMovesTheTerminalSequenceAndAsksForItsAck) {
  // The second number is the last sequence number seen from the terminal. Starting at 0x7F makes 1
  // count as new; the state then holds 1, so the identical message below is a repeat and sets no
  // ack_now.
  SeqState seq{0, 0x7F};
  const Classified got = classify("F1", terminal_emv(1, 0, 19, 0, of("05026")), &seq);
  EXPECT_TRUE(got.ack_now);
  EXPECT_EQ(seq.dev_seq, 1);
  EXPECT_EQ(got.msg.code, 19);
  EXPECT_EQ(got.msg.status, 0);
  EXPECT_EQ(got.data_at, 34u);
  const Classified again = classify("F1", terminal_emv(1, 0, 19, 0, of("05026")), &seq);
  EXPECT_EQ(again.verdict, Verdict::kRepeatEmv);
  EXPECT_FALSE(again.ack_now);
}

TEST(Classify, SessionClosedNoticeKeepsItsData) {
  SeqState seq{0, 0x7F};
  const std::vector<uint8_t> tags = bytes({0x00, 0x5A, 0, 1, 0x41});
  // Status 4 marks the end of the session and is taken, whereas another non-zero status such as 2
  // fails. code and status come back as 0xFF although the message holds 0 in both, so the notice
  // cannot pass for an ordinary answer.
  const Classified got = classify("F1", terminal_emv(2, 4, 0, 0, tags), &seq);
  ASSERT_EQ(got.verdict, Verdict::kTake);
  EXPECT_TRUE(got.msg.session_closed);
  EXPECT_EQ(got.msg.code, 0xFF);
  EXPECT_EQ(got.msg.status, 0xFF);
  EXPECT_EQ(got.data_at, 34u);
}

// ---- The duplicate filter ----

Msg text_msg(const char* id, char status) {
  Msg m;
  m.id[0] = id[0];
  m.id[1] = id[1];
  m.status = static_cast<uint8_t>(status);
  return m;
}

TEST(Duplicates, SecondFiveDAnswerDroppedTwoFortyAnswersKept) {
  DupState st;
  // The filter judges an answer by the commands sent before it. 5D went out once, so one answer is
  // expected and an identical second one is dropped.
  note_sent(&st, "51", of("51.S"));
  note_sent(&st, "5D", of("5D.5"));
  const Msg answer = text_msg("5D", '0');
  EXPECT_EQ(duplicate_check(&st, answer, of("0C")), Dup::kNew);
  EXPECT_EQ(duplicate_check(&st, answer, of("0C")), Dup::kDrop);

  DupState forty;
  // Two 40 commands in a row may rightly get two identical answers, so the second is kept and only
  // the third, which no command accounts for, is dropped.
  note_sent(&forty, "40", of("40.A"));
  note_sent(&forty, "40", of("40.B"));
  const Msg reply = text_msg("40", '0');
  EXPECT_EQ(duplicate_check(&forty, reply, of("0")), Dup::kNew);
  EXPECT_EQ(duplicate_check(&forty, reply, of("0")), Dup::kKeep);
  EXPECT_EQ(duplicate_check(&forty, reply, of("0")), Dup::kDrop);  // a third copy
}

TEST(Duplicates, RepeatedCommandIsNeverAnsweredByTheOldAnswer) {
  DupState st;
  note_sent(&st, "5D", of("5D.5"));
  EXPECT_EQ(duplicate_check(&st, text_msg("5D", '0'), of("0C")), Dup::kNew);
  // Without this clearing, the answer to the repeated command would equal the remembered one and
  // be dropped, and the caller would wait for an answer that had already come.
  note_sent(&st, "5D", of("5D.5"));  // the same command again clears the last answer
  EXPECT_EQ(duplicate_check(&st, text_msg("5D", '0'), of("0C")), Dup::kNew);
  // A differing message is no repeat.
  EXPECT_EQ(duplicate_check(&st, text_msg("5D", '1'), of("1")), Dup::kNew);
}

// ---- Answers of the open ----

TEST(OpenAnswers, KeyTypeVersionAndLoadid) {
  std::string appver;
  char key = 0;
  // The key type is the last character of the answer and the version is the part between the
  // slashes. The second text lacks the key character and is refused.
  ASSERT_TRUE(read_key_answer("TPX/0312/00000000000000000M", &appver, &key));
  EXPECT_EQ(appver, "0312");
  EXPECT_EQ(key, 'M');
  EXPECT_FALSE(read_key_answer("TPX/0312/0000000000000000", &appver, &key));
  std::string v;
  // The first two digits are the major number and the next three the minor, which keeps at least
  // two digits: 05 026 gives 5.26, and 10 005 gives 10.05. The answer must have its full 14 bytes,
  // and its version must be all digits.
  EXPECT_TRUE(read_kernel_version(of("05026000000000"), &v));
  EXPECT_EQ(v, "5.26");
  EXPECT_TRUE(read_kernel_version(of("10005000000000"), &v));
  EXPECT_EQ(v, "10.05");
  EXPECT_FALSE(read_kernel_version(of("0502600000000"), &v));  // 13 bytes
  EXPECT_FALSE(read_kernel_version(of("05X26000000000"), &v));
  // The id is read from the first 64 bytes of the record and ends at the first zero byte, so the
  // fill behind it is left out. With no zero byte the id is cut at 64 characters, as the next
  // check shows.
  EXPECT_EQ(read_loadid(std::string("LOAD-7") + std::string(58, '\0') + std::string(236, '0')),
            "LOAD-7");
  EXPECT_EQ(read_loadid(std::string(70, 'L')), std::string(64, 'L'));
}

}  // namespace
