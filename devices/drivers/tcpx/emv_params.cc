// The VEGA kernel's EMV and contactless parameters and the contactless result.

#include "drivers/tcpx/emv_params.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "drivers/tcpx/driver.h"
#include "kbase/buf.h"
#include "kbase/hash_dict.h"
#include "kbase/list.h"
#include "kdevices/kd_emv.h"
#include "kdevices/kd_log.h"
#include "ktlv/tlv.h"

namespace kd::tcpx {
namespace {

// Turns the load's per-AID fields, with built-in defaults, into the tag blocks that set up
// contactless reading, and turns a contactless result back into a card type, verification bits and
// result entries. Blocks are built from the inside out: write_field encodes a value,
// write_vega_tlv or write_std_tlv puts tag and length before it, and the cless_write functions
// wrap the collected bytes in FF09 and append them to the caller's buffer. KD_tcpx_cless_process
// works separately on the device's result dictionary, where "icc" must already hold the TLV text.
constexpr size_t kStdTlvMax = 32384;

// Picks the fields that write_field reads as decimal amounts. An amount field left out here would
// be read as hex, and "50.00" would be refused for its dot.
bool is_money(KD_load_field_t f) {
  return f == KD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT || f == KD_LOAD_FIELD_CTLS_FLOOR_LIMIT ||
         f == KD_LOAD_FIELD_NOCVM_LIMIT || f == KD_LOAD_FIELD_THRESHOLD_VALUE_BIASED ||
         f == KD_LOAD_FIELD_TERM_CTLS_RCPT_REQ;
}

// Anything else counts as false, the empty string included.
bool truthy(const std::string& v) {
  return strcasecmp(v.c_str(), "true") == 0 || strcasecmp(v.c_str(), "yes") == 0 || v == "1";
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

// Hex text as bytes, a leading '0' added to an odd count; false for a non-hex character.
bool from_hex(std::string_view hex, Bytes* out) {
  std::string text(hex);
  if (text.size() % 2 != 0) text.insert(0, 1, '0');
  // Collected apart from the result, so a bad character leaves the caller's bytes untouched. "1F4"
  // becomes "01F4" and gives 01 F4; empty text succeeds with no bytes.
  Bytes b;
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    b.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  *out = std::move(b);
  return true;
}

// A missing load, a missing field and an empty field all come back as "", which is what makes
// write_field turn to its default.
std::string field_value(KD_dev_t* dev, std::string_view aid, KD_load_field_t field, bool cless) {
  const char* v = dev->load != nullptr
                      ? KD_load_get_emvfield(dev->load, std::string(aid).c_str(), field, cless)
                      : nullptr;
  return v != nullptr ? v : "";
}

// Uses the contact entry of the currency exponent even for contactless amounts. "02" gives 2, and
// so does a value that is missing, not hex or longer than one byte.
int exponent_of(KD_dev_t* dev, std::string_view aid) {
  const std::string v = field_value(dev, aid, KD_LOAD_FIELD_CURRENCYEXP, false);
  Bytes b;
  if (v.empty() || !from_hex(v, &b) || b.size() != 1) return 2;
  return b[0];
}

// "50.00" with `decimals` places as minor units; negative values are 0.
int64_t minor_units(std::string_view text, int decimals) {
  bool negative = false;
  size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  uint64_t whole = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    // The cap keeps a long run of digits from overflowing. It lies well above the 32-bit limit
    // that write_field applies afterwards.
    whole = std::min<uint64_t>(whole * 10 + static_cast<uint64_t>(text[i] - '0'), 1ULL << 40);
  }
  uint64_t frac = 0;
  int got = 0;
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
      // Digits beyond the wanted places are read but dropped, not rounded: "1.239" with two places
      // gives 123.
      if (got < decimals) {
        frac = frac * 10 + static_cast<uint64_t>(text[i] - '0');
        ++got;
      }
    }
  }
  // Fills up missing places: "1.5" with two places has a fraction of 50 and gives 150.
  for (; got < decimals; ++got) frac *= 10;
  uint64_t scale = 1;
  for (int d = 0; d < decimals; ++d) scale *= 10;
  const int64_t v = static_cast<int64_t>(whole * scale + frac);
  // A negative amount keeps its sign here; it is the clamp in write_field that brings it to 0.
  return negative ? -v : v;
}

// Most significant byte first: 5000 in four bytes is 00 00 13 88. Bits above the width are
// dropped.
void add_be(Bytes* out, uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Two decimal digits go into each byte: 5000 in six bytes is 00 00 00 00 50 00.
void add_bcd(Bytes* out, uint64_t v, int bytes) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%0*llu", bytes * 2, static_cast<unsigned long long>(v));
  const std::string_view d(digits);
  // The padding guarantees at least this many digits, so the start cannot fall below zero. A
  // longer number loses its leading digits.
  const std::string_view last = d.substr(d.size() - static_cast<size_t>(bytes) * 2);
  for (size_t i = 0; i < last.size(); i += 2) {
    out->push_back(static_cast<uint8_t>((last[i] - '0') * 16 + (last[i + 1] - '0')));
  }
}

