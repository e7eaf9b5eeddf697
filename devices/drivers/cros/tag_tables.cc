// The load's tag tables and comparison rule.

#include "drivers/cros/tag_tables.h"

#include <cstdlib>

#include "drivers/cros/driver.h"
#include "kbase/buf.h"
#include "kbase/codec.hpp"
#include "kbase/hash_dict.h"
#include "kdevices/kd_emv.h"
#include "kdevices/kd_load.h"
#include "kdevices/kd_log.h"

namespace kd::cros {

// clang-format off
const TagRow kTermLoadTags[7] = {
  {"9F4E", KD_LOAD_FIELD_LOADID, false, false, Form::kText, ""},
  {"5F2A", KD_LOAD_FIELD_CURRENCYCODE, false, false, Form::kHex, "0840"},
  {"5F36", KD_LOAD_FIELD_CURRENCYEXP, false, false, Form::kHex, "02"},
  {"9F1A", KD_LOAD_FIELD_COUNTRYCODE, false, false, Form::kHex, "0840"},
  {"DF8407", 0, false, false, Form::kHex, "01"},
  {"DF840D", 0, false, false, Form::kHex, "01"},
  {"DF8370", 0, false, false, Form::kHex, "FF"},
};
// Field 0 means the value is the fallback itself, with no lookup in the load.
const TagRow kSoloTag = {"DF840E", 0, false, false, Form::kHex, "01"};
// Money fallbacks are written as decimal text because field_hex converts them like a load value:
// 50.00 becomes 000000005000 with exponent 2.
const TagRow kAidLoadTags[10] = {
  {"9F09", KD_LOAD_FIELD_AID_VERSION, false, true, Form::kHex, "0001"},
  {"9F1B", KD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT, false, false, Form::kHex, "0.00"},
  {"DF8120", KD_LOAD_FIELD_TAC_DEFAULT, false, true, Form::kHex, "FC500C8800"},
  {"DF8121", KD_LOAD_FIELD_TAC_DENY, false, true, Form::kHex, "0000000000"},
  {"DF8122", KD_LOAD_FIELD_TAC_ONLINE, false, true, Form::kHex, "FC500C8800"},
  {"DF20", KD_LOAD_FIELD_TAC_DEFAULT, true, true, Form::kHex, "FC500C8800"},
  {"DF21", KD_LOAD_FIELD_TAC_DENY, true, true, Form::kHex, "0000000000"},
  {"DF22", KD_LOAD_FIELD_TAC_ONLINE, true, true, Form::kHex, "FC500C8800"},
  {"DF23", KD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT, true, true, Form::kHex, "0.00"},
  {"DF26", KD_LOAD_FIELD_NOCVM_LIMIT, true, true, Form::kHex, "50.00"},
};
// clang-format on

namespace {

// What the generators need to know about one AID, worked out once per add_tags_if_different call.
// The aid is empty and the brand 0 at terminal level.
struct Ctx {
  KD_dev_t* dev;
  std::string aid;
  uint32_t brand;
  bool contact;
  bool cless;
};

using Gen = void (*)(const Ctx&, std::vector<uint8_t>*);

// One generated tag. aid_level rows run for an AID and the others for the terminal; brands limits
// only the aid_level rows. The fallback is the value for a generator that yields nothing.
struct GenRow {
  const char* tag;
  uint32_t brands;
  bool aid_level;
  Gen gen;
  const char* fallback;  // as written, hex
};

void from_kbuf(bool (*f)(KD_dev_t*, const char*, K_buf_t*), const Ctx& c,
               std::vector<uint8_t>* out) {
  K_buf_t* b = K_buf_create(16);
  if (b == nullptr) return;
  // When f reports failure nothing is appended, and the empty output makes the caller use the
  // row's fallback.
  if (f(c.dev, c.aid.c_str(), b)) out->insert(out->end(), K_buf_data(b), K_buf_data(b) + K_buf_len(b));
  K_buf_destroy(b);
}

void gen_9f66(const Ctx& c, std::vector<uint8_t>* out) { from_kbuf(KD_icc_gen_9F66, c, out); }
void gen_9f6d(const Ctx& c, std::vector<uint8_t>* out) { from_kbuf(KD_icc_gen_amex_9F6D, c, out); }
void gen_9f1d(const Ctx& c, std::vector<uint8_t>* out) { from_kbuf(KD_icc_gen_mc_9F1D_bin, c, out); }

// The value depends on the brand and, for Mastercard, on the interfaces: 70 without contactless,
// otherwise 30 or B0 depending on KD_icc_has_msd_cless.
void gen_df1b(const Ctx& c, std::vector<uint8_t>* out) {
  if (c.brand == KD_ICC_BRAND_JCB) {
    out->push_back(0x03);
  } else if (c.brand == KD_ICC_BRAND_MASTERCARD) {
    if (!c.cless) {
      out->push_back(0x70);
    } else {
      out->push_back(KD_icc_has_msd_cless(c.dev, c.aid.c_str()) ? 0x30 : 0xB0);
    }
  }
}

// The CVM byte of the terminal capabilities (field 9, contactless lookup).
uint8_t cvm_byte(const Ctx& c) {
  const char* v = c.dev->load != nullptr
                      ? KD_load_get_emvfield(c.dev->load, c.aid.c_str(), KD_LOAD_FIELD_TERMCAPS, true)
                      : nullptr;
  // Needs four digits, because the wanted byte is digits three and four: 6028C8 gives 0x28.
  // Anything shorter counts as 0.
  if (v == nullptr || std::string_view(v).size() < 4) return 0;
  return static_cast<uint8_t>(std::strtoul(std::string(v + 2, 2).c_str(), nullptr, 16));
}
void gen_df8118(const Ctx& c, std::vector<uint8_t>* out) {
  // Together with gen_df8119 this splits the byte in two: 0x28 gives 20 here, without bit 0x08,
  // and 08 there, with nothing else.
  out->push_back(static_cast<uint8_t>(cvm_byte(c) & 0xF7));
}
void gen_df8119(const Ctx& c, std::vector<uint8_t>* out) {
  out->push_back(static_cast<uint8_t>(cvm_byte(c) & 0x08));
}

void append_hex(std::vector<uint8_t>* out, const std::string& hex) {
  std::vector<uint8_t> b;
  // Hex that does not decode adds nothing, which again leads to the fallback.
  if (k::hex_decode(hex, &b).ok()) out->insert(out->end(), b.begin(), b.end());
}

void gen_df24(const Ctx& c, std::vector<uint8_t>* out) {
  if (!c.cless) {
    // Six zero bytes equal the row's fallback, so a reader already holding zeros is not rewritten.
    out->insert(out->end(), 6, 0);
    return;
  }
  const char* dflt = nullptr;
  // The lookup names both the load field to read and, through dflt, the brand's own default; 50.00
  // serves only when it sets none.
  const uint32_t field = KD_icc_get_nodcvm_cless_limit(c.dev, c.aid.c_str(), &dflt);
  append_hex(out, field_hex(c.dev, c.aid, field, true, dflt != nullptr ? dflt : "50.00"));
}

void gen_df25(const Ctx& c, std::vector<uint8_t>* out) {
  // Without contactless in the load the output stays empty and the fallback applies.
  if (c.dev->load == nullptr || !KD_load_has_cless(c.dev->load, c.aid.c_str())) return;
  append_hex(out, field_hex(c.dev, c.aid, KD_LOAD_FIELD_CTLS_FLOOR_LIMIT, true, "9999.99"));
}

// The kernel number goes in the first of four bytes, so Visa gives 03000000. Contact-only AIDs and
// other brands give all zeros.
void gen_9f2a(const Ctx& c, std::vector<uint8_t>* out) {
  uint8_t kernel = 0;
  if (c.cless) {
    switch (c.brand) {
      case KD_ICC_BRAND_MASTERCARD: case KD_ICC_BRAND_A000000005: kernel = 0x02; break;
      case KD_ICC_BRAND_VISA: kernel = 0x03; break;
      case KD_ICC_BRAND_AMEX: kernel = 0x04; break;
      case KD_ICC_BRAND_JCB: kernel = 0x05; break;
      case KD_ICC_BRAND_DISCOVER: kernel = 0x06; break;
      case KD_ICC_BRAND_UNIONPAY: kernel = 0x07; break;
      default: break;
    }
  }
  out->insert(out->end(), {kernel, 0, 0, 0});
}

// Brands are tested as bits, so even this mask does not match a brand of 0.
constexpr uint32_t kEveryBrand = 0x7FFFFFFF;
// clang-format off
// DF24's and DF25's fallbacks are written as the money they stand for: 6 zero bytes, 9999.99.
const GenRow kGenRows[] = {
  {"9F66", KD_ICC_BRAND_VISA | KD_ICC_BRAND_DISCOVER, true, gen_9f66, "00000000"},
  {"9F6D", KD_ICC_BRAND_AMEX, true, gen_9f6d, "00"},
  {"DF1B", KD_ICC_BRAND_MASTERCARD | KD_ICC_BRAND_JCB, true, gen_df1b, "00"},
  {"9F1D", KD_ICC_BRAND_MASTERCARD, true, gen_9f1d, "0000000000000000"},
  {"DF18", 0, false, gen_df8118, "00"},
  {"DF19", 0, false, gen_df8119, "08"},
  {"DF24", kEveryBrand, true, gen_df24, "000000000000"},
  {"DF25", KD_ICC_BRAND_MASTERCARD, true, gen_df25, "000000999999"},
  {"9F2A", kEveryBrand, true, gen_9f2a, "00000000"},
};
// clang-format on


std::string reader_value(const TagMap* reader, bool load_all, const char* tag) {
  // With no reader tags, or when everything is to be loaded, the reader counts as holding nothing,
  // so any non-empty value differs and is written.
  if (reader == nullptr || load_all) return "";
  const auto it = reader->find(tag);
  return it != reader->end() ? it->second : "";
}

std::string bcd12(int64_t v) {
  char buf[16];
  // The remainder keeps the number to twelve digits, which fit the buffer: 999999 becomes
  // 000000999999.
  std::snprintf(buf, sizeof buf, "%012lld", static_cast<long long>(v % 1000000000000LL));
  return buf;
}

void write(std::vector<uint8_t>* out, KD_dev_t* dev, const char* tag, std::span<const uint8_t> value,
           const std::string& shown) {
  append_tlv(out, tag, value);
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "    Storing new val for %s: %s", tag, shown.c_str());
}

std::vector<uint8_t> bytes_of_hex(const std::string& hex) {
  std::vector<uint8_t> b;
  (void)k::hex_decode(hex, &b);
  return b;
}

}  // namespace

