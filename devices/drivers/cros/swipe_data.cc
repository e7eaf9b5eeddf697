// Swipe data decoding.

#include "drivers/cros/swipe_data.h"

#include "kbase/checksum.h"
#include "kbase/codec.hpp"

namespace kd::cros {
namespace {

// Decodes the swipe value in one forward pass. After the CRC check, a 16-bit field bitmap tells
// which fields follow, and Reader hands them out in a fixed order, so reading one out of turn
// would shift the rest. The clear fields are then joined into masked tracks, and the last two
// functions format the decoded result.
constexpr size_t kSkipped = 5;
constexpr size_t kNameSize = 26;
constexpr size_t kEncTrack1 = 80;
constexpr size_t kEncTrack2 = 40;
constexpr uint16_t kBitSkip = 0x8000, kBitPan = 0x4000, kBitExpiry = 0x2000, kBitName = 0x1000,
                   kBitService = 0x0800, kBitKsn = 0x0400, kBitTrack1 = 0x0200,
                   kBitTrack2 = 0x0100;

// Reads the fields in order; a field too short for its bytes counts as missing.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}
  size_t left() const { return b_.size() - at_; }
  // A failed take moves nothing. The span given out views the input and does not copy it.
  bool take(size_t n, std::span<const uint8_t>* out) {
    if (left() < n) return false;
    *out = b_.subspan(at_, n);
    at_ += n;
    return true;
  }
  bool skip(size_t n) {
    std::span<const uint8_t> ignored;
    return take(n, &ignored);
  }

 private:
  std::span<const uint8_t> b_;
  size_t at_ = 0;
};

std::string swipe_hex(std::span<const uint8_t> b) { return k::hex_encode(b, true); }

// Returns false so that a caller can set the error and leave in one statement.
bool fail(const char** error, const char* text) {
  *error = text;
  return false;
}

}  // namespace

bool decode_swipe(std::span<const uint8_t> df41, Swipe* out, const char** error) {
  *out = Swipe{};
  // The empty test must come first, since size() - 1 would wrap.
  if (df41.empty() || K_crc8_ccitt(df41.data(), df41.size() - 1) != df41.back()) {
    return fail(error, "swipe data fails internal CRC check");
  }
  Reader r(df41.first(df41.size() - 1));
  std::span<const uint8_t> f;
  if (!r.skip(kSkipped) || !r.take(2, &f)) return fail(error, "swipe data missing field bitmap");
  // High byte first: 7F 00 gives 0x7F00, every field but the skipped one.
  const auto bits = static_cast<uint16_t>(f[0] << 8 | f[1]);
  const bool t1 = (bits & kBitTrack1) != 0;
  const bool t2 = (bits & kBitTrack2) != 0;
  if (!t1 && !t2) return fail(error, "swipe data no track1 or track2");
  if ((bits & kBitSkip) != 0 && !r.skip(2)) return fail(error, "swipe data missing masked PAN");
  if ((bits & kBitPan) == 0 || r.left() <= 5 || !r.take(6, &f)) {
    return fail(error, "swipe data missing masked PAN");
  }
  // A length byte, six leading digits and four trailing ones. Length 16 puts six asterisks between
  // them; a length under 10 adds none and the ten digits are cut to it.
  const size_t pan_len = f[0];
  std::string pan = swipe_hex(f.subspan(1, 3));
  if (pan_len > 10) pan.append(pan_len - 10, '*');
  pan += swipe_hex(f.subspan(4, 2));
  if (pan.size() > pan_len) pan.resize(pan_len);
  if ((bits & kBitExpiry) == 0 || !r.take(2, &f)) {
    return fail(error, "swipe data missing expiration date");
  }
  const std::string yymm = swipe_hex(f);
  std::string name;
  if ((bits & kBitName) != 0) {
    if (!r.take(kNameSize, &f)) return fail(error, "swipe data missing cardholder name");
    name.assign(f.begin(), f.end());
    // The explicit length 2 keeps the NUL in the set. A name of nothing but padding becomes empty.
    const size_t end = name.find_last_not_of(std::string(" \0", 2));
    name.resize(end == std::string::npos ? 0 : end + 1);
  } else if (t1) {
    // Only track 1 carries the name, so a swipe with track 2 alone may omit it.
    return fail(error, "swipe data missing cardholder name");
  }
  if ((bits & kBitService) == 0 || !r.take(2, &f)) {
    return fail(error, "swipe data missing service code");
  }
  const std::string service = swipe_hex(f).substr(0, 3);
  std::span<const uint8_t> n;
  // The count is in digits, two to a byte, rounded up: 15 digits take 8 bytes, and the sixteenth
  // digit is cut below.
  if ((bits & kBitKsn) == 0 || !r.take(1, &n) || !r.take((n[0] + 1u) / 2, &f)) {
    return fail(error, "swipe data missing KSN");
  }
  out->ksn = swipe_hex(f).substr(0, n[0]);
  if (t1) {
    if (!r.skip(1) || !r.take(kEncTrack1, &f)) {
      return fail(error, "encrypted track 1 data missing or truncated");
    }
    out->enc_track1 = swipe_hex(f);
    out->track1 = "%B" + pan + "^" + name + "^" + yymm + service + "?";
  }
  if (t2) {
    if (!r.skip(1) || !r.take(kEncTrack2, &f)) {
      // Track 1 and the KSN may already be filled in here, so *out counts only when the result is
      // true.
      return fail(error, "encrypted track 2 data missing or truncated");
    }
    out->enc_track2 = swipe_hex(f);
    out->track2 = ";" + pan + "=" + yymm + service + "?";
  }
  return true;
}

std::string swipe_e_id(const Swipe& s) { return "Veilstrand|" + s.ksn; }

// A missing track leaves no empty place between the bars; the encrypted part's length, 160 or 80
// digits, tells which track it is.
std::string swipe_trackdata(const Swipe& s) {
  std::string out = s.track1 + s.track2;
  if (!s.enc_track1.empty()) out += "|" + s.enc_track1;
  if (!s.enc_track2.empty()) out += "|" + s.enc_track2;
  return out;
}

}  // namespace kd::cros
