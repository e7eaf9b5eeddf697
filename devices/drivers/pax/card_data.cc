// The payment payloads, pure: the card request and its reply, the authorization request and
// completion with their replies, the PIN entries, and the card data rules (track data, keyed
// account).

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "drivers/pax/messages.h"
#include "kbase/hash_dict.h"
#include "ktlv/tlv.h"

namespace kd::pax {
namespace {

// Empty pieces are kept, so n separators give n + 1 pieces and empty input gives one empty piece;
// the fixed field numbers in the reply readers depend on this. The pieces are views into `data`,
// which must outlive them.
std::vector<std::string_view> split(std::string_view data, char sep) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  for (;;) {
    const size_t next = data.find(sep, pos);
    out.push_back(data.substr(pos, next == std::string_view::npos ? next : next - pos));
    if (next == std::string_view::npos) return out;
    pos = next + 1;
  }
}

// Field `n` (1-based) cut to `max` characters; "" when absent.
std::string field(const std::vector<std::string_view>& f, size_t n, size_t max) {
  // Both bounds are checked, so a short reply reads as empty fields instead of indexing past the
  // end.
  return n >= 1 && n <= f.size() ? std::string(f[n - 1].substr(0, max)) : std::string();
}

// An empty field still takes its place: {"", "a"} becomes FS "a". That is why a flag marks the
// first field; testing whether `out` is empty would lose the separator after an empty first field.
std::string join(std::initializer_list<std::string_view> fields) {
  std::string out;
  bool first = true;
  for (std::string_view f : fields) {
    if (!first) out += kFs;
    first = false;
    out += f;
  }
  return out;
}

// The two-digit transaction type of the card request; "" for an unknown one.
std::string trantype_code(uint64_t t) {
  static constexpr const char* kCodes[] = {"",   "01", "02", "24", "23", "09",
                                           "10", "11", "01", "01", "01"};
  // The table covers 0 to 10; the size check turns anything above into "". For example 3 gives
  // "24" and 4 gives "23".
  return t < std::size(kCodes) ? kCodes[t] : "";
}

// Turns each pair of hex digits into one byte, so "3030" becomes "00". A last odd digit is left
// out, and empty input gives an empty string.
std::string hex_text(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::strtoul(std::string(hex.substr(i, 2)).c_str(), nullptr, 16));
  }
  return out;
}

// Lets unique_ptr free the parsed tag set on every way out of completion_data; unique_ptr does not
// call it for a null set.
struct SetDeleter {
  void operator()(K_hash_dict_t* s) const { K_hash_dict_destroy(s); }
};

}  // namespace

bool is_partial_emv(uint64_t trantype) { return trantype >= 5 && trantype <= 9; }

// The whole word must match, without regard to case: "YES" and "1" are true, while null, "" and
// "yes please" are false.
bool truthy(const char* text) {
  if (text == nullptr) return false;
  for (const char* w : {"yes", "true", "y", "1", "on"}) {
    if (strcasecmp(text, w) == 0) return true;
  }
  return false;
}

std::string card_request_data(const CardRequest& r) {
  const auto bit = [](uint64_t v, uint64_t b) { return (v & b) != 0 ? "1" : "0"; };
  std::string verify;
  // Three US-separated flags, sent only for a keyed entry: verify = 5 gives "1" US US "1". Without
  // keyed entry the field stays empty, with no US in it.
  if (r.keyed) {
    verify = std::string((r.verify & 1) != 0 ? "1" : "") + kUs + ((r.verify & 2) != 0 ? "1" : "") +
             kUs + ((r.verify & 4) != 0 ? "1" : "");
  }
  const std::string amount = std::to_string(r.amount);
  // The terminal finds these 23 fields by position, so a value may be emptied but not removed. The
  // interface bits go out in the order 1, 4, 2, with the keyed flag between the first two. The
  // temporary strings live until join has copied them.
  return join({"01",
               trantype_code(r.trantype),
               amount,
               bit(r.interfaces, 1),
               r.keyed ? "1" : "0",
               bit(r.interfaces, 4),
               bit(r.interfaces, 2),
               "1",
               "0",
               "0",
               "0",
               verify,
               "1",
               "2",
               "",
               "",
               "",
               "",
               "",
               kTagList,
               "9999",
               "",
               "1"});
}

// Three filled fields and nine trailing separators make 12 fields, the last nine empty.
std::string quick_chip_data() { return join({"01", "quickChipMode", "Y"}) + std::string(9, kFs); }