bool hybrid(KD_dev_t* dev) { return is_hybrid(dev); }

void add_buf(Bytes* out, K_buf_t* b) {
  out->insert(out->end(), K_buf_data(b), K_buf_data(b) + K_buf_len(b));
}

// Lends a temporary buffer to a generator and returns a copy of what it wrote. If the buffer
// cannot be created the result is empty, and a caller that writes it out directly sends the tag
// with length 0.
template <class Gen>
Bytes generated(Gen gen) {
  K_buf_t* b = K_buf_create(16);
  Bytes out;
  if (b == nullptr) return out;
  gen(b);
  add_buf(&out, b);
  K_buf_destroy(b);
  return out;
}

// A VEGA tag holding a field written in VEGA form (contactless lookup).
void vega_field(Bytes* out, KD_dev_t* dev, std::string_view aid, uint16_t tag,
                KD_load_field_t field, std::string_view dflt, size_t width = 0) {
  Bytes v;
  // When write_field adds nothing, the tag is still written with length 0.
  write_field(&v, dev, aid, field, dflt, width, true);
  write_vega_tlv(out, tag, v);
}

// A standard tag holding a field written in standard form (contactless lookup).
void std_field(Bytes* out, KD_dev_t* dev, std::string_view aid, std::string_view tag,
               KD_load_field_t field, std::string_view dflt, size_t width = 0) {
  Bytes v;
  write_field(&v, dev, aid, field, dflt, width, true, true);
  // The width is passed again so that the tag keeps its fixed length when write_field adds
  // nothing: an unset six-byte amount goes out as six zero bytes.
  write_std_tlv(out, tag, v, width);
}

void vega_bytes(Bytes* out, uint16_t tag, std::initializer_list<uint8_t> bytes) {
  const Bytes v(bytes);
  write_vega_tlv(out, tag, v);
}

void std_bytes(Bytes* out, std::string_view tag, std::initializer_list<uint8_t> bytes) {
  const Bytes v(bytes);
  write_std_tlv(out, tag, v);
}

// Takes over the list and destroys it once the strings are copied. Duplicates are dropped and the
// order of first appearance is kept.
std::vector<std::string> list_of(K_str_list_t* l) {
  std::vector<std::string> out;
  for (size_t i = 0; i < K_str_list_count(l); ++i) {
    const std::string s = K_str_list_get_nth(l, i);
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  }
  K_str_list_destroy(l);
  return out;
}

// Takes an AID or a RID; cless_write_rid_tags asks with a RID.
bool has_cless(KD_dev_t* dev, std::string_view id) {
  return dev->load != nullptr && KD_load_has_cless(dev->load, std::string(id).c_str());
}

bool cless_or_msd(KD_dev_t* dev, const std::string& aid) {
  return has_cless(dev, aid) || KD_icc_has_msd_cless(dev, aid.c_str());
}

// Byte `n` of the AID's contactless field 9 (terminal capabilities); 0 when it is shorter.
uint8_t termcaps_byte(KD_dev_t* dev, std::string_view aid, size_t n) {
  const std::string v = field_value(dev, aid, KD_LOAD_FIELD_TERMCAPS, true);
  // Byte n needs the characters 2n and 2n+1: from "E0F8C8", byte 1 is F8.
  if (v.size() < 2 * n + 2) return 0;
  const int hi = hex_value(v[2 * n]), lo = hex_value(v[2 * n + 1]);
  return hi < 0 || lo < 0 ? 0 : static_cast<uint8_t>(hi * 16 + lo);
}

// The fields that Visa, Amex, Discover and Interac blocks share: the limits and action codes.
void visa_limits(Bytes* in, KD_dev_t* dev, const std::string& aid) {
  // With two decimals the default is 999999 minor units. write_field adds 1 to this field in VEGA
  // form, so 1000000 goes out as 00 0F 42 40.
  vega_field(in, dev, aid, 0xDF66, KD_LOAD_FIELD_CTLS_FLOOR_LIMIT, "9999.99", 4);
  vega_field(in, dev, aid, 0xDF67, KD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT, "0.00", 4);
  vega_field(in, dev, aid, 0xDF68, KD_LOAD_FIELD_NOCVM_LIMIT, "50.00", 4);
}
void action_codes(Bytes* in, KD_dev_t* dev, const std::string& aid) {
  vega_field(in, dev, aid, 0xDF03, KD_LOAD_FIELD_TAC_DEFAULT, "FC500C8800", 5);
  vega_field(in, dev, aid, 0xDF04, KD_LOAD_FIELD_TAC_DENY, "0000000000", 5);
  vega_field(in, dev, aid, 0xDF05, KD_LOAD_FIELD_TAC_ONLINE, "FC500C8800", 5);
}

