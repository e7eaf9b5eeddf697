// XPI EMV payloads.

#include "drivers/xpi/emv_messages.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "drivers/xpi/messages.h"
#include "kbase/codec.hpp"
#include "ktlv/tlv.h"

namespace kd::xpi {
namespace {

// The tags the PIN pad returns at card entry; the tag request asks the same without 87.
constexpr std::string_view kEntryTags =
    "5F205F2A71728284878A919A9C9F069F079F089F099F0D9F0E9F0F9F109F119F129F1A9F1E9F219F349F359F37"
    "9F409F419F4C9F539F5B9F669F6B9F6C9F6D9F6E9F7C";
// The two literals join in the middle of a tag: the first ends in 9F and the next opens with 40,
// which gives 9F40. The list comes to 66 bytes, 67 with 87 in it, so its length fits the one byte
// add_tag_list writes.
constexpr std::string_view kTagRequestTags =
    "5F205F2A717282848A919A9C9F069F079F089F099F0D9F0E9F0F9F109F119F129F1A9F1E9F219F349F359F379F"
    "409F419F4C9F539F5B9F669F6B9F6C9F6D9F6E9F7C";
// Ready-made bytes: seven one-byte C1 fields, then an E1 tag list. The 16 after E1 is the list's
// length in hex, 22 bytes, and has to change with the tags, since nothing here computes it.
constexpr std::string_view kContinueFixed =
    "C10100C10100C10100C10100C10101C10100C10100E116829F10345F289F419F0D9F0E9F0F9F029F038A919F1E";
// Limit in characters for the KSN and for the PIN block, each checked by itself in read_pin_ksn.
constexpr size_t kMaxPinPart = 63;
// Room for 11 digits, the point and two decimals, so 99999999999.99 is the largest amount shown.
constexpr size_t kMaxAmountText = 14;

// Text that is no hex gives the same empty string as empty text; a caller that must tell the two
// apart has to decode by itself.
std::string bytes_of(std::string_view hex) {
  std::vector<uint8_t> b;
  if (!k::hex_decode(hex, &b).ok()) return std::string();
  return std::string(b.begin(), b.end());
}

// The TLV parser takes hex text, so raw answer bytes pass through here on their way to it.
std::string hex_of(std::string_view bytes) {
  return k::hex_encode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
                       true);
}

// The length is cut to one byte, so a value must stay under 256 bytes; the callers here pass at
// most 3. An empty value still writes C1 00, which keeps its place among the fields.
void add_field(std::string* out, std::string_view value) {
  out->push_back(static_cast<char>(0xC1));
  out->push_back(static_cast<char>(value.size()));
  out->append(value);
}

// Unlike add_field this writes no length of its own: what follows C1 is exactly what append_amount
// produced.
void add_amount(std::string* out, uint64_t amount) {
  std::vector<uint8_t> a;
  append_amount(&a, amount);
  out->push_back(static_cast<char>(0xC1));
  out->append(a.begin(), a.end());
}

// A template of the tag list: tag byte, length, the tags.
void add_tag_list(std::string* out, std::string_view hex) {
  // Text that does not decode would go out as an empty list (E1 00) with no error, so an edit to
  // the tag constants needs care.
  const std::string tags = bytes_of(hex);
  out->push_back(static_cast<char>(0xE1));
  out->push_back(static_cast<char>(tags.size()));
  out->append(tags);
}

// Packs the last two decimal digits into one byte: 59 gives 0x59, and 125 gives 0x25 because the
// hundreds drop out. The value must not be negative.
uint8_t bcd(int v) { return static_cast<uint8_t>(((v / 10 % 10) << 4) | (v % 10)); }

// A tag set entry's value as hex text; null when absent.
const char* value_of(const K_hash_dict_t* set, const char* tag) {
  // Callers do not free the text, and they read or copy it before they remove its tag from the
  // set.
  return K_tlv_tag_get_data_raw(set, tag);
}

// Cursor over answer bytes.
struct Reader {
  // The bytes not read yet. It is a view, so the string behind it must outlive the reader.
  std::string_view rest;
  // With too few bytes left it fails and the cursor stays where it was.
  bool skip(size_t n) {
    if (rest.size() < n) return false;
    rest.remove_prefix(n);
    return true;
  }
  bool byte(uint8_t* b) {
    if (rest.empty()) return false;
    *b = static_cast<uint8_t>(rest[0]);
    rest.remove_prefix(1);
    return true;
  }
};

// A C2 field of the swiped card answer: C2, L, then L-1 bytes of text and one more byte.
bool read_track(Reader* r, std::string* text) {
  // For C2 05 41 42 43 44 and one more byte the text is "ABCD" and the cursor ends after the fifth
  // byte. A false return may leave the cursor inside the field, so the callers give up on the
  // whole answer.
  uint8_t tag = 0;
  uint8_t len = 0;
  if (!r->byte(&tag) || tag != 0xC2 || !r->byte(&len)) return false;
  // A track the card lacks is no error: the text keeps its empty start value and the next field is
  // read.
  if (len == 0) return true;
  if (r->rest.size() < len) return false;
  *text = std::string(r->rest.substr(0, len - 1u));
  // Removes the full length, so the extra byte that was left out of the text is passed over too.
  r->rest.remove_prefix(len);
  return true;
}

}  // namespace