// Lists the AID-level tags that have a generator for this brand, in table order. Terminal-level
// rows are left out.
std::vector<std::string> generated_aid_tags(uint32_t brand) {
  std::vector<std::string> out;
  for (const GenRow& g : kGenRows) {
    if (g.aid_level && (g.brands & brand) != 0) out.push_back(g.tag);
  }
  return out;
}

// Turns decimal text into a whole number of minor units without floating point. With exponent 2,
// 1.5 gives 150 and 50 gives 5000.
int64_t money_fixedpt(std::string_view text, int exponent) {
  if (text.empty()) return 0;
  bool negative = false;
  if (text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  const size_t dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  std::string frac = dot == std::string_view::npos ? "" : std::string(text.substr(dot + 1));
  // Pads a short fraction with zeros and cuts a long one without rounding: 12.345 becomes 1234.
  frac.resize(static_cast<size_t>(exponent), '0');
  int64_t v = 0;
  for (char ch : std::string(whole) + frac) {
    if (ch < '0' || ch > '9') break;
    // Stops long before int64_t could overflow; the digits after this point are dropped.
    if (v > 99999999999999LL) break;
    v = v * 10 + (ch - '0');
  }
  // A negative amount counts as zero.
  return negative ? 0 : v;
}

// The exponent is stored as hex text, so 2 and 02 both mean two decimals. Missing, malformed or
// longer than one byte falls back to 2.
int currency_exponent(const KD_load_t* load, std::string_view aid) {
  const char* v = load != nullptr
                      ? KD_load_get_emvfield(load, std::string(aid).c_str(), KD_LOAD_FIELD_CURRENCYEXP, false)
                      : nullptr;
  if (v == nullptr || v[0] == '\0') return 2;
  std::string text = v;
  if (text.size() % 2 != 0) text.insert(text.begin(), '0');
  std::vector<uint8_t> b;
  if (!k::hex_decode(text, &b).ok() || b.size() != 1 || b[0] == 0) return 2;
  return b[0];
}

// Gives a load field in the form the reader's tag uses. Amounts are converted, the load id stays
// plain text, and other values are taken as hex. An empty load value counts as missing and yields
// the fallback.
std::string field_hex(KD_dev_t* dev, std::string_view aid, uint32_t field, bool contactless,
                      const char* fallback) {
  if (dev == nullptr) return "";
  const std::string id(aid);
  const char* v =
      dev->load != nullptr ? KD_load_get_emvfield(dev->load, id.c_str(), field, contactless) : nullptr;
  std::string text = v != nullptr && v[0] != '\0' ? v : (fallback != nullptr ? fallback : "");
  const int exp = currency_exponent(dev->load, aid);
  // The contact floor limit is a four-byte binary number and not decimal digits: 50.00 is 5000,
  // written 00001388. The mask keeps it to eight digits.
  if (field == KD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT && !contactless) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08llX",
                  static_cast<unsigned long long>(money_fixedpt(text, exp) & 0xFFFFFFFF));
    return buf;
  }
  if (field == KD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT || field == KD_LOAD_FIELD_CTLS_FLOOR_LIMIT ||
      field == KD_LOAD_FIELD_NOCVM_LIMIT) {
    // The other limits, contactless floor limits included, are twelve decimal digits.
    return bcd12(money_fixedpt(text, exp));
  }
  if (field == KD_LOAD_FIELD_LOADID) return text;
  // A leading zero makes whole bytes without changing the number: 840 becomes 0840.
  if (text.size() % 2 != 0) text.insert(text.begin(), '0');
  return text;
}

