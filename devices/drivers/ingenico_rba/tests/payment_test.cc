// Card payments, the EMV continue and complete, the start cancel and PIN entry against the
// in-process terminal simulator on the virtual clock.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "drivers/ingenico_rba/tests/terminal_fixture.h"
#include "kdevices/kd_load.h"
#include "kdevices/kd_log.h"
#include "tools/kdevctl/ops.h"

namespace {

using rba_test::Callback;
using Lines = std::vector<std::string>;

// Offers the three ways to present a card, so the simulated card decides which one is used.
constexpr KD_interface_t kAll =
    KD_INTERFACE_MSR | KD_INTERFACE_CONTACT | KD_INTERFACE_CONTACTLESS;
// The account number of the simulated cards. It serves as the account of the PIN requests and as
// the text that must not turn up in the log.
constexpr const char* kAccount = "4111111111111111";

// The card text selects how the simulated terminal answers the card request, and an empty one
// leaves the request unanswered.
rbasim::Facts terminal(const char* card, const char* version = "2305") {
  rbasim::Facts f;
  f.model = "iSC250";
  f.version = version;
  f.enc = "7";
  f.card = card;
  return f;
}

// Adds short forms of the payment calls to the terminal fixture. The calls made through run() have
// ended when the Callback comes back, so a test can look at results and traffic straight away.
class RbaPayment : public rba_test::RbaTerminal {
 protected:
  // A new device opened on a terminal with `facts`, its log kept at every level.
  void open_on(const rbasim::Facts& facts) {
    // The old device goes first, and the loop runs until idle so that its closing work is over
    // before a new terminal is attached.
    if (KD_dev_t* d = release()) KD_destroy(d, nullptr, nullptr);
    clock.run_until_idle();
    attach(facts);
    ASSERT_EQ(open_and_wait().result(), KD_RESULT_SUCCESS);
    // Switched on after the open, so the text holds the operations of the test and not the traffic
    // of the open.
    KD_dev_logging_enable_buffer(dev(), 0xFF, 1 << 22, 1 << 16);
    opened_at_ = frame_count();
  }
  // A timeout of -1 takes the device's own limit, which is 150000 ms in the test of the unanswered
  // wait; 0 waits without a timer.
  Callback& payment(uint64_t amount, int64_t timeout = -1) {
    return run([&](KD_dev_t* d, KD_op_cb_t cb, void* a) {
      return KD_dev_payment_start(d, KD_TRANTYPE_PURCHASE, amount, false, kAll, timeout, cb,
                                  nullptr, nullptr, a);
    });
  }
  Callback& pin(const char* account, KD_pin_type_t type) {
    return run([&](KD_dev_t* d, KD_op_cb_t cb, void* a) { return KD_dev_pin(d, account, type, cb, a); });
  }
  Callback& payment_of(KD_trantype_t type, uint64_t amount) {
    return run([&](KD_dev_t* d, KD_op_cb_t cb, void* a) {
      return KD_dev_payment_start(d, type, amount, false, kAll, -1, cb, nullptr, nullptr, a);
    });
  }
  // The amount is fixed at 1234, so the payment before it should have been started with the same
  // one.
  Callback& continue_with(bool debit) {
    return run([&](KD_dev_t* d, KD_op_cb_t cb, void* a) {
      return KD_dev_payment_continue(d, 1234, debit, cb, nullptr, nullptr, a);
    });
  }
  Callback& complete(const char* host) {
    return run([&](KD_dev_t* d, KD_op_cb_t cb, void* a) {
      return KD_dev_payment_complete(d, host, cb, nullptr, a);
    });
  }
  // What the terminal took since the open.
  Lines sent() { return payloads(opened_at_); }
  std::string log() {
    // The caller owns the returned text and has to free it. It is copied first, and a null result
    // counts as an empty log.
    char* text = KD_dev_logging_get_buffer(dev());
    std::string out = text != nullptr ? text : "";
    std::free(text);
    return out;
  }
  size_t opened_at_ = 0;
};

// Lets the expected messages be written with a bar for each field separator. A message with a real
// bar in it cannot be written this way.
std::string fs(std::string text) {
  for (char& c : text) c = c == '|' ? '\x1C' : c;
  return text;
}

TEST_F(RbaPayment, SwipeGivesBothTracksAfterThePreparationMessages) {
  open_on(terminal("swipe"));
  Callback& c = payment(1234);
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  // The two tracks arrive joined, with no separator between them.
  EXPECT_EQ(c.value("trackdata"),
            "%B4111111111111111^TEST/CARD^4912101?;4111111111111111=4912101?");
  EXPECT_EQ(c.value("rfid"), "");
  // The order matters to the terminal's screen: the amount and the 28. line with type and price go
  // before the card request. The amount counts cents, so 1234 is shown as $12.34.
  EXPECT_EQ(sent(), (Lines{"13.1234", "14.01", "28.90000120PURCHASE $12.34",
                           fs("23.INSERT SWIPE OR TAP|HVCCOD.K3Z|1|MCS")}));
}

TEST_F(RbaPayment, CardPromptWithoutAPoleDisplayShowsTypeAndAmount) {
  struct Case {
    const char* model;
    const char* request;
  };
  // Type and amount move into the prompt itself. The iPP320 gets one line break before the
  // instruction and the iCM122 four.
  const Case cases[] = {
      {"iPP320", "23.PURCHASE $12.34\nINSERT SWIPE OR TAP|HVCCOD.K3Z|1|MCS"},
      {"iCM122", "23.PURCHASE $12.34\n\n\n\nINSERT SWIPE OR TAP|HVCCOD.K3Z|1|MCS"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.model);
    rbasim::Facts f = terminal("swipe");
    f.model = k.model;
    open_on(f);
    ASSERT_EQ(payment(1234).result(), KD_RESULT_SUCCESS);
    // Guards the back() below, which must not be called on an empty list.
    ASSERT_FALSE(sent().empty());
    EXPECT_EQ(sent().back(), fs(k.request));
  }
}

TEST_F(RbaPayment, CardReplyOutcomes) {
  struct Case {
    const char* card;
    KD_result_t code;
    const char* error;
    const char* rfid;
    const char* disabled;
  };
  // After "exit=" come a status character and the entry mode. "0X" is refused for its mode, "0"
  // for having none, and "0M" because a swipe was reported without track data. The modes C and E
  // mark the result as contactless, also when the read failed. 4C also names the interface to
  // switch off, the value 4.
  const Case cases[] = {
      {"exit=4C", KD_RESULT_CLESS_OVERLIMIT, "Over Contactless Limit", "yes", "4"},
      {"exit=2M", KD_RESULT_CANCEL, "Canceled", "", ""},
      {"exit=NS", KD_RESULT_UNSUPPORTEDCARD, "No AID match", "", ""},
      {"exit=1C", KD_RESULT_BADREAD, "Bad read", "yes", ""},
      {"exit=1E", KD_RESULT_FAILURE_CLESS, "Tap Failed", "yes", ""},
      {"exit=0X", KD_RESULT_DEVICE_ERROR, "Unsupported entry mode (X) returned", "", ""},
      {"exit=0", KD_RESULT_DEVICE_ERROR, "Could not parse card entry mode", "", ""},
      {"exit=0M", KD_RESULT_DEVICE_ERROR, "Trackdata is empty", "", ""},
      // A failed chip read at 21.x waits for the card to go, then reports the failure.
      {"chipfail", KD_RESULT_FAILURE_ICC, "ICC Failure", "", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.card);
    open_on(terminal(k.card));
    Callback& c = payment(1234);
    EXPECT_EQ(c.result(), k.code);
    EXPECT_EQ(c.value("error"), k.error);
    // An absent value reads as an empty string, so these checks also prove that a key was not set.
    EXPECT_EQ(c.value("rfid"), k.rfid);
    EXPECT_EQ(c.value("interface_disabled"), k.disabled);
  }
}

TEST_F(RbaPayment, ChipRunsThroughContinueAndCompleteThenThePinRuns) {
  open_on(terminal("chip"));
  Callback& start = payment(1234);
  EXPECT_EQ(start.result(), KD_RESULT_SUCCESS) << start.value("error");
  // A chip payment stops here with the card still in and the kernel waiting for payment_continue.
  EXPECT_EQ(start.value("needcontinue"), "yes");
  EXPECT_NE(start.value("icc").find("4F07A0000000031010"), std::string::npos) << start.value("icc");
  EXPECT_EQ(sent().back(), fs("33.00.0000||FHNOPU|36000||"));

  // The mark is moved before each further step so that its messages are compared alone.
  size_t from = frame_count();
  Callback& cont = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
    return KD_dev_payment_continue(d, 1234, false, cb, nullptr, nullptr, a);
  });
  EXPECT_EQ(cont.result(), KD_RESULT_SUCCESS) << cont.value("error");
  // The kernel has asked for an online decision, so the caller must fetch the host's answer and
  // hand it to the complete.
  EXPECT_EQ(cont.value("goonline"), "yes");
  EXPECT_EQ(cont.value("needcomplete"), "yes");
  EXPECT_NE(cont.value("icc").find("9F270180"), std::string::npos) << cont.value("icc");
  // The first message lets the kernel go on; the transaction type and the amount follow once it
  // asks for them.
  EXPECT_EQ(payloads(from), (Lines{fs("33.09.0000|R||"), "04.1B000001234", "13.1234"}));

  from = frame_count();
  Callback& done = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
    return KD_dev_payment_complete(d, "8A023030", cb, nullptr, a);
  });
  EXPECT_EQ(done.result(), KD_RESULT_SUCCESS) << done.value("error");
  // First the host's answer in the kernel's notation, then the step that fetches its final data.
  EXPECT_EQ(payloads(from), (Lines{fs("33.04.0000|T8A:02:h3030|"), fs("33.09.0000|J||")}));
  // The final data replaces what the start and continue gathered.
  const std::string icc = done.value("icc");
  EXPECT_NE(icc.find("9F2608FEDCBA9876543210"), std::string::npos) << icc;
  EXPECT_EQ(icc.find("5A08"), std::string::npos) << icc;

  from = frame_count();
  // The PIN entry comes after the completion, when no transaction is in progress any more.
  Callback& p = pin(kAccount, KD_PIN_TYPE_DUKPT);
  EXPECT_EQ(p.result(), KD_RESULT_SUCCESS) << p.value("error");
  EXPECT_EQ(p.value("pin"), "1234567890ABCDEF");
  EXPECT_EQ(p.value("ksn"), "9876543210E00001");
  EXPECT_EQ(payloads(from), (Lines{fs("31.D*14|4111111111111111|PIN.K3Z")}));

  const std::string text = log();
  // An empty log would pass the searches below without proving anything.
  EXPECT_FALSE(text.empty());
  // The account number, the start of the track data behind it and the PIN block. The first two
  // were read from the card or sent in the PIN request, so the log must have masked them.
  for (const char* secret : {kAccount, "=4912101", "1234567890ABCDEF"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

TEST_F(RbaPayment, ContactlessEmvGoesOnlineAndCompletesAtTheFirstReply) {
  open_on(terminal("cless"));
  Callback& start = payment(1234);
  EXPECT_EQ(start.result(), KD_RESULT_SUCCESS) << start.value("error");
  EXPECT_EQ(start.value("rfid"), "yes");
  // The start already carries the result that a contact card gives after the continue, so
  // needcontinue stays unset and the caller goes straight to the complete.
  EXPECT_EQ(start.value("goonline"), "yes");
  EXPECT_EQ(start.value("needcomplete"), "yes");
  EXPECT_EQ(start.value("needcontinue"), "");
  EXPECT_NE(start.value("icc").find("9F270180"), std::string::npos) << start.value("icc");
  // The terminal started its kernel itself.
  for (const std::string& p : sent()) EXPECT_NE(p.rfind("33.00.", 0), 0u) << p;
  const size_t from = frame_count();
  Callback& done = complete("8A023030");
  EXPECT_EQ(done.result(), KD_RESULT_SUCCESS) << done.value("error");
  // One message is enough here; the 33.09 step that follows for a contact card is not sent.
  EXPECT_EQ(payloads(from), (Lines{fs("33.04.0000|T8A:02:h3030|")}));
  EXPECT_EQ(pin(kAccount, KD_PIN_TYPE_DUKPT).result(), KD_RESULT_SUCCESS);
}

TEST_F(RbaPayment, SwipeLogHoldsNoCardData) {
  open_on(terminal("swipe"));
  EXPECT_EQ(payment(1234).result(), KD_RESULT_SUCCESS);
  const std::string text = log();
  // Shows that the card exchange was logged, so that the missing card data below means it was
  // masked and not that nothing was written.
  EXPECT_NE(text.find("23."), std::string::npos);
  for (const char* secret : {kAccount, "=4912101"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

TEST_F(RbaPayment, PinOutcomes) {
  struct Case {
    const char* sim;
    KD_pin_type_t type;
    const char* account;
    KD_result_t code;
    const char* error;
    const char* pin;
    const char* ksn;
    const char* request;  // null: nothing sent
  };
  // The request names the key scheme: D for DUKPT and M for master session. The security code goes
  // by a 21. message instead and needs no account. A missing account and the type 0, which is no
  // known one, are refused before anything is sent.
  const Case cases[] = {
      {"nokey", KD_PIN_TYPE_DUKPT, kAccount, KD_RESULT_GENERICFAIL, "PIN key not loaded", "", "",
       "31.D*14|4111111111111111|PIN.K3Z"},
      {"cancel", KD_PIN_TYPE_DUKPT, kAccount, KD_RESULT_CANCEL, "Canceled", "", "",
       "31.D*14|4111111111111111|PIN.K3Z"},
      {"mismatch", KD_PIN_TYPE_MASTERSESSION, kAccount, KD_RESULT_DEVICE_ERROR,
       "Account mismatch", "", "", "31.M*14|4111111111111111|PIN.K3Z"},
      {"ok", KD_PIN_TYPE_MASTERSESSION, kAccount, KD_RESULT_SUCCESS, "", "1234567890ABCDEF", "",
       "31.M*14|4111111111111111|PIN.K3Z"},
      {"ok", KD_PIN_TYPE_DUKPT, "", KD_RESULT_INVALIDUSE, "Account required for this pin type",
       "", "", nullptr},
      {"ok", static_cast<KD_pin_type_t>(0), kAccount, KD_RESULT_INVALIDUSE,
       "Could not determine type of pin to request", "", "", nullptr},
      {"ok", KD_PIN_TYPE_SECCODE, "", KD_RESULT_SUCCESS, "", "0123", "",
       "21.00120233|%z%m1%M20"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.sim) + " " + std::to_string(k.type));
    rbasim::Facts f = terminal("");
    f.pin = k.sim;
    // The leading zero shows that the code is passed on as keyed and not as a number.
    f.seccode = "0123";
    open_on(f);
    Callback& c = pin(k.account, k.type);
    EXPECT_EQ(c.result(), k.code);
    EXPECT_EQ(c.value("error"), k.error);
    EXPECT_EQ(c.value("pin"), k.pin);
    EXPECT_EQ(c.value("ksn"), k.ksn);
    // A refused request is compared with an empty list, which proves that the terminal was not
    // disturbed.
    EXPECT_EQ(sent(), k.request != nullptr ? Lines{fs(k.request)} : Lines{});
  }
}

TEST_F(RbaPayment, UnansweredCardWaitEndsAtItsTimeoutAndAPinStillRuns) {
  open_on(terminal(""));
  Callback& c = payment(1234);
  EXPECT_EQ(c.result(), KD_RESULT_TIMEOUT);
  EXPECT_EQ(c.value("error"), "timeout");
  // The limit runs from the card request and not from the call, so the time of the preparation
  // messages is not taken off the wait.
  EXPECT_EQ(c.time_ms() - time_of("23.", opened_at_), 150000);
  // The timed-out payment must not stay in progress, or it would refuse the PIN entry.
  EXPECT_EQ(pin(kAccount, KD_PIN_TYPE_DUKPT).result(), KD_RESULT_SUCCESS);
}

TEST_F(RbaPayment, CardWaitWithoutTimerPollsTheStatus) {
  rbasim::Facts f = terminal("");
  f.status = "13";  // the chip could not be read
  open_on(f);
  // With a timeout of 0 no timer ends the wait. The device asks for the status instead, and the
  // simulated status of 13 turns into the failure.
  Callback& c = payment(1234, 0);
  EXPECT_EQ(c.result(), KD_RESULT_FAILURE_ICC);
  EXPECT_EQ(c.value("error"), "ICC Failure");
  const Lines got = sent();
  ASSERT_GE(got.size(), 2u);
  // The poll follows the card request directly, and its first answer ends the payment.
  EXPECT_EQ(got.back(), "11.");
  EXPECT_EQ(got[got.size() - 2].rfind("23.", 0), 0u);
}

TEST_F(RbaPayment, CancelInTheCardWaitSendsNothingMore) {
  open_on(terminal(""));
  Callback& c = callback();
  ASSERT_EQ(KD_dev_payment_start(dev(), KD_TRANTYPE_PURCHASE, 1234, false, kAll, -1, c.cb(),
                                 nullptr, nullptr, c.arg()),
            KD_RESULT_SUCCESS);
  // Long enough for the preparation to be over and the card request sent, which the next line
  // makes sure of.
  clock.advance_ms(1000);
  ASSERT_GE(time_of("23.", opened_at_), 0);
  const size_t after_request = frame_count();
  Callback& cancel = callback();
  ASSERT_EQ(KD_cancel(dev(), cancel.cb(), cancel.arg()), KD_RESULT_SUCCESS);
  run_until(c);
  EXPECT_EQ(c.result(), KD_RESULT_CANCEL);
  EXPECT_EQ(c.value("error"), "Cancel");
  // Five more seconds show that no late reset follows, unlike the cancelled open, which sends one
  // after 2000 ms.
  clock.advance_ms(5000);
  EXPECT_EQ(frame_count(), after_request);
}

TEST_F(RbaPayment, ContinueWithoutTheKernelsStatusTimesOut) {
  rbasim::Facts f = terminal("chip");
  // The simulated kernel takes the continue and never reports its decision, so the operation's own
  // timer has to end it.
  f.continue_step = "none";
  open_on(f);
  ASSERT_EQ(payment(1234).result(), KD_RESULT_SUCCESS);
  const int64_t start = clock.now_ms();
  Callback& c = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
    return KD_dev_payment_continue(d, 1234, false, cb, nullptr, nullptr, a);
  });
  EXPECT_EQ(c.result(), KD_RESULT_TIMEOUT);
  // The limit is counted from the call of the continue, not from the start of the payment.
  EXPECT_EQ(c.time_ms() - start, 150000);
}

TEST_F(RbaPayment, StartCancelMessageFollowsTheVersion) {
  struct Case {
    const char* version;
    const char* message;
  };
  // One version on either side of the change: 2050 is cancelled with a 00.00 message and 2305 with
  // 15.6.
  for (const Case& k : {Case{"2050", "00.00"}, Case{"2305", "15.6"}}) {
    SCOPED_TRACE(k.version);
    open_on(terminal("chip", k.version));
    ASSERT_EQ(payment(1234).value("needcontinue"), "yes");
    const size_t from = frame_count();
    Callback& c = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
      return KD_dev_payment_start_cancel(d, cb, a);
    });
    EXPECT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
    ASSERT_FALSE(payloads(from).empty());
    // The first message is the one that depends on the version; what may come after it is left
    // open.
    EXPECT_EQ(payloads(from).front(), k.message);
    // No transaction is left to refuse a PIN entry.
    EXPECT_EQ(pin(kAccount, KD_PIN_TYPE_DUKPT).result(), KD_RESULT_SUCCESS);
  }
}