// The parser's error text is dropped here; a null set is the one sign of failure.
TagSet parse_tags(std::string_view bytes) {
  char err[256] = "";
  return TagSet(K_tlv_parse_tlv(hex_of(bytes).c_str(), err, sizeof err));
}

// The writer returns a C string that the caller must free, so it is copied first and freed before
// the return.
std::string tags_hex(const K_hash_dict_t* set) {
  char err[256] = "";
  char* hex = K_tlv_output_tlv(0, set, err, sizeof err);
  if (hex == nullptr) return std::string();
  std::string out(hex);
  std::free(hex);
  return out;
}

// The C1 fields carry no names and are told apart by position alone. Empty ones must therefore
// stay in, and a new one cannot be put in the middle without shifting the rest.
std::string card_entry_data(const std::tm& now, KD_trantype_t type, KD_lang_t lang,
                            uint64_t amount) {
  // Types other than refund and balance inquiry go out as 00. The same byte is sent again in a
  // later field.
  const uint8_t tt = type == KD_TRANTYPE_REFUND            ? 0x20
                     : type == KD_TRANTYPE_BALANCE_INQUIRY ? 0x30
                                                           : 0x00;
  // An ASCII digit, the counterpart of language_of: '2' is French and '3' Spanish in both
  // directions.
  const char ll = lang == KD_LANG_FR ? '2' : lang == KD_LANG_ES ? '3' : '1';
  std::string out;
  add_field(&out, std::string(1, '\x00'));
  add_field(&out, std::string(1, '\x01'));
  // tm_year counts from 1900 and tm_mon from 0: March 2025 is 125 and 2, which become 0x25 and
  // 0x03.
  const char date[] = {static_cast<char>(bcd(now.tm_year % 100)),
                       static_cast<char>(bcd(now.tm_mon + 1)), static_cast<char>(bcd(now.tm_mday))};
  // The size is given explicitly because the array has no terminator.
  add_field(&out, std::string_view(date, 3));
  const char time[] = {static_cast<char>(bcd(now.tm_hour)), static_cast<char>(bcd(now.tm_min)),
                       static_cast<char>(bcd(now.tm_sec))};
  // At midnight these bytes are zeros, which a C string would end at; the explicit size keeps
  // them.
  add_field(&out, std::string_view(time, 3));
  add_field(&out, std::string(1, static_cast<char>(tt)));
  add_field(&out, std::string(1, ll));
  add_field(&out, "");
  add_amount(&out, amount);
  add_field(&out, "");
  add_field(&out, std::string(1, static_cast<char>(tt)));
  add_tag_list(&out, kEntryTags);
  return out;
}

// The amount can differ per payment; the fields after it are constant and come already encoded.
std::string continue_data(uint64_t amount) {
  std::string out;
  add_amount(&out, amount);
  add_field(&out, "");
  out += bytes_of(kContinueFixed);
  return out;
}

std::string tag_request_data() {
  std::string out;
  add_tag_list(&out, kTagRequestTags);
  return out;
}

