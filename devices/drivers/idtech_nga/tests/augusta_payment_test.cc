// The Augusta's payment flows against its simulator on the virtual clock: the chip
// transaction's three steps with their bytes, the reader's display messages, the swipe and its
// cancel, the cleanup after a failed start, the card removal and their timings.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/idtech_nga/tests/augusta_fixture.h"
#include "kbase/hash_dict.h"

namespace {

using augusta_test::base_flags;
using kd_drv_test::Callback;

// Runs payments through the public operations and compares callback results, request bytes and
// virtual times. A chip payment passes through start, continue and complete, and the driver
// remembers between them whether a transaction is open; a swipe is armed and then polled. Requests
// are recognised by their leading hex digits: 72460501 starts, 72460502 continues, 72460503
// completes, 724606 cancels, 724624 asks for the card status and 7346510130 polls for a swipe.
constexpr KD_interface_t kMsr = KD_INTERFACE_MSR;
constexpr KD_interface_t kContact = KD_INTERFACE_CONTACT;

class AugustaPayment : public augusta_test::AugustaFixture {
 protected:
  // `timeout_ms` goes to the driver as the card wait, while `limit_ms` bounds how long the test
  // loop runs. In the tests here, -1 gives a card wait of 150 s and 0 one without a limit.
  Callback& start(uint64_t amount, KD_interface_t interfaces, int64_t timeout_ms = -1,
                  int64_t limit_ms = 3600000) {
    struct Args {
      uint64_t amount;
      KD_interface_t interfaces;
      int64_t timeout;
    };
    // Static, so the lambda can read the values without a capture. Each call overwrites them,
    // which is harmless because `run` issues the operation before it returns.
    static Args a;
    a = {amount, interfaces, timeout_ms};
    return run(
        [](KD_dev_t* d, KD_op_cb_t cb, void* arg) {
          return KD_dev_payment_start(d, KD_TRANTYPE_PURCHASE, a.amount, false, a.interfaces,
                                      a.timeout, cb, nullptr, nullptr, arg);
        },
        limit_ms);
  }
  // Starts an operation without running the loop.
  template <class Call>
  Callback& begin_op(Call call) {
    // Unlike `run`, this does not wait for the answer, so a test can move the clock or cancel
    // while the operation is pending. The caller has to finish it with `run_until`.
    Callback& c = callback();
    EXPECT_EQ(call(dev(), c.cb(), c.arg()), KD_RESULT_SUCCESS);
    clock.run_until_idle();
    return c;
  }
  // The cancel has a callback of its own. The outcome the tests look at is in the callback of the
  // operation being cancelled.
  void cancel() {
    Callback& c = callback();
    EXPECT_EQ(KD_cancel(dev(), c.cb(), c.arg()), KD_RESULT_SUCCESS);
  }
  static bool has(const std::vector<std::string>& v, const std::string& prefix) {
    for (const std::string& s : v) {
      // Searching backwards from position 0 can match only at the start, so a prefix occurring
      // later in a payload does not count.
      if (s.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
};

TEST_F(AugustaPayment, ChipStartContinueCompleteSendTheirBodies) {
  // The three status flags choose the path: 0010 makes the start ask for a continue, 0004 makes
  // the continue go online, and 0002 ends the complete with success.
  open_with(base_flags({"--card", "chip", "--start-status", "0010", "--continue-status", "0004",
                        "--complete-status", "0002"}));
  Callback& s = start(1234, kMsr | kContact);
  EXPECT_EQ(s.result(), KD_RESULT_SUCCESS) << s.value("error");
  EXPECT_EQ(s.value("needcontinue"), "yes");
  // Tag 4F, length 07 and the seven bytes of the application identifier, in lower case as the
  // result shows hex.
  EXPECT_NE(s.value("icc").find("4f07a0000000031010"), std::string::npos) << s.value("icc");
  std::vector<std::string> out = sent();
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out[0], "72462001");
  // Tag 9F02 holds the amount as 12 decimal digits in 6 bytes, so 1234 becomes 000000001234.
  EXPECT_EQ(out[1].rfind("7246050100FFFFFFFF9F0206000000001234", 0), 0u) << out[1];
  // 9A and 9F21 from the wall clock, then the language, the tag list and the type.
  EXPECT_NE(out[1].find("9A032403059F2103140709DF1006656E66726573DFEE1A2F"), std::string::npos);
  // The last three bytes of the body: tag 9C, length 1, value 00 for a purchase.
  EXPECT_EQ(out[1].substr(out[1].size() - 6), "9C0100");

  Callback& c = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
    return KD_dev_payment_continue(d, 1234, false, cb, nullptr, nullptr, a);
  });
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  EXPECT_EQ(c.value("goonline"), "yes");
  EXPECT_EQ(c.value("needcomplete"), "yes");
  const std::vector<std::string> cont = sent_with("72460502");
  ASSERT_EQ(cont.size(), 1u);
  EXPECT_EQ(cont[0].rfind("7246050200FFFF9F0206000000001234", 0), 0u) << cont[0];
  // The continue asks for a shorter tag list than the start: 1B, that is 27, bytes.
  EXPECT_NE(cont[0].find("DFEE1A1B"), std::string::npos);

