// The contact start on an inserted chip card against the simulated engine: its requests
// answered in turn (language, applications, amount) up to the start tags, the menus and the
// customer's backing out of them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/log/device_log.h"
#include "drivers/tcpx/messages.h"
#include "drivers/tcpx/tests/terminal_fixture.h"
#include "kbase/store.h"
#include "kdevices/kd_dev.h"
#include "kdevices/kd_log.h"

namespace {

using Lines = std::vector<std::string>;
using kd_drv_test::Callback;

// The answer is two fields, each with a two-byte length, low byte first, followed by ASCII digits.
// 1234 gives 04 00 "1234" and the second field is 01 00 "0". A zero amount is still one digit, not
// an empty field.
TEST(TcpxEmvStart, AmountAnswer) {
  const std::vector<uint8_t> want{4, 0, '1', '2', '3', '4', 1, 0, '0'};
  EXPECT_EQ(kd::tcpx::vega_amount(1234), want);
  const std::vector<uint8_t> zero{1, 0, '0', 1, 0, '0'};
  EXPECT_EQ(kd::tcpx::vega_amount(0), zero);
}

// Runs a whole payment against the simulator and then inspects both the callback's values and the
// frames the host sent. A test describes the card and the customer through `Facts`, calls `pay` or
// `pay_failing`, and counts requests from `from_` onwards.
class TcpxContactStart : public tcpx_test::TcpxTerminal {
 protected:
  // A payment that fails once the card is in: the cleanup waits for the card's removal.
  Callback& pay_failing(const tcpxsim::Facts& f) {
    // The 5000 ms limit is expected to run out: the payment cannot finish while the card is in.
    // Taking the card out before the second `run_until` is what lets the callback complete.
    Callback& c = pay(f, 5000);
    EXPECT_FALSE(c.done()) << "the cleanup waits for the card to be taken out";
    term().take_card_out();
    run_until(c);
    return c;
  }
  // `f` is taken by value because the card is forced to "chip" here, so tests fill in only what
  // differs. The callback may still be pending on return if the limit ran out first.
  Callback& pay(tcpxsim::Facts f, int64_t limit_ms = 3600000) {
    f.card = "chip";
    attach(f);
    Callback& o = open_and_wait();
    EXPECT_EQ(o.result(), KD_RESULT_SUCCESS) << o.value("error");
    // Taken after the open has finished, so that requests sent while opening do not count towards
    // the payment.
    from_ = frame_count();
    Callback& c = callback();
    EXPECT_EQ(KD_dev_payment_start(dev(), KD_TRANTYPE_PURCHASE, 1234, false, 7, -1, c.cb(), nullptr,
                                   nullptr, c.arg()),
              KD_RESULT_SUCCESS);
    run_until(c, limit_ms);
    return c;
  }
  // The host's VEGA requests of `scode`, without their sequence numbers.
  Lines requests(int scode) { return vega_requests(scode, from_); }
  // Counts the host's frames that begin with 6C, which the tests take as the number of menus
  // shown.
  size_t menus() {
    const Lines host = sent(from_);
    return static_cast<size_t>(std::count_if(
        host.begin(), host.end(), [](const std::string& l) { return l.rfind("6C", 0) == 0; }));
  }
  // Moved forward by each `pay`, so a test with two payments sees just the later one's frames.
  size_t from_ = 0;
};

// The plain path, which the later tests vary: one start (scode 2), then one answer each for
// language (5), application (3) and amount (6). The amount data is `vega_amount(1234)` in hex, and
// the language answer has no data because no menu was needed.
TEST_F(TcpxContactStart, OneApplicationGoesWithoutAMenuToTheStartTags) {
  Callback& c = pay({});
  ASSERT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  EXPECT_EQ(c.value("needcontinue"), "yes");
  EXPECT_EQ(c.value("language"), "en");
  // Looks for tag 9F26 together with its length 8; the value is not compared. The next check does
  // include the value, tag 5F24 with the three bytes 251231.
  EXPECT_NE(c.value("icc").find("9F2608"), std::string::npos) << c.value("icc");
  EXPECT_NE(c.value("icc").find("5F2403251231"), std::string::npos) << c.value("icc");
  EXPECT_EQ(requests(2), Lines{"scode=2 rcode=FF data=0005"});
  EXPECT_EQ(requests(5), Lines{"scode=5 rcode=01"});
  // "VISA CREDIT" LF "A0000000031010"
  EXPECT_EQ(requests(3),
            Lines{"scode=3 rcode=01 data=56495341204352454449540A4130303030303030303331303130"});
  EXPECT_EQ(requests(6), Lines{"scode=6 rcode=01 data=040031323334010030"});
  EXPECT_EQ(menus(), 0u);
  // The transaction is still open at this point, as "needcontinue" says, so the marker has to
  // outlive the start. The failing tests expect it to be gone.
  EXPECT_TRUE(K_store_exists(dev()->state, kd::tcpx::kEmvActive));
}

// A preference for "de" does not reach the result: the payment succeeds and reports "en".
TEST_F(TcpxContactStart, TheCardsLanguagePreference) {
  tcpxsim::Facts f;
  f.lang_pref = "de";
  Callback& de = pay(f);
  ASSERT_EQ(de.result(), KD_RESULT_SUCCESS) << de.value("error");
  EXPECT_EQ(de.value("language"), "en");
}

// The menu choice has to reach two places, the result's "language" and the answer to the engine,
// where 6672 is "fr" in ASCII.
TEST_F(TcpxContactStart, WithoutAPreferenceTheLanguageMenuChooses) {
  tcpxsim::Facts f;
  f.lang_pref = "none";
  f.menu = "2:1";
  Callback& c = pay(f);
  ASSERT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  EXPECT_EQ(c.value("language"), "fr");
  EXPECT_EQ(requests(5), Lines{"scode=5 rcode=01 data=6672"});
  EXPECT_EQ(menus(), 1u);
}

// The choice "2" selects the second entry, and the answer carries that entry whole: "DEBIT", a
// line feed and its AID.
TEST_F(TcpxContactStart, TwoApplicationsShowTheMenu) {
  tcpxsim::Facts f;
  f.apps = "VISA CREDIT\nA0000000031010;DEBIT\nA0000000032010";
  f.menu = "2";
  Callback& c = pay(f);
  ASSERT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  EXPECT_EQ(menus(), 1u);
  EXPECT_EQ(requests(3), Lines{"scode=3 rcode=01 data=44454249540A4130303030303030303332303130"});
}

TEST_F(TcpxContactStart, BackingOutOfAMenuWithoutAnEarlierLanguageMenu) {
  tcpxsim::Facts f;
  f.apps = "VISA CREDIT\nA0000000031010;DEBIT\nA0000000032010";
  f.menu = "back";
  Callback& c = pay_failing(f);
  EXPECT_EQ(c.result(), KD_RESULT_CORRECTION);
  EXPECT_EQ(c.value("error"), "user wants to go back to card presentation screen");
  EXPECT_FALSE(K_store_exists(dev()->state, kd::tcpx::kEmvActive));
  // The engine's transaction stopped, the session closed, the card's removal awaited.
  EXPECT_EQ(requests(17).size(), 2u);  // the armed reader's and the contact transaction's
  const Lines host = sent(from_);
  EXPECT_NE(std::find(host.begin(), host.end(), "F0 card type=7 sub=12"), host.end());
  // The second half attaches and opens again inside `pay`, so the first session has to be closed
  // before it.
  ASSERT_EQ(close(), KD_RESULT_SUCCESS);

  // Backing out of the language menu alike.
  tcpxsim::Facts lang;
  lang.lang_pref = "none";
  lang.menu = "back";
  Callback& l = pay_failing(lang);
  EXPECT_EQ(l.result(), KD_RESULT_CORRECTION);
  EXPECT_EQ(l.value("error"), "user wants to go back to card presentation screen");
}

// The script is used up one entry per menu: language, back out of the applications, language
// again, then an application. That makes four menus and two starts within one payment, whereas
// backing out with no language menu before it ends the payment with a correction.
TEST_F(TcpxContactStart, BackingOutOfTheApplicationsAfterALanguageMenuStartsAgain) {
  tcpxsim::Facts f;
  f.lang_pref = "none";
  f.apps = "VISA CREDIT\nA0000000031010;DEBIT\nA0000000032010";
  f.menu = "1:0,back,1:0,1";
  Callback& c = pay(f);
  ASSERT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  EXPECT_EQ(requests(2).size(), 2u);
  EXPECT_EQ(menus(), 4u);
}

// `start_stop` makes the engine end the start with the given code. Four codes have their own
// result and text; 42 stands for the general case, a device error that quotes the code.
TEST_F(TcpxContactStart, TheEnginesStopDuringTheStart) {
  struct Case {
    const char* rcode;
    KD_result_t result;
    const char* error;
  };
  const Case cases[] = {
      {"9D", KD_RESULT_UNSUPPORTEDCARD, "no matching AID's found"},
      {"03", KD_RESULT_CARDDECLINE, "card declined"},
      {"A9", KD_RESULT_FAILURE_ICC, "error communicating with chip"},
      {"AD", KD_RESULT_CARDAPPBLOCKED, "chip card AID's blocked"},
      {"42", KD_RESULT_DEVICE_ERROR, "EMV start exited early (rcode 0x42)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.rcode);
    tcpxsim::Facts f;
    f.start_stop = k.rcode;
    Callback& c = pay_failing(f);
    EXPECT_EQ(c.result(), k.result);
    EXPECT_EQ(c.value("error"), k.error);
    // The key must be absent altogether, not merely set to something other than "yes".
    EXPECT_EQ(c.kv().count("needcontinue"), 0u);
    // Each pass attaches and opens anew, so the session is closed before the next code is tried.
    EXPECT_EQ(close(), KD_RESULT_SUCCESS);
  }
}

// Unlike the codes above, A4 does not end the payment. The host sends a single scode 0 request and
// starts a second time, which is why two scode 2 requests are expected and the callback still
// reports success.
TEST_F(TcpxContactStart, AnEngineNotInitialisedReloadsFromFileAndStartsAgain) {
  tcpxsim::Facts f;
  f.start_stop = "A4";
  Callback& c = pay(f);
  ASSERT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  EXPECT_EQ(c.value("needcontinue"), "yes");
  EXPECT_EQ(requests(2).size(), 2u);
  EXPECT_EQ(requests(0), Lines{"scode=0 rcode=08"});
}

TEST_F(TcpxContactStart, TheStartLeavesNoCardDataInTheLog) {
  tcpxsim::Facts f;
  f.card = "chip";
  attach(f);
  // The steps of `pay` are written out here because logging has to be switched on between creating
  // the device and opening it, so that the open and the payment are both captured.
  make_device();
  KD_init_logging();
  KD_dev_logging_enable_buffer(dev(), 0xFFFFFFFFu, 1 << 22, 0);
  ASSERT_EQ(open_and_wait().result(), KD_RESULT_SUCCESS);
  Callback& c = callback();
  ASSERT_EQ(KD_dev_payment_start(dev(), KD_TRANTYPE_PURCHASE, 1234, false, 7, -1, c.cb(), nullptr,
                                 nullptr, c.arg()),
            KD_RESULT_SUCCESS);
  run_until(c);
  ASSERT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  // Shows that the card number did pass through the driver; without this its absence from the log
  // would prove nothing.
  ASSERT_NE(c.value("icc").find("4111111111111111"), std::string::npos);
  // The log is flushed before it is read, since entries still pending would be missing from the
  // text and could hide a leak.
  ASSERT_TRUE(kd::devlog::flush(5000));
  char* log = KD_dev_logging_get_buffer(dev());
  ASSERT_NE(log, nullptr);
  const std::string text = log;
  // The buffer belongs to the caller, so it is copied into a string and released before the
  // checks, which may end the test early.
  free(log);
  // Proves that tags were logged at all: the tag's name may appear, its value may not.
  EXPECT_NE(text.find("emv start - tag: 5A"), std::string::npos);
  // Three forms of the same data: the card number alone, and the start of the track 2 data after
  // it with either separator, "D" as in the chip's tag or "=" as in track text.
  for (const char* secret : {"4111111111111111", "D2512101", "=2512101"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
