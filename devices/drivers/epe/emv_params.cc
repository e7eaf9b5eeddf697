// The EPE EMV load's "Tag" rows: one table says which tag goes to which interface and card
// brand, and which load field or generator gives its value.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/dev/device.h"
#include "drivers/epe/driver.h"
#include "drivers/epe/emv_files.h"
#include "kbase/ascii.hpp"
#include "kbase/buf.h"
#include "kbase/list.h"
#include "kdevices/kd_emv.h"
#include "kdevices/kd_load.h"

namespace kd::epe {
namespace {

// Walks kTagRows twice over: add_global_tags writes the rows that hold for the whole terminal, and
// add_aid_params makes one element per AID and gives it the rows that match its interface and
// brand. Both hand each chosen row to add_tag, which takes the value from a generator, a load
// field or the row's default and drops the row when the value is empty. Amounts pass through
// amount_bcd on the way. Everything is read from dev->load, which must be set before either entry
// point runs, and no state is kept between calls.
enum class Kind : uint8_t { kGlobal, kContact, kContactless, kBoth };
// How to compute a value that no single load field holds. kNone sends add_tag on to the row's
// field or default; any other entry needs a case in generated(), or the row comes out empty and is
// dropped.
enum class Gen : uint8_t {
  kNone,
  kEq05Contact,
  kEq05Cless,
  kCless9F33,
  k9F66,
  kAmex9F6D,
  kAmex9F6E,
  kJcbProfile,
  kMc9F1D,
  kMcKernelConfig,
  kMcCvmRequired,
  kMcNoCvm,
  kMcNoOnDeviceCvmLimit,
};

// The brand constants serve as a bit mask here: rows combine them with | and take brands out with
// & ~, and add_aid_params tests them with &. A new brand therefore needs a bit of its own.
constexpr uint32_t kAll = 0xFFFFFFFFu;
constexpr uint32_t kVisa = KD_ICC_BRAND_VISA;
constexpr uint32_t kMc = KD_ICC_BRAND_MASTERCARD;
constexpr uint32_t kAmex = KD_ICC_BRAND_AMEX;
constexpr uint32_t kDiscover = KD_ICC_BRAND_DISCOVER;
constexpr uint32_t kUnionPay = KD_ICC_BRAND_UNIONPAY;
constexpr uint32_t kJcb = KD_ICC_BRAND_JCB;
constexpr uint32_t kInterac = KD_ICC_BRAND_INTERAC;

// A row's sources have a fixed rank: gen first, then field, then dflt. A row with a generator
// ignores the other two, so the table leaves them at 0 and null. The same tag may stand in several
// rows, as EQ42 does, as long as their kinds or brands keep them from meeting in one element.
struct TagRow {
  const char* tag;
  Kind kind;
  uint32_t brands;
  KD_load_field_t field;  // 0: none
  Gen gen;
  const char* dflt;  // null: none
};

// clang-format off
constexpr TagRow kTagRows[] = {
    {"9F1A",   Kind::kGlobal,      kAll,            2,  Gen::kNone, "0840"},
    {"5F2A",   Kind::kGlobal,      kAll,            3,  Gen::kNone, "0840"},
    {"5F36",   Kind::kGlobal,      kAll,            4,  Gen::kNone, "02"},
    {"EQ44",   Kind::kGlobal,      kAll,            0,  Gen::kNone, "01"},
    {"9F1B",   Kind::kContact,     kAll,            5,  Gen::kNone, "0.00"},
    {"EQ01",   Kind::kContact,     kAll,            12, Gen::kNone, nullptr},
    {"EQ02",   Kind::kContact,     kAll,            11, Gen::kNone, nullptr},
    {"EQ02",   Kind::kContactless, kAll,            11, Gen::kNone, "9F0802"},
    {"EQ05",   Kind::kContact,     kAll,            0,  Gen::kEq05Contact, nullptr},
    {"EQ05",   Kind::kContactless, kAll,            0,  Gen::kEq05Cless, nullptr},
    {"EQ31",   Kind::kContactless, kAll & ~kMc,     6,  Gen::kNone, "9999.99"},
    {"EQ32",   Kind::kContactless, kAll & ~kMc,     5,  Gen::kNone, "0.00"},
    {"EQ33",   Kind::kContactless, kAll & ~kMc,     7,  Gen::kNone, "50.00"},
    {"EQ37",   Kind::kBoth,        kAll,            29, Gen::kNone, "false"},
    {"9F33",   Kind::kContactless, kAll,            0,  Gen::kCless9F33, nullptr},
    {"9F35",   Kind::kContactless, kAll,            8,  Gen::kNone, "22"},
    {"9F40",   Kind::kContactless, kAll,            10, Gen::kNone, "F000F0F001"},
    {"EQ03",   Kind::kContactless, kAll,            0,  Gen::kNone, "BFFE5C"},
    {"EQ34",   Kind::kContactless, kMc,             0,  Gen::kNone, "01"},
    {"9F66",   Kind::kContactless, kVisa | kDiscover | kUnionPay, 0, Gen::k9F66, nullptr},
    {"9F6D",   Kind::kContactless, kAmex,           0,  Gen::kAmex9F6D, nullptr},
    {"9F6E",   Kind::kContactless, kAmex,           0,  Gen::kAmex9F6E, nullptr},
    {"EQ42",   Kind::kContactless, kAll & ~(kAmex | kUnionPay), 0, Gen::kNone, "04"},
    {"EQ42",   Kind::kContactless, kAmex,           0,  Gen::kNone, "40"},
    {"EQ44",   Kind::kContactless, kAll,            0,  Gen::kNone, "01"},
    {"EQ49",   Kind::kContactless, kUnionPay,       0,  Gen::kNone, "01"},
    {"DFD51D", Kind::kContactless, kJcb,            0,  Gen::kJcbProfile, nullptr},
    {"9F1D",   Kind::kContactless, kMc,             0,  Gen::kMc9F1D, nullptr},
    {"9F6D",   Kind::kContactless, kMc,             26, Gen::kNone, "0001"},
    {"DF811A", Kind::kContactless, kMc,             25, Gen::kNone, "9F6A04"},
    {"DF811B", Kind::kContactless, kMc,             0,  Gen::kMcKernelConfig, nullptr},
    {"DF8118", Kind::kContactless, kMc,             0,  Gen::kMcCvmRequired, nullptr},
    {"DF8119", Kind::kContactless, kMc,             0,  Gen::kMcNoCvm, nullptr},
    {"DF812C", Kind::kContactless, kMc,             0,  Gen::kNone, "00"},
    {"DF8123", Kind::kContactless, kMc,             5,  Gen::kNone, "0.00"},
    {"DF8124", Kind::kContactless, kMc,             0,  Gen::kMcNoOnDeviceCvmLimit, nullptr},
    {"DF8125", Kind::kContactless, kMc,             6,  Gen::kNone, "9999.99"},
    {"DF8126", Kind::kContactless, kMc,             7,  Gen::kNone, "50.00"},
    {"9F09",   Kind::kContactless, kInterac,        20, Gen::kNone, "0002"},
    {"9F58",   Kind::kContactless, kInterac,        21, Gen::kNone, "03"},
    {"9F59",   Kind::kContactless, kInterac,        22, Gen::kNone, "DC8700"},
    {"9F5D",   Kind::kContactless, kInterac,        23, Gen::kNone, "000000005000"},
    {"9F5E",   Kind::kContactless, kInterac,        24, Gen::kNone, "E000"},
};
// clang-format on
static_assert(sizeof(kTagRows) / sizeof(kTagRows[0]) == 43);

// Pads hex text to whole bytes, so "840" becomes "0840". Empty text stays empty, which add_tag
// relies on to leave a row out.
std::string even(std::string text) {
  if (text.size() % 2 != 0) text.insert(text.begin(), '0');
  return text;
}

// Writes two digits per byte, high half first, so 0x0A gives "0A". No bytes give an empty string.
std::string upper_hex(const uint8_t* bytes, size_t n) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xF];
  }
  return out;
}

