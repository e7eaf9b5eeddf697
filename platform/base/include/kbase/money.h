#pragma once
// Money texts and exact decimal fixed-point numbers. Amounts are whole hundredths (cents) in a
// signed 64-bit integer; no floating point is involved anywhere.
//
// A decimal text is an optional '-', then digits with at most one '.', with a digit on at least
// one side of it ("12", "12.3", "12.", ".5", "-0.50"). No blanks, no '+', no grouping.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kbase/export.h"

#ifdef __cplusplus
extern "C" {
#endif

// Room for any money text written here ("-92233720368547758.08" and its NUL).
#define K_MONEY_TEXT_MAX 24

// Reads a decimal text as a whole number of 10^-prec units ("1.5" with prec 3 is 1500, "12.3"
// with prec 2 is 1230). Digits past `prec` decimals are refused unless they are zeros, as are
// values outside int64 and prec above 18. On failure *out is left as it was.
K_EXPORT bool K_atofi_prec(const char* text, unsigned prec, int64_t* out) K_NOEXCEPT;

// True when `text` has the form of a decimal text (above), whatever its size or decimals.
K_EXPORT bool K_money_valid(const char* text) K_NOEXCEPT;

// A money text to cents: K_atofi_prec with prec 2 ("1" is 100, "-0.50" is -50).
K_EXPORT bool K_money_to_cents(const char* text, int64_t* cents) K_NOEXCEPT;

// Cents to a money text with its sign and two decimals ("-0.50", "0.05", "1234.00").
// Returns the text's length, or 0 (and an empty `buf` when len > 0) when it does not fit.
K_EXPORT size_t K_money_from_cents(int64_t cents, char* buf, size_t len) K_NOEXCEPT;

// Rewrites a money text in its normal form (two decimals: "12.5" becomes "12.50", ".5" becomes
// "0.50"); false when the text does not convert or does not fit in `buf`.
K_EXPORT bool K_money_normalize(const char* text, char* buf, size_t len) K_NOEXCEPT;

#ifdef __cplusplus
}
#endif
