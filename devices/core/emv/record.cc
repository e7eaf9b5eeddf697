// Reading the device's EMV record for the helpers, and the record predicates.

#include <charconv>
#include <cstring>
#include <string_view>

#include "core/dev/device.h"
#include "core/emv/emv.h"

namespace kd::emv {
namespace {

// Turns the text fields of an EMV record into bytes and yes-or-no answers for the other helpers.
// The byte readers share one hex decoder and give 0 rather than an error, so callers need no
// failure path. The predicates compare the text itself, and a missing field makes them false.
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool empty(const char* s) { return s == nullptr || *s == '\0'; }

}  // namespace

const KD_load_t* load_of(KD_dev_t* dev) { return dev != nullptr ? dev->load : nullptr; }

uint8_t field_byte(const char* value, const char* dflt, size_t i) {
  const char* text = empty(value) ? dflt : value;
  // Byte i takes characters 2i and 2i+1: in "E068C8" byte 1 is 0x68.
  if (text == nullptr || std::strlen(text) < 2 * i + 2) return 0;
  const int hi = nibble(text[2 * i]);
  const int lo = nibble(text[2 * i + 1]);
  // One bad digit voids the whole byte, so "4G" gives 0 and not 0x40.
  return hi < 0 || lo < 0 ? 0 : static_cast<uint8_t>(hi << 4 | lo);
}

// For "E068" and default "002800", byte 1 is 0x28 from the default, where field_byte would give
// 0x68.
uint8_t byte_of_6(const char* value, const char* dflt, size_t i) {
  return field_byte(value != nullptr && std::strlen(value) >= 6 ? value : dflt, dflt, i);
}

const char* termcaps_cless(const KD_load_t* load, const char* aid) {
  return KD_load_get_emvfield(load, aid, KD_LOAD_FIELD_TERMCAPS, true);
}

const char* termcaps_contact(const KD_load_t* load, const char* aid) {
  return KD_load_get_emvfield(load, aid, KD_LOAD_FIELD_TERMCAPS, false);
}

bool unattended(const KD_load_t* load) {
  const char* t = KD_load_get_emvfield(load, "", KD_LOAD_FIELD_TERMTYPE, false);
  return t != nullptr && (std::strcmp(t, "24") == 0 || std::strcmp(t, "25") == 0);
}

void write_hex(const uint8_t* bytes, size_t len, char* out, size_t size) {
  if (out == nullptr || size == 0) return;
  static constexpr char kDigits[] = "0123456789ABCDEF";
  size_t n = 0;
  for (size_t i = 0; i < len; ++i) {
    for (char c : {kDigits[bytes[i] >> 4], kDigits[bytes[i] & 0xF]}) {
      // Keeps one place for the terminator. With size 4, the bytes E0 28 C8 come out as "E02"; a
      // full text needs 2 * len + 1.
      if (n + 1 >= size) break;
      out[n++] = c;
    }
  }
  out[n] = '\0';
}

}  // namespace kd::emv

extern "C" {

// Compares characters 2 and 3, so "E008C8" passes while "E028C8", which has further bits, does
// not.
KD_EXPORT bool KD_icc_is_nocvm_only(const KD_load_t* load, const char* aid) noexcept {
  const char* caps = kd::emv::termcaps_cless(load, aid);
  return caps != nullptr && std::strlen(caps) >= 4 && caps[2] == '0' && caps[3] == '8';
}

KD_EXPORT bool KD_icc_is_europe(const KD_load_t* load) noexcept {
  const char* code = KD_load_get_emvfield(load, "", KD_LOAD_FIELD_CURRENCYCODE, false);
  if (code == nullptr) return false;
  const std::string_view text(code);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number: "0978" counts as 978, but an empty text, trailing characters
  // or an overflow give false.
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  return value == 826 || value == 978;
}

}  // extern "C"
