/*
 * Converts between decimal text and int64_t values with a fixed number of implied decimals, two
 * for money, using integers only so that no rounding occurs. split_decimal checks the form and
 * cuts the text into digit runs, parse_fixed turns those into a number, and format_fixed writes a
 * number back as text. The K_ functions wrap these for C callers and treat null text as invalid.
 */
#include "kbase/money.h"

#include <cstring>

#include "kbase/money.hpp"

namespace k {
namespace {

// 10^18 fits in int64_t and 10^19 does not, so 18 decimals still leave room for one whole digit.
constexpr unsigned kMaxPrec = 18;
// The magnitude of INT64_MIN, the largest a negative value may reach.
constexpr uint64_t kMaxNegative = uint64_t{1} << 63;

struct DecimalParts {
  bool negative = false;
  std::string_view whole;  // digits before the point
  std::string_view frac;   // digits after it
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view s) {
  for (char c : s)
    if (!is_digit(c)) return false;
  return true;
}

bool split_decimal(std::string_view text, DecimalParts* out) {
  DecimalParts p;
  if (!text.empty() && text.front() == '-') {
    p.negative = true;
    text.remove_prefix(1);
  }
  // One side of the point may be missing, so "5." and ".5" both pass; a second point fails the
  // digit check.
  size_t dot = text.find('.');
  p.whole = text.substr(0, dot);
  if (dot != std::string_view::npos) p.frac = text.substr(dot + 1);
  if (p.whole.empty() && p.frac.empty()) return false;  // "", "-", "." and "-."
  if (!all_digits(p.whole) || !all_digits(p.frac)) return false;
  *out = p;
  return true;
}

// Appends decimal digits to `acc`, failing past `limit`.
bool accumulate(std::string_view digits, uint64_t limit, uint64_t* acc) {
  for (char c : digits) {
    uint64_t next;
    if (__builtin_mul_overflow(*acc, uint64_t{10}, &next) ||
        __builtin_add_overflow(next, uint64_t(c - '0'), &next) || next > limit)
      return false;
    *acc = next;
  }
  return true;
}

// Writes `value` as `prec` implied decimals into buf; returns the length, 0 when it does not fit.
size_t format_fixed(int64_t value, unsigned prec, char* buf, size_t len) {
  char tmp[48];
  char* end = tmp + sizeof tmp;
  char* p = end;
  // Work on the unsigned magnitude so that INT64_MIN has one.
  uint64_t mag = value < 0 ? uint64_t{0} - static_cast<uint64_t>(value) : uint64_t(value);
  unsigned written = 0;
  // Runs until there are at least prec + 1 digits, so 5 with two decimals becomes "0.05".
  do {
    *--p = char('0' + mag % 10);
    mag /= 10;
    if (++written == prec) *--p = '.';
  } while (mag != 0 || written <= prec);
  if (value < 0) *--p = '-';
  size_t n = size_t(end - p);
  // The terminator needs one byte more than n: "1.50" takes 5.
  if (!buf || len <= n) {
    if (buf && len) buf[0] = '\0';
    return 0;
  }
  std::memcpy(buf, p, n);
  buf[n] = '\0';
  return n;
}

}  // namespace

// Looks at form only: "1.234" passes here, while parse_money refuses it.
bool is_decimal_text(std::string_view text) {
  DecimalParts p;
  return split_decimal(text, &p);
}

Status parse_fixed(std::string_view text, unsigned prec, int64_t* out) {
  if (!out || prec > kMaxPrec) return Status::Error("invalid use of the decimal reader");
  DecimalParts p;
  if (!split_decimal(text, &p)) return Status::Error("not a decimal number");
  std::string_view frac = p.frac.substr(0, prec);
  // Extra decimals are accepted only if they are zero: with two decimals "1.500" is 150 and
  // "1.505" fails.
  std::string_view excess = p.frac.size() > prec ? p.frac.substr(prec) : std::string_view();
  if (excess.find_first_not_of('0') != std::string_view::npos)
    return Status::Error("too many decimals");
  // The negative side reaches one further: with two decimals "-92233720368547758.08" is INT64_MIN,
  // and without the sign it is out of range.
  uint64_t limit = p.negative ? kMaxNegative : kMaxNegative - 1;
  uint64_t mag = 0;
  bool fits = accumulate(p.whole, limit, &mag) && accumulate(frac, limit, &mag);
  // Pads missing decimals: with two decimals "12.5" has become 125 and now becomes 1250.
  for (size_t i = frac.size(); fits && i < prec; ++i) fits = accumulate("0", limit, &mag);
  if (!fits) return Status::Error("decimal number out of range");
  *out = p.negative ? static_cast<int64_t>(uint64_t{0} - mag) : static_cast<int64_t>(mag);
  return Status::OK();
}

Status parse_money(std::string_view text, int64_t* cents) { return parse_fixed(text, 2, cents); }

std::string format_money(int64_t cents) {
  char buf[K_MONEY_TEXT_MAX];
  size_t n = format_fixed(cents, 2, buf, sizeof buf);
  return std::string(buf, n);
}

}  // namespace k

bool K_atofi_prec(const char* text, unsigned prec, int64_t* out) noexcept {
  return text && k::parse_fixed(text, prec, out).ok();
}

bool K_money_valid(const char* text) noexcept { return text && k::is_decimal_text(text); }

bool K_money_to_cents(const char* text, int64_t* cents) noexcept {
  return K_atofi_prec(text, 2, cents);
}

size_t K_money_from_cents(int64_t cents, char* buf, size_t len) noexcept {
  return k::format_fixed(cents, 2, buf, len);
}

// Reads and writes back, so "1.5" becomes "1.50" and "-0" becomes "0.00". On failure `buf` holds
// an empty string if it has room.
bool K_money_normalize(const char* text, char* buf, size_t len) noexcept {
  int64_t cents = 0;
  if (!K_money_to_cents(text, &cents)) {
    if (buf && len) buf[0] = '\0';
    return false;
  }
  return K_money_from_cents(cents, buf, len) != 0;
}
