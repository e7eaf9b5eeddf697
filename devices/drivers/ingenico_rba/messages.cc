// RBA payloads: text helpers, readers, builders and the masked log text.

#include "drivers/ingenico_rba/messages.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "core/log/device_log.h"
#include "kbase/codec.h"
#include "kbase/json.h"
#include "kbase/money.h"
#include "kdevices/kd_enums.h"

namespace kd::rba {
namespace {

// Builds and reads the text of RBA messages without touching the device or the state store. The
// readers take the two-digit id and status off a payload, and the builders put a fixed head before
// fields joined by kFs and kGs. The chunk functions cut one piece off a longer buffer and keep the
// numbering in the caller's `seq`. Helpers for the EMV configuration XML pad values and add nodes.
// message_log_text picks by id and direction how much of a payload may be shown, and hides the
// rest before it makes control bytes readable.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Transaction types (KD_trantype_t) that the amount message treats apart.
constexpr uint32_t kPurchase = 1, kRefund = 2, kActivation = 5, kReload = 6, kCashout = 7,
                   kAdministrative = 8, kNonFinancial = 9, kOpenTab = 10;

}  // namespace

// The parts are views into `text` and are valid only as long as its bytes are.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  parts.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), sep)) + 1);
  FieldReader r(text, sep);
  std::string_view part;
  while (r.next(&part)) parts.push_back(part);
  return parts;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

std::string justify(std::string_view text, size_t width, char pad, bool left) {
  // Text longer than `width` is cut first, so the subtraction for the fill cannot wrap.
  std::string out(text.substr(0, width));
  const std::string fill(width - out.size(), pad);
  return left ? out + fill : fill + out;
}

bool read_digits(std::string_view text, size_t n, uint64_t* out) {
  // Nineteen digits are the most that fit in 64 bits whatever their value. Text after the first
  // `n` digits is ignored, and `out` is written only on success.
  if (text.size() < n || n == 0 || n > 19) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    v = v * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  *out = v;
  return true;
}

// Drops control bytes, among them the separators 0x1C and 0x1D, so that text from a caller cannot
// begin a new field in a message.
std::string client_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x20) out += c;
  }
  return out;
}

std::vector<std::string> client_lines(std::string_view text) {
  std::vector<std::string> lines;
  // The split must come first, since client_text would remove the line breaks.
  for (std::string_view part : split(text, '\n')) lines.push_back(client_text(part));
  return lines;
}

int read_id(std::span<const uint8_t> payload, size_t* body) {
  // On failure `*body` keeps the caller's value; message_log_text counts on that when it starts
  // with 0.
  if (payload.size() < 3 || !std::isdigit(payload[0]) || !std::isdigit(payload[1])) return -1;
  if (body != nullptr) *body = 3;
  return (payload[0] - '0') * 10 + (payload[1] - '0');
}

int read_status(std::string_view body) {
  uint64_t v = 0;
  return read_digits(body, 2, &v) ? static_cast<int>(v) : -1;
}

// The -1 that read_status answers for an unreadable status does not count as idle.
bool status_is_idle(int status) { return status == 0 || status == 15 || status == 99; }

// Writes at least three digits: a purchase of 5 gives "13.005", and a refund of 1250 on a version
// below signed_refund_below gives "13.-1250". Types that the switch does not list keep an amount
// of zero and go out as "13.000".
bool amount_message(const Profile& p, uint32_t trantype, uint64_t amount, uint32_t version,
                    uint64_t placeholder, std::string* out) {
  if (trantype == 0) return false;
  std::string msg = "13.";
  switch (trantype) {
    case kRefund:
    case kReload:
    case kCashout:
    case kAdministrative:
    case kNonFinancial:
      if (version < p.signed_refund_below) msg += '-';
      if (amount == 0) amount = placeholder;
      break;
    case kPurchase:
    case kActivation:
    case kOpenTab:
      if (amount == 0) amount = placeholder;
      break;
    default:
      break;
  }
  char digits[24];
  std::snprintf(digits, sizeof digits, "%03llu", static_cast<unsigned long long>(amount));
  *out = msg + digits;
  return true;
}