  Callback& done = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
    return KD_dev_payment_complete(d, "8A023030", cb, nullptr, a);
  });
  EXPECT_EQ(done.result(), KD_RESULT_SUCCESS) << done.value("error");
  const std::vector<std::string> comp = sent_with("72460503");
  ASSERT_EQ(comp.size(), 1u);
  // The caller's 8A023030 is passed on unchanged after the 01, followed by DFEE1B with 8 bytes and
  // the language tag. The literal is merely split for the source; the compiler joins the pieces.
  EXPECT_EQ(comp[0], "72460503018A0230" "30DFEE1B08303030313035" "0000DF1006656E66726573");
  EXPECT_EQ(sent().back(), "724620000000");
  // The fixture logs with all bits set, so this covers everything logged during the three steps.
  EXPECT_EQ(log().find("4111111111111111"), std::string::npos);
  // The transaction has ended: another continue is refused.
  Callback& again = callback();
  EXPECT_EQ(KD_dev_payment_continue(dev(), 1, false, again.cb(), nullptr, nullptr, again.arg()),
            KD_RESULT_SUCCESS);
  run_until(again);
  // The call is accepted and the refusal arrives in the callback, as with the other gated
  // operations.
  EXPECT_EQ(again.result(), KD_RESULT_CANNOTRUN);
}

