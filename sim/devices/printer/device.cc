/*
 * Plays the printer's side of the wire by matching the host's bytes against one command table that
 * holds the rows of three vendors. Bytes from the endpoint collect in pending_, on_bytes() cuts
 * them into commands and text runs and logs them, and handle() carries out each matched command.
 * Replies are computed from facts_, which commands can also change: a drawer check can open the
 * drawer, the end of a print can use up the paper, and a barcode request takes a scan off the
 * queue. The answer to a command can therefore depend on the commands before it. parse_flag()
 * fills the same Facts from a command line before the simulator is built.
 */
#include "printer/device.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/args.h"

namespace devsim::printer {

using namespace std::literals;

// What handle() does for a matched row. Vendors share a value where the action is the same, and
// the Epson and Seiko status values also serve as keys into kBits.
enum class Does {
  kNothing,
  kSerial,
  kFirmware,
  kManuf,
  kModel,
  kStarFirmware,
  kEpsonDrawer,
  kEpsonPaper,
  kEpsonOffline,
  kEpsonError,
  kSeikoInternal,
  kSeikoExternal,
  kSeikoPrinter,
  kSeikoDrawer,
  kSeikoOffline,
  kSeikoCutter,
  kStarStatus,
  kOpenDrawer,
  kDisableAsb,
  kEndOfPrint,
  kReaderStatus,
  kClearReader,
  kGetBarcode,
};

// Only declared in the header, so that Does can stay private to this file. It is a public member
// because the table below, outside the class, has to name it.
struct PrinterSim::Row {
  Vendor vendor;
  // Never empty: an empty row would match without using up input, so on_bytes() would not end, and
  // the text scan reads bytes[0]. The sv literals carry their length, so 0x00 bytes inside a
  // command count.
  std::string_view bytes;
  const char* name;
  Does does;
};

namespace {

constexpr Vendor E = Vendor::kEpson;
constexpr Vendor S = Vendor::kStar;
constexpr Vendor I = Vendor::kSeiko;

// The command table of the three wires.
const PrinterSim::Row kRows[] = {
    {E, "\x1B\x40"sv, "Initialize printer", Does::kNothing},
    {E, "\x1D\x61\x00"sv, "Disable automatic status back", Does::kDisableAsb},
    {E, "\x1C\x28\x65\x02\x00\x33\x00"sv, "Disable automatic status (FS ( e)", Does::kNothing},
    {E, "\x1D\x6A\x00"sv, "Disable automatic ink status back", Does::kNothing},
    {E, "\x1D\x49\x44"sv, "Transmit serial number", Does::kSerial},
    {E, "\x1D\x49\x41"sv, "Transmit firmware version", Does::kFirmware},
    {E, "\x1D\x49\x42"sv, "Transmit manufacturer", Does::kManuf},
    {E, "\x1D\x49\x43"sv, "Transmit model", Does::kModel},
    {E, "\x10\x04\x01"sv, "Cash drawer status request", Does::kEpsonDrawer},
    {E, "\x10\x04\x02"sv, "Offline status request", Does::kEpsonOffline},
    {E, "\x10\x04\x03"sv, "Error status request", Does::kEpsonError},
    {E, "\x10\x04\x04"sv, "Paper status request", Does::kEpsonPaper},
    {E, "\x10\x14\x01\x00\x02"sv, "Cash drawer open request", Does::kOpenDrawer},
    {E, "\x1B\x53"sv, "Select standard mode", Does::kNothing},
    {E, "\x1B\x64\x05"sv, "Print and feed 5 lines", Does::kNothing},
    {E, "\x1D\x56\x01"sv, "Partial cut", Does::kEndOfPrint},

    {S, "\x1B\x40"sv, "Initialize printer", Does::kNothing},
    {S, "\x1B\x1E\x61\x00"sv, "Disable automatic status", Does::kDisableAsb},
    {S, "\x1B\x23\x2A\x0A\x00"sv, "Firmware version request", Does::kStarFirmware},
    {S, "\x1B\x06\x01"sv, "Status request", Does::kStarStatus},
    {S, "\x07"sv, "Cash drawer open request", Does::kOpenDrawer},
    {S, "\x1B\x1D\x50\x31"sv, "Select mode", Does::kNothing},
    {S, "\x1B\x61\x03"sv, "Feed 3 lines", Does::kNothing},
    {S, "\x1B\x64\x03"sv, "Partial cut", Does::kEndOfPrint},
    {S, "\x1B\x4A\x65"sv, "Feed paper", Does::kEndOfPrint},
    {S, "\x1B\x1D\x42\x31"sv, "Query reader status", Does::kReaderStatus},
    {S, "\x1B\x1D\x42\x33"sv, "Clear reader buffer", Does::kClearReader},
    {S, "\x1B\x1D\x42\x32"sv, "Get barcode", Does::kGetBarcode},

    {I, "\x1B\x40"sv, "Initialize printer", Does::kNothing},
    {I, "\x1D\x61\x00"sv, "Disable automatic status back", Does::kDisableAsb},
    {I, "\x1D\x49\x41"sv, "Transmit firmware version", Does::kFirmware},
    {I, "\x1D\x49\x42"sv, "Transmit manufacturer", Does::kManuf},
    {I, "\x1D\x49\x43"sv, "Transmit model", Does::kModel},
    {I, "\x1D\x72\x00"sv, "Internal error status request", Does::kSeikoInternal},
    {I, "\x1D\x72\x01"sv, "External error status request", Does::kSeikoExternal},
    {I, "\x1D\x72\x02"sv, "Printer status request", Does::kSeikoPrinter},
    {I, "\x1D\x72\x03"sv, "Cash drawer status request", Does::kSeikoDrawer},
    {I, "\x1D\x72\x08"sv, "Offline status request", Does::kSeikoOffline},
    {I, "\x1D\x72\x09"sv, "Cutter status request", Does::kSeikoCutter},
    {I, "\x10\x14\x01\x00\x02"sv, "Cash drawer open request", Does::kOpenDrawer},
    {I, "\x1B\x53"sv, "Select standard mode", Does::kNothing},
    {I, "\x1B\x64\x05"sv, "Print and feed 5 lines", Does::kNothing},
    {I, "\x1D\x56\x01"sv, "Partial cut", Does::kEndOfPrint},
};

// Copies nothing: the view is valid only until the underlying buffer changes, so on_bytes() takes
// a new one on each pass.
std::string_view view(std::span<const uint8_t> b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

std::vector<uint8_t> bytes_of(std::string_view s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

// Status bits by flag, for the Epson and Seiko status bytes.
struct Bit {
  // Several rows may share a reply; their bits are ORed together. Paper low gives 0x0C and paper
  // out 0x60, so an Epson paper status with both reads 0x12 | 0x0C | 0x60 = 0x7E.
  Does reply;
  uint8_t bit;
  // Null when the row goes by error instead. One of the two must be set, since a null flag makes
  // the readers compare Facts::error with the error pointer.
  bool Facts::*flag;
  const char* error;  // instead of the flag: set when Facts::error names it
};
const Bit kBits[] = {
    {Does::kEpsonDrawer, 0x08, &Facts::offline, nullptr},
    {Does::kEpsonPaper, 0x0C, &Facts::paper_low, nullptr},
    {Does::kEpsonPaper, 0x60, &Facts::paper_out, nullptr},
    {Does::kEpsonOffline, 0x04, &Facts::cover_open, nullptr},
    {Does::kEpsonOffline, 0x20, &Facts::paper_out, nullptr},
    {Does::kEpsonOffline, 0x40, nullptr, "offline"},
    {Does::kEpsonError, 0x08, &Facts::jam, nullptr},
    {Does::kEpsonError, 0x20, nullptr, "unrecoverable"},
    {Does::kEpsonError, 0x04, nullptr, "recoverable"},
    {Does::kEpsonError, 0x40, nullptr, "fixing"},
    {Does::kSeikoInternal, 0x01, nullptr, "voltage"},
    {Does::kSeikoInternal, 0x02, nullptr, "hardware"},
    {Does::kSeikoInternal, 0x04, nullptr, "head"},
    {Does::kSeikoInternal, 0x08, &Facts::jam, nullptr},
    {Does::kSeikoExternal, 0x01, &Facts::paper_out, nullptr},
    {Does::kSeikoExternal, 0x08, &Facts::cover_open, nullptr},
    {Does::kSeikoOffline, 0x02, &Facts::paper_out, nullptr},
    {Does::kSeikoOffline, 0x01, &Facts::cover_open, nullptr},
    {Does::kSeikoCutter, 0x01, &Facts::jam, nullptr},
};

// The Star status message: 9 bytes, header 23.
constexpr uint8_t kStarHeader = 0x23;
constexpr size_t kStarLength = 9;
struct StarBit {
  // Index into the 9-byte message, counted from the header at 0.
  size_t byte;
  uint8_t bit;
  bool Facts::*flag;
};
const StarBit kStarBits[] = {
    {2, 0x20, &Facts::cover_open},
    {2, 0x08, &Facts::offline},
    {3, 0x08, &Facts::jam},
    {5, 0x08, &Facts::paper_out},
};

}  // namespace

// Matches the lower-case word exactly; on an unknown word *out keeps its value.
k::Status parse_vendor(const std::string& word, Vendor* out) {
  if (word == "epson") {
    *out = Vendor::kEpson;
  } else if (word == "star") {
    *out = Vendor::kStar;
  } else if (word == "seiko") {
    *out = Vendor::kSeiko;
  } else {
    return k::Status::Error("unknown vendor: " + word);
  }
  return k::Status::OK();
}

std::string flags_usage() {
  return "  --vendor epson|star|seiko --model TEXT --fw TEXT --serial TEXT --manuf TEXT\n"
         "  --drawer-open             the drawer is open\n"
         "  --drawer-opens-on N       the N-th check after an open command reads open (0: never)\n"
         "  --paper-low --paper-out --paper-out-after-print --cover-open --offline --jam\n"
         "  --error NAME              unrecoverable|recoverable|fixing|offline (Epson),\n"
         "                            voltage|hardware|head (Seiko)\n"
         "  --asb                     Star: automatic status on\n"
         "  --asb-bit B.b             Star: bit b of byte B set in every status message\n"
         "  --reader                  Star mPOP: a scanner is connected\n"
         "  --scan TEXT               Star mPOP: a scan waiting (repeatable)\n";
}

// On return *i stands on the last argument taken, not after it, so a caller's loop still does its
// own increment. A toggle leaves *i where it was.
bool parse_flag(int argc, char** argv, int* i, Facts* f, std::string* error) {
  const std::string a = argv[*i];
  // Takes the next argument whatever it looks like, even one that begins with "--". *i moves only
  // when there is a value to take.
  auto value = [&](std::string* out) {
    if (*i + 1 >= argc) {
      *error = a + " needs a value";
      return false;
    }
    *out = argv[++*i];
    return true;
  };
  struct Toggle {
    const char* flag;
    bool Facts::*field;
  };
  static const Toggle kToggles[] = {
      {"--drawer-open", &Facts::drawer_open},
      {"--paper-low", &Facts::paper_low},
      {"--paper-out", &Facts::paper_out},
      {"--paper-out-after-print", &Facts::paper_out_after_print},
      {"--cover-open", &Facts::cover_open},
      {"--offline", &Facts::offline},
      {"--jam", &Facts::jam},
      {"--asb", &Facts::asb},
      {"--reader", &Facts::reader},
  };
  // Toggles can only switch a fact on; there is no flag to switch one off.
  for (const Toggle& t : kToggles) {
    if (a == t.flag) {
      f->*t.field = true;
      return true;
    }
  }
  std::string v;
  if (a == "--vendor") {
    if (!value(&v)) return false;
    k::Status s = parse_vendor(v, &f->vendor);
    if (!s.ok()) *error = s.message();
    return s.ok();
  }
  if (a == "--model") return value(&f->model);
  if (a == "--fw") return value(&f->fw);
  if (a == "--serial") return value(&f->serial);
  if (a == "--manuf") return value(&f->manuf);
  if (a == "--error") return value(&f->error);
  if (a == "--drawer-opens-on") {
    if (!value(&v)) return false;
    // atoi turns text that is not a number into 0, which means the drawer never opens.
    f->drawer_opens_on = std::atoi(v.c_str());
    return true;
  }
  if (a == "--scan") {
    if (!value(&v)) return false;
    // Repeated flags queue up in order. The text goes through unescape_arg() here, while
    // PrinterSim::scan() queues its text as given.
    f->scans.push_back(unescape_arg(v));
    return true;
  }
  if (a == "--asb-bit") {
    if (!value(&v)) return false;
    const size_t dot = v.find('.');
    if (dot == std::string::npos) {
      *error = "--asb-bit wants BYTE.BIT";
      return false;
    }
    // "3.5" becomes the pair {3, 5}. The byte's range is not checked here; star_status() skips
    // bytes outside the message.
    f->asb_bits.emplace_back(std::atoi(v.substr(0, dot).c_str()),
                             std::atoi(v.substr(dot + 1).c_str()));
    return true;
  }
  *error = "unknown flag " + a;
  return false;
}

PrinterSim::PrinterSim(Endpoint* ep, Facts facts, Transcript* transcript)
    : ep_(ep),
      facts_(std::move(facts)),
      transcript_(transcript != nullptr ? transcript : &own_transcript_) {
  // Kept apart from facts_.asb because the host can turn it off while the fact stays as
  // configured. It is read from facts_, since the parameter has been moved from.
  asb_on_ = facts_.asb;
  // The handler holds this object's address, so the endpoint must not deliver bytes after the
  // simulator is gone.
  ep_->set_handler([this](Endpoint&, std::span<const uint8_t> b) { on_bytes(b); });
}

int64_t PrinterSim::now() const { return K_event_loop_now_ms(ep_->loop()); }

// Input may arrive cut at any point: an incomplete command stays in pending_ for the next call,
// and several commands in one delivery are handled in order.
void PrinterSim::on_bytes(std::span<const uint8_t> bytes) {
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  while (!pending_.empty()) {
    const std::string_view in = view(pending_);
    const Row* hit = nullptr;
    bool prefix = false;
    for (const Row& r : kRows) {
      if (r.vendor != facts_.vendor) continue;
      if (in.substr(0, r.bytes.size()) == r.bytes) {
        // The longest complete match wins, but only among rows that have fully arrived. A new row
        // that extends another row of the same vendor would lose to the shorter one whenever its
        // tail came in a later delivery.
        if (hit == nullptr || r.bytes.size() > hit->bytes.size()) hit = &r;
      } else if (in.size() < r.bytes.size() && r.bytes.substr(0, in.size()) == in) {
        prefix = true;
      }
    }
    // For Epson, 1D 56 waits because 01 would complete the partial cut. If 00 follows instead, no
    // row matches or can still match, and the bytes are logged as text.
    if (hit == nullptr && prefix) return;  // the rest of a command is still to come
    if (hit != nullptr) {
      transcript_->host_command(now(), std::span(pending_.data(), hit->bytes.size()), hit->name);
      // Erased before handle() runs, so pending_ already starts at the next command. The row
      // itself lives in the static table and stays valid.
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(hit->bytes.size()));
      handle(*hit);
      continue;
    }
    // A text run: up to the next byte that begins a command.
    size_t n = 1;
    // Starting at 1 takes at least one byte, so the loop moves on even when that byte begins a
    // command, as with an ESC sequence that is not in the table. Text is not held back, so a run
    // split over two deliveries gives two transcript entries.
    for (; n < in.size(); ++n) {
      bool starts = false;
      for (const Row& r : kRows)
        starts = starts || (r.vendor == facts_.vendor && r.bytes[0] == in[n]);
      if (starts) break;
    }
    transcript_->host_command(now(), std::span(pending_.data(), n), "Text");
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(n));
  }
}

void PrinterSim::reply(std::vector<uint8_t> bytes) {
  transcript_->device(now(), bytes);
  ep_->send(bytes);
}

// Takes the Does value as an int because the header cannot name that enum. The base 0x12 is
// present in every reply; with the cover open the offline status reads 0x12 | 0x04 = 0x16.
uint8_t PrinterSim::epson_status(int which) const {
  uint8_t b = 0x12;
  for (const Bit& bit : kBits) {
    if (static_cast<int>(bit.reply) != which) continue;
    const bool on = bit.flag != nullptr ? facts_.*bit.flag : facts_.error == bit.error;
    if (on) b |= bit.bit;
  }
  return b;
}

std::vector<uint8_t> PrinterSim::star_status() const {
  std::vector<uint8_t> m(kStarLength, 0);
  m[0] = kStarHeader;
  // Set when the drawer is open, the reverse of the Epson and Seiko drawer bits.
  if (facts_.drawer_open) m[2] |= 0x04;
  for (const StarBit& b : kStarBits) {
    if (facts_.*b.flag) m[b.byte] |= b.bit;
  }
  for (const auto& [byte, bit] : facts_.asb_bits) {
    // Bytes 0 and 1 cannot be changed this way, which keeps the header intact. The pair {3, 5}
    // sets 0x20 in byte 3.
    if (byte >= 2 && static_cast<size_t>(byte) < m.size())
      m[byte] |= static_cast<uint8_t>(1u << bit);
  }
  return m;
}

// Must run before the status is built, so that the check that brings the count to zero already
// reads open. With drawer_opens_on 2, the first check goes from 2 to 1 and reads closed, the
// second goes to 0 and reads open. A count of 0 or less means nothing is due.
void PrinterSim::drawer_checked() {
  if (checks_to_open_ <= 0) return;
  if (--checks_to_open_ == 0) facts_.drawer_open = true;
}

void PrinterSim::handle(const Row& row) {
  // Frames a text as head byte, text, 0x00: firmware "1.0" on Epson goes out as 5F 31 2E 30 00.
  auto info = [this](uint8_t head, const std::string& text) {
    std::vector<uint8_t> b = {head};
    b.insert(b.end(), text.begin(), text.end());
    b.push_back(0x00);
    reply(std::move(b));
  };
  const uint8_t head = facts_.vendor == Vendor::kSeiko ? 0x02 : 0x5F;
  switch (row.does) {
    case Does::kNothing:
      break;
    case Does::kSerial:
      info(head, facts_.serial);
      break;
    case Does::kFirmware:
      info(head, facts_.fw);
      break;
    case Does::kManuf:
      info(head, facts_.manuf);
      break;
    case Does::kModel:
      info(head, facts_.model);
      break;
    case Does::kStarFirmware: {
      std::vector<uint8_t> b = bytes_of("\x1B\x23\x2A\x2C"sv);
      b.insert(b.end(), facts_.fw.begin(), facts_.fw.end());
      b.push_back(0x0A);
      b.push_back(0x00);
      // The status follows in the same reply, after the 0A 00 that ends the firmware text. It does
      // not count as a drawer check.
      if (asb_on_) {
        const std::vector<uint8_t> s = star_status();
        b.insert(b.end(), s.begin(), s.end());
      }
      reply(std::move(b));
      break;
    }
    case Does::kEpsonDrawer:
      drawer_checked();
      // The closed bit is added here because kBits can only set a bit when a flag is true. With no
      // other condition the reply is 0x16 closed and 0x12 open.
      reply({static_cast<uint8_t>(epson_status(static_cast<int>(row.does)) |
                                  (facts_.drawer_open ? 0 : 0x04))});
      break;
    case Does::kEpsonPaper:
    case Does::kEpsonOffline:
    case Does::kEpsonError:
      reply({epson_status(static_cast<int>(row.does))});
      break;
    case Does::kSeikoDrawer:
      drawer_checked();
      reply({static_cast<uint8_t>(0xA0 | (facts_.drawer_open ? 0 : 0x08))});
      break;
    case Does::kSeikoInternal:
    case Does::kSeikoExternal:
    case Does::kSeikoPrinter:
    case Does::kSeikoOffline:
    case Does::kSeikoCutter: {
      // kSeikoPrinter has no rows in kBits, so its reply is always 0xA0. For the offline status,
      // cover open and paper out together give 0xA3.
      uint8_t b = 0xA0;
      for (const Bit& bit : kBits) {
        if (bit.reply != row.does) continue;
        if (bit.flag != nullptr ? facts_.*bit.flag : facts_.error == bit.error) b |= bit.bit;
      }
      reply({b});
      break;
    }
    case Does::kStarStatus:
      drawer_checked();
      reply(star_status());
      break;
    case Does::kOpenDrawer:
      // A further open command before the drawer opens restarts the count; with the drawer already
      // open it changes nothing.
      if (!facts_.drawer_open) checks_to_open_ = facts_.drawer_opens_on;
      break;
    case Does::kDisableAsb:
      asb_on_ = false;
      break;
    case Does::kEndOfPrint:
      // Paper status requests before this command still see the old state, those after it read
      // paper out.
      if (facts_.paper_out_after_print) facts_.paper_out = true;
      break;
    case Does::kReaderStatus:
      reply({0x1B, 0x1D, 0x42, 0x31, static_cast<uint8_t>(facts_.reader ? 0x02 : 0x00)});
      break;
    case Does::kClearReader:
      // Drops only the loaded scan; those still queued in facts_.scans stay for later requests.
      reader_buffer_.clear();
      reader_has_scan_ = false;
      break;
    case Does::kGetBarcode: {
      std::vector<uint8_t> b = {0x1B, 0x1D, 0x42, 0x32};
      // Copied before the buffer is refilled, so a scan is sent one request after it is loaded.
      // With "ABC" queued and the buffer empty, the first request gets length 00 00 and the second
      // 03 00 and the text.
      const std::string scan = reader_has_scan_ ? reader_buffer_ : std::string();
      // The length goes low byte first: 300 bytes are sent as 2C 01.
      b.push_back(static_cast<uint8_t>(scan.size() & 0xFF));
      b.push_back(static_cast<uint8_t>(scan.size() >> 8));
      b.insert(b.end(), scan.begin(), scan.end());
      reader_buffer_.clear();
      reader_has_scan_ = false;
      // The next queued scan is in the reader's buffer for the next request.
      if (!facts_.scans.empty()) {
        reader_buffer_ = facts_.scans.front();
        facts_.scans.pop_front();
        reader_has_scan_ = true;
      }
      reply(std::move(b));
      break;
    }
  }
}

}  // namespace devsim::printer