std::string auth_request_data(uint64_t amount, bool pin_bypass) {
  // The first field has seven subfields split by six US, of which only the amount is filled: 1050
  // gives "1050" and six US.
  const std::string first = std::to_string(amount) + std::string(6, kUs);
  return join(
      {first, "0", "1", "1", "", "", pin_bypass ? "4" : "", "", "", kTagList, "1499", "", "1"});
}

bool host_approves(std::string_view code) {
  // Any code that starts with Y or y approves, so "Y1" does; the numeric codes must match exactly.
  // The empty check comes first because code[0] is read next.
  if (!code.empty() && (code[0] == 'Y' || code[0] == 'y')) return true;
  return code == "00" || code == "10" || code == "11";
}

std::string completion_data(const Completion& c) {
  // Host data that is empty or does not parse leaves the set null, and every tag then reads as "".
  // The set is freed on return, which is why `value` hands out string copies.
  std::unique_ptr<K_hash_dict_t, SetDeleter> set(
      c.host_icc.empty() ? nullptr : K_tlv_parse_tlv(c.host_icc.c_str(), nullptr, 0));
  const auto value = [&](const char* tag) -> std::string {
    const char* v = set != nullptr ? K_tlv_tag_get_data_raw(set.get(), tag) : nullptr;
    return v != nullptr ? v : "";
  };
  const std::string raw_code = value("8A");
  // Tag 8A comes out of the set as hex text and has to be decoded before it is compared: "3030" is
  // the code "00".
  const std::string code = hex_text(raw_code);
  std::string decision;
  // The order of these tests matters. Partial EMV wins over everything, then quick chip or an
  // approving code gives "0", and only then does a missing host response tell "2" from "1".
  if (c.partial_emv) {
    decision = "3";
  } else if (c.quick_chip || host_approves(code)) {
    decision = "0";
  } else {
    decision = c.no_host_response ? "2" : "1";
  }
  const std::string sent_code = c.partial_emv ? "" : (raw_code.empty() ? "00" : code);
  return join({decision, sent_code, "", value("91"), value("71"), value("72"), "", "", "1", ""});
}

std::string pin_request_data(std::string_view account) {
  return join({account, "1", "1"}) + std::string(9, kFs);
}

// A clear PIN is asked for through the general text input, with entry 1 and a length of 1 to 32.
std::string clear_pin_request_data(std::string_view prompt) { return input_data(prompt, 1, 1, 32); }

// Accepts digits only, without sign or space. At 18 digits the value stays below 10^18, so the sum
// cannot overflow 64 bits. On failure `out` is left untouched, and callers rely on that to keep
// their defaults.
bool read_decimal(std::string_view text, uint64_t* out) {
  if (text.empty() || text.size() > 18) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *out = v;
  return true;
}

CardData read_card_data(std::string_view data) {
  const std::vector<std::string_view> f = split(data, kFs);
  CardData c;
  // The cut at 20 lies above read_decimal's limit of 18, so an overlong number is refused and not
  // shortened into a valid one.
  c.has_entry_mode = read_decimal(field(f, 1, 20), &c.entry_mode);
  c.track1 = field(f, 2, 2047);
  c.track2 = field(f, 3, 2047);
  // The account is taken only when the entry mode was read and is 0; in other modes field 5 is
  // ignored. Testing has_entry_mode keeps an unreadable mode from passing as 0.
  if (c.has_entry_mode && c.entry_mode == 0) c.account = field(f, 5, 255);
  c.masked = field(f, 6, 127);
  c.data_id = field(f, 9, 2047);
  c.has_decision = read_decimal(field(f, 12, 20), &c.decision);
  // The return value is not needed: an absent or bad field leaves pin_request at its default.
  read_decimal(field(f, 14, 20), &c.pin_request);
  c.icc = field(f, 15, 2047);
  // f[17] is field 18, so a reply with fewer fields leaves expiry, service, CVV and ZIP at their
  // defaults.
  if (f.size() >= 18) {
    const std::vector<std::string_view> s = split(f[17], kUs);
    const auto sub = [&](size_t n, size_t max) { return field(s, n, max); };
    c.expiry = sub(1, 7);
    c.service = sub(3, 7);
    c.cvv = sub(4, 255);
    // The ZIP code is the rest, separators included.
    size_t pos = 0;
    // Steps past four US to reach the fifth subfield. With fewer than four, pos becomes npos and
    // the ZIP stays empty. `field` would not do here, since it stops at the next US.
    for (int i = 0; i < 4 && pos != std::string_view::npos; ++i) {
      pos = f[17].find(kUs, pos);
      if (pos != std::string_view::npos) ++pos;
    }
    if (pos != std::string_view::npos) c.zip = std::string(f[17].substr(pos, 2047));
  }
  return c;
}

