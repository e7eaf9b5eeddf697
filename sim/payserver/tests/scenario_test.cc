// Scenario files: what a good file sets, and a clear refusal of every bad one.

#include "scenario.h"

#include <gtest/gtest.h>

namespace paysim {
namespace {

// Besides plain values, the text covers the reader's finer rules: yes and no and the act's name
// are read in any case (YES, Partial), '|' separates list items, and a comment or blank line is
// skipped.
TEST(ScenarioFile, ReadsServerSettingsAndRulesInOrder) {
  const char* text =
      "; a comment\n"
      "[server]\n"
      "refuse_connections = no\n"
      "require_client_cert = YES\n"
      "users = alice:secret|bob:pw:with:colons\n"
      "deny_accounts = 4000300011112220|5105105105105100\n"
      "dupl_repeats = yes\n"
      "\n"
      "[rule partial-big]\n"
      "action = sale\n"
      "when = amount=20.00|ordernum=7\n"
      "act = Partial\n"
      "partial_amount = 12.50\n"
      "delay_ms = 250\n"
      "times = 3\n"
      "set.vorex_code = INT_SUCCESS\n"
      "set.rcpt_note = \"two words \"\n"
      "unset = balance|icc\n"
      "[rule bins]\n"
      "action = termload\n"
      "sub = binranges\n"
      "text = \"4:16:VISA\"\n";
  Scenario sc;
  std::string err;
  ASSERT_TRUE(parse_scenario_text(text, &sc, &err)) << err;
  EXPECT_FALSE(sc.refuse_connections);
  EXPECT_TRUE(sc.require_client_cert);
  // A user's name ends at the first colon; later ones belong to the password, so
  // "bob:pw:with:colons" gives bob the password "pw:with:colons".
  EXPECT_EQ(sc.users, (std::map<std::string, std::string>{{"alice", "secret"},
                                                          {"bob", "pw:with:colons"}}));
  EXPECT_EQ(sc.deny_accounts, (std::vector<std::string>{"4000300011112220", "5105105105105100"}));
  EXPECT_TRUE(sc.dupl_repeats);
  // Stops the test here if the count is wrong, as the lines below index both rules.
  ASSERT_EQ(sc.rules.size(), 2u);
  const Rule& r = sc.rules[0];
  EXPECT_EQ(r.action, "sale");
  EXPECT_EQ(r.when, (Pairs{{"amount", "20.00"}, {"ordernum", "7"}}));
  EXPECT_EQ(r.act, Act::kPartial);
  EXPECT_EQ(r.partial_amount, "12.50");
  EXPECT_EQ(r.delay_ms, 250);
  EXPECT_EQ(r.times, 3);
  // The key is what follows "set.", and the pairs keep the file's order. Quotes preserve the
  // trailing blank of "two words " and are not part of the value.
  EXPECT_EQ(r.set, (Pairs{{"vorex_code", "INT_SUCCESS"}, {"rcpt_note", "two words "}}));
  EXPECT_EQ(r.unset, (std::vector<std::string>{"balance", "icc"}));
  EXPECT_EQ(sc.rules[1].sub, "binranges");
  // This rule has no act line, so it gets the default and nothing carries over from the rule above
  // it.
  EXPECT_EQ(sc.rules[1].act, Act::kAnswer);
  EXPECT_EQ(sc.rules[1].text, "4:16:VISA");
}

TEST(ScenarioFile, RefusesBadTextsWithTheReason) {
  // reason_part must occur somewhere in the error. An empty one is found in any string, so those
  // cases ask only for a refusal with some message.
  struct Case {
    const char* text;
    const char* reason_part;
  } cases[] = {
      {"[server]\nlisten = yes\n", "unknown key 'listen'"},
      {"[server]\nrefuse_connections = maybe\n", "not yes or no"},
      {"[server]\nusers = alice\n", "not name:password"},
      {"[clients]\nx = 1\n", "unknown section [clients]"},
      {"action = sale\n", "outside a section"},
      {"[rule a]\nact = explode\n", "not a known act"},
      {"[rule a]\ndelay_ms = -5\n", "delay"},
      {"[rule a]\ndelay_ms = 99999999\n", "delay"},
      {"[rule a]\ntimes = lots\n", "count"},
      {"[rule a]\nwhen = amount\n", "key=value"},
      {"[rule a]\ncolour = red\n", "unknown key 'colour'"},
      {"[rule a]\naction = sale\naction = void\n", ""},
      {"[rule a]\ntext = \"unclosed\n", ""},
      {"not a line\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Scenario sc;
    // A rule put in beforehand makes a partial change visible: the repeated action line fails
    // after [rule a] has begun, and a parser filling sc directly would leave two rules, while one
    // clearing it first would lose this one.
    sc.rules.emplace_back();
    std::string err;
    EXPECT_FALSE(parse_scenario_text(c.text, &sc, &err));
    EXPECT_FALSE(err.empty());
    EXPECT_NE(err.find(c.reason_part), std::string::npos) << err;
    EXPECT_EQ(sc.rules.size(), 1u) << "a refused text changes nothing";
  }
}

// The error has to name the path, so that the user can tell which file could not be read.
TEST(ScenarioFile, MissingFileIsAnError) {
  Scenario sc;
  std::string err;
  EXPECT_FALSE(load_scenario_file("/nonexistent/scenario.ini", &sc, &err));
  EXPECT_NE(err.find("/nonexistent/scenario.ini"), std::string::npos);
}

}  // namespace
}  // namespace paysim
