// The records of a NEO configuration load.

#include "drivers/idtech_neo/load_records.h"

#include <cstdio>

#include "kbase/codec.hpp"

namespace kd::neo {
namespace {

constexpr uint8_t kPinBits = 0x80 | 0x40 | 0x10;
constexpr uint8_t kSignatureBit = 0x20;

struct LoaRule {
  bool pin;        // every PIN bit required; else none allowed
  bool signature;  // required; else not allowed
};
// Indexed by LOA number - 1: 1 wants PIN and signature, 2 signature only, 3 PIN only, 4 neither.
constexpr LoaRule kLoaRules[] = {{true, true}, {false, true}, {true, false}, {false, false}};

// Hex text, low byte first: 300 (0x012C) becomes "2C01". Bits above the lowest 16 are dropped.
std::string le16(size_t v) {
  char t[8];
  std::snprintf(t, sizeof t, "%02X%02X", static_cast<unsigned>(v & 0xFF),
                static_cast<unsigned>(v >> 8 & 0xFF));
  return t;
}

}  // namespace

bool check_loa(std::string_view loa_id, std::string_view termcaps, unsigned* number,
               std::string* error) {
  if (loa_id.empty()) {
    *error = "Missing LOA ID - Cannot not load config";
    return false;
  }
  // Only the first character counts, and this range keeps the table index within 0 to 3.
  if (loa_id[0] < '1' || loa_id[0] > '4') {
    char t[48];
    std::snprintf(t, sizeof t, "Invalid terminal config (%cC)", loa_id[0]);
    *error = t;
    return false;
  }
  std::vector<uint8_t> caps;
  if (termcaps.size() != 6 || !k::hex_decode(termcaps, &caps).ok() || caps.size() != 3) {
    *error = "Failed to validate term caps (formatting error)";
    return false;
  }
  *number = static_cast<unsigned>(loa_id[0] - '0');
  const LoaRule& r = kLoaRules[*number - 1];
  const uint8_t cvm = caps[1];
  // With caps E0F0C8 the byte is F0: the PIN bits and the signature bit are all set, so LOA 1
  // passes and 2, 3 and 4 fail. A byte with just some of the PIN bits, such as 40, passes for no
  // LOA, since it is neither complete nor clear.
  if (r.pin && (cvm & kPinBits) != kPinBits) {
    *error = "Device requires PIN CVM. Please enable Online/Offline PIN in merchant EMV settings";
    return false;
  }
  if (!r.pin && (cvm & kPinBits) != 0) {
    *error =
        "Device cannot support PIN CVM. Please disable Online/Offline PIN in merchant EMV settings";
    return false;
  }
  if (r.signature && (cvm & kSignatureBit) == 0) {
    *error = "Device requires signature CVM. Please enable Signature in merchant EMV settings";
    return false;
  }
  if (!r.signature && (cvm & kSignatureBit) != 0) {
    *error =
        "Device cannot support signature CVM. Please disable Signature in merchant EMV settings";
    return false;
  }
  return true;
}

bool capk_record(const Capk& k, bool contactless, bool ar3, std::string* out, std::string* what,
                 std::string* detail) {
  char t[96];
  if (k.rid.size() != 10) {
    std::snprintf(t, sizeof t, "Invalid RID length. Expected 10 hex characters, received %zu",
                  k.rid.size());
    return *what = "RID", *detail = t, false;
  }
  if (k.index.size() != 2) {
    std::snprintf(t, sizeof t, "Invalid index length. Expected 2 hex characters, received %zu",
                  k.index.size());
    return *what = "index", *detail = t, false;
  }
  if (k.checksum.size() != 40) {
    std::snprintf(t, sizeof t, "Invalid hash length. Expected 40 hex characters, received %zu",
                  k.checksum.size());
    return *what = "hash", *detail = t, false;
  }
  if (k.exponent.size() > 8) {
    std::snprintf(t, sizeof t, "Invalid exponent length. Expected 8 hex characters, received %zu",
                  k.exponent.size());
    return *what = "exponent", *detail = t, false;
  }
  // Two hex characters make a byte, so this limit keeps the byte count at 65535 or less and within
  // the four-digit length field.
  if (k.modulus.size() >= 131072) {
    std::snprintf(t, sizeof t, "Invalid modulus length (%zu). Cannot exceed 65535 characters",
                  k.modulus.size());
    return *what = "modulus", *detail = t, false;
  }
  const size_t bytes = k.modulus.size() / 2;
  std::string r = ar3 ? "03" : "";
  r += k.rid + k.index + "01" + "01" + k.checksum;
  // Left-padded to four bytes: "03" becomes "00000003". The length check above keeps 8 - size from
  // wrapping.
  r += std::string(8 - k.exponent.size(), '0') + k.exponent;
  // The byte order of the modulus length depends on the interface: 248 bytes are written "00F8"
  // for contactless and "F800" for contact.
  if (contactless) {
    std::snprintf(t, sizeof t, "%04zX", bytes);
    r += t;
  } else {
    r += le16(bytes);
  }
  r += k.modulus;
  *out = std::move(r);
  return true;
}

// `count` comes from the caller and is not derived from `tlvs`, so the two must agree. A 7-byte
// AID with 5 TLVs starts with "0700", and "0500" follows the AID.
std::string contact_aid_record(std::string_view aid_hex, size_t count,
                               const std::vector<uint8_t>& tlvs) {
  return le16(aid_hex.size() / 2) + std::string(aid_hex) + le16(count) + k::hex_encode(tlvs, true);
}

bool read_aid_list(std::span<const uint8_t> data, std::vector<std::string>* aids,
                   std::string* error) {
  // The list repeats 9F06, which a tag set would keep once: it is walked here.
  aids->clear();
  size_t at = 0;
  while (at < data.size()) {
    const size_t tag_at = at;
    // Low five bits all set announce further tag bytes, of which the last has its top bit clear. A
    // tag cut short leaves `at` at or past the end, which the next check catches.
    if ((data[at++] & 0x1F) == 0x1F) {
      while (at < data.size() && (data[at] & 0x80)) ++at;
      ++at;
    }
    if (at >= data.size()) return *error = "Error reading tag length", false;
    const std::span<const uint8_t> tag = data.subspan(tag_at, at - tag_at);
    size_t len = data[at++];
    if (len & 0x80) {
      const size_t n = len & 0x7F;
      // The long form is taken with one or two length bytes, so 82 01 00 means 256; a bare 80 is
      // refused.
      if (n == 0 || n > 2 || data.size() - at < n)
        return *error = "Error reading tag length", false;
      len = 0;
      for (size_t i = 0; i < n; ++i) len = len << 8 | data[at++];
    }
    if (data.size() - at < len) return *error = "Error reading tag value", false;
    if (tag.size() == 2 && tag[0] == 0x9F && tag[1] == 0x06) {
      aids->push_back(k::hex_encode(data.subspan(at, len), true));
    }
    // Values are skipped whole, so a 9F06 nested inside another tag is not collected.
    at += len;
  }
  return true;
}

bool deny_final_group(std::string* group_hex) {
  // The tag with its length 05 takes 8 characters and the value 10, hence the 18. Only the first
  // match is changed, and the text keeps its length.
  const size_t at = group_hex->find("DF812105");
  if (at == std::string::npos || group_hex->size() < at + 18) return false;
  group_hex->replace(at + 8, 10, "0000008000");
  return true;
}

}  // namespace kd::neo