uint8_t host_decision(std::string_view code) {
  if (code == "00" || code == "10" || code == "11" || code.starts_with("Y")) return 0x00;
  if (code == "Z3") return 0x03;
  return 0x01;
}

// Empty is the failure value; a good result holds at least the two leading fields. For 8A025A33,
// whose text is "Z3", the fields are C1 01 03 and C1 01 00, followed by E1 04 and the four bytes
// 8A025A33.
std::string decision_data(std::string_view host_hex) {
  char err[256] = "";
  TagSet set(K_tlv_parse_tlv(std::string(host_hex).c_str(), err, sizeof err));
  if (set == nullptr) return std::string();
  const char* code = value_of(set.get(), "8A");
  // The other host tags stay out of the message; scripts in particular go by script_data.
  char* picked = K_tlv_output_tlv_pattern(0, set.get(), "8A|91", err, sizeof err);
  if (picked == nullptr) return std::string();
  const std::string tlv = bytes_of(picked);
  std::free(picked);
  std::string out;
  add_field(&out, std::string(
                      1, static_cast<char>(host_decision(code != nullptr ? bytes_of(code) : ""))));
  add_field(&out, std::string(1, '\x00'));
  // 8A and 91 take a few bytes; host data too long for the one length byte is refused.
  if (tlv.size() > 0x7F) return std::string();
  // Up to 0x7F a BER length is the byte itself, which the check above ensures.
  out.push_back(static_cast<char>(0xE1));
  out.push_back(static_cast<char>(tlv.size()));
  out += tlv;
  return out;
}

// The count is in bytes, half the hex digits, padded to three places. A "71" template with the
// value 9F180400000001 has 14 digits, so 7 bytes, and begins "71001007" before the value.
std::string script_data(std::string_view tag, std::string_view value_hex) {
  char len[24];
  std::snprintf(len, sizeof len, "%03zu", value_hex.size() / 2);
  return std::string(tag) + "0" + "01" + len + std::string(value_hex);
}

// The remainder is padded to two digits, so 5 cents read "0.05" and not "0.5".
std::string amount_text(uint64_t cents) {
  char text[32];
  const int n =
      std::snprintf(text, sizeof text, "%llu.%02llu", static_cast<unsigned long long>(cents / 100),
                    static_cast<unsigned long long>(cents % 100));
  // 9999999999999 cents take exactly 14 characters and pass; one cent more takes 15 and gives an
  // empty text.
  if (n <= 0 || static_cast<size_t>(n) > kMaxAmountText) return std::string();
  return text;
}

// Each part after the leading "1" is FS, "0" and a text that may be empty. Separators are written
// even for unused parts, so the later texts keep their positions.
std::string screen_data(const ScreenTexts& t, uint64_t amount, uint32_t interfaces) {
  const std::string fs(1, kFs);
  std::string out = fs + "1" + fs + "0" + clean_text(t.trantype) + fs + "0";
  if (amount != 0) {
    const std::string a = amount_text(amount);
    // An amount too long to show leaves its part blank and does not fail the screen.
    if (!a.empty()) out += "$" + a;
  }
  out += fs + "0";
  if ((interfaces & KD_INTERFACE_CONTACT) != 0) out += clean_text(t.insert) + " ";
  if ((interfaces & KD_INTERFACE_MSR) != 0) out += clean_text(t.swipe);
  out += fs + "0";
  if ((interfaces & KD_INTERFACE_CONTACTLESS) != 0) out += clean_text(t.tap);
  return out;
}

// A pointer into the static table, never null. "0501" has the index 5 and gives "1F0302"; no
// value, bad hex or an index from 7 on fall back to the first entry.
const char* cvm_results(std::string_view hex) {
  static const char* const kByIndex[] = {"3F0000", "020300", "3F0000", "3F0000",
                                         "1E0300", "1F0302", "040300"};
  const std::string b = bytes_of(hex);
  if (b.empty()) return kByIndex[0];
  const auto index = static_cast<uint8_t>(b[0]);
  return index < std::size(kByIndex) ? kByIndex[index] : kByIndex[0];
}