std::string type_amount_text(const char* type_name, uint64_t amount) {
  std::string text = type_name != nullptr ? type_name : "";
  if (amount != 0) {
    char money[32];
    // The formatter takes a signed number, so larger values are stopped before the cast. An amount
    // that cannot be shown in 19 characters is left out together with its dollar sign.
    if (amount <= 0x7FFFFFFFFFFFFFFFull &&
        K_money_from_cents(static_cast<int64_t>(amount), money, sizeof money) > 0 &&
        std::strlen(money) <= 19) {
      if (!text.empty()) text += ' ';
      text += '$';
      text += money;
    }
  }
  return text;
}

// Variable 120 gives "28.90000120" followed by the value. The value is not cleaned here, so
// control bytes in it reach the message.
std::string write_variable(uint32_t var, std::string_view value) {
  char head[24];
  std::snprintf(head, sizeof head, "28.90%06u", var);
  return std::string(head) + std::string(value);
}

std::string read_variable(uint32_t var) {
  char text[24];
  std::snprintf(text, sizeof text, "29.00%06u", var);
  return text;
}

std::string display_text_request(std::string_view text) {
  std::string msg = "24.MSG.K3Z";
  msg += kFs;
  msg += "TPROMPTLINE1,";
  msg += client_text(text);
  return msg;
}

std::string aid_processing_request(const Profile& p, uint32_t version,
                                   const std::vector<bool>& bypass) {
  const bool late = version >= p.pin_bypass_late_from;
  std::string msg = "60.";
  int index = 1;
  for (size_t i = 0; i < p.aids.size(); ++i) {
    const AidRow& row = p.aids[i];
    // A `bypass` list shorter than the profile's table is allowed; the rows beyond its end count
    // as not bypassed.
    const bool on_bypass = i < bypass.size() && bypass[i];
    if (index > 1) msg += kFs;
    msg += "21";
    msg += kGs;
    msg += std::to_string(index++);
    msg += kGs;
    msg += justify(row.aid, 17, ' ', true);
    // Profiles with flag rows write single flags, with the bypass in the first and again further
    // on. A debit row on bypass that is not interac ends in "1 0 0 1 0 0 1 0 0 1 0" after the
    // brand.
    if (p.aid_flag_rows) {
      const char on = on_bypass ? '1' : '0';
      const char debit = row.debit ? '1' : '0';
      msg += "55 ";
      msg += on;
      msg += std::string(" ") + row.brand;
      const char interac = row.interac ? '1' : '0';
      for (char c : {debit, interac, '0', on, '0', '0', debit, '0', '0', '1', '0'}) {
        msg += ' ';
        msg += c;
      }
      continue;
    }
    msg += "55 ";
    msg += on_bypass ? '2' : '0';
    msg += ' ';
    msg += row.brand;
    msg += row.debit ? " 1" : " 0";
    msg += row.interac ? " 1" : " 0";
    msg += " 0 ";
    // The last column repeats the bypass only from pin_bypass_late_from on. A debit row on bypass
    // then reads "55 2", the brand and "1 0 0 2"; an earlier version ends in 0.
    msg += late && on_bypass ? '2' : '0';
  }
  return msg;
}

std::string settings_read_request(std::span<const SettingRow* const> rows) {
  std::string msg = "61.";
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) msg += kFs;
    msg += std::to_string(rows[i]->group) + kGs + std::to_string(rows[i]->index);
  }
  return msg;
}

std::string settings_write_request(std::span<const SettingRow* const> rows,
                                   std::span<const std::string> values, const char* idle_form) {
  std::string msg = "60.";
  std::string idle;
  for (size_t i = 0; i < rows.size(); ++i) {
    const SettingRow& row = *rows[i];
    const std::string head = std::to_string(row.group) + kGs + std::to_string(row.index) + kGs;
    if (row.kind == SettingKind::kIdleScreen) {
      char screen[64];
      // The form name is cut or padded to exactly 14 characters so that the columns after it stay
      // in place. The text comes to 40 characters and fits the buffer.
      std::snprintf(screen, sizeof screen, "%-14.14s50 1111111 00:00 24:00 101",
                    idle_form != nullptr ? idle_form : "");
      // The idle screen is held back and written last, wherever its row stands. The other settings
      // each end in a separator, so none is needed before it.
      idle = head + screen;
      continue;
    }
    // `values` runs parallel to `rows`, so the idle screen's row also takes up an index although
    // its value is not used. A missing value is written as empty.
    msg += head + (i < values.size() ? values[i] : std::string()) + kFs;
  }
  msg += idle;
  return msg;
}