TEST_F(AugustaPayment, DisplayMessagesDuringTheStart) {
  struct Case {
    const char* name;
    const char* message;
    KD_interface_t interfaces;
    KD_result_t result;
    const char* error;
  };
  // In each message the two bytes after 497201 are the length, low byte first: 0C00 announces the
  // 12 bytes that follow. The next byte is the display mode, 03 for a text, 01 for a menu. The
  // byte before the final 1C tells the texts apart: 0E for USE CHIP READER, 42 for INSERT AGAIN.
  // The last case announces 13 bytes but carries 12.
  const Case cases[] = {
      {"USE CHIP READER with the stripe allowed", "4972010C000300000200454E0300810E1C",
       kMsr | kContact, KD_RESULT_CHIPCARDSWIPED,
       "Can't accept EMV swipe, not enough insert attempts yet to allow fallback mode"},
      {"INSERT AGAIN", "4972010C000300000200454E030081421C", kContact, KD_RESULT_FAILURE_ICC,
       "Bad insert (generic)"},
      {"a menu", "4972010C000100000200454E0300810E1C", kContact, KD_RESULT_FUNCNOTSUPPORTED,
       "USER INTERACTION NOT YET SUPPORTED"},
      {"an unknown display mode", "4972010C000700000200454E0300810E1C", kContact,
       KD_RESULT_DEVICE_ERROR, "emv start response: unrecognized message display code 0x07"},
      {"a length that does not match", "4972010D000300000200454E0300810E1C", kContact,
       KD_RESULT_DEVICE_ERROR, "emv start response: length of output message is inconsistent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case needs a reader of its own, since the message is a simulator flag; hence the
    // TearDown and SetUp at the end of the loop.
    open_with(base_flags({"--output-message", c.message}));
    Callback& s = start(1234, c.interfaces);
    EXPECT_EQ(s.result(), c.result);
    EXPECT_EQ(s.value("error"), c.error);
    // The cleanup cancelled the reader's transaction and looked for the card.
    EXPECT_TRUE(has(sent(), "724606"));
    EXPECT_TRUE(has(sent(), "724624"));
    TearDown();
    SetUp();
  }
}

TEST_F(AugustaPayment, UseChipReaderWithoutTheStripeKeepsWaiting) {
  // The same message as the first case above. Only the interface mask differs: without the stripe
  // there is no fallback to judge, so the start waits on and succeeds.
  open_with(base_flags({"--card", "chip", "--output-message", "4972010C000300000200454E0300810E1C"}));
  Callback& s = start(1234, kContact);
  EXPECT_EQ(s.result(), KD_RESULT_SUCCESS) << s.value("error");
  EXPECT_EQ(s.value("needcontinue"), "yes");
}

TEST_F(AugustaPayment, StartThatIsOnlyAcknowledgedTimesOutThenTheCleanupRuns) {
  // With no card flag the simulator acknowledges the start and then sends nothing more.
  open_with(base_flags());
  Callback& s = start(1234, kContact);
  const std::vector<int64_t> starts = times_of("72460501");
  // One start only: once acknowledged, the request is not resent during the wait.
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(s.result(), KD_RESULT_TIMEOUT);
  EXPECT_EQ(s.value("error"), "timeout");
  // The ACK comes at once: the card wait runs from it.
  const int64_t cancel_at = times_of("724606").at(0);
  EXPECT_EQ(cancel_at - starts[0], 150000);
  const std::vector<std::string> out = sent();
  const std::vector<std::string> after(out.end() - 3, out.end());
  // The order matters here: cancel the transaction, switch the LED off, then ask for the card.
  EXPECT_EQ(after, (std::vector<std::string>{"724606", "724620000000", "724624"}));
}

TEST_F(AugustaPayment, CardTimeoutZeroWaitsUntilCancelled) {
  open_with(base_flags());
  Callback& s = begin_op([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
    return KD_dev_payment_start(d, KD_TRANTYPE_PURCHASE, 1234, false, KD_INTERFACE_CONTACT, 0, cb,
                                nullptr, nullptr, a);
  });
  // Ten minutes, four times the default wait of 150 s, so a zero taken as the default would have
  // ended the operation by now.
  clock.advance_ms(600000);
  EXPECT_FALSE(s.done());
  cancel();
  run_until(s);
  EXPECT_EQ(s.result(), KD_RESULT_CANCEL);
  EXPECT_TRUE(has(sent(), "724606"));
}

TEST_F(AugustaPayment, StartCancelWaits4000MsAfterTheAck) {
  open_with(base_flags({"--card", "chip"}));
  ASSERT_EQ(start(1234, kContact).result(), KD_RESULT_SUCCESS);
  Callback& c = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
    return KD_dev_payment_start_cancel(d, cb, a);
  });
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS);
  // Measured from the arrival of the cancel request, which equals the time of the ACK because the
  // simulator answers without delay.
  EXPECT_EQ(c.time_ms() - times_of("724606").at(0), 4000);
  EXPECT_EQ(sent().back(), "724620000000");
  // Nothing is open any more.
  Callback& again = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
    return KD_dev_payment_start_cancel(d, cb, a);
  });
  // The first cancel closed the transaction, so the second has nothing to work on and is refused.
  EXPECT_EQ(again.result(), KD_RESULT_CANNOTRUN);
}

