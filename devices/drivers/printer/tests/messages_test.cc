// The printers' commands and reply readers against the wire format: command bytes, information
// replies, each status byte's bits, the Star automatic status message and the mPOP's replies.

#include "drivers/printer/messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/printer/profile.h"

namespace {

using kd::esc::Cmd;
using kd::esc::Read;
using kd::esc::Reply;
using kd::esc::Vendor;
using Vec = std::vector<uint8_t>;

// Copies the view into a vector, because std::span has no equality operator for EXPECT_EQ to use.
Vec vec(kd::esc::Bytes b) { return Vec(b.begin(), b.end()); }

// Pins the exact bytes and log description per vendor. Empty bytes with a null description are the
// expected answer where a vendor lacks the command, as with Star's serial number.
TEST(PrinterCommands, EachVendorsBytesAndDescription) {
  struct Case {
    Vendor vendor;
    Cmd cmd;
    Vec bytes;
    const char* descr;
  };
  // Star's drawer and printer status rows expect the same bytes, 1B 06 01, and the same
  // description: one request serves both. Epson and Seiko use a separate request for each kind of
  // status, told apart by the last byte.
  const Case cases[] = {
      {Vendor::kEpson, Cmd::kReset, {0x1B, 0x40}, "Reset printer settings"},
      {Vendor::kStar, Cmd::kReset, {0x1B, 0x40}, "Reset printer settings"},
      {Vendor::kEpson,
       Cmd::kDisableAsb,
       {0x1D, 0x61, 0x00, 0x1C, 0x28, 0x65, 0x02, 0x00, 0x33, 0x00, 0x1D, 0x6A, 0x00},
       "Disable auto-status"},
      {Vendor::kStar, Cmd::kDisableAsb, {0x1B, 0x1E, 0x61, 0x00}, "Disable auto-status"},
      {Vendor::kSeiko, Cmd::kDisableAsb, {0x1D, 0x61, 0x00}, "Disable auto-status"},
      {Vendor::kEpson, Cmd::kSerial, {0x1D, 0x49, 0x44}, "Get serial number"},
      {Vendor::kStar, Cmd::kSerial, {}, nullptr},
      {Vendor::kEpson, Cmd::kFirmware, {0x1D, 0x49, 0x41}, "Get firmware version"},
      {Vendor::kStar, Cmd::kFirmware, {0x1B, 0x23, 0x2A, 0x0A, 0x00}, "Get firmware version"},
      {Vendor::kSeiko, Cmd::kManuf, {0x1D, 0x49, 0x42}, "Get manufacturer"},
      {Vendor::kSeiko, Cmd::kModel, {0x1D, 0x49, 0x43}, "Get model"},
      {Vendor::kEpson, Cmd::kDrawerStatus, {0x10, 0x04, 0x01}, "Cash drawer status request"},
      {Vendor::kStar, Cmd::kDrawerStatus, {0x1B, 0x06, 0x01}, "Status request"},
      {Vendor::kSeiko, Cmd::kDrawerStatus, {0x1D, 0x72, 0x03}, "Cash drawer status request"},
      {Vendor::kStar, Cmd::kPrinterStatus, {0x1B, 0x06, 0x01}, "Status request"},
      {Vendor::kSeiko, Cmd::kPrinterStatus, {0x1D, 0x72, 0x02}, "Printer status request"},
      {Vendor::kEpson, Cmd::kPaperStatus, {0x10, 0x04, 0x04}, "Paper status request"},
      {Vendor::kEpson, Cmd::kOfflineStatus, {0x10, 0x04, 0x02}, "Offline status request"},
      {Vendor::kSeiko, Cmd::kOfflineStatus, {0x1D, 0x72, 0x08}, "Offline status request"},
      {Vendor::kEpson, Cmd::kErrorStatus, {0x10, 0x04, 0x03}, "Error status request"},
      {Vendor::kSeiko, Cmd::kInternalError, {0x1D, 0x72, 0x00}, "Internal error status request"},
      {Vendor::kSeiko, Cmd::kExternalError, {0x1D, 0x72, 0x01}, "External error status request"},
      {Vendor::kSeiko, Cmd::kCutterStatus, {0x1D, 0x72, 0x09}, "Cutter status request"},
      {Vendor::kEpson,
       Cmd::kOpenDrawer,
       {0x10, 0x14, 0x01, 0x00, 0x02},
       "Cash drawer open request"},
      {Vendor::kStar, Cmd::kOpenDrawer, {0x07}, "Cash drawer open request"},
      {Vendor::kSeiko,
       Cmd::kOpenDrawer,
       {0x10, 0x14, 0x01, 0x00, 0x02},
       "Cash drawer open request"},
      {Vendor::kEpson, Cmd::kSelectMode, {0x1B, 0x53}, "Select mode"},
      {Vendor::kStar, Cmd::kSelectMode, {0x1B, 0x1D, 0x50, 0x31}, "Select mode"},
      {Vendor::kStar, Cmd::kReaderStatus, {0x1B, 0x1D, 0x42, 0x31}, "Query reader status"},
      {Vendor::kStar, Cmd::kClearReader, {0x1B, 0x1D, 0x42, 0x33}, "Clear buffer"},
      {Vendor::kStar, Cmd::kGetBarcode, {0x1B, 0x1D, 0x42, 0x32}, "Get barcode"},
      {Vendor::kEpson, Cmd::kGetBarcode, {}, nullptr},
  };
  for (const Case& c : cases) {
    // Shows the command's ordinal alone, so a failing row is found by this number together with
    // the bytes printed.
    SCOPED_TRACE(static_cast<int>(c.cmd));
    const kd::esc::Command got = kd::esc::command(c.vendor, c.cmd);
    EXPECT_EQ(vec(got.bytes), c.bytes);
    // EXPECT_STREQ treats null as equal only to null, so an empty description would not pass for a
    // missing command.
    EXPECT_STREQ(got.descr, c.descr);
  }
}

// The body has a zero byte in its middle; code that handled it as a C string would lose the 'B'
// and the line feed after it.
TEST(PrinterCommands, PrintJobKeepsZeroBytesAndEndsWithTheVendorsFeedAndCut) {
  const Vec body = {'A', 0x00, 'B', 0x0A};
  struct Case {
    Vendor vendor;
    bool handheld;
    Vec tail;
  };
  // For Epson and Seiko the handheld tail is the normal one without its last three bytes, the cut.
  // Star's handheld tail is a different sequence, not a shortened one, so it can't be had by
  // dropping the end.
  const Case cases[] = {
      {Vendor::kEpson, false, {0x1B, 0x64, 0x05, 0x1D, 0x56, 0x01}},
      {Vendor::kEpson, true, {0x1B, 0x64, 0x05}},
      {Vendor::kSeiko, false, {0x1B, 0x64, 0x05, 0x1D, 0x56, 0x01}},
      {Vendor::kSeiko, true, {0x1B, 0x64, 0x05}},
      {Vendor::kStar, false, {0x1B, 0x61, 0x03, 0x1B, 0x64, 0x03}},
      {Vendor::kStar, true, {0x1B, 0x4A, 0x65}},
  };
  for (const Case& c : cases) {
    // Vendor and handheld flag in one number: Star handheld is 2 * 10 + 1 = 21.
    SCOPED_TRACE(static_cast<int>(c.vendor) * 10 + c.handheld);
    Vec want = body;
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(kd::esc::print_job(c.vendor, c.handheld, body), want);
  }
}

// Each row gives raw data and where the reply lies in it. begin is the offset of the header and
// end is one past the footer, so a caller can drop exactly the bytes used.
TEST(PrinterReplies, InformationReplyIsTheTextBetweenItsFraming) {
  struct Case {
    Vendor vendor;
    Vec data;
    Read state;
    std::string text;
    size_t begin, end;
  };
  // In 99 5F 'T' 'M' 00 12 the header is at 1 and the footer at 4, so the reply is [1, 5) and the
  // stray bytes on both sides stay out. Star's reply takes 4 header bytes, 3 of text and 2 of
  // footer, hence end 9; with only the first footer byte present it still waits. Data without a
  // header also waits instead of failing.
  const Case cases[] = {
      {Vendor::kEpson, {0x5F, 'T', 'M', 0x00}, Read::kDone, "TM", 0, 4},
      {Vendor::kEpson, {0x99, 0x5F, 'T', 'M', 0x00, 0x12}, Read::kDone, "TM", 1, 5},
      {Vendor::kEpson, {0x5F, 'T', 'M'}, Read::kWait, "", 0, 0},
      {Vendor::kEpson, {'T', 'M', 0x00}, Read::kWait, "", 0, 0},
      {Vendor::kEpson, {0x5F, 0x00}, Read::kDone, "", 0, 2},
      {Vendor::kSeiko, {0x02, 'S', 'I', 'I', 0x00}, Read::kDone, "SII", 0, 5},
      {Vendor::kStar,
       {0x1B, 0x23, 0x2A, 0x2C, 'T', 'S', 'P', 0x0A, 0x00},
       Read::kDone,
       "TSP",
       0,
       9},
      {Vendor::kStar, {0x1B, 0x23, 0x2A, 0x2C, 'T', 'S', 'P', 0x0A}, Read::kWait, "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.data));
    const kd::esc::Framing f = kd::esc::info_framing(c.vendor);
    // A size of 64 leaves room for 63 characters. A minimum of 0 lets the bare 5F 00 count as a
    // complete reply with empty text.
    const kd::esc::MsgRead r = kd::esc::read_msg(c.data, 64, 0, f.header, f.footer);
    EXPECT_EQ(r.state, c.state);
    // For rows that wait, the text and offsets in the table are only fillers and are not compared.
    if (r.state != Read::kDone) continue;
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.begin, c.begin);
    EXPECT_EQ(r.end, c.end);
  }
}

TEST(PrinterReplies, InformationReplyKeepsAtMostSixtyThreeCharacters) {
  // Builds 1 header byte, 100 characters and 1 footer byte, 102 in all.
  Vec data = {0x5F};
  const Vec body(100, 'x');
  data.insert(data.end(), body.begin(), body.end());
  data.push_back(0x00);
  const kd::esc::Framing f = kd::esc::info_framing(Vendor::kEpson);
  const kd::esc::MsgRead r = kd::esc::read_msg(data, 64, 0, f.header, f.footer);
  ASSERT_EQ(r.state, Read::kDone);
  EXPECT_EQ(r.text, std::string(63, 'x'));
  // Only the text is cut to 63 characters; the end still covers all 102 bytes, so the rest of a
  // long reply is not left to be taken for the next one.
  EXPECT_EQ(r.end, data.size());
}

TEST(PrinterReplies, StatusByteIsTheFirstOfTheVendorsForm) {
  struct Case {
    Vendor vendor;
    Vec data;
    Read state;
    uint8_t byte;
  };
  // The Epson bytes accepted here have bits 1 and 4 set and bits 0 and 7 clear: 0x12 is 0001 0010.
  // 0xFF is passed over because bits 0 and 7 are set, 0x13 because of bit 0 and 0x92 because of
  // bit 7. The Seiko bytes accepted have A as their high digit, so 0xB0 is skipped and 0xAF taken.
  const Case cases[] = {
      {Vendor::kEpson, {}, Read::kWait, 0},
      {Vendor::kEpson, {0x16}, Read::kDone, 0x16},
      {Vendor::kEpson, {0x00, 0xFF, 0x12, 0x16}, Read::kDone, 0x12},  // skipped up to it
      {Vendor::kEpson, {0x00, 0x13, 0x92}, Read::kFail, 0},           // bits 0 and 7 refused
      {Vendor::kSeiko, {0xA8}, Read::kDone, 0xA8},
      {Vendor::kSeiko, {0x12, 0xB0, 0xAF}, Read::kDone, 0xAF},
      {Vendor::kSeiko, {0x12, 0x16}, Read::kFail, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.data));
    const kd::esc::StatusRead r = kd::esc::read_status(c.vendor, c.data);
    EXPECT_EQ(r.state, c.state);
    // A failed or waiting read has no byte to compare.
    if (r.state == Read::kDone) {
      EXPECT_EQ(r.byte, c.byte);
    }
  }
}