std::string form_request(std::string_view form) { return "24." + std::string(form); }

std::string form_check_request(std::string_view path) { return "63." + std::string(path); }

std::string trantype_request(uint32_t trantype, bool inquiry_05) {
  std::string msg = "14.";
  switch (trantype) {
    case KD_TRANTYPE_PURCHASE:
    case KD_TRANTYPE_ACTIVATION:
    case KD_TRANTYPE_OPEN_TAB:
      msg += "01";
      break;
    case KD_TRANTYPE_REFUND:
    case KD_TRANTYPE_RELOAD:
    case KD_TRANTYPE_CASHOUT:
    case KD_TRANTYPE_ADMINISTRATIVE:
    case KD_TRANTYPE_NON_FINANCIAL:
      msg += "03";
      break;
    case KD_TRANTYPE_VERIFICATION:
    case KD_TRANTYPE_BALANCE_INQUIRY:
      // Only verification and balance inquiry depend on the caller's choice between the two codes.
      msg += inquiry_05 ? "05" : "01";
      break;
    default:
      break;
  }
  return msg;
}

std::string cless_switch_request(bool cless) {
  return variable_write(kClessSwitchVariable, cless ? "9" : "0", true);
}

std::string emv_status_request() {
  std::string msg = "33.01.0000";
  msg.append(4, kFs);
  return msg;
}

// Both forms keep "36000" in the third field: without steps the first field is "F" and the second
// empty, with steps the first is empty and the second holds them.
std::string emv_init_request(const char* steps) {
  std::string msg = "33.00.0000";
  msg += kFs;
  if (steps == nullptr) {
    msg += 'F';
    msg += kFs;
  } else {
    msg += kFs;
    msg += steps;
  }
  msg += kFs;
  msg += "36000";
  msg += kFs;
  msg += kFs;
  return msg;
}

std::string emv_caps_request(std::string_view caps_hex) {
  std::string msg = "33.07.0000";
  msg += kFs;
  // The item declares three bytes, so `caps_hex` has to be six hex digits; this is not checked
  // here.
  msg += "T9F33:0003:h";
  msg += caps_hex;
  return msg;
}

std::string emv_amount_request(uint64_t amount) {
  char digits[24];
  // Six bytes of two digits each are declared below, so 1250 becomes "000000001250" and the amount
  // has to stay within twelve digits.
  std::snprintf(digits, sizeof digits, "%012llu", static_cast<unsigned long long>(amount));
  std::string msg = "33.09.0000";
  msg += kFs;
  msg += 'R';
  msg += kFs;
  msg += "T9F02:06:h";
  msg += digits;
  msg += kFs;
  return msg;
}

std::string resume_message(char letter) {
  std::string msg = "33.09.0000";
  msg += kFs;
  msg += letter;
  msg += kFs;
  msg += kFs;
  return msg;
}

std::string emv_tags_request(const char* type_hex) {
  std::string msg = "33.09.0000";
  msg += kFs;
  msg += 'T';
  msg += kFs;
  if (type_hex == nullptr) {
    msg += "T9F33:03:h6008C8";
  } else {
    msg += "T9C:01:h";
    // One byte is declared, so the type has to be two hex digits.
    msg += type_hex;
  }
  msg += kFs;
  return msg;
}

std::string emv_cless_config_request(bool pan_retrieval) {
  std::string msg = "33.08.0000";
  msg += kFs;
  msg += 'C';
  msg += kFs;
  msg += "H:";
  msg += pan_retrieval ? "EMVCLPR.XML" : "EMVCLESS.XML";
  return msg;
}

std::string emv_complete_request(std::string_view tags) {
  std::string msg = "33.04.0000";
  // Without tags the field is left out altogether, and the head is followed by the closing
  // separator alone.
  if (!tags.empty()) {
    msg += kFs;
    msg += tags;
  }
  msg += kFs;
  return msg;
}

std::string payment_type_request(bool debit, uint64_t amount) {
  char digits[24];
  // A debit payment of 1250 gives "04.1A000001250".
  std::snprintf(digits, sizeof digits, "%09llu", static_cast<unsigned long long>(amount));
  return std::string("04.1") + (debit ? 'A' : 'B') + digits;
}