TEST_F(RbaPayment, CompleteSendsTheHostAnswerOrRefusesIt) {
  struct Case {
    const char* host;
    const char* scenario;
    KD_result_t code;
    const char* error;
    const char* first;  // the first message of the completion; null: none
  };
  // The first host answer goes through, although it is a refusal. The second lacks tag 8A and
  // fails before any message is sent. In the third the terminal reports the card as removed in
  // place of the kernel's reply.
  const Case cases[] = {
      {"8A023535", "", KD_RESULT_SUCCESS, "", "33.04.0000|T8A:02:h3035|"},
      {"9F270100", "", KD_RESULT_GENERICFAIL, "required tag (8A) not found", nullptr},
      // The card goes before the kernel's final data.
      {"8A023030", "[rule gone]\non = 33.04.\nreply = 09.000000R\ntimes = 1\n",
       KD_RESULT_CARDREMOVED, "Card removed", "33.04.0000|T8A:02:h3030|"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.host);
    // The steps of open_on() are written out because this test passes a scenario to attach().
    if (KD_dev_t* d = release()) KD_destroy(d, nullptr, nullptr);
    clock.run_until_idle();
    attach(terminal("chip"), k.scenario);
    ASSERT_EQ(open_and_wait().result(), KD_RESULT_SUCCESS);
    ASSERT_EQ(payment(1234).result(), KD_RESULT_SUCCESS);
    ASSERT_EQ(continue_with(false).value("needcomplete"), "yes");
    // Taken after the continue, so the list starts with the completion.
    const size_t from = frame_count();
    Callback& c = complete(k.host);
    EXPECT_EQ(c.result(), k.code);
    EXPECT_EQ(c.value("error"), k.error);
    const Lines got = payloads(from);
    if (k.first == nullptr) {
      EXPECT_EQ(got, Lines{});
    } else {
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got.front(), fs(k.first));
    }
    // Whatever the end, no transaction is left in progress.
    EXPECT_EQ(pin(kAccount, KD_PIN_TYPE_DUKPT).result(), KD_RESULT_SUCCESS);
  }
}

