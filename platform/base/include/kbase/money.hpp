#pragma once
// Money texts and exact decimal fixed-point numbers for C++ callers (see kbase/money.h for the
// accepted text form).

#include <cstdint>
#include <string>
#include <string_view>

#include "kbase/export.h"
#include "kbase/status.h"

namespace k {

// Reads a decimal text as a whole number of 10^-prec units; digits past `prec` decimals must be
// zeros, the value must fit in int64 and prec be 18 at most. *out is untouched on failure.
K_EXPORT Status parse_fixed(std::string_view text, unsigned prec, int64_t* out);

// A money text to cents ("12.3" is 1230, "-0.50" is -50).
K_EXPORT Status parse_money(std::string_view text, int64_t* cents);

// True when `text` has the form of a decimal text, whatever its size or decimals.
K_EXPORT bool is_decimal_text(std::string_view text);

// Cents as a money text with sign and two decimals ("-0.50", "1234.00").
K_EXPORT std::string format_money(int64_t cents);

}  // namespace k