std::string variable_read(std::initializer_list<VariableId> ids, bool closed) {
  std::string msg = "61.";
  bool first = true;
  for (const VariableId& id : ids) {
    if (!first) msg += kFs;
    first = false;
    msg += id.group;
    msg += kGs;
    msg += id.index;
  }
  // `closed` adds a separator after the last id; credentials_request asks for it and
  // api_key_credentials_request does not.
  if (closed) msg += kFs;
  return msg;
}

std::string variable_write(VariableId id, std::string_view value, bool closed) {
  std::string msg = "60.";
  msg += id.group;
  msg += kGs;
  msg += id.index;
  msg += kGs;
  msg += value;
  if (closed) msg += kFs;
  return msg;
}

std::string credentials_request() { return variable_read({{"14", "4"}, {"14", "5"}}, true); }

std::string api_key_credentials_request() {
  return variable_read({{"14", "4"}, {"14", "5"}, {"14", "6"}});
}

namespace {

std::string mac_key_part(std::string_view key, size_t no_key_zeros) {
  // The leading digit tells the two forms apart: 1 before a given key, 2 before zeros that fill
  // the key's place. The caller chooses their number.
  if (key.empty()) return "2" + std::string(no_key_zeros, '0');
  return "1" + client_text(key);
}

}  // namespace

std::string mac_generate_request(std::string_view key, size_t no_key_zeros,
                                 std::string_view data) {
  return "80.0" + mac_key_part(key, no_key_zeros) + client_text(data);
}

std::string mac_verify_request(std::string_view key, size_t no_key_zeros,
                               std::string_view encoded) {
  // Unlike the data of mac_generate_request, `encoded` is passed on unchanged, so it must already
  // be free of control bytes.
  return "81.0" + mac_key_part(key, no_key_zeros) + std::string(encoded);
}

std::vector<uint8_t> encode_8bit(std::span<const uint8_t> data) {
  std::vector<uint8_t> out;
  out.reserve(data.size() + data.size() / 8);
  for (uint8_t b : data) {
    // A control byte becomes 0xFF and the byte plus 0x20, so 0x0A is sent as 0xFF 0x2A. The second
    // byte is then at most 0x3F and cannot be mistaken for the doubled 0xFF of a real 0xFF.
    if (b < 0x20) {
      out.push_back(0xFF);
      out.push_back(static_cast<uint8_t>(b + 0x20));
    } else if (b == 0xFF) {
      out.push_back(0xFF);
      out.push_back(0xFF);
    } else {
      out.push_back(b);
    }
  }
  return out;
}

size_t upload_room(const Profile& p, bool serial, uint32_t version) {
  // A size set in the profile overrides the choice by connection and version.
  if (p.upload_room != 0) return p.upload_room;
  return serial && version < p.serial_room_from ? 247 : 4000;
}

// With room 247 and a 15-character name, 500 bytes go out as 232 with flag 1, 247 with flag 2 and
// 21 with flag 3, numbered 01, 02 and 03. The caller drops the returned number of bytes before the
// next call.
size_t upload_chunk(std::span<const uint8_t> left, const char* name, bool archive, size_t room,
                    uint64_t* seq, std::string* msg) {
  const size_t name_len = name != nullptr ? std::strlen(name) : 0;
  // The name shares the room of the first chunk. At least one byte is taken even when the name
  // fills it, so an upload always moves on.
  const size_t cap = room > name_len ? room - name_len : 1;
  const size_t take = left.size() < cap ? left.size() : cap;
  char flag;
  unsigned shown;
  if (name != nullptr) {
    // A first chunk is the only one exactly when all the data fits in it.
    flag = left.size() <= cap ? '0' : '1';
    shown = 1;
  } else {
    flag = left.size() <= room ? '3' : '2';
    // The number has two digits and skips 00: after 99 comes 01 again.
    shown = static_cast<unsigned>(*seq % 100);
    if (shown == 0) shown = 1;
  }
  *seq = shown + 1;
  char head[24];
  std::snprintf(head, sizeof head, "62.%c8%02u0000%c1", flag, shown, archive ? '0' : '1');
  *msg = head;
  if (name != nullptr) {
    *msg += name;
    *msg += kFs;
  }
  msg->append(reinterpret_cast<const char*>(left.data()), take);
  return take;
}

