/*
 * Answers two questions about a tag given as hex text: which name and format it has, and whether
 * its values must stay out of logs. Both lookups fold the tag to upper case first and then compare
 * text, so the tables have to be written in upper case. The name table is searched by bisection
 * and depends on its order, which is checked at compile time. The list of sensitive tags is
 * separate and scanned from start to end, so a new row in the name table does not make a tag
 * sensitive by itself.
 */
#include "tag_table.h"

#include <algorithm>
#include <iterator>

#include "ber.h"

namespace ktlv {
namespace {

// Short names for the formats, so that a table row stays on one line. The format belongs to the
// tag and says how its value bytes are laid out; templates and other raw data are rows with B.
constexpr Format B = Format::kBinary;
constexpr Format N = Format::kNumeric;
// Differs from N in its padding: unused nibbles are F, so the digits end at the first F.
constexpr Format CN = Format::kCompressedNumeric;
constexpr Format AN = Format::kAlphanumeric;
// Used by the two rows that hold track 2 in its packed form, 57 and 9F6B. The discretionary part
// alone, 9F20, is a CN row.
constexpr Format T2 = Format::kTrack2;

// Sorted by tag text, so that lookups can bisect.
constexpr TagInfo kTags[] = {
    {"42", "Issuer Identification Number (IIN)", N},
    {"4F", "Application Identifier (AID) - card", B},
    {"50", "Application Label", AN},
    {"56", "Track 1 Data", AN},
    {"57", "Track 2 Equivalent Data", T2},
    {"5A", "Application Primary Account Number (PAN)", CN},
    {"5D", "Directory Definition File (DDF) Name", B},
    {"5F20", "Cardholder Name", AN},
    {"5F24", "Application Expiration Date", N},
    {"5F25", "Application Effective Date", N},
    {"5F28", "Issuer Country Code", N},
    {"5F2A", "Transaction Currency Code", N},
    {"5F2D", "Language Preference", AN},
    {"5F30", "Service Code", N},
    {"5F34", "Application Primary Account Number (PAN) Sequence Number", N},
    {"5F36", "Transaction Currency Exponent", N},
    {"5F50", "Issuer URL", AN},
    {"5F53", "International Bank Account Number (IBAN)", B},
    {"5F54", "Bank Identifier Code (BIC)", B},
    {"5F55", "Issuer Country Code (alpha2 format)", AN},
    {"5F56", "Issuer Country Code (alpha3 format)", AN},
    {"5F57", "Account Type", N},
    {"61", "Application Template", B},
    {"6F", "File Control Information (FCI) Template", B},
    {"70", "READ RECORD Response Message Template", B},
    {"71", "Issuer Script Template 1", B},
    {"72", "Issuer Script Template 2", B},
    {"73", "Directory Discretionary Template", B},
    {"77", "Response Message Template Format 2", B},
    {"80", "Response Message Template Format 1", B},
    {"81", "Amount, Authorised (Binary)", B},
    {"82", "Application Interchange Profile", B},
    {"83", "Command Template", B},
    {"84", "Dedicated File (DF) Name", B},
    {"86", "Issuer Script Command", B},
    {"87", "Application Priority Indicator", B},
    {"88", "Short File Identifier (SFI)", B},
    {"89", "Authorisation Code", AN},
    {"8A", "Authorisation Response Code", AN},
    {"8C", "Card Risk Management Data Object List 1 (CDOL1)", B},
    {"8D", "Card Risk Management Data Object List 2 (CDOL2)", B},
    {"8E", "Cardholder Verification Method (CVM) List", B},
    {"8F", "Certification Authority Public Key Index", B},
    {"90", "Issuer Public Key Certificate", B},
    {"91", "Issuer Authentication Data", B},
    {"92", "Issuer Public Key Remainder", B},
    {"93", "Signed Static Application Data", B},
    {"94", "Application File Locator (AFL)", B},
    {"95", "Terminal Verification Results", B},
    {"97", "Transaction Certificate Data Object List (TDOL)", B},
    {"98", "Transaction Certificate (TC) Hash Value", B},
    {"99", "Transaction Personal Identification Number (PIN) Data", B},
    {"9A", "Transaction Date", N},
    {"9B", "Transaction Status Information", B},
    {"9C", "Transaction Type", N},
    {"9D", "Directory Definition File (DDF) Name", B},
    {"9F01", "Acquirer Identifier", N},
    {"9F02", "Amount, Authorised (Numeric)", N},
    {"9F03", "Amount, Other (Numeric)", N},
    {"9F04", "Amount, Other (Binary)", B},
    {"9F05", "Application Discretionary Data", B},
    {"9F06", "Application Identifier (AID) - terminal", B},
    {"9F07", "Application Usage Control", B},
    {"9F08", "Application Version Number - card", B},
    {"9F09", "Application Version Number - terminal", B},
    {"9F0A", "Application Selection Registered Proprietary Data", B},
    {"9F0B", "Cardholder Name Extended", AN},
    {"9F0D", "Issuer Action Code - Default", B},
    {"9F0E", "Issuer Action Code - Denial", B},
    {"9F0F", "Issuer Action Code - Online", B},
    {"9F10", "Issuer Application Data", B},
    {"9F11", "Issuer Code Table Index", N},
    {"9F12", "Application Preferred Name", AN},
    {"9F13", "Last Online Application Transaction Counter (ATC) Register", B},
    {"9F14", "Lower Consecutive Offline Limit", B},
    {"9F15", "Merchant Category Code", N},
    {"9F16", "Merchant Identifier", AN},
    {"9F17", "Personal Identification Number (PIN) Try Counter", B},
    {"9F18", "Issuer Script Identifier", B},
    {"9F19", "Token Requestor ID", N},
    {"9F1A", "Terminal Country Code", N},
    {"9F1B", "Terminal Floor Limit", B},
    {"9F1C", "Terminal Identification", AN},
    {"9F1D", "Terminal Risk Management Data", B},
    {"9F1E", "Interface Device (IFD) Serial Number", AN},
    {"9F1F", "Track 1 Discretionary Data", AN},
    {"9F20", "Track 2 Discretionary Data", CN},
    {"9F21", "Transaction Time", N},
    {"9F22", "Certification Authority Public Key Index - terminal", B},
    {"9F23", "Upper Consecutive Offline Limit", B},
    {"9F24", "Payment Account Reference (PAR)", AN},
    {"9F26", "Application Cryptogram", B},
    {"9F27", "Cryptogram Information Data", B},
    {"9F29", "Extended Selection", B},
    {"9F2A", "Kernel Identifier", B},
    {"9F2D", "ICC PIN Encipherment Public Key Certificate", B},
    {"9F2E", "ICC PIN Encipherment Public Key Exponent", B},
    {"9F2F", "ICC PIN Encipherment Public Key Remainder", B},
    {"9F32", "Issuer Public Key Exponent", B},
    {"9F33", "Terminal Capabilities", B},
    {"9F34", "Cardholder Verification Method (CVM) Results", B},
    {"9F35", "Terminal Type", N},
    {"9F36", "Application Transaction Counter (ATC)", B},
    {"9F37", "Unpredictable Number", B},
    {"9F38", "Processing Options Data Object List (PDOL)", B},
    {"9F39", "Point-of-Service (POS) Entry Mode", N},
    {"9F3A", "Amount, Reference Currency", B},
    {"9F3B", "Application Reference Currency", N},
    {"9F3C", "Transaction Reference Currency Code", N},
    {"9F3D", "Transaction Reference Currency Exponent", N},
    {"9F40", "Additional Terminal Capabilities", B},
    {"9F41", "Transaction Sequence Counter", N},
    {"9F42", "Application Currency Code", N},
    {"9F43", "Application Reference Currency Exponent", N},
    {"9F44", "Application Currency Exponent", N},
    {"9F45", "Data Authentication Code", B},
    {"9F46", "ICC Public Key Certificate", B},
    {"9F47", "ICC Public Key Exponent", B},
    {"9F48", "ICC Public Key Remainder", B},
    {"9F49", "Dynamic Data Authentication Data Object List (DDOL)", B},
    {"9F4A", "Static Data Authentication Tag List", B},
    {"9F4B", "Signed Dynamic Application Data", B},
    {"9F4C", "ICC Dynamic Number", B},
    {"9F4D", "Log Entry", B},
    {"9F4E", "Merchant Name and Location", AN},
    {"9F4F", "Log Format", B},
    {"9F53", "Transaction Category Code", AN},
    {"9F5A", "Application Program Identifier", B},
    {"9F5B", "Issuer Script Results", B},
    {"9F5D", "Application Capabilities Information", B},
    {"9F66", "Terminal Transaction Qualifiers (TTQ)", B},
    {"9F69", "Card Authentication Related Data", B},
    {"9F6A", "Unpredictable Number (Numeric)", N},
    {"9F6B", "Track 2 Data", T2},
    {"9F6C", "Card Transaction Qualifiers (CTQ)", B},
    {"9F6E", "Form Factor Indicator", B},
    {"9F70", "Card Interface Capabilities", B},
    {"9F71", "Mobile CVM Results", B},
    {"9F7C", "Customer Exclusive Data", B},
    {"A5", "File Control Information (FCI) Proprietary Template", B},
    {"BF0C", "File Control Information (FCI) Issuer Discretionary Data", B},
};

// Kept in upper case, because is_sensitive compares against a folded key and a lower-case item
// would never match. The order does not matter here. The describe tests have a case for each of
// these tags, so a removed item shows up there.
constexpr std::string_view kSensitive[] = {"56", "57",   "5A",   "5F20", "5F24",
                                           "99", "9F0B", "9F1F", "9F20", "9F6B"};

// Runs at compile time through the static_assert below, so a misplaced row stops the build instead
// of making a lookup miss at run time.
constexpr bool sorted() {
  // Starts at 1 because each row is compared with the one before it.
  for (size_t i = 1; i < std::size(kTags); ++i) {
    // The comparison is strict, so a tag listed twice fails as well. The string_view conversion
    // makes it compare characters; two bare const char* would compare addresses.
    if (!(std::string_view(kTags[i - 1].tag) < std::string_view(kTags[i].tag))) return false;
  }
  return true;
}
// The order is that of the text, not of the numeric value: "5F57" comes before "61", and "9F09"
// before "9F0A", because digits precede upper-case letters in ASCII. Put a new row where its text
// belongs.
static_assert(sorted(), "kTags must stay sorted by tag for the binary search");

// std::lower_bound calls this with the table row first and the key second, which fixes the order
// and the types of the parameters.
bool less(const TagInfo& a, std::string_view b) { return std::string_view(a.tag) < b; }

}  // namespace

// The result points into the static table, so it stays valid for the whole run and the caller must
// not free it.
const TagInfo* find_tag(std::string_view tag) {
  // Lower-case letters sort after the upper-case ones in ASCII, so an unfolded "9f02" would send
  // the bisection to the wrong place.
  const std::string key = upper(tag);
  auto it = std::lower_bound(std::begin(kTags), std::end(kTags), key, less);
  // lower_bound gives the first row not less than the key, which need not be a match: "9F28" is
  // not listed and lands on "9F29", so the tags are compared. "DF01" sorts after the last row and
  // gives the end, which must be ruled out before the row is read.
  return it != std::end(kTags) && key == it->tag ? &*it : nullptr;
}

// Judges the tag alone. A template such as 70 is not listed although it may hold 5A, so a caller
// that prints templates has to look inside them itself. Tags missing from the list, unknown ones
// included, give false.
bool is_sensitive(std::string_view tag) {
  const std::string key = upper(tag);
  // A short linear scan; std::string against string_view compares the characters, so the whole tag
  // must be equal and "9F" does not match "9F20".
  return std::find(std::begin(kSensitive), std::end(kSensitive), key) != std::end(kSensitive);
}

}  // namespace ktlv
