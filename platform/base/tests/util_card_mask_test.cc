// Card numbers found in free text and masked: which digit runs count, and what the masked text is.

#include <gtest/gtest.h>

#include <string>

#include "kbase/card_mask.hpp"

namespace {

struct MaskCase {
  const char* text;
  const char* masked;  // NULL: the text holds no card number
};
constexpr MaskCase kMask[] = {
    {"4111111111111111", "411111******1111"},
    {"4222222222222", "422222***2222"},              // 13 digits, the shortest
    {"4000000000000000006", "400000*********0006"},  // 19 digits, the longest
    {"378282246310005", "378282*****0005"},          // 15 digits
    {"amount 5500005555555559 ok", "amount 550000******5559 ok"},
    {"x4111111111111111y", "x411111******1111y"},  // letters end a run
    {"'h_flags' has invalid value: '4111111111111111'",
     "'h_flags' has invalid value: '411111******1111'"},
    // Separators end runs: each number is found on its own, the separators stay.
    {"4111111111111111,5500005555555559", "411111******1111,550000******5559"},
    {"4111111111111111=2512101", "411111******1111=2512101"},
    {"4111111111111111.00", "411111******1111.00"},
    // A digit next to a number makes a longer run, which is judged as a whole.
    {"04111111111111111", "041111*******1111"},  // 17 digits that pass the check
    {"00004111111111111111", nullptr},           // 20 digits: too long, though they pass
    {"99994111111111111111", nullptr},           // a number inside a longer run
    {"4111111111111112", nullptr},               // fails the check
    {"4000000000000000007", nullptr},
    {"411111111117", nullptr},         // 12 digits that pass: too short
    {"4111 1111 1111 1111", nullptr},  // groups of four are runs of four
    {"4111-1111-1111-1111", nullptr},
    {"", nullptr},
    {"version", nullptr},
};

TEST(CardMask, LuhnRunsOfThirteenToNineteenDigitsKeepFirstSixAndLastFour) {
  for (const MaskCase& c : kMask) {
    SCOPED_TRACE(c.text);
    std::string out = "untouched";
    const bool masked = k::mask_card_numbers(c.text, &out);
    EXPECT_EQ(masked, c.masked != nullptr);
    EXPECT_EQ(out, c.masked ? c.masked : "untouched");
  }
}

TEST(CardMask, BytesAroundTheNumberAreKeptAsTheyAre) {
  const std::string text = std::string("a\0b", 3) + "4111111111111111" + "\xff";
  std::string out;
  ASSERT_TRUE(k::mask_card_numbers(text, &out));
  EXPECT_EQ(out, std::string("a\0b", 3) + "411111******1111" + "\xff");
}

}  // namespace
