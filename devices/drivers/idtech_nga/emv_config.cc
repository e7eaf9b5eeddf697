// The EMV configuration bodies of the NGA readers.

#include "drivers/idtech_nga/emv_config.h"

#include <cctype>
#include <memory>
#include <span>
#include <cstring>
#include <string_view>
#include <vector>

#include "drivers/idtech_nga/driver.h"
#include "drivers/idtech_nga/frames.h"
#include "drivers/idtech_nga/message_io.h"
#include "drivers/idtech_nga/tlv.h"
#include "kbase/ascii.hpp"
#include "kbase/codec.hpp"
#include "kbase/hash_dict.h"
#include "kbase/list.h"
#include "kbase/money.h"
#include "kbase/store.h"
#include "kdevices/kd_load.h"
#include "kdevices/kd_log.h"

namespace kd::idtech {
namespace {

using StrList = std::unique_ptr<K_str_list_t, decltype(&K_str_list_destroy)>;
// Takes ownership of a list from the load, so that it is freed on each way out. A null list is
// allowed: count gives 0 for it, and it is then treated as empty.
StrList own(K_str_list_t* l) { return StrList(l, K_str_list_destroy); }
size_t count(const StrList& l) { return l ? K_str_list_count(l.get()) : 0; }

// Reads a position from the device's store. A key that isn't there yet is written as 0, so a walk
// through the CAPKs or AIDs starts at the first item without being set up.
uint64_t counter(KD_dev_t* dev, uint64_t key) {
  uint64_t v = 0;
  if (!K_store_get_uint(dev->state, key, &v)) K_store_set_uint(dev->state, key, 0);
  return v;
}

// How a load value becomes hex: kNone takes it as hex already, kBool gives 01 or 00, and kMoney
// goes through money_hex.
enum class Conv { kNone, kBool, kMoney };
// One tag and the load field that fills it. The default applies when the field is missing; a field
// that is present but empty drops the tag instead. Tags are written in row order.
struct TagRow {
  const char* tag;
  // Also the width that shorter values are padded to: with 2, "840" becomes "0840".
  size_t max;  // bytes; 0: no limit
  KD_load_field_t field;
  const char* dflt;  // null: none
  Conv conv;
};
// clang-format off
constexpr TagRow kAidTags[] = {
  {"9F09", 2, KD_LOAD_FIELD_AID_VERSION, "0002", Conv::kNone},
  {"DFEE15", 1, KD_LOAD_FIELD_PARTIAL_MATCHING, "true", Conv::kBool},
  {"9F1A", 2, KD_LOAD_FIELD_COUNTRYCODE, "0840", Conv::kNone},
  {"5F2A", 2, KD_LOAD_FIELD_CURRENCYCODE, "0840", Conv::kNone},
  {"5F36", 1, KD_LOAD_FIELD_CURRENCYEXP, "02", Conv::kNone},
  {"9F1B", 4, KD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT, "0.00", Conv::kMoney},
  {"DF13", 5, KD_LOAD_FIELD_TAC_DEFAULT, nullptr, Conv::kNone},
  {"DF14", 5, KD_LOAD_FIELD_TAC_DENY, nullptr, Conv::kNone},
  {"DF15", 5, KD_LOAD_FIELD_TAC_ONLINE, nullptr, Conv::kNone},
  {"DF17", 4, KD_LOAD_FIELD_THRESHOLD_VALUE_BIASED, nullptr, Conv::kMoney},
  {"DF18", 1, KD_LOAD_FIELD_TARGET_PERCENT_RANDOM, nullptr, Conv::kNone},
  {"DF19", 1, KD_LOAD_FIELD_MAX_PERCENT_BIASED, nullptr, Conv::kNone},
  {"DF25", 0, KD_LOAD_FIELD_DEFAULT_DDOL, nullptr, Conv::kNone},
  {"DF28", 0, KD_LOAD_FIELD_DEFAULT_TDOL, nullptr, Conv::kNone},
};
// The conv column is not read for these rows. The load id is converted by a test on its field, so
// a kBool or kMoney row here would need new code in KD_idtech_write_terminal.
constexpr TagRow kTerminalTags[] = {
  {"9F35", 1, KD_LOAD_FIELD_TERMTYPE, nullptr, Conv::kNone},
  {"9F33", 3, KD_LOAD_FIELD_TERMCAPS, nullptr, Conv::kNone},
  {"9F40", 5, KD_LOAD_FIELD_ADDLTERMCAPS, nullptr, Conv::kNone},
  {"9F1A", 2, KD_LOAD_FIELD_COUNTRYCODE, "0840", Conv::kNone},
  {"5F2A", 2, KD_LOAD_FIELD_CURRENCYCODE, "0840", Conv::kNone},
  {"5F36", 1, KD_LOAD_FIELD_CURRENCYEXP, "02", Conv::kNone},
  {"9F4E", 0, KD_LOAD_FIELD_LOADID, nullptr, Conv::kNone},
};
// clang-format on

enum class Cvm { kRequired, kRefused };
// What one configuration type demands: its value for DFEE1E, and whether the load's terminal
// capabilities must or must not offer PIN and signature. Type n sits at index n - 1 of
// kConfigTypes.
struct ConfigType {
  const char* hex;  // DFEE1E
  Cvm pin;
  Cvm signature;
};
constexpr ConfigType kConfigTypes[] = {
    {"F0DC3CF0C29E9400", Cvm::kRequired, Cvm::kRequired},
    {"D0DC20D0C41E1400", Cvm::kRefused, Cvm::kRequired},
    {"B0DC24F0C20E1400", Cvm::kRequired, Cvm::kRefused},
    {"D08C20F0C20E1400", Cvm::kRefused, Cvm::kRefused},  // the Augusta's; the Spectrum Pro's below
    {"D08C20D0C41E1400", Cvm::kRefused, Cvm::kRequired},
};
constexpr char kSpectrumType4WithPinpad[] = "D09C20F0C20E5400";
constexpr char kSpectrumType4[] = "D08C20F0C20E4400";
constexpr const char* kLoaIds[] = {"31", "32", "33", "34", "35"};

// The bits a configuration carries: byte, highest bit, lowest bit.
struct BitRun {
  int byte;
  int hi;
  int lo;
};
// The runs hold 4 + 6 + 5 + 4 + 7 + 7 + 7 = 40 flags, numbered in this order from the high bit
// down: flag 4 is bit 7 of byte 1 and flag 10 is bit 6 of byte 2. Unpacking and packing both walk
// this table, so a change renumbers the flags for both. Byte 7 has no run and is packed as 00.
constexpr BitRun kConfigBits[] = {{0, 7, 4}, {1, 7, 2}, {2, 6, 2}, {3, 7, 4},
                                  {4, 7, 1}, {5, 7, 1}, {6, 7, 1}};

// The configuration type 1-5 of the load's LOA id; 0 when it has none or another.
int config_type(KD_dev_t* dev) {
  const char* loa = KD_load_get_emvfield(dev->load, "", KD_LOAD_FIELD_LOA_ID, false);
  // The type comes from the first character alone. An empty id fails the same test, because its
  // first character is the terminator.
  if (loa == nullptr || loa[0] < '1' || loa[0] > '5') return 0;
  return loa[0] - '0';
}

// The minor units of a money text for the AID's currency exponent, as 8 hex digits.
bool money_hex(KD_dev_t* dev, const char* aid, const char* text, std::string* out) {
  // The exponent sets how many decimals the amount has. It is read as hex text, so "2" is padded
  // to "02" first. One that is missing, unreadable or longer than a byte leaves 2 decimals.
  const char* exp_field = KD_load_get_emvfield(dev->load, aid, KD_LOAD_FIELD_CURRENCYEXP, false);
  std::string exp_text = exp_field != nullptr ? exp_field : "02";
  if (exp_text.size() % 2 != 0) exp_text.insert(0, "0");
  std::vector<uint8_t> exp;
  unsigned prec = 2;
  if (k::hex_decode(exp_text, &exp).ok() && exp.size() == 1) prec = exp[0];
  int64_t units = 0;
  // The result must fit 4 bytes, the size of the money tags 9F1B and DF17. With 2 decimals "1.00"
  // is 100 units and gives "00000064"; a negative amount or one of 2^32 units or more is refused.
  if (!K_atofi_prec(text, prec, &units) || units < 0 || units >= (int64_t{1} << 32)) return false;
  K_buf_t* b = K_buf_create(8);
  K_buf_add_hex_num(b, static_cast<uint64_t>(units), 8);
  *out = K_buf_cstr(b);
  K_buf_destroy(b);
  return true;
}

}  // namespace

// Writes the CAPK at the two stored positions, RID and key, and leaves them as they are;
// KD_idtech_increment_capk moves them. The two end codes tell a position past the last RID from
// one past the last key of a RID. The checks come before the first write, so the buffer is
// unchanged unless the result is kItemWritten.
int KD_idtech_write_capk(K_buf_t* b, KD_dev_t* dev, uint64_t outer, uint64_t inner) noexcept {
  if (b == nullptr || dev == nullptr) return kItemFailed;
  const uint64_t o = counter(dev, outer);
  const uint64_t i = counter(dev, inner);
  StrList rids = own(KD_load_capks_rids(dev->load));
  if (o >= count(rids)) return kItemOuterEnd;
  const char* rid = K_str_list_get_nth(rids.get(), o);
  // Takes a length in hex digits and logs it in bytes; returning kItemFailed lets a check log and
  // leave in one statement.
  auto bad = [dev](const char* format, size_t chars) {
    KD_idtech_log_error(dev, KD_RESULT_GENERICFAIL, format, chars / 2);
    return kItemFailed;
  };
  if (std::strlen(rid) != 10) return bad("Invalid CAPK RID length: %zu bytes", std::strlen(rid));
  StrList keys = own(KD_loaddata_capk_key_indexes(dev->load, rid));
  if (i >= count(keys)) return kItemInnerEnd;
  const char* index = K_str_list_get_nth(keys.get(), i);
  const char* mod = KD_load_capk_modulus(dev->load, rid, index);
  const char* exp = KD_load_capk_exponent(dev->load, rid, index);
  const char* sum = KD_load_capk_checksum(dev->load, rid, index);
  const std::string_view m = mod != nullptr ? mod : "";
  const std::string_view e = exp != nullptr ? exp : "";
  const std::string_view s = sum != nullptr ? sum : "";
  const size_t n_index = std::strlen(index);
  // One digit is enough, because it is padded further down: "9" is written as "09".
  if (n_index < 1 || n_index > 2) return bad("Invalid CAPK key length: %zu bytes", n_index);
  if (s.size() != 40) return bad("Invalid CAPK checksum length: %zu bytes", s.size());
  if (e.empty() || e.size() > 8) return bad("Invalid CAPK exponent length: %zu bytes", e.size());
  // The longest modulus let through has 0x1FFFE digits, or 0xFFFF bytes, so its byte count fits in
  // 16 bits.
  if (m.empty() || m.size() >= 0x1FFFF) return bad("Invalid CAPK modulus length: %zu bytes", m.size());
  // Has to follow the checks: they turn away a null checksum, exponent or modulus, which must not
  // reach %s.
  KD_dev_log(dev, KD_LOGLEVEL_DEBUG,
             "Loading CAPK (%d, %d):\n    rid : %s\n    key : %s\n    hash: %s\n    exp : %s\n"
             "    mod : %s\n",
             static_cast<int>(o), static_cast<int>(i), rid, index, sum, exp, mod);
  K_buf_add_str(b, rid);
  if (n_index == 1) K_buf_add_str(b, "0");
  K_buf_add_str(b, index);
  K_buf_add_str(b, "0101");
  K_buf_add(b, s.data(), s.size());
  // The exponent takes a fixed 4 bytes: "03" goes out as "00000003" and "010001" as "00010001".
  K_buf_add_fill(b, '0', 8 - e.size());
  K_buf_add(b, e.data(), e.size());
  // An odd digit count is rounded up to whole bytes and matched by a leading zero: "ABC" counts as
  // 2 bytes and goes out as "0ABC".
  KD_nga_write_len(b, (m.size() + 1) / 2);
  if (m.size() % 2 != 0) K_buf_add_str(b, "0");
  K_buf_add(b, m.data(), m.size());
  return kItemWritten;
}

namespace {

// Steps the stored positions to the next item, the inner one first. Two RIDs with 2 and 1 items go
// (0,0), (0,1), (1,0), then false, and the positions stay on the last item. Takes ownership of
// rid_list and of the list inner_of returns.
template <class Inner>
bool increment(KD_dev_t* dev, uint64_t outer, uint64_t inner, K_str_list_t* rid_list, Inner inner_of) {
  StrList rids = own(rid_list);
  const uint64_t o = counter(dev, outer);
  const uint64_t i = counter(dev, inner);
  if (o >= count(rids)) return false;
  StrList items = own(inner_of(K_str_list_get_nth(rids.get(), o)));
  if (i + 1 < count(items)) {
    K_store_set_uint(dev->state, inner, i + 1);
    return true;
  }
  // Also reached when the current RID has no items, so an empty one does not end the walk.
  if (o + 1 < count(rids)) {
    K_store_set_uint(dev->state, inner, 0);
    K_store_set_uint(dev->state, outer, o + 1);
    return true;
  }
  return false;
}

}  // namespace

bool KD_idtech_increment_capk(KD_dev_t* dev, uint64_t outer, uint64_t inner) noexcept {
  if (dev == nullptr) return false;
  return increment(dev, outer, inner, KD_load_capks_rids(dev->load), [dev](const char* rid) {
    return KD_loaddata_capk_key_indexes(dev->load, rid);
  });
}

// Uses the same RID list and contact AIDs as KD_idtech_write_aid. The two must agree, or the
// stored positions would point at different items.
bool KD_idtech_increment_aid(KD_dev_t* dev, uint64_t outer, uint64_t inner) noexcept {
  if (dev == nullptr) return false;
  return increment(dev, outer, inner, KD_load_get_rids(dev->load), [dev](const char* rid) {
    return KD_load_get_aids(dev->load, rid, KD_LOAD_IFACE_CONTACT);
  });
}

// Writes the AID at the stored positions: its length, the AID, the tag count, then the tags. The
// tags are collected first, because the count precedes them and depends on which have a value.
// This also means that a refused value returns before anything is written to the buffer.
int KD_idtech_write_aid(K_buf_t* b, KD_dev_t* dev, uint64_t outer, uint64_t inner) noexcept {
  if (b == nullptr || dev == nullptr) return kItemFailed;
  const uint64_t o = counter(dev, outer);
  const uint64_t i = counter(dev, inner);
  StrList rids = own(KD_load_get_rids(dev->load));
  if (o >= count(rids)) return kItemOuterEnd;
  const char* rid = K_str_list_get_nth(rids.get(), o);
  if (std::strlen(rid) != 10) {
    KD_idtech_log_error(dev, KD_RESULT_GENERICFAIL, "Invalid RID length: %zu bytes",
                        std::strlen(rid) / 2);
    return kItemFailed;
  }
  KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Loading AID (%d, %d)", static_cast<int>(o),
             static_cast<int>(i));
  StrList aids = own(KD_load_get_aids(dev->load, rid, KD_LOAD_IFACE_CONTACT));
  if (i >= count(aids)) return kItemInnerEnd;
  const char* aid = K_str_list_get_nth(aids.get(), i);
  const size_t n_aid = std::strlen(aid);
  if (n_aid < 10 || n_aid > 32) {
    KD_idtech_log_error(dev, KD_RESULT_GENERICFAIL, "Invalid AID length: %zu bytes", n_aid / 2);
    return kItemFailed;
  }
  struct Item {
    const TagRow* row;
    std::string value;
  };
  std::vector<Item> items;
  for (const TagRow& row : kAidTags) {
    const char* v = KD_load_get_emvfield(dev->load, aid, row.field, false);
    std::string value = v != nullptr ? v : (row.dflt != nullptr ? row.dflt : "");
    if (row.conv == Conv::kBool && !value.empty()) {
      // "true" in any letter case gives 01; another non-empty text gives 00 without an error.
      value = k::iequals(value, "true") ? "01" : "00";
    } else if (row.conv == Conv::kMoney && !value.empty()) {
      std::string hex;
      if (!money_hex(dev, aid, value.c_str(), &hex)) {
        KD_idtech_log_error(dev, KD_RESULT_GENERICFAIL,
                            "[AID %s] Value for tag <%s> was not a valid monetary amount: %s", aid,
                            row.tag, value.c_str());
        return kItemFailed;
      }
      value = hex;
    }
    if (value.empty()) {
      KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "[AID %s] No value set for tag <%s>", aid, row.tag);
      continue;
    }
    // Checked after conversion, since the limit is on the hex form: a money value has 8 digits by
    // now, exactly the 4 bytes its tags allow.
    if (row.max > 0 && value.size() > 2 * row.max) {
      KD_idtech_log_error(dev, KD_RESULT_GENERICFAIL,
                          "[AID %s] Invalid value (too long) for tag <%s>: %s", aid, row.tag,
                          value.c_str());
      return kItemFailed;
    }
    items.push_back({&row, std::move(value)});
  }
  KD_nga_write_len(b, n_aid / 2);
  K_buf_add_str(b, aid);
  KD_nga_write_len(b, items.size());
  for (const Item& it : items) {
    KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "[AID %s] Writing tag <%s> = %s", aid, it.row->tag,
               it.value.c_str());
    if (!KD_idtech_write_tlv_hex_leftpad(b, it.row->tag, it.value, 2 * it.row->max)) {
      KD_idtech_log_error(dev, KD_RESULT_GENERICFAIL, "[AID %s] Bad write for tag <%s>: %s", aid,
                          it.row->tag, it.value.c_str());
    }
  }
  return kItemWritten;
}

