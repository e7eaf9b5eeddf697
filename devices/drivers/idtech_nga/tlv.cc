// BER-TLV reading and writing for the NGA bodies.

#include "drivers/idtech_nga/tlv.h"

#include <span>

#include "kbase/codec.hpp"

namespace kd::idtech {
namespace {

// Converts between BER-TLV bytes and hex text. The reader takes one element from a parser and
// either moves past it or puts the parser back where it was; the writers append an element to a
// buffer, and the left-padding one only prepares the value before handing it to the plain one.
std::string hex(const uint8_t* b, size_t n) { return k::hex_encode(std::span(b, n), false); }

}  // namespace

std::optional<NgaTlv> KD_idtech_read_next_tlv_strdup(K_parser_t* p) noexcept {
  if (p == nullptr) return std::nullopt;
  const uint8_t* start = K_parser_current(p);
  K_parser_mark(p);
  auto fail = [p]() -> std::optional<NgaTlv> {
    K_parser_mark_restore(p);
    return std::nullopt;
  };
  uint8_t b = 0;
  if (!K_parser_read_byte(p, &b)) return fail();
  // Low five bits all set mean that more tag bytes follow, until one has its top bit clear: 9F 02
  // gives the tag "9f02", while 5A stands alone.
  if ((b & 0x1F) == 0x1F) {
    do {
      if (!K_parser_read_byte(p, &b)) return fail();
    } while ((b & 0x80) != 0);
  }
  const auto tag_len = static_cast<size_t>(K_parser_current(p) - start);
  NgaTlv t;
  t.tag = hex(start, tag_len);
  uint8_t len_byte = 0;
  if (!K_parser_read_byte(p, &len_byte)) return fail();
  uint64_t len = len_byte;
  std::string length_text;
  if ((len_byte & 0x80) != 0) {
    t.encrypted = (len_byte & 0x40) != 0;
    t.masked = (len_byte & 0x20) != 0;
    const unsigned count = len_byte & 0x0F;
    const uint8_t* count_at = K_parser_current(p);
    len = 0;
    // More than 8 length bytes would not fit the 64-bit length. A count of 0 (byte 0x80) leaves
    // the length at 0 and the value empty.
    if (count > 8 || (count > 0 && !K_parser_read_uint_be(p, count, &len))) return fail();
    // Keeps the long-form bit and the count but drops the flags: 0xE1 is written to the text as
    // "81".
    const uint8_t cleared = len_byte & 0x8F;
    length_text = hex(&cleared, 1) + hex(count_at, count);
  } else {
    length_text = hex(&len_byte, 1);
  }
  // Checked before the value is read, so a length larger than the data cannot take the hex
  // conversion past the end.
  if (K_parser_remaining(p) < len) return fail();
  t.value = hex(K_parser_current(p), len);
  K_parser_skip(p, len);
  K_parser_mark_clear(p);
  t.text = t.tag + length_text + t.value;
  return t;
}

bool KD_idtech_write_tlv_hex(K_buf_t* b, std::string_view tag, std::string_view value) noexcept {
  // All checks precede the first append, so a refusal leaves the buffer as it was. The size limit
  // keeps the byte count within 0xFFFF, the most that four hex digits hold.
  if (b == nullptr || tag.empty() || value.empty() || value.size() % 2 != 0 ||
      value.size() > 0x1FFFF) {
    return false;
  }
  const size_t n = value.size() / 2;
  K_buf_add(b, tag.data(), tag.size());
  // 127 bytes still take the short form; 128 gives "8180" and 256 gives "820100".
  if (n < 0x80) {
    K_buf_add_hex_num(b, n, 2);
  } else if (n <= 0xFF) {
    K_buf_add_str(b, "81");
    K_buf_add_hex_num(b, n, 2);
  } else {
    K_buf_add_str(b, "82");
    K_buf_add_hex_num(b, n, 4);
  }
  K_buf_add(b, value.data(), value.size());
  return true;
}

bool KD_idtech_write_tlv_hex_leftpad(K_buf_t* b, std::string_view tag, std::string_view value,
                                     size_t width) noexcept {
  // "123" becomes "0123". An odd width given by the caller yields an odd value, which the writer
  // refuses.
  if (width == 0) width = value.size() + value.size() % 2;
  // Also keeps the subtraction below from wrapping around.
  if (value.size() > width) return false;
  std::string padded(width - value.size(), '0');
  padded += value;
  return KD_idtech_write_tlv_hex(b, tag, padded);
}

}  // namespace kd::idtech