TEST_F(AugustaPayment, ContinueOfACashoutCancelsTheTransaction) {
  open_with(base_flags({"--card", "chip"}));
  Callback& s = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
    return KD_dev_payment_start(d, KD_TRANTYPE_CASHOUT, 1234, false, KD_INTERFACE_CONTACT, -1, cb,
                                nullptr, nullptr, a);
  });
  ASSERT_EQ(s.result(), KD_RESULT_SUCCESS);
  Callback& c = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
    return KD_dev_payment_continue(d, 1234, false, cb, nullptr, nullptr, a);
  });
  // The continue succeeds although no 72460502 is sent; it sends 724606 instead, so the cashout
  // ends here without a second step.
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS);
  EXPECT_TRUE(sent_with("72460502").empty());
  EXPECT_TRUE(has(sent(), "724606"));
}

TEST_F(AugustaPayment, RemoveCardBlinksAndTimesOutWithTheCardIn) {
  open_with(base_flags({"--card", "chip"}));
  const int64_t t0 = clock.now_ms();
  Callback& c = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) { return KD_dev_remove_card(d, cb, a); });
  EXPECT_EQ(c.result(), KD_RESULT_TIMEOUT);
  EXPECT_TRUE(has(sent(), "7246200201F4"));
  const std::vector<int64_t> off = times_of("724620000000");
  ASSERT_EQ(off.size(), 1u);
  // The removal wait began after the first status poll; the LED goes off and 500 ms pass.
  EXPECT_EQ(off[0] - t0, 150000);
  // The callback comes 500 ms after the LED request, not together with it.
  EXPECT_EQ(c.time_ms() - off[0], 500);
}

TEST_F(AugustaPayment, RemoveCardEndsWhenTheCardIsOut) {
  open_with(base_flags({"--card", "chip", "--remove-after-polls", "3"}));
  Callback& c = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) { return KD_dev_remove_card(d, cb, a); });
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  // With 3 as the flag's value, the card is reported gone on the fourth status request.
  EXPECT_EQ(times_of("724624").size(), 4u);
  TearDown();
  SetUp();
  open_with(base_flags());
  Callback& none = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) { return KD_dev_remove_card(d, cb, a); });
  EXPECT_EQ(none.result(), KD_RESULT_SUCCESS);
  // When the first poll finds no card the operation ends at once, without touching the LED.
  EXPECT_EQ(sent(), (std::vector<std::string>{"724624"}));
}

TEST_F(AugustaPayment, SwipePollsEvery500MsAndReadsTheEncryptedBlock) {
  open_with(base_flags({"--card", "swipe", "--swipe-after-polls", "3"}));
  Callback& s = start(1234, kMsr);
  EXPECT_EQ(s.result(), KD_RESULT_SUCCESS) << s.value("error");
  const std::vector<std::string> out = sent();
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(out[0], "7353011A0132");
  EXPECT_EQ(out[1], "7346500130");
  const std::vector<int64_t> polls = times_of("7346510130");
  // Three polls find nothing and the fourth brings the swipe, so the four lie at 0, 500, 1000 and
  // 1500 ms after the first.
  ASSERT_EQ(polls.size(), 4u);
  for (size_t i = 1; i < polls.size(); ++i) EXPECT_EQ(polls[i] - polls[i - 1], 500);
  EXPECT_EQ(s.value("e_id").rfind("Veilstrand|", 0), 0u) << s.value("e_id");
  // 11 characters for the name and its bar, then 20 hex digits, which is 10 bytes.
  EXPECT_EQ(s.value("e_id").size(), 11u + 20u);
  EXPECT_FALSE(s.value("e_trackdata").empty());
  // The swipe was read: nothing to disarm.
  EXPECT_FALSE(has(out, "7346500132"));
  EXPECT_EQ(log().find("4111111111111111"), std::string::npos);
}

