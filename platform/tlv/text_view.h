#pragma once
// Values of the text view of a tag set, for readers of card data.

#include <string>
#include <string_view>

namespace ktlv {

// The value bytes of `tag` (hex text) as text: characters for alphanumeric tags, track 2 text
// with '=' for the track 2 tags, digits without F pad for compressed numeric tags, upper-case
// hex for everything else.
std::string value_as_text(std::string_view tag, std::string_view value);

}  // namespace ktlv
