// The prompts against the simulated terminal on the virtual clock: card class, confirmation,
// input, select amount, print and card removal.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/pax/tests/pax_testing.h"
#include "kdevices/kd_dev.h"
#include "kdevices/kd_load.h"

namespace {

using pax_test::Callback;
using pax_test::facts_of;

// Tests call mark() just before a prompt and then compare sent() with the exact frames expected,
// which leaves out what the open or an earlier prompt sent. The flags of open_with() fix in
// advance which button the terminal presses or what text it enters.
class PaxPrompts : public pax_test::PaxFixture {
 protected:
  void open_with(const std::vector<std::string>& flags, const char* scenario = "") {
    attach(facts_of(flags), scenario);
    dev()->load = KD_load_create();
    ASSERT_TRUE(open(dev()));
  }
  // The host frames after the open's.
  std::vector<std::string> sent() {
    std::vector<std::string> all = host_frames(sim());
    // The start is capped at the list's size, so a mark taken on a longer transcript, such as that
    // of an earlier terminal, gives an empty list instead of an iterator past the end.
    return {all.begin() + static_cast<long>(std::min<size_t>(all.size(), opened_)), all.end()};
  }
  void mark() { opened_ = host_frames(sim()).size(); }
  Callback& cardclass(KD_cardclass_t classes) {
    return run([&](Callback& c) { return KD_dev_cardclass(dev(), classes, c.cb(), c.arg()); });
  }
  // The choices come from the device's load, not from the call, so this works only after
  // open_with() has made the load. Options are separated by '|'.
  Callback& select(KD_amount_type_t type, const char* options) {
    EXPECT_TRUE(KD_load_set_configfield(
        dev()->load,
        type == KD_AMOUNT_TYPE_TIP ? KD_LOAD_CONFIG_TIP_OPTIONS : KD_LOAD_CONFIG_CASHBACK_OPTIONS,
        options));
    return run([&](Callback& c) {
      return KD_dev_select_amount(dev(), type, KD_TRANTYPE_PURCHASE, 1000, c.cb(), c.arg());
    });
  }
  // Until mark() is called this is 0, and sent() then returns the open's frames as well.
  size_t opened_ = 0;
};

TEST_F(PaxPrompts, CardClassButtonsAndTheChosenClass) {
  open_with({"--button", "2"});
  mark();
  Callback& c = cardclass(KD_CARDCLASS_CREDIT | KD_CARDCLASS_DEBIT);
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  // The value is the number of the class, not just the button's: debit alone, below, also gives 2
  // with no button pressed.
  EXPECT_EQ(c.value("cardclass"), "2");
  EXPECT_EQ(sent(), (std::vector<std::string>{"> A06<FS>1.44<FS>SELECT PAYMENT TYPE<FS>CREDIT<FS>"
                                              "DEBIT<FS><FS><FS><FS>1<FS>"}));
  // Credit and gift offer credit alone.
  mark();
  // The terminal still presses button 2, but only CREDIT is on offer, so the answer matches no
  // entry and ends in a device error.
  Callback& gift = cardclass(KD_CARDCLASS_CREDIT | KD_CARDCLASS_GIFT);
  EXPECT_EQ(gift.result(), KD_RESULT_DEVICE_ERROR);
  EXPECT_EQ(gift.value("error"), "Unsupported selection (0x2)");
  EXPECT_EQ(sent(),
            (std::vector<std::string>{
                "> A06<FS>1.44<FS>SELECT PAYMENT TYPE<FS>CREDIT<FS><FS><FS><FS><FS>1<FS>"}));
  // One class answers at once.
  mark();
  Callback& one = cardclass(KD_CARDCLASS_DEBIT);
  EXPECT_EQ(one.value("cardclass"), "2");
  EXPECT_TRUE(sent().empty());
}

TEST_F(PaxPrompts, ConfirmSendsTheFirst32CharactersAndReadsTheButton) {
  open_with({"--button", "2"});
  mark();
  const std::string message(40, 'M');
  Callback& c = run([&](Callback& cb) {
    return KD_dev_confirm(dev(), message.c_str(), nullptr, KD_TRANTYPE_PURCHASE, 0, cb.cb(),
                          cb.arg());
  });
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  EXPECT_EQ(c.value("confirmed"), "no");
  const std::vector<std::string> f = sent();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].rfind("> A56<FS>1.44<FS>" + std::string(32, 'M') + "<FS><FS>", 0), 0u) << f[0];
  std::string tail;
  for (int i = 0; i < 11; ++i) tail += "<FS>";
  // The transcript writes each separator as the four characters <FS>, so the end compared here is
  // 11 times 4 plus the final 0, or 45 characters.
  EXPECT_EQ(f[0].substr(f[0].size() - tail.size() - 1), tail + "0");
  EXPECT_NE(f[0].find("<FS>YES<FS><FS>NO<FS>"), std::string::npos) << f[0];
}

