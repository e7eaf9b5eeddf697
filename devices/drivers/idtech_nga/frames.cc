// NGA frames and their fields.

#include "drivers/idtech_nga/frames.h"

#include <cstring>
#include <vector>

namespace kd::idtech {
namespace {

// Wraps payloads in checked frames, unwraps them again, and reads or writes the small fields that
// payloads carry. Both frame directions run the payload through the same check routine, so a
// received frame is accepted only if its two check bytes match the recomputed ones. The field
// readers advance a caller's parser, while the length writers append hex text that must be decoded
// before it is framed. Nothing is kept between calls; all progress lives in the buffers and
// parsers passed in.
struct Checks {
  uint8_t lrc = 0;
  uint8_t sum = 0;
};

Checks checks(const uint8_t* data, size_t n) {
  Checks c;
  for (size_t i = 0; i < n; ++i) {
    c.lrc ^= data[i];
    c.sum = static_cast<uint8_t>(c.sum + data[i]);
  }
  return c;
}

}  // namespace

bool KD_nga_parser_wrap_message(KD_dev_s* dev, K_buf_t* out, const uint8_t* data,
                                size_t length) noexcept {
  if (dev == nullptr || out == nullptr || length > kMaxPayload) return false;
  if (length == 0 || data == nullptr) return true;
  // Payload 03 05 gives LRC 06 and SUM 08, so the frame is 02 02 00 03 05 06 08 03.
  const Checks c = checks(data, length);
  K_buf_add_byte(out, kStx);
  K_buf_add_uint_le(out, length, 2);
  K_buf_add(out, data, length);
  K_buf_add_byte(out, c.lrc);
  K_buf_add_byte(out, c.sum);
  K_buf_add_byte(out, kEtx);
  return true;
}

int KD_nga_parser_read_message(K_buf_t* in, K_buf_t* out) noexcept {
  if (in == nullptr || out == nullptr || in == out) return kFrameIncomplete;
  const uint8_t* b = K_buf_data(in);
  const size_t have = K_buf_len(in);
  int result = kFrameMoved;
  size_t n = 0;
  // This test comes first because the STX and length bytes are read below without another check.
  if (have < kFrameOverhead) {
    result = kFrameIncomplete;
  } else if (b[0] != kStx) {
    result = kFrameNoStx;
  } else {
    n = static_cast<size_t>(b[1]) | static_cast<size_t>(b[2]) << 8;
    // The last byte looked at is b[5 + n], so n + 6 bytes must be present; more than that belongs
    // to the next frame.
    if (have < n + kFrameOverhead) {
      result = kFrameIncomplete;
    } else {
      const Checks c = checks(b + 3, n);
      if (c.lrc != b[3 + n] || c.sum != b[4 + n]) {
        result = kFrameBadCheck;
      } else if (b[5 + n] != kEtx) {
        result = kFrameNoEtx;
      }
    }
  }
  if (result != kFrameMoved) {
    // The layers below deliver whole frames only: what is left cannot be resynchronised.
    K_buf_clear(in);
    return result;
  }
  // The payload pointer lies inside `in`, so the copy has to come before the drop.
  K_buf_add(out, b + 3, n);
  K_buf_drop(in, n + kFrameOverhead);
  return kFrameMoved;
}

bool KD_nga_read_len(K_parser_t* p, uint16_t* out) noexcept {
  uint64_t v = 0;
  const bool ok = KD_nga_read_len_ex(p, &v, 2);
  if (out != nullptr) *out = static_cast<uint16_t>(v);
  return ok;
}

bool KD_nga_read_len_ex(K_parser_t* p, uint64_t* out, size_t n) noexcept {
  if (out != nullptr) *out = 0;
  if (p == nullptr || out == nullptr || n == 0 || n > 8) return false;
  return K_parser_read_uint_le(p, static_cast<unsigned>(n), out);
}

bool KD_nga_write_len(K_buf_t* b, uint64_t value) noexcept {
  return KD_nga_write_len_ex(b, value, 2);
}

bool KD_nga_write_len_ex(K_buf_t* b, uint64_t value, size_t n) noexcept {
  if (b == nullptr || n == 0 || n > 8) return false;
  // Shifting a 64-bit value by 64 is undefined, hence the n < 8 test first. For n = 1, 300 >> 8 is
  // 1 and the value is refused.
  if (n < 8 && (value >> (8 * n)) != 0) return false;
  // 0x0123 in two bytes becomes the text "2301".
  for (size_t i = 0; i < n; ++i) K_buf_add_hex_num(b, (value >> (8 * i)) & 0xFF, 2);
  return true;
}

bool KD_nga_read_response_code(K_parser_t* p, bool search, uint16_t* code, bool* flag0,
                               bool* flag1) noexcept {
  if (p == nullptr) return false;
  uint8_t b0 = 0;
  uint8_t b1 = 0;
  if (search) {
    static constexpr uint8_t kTag[] = {0xDF, 0xEE, 0x25, 0x02};
    const uint8_t* at = K_parser_current(p);
    const size_t n = K_parser_remaining(p);
    bool found = false;
    // The bound keeps the tag and both bytes behind it inside the data; the first match wins.
    for (size_t i = 0; at != nullptr && i + sizeof kTag + 2 <= n; ++i) {
      if (std::memcmp(at + i, kTag, sizeof kTag) == 0) {
        b0 = at[i + sizeof kTag];
        b1 = at[i + sizeof kTag + 1];
        found = true;
        break;
      }
    }
    if (!found) return false;
  } else {
    if (K_parser_remaining(p) < 2) return false;
    K_parser_read_byte(p, &b0);
    K_parser_read_byte(p, &b1);
  }
  // Bytes 06 21 give code 0x0421, flag0 false and flag1 true.
  if (code != nullptr) *code = static_cast<uint16_t>((b0 & 0xFC) << 8 | b1);
  if (flag0 != nullptr) *flag0 = (b0 & 0x01) != 0;
  if (flag1 != nullptr) *flag1 = (b0 & 0x02) != 0;
  return true;
}

std::optional<std::string> KD_nga_parser_read_numeric(K_parser_t* p) noexcept {
  if (p == nullptr) return std::nullopt;
  K_parser_mark(p);
  uint8_t n = 0;
  // Each byte holds two digits, so n = 5 needs three bytes. The mark was set before the count, so
  // a failure gives the count byte back too.
  if (!K_parser_read_byte(p, &n) || n == 0 || K_parser_remaining(p) * 2 < n) {
    K_parser_mark_restore(p);
    return std::nullopt;
  }
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string digits;
  const uint8_t* at = K_parser_current(p);
  // With an odd n the last low nibble is never looked at: 5 digits from 12 34 5F give "12345", and
  // the padding F does not reject it.
  for (size_t i = 0; digits.size() < n; ++i) {
    digits += kDigits[at[i] >> 4];
    if (digits.size() < n) digits += kDigits[at[i] & 0x0F];
  }
  if (digits.find('F') != std::string::npos) {
    K_parser_mark_restore(p);
    return std::nullopt;
  }
  K_parser_mark_clear(p);
  K_parser_skip(p, K_parser_remaining(p));
  return digits;
}

bool KD_nga_parser_consume_hex(K_parser_t* p, const char* hex) noexcept {
  if (hex == nullptr || hex[0] == '\0') return true;
  if (p == nullptr) return false;
  K_buf_t* want = K_buf_create(std::strlen(hex) / 2);
  bool ok = K_buf_add_decoded(want, K_CODEC_HEX, hex, std::strlen(hex));
  const size_t n = K_buf_len(want);
  // Text that does not decode stops here before the comparison, and the length test keeps memcmp
  // inside the parser's data.
  ok = ok && K_parser_remaining(p) >= n &&
       std::memcmp(K_parser_current(p), K_buf_data(want), n) == 0;
  if (ok) K_parser_skip(p, n);
  K_buf_destroy(want);
  return ok;
}

uint16_t KD_nga_nak_err_code(K_parser_t* p) noexcept {
  uint64_t v = 0;
  // A code of 0 in the data cannot be told from a missing one.
  if (p == nullptr || !K_parser_read_uint_be(p, 2, &v)) return 0;
  return static_cast<uint16_t>(v);
}

}  // namespace kd::idtech
