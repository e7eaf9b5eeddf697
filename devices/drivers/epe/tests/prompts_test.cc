// The EPE screens against the simulated terminal on the virtual clock, as kdevctl runs them:
// confirmation, numeric input, list, card class and amount selections, and the poll's limit.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/epe/tests/epe_testing.h"
#include "drivers/testing/scenario_rows.h"
#include "kbase/list.h"
#include "kdevices/kd_dev.h"
#include "kdevices/kd_load.h"
#include "tools/kdevctl/ops.h"

namespace {

// Each row drives one prompt through the simulated terminal and states everything that can be seen
// of it. The flags in sim script the customer's answers, word is parsed into a single kdevctl
// operation, and out is compared with what kdevctl prints for it. AsKdevctlRunsThem supplies the
// open and close sections itself, so a row must not contain them. The behaviour that needs the
// clock, the transcript or the API directly is tested by the EpePromptLimits cases below.
struct PromptRow {
  const char* name;
  std::vector<std::string> sim;    // epe-sim flags
  std::string word;                // one kdevctl operation word
  std::string out;                 // its lines between the open and the close
  // Compared with whole transcript lines, not searched for inside them, so it must be spelled in
  // full with the leading marker. Left null, the check is skipped.
  const char* not_sent = nullptr;  // a host line that must not appear
};

// The simulator counts menu items from 1, while the list result counts from 0: choice 2 of Red and
// Green gives idx=1. The amount rows depend on the options set in device(). Choice 2 of the cash
// back menu is 20, printed as 2000, and choice 3 is the keyed amount. The tip menu has two keyed
// entries after 15 and 20: choice 3 asks for a percent and choice 4 for an amount. Several answers
// in one flag are used in order, so Maybe is passed over before Clear answers no.
const PromptRow kPromptRows[] = {
    {"ConfirmYes", {"--button", "Yes"}, "confirm:Pay now?", "result=SUCCESS\nconfirmed=yes\n"},
    {"ConfirmSkipsValuesOfNoMeaningThenClear",
     {"--button", "Maybe,Clear"},
     "confirm:Pay now?",
     "result=SUCCESS\nconfirmed=no\n"},
    {"InputSkipsPageClosedAndEnter",
     {"--entry", "pageclosed,Enter,12345"},
     "input:1",
     "result=SUCCESS\ninput=12345\n"},
    {"InputCancelled",
     {"--entry", "Cancel"},
     "input:2",
     "result=CANCEL\nerror=Cancelled\ninput=Cancel\n"},
    {"ListChoice", {"--choice", "2"}, "list:Pick,Red,Green", "result=SUCCESS\nidx=1\n"},
    {"ListItemWithAQuote",
     {"--choice", "1"},
     "list:Pick,Re\"d,Green",
     "result=INVALIDUSE\nerror=Invalid character ('\"') in item 0\n",
     "> GET /cgi-bin/page/show?path=pinpad/stock_Menu.html"},
    {"ListChoiceOutOfRange",
     {"--choice", "9"},
     "list:Pick,Red,Green",
     "result=DEVICE_ERROR\nerror=Failure during menu selection: selected index '9' is out of "
     "range\n"},
    {"MenuCancelled", {"--choice", "Cancel"}, "list:Pick,Red", "result=CANCEL\nerror=Cancelled\n"},
    {"OneCardClassNeedsNoMenu",
     {},
     "cardclass:CREDIT",
     "result=SUCCESS\ncardclass=1\n",
     "> GET /cgi-bin/page/show?path=pinpad/stock_Menu.html"},
    {"CardClassChoice",
     {"--choice", "2"},
     "cardclass:CREDIT|DEBIT|GIFT",
     "result=SUCCESS\ncardclass=2\n"},
    {"CashbackChoiceInMinorUnits",
     {"--choice", "2"},
     "select_amount:cashback,1000",
     "result=SUCCESS\namount=2000\n"},
    {"CashbackOtherAmountIsKeyed",
     {"--choice", "3", "--entry", "750"},
     "select_amount:cashback,1000",
     "result=SUCCESS\namount=750\n"},
    {"TipChoiceIsAPercent",
     {"--choice", "1"},
     "select_amount:tip,1000",
     "result=SUCCESS\npercent=15\n"},
    {"TipOtherPercentIsKeyed",
     {"--choice", "3", "--entry", "18"},
     "select_amount:tip,1000",
     "result=SUCCESS\npercent=18\n"},
    {"PageEventsOfTheConfirmScreen",
     {"--page-events", "Maybe,Clear"},
     "confirm:Pay?",
     "result=SUCCESS\nconfirmed=no\n"},
    {"PageEventsOfTheNumericEntry",
     {"--page-events", "pageclosed,Enter,5551234"},
     "input:1",
     "result=SUCCESS\ninput=5551234\n"},
    {"TheMenuShownThenItsSecondItem",
     {"--menu-show", "0", "--page-events", "2"},
     "list:Pick,a,b",
     "result=SUCCESS\nidx=1\n"},
    {"TheMenuHasNoThirdItem",
     {"--menu-show", "0", "--page-events", "3"},
     "list:Pick,a,b",
     "result=DEVICE_ERROR\nerror=Failure during menu selection: selected index '3' is out of "
     "range\n"},
    {"TheMenuCannotBeShown",
     {"--menu-show", "1", "--page-events", "2"},
     "list:Pick,a,b",
     "result=DEVICE_ERROR\nerror=Cannot display menu selection screen\n",
     "> GET /cgi-bin/page/event?timeout=1"},
    {"TheMenuAnswersTwoCharacters",
     {"--menu-show", "10", "--page-events", "2"},
     "list:Pick,a,b",
     "result=DEVICE_ERROR\nerror=Invalid error length received (expected 1, received 2\n"},
    {"TheMenuAnswersALetter",
     {"--menu-show", "x", "--page-events", "2"},
     "list:Pick,a,b",
     "result=DEVICE_ERROR\nerror=Failed to read error response code\n"},
    {"TipOtherAmountIsKeyed",
     {"--choice", "4", "--entry", "250"},
     "select_amount:tip,1000",
     "result=SUCCESS\namount=250\n"},
};

class EpePrompts : public epe_test::EpeFixture, public ::testing::WithParamInterface<PromptRow> {
 protected:
  // A device whose load record offers tips of 15 and 20 percent and cash back of 10 and 20,
  // each with another amount.
  KD_dev_t* device(const std::vector<std::string>& flags) {
    // This function owns the load record. The options have to be set before create() receives it,
    // and it is destroyed as soon as create() returns, ahead of make().
    KD_load_t* load = KD_load_create();
    KD_load_set_configfield(load, KD_LOAD_CONFIG_TIP_OPTIONS, "15|20|other");
    KD_load_set_configfield(load, KD_LOAD_CONFIG_CASHBACK_OPTIONS, "10|20|other");
    create(KD_DEV_TYPE_EQUINOX_EPE, KD_CONN_IP, load, "127.0.0.1:1");
    KD_load_destroy(load);
    return make(flags);
  }
};

TEST_P(EpePrompts, AsKdevctlRunsThem) {
  const PromptRow& row = GetParam();
  ASSERT_NE(device(row.sim), nullptr);
  // The result of release() goes straight to the runner, so the device must have been checked for
  // null before this line.
  const std::string out = kdevctl::run_in_process(el_, release(), kd_drv_test::ops_of({row.word}));
  // The word is echoed as the section heading: ConfirmYes expects the open section, then the
  // heading with its two result lines, then the close. A prompt that is cancelled or fails still
  // expects a successful close.
  EXPECT_EQ(out, "== open\nresult=SUCCESS\n== " + row.word + "\n" + row.out +
                     "== close\nresult=SUCCESS\n");
  // Comparing a std::string with a null pointer is undefined, so rows without a forbidden line
  // must not reach the loop.
  if (row.not_sent != nullptr) {
    for (const std::string& l : host_lines()) EXPECT_NE(l, row.not_sent);
  }
}

// GoogleTest needs these names to be unique and to hold only letters, digits and underscores, so
// row names follow the same rule.
std::string prompt_row_name(const ::testing::TestParamInfo<PromptRow>& i) { return i.param.name; }
INSTANTIATE_TEST_SUITE_P(Rows, EpePrompts, ::testing::ValuesIn(kPromptRows), prompt_row_name);

class EpePromptLimits : public epe_test::EpeFixture {};

TEST_F(EpePromptLimits, AConfirmWithoutAnswerTimesOutAfterTenMinutes) {
  ASSERT_TRUE(open(make({})));
  kd_drv_test::Callback& c = callback();
  ASSERT_EQ(KD_dev_confirm(dev(), "Sure?", "", 1, 100, c.cb(), c.arg()), KD_RESULT_SUCCESS);
  const int64_t start = clock.now_ms();
  // The limit of 700000 ms lies beyond the ten minutes expected, so a late timeout still completes
  // and is reported by the range checks below. The upper bound of 602000 leaves room for a poll
  // already under way when the time runs out.
  run_until(c, 700000);
  ASSERT_TRUE(c.done());
  EXPECT_EQ(c.result(), KD_RESULT_TIMEOUT);
  EXPECT_EQ(c.value("error"), "timeout");
  EXPECT_GE(c.time_ms() - start, 600000);
  EXPECT_LT(c.time_ms() - start, 602000);
}

TEST_F(EpePromptLimits, PollsThatFindNothingArePacedByAPause) {
  ASSERT_TRUE(open(make({})));  // the customer never answers; each poll waits its second
  kd_drv_test::Callback& c = callback();
  ASSERT_EQ(KD_dev_confirm(dev(), "Sure?", "", 1, 100, c.cb(), c.arg()), KD_RESULT_SUCCESS);
  clock.advance_ms(8000);
  std::vector<int64_t> polls;
  for (const devsim::Transcript::Line& l : sim_->transcript().lines()) {
    // The open sends the same request with timeout=0 to drain old events. Matching timeout=1
    // exactly keeps that line out of the measured gaps.
    if (l.text == "> GET /cgi-bin/page/event?timeout=1") polls.push_back(l.time_ms);
  }
  // Without this the loop below could pass with no gaps to look at. Three polls give at least two
  // gaps, and 8000 ms at 1100 ms a poll leaves time for about seven.
  ASSERT_GE(polls.size(), 3u);
  for (size_t i = 1; i < polls.size(); ++i) EXPECT_GE(polls[i] - polls[i - 1], 1100) << i;
}

// The kdevctl list word separates its items with commas, so such an item can only be handed over
// through the API.
TEST_F(EpePromptLimits, AnItemWithACommaIsRefusedBeforeAnythingIsSent) {
  ASSERT_TRUE(open(make({"--page-events", "1"})));
  // Counted after the open, so that the final comparison covers only what the selection itself
  // sends.
  const size_t before = host_lines().size();
  K_str_list_t* items = K_str_list_create(0);
  K_str_list_append(items, "a,b");
  K_str_list_append(items, "c");
  kd_drv_test::Callback& c = callback();
  const KD_result_t r = KD_dev_select_from_list(dev(), "Pick", items, c.cb(), c.arg());
  // The list goes away before the loop runs, so an accepted selection has to manage without the
  // caller's items from here on.
  K_str_list_destroy(items);
  // A refusal may come as the return value or through the callback. The loop runs only when the
  // call was accepted, and the next check takes the result from whichever path applied.
  if (r == KD_RESULT_SUCCESS) run_until(c);
  EXPECT_EQ(r == KD_RESULT_SUCCESS ? c.result() : r, KD_RESULT_INVALIDUSE);
  EXPECT_EQ(c.value("error"), "Invalid character (',') in item 0");
  EXPECT_EQ(host_lines().size(), before);
}

TEST_F(EpePromptLimits, TheConfirmScreenGetsTheTypeAndAmount) {
  ASSERT_TRUE(open(make({"--button", "Yes"})));
  kd_drv_test::Callback& c = callback();
  ASSERT_EQ(KD_dev_confirm(dev(), "Pay?", "", 1, 1234, c.cb(), c.arg()), KD_RESULT_SUCCESS);
  run_until(c);
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS);
  EXPECT_EQ(sim_->variables().at("Message"), "Pay?");
  // The amount 1234 is in minor units and reaches the page as $12.34, with the double quotes being
  // part of the variable's value. A variable that was not set makes at() throw, which also fails
  // the test.
  EXPECT_EQ(sim_->variables().at("dollarAmount"), "\"$12.34\"");
  EXPECT_EQ(sim_->variables().at("YesBtnOn"), "1");
  EXPECT_EQ(sim_->variables().at("LanguageCode"), "en");
  EXPECT_EQ(sim_->variables().count("form.Title"), 1u);
}

}  // namespace