// Every row of the status reply table: the byte, the statuses it raises (in order), the drawer
// and the error.
TEST(PrinterReplies, EachStatusReplysBits) {
  struct Case {
    Reply reply;
    uint8_t byte;
    std::vector<std::string> statuses;
    // Null when the reply says nothing about the drawer, which differs from "closed".
    const char* drawer;
    // 0 means no error. A status such as a paper jam can come with or without one.
    KD_result_t code;
    const char* error;
  };
  // Epson bytes are 0x12 plus flag bits. For the drawer 0x04 means closed, and 0x08 or 0x20 adds
  // offline: 0x1E is 0x12 + 0x0C, closed and offline. Paper out needs both bits of 0x60, so 0x32
  // raises nothing, and in 0x7E it hides paper low. In the error reply 0x76 differs from 0x56 by
  // 0x20 alone, which turns a recoverable error into an unrecoverable one.
  const Case cases[] = {
      {Reply::kEpsonDrawer, 0x16, {}, "closed", 0, nullptr},
      {Reply::kEpsonDrawer, 0x12, {}, "open", 0, nullptr},
      {Reply::kEpsonDrawer, 0x1E, {"offline"}, "closed", 0, nullptr},
      {Reply::kEpsonDrawer, 0x32, {"offline"}, "open", 0, nullptr},
      {Reply::kEpsonPaper, 0x12, {}, nullptr, 0, nullptr},
      {Reply::kEpsonPaper, 0x72, {"paper_out"}, nullptr, 0, nullptr},
      {Reply::kEpsonPaper, 0x32, {}, nullptr, 0, nullptr},  // bit 5 alone
      {Reply::kEpsonPaper, 0x1E, {"paper_low"}, nullptr, 0, nullptr},
      {Reply::kEpsonPaper, 0x7E, {"paper_out"}, nullptr, 0, nullptr},
      {Reply::kEpsonOffline, 0x16, {"cover_open"}, nullptr, 0, nullptr},
      {Reply::kEpsonOffline, 0x32, {"paper_out"}, nullptr, 0, nullptr},
      {Reply::kEpsonOffline, 0x36, {"cover_open", "paper_out"}, nullptr, 0, nullptr},
      {Reply::kEpsonOffline,
       0x52,
       {},
       nullptr,
       KD_RESULT_DEVICE_ERROR,
       "Printer reported general offline error"},
      {Reply::kEpsonError, 0x12, {}, nullptr, 0, nullptr},
      {Reply::kEpsonError, 0x1A, {"paper_jam"}, nullptr, 0, nullptr},
      {Reply::kEpsonError,
       0x76,
       {},
       nullptr,
       KD_RESULT_DEVICE_ERROR,
       "Printer reported unrecoverable error and needs to be restarted"},
      {Reply::kEpsonError,
       0x56,
       {},
       nullptr,
       KD_RESULT_DEVICE_ERROR,
       "Printer reported recoverable error and needs to be restarted"},
      {Reply::kEpsonError,
       0x5A,
       {"paper_jam"},
       nullptr,
       KD_RESULT_GENERICFAIL,
       "Printer is fixing error. Please retry."},
      {Reply::kSeikoInternal, 0xA0, {}, nullptr, 0, nullptr},
      {Reply::kSeikoInternal,
       0xA3,
       {},
       nullptr,
       KD_RESULT_DEVICE_ERROR,
       "Printer reported voltage error"},
      {Reply::kSeikoInternal,
       0xA2,
       {},
       nullptr,
       KD_RESULT_DEVICE_ERROR,
       "Printer reported hardware error"},
      {Reply::kSeikoInternal,
       0xAC,
       {"paper_jam"},
       nullptr,
       KD_RESULT_DEVICE_ERROR,
       "Printer reported head temperature error"},
      {Reply::kSeikoInternal, 0xA8, {"paper_jam"}, nullptr, 0, nullptr},
      {Reply::kSeikoExternal, 0xA9, {"paper_out"}, nullptr, 0, nullptr},
      {Reply::kSeikoExternal, 0xA8, {"cover_open"}, nullptr, 0, nullptr},
      {Reply::kSeikoPrinter, 0xA2, {}, nullptr, 0, nullptr},
      {Reply::kSeikoPrinter, 0xA4, {"printing"}, nullptr, 0, nullptr},
      {Reply::kSeikoPrinter, 0xAD, {"printing"}, nullptr, 0, nullptr},
      {Reply::kSeikoDrawer, 0xA8, {}, "closed", 0, nullptr},
      {Reply::kSeikoDrawer, 0xA7, {}, "open", 0, nullptr},
      {Reply::kSeikoOffline, 0xA3, {"paper_out"}, nullptr, 0, nullptr},
      {Reply::kSeikoOffline, 0xA1, {"cover_open"}, nullptr, 0, nullptr},
      {Reply::kSeikoCutter, 0xA2, {"paper_jam"}, nullptr, 0, nullptr},
      {Reply::kSeikoCutter, 0xA4, {}, nullptr, 0, nullptr},
  };
  // A Seiko byte has no meaning without its reply kind: 0xA8 is a paper jam as an internal error,
  // an open cover as an external error and a closed drawer as a drawer status. That is why
  // interpret takes both.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.reply)) + " byte " + std::to_string(c.byte));
    const kd::esc::Effects e = kd::esc::interpret(c.reply, c.byte);
    // Converted to std::string so that the names are compared by their text and not by pointer.
    std::vector<std::string> got(e.statuses.begin(), e.statuses.end());
    // Compares the whole list, so a wrong order, an extra status or a repeated one fails too.
    EXPECT_EQ(got, c.statuses);
    EXPECT_STREQ(e.drawer, c.drawer);
    EXPECT_EQ(e.code, c.code);
    EXPECT_STREQ(e.error, c.error);
  }
}