// An empty buffer gives empty text, and add_tag then writes no tag for that row.
std::string buf_hex(K_buf_t* b) { return upper_hex(K_buf_data(b), K_buf_len(b)); }

// Changes only ASCII a to z, so the result does not depend on the locale.
std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// The words match in any case, but the digit must be exactly "1"; "01" or "on" count as false.
bool is_true(std::string_view text) {
  return k::iequals(text, "true") || k::iequals(text, "yes") || text == "1";
}

// An empty field counts as unset and comes back as null, so callers need only one test before they
// fall back to a default. The no-CVM limit has its own lookup function; reading it through the
// general one would change which value is found.
const char* field_of(const KD_load_t* load, const std::string& aid, KD_load_field_t f, bool cless) {
  const char* v = f == KD_LOAD_FIELD_NOCVM_LIMIT
                      ? KD_load_get_emvfield_exact_iface(load, aid.c_str(), f, cless)
                      : KD_load_get_emvfield(load, aid.c_str(), f, cless);
  return v != nullptr && v[0] != '\0' ? v : nullptr;
}

// The exponent is looked up with the contactless flag false even when the amount belongs to a
// contactless row. A missing exponent is passed on as empty text, which amount_bcd reads as 2.
std::string amount_of(const KD_load_t* load, const std::string& aid, const char* value) {
  const char* exp = KD_load_get_emvfield(load, aid.c_str(), KD_LOAD_FIELD_CURRENCYEXP, false);
  return amount_bcd(value, exp != nullptr ? exp : "");
}