// Returns the type's digit as the hex of its ASCII character, so a LOA id of "3" gives "33". The
// string is a constant and must not be freed.
const char* KD_idtech_get_loa_id_hex(KD_dev_t* dev) noexcept {
  if (dev == nullptr) return nullptr;
  const char* loa = KD_load_get_emvfield(dev->load, "", KD_LOAD_FIELD_LOA_ID, false);
  if (loa == nullptr || loa[0] == '\0') {
    KD_idtech_log_error(dev, KD_RESULT_GENERICFAIL,
                        "[Terminal] Couldn't retrieve LOA ID for major terminal config");
    return nullptr;
  }
  KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "[Terminal] Selected config \"%s\"", loa);
  const int type = config_type(dev);
  if (type == 0) {
    KD_idtech_log_error(dev, KD_RESULT_GENERICFAIL,
                        "[Terminal] couldn't validate term caps, unrecognized config type");
    return nullptr;
  }
  return kLoaIds[type - 1];
}

// Compares the second byte of the load's terminal capabilities with what its configuration type
// demands. One mismatch is logged, PIN before signature, even when both are wrong.
bool KD_idtech_validate_cvm_config(KD_dev_t* dev) noexcept {
  if (dev == nullptr) return false;
  const char* caps = KD_load_get_emvfield(dev->load, "", KD_LOAD_FIELD_TERMCAPS, false);
  std::vector<uint8_t> bytes;
  if (caps == nullptr || !k::hex_decode(caps, &bytes).ok() || bytes.size() != 3) {
    KD_idtech_log_error(dev, KD_RESULT_GENERICFAIL,
                        "[Terminal] couldn't validate term caps, formatting error");
    return false;
  }
  const int type = config_type(dev);
  if (type == 0) {
    KD_idtech_log_error(dev, KD_RESULT_GENERICFAIL,
                        "[Terminal] couldn't validate term caps, unrecognized config type");
    return false;
  }
  const ConfigType& t = kConfigTypes[type - 1];
  const uint8_t cvm = bytes[1];
  // 0x80, 0x40 and 0x10 are the PIN methods, 0x20 is signature. A type that requires PIN needs all
  // three and one that refuses it needs none, so a byte with just 0x40 set fails either way. 0xF8
  // suits type 1 and 0xD8 suits type 3.
  const uint8_t pin_bits = cvm & (0x80 | 0x40 | 0x10);
  const char* fault = nullptr;
  if (t.pin == Cvm::kRequired && pin_bits != (0x80 | 0x40 | 0x10)) {
    fault = "[Terminal] device requires PIN CVM, please enable Online/Offline PIN in merchant EMV "
            "settings";
  } else if (t.pin == Cvm::kRefused && pin_bits != 0) {
    fault = "[Terminal] device cannot support PIN CVM, please disable Online/Offline PIN in "
            "merchant EMV settings";
  } else if (t.signature == Cvm::kRequired && (cvm & 0x20) == 0) {
    fault = "[Terminal] device requires signature CVM, please enable Signature in merchant EMV "
            "settings";
  } else if (t.signature == Cvm::kRefused && (cvm & 0x20) != 0) {
    fault = "[Terminal] device cannot support signature CVM, please disable Signature in merchant "
            "EMV settings";
  }
  if (fault == nullptr) return true;
  KD_idtech_log_error(dev, KD_RESULT_GENERICFAIL, "%s", fault);
  return false;
}

