// The data objects contactless kernels are configured with, derived from the EMV record.

#include <cstring>

#include "core/dev/device.h"
#include "core/emv/emv.h"
#include "kbase/buf.h"
#include "kbase/hash_dict.h"
#include "kbase/money.h"

namespace kd::emv {
namespace {

// Derives the bytes of contactless kernel data objects from the device's EMV record. The
// generators read terminal capabilities through field_byte or byte_of_6, whose defaults stand in
// for missing fields, then set bits according to brand, region, limits and the interfaces the
// identifier has. Where a value is offered both as raw bytes and as hex text, one internal
// function computes it and the two exported forms only differ in output. Binary forms append to
// the caller's buffer and return false when it is NULL.
constexpr const char* kDefault9F33 = "E028C8";

bool append(K_buf_t* buf, const uint8_t* bytes, size_t len) {
  if (buf == nullptr) return false;
  K_buf_add(buf, bytes, len);
  return true;
}

// 9F33 for a contactless kernel: the AID's capabilities with the CVMs that a tap cannot do
// (plaintext and enciphered offline PIN) taken out, by brand.
void cless_9F33(KD_dev_t* dev, const char* aid, uint8_t out[3]) {
  const char* caps = termcaps_cless(load_of(dev), aid);
  // Only a text of exactly 6 characters is taken; a shorter or longer one is replaced as a whole
  // rather than mixed with the default.
  if (caps == nullptr || std::strlen(caps) != 6) caps = kDefault9F33;
  for (size_t i = 0; i < 3; ++i) out[i] = field_byte(caps, kDefault9F33, i);
  const KD_icc_brand_t brand = KD_icc_brand(aid);
  uint8_t& cvm = out[1];
  // Amex with neither 0x40 nor 0x20 set takes this branch, which turns 0x08 into 0x88 and leaves
  // 0x18 alone. Otherwise 0x6F clears 0x80 and 0x10, so 0xF8 becomes 0x68. Discover keeps its byte
  // as configured.
  if (brand == KD_ICC_BRAND_AMEX && (cvm & 0x60) == 0) {
    if (cvm < 0x10) cvm |= 0x80;
  } else if (brand != KD_ICC_BRAND_DISCOVER) {
    cvm &= 0x6F;
  }
  // Runs after the mask above, so for JCB the default 0x28 ends as 0x20.
  if (brand == KD_ICC_BRAND_JCB) cvm &= static_cast<uint8_t>(~0x08);
}

uint8_t mc_kernel_config(KD_dev_t* dev, const char* aid) {
  if (KD_icc_mc_is_usmaestro(aid)) return 0x90;
  const KD_load_t* load = load_of(dev);
  const uint8_t cvm = field_byte(termcaps_cless(load, aid), "002800", 1);
  // The missing-field default 0x28 has no bit of 0xD0, so an unattended terminal then gives 0x90
  // and an attended one 0xB0.
  return unattended(load) && (cvm & 0xD0) == 0 ? 0x90 : 0xB0;
}

// For an attended terminal outside Europe, an identifier with contactless support,
// "A0000000041010" and no capabilities or limit in the record, the first byte grows from 0x20 to
// 0x28 by the limit and to 0x2C by the attended rule. The result is 2C 00 80 and five zero bytes.
void mc_9F1D(KD_dev_t* dev, const char* aid, uint8_t out[8]) {
  static constexpr uint8_t kEurope[8] = {0x0C, 0x3A, 0x80, 0, 0, 0, 0, 0};
  const KD_load_t* load = load_of(dev);
  const bool europe = KD_icc_is_europe(load);
  const bool cless = KD_load_has_cless(load, aid);
  // Past this return, a European record means that the identifier has no contactless entry.
  if (europe && cless) {
    std::memcpy(out, kEurope, 8);
    return;
  }
  std::memset(out, 0, 8);
  const uint8_t a = byte_of_6(termcaps_cless(load, aid), "002800", 1);
  const uint8_t g = byte_of_6(termcaps_contact(load, ""), "002800", 1);
  const bool maestro = same_aid(aid, kMaestro);
  out[0] = KD_icc_is_us_common_debit_aid(aid) ? a & 0x40 : a & 0x60;
  const char* limit = KD_load_get_emvfield_exact_iface(load, aid, KD_LOAD_FIELD_NOCVM_LIMIT, true);
  // The default decides the 0x08 bit below: "0.00" is not positive, "50.00" is.
  if (limit == nullptr || *limit == '\0') limit = maestro ? "0.00" : "50.00";
  int64_t cents = 0;
  const bool positive = K_money_to_cents(limit, &cents) && cents > 0;
  // Outside Europe a positive limit is enough. In Europe the limit plays no part, and only Maestro
  // with 0x08 in its capabilities gets the bit.
  if ((positive && !europe) || (europe && maestro && (a & 0x08) != 0)) out[0] |= 0x08;
  if (!same_aid(aid, kUsMaestro) && (!unattended(load) || (a & 0xD0) != 0)) out[0] |= 0x04;
  // A contact byte of 0xE8 gives 0x68 | 0x02 = 0x6A; without 0x80 the output byte stays 0.
  if ((g & 0x80) != 0) out[1] = static_cast<uint8_t>((g & 0x78) | 0x02);
  out[2] = cless ? 0x80 : 0xC0;
}

// True for the text forms of yes ("yes", "true", "y", "1", "on", any case).
bool is_yes(const char* v) {
  if (v == nullptr) return false;
  for (const char* w : {"yes", "true", "y", "1", "on"}) {
    // Equal length plus a matching prefix makes a case-blind equality; without the length test
    // "yesterday" would count as yes.
    if (std::strlen(v) == std::strlen(w) && has_prefix(v, w)) return true;
  }
  return false;
}

}  // namespace
}  // namespace kd::emv