bool read_pin_ksn(std::string_view hex, PinData* out) {
  std::vector<uint8_t> b;
  if (!k::hex_decode(hex, &b).ok()) return false;
  const std::string text(b.begin(), b.end());
  const size_t fs = text.find(kFs);
  // The missing separator is tested first, so the length of the second part is worked out from a
  // real position.
  if (fs == std::string::npos || fs > kMaxPinPart || text.size() - fs - 1 > kMaxPinPart) {
    return false;
  }
  std::string ksn = text.substr(0, fs);
  // 14 characters get two F in front to make 16, 18 get two to make 20, and a KSN of 20 to 63
  // stays as it came.
  const size_t width = ksn.size() >= 16 ? 20 : 16;
  if (ksn.size() < width) ksn.insert(0, width - ksn.size(), 'F');
  out->ksn = std::move(ksn);
  out->pin = text.substr(fs + 1);
  return true;
}

KD_lang_t language_of(uint64_t code) {
  return code == 2 ? KD_LANG_FR : code == 3 ? KD_LANG_ES : KD_LANG_EN;
}

// Eight bytes are the most that fit the 64-bit result without loss.
std::optional<uint64_t> language_code(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > 8) return std::nullopt;
  bool digits = true;
  // One character that is no digit turns the whole field to bytes: "2" and the single byte 02 both
  // give 2, but "2A" gives 0x3241.
  for (char c : bytes) digits = digits && c >= '0' && c <= '9';
  uint64_t v = 0;
  for (char c : bytes) {
    v = digits ? v * 10 + static_cast<uint64_t>(c - '0') : (v << 8) | static_cast<uint8_t>(c);
  }
  return v;
}

// On failure the set may already be partly edited, so the caller must discard it. On success the
// PIN data are gone from it, which matters because the callers then write the set to the result
// and the log.
bool take_card_tags(K_hash_dict_t* set, bool card_entry, CardTags* out) {
  char err[256] = "";
  // E2 first, so that no PIN data wrapped in it stays behind in the set.
  if (const char* e2 = value_of(set, "E2"); e2 != nullptr) {
    // The inner tags are parsed before E2 is removed, as the text being parsed comes from that
    // entry. After the merge the lookups below find a 9FA005 that was wrapped.
    TagSet inner(K_tlv_parse_tlv(e2, err, sizeof err));
    if (inner == nullptr) return false;
    K_tlv_tag_remove(set, "E2");
    K_tlv_merge(set, inner.get());
  }
  if (const char* pin = value_of(set, "9FA005"); pin != nullptr) {
    if (pin[0] == '\0') {
      out->pin = CardTags::Pin::kEmpty;
      out->pinbypass = true;
    } else {
      if (!read_pin_ksn(pin, &out->pin_data)) return false;
      out->pin = CardTags::Pin::kRead;
    }
    K_tlv_tag_remove(set, "9FA005");
  }
  // The continue answer stops here: its language comes from a field of its own, by read_continue.
  if (!card_entry) return true;
  if (const char* c2 = value_of(set, "C2"); c2 != nullptr) {
    out->language = language_code(bytes_of(c2));
    K_tlv_tag_remove(set, "C2");
  }
  uint64_t entry = 0;
  if (K_tlv_tag_get_data_numeric(set, "9F39", &entry) && entry == 7) {
    out->contactless = true;
    const char* cvm = value_of(set, "9F34");
    if (cvm == nullptr || cvm[0] == '\0') {
      // With 9FA006 missing too the value is empty, and cvm_results answers with its first entry,
      // so 9F34 is still filled in.
      const char* idx = value_of(set, "9FA006");
      out->value_9fa006 = idx != nullptr ? idx : "";
      out->derived_9f34 = cvm_results(out->value_9fa006);
      K_tlv_tag_insert_binary(set, "9F34", out->derived_9f34.c_str(), err, sizeof err);
      const std::string b = bytes_of(out->value_9fa006);
      // The first byte picks the 9F34 and the second is a flag: "0201" takes the entry at index 2
      // and also marks a PIN bypass.
      if (b.size() >= 2 && b[1] == 1) out->pinbypass = out->bypass_9fa006 = true;
    } else {
      out->device_9f34 = cvm;
    }
    // Dropped for a contactless card even when its own 9F34 was used.
    K_tlv_tag_remove(set, "9FA006");
  }
  return true;
}