TEST_F(RbaPayment, ZeroAmountCompletesAsUnableToGoOnlineAndEndsAtTheRemoval) {
  open_on(terminal("chip"));
  // The amount 0 is what makes the completion below differ; the steps up to it are those of a
  // normal chip payment.
  ASSERT_EQ(payment(0).value("needcontinue"), "yes");
  ASSERT_EQ(run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
              return KD_dev_payment_continue(d, 0, false, cb, nullptr, nullptr, a);
            }).value("needcomplete"),
            "yes");
  const size_t from = frame_count();
  Callback& c = complete("8A023030");
  // Quick remove: the kernel's final data is not read, so the removal ends the completion.
  EXPECT_EQ(c.result(), KD_RESULT_CARDREMOVED);
  EXPECT_EQ(c.value("error"), "Card removed");
  // The host's 3030 is not passed on: the kernel gets 5A33, the value also used when there was no
  // host response.
  EXPECT_EQ(payloads(from), (Lines{fs("33.04.0000|T8A:02:h5A33|"), fs("33.09.0000|J||")}));
}

TEST_F(RbaPayment, ContinueByTransactionTypeAndDebit) {
  struct Case {
    const char* name;
    KD_trantype_t type;
    bool debit;
    const Lines sent;
    const char* needcomplete;
  };
  // Debit changes the 04. message from 1B to 1A and nothing else in the exchange. The refund sends
  // A in place of R, and neither the type nor the amount follows, so there is nothing to complete.
  const Case cases[] = {
      {"debit purchase", KD_TRANTYPE_PURCHASE, true,
       {fs("33.09.0000|R||"), "04.1A000001234", "13.1234"}, "yes"},
      // A refund on credit stops the kernel at the step and ends with the card's removal.
      {"credit refund", KD_TRANTYPE_REFUND, false, {fs("33.09.0000|A||")}, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    open_on(terminal("chip"));
    Callback& start = payment_of(k.type, 1234);
    ASSERT_EQ(start.value("needcontinue"), "yes");
    const size_t from = frame_count();
    Callback& c = continue_with(k.debit);
    EXPECT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
    EXPECT_EQ(c.value("needcomplete"), k.needcomplete);
    // The card data gathered at the start is part of the result in both cases, also when the
    // kernel was stopped.
    EXPECT_NE(c.value("icc").find("4F07A0000000031010"), std::string::npos);
    EXPECT_EQ(payloads(from), k.sent);
  }
}

TEST_F(RbaPayment, CardRemovedBeforeTheKernelDecidesEndsTheContinue) {
  // The continue sends its 13. message last, so the removal reported 50 ms later falls into the
  // wait for the kernel's decision.
  attach(terminal("chip"), "[rule gone]\non = 13.\nreply = 09.000000R\ndelay_ms = 50\n");
  ASSERT_EQ(open_and_wait().result(), KD_RESULT_SUCCESS);
  ASSERT_EQ(payment(1234).value("needcontinue"), "yes");
  Callback& c = continue_with(false);
  EXPECT_EQ(c.result(), KD_RESULT_CARDREMOVED);
  EXPECT_EQ(c.value("error"), "Card removed");
  // The removal ends the transaction as well as the operation, so the PIN entry is not refused.
  EXPECT_EQ(pin(kAccount, KD_PIN_TYPE_DUKPT).result(), KD_RESULT_SUCCESS);
}

TEST_F(RbaPayment, BeginReadsTheCardAndContinuesAtOnce) {
  open_on(terminal("chip"));
  Callback& c = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
    // One call covers the start and the continue, so the caller meets the same result as after a
    // separate continue.
    return KD_dev_payment_begin(d, KD_TRANTYPE_PURCHASE, 1234, kAll, cb, nullptr, nullptr, a);
  });
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  // Already dealt with inside the call; the completion is the one step left to the caller.
  EXPECT_EQ(c.value("needcontinue"), "");
  EXPECT_EQ(c.value("goonline"), "yes");
  EXPECT_EQ(complete("8A023030").result(), KD_RESULT_SUCCESS);
}