void mastercard_block(Bytes* in, KD_dev_t* dev, const std::string& aid) {
  // The inner tags are written in standard form into their own buffer, because the VEGA tag around
  // them needs their total length.
  Bytes s;
  std_field(&s, dev, aid, "9F09", KD_LOAD_FIELD_AID_VERSION, "0002", 2);
  std_field(&s, dev, aid, "9F6D", KD_LOAD_FIELD_CTLS_MSR_AID_VERSION, "0001", 2);
  std_field(&s, dev, aid, "DF811A", KD_LOAD_FIELD_CTLS_DEFAULT_UDOL, "9F6A04", 3);
  const char* dflt = nullptr;
  // The call chooses which load field holds this limit and may supply its default; a null default
  // is turned into an empty one.
  const uint32_t nodcvm = KD_icc_get_nodcvm_cless_limit(dev, aid.c_str(), &dflt);
  std_field(&s, dev, aid, "DF8124", nodcvm, dflt != nullptr ? dflt : "", 6);
  write_mc_dcvmlimit(dev, &s, aid);
  std_field(&s, dev, aid, "DF8123", KD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT, "0.00", 6);
  std_field(&s, dev, aid, "DF8126", KD_LOAD_FIELD_NOCVM_LIMIT, "50.00", 6);
  // The second capability byte is spread over three tags. F8, for example, gives F0 with bit 08
  // masked out, then 08 alone, then 20 alone.
  const uint8_t b1 = termcaps_byte(dev, aid, 1);
  std_bytes(&s, "DF8117", {termcaps_byte(dev, aid, 0)});
  std_bytes(&s, "DF8118", {static_cast<uint8_t>(b1 & 0xF7)});
  std_bytes(&s, "DF8119", {static_cast<uint8_t>(b1 & 0x08)});
  std_bytes(&s, "DF811E", {static_cast<uint8_t>(b1 & 0x20)});
  std_bytes(&s, "DF812C", {0x00});
  std_bytes(&s, "DF811F", {termcaps_byte(dev, aid, 2)});
  const bool msd = KD_icc_has_msd_cless(dev, aid.c_str());
  // A0 stands for an AID without MSD, 20 for one with both MSD and a contactless entry in the
  // load, and 60 for MSD alone.
  std_bytes(&s, "DF811B", {static_cast<uint8_t>(!msd ? 0xA0 : has_cless(dev, aid) ? 0x20 : 0x60)});
  write_std_tlv(&s, "9F1D",
                generated([&](K_buf_t* b) { KD_icc_gen_mc_9F1D_bin(dev, aid.c_str(), b); }));
  std_bytes(&s, "9F53", {static_cast<uint8_t>(KD_icc_gen_9F53(dev, nullptr, 0))});
  std_bytes(&s, "DF811C", {0x01, 0x2C});
  std_bytes(&s, "DF811D", {0x00});
  std_bytes(&s, "DF812D", {0x00, 0x00, 0x13});
  std_bytes(&s, "DF8130", {0x0D});
  std_bytes(&s, "DF8127", {0x2E, 0xE0});
  write_vega_tlv(in, 0xFF23, s);
}

Bytes cless_9f33(KD_dev_t* dev, const std::string& aid) {
  return generated([&](K_buf_t* b) { KD_icc_gen_cless_9F33_bin(dev, aid.c_str(), b); });
}

void amex_block(Bytes* in, KD_dev_t* dev, const std::string& aid) {
  write_vega_tlv(in, 0x9F33, cless_9f33(dev, aid));
  vega_field(in, dev, aid, 0x9F35, KD_LOAD_FIELD_TERMTYPE, "22");
  vega_field(in, dev, aid, 0xFF19, KD_LOAD_FIELD_CTLS_AID_VERSION_LIST, "00010002");
  visa_limits(in, dev, aid);
  action_codes(in, dev, aid);
  vega_field(in, dev, aid, 0xDF18, KD_LOAD_FIELD_DEFAULT_TDOL, "9F0802");
  vega_field(in, dev, aid, 0x9F09, KD_LOAD_FIELD_AID_VERSION, "0001");
  vega_bytes(in, 0xFF20, {0x00, 0x3C});
  write_vega_tlv(in, 0x9F6D,
                 generated([&](K_buf_t* b) { KD_icc_gen_amex_9F6D(dev, aid.c_str(), b); }));
  write_vega_tlv(in, 0x9F6E,
                 generated([&](K_buf_t* b) { KD_icc_gen_amex_9F6E(dev, aid.c_str(), b); }));
}

