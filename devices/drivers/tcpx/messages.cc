// TCPX and VEGA messages, pure.

#include "drivers/tcpx/messages.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "kbase/ascii.hpp"
#include "kbase/hash_dict.h"
#include "ktlv/tlv.h"

namespace kd::tcpx {
namespace {

// Builds and reads the byte layouts of TCPX text, card and VEGA messages, without I/O and with
// state only in the structures passed in. Going out, a payload goes through message, which packs
// it for F0 and F1, and frame adds the check byte for direct writes. Coming in, classify checks
// lengths, version and sequence numbers and gives a verdict, and duplicate_check compares a
// message with the last one and with the history that note_sent keeps. The rest converts tags
// between VEGA and BER-TLV form, lays out display text, compares versions and prints dumps with
// card data as lengths.
constexpr char kHex[] = "0123456789ABCDEF";
constexpr uint8_t kVegaVersion = 1;
constexpr const char kSender[] = "HALVANI";
constexpr const char kReceiver[] = "VEGA";
constexpr size_t kNameSize = 12;
// Type, sequence number, status, version and the two names: what an EMV request or an ACK with
// an error must hold before anything of it is read.
constexpr size_t kVegaLongHeader = 28;
// The longest value read_vega_tlv accepts; a longer one ends the reading even if all its bytes are
// there.
constexpr size_t kMaxTlvLength = 32384;
// The first hex length too long for the 16-bit length field of a VEGA tag: 131072 digits are 65536
// bytes, one more than 65535.
constexpr size_t kMaxHostHexValue = 131072;

void add_hex(std::string* out, uint8_t b) {
  out->push_back(kHex[b >> 4]);
  out->push_back(kHex[b & 0x0F]);
}

// High byte first. Bits above the low sixteen are lost, so the caller keeps `v` at or below 65535.
void add_be16(std::vector<uint8_t>* out, size_t v) {
  out->push_back(static_cast<uint8_t>(v >> 8));
  out->push_back(static_cast<uint8_t>(v));
}

// Writes a name as a fixed field of 12 bytes filled up with zeros: "VEGA" gets eight of them,
// "HALVANI" five. A name must not be longer than the field, since the fill count is unsigned and
// would wrap.
void add_name(std::vector<uint8_t>* out, const char* name) {
  const size_t n = std::strlen(name);
  out->insert(out->end(), name, name + n);
  out->insert(out->end(), kNameSize - n, 0);
}

// Reads two bytes without a range check, so callers first make sure that `at + 1` is inside the
// span.
size_t be16(std::span<const uint8_t> b, size_t at) {
  return (static_cast<size_t>(b[at]) << 8) | b[at + 1];
}

// The pieces of a text at FS.
std::vector<std::string_view> paragraphs(std::string_view text) {
  std::vector<std::string_view> out;
  // Two separators in a row, or one at the end, give an empty piece, which display_text shows as a
  // blank line. An empty text gives one empty piece.
  size_t at = 0;
  for (;;) {
    const size_t next = text.find(kFs, at);
    out.push_back(
        text.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    if (next == std::string_view::npos) return out;
    at = next + 1;
  }
}

// Greedy wrap at 16 columns; a word longer than a line is cut.
std::vector<std::string> wrap(std::string_view text) {
  std::vector<std::string> lines;
  std::string line;
  size_t at = 0;
  while (at < text.size()) {
    if (text[at] == ' ') {
      ++at;
      continue;
    }
    size_t end = text.find(' ', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view word = text.substr(at, end - at);
    at = end;
    while (!word.empty()) {
      // The room counts the space that would join the word to the line. After "INSERT CARD" (11
      // columns) 4 are left: "NOW" still fits and makes 15, "PLEASE" starts a new line. A line of
      // 15 or 16 columns has no room, and testing that first keeps the unsigned subtraction from
      // wrapping.
      const size_t room = line.empty()                         ? kDisplayColumns
                          : line.size() + 1 >= kDisplayColumns ? 0
                                                               : kDisplayColumns - line.size() - 1;
      if (word.size() <= room) {
        if (!line.empty()) line += ' ';
        line += word;
        word = {};
      } else if (line.empty()) {
        // Reached only with an empty line and a word over 16 columns: a word of 20 gives a full
        // line of 16, and its last 4 characters go round again and may share their line with the
        // next word.
        line = std::string(word.substr(0, kDisplayColumns));
        word = word.substr(kDisplayColumns);
        lines.push_back(std::move(line));
        line.clear();
      } else {
        // Closes the current line without using up the word, which the next pass tries again on an
        // empty line.
        lines.push_back(std::move(line));
        line.clear();
      }
    }
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

// Fills a line to the full width, with the odd space on the right: "ERROR" gets 5 spaces before
// and 6 after. The line must not be wider than the display, which wrap guarantees, or the unsigned
// `pad` would wrap.
std::string centred(std::string_view line) {
  const size_t pad = kDisplayColumns - line.size();
  return std::string(pad / 2, ' ') + std::string(line) + std::string(pad - pad / 2, ' ');
}

bool is_separator(char c) {
  return c == '-' || c == '_' || c == ',' || c == '/' || c == '\\' || c == '|';
}

// The leading decimal number of a version component and the rest after it.
uint64_t leading_number(std::string_view part, std::string_view* rest) {
  uint64_t v = 0;
  size_t i = 0;
  while (i < part.size() && std::isdigit(static_cast<unsigned char>(part[i]))) {
    // Once the value reaches a tenth of the maximum, further digits are read past but not added,
    // so the multiplication cannot overflow.
    if (v < UINT64_MAX / 10) v = v * 10 + static_cast<uint64_t>(part[i] - '0');
    ++i;
  }
  *rest = part.substr(i);
  return v;
}

// Splits at every dot. An empty version has no components at all, while "1..2" has an empty middle
// one, whose number is 0.
std::vector<std::string_view> components(std::string_view v) {
  std::vector<std::string_view> out;
  if (v.empty()) return out;
  size_t at = 0;
  for (;;) {
    const size_t next = v.find('.', at);
    out.push_back(
        v.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    if (next == std::string_view::npos) return out;
    at = next + 1;
  }
}

// `month` must be 1 to 12, as it indexes the table. The leap rule is the full Gregorian one:
// February has 29 days in 2000 and 2024 but 28 in 2100.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Two decimal digits in one byte: 0x25 gives 25, while 0x1A is refused because its low half is
// above 9. `*out` is written only on success.
bool bcd_value(uint8_t b, int* out) {
  if ((b >> 4) > 9 || (b & 0x0F) > 9) return false;
  *out = (b >> 4) * 10 + (b & 0x0F);
  return true;
}

bool hex_value(char c, uint8_t* out) {
  if (c >= '0' && c <= '9')
    *out = static_cast<uint8_t>(c - '0');
  else if (c >= 'a' && c <= 'f')
    *out = static_cast<uint8_t>(c - 'a' + 10);
  else if (c >= 'A' && c <= 'F')
    *out = static_cast<uint8_t>(c - 'A' + 10);
  else
    return false;
  return true;
}

// An odd length is refused before anything is added; a bad digit further on leaves the bytes
// decoded so far in `*out`. Empty text succeeds and adds nothing.
bool decode_hex(std::string_view hex, std::vector<uint8_t>* out) {
  if (hex.size() % 2 != 0) return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    uint8_t hi = 0, lo = 0;
    if (!hex_value(hex[i], &hi) || !hex_value(hex[i + 1], &lo)) return false;
    out->push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return true;
}

// Tags whose values appear in logs as a length only, both in tag_log_value and in dump_text. A tag
// that must not be logged in clear has to be added here.
constexpr const char* kMaskedTags[] = {"5A",   "56",   "57",   "9F6B", "5F20",
                                       "5F24", "9F1F", "9F20", "99"};

bool masked_tag(std::string_view tag) {
  for (const char* t : kMaskedTags) {
    if (k::iequals(tag, t)) return true;
  }
  return false;
}

std::string masked_length(size_t n) { return "<" + std::to_string(n) + " bytes>"; }

// Works on a copy of the half-filled result, so what classify has already set, such as ack_now,
// the kind and the sequence number, stays valid on a failure.
Classified fail(Classified c, const char* kind, std::string reason) {
  c.verdict = Verdict::kFail;
  c.code = KD_RESULT_DEVICE_ERROR;
  c.kind_label = kind;
  c.reason = std::move(reason);
  return c;
}

}  // namespace

std::string client_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // The unsigned type matters: as a signed char, a byte from 0x80 up would be negative and be
    // removed as a control character. Such bytes are kept; control characters other than the field
    // separator go.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 0x20 && c != 0x7F) || ch == kFs) out += ch;
  }
  return out;
}

// First tries to keep the paragraphs of the text, then falls back to one flowing text if they need
// too many lines. The result has exactly `n` centred lines, each followed by the separator unless
// that is 0. A line count outside the valid range means the whole display.
std::string display_text(std::string_view text, int lines, char separator) {
  const size_t n =
      lines >= 1 && lines <= kDisplayLines ? static_cast<size_t>(lines) : kDisplayLines;
  std::vector<std::string> out;
  const std::vector<std::string_view> pieces = paragraphs(text);
  bool overflow = false;
  for (size_t i = 0; i < pieces.size(); ++i) {
    // A piece is left but all lines are taken. This counts for an empty piece too, so a separator
    // at the very end of a full text also leads to the fallback.
    if (out.size() >= n) {
      overflow = true;
      break;
    }
    if (pieces[i].empty()) {
      out.emplace_back();
      continue;
    }
    std::vector<std::string> wrapped = wrap(pieces[i]);
    // A piece of nothing but spaces wraps to no lines, yet still takes up a blank one.
    if (wrapped.empty()) {
      out.emplace_back();
      continue;
    }
    if (wrapped.size() > n - out.size()) {
      overflow = true;
      break;
    }
    for (std::string& l : wrapped) out.push_back(std::move(l));
  }
  // The fallback gives up paragraph breaks and blank lines to save room, and cuts off whatever
  // still does not fit.
  if (overflow) {
    std::string flat(text);
    for (char& c : flat) {
      if (c == kFs) c = ' ';
    }
    out = wrap(flat);
    if (out.size() > n) out.resize(n);
  }
  // Fills up with empty lines, which centred turns into rows of spaces, so that the length of the
  // result does not depend on the text.
  out.resize(n);
  std::string result;
  for (const std::string& l : out) {
    result += centred(l);
    if (separator != 0) result += separator;
  }
  return result;
}

// A strict order over dotted versions. Numbers are compared as numbers, so "1.9" is less than
// "1.10", and a missing component counts as 0, so "1.2" and "1.2.0" are equal. A suffix sorts
// before the plain number: "2.0-rc1" is less than "2.0".
bool version_less(std::string_view a, std::string_view b) {
  const std::vector<std::string_view> pa = components(a), pb = components(b);
  for (size_t i = 0; i < pa.size() || i < pb.size(); ++i) {
    std::string_view ra, rb;
    const uint64_t na = i < pa.size() ? leading_number(pa[i], &ra) : 0;
    const uint64_t nb = i < pb.size() ? leading_number(pb[i], &rb) : 0;
    if (na != nb) return na < nb;
    while (!ra.empty() && is_separator(ra.front())) ra.remove_prefix(1);
    while (!rb.empty() && is_separator(rb.front())) rb.remove_prefix(1);
    // Suffixes are compared without their leading separators and without regard to case, so
    // "1.0-A" and "1.0a" count as equal so far and the next component decides.
    if (k::iequals(ra, rb)) continue;
    if (ra.empty()) return false;
    if (rb.empty()) return true;
    // Suffixes are compared by character and not by number, so "rc10" comes before "rc9". If one
    // is the start of the other, the shorter comes first.
    for (size_t j = 0; j < ra.size() && j < rb.size(); ++j) {
      const int ca = std::tolower(static_cast<unsigned char>(ra[j]));
      const int cb = std::tolower(static_cast<unsigned char>(rb[j]));
      if (ca != cb) return ca < cb;
    }
    return ra.size() < rb.size();
  }
  return false;
}

bool is_packed_id(std::string_view id) { return id == "F0" || id == "F1"; }

// Spreads each 3 bytes over 4 characters of 6 bits with 0x40 set, so the output stays within 0x40
// to 0x7F and cannot hold a framing control character. For example, 01 02 03 becomes 40 50 48 43,
// followed by the closing 40.
std::string p16_pack(std::span<const uint8_t> b) {
  std::string out;
  out.reserve(b.size() / 3 * 4 + 4);
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    out += static_cast<char>((b[i] >> 2) | 0x40);
    out += static_cast<char>((((b[i] << 4) & 0x3F) | (b[i + 1] >> 4)) | 0x40);
    out += static_cast<char>((((b[i + 1] << 2) & 0x3F) | (b[i + 2] >> 6)) | 0x40);
    out += static_cast<char>((b[i + 2] & 0x3F) | 0x40);
  }
  const size_t left = b.size() - i;
  // The end shows how many bytes the last group had: a lone 0x40 for none, two characters for one
  // byte, three for two. The text length is therefore never a multiple of 4.
  if (left == 0) {
    out += static_cast<char>(0x40);
  } else if (left == 1) {
    out += static_cast<char>((b[i] >> 2) | 0x40);
    out += static_cast<char>(((b[i] << 4) & 0x30) | 0x40);
  } else {
    out += static_cast<char>((b[i] >> 2) | 0x40);
    out += static_cast<char>((((b[i] << 4) & 0x3F) | (b[i + 1] >> 4)) | 0x40);
    out += static_cast<char>(((b[i + 1] << 2) & 0x3C) | 0x40);
  }
  return out;
}

// The reverse of p16_pack. The casts to one byte drop the 0x40 marks that are shifted out.
// Characters are not checked for range, so bad input gives bad bytes and not an error.
std::vector<uint8_t> p16_unpack(std::span<const uint8_t> t) {
  std::vector<uint8_t> out;
  out.reserve(t.size() / 4 * 3 + 2);
  size_t i = 0;
  for (; i + 4 <= t.size(); i += 4) {
    out.push_back(static_cast<uint8_t>((t[i] << 2) | ((t[i + 1] >> 4) & 3)));
    out.push_back(static_cast<uint8_t>((t[i + 1] << 4) | ((t[i + 2] >> 2) & 0x0F)));
    out.push_back(static_cast<uint8_t>((t[i + 2] << 6) | (t[i + 3] & 0x3F)));
  }
  const size_t left = t.size() - i;
  // One character left over is the closing mark and gives nothing; two give one byte and three
  // give two.
  if (left >= 2) out.push_back(static_cast<uint8_t>((t[i] << 2) | ((t[i + 1] >> 4) & 3)));
  if (left == 3) out.push_back(static_cast<uint8_t>((t[i + 1] << 4) | ((t[i + 2] >> 2) & 0x0F)));
  return out;
}

std::vector<uint8_t> message(std::string_view id, std::span<const uint8_t> data) {
  std::vector<uint8_t> out(id.begin(), id.end());
  out.push_back('.');
  if (is_packed_id(id)) {
    const std::string packed = p16_pack(data);
    out.insert(out.end(), packed.begin(), packed.end());
  } else {
    out.insert(out.end(), data.begin(), data.end());
  }
  return out;
}

std::vector<uint8_t> message(std::string_view id, std::string_view text) {
  return message(id, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// The check byte is the XOR of the message bytes and ETX; STX is not part of it.
std::vector<uint8_t> frame(std::span<const uint8_t> msg) {
  std::vector<uint8_t> out;
  out.reserve(msg.size() + 3);
  out.push_back(kStx);
  uint8_t lrc = 0;
  for (uint8_t b : msg) {
    out.push_back(b);
    lrc ^= b;
  }
  out.push_back(kEtx);
  out.push_back(lrc ^ kEtx);
  return out;
}

std::vector<uint8_t> card_payload(uint8_t type, uint8_t subtype, std::span<const uint8_t> data) {
  std::vector<uint8_t> out;
  // The length counts what follows it: the four bytes of type, two zeros and subtype, plus the
  // data. Ten bytes of data give 14.
  add_be16(&out, data.size() + 4);
  out.insert(out.end(), {type, 0, 0, subtype});
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

std::string datetime_payload(const std::tm& t) {
  char buf[32];
  // The leading 1 is followed by year, month, day, hour, minute and second, 15 characters in all.
  // tm counts years from 1900 and months from 0, hence the additions; the remainders hold each
  // number to its field width.
  std::snprintf(buf, sizeof buf, "1%04d%02d%02d%02d%02d%02d", (t.tm_year + 1900) % 10000,
                (t.tm_mon + 1) % 100, t.tm_mday % 100, t.tm_hour % 100, t.tm_min % 100,
                t.tm_sec % 100);
  return buf;
}

std::string display_payload(std::string_view text, bool key_answer) {
  return std::string(key_answer ? "A040" : "0040") + display_text(text, kDisplayLines);
}

std::string image_payload(uint32_t bitmap) {
  std::string out = "0";
  // Only the low byte of the bitmap is sent: 0x105 gives "05".
  add_hex(&out, static_cast<uint8_t>(bitmap));
  return out + "0000";
}

std::string beep_payload(bool hybrid) { return hybrid ? "55" : "5C"; }

std::vector<uint8_t> vega_emv(uint8_t seq, uint8_t scode, uint8_t rcode,
                              std::span<const uint8_t> data) {
  std::vector<uint8_t> out;
  // 32 is the 4 bytes of type, sequence number, status and version, the 24 of the two names and
  // the 4 of the command header; the length field itself is not counted.
  add_be16(&out, 32 + data.size());
  out.insert(out.end(), {kVegaEmv, seq, 0, kVegaVersion});
  add_name(&out, kSender);
  add_name(&out, kReceiver);
  // The data length is low byte first, unlike the big-endian length at the front: 300 bytes are
  // written as 2C 01. classify reads it in the same order.
  out.insert(out.end(), {scode, rcode, static_cast<uint8_t>(data.size()),
                         static_cast<uint8_t>(data.size() >> 8)});
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// The length 2 covers the type and the sequence number. This short form carries no version or
// names.
std::vector<uint8_t> vega_ack(uint8_t seq) { return {0, 2, kVegaAck, seq}; }

std::vector<uint8_t> vega_sync(uint8_t type) {
  std::vector<uint8_t> out;
  // 27 is the type, a zero and the version, plus two names of 12 bytes.
  add_be16(&out, 27);
  out.insert(out.end(), {type, 0, kVegaVersion});
  add_name(&out, kSender);
  add_name(&out, kReceiver);
  return out;
}

// The type comes after the two length bytes. Data too short to have one gives 0, which callers
// treat as not being a VEGA request or ACK.
uint8_t vega_type(std::span<const uint8_t> data) { return data.size() >= 3 ? data[2] : 0; }

const char* scode_text(uint8_t scode) {
  switch (scode) {
    case 0:
      return "EMV_INIT";
    case 1:
      return "EMV_INQUIRE_EMV";
    case 2:
      return "EMV_START";
    case 3:
      return "EMV_SELECT_APPLICATION";
    case 5:
      return "EMV_SELECT_LANGUAGE";
    case 6:
      return "EMV_GET_AMOUNT";
    case 7:
      return "EMV_CONFIRM";
    case 8:
      return "EMV_GET_ONLINE_PIN";
    case 9:
      return "EMV_RELEASE_SSA";
    case 10:
      return "EMV_GET_PREVIOUS_AMOUNT";
    case 14:
      return "EMV_GO_ONLINE";
    case 15:
      return "EMV_AS_REQUESTED";
    case 17:
      return "EMV_STOP_TRANSACTION";
    case 18:
      return "EMV_CALL_BACK";
    case 19:
      return "EMV_GET_VERSIONS";
    case 20:
      return "EMV_PASS_ICC_CVM_LIST";
    case 21:
      return "EMV_UPDATE_DATA_ITEM";
    case 23:
      return "EMV_DO_PROPRIETARY_CVM";
    case 24:
      return "EMV_PREPARE_CONTACTLESS";
    case 25:
      return "EMV_START_CONTACTLESS";
    case 27:
      return "EMV_GET_INITDATA_SHA1";
    case 29:
      return "EMV_CLESS_PROCESS_SCRIPTS";
    case 30:
      return "EMV_INIT_PAYWAVE_DRL";
    case 31:
      return "EMV_CLESS_DATA_EXCHANGE";
    case 32:
      return "EMV_MOBILE_PHONE_MESSAGE";
    case 33:
      return "EMV_LOG_FILE";
    case 34:
      return "EMV_INIT_PAYPASS3_PARAM";
    case 35:
      return "EMV_INIT_EXPRESSPAY_DRL";
    case 255:
      return "EMV_SERVICE_NONE";
    default:
      // Also the answer for gaps in the numbering, such as 4 and 11.
      return "<unknown scode>";
  }
}

const char* rcode_text(uint8_t rcode) {
  struct Row {
    uint8_t code;
    const char* text;
  };
  static constexpr Row kRows[] = {
      {0, "USER_CANCELLED"},
      {1, "OK"},
      {2, "APPROVED"},
      {3, "DECLINED"},
      {4, "END_OF_EMV"},
      {7, "END_OF_DIAG"},
      {8, "FROM_FILE"},
      {9, "OK_NO_MAC"},
      {10, "ACK"},
      {11, "OK_ACTION"},
      {12, "OFFLINE_PIN_OK"},
      {13, "CV_BYPASSED"},
      {14, "CLESS_PERMITTED"},
      {15, "CLESS_NOT_PERMITTED"},
      {16, "CLESS_REVERT"},
      {17, "CONTACT_OK_CLESS_FAIL"},
      {18, "CONTACT_OK_CLESS_FAIL_NO_MAC"},
      {19, "MOBILE_PHONE_TAPPED"},
      {20, "REPRESENT_CLESS_CARD"},
      {21, "ISP_OK"},
      {22, "OK_INFORM_ZEROLEN"},
      {23, "PIN_ZEROLEN"},
      {0x9C, "BAD_CHIP"},
      {0x9D, "NO_AID_MATCH"},
      {0x9F, "CARD_REMOVED"},
      {0xA0, "PIN_TIME_OUT"},
      {0xA1, "FAIL"},
      {0xA2, "HOST_NOT_AVAILABLE"},
      {0xA3, "CARD_BLOCKED"},
      {0xA4, "NOT_INITIALIZED"},
      {0xA5, "PIN_INPUT_TOO_SHORT"},
      {0xA6, "INVALID_PIN"},
      {0xA7, "LAST_PIN_TRY"},
      {0xA8, "PIN_INPUT_EMPTY"},
      {0xA9, "CARD_PROCESS_ERROR"},
      {0xAA, "FATAL_ERROR"},
      {0xAB, "SERVICE_NOT_SUPPORTED"},
      {0xAC, "INVALID_KEY"},
      {0xAD, "AID_BLOCKED"},
      {0xAE, "MAC_FAIL"},
      {0xAF, "NO_SSA_HANDLE"},
      {0xB0, "NAK"},
      {0xB1, "AUTH_INVALID_DATA"},
      {0xB2, "AUTH_TAG_NOT_SUPPORTED"},
      {0xB3, "MANDATORY_TAG_MISSING"},
      {0xB4, "INVALID_PARAMETER"},
      {0xB5, "CLESS_MULTIPLE_CARDS"},
      {0xB7, "CLESS_INVALID_AMOUNT"},
      {0xBC, "E2EE_ERROR"},
      {0xBD, "ISP_FAIL"},
      {0xBE, "CLESS_FF_UNSUPPORTED"},
      {0xBF, "CLESS_TOO_MANY_TAPS"},
      {0xFF, "NONE"},
  };
  // The codes have gaps, so the table is searched by value and not indexed.
  for (const Row& r : kRows) {
    if (r.code == rcode) return r.text;
  }
  return "<unknown rcode>";
}

const char* ack_error_text(uint8_t status) {
  switch (status) {
    case 1:
      return "communications with EMV app failed";
    case 2:
      return "EMV app not found";
    case 3:
      return "no open session found (session table failure)";
    case 4:
      return "unknown message version";
    case 5:
      return "ACK error, packet out of sequence or ACK packet received with wrong seq ID";
    case 6:
      return "incoming packet out of sequence";
    default:
      return "unknown error";
  }
}

std::string ber_length(size_t n) {
  std::string out;
  if (n <= 127) {
    add_hex(&out, static_cast<uint8_t>(n));
    return out;
  }
  const size_t bytes = n / 255 + 1;
  add_hex(&out, static_cast<uint8_t>(0x80 + bytes));
  for (size_t i = bytes; i-- > 0;)
    add_hex(&out, i < sizeof(size_t) ? static_cast<uint8_t>(n >> (8 * i)) : 0);
  return out;
}

// Two decimal strings, the amount and then "0", each after its length as u16 little-endian. 1250
// gives 04 00, the characters 1250, then 01 00 and the character 0.
std::vector<uint8_t> vega_amount(uint64_t amount) {
  std::vector<uint8_t> out;
  const auto add = [&out](const std::string& digits) {
    out.push_back(static_cast<uint8_t>(digits.size()));
    out.push_back(static_cast<uint8_t>(digits.size() >> 8));
    for (char c : digits) out.push_back(static_cast<uint8_t>(c));
  };
  add(std::to_string(amount));
  add("0");
  return out;
}

// Reads one tag at `*pos` and appends it to `*text` as BER hex. `*value_at` and `*value_hex_len`
// tell where its value lies within the whole text. On false nothing has been changed, so a loop
// can simply stop there.
bool read_vega_tlv(std::span<const uint8_t> data, size_t* pos, std::string* text, size_t* value_at,
                   size_t* value_hex_len) {
  const size_t at = *pos;
  // The tests are ordered so that no subtraction goes below zero: first the position, then the 4
  // bytes of tag and length, then the value.
  if (data.size() < at || data.size() - at < 4) return false;
  const size_t tag = be16(data, at);
  const size_t len = be16(data, at + 2);
  if (data.size() - at - 4 < len || len > kMaxTlvLength) return false;
  const std::span<const uint8_t> value = data.subspan(at + 4, len);
  std::string out;
  // Every tag takes two bytes in VEGA form, so a one-byte tag has a zero in front: 00 5A becomes
  // "5A", 5F 24 becomes "5F24".
  if (tag < 256) {
    add_hex(&out, static_cast<uint8_t>(tag));
  } else {
    add_hex(&out, static_cast<uint8_t>(tag >> 8));
    add_hex(&out, static_cast<uint8_t>(tag));
  }
  int yy = 0, mm = 0;
  // An expiry date sent as year and month gets the last day of the month: 28 02 becomes
  // "5F2403280229", as 2028 is a leap year. With bad BCD digits or a month outside 1 to 12 the two
  // bytes are copied unchanged. The length test comes first because the others read the value.
  const bool expiry = tag == 0x5F24 && len == 2 && bcd_value(value[0], &yy) &&
                      bcd_value(value[1], &mm) && mm >= 1 && mm <= 12;
  if (expiry) {
    char date[8];
    std::snprintf(date, sizeof date, "%02d%02d%02d", yy, mm, days_in_month(2000 + yy, mm));
    // The value position is taken after the tag and length but before the value is added; moving
    // these lines would shift it.
    out += "03";
    *value_at = text->size() + out.size();
    *value_hex_len = 6;
    out += date;
  } else {
    out += ber_length(len);
    *value_at = text->size() + out.size();
    *value_hex_len = 2 * len;
    for (uint8_t b : value) add_hex(&out, b);
  }
  *text += out;
  *pos = at + 4 + len;
  return true;
}

// Converts tags up to the first one that cannot be read and leaves out the rest. The result is
// nullopt only if not even one tag was read, which includes empty data.
std::optional<std::string> vega_tlvs_to_ber(std::span<const uint8_t> data) {
  std::string text;
  size_t pos = 0, value_at = 0, value_len = 0;
  bool any = false;
  while (read_vega_tlv(data, &pos, &text, &value_at, &value_len)) any = true;
  if (!any) return std::nullopt;
  return text;
}

// Appends to `*out`, and on a failure the tags converted before it stay there. Empty text is a
// success with nothing added; text that the parser refuses fails.
bool ber_to_vega(std::string_view tlv_text, std::vector<uint8_t>* out,
                 std::vector<TagText>* converted, std::vector<TagText>* ignored) {
  if (tlv_text.empty()) return true;
  const std::string text(tlv_text);
  K_hash_dict_t* set = K_tlv_parse_tlv(text.c_str(), nullptr, 0);
  if (set == nullptr) return false;
  size_t pos = 0;
  const char* tag = nullptr;
  const char* value = nullptr;
  bool ok = true;
  while (ok && K_hash_dict_next(set, &pos, &tag, &value)) {
    const std::string_view t(tag), v(value);
    // Copies of the strings, so the rows stay usable after the set they came from is destroyed.
    TagText row{std::string(t), ber_length(v.size() / 2), std::string(v)};
    // A VEGA tag field holds one or two bytes, so a three-byte tag with its 6 hex digits cannot be
    // expressed. It is listed as ignored and the conversion goes on.
    if ((t.size() != 2 && t.size() != 4) || v.size() >= kMaxHostHexValue) {
      if (ignored != nullptr) ignored->push_back(std::move(row));
      continue;
    }
    std::vector<uint8_t> tag_bytes, value_bytes;
    if (!decode_hex(t, &tag_bytes) || !decode_hex(v, &value_bytes)) {
      ok = false;
      // Leaves the loop and does not return, so that the set is still destroyed below.
      break;
    }
    // Fills a one-byte tag up to two bytes: tag 9A with a value of 3 bytes starts 00 9A 00 03.
    if (tag_bytes.size() == 1) out->push_back(0);
    out->insert(out->end(), tag_bytes.begin(), tag_bytes.end());
    add_be16(out, value_bytes.size());
    out->insert(out->end(), value_bytes.begin(), value_bytes.end());
    if (converted != nullptr) converted->push_back(std::move(row));
  }
  K_hash_dict_destroy(set);
  return ok;
}

// Appends a table of response codes built around the host's tag 8A. The text comes back unchanged
// when it cannot be parsed or when 8A is missing or not two bytes long.
std::string with_response_codes(std::string_view host_tlv) {
  const std::string text(host_tlv);
  K_hash_dict_t* set = K_tlv_parse_tlv(text.c_str(), nullptr, 0);
  if (set == nullptr) return text;
  const char* value = K_hash_dict_get(set, "8A");
  // Copied before the set is destroyed, as `value` points to a string the set holds.
  const std::string code = value != nullptr ? value : "";
  K_hash_dict_destroy(set);
  if (code.size() != 4) return text;
  // The ASCII codes as hex: approval "00", decline "05", referral "01" unless the host's code is
  // one of them or a decline of its own; "04" ends the table.
  std::string approval = "3030", decline = "3035", referral = "3031";
  if (code == "3030" || code == "3130" || code == "3131") {
    approval = code;
  } else if (code == "3032") {
    // One of the approval, decline and referral places takes the host's code and the others keep
    // their defaults: 3531 replaces the decline, giving 3030, 3531 and 3031.
    referral = code;
  } else if (code != "3031" && code.rfind("59", 0) != 0 && code.rfind("5A", 0) != 0) {
    decline = code;
  }
  // The fixed length 14 is 20 bytes: 12 in the constant, then 2 each for approval, decline,
  // referral and the closing code. It holds only because the code was checked to be 4 digits;
  // another entry would need a new length.
  return text + "DF161459315A3159325A3259335A33" + approval + decline + referral + "3034";
}

std::string tag_log_value(std::string_view tag, std::string_view hex) {
  return masked_tag(tag) ? masked_length(hex.size() / 2) : std::string(hex);
}

// Checks one unpacked message and fills its descriptor. `data_at` moves forward as header parts
// are accepted and ends at the data. Of the sequence state only dev_seq is changed here; emv_seq
// is just compared.
Classified classify(std::string_view id, std::span<const uint8_t> body, SeqState* seq) {
  Classified c;
  c.msg.id[0] = id.size() > 0 ? id[0] : 0;
  c.msg.id[1] = id.size() > 1 ? id[1] : 0;
  if (id == "F0") {
    c.msg.kind = Kind::kCard;
    // The length field must match exactly, so extra bytes fail as well as missing ones.
    if (body.size() < 2 || be16(body, 0) != body.size() - 2) {
      return fail(c, "card", "invalid length or truncated message");
    }
    // At least two bytes must follow the length, which makes the reads of body[2] and body[3]
    // valid.
    if (body.size() - 2 <= 1) return fail(c, "card", "message missing required fields");
    c.msg.code = body[2];
    c.msg.status = body[3];
    c.data_at = 4;
    c.verdict = Verdict::kTake;
    return c;
  }
  if (id != "F1") {
    c.msg.kind = Kind::kGeneric;
    if (body.empty()) return fail(c, "generic", "truncated message (no status byte)");
    c.msg.status = body[0];
    c.data_at = 1;
    c.verdict = Verdict::kTake;
    return c;
  }
  if (body.size() < 2 || be16(body, 0) != body.size() - 2) {
    return fail(c, "vega", "invalid length or truncated message");
  }
  const size_t length = body.size() - 2;
  if (length <= 1) return fail(c, "vega", "message missing required fields");
  const uint8_t type = body[2];
  const uint8_t next = body[3];
  const char* label = "vega_sync";
  if (type == kVegaEmv) {
    label = "vega_async";
    c.msg.kind = Kind::kEmv;
    c.msg.seq = next;
    if (length > kVegaMaxData) {
      return fail(c, label,
                  "message from device contains more than 498 bytes, can't process "
                  "(multi-messaging not supported yet)");
    }
    // The same number as the last accepted request means that the terminal sent it again. The
    // caller ACKs it once more, and the sequence state stays as it is.
    if (next == seq->dev_seq) {
      c.verdict = Verdict::kRepeatEmv;
      return c;
    }
    // From here on the request counts as received: if a check below fails, it is still ACKed, and
    // another copy with this number is taken for a repeat. The length limit above comes before
    // this and leaves the state untouched.
    seq->dev_seq = next;
    c.ack_now = true;
  } else if (type == kVegaAck || type == kVegaAckErr) {
    label = "vega_ack";
    c.msg.kind = Kind::kAck;
    c.msg.code = type;
    c.msg.seq = next;
    // With emv_seq 5, an ACK of 4 is a late repeat and is ignored, 5 is accepted and anything else
    // fails. The cast makes 255 the number before 0; without it the comparison would be with -1.
    if (next == static_cast<uint8_t>(seq->emv_seq - 1)) {
      c.verdict = Verdict::kRepeatAck;
      return c;
    }
    if (next != seq->emv_seq) {
      return fail(c, label,
                  "received ACK out-of-order, expected " + std::to_string(seq->emv_seq) +
                      " but got " + std::to_string(next));
    }
  } else {
    c.msg.kind = Kind::kSync;
    c.msg.code = type;
    c.msg.status = next;
    c.data_at = 5;  // the version byte passed over
    // A sync message can be as short as 4 bytes and then has no version byte; without this limit
    // the data would start past the end of the body.
    if (body.size() < c.data_at) c.data_at = body.size();
    c.verdict = Verdict::kTake;
    return c;
  }
  c.data_at = 4;
  if (type == kVegaEmv || type == kVegaAckErr) {
    // The 28 bytes reach to the end of the two names, so the status, the version and the start of
    // the data can be read without further checks. A plain ACK has no such header and skips this.
    if (length < kVegaLongHeader) return fail(c, label, "message missing required fields");
    c.msg.status = body[4];
    if (body[5] != kVegaVersion) return fail(c, label, "unrecognized message version");
    c.data_at = 6 + 2 * kNameSize;
  }
  if (type == kVegaEmv) {
    const uint8_t status = c.msg.status;
    if (status != 0 && status != kVegaStatusClosed) {
      return fail(c, label,
                  "non-zero status in EMV response message (" + std::to_string(status) + ")");
    }
    if (body.size() - c.data_at < 4) return fail(c, label, "emv command header missing");
    const uint8_t scode = body[c.data_at];
    const uint8_t rcode = body[c.data_at + 1];
    const size_t data_len = body[c.data_at + 2] | (static_cast<size_t>(body[c.data_at + 3]) << 8);
    c.data_at += 4;
    // The inner length must account for all the bytes that are left, so the data handed on is
    // neither cut short nor followed by others.
    if (data_len != body.size() - c.data_at) {
      return fail(c, label, "truncated EMV packet, or bad length field");
    }
    // A closed session has no service or result of its own, so both are set to the none code and
    // those in the message are passed over.
    if (status == kVegaStatusClosed) {
      c.msg.session_closed = true;
      c.msg.code = kRcodeNone;
      c.msg.status = kRcodeNone;
    } else {
      c.msg.code = scode;
      c.msg.status = rcode;
      // A stop because of a cancel or a removed card ends the read as a failure with its own
      // result code, so callers need not look for it among the messages. Stops with other result
      // codes are handed on normally.
      if (scode == kScodeStop && (rcode == kRcodeUserCancelled || rcode == kRcodeCardRemoved)) {
        c.verdict = Verdict::kFail;
        c.wrapped = false;
        c.kind_label = label;
        c.code = rcode == kRcodeUserCancelled ? KD_RESULT_CANCEL : KD_RESULT_CARDREMOVED;
        c.reason = rcode == kRcodeUserCancelled ? "canceled" : "chip card removed prematurely";
        return c;
      }
    }
  }
  c.verdict = Verdict::kTake;
  return c;
}

// A message equal to the last one in data and descriptor is a repeat. It is dropped unless the
// last two commands sent were alike, as two answers are then expected. A new message replaces the
// remembered one; a repeat does not.
Dup duplicate_check(DupState* st, const Msg& msg, std::span<const uint8_t> body) {
  const bool repeat =
      st->has_last_rx && st->last_rx_data.size() == body.size() &&
      std::equal(body.begin(), body.end(), st->last_rx_data.begin()) &&
      st->last_rx.kind == msg.kind && st->last_rx.code == msg.code && st->last_rx.seq == msg.seq &&
      st->last_rx.session_closed == msg.session_closed && st->last_rx.status == msg.status &&
      k::iequals(std::string_view(st->last_rx.id, 2), std::string_view(msg.id, 2));
  if (!repeat) {
    st->has_last_rx = true;
    st->last_rx = msg;
    st->last_rx_data.assign(body.begin(), body.end());
    return Dup::kNew;
  }
  const std::string_view id = st->last_tx_id;
  const bool repeatable = id == "40" || id == "56" || id == "58" || id == "60";
  // For the four ids listed, two sends with the same id are enough; for the others the whole
  // messages must match.
  if (st->prev_tx_id != st->last_tx_id || (!repeatable && st->prev_tx != st->last_tx)) {
    return Dup::kDrop;
  }
  // Allows just one extra copy. After a command is sent twice, the first answer is kNew, an
  // identical second one kKeep and a third kDrop, because the cleared id no longer equals the last
  // one sent.
  st->prev_tx.clear();
  st->prev_tx_id.clear();
  return Dup::kKeep;
}

void note_sent(DupState* st, std::string_view id, std::span<const uint8_t> msg) {
  // Sending the same id again may rightly bring the same answer, so the remembered message is
  // forgotten and the next one counts as new.
  if (id == st->last_tx_id) st->has_last_rx = false;
  // The last command must move to the previous place before it is overwritten below.
  st->prev_tx = std::move(st->last_tx);
  st->prev_tx_id = std::move(st->last_tx_id);
  st->last_tx.assign(msg.begin(), msg.end());
  st->last_tx_id = std::string(id);
}

std::string dump_text(std::string_view label, std::string_view id, std::span<const uint8_t> data,
                      bool from_device) {
  // Ranges of `data` written as their length.
  std::vector<std::pair<size_t, size_t>> hidden;
  if (id == "F0") {
    // Header bytes that may be shown: from the device the length, code and status, 4 bytes; to the
    // device the length, type, two zeros and subtype, 6 bytes. All card data after them is hidden.
    const size_t header = from_device ? 4 : 6;
    if (data.size() > header) hidden.emplace_back(header, data.size() - header);
  } else if (vega_type(data) == kVegaEmv && data.size() >= kVegaHeader) {
    size_t pos = kVegaHeader;
    while (pos < data.size()) {
      // Once a tag does not fit in what is left, the tags after it cannot be told apart, so the
      // whole rest is hidden as it might include card data.
      if (data.size() - pos < 4 || data.size() - pos - 4 < be16(data, pos + 2)) {
        hidden.emplace_back(pos, data.size() - pos);
        break;
      }
      const size_t tag = be16(data, pos);
      const size_t len = be16(data, pos + 2);
      std::string t;
      if (tag >= 256) add_hex(&t, static_cast<uint8_t>(tag >> 8));
      add_hex(&t, static_cast<uint8_t>(tag));
      if (masked_tag(t) && len > 0) hidden.emplace_back(pos + 4, len);
      pos += 4 + len;
    }
  }
  std::string out = std::string(label) + " (CONVERTED FROM P1.6):";
  size_t next_hidden = 0;
  for (size_t i = 0; i < data.size();) {
    // A hidden range is skipped in one step, so a row may have no offset of its own: if bytes 38
    // to 57 are hidden, the output goes on at 58 in the same row and the next offset printed is
    // for 64.
    if (i % 16 == 0) {
      char off[32];
      std::snprintf(off, sizeof off, "\n    %04zX ", i);
      out += off;
    } else if (i % 8 == 0) {
      out += ' ';
    }
    // One index is enough because the ranges were added in rising order and do not overlap.
    if (next_hidden < hidden.size() && hidden[next_hidden].first == i) {
      out += " " + masked_length(hidden[next_hidden].second);
      i += hidden[next_hidden].second;
      ++next_hidden;
      continue;
    }
    out += ' ';
    add_hex(&out, data[i]);
    ++i;
  }
  return out;
}

bool read_key_answer(std::string_view s, std::string* appver, char* key) {
  // The key is the character at index 26, so at least 27 are needed. On false neither output is
  // touched.
  if (s.size() <= 26) return false;
  const size_t at = s.find("TPX/");
  if (at != std::string_view::npos) {
    const size_t from = at + 4;
    // The version runs up to the next slash or to the end of the text: "TPX/1.2/" gives "1.2". If
    // the marker is missing, the version is empty but the key is still read.
    const size_t end = s.find('/', from);
    *appver = std::string(
        s.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from));
  } else {
    appver->clear();
  }
  *key = s[26];
  return true;
}

// Five digits, two for the major and three for the minor version: "02005" gives "2.05" and "01234"
// gives "1.234". Data under 14 bytes or with another character among the five is refused, and
// `*out` stays as it was.
bool read_kernel_version(std::span<const uint8_t> data, std::string* out) {
  if (data.size() <= 13) return false;
  for (size_t i = 0; i < 5; ++i) {
    if (!std::isdigit(data[i])) return false;
  }
  const int major = (data[0] - '0') * 10 + (data[1] - '0');
  const int minor = (data[2] - '0') * 100 + (data[3] - '0') * 10 + (data[4] - '0');
  char buf[16];
  std::snprintf(buf, sizeof buf, "%d.%02d", major, minor);
  *out = buf;
  return true;
}

std::string read_loadid(std::string_view s) {
  // At most 64 characters, cut at the first NUL if there is one. Shorter or empty input is fine,
  // since substr limits the count to what is there.
  std::string_view id = s.substr(0, 64);
  const size_t nul = id.find('\0');
  if (nul != std::string_view::npos) id = id.substr(0, nul);
  return std::string(id);
}

}  // namespace kd::tcpx
