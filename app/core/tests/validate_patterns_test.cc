/*
 * Tests the value patterns behind the validator, first on their own and then through whole
 * requests. The fixture compiles each pattern into one set, and a table of values pins what each
 * accepts. Patterns that are checked by a hand-written scan are compared with their regular
 * expressions over a large generated set of short texts. The last tests send values of about ten
 * megabytes through the validator, so that both the answer and the ability to finish are covered.
 */
#include "core/validate_patterns.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/tests/validate_testing.h"
#include "core/validate.h"
#include "kbase/handles.hpp"
#include "kbase/re.h"

namespace {

using h::Pattern;
using h_test::refusal;
using h_test::request;

// Each test gets its own set with all patterns compiled. A pattern that fails to compile is a
// fatal failure in SetUp, and the test body is then not run.
class Patterns : public testing::Test {
 protected:
  void SetUp() override {
    for (size_t i = 0; i < size_t(Pattern::kCount); ++i) {
      char err[256];
      ASSERT_TRUE(set_.compile(Pattern(i), err, sizeof err)) << err;
    }
  }
  h::CompiledPatterns set_;
};

// A match must cover the whole value: "12.345" is refused although "12.34" inside it would do, and
// "1 " fails on its trailing space.
TEST_F(Patterns, AcceptWholeValuesOnly) {
  struct Case {
    Pattern p;
    const char* value;
    bool ok;
  };
  // Some rows look odd but are part of the contract: kMONEY_OPT takes "" and ".", while kMONEY
  // needs a digit before the point; kBASE64 refuses "=" but takes it after a line break.
  // "\xd9\xa3" is a non-ASCII digit in UTF-8, so only ASCII digits count. For kPTRANNUM letters
  // may only lead, and at least one digit must follow.
  const Case cases[] = {
      {Pattern::kSIGNED_MONEY, "-1.50", true},
      {Pattern::kSIGNED_MONEY, "12", true},
      {Pattern::kSIGNED_MONEY, "-12.", true},
      {Pattern::kSIGNED_MONEY, "--1", false},
      {Pattern::kSIGNED_MONEY, "+1", false},
      {Pattern::kSIGNED_MONEY, "", false},
      {Pattern::kMONEY_OPT, "", true},
      {Pattern::kMONEY_OPT, ".", true},
      {Pattern::kMONEY_OPT, ".5", true},
      {Pattern::kMONEY_OPT, "12.345", false},
      {Pattern::kMONEY_OPT, "1 ", false},
      {Pattern::kMONEY_OPT, "\xd9\xa3", false},
      {Pattern::kMONEY, "0", true},
      {Pattern::kMONEY, ".5", false},
      {Pattern::kMONEY, "1.2.3", false},
      {Pattern::kTAX, "nt", true},
      {Pattern::kTAX, "Nt", true},
      {Pattern::kTAX, "", true},
      {Pattern::kTAX, "NT1", false},
      {Pattern::kTAX, "1.23", true},
      {Pattern::kFOOD, "MaYbE", true},
      {Pattern::kFOOD, "", false},
      {Pattern::kFOOD, "1.2", true},
      {Pattern::kFOOD, "maybe.5", false},
      {Pattern::kPLACEHOLDER, "0.00", true},
      {Pattern::kPLACEHOLDER, "1.0", false},
      {Pattern::kPLACEHOLDER, "1", false},
      {Pattern::kDIGITS, "0123", true},
      {Pattern::kDIGITS, "", false},
      {Pattern::kDIGITS, "1e3", false},
      {Pattern::kDIGITS, "-1", false},
      {Pattern::kPTRANNUM, "A12", true},
      {Pattern::kPTRANNUM, "000", true},
      {Pattern::kPTRANNUM, "ab0", true},
      {Pattern::kPTRANNUM, "ABC", false},
      {Pattern::kPTRANNUM, "0A1", false},
      {Pattern::kPTRANNUM, "", false},
      {Pattern::kPTRANNUM, "12x", false},
      {Pattern::kLAST4, "1234", true},
      {Pattern::kLAST4, "123", false},
      {Pattern::kLAST4, "12345", false},
      {Pattern::kEXPDATE, "0125", true},
      {Pattern::kEXPDATE, "1299", true},
      {Pattern::kEXPDATE, "1325", false},
      {Pattern::kEXPDATE, "0025", false},
      {Pattern::kBASE64, "QUJD", true},
      {Pattern::kBASE64, "QQ==", true},
      {Pattern::kBASE64, "QQ==\n\n", true},
      {Pattern::kBASE64, "QU\nJD\n", true},
      {Pattern::kBASE64, "\n", true},
      {Pattern::kBASE64, "=", false},
      {Pattern::kBASE64, "\n=", true},
      {Pattern::kBASE64, "QQ===", false},
      {Pattern::kBASE64, "Q=Q", false},
      {Pattern::kBASE64, "QQ-_", false},
      {Pattern::kBASE64, "", false},
      {Pattern::kDEVICE, "HID", true},
      {Pattern::kDEVICE, "hid:", true},
      {Pattern::kDEVICE, "USB:1234", true},
      {Pattern::kDEVICE, "sdk", true},
      {Pattern::kDEVICE, "SER", false},
      {Pattern::kDEVICE, "SER:", false},
      {Pattern::kDEVICE, "SER:/dev/ttyUSB0", true},
      {Pattern::kDEVICE, "IP:10.1.1.1:9000", true},
      {Pattern::kDEVICE, "blesrv:180d", true},
      {Pattern::kDEVICE, ":HID", false},
      {Pattern::kDEVICE, ":", false},
      {Pattern::kDEVICE, "HIDX", false},
      {Pattern::kDEVICE, "IPCLIENT:PAX1", true},
      {Pattern::kDEVICE, "TLS:a\nb", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(h::pattern_info(c.p).name) + " '" + c.value + "'");
    EXPECT_EQ(set_.match(c.p, c.value), c.ok);
  }
}

// The patterns checked by a scan must accept exactly what their expressions accept. Every text
// of up to five bytes over an alphabet that reaches each branch of the scans is tried.
TEST_F(Patterns, ScansAcceptExactlyWhatTheirExpressionsAccept) {
  // Twelve bytes in all. The NUL is added as a counted string, since appending the literal "\0"
  // would add nothing. With lengths 0 to 5 this makes 271453 texts for each pattern.
  const std::string alphabet = std::string("019aZ=\n+/-", 10) + std::string(1, '\0') + "\xff";
  for (size_t i = 0; i < size_t(Pattern::kCount); ++i) {
    const h::PatternInfo& info = h::pattern_info(Pattern(i));
    // A pattern without a scan is decided by its expression alone, so there is nothing to compare
    // it with.
    if (!info.scan) continue;
    SCOPED_TRACE(info.name);
    char err[256];
    k::RePtr re(K_re_create(info.expression, 0, err, sizeof err));
    ASSERT_NE(re, nullptr) << err;
    std::string text;
    size_t mismatches = 0;
    for (size_t len = 0; len <= 5; ++len) {
      // The number of texts of this length, 12 to the power of len; for length 0 it is 1, so the
      // empty text is tried once.
      size_t total = 1;
      for (size_t k = 0; k < len; ++k) total *= alphabet.size();
      text.assign(len, '\0');
      for (size_t n = 0; n < total; ++n) {
        // n is read as a number in base 12, lowest digit first, so each n gives a different text.
        // For len 2 and n 14 the digits are 2 and 1, which gives "91".
        size_t rest = n;
        for (size_t k = 0; k < len; ++k, rest /= alphabet.size())
          text[k] = alphabet[rest % alphabet.size()];
        bool want = K_re_eq(re.get(), text.data(), text.size());
        // The counter sits behind the && so that it grows on each mismatch, while only the first
        // five are printed. For the empty text, text[0] is the terminating NUL and may be read.
        if (set_.match(Pattern(i), text) != want && ++mismatches <= 5)
          ADD_FAILURE() << "text of " << len << " bytes, first byte " << int(text[0])
                        << ": the expression says " << want;
      }
    }
    EXPECT_EQ(mismatches, 0u);
  }
}

// A set with nothing compiled answers no even for a value that is valid, so a forgotten compile
// step shows up as refusals and not as unchecked values.
TEST(PatternsUncompiled, RefuseEveryValue) {
  h::CompiledPatterns empty;
  EXPECT_FALSE(empty.match(Pattern::kMONEY, "1"));
  EXPECT_TRUE(empty.match(Pattern::kDIGITS, "1"));  // scans need nothing compiled
}

// 10 << 20 is 10485760 bytes.
std::string ten_megabytes(char fill) { return std::string(10u << 20, fill); }

TEST(ValidateLargeValues, TenMegabyteUploadIsCheckedToTheLastByte) {
  auto upload = request("h_action=deviceupload;h_device=HID;h_devicetype=t;h_filename=f");
  std::string body = ten_megabytes('Q');
  // Breaks the data into lines of 76 characters, each followed by a line break: positions 76, 153,
  // 230 and so on.
  for (size_t i = 76; i < body.size(); i += 77) body[i] = '\n';
  h_test::set(upload, "h_b64data", body + "==\n");
  EXPECT_EQ(refusal(upload), "");

  const char* base64_refusal = "'h_b64data' validation failure: Must be base64 encoded data";
  // The one bad byte is placed last and then first, so a check that samples or stops early would
  // miss one of them. The third variant has one padding sign too many.
  h_test::set(upload, "h_b64data", body + "=*");
  EXPECT_EQ(refusal(upload), base64_refusal);
  h_test::set(upload, "h_b64data", "*" + body);
  EXPECT_EQ(refusal(upload), base64_refusal);
  h_test::set(upload, "h_b64data", body + "===");
  EXPECT_EQ(refusal(upload), base64_refusal);
}

TEST(ValidateLargeValues, TenMegabyteValuesOfEveryPatternGetAnAnswer) {
  const std::string digits = ten_megabytes('7');
  struct Case {
    const char* base;
    const char* key;
    std::string value;
    bool ok;
  };
  // Most refused values differ from a good one only in their last bytes, so the answer requires
  // reading all of them. The h_flags row is ten megabytes of separators before one known word; the
  // empty pieces between bars must not be taken for flags.
  const Case cases[] = {
      // The expression of ptrannum would retry every split of this value.
      {"h_action=tab;h_tab=close;ttid=H1", "ptrannum", digits + "x", false},
      {"h_action=tab;h_tab=close;ttid=H1", "ptrannum", "A" + digits, true},
      {"h_action=tab;h_tab=close;ttid=H1", "h_up_amount", "-" + digits + ".12", true},
      {"h_action=tab;h_tab=close;ttid=H1", "h_up_amount", "-" + digits + ".123", false},
      {"h_action=txnrequest", "amount", digits + ".1", true},
      {"h_action=txnrequest", "amount", digits + "x", false},
      {"h_action=txnrequest;amount=1", "tax", digits, true},
      {"h_action=txnrequest", "h_foodamount", digits + ".", true},
      {"h_action=txnrequest", "laneid", digits, true},
      {"h_action=txnrequest", "laneid", digits + " ", false},
      {"h_action=txnstart;h_device=HID;h_devicetype=t;h_id=1", "h_placeholder_amount",
       digits + ".00", true},
      {"h_action=deviceinfo;h_devicetype=t", "h_device", "HID:" + ten_megabytes('a'), true},
      {"h_action=deviceinfo;h_devicetype=t", "h_device", "IP:" + ten_megabytes('a') + "\n", false},
      {"h_action=txnrequest", "h_flags", ten_megabytes('|') + "key", true},
  };
  for (const Case& c : cases) {
    // Names the key and the size only, so that a failure does not print the value itself.
    SCOPED_TRACE(std::string(c.key) + " of " + std::to_string(c.value.size()) + " bytes");
    auto r = request(c.base);
    h_test::set(r, c.key, c.value);
    EXPECT_EQ(refusal(r).empty(), c.ok) << refusal(r);
  }
}

}  // namespace