// The accepted rows fit one rule: bits 1 to 3 give the low part of the length and bit 5 adds 8. So
// 0x0F gives 7, 0x23 gives 1 + 8 = 9 and 0x2F gives 7 + 8 = 15. The zero rows are no headers: 0x0E
// lacks bit 0, 0x31 has bit 4, 0x8F has bit 7, and 0x01 and 0x03 would give lengths under 7.
TEST(StarStatusMessage, LengthOfEachHeader) {
  const std::pair<uint8_t, size_t> cases[] = {
      {0x0F, 7},  {0x21, 8},  {0x23, 9}, {0x25, 10}, {0x27, 11}, {0x29, 12}, {0x2B, 13},
      {0x2D, 14}, {0x2F, 15}, {0x01, 0}, {0x03, 0},  {0x0E, 0},  {0x31, 0},  {0x8F, 0},
  };
  for (const auto& [h, n] : cases) EXPECT_EQ(kd::esc::asb_length(h), n) << int(h);
}

// The header byte fixes how many bytes must be there. One byte short means wait, so that a message
// arriving in pieces is never read half complete.
TEST(StarStatusMessage, CompleteOnlyWithEveryByteOfItsLength) {
  struct Case {
    Vec data;
    Read state;
    size_t begin, length;
  };
  // With two stray bytes before 0x0F the data must hold 2 + 7 = 9 bytes; at 8 it still waits.
  // Seven zero bytes are enough in number but contain no header, so they wait as well.
  const Case cases[] = {
      {{0x0F, 0, 0, 0, 0, 0}, Read::kWait, 0, 0},  // under 7 bytes
      {{0x0F, 0, 0, 0, 0, 0, 0}, Read::kDone, 0, 7},
      {{0x23, 0, 0, 0, 0, 0, 0, 0}, Read::kWait, 0, 0},  // 9 wanted
      {{0x23, 0, 0, 0, 0, 0, 0, 0, 0}, Read::kDone, 0, 9},
      {{0x00, 0x12, 0x0F, 0, 0, 0, 0, 0, 0}, Read::kDone, 2, 7},  // bytes before skipped
      {{0x00, 0x12, 0x0F, 0, 0, 0, 0, 0}, Read::kWait, 0, 0},
      {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, Read::kWait, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.data));
    const kd::esc::AsbFind f = kd::esc::find_asb(c.data);
    EXPECT_EQ(f.state, c.state);
    if (f.state != Read::kDone) continue;
    EXPECT_EQ(f.begin, c.begin);
    EXPECT_EQ(f.length, c.length);
  }
}

