#include "kbase/card_mask.hpp"

namespace k::detail {
namespace {

constexpr size_t kMinDigits = kCardNumberMinDigits;
constexpr size_t kMaxDigits = kCardNumberMaxDigits;
constexpr size_t kKeepFront = 6;
constexpr size_t kKeepBack = 4;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool luhn_ok(std::string_view digits) {
  unsigned sum = 0;
  bool twice = false;
  for (size_t i = digits.size(); i-- > 0;) {
    unsigned d = static_cast<unsigned>(digits[i] - '0');
    if (twice) d = d * 2 > 9 ? d * 2 - 9 : d * 2;
    sum += d;
    twice = !twice;
  }
  return sum % 10 == 0;
}

}  // namespace

bool mask_card_numbers(std::string_view text, std::string* out) {
  const size_t n = text.size();
  bool masked = false;
  // A run long enough covers one of every kMinDigits positions: only those are looked at until
  // one is a digit, so text without a long run costs a look at one byte in kMinDigits.
  size_t probe = kMinDigits - 1;
  while (probe < n) {
    if (!is_digit(text[probe])) {
      probe += kMinDigits;
      continue;
    }
    size_t start = probe;
    size_t end = probe + 1;
    while (start > 0 && is_digit(text[start - 1])) --start;
    while (end < n && is_digit(text[end])) ++end;
    const size_t len = end - start;
    if (len >= kMinDigits && len <= kMaxDigits && luhn_ok(text.substr(start, len))) {
      if (!masked) {
        out->assign(text);
        masked = true;
      }
      for (size_t j = start + kKeepFront; j < end - kKeepBack; ++j) (*out)[j] = '*';
    }
    // The next run begins after `end`, which is no digit.
    probe = end + kMinDigits;
  }
  return masked;
}

}  // namespace k::detail