TEST_F(RbaPayment, CardStatusRemovedDuringTheWaitAsksForTheCardAgain) {
  // The rule answers the first card request with a removed status, and after that the simulated
  // swipe applies.
  attach(terminal("swipe"), "[rule again]\non = 23.\nreply = 09.000000R\ntimes = 1\n");
  ASSERT_EQ(open_and_wait().result(), KD_RESULT_SUCCESS);
  const size_t from = frame_count();
  Callback& c = payment(1234);
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  size_t requests = 0;
  for (const std::string& p : payloads(from)) requests += p.rfind("23.", 0) == 0 ? 1 : 0;
  // The removal is not taken as the end of the payment: the request is sent a second time, and
  // that one reads the card.
  EXPECT_EQ(requests, 2u);
}

// A contact AID with a no-CVM limit of 25.00 and terminal capabilities of its own.
constexpr const char* kLimitLoad =
    "[contact A000000003]\ntermcaps = E0F8C8\n"
    "[contact A0000000031010]\nnocvm_limit = 25.00\ntermcaps = E068C8\n";

// The load must be given when the device is made, so these tests create the device themselves
// before attaching a terminal.
class RbaPaymentLoaded : public RbaPayment {
 protected:
  // The device made with the EMV load above, then opened on a chip terminal.
  void open_loaded(const char* scenario = "") {
    KD_load_t* load = KD_load_create();
    ASSERT_TRUE(kdevctl::read_load_ini(kLimitLoad, load).ok());
    ASSERT_NE(create(KD_DEV_TYPE_INGENICO_RBA, KD_CONN_HID, load), nullptr);
    // Released before the open, so the limit and the capabilities checked later come from what the
    // device took of it.
    KD_load_destroy(load);
    attach(terminal("chip"), scenario);
    ASSERT_EQ(open_and_wait().result(), KD_RESULT_SUCCESS);
    opened_at_ = frame_count();
  }
};

