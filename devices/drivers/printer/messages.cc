/*
 * Turns commands into bytes and received bytes into findings, using constant tables and functions
 * that touch no device state. Outgoing data comes from command and print_job. On the way in, the
 * read and find functions search all unread bytes for one complete reply and report its state; the
 * interpret functions then turn its bits into status names, a drawer state or an error. No
 * function here removes input: callers do that, most by the offsets returned, and call again with
 * more bytes when a reply is incomplete. status_rank orders the names, so the caller can keep the
 * most important one.
 */
#include "drivers/printer/messages.h"

#include <algorithm>
#include <cstring>

namespace kd::esc {
namespace {

constexpr uint8_t kReset[] = {0x1B, 0x40};
constexpr uint8_t kEpsonDisableAsb[] = {0x1D, 0x61, 0x00, 0x1C, 0x28, 0x65, 0x02,
                                        0x00, 0x33, 0x00, 0x1D, 0x6A, 0x00};
constexpr uint8_t kStarDisableAsb[] = {0x1B, 0x1E, 0x61, 0x00};
constexpr uint8_t kSeikoDisableAsb[] = {0x1D, 0x61, 0x00};
constexpr uint8_t kSerial[] = {0x1D, 0x49, 0x44};
constexpr uint8_t kFirmware[] = {0x1D, 0x49, 0x41};
constexpr uint8_t kStarFirmware[] = {0x1B, 0x23, 0x2A, 0x0A, 0x00};
constexpr uint8_t kManuf[] = {0x1D, 0x49, 0x42};
constexpr uint8_t kModel[] = {0x1D, 0x49, 0x43};
constexpr uint8_t kEpsonDrawer[] = {0x10, 0x04, 0x01};
constexpr uint8_t kStarStatus[] = {0x1B, 0x06, 0x01};
constexpr uint8_t kSeikoDrawer[] = {0x1D, 0x72, 0x03};
constexpr uint8_t kSeikoPrinter[] = {0x1D, 0x72, 0x02};
constexpr uint8_t kEpsonPaper[] = {0x10, 0x04, 0x04};
constexpr uint8_t kEpsonOffline[] = {0x10, 0x04, 0x02};
constexpr uint8_t kSeikoOffline[] = {0x1D, 0x72, 0x08};
constexpr uint8_t kEpsonError[] = {0x10, 0x04, 0x03};
constexpr uint8_t kSeikoInternal[] = {0x1D, 0x72, 0x00};
constexpr uint8_t kSeikoExternal[] = {0x1D, 0x72, 0x01};
constexpr uint8_t kSeikoCutter[] = {0x1D, 0x72, 0x09};
constexpr uint8_t kOpenDrawer[] = {0x10, 0x14, 0x01, 0x00, 0x02};
constexpr uint8_t kStarOpenDrawer[] = {0x07};
constexpr uint8_t kSelectMode[] = {0x1B, 0x53};
constexpr uint8_t kStarSelectMode[] = {0x1B, 0x1D, 0x50, 0x31};
constexpr uint8_t kReaderStatus[] = {0x1B, 0x1D, 0x42, 0x31};
constexpr uint8_t kClearReader[] = {0x1B, 0x1D, 0x42, 0x33};
constexpr uint8_t kGetBarcode[] = {0x1B, 0x1D, 0x42, 0x32};

// The row holds a view of its bytes, so the arrays it points to must live as long as the table;
// constants at namespace scope do.
struct CommandRow {
  Cmd cmd;
  Vendor vendor;
  Bytes bytes;
  const char* descr;
};
constexpr Vendor E = Vendor::kEpson;
constexpr Vendor S = Vendor::kStar;
constexpr Vendor I = Vendor::kSeiko;
// Looked up by the pair of command and vendor. A pair without a row is unsupported and yields
// empty bytes, as with Cmd::kModel for Star. Star's drawer and printer requests send the same
// bytes, because one reply carries both answers and interpret_asb picks the part wanted.
constexpr CommandRow kCommands[] = {
    {Cmd::kReset, E, kReset, "Reset printer settings"},
    {Cmd::kReset, S, kReset, "Reset printer settings"},
    {Cmd::kReset, I, kReset, "Reset printer settings"},
    {Cmd::kDisableAsb, E, kEpsonDisableAsb, "Disable auto-status"},
    {Cmd::kDisableAsb, S, kStarDisableAsb, "Disable auto-status"},
    {Cmd::kDisableAsb, I, kSeikoDisableAsb, "Disable auto-status"},
    {Cmd::kSerial, E, kSerial, "Get serial number"},
    {Cmd::kFirmware, E, kFirmware, "Get firmware version"},
    {Cmd::kFirmware, S, kStarFirmware, "Get firmware version"},
    {Cmd::kFirmware, I, kFirmware, "Get firmware version"},
    {Cmd::kManuf, E, kManuf, "Get manufacturer"},
    {Cmd::kManuf, I, kManuf, "Get manufacturer"},
    {Cmd::kModel, E, kModel, "Get model"},
    {Cmd::kModel, I, kModel, "Get model"},
    {Cmd::kDrawerStatus, E, kEpsonDrawer, "Cash drawer status request"},
    {Cmd::kDrawerStatus, S, kStarStatus, "Status request"},
    {Cmd::kDrawerStatus, I, kSeikoDrawer, "Cash drawer status request"},
    {Cmd::kPrinterStatus, S, kStarStatus, "Status request"},
    {Cmd::kPrinterStatus, I, kSeikoPrinter, "Printer status request"},
    {Cmd::kPaperStatus, E, kEpsonPaper, "Paper status request"},
    {Cmd::kOfflineStatus, E, kEpsonOffline, "Offline status request"},
    {Cmd::kOfflineStatus, I, kSeikoOffline, "Offline status request"},
    {Cmd::kErrorStatus, E, kEpsonError, "Error status request"},
    {Cmd::kInternalError, I, kSeikoInternal, "Internal error status request"},
    {Cmd::kExternalError, I, kSeikoExternal, "External error status request"},
    {Cmd::kCutterStatus, I, kSeikoCutter, "Cutter status request"},
    {Cmd::kOpenDrawer, E, kOpenDrawer, "Cash drawer open request"},
    {Cmd::kOpenDrawer, S, kStarOpenDrawer, "Cash drawer open request"},
    {Cmd::kOpenDrawer, I, kOpenDrawer, "Cash drawer open request"},
    {Cmd::kSelectMode, E, kSelectMode, "Select mode"},
    {Cmd::kSelectMode, S, kStarSelectMode, "Select mode"},
    {Cmd::kSelectMode, I, kSelectMode, "Select mode"},
    {Cmd::kReaderStatus, S, kReaderStatus, "Query reader status"},
    {Cmd::kClearReader, S, kClearReader, "Clear buffer"},
    {Cmd::kGetBarcode, S, kGetBarcode, "Get barcode"},
};

// The print's trailers.
constexpr uint8_t kFeed5[] = {0x1B, 0x64, 0x05};
// Added after the feed for Epson and Seiko, and left out on handhelds.
constexpr uint8_t kCut[] = {0x1D, 0x56, 0x01};
constexpr uint8_t kStarHandheldFeed[] = {0x1B, 0x4A, 0x65};
// Star's feed and cut are one trailer, so handhelds get a different array rather than a shortened
// one.
constexpr uint8_t kStarFeedCut[] = {0x1B, 0x61, 0x03, 0x1B, 0x64, 0x03};

constexpr uint8_t kEpsonInfoHeader[] = {0x5F};
constexpr uint8_t kSeikoInfoHeader[] = {0x02};
constexpr uint8_t kZero[] = {0x00};
constexpr uint8_t kStarInfoHeader[] = {0x1B, 0x23, 0x2A, 0x2C};
// Two bytes that must appear together; a lone first byte inside the text does not end the message.
constexpr uint8_t kStarInfoFooter[] = {0x0A, 0x00};

// One bit rule of a status reply. Rules of one non-zero group are alternatives: only the first
// that matches counts.
enum class Does { kStatus, kDrawerClosedIfSet, kError };
// Group numbers count within one reply, because interpret skips the rows of other replies. It
// remembers just the last group taken, so rows of one group must stay together in the table.
struct BitRule {
  Reply reply;
  uint8_t mask;  // every bit of it set
  int group;
  Does does;
  const char* text;  // status name or error text
  // Read for kError rows; the others carry 0.
  KD_result_t code;
};
// Row order decides within a group. Paper byte 0x7E has both 0x60 and 0x0C set, but the first rule
// wins and gives "paper_out" alone. A two-bit mask needs both bits: 0x32 has 0x20 without 0x40 and
// reports nothing.
constexpr BitRule kBitRules[] = {
    {Reply::kEpsonDrawer, 0x04, 0, Does::kDrawerClosedIfSet, nullptr, 0},
    {Reply::kEpsonDrawer, 0x08, 1, Does::kStatus, "offline", 0},
    {Reply::kEpsonDrawer, 0x20, 1, Does::kStatus, "offline", 0},
    {Reply::kEpsonPaper, 0x60, 1, Does::kStatus, "paper_out", 0},
    {Reply::kEpsonPaper, 0x0C, 1, Does::kStatus, "paper_low", 0},
    {Reply::kEpsonOffline, 0x04, 0, Does::kStatus, "cover_open", 0},
    {Reply::kEpsonOffline, 0x20, 0, Does::kStatus, "paper_out", 0},
    {Reply::kEpsonOffline, 0x40, 0, Does::kError, "Printer reported general offline error",
     KD_RESULT_DEVICE_ERROR},
    {Reply::kEpsonError, 0x08, 0, Does::kStatus, "paper_jam", 0},
    {Reply::kEpsonError, 0x20, 1, Does::kError,
     "Printer reported unrecoverable error and needs to be restarted", KD_RESULT_DEVICE_ERROR},
    {Reply::kEpsonError, 0x04, 1, Does::kError,
     "Printer reported recoverable error and needs to be restarted", KD_RESULT_DEVICE_ERROR},
    {Reply::kEpsonError, 0x40, 1, Does::kError, "Printer is fixing error. Please retry.",
     KD_RESULT_GENERICFAIL},
    {Reply::kSeikoInternal, 0x08, 0, Does::kStatus, "paper_jam", 0},
    {Reply::kSeikoInternal, 0x01, 1, Does::kError, "Printer reported voltage error",
     KD_RESULT_DEVICE_ERROR},
    {Reply::kSeikoInternal, 0x02, 1, Does::kError, "Printer reported hardware error",
     KD_RESULT_DEVICE_ERROR},
    {Reply::kSeikoInternal, 0x04, 1, Does::kError, "Printer reported head temperature error",
     KD_RESULT_DEVICE_ERROR},
    {Reply::kSeikoExternal, 0x01, 1, Does::kStatus, "paper_out", 0},
    {Reply::kSeikoExternal, 0x08, 1, Does::kStatus, "cover_open", 0},
    {Reply::kSeikoPrinter, 0x01, 1, Does::kStatus, "printing", 0},
    {Reply::kSeikoPrinter, 0x04, 1, Does::kStatus, "printing", 0},
    {Reply::kSeikoPrinter, 0x08, 1, Does::kStatus, "printing", 0},
    {Reply::kSeikoDrawer, 0x08, 0, Does::kDrawerClosedIfSet, nullptr, 0},
    {Reply::kSeikoOffline, 0x02, 1, Does::kStatus, "paper_out", 0},
    {Reply::kSeikoOffline, 0x01, 1, Does::kStatus, "cover_open", 0},
    {Reply::kSeikoCutter, 0x01, 1, Does::kStatus, "paper_jam", 0},
    {Reply::kSeikoCutter, 0x02, 1, Does::kStatus, "paper_jam", 0},
};

// The first byte of a Star message fixes its total length, header included.
struct AsbLength {
  uint8_t header;
  size_t length;
};
constexpr AsbLength kAsbLengths[] = {{0x0F, 7},  {0x21, 8},  {0x23, 9},  {0x25, 10}, {0x27, 11},
                                     {0x29, 12}, {0x2B, 13}, {0x2D, 14}, {0x2F, 15}};
// Equal to the shortest length in the table above; a shorter entry would need this lowered, or
// find_asb would hold such a message back.
constexpr size_t kAsbMinimum = 7;

// The Star status bits, tested in this order while the byte exists in the message; a row with a
// status name sets it, one with an error text fails the query.
struct StarBit {
  // Offset from the start of the message, where the header is byte 0.
  size_t byte;
  // A bit number, not a mask: 6 is tested as 0x40.
  int bit;
  const char* status;
  const char* error;
};
// An error row ends the scan, so row order decides which error is reported and which statuses are
// still collected. A 7-byte message ends at byte 6, so the rows for bytes 9 and 10 do not apply to
// it.
constexpr StarBit kStarBits[] = {
    {2, 6, "offline", nullptr},
    {2, 5, "cover_open", nullptr},
    {2, 3, "offline", nullptr},
    {3, 6, nullptr, "Printer reported high printer head temperature"},
    {3, 5, nullptr, "Printer reported non-recoverable error"},
    {3, 3, "paper_jam", nullptr},
    {3, 2, nullptr, "Printer reported error with head thermistor"},
    {4, 1, nullptr, "Printer reported voltage error"},
    {5, 3, "paper_out", nullptr},
    {9, 6, nullptr, "Printer stopped due to high PCB temperature"},
    {9, 5, nullptr, "Printer reported cash drawer function error"},
    {9, 3, nullptr, "Printer reported FLASH access error"},
    {9, 2, nullptr, "Printer reported EEPROM access error"},
    {9, 1, nullptr, "Printer reported SRAM access error"},
    {10, 6, nullptr, "Printer reported PCB thermistor error"},
    {10, 5, nullptr, "Printer reported Sensor adjustment error"},
    {10, 3, "cover_open", nullptr},
};
constexpr size_t kStarDrawerByte = 2;
// Set means open here, the reverse of the kDrawerClosedIfSet rules for the other vendors.
constexpr uint8_t kStarDrawerBit = 0x04;

constexpr size_t kBarcodeMax = 255;

void append(std::vector<uint8_t>* out, Bytes b) { out->insert(out->end(), b.begin(), b.end()); }

// Where `needle` first occurs in `hay` at or after `from`; hay.size() when nowhere.
size_t find_in(Bytes hay, Bytes needle, size_t from) {
  // An empty needle counts as not found. The size test also spares the loop a search that cannot
  // succeed.
  if (needle.empty() || hay.size() < needle.size()) return hay.size();
  for (size_t i = from; i + needle.size() <= hay.size(); ++i) {
    if (std::memcmp(hay.data() + i, needle.data(), needle.size()) == 0) return i;
  }
  // A real match starts below hay.size(), so this value is free to mean "not found", also for
  // empty input.
  return hay.size();
}

// The text up to the first CR or LF, at most `max` bytes.
std::string line_of(Bytes b, size_t max) {
  size_t n = 0;
  while (n < b.size() && n < max && b[n] != '\r' && b[n] != '\n') ++n;
  // Without a CR or LF the whole input is kept, up to the limit.
  return std::string(reinterpret_cast<const char*>(b.data()), n);
}

}  // namespace

Command command(Vendor vendor, Cmd cmd) {
  for (const CommandRow& r : kCommands) {
    if (r.cmd == cmd && r.vendor == vendor) return {r.bytes, r.descr};
  }
  // An unsupported pair is not an error here; send_bytes refuses the empty bytes and uses its own
  // wording for the null description.
  return {{}, nullptr};
}

// The text goes in unchanged, with no escaping or added line end, and the trailer follows. Epson
// and Seiko get a feed, plus a cut unless handheld; Star gets one of its two combined trailers.
std::vector<uint8_t> print_job(Vendor vendor, bool handheld, Bytes text) {
  std::vector<uint8_t> out(text.begin(), text.end());
  if (vendor == Vendor::kStar) {
    append(&out, handheld ? Bytes(kStarHandheldFeed) : Bytes(kStarFeedCut));
  } else {
    append(&out, kFeed5);
    if (!handheld) append(&out, kCut);
  }
  return out;
}

Framing info_framing(Vendor vendor) {
  switch (vendor) {
    case Vendor::kEpson:
      return {kEpsonInfoHeader, kZero};
    case Vendor::kSeiko:
      return {kSeikoInfoHeader, kZero};
    case Vendor::kStar:
      return {kStarInfoHeader, kStarInfoFooter};
  }
  return {};
}

// Finds the first header, then the first footer behind it, so a footer byte ahead of the header is
// ignored. For 5F 41 42 00 with Epson framing and size 64, the body starts at 1 and the footer is
// at 3: the text is "AB", begin is 0 and end is 4.
MsgRead read_msg(Bytes data, size_t size, size_t minimum, Bytes header, Bytes footer) {
  MsgRead r;
  const size_t h = find_in(data, header, 0);
  if (h == data.size()) return r;
  const size_t body = h + header.size();
  const size_t f = find_in(data, footer, body);
  // A missing footer and a body shorter than the minimum both count as not done. The search does
  // not go on to a later footer.
  if (f == data.size() || f - body < minimum) return r;
  // size counts a terminator, so 64 keeps 63 characters; the test for 0 stops size - 1 from
  // wrapping. A longer text is shortened, but r.end still covers the full message, so no tail
  // stays behind in the buffer.
  const size_t keep = size > 0 ? std::min(f - body, size - 1) : 0;
  r.state = Read::kDone;
  r.text.assign(reinterpret_cast<const char*>(data.data() + body), keep);
  r.begin = h;
  r.end = f + footer.size();
  return r;
}

// Takes the first byte with the vendor's fixed bits and skips the rest. Epson's 0x16 passes
// because 0x16 & 0x93 is 0x12; Seiko's must have 0xA as its high half. The bits that the rules
// test lie outside these masks.
StatusRead read_status(Vendor vendor, Bytes data) {
  StatusRead r;
  if (data.empty()) return r;
  const uint8_t mask = vendor == Vendor::kSeiko ? 0xF0 : 0x93;
  const uint8_t want = vendor == Vendor::kSeiko ? 0xA0 : 0x12;
  for (uint8_t b : data) {
    if ((b & mask) == want) {
      r.state = Read::kDone;
      r.byte = b;
      return r;
    }
  }
  // Bytes came but none fits: this fails at once and does not wait for more, while empty input
  // returns earlier.
  r.state = Read::kFail;
  return r;
}

// Applies the rows of one reply to its byte. Epson error byte 0x3E gives "paper_jam" from group 0
// and the unrecoverable error from 0x20; the 0x04 rule also matches but is skipped, since its
// group is taken.
Effects interpret(Reply reply, uint8_t byte) {
  Effects e;
  int taken_group = -1;
  for (const BitRule& r : kBitRules) {
    if (r.reply != reply) continue;
    if (r.does == Does::kDrawerClosedIfSet) {
      // Decided whether the bit is set or not, so e.drawer stays null just for replies without a
      // drawer rule.
      e.drawer = (byte & r.mask) == r.mask ? "closed" : "open";
      continue;
    }
    if ((byte & r.mask) != r.mask || (r.group != 0 && r.group == taken_group)) continue;
    if (r.group != 0) taken_group = r.group;
    if (r.does == Does::kStatus) {
      e.statuses.push_back(r.text);
    } else if (e.error == nullptr) {
      e.code = r.code;
      e.error = r.text;
    }
  }
  return e;
}

// Returns 0 for a byte that is not a known header. The mask is a quick test before the exact
// match: 0x33 fails it, because 0x33 & 0x91 is 0x11.
size_t asb_length(uint8_t header) {
  if ((header & 0x91) != 0x01) return 0;
  for (const AsbLength& a : kAsbLengths) {
    if (a.header == header) return a.length;
  }
  return 0;
}

AsbFind find_asb(Bytes data) {
  AsbFind f;
  if (data.size() < kAsbMinimum) return f;
  for (size_t i = 0; i < data.size(); ++i) {
    const size_t n = asb_length(data[i]);
    if (n == 0) continue;
    // Waits for the rest and does not search past this header. A header 0x23 at offset 2 needs 11
    // bytes in all.
    if (data.size() - i < n) return f;
    f.state = Read::kDone;
    f.begin = i;
    f.length = n;
    return f;
  }
  return f;
}

// Checks the whole message before using a bit of it; on failure the effects hold the error alone,
// with no drawer state or status.
Effects interpret_asb(Bytes msg, bool drawer_only) {
  Effects e;
  bool valid = !msg.empty() && asb_length(msg[0]) == msg.size();
  // Starts at byte 2, so byte 1 goes unchecked. Headers have bit 0 set and these bytes must not,
  // which tells the two apart.
  for (size_t i = 2; valid && i < msg.size(); ++i) valid = (msg[i] & 0x91) == 0;
  if (!valid) {
    e.code = KD_RESULT_DEVICE_ERROR;
    e.error = "Printer status request failed: error reading out status message";
    return e;
  }
  // Byte 2 exists at this point, as the length check allows no message under 7 bytes.
  e.drawer = (msg[kStarDrawerByte] & kStarDrawerBit) != 0 ? "open" : "closed";
  if (drawer_only) return e;
  // Added first as the fallback; apply passes the names on in order and the rank settles which one
  // stays.
  e.statuses.push_back("idle");
  for (const StarBit& b : kStarBits) {
    if (b.byte >= msg.size() || (msg[b.byte] & (1u << b.bit)) == 0) continue;
    if (b.status != nullptr) {
      e.statuses.push_back(b.status);
      continue;
    }
    e.code = KD_RESULT_DEVICE_ERROR;
    e.error = b.error;
    // The statuses found before the error stay in the result.
    break;
  }
  return e;
}

// The reply repeats the 4 request bytes and adds one status byte. With no noise ahead, 5 bytes are
// needed and end is 5; bit 0x02 of the last byte means connected.
ReaderStatus read_reader_status(Bytes data) {
  ReaderStatus r;
  const size_t h = find_in(data, kReaderStatus, 0);
  if (h == data.size() || data.size() < h + sizeof kReaderStatus + 1) return r;
  r.state = Read::kDone;
  r.connected = (data[h + sizeof kReaderStatus] & 0x02) != 0;
  r.end = h + sizeof kReaderStatus + 1;
  return r;
}

// The reply repeats the 4 request bytes, then gives a two-byte length with the low byte first,
// then the scan. Length bytes 0D 00 mean 13 bytes of text, so the reply ends 19 bytes after its
// start.
BarcodeRead read_barcode_reply(Bytes data) {
  BarcodeRead r;
  const size_t h = find_in(data, kGetBarcode, 0);
  const size_t body = h + sizeof kGetBarcode + 2;
  if (h == data.size() || data.size() < body) return r;
  const size_t n = data[body - 2] | (static_cast<size_t>(data[body - 1]) << 8);
  // Length 0 is a complete answer with no scan in it, unlike the returns around it, which mean
  // that bytes are still due.
  if (n == 0) {
    r.state = Read::kDone;
    r.empty = true;
    r.end = body;
    return r;
  }
  if (data.size() - body < n) return r;
  r.state = Read::kDone;
  // The stated length bounds the text, and a CR or LF inside ends it sooner; r.end still covers
  // all n bytes.
  r.text = line_of(data.subspan(body, n), kBarcodeMax);
  r.end = body + n;
  return r;
}

// The rank is the position in kStatusNames plus 1, so the order of that table is the priority
// order: reordering it changes which status set_status keeps. Null and unknown names give 0.
int status_rank(const char* name) {
  if (name == nullptr) return 0;
  for (size_t i = 0; i < std::size(kStatusNames); ++i) {
    if (std::strcmp(kStatusNames[i].name, name) == 0) return static_cast<int>(i) + 1;
  }
  return 0;
}

const char* status_log_text(const char* name) {
  const int r = status_rank(name);
  // Rank 1 is index 0; an unknown name gives an empty text, which can go straight into a log
  // format.
  return r > 0 ? kStatusNames[r - 1].log_text : "";
}

}  // namespace kd::esc