// Unpacks the type's DFEE1E value into single flags, which KD_idtech_term_config_to_hex packs
// again. On false the flags are untouched.
bool KD_idtech_get_term_config_contact(KD_dev_t* dev, TermConfig* flags,
                                       bool pinpad_present) noexcept {
  if (dev == nullptr || flags == nullptr) return false;
  const int type = config_type(dev);
  if (type == 0) return false;
  const char* hex = kConfigTypes[type - 1].hex;
  // A Spectrum Pro replaces the table's type 4 value by one of two others, depending on the
  // pinpad. For other types and devices pinpad_present has no effect.
  if (type == 4 && dev->dev_type == KD_DEV_TYPE_IDTECH_SPECTRUM_PRO) {
    hex = pinpad_present ? kSpectrumType4WithPinpad : kSpectrumType4;
  }
  std::vector<uint8_t> bytes;
  if (!k::hex_decode(hex, &bytes).ok()) return false;
  size_t f = 0;
  for (const BitRun& r : kConfigBits) {
    // High bit first: a first byte of D0 sets flags 0 to 3 to 1, 1, 0, 1.
    for (int bit = r.hi; bit >= r.lo; --bit) (*flags)[f++] = (bytes[r.byte] >> bit & 1) != 0;
  }
  return true;
}

