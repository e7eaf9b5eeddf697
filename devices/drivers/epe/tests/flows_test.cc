// The EPE flows against the simulated terminal on the virtual clock: the open's timeout and
// cancel, a reopen, a swapped terminal, and the pole display's timers.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/scenario.h"
#include "drivers/epe/driver.h"
#include "drivers/epe/tests/epe_testing.h"
#include "kbase/hash_dict.h"
#include "kbase/list.h"
#include "kbase/store.h"
#include "kdevices/kd_dev.h"

namespace {

using kd_drv_test::Callback;

// Runs whole device operations against the simulator and judges them by their results, the
// requests the terminal saw and the virtual time between them. The open tests cover a silent
// terminal, a cancel, a second open and a changed serial number; the device outlives each
// simulator, so what it remembers from one open shapes the next. One test calls the driver's slots
// directly to check refusals. The pole tests set the payment flag in the device's state store by
// hand, send text and step the clock to see when the variables and the page go out.
constexpr const char* kSysinfo = "> GET /cgi-bin/platform/sysinfo";

class EpeFlows : public epe_test::EpeFixture {
 protected:
  // Starts the open and runs until the simulator has seen `prefix`.
  Callback& open_until(const std::string& prefix) {
    // Stepping one millisecond at a time stops the clock close to the request, so a caller can act
    // while the answer is still owed. The search gives up after 100 ms and reports the missing
    // line without ending the test.
    Callback& c = callback();
    char err[128] = "";
    EXPECT_EQ(KD_open(dev(), c.cb(), c.arg(), err, sizeof err), KD_RESULT_SUCCESS) << err;
    clock.run_until_idle();
    for (int i = 0; i < 100 && time_of(prefix) < 0; ++i) clock.advance_ms(1);
    EXPECT_GE(time_of(prefix), 0) << prefix;
    return c;
  }
  // Matches whole lines, unlike time_of(), which takes a prefix. Only the current simulator is
  // counted, so the numbers start again from zero after make().
  size_t count(const std::string& line) const {
    const std::vector<std::string> lines = host_lines();
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
  }
};

TEST_F(EpeFlows, SilentToSysinfoTimesOutSixtySecondsAfterTheRequest) {
  make({"--silent", "platform/sysinfo"});
  Callback& c = open_until(kSysinfo);
  run_until(c);
  ASSERT_TRUE(c.done());
  EXPECT_EQ(c.result(), KD_RESULT_TIMEOUT);
  EXPECT_EQ(c.value("error"), "timeout");
  // Measured from the request and not from the start of the open, so time spent before sysinfo
  // does not count towards the limit.
  EXPECT_EQ(c.time_ms() - time_of(kSysinfo), 60000);
}

TEST_F(EpeFlows, CancelWhileSysinfoIsOwedAnswersCancel) {
  make({"--silent", "platform/sysinfo"});
  Callback& c = open_until(kSysinfo);
  const int64_t asked = clock.now_ms();
  Callback& cancel = callback();
  ASSERT_EQ(KD_cancel(dev(), cancel.cb(), cancel.arg()), KD_RESULT_SUCCESS);
  // The limit of 5000 ms is far below the 60 second timeout, so a result that arrives here can
  // only come from the cancel.
  run_until(c, 5000);
  ASSERT_TRUE(c.done());
  EXPECT_EQ(c.result(), KD_RESULT_CANCEL);
  EXPECT_LT(c.time_ms() - asked, 1000);
}

TEST_F(EpeFlows, ASecondOpenSkipsTheSystemInformation) {
  ASSERT_TRUE(open(make({"--loadid", "L1"})));
  EXPECT_EQ(count(kSysinfo), 1u);
  EXPECT_EQ(close(), KD_RESULT_SUCCESS);
  ASSERT_TRUE(open(make({"--loadid", "L2"})));
  // The new simulator has an empty log, so zero means that the second open did not ask at all; the
  // device still holds what it learned in the first.
  EXPECT_EQ(count(kSysinfo), 0u);
  EXPECT_EQ(count("> GET /cgi-bin/platform/date/get"), 1u);
  EXPECT_EQ(count("> GET /cgi-bin/file/get?path=pinpad/files/EMV_CONF.XML"), 1u);
  // The reset of the second open runs the cancel and the idle screen: the applications are known.
  EXPECT_EQ(host_lines().front(), "> GET /cgi-bin/payment/clear");
}

TEST_F(EpeFlows, AnotherSerialNumberOnTheNextReadIsASwap) {
  ASSERT_TRUE(open(make({})));
  EXPECT_EQ(close(), KD_RESULT_SUCCESS);
  // Without this the second open would skip sysinfo, as the test above shows, and the new serial
  // number would not be read from it.
  kd::epe::data(dev())->device_info_read = 0;  // as an IP-client or reboot open does
  make({"--serial", "7654321"});
  Callback& c = callback();
  char err[128] = "";
  // Opened through KD_open so that the test holds the callback and can read both serial numbers
  // from it.
  ASSERT_EQ(KD_open(dev(), c.cb(), c.arg(), err, sizeof err), KD_RESULT_SUCCESS);
  run_until(c);
  EXPECT_EQ(c.result(), KD_RESULT_DEVICE_SWAPPED);
  EXPECT_EQ(c.value("error"), "Device swapped!");
  EXPECT_EQ(c.value("serialnum_previous"), "1234567");
  EXPECT_EQ(c.value("serialnum"), "7654321");
}

TEST_F(EpeFlows, ADateOf64CharactersOrMoreIsNotTheDeviceTime) {
  ASSERT_TRUE(open(make({"--date", std::string(63, 'd')})));
  EXPECT_STREQ(K_hash_dict_get(dev()->info, "device_time"), std::string(63, 'd').c_str());
  EXPECT_EQ(close(), KD_RESULT_SUCCESS);
  ASSERT_TRUE(open(make({"--date", std::string(64, 'e')})));
  // The value of 64 characters is dropped, not cut short. The device's info survives the close, so
  // the time from the first open is still there.
  EXPECT_STREQ(K_hash_dict_get(dev()->info, "device_time"), std::string(63, 'd').c_str());
}

TEST_F(EpeFlows, SlotChecksAndRefusals) {
  ASSERT_TRUE(open(make({})));
  KD_dev_t* d = dev();
  // The slots are called directly, so these checks are the driver's own and not those of the
  // KD_dev_ functions in front of it.
  const KD_driver_slots_t& s = d->slots;
  // A refused input type comes after the full clear; a running payment refuses before it.
  K_store_set_str(d->state, kd::epe::kPoleText, "pole");
  EXPECT_EQ(s.input(d, 6), KD_RESULT_INVALIDUSE);
  EXPECT_FALSE(K_store_exists(d->state, kd::epe::kPoleText));
  // Set by hand in place of a real payment; the refusals below depend only on this flag in the
  // store.
  K_store_set_bool(d->state, kd::epe::kPaymentActive, true);
  K_store_set_str(d->state, kd::epe::kPoleText, "pole");
  EXPECT_EQ(s.input(d, 6), KD_RESULT_CANNOTRUN);
  EXPECT_EQ(s.confirm(d, "Sure?", "", 1, 100), KD_RESULT_CANNOTRUN);
  EXPECT_EQ(s.print(d, reinterpret_cast<const uint8_t*>("x"), 1), KD_RESULT_CANNOTRUN);
  // The pole text survived all three refused calls, which shows that the payment check comes
  // before the clear.
  EXPECT_TRUE(K_store_exists(d->state, kd::epe::kPoleText));
  K_store_remove(d->state, kd::epe::kPaymentActive);
  // The reverse condition: completing a payment is refused when none is running.
  EXPECT_EQ(s.payment_complete(d, "", false), KD_RESULT_CANNOTRUN);
  // Outside a payment, the empty question itself is what gets refused; the same slot answered
  // CANNOTRUN above while the flag was set.
  EXPECT_EQ(s.confirm(d, "", "", 1, 100), KD_RESULT_INVALIDUSE);
  EXPECT_EQ(s.upload_file(d, nullptr, 3, "a.txt"), KD_RESULT_INVALIDUSE);
  EXPECT_EQ(s.pin(d, "4761", 2), KD_RESULT_FUNCNOTSUPPORTED);
  // An empty list of amounts leaves nothing to choose from. The list still belongs to the test
  // after the call and is destroyed here.
  K_u64_list_t* none = K_u64_list_create(0);
  EXPECT_EQ(s.select_amount(d, 1, 1, 100, none, false), KD_RESULT_INVALIDUSE);
  K_u64_list_destroy(none);
}

class EpePole : public EpeFlows {
 protected:
  // The callback must be done without the clock moving: an update only stores the text and reports
  // success, and any request to the terminal follows on a timer. The assertions end this helper
  // alone, not the test that called it.
  void update(const char* text) {
    Callback& c = callback();
    ASSERT_EQ(KD_dev_update_pole(dev(), text, c.cb(), c.arg()), KD_RESULT_SUCCESS);
    clock.run_until_idle();
    ASSERT_TRUE(c.done());
    EXPECT_EQ(c.result(), KD_RESULT_SUCCESS);
  }
  // Stands in for a payment that has reached its first step, after which pole text goes to the
  // terminal without waiting.
  void step_seen() { K_store_set_bool(dev()->state, kd::epe::kPaymentStepSeen, true); }
};

TEST_F(EpePole, BeforeAnyPaymentStepTheTextWaitsForThePaymentFlow) {
  ASSERT_TRUE(open(make({})));
  const size_t before = host_lines().size();
  update("Item 1");
  clock.advance_ms(100);
  EXPECT_EQ(host_lines().size(), before);
  bool pending = false;
  // Both parts matter: the flag has to exist and be true, since the text would otherwise be lost
  // and not merely delayed.
  EXPECT_TRUE(K_store_get_bool(dev()->state, kd::epe::kPolePending, &pending) && pending);
}

TEST_F(EpePole, AfterAPaymentStepPostsTheVariablesThenShowsThePage) {
  ASSERT_TRUE(open(make({})));
  step_seen();
  update("item one");
  clock.advance_ms(1);
  ASSERT_GE(time_of("> POST /cgi-bin/variable/set"), 0);
  // The terminal gets the text in quotes with each word capitalised, although the update was in
  // lower case.
  EXPECT_EQ(sim_->variables().at("Message"), "\"Item One\"");
  EXPECT_EQ(sim_->variables().at("TCMsg"), "");
  EXPECT_EQ(sim_->variables().at("DisplayTrans"), "0");
  EXPECT_EQ(sim_->variables().count("Btn1"), 1u);
  EXPECT_EQ(sim_->variables().count("Btn2"), 1u);
  // Longer than the 10 ms between the post and the page, so the page request has gone out by the
  // time it is looked up.
  clock.advance_ms(20);
  const int64_t show =
      time_of("> GET /cgi-bin/page/show?path=pinpad/stock_TwoButtonScrollable.html");
  EXPECT_EQ(show - time_of("> POST /cgi-bin/variable/set"), 10);
  // Shown once: the next update posts the variables only.
  update("item two");
  clock.advance_ms(50);
  EXPECT_EQ(count("> GET /cgi-bin/page/show?path=pinpad/stock_TwoButtonScrollable.html"), 1u);
  // Updates add up: the second post carries both lines, not just the new one.
  EXPECT_EQ(sim_->variables().at("Message"), "\"Item One\nItem Two\"");
}

TEST_F(EpePole, AnOlderPinpadGetsNoPolePage) {
  ASSERT_TRUE(open(make({"--pinpad", "1.19.0", "--apps", "desktop=1,payment=1,pinpad=1.19.0"})));
  step_seen();
  update("item");
  clock.advance_ms(100);
  // The variables are still posted to the older version; only the page request is left out.
  // Checking the post first shows that the timers did run.
  EXPECT_GE(time_of("> POST /cgi-bin/variable/set"), 0);
  EXPECT_EQ(time_of("> GET /cgi-bin/page/show?path=pinpad/stock_TwoButtonScrollable.html"), -1);
}

TEST_F(EpePole, ThePageWaitsWhileAnEarlierResponseIsOwed) {
  ASSERT_TRUE(open(make({})));
  // Set after the open, so that only the exchanges of the pole display are slowed.
  sim_->facts().late_ms = 45;
  step_seen();
  update("item");
  clock.advance_ms(200);
  const int64_t post = time_of("> POST /cgi-bin/variable/set");
  const int64_t show =
      time_of("> GET /cgi-bin/page/show?path=pinpad/stock_TwoButtonScrollable.html");
  // With a delay of 45 ms the tries at 10, 20, 30 and 40 ms still find the answer owed, and the
  // one at 50 ms goes out.
  ASSERT_GE(post, 0);
  // Tried every 10 ms; it goes out on the first try after the post's response came at 45 ms.
  EXPECT_EQ(show - post, 50);
}

TEST_F(EpePole, AFailedAnswerOwedToAnEarlierRequestIsNotTheRunningOperationsResult) {
  ASSERT_TRUE(open(make({})));
  step_seen();
  devsim::Scenario scenario;
  ASSERT_TRUE(devsim::read_scenario("[rule r]\non = POST /cgi-bin/variable/set\n"
                                    "reply = HTTP/1.1 500 Oops<0D><0A>Content-Length: 0<0D><0A>"
                                    "<0D><0A>\n",
                                    &scenario)
                  .ok());
  sim_->set_scenario(&scenario);
  update("item");
  clock.advance_ms(1);
  // Taken after the post but before the first try for the page at 10 ms, so it holds the result
  // from before the 500 is read.
  const KD_result_t before = dev()->result_code;
  // The page request reads the 500, drops it and goes out on its next try; the device's result
  // (a running operation's) is left as it was.
  clock.advance_ms(20);
  EXPECT_GE(time_of("> GET /cgi-bin/page/show?path=pinpad/stock_TwoButtonScrollable.html"), 0);
  EXPECT_EQ(dev()->result_code, before);
  // The device may have no result dictionary at all, which is as good here as one without an
  // error.
  EXPECT_EQ(dev()->result != nullptr ? K_hash_dict_get(dev()->result, "error") : nullptr, nullptr);
}

TEST_F(EpePole, AnEmptyTextRemovesTheDisplayMessage) {
  ASSERT_TRUE(open(make({})));
  // Placed in the store by hand, to show that an empty update also removes a message the pole text
  // did not set.
  K_store_set_str(dev()->state, kd::epe::kMessage, "Thank you");
  update("item");
  update("");
  EXPECT_FALSE(K_store_exists(dev()->state, kd::epe::kPoleText));
  EXPECT_FALSE(K_store_exists(dev()->state, kd::epe::kMessage));
  EXPECT_FALSE(K_store_exists(dev()->state, kd::epe::kPoleActive));
}

TEST_F(EpePole, SevenUpdatesKeepTheLastSixLines) {
  ASSERT_TRUE(open(make({})));
  // The temporary string lives until the end of the full expression, so the pointer stays valid
  // for the whole update, which also runs the loop.
  for (int i = 1; i <= 7; ++i) update(std::to_string(i).c_str());
  const char* text = nullptr;
  ASSERT_TRUE(K_store_get_str(dev()->state, kd::epe::kPoleText, &text));
  // Lines are joined by line feeds with the oldest first; the seventh update pushes out the first.
  EXPECT_STREQ(text, "2\n3\n4\n5\n6\n7");
}

}  // namespace
