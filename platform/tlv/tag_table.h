#pragma once
// The EMV data elements a terminal may report: name and format of each.

#include <string_view>

namespace ktlv {

enum class Format {
  kBinary,             // b: shown as hex
  kNumeric,            // n: BCD digits
  kCompressedNumeric,  // cn: digits padded with F nibbles
  kAlphanumeric,       // an, ans: characters
  kTrack2,             // track 2 layout: digits, D separator, F pad
};

struct TagInfo {
  const char* tag;  // upper-case hex
  const char* name;
  Format format;
};

// The entry of `tag` (hex text, either case), or nullptr.
const TagInfo* find_tag(std::string_view tag);
// Whether values of `tag` are card data or secrets that logs show only as lengths.
bool is_sensitive(std::string_view tag);

}  // namespace ktlv
