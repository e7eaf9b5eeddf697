// NEO frames and their CRC, the status and command names, the status results and the reader's
// display-control message with its language menu: case tables over the pure functions.

#include "drivers/idtech_neo/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/idtech_neo/profile.h"

namespace {

using kd::neo::FrameRead;
using Bytes = std::vector<uint8_t>;

// Ten fixed bytes, then the command and the sub-command, which in a reply is the status. The two
// length bytes follow at 12 and 13, the data at 14 and the two CRC bytes last.
Bytes header(uint8_t cmd, uint8_t sub) {
  return {0x56, 0x69, 0x56, 0x4F, 0x74, 0x65, 0x63, 0x68, 0x32, 0x00, cmd, sub};
}

TEST(NeoFrame, RequestsCarryTheirCrcLeastSignificantByteFirst) {
  struct Case {
    const char* name;
    uint16_t word;
    Bytes data;
    Bytes tail;  // length and CRC
  };
  const Case cases[] = {
      {"ping", 0x1801, {}, {0x00, 0x00, 0xB3, 0xCD}},
      {"cancel", 0x0501, {}, {0x00, 0x00, 0x92, 0xEF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The word splits into its high and low byte: 0x1801 gives command 18 and sub-command 01.
    Bytes want = header(static_cast<uint8_t>(c.word >> 8), static_cast<uint8_t>(c.word));
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(kd::neo::build_frame(c.word, c.data), want);
  }
  // The length field is most significant byte first.
  const Bytes big(300, 0xAB);
  const Bytes f = kd::neo::build_frame(0x6006, big);
  // 14 bytes of header, 300 of data and 2 of CRC. 300 is 0x012C, so byte 12 is 01 and byte 13 is
  // 2C.
  ASSERT_EQ(f.size(), 14u + 300 + 2);
  EXPECT_EQ(f[12], 0x01);
  EXPECT_EQ(f[13], 0x2C);
}

TEST(NeoFrame, RepliesAreReadInEitherCrcOrderAndBadOnesAreNamed) {
  const Bytes lsb = kd::neo::build_frame(0x1800, {});  // a ping reply: command 0x18, status 00
  Bytes msb = lsb;
  // Without data the CRC sits at 14 and 15, right behind the length.
  std::swap(msb[14], msb[15]);
  Bytes bad = lsb;
  bad[15] ^= 0x01;
  Bytes garbage = lsb;
  garbage.insert(garbage.begin(), 'x');
  Bytes two = lsb;
  const Bytes second = kd::neo::build_frame(0x0500, {});
  two.insert(two.end(), second.begin(), second.end());
  Bytes data = kd::neo::build_frame(0x2900, Bytes{'F', 'W'});
  Bytes cut = data;
  cut.pop_back();
  struct Case {
    const char* name;
    Bytes in;
    FrameRead state;
    size_t size;
  };
  // size is what the caller may remove from its buffer: 14 + 2 for an empty frame, 18 with two
  // bytes of data, and 0 when no frame was read. Of the 32 bytes in the case with two frames it
  // covers 16, so the second stays. A length that promises more than has arrived is a mismatch of
  // its own kind, apart from a header that is too short.
  const Case cases[] = {
      {"empty", {}, FrameRead::kEmpty, 0},
      {"least significant first", lsb, FrameRead::kFrame, 16},
      {"most significant first", msb, FrameRead::kFrame, 16},
      {"wrong crc", bad, FrameRead::kChecksum, 0},
      {"garbage before the name", garbage, FrameRead::kMalformed, 0},
      {"header cut short", Bytes(lsb.begin(), lsb.begin() + 14), FrameRead::kMalformed, 0},
      {"data cut short", cut, FrameRead::kLengthMismatch, 0},
      {"two frames: the first is taken", two, FrameRead::kFrame, 16},
      {"with data", data, FrameRead::kFrame, 18},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const kd::neo::FrameResult r = kd::neo::read_frame(c.in);
    EXPECT_EQ(r.state, c.state);
    EXPECT_EQ(r.size, c.size);
  }
  const kd::neo::FrameResult r = kd::neo::read_frame(bad);
  // want_crc is the computed value, so it equals the CRC of the undamaged frame, read least
  // significant byte first; got_crc holds what the damaged frame carried.
  EXPECT_EQ(r.want_crc, static_cast<uint16_t>(lsb[14] | lsb[15] << 8));
  EXPECT_NE(r.want_crc, r.got_crc);
  const kd::neo::FrameResult d = kd::neo::read_frame(data);
  EXPECT_EQ(d.frame.command, 0x29);
  EXPECT_EQ(d.frame.status, 0x00);
  EXPECT_EQ(d.frame.data, (Bytes{'F', 'W'}));
}

TEST(NeoFrame, StatusNamesDependOnTheProtocol) {
  using kd::neo::Protocol;
  struct Case {
    Protocol p;
    uint8_t cmd;
    uint8_t status;
    const char* name;
  };
  // The same byte can have several names: 0F is a decryption error on AR3, unknown on NEO1, and
  // under command 61 of NEO2 a display control message. The texts are compared letter for letter,
  // the long dash included.
  const Case cases[] = {
      {Protocol::kNeo2, 0x60, 0x00, "Success"},
      {Protocol::kAr3, 0x60, 0x16, "Busy – device, resource or system is busy"},
      {Protocol::kNeo2, 0x60, 0x16, "Could not retreive key from the SAM (InitSecureComm)"},
      {Protocol::kAr3, 0x60, 0x0F, "Decryption Error"},
      {Protocol::kNeo1, 0x60, 0x0F, "Unrecognized error code"},
      {Protocol::kNeo2, 0x61, 0x0F, "Reader -> Host display control"},
      {Protocol::kNeo2, 0x09, 0x1C, "Problem encodingg APDU"},
      {Protocol::kNeo2, 0x09, 0xA5, "LCD control is rejected, due to LCD is not in working state"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(kd::neo::status_name(c.p, c.cmd, c.status), c.name);
  }
}

TEST(NeoFrame, StatusResults) {
  struct Case {
    uint8_t cmd;
    uint8_t status;
    KD_result_t result;
  };
  // A status other than zero need not be a failure: 23, 31 and 63 count as success under 60. The
  // command matters too, as 0A is a success under 61 but a device error under 60, and 20 gives
  // different failures under D0 and 60.
  const Case cases[] = {
      {0x61, 0x0A, KD_RESULT_SUCCESS},       {0xD0, 0x20, KD_RESULT_DEVICE_ERROR},
      {0x60, 0x20, KD_RESULT_GENERICFAIL},   {0x60, 0x23, KD_RESULT_SUCCESS},
      {0x60, 0x31, KD_RESULT_SUCCESS},       {0x60, 0x63, KD_RESULT_SUCCESS},
      {0x60, 0x08, KD_RESULT_TIMEOUT},       {0x60, 0x0A, KD_RESULT_DEVICE_ERROR},
      {0x60, 0x91, KD_RESULT_DEVICE_ERROR},  {0x60, 0x80, KD_RESULT_UNSUPPORTEDCARD},
      {0x60, 0x81, KD_RESULT_FAILURE_CLESS}, {0x60, 0x02, KD_RESULT_GENERICFAIL},
  };
  for (const Case& c : cases) {
    // to_string prints decimal numbers, so 0x60 with 0x20 shows as 96/32.
    SCOPED_TRACE(std::to_string(c.cmd) + "/" + std::to_string(c.status));
    EXPECT_EQ(kd::neo::status_result(c.cmd, c.status), c.result);
  }
}

TEST(NeoFrame, CommandNamesOfBytesAndWords) {
  // One function serves both widths: a lone command byte gets the general name, a full word the
  // name with its sub-command. An unknown value gives a text and not null, so it can go straight
  // into a message.
  EXPECT_STREQ(kd::neo::command_name(0x05), "Cancel Transaction");
  EXPECT_STREQ(kd::neo::command_name(0x0501), "Cancel Transaction/Reset Transaction Status");
  EXPECT_STREQ(kd::neo::command_name(0x6017), "Contact Get EMV L2 Kernel Link Type");
  EXPECT_STREQ(kd::neo::command_name(0xF0), "Battery Level");
  EXPECT_STREQ(kd::neo::command_name(0x07), "<unknown>");
  EXPECT_STREQ(kd::neo::command_name(0x9999), "<unknown>");
}

// A 61-01 message: mode, an unused field, the language, the body.
Bytes display(uint8_t mode, const std::string& lang, const Bytes& body) {
  // Each size is written as its low byte and a zero, so language and body must stay under 256
  // bytes. "EN" with a two-byte body makes 5 + 2 + 2 + 2 = 11 bytes.
  Bytes d{mode, 0x00, 0x00, static_cast<uint8_t>(lang.size()), 0x00};
  d.insert(d.end(), lang.begin(), lang.end());
  d.push_back(static_cast<uint8_t>(body.size()));
  d.push_back(0x00);
  d.insert(d.end(), body.begin(), body.end());
  return d;
}

TEST(NeoFrame, LanguageMenuAnswers) {
  struct Case {
    const char* name;
    Bytes body;
    KD_lang_t current;
    KD_lang_t dflt;
    unsigned line;
    KD_lang_t language;
    bool changed;
  };
  const Case cases[] = {
      {"FR and EN, current EN", {0x01, 'F', 'R', 0x1C, 0x02, 'E', 'N'}, 0, 0, 2, 0, false},
      {"only ES", {0x01, 'E', 'S'}, 0, 0, 1, 2, true},
      {"the default language", {0x01, 'E', 'S', 0x1C, 0x02, 'F', 'R'}, 0, 1, 2, 1, true},
      {"no entries", {}, 3, 0, 1, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kd::neo::Display d;
    ASSERT_TRUE(kd::neo::read_display(display(0x08, "EN", c.body), &d));
    EXPECT_EQ(d.mode, 0x08);
    EXPECT_EQ(d.language, "EN");
    const kd::neo::MenuChoice m = kd::neo::choose_language(d, c.current, c.dflt);
    EXPECT_EQ(m.line, c.line);
    EXPECT_EQ(m.language, c.language);
    EXPECT_EQ(m.changed, c.changed);
  }
  // The answer repeats the menu's mode 08 and ends with the chosen line.
  EXPECT_EQ(kd::neo::menu_answer(2), (Bytes{0x08, 0x01, 0x00, 0x02}));
}

TEST(NeoFrame, DisplayMessagesThatRunPastTheirEndAreRefused) {
  kd::neo::Display d;
  EXPECT_FALSE(kd::neo::read_display({}, &d));
  // Four bytes end before the language's size is complete, so the message is refused and not read
  // past its end.
  EXPECT_FALSE(kd::neo::read_display(Bytes{0x03, 0x05, 0x00, 0x01}, &d));
  ASSERT_TRUE(kd::neo::read_display(display(0x03, "EN", {0x80, 0x0A}), &d));
  // A body without 1C is a single entry, kept as raw bytes with the 80 in front of the message
  // code.
  ASSERT_EQ(d.entries.size(), 1u);
  EXPECT_EQ(d.entries[0], (Bytes{0x80, 0x0A}));
}

TEST(NeoFrame, MessageCodesThatEndTheOperation) {
  const kd::neo::MessageCode* pin = kd::neo::message_code(0x0A);
  ASSERT_NE(pin, nullptr);
  EXPECT_STREQ(pin->text, "INCORRECT PIN");
  EXPECT_EQ(pin->result, KD_RESULT_BADPIN);
  EXPECT_STREQ(pin->error, "Incorrect PIN");
  const kd::neo::MessageCode* magstripe = kd::neo::message_code(0x13);
  ASSERT_NE(magstripe, nullptr);
  EXPECT_EQ(magstripe->status, 18u);
  // Code 0x13 just reports status 18. KD_RESULT_NONE means that it does not end the operation,
  // unlike the incorrect PIN above.
  EXPECT_EQ(magstripe->result, KD_RESULT_NONE);
  // An unlisted code gives null, so callers have to check before they use the entry.
  EXPECT_EQ(kd::neo::message_code(0x30), nullptr);
  // Adding or removing a message code means changing this number as well.
  EXPECT_EQ(kd::neo::message_code_count(), 109u);
}

}  // namespace