void discover_block(Bytes* in, KD_dev_t* dev, const std::string& aid) {
  write_vega_tlv(in, 0x9F33, cless_9f33(dev, aid));
  // The version tag is left out for Discover AIDs that this test does not accept.
  if (KD_icc_disc_is_dpas(aid.c_str())) {
    vega_field(in, dev, aid, 0x9F09, KD_LOAD_FIELD_AID_VERSION, "0001");
  }
  vega_field(in, dev, aid, 0x9F1B, KD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT, "0.00", 4);
  visa_limits(in, dev, aid);
  action_codes(in, dev, aid);
  vega_field(in, dev, aid, 0xDF18, KD_LOAD_FIELD_DEFAULT_TDOL, "9F0802");
  vega_bytes(in, 0x9F66, {0x30, 0xA0, 0x40, 0x00});
}

void interac_block(Bytes* in, KD_dev_t* dev, const std::string& aid) {
  Bytes caps = cless_9f33(dev, aid);
  // Keeps the first two generated bytes and forces the third to 0, so E0 08 C8 becomes E0 08 00.
  // The resize also fills up a shorter result, so the tag has three bytes in each case.
  caps.resize(2);
  caps.push_back(0);
  write_vega_tlv(in, 0x9F33, caps);
  write_vega_tlv(in, 0x9F35, generated([&](K_buf_t* b) {
                   KD_icc_gen_interac_cless_9F35(dev, aid.c_str(), b, false);
                 }));
  vega_field(in, dev, aid, 0x9F09, KD_LOAD_FIELD_AID_VERSION, "0001");
  action_codes(in, dev, aid);
  vega_field(in, dev, aid, 0xDF18, KD_LOAD_FIELD_DEFAULT_TDOL, "9F0802");
  vega_field(in, dev, aid, 0xDF67, KD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT, "0.00", 4);
  // No default here: without a value in the load the tag goes out with length 0.
  vega_field(in, dev, aid, 0x9F58, KD_LOAD_FIELD_MERCH_TYPE_IND, "");
  vega_bytes(in, 0x9F59, {0xC0, 0x87, 0x00});
  vega_field(in, dev, aid, 0x9F5D, KD_LOAD_FIELD_TERM_CTLS_RCPT_REQ, "");
  vega_field(in, dev, aid, 0x9F5E, KD_LOAD_FIELD_TERM_OPTION_STATUS, "");
  vega_bytes(in, 0x9F5A, {0x00});
  vega_bytes(in, 0xFF2A, {0x02});
}

}  // namespace

void write_field(Bytes* out, KD_dev_t* dev, std::string_view aid, KD_load_field_t field,
                 std::string_view dflt, size_t width, bool cless, bool standard) {
  if (out == nullptr || dev == nullptr) return;
  std::string value = field_value(dev, aid, field, cless);
  if (value.empty()) value = std::string(dflt);
  Bytes v;
  if (is_money(field)) {
    // An amount with neither value nor default adds nothing, not even the zero padding of a fixed
    // width.
    if (value.empty()) return;
    const int exp = exponent_of(dev, aid);
    int64_t adjust = 0;
    const KD_icc_brand_t brand = KD_icc_brand(std::string(aid).c_str());
    // The one-unit shifts depend on form, brand and reader. VEGA form raises the contactless floor
    // limit, and on the hybrid reader also the Amex no-CVM limit. In standard form only Mastercard
    // is shifted: "50.00" as its no-CVM limit becomes 4999 on a reader that is not hybrid, written
    // 00 00 00 00 49 99.
    if (!standard) {
      if (field == KD_LOAD_FIELD_CTLS_FLOOR_LIMIT) adjust = 1;
      if (field == KD_LOAD_FIELD_NOCVM_LIMIT && brand == KD_ICC_BRAND_AMEX && hybrid(dev)) {
        adjust = 1;
      }
    } else if (brand == KD_ICC_BRAND_MASTERCARD) {
      if (field == KD_LOAD_FIELD_CTLS_FLOOR_LIMIT && hybrid(dev)) adjust = 1;
      if (field == KD_LOAD_FIELD_NOCVM_LIMIT && !hybrid(dev)) adjust = -1;
    }
    int64_t amount = minor_units(value, exp < 1 ? 2 : exp) + adjust;
    // Clamped after the shift, so a limit of 0 lowered by one stays 0 instead of wrapping to a
    // huge unsigned number. The upper end is the largest value that four bytes hold.
    amount = std::clamp<int64_t>(amount, 0, 0xFFFFFFFFLL);
    // The receipt amount is written as six BCD bytes even in VEGA form; other amounts there are
    // four binary bytes.
    if (standard || field == KD_LOAD_FIELD_TERM_CTLS_RCPT_REQ) {
      add_bcd(&v, static_cast<uint64_t>(amount), 6);
    } else {
      add_be(&v, static_cast<uint64_t>(amount), 4);
    }
  } else if (field == KD_LOAD_FIELD_PARTIAL_MATCHING) {
    v.push_back(truthy(value) ? 1 : 0);
  } else if (!from_hex(value, &v)) {
    // Text that is not hex adds nothing, and the default is not tried in its place, since it
    // stands in only for an empty value.
    return;
  }
  if (width != 0 && v.size() > width) {
    KD_dev_log(dev, KD_LOGLEVEL_WARN,
               "EMV field %u is longer than its %zu bytes: its last %zu kept",
               static_cast<unsigned>(field), width, width);
    // Drops bytes from the front: 0A 0B 0C at width 2 leaves 0B 0C.
    v.erase(v.begin(), v.end() - static_cast<std::ptrdiff_t>(width));
  }
  // Pads on the left, so "02" at width 2 becomes 00 02. The trim above must come first, or the
  // unsigned subtraction would wrap.
  if (width != 0) out->insert(out->end(), width - v.size(), 0);
  out->insert(out->end(), v.begin(), v.end());
}