// A 15-byte message with one bit set: byte, bit, what it gives.
TEST(StarStatusMessage, EachBitOfTheTable) {
  struct Case {
    size_t byte;
    int bit;
    std::vector<std::string> statuses;  // after "idle"
    const char* error;
  };
  // Bytes are counted from the header as 0 and bits from the lowest as 0, so {3, 5} is 0x20 in the
  // fourth byte. The last row sets a bit that has no meaning in the table and must leave "idle"
  // alone.
  const Case cases[] = {
      {2, 6, {"offline"}, nullptr},
      {2, 5, {"cover_open"}, nullptr},
      {2, 3, {"offline"}, nullptr},
      {3, 6, {}, "Printer reported high printer head temperature"},
      {3, 5, {}, "Printer reported non-recoverable error"},
      {3, 3, {"paper_jam"}, nullptr},
      {3, 2, {}, "Printer reported error with head thermistor"},
      {4, 1, {}, "Printer reported voltage error"},
      {5, 3, {"paper_out"}, nullptr},
      {9, 6, {}, "Printer stopped due to high PCB temperature"},
      {9, 5, {}, "Printer reported cash drawer function error"},
      {9, 3, {}, "Printer reported FLASH access error"},
      {9, 2, {}, "Printer reported EEPROM access error"},
      {9, 1, {}, "Printer reported SRAM access error"},
      {10, 6, {}, "Printer reported PCB thermistor error"},
      {10, 5, {}, "Printer reported Sensor adjustment error"},
      {10, 3, {"cover_open"}, nullptr},
      {6, 1, {}, nullptr},  // no row
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.byte) + "." + std::to_string(c.bit));
    // Fifteen bytes, so that the rows for bytes 9 and 10 lie within the message.
    Vec msg(15, 0);
    // 0x2F is the header whose length is 15; it has to agree with the size above.
    msg[0] = 0x2F;
    msg[c.byte] = static_cast<uint8_t>(1u << c.bit);
    const kd::esc::Effects e = kd::esc::interpret_asb(msg, false);
    // A full reading begins with "idle" even when an error or another status follows. status_rank
    // places "idle" below the other statuses expected here.
    std::vector<std::string> want = {"idle"};
    want.insert(want.end(), c.statuses.begin(), c.statuses.end());
    EXPECT_EQ(std::vector<std::string>(e.statuses.begin(), e.statuses.end()), want);
    EXPECT_STREQ(e.error, c.error);
    // Every error text in this table comes with the same code, and a status without an error
    // leaves the code at 0.
    EXPECT_EQ(e.code, c.error != nullptr ? KD_RESULT_DEVICE_ERROR : 0);
    // No row sets bit 2 of byte 2, the drawer bit, so the drawer reads closed throughout.
    EXPECT_STREQ(e.drawer, "closed");
  }
}

