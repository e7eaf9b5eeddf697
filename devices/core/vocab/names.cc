// Printed names of the device library's enumerations, made from the tables of kd_enums.h.

#include <strings.h>

#include <cstring>
#include <string>
#include <string_view>

#include "kdevices/kd_enums.h"

namespace kd {
namespace {

constexpr const char kUnknown[] = "UNKNOWN";

// One table row. The text is a string literal, so the converters that return it hand out a pointer
// the caller must not free.
struct Name {
  uint32_t value;
  const char* text;
};

// #name turns the list entry's identifier into the printed text, so renaming an entry in the list
// also changes what is printed and, for connections, what is read back.
#define KD_X_NAME(name, value) {value, #name},
constexpr Name kResults[] = {KD_RESULT_LIST(KD_X_NAME)};
// KD_conns_to_string walks this table, so the order of the list is the order of the names in a
// printed set.
constexpr Name kConns[] = {KD_CONN_LIST(KD_X_NAME)};
constexpr Name kPinTypes[] = {KD_PIN_TYPE_LIST(KD_X_NAME)};
constexpr Name kExtselects[] = {KD_EXTSELECT_LIST(KD_X_NAME)};
constexpr Name kLogLevels[] = {KD_LOGLEVEL_LIST(KD_X_NAME)};
#undef KD_X_NAME

// Here the text is given apart from the identifier, so it can hold a space, as in "VISA DEBIT".
#define KD_X_TEXT(name, value, text) {value, text},
constexpr Name kDevTypes[] = {KD_DEV_TYPE_LIST(KD_X_TEXT)};
constexpr Name kCardTypes[] = {KD_CARDTYPE_LIST(KD_X_TEXT)};
constexpr Name kInputTypes[] = {KD_INPUTTYPE_LIST(KD_X_TEXT)};
#undef KD_X_TEXT

// The forms of one language; the row holds no number because its position is the language.
struct Lang {
  const char* short_form;
  const char* lower_form;
  const char* long_form;
};
// The list's value is dropped, so the list must stay in the order of the language numbers, from 0
// without gaps.
#define KD_X_LANG_ROW(name, value, s, lower, l) {s, lower, l},
constexpr Lang kLangs[] = {KD_LANG_LIST(KD_X_LANG_ROW)};
#undef KD_X_LANG_ROW

// Indexed by the three low bits (MSR 1, CONTACT 2, CONTACTLESS 4).
constexpr const char* kInterfaceNames[8] = {"NONE",
                                            "MSR",
                                            "CONTACT",
                                            "CONTACT|MSR",
                                            "CONTACTLESS",
                                            "CONTACTLESS|MSR",
                                            "CONTACT|CONTACTLESS",
                                            "CONTACT|CONTACTLESS|MSR"};
// Indexed by the three low bits (EXP 1, CVV 2, ZIP 4).
constexpr const char* kKeyedVerifyNames[8] = {"NONE", "EXP",     "CVV",     "EXP|CVV",
                                              "ZIP",  "EXP|ZIP", "CVV|ZIP", "EXP|CVV|ZIP"};

// Returns the first row whose value is equal. Bits are not taken apart, so a combination such as
// log level 0x3 gets the fallback.
template <size_t N>
const char* find_name(const Name (&table)[N], uint32_t value, const char* fallback) noexcept {
  for (const Name& n : table) {
    if (n.value == value) return n.text;
  }
  return fallback;
}

// Names of the three low bits of a set; "NONE" for 0, "UNKNOWN" when only higher bits are set.
const char* low_bits_name(const char* const (&names)[8], uint32_t bits) noexcept {
  // Zero must be handled before the mask: 8 & 7 is 0 too, but means UNKNOWN and not NONE.
  if (bits == 0) return names[0];
  if ((bits & 0x7) == 0) return kUnknown;
  // The mask keeps the index within the eight names: 13 & 7 is 5, "EXP|ZIP".
  return names[bits & 0x7];
}

// `a` may be a slice of a longer text with no zero byte at its end, so the length is compared
// first and also limits the comparison. It also keeps "HIDSERIAL" from matching "HID".
bool equals_nocase(std::string_view a, const char* b) noexcept {
  return a.size() == std::strlen(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

}  // namespace

}  // namespace kd

extern "C" {

KD_EXPORT const char* KD_result_to_str(KD_result_t result) noexcept {
  return kd::find_name(kd::kResults, result, kd::kUnknown);
}

KD_EXPORT const char* KD_loglevel_to_str(KD_loglevel_t level) noexcept {
  return kd::find_name(kd::kLogLevels, level, kd::kUnknown);
}

KD_EXPORT const char* KD_dev_type_to_str(KD_dev_type_t type) noexcept {
  return kd::find_name(kd::kDevTypes, type, kd::kUnknown);
}

// The whole text must match apart from case; spaces are not trimmed.
KD_EXPORT KD_dev_type_t KD_dev_type_from_string(const char* text) noexcept {
  if (text == nullptr) return KD_DEV_TYPE_NONE;
  for (const kd::Name& n : kd::kDevTypes) {
    if (strcasecmp(text, n.text) == 0) return n.value;
  }
  return KD_DEV_TYPE_NONE;
}

KD_EXPORT const char* KD_conn_to_string(KD_conn_type_t conn) noexcept {
  if (conn == KD_CONN_NONE) return "NONE";
  return kd::find_name(kd::kConns, conn, kd::kUnknown);
}

// The result is a new string that the caller releases with free().
KD_EXPORT char* KD_conns_to_string(KD_conn_type_t conns) noexcept {
  std::string out;
  for (const kd::Name& n : kd::kConns) {
    if ((conns & n.value) == 0) continue;
    if (!out.empty()) out += '|';
    out += n.text;
  }
  // `out` ends with this function, so the text is copied. No known bit at all prints as "NONE".
  return strdup(out.empty() ? "NONE" : out.c_str());
}

KD_EXPORT KD_conn_type_t KD_conn_from_string(const char* text) noexcept {
  if (text == nullptr) return 0;
  KD_conn_type_t bits = 0;
  std::string_view rest(text);
  while (true) {
    const size_t bar = rest.find('|');
    // Without a bar, `bar` is npos and substr takes all that is left, which is how the last name
    // is read.
    const std::string_view part = rest.substr(0, bar);
    for (const kd::Name& n : kd::kConns) {
      if (kd::equals_nocase(part, n.text)) bits |= n.value;
    }
    // This must come before the prefix is removed: npos + 1 wraps to 0, so nothing would be
    // removed and the loop would not end.
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  return bits;
}

KD_EXPORT const char* KD_lang_to_string(KD_lang_t lang) noexcept {
  // The bound is the table's own size, so 5 and 0xFFFFFFFF both give the fallback and never index
  // the table.
  return lang < std::size(kd::kLangs) ? kd::kLangs[lang].short_form : kd::kUnknown;
}

KD_EXPORT const char* KD_lang_to_string_lower(KD_lang_t lang) noexcept {
  return lang < std::size(kd::kLangs) ? kd::kLangs[lang].lower_form : "unknown";
}

KD_EXPORT const char* KD_lang_to_string_long(KD_lang_t lang) noexcept {
  return lang < std::size(kd::kLangs) ? kd::kLangs[lang].long_form : kd::kUnknown;
}

KD_EXPORT KD_lang_t KD_lang_from_string(const char* text) noexcept {
  if (text == nullptr) return KD_LANG_EN;
  // The index is itself the language number. Only the two-letter form is compared, so a long name
  // ends in the English default.
  for (KD_lang_t lang = 0; lang < std::size(kd::kLangs); ++lang) {
    if (strcasecmp(text, kd::kLangs[lang].lower_form) == 0) return lang;
  }
  return KD_LANG_EN;
}

KD_EXPORT const char* KD_interface_to_string(KD_interface_t interfaces) noexcept {
  return kd::low_bits_name(kd::kInterfaceNames, interfaces);
}

KD_EXPORT const char* KD_keyedverify_to_string(KD_keyedverify_t fields) noexcept {
  return kd::low_bits_name(kd::kKeyedVerifyNames, fields);
}

KD_EXPORT const char* KD_pin_type_to_string(KD_pin_type_t type) noexcept {
  return kd::find_name(kd::kPinTypes, type, kd::kUnknown);
}

// The fallback is in lower case here, like this table's texts.
KD_EXPORT const char* KD_inputtype_to_str(KD_inputtype_t type) noexcept {
  return kd::find_name(kd::kInputTypes, type, "unknown");
}

KD_EXPORT const char* KD_cardtype_to_str(KD_cardtype_t type) noexcept {
  return kd::find_name(kd::kCardTypes, type, kd::kUnknown);
}

KD_EXPORT const char* KD_extselect_to_str(KD_extselect_t kind) noexcept {
  return kd::find_name(kd::kExtselects, kind, kd::kUnknown);
}

}  // extern "C"