void write_std_tlv(Bytes* out, std::string_view tag_hex, std::span<const uint8_t> data,
                   size_t width) {
  Bytes tag;
  // A tag that is not hex writes nothing.
  if (out == nullptr || !from_hex(tag_hex, &tag)) return;
  out->insert(out->end(), tag.begin(), tag.end());
  // A non-zero width overrides the size of the data, so the declared length stays fixed whatever
  // was passed.
  const size_t len = width != 0 ? width : data.size();
  if (len > kStdTlvMax) return;
  if (len <= 127) {
    out->push_back(static_cast<uint8_t>(len));
  } else {
    const int n = static_cast<int>(len / 255 + 1);
    out->push_back(static_cast<uint8_t>(0x80 + n));
    add_be(out, len, n);
  }
  // Data longer than the length loses its end, and shorter data gets zeros after it. Values from
  // write_field with the same width already fit, so the zeros matter only when it added nothing.
  const size_t take = std::min(len, data.size());
  out->insert(out->end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
  out->insert(out->end(), len - take, 0);
}

// Tag and length take two bytes each, so a four-byte 9F66 begins 9F 66 00 04. The length field
// limits a value to 65535 bytes.
void write_vega_tlv(Bytes* out, uint16_t tag, std::span<const uint8_t> value) {
  add_be(out, tag, 2);
  add_be(out, value.size(), 2);
  out->insert(out->end(), value.begin(), value.end());
}

void write_mc_dcvmlimit(KD_dev_t* dev, Bytes* out, std::string_view aid) {
  const int exp = exponent_of(dev, aid);
  // This limit is fixed and not read from the load; the AID serves only to find the exponent. With
  // two decimals the hybrid reader gets 1000000, written 00 00 01 00 00 00, and others get 999998,
  // written 00 00 00 99 99 98.
  const int64_t amount = minor_units("9999.99", exp < 1 ? 2 : exp) + (hybrid(dev) ? 1 : -1);
  Bytes v;
  add_bcd(&v, static_cast<uint64_t>(std::max<int64_t>(amount, 0)), 6);
  write_std_tlv(out, "DF8125", v);
}

// Without a load the list is empty, so functions that loop over it simply add nothing per RID.
std::vector<std::string> rids(KD_dev_t* dev) {
  return dev->load != nullptr ? list_of(KD_load_get_rids(dev->load)) : std::vector<std::string>();
}

std::vector<std::string> aids_of_rid(KD_dev_t* dev, std::string_view rid) {
  return dev->load != nullptr
             ? list_of(KD_load_get_aids(dev->load, std::string(rid).c_str(), KD_LOAD_IFACE_BOTH))
             : std::vector<std::string>();
}

// Keeps the AIDs grouped by RID in the load's order. Duplicates are removed within a RID only.
std::vector<std::string> all_aids(KD_dev_t* dev) {
  std::vector<std::string> out;
  for (const std::string& rid : rids(dev)) {
    for (std::string& aid : aids_of_rid(dev, rid)) out.push_back(std::move(aid));
  }
  return out;
}

void cless_write_terminal_tags(Bytes* out, KD_dev_t* dev, MsdLists* msd) {
  // Starts from all known MSD AIDs and takes away what the load covers. What remains in msd is for
  // the caller: the AIDs and RIDs that the load does not name.
  msd->aids = list_of(KD_icc_all_msd_cless_aids());
  msd->rids.clear();
  for (const std::string& a : msd->aids) {
    // A RID is the first five bytes of an AID, which is ten hex characters.
    const std::string rid = a.substr(0, 10);
    if (std::find(msd->rids.begin(), msd->rids.end(), rid) == msd->rids.end()) {
      msd->rids.push_back(rid);
    }
  }
  // Starting bits; the loop only adds to them. A load with contactless Visa and Interac AIDs, the
  // Visa one not debit, ends with 94 8D.
  uint8_t ind[2] = {0x90, 0x0D};
  for (const std::string& rid : rids(dev)) {
    // A RID in the load leaves the MSD list whether or not any of its AIDs supports contactless.
    std::erase(msd->rids, rid);
    for (const std::string& aid : aids_of_rid(dev, rid)) {
      std::erase(msd->aids, aid);
      const KD_icc_brand_t brand = KD_icc_brand(aid.c_str());
      const bool debit = KD_icc_is_debit_aid(aid.c_str());
      if (has_cless(dev, aid)) {
        if (brand == KD_ICC_BRAND_VISA && !debit) ind[0] |= 0x04;
        if (brand == KD_ICC_BRAND_MASTERCARD && !debit) ind[0] |= 0x08;
        if (brand == KD_ICC_BRAND_INTERAC) ind[1] |= 0x80;
      } else if (brand == KD_ICC_BRAND_VISA && KD_icc_has_msd_cless(dev, aid.c_str())) {
        ind[0] |= 0x01;
      }
    }
  }
  KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Adding RID's for MSD cless:");
  for (const std::string& r : msd->rids) KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "  RID: %s", r.c_str());
  KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Adding AID's for MSD cless:");
  for (const std::string& a : msd->aids) KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "  AID: %s", a.c_str());
  Bytes in;
  vega_bytes(&in, 0xFF0A, {ind[0], ind[1]});
  vega_bytes(&in, 0xFF17, {0x00, 0x00});
  vega_bytes(&in, 0xFF10, {0x00});
  vega_bytes(&in, 0xFF0E, {0x02});
  Bytes caps = generated([&](K_buf_t* b) { KD_icc_gen_cless_9F33_bin(dev, nullptr, b); });
  // Forces three bytes even if the generator wrote fewer, or none.
  caps.resize(3);
  write_vega_tlv(&in, 0x9F33, caps);
  Bytes v;
  // The empty AID with the contact lookup asks for a value that belongs to no single application.
  write_field(&v, dev, "", KD_LOAD_FIELD_TERMTYPE, "22", 0, false);
  write_vega_tlv(&in, 0x9F35, v);
  // write_field appends, so the terminal type must be cleared out before the next value.
  v.clear();
  write_field(&v, dev, "", KD_LOAD_FIELD_ADDLTERMCAPS, "F000F0A001", 0, false);
  write_vega_tlv(&in, 0x9F40, v);
  write_vega_tlv(out, 0xFF09, in);
}