// The value of a field row; empty when neither the field nor a default gives one.
std::string field_value(const KD_load_t* load, const std::string& aid, const TagRow& r,
                        bool cless) {
  const char* v = field_of(load, aid, r.field, cless);
  // The default runs through the same switch as a loaded value, so the table can hold amounts in
  // plain decimals: for a limit field with exponent 2, "50.00" ends as "000000005000".
  if (v == nullptr) v = r.dflt;
  if (v == nullptr) return {};
  switch (r.field) {
    case KD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT:
    case KD_LOAD_FIELD_CTLS_FLOOR_LIMIT:
    case KD_LOAD_FIELD_THRESHOLD_VALUE_BIASED:
    case KD_LOAD_FIELD_NOCVM_LIMIT:
      return amount_of(load, aid, v);
    case KD_LOAD_FIELD_PARTIAL_MATCHING:
    case KD_LOAD_FIELD_PINBYPASS_ALLOWED:
      return is_true(v) ? "01" : "00";
    default:
      // Other fields are taken as hex text and only padded; their characters are not checked.
      return even(v);
  }
}

// The second byte of Mastercard terminal capabilities: above (true) or below the CVM limit.
uint8_t mc_caps_byte(KD_dev_t* dev, const std::string& aid, bool above) {
  char hi[8] = "";
  char lo[8] = "";
  const char* caps = nullptr;
  // The generator fills both texts in one call and the flag picks one. When it returns false, the
  // contactless terminal capabilities field stands in for both sides of the limit.
  if (KD_icc_gen_mc_termcaps_above_below(dev, aid.c_str(), hi, sizeof hi, lo, sizeof lo)) {
    caps = above ? hi : lo;
  } else {
    caps = field_of(dev->load, aid, KD_LOAD_FIELD_TERMCAPS, true);
  }
  // The second byte sits in characters 2 and 3, so at least four are needed; shorter or missing
  // text gives 0xF8. For "E068C8" the pair is "68" and the result 0x68.
  if (caps == nullptr || std::strlen(caps) < 4) return 0xF8;
  const char pair[3] = {caps[2], caps[3], 0};
  return static_cast<uint8_t>(std::strtoul(pair, nullptr, 16));
}

