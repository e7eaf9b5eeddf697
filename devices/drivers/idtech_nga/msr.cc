// The enhanced encrypted MSR block reader.

#include "drivers/idtech_nga/msr.h"

#include <cstring>
#include <span>
#include <string>

#include "kbase/ascii.hpp"
#include "kbase/codec.hpp"
#include "kbase/hash_dict.h"
#include "kdevices/kd_log.h"

namespace kd::idtech {
namespace {

// Indexed by the enum value minus 1, so the order must follow kE2eNone to kE2eVerifoneFpe. The
// names are also output: payment.cc stores one in its state, and "e_id" begins with one.
constexpr const char* kE2eNames[] = {"NONE",       "Veilstrand", "AES",         "TransArmor",
                                     "Voltage",    "VISA FPE",   "Verifone FPE"};
// Used both when a clear swipe has no track sentinel and when no track came masked and encrypted
// together.
constexpr char kNoTracks[] =
    "unencrypted or masked+encrypted track data missing (need at least one track with both)";

// The text is null on success and otherwise a string literal, so KD_idtech_read_msr can hand the
// pointer out without anyone having to free it.
struct Failure {
  KD_result_t code;
  const char* text;
};

// The value goes in as a C string, so it ends at its first zero byte; binary fields are
// hex-encoded before they come here.
void msr_put(KD_dev_t* dev, const char* key, const std::string& value) {
  if (dev->result == nullptr) dev->result = K_hash_dict_create(8, 0);
  K_hash_dict_insert(dev->result, key, value.c_str());
}

// Adding block - 1 before the division lifts a partial block to a whole one: 37 with block 8 gives
// 44 / 8 * 8 = 40, while 40 stays 40 and 0 stays 0.
uint64_t round_up(uint64_t n, uint64_t block) { return (n + block - 1) / block * block; }

// The block gives only the plain track lengths, so the size of the encrypted data is worked out
// from them. A 37-byte track takes 40 bytes under Veilstrand and 48 under AES, and under
// TransArmor a track of any length but 0 takes 344. The other schemes give 0.
uint64_t encrypted_len(uint32_t encryption, uint8_t len) {
  switch (encryption) {
    case kE2eVeilstrand:
      return round_up(len, 8);
    case kE2eAes:
      return round_up(len, 16);
    case kE2eTransArmor:
      return len != 0 ? 344 : 0;
    default:
      return 0;
  }
}

// A clear swipe: the tracks found by their sentinels, from "%" (or ";") to "?" each.
std::string clear_tracks(K_parser_t* p) {
  // This only looks at the bytes; the parser does not move.
  const auto* b = reinterpret_cast<const char*>(K_parser_current(p));
  const std::string_view body(b, K_parser_remaining(p));
  std::string out;
  size_t i = body.find_first_of("%;");
  if (i == std::string_view::npos) return out;
  if (body[i] == '%') {
    size_t j = i + 1;
    // A doubled "%" counts as one, so "%%B1^A?;2=3?" comes out as "%B1^A?;2=3?".
    if (j < body.size() && body[j] == '%') ++j;
    const size_t end = body.find('?', j);
    // Without a closing "?" the track runs to the end of the body, and the search for ";" that
    // follows finds nothing.
    const size_t stop = end == std::string_view::npos ? body.size() : end + 1;
    out += '%';
    out.append(body.substr(j, stop - j));
    i = body.find(';', stop);
  }
  if (i != std::string_view::npos && i < body.size() && body[i] == ';') {
    const size_t end = body.find('?', i);
    const size_t stop = end == std::string_view::npos ? body.size() : end + 1;
    out.append(body.substr(i, stop - i));
  }
  return out;
}

// Walks the block once, front to back: status and lengths, optional flags, masked tracks,
// encrypted tracks, hashes, serial number, key id, MAC. No field carries its own position, so a
// part that isn't wanted must still be skipped by its exact size or everything behind it is
// misread. `s` is filled on the way and after a failure holds what was found so far.
Failure read(KD_dev_t* dev, K_parser_t* p, KD_idtech_swipe_status_t* s) {
  uint8_t t = 0;
  uint8_t m = 0;
  uint8_t e = 0;
  if (!K_parser_read_byte(p, &t)) return {KD_RESULT_DEVICE_ERROR, "track status byte was missing"};
  if (!K_parser_read_bytes(p, s->track_len, 3)) {
    return {KD_RESULT_DEVICE_ERROR, "track lengths were missing"};
  }
  if (!K_parser_read_byte(p, &m)) {
    return {KD_RESULT_DEVICE_ERROR, "cleared/masked status byte was missing"};
  }
  if (!K_parser_read_byte(p, &e)) {
    return {KD_RESULT_DEVICE_ERROR, "encrypted/hashed status byte was missing"};
  }
  const uint8_t* len = s->track_len;
  bool any_encrypted = false;
  for (int i = 0; i < 3; ++i) {
    // Bits 0 to 2 of `m` mark masked tracks; in `e`, bits 0 to 2 mark encrypted and 3 to 5 hashed
    // ones. With e = 0x1B, tracks 1 and 2 are both encrypted and hashed. A zero length overrides
    // the first two marks but not the hash mark.
    s->masked[i] = (m >> i & 1) != 0 && len[i] != 0;
    s->encrypted[i] = (e >> i & 1) != 0 && len[i] != 0;
    s->hashed[i] = (e >> (3 + i) & 1) != 0;
    any_encrypted = any_encrypted || s->encrypted[i] != 0;
  }
  s->serial = (m & 0x80) != 0;
  s->ksn = (e & 0x80) != 0;
  s->chip_card_swiped = (m & 0x20) != 0;
  // Provisional: the optional flag byte below may name another scheme.
  s->encryption = (m & 0x10) != 0 ? kE2eAes : kE2eVeilstrand;
  // The length limits apply only when at least one track is encrypted.
  if (!any_encrypted) {
    s->encryption = kE2eNone;
  } else if (len[0] > 79) {
    return {KD_RESULT_DEVICE_ERROR, "card data corrupted, track length 1 exceeds max (79 chars)"};
  } else if (len[1] > 40) {
    return {KD_RESULT_DEVICE_ERROR, "card data corrupted, track length 2 exceeds max (40 chars)"};
  } else if (len[2] > 107) {
    return {KD_RESULT_DEVICE_ERROR, "card data corrupted, track legnth 3 exceeds max (107 chars)"};
  }
  s->hash_len = 20;
  s->ksn_len = 10;
  s->mac = 0;
  uint8_t n = 0;
  uint8_t x = 0;
  // The flag byte is there only if bit 6 of `t` is set and the count before it isn't 0. Otherwise
  // the sizes just set hold.
  if ((t & 0x40) != 0 && K_parser_read_byte(p, &n) && n != 0 && K_parser_read_byte(p, &x)) {
    if ((x & 0x01) != 0) s->hash_len = 32;
    if ((x & 0x02) != 0) {
      // The shift binds tighter than the mask, so bits 2 to 4 choose the scheme, and only when bit
      // 1 is set: x = 0x06 gives 1, Voltage.
      switch (x >> 2 & 0x07) {
        case 0:
          s->encryption = kE2eTransArmor;
          s->ksn_len = 11;
          break;
        case 1:
          s->encryption = kE2eVoltage;
          break;
        case 2:
          s->encryption = kE2eVisaFpe;
          break;
        case 3:
          s->encryption = kE2eVerifoneFpe;
          break;
        default:
          return {KD_RESULT_DEVICE_UNSUPPORTED, "unrecognized card data encryption type"};
      }
    }
    if ((x & 0x20) != 0) s->mac = 1;
  }
  // This has to wait for the flag byte, since the scheme decides the sizes.
  for (int i = 0; i < 3; ++i) s->encrypted_len[i] = encrypted_len(s->encryption, len[i]);
  KD_dev_log(dev, KD_LOGLEVEL_DEBUG,
             "card swipe status values:\n  encryption type:      %s\n  is fallback from ICC: %s\n",
             KD_idtech_e2e_to_string(s->encryption), s->chip_card_swiped ? "yes" : "no");

  // A block without encryption ends here; the fields behind the tracks are not read.
  if (s->encryption == kE2eNone) {
    const std::string tracks = clear_tracks(p);
    if (tracks.empty()) return {KD_RESULT_UNSUPPORTEDCARD, kNoTracks};
    msr_put(dev, "trackdata", tracks);
    return {KD_RESULT_SUCCESS, nullptr};
  }

  std::string out;
  for (int i = 0; i < 2; ++i) {
    if (!s->masked[i]) continue;
    if (!s->encrypted[i]) {
      // A track that is masked but not encrypted is left out of the result, yet its bytes must be
      // passed to reach the next one.
      if (!K_parser_skip(p, len[i])) {
        return {KD_RESULT_DEVICE_ERROR, "masked track data was incorrectly formatted"};
      }
      continue;
    }
    std::string track(len[i], '\0');
    if (!K_parser_read_bytes(p, track.data(), len[i])) {
      return {KD_RESULT_DEVICE_ERROR, "masked track data was incorrectly formatted"};
    }
    // Masking also covers the format letter and the character after the end sentinel. The letter
    // is put back and the last character dropped: "%*4***1^A?*" becomes "%B4***1^A?".
    if (track.starts_with("%*")) track.replace(0, 2, "%B");
    if (track.ends_with("?*")) track.pop_back();
    out += track;
  }
  if (out.empty()) return {KD_RESULT_UNSUPPORTEDCARD, kNoTracks};
  // Track 3 never reaches the result; it is skipped here and again in the loop below.
  if (s->masked[2] && !K_parser_skip(p, len[2])) {
    return {KD_RESULT_DEVICE_ERROR, "masked track data was incorrectly formatted"};
  }
  for (int i = 0; i < 3; ++i) {
    if (!s->encrypted[i]) continue;
    const uint64_t n_enc = s->encrypted_len[i];
    // Checked before use, because the hex encoder reads straight from the parser's current
    // position.
    if (K_parser_remaining(p) < n_enc) {
      return {KD_RESULT_DEVICE_ERROR, "encrypted track data was incorrectly formatted"};
    }
    // The result is the masked tracks joined together, then "|" and lower-case hex for each track
    // that has both forms. With tracks 1 and 2 that is masked1 masked2 | encrypted1 | encrypted2.
    if (i < 2 && s->masked[i]) {
      out += '|';
      out += k::hex_encode(std::span(K_parser_current(p), n_enc), false);
    }
    K_parser_skip(p, n_enc);
  }
  msr_put(dev, "e_trackdata", out);
  for (int i = 0; i < 3; ++i) {
    if (s->hashed[i] && !K_parser_skip(p, s->hash_len)) {
      return {KD_RESULT_DEVICE_ERROR, "hashed track data was incorrectly formatted"};
    }
  }
  if (s->serial) {
    char serial[11] = {};
    if (!K_parser_read_bytes(p, serial, 10)) {
      return {KD_RESULT_DEVICE_ERROR, "device serial number was incorrectly formatted"};
    }
    const char* stored = dev->info != nullptr ? K_hash_dict_get(dev->info, "serialnum") : nullptr;
    // The serial number is compared only when one is on record. A stored value that isn't 10
    // characters long counts as a mismatch.
    if (stored != nullptr && stored[0] != '\0' &&
        (std::strlen(stored) != 10 || std::memcmp(stored, serial, 10) != 0)) {
      return {KD_RESULT_DEVICE_SWAPPED,
              "Unexpected device swap! Device serial number in MSR card data doesn't match stored "
              "value."};
    }
  }
  if (s->ksn) {
    // Only these two schemes have an "e_id" form. The id is 10 bytes, or 11 for TransArmor, so 20
    // or 22 hex digits follow the "|".
    if (s->encryption != kE2eVeilstrand && s->encryption != kE2eTransArmor) {
      return {KD_RESULT_DEVICE_UNSUPPORTED, "Unsupported encryption type"};
    }
    if (K_parser_remaining(p) < s->ksn_len) {
      return {KD_RESULT_DEVICE_ERROR, "Auxiliary encryption info (KSN/KeyID) incorrectly formatted"};
    }
    msr_put(dev, "e_id",
        std::string(KD_idtech_e2e_to_string(s->encryption)) + "|" +
            k::hex_encode(std::span(K_parser_current(p), s->ksn_len), false));
    K_parser_skip(p, s->ksn_len);
  } else if (s->encryption == kE2eTransArmor) {
    return {KD_RESULT_DEVICE_ERROR, "TransArmor KeyID missing from card data"};
  } else if (s->encryption == kE2eVeilstrand) {
    return {KD_RESULT_DEVICE_ERROR, "DUKPT KSN missing from card data"};
  }
  if (s->mac) {
    // The length is two bytes, low byte first: 10 00 means 16 bytes of MAC, and a 10-byte KSN
    // follows. All of it is stepped over.
    uint64_t mac_len = 0;
    if (!K_parser_read_uint_le(p, 2, &mac_len)) {
      return {KD_RESULT_DEVICE_ERROR, "MAC sent, but MAC length is missing"};
    }
    if (!K_parser_skip(p, mac_len)) {
      return {KD_RESULT_DEVICE_ERROR, "MAC sent, but MAC value is missing"};
    }
    if (!K_parser_skip(p, 10)) {
      return {KD_RESULT_DEVICE_ERROR, "MAC sent, but MAC DUKPT KSN is missing"};
    }
  }
  // Leftover bytes mean that a length or flag was misread somewhere above, so the block is refused
  // even though every field could be read.
  if (K_parser_remaining(p) != 0) {
    return {KD_RESULT_DEVICE_ERROR, "Unrecognized additional card data at end of message."};
  }
  return {KD_RESULT_SUCCESS, nullptr};
}

}  // namespace

bool KD_idtech_msr_format_valid(uint8_t encode_type) noexcept {
  switch (encode_type) {
    case 0x00:
    case 0x01:
    case 0x06:
    case 0x80:
    case 0x81:
      return true;
    default:
      return false;
  }
}

KD_result_t KD_idtech_read_msr(KD_dev_t* dev, K_parser_t* p, const char** error_text,
                               KD_idtech_swipe_status_t* status) noexcept {
  if (error_text != nullptr) *error_text = nullptr;
  KD_idtech_swipe_status_t spare;
  // read() writes to the status without checking it, so a caller that passes null gets a local
  // one. It is zeroed before the arguments are checked, and a failed call therefore leaves no
  // stale values.
  KD_idtech_swipe_status_t* s = status != nullptr ? status : &spare;
  std::memset(s, 0, sizeof *s);
  if (dev == nullptr || p == nullptr) {
    if (error_text != nullptr) *error_text = "track status byte was missing";
    return KD_RESULT_DEVICE_ERROR;
  }
  const Failure f = read(dev, p, s);
  if (error_text != nullptr) *error_text = f.text;
  return f.code;
}

const char* KD_idtech_e2e_to_string(uint32_t e2e) noexcept {
  // Values start at 1, so 0, which KD_idtech_string_to_e2e gives for an unknown name, comes back
  // as "ERROR".
  return e2e >= 1 && e2e <= 7 ? kE2eNames[e2e - 1] : "ERROR";
}

uint32_t KD_idtech_string_to_e2e(const char* text) noexcept {
  if (text == nullptr) return 0;
  for (uint32_t i = 0; i < 7; ++i) {
    if (k::iequals(text, kE2eNames[i])) return i + 1;
  }
  return 0;
}

}  // namespace kd::idtech