// Returns the number of bytes added: 4 for an empty FF09 tag, two of tag and two of length, or 0
// when the RID has no contactless or MSD support.
size_t cless_write_rid_tags(Bytes* out, KD_dev_t* dev, std::string_view rid) {
  if (!has_cless(dev, rid) && !KD_icc_has_msd_cless(dev, std::string(rid).c_str())) return 0;
  const size_t before = out->size();
  write_vega_tlv(out, 0xFF09, {});
  return out->size() - before;
}

void cless_write_aid_tags(Bytes* out, KD_dev_t* dev, std::string_view aid_view) {
  const std::string aid(aid_view);
  // An AID without support writes nothing, while a supported AID of another brand still gets an
  // empty FF09 tag.
  if (!cless_or_msd(dev, aid)) return;
  Bytes in;
  switch (KD_icc_brand(aid.c_str())) {
    case KD_ICC_BRAND_VISA:
      visa_limits(&in, dev, aid);
      action_codes(&in, dev, aid);
      vega_bytes(&in, 0x9F66, {0x30, 0xA0, 0x40, 0x00});
      break;
    case KD_ICC_BRAND_MASTERCARD:
      mastercard_block(&in, dev, aid);
      break;
    case KD_ICC_BRAND_AMEX:
      amex_block(&in, dev, aid);
      break;
    case KD_ICC_BRAND_DISCOVER:
      discover_block(&in, dev, aid);
      break;
    case KD_ICC_BRAND_INTERAC:
      interac_block(&in, dev, aid);
      break;
    default:
      break;
  }
  write_vega_tlv(out, 0xFF09, in);
}

