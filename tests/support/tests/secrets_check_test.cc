// The secrets check's matching: track data in its forms gives the PAN and both track texts, a
// short secret counts only as a token of its own, and the non-financial card is left out where
// it may be.

#include "secrets_check.h"

#include <gtest/gtest.h>

namespace {

// Runs the secrets check over tables of small inputs. The extraction tests collect secrets into a
// vector and flatten each to "name:value" here, so one comparison covers labels, values and order.
// The matching test asks directly whether a text holds a value.
std::vector<std::string> values(const std::vector<support::Secret>& secrets) {
  std::vector<std::string> out;
  for (const support::Secret& s : secrets) out.push_back(s.name + ":" + s.value);
  return out;
}

TEST(SecretsCheck, TrackDataInEachFormGivesItsPanAndTracks) {
  struct Case {
    std::string text;
    std::vector<std::string> secrets;
  };
  // The start and end marks are dropped from the track texts, and data without them is accepted as
  // well. In the first case both tracks carry the same PAN, which is listed once, after the track
  // that gave it first.
  const Case cases[] = {
      {"%B4012000033330026^A/B^3012101?;4012000033330026=3012101?",
       {"track 1:B4012000033330026^A/B^3012101", "PAN:4012000033330026",
        "track 2:4012000033330026=3012101"}},
      {";5105105105105100=30121010000?",
       {"track 2:5105105105105100=30121010000", "PAN:5105105105105100"}},
      {"B4012000033330026^A/B^3012101",
       {"track 1:B4012000033330026^A/B^3012101", "PAN:4012000033330026"}},
      // Too short for an account: the track text alone.
      {";12345=99?", {"track 2:12345=99"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<support::Secret> found;
    support::add_track_secrets(c.text, &found);
    EXPECT_EQ(values(found), c.secrets);
  }
}

TEST(SecretsCheck, ShortSecretsCountOnlyAsTokens) {
  struct Case {
    const char* text;
    const char* value;
    bool held;
  };
  // An equals sign in front still leaves a token, as in "cv=739", but a neighbouring letter,
  // digit, plus or slash does not, which keeps chance matches inside base64 text out. An empty
  // value is never held.
  const Case cases[] = {
      {"cv=739\n", "739", true},
      {"739", "739", true},
      {"port 17391", "739", false},
      {"ttid=1739", "739", false},
      {"x739y", "739", false},
      {"e_id=Qk+739/xZ==", "739", false},
      {"e_pan=Qk739==", "739", false},
      {"Qk/739=", "739", false},
      {"cvv=739;ttid=1", "739", true},
      {"pin 9F3A6C1E0B2D4875 sent", "9F3A6C1E0B2D4875", true},
      {"acct 401200XXXXXX0026", "4012000033330026", false},
      {"anything", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(support::holds(c.text, c.value), c.held);
  }
}

TEST(SecretsCheck, DeviceResultsGiveTheirCardDataAndTheNonFinancialCardCanBeLeftOut) {
  std::vector<support::Secret> s;
  support::add_result_secrets({{"trackdata", support::kNonFinancialCard.trackdata()},
                               {"cvv2", "739"},
                               {"pin", "9F3A6C1E0B2D4875"},
                               {"language", "en"}},
                              &s);
  EXPECT_EQ(s.size(), 5u) << "two tracks, their PAN, the CVV and the PIN block";
  // Takes out both tracks and the PAN, so two of the five remain. The language entry never counted
  // as a secret.
  const std::vector<support::Secret> rest = support::without(s, support::kNonFinancialCard);
  EXPECT_EQ(values(rest), (std::vector<std::string>{"CVV:739", "PIN block:9F3A6C1E0B2D4875"}));
}

}  // namespace