TEST_F(PaxPrompts, EmptyAmountInputIsZero) {
  open_with({"--text", ""});
  Callback& c = run(
      [&](Callback& cb) { return KD_dev_input(dev(), KD_INPUTTYPE_AMOUNT, cb.cb(), cb.arg()); });
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  EXPECT_EQ(c.value("input"), "0");
}

TEST_F(PaxPrompts, TipChoicesAndTheOtherButtonAskForAnAmount) {
  open_with({"--button", "4", "--text", "250"});
  mark();
  Callback& c = select(KD_AMOUNT_TYPE_TIP, "15|18|20|other");
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  // Button 4 is OTHER, so a second frame, the A36 entry, asks for the amount and the 250 typed
  // there is returned as it is. No percentage of the 1000 passed by select() is involved.
  EXPECT_EQ(c.value("amount"), "250");
  const std::vector<std::string> f = sent();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_NE(f[0].find("<FS>15%<FS>18%<FS>20%<FS>OTHER<FS><FS>1<FS>"), std::string::npos) << f[0];
  EXPECT_EQ(f[1].rfind("> A36<FS>1.44<FS>", 0), 0u);
}

TEST_F(PaxPrompts, TheNoButtonOfAOneEntryListCancels) {
  open_with({"--button", "2"});
  Callback& c = select(KD_AMOUNT_TYPE_CASHBACK, "20");
  // With a single choice the second button means no. The operation then ends as canceled, although
  // nobody called KD_cancel().
  EXPECT_EQ(c.result(), KD_RESULT_CANCEL);
  EXPECT_EQ(c.value("error"), "Canceled");
}

TEST_F(PaxPrompts, PrintSendsAtMost4000Bytes) {
  open_with({});
  const std::string text(5000, 'P');
  Callback& c = run([&](Callback& cb) {
    return KD_dev_print(dev(), text.data(), text.size(), cb.cb(), cb.arg());
  });
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  // One print of 4000 bytes shows that the remaining 1000 are dropped, not sent in a second
  // request, while the result is still success.
  ASSERT_EQ(sim().printed().size(), 1u);
  EXPECT_EQ(sim().printed()[0], std::string(4000, 'P'));
}

TEST_F(PaxPrompts, UnansweredPrintEndsTimeout) {
  open_with({}, "[rule r]\non = A60\nact = ack_only\n");
  Callback& c = callback();
  ASSERT_EQ(KD_dev_print(dev(), "HELLO", 5, c.cb(), c.arg()), KD_RESULT_SUCCESS);
  run_until(c);
  EXPECT_EQ(c.result(), KD_RESULT_TIMEOUT);
  ASSERT_FALSE(sim().times_of("A14").empty());
  // A print has a limit of 90000 ms, counted from the first A60 to the last cancel.
  EXPECT_EQ(sim().times_of("A14").back() - sim().times_of("A60").front(), 90000);
}

TEST_F(PaxPrompts, RemoveCardPrompt) {
  open_with({});
  mark();
  Callback& c = run([&](Callback& cb) { return KD_dev_remove_card(dev(), cb.cb(), cb.arg()); });
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  // The whole list is compared, so the prompt must take a single A44 and no further frame.
  EXPECT_EQ(sent(), (std::vector<std::string>{"> A44<FS>1.44<FS>PLEASE REMOVE CARD<FS><FS>1"}));
}

}  // namespace
