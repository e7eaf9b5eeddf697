// The log description of tag sets: names, values, and card data shown only as lengths.
#include <gtest/gtest.h>

#include <string>

#include "ktlv/tlv.h"
#include "tlv_test_util.h"

namespace {

using tlvtest::Buf;
using tlvtest::parse;
using tlvtest::Set;

// Failures come back as marker text, so they show up in the comparison of the calling test instead
// of ending it.
std::string describe(const char* hex) {
  Set set = parse(hex);
  if (!set) return "<parse failed>";
  Buf buf(K_buf_create(0));
  if (!K_tlv_describe(set.get(), buf.get())) return "<describe failed>";
  return tlvtest::buf_text(buf.get());
}

// DF01 has no entry in the tag table, so its line carries no name in brackets. An empty input
// parses to an empty set and gives empty text.
TEST(TlvDescribe, OneLinePerEntryWithNamesAndNoTrailingNewline) {
  EXPECT_EQ(describe("9F0206000000001234DF0102ABCD"),
            "9F02(Amount, Authorised (Numeric))=000000001234\nDF01=ABCD");
  EXPECT_EQ(describe(""), "");
}

// The length counts bytes, not hex digits: 5A holds 16 digits and shows len=8. The last case gives
// its tag in lower case, which must not get round the hiding.
TEST(TlvDescribe, SensitiveTagsShowOnlyTheirLength) {
  struct Case {
    const char* hex;
    const char* line;
    const char* secret;
  };
  const Case cases[] = {
      {"5A084761739001010010", "5A(Application Primary Account Number (PAN))=len=8",
       "4761739001010010"},
      {"57104761739001010010D25122011234567F", "57(Track 2 Equivalent Data)=len=16",
       "4761739001010010"},
      {"5609423437363137333930", "56(Track 1 Data)=len=9", "423437363137333930"},
      {"9F6B104761739001010010D25122011234567F", "9F6B(Track 2 Data)=len=16", "4761739001010010"},
      {"5F20034A4F45", "5F20(Cardholder Name)=len=3", "4A4F45"},
      {"9F0B034A4F45", "9F0B(Cardholder Name Extended)=len=3", "4A4F45"},
      {"5F2403251231", "5F24(Application Expiration Date)=len=3", "251231"},
      {"9F1F0431323334", "9F1F(Track 1 Discretionary Data)=len=4", "31323334"},
      {"9F2003123456", "9F20(Track 2 Discretionary Data)=len=3", "123456"},
      {"9908A1B2C3D4E5F60718", "99(Transaction Personal Identification Number (PIN) Data)=len=8",
       "A1B2C3D4E5F60718"},
      {"9f6b0112", "9F6B(Track 2 Data)=len=1", "=12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    const std::string text = describe(c.hex);
    EXPECT_EQ(text, c.line);
    // Holds apart from the exact line, so the value stays barred even if the expected wording is
    // changed.
    EXPECT_EQ(text.find(c.secret), std::string::npos);
  }
}

// The card number is in the set twice, inside the value of 70 and as the entry 5A, so both lines
// must hide it. 9C is not sensitive and keeps its value.
TEST(TlvDescribe, TemplateHoldingCardDataShowsOnlyItsLength) {
  const std::string text = describe("70105A0847617390010100105F24032512319C0100");
  EXPECT_EQ(text,
            "70(READ RECORD Response Message Template)=len=16\n"
            "5A(Application Primary Account Number (PAN))=len=8\n"
            "5F24(Application Expiration Date)=len=3\n"
            "9C(Transaction Type)=00");
  EXPECT_EQ(text.find("476173"), std::string::npos);
}

// In the first case 5A lies in 70 inside 77, so looking at direct children would not find it. In
// the second, 5A claims 8 bytes but 3 follow; what cannot be read is hidden too. The third shows
// that a template is not hidden merely for being one.
TEST(TlvDescribe, CardDataDeepInsideOrUnreadableTemplatesStayHidden) {
  struct Case {
    const char* name;
    const char* hex;
    const char* first_line;
  };
  const Case cases[] = {
      {"two levels down", "770C700A5A084761739001010010",
       "77(Response Message Template Format 2)=len=12"},
      {"template that does not read as TLV", "E1055A08476173", "E1=len=5"},
      {"template without card data is shown", "710D9F180411223344860480CA9F36",
       "71(Issuer Script Template 1)=9F180411223344860480CA9F36"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = describe(c.hex);
    // The first line belongs to the outer template; the search below covers the lines of the inner
    // entries as well.
    EXPECT_EQ(text.substr(0, text.find('\n')), c.first_line);
    EXPECT_EQ(text.find("476173"), std::string::npos);
  }
}

// Both arguments are valid in themselves, so each call fails for its one null.
TEST(TlvDescribe, NullArgumentsAreRefused) {
  Set set = parse("9C0100");
  Buf buf(K_buf_create(0));
  EXPECT_FALSE(K_tlv_describe(nullptr, buf.get()));
  EXPECT_FALSE(K_tlv_describe(set.get(), nullptr));
}

}  // namespace
