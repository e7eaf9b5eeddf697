/*
 * Converts decimal text to whole int64 cents and back, through the C calls and their C++
 * counterparts. Amounts are exact integers, "50.00" being 5000, so text that would need rounding
 * is refused. A refused conversion to a number must leave the output as it was, while a refused
 * conversion to text must leave an empty string. K_atofi_prec follows the same rules with a number
 * of decimals chosen by the caller.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "kbase/money.h"
#include "kbase/money.hpp"

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
// Preset in the outputs; no row expects this value, so a write on failure shows up.
constexpr int64_t kUntouched = 777;

struct MoneyCase {
  const char* text;
  // Has a meaning only where ok is true.
  int64_t cents;
  bool ok;
};
// Missing decimals count as zeros: "12.3" is 12 * 100 + 30 = 1230. The smallest amount has a
// magnitude one cent above the largest, so it cannot be read as a positive int64 and then negated.
constexpr MoneyCase kMoney[] = {
    {"50.00", 5000, true},
    {"-0.50", -50, true},
    {"12.3", 1230, true},
    {"1", 100, true},
    {"12.", 1200, true},
    {".5", 50, true},
    {"-.5", -50, true},
    {"0", 0, true},
    {"-0", 0, true},
    {"007.50", 750, true},
    {"1.230", 123, true},  // a zero past the cents loses nothing
    {"9999.99", 999999, true},
    {"9999999999.99", 999999999999, true},
    {"92233720368547758.07", kMax, true},
    {"-92233720368547758.08", kMin, true},
    {"", 0, false},
    {"abc", 0, false},
    {"1.234", 0, false},
    {"12.345", 0, false},
    {"92233720368547758.08", 0, false},   // one cent past int64
    {"-92233720368547758.09", 0, false},  // one cent below it
    {"99999999999999999999", 0, false},   // overflows while reading the dollars
    {"-", 0, false},
    {".", 0, false},
    {"-.", 0, false},
    {"1.2.3", 0, false},
    {" 1", 0, false},
    {"1 ", 0, false},
    {"+1", 0, false},
    {"--1", 0, false},
    {"1,000.00", 0, false},
    {"1e3", 0, false},
    {"0x10", 0, false},
    {"12a", 0, false},
};

TEST(MoneyText, ParsesExactlyOrRefuses) {
  for (const MoneyCase& c : kMoney) {
    SCOPED_TRACE(c.text);
    int64_t cents = kUntouched;
    ASSERT_EQ(k::parse_money(c.text, &cents).ok(), c.ok);
    EXPECT_EQ(cents, c.ok ? c.cents : kUntouched);
    // The C call gets the same row with an output of its own, so the two interfaces must agree on
    // both verdict and value.
    int64_t c_cents = kUntouched;
    ASSERT_EQ(K_money_to_cents(c.text, &c_cents), c.ok);
    EXPECT_EQ(c_cents, c.ok ? c.cents : kUntouched);
  }
}

TEST(MoneyText, FormIsCheckedApartFromRangeAndDecimals) {
  struct Case {
    const char* text;
    bool valid;
  };
  // The first two rows are well formed, yet conversion to cents refuses them: one has a third
  // decimal that is not zero, the other exceeds int64. A true result here does not promise that
  // the conversion will succeed.
  constexpr Case kCases[] = {{"1.234", true}, {"99999999999999999999", true},
                             {"-.5", true},   {"12.", true},
                             {"", false},     {"abc", false},
                             {".", false},    {"1.2.3", false},
                             {"+1", false},   {" 1", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(K_money_valid(c.text), c.valid);
  }
  EXPECT_FALSE(K_money_valid(nullptr));
}

TEST(MoneyText, NullTextIsRefused) {
  int64_t cents = kUntouched;
  EXPECT_FALSE(K_money_to_cents(nullptr, &cents));
  EXPECT_FALSE(K_atofi_prec(nullptr, 2, &cents));
  EXPECT_EQ(cents, kUntouched);
  // A missing output is refused even though the text is good.
  EXPECT_FALSE(K_money_to_cents("1.00", nullptr));
}

TEST(MoneyText, WritesSignAndTwoDecimals) {
  struct Case {
    int64_t cents;
    const char* text;
  };
  // -50 and -5 need their sign written separately, since -50 / 100 is 0 and has none. kMin has no
  // positive counterpart in int64, so its digits cannot come from a plain negation.
  constexpr Case kCases[] = {
      {-50, "-0.50"},
      {5, "0.05"},
      {123400, "1234.00"},
      {0, "0.00"},
      {-5, "-0.05"},
      {-100, "-1.00"},
      {99, "0.99"},
      {100, "1.00"},
      {kMax, "92233720368547758.07"},
      {kMin, "-92233720368547758.08"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    char buf[K_MONEY_TEXT_MAX];
    // The returned length leaves out the terminator.
    EXPECT_EQ(K_money_from_cents(c.cents, buf, sizeof buf), std::strlen(c.text));
    EXPECT_STREQ(buf, c.text);
    EXPECT_EQ(k::format_money(c.cents), c.text);
    // Reading the text back must give the same cents, at both ends of the range too.
    int64_t back = 0;
    ASSERT_TRUE(K_money_to_cents(buf, &back));
    EXPECT_EQ(back, c.cents);
  }
}

TEST(MoneyText, ShortBufferGivesEmptyTextNotACutNumber) {
  // Filled beforehand, so the empty result must have been written by the call. A cut "-50.0" would
  // still read as a valid amount, which is why nothing is kept.
  char buf[6] = "xxxxx";
  EXPECT_EQ(K_money_from_cents(-5000, buf, 6), 0u);  // "-50.00" needs 7 bytes
  EXPECT_STREQ(buf, "");
  char fits[7];
  EXPECT_EQ(K_money_from_cents(-5000, fits, sizeof fits), 6u);
  EXPECT_STREQ(fits, "-50.00");
  EXPECT_EQ(K_money_from_cents(1, nullptr, 0), 0u);
}

TEST(MoneyText, NormalizesToTwoDecimalsOrFails) {
  struct Case {
    const char* text;
    const char* normal;  // null: refused
  };
  // The sign of "-0" is lost because the text passes through a number of cents, and 0 has no sign.
  constexpr Case kCases[] = {
      {"12.5", "12.50"}, {".5", "0.50"},    {"-0.5", "-0.50"}, {"1.230", "1.23"},  {"-0", "0.00"},
      {"12.", "12.00"},  {"0012", "12.00"}, {"abc", nullptr},  {"1.234", nullptr}, {"", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    // The junk shows that a refusal clears the buffer.
    char buf[K_MONEY_TEXT_MAX] = "junk";
    ASSERT_EQ(K_money_normalize(c.text, buf, sizeof buf), c.normal != nullptr);
    EXPECT_STREQ(buf, c.normal ? c.normal : "");
  }
  // "12.50" needs 6 bytes, so this fails for lack of room although the text is valid.
  char small[4];
  EXPECT_FALSE(K_money_normalize("12.5", small, sizeof small));
  EXPECT_FALSE(K_money_normalize(nullptr, small, sizeof small));
}

TEST(DecimalText, ReadsWithTheGivenNumberOfDecimals) {
  struct Case {
    const char* text;
    unsigned prec;
    int64_t value;
    bool ok;
  };
  // The result is the number times 10^prec: "1.5" with 3 decimals gives 1500. Extra decimals pass
  // only when they are zeros, so with precision 0 "15.000" is 15 and "1.5" is refused. 18 is the
  // highest usable precision, as 10^18 fits in int64 and 10^19 does not.
  constexpr Case kCases[] = {
      {"1.5", 3, 1500, true},
      {"1.5", 0, 0, false},
      {"15", 0, 15, true},
      {"15.000", 0, 15, true},
      {"1.50", 1, 15, true},
      {"1.55", 1, 0, false},
      {"0.000000000000000001", 18, 1, true},
      {"9.223372036854775807", 18, kMax, true},
      {"9.223372036854775808", 18, 0, false},
      {"-9.223372036854775808", 18, kMin, true},
      {"10", 18, 0, false},  // 10^19 units do not fit
      {"1", 19, 0, false},   // precision past what int64 can carry
      {"50.00", 2, 5000, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.text) + " prec " + std::to_string(c.prec));
    int64_t value = kUntouched;
    ASSERT_EQ(K_atofi_prec(c.text, c.prec, &value), c.ok);
    EXPECT_EQ(value, c.ok ? c.value : kUntouched);
  }
}

}  // namespace