std::string generated(KD_dev_t* dev, const std::string& aid, Gen g) {
  const KD_load_t* load = dev->load;
  const char* a = aid.c_str();
  // Created for every case, used or not, and destroyed once after the switch. A case must
  // therefore leave with break; a return inside the switch would leak the buffer.
  K_buf_t* b = K_buf_create(32);
  std::string out;
  switch (g) {
    case Gen::kEq05Contact:
    case Gen::kEq05Cless: {
      const bool cless = g == Gen::kEq05Cless;
      struct Tac {
        KD_load_field_t field;
        const char* dflt;
      };
      // The order is part of the value: deny, online and default are joined without separators.
      // With nothing loaded the result is "0000000000FC500C8800FC500C8800", 15 bytes. Loaded
      // values are put in upper case but not padded, so each must bring its full ten digits.
      static const Tac kTacs[] = {{KD_LOAD_FIELD_TAC_DENY, "0000000000"},
                                  {KD_LOAD_FIELD_TAC_ONLINE, "FC500C8800"},
                                  {KD_LOAD_FIELD_TAC_DEFAULT, "FC500C8800"}};
      for (const Tac& t : kTacs) {
        const char* v = field_of(load, aid, t.field, cless);
        out += upper(v != nullptr ? v : t.dflt);
      }
      break;
    }
    case Gen::kCless9F33:
      KD_icc_gen_cless_9F33_bin(dev, a, b);
      out = buf_hex(b);
      break;
    case Gen::k9F66:
      KD_icc_gen_9F66(dev, a, b);
      out = buf_hex(b);
      break;
    case Gen::kAmex9F6D:
      KD_icc_gen_amex_9F6D(dev, a, b);
      out = buf_hex(b);
      break;
    case Gen::kAmex9F6E:
      KD_icc_gen_amex_9F6E(dev, a, b);
      out = buf_hex(b);
      break;
    case Gen::kJcbProfile: {
      const KD_epe_data_t* d = data(dev);
      // One model gets a fixed value; other models, and a device without a driver record, use the
      // shared generator.
      if (d != nullptr && d->model == Model::kLuxe8000) {
        out = "F20000";
      } else {
        KD_icc_gen_9F53_JCB(dev, a, b);
        out = buf_hex(b);
      }
      break;
    }
    case Gen::kMc9F1D:
      KD_icc_gen_mc_9F1D_bin(dev, a, b);
      out = buf_hex(b);
      break;
    case Gen::kMcKernelConfig: {
      // Built up bit by bit. For an AID with contactless data, "A0000000041010" gives 0x90 | 0x20
      // = "B0", while one that starts with A0000000042203 keeps "90".
      uint8_t v = 0x90;
      if (!KD_load_has_cless(load, a)) v |= 0x40;
      if (!k::istarts_with(aid, "A0000000042203")) v |= 0x20;
      out = upper_hex(&v, 1);
      break;
    }
    case Gen::kMcCvmRequired: {
      // Takes the byte for amounts above the limit and clears bit 0x08, so 0xF8 becomes "F0". The
      // next case is its counterpart: it takes the byte for amounts below the limit and keeps
      // nothing but that bit.
      const uint8_t v = mc_caps_byte(dev, aid, true) & static_cast<uint8_t>(~0x08);
      out = upper_hex(&v, 1);
      break;
    }
    case Gen::kMcNoCvm: {
      // The result is either "08" or "00": 0xF8 gives the first, 0xF0 the second.
      const uint8_t v = mc_caps_byte(dev, aid, false) & 0x08;
      out = upper_hex(&v, 1);
      break;
    }
    case Gen::kMcNoOnDeviceCvmLimit: {
      const char* dflt = nullptr;
      // The call names the load field to read and may hand back a default through dflt. The loaded
      // value wins, then that default, then "0", which becomes twelve zeros.
      const uint32_t f = KD_icc_get_nodcvm_cless_limit(dev, a, &dflt);
      const char* v = field_of(load, aid, f, true);
      out = amount_of(load, aid, v != nullptr ? v : (dflt != nullptr ? dflt : "0"));
      break;
    }
    case Gen::kNone:
      break;
  }
  K_buf_destroy(b);
  return out;
}