size_t print_chunk(std::span<const uint8_t> left, uint64_t* seq, std::string* msg) {
  const bool fits = left.size() <= kPrintChunk;
  char flag;
  // Here `seq` only tells a first chunk from a later one; it stays at 1 and is not written to the
  // message. The flags follow upload_chunk: 0 for an only chunk, 1 first, 2 middle, 3 last.
  if (*seq == 0) {
    flag = fits ? '0' : '1';
    *seq = 1;
  } else {
    flag = fits ? '3' : '2';
  }
  const size_t take = fits ? left.size() : kPrintChunk;
  *msg = "91.";
  *msg += flag;
  msg->append(reinterpret_cast<const char*>(left.data()), take);
  return take;
}

std::vector<uint8_t> print_data(std::span<const uint8_t> data) {
  std::vector<uint8_t> out;
  out.reserve(data.size());
  for (uint8_t b : data) {
    // The ASCII bytes STX and ETX are taken out; other control bytes such as line feeds stay. The
    // result can be shorter than the input.
    if (b != 0x02 && b != 0x03) out.push_back(b);
  }
  return out;
}

// Pads with zeros on the left or keeps the rightmost characters: at width 4, "25" gives "0025" and
// "12345" gives "2345". Width 0 neither pads nor shortens to a width.
bool format_zero(const char* value, const char* fallback, size_t width, std::string* out) {
  const char* text = value != nullptr && value[0] != '\0' ? value : fallback;
  if (text == nullptr || text[0] == '\0') return false;
  const size_t len = std::strlen(text);
  const size_t pad = width > len ? width - len : 0;
  if (pad > 30) return false;
  std::string r(pad, '0');
  // Padding and text together stay within 31 characters.
  r.append(text, std::min(len, 31 - pad));
  if (width != 0 && r.size() > width) r = r.substr(r.size() - width);
  *out = r;
  return true;
}

// ---- EMV configuration XML ----

bool add_xml_node(K_xml_node_t* parent, const char* value, const char* fallback, size_t width,
                  const char* tag, bool money) {
  // Declared outside the block because `value` points into it until the text has been formatted.
  std::string cents_text;
  if (money) {
    // A money field is never missing, as it falls back to zero. "25.00" at width 12 is written as
    // "000000002500".
    const char* text = value != nullptr && value[0] != '\0' ? value
                       : fallback != nullptr && fallback[0] != '\0' ? fallback
                                                                      : "0.00";
    int64_t cents = 0;
    if (!K_money_to_cents(text, &cents)) return false;
    cents_text = std::to_string(cents);
    value = cents_text.c_str();
    fallback = nullptr;
  }
  std::string formatted;
  // Formatting comes before the node is added, so a missing value leaves no empty node under the
  // parent.
  if (!format_zero(value, fallback, width, &formatted)) return false;
  K_xml_node_t* node = K_xml_node_add_element(parent, "node");
  if (node == nullptr) return false;
  K_xml_node_set_text(node, formatted.c_str());
  K_xml_node_set_attr(node, "tag", tag);
  return true;
}

bool add_xml_node_field(const KD_load_t* load, K_xml_node_t* parent, KD_load_field_t field,
                        const char* aid, const char* fallback, size_t width, const char* tag,
                        bool money, bool contactless) {
  // Without a load the value is null, and add_xml_node uses the fallback.
  const char* value = load != nullptr ? KD_load_get_emvfield(load, aid, field, contactless) : nullptr;
  return add_xml_node(parent, value, fallback, width, tag, money);
}

// ---- The message log ----