TEST(StarStatusMessage, ShortMessageHasNoRowsPastItsEndAndDrawerBitReadsOpen) {
  // 0x04 in byte 2 is the drawer bit, the only one set.
  Vec msg = {0x0F, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00};
  kd::esc::Effects e = kd::esc::interpret_asb(msg, false);
  EXPECT_STREQ(e.drawer, "open");
  EXPECT_EQ(e.error, nullptr);
  // Byte 9 and 10 would be errors, but a 7-byte message has none.
  Vec body_bit = {0x0F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  // The 0x10 sits in byte 6, the last of the 7, so the check of the form has to reach the end of
  // the message.
  e = kd::esc::interpret_asb(body_bit, false);  // bit 4 may never be set in the body
  EXPECT_EQ(e.code, KD_RESULT_DEVICE_ERROR);
  EXPECT_STREQ(e.error, "Printer status request failed: error reading out status message");
  // Byte 2 again has the drawer bit, and 0x20 in byte 3 would be the non-recoverable error in a
  // full reading.
  Vec error_bit = {0x0F, 0x00, 0x04, 0x20, 0x00, 0x00, 0x00};
  e = kd::esc::interpret_asb(error_bit, true);  // the drawer alone
  EXPECT_STREQ(e.drawer, "open");
  EXPECT_EQ(e.error, nullptr);
  // Not even "idle" is reported when only the drawer is read.
  EXPECT_TRUE(e.statuses.empty());
}

TEST(StarReader, ReaderStatusReply) {
  struct Case {
    Vec data;
    Read state;
    bool connected;
    size_t end;
  };
  // The reply is the four bytes of the request and then one status byte. 0x02 and 0x03 mean
  // connected and 0x01 does not, so bit 1 decides. In the last row one stray byte and the 5 of the
  // reply give end 6, and the 0x99 behind it is left in the data.
  const Case cases[] = {
      {{0x1B, 0x1D, 0x42, 0x31}, Read::kWait, false, 0},
      {{0x1B, 0x1D, 0x42, 0x31, 0x02}, Read::kDone, true, 5},
      {{0x1B, 0x1D, 0x42, 0x31, 0x01}, Read::kDone, false, 5},
      {{0x55, 0x1B, 0x1D, 0x42, 0x31, 0x03, 0x99}, Read::kDone, true, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.data));
    const kd::esc::ReaderStatus r = kd::esc::read_reader_status(c.data);
    EXPECT_EQ(r.state, c.state);
    if (r.state != Read::kDone) continue;
    EXPECT_EQ(r.connected, c.connected);
    EXPECT_EQ(r.end, c.end);
  }
}

