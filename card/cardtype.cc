// Card type and purchase-card level names.

#include "kcard/cardtype.h"

#include <string_view>

#include "text.h"

namespace {

// Translates card types and purchase-card levels to text and back. Two constant tables hold the
// type names: one serves the printing function and its matching reader, the other a second reader
// with a different vocabulary, so a name may be known to one reader and not to the other. Type
// names are matched without regard to case by a linear scan in which the first hit wins. No state
// is kept, and the returned strings are literals that the caller must not free.
struct TypeName {
  KC_cardtype_t type;
  const char* name;
};

// Every value KC_cardtype_to_str names, and KC_cardtype_from_str reads.
constexpr TypeName kNames[] = {
    {KC_CARDTYPE_VISA, "VISA"},         {KC_CARDTYPE_MC, "MC"},
    {KC_CARDTYPE_AMEX, "AMEX"},         {KC_CARDTYPE_DISC, "DISC"},
    {KC_CARDTYPE_DINERS, "DINERS"},     {KC_CARDTYPE_CB, "CB"},
    {KC_CARDTYPE_JCB, "JCB"},           {KC_CARDTYPE_SWITCH, "SWITCH"},
    {KC_CARDTYPE_BML, "BML"},           {KC_CARDTYPE_GIFT, "GIFT"},
    {KC_CARDTYPE_OTHER, "OTHER"},       {KC_CARDTYPE_VISADEBIT, "VISADEBIT"},
    {KC_CARDTYPE_MCDEBIT, "MCDEBIT"},   {KC_CARDTYPE_OTHERDEBIT, "OTHERDEBIT"},
    {KC_CARDTYPE_VISADS, "VISADS"},     {KC_CARDTYPE_EBT, "EBT"},
    {KC_CARDTYPE_CHECK, "CHECK"},       {KC_CARDTYPE_INTERAC, "INTERAC"},
    {KC_CARDTYPE_CUP, "CUP"},           {KC_CARDTYPE_PAYPALEC, "PAYPALEC"},
    {KC_CARDTYPE_ACH, "ACH"},           {KC_CARDTYPE_ALLOTHER, "ALLOTHER"},
    {KC_CARDTYPE_ALLGIFT, "ALLGIFT"},   {KC_CARDTYPE_USDEBIT, "USDEBIT"},
    {KC_CARDTYPE_ALLDEBIT, "ALLDEBIT"}, {KC_CARDTYPE_ALLCREDIT, "ALLCREDIT"},
    {KC_CARDTYPE_ALL, "ALL"},
};

// The table of the range texts and RID/AID tables.
constexpr TypeName kTypeMap[] = {
    {KC_CARDTYPE_UNKNOWN, "UNKNOWN"},   {KC_CARDTYPE_VISA, "VISA"},
    {KC_CARDTYPE_MC, "MC"},             {KC_CARDTYPE_DISC, "DISC"},
    {KC_CARDTYPE_CUP, "CUP"},           {KC_CARDTYPE_DINERS, "DINERS"},
    {KC_CARDTYPE_AMEX, "AMEX"},         {KC_CARDTYPE_CB, "CB"},
    {KC_CARDTYPE_JCB, "JCB"},           {KC_CARDTYPE_GIFT, "GIFT"},
    {KC_CARDTYPE_VISADEBIT, "VISADEBIT"}, {KC_CARDTYPE_MCDEBIT, "MCDEBIT"},
    {KC_CARDTYPE_OTHERDEBIT, "OTHERDEBIT"}, {KC_CARDTYPE_OTHERDEBIT, "DEBIT"},
    {KC_CARDTYPE_EBT, "EBT"},           {KC_CARDTYPE_INTERAC, "INTERAC"},
    {KC_CARDTYPE_SWITCH, "SWITCH"},     {KC_CARDTYPE_VISADS, "VISADS"},
    {KC_CARDTYPE_BML, "BML"},
};

}  // namespace

extern "C" {

// Compares whole values, not bits, so a combination of types gets a name only if the table lists
// exactly that combination.
KC_EXPORT const char* KC_cardtype_to_str(KC_cardtype_t type) noexcept {
  for (const TypeName& n : kNames)
    if (n.type == type) return n.name;
  return "UNKNOWN";
}

KC_EXPORT KC_cardtype_t KC_cardtype_from_str(const char* text) noexcept {
  if (!text) return 0;
  std::string_view s(text);
  // An input-only alias: it reads as EBT, which prints back as "EBT".
  if (kc::iequals(s, "ALLEBT")) return KC_CARDTYPE_EBT;
  for (const TypeName& n : kNames)
    if (kc::iequals(s, n.name)) return n.type;
  return 0;
}

// Accepts "DEBIT" for OTHERDEBIT, which KC_cardtype_from_str does not, but gives 0 for "CHECK" or
// group names such as "ALLDEBIT".
KC_EXPORT KC_cardtype_t KC_cardtype_fromstr(const char* text) noexcept {
  if (!text) return 0;
  std::string_view s(text);
  for (const TypeName& n : kTypeMap)
    if (kc::iequals(s, n.name)) return n.type;
  return 0;
}

KC_EXPORT const char* KC_pclevel_to_str(int level) noexcept {
  return level == 1 ? "1" : level == 2 ? "2" : "0";
}

// The match is exact, so "01" gives 0, just like null.
KC_EXPORT int KC_pclevel_from_str(const char* text) noexcept {
  if (!text) return 0;
  std::string_view s(text);
  return s == "1" ? 1 : s == "2" ? 2 : 0;
}

}  // extern "C"