namespace {

enum class Show : uint8_t {
  kText,       // as it is
  kCardMask,   // card numbers and tracks masked
  kLength,     // the id, then the length of the rest
  kGroup14,    // 61. replies: values of group 14 as lengths
  kTlvItems,   // 33. items: values of card-data tags as lengths
};

// An id without a row is logged in full in both directions, so a message that carries secrets
// needs a row in the table below.
struct LogRow {
  int id;
  Show sent;
  Show received;
};

// clang-format off
constexpr LogRow kLogRows[] = {
  {23, Show::kCardMask, Show::kCardMask},
  {87, Show::kCardMask, Show::kCardMask},
  {31, Show::kCardMask, Show::kLength},
  {21, Show::kText,     Show::kLength},
  {27, Show::kText,     Show::kLength},
  {61, Show::kText,     Show::kGroup14},
  {80, Show::kLength,   Show::kLength},
  {81, Show::kLength,   Show::kLength},
  {62, Show::kLength,   Show::kText},
  {33, Show::kTlvItems, Show::kTlvItems},
};
// clang-format on

// Tags whose values are card data (logged as lengths only).
constexpr const char* kCardTags[] = {"5A", "56", "57", "9F6B", "5F20", "5F24", "9F1F", "9F20",
                                     "99"};

// Leading zeros and letter case do not matter: "05a" is recognised as "5A".
bool is_card_tag(std::string_view tag) {
  while (tag.size() > 1 && tag.front() == '0') tag.remove_prefix(1);
  for (const char* t : kCardTags) {
    if (tag.size() == std::strlen(t) && strncasecmp(tag.data(), t, tag.size()) == 0) return true;
  }
  return false;
}

std::string length_of(size_t n) {
  char text[32];
  std::snprintf(text, sizeof text, "<%zu bytes>", n);
  return text;
}

// A field "14" GS index GS value shows its value as a length.
std::string group14_field(std::string_view field) {
  const std::vector<std::string_view> parts = split(field, kGs);
  if (parts.size() < 3 || parts[0] != "14") return std::string(field);
  std::string out = std::string(parts[0]) + kGs + std::string(parts[1]) + kGs;
  // Counts everything after the second separator, including any further separators inside the
  // value.
  size_t rest = field.size() - out.size();
  return out + length_of(rest);
}

// An item "T" tag ":" length ":" type data of a card-data tag shows its data as a length.
std::string tlv_item(std::string_view item) {
  if (item.size() < 2 || (item[0] != 'T' && item[0] != 't')) return std::string(item);
  const size_t c1 = item.find(':');
  if (c1 == std::string_view::npos || !is_card_tag(item.substr(1, c1 - 1))) {
    return std::string(item);
  }
  const size_t c2 = item.find(':', c1 + 1);
  // Without a second colon the start of the data is unknown, so everything after the tag is
  // hidden.
  if (c2 == std::string_view::npos) return std::string(item.substr(0, c1 + 1)) + "<hidden>";
  // Skips the colon and the type letter: "T5A:08:h4111" is shown as "T5A:08:h<4 bytes>". An item
  // that ends at the colon counts as 0 bytes.
  const size_t data = c2 + 2 <= item.size() ? c2 + 2 : item.size();
  return std::string(item.substr(0, data)) + length_of(item.size() - data);
}

std::string join_mapped(std::string_view body, char sep, std::string (*fn)(std::string_view)) {
  std::string out;
  bool first = true;
  for (std::string_view part : split(body, sep)) {
    if (!first) out += sep;
    first = false;
    out += fn(part);
  }
  return out;
}

// Control bytes written in angle brackets, as the transcripts write them.
std::string printable(std::string_view text) {
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == 0x1C) {
      out += "<FS>";
    } else if (c == 0x1D) {
      out += "<GS>";
    } else if (c < 0x20 || c > 0x7E) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "<%02X>", c);
      out += hex;
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace

std::string message_log_text(bool to_device, std::span<const uint8_t> payload) {
  std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  size_t body = 0;
  const int id = read_id(payload, &body);
  // A payload without a readable id matches no row and is shown as text.
  Show show = Show::kText;
  for (const LogRow& row : kLogRows) {
    if (row.id == id) show = to_device ? row.sent : row.received;
  }
  std::string shown;
  switch (show) {
    case Show::kText:
      shown = std::string(text);
      break;
    case Show::kCardMask: {
      // Masking keeps the length, so the output buffer is as long as the payload.
      std::string masked(text.size(), '\0');
      devlog::mask_card_data(payload.data(), payload.size(),
                             reinterpret_cast<uint8_t*>(masked.data()));
      shown = masked;
      break;
    }
    case Show::kLength:
      shown = std::string(text.substr(0, body)) + length_of(text.size() - body);
      break;
    case Show::kGroup14:
      shown = std::string(text.substr(0, body)) + join_mapped(text.substr(body), kFs, group14_field);
      break;
    case Show::kTlvItems:
      shown = std::string(text.substr(0, body)) + join_mapped(text.substr(body), kFs, tlv_item);
      break;
  }
  // This comes last because the steps above look for the raw separator bytes, which are replaced
  // here by "<FS>" and "<GS>".
  return printable(shown);
}

}  // namespace kd::rba