// The configuration values have no bits outside the runs of kConfigBits, so unpacking one and
// packing it again gives the same 8 bytes.
std::optional<std::string> KD_idtech_term_config_to_hex(const TermConfig* flags) noexcept {
  if (flags == nullptr) return std::nullopt;
  uint8_t bytes[8] = {};
  size_t f = 0;
  for (const BitRun& r : kConfigBits) {
    for (int bit = r.hi; bit >= r.lo; --bit) {
      if ((*flags)[f++]) bytes[r.byte] |= static_cast<uint8_t>(1u << bit);
    }
  }
  return k::hex_encode(bytes, true);
}

// Collects the tags before writing, as the count goes first; a value that is too long therefore
// returns false with the buffer unchanged. Null flags are allowed and leave DFEE1E out.
bool KD_idtech_write_terminal(K_buf_t* b, KD_dev_t* dev, const TermConfig* flags) noexcept {
  if (b == nullptr || dev == nullptr) return false;
  const std::optional<std::string> config = KD_idtech_term_config_to_hex(flags);
  const char* serial = dev->info != nullptr ? K_hash_dict_get(dev->info, "serialnum") : nullptr;
  std::string serial_hex;
  if (serial != nullptr && serial[0] != '\0') {
    // The serial number is ASCII in 8 characters: longer ones are cut, shorter ones padded "0".
    std::string s(serial);
    // "12345" becomes "12345000" and "123456789" becomes "12345678".
    s.resize(8, '0');
    serial_hex = k::hex_encode(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()), true);
  }
  struct Item {
    const char* tag;
    std::string value;
    size_t width;  // hex digits to pad to; 0: written as it is
  };
  const Item fixed[] = {
      {"DFEE1E", config.value_or(""), 0}, {"DFEF4B", "100000", 0}, {"DFEE15", "01", 0},
      {"DFEE16", "00", 0},                {"DFEE17", "07", 0},     {"DFEE18", "80", 0},
      {"9F1E", serial_hex, 0},
  };
  std::vector<Item> items;
  for (const Item& it : fixed) {
    // Happens for DFEE1E without flags and for 9F1E when the serial number is not known.
    if (it.value.empty()) {
      KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "[Terminal] No value set for tag <%s>", it.tag);
      continue;
    }
    items.push_back(it);
  }
  for (const TagRow& row : kTerminalTags) {
    const char* v = KD_load_get_emvfield(dev->load, "", row.field, false);
    std::string value = v != nullptr ? v : (row.dflt != nullptr ? row.dflt : "");
    if (row.field == KD_LOAD_FIELD_LOADID) {
      KD_dev_log(dev, KD_LOGLEVEL_INFO, "Saving loadid from new load: %s", value.c_str());
      // The load id is plain text, so it is encoded here: "A1" becomes "4131".
      // KD_idtech_get_loadid_from_terminal_tags undoes this.
      value = k::hex_encode(std::span(reinterpret_cast<const uint8_t*>(value.data()), value.size()),
                            true);
    }
    if (value.empty()) {
      KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "[Terminal] No value set for tag <%s>", row.tag);
      continue;
    }
    if (row.max > 0 && value.size() > 2 * row.max) {
      KD_idtech_log_error(dev, KD_RESULT_GENERICFAIL,
                          "[Terminal] Invalid value (too long) for tag <%s>: %s", row.tag,
                          value.c_str());
      return false;
    }
    items.push_back({row.tag, std::move(value), 2 * row.max});
  }
  KD_nga_write_len(b, items.size());
  for (const Item& it : items) {
    KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "[Terminal] Writing tag <%s> = %s", it.tag, it.value.c_str());
    const bool ok = it.width == 0 ? KD_idtech_write_tlv_hex(b, it.tag, it.value)
                                  : KD_idtech_write_tlv_hex_leftpad(b, it.tag, it.value, it.width);
    if (!ok) {
      KD_idtech_log_error(dev, KD_RESULT_GENERICFAIL, "[Terminal] Bad write for tag <%s>: %s",
                          it.tag, it.value.c_str());
    }
  }
  return true;
}