// Both tracks are joined as track1|track2; with one there is no bar, and with none the result is
// empty, which e_trackdata uses as its test.
std::string track_text(const CardData& c) {
  if (!c.track1.empty() && !c.track2.empty()) return c.track1 + "|" + c.track2;
  return !c.track1.empty() ? c.track1 : c.track2;
}

std::string e_trackdata(const CardData& c) {
  const std::string tracks = track_text(c);
  if (tracks.empty()) return {};
  std::string expiry = c.expiry.empty() ? "0000" : c.expiry;
  // Padding or cutting to four characters keeps the substr calls below in range: "12" becomes
  // "1200".
  expiry.resize(4, '0');
  const std::string service = c.service.size() == 3 ? c.service : "000";
  // The two halves of the expiry are swapped: "1225" with service "201" gives ";", the masked
  // number, "=25122010?|" and the tracks. A service code that is not three characters long goes in
  // as "000".
  return ";" + c.masked + "=" + expiry.substr(2, 2) + expiry.substr(0, 2) + service + "0?|" +
         tracks;
}

// The second member names the layout of the first, so the two must change together. No account
// gives an empty pair of values, even if a CVV was read.
DataField data_field(const CardData& c) {
  if (c.account.empty()) return {};
  if (c.cvv.empty()) return {c.account, "account|"};
  return {c.account + "|" + c.cvv, "accountcvv2split"};
}

AuthReply read_auth_reply(std::string_view data) {
  const std::vector<std::string_view> f = split(data, kFs);
  AuthReply a;
  a.has_decision = read_decimal(field(f, 1, 20), &a.decision);
  uint64_t bypass = 0;
  // Only a readable 1 counts as a bypass; an absent field or another number does not.
  a.pin_bypassed = read_decimal(field(f, 3, 20), &bypass) && bypass == 1;
  a.pin = field(f, 4, 31);
  a.ksn = field(f, 5, 31);
  a.icc = field(f, 6, 4096);
  return a;
}

CompletionReply read_completion_reply(std::string_view data) {
  const std::vector<std::string_view> f = split(data, kFs);
  CompletionReply r;
  r.has_result = read_decimal(field(f, 1, 20), &r.result);
  r.icc = field(f, 2, 4096);
  return r;
}

PinReply read_pin_reply(std::string_view data) {
  PinReply r;
  const size_t fs = data.find(kFs);
  // A PIN must be 1 to 31 characters and end in a separator. One outside that is refused whole,
  // where read_auth_reply cuts it to 31.
  if (fs == std::string_view::npos || fs == 0 || fs > 31) return r;
  r.has_pin = true;
  r.pin = std::string(data.substr(0, fs));
  std::string_view rest = data.substr(fs + 1);
  if (const size_t end = rest.find(kFs); end != std::string_view::npos) rest = rest.substr(0, end);
  // A missing or overlong KSN does not undo the PIN: the reply returns with has_pin set and
  // has_ksn unset.
  if (rest.empty() || rest.size() > 31) return r;
  r.has_ksn = true;
  r.ksn = std::string(rest);
  return r;
}

}  // namespace kd::pax

// ---- Prompts ----

