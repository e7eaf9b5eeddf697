/*
 * Turns a value's raw bytes into readable text, with the tag's table entry choosing the form; a
 * tag without an entry is shown as hex.
 */
#include "text_view.h"

#include "ber.h"
#include "tag_table.h"

namespace ktlv {
namespace {

// Removes the whole run of trailing F digits, not just one.
std::string without_pad(std::string hex) {
  while (!hex.empty() && hex.back() == 'F') hex.pop_back();
  return hex;
}

}  // namespace

std::string value_as_text(std::string_view tag, std::string_view value) {
  const TagInfo* info = find_tag(tag);
  switch (info ? info->format : Format::kBinary) {
    case Format::kAlphanumeric:
      return std::string(value);
    case Format::kCompressedNumeric:
      return without_pad(hex_encode(value));
    case Format::kTrack2: {
      std::string text = without_pad(hex_encode(value));
      for (char& c : text) {
        if (c == 'D') c = '=';
      }
      return text;
    }
    case Format::kBinary:
    case Format::kNumeric:
      break;
  }
  return hex_encode(value);
}

}  // namespace ktlv