// Writes one FF09 block per Visa, Discover or Interac AID that qualifies, each opening with the
// AID itself in 9F06. Visa and Discover qualify with MSD alone; Interac needs a contactless entry
// in the load.
void cless_write_aid_start_tags(Bytes* out, KD_dev_t* dev) {
  for (const std::string& aid : all_aids(dev)) {
    const KD_icc_brand_t brand = KD_icc_brand(aid.c_str());
    Bytes id;
    // An AID that is not valid hex is passed over, so one bad entry does not stop the rest.
    if (!from_hex(aid, &id)) continue;
    Bytes in;
    if ((brand == KD_ICC_BRAND_VISA || brand == KD_ICC_BRAND_DISCOVER) && cless_or_msd(dev, aid)) {
      write_vega_tlv(&in, 0x9F06, id);
      vega_bytes(&in, 0x9F66, {0x30, 0xA0, 0x40, 0x00});
    } else if (brand == KD_ICC_BRAND_INTERAC && has_cless(dev, aid)) {
      write_vega_tlv(&in, 0x9F06, id);
      // The byte follows the transaction type in the device state, so kTrantype must be set before
      // these tags are written.
      vega_bytes(&in, 0x9F5A, {static_cast<uint8_t>(get_uint(dev, kTrantype) == 2 ? 1 : 0)});
    } else {
      continue;
    }
    write_vega_tlv(out, 0xFF09, in);
  }
}

bool hex_to_bytes(std::string_view hex, Bytes* out) { return from_hex(hex, out); }

const char* cless_type_text(uint32_t type) {
  return type == 0 ? "msd" : type == 1 ? "emv" : "<unknown value>";
}

// Expects a single bit, not a combination: 3 gives the unknown text. KD_tcpx_cless_process
// therefore calls it once per bit.
const char* cless_cvm_text(uint32_t cvm) {
  switch (cvm) {
    case 0:
      return "unknown cvm";
    case 1:
      return "no cvm";
    case 2:
      return "signature";
    case 4:
      return "offline pin";
    case 8:
      return "online pin";
    case 16:
      return "mobile cvm";
    default:
      return "<unknown value>";
  }
}

}  // namespace kd::tcpx

