#pragma once
// Card numbers in free text, masked for logs and replies.
//
// A card number is a run of 13 to 19 digits (the whole run: digits right before or after make it
// another run) that passes the Luhn check. Masked, it keeps its first six and last four digits
// and shows '*' for each digit between, so the text keeps its length.

#include <cstddef>
#include <string>
#include <string_view>

#include "kbase/export.h"

namespace k {

inline constexpr size_t kCardNumberMinDigits = 13;
inline constexpr size_t kCardNumberMaxDigits = 19;

namespace detail {
K_EXPORT bool mask_card_numbers(std::string_view text, std::string* out);
}  // namespace detail

// `text` with every card number masked, into *out; false, with *out untouched, when `text` holds
// none (the caller then uses `text` as it is). Texts too short to hold one (most keys and values
// of a request) cost a comparison.
inline bool mask_card_numbers(std::string_view text, std::string* out) {
  return text.size() >= kCardNumberMinDigits && detail::mask_card_numbers(text, out);
}

}  // namespace k