// The limit of 25.00 is 2500 in the unit of the amounts, so 500 lies below it and 3000 above.
TEST_F(RbaPaymentLoaded, ContinueTurnsOffCardholderVerificationBelowTheLimit) {
  struct Case {
    uint64_t amount;
    Lines sent;
  };
  // The load gives E068C8 for this card and the message carries 6008C8: the first byte goes from
  // E0 to 60 and the second from 68 to 08.
  const std::string nocvm = fs("33.09.0000|T|T9F33:03:h6008C8|");
  // Below the limit the changed capabilities go out twice, before the kernel is told to go on and
  // again before the type and the amount. Above it they are not sent at all.
  const Case cases[] = {
      {500, {nocvm, fs("33.09.0000|R||"), nocvm, "04.1B000000500", "13.500"}},
      {3000, {fs("33.09.0000|R||"), "04.1B000003000", "13.3000"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.amount);
    // A device keeps the load it was made with, and open_loaded() makes a new one, so the old one
    // is destroyed first.
    if (KD_dev_t* d = release()) KD_destroy(d, nullptr, nullptr);
    clock.run_until_idle();
    open_loaded();
    ASSERT_EQ(payment(k.amount).value("needcontinue"), "yes");
    const size_t from = frame_count();
    Callback& c = run([&](KD_dev_t* d, KD_op_cb_t cb, void* a) {
      return KD_dev_payment_continue(d, k.amount, false, cb, nullptr, nullptr, a);
    });
    EXPECT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
    EXPECT_EQ(payloads(from), k.sent);
  }
}

TEST_F(RbaPaymentLoaded, CapabilitiesRequestIsAnsweredByTheLimit) {
  struct Case {
    uint64_t amount;
    const char* caps;
  };
  // Below the limit the second byte goes from 68 to 08, and above it the value from the load is
  // sent unchanged. Both start from E068C8, the entry for the full AID, and not from E0F8C8 of the
  // shorter one that also matches.
  for (const Case& k : {Case{500, "E008C8"}, Case{3000, "E068C8"}}) {
    SCOPED_TRACE(k.amount);
    if (KD_dev_t* d = release()) KD_destroy(d, nullptr, nullptr);
    clock.run_until_idle();
    // The reply to the kernel start names the AID under tag 84, which is how the device finds the
    // entry of the load.
    open_loaded("[rule caps]\non = 33.00.\nreply = 33.07.0000<FS>T84:07:hA0000000031010\n");
    // The kernel asks and then goes quiet: the answer is the point, the wait ends by its timer.
    EXPECT_EQ(payment(k.amount).result(), KD_RESULT_TIMEOUT);
    const Lines got = sent();
    ASSERT_FALSE(got.empty());
    // The answer is the last message before the timeout. Its length has four digits here, 0003 for
    // the three bytes.
    EXPECT_EQ(got.back(), fs(std::string("33.07.0000|T9F33:0003:h") + k.caps));
  }
}

}  // namespace
