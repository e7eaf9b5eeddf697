// Scenario files: facts, rules and their matching, and the refusals.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/scenario.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Checks the reading of scenario text into device facts and ordered rules, then the choice of a
// rule for a message, then the error texts for bad input. The first two tests share one scenario,
// in which two rules have the same prefix and the last has none, so that order, use counts and the
// catch-all all matter. Matching changes the scenario, because a rule with a limited count is used
// up.
Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Mixes spellings on purpose: "Model" and "[RULE" have capitals, the serial needs its quotes to
// keep the trailing space, and "reset" leaves out act while "anything" leaves out on.
constexpr char kScenario[] = R"(; a terminal that answers its reset late once
[device]
Model = iSC250
serial = "S 100 "

[rule late-reset]
on = 00.
act = reply
reply = 00.0000
delay_ms = 200
times = 1

[rule reset]
on = 00.
reply = 00.<FS>0001

[rule lost-frame]
on = 31.<FF>
act = nak

[RULE anything]
act = silent
)";

TEST(Scenario, ReadsFactsAndRulesInFileOrder) {
  devsim::Scenario sc;
  k::Status s = devsim::read_scenario(kScenario, &sc);
  ASSERT_TRUE(s.ok()) << s.message();
  // Stops here if the fact is missing, since the next line dereferences the same lookup.
  ASSERT_NE(sc.fact("model"), nullptr);
  EXPECT_EQ(*sc.fact("MODEL"), "iSC250");
  EXPECT_EQ(*sc.fact("serial"), "S 100 ");
  EXPECT_EQ(sc.fact("kernel"), nullptr);
  ASSERT_EQ(sc.rules.size(), 4u);
  const devsim::Rule& late = sc.rules[0];
  EXPECT_EQ(late.name, "late-reset");
  EXPECT_EQ(late.on, bytes("00."));
  EXPECT_EQ(late.act, devsim::Act::kReply);
  EXPECT_EQ(late.reply, bytes("00.0000"));
  EXPECT_EQ(late.delay_ms, 200);
  EXPECT_EQ(late.times, 1);
  // The literal is in two pieces because a \x escape takes in all hex digits that follow, and
  // would swallow 0001.
  EXPECT_EQ(sc.rules[1].reply, bytes("00.\x1C" "0001"));
  EXPECT_EQ(sc.rules[1].act, devsim::Act::kReply);  // the default
  EXPECT_EQ(sc.rules[2].on, (Bytes{'3', '1', '.', 0xFF}));
  EXPECT_EQ(sc.rules[2].act, devsim::Act::kNak);
  EXPECT_EQ(sc.rules[3].act, devsim::Act::kSilent);
  EXPECT_TRUE(sc.rules[3].on.empty());
}

TEST(Scenario, FirstMatchingRuleAnswersUntilItsTimesAreUsed) {
  devsim::Scenario sc;
  ASSERT_TRUE(devsim::read_scenario(kScenario, &sc).ok());
  struct Step {
    Bytes message;
    const char* rule;
  };
  // The order of the steps matters: the first uses up late-reset, so the same message then falls
  // through to reset.
  const Step kSteps[] = {
      {bytes("00.0000"), "late-reset"},  // times = 1
      {bytes("00.0000"), "reset"},
      {bytes("00.0000"), "reset"},       // for ever
      {Bytes{'3', '1', '.', 0xFF, '1'}, "lost-frame"},
      {bytes("31.1"), "anything"},       // the prefix wants 0xFF
      {bytes("0"), "anything"},          // shorter than every prefix but the empty one
  };
  for (const Step& st : kSteps) {
    SCOPED_TRACE(st.rule);
    devsim::Rule* r = sc.match(st.message);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->name, st.rule);
  }
  devsim::Scenario none;
  ASSERT_TRUE(devsim::read_scenario("[device]\nmodel = x\n", &none).ok());
  // Without rules there is no catch-all either, so the caller gets a null pointer and has to
  // answer by itself.
  EXPECT_EQ(none.match(bytes("00.")), nullptr);
}

TEST(Scenario, RefusalsNameTheSectionAndKey) {
  struct Bad {
    const char* text;
    const char* error;
  };
  // The two delays lie just outside the range at either end, and a rule section without a name is
  // reported as an unknown section.
  const Bad kBad[] = {
      {"[terminal]\nmodel = x\n", "[terminal]: unknown section"},
      {"[rule]\nact = nak\n", "[rule]: unknown section"},
      {"[rule a]\nwhen = 00.\n", "[rule a]: unknown key 'when'"},
      {"[rule a]\nact = shout\n", "[rule a] act: 'shout' is not reply, ack_only, silent, nak or drop"},
      {"[rule a]\ndelay_ms = -1\n", "[rule a] delay_ms: '-1' is not a delay of 0 to 3600000 ms"},
      {"[rule a]\ndelay_ms = 3600001\n",
       "[rule a] delay_ms: '3600001' is not a delay of 0 to 3600000 ms"},
      {"[rule a]\ntimes = x\n", "[rule a] times: 'x' is not a count"},
      {"[rule a]\nraw = maybe\n", "[rule a] raw: 'maybe' is not yes or no"},
  };
  for (const Bad& b : kBad) {
    SCOPED_TRACE(b.text);
    devsim::Scenario sc;
    k::Status s = devsim::read_scenario(b.text, &sc);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.message(), b.error);
  }
  devsim::Scenario sc;
  k::Status s = devsim::read_scenario("[rule a]\nreply = 00.<FS\n", &sc);
  ASSERT_FALSE(s.ok());
  // Only the start is compared, because the message goes on with the reason why the notation was
  // refused.
  EXPECT_NE(s.message().find("[rule a] reply: '00.<FS' "), std::string::npos) << s.message();
  EXPECT_FALSE(devsim::read_scenario_file("/nonexistent/scenario.ini", &sc).ok());
}

}  // namespace