std::optional<std::string> read_card_entry(std::string_view rest) {
  if (rest.size() < 2) return std::nullopt;
  // High byte first: 01 2C is 300 bytes. Bytes beyond that length are ignored, while fewer make
  // the answer unreadable.
  const size_t len = (size_t{static_cast<uint8_t>(rest[0])} << 8) | static_cast<uint8_t>(rest[1]);
  if (rest.size() < 2 + len) return std::nullopt;
  return std::string(rest.substr(2, len));
}

bool read_swiped_card(std::string_view rest, SwipedCard* out) {
  Reader r{rest};
  std::string first;
  std::string second;
  // The two bytes skipped are not used here; the fields that follow are bounded by their own
  // lengths.
  if (!r.skip(2) || !read_track(&r, &first) || !read_track(&r, &second)) return false;
  if (first.empty() && second.empty()) return false;
  out->trackdata = second + first;
  // A third C2 field may follow the tracks and is passed over whole, since the tags begin after
  // it.
  if (!r.rest.empty() && static_cast<uint8_t>(r.rest[0]) == 0xC2) {
    uint8_t len = 0;
    if (!r.skip(1) || !r.byte(&len) || !r.skip(len)) return false;
  }
  TagSet set = parse_tags(r.rest);
  if (set == nullptr) return false;
  const char* entry = value_of(set.get(), "9F39");
  // Compared as hex text, unlike the numeric 7 that marks a contactless chip card in
  // take_card_tags.
  out->rfid = entry != nullptr && equal_nocase(entry, "91");
  return true;
}

// After two skipped bytes, C2 01 00 C2 01 32 9F 27 01 80 and a last byte give the language 2 ("2"
// as text) and the TLV bytes 9F270180.
bool read_continue(std::string_view rest, ContinueAnswer* out) {
  Reader r{rest};
  uint8_t tag = 0;
  uint8_t len = 0;
  if (!r.skip(2) || !r.byte(&tag) || tag != 0xC2 || !r.byte(&len) || !r.skip(len)) return false;
  if (!r.byte(&tag) || tag != 0xC2 || !r.byte(&len)) return false;
  uint8_t lang = 0;
  // An answer that ends before the language byte still succeeds, with no language and empty TLV
  // bytes.
  if (r.byte(&lang)) out->language = language_code(std::string(1, static_cast<char>(lang)));
  // The last byte is not part of the TLV data and would upset the parser.
  if (!r.rest.empty()) r.rest.remove_suffix(1);
  out->tlv = std::string(r.rest);
  return true;
}

bool read_tag_answer(std::string_view rest, std::string* tlv) {
  Reader r{rest};
  uint8_t tag = 0;
  uint8_t len = 0;
  if (!r.skip(2) || !r.byte(&tag) || tag != 0xE2 || !r.byte(&len)) return false;
  // Above 0x7F the low seven bits count the length bytes that follow: 81 skips one more and 82
  // two. The length itself is not used; the tags are whatever remains.
  if (len > 0x7F && !r.skip(len & 0x7Fu)) return false;
  *tlv = std::string(r.rest);
  return true;
}

bool read_decision(std::string_view rest, std::string* tlv) {
  // Exactly two bytes are enough here and give empty TLV bytes.
  if (rest.size() < 2) return false;
  *tlv = std::string(rest.substr(2));
  return true;
}

// The value is hex inside text: a C2 of 3230 decodes to the text "20", and that text becomes the
// value of 9F5B.
bool move_script_results(K_hash_dict_t* set) {
  const char* c2 = value_of(set, "C2");
  if (c2 == nullptr) return true;
  const std::string text = bytes_of(c2);
  // With nothing to report the set is left unchanged, C2 included.
  if (text.empty() || text == "00") return true;
  char err[256] = "";
  const std::string value = text;
  if (!K_tlv_tag_insert_binary(set, "9F5B", value.c_str(), err, sizeof err)) return false;
  K_tlv_tag_remove(set, "C2");
  return true;
}

}  // namespace kd::xpi