TEST(StarReader, BarcodeReply) {
  // The reply starts with the same four bytes as the "Get barcode" command.
  const Vec h = {0x1B, 0x1D, 0x42, 0x32};
  // Puts the header before a tail made of a two-byte length and the scan.
  auto reply = [&](Vec tail) {
    Vec v = h;
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  // The length has its low byte first: 2C 01 is 0x012C = 300, the number of '7's added next. All
  // of them are there, so the read is done, yet the text stops at 255.
  Vec long_scan = reply({0x2C, 0x01});
  long_scan.insert(long_scan.end(), 300, '7');
  struct Case {
    Vec data;
    Read state;
    bool empty;
    std::string text;
  };
  // One length byte of two is not enough, so the first row waits, while a full length of 0 means
  // no scan. A length of 5 with three bytes waits; with CR and LF the five are complete and the
  // text ends before the CR, giving "123". A scan without a line end is kept whole, as with "ABC".
  const Case cases[] = {
      {reply({0x00}), Read::kWait, false, ""},
      {reply({0x00, 0x00}), Read::kDone, true, ""},
      {reply({0x05, 0x00, '1', '2', '3'}), Read::kWait, false, ""},
      {reply({0x05, 0x00, '1', '2', '3', '\r', '\n'}), Read::kDone, false, "123"},
      {reply({0x03, 0x00, 'A', 'B', 'C'}), Read::kDone, false, "ABC"},
      {long_scan, Read::kDone, false, std::string(255, '7')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data.size());
    const kd::esc::BarcodeRead r = kd::esc::read_barcode_reply(c.data);
    EXPECT_EQ(r.state, c.state);
    // While waiting, empty and text carry no meaning; empty is true only for a finished reply of
    // length 0.
    if (r.state != Read::kDone) continue;
    EXPECT_EQ(r.empty, c.empty);
    EXPECT_EQ(r.text, c.text);
  }
}

TEST(PrinterStatusNames, RankByPriorityWithUnknownLowest) {
  const char* order[] = {"paper_jam", "paper_out", "cover_open", "paper_low",
                         "printing",  "offline",   "idle",       "na"};
  // Ranks count from 1 in the order of kStatusNames, so this list has to change together with that
  // table.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(kd::esc::status_rank(order[i]), i + 1) << order[i];
  // 0 is the smallest number but the lowest priority. Code that picks the better of two names
  // can't simply take the smaller rank.
  EXPECT_EQ(kd::esc::status_rank(nullptr), 0);
  EXPECT_EQ(kd::esc::status_rank("busy"), 0);
  EXPECT_STREQ(kd::esc::status_log_text("na"), "Not available");
}

TEST(PrinterModels, FirstRowOfTheVendorThatTheTextBegins) {
  struct Case {
    Vendor vendor;
    const char* ident;
    uint32_t id;
  };
  // An id of 0 expects no match. "TSP100III" under Epson fails because the vendor is compared too,
  // and "RP-F10" under Seiko because the text must begin with "SII ". Case is ignored, so
  // "tm-t20ii-xyz" still gives 2, and whatever follows the matched part, such as a revision, does
  // not count.
  const Case cases[] = {
      {Vendor::kEpson, "TM-m10 rev2", 1},   {Vendor::kEpson, "tm-t20ii-xyz", 2},
      {Vendor::kEpson, "TM-T70II", 3},      {Vendor::kEpson, "TSP100III", 0},
      {Vendor::kStar, "POP10 1.0", 4},      {Vendor::kStar, "SM-S230i", 6},
      {Vendor::kStar, "SM-T300I", 7},       {Vendor::kStar, "S700 fw", 5},
      {Vendor::kStar, "TSP100III 2.1", 8},  {Vendor::kStar, "TSP650II", 9},
      {Vendor::kSeiko, "SII RP-F10-x", 12}, {Vendor::kSeiko, "SII MP-B20", 10},
      {Vendor::kSeiko, "SII MP-B30", 11},   {Vendor::kSeiko, "RP-F10", 0},
      {Vendor::kStar, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ident != nullptr ? c.ident : "null");
    const kd::esc::Model* m = kd::esc::find_model(c.vendor, c.ident);
    // The ids in the table start at 1, so 0 can stand for a null row here.
    EXPECT_EQ(m != nullptr ? m->id : 0u, c.id);
  }
}

TEST(PrinterModels, CapsAndHandheldByModel) {
  struct Case {
    uint32_t id;
    bool handheld;
    KD_dev_caps_t caps;
  };
  // The drawer goes with not being handheld, and the other two caps come from the row's flags.
  // Model 8 has prints false and is left with the drawer alone, 6 is handheld and only prints, and
  // 4 is the one with a scanner. Id 0 has no row, so it counts as not handheld.
  const Case cases[] = {
      {0, false, KD_CAP_CASHDRAWER},
      {1, false, KD_CAP_CASHDRAWER | KD_CAP_PRINT},
      {4, false, KD_CAP_CASHDRAWER | KD_CAP_PRINT | KD_CAP_BARCODEREAD},
      {5, false, KD_CAP_CASHDRAWER | KD_CAP_PRINT},
      {6, true, KD_CAP_PRINT},
      {7, true, KD_CAP_PRINT},
      {8, false, KD_CAP_CASHDRAWER},
      {10, true, KD_CAP_PRINT},
      {11, true, KD_CAP_PRINT},
      {12, false, KD_CAP_CASHDRAWER | KD_CAP_PRINT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(kd::esc::is_handheld(c.id), c.handheld);
    EXPECT_EQ(kd::esc::caps(c.id), c.caps);
  }
  // The longer deadline belongs to Bluetooth alone; IP takes the value for every other connection.
  EXPECT_EQ(kd::esc::step_ms(KD_CONN_IP), 4000);
  EXPECT_EQ(kd::esc::step_ms(KD_CONN_BLUETOOTH), 8000);
}

}  // namespace
