// The prompt, PIN, key and MAC messages: account digits, answer readers at their bounds, the
// texts a menu and MAC data may hold.

#include "drivers/tcpx/prompt_messages.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace kd::tcpx;

TEST(TcpxPromptMessages, PinAccountDigits) {
  struct Case {
    const char* account;
    const char* digits;
  };
  // The last digit is dropped, then the rightmost twelve of the rest are kept, padded with zeros
  // on the left: "12345" gives 1234, then 000000001234.
  const Case cases[] = {
      {"4111111111111234", "111111111123"},  // its 4th to 15th digits
      {"12345", "000000001234"},
      {"", "000000000000"},
      {"1234567890123", "123456789012"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.account);
    EXPECT_EQ(pin_account_digits(c.account), c.digits);
  }
  EXPECT_FALSE(pin_account_ok("4111 1111"));
  EXPECT_TRUE(pin_account_ok(""));
  // The log form keeps the four leading zeros and the last four digits of the account field
  // 0000111111111123 and masks the eight between.
  EXPECT_EQ(pin_account_log(pin_payload("4111111111111234", "P", false)), "0000********1123");
}

TEST(TcpxPromptMessages, MenuChoiceAndText) {
  // The answer counts from 1 and the result from 0, which is why "00" is no choice.
  EXPECT_EQ(read_menu_choice("02"), 1u);
  EXPECT_EQ(read_menu_choice("0200FF"), 0xFFu);  // the item id, not the position
  EXPECT_EQ(read_menu_choice("00"), std::nullopt);
  EXPECT_EQ(read_menu_choice("2"), std::nullopt);
  // An unreadable item id is refused; the valid position before it is not used instead.
  EXPECT_EQ(read_menu_choice("02ZZZZ"), std::nullopt);
  // The literals are split because B and C are hex digits and would otherwise be taken into the \x
  // escape before them.
  EXPECT_EQ(menu_text("A\x1c"
                      "B\x1e"
                      "C\x03"),
            "ABC");
}

TEST(TcpxPromptMessages, KeyedCardBounds) {
  // 22 characters with the expiry at offset 13. The two-digit account length follows at 22 and the
  // account at 24.
  const std::string head = std::string(13, '0') + "2512" + std::string(5, '0');
  struct Case {
    std::string text;
    KeyedRead want;
  };
  // A length of 16 with eight digits behind it, and a length of 00, both count as no account; half
  // a length field is kShort.
  const Case cases[] = {
      {head + "16" + "4111111111111111", KeyedRead::kOk},
      {head + "1", KeyedRead::kShort},
      {head + "X6" + "41", KeyedRead::kBadLength},
      {head + "16" + "41111111", KeyedRead::kNoAccount},
      {head + "00" + "4", KeyedRead::kNoAccount},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    KeyedCard card;
    EXPECT_EQ(read_keyed_card(c.text, &card), c.want);
    if (c.want == KeyedRead::kOk) {
      EXPECT_EQ(card.account, "4111111111111111");
      EXPECT_EQ(card.expdate, "2512");
    }
  }
  // Two leading characters, then exactly 16 for the block; 15 are refused.
  EXPECT_EQ(read_pin_block("00" + std::string(15, 'A')), std::nullopt);
  EXPECT_EQ(read_pin_block("00" + std::string(16, 'A')), std::string(16, 'A'));
}

TEST(TcpxPromptMessages, KeysAndMacData) {
  EXPECT_TRUE(key_text_ok(std::string(16, 'a')));
  EXPECT_TRUE(key_text_ok(std::string(40, 'F')));
  EXPECT_FALSE(key_text_ok(std::string(32, 'F')));
  // The length of 16 is right here, so the control character alone causes the refusal.
  EXPECT_FALSE(key_text_ok(std::string(15, 'F') + "\x03"));
  EXPECT_EQ(key_load_payload(KeySlot::kData, false, "K"), "24K" + std::string(16, '0'));
  EXPECT_EQ(key_load_payload(KeySlot::kData, true, "K"), "01K" + std::string(16, '0'));
  // A block holds 200 characters, so the 201st needs a second one.
  EXPECT_EQ(mac_blocks(200), 1u);
  EXPECT_EQ(mac_blocks(201), 2u);
  EXPECT_EQ(mac_first_payload(std::string(200, 'x'), "").substr(0, 6), "000001");
  // After the counter and 16 zeros come the second argument as given, the data's length as 0002
  // and the data.
  EXPECT_EQ(mac_first_payload("ab", "0123ABCD"),
            "000001" + std::string(16, '0') + "0123ABCD0002ab");
  EXPECT_TRUE(mac_data_sendable("line\nbreak\x1c"));
  // STX, ETX, ACK and NAK in ASCII, the control characters of message framing, are refused inside
  // the data.
  for (const char c : {'\x02', '\x03', '\x06', '\x15'}) {
    EXPECT_FALSE(mac_data_sendable(std::string("ab") + c));
  }
}

}  // namespace