namespace kd::pax {

std::string button_dialog_data(std::string_view title, const std::vector<std::string>& buttons) {
  std::string out(title);
  // Four button slots are written whatever the list holds: missing buttons are empty and those
  // past the fourth are dropped. This keeps the "1" after them in field 7.
  for (size_t i = 0; i < 4; ++i) {
    out += kFs;
    if (i < buttons.size()) out += buttons[i];
  }
  return out + kFs + kFs + "1" + kFs;
}

std::string input_data(std::string_view prompt, int entry, int min, int max) {
  return join(
      {prompt, std::to_string(entry), std::to_string(min), std::to_string(max), "", "", "1", ""});
}

std::string confirm_data(std::string_view message, std::string_view long_message,
                         std::string_view yes, std::string_view no) {
  // The limits of 32 and 3072 count bytes, not displayed characters.
  std::string out = join({message.substr(0, 32), long_message.substr(0, 3072), yes, "", no});
  // Ten separators lead from field 5 to an empty field 15; the one after the loop opens field 16,
  // which holds "0".
  for (int i = 6; i <= 15; ++i) out += kFs;
  return out + kFs + "0";
}

// The leading separator leaves field 1 empty, so the text is field 2.
std::string print_data(std::string_view text) { return std::string(1, kFs) + std::string(text); }

std::string remove_card_data(std::string_view prompt) { return join({prompt, "", "1"}); }

std::vector<ClassButton> card_class_buttons(uint64_t classes) {
  const bool credit = (classes & 0x1) != 0;
  const ClassButton rows[] = {{0x1, 29}, {0x10, 31}, {0x2, 30}, {0x4, 35}, {0x8, 33}};
  std::vector<ClassButton> out;
  for (const ClassButton& r : rows) {
    // Bit 0x10 gets a button only when bit 0x1 is not set. Classes 0x1F therefore give the rows
    // 0x1, 0x2, 0x4 and 0x8, in table order and not in bit order.
    if ((classes & r.bit) == 0 || (r.bit == 0x10 && credit)) continue;
    if (out.size() < 4) out.push_back(r);
  }
  return out;
}

InputRow input_row(uint64_t type) {
  switch (type) {
    case 1:
      return {87, 6, 1, 11};
    case 2:
      return {90, 0, 1, 32};
    case 3:
      return {85, 0, 5, 9};
    case 4:
      return {71, 4, 1, 32};
    case 5:
      return {20, 4, 1, 32};
    case 6:
      return {19, 4, 1, 32};
    case 7:
      return {89, 0, 1, 32};
    // An unknown type still gets a row, with 0 in front and the widest range, 1 to 32.
    default:
      return {0, 0, 1, 32};
  }
}

std::string amount_label(bool tip, uint64_t value) {
  // The value is printed as it stands, with no division into cents: 15 gives "15%" for a tip and
  // "$15" otherwise.
  return tip ? std::to_string(value) + "%" : "$" + std::to_string(value);
}

std::vector<std::string> amount_buttons(bool tip, const std::vector<uint64_t>& entries,
                                        std::string_view other) {
  std::vector<std::string> out;
  const size_t n = std::min<size_t>(entries.size(), 3);
  for (size_t i = 0; i < n; ++i) out.push_back(amount_label(tip, entries[i]));
  // `other` takes the slot after the last amount. Two entries give two labels, `other` and "",
  // while four or more give three labels and "" without `other`.
  if (entries.size() <= 3) out.emplace_back(other);
  out.resize(4);
  return out;
}

}  // namespace kd::pax

// ---- Signature ----

namespace kd::pax {

std::string signature_prompt_data(std::string_view prompt) {
  // Fourteen separators after the prompt put "1" in field 15 and "0" in field 16.
  return std::string(prompt.substr(0, 32)) + std::string(14, kFs) + "1" + kFs + "0";
}

std::string signature_data_request(uint64_t offset) { return std::to_string(offset) + kFs; }

SigChunk read_sig_chunk(std::string_view data, bool first) {
  SigChunk c;
  const size_t fs1 = data.find(kFs);
  if (fs1 == std::string_view::npos) return c;
  // The total is read from the first chunk only; for later ones has_total keeps its default.
  if (first) c.has_total = read_decimal(data.substr(0, fs1), &c.total);
  // The field between the two separators is skipped. Without a second separator the text stays
  // empty, though a total already read is kept.
  const size_t fs2 = data.find(kFs, fs1 + 1);
  if (fs2 == std::string_view::npos) return c;
  c.text = data.substr(fs2 + 1);
  return c;
}

}  // namespace kd::pax

// ---- Terminal variables ----

namespace kd::pax {

// Lays the id out as five pieces of 32 characters, with four US even when pieces are empty. A
// 40-character id gives 32 characters, US, 8 characters and three more US. An empty id gives an
// empty value without separators.
std::string format_loadid_for_save(std::string_view loadid) {
  if (loadid.empty()) return {};
  constexpr size_t kPieces = 5, kPiece = 32;
  std::string out;
  for (size_t i = 0; i < kPieces; ++i) {
    if (i > 0) out += kUs;
    // The test keeps substr from starting past the end of a short id, which would throw.
    if (i * kPiece < loadid.size()) out += loadid.substr(i * kPiece, kPiece);
  }
  return out;
}

// Undoes format_loadid_for_save by dropping every US, so the empty pieces vanish too.
std::string format_loadid_from_read(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c != kUs) out += c;
  }
  return out;
}

std::string set_variable_data(std::string_view name, std::string_view value) {
  return join({"01", name, value}) + std::string(9, kFs);
}

// The leading "1" has no zero here, unlike the "01" of set_variable_data.
std::string get_variable_data(std::string_view name) {
  return join({"1", name}) + std::string(5, kFs);
}

std::string read_variable_reply(std::string_view data) {
  // Without a separator find gives npos, and min then limits the value to 255 characters.
  return std::string(data.substr(0, std::min(data.find(kFs), size_t{255})));
}

}  // namespace kd::pax
