// The NEO readers' swipe block.

#include "drivers/idtech_neo/msr_block.h"

#include <strings.h>

#include <cstdio>
#include <span>

#include "kbase/codec.hpp"
#include "kdevices/kd_enums.h"

namespace kd::neo {
namespace {

constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEtx = 0x03;
// Both the size of the serial field in the block and the number of characters compared with the
// expected serial.
constexpr size_t kSerialLen = 10;
constexpr size_t kMacKsnLen = 10;
constexpr size_t kBlock = 8;
constexpr const char* kWho = "MSR data (DFEE23)";

// Text beyond 199 characters is cut off, since snprintf bounds the write and terminates the
// buffer.
std::string format(const char* fmt, auto... args) {
  char text[200];
  std::snprintf(text, sizeof text, fmt, args...);
  return text;
}

// Encrypted fields occupy whole blocks while their length bytes count the unpadded track: 37
// becomes 44 / 8 * 8 = 40, 40 stays 40 and 0 stays 0.
size_t round_up(size_t n) { return (n + kBlock - 1) / kBlock * kBlock; }

// A cursor over the block's bytes that logs each field under its label.
class Fields {
 public:
  // Neither the bytes nor the result block is owned; both must outlive the cursor.
  Fields(std::span<const uint8_t> bytes, MsrBlock* out) : b_(bytes), out_(out) {}

  bool byte(const char* label, uint8_t* v) {
    if (at_ >= b_.size()) return fail(label, "Missing data");
    *v = b_[at_++];
    log(label, format("0x%02X", *v));
    return true;
  }
  // Low byte first: the bytes 2C 01 give 0x012C, which is 300.
  bool u16(const char* label, size_t* v, const char* reason) {
    if (b_.size() - at_ < 2) return fail(label, reason);
    *v = static_cast<size_t>(b_[at_]) | static_cast<size_t>(b_[at_ + 1]) << 8;
    at_ += 2;
    log(label, format("%zu", *v));
    return true;
  }
  // `n` bytes; their value is logged as a length only when `secret`.
  bool take(const char* label, size_t n, std::span<const uint8_t>* v, const char* reason,
            bool secret) {
    // Each read checks what is left before it advances, so `at_` cannot pass the end and this
    // unsigned subtraction cannot wrap.
    if (b_.size() - at_ < n) return fail(label, reason);
    *v = b_.subspan(at_, n);
    at_ += n;
    log(label, secret ? format("<%zu bytes>", n)
                      : std::string(reinterpret_cast<const char*>(v->data()), n));
    return true;
  }
  bool skip(const char* label, size_t n, const char* note) {
    if (b_.size() - at_ < n) return fail(label, "Missing data");
    at_ += n;
    log(label, format("%s (%zu bytes)", note, n));
    return true;
  }
  void log(const char* label, const std::string& value, int level = KD_LOGLEVEL_DEBUG) {
    out_->log.emplace_back(level, format("%-40s%s", label, value.c_str()));
  }
  bool fail(const char* label, std::string reason) {
    // The reason is logged before it is moved into `error`; the other way round the log would get
    // a moved-from string. Returning false lets callers write `return f.fail(...)`.
    out_->log.emplace_back(KD_LOGLEVEL_DETAIL, format("%s: %s: %s", kWho, label, reason.c_str()));
    out_->error = std::move(reason);
    return false;
  }
  size_t left() const { return b_.size() - at_; }

