// The MAC data as the terminal takes it, and the E2E key package split.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "drivers/ingenico_rba/mac_data.h"

namespace {

using kd::rba::encode_mac_data;
using kd::rba::split_key_package;

// Feeds JSON or plain text to encode_mac_data and pipe-separated text to split_key_package, then
// compares what lands in their out-parameters. The first goes through a table in which a row with
// ok false expects only refusal. Both functions are also given null and empty input, which must
// fail.
struct MacDataCase {
  const char* data;
  bool enhanced;
  bool ok;
  const char* encoded;
};
// Neighbouring plain parts are joined before encoding: A, B and the unencrypted account C make
// ABC, hence QUJD, where encoding each alone would give QQ==Qg==Qw==. An encrypted part with no
// data still leaves its pair of markers, "$$".
const MacDataCase kMacData[] = {
    {"hello", false, true, "aGVsbG8="},
    // Plain runs go out in Base64 between the marked encrypted parts.
    {R"([{"data":"PRE"},{"type":"track2","data":";4111111111111111=2512101?","encrypted":true},)"
     R"({"type":"SERVICE_CODE","data":"101","encrypted":"true"},)"
     R"({"type":"expdate","data":"2512","encrypted":true},{"data":"POST"}])",
     true, true, "UFJF!OzQxMTExMTExMTExMTExMTE9MjUxMjEwMT8=!#MTAx#$MjUxMg==$UE9TVA=="},
    // The account is written by its masked form, never its data.
    {R"([{"type":"account","masked":"41**","data":"4111","encrypted":true}])", true, true,
     ":NDEqKg==:"},
    {R"([{"data":"A"},{"data":"B"},{"type":"account","encrypted":false,"data":"C"}])", true, true,
     "QUJD"},
    {R"([{"type":"expdate","encrypted":true},{}])", true, true, "$$"},
    {"[]", true, true, ""},
    {R"([{"type":"pan","data":"4111","encrypted":true}])", true, false, ""},
    {R"({"data":"AB"})", true, false, ""},
    {"[1,", true, false, ""},
    {"", false, false, ""},
    {"", true, false, ""},
};

TEST(RbaMacData, PlainOrMarkedByEncryptedType) {
  for (const MacDataCase& c : kMacData) {
    SCOPED_TRACE(c.data);
    // Starts non-empty so that the "[]" row, which succeeds with empty text, shows that old
    // content is replaced.
    std::string out = "x";
    ASSERT_EQ(encode_mac_data(c.data, c.enhanced, &out), c.ok);
    if (c.ok) {
      EXPECT_EQ(out, c.encoded);
    }
  }
  std::string out;
  EXPECT_FALSE(encode_mac_data(nullptr, false, &out));
}

TEST(RbaKeyPackage, KeepsOnlyPartsOfOneNameAndOneValue) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  Pairs pairs;
  // Only parts with exactly one colon survive: b has none and c:2:3 has two, while d: and :e keep
  // an empty half.
  ASSERT_TRUE(split_key_package("a:1|b|c:2:3|d:|:e|TERMID:1234", &pairs));
  EXPECT_EQ(pairs, (Pairs{{"a", "1"}, {"d", ""}, {"", "e"}, {"TERMID", "1234"}}));
  // The four pairs from the call above must be gone here, and finding no usable part still counts
  // as success.
  ASSERT_TRUE(split_key_package("b|c:2:3", &pairs));
  EXPECT_TRUE(pairs.empty());
  EXPECT_FALSE(split_key_package("", &pairs));
  EXPECT_FALSE(split_key_package(nullptr, &pairs));
}

}  // namespace
