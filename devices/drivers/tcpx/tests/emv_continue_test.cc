// The EMV continue and complete against the simulated engine on the virtual clock: the chip
// payment from the card to the host's answer, the tap run inside the payment start, the CVM
// requests (offline PIN with its errors, online PIN backed out of, the previous amount), the
// engine's offline end, the no-match fallback, the phone's re-tap; and the host answer's table
// of response codes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/log/device_log.h"
#include "drivers/tcpx/driver.h"
#include "drivers/tcpx/messages.h"
#include "drivers/tcpx/tests/terminal_fixture.h"
#include "kbase/store.h"
#include "kdevices/kd_dev.h"
#include "kdevices/kd_log.h"

namespace {

using Lines = std::vector<std::string>;
using kd_drv_test::Callback;

// ---- The host's answer ----

TEST(TcpxEmvComplete, ResponseCodeTableFollowsTheHostsCode) {
  // DF16, length 20, "Y1Z1Y2Z2Y3Z3", then approval, decline, referral and "04" as ASCII hex.
  const std::string df16 = "DF161459315A3159325A3259335A33";
  struct Case {
    const char* host;
    const char* codes;  // approval, decline, referral
  };
  // The host's code replaces only the entry of its own kind. "00", "10" and "11" go to the
  // approval place, "01" and "02" to the referral place and "51" to the decline place, while the
  // other places keep "00", "05" and "01". "Y1" and "Z3" fit no place and leave all three as they
  // are.
  const Case cases[] = {
      {"8A023030", "303030353031"},
      {"8A023130", "313030353031"},
      {"8A023131", "313130353031"},
      {"8A023031", "303030353031"},
      {"8A023032", "303030353032"},
      {"8A025931", "303030353031"},
      {"8A025A33", "303030353031"},
      {"8A023531", "303035313031"},  // a decline code of the host's
                                     // own
      {"8a023531", "303035313031"},  // lower-case text alike
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    // The host's own text has to come first and unchanged, including the case of its letters. Only
    // the DF16 element is added behind it, ending in "04" (3034).
    EXPECT_EQ(kd::tcpx::with_response_codes(c.host), std::string(c.host) + df16 + c.codes + "3034");
  }
  // Without an 8A of two bytes, or for text that is not TLV, the host's text goes as it is.
  for (const char* host : {"910A11223344556677889900", "8A03303030", "", "zz"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(kd::tcpx::with_response_codes(host), host);
  }
}

// ---- Against the engine ----

std::vector<int>* g_statuses = nullptr;
// The status callback is a plain function, so it reaches the running test's list through the
// global pointer. The check for null covers a call made while no fixture is set up.
void note_status(KD_emvstatus_t status, void*) {
  if (g_statuses != nullptr) g_statuses->push_back(status);
}

// Runs payments against the simulated terminal. from_ is the index of the first frame a test wants
// to look at: opened() sets it after the open, and a test moves it to frame_count() before its
// next step, so that requests(), count_prefix() and shown() see only the frames of that step.
class TcpxEmv : public tcpx_test::TcpxTerminal {
 protected:
  void SetUp() override {
    TcpxTerminal::SetUp();
    g_statuses = &statuses_;
  }
  // The pointer is cleared before the base class takes the terminal down, so that a status
  // arriving during the teardown finds null and not a list that is about to go.
  void TearDown() override {
    g_statuses = nullptr;
    TcpxTerminal::TearDown();
  }
  // Returns void because an ASSERT can only be used in a function without a return value. The
  // helpers below return the callback and therefore use EXPECT.
  void opened(const tcpxsim::Facts& f) {
    attach(f);
    Callback& o = open_and_wait();
    ASSERT_EQ(o.result(), KD_RESULT_SUCCESS) << o.value("error");
    // The frames of the open are left out of what the tests count.
    from_ = frame_count();
  }
  // Returns with the callback done, but leaves its result unchecked, since some tests expect the
  // payment to fail. The default of 7 allows all three readers, and the timeout of -1 gives none.
  Callback& pay(const tcpxsim::Facts& f, KD_trantype_t trantype = KD_TRANTYPE_PURCHASE,
                KD_interface_t ifaces = 7) {
    opened(f);
    Callback& c = callback();
    EXPECT_EQ(KD_dev_payment_start(dev(), trantype, 1234, false, ifaces, -1, c.cb(), note_status,
                                   nullptr, c.arg()),
              KD_RESULT_SUCCESS);
    run_until(c);
    return c;
  }
  // Takes the facts by value because it sets the card itself. It expects the payment to stop with
  // needcontinue, the state that proceed() needs; the tests about a failing continue start from it
  // too.
  Callback& chip(tcpxsim::Facts f, KD_trantype_t trantype = KD_TRANTYPE_PURCHASE) {
    f.card = "chip";
    Callback& c = pay(f, trantype);
    EXPECT_EQ(c.value("needcontinue"), "yes") << c.value("error");
    return c;
  }
  // Suits only a continue that ends with the card still in. When a failure is expected, the test
  // calls KD_dev_payment_continue itself and then take_out(), because that failure waits for the
  // card's removal.
  Callback& proceed(bool isdebit = false) {
    Callback& c = callback();
    EXPECT_EQ(KD_dev_payment_continue(dev(), 1234, isdebit, c.cb(), note_status, nullptr, c.arg()),
              KD_RESULT_SUCCESS);
    run_until(c);
    return c;
  }
  // As with proceed(), a complete that is expected to fail must not go through here, since nothing
  // would take the card out.
  Callback& complete(const char* icc) {
    Callback& c = callback();
    EXPECT_EQ(KD_dev_payment_complete(dev(), icc, c.cb(), nullptr, c.arg()), KD_RESULT_SUCCESS);
    run_until(c);
    return c;
  }
  // A failure once the card is in: the cleanup waits for the card to be taken out.
  void take_out(Callback& c) {
    // The first run is bounded, so it comes back even though the flow is waiting for the card. The
    // card is taken out only if the operation has not ended by then, and the second run takes it
    // to its end.
    run_until(c, 5000);
    if (!c.done()) term().take_card_out();
    run_until(c);
  }
  // The host's VEGA requests of `scode` since `from_`.
  Lines requests(int scode) { return vega_requests(scode, from_); }
  size_t count_prefix(const std::string& prefix) {
    const Lines host = sent(from_);
    return static_cast<size_t>(std::count_if(
        host.begin(), host.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
  }
  // Only display frames, which begin with "58.", are searched, so the same text in a menu or a PIN
  // prompt does not count. The text has to stand within one frame.
  bool shown(const std::string& text) {
    const Lines host = sent(from_);
    return std::any_of(host.begin(), host.end(), [&](const std::string& l) {
      return l.rfind("58.", 0) == 0 && l.find(text) != std::string::npos;
    });
  }
  // The loop's time of the first frame from `from_` on, at `after` ms or later, whose decoded
  // text holds `text`; -1 when none.
  int64_t first_time(const std::string& text, int64_t after = 0) {
    // The frames are walked in the order of sending, so the first match is the earliest one.
    // Callers that subtract two times first check that the earlier one is not -1.
    const auto& frames = term().peer().frames();
    for (size_t i = from_; i < frames.size(); ++i) {
      if (frames[i].time_ms >= after &&
          tcpx_test::decoded(frames[i]).find(text) != std::string::npos) {
        return frames[i].time_ms;
      }
    }
    return -1;
  }
  std::string log_of_run() {
    // The flush comes before the read so that lines still on their way are part of the text. The
    // buffer handed out belongs to the caller, so it is copied and then freed; a null buffer reads
    // as an empty log.
    EXPECT_TRUE(kd::devlog::flush(5000));
    char* log = KD_dev_logging_get_buffer(dev());
    const std::string text = log != nullptr ? log : "";
    free(log);
    return text;
  }
  size_t from_ = 0;
  std::vector<int> statuses_;
};

// An application is its label, a line break and its AID. Several applications are separated by
// ';', as the menu test does it.
const char kVisaApp[] = "VISA CREDIT\nA0000000031010";
const char kInteracApp[] = "INTERAC\nA0000002771010";

TEST_F(TcpxEmv, ChipPaymentContinuesOnlineAndCompletesWithTheHostsAnswer) {
  tcpxsim::Facts f;
  f.apps = kVisaApp;
  Callback& c = chip(f);
  ASSERT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  EXPECT_FALSE(c.value("icc").empty());
  // Each comparison is with the whole list of requests of one code, so it also fails when a
  // request is sent twice.
  EXPECT_EQ(requests(2), Lines{"scode=2 rcode=FF data=0005"});
  EXPECT_EQ(requests(5), Lines{"scode=5 rcode=01"});
  // The data holds two counted texts. 0400 is the length 4 and 31323334 the amount "1234"; 0100 is
  // the length 1 and 30 the text "0".
  EXPECT_EQ(requests(6), Lines{"scode=6 rcode=01 data=040031323334010030"});
  // With a single application there is nothing to choose, so no menu may appear.
  EXPECT_EQ(count_prefix("6C"), 0u);

  from_ = frame_count();
  Callback& k = proceed();
  ASSERT_EQ(k.result(), KD_RESULT_SUCCESS) << k.value("error");
  EXPECT_EQ(k.value("goonline"), "yes");
  EXPECT_EQ(k.value("needcomplete"), "yes");
  // Seven of the cryptogram's eight bytes are compared here. The simulated engine varies the last
  // one, and the later checks use it to tell which stage the tags come from: A1 after an approval,
  // D1 after a decline and AA for an offline end.
  EXPECT_NE(k.value("icc").find("9F260811223344556677"), std::string::npos) << k.value("icc");
  EXPECT_EQ(requests(18), Lines{"scode=18 rcode=01"});
  // The flag has to outlive the continue, because the complete slot is refused without it. It must
  // be gone once the complete has ended.
  EXPECT_TRUE(K_store_exists(dev()->state, kd::tcpx::kEmvActive));

  from_ = frame_count();
  Callback& done = complete("8A023030");
  ASSERT_EQ(done.result(), KD_RESULT_SUCCESS) << done.value("error");
  // On the wire each tag and each length takes two bytes: 008A, 0002, 3030, then DF16 with 0014,
  // which is 20. Those 20 bytes are the twelve of the fixed text and the four codes of two bytes
  // each.
  EXPECT_EQ(requests(14),
            Lines{"scode=14 rcode=01 "
                  "data=008A00023030DF16001459315A3159325A3259335A333030303530313034"});
  // The final tags: the card's last cryptogram.
  EXPECT_NE(done.value("icc").find("9F260811223344556677A1"), std::string::npos)
      << done.value("icc");
  EXPECT_FALSE(K_store_exists(dev()->state, kd::tcpx::kEmvActive));
}

TEST_F(TcpxEmv, HostNotReachedIsToldWithoutDataAndTheFinalTagsStillCome) {
  chip({});
  proceed();
  from_ = frame_count();
  // 5A33 is "Z3". The text is valid TLV, yet the engine is to get the result code A2 without data,
  // and not the host's element with the added table.
  Callback& done = complete("8A025A33");
  ASSERT_EQ(done.result(), KD_RESULT_SUCCESS) << done.value("error");
  EXPECT_EQ(requests(14), Lines{"scode=14 rcode=A2"});
  EXPECT_NE(done.value("icc").find("9F260811223344556677A1"), std::string::npos);
}

TEST_F(TcpxEmv, HostAnswerThatIsNotTlvFailsBeforeAnythingIsSent) {
  chip({});
  proceed();
  from_ = frame_count();
  Callback& done = callback();
  // The text announces two bytes and holds one. The call itself is accepted and the error comes
  // through the callback, so the operation is started by hand and ended with take_out().
  ASSERT_EQ(KD_dev_payment_complete(dev(), "8A0230", done.cb(), nullptr, done.arg()),
            KD_RESULT_SUCCESS);
  take_out(done);
  EXPECT_EQ(done.result(), KD_RESULT_GENERICFAIL);
  EXPECT_EQ(done.value("error"),
            "error reading tags returned in GO ONLINE response from host: 8A0230");
  EXPECT_TRUE(requests(14).empty());
  // The cleanup stops the engine's transaction.
  EXPECT_EQ(requests(17), Lines{"scode=17 rcode=00"});
}

TEST_F(TcpxEmv, TerminalDeclineAfterTheHostKeepsTheFinalTags) {
  tcpxsim::Facts f;
  // The host approves with "00" and the engine still declines. The decision of the engine wins,
  // and the result is CARDDECLINE together with the tags.
  f.final_result = "declined";
  chip(f);
  proceed();
  Callback& done = callback();
  ASSERT_EQ(KD_dev_payment_complete(dev(), "8A023030", done.cb(), nullptr, done.arg()),
            KD_RESULT_SUCCESS);
  take_out(done);
  EXPECT_EQ(done.result(), KD_RESULT_CARDDECLINE);
  EXPECT_EQ(done.value("error"), "card declined");
  EXPECT_NE(done.value("icc").find("9F260811223344556677D1"), std::string::npos);
}

TEST_F(TcpxEmv, CallBackAnswerCarriesTheCreditMarkForRefundLikeTransactions) {
  struct Case {
    KD_trantype_t trantype;
    bool isdebit;
    const char* answer;
  };
  // The mark is the tag FF15 with length 0001 and value 03. It is expected for a refund and a
  // cashout that are not debit. The same refund as debit goes without it, and so does a purchase.
  const Case cases[] = {
      {KD_TRANTYPE_REFUND, false, "scode=18 rcode=01 data=FF15000103"},
      {KD_TRANTYPE_REFUND, true, "scode=18 rcode=01"},
      {KD_TRANTYPE_CASHOUT, false, "scode=18 rcode=01 data=FF15000103"},
      {KD_TRANTYPE_PURCHASE, false, "scode=18 rcode=01"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.answer);
    SCOPED_TRACE(k.trantype);
    chip({}, k.trantype);
    // A refund starts the engine's transaction as one.
    EXPECT_EQ(requests(2)[0], k.trantype == KD_TRANTYPE_REFUND ? "scode=2 rcode=FF data=0305"
                                                               : "scode=2 rcode=FF data=0005");
    from_ = frame_count();
    ASSERT_EQ(proceed(k.isdebit).result(), KD_RESULT_SUCCESS);
    EXPECT_EQ(requests(18), Lines{k.answer});
    // Each case needs a new transaction, so the card is taken out and the device closed before the
    // next chip() opens it again.
    term().take_card_out();
    ASSERT_EQ(close(), KD_RESULT_SUCCESS);
  }
}

TEST_F(TcpxEmv, OfflineEndOfTheContinue) {
  struct Case {
    const char* end;
    KD_result_t result;
    const char* error;
  };
  const Case cases[] = {
      {"declined", KD_RESULT_CARDDECLINE, "card declined"},
      {"nomatch", KD_RESULT_UNSUPPORTEDCARD, "no matching AID's found"},
      {"blocked", KD_RESULT_CARDAPPBLOCKED, "chip card AID's blocked"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.end);
    tcpxsim::Facts f;
    // The setting takes effect in the continue: chip() still expects the payment start to end with
    // needcontinue.
    f.offline_end = k.end;
    chip(f);
    from_ = frame_count();
    Callback& c = callback();
    ASSERT_EQ(KD_dev_payment_continue(dev(), 1234, false, c.cb(), nullptr, nullptr, c.arg()),
              KD_RESULT_SUCCESS);
    take_out(c);
    EXPECT_EQ(c.result(), k.result);
    EXPECT_EQ(c.value("error"), k.error);
    // The engine's end tags are kept.
    EXPECT_NE(c.value("icc").find("9F260811223344556677AA"), std::string::npos) << c.value("icc");
    // The engine stopped by itself: no stop of ours, the session closed, the card's removal.
    EXPECT_TRUE(requests(17).empty());
    const Lines host = sent(from_);
    const auto closed = std::find(host.begin(), host.end(), "F1 sync type=3 status=0");
    ASSERT_LE(closed + 3, host.end());
    // The three frames have to follow each other directly: the session's close first, then the two
    // card requests. A frame sent between them, or another order, fails the comparison.
    EXPECT_EQ(Lines(closed, closed + 3),
              (Lines{"F1 sync type=3 status=0", "F0 card type=7 sub=18", "F0 card type=7 sub=12"}));
    // A continue that fails has to end the transaction in the driver too, or a later keyed entry
    // would be refused with CANNOTRUN.
    EXPECT_FALSE(K_store_exists(dev()->state, kd::tcpx::kEmvActive));
    ASSERT_EQ(close(), KD_RESULT_SUCCESS);
  }
}

TEST_F(TcpxEmv, NoMatchingApplicationFallsBackToTheSwipeOnTheHybridReaderOnly) {
  tcpxsim::Facts hybrid;
  hybrid.model = "iUP250";
  // The card is first inserted with no application that matches and then swiped. Both halves of
  // the test use the same card, so the model alone makes the difference.
  hybrid.card = "noaid,swipe";
  Callback& c = pay(hybrid);
  ASSERT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  EXPECT_EQ(c.value("emv_fallback"), "noaidmatch");
  // Both tracks are joined as read_swipe builds them, track 1 in front.
  EXPECT_EQ(c.value("trackdata"),
            "%B4111111111111111^TEST/CARD^2512101?;4111111111111111=2512101?");
  // A fallback is a finished payment. With the key present a caller would go on to a continue for
  // which no transaction is running.
  EXPECT_EQ(c.kv().count("needcontinue"), 0u);
  term().take_card_out();
  ASSERT_EQ(close(), KD_RESULT_SUCCESS);

  tcpxsim::Facts other;
  other.card = "noaid,swipe";
  opened(other);
  Callback& u = callback();
  // pay() would wait for an end that cannot come while the card is in, so the payment is started
  // here and finished with take_out().
  ASSERT_EQ(KD_dev_payment_start(dev(), KD_TRANTYPE_PURCHASE, 1234, false, 7, -1, u.cb(), nullptr,
                                 nullptr, u.arg()),
            KD_RESULT_SUCCESS);
  take_out(u);
  EXPECT_EQ(u.result(), KD_RESULT_UNSUPPORTEDCARD);
  EXPECT_EQ(u.value("error"), "no matching AID's found");
}

TEST_F(TcpxEmv, TwoApplicationsShowTheMenuWithTheApplicationStatus) {
  tcpxsim::Facts f;
  f.apps = "VISA CREDIT\nA0000000031010;DEBIT\nA0000000032010";
  // The customer's answer to the menu is scripted, here the first entry.
  f.menu = "1";
  Callback& c = chip(f);
  ASSERT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  const Lines host = sent(from_);
  const auto menu = std::find_if(host.begin(), host.end(),
                                 [](const std::string& l) { return l.rfind("6C", 0) == 0; });
  ASSERT_NE(menu, host.end());
  EXPECT_NE(menu->find("SELECT APP."), std::string::npos) << *menu;
  // The status callback has to report the choice as well, so that the caller can tell its user
  // what the terminal is waiting for.
  EXPECT_NE(std::find(statuses_.begin(), statuses_.end(), KD_EMVSTATUS_REQUESTING_APPLICATION),
            statuses_.end());
}

TEST_F(TcpxEmv, ConfirmedApplicationGoesOn) {
  tcpxsim::Facts f;
  f.confirm_app = "yes";
  f.key = "F";
  Callback& c = chip(f);
  ASSERT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  // The confirmation is a step inside the payment, and its own result value must not be left in
  // the answer to the caller.
  EXPECT_EQ(c.kv().count("confirmed"), 0u);
  EXPECT_TRUE(shown("APPLICATION OK?"));
  EXPECT_EQ(requests(7), Lines{"scode=7 rcode=01"});
  EXPECT_NE(std::find(statuses_.begin(), statuses_.end(), KD_EMVSTATUS_REQUESTING_APPLICATION),
            statuses_.end());
  term().take_card_out();
  ASSERT_EQ(close(), KD_RESULT_SUCCESS);

  tcpxsim::Facts no = f;
  no.key = "D";
  // The refusal changes the answer to the engine from 01 to 03. chip() still expects needcontinue,
  // so in this run a refused application does not end the payment.
  chip(no);
  EXPECT_EQ(requests(7), Lines{"scode=7 rcode=03"});
}

TEST_F(TcpxEmv, WrongOfflinePinShowsItsTextBeforeTheEngineAsksAgain) {
  struct Case {
    const char* error;
    const char* text;
  };
  // "PIN ERROR - RETRY" takes two display lines.
  const Case cases[] = {{"166", "PIN ERROR -        RETRY"},
                        {"165", "PIN ERROR -        RETRY"},
                        {"167", "LAST PIN TRY"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.error);
    tcpxsim::Facts f;
    f.cvm = "offline";
    f.pin_error = k.error;
    chip(f);
    from_ = frame_count();
    Callback& c = proceed();
    ASSERT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
    EXPECT_EQ(c.value("goonline"), "yes");
    EXPECT_TRUE(shown(k.text));
    // 656E is "en" in ASCII, the language sent with the answer to the offline PIN request.
    EXPECT_EQ(requests(9), Lines{"scode=9 rcode=01 data=656E"});
    // Two confirmations are expected: one after the error text, which makes the engine ask again,
    // and one for the PIN it then accepts.
    EXPECT_EQ(requests(7), (Lines{"scode=7 rcode=01", "scode=7 rcode=01"}));
    const int64_t text_at = first_time(k.text);
    // The search starts at the time of the error text, so a confirmation sent before it cannot be
    // taken for the one that follows.
    const int64_t confirm_at = first_time(" scode=7 rcode=01", text_at);
    ASSERT_GE(text_at, 0);
    // The text has to stay on the display for two seconds before the engine is answered. The upper
    // bound of 2100 shows that nothing else delays the answer.
    EXPECT_GE(confirm_at - text_at, 2000);
    EXPECT_LT(confirm_at - text_at, 2100);
    EXPECT_NE(std::find(statuses_.begin(), statuses_.end(), KD_EMVSTATUS_REQUESTING_PIN),
              statuses_.end());
    term().take_card_out();
    ASSERT_EQ(close(), KD_RESULT_SUCCESS);
  }
}

TEST_F(TcpxEmv, PreviousAmountIsAnsweredZero) {
  tcpxsim::Facts f;
  f.prev_amount = "yes";
  chip(f);
  from_ = frame_count();
  ASSERT_EQ(proceed().result(), KD_RESULT_SUCCESS);
  // The answer is the character '0' (30), not an empty value and not a zero byte.
  EXPECT_EQ(requests(10), Lines{"scode=10 rcode=01 data=30"});
}

TEST_F(TcpxEmv, CvmListAndPhoneMessagesAreIgnored) {
  tcpxsim::Facts f;
  // The messages with the codes 20 and 32 must not stop the flow either, so the test also checks
  // that the continue reaches goonline.
  f.engine_notes = "yes";
  chip(f);
  from_ = frame_count();
  Callback& c = proceed();
  ASSERT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  EXPECT_EQ(c.value("goonline"), "yes");
  // Acknowledged, never answered.
  EXPECT_TRUE(requests(20).empty());
  EXPECT_TRUE(requests(32).empty());
}

TEST_F(TcpxEmv, OnlinePin) {
  tcpxsim::Facts f;
  f.cvm = "online";
  f.pin = "ok";
  chip(f);
  from_ = frame_count();
  Callback& c = proceed();
  ASSERT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  // The PIN block is handed to the caller with the result of the continue, while the engine gets
  // only the short answer checked next.
  EXPECT_EQ(c.value("pin"), "0123456789ABCDEF");
  EXPECT_EQ(requests(8), Lines{"scode=8 rcode=01"});
  // The account is not known to the PIN entry of an EMV transaction.
  EXPECT_EQ(count_prefix("69.0400000000000000000S"), 1u);
}

TEST_F(TcpxEmv, InteracOnlinePinBackedOutOfAsksTheAccountAgain) {
  tcpxsim::Facts f;
  f.apps = kInteracApp;
  f.cvm = "online-back";
  f.pin = "ok";
  // The script holds one choice for each of the two menus. The result has to be savings, from the
  // second choice, which shows that the first one was replaced.
  f.menu = "1,2";
  chip(f);
  from_ = frame_count();
  Callback& c = proceed();
  ASSERT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  EXPECT_EQ(c.value("accounttype"), "savings");
  EXPECT_EQ(count_prefix("6C"), 2u);
  // The PIN is asked again after the second menu, but the engine is answered once, with the PIN
  // that was entered in the end. Going back stays between the driver and the customer.
  EXPECT_EQ(count_prefix("69."), 2u);
  EXPECT_EQ(requests(8), Lines{"scode=8 rcode=01"});
  EXPECT_TRUE(requests(7).empty());
  EXPECT_NE(std::find(statuses_.begin(), statuses_.end(), KD_EMVSTATUS_REQUESTING_ACCOUNT_TYPE),
            statuses_.end());
}

TEST_F(TcpxEmv, NonInteracOnlinePinBackedOutOfGoesBackToTheCard) {
  tcpxsim::Facts f;
  f.cvm = "online-back";
  f.pin = "ok";
  chip(f);
  Callback& c = callback();
  // Without an account menu to return to, backing out ends the continue as a failure, with
  // CORRECTION. The card is still in, so take_out() is needed.
  ASSERT_EQ(KD_dev_payment_continue(dev(), 1234, false, c.cb(), nullptr, nullptr, c.arg()),
            KD_RESULT_SUCCESS);
  take_out(c);
  EXPECT_EQ(c.result(), KD_RESULT_CORRECTION);
  EXPECT_EQ(c.value("error"), "user wants to go back to card presentation screen");
}

TEST_F(TcpxEmv, InteracOfflinePinLeftEmptyAsksTheAccountAgainThenConfirms) {
  tcpxsim::Facts f;
  f.apps = kInteracApp;
  f.cvm = "offline";
  f.pin_error = "168";  // PIN_INPUT_EMPTY
  // One choice for the menu before the PIN and one for the menu after it was left empty. Both pick
  // the same account, so it is the count of menus below that shows the second one.
  f.menu = "1,1";
  chip(f);
  from_ = frame_count();
  Callback& c = proceed();
  ASSERT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  EXPECT_EQ(c.value("accounttype"), "checking");
  EXPECT_EQ(c.value("goonline"), "yes");
  EXPECT_EQ(count_prefix("6C"), 2u);
  // The confirmation that makes the engine ask for the PIN again, then the accepted PIN's.
  EXPECT_EQ(requests(7), (Lines{"scode=7 rcode=01", "scode=7 rcode=01"}));
  // An empty PIN counts as going back and not as a wrong PIN, so no error text may be shown for
  // it.
  EXPECT_FALSE(shown("PIN ERROR"));
}

TEST_F(TcpxEmv, PinLeftEmptyAfterALanguageMenuRestartsTheContactStart) {
  tcpxsim::Facts f;
  f.lang_pref = "none";
  f.menu = "1:0,1:0";
  f.cvm = "offline";
  f.pin_error = "168";
  chip(f);
  from_ = frame_count();
  Callback& c = proceed();
  ASSERT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  EXPECT_EQ(c.value("goonline"), "yes");
  // The new start runs inside the same continue. Its needcontinue must not reach the caller, who
  // would otherwise call the continue a second time.
  EXPECT_EQ(c.kv().count("needcontinue"), 0u);
  // The engine's transaction stopped and started again, its call back answered again.
  EXPECT_EQ(requests(17), Lines{"scode=17 rcode=00"});
  EXPECT_EQ(requests(2), Lines{"scode=2 rcode=FF data=0005"});
  // One answer belongs to the transaction that was stopped and one to the transaction started
  // after it.
  EXPECT_EQ(requests(18), (Lines{"scode=18 rcode=01", "scode=18 rcode=01"}));
  // from_ was moved after the payment start, so the first language menu is not counted. The one
  // found here is the menu shown again after the empty PIN.
  EXPECT_EQ(count_prefix("6C"), 1u);
}

TEST_F(TcpxEmv, InsertAnswersByStatus) {
  struct Case {
    const char* status;
    KD_result_t result;
    const char* error;
  };
  const Case cases[] = {
      {"5", KD_RESULT_SUCCESS, ""},
      {"x04", KD_RESULT_CHIPINACCESSIBLE, "card insert failed: couldn't access chip"},
      {"G", KD_RESULT_FAILURE_ICC, "card insert failed: problem during power on"},
      {"bin:8", KD_RESULT_FAILURE_ICC,
       "card insert failed: mute chip (no communication from card)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.status);
    tcpxsim::Facts f;
    f.card = "chip";
    f.insert_status = k.status;
    // The simulated card leaves by itself after 500 ms, so a case that fails can end within pay()
    // and needs no take_out().
    f.remove_after_ms = "500";
    Callback& c = pay(f);
    EXPECT_EQ(c.result(), k.result);
    // The texts are those of the insert table with "card insert failed: " in front; the successful
    // case has none.
    EXPECT_EQ(c.value("error"), k.error);
    ASSERT_EQ(close(), KD_RESULT_SUCCESS);
  }
}

TEST_F(TcpxEmv, CardComesWhenTheCustomerPresentsIt) {
  tcpxsim::Facts f;
  f.card = "chip";
  f.card_after_ms = "5000";
  Callback& c = pay(f);
  ASSERT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  // The interval runs from the entry prompt to the start of the engine's transaction. It has to
  // cover the 5000 ms before the card appears, so the engine is not started ahead of the card.
  const int64_t prompt = first_time("58.A040");
  const int64_t started = first_time("F1 emv seq=00 scode=2 ");
  ASSERT_GE(prompt, 0);
  EXPECT_GE(started - prompt, 5000);
}

TEST_F(TcpxEmv, TapRunsTheContinueInsideThePayment) {
  tcpxsim::Facts f;
  f.card = "tap";
  Callback& c = pay(f);
  ASSERT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  // A tap goes online within the payment start, with no continue called by the test.
  EXPECT_EQ(c.value("goonline"), "yes");
  EXPECT_EQ(c.value("rfid"), "yes");
  EXPECT_NE(c.value("icc").find("4F07A0000000031010"), std::string::npos) << c.value("icc");
  EXPECT_NE(c.value("icc").find("9F3403"), std::string::npos) << "constructed CVM result";
  // A tapped payment is over with this answer, so the caller must not be asked for a complete.
  EXPECT_EQ(c.kv().count("needcomplete"), 0u);
  EXPECT_EQ(c.kv().count("trackdata"), 0u);
  EXPECT_TRUE(shown("PLEASE WAIT"));
}

TEST_F(TcpxEmv, MagneticStripeTapGivesTheTrackAndTheTagsAsNonEmv) {
  tcpxsim::Facts f;
  f.card = "tapmsd";
  Callback& c = pay(f);
  ASSERT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  EXPECT_EQ(c.value("goonline"), "yes");
  EXPECT_EQ(c.value("rfid"), "yes");
  // This tap gives only track 2, with no track 1 part in front.
  EXPECT_EQ(c.value("trackdata"), ";4111111111111111=2512101?");
  // The tags are delivered under a name of their own and "icc" stays absent, so that the caller
  // does not take them for the data of an EMV transaction.
  EXPECT_FALSE(c.value("icc_nonemv").empty());
  EXPECT_EQ(c.kv().count("icc"), 0u);
  EXPECT_EQ(c.kv().count("needcomplete"), 0u);
}

TEST_F(TcpxEmv, PhoneTapAsksToSeeThePhoneAndRearmsForAmex) {
  tcpxsim::Facts f;
  f.card = "tap";
  f.phone_tap = "yes";
  // The reader's result (EMV, no CVM), an Amex AID.
  f.tap_result = "FF0B00020400FF1800020000004F0007A0000000250108";
  Callback& c = pay(f);
  ASSERT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  EXPECT_EQ(c.value("goonline"), "yes");
  const int64_t see = first_time("PLEASE SEE PHONE");
  ASSERT_GE(see, 0);
  // The search begins one millisecond after the phone text, so the first tap prompt of the payment
  // cannot match. The text has to stand for about three seconds before the reader is armed again.
  const int64_t tap_text = first_time("TAP CARD", see + 1);
  EXPECT_GE(tap_text - see, 3000);
  EXPECT_LT(tap_text - see, 3100);
  const Lines arms = requests(25);
  ASSERT_EQ(arms.size(), 2u);
  // Only the second arming carries FF28, here with length 0004 and value 01000000. The first one
  // has to go without it, as no phone has been seen at that time.
  EXPECT_EQ(arms[0].find("FF28"), std::string::npos);
  EXPECT_NE(arms[1].find("FF28000401000000"), std::string::npos) << arms[1];
}

TEST_F(TcpxEmv, BeginRunsTheContinueForAChipCard) {
  tcpxsim::Facts f;
  f.card = "chip";
  opened(f);
  Callback& c = callback();
  ASSERT_EQ(
      KD_dev_payment_begin(dev(), KD_TRANTYPE_PURCHASE, 1234, 7, c.cb(), nullptr, nullptr, c.arg()),
      KD_RESULT_SUCCESS);
  run_until(c);
  ASSERT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  EXPECT_EQ(c.value("goonline"), "yes");
  // Unlike the payment start, the begin goes on to the online request by itself. The complete is
  // still left to the caller, hence needcomplete without needcontinue.
  EXPECT_EQ(c.value("needcomplete"), "yes");
  EXPECT_EQ(c.kv().count("needcontinue"), 0u);
  // The engine's call back is answered once, though the test called no continue.
  EXPECT_EQ(requests(18), Lines{"scode=18 rcode=01"});
}

TEST_F(TcpxEmv, ContinueAndCompleteRefusedWithoutAnEmvTransaction) {
  // The device is open but no payment was made, so kEmvActive is not set and the kNotE check of
  // both slots has to refuse.
  opened({});
  Callback& c = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
    return KD_dev_payment_continue(d, 1234, false, cb, nullptr, nullptr, a);
  });
  EXPECT_EQ(c.result(), KD_RESULT_CANNOTRUN);
  Callback& d = run([](KD_dev_t* dv, KD_op_cb_t cb, void* a) {
    return KD_dev_payment_complete(dv, "8A023030", cb, nullptr, a);
  });
  EXPECT_EQ(d.result(), KD_RESULT_CANNOTRUN);
}

TEST_F(TcpxEmv, ChipAndTapRunsLeaveNoCardDataInTheLog) {
  for (const char* card : {"chip", "tap"}) {
    SCOPED_TRACE(card);
    tcpxsim::Facts f;
    f.card = card;
    // The steps of opened() are written out here because the log has to be switched on between
    // making the device and opening it; otherwise the open would not be recorded.
    attach(f);
    make_device();
    KD_init_logging();
    KD_dev_logging_enable_buffer(dev(), 0xFFFFFFFFu, 1 << 22, 0);
    ASSERT_EQ(open_and_wait().result(), KD_RESULT_SUCCESS);
    from_ = frame_count();
    Callback& c = callback();
    ASSERT_EQ(KD_dev_payment_start(dev(), KD_TRANTYPE_PURCHASE, 1234, false, 7, -1, c.cb(), nullptr,
                                   nullptr, c.arg()),
              KD_RESULT_SUCCESS);
    run_until(c);
    ASSERT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
    // Only the chip card needs the two further calls; the tap is finished with the payment start.
    if (std::string(card) == "chip") {
      ASSERT_EQ(proceed().result(), KD_RESULT_SUCCESS);
      ASSERT_EQ(complete("8A023030").result(), KD_RESULT_SUCCESS);
    }
    const std::string text = log_of_run();
    // This line has to be found first. It shows that the tags were logged at all, without which
    // the search for card data below would pass on an empty log.
    EXPECT_NE(text.find("emv continue - tag: 5A08"), std::string::npos);
    // Besides the card number and the name, the expiry with its service code is searched in both
    // forms, with '=' as in a swiped track and with 'D' as in the chip's copy of it.
    for (const char* secret : {"4111111111111111", "=2512101", "D2512101", "TEST/CARD"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
    term().take_card_out();
    ASSERT_EQ(close(), KD_RESULT_SUCCESS);
    // The next round makes its own device and log, so this one is destroyed. The clock is then run
    // until nothing is waiting, so that no event of this round reaches the next.
    KD_destroy(release(), nullptr, nullptr);
    clock.run_until_idle();
  }
}

}  // namespace