void add_tag(KD_dev_t* dev, K_xml_node_t* parent, const TagRow& r, const std::string& aid,
             bool cless) {
  std::string value;
  // The order of these tests sets the rank of the sources. A fixed default is padded here, while
  // field_value pads or converts its own.
  if (r.gen != Gen::kNone) {
    value = generated(dev, aid, r.gen);
  } else if (r.field != 0) {
    value = field_value(dev->load, aid, r, cless);
  } else {
    value = even(r.dflt != nullptr ? r.dflt : "");
  }
  if (value.empty()) return;  // a row without a value has nothing to tell the terminal
  K_xml_node_t* t = K_xml_node_add_element(parent, "Tag");
  K_xml_node_set_attr(t, "name", r.tag);
  K_xml_node_set_attr(t, "value", value.c_str());
}

// Used only when the load names no version for the AID. The brand is compared as a whole, so this
// expects a single brand and not a mask.
const char* supported_version(uint32_t brand) {
  if (brand == kVisa) return "008C";
  if (brand == kJcb) return "0200";
  if (brand == kMc) return "0002";
  return "0001";
}

// Brands not named here, Amex and Interac among them, get "00".
const char* cless_control(uint32_t brand) {
  if (brand == kVisa || brand == kUnionPay) return "03";
  if (brand == kMc) return "A0";
  if (brand == kDiscover) return "01";
  if (brand == kJcb) return "7B";
  return "00";
}

// Null means the brand has no kernel number; the caller then leaves the Kernel attribute out
// instead of writing an empty one.
const char* cless_kernel(uint32_t brand) {
  switch (brand) {
    case kVisa:
      return "03";
    case kMc:
      return "02";
    case kAmex:
      return "04";
    case kDiscover:
      return "06";
    case kUnionPay:
      return "07";
    case kJcb:
      return "05";
    case kInterac:
      return "F1";
    default:
      return nullptr;
  }
}

}  // namespace

// Works on integers throughout, so no decimal is lost to floating point rounding. With exponent
// "02", "12.345" gives whole 12 and frac 34, then 12 * 100 + 34 = 1234, written as "000000001234".
// Reading stops at the first character that does not fit, and empty text gives twelve zeros.
std::string amount_bcd(std::string_view amount, std::string_view exponent_hex) {
  std::string e(exponent_hex);
  // Lets "2" and "02" read the same. Text that is empty, longer than one byte or not hex leaves
  // the exponent at 2.
  if (e.size() % 2 != 0) e.insert(e.begin(), '0');
  unsigned exp = 2;
  if (e.size() == 2) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(e.c_str(), &end, 16);
    if (end != nullptr && *end == '\0' && v != 0) exp = static_cast<unsigned>(v);
  }
  if (exp > 9) exp = 2;
  bool neg = false;
  size_t i = 0;
  if (!amount.empty() && (amount[0] == '-' || amount[0] == '+')) {
    neg = amount[0] == '-';
    i = 1;
  }
  uint64_t whole = 0;
  for (; i < amount.size() && amount[i] >= '0' && amount[i] <= '9'; ++i) {
    // Stops growing at 15 digits. With an exponent of 2 the product below still fits 64 bits and
    // is then cut to the largest amount.
    if (whole < 100000000000000ULL) whole = whole * 10 + static_cast<uint64_t>(amount[i] - '0');
  }
  uint64_t frac = 0;
  unsigned digits = 0;
  if (i < amount.size() && amount[i] == '.') {
    for (++i; i < amount.size() && amount[i] >= '0' && amount[i] <= '9'; ++i) {
      // Surplus decimals are read but dropped, so the amount is cut and not rounded.
      if (digits < exp) {
        frac = frac * 10 + static_cast<uint64_t>(amount[i] - '0');
        ++digits;
      }
    }
  }
  // Fills up missing decimals: "50.5" with exponent 2 has frac 5 after one digit and becomes 50
  // here.
  for (; digits < exp; ++digits) frac *= 10;
  uint64_t scale = 1;
  for (unsigned k = 0; k < exp; ++k) scale *= 10;
  // A negative amount becomes zero, since the field has no room for a sign.
  uint64_t minor = neg ? 0 : whole * scale + frac;
  // Keeps the text at exactly 12 digits; a larger number would widen it.
  if (minor > 999999999999ULL) minor = 999999999999ULL;
  char out[16];
  std::snprintf(out, sizeof out, "%012llu", static_cast<unsigned long long>(minor));
  return out;
}