// Compares the tags the load wants with those the reader holds and returns how many differ. With
// `out` it also appends each differing tag as a TLV; with null it only counts, so a caller can
// learn whether a write is needed. An empty aid means the terminal's own tags. dev must not be
// null.
int add_tags_if_different(std::vector<uint8_t>* out, KD_dev_t* dev, const TagMap* reader,
                          std::span<const TagRow> table, std::string_view aid, bool generated) {
  const std::string id(aid);
  const KD_load_t* load = dev->load;
  Ctx c{dev, id, aid.empty() ? 0u : KD_icc_brand(id.c_str()),
        load != nullptr && KD_load_has_contact(load, id.c_str()),
        (load != nullptr && KD_load_has_cless(load, id.c_str())) ||
            KD_icc_has_msd_cless(dev, id.c_str())};
  const bool load_all = get_bool(dev, kLoadAll);
  int count = 0;
  // The AID goes ahead of its other tags. The reader's 9F06 is compared too, so a slot that held
  // another AID counts as different.
  if (!aid.empty() && !equal_ignoring_case(reader_value(reader, load_all, "9F06"), aid)) {
    ++count;
    if (out != nullptr) write(out, dev, "9F06", bytes_of_hex(id), id);
  }
  if (generated) {
    for (const GenRow& g : kGenRows) {
      if (g.aid_level == aid.empty()) continue;
      std::vector<uint8_t> bytes;
      // An AID row for another brand is not generated, but it still goes through the comparison
      // with an empty value.
      if (!g.aid_level || (g.brands & c.brand) != 0) g.gen(c, &bytes);
      const std::string value = k::hex_encode(bytes, true);
      const std::string held = reader_value(reader, load_all, g.tag);
      // An empty value matches both a tag the reader lacks and one that holds the fallback. Only
      // some other held value is replaced, with the fallback's bytes: a Visa AID whose slot holds
      // 9F6D as 01 gets 00.
      if (equal_ignoring_case(value, held) || (value.empty() && held == g.fallback)) continue;
      ++count;
      if (out != nullptr) {
        write(out, dev, g.tag, value.empty() ? bytes_of_hex(g.fallback) : bytes, value);
      }
    }
  }
  for (const TagRow& r : table) {
    // A row tied to one interface is skipped when the AID does not support that interface.
    if (r.only_iface && !(r.contactless ? c.cless : c.contact)) continue;
    const std::string text =
        r.field == 0 ? std::string(r.fallback) : field_hex(dev, aid, r.field, r.contactless, r.fallback);
    const std::string held = reader_value(reader, load_all, r.tag);
    bool differs = false;
    std::vector<uint8_t> value;
    if (r.form == Form::kText) {
      // The reader's values are hex, so a text tag is decoded before comparing: held 4142 equals
      // the text AB.
      const std::vector<uint8_t> held_bytes = bytes_of_hex(held);
      differs = !equal_ignoring_case(std::string(held_bytes.begin(), held_bytes.end()), text);
      value.assign(text.begin(), text.end());
    } else {
      differs = !equal_ignoring_case(text, held);
      value = bytes_of_hex(text);
    }
    // Placed before the differs test so that dev->info gets the load id even when the reader
    // already holds it. A counting call leaves dev->info alone.
    if (out != nullptr && r.field == KD_LOAD_FIELD_LOADID) {
      if (dev->info == nullptr) dev->info = K_hash_dict_create(8, 0);
      K_hash_dict_insert(dev->info, "loadid", text.c_str());
    }
    if (!differs) continue;
    ++count;
    if (out != nullptr) write(out, dev, r.tag, value, text);
  }
  return count;
}

}  // namespace kd::cros
