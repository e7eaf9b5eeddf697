/*
 * Turns the bytes and text of the reader's replies into strings and verdicts, without touching the
 * device or keeping state between calls. Version replies are cut at a prefix and trimmed, and the
 * result can then be compared with a minimum. For keys, the slot names that `key_slots` returns
 * are the input to `ksn_key` and `ksn_value_neo2`, which expect the key type in the first two
 * digits of a NEO2 name. Replies that are too short give an empty string or no slots.
 */
#include "drivers/idtech_neo/open_replies.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "kbase/codec.hpp"

namespace kd::neo {
namespace {

constexpr size_t kNeo1Slots = 12;

// Empty fields are kept, so "1..2" gives three fields and an empty text gives one. The views point
// into the caller's text.
std::vector<std::string_view> fields(std::string_view v) {
  std::vector<std::string_view> out;
  size_t at = 0;
  for (;;) {
    const size_t dot = v.find('.', at);
    out.push_back(v.substr(at, dot == std::string_view::npos ? dot : dot - at));
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  return out;
}

// Reads leading digits only: "12b" gives 12 and an empty field gives 0. Stopping once the value
// passes 32 bits keeps the multiplication from overflowing on long digit runs.
uint64_t number(std::string_view f) {
  uint64_t n = 0;
  for (char c : f) {
    if (!std::isdigit(static_cast<unsigned char>(c))) break;
    n = n * 10 + static_cast<uint64_t>(c - '0');
    if (n > 0xFFFFFFFFu) break;
  }
  return n;
}

}  // namespace

std::string trimmed(std::string_view t) {
  size_t b = 0;
  size_t e = t.size();
  while (b < e && static_cast<unsigned char>(t[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(t[e - 1]) <= ' ') --e;
  return std::string(t.substr(b, e - b));
}

std::string firmware_version(std::string_view reply, std::string_view prefix) {
  const size_t at = prefix.empty() ? std::string_view::npos : reply.find(prefix);
  if (at != std::string_view::npos) reply.remove_prefix(at + prefix.size());
  return trimmed(reply);
}

std::string kernel_version(std::string_view reply) { return firmware_version(reply, " L2 V"); }

// The number begins at the digits directly before the first dot, so "V12.3" is compared as "12.3".
// Fields are compared as numbers: 1.10 passes a minimum of 1.9 because 10 > 9. A version without a
// dot passes uncompared, and `numeric` is then the whole text.
FwCheck check_firmware(std::string_view minimum, std::string_view installed, std::string* numeric) {
  const size_t dot = installed.find('.');
  if (dot == std::string_view::npos) {
    *numeric = std::string(installed);
    return FwCheck::kPass;
  }
  size_t start = dot;
  while (start > 0 && std::isdigit(static_cast<unsigned char>(installed[start - 1]))) --start;
  const std::string_view part = installed.substr(start);
  *numeric = std::string(part);
  const std::vector<std::string_view> want = fields(minimum);
  const std::vector<std::string_view> have = fields(part);
  // Only fields present on both sides count, and the first difference decides; 1.2 passes against
  // 1.2.5.
  for (size_t i = 0; i < want.size() && i < have.size(); ++i) {
    const uint64_t h = number(have[i]);
    const uint64_t w = number(want[i]);
    if (h > w) return FwCheck::kPass;
    if (h < w) return FwCheck::kBelow;
  }
  return FwCheck::kPass;
}

std::vector<std::string> key_slots(Protocol p, std::span<const uint8_t> reply) {
  std::vector<std::string> slots;
  char name[8];
  if (p == Protocol::kNeo1) {
    // The position in the reply is the slot's name: 01 00 01 gives "00" and "02".
    for (size_t i = 0; i < reply.size() && i < kNeo1Slots; ++i) {
      if (reply[i] != 0x01) continue;
      std::snprintf(name, sizeof name, "%02X", static_cast<unsigned>(i));
      slots.emplace_back(name);
    }
    return slots;
  }
  // `at` grows only when three bytes were there, so the subtraction cannot wrap. One or two stray
  // bytes at the end are ignored: seven bytes give two slots.
  for (size_t at = 0; reply.size() - at > 2; at += 3) {
    slots.push_back(k::hex_encode(reply.subspan(at, 3), true));
  }
  return slots;
}

std::string ksn_key(Protocol p, const std::string& slot) {
  char key[16];
  if (p == Protocol::kNeo1) {
    std::snprintf(key, sizeof key, "ksn_%s", slot.c_str());
  } else {
    // Splits the type from the rest of the slot: "010203" becomes "ksn_01-0203". The size test
    // keeps the pointer inside names of two characters or fewer.
    std::snprintf(key, sizeof key, "ksn_%.2s-%s", slot.c_str(),
                  slot.size() > 2 ? slot.c_str() + 2 : "");
  }
  return key;
}

// For slot "020001" the reply 01 0A 12 34 gives "1234 (Data, In use, TDES)". Unlisted codes get an
// "Unknown" text, so the shape of the value stays the same.
std::string ksn_value_neo2(const std::string& slot, std::span<const uint8_t> reply) {
  if (reply.size() < 2) return "";
  const std::string type = slot.substr(0, 2);
  const char* type_text = strcasecmp(type.c_str(), "01") == 0   ? "PIN"
                          : strcasecmp(type.c_str(), "02") == 0 ? "Data"
                          : strcasecmp(type.c_str(), "05") == 0 ? "MAC DUKPT"
                          : strcasecmp(type.c_str(), "0A") == 0 ? "PCI Pairing"
                          : strcasecmp(type.c_str(), "14") == 0 ? "LCL-KEK"
                                                                : "Unknown type";
  const uint8_t state = reply[0];
  const char* state_text = state == 0xFF   ? "Not available"
                           : state == 0x00 ? "Unused"
                           : state == 0x01 ? "In use"
                           : state == 0x02 ? "End of life"
                                           : "Unknown state";
  const uint8_t enc = reply[1];
  const char* enc_text = enc == 0x0A ? "TDES" : enc == 0x0C ? "AES" : "Unknown encryption";
  return k::hex_encode(reply.subspan(2), true) + " (" + type_text + ", " + state_text + ", " +
         enc_text + ")";
}

std::string key_info_suffix(std::span<const uint8_t> r) {
  // Index 6 is the highest one read below, so at least seven bytes are needed.
  if (r.size() <= 6) return "";
  std::string s;
  s += (std::toupper(r[1]) == 'K' && r[2] == '0') ? " (PIN Key" : " (Data Key";
  switch (r[3]) {
    case 'A':
      s += ", AES";
      break;
    case 'T':
      s += ", TDES";
      break;
    case 'D':
      s += ", DES";
      break;
    default:
      break;
  }
  // The version characters "00" are left out of the text; '0' and '1' add ", Version 01".
  if (!(r[5] == '0' && r[6] == '0')) {
    s += ", Version ";
    s += static_cast<char>(r[5]);
    s += static_cast<char>(r[6]);
  }
  s += ")";
  return s;
}

const char* battery_level(uint8_t level) {
  // Each test relies on the ones before it: 0xC0 is "low", 0xC1 to 0xC5 "25", 0xC6 to 0xCB "50",
  // 0xCC to 0xD1 "75", and 0xD2 upwards "full".
  if (level < 0xC1) return "low";
  if (level <= 0xC5) return "25";
  if (level <= 0xCB) return "50";
  if (level <= 0xD1) return "75";
  return "full";
}

}  // namespace kd::neo