extern "C" {

using namespace kd::tcpx;

// Returns 1 when the result was usable and 0 otherwise; after a parse or tag failure the device
// result holds the error. Both output pointers may be null.
KD_INTERNAL int KD_tcpx_cless_process(KD_dev_t* dev, uint32_t* cless_type,
                                      uint32_t* cvm_bits) noexcept {
  uint32_t type = 0, bits = 0;
  // Zeroed first, so a failure before the flags are decoded leaves the caller with zeros.
  if (cless_type != nullptr) *cless_type = 0;
  if (cvm_bits != nullptr) *cvm_bits = 0;
  if (dev == nullptr) return 0;
  const char* icc = dev->result != nullptr ? K_hash_dict_get(dev->result, "icc") : nullptr;
  char err[256] = "";
  K_hash_dict_t* set = K_tlv_parse_tlv(icc != nullptr ? icc : "", err, sizeof err);
  if (set == nullptr) {
    KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "error parsing TLV tags: %s", err);
    return 0;
  }
  auto tag = [&](const char* t) {
    const char* v = K_tlv_tag_get_data_raw(set, t);
    return std::string(v != nullptr ? v : "");
  };
  // The parsed set must be destroyed on every path, so each return below goes through here.
  auto done = [&](int r) {
    K_hash_dict_destroy(set);
    return r;
  };
  // 4F is preferred and 84 stands in for it. The AID is stored in the state at once, so it stays
  // there even if a later check fails.
  std::string aid = tag("4F");
  if (aid.empty()) aid = tag("84");
  if (!aid.empty()) kd::set_str(dev, kAid, aid.c_str());
  const std::string ff0b = tag("FF0B"), ff18 = tag("FF18");
  // Four hex characters are two bytes, which makes the indexing of both byte vectors below valid.
  if (ff0b.size() != 4 || ff18.size() != 4) {
    KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR,
                      "contactless result tags (FF0B/FF18) missing or invalid length");
    return done(0);
  }
  Bytes a, b;
  if (!from_hex(ff0b, &a) || !from_hex(ff18, &b)) {
    KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR,
                      "contactless result tags (FF0B/FF18) have invalid format");
    return done(0);
  }
  const uint8_t a0 = a[0], a1 = a[1], b0 = b[0];
  // The first match wins, so the order matters: a first FF0B byte of 05 is MSD although its 04 bit
  // alone would mean EMV. With no flag set the type is MSD.
  if (a0 & 0x01)
    type = 0;
  else if (a0 & 0x0C)
    type = 1;
  else if (a0 & 0x10)
    type = 0;
  else if (a1 & 0x10)
    type = 0;
  else if (b0 & 0x04)
    type = 1;
  else if (a1 & 0x08)
    type = 0;
  else if (b0 & 0x09)
    type = 1;
  else
    type = 0;
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "Receiving results from contactless %s", cless_type_text(type));
  uint8_t code = 0;
  // Builds the verification bits and, beside them, the first byte of a 9F34 value. The PIN cases
  // combine to 06, while signature and no-CVM overwrite what came before, so these tests must keep
  // their order. FF0B of 8001 gives bits 10 and code 1E.
  if (a0 & 0x80) {
    bits |= 8;
    code = 0x02;
  }
  if (a0 & 0x40) {
    bits |= 4;
    code |= 0x04;
  }
  if (a1 & 0x01) {
    bits |= 2;
    code = 0x1E;
  }
  if (a1 & 0x02) {
    bits |= 1;
    code = 0x1F;
  }
  // The comparison is true when either of the two top bits is set. Adding 04 changes neither 1E
  // nor 1F, so a mobile CVM does not disturb those codes.
  if (a1 >= 0x40 || (b0 & 0x20)) {
    bits |= 16;
    code |= 0x04;
  }
  if (bits == 0) {
    KD_dev_log(dev, KD_LOGLEVEL_INFO, "contactless cvm's unknown");
  } else {
    for (uint32_t bit = 16; bit != 0; bit >>= 1) {
      if (bits & bit) KD_dev_log(dev, KD_LOGLEVEL_INFO, "contactless cvm: %s", cless_cvm_text(bit));
    }
  }
  if (cless_type != nullptr) *cless_type = type;
  if (cvm_bits != nullptr) *cvm_bits = bits;
  // Tags that the reader sent are kept; only missing ones are built, and 9F53 for Mastercard only.
  const bool no_9f34 = tag("9F34").empty();
  const bool no_9f53 = KD_icc_brand(aid.c_str()) == KD_ICC_BRAND_MASTERCARD && tag("9F53").empty();
  if (no_9f34 || no_9f53) {
    if (no_9f34) {
      char hex[8];
      // Three bytes as hex text, with the code first: 1E gives "1E0000".
      std::snprintf(hex, sizeof hex, "%02X0000", code);
      KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "emv continue - tag: 9F340003%s (constructed)", hex);
      if (!K_tlv_tag_insert_binary(set, "9F34", hex, err, sizeof err)) {
        KD_tcpx_log_error(dev, KD_RESULT_GENERICFAIL,
                          "couldn't construct 9F34 tag for cless result: %s", err);
        return done(0);
      }
    }
    if (no_9f53) {
      // A one-character string with its terminator, because the ASCII insert takes text where the
      // 9F34 insert takes hex. The hex copy is only for the log.
      const char letter[2] = {KD_icc_gen_9F53(dev, nullptr, 0), 0};
      char hex[4];
      std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned char>(letter[0]));
      KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "emv continue - tag: 9F530001%s", hex);
      if (!K_tlv_tag_insert_ascii(set, "9F53", letter, err, sizeof err)) {
        KD_tcpx_log_error(dev, KD_RESULT_GENERICFAIL,
                          "couldn't construct 9F53 tag for cless result: %s", err);
        return done(0);
      }
    }
    // Written back only when a tag was added; otherwise "icc" keeps the reader's own text.
    char* text = K_tlv_output_tlv(0, set, err, sizeof err);
    if (text == nullptr) {
      KD_tcpx_log_error(dev, KD_RESULT_GENERICFAIL,
                        "error converting TLV tags after cless result: %s", err);
      return done(0);
    }
    K_hash_dict_insert(dev->result, "icc", text);
    std::free(text);
  }
  // An EMV result is complete here; the rest turns an MSD result into magnetic stripe form.
  if (type == 1) return done(1);
  // Tag 57 is preferred and 9F6B is the fallback. Having neither makes it a bad read.
  std::string track = tag("57");
  if (track.empty()) track = tag("9F6B");
  if (track.empty()) {
    KD_tcpx_log_error(dev, KD_RESULT_BADREAD,
                      "MSD cless result missing track2 data (tag 57 or 9F6B)");
    return done(0);
  }
  // Turns the hex form of track 2 into its text form: "1234D2512F" becomes ";1234=2512?". One
  // trailing F is dropped, the filler that evens out the digit count.
  std::replace(track.begin(), track.end(), 'D', '=');
  if (!track.empty() && track.back() == 'F') track.pop_back();
  const std::string trackdata = ";" + track + "?";
  K_hash_dict_insert(dev->result, "trackdata", trackdata.c_str());
  // Read again because the entry may have been rewritten with the added tags. The text is copied
  // before the entry is removed, since the pointer came from the dictionary.
  const char* now = K_hash_dict_get(dev->result, "icc");
  const std::string moved = now != nullptr ? now : "";
  K_hash_dict_remove(dev->result, "icc");
  // The tags stay available under another name, so an MSD result ends with no "icc" entry.
  K_hash_dict_insert(dev->result, "icc_nonemv", moved.c_str());
  K_hash_dict_insert(dev->result, "goonline", "yes");
  return done(1);
}

}  // extern "C"