// Reads TLVs up to the first 9F4E and turns its value back into text. True with an empty result
// means no usable load id: the tag is absent, or its value is not hex or not printable. A null
// parser counts as having no tags, while an unreadable TLV gives false.
bool KD_idtech_get_loadid_from_terminal_tags(KD_dev_t* dev, K_parser_t* p,
                                             std::string* out) noexcept {
  if (dev == nullptr || out == nullptr) {
    KD_idtech_log_error(dev, KD_RESULT_INVALIDUSE,
                        "NULL params passed to get_loadid_from_terminal_tags()");
    return false;
  }
  out->clear();
  while (p != nullptr && K_parser_remaining(p) > 0) {
    const std::optional<NgaTlv> t = KD_idtech_read_next_tlv_strdup(p);
    if (!t) {
      KD_idtech_log_error(dev, KD_RESULT_GENERICFAIL, "get loadid failed: couldn't read TLV tag");
      return false;
    }
    if (!k::istarts_with(t->tag, "9f4e")) continue;
    std::vector<uint8_t> bytes;
    if (!k::hex_decode(t->value, &bytes).ok()) return true;
    for (uint8_t c : bytes) {
      // One byte outside printable ASCII drops the whole value, so the caller never gets part of
      // an id.
      if (c < 0x20 || c > 0x7E) return true;
    }
    out->assign(bytes.begin(), bytes.end());
    return true;
  }
  return true;
}

void KD_idtech_store_loadid(KD_dev_t* dev) noexcept {
  // Taken from the load, not read back from the reader; a missing id is stored as empty text.
  const char* id = KD_load_get_emvfield(dev->load, "", KD_LOAD_FIELD_LOADID, false);
  set_info(dev, "loadid", id != nullptr ? id : "");
}

}  // namespace kd::idtech