void add_global_tags(KD_dev_t* dev, K_xml_node_t* tags) {
  for (const TagRow& r : kTagRows) {
    // Global rows belong to no AID, so their fields are looked up with an empty one and the brand
    // mask is not tested.
    if (r.kind == Kind::kGlobal) add_tag(dev, tags, r, "", false);
  }
}

// Goes from each RID to its AIDs on the wanted interface. The attributes come first, then the tags
// in table order.
void add_aid_params(KD_dev_t* dev, K_xml_node_t* aid_list, bool cless) {
  const KD_load_t* load = dev->load;
  K_str_list_t* rids = KD_load_get_rids(load);
  for (size_t i = 0; i < K_str_list_count(rids); ++i) {
    K_str_list_t* aids =
        KD_load_get_aids(load, K_str_list_get_nth(rids, i),
                         cless ? KD_LOAD_IFACE_CONTACTLESS : KD_LOAD_IFACE_CONTACT);
    for (size_t j = 0; j < K_str_list_count(aids); ++j) {
      const std::string aid = K_str_list_get_nth(aids, j);
      const uint32_t brand = KD_icc_brand(aid.c_str());
      // The contactless pass leaves out AIDs without contactless data and one brand altogether;
      // the contact pass keeps both.
      if (cless && (!KD_load_has_cless(load, aid.c_str()) || brand == KD_ICC_BRAND_A000000620)) {
        continue;
      }
      K_xml_node_t* app = K_xml_node_add_element(aid_list, cless ? "CLAPP" : "APP");
      K_xml_node_set_attr(app, "AID", aid.c_str());
      const char* version = field_of(load, aid, KD_LOAD_FIELD_AID_VERSION, cless);
      // The text made by even() lives only until this call ends, so its pointer must not be kept
      // in a variable first.
      K_xml_node_set_attr(app, "SupportedVersions",
                          version != nullptr ? even(version).c_str() : supported_version(brand));
      K_xml_node_set_attr(app, "ADT",
                          "06DF620102205F560103035F5501020200420103039F0C0103049F2401002300");
      if (cless) {
        K_xml_node_set_attr(app, "Control", cless_control(brand));
        if (const char* kernel = cless_kernel(brand)) K_xml_node_set_attr(app, "Kernel", kernel);
      } else {
        const char* partial = field_of(load, aid, KD_LOAD_FIELD_PARTIAL_MATCHING, false);
        // An unset field counts as partial matching allowed and gives "04"; only a value that
        // is_true rejects, such as "false", gives "05".
        K_xml_node_set_attr(app, "Control", partial == nullptr || is_true(partial) ? "04" : "05");
      }
      const Kind pass = cless ? Kind::kContactless : Kind::kContact;
      for (const TagRow& r : kTagRows) {
        // An AID of unknown brand (0) matches no row, not even one marked kAll, so its element
        // carries attributes but no tags.
        if ((r.kind == pass || r.kind == Kind::kBoth) && brand != 0 && (r.brands & brand) != 0) {
          add_tag(dev, app, r, aid, cless);
        }
      }
    }
    // Each RID has its own list, freed before the next is fetched. The loop works on a copy of
    // each AID.
    K_str_list_destroy(aids);
  }
  K_str_list_destroy(rids);
}

}  // namespace kd::epe