 private:
  std::span<const uint8_t> b_;
  size_t at_ = 0;
  MsrBlock* out_;
};

// A chip card's swipe reports a service code beginning with 2: the digit five places after the
// separator becomes "2" when four digits and one more character follow it.
bool overwrite_service_code(std::string* t, size_t sep) {
  // The write lands on sep + 5, so the text needs at least sep + 6 characters. For "=2512101" the
  // four digits are 2512 and the 1 after them becomes 2, giving "=2512201". A masked date such as
  // "****" fails the digit test and the text stays as it was.
  if (sep == std::string::npos || t->size() < sep + 6) return false;
  for (size_t i = sep + 1; i <= sep + 4; ++i) {
    if ((*t)[i] < '0' || (*t)[i] > '9') return false;
  }
  (*t)[sep + 5] = '2';
  return true;
}

void drop_star_after_end(std::string* t) {
  if (t->size() >= 2 && t->compare(t->size() - 2, 2, "?*") == 0) t->pop_back();
}

}  // namespace

// Works in three stages: the envelope is decoded and checked, the body's fields are read in their
// fixed order, and the track text is put together at the end. Fields carry no tags, so flag bits
// in the header decide which are present, and each present field must be consumed, even an unused
// one, or all later ones shift. `tracks` stays empty when the block is refused.
bool read_msr_block(std::string_view hex, std::string_view serialnum, MsrBlock* out) {
  *out = MsrBlock{};
  if (hex.size() <= 5) {
    out->log.emplace_back(KD_LOGLEVEL_DETAIL,
                          format("%s: Missing data (length is %zu)", kWho, hex.size()));
    out->error = "Missing MSR data";
    return false;
  }
  std::vector<uint8_t> raw;
  if (!k::hex_decode(hex, &raw).ok()) {
    out->error = "Invalid MSR data";
    out->log.emplace_back(KD_LOGLEVEL_DETAIL, format("%s: %s", kWho, out->error.c_str()));
    return false;
  }
  out->log.emplace_back(KD_LOGLEVEL_DEBUG, "Reading MSR data");
  Fields env(raw, out);
  uint8_t stx = 0;
  if (!env.byte("Field 1: STX", &stx)) return false;
  if (stx != kStx)
    return env.fail("Field 1: STX", format("Bad STX (expected 0x02, received 0x%02X)", stx));
  size_t n = 0;
  if (!env.u16("Field 2: Data Length", &n, "Error reading length")) return false;
  // After STX and the two length bytes there must be the body plus LRC, checksum and ETX. For n =
  // 100 that is 103 bytes left of 106, which makes raw[5 + n], index 105, the last byte and keeps
  // the fixed indexes below in range.
  if (env.left() != n + 3) {
    return env.fail("Field 2: Data Length", format("Bad length (expected %llu, received %zu)",
                                                   static_cast<unsigned long long>(n),
                                                   env.left() < 3 ? 0 : env.left() - 3));
  }
  const std::span<const uint8_t> body(raw.data() + 3, n);
  const uint8_t lrc = raw[3 + n], sum = raw[4 + n], etx = raw[5 + n];
  // Both checks cover the body alone. For the bytes F0 20 the XOR is D0, and the sum 0x110 is cut
  // to 0x10.
  uint8_t x = 0, s = 0;
  for (uint8_t c : body) {
    x ^= c;
    s = static_cast<uint8_t>(s + c);
  }
  const char* kValidation = "Data Validation";
  if (etx != kEtx)
    return env.fail(kValidation, format("Invalid ETX (expected 0x03, received 0x%02X)", etx));
  if (x != lrc) return env.fail(kValidation, "Invalid LRC");
  if (s != sum) return env.fail(kValidation, "Invalid Checksum");
  env.log(kValidation, "OK");

  // A second cursor limited to the body keeps a wrong field length from running into the three
  // trailer bytes.
  Fields f(body, out);
  uint8_t encode = 0, track_status = 0, m = 0, e = 0;
  uint8_t len[3] = {};
  if (!f.byte("Field 3: Card Encode Type", &encode) ||
      !f.byte("Field 4: Track Status", &track_status) ||
      !f.byte("Field 5: Track1 data length", &len[0]) ||
      !f.byte("Field 6: Track2 data length", &len[1]) ||
      !f.byte("Field 7: Track3 data length", &len[2]) ||
      !f.byte("Field 8: Clear/masked data sent status", &m)) {
    return false;
  }
  const bool chip_swiped = (m & 0x20) != 0;
  if (m & 0x10)
    f.log("Field 8: Clear/masked data sent status", "Unsupported encryption type (AES)",
          KD_LOGLEVEL_WARN);
  if (chip_swiped) out->log.emplace_back(KD_LOGLEVEL_DETAIL, "Swipe from Chip Card");
  if (!f.byte("Field 9: Encrypted/Hash data sent status", &e)) return false;
  size_t hash_len = 20, ksn_len = 10;
  bool mac = false;
  // The count includes the info byte: a count of 3 means info plus two skipped bytes, a count of 1
  // skips none, and with 0 there is no info byte to read.
  if (track_status & 0x40) {
    const char* label = "Field 10/11: Optional bytes";
    uint8_t count = 0;
    if (!f.byte(label, &count)) return false;
    if (count != 0) {
      uint8_t info = 0;
      if (!f.byte(label, &info)) return false;
      if (info & 0x01) hash_len = 32;
      if (info & 0x02) {
        static constexpr const char* kSchemes[] = {"TransArmor", "Voltage", "Visa FPE",
                                                   "Verifon FPE", "TransArmor TDES"};
        // Three bits give 0 to 7, but only 0 to 4 have a name, hence the bound before the table is
        // indexed. An info byte of 0x12 gives scheme 4 and so an 11-byte KSN field.
        const unsigned scheme = (info >> 2) & 0x07;
        if (scheme == 0 || scheme == 4) ksn_len = 11;
        if (scheme <= 4) {
          f.log(label, format("Unsupported encryption type (%s)", kSchemes[scheme]),
                KD_LOGLEVEL_WARN);
        }
      }
      mac = (info & 0x20) != 0;
      if (!f.skip(label, count - 1u, "skip")) return false;
    }
  }
  std::span<const uint8_t> v;
  std::string masked[2], encrypted[2];
  bool has_masked[2] = {}, has_encrypted[2] = {};
  static constexpr const char* kMaskedLabels[] = {"Field 12: Track1 clear/masked data",
                                                  "Field 13: Track2 clear/masked data"};
  for (int i = 0; i < 2; ++i) {
    if ((m & (1u << i)) == 0) continue;
    if (!f.take(kMaskedLabels[i], len[i], &v, "Missing data", true)) return false;
    masked[i].assign(reinterpret_cast<const char*>(v.data()), v.size());
    has_masked[i] = true;
  }
  // Puts back the format code that masking replaced: "%*" at the start becomes "%B".
  if (has_masked[0] && masked[0].rfind("%*", 0) == 0) masked[0][1] = 'B';
  if ((m & 0x04) && !f.skip("Field 14: Track3 clear/masked data", len[2], "not using"))
    return false;
  static constexpr const char* kEncLabels[] = {"Field 15: Track1 encrypted data",
                                               "Field 16: Track2 encrypted data"};
  static constexpr const char* kEncErrors[] = {"Error parsing Track 1 encrypted data",
                                               "Error parsing Track 2 encrypted data"};
  for (int i = 0; i < 2; ++i) {
    if ((e & (1u << i)) == 0) continue;
    // A 37-byte track is read as 40 bytes, which makes 80 hex digits in the output.
    if (!f.take(kEncLabels[i], round_up(len[i]), &v, kEncErrors[i], true)) return false;
    encrypted[i] = k::hex_encode(v, true);
    has_encrypted[i] = true;
  }
  if ((e & 0x04) && !f.skip("Field 17: Track3 encrypted data", round_up(len[2]), "skip"))
    return false;
  static constexpr const char* kHashLabels[] = {
      "Field 19: Track1 hashed", "Field 20: Track2 hashed", "Field 21: Track3 hashed"};
  for (int i = 0; i < 3; ++i) {
    if ((e & (0x08u << i)) && !f.skip(kHashLabels[i], hash_len, "(skip)")) return false;
  }
  if (m & 0x80) {
    const char* label = "Field 22: Reader Serial Number";
    if (!f.take(label, kSerialLen, &v, "Missing data", false)) return false;
    const std::string serial(reinterpret_cast<const char*>(v.data()), v.size());
    // The copy gives the view a terminator, which strncasecmp needs. Characters of `serialnum`
    // past the tenth are not compared.
    if (!serialnum.empty() &&
        strncasecmp(serial.c_str(), std::string(serialnum).c_str(), kSerialLen) != 0) {
      return f.fail(label, "Mismatched serial numbers");
    }
  }
  if (e & 0x80) {
    if (!f.take("Field 23: KSN or Key ID", ksn_len, &v, "Missing data", true)) return false;
    out->e_id = k::hex_encode(v, true);
  }
  if (mac) {
    size_t mac_len = 0;
    if (!f.u16("Field 24/25: MAC Value", &mac_len, "Error reading MAC length") ||
        !f.skip("Field 24/25: MAC Value", mac_len, "skip") ||
        !f.skip("Field 26: KSN for MAC DUKPT", kMacKsnLen, "skip")) {
      return false;
    }
  }
  // Unread bytes at the end are noted in the log but do not refuse the block.
  if (f.left() > 0) {
    out->log.emplace_back(KD_LOGLEVEL_DETAIL, format("%s: %zu bytes remaining", kWho, f.left()));
  }
  if (has_masked[0]) {
    // Track 1 has a caret before and after the name, and the date follows the last one, hence
    // rfind; track 2 has its date after the first '='.
    if (chip_swiped && overwrite_service_code(&masked[0], masked[0].rfind('^'))) {
      out->log.emplace_back(KD_LOGLEVEL_DEBUG, "Overwriting masked service code for track 1");
    }
    drop_star_after_end(&masked[0]);
    out->tracks += masked[0];
  }
  if (has_masked[1]) {
    if (chip_swiped && overwrite_service_code(&masked[1], masked[1].find('='))) {
      out->log.emplace_back(KD_LOGLEVEL_DEBUG, "Overwriting masked service code for track 2");
    }
    // Index 6 is the star itself: ';' is at 0 and the five digits fill 1 to 5, so ";37395*"
    // becomes ";373953".
    if (masked[1].rfind(";37395*", 0) == 0) masked[1][6] = '3';
    if (masked[1].rfind(";37424*", 0) == 0) masked[1][6] = '5';
    drop_star_after_end(&masked[1]);
    out->tracks += masked[1];
  }
  for (int i = 0; i < 2; ++i) {
    if (has_encrypted[i]) out->tracks += "|" + encrypted[i];
  }
  return true;
}

}  // namespace kd::neo