TEST_F(AugustaPayment, CancelDuringTheSwipePollsDisarmsOnly) {
  open_with(base_flags());
  Callback& s = begin_op([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
    return KD_dev_payment_start(d, KD_TRANTYPE_PURCHASE, 1234, false, KD_INTERFACE_MSR, -1, cb,
                                nullptr, nullptr, a);
  });
  // 1200 ms is between two polls, which come every 500 ms, so the cancel arrives while the driver
  // waits for the next one.
  clock.advance_ms(1200);
  // The count taken before the cancel separates its requests from the earlier ones. What follows
  // is the disarm alone: no further poll and no EMV cancel.
  const size_t before = sent().size();
  cancel();
  run_until(s);
  EXPECT_EQ(s.result(), KD_RESULT_CANCEL);
  EXPECT_EQ(s.value("error"), "Cancel");
  const std::vector<std::string> out = sent();
  EXPECT_EQ(std::vector<std::string>(out.begin() + static_cast<long>(before), out.end()),
            (std::vector<std::string>{"7346500132"}));
}

TEST_F(AugustaPayment, FailedSwipeDisarmsUnlessTheReaderStoppedAnswering) {
  struct Case {
    const char* name;
    const char* nak;  // the NAK code of every swipe poll; null: no reply
    // Whether the disarm request 7346500132 is expected after the failure. It is skipped when the
    // reader has stopped replying.
    bool disarmed;
  };
  const Case cases[] = {
      {"a decode error", "<83><00>", true},
      {"no reply to three polls", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open_with(base_flags());
    // The pattern is the poll request written as text: s, F, Q, 01, 0 are the bytes 73 46 51 01
    // 30. Other requests do not match it and get their usual answers, so the swipe is still armed.
    rules(c.nak != nullptr ? std::string("[rule poll]\non = sFQ<01>0\nact = nak\nreply = ") + c.nak + "\n"
                           : std::string("[rule poll]\non = sFQ<01>0\nact = silent\n"));
    Callback& s = start(1234, kMsr);
    EXPECT_NE(s.result(), KD_RESULT_SUCCESS);
    // DEVICE_ERROR is the result of the silent case only; the NAK must give some other failure.
    EXPECT_EQ(s.result() == KD_RESULT_DEVICE_ERROR, !c.disarmed);
    EXPECT_EQ(has(sent(), "7346500132"), c.disarmed);
    TearDown();
    SetUp();
  }
}

TEST_F(AugustaPayment, MiniSmartWaitsForTheCardBeforeItsStart) {
  // The later --fw replaces the one in the base flags, and this text makes the driver treat the
  // reader as the model without a stripe reader.
  open_with(base_flags({"--fw", "ID TECH MiniSmart II USB-HID V2.0", "--card", "chip",
                        "--start-status", "3007"}));
  // The stripe is requested as well, yet no arm request may appear ahead of the start.
  Callback& s = start(1234, kMsr | kContact, 5000);
  EXPECT_EQ(s.result(), KD_RESULT_FAILURE_ICC);
  EXPECT_EQ(s.value("error"), "emv start - bad insert read");
  const std::vector<std::string> out = sent();
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out[0], "724624");  // no LED, no swipe: the card first
  EXPECT_EQ(out[1].rfind("72460501", 0), 0u);
}

TEST_F(AugustaPayment, OperationsGatedByTheOpenTransaction) {
  open_with(base_flags());
  // The unary plus turns each lambda into a plain function pointer. Without it the three would
  // have different types and could not form one list.
  for (auto call : {+[](KD_dev_t* d, KD_op_cb_t cb, void* a) {
                      return KD_dev_payment_continue(d, 1, false, cb, nullptr, nullptr, a);
                    },
                    +[](KD_dev_t* d, KD_op_cb_t cb, void* a) {
                      return KD_dev_payment_complete(d, "8A023030", cb, nullptr, a);
                    },
                    +[](KD_dev_t* d, KD_op_cb_t cb, void* a) {
                      return KD_dev_payment_start_cancel(d, cb, a);
                    }}) {
    EXPECT_EQ(run(call).result(), KD_RESULT_CANNOTRUN);
  }
  // The refusals are decided in the driver, so the reader hears nothing.
  EXPECT_TRUE(sent().empty());
}

}  // namespace
