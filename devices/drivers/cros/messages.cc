// CROS messages: framing, names, tables and payloads.

#include "drivers/cros/messages.h"

#include <strings.h>

#include <cctype>
#include <cstring>

#include "kbase/checksum.h"
#include "kbase/codec.hpp"

namespace kd::cros {
namespace {

// One row of the name table. command_name scans the rows from the top and stops at the first
// match, so an id entered twice would show the name of its upper row.
struct Name {
  uint16_t cmd;
  const char* name;
};

// clang-format off
constexpr Name kNames[] = {
    {0x8000, "Host Request Device Info"}, {0x0001, "Host Request Device Info Response"},
    {0x8007, "Device Request Host Display Clear Response"}, {0x0006, "Device Request Host Display Clear"},
    {0x8009, "Device Request Host Display Message Response"}, {0x0008, "Device Request Host Display Message"},
    {0x8010, "Cancel Process"}, {0x0011, "Cancel Process Result"},
    {0x8100, "Host Request Enable Check Card Mode"}, {0x0101, "Host Request Enable Check Card Mode ACK"},
    {0x8103, "Device Return Check Card Result ACK"}, {0x0102, "Device Return Check Card Result"},
    {0x8111, "Device Request Date Time ACK"}, {0x0110, "Device Request Date Time"},
    {0x8114, "Host Return Date Time"}, {0x0115, "Host Return Date Time ACK"},
    {0x8130, "Host Request Enable Account Select Mode"}, {0x0131, "Host Request Enable Account Select Mode Response"},
    {0x8134, "Host Request Display Message"}, {0x0135, "Host Request Display Message ACK"},
    {0x8137, "Device Return Confirmation ACK"}, {0x0136, "Device Return Confirmation"},
    {0x8200, "Host Request Start EMV"}, {0x0201, "Host Request Start EMV ACK"},
    {0x8202, "Host Request Input"}, {0x0203, "Host Request Input ACK"},
    {0x8205, "Device Return Input ACK"}, {0x0204, "Device Return Input"},
    {0x8206, "Host Set Amount"}, {0x0207, "Host Set Amount ACK"},
    {0x820B, "Device Return Application List ACK"}, {0x020A, "Device Return Application List"},
    {0x820C, "Host Return Select Application Result"}, {0x020D, "Host Return Select Application Result ACK"},
    {0x8218, "Host Return Online Process Result"}, {0x0219, "Host Return Online Process Result ACK"},
    {0x8227, "Transaction Result ACK"}, {0x0226, "Transaction Result"},
    {0x8229, "Device Request Final Confirm ACK"}, {0x0228, "Device Request Final Confirm"},
    {0x822A, "Host Return Final Confirm Result"}, {0x022B, "Host Return Final Confirm Result ACK"},
    {0x823F, "Device Request Card ACK"}, {0x023E, "Device Request Card"},
    {0x8241, "Device Request Amount ACK"}, {0x0240, "Device Request Amount"},
    {0x8249, "Device Request Sending Data to Server ACK"}, {0x0248, "Device Request Sending Data to Server"},
    {0x8270, "Host Request EMV Setting"}, {0x0271, "Host Request EMV Setting Response"},
    {0x8272, "Host Request Set EMV Setting"}, {0x0273, "Host Request Set EMV Setting Response"},
    {0x8280, "Host Request CAPK List"}, {0x0281, "Host Request CAPK List Response"},
    {0x8282, "Host Request CAPK Detail"}, {0x0283, "Host Request CAPK Detail Response"},
    {0x8284, "Host Request CAPK Location"}, {0x0285, "Host Request CAPK Location Response"},
    {0x8286, "Host Update CAPK"}, {0x0287, "Host Update CAPK Response"},
    {0x8288, "Host Request EMV Report List"}, {0x0289, "Host Request EMV Report List Response"},
    {0x828A, "Host Request EMV Report"}, {0x028B, "Host Request EMV Report Response"},
    {0x8300, "OTA Command"}, {0x0301, "OTA Command Response"},
};

// Indexed by the low four bits of a status byte, so it has to keep exactly 16 entries:
// reader_result_text masks the code and does no range check. Code 11, for example, gives "device
// busy".
constexpr const char* kReaderResults[] = {
    "", "unrecognized device error", "unrecognized device error", "unrecognized device error",
    "unrecognized device error", "unrecognized device error", "unrecognized device error",
    "unrecognized device error", "unrecognized device error", "unsupported hardware",
    "command not allowed right now", "device busy", "unsupported data value",
    "unsupported command", "timeout (obsolete)", "CRC checksum failure in previously sent command",
};

// Must differ from 0, because 0 is a real payment status in the table below ("PIN OK").
constexpr int kNone = -1;
// The position in the table is the display code, so a row may not be added or dropped in the
// middle. Codes without a text keep a {nullptr, kNone} placeholder; without the three after code
// 27, "Last PIN Try" would slide from 31 to 28. The kDisplay... constants of the header rely on
// the same positions, such as 16 for "Remove Card" and 47 for "Please Remove Card".
constexpr DisplayCode kDisplay[] = {
    {nullptr, kNone}, {"Amount", kNone}, {"Amount OK", kNone}, {"Approved", kNone},
    {"Call Your Bank", kNone}, {"Cancel or Enter", kNone}, {"Card Error", kNone},
    {"Declined", kNone}, {"Enter Amount", kNone}, {"Enter PIN", 1}, {"Incorrect PIN", kNone},
    {"Insert Card", kNone}, {"Not Accepted", kNone}, {"PIN OK", 0}, {"Please Wait", 7},
    {"Processing Error", kNone}, {"Remove Card", 2}, {"Use Chip Reader", kNone},
    {"Use Mag Stripe", kNone}, {"Try Again", kNone}, {"Refer To Device", kNone},
    {"Trans Error", kNone}, {"Try Another Interface", kNone}, {"Online Required", kNone},
    {"Processing", 7}, {"Welcome", kNone}, {"Collision Detected", kNone},
    {"CAPK Loading Failed", kNone}, {nullptr, kNone}, {nullptr, kNone}, {nullptr, kNone},
    {"Last PIN Try", kNone}, {"Present Card", kNone}, {"Select Account", kNone},
    {"Approved and Sign", kNone}, {"Present Card Again", kNone}, {"Card Read OK", kNone},
    {"Authorizing", kNone}, {"Insert Swipe Try Card", kNone}, {"Insert Swipe Card", kNone},
    {"Present One Card Only", kNone}, {"Accepted", kNone}, {"Clear Display", kNone},
    {"Timeout", kNone}, {"Application Expired", kNone}, {"Final Confirm", kNone},
    {"Thank You", kNone}, {"Please Remove Card", 2}, {"PIN Try Limit Exceeded", 0},
    {"Not ICC Card", 2}, {"Card Inserted", kNone}, {"Card Removed", kNone}, {"No App", kNone},
    {nullptr, kNone}, {nullptr, kNone}, {nullptr, kNone}, {nullptr, kNone}, {"Bad Tap", kNone},
    {"Contactless AID Not Supported", kNone},
};

// Indexed by the DF2A byte for 0x00 to 0x0F. Several bytes share one result code and differ by
// text only: 5, 7, 9, 11 and 12 all give KD_RESULT_FAILURE_ICC. Higher bytes are handled in
// transaction_outcome.
constexpr TxnOutcome kOutcomes[] = {
    {KD_RESULT_SUCCESS, "success"},
    {KD_RESULT_CANCEL, "Cancelled"},
    {KD_RESULT_CARDDECLINE, "Declined"},
    {KD_RESULT_TIMEOUT, "Timeout!"},
    {KD_RESULT_DEVICE_ERROR, "CAPK Fail"},
    {KD_RESULT_FAILURE_ICC, "ICC Powerup Fail"},
    {KD_RESULT_CARDAPPBLOCKED, "ICC Card Blocked"},
    {KD_RESULT_FAILURE_ICC, "ICC Comm Fail"},
    {KD_RESULT_UNSUPPORTEDCARD, "Card Not Supported"},
    {KD_RESULT_FAILURE_ICC, "Missing Mandatory Data"},
    {KD_RESULT_UNSUPPORTEDCARD, "No Matching EMV Apps"},
    {KD_RESULT_FAILURE_ICC, "ICC Invalid Data"},
    {KD_RESULT_FAILURE_ICC, "Condition Not Satisfied"},
    {KD_RESULT_CARDAPPBLOCKED, "ICC Card App Blocked"},
    {KD_RESULT_CARDDECLINE, "Not Accepted"},
    {KD_RESULT_CHIPCARDSWIPED, "Chip Card Swiped"},
};
constexpr TxnOutcome kUnknownOutcome = {KD_RESULT_DEVICE_ERROR, "Unknown Result Code"};

// How info_entry turns the raw bytes of a value into text; a new form needs a case in its switch.
enum class InfoForm : uint8_t { kText, kHex, kBattery, kKernel };
struct InfoTag {
  const char* tag;
  const char* key;
  InfoForm form;
};
// Holds one row for each tag in kDeviceInfoTags, the list for the device info request. A tag asked
// for there but absent here would come back and be turned down by info_entry. Tags are in upper
// case because read_tlvs produces upper-case hex and the comparison is exact.
constexpr InfoTag kInfoTags[] = {
    {"D3", "device_model", InfoForm::kText},     {"D7", "device_fwver", InfoForm::kText},
    {"DA", "battery_status", InfoForm::kBattery}, {"DF05", "ksn_pin", InfoForm::kHex},
    {"DF06", "ksn_emv", InfoForm::kHex},         {"DF07", "ksn_msr", InfoForm::kHex},
    {"DF12", "device_hwver", InfoForm::kText},   {"DF5E", "device_fwconf", InfoForm::kText},
    {"DF8239", "battery_level", InfoForm::kText}, {"DF8244", "device_kernver", InfoForm::kKernel},
    {"DF826E", "serialnum", InfoForm::kText},
};

// masked_tag matches these over their full length, so a longer tag that merely begins like one of
// them is not masked.
constexpr const char* kMaskedTags[] = {"5A",   "57",   "56", "9F6B", "5F20", "5F24",
                                       "9F1F", "9F20", "99", "DF41", "C8",   "C9"};
// clang-format on

constexpr std::string_view kKernelPrefix = "L2 Kernel Version ";

// Byte by byte: g++ 12 takes the range inserts of these small vectors for overflows.
void append(std::vector<uint8_t>* out, std::span<const uint8_t> bytes) {
  for (uint8_t b : bytes) out->push_back(b);
}

// Writes tag, BER length and value in the shortest length form. The widest form here has two
// length bytes, so a value may have at most 65535 bytes. `value` must not point into `*out`, since
// growing the vector can move its storage.
void add_tlv(std::vector<uint8_t>* out, std::span<const uint8_t> tag,
             std::span<const uint8_t> value) {
  append(out, tag);
  const size_t n = value.size();
  // Up to 127 the length is its own byte. From 128 on, a first byte of 0x81 or 0x82 tells how many
  // length bytes follow: 200 becomes 81 C8 and 300 becomes 82 01 2C.
  if (n < 0x80) {
    out->push_back(static_cast<uint8_t>(n));
  } else if (n <= 0xFF) {
    out->push_back(0x81);
    out->push_back(static_cast<uint8_t>(n));
  } else {
    out->push_back(0x82);
    out->push_back(static_cast<uint8_t>(n >> 8));
    out->push_back(static_cast<uint8_t>(n));
  }
  append(out, value);
}

// The leading digits of a version part as a number (saturating) and what follows them.
uint64_t leading_number(std::string_view part, std::string_view* rest) {
  uint64_t n = 0;
  size_t i = 0;
  // The cast matters: isdigit is undefined for negative values, which a plain char can hold for
  // bytes above 0x7F.
  while (i < part.size() && std::isdigit(static_cast<unsigned char>(part[i]))) {
    // The check comes before the multiplication so that the number cannot wrap round and make a
    // huge version look old. Once at the maximum it stays there for the remaining digits.
    n = n > (UINT64_MAX - 9) / 10 ? UINT64_MAX : n * 10 + static_cast<uint64_t>(part[i] - '0');
    ++i;
  }
  std::string_view r = part.substr(i);
  while (!r.empty() && std::strchr("-_,/\\|", r.front()) != nullptr) r.remove_prefix(1);
  *rest = r;
  return n;
}

// Always returns at least one part: "" gives one empty part and "1." gives "1" and an empty one.
// The parts are views into `v`, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view v) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = v.find('.', start);
    parts.push_back(v.substr(start, dot == std::string_view::npos ? std::string_view::npos
                                                                  : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// Compares the common length first; when that is equal the shorter string sorts first, so "rc"
// comes before "RC1". The views need not end in a NUL, hence the bounded comparison.
int compare_nocase(std::string_view a, std::string_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  const int c = strncasecmp(a.data(), b.data(), n);
  if (c != 0) return c;
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

}  // namespace

// Never returns null, so the result can go straight into a log line. Some ids of the Cmd enum have
// no row, such as kBuggy and kBuggyAck, and give "<unknown>".
const char* command_name(uint16_t cmd) noexcept {
  for (const Name& n : kNames) {
    if (n.cmd == cmd) return n.name;
  }
  return "<unknown>";
}

// The length field has two bytes, so `data` may hold at most 65535 bytes. Command 0x8010 without
// data starts 80 10 00 00 00, followed by the CRC.
std::vector<uint8_t> build_message(uint16_t cmd, std::span<const uint8_t> data) {
  std::vector<uint8_t> m;
  m.reserve(data.size() + kMinMessage);
  m.push_back(static_cast<uint8_t>(cmd >> 8));
  m.push_back(static_cast<uint8_t>(cmd));
  m.push_back(0);
  m.push_back(static_cast<uint8_t>(data.size() >> 8));
  m.push_back(static_cast<uint8_t>(data.size()));
  m.insert(m.end(), data.begin(), data.end());
  // Has to come last: the CRC covers the header and the data, exactly the range parse_message
  // checks.
  m.push_back(K_crc8_ccitt(m.data(), m.size()));
  return m;
}

// `*out` is reset first and filled only on kOk, so after a failure it holds no stale command. Its
// `data` is a view into `buf` and is valid only as long as those bytes stay in place. Bytes after
// the message are allowed; `size` tells how many to consume before reading the next one.
Framing parse_message(std::span<const uint8_t> buf, Message* out) noexcept {
  *out = Message{};
  if (buf.empty()) return Framing::kEmpty;
  // Also guards the reads of the length bytes and the subtraction below, which would wrap on a
  // buffer shorter than the header.
  if (buf.size() < kMinMessage) return Framing::kMalformed;
  const size_t n = static_cast<size_t>(buf[3]) << 8 | buf[4];
  // The extra 1 is the CRC byte. A message that has only partly arrived ends up here too: with a
  // length of 4, a buffer of 9 bytes is one short, and 10 are enough.
  if (buf.size() - kHeaderSize < n + 1) return Framing::kLengthMismatch;
  if (K_crc8_ccitt(buf.data(), kHeaderSize + n) != buf[kHeaderSize + n]) return Framing::kChecksum;
  out->cmd = static_cast<uint16_t>(buf[0] << 8 | buf[1]);
  out->status = buf[2];
  out->data = buf.subspan(kHeaderSize, n);
  out->size = kHeaderSize + n + 1;
  return Framing::kOk;
}

const char* reader_result_text(uint8_t code) noexcept {
  return kReaderResults[code & 0x0F];
}

// Codes past the table and gaps within it give the same answer, so callers have to check `text`
// for null.
DisplayCode display_code(unsigned code) noexcept {
  if (code >= std::size(kDisplay)) return {nullptr, kNone};
  return kDisplay[code];
}

std::optional<uint8_t> display_code_of(std::span<const uint8_t> data) noexcept {
  if (data.size() <= 3) return std::nullopt;
  return data[3];
}

// 0x14 and 0x18 lie beyond the table and are matched one by one. Other bytes above 0x0F become a
// device error, so an unlisted code is never taken for success.
TxnOutcome transaction_outcome(uint8_t df2a) noexcept {
  if (df2a < std::size(kOutcomes)) return kOutcomes[df2a];
  if (df2a == 0x14) return {KD_RESULT_CARDREMOVED, "ICC Removed Prematurely"};
  if (df2a == 0x18) return {KD_RESULT_TIMEOUT, "Timeout!"};
  return kUnknownOutcome;
}

// Appends to `*out` without clearing it. The values are views into `data`, and constructed tags
// are not opened: their content stays one value. DF 2A 01 00 gives tag "DF2A" with the single byte
// 00.
bool read_tlvs(std::span<const uint8_t> data, std::vector<Tlv>* out) {
  size_t i = 0;
  while (i < data.size()) {
    const size_t tag_start = i;
    // Low five bits all set mean that more tag bytes follow; each of them with its high bit set
    // announces another, and the first without it ends the tag.
    if ((data[i++] & 0x1F) == 0x1F) {
      while (i < data.size() && (data[i] & 0x80) != 0) ++i;
      if (i >= data.size()) return false;
      ++i;
    }
    const size_t tag_len = i - tag_start;
    // The second test demands a length byte after the tag, so data that ends right behind a tag
    // fails.
    if (tag_len > 3 || i >= data.size()) return false;
    size_t len = data[i++];
    if (len & 0x80) {
      const size_t width = len & 0x7F;
      // Width 0 is BER's indefinite length, which is refused. At most three length bytes keep
      // `len` below 16 MiB, so the shifts cannot overflow.
      if (width == 0 || width > 3 || data.size() - i < width) return false;
      len = 0;
      for (size_t k = 0; k < width; ++k) len = len << 8 | data[i++];
    }
    // Compared by subtraction, since `i` never passes the end, so no sum of position and length is
    // needed.
    if (data.size() - i < len) return false;
    out->push_back(Tlv{k::hex_encode(data.subspan(tag_start, tag_len), true), data.subspan(i, len)});
    i += len;
  }
  return true;
}

std::optional<uint8_t> result_byte(std::span<const uint8_t> data) {
  std::vector<Tlv> tlvs;
  // The return value is ignored on purpose of the rule that earlier TLVs are kept: a damaged tail
  // does not hide a DF2A before it.
  read_tlvs(data, &tlvs);
  int last = -1;  // none
  for (const Tlv& t : tlvs) {
    // A later DF2A replaces an earlier one, and an empty one clears it. Absence must stay distinct
    // from byte 0, which transaction_outcome maps to success.
    if (t.tag == "DF2A") last = t.value.empty() ? -1 : t.value[0];
  }
  if (last < 0) return std::nullopt;
  return static_cast<uint8_t>(last);
}

// For 0x8100 the payload is DF 59 02 81 00.
std::vector<uint8_t> cancel_payload(uint16_t cmd) {
  const uint8_t tag[] = {0xDF, 0x59};
  const uint8_t value[] = {static_cast<uint8_t>(cmd >> 8), static_cast<uint8_t>(cmd)};
  std::vector<uint8_t> out;
  add_tlv(&out, tag, value);
  return out;
}

// The tags are written back to back as one value: kEmvSettingTags gives DF 0A 08 and its eight
// bytes. A decoding failure is not reported, so `hex_tags` has to be valid hex.
std::vector<uint8_t> tag_list_payload(std::string_view hex_tags) {
  std::vector<uint8_t> tags;
  (void)k::hex_decode(hex_tags, &tags);
  const uint8_t tag[] = {0xDF, 0x0A};
  std::vector<uint8_t> out;
  add_tlv(&out, tag, tags);
  return out;
}

bool online_result_payload(std::string_view hex, std::vector<uint8_t>* out) {
  std::vector<uint8_t> value;
  // Empty hex is valid and yields DF 3B 00. The check precedes the clear, so on failure `*out`
  // keeps what it held.
  if (!hex.empty() && !k::hex_decode(hex, &value).ok()) return false;
  const uint8_t tag[] = {0xDF, 0x3B};
  out->clear();
  add_tlv(out, tag, value);
  return true;
}

// For an unlisted tag, `*key` and `*text` stay untouched.
bool info_entry(std::string_view tag, std::span<const uint8_t> value, const char** key,
                std::string* text) {
  for (const InfoTag& row : kInfoTags) {
    if (tag != row.tag) continue;
    *key = row.key;
    const std::string plain(value.begin(), value.end());
    switch (row.form) {
      case InfoForm::kText:
        *text = plain;
        break;
      case InfoForm::kHex:
        *text = k::hex_encode(value, true);
        break;
      case InfoForm::kBattery:
        *text = value.size() == 1 && value[0] == 0 ? "not charging" : "charging";
        break;
      case InfoForm::kKernel: {
        // Drops the prefix and whatever precedes it; a value without the prefix is passed on
        // whole.
        const size_t at = plain.find(kKernelPrefix);
        *text = at == std::string::npos ? plain : plain.substr(at + kKernelPrefix.size());
        break;
      }
    }
    return true;
  }
  return false;
}

// Decided by the first part that differs. Numbers are compared as numbers, so 1.9 is older than
// 1.10.
bool version_less(std::string_view a, std::string_view b) noexcept {
  const std::vector<std::string_view> pa = split_dots(a);
  const std::vector<std::string_view> pb = split_dots(b);
  const size_t n = pa.size() > pb.size() ? pa.size() : pb.size();
  for (size_t i = 0; i < n; ++i) {
    std::string_view ra;
    std::string_view rb;
    // A missing part counts as 0 with no rest, which makes "1.2" and "1.2.0" equal.
    const uint64_t na = i < pa.size() ? leading_number(pa[i], &ra) : 0;
    const uint64_t nb = i < pb.size() ? leading_number(pb[i], &rb) : 0;
    if (na != nb) return na < nb;
    if (ra.empty() && rb.empty()) continue;
    // With equal numbers, the part with a suffix is the older one: "1.2-rc1" comes before "1.2".
    if (!ra.empty() && rb.empty()) return true;
    if (ra.empty()) return false;
    const int c = compare_nocase(ra, rb);
    if (c != 0) return c < 0;
  }
  return false;
}

std::vector<uint8_t> bcd6(uint64_t v) {
  std::vector<uint8_t> b(6);
  // Fills from the last byte, two digits a round: 1234 puts 0x34 in b[5] and 0x12 in b[4], and the
  // rest stay zero. Digits beyond the twelfth are dropped from the front.
  for (size_t i = 6; i-- > 0;) {
    b[i] = static_cast<uint8_t>((v / 10 % 10) << 4 | v % 10);
    v /= 100;
  }
  return b;
}

// Works on a string rather than a number, so a long value cannot overflow. 00 12 34 gives "1234",
// and the byte 1C gives "12".
std::string bcd_text(std::span<const uint8_t> v) {
  std::string digits;
  for (uint8_t b : v) {
    digits += static_cast<char>('0' + (b >> 4 & 0x0F) % 10);
    digits += static_cast<char>('0' + (b & 0x0F) % 10);
  }
  const size_t first = digits.find_first_not_of('0');
  return first == std::string::npos ? "0" : digits.substr(first);
}

bool equal_ignoring_case(std::string_view a, std::string_view b) noexcept {
  // The size test comes first, so the comparison never reads past the shorter view.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Uses the same length forms as add_tlv but takes the tag as hex. A tag that cannot be decoded is
// not reported, and `value` must not point into `*out`, which may move as it grows.
void append_tlv(std::vector<uint8_t>* out, std::string_view tag_hex,
                std::span<const uint8_t> value) {
  std::vector<uint8_t> tag;
  (void)k::hex_decode(tag_hex, &tag);
  out->insert(out->end(), tag.begin(), tag.end());
  const size_t n = value.size();
  if (n > 0xFF) {
    out->insert(out->end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  } else if (n > 0x7F) {
    out->insert(out->end(), {0x81, static_cast<uint8_t>(n)});
  } else {
    out->push_back(static_cast<uint8_t>(n));
  }
  out->insert(out->end(), value.begin(), value.end());
}

// The match is exact, so pass the tag in upper case as read_tlvs stores it. The pointer refers
// into `tlvs` and is lost when that vector changes. With duplicates the first wins, unlike in
// result_byte.
const Tlv* find_tlv(const std::vector<Tlv>& tlvs, std::string_view tag) {
  for (const Tlv& t : tlvs) {
    if (t.tag == tag) return &t;
  }
  return nullptr;
}

bool masked_tag(std::string_view tag) noexcept {
  for (const char* t : kMaskedTags) {
    if (tag.size() == std::strlen(t) && strncasecmp(tag.data(), t, tag.size()) == 0) return true;
  }
  return false;
}

}  // namespace kd::cros