using kd::emv::append;
using kd::emv::field_byte;
using kd::emv::has_prefix;
using kd::emv::load_of;
using kd::emv::termcaps_cless;
using kd::emv::termcaps_contact;
using kd::emv::write_hex;

extern "C" {

KD_EXPORT bool KD_icc_gen_cless_9F33_bin(KD_dev_t* dev, const char* aid, K_buf_t* buf) noexcept {
  uint8_t b[3];
  kd::emv::cless_9F33(dev, aid, b);
  return append(buf, b, sizeof b);
}

KD_EXPORT void KD_icc_gen_cless_9F33(KD_dev_t* dev, const char* aid, char* out,
                                     size_t size) noexcept {
  uint8_t b[3];
  kd::emv::cless_9F33(dev, aid, b);
  write_hex(b, sizeof b, out, size);
}

KD_EXPORT bool KD_icc_gen_mc_kernel_config_bin(KD_dev_t* dev, const char* aid,
                                               K_buf_t* buf) noexcept {
  const uint8_t b = kd::emv::mc_kernel_config(dev, aid);
  return append(buf, &b, 1);
}

KD_EXPORT void KD_icc_gen_mc_kernel_config(KD_dev_t* dev, const char* aid, char* out,
                                           size_t size) noexcept {
  const uint8_t b = kd::emv::mc_kernel_config(dev, aid);
  write_hex(&b, 1, out, size);
}

KD_EXPORT bool KD_icc_gen_mc_9F1D_bin(KD_dev_t* dev, const char* aid, K_buf_t* buf) noexcept {
  uint8_t b[8];
  kd::emv::mc_9F1D(dev, aid, b);
  return append(buf, b, sizeof b);
}

KD_EXPORT void KD_icc_gen_mc_9F1D(KD_dev_t* dev, const char* aid, char* out, size_t size) noexcept {
  uint8_t b[8];
  kd::emv::mc_9F1D(dev, aid, b);
  write_hex(b, sizeof b, out, size);
}

KD_EXPORT bool KD_icc_gen_amex_9F6D(KD_dev_t* dev, const char* aid, K_buf_t* buf) noexcept {
  const uint8_t b = KD_load_has_cless(load_of(dev), aid) ? 0xC0 : 0x40;
  return append(buf, &b, 1);
}

// With both interfaces present and no capabilities in the record, the bytes are 98 A0 00 00. With
// capabilities "E068C8" and expresspay4 on, they become 9C E0 00 03.
KD_EXPORT bool KD_icc_gen_amex_9F6E(KD_dev_t* dev, const char* aid, K_buf_t* buf) noexcept {
  const KD_load_t* load = load_of(dev);
  const char* caps = termcaps_cless(load, aid);
  const uint8_t b0 = field_byte(caps, "000000", 0);
  const uint8_t b1 = field_byte(caps, "002800", 1);
  const bool expresspay4 =
      dev != nullptr && kd::emv::is_yes(K_hash_dict_get(dev->info, "expresspay4"));
  uint8_t b[4] = {0x08, static_cast<uint8_t>(0xA0 | (b1 & 0x40)), 0, 0};
  if (KD_load_has_contact(load, aid)) b[0] |= 0x80;
  if (KD_load_has_cless(load, aid)) b[0] |= 0x10;
  if (expresspay4 && (b0 & 0x20) != 0) b[0] |= 0x04;
  if ((b1 & 0x80) != 0) b[1] |= 0x10;
  // An inverted test: the bit is set when the capabilities lack 0x08.
  if ((b1 & 0x08) == 0) b[2] = 0x40;
  if (expresspay4) b[3] = 0x03;
  return append(buf, b, sizeof b);
}

// Keeps the high digit of the terminal type and brings the low one to 1 or 4: 0x22 becomes 0x21,
// 0x25 becomes 0x24, and 0x21 and 0x24 stay. A type that reads as 0, such as non-hex text, becomes
// 0x21.
KD_EXPORT bool KD_icc_gen_interac_cless_9F35(KD_dev_t* dev, const char* aid, K_buf_t* buf,
                                             bool as_hex) noexcept {
  const char* type = KD_load_get_emvfield(load_of(dev), aid, KD_LOAD_FIELD_TERMTYPE, true);
  uint8_t b = field_byte(type, "21", 0);
  if (b == 0) {
    b = 0x21;
  } else {
    const uint8_t low = b & 0x0F;
    const uint8_t high = b & 0xF0;
    if (low >= 5) {
      b = high | 0x4;
    } else if (low != 1 && low != 4) {
      b = high | 0x1;
    }
  }
  if (!as_hex) return append(buf, &b, 1);
  char text[3];
  write_hex(&b, 1, text, sizeof text);
  // Appends the two hex characters without the terminator that write_hex needed room for.
  return append(buf, reinterpret_cast<const uint8_t*>(text), 2);
}

// With both interfaces and no capabilities in the record, "A0000000031010" gives 32 00 40 00,
// while a Discover identifier gives 30 60 40 00.
KD_EXPORT bool KD_icc_gen_9F66(KD_dev_t* dev, const char* aid, K_buf_t* buf) noexcept {
  const KD_load_t* load = load_of(dev);
  const uint8_t e = field_byte(termcaps_cless(load, aid), "001800", 1);
  const uint8_t f = field_byte(termcaps_contact(load, aid), "001800", 1);
  const bool contact = KD_load_has_contact(load, aid);
  const KD_icc_brand_t brand = KD_icc_brand(aid);
  uint8_t b[4] = {0, 0, 0x40, 0};
  if (KD_load_has_cless(load, aid)) b[0] |= 0x20;
  if (contact) b[0] |= 0x10;
  if ((e & 0x40) != 0) b[0] |= 0x04;
  if (has_prefix(aid, "A000000098") || has_prefix(aid, "A0000000031010") || (e & 0x20) != 0) {
    b[0] |= 0x02;
  }
  const bool discover_like = brand == KD_ICC_BRAND_DISCOVER || brand == KD_ICC_BRAND_UNIONPAY;
  // For Discover and UnionPay the bit is left out only if the second capability byte is exactly
  // 08; for other brands having 0x08 among its bits is enough.
  if ((e & 0x08) == 0 || (discover_like && !KD_icc_is_nocvm_only(load, aid))) b[1] = 0x40;
  if (contact && brand != KD_ICC_BRAND_VISA && (f & 0x10) != 0) b[1] |= 0x20;
  return append(buf, b, sizeof b);
}

KD_EXPORT bool KD_icc_gen_9F53_JCB(KD_dev_t* dev, const char* aid, K_buf_t* buf) noexcept {
  const KD_load_t* load = load_of(dev);
  const uint8_t j = field_byte(termcaps_cless(load, aid), "002800", 1);
  uint8_t b[3] = {0x10, 0, 0};
  if (KD_load_has_contact(load, aid)) b[0] |= 0x02;
  // The two bits change places: 0x20 in the capabilities sets 0x40 here, and 0x40 sets 0x20.
  if ((j & 0x20) != 0) b[0] |= 0x40;
  if ((j & 0x40) != 0) b[0] |= 0x20;
  return append(buf, b, sizeof b);
}

// Splits the capabilities into one value for above a limit and one for below: "E068C8" gives
// "E060C8" and "E008C8". European Maestro keeps "E068C8" above. Either output may be NULL or of
// size 0 when the caller wants only the other.
KD_EXPORT bool KD_icc_gen_mc_termcaps_above_below(KD_dev_t* dev, const char* aid, char* above,
                                                  size_t above_size, char* below,
                                                  size_t below_size) noexcept {
  char scratch_above[8];
  char scratch_below[8];
  if (above == nullptr || above_size == 0) {
    above = scratch_above;
    above_size = sizeof scratch_above;
  }
  if (below == nullptr || below_size == 0) {
    below = scratch_below;
    below_size = sizeof scratch_below;
  }
  // Seven is six hex characters and the terminator. A smaller buffer fails before anything is
  // written, whereas missing capabilities fail with both outputs emptied.
  if (above_size < 7 || below_size < 7) return false;
  above[0] = below[0] = '\0';
  const KD_load_t* load = load_of(dev);
  const char* caps = termcaps_cless(load, aid);
  if (caps == nullptr || *caps == '\0') return false;
  const size_t len = std::strlen(caps);
  // Too short to split, so both outputs get the text as it is; at most five characters and the
  // terminator fit the size checked above.
  if (len < 6) {
    std::memcpy(above, caps, len + 1);
    std::memcpy(below, caps, len + 1);
    return true;
  }
  const uint8_t t[3] = {field_byte(caps, "", 0), field_byte(caps, "", 1), field_byte(caps, "", 2)};
  const bool keep_whole = kd::emv::same_aid(aid, kd::emv::kMaestro) && KD_icc_is_europe(load);
  const uint8_t over[3] = {t[0], keep_whole ? t[1] : static_cast<uint8_t>(t[1] & ~0x08), t[2]};
  const uint8_t under[3] = {t[0], static_cast<uint8_t>(t[1] & 0x08), t[2]};
  write_hex(over, 3, above, above_size);
  write_hex(under, 3, below, below_size);
  return true;
}

}  // extern "C"
