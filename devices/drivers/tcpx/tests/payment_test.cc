// The card payment's start against the in-process terminal on the virtual clock (the swipe, the
// entry timer, the prompt's keys, the hybrid reader's remove-card text, the payment begin) and
// the card entry's pure readers.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/log/device_log.h"
#include "drivers/tcpx/driver.h"
#include "drivers/tcpx/swipe.h"
#include "drivers/tcpx/tests/terminal_fixture.h"
#include "kbase/store.h"
#include "kdevices/kd_dev.h"
#include "kdevices/kd_log.h"

namespace {

using tcpx_test::Callback;
using Lines = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;

// The two tracks joined in the form read_swipe returns: track 1 between % and ?, then track 2
// between ; and ?. The service code after the expiry 2512 is 101, which swiped_chip_card does not
// take for a chip card.
const std::string kTrackdata = "%B4111111111111111^TEST/CARD^2512101?;4111111111111111=2512101?";

// ---- Pure readers ----

// Track 2 as 4-bit values, then track 1's status and length, track 1 as 6-bit values.
Bytes swipe_bytes(const std::string& t2, uint8_t s1, const std::string& t1) {
  // The braces make a vector holding one element, the length; parentheses would make that many
  // zero bytes instead.
  Bytes b{static_cast<uint8_t>(t2.size())};
  // '4' (0x30 + 4) becomes 4 and the separator '=' (0x3D) becomes 13, so each character fits four
  // bits.
  for (char c : t2) b.push_back(static_cast<uint8_t>(c - 0x30));
  b.push_back(s1);
  b.push_back(static_cast<uint8_t>(t1.size()));
  // Track 1 starts its alphabet at the space: ' ' becomes 0 and 'B' (0x42) becomes 0x22.
  for (char c : t1) b.push_back(static_cast<uint8_t>(c - 0x20));
  return b;
}

// The input carries no sentinels, so %, ; and ? must come from the reader. It also swaps the
// order: track 2 comes first in the data but last in the result.
TEST(TcpxSwipe, SwipeDataToTrackdata) {
  const std::string t1 = "B4111111111111111^TEST/CARD^2512101";
  const std::string t2 = "4111111111111111=2512101";
  EXPECT_EQ(kd::tcpx::read_swipe(0, swipe_bytes(t2, 0, t1)).trackdata, kTrackdata);
  // A track 1 with a bad status is left out; track 2 alone is kept.
  EXPECT_EQ(kd::tcpx::read_swipe(0, swipe_bytes(t2, 1, t1)).trackdata, ";" + t2 + "?");
  // No track 1 fields at all after track 2.
  Bytes only2{4, 1, 2, 3, 4};
  EXPECT_EQ(kd::tcpx::read_swipe(0, only2).trackdata, ";1234?");
}

TEST(TcpxSwipe, SwipeFailures) {
  struct Case {
    uint8_t status;
    Bytes data;
    KD_result_t code;
    const char* error;
  };
  // Well-formed data behind each nonzero status, so that only the status can cause those errors.
  const Bytes good = swipe_bytes("1234", 0, "AB");
  // With status 0 the lengths decide. {9, 1, 2, 3} promises nine digits and has three; {1, 1, 0,
  // 5, 0x21} has a whole one-digit track 2, but its track 1 promises five bytes and has one. {2,
  // 1, 2} is refused although its track 2 is complete, while the longer {4, 1, 2, 3, 4} of the
  // test above passes.
  const Case cases[] = {
      {1, good, KD_RESULT_BADREAD, "swipe failed: parity error"},
      {2, good, KD_RESULT_BADREAD, "swipe failed: LRC error"},
      {3, good, KD_RESULT_BADREAD, "swipe failed: unknown first character"},
      {4, good, KD_RESULT_BADREAD, "swipe failed: end of track not found"},
      {250, good, KD_RESULT_BADREAD, "swipe failed: no MSR reader on device"},
      {9, good, KD_RESULT_BADREAD, "swipe failed with unrecognized status code (0x09)"},
      {0, {2, 1, 2}, KD_RESULT_DEVICE_ERROR, "payment start failed: invalid swipe response"},
      {0,
       {9, 1, 2, 3},
       KD_RESULT_DEVICE_ERROR,
       "payment start failed: track2 data truncated in swipe response"},
      {0,
       {1, 1, 0, 5, 0x21},
       KD_RESULT_DEVICE_ERROR,
       "payment start failed: track1 data truncated in swipe response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const kd::tcpx::EntryRead r = kd::tcpx::read_swipe(c.status, c.data);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.error, c.error);
    // A failure gives no partial data: a truncated track 1 drops the complete track 2 as well,
    // unlike a track 1 with a bad status.
    EXPECT_EQ(r.trackdata, "");
  }
}

TEST(TcpxSwipe, InsertStatusTable) {
  struct Case {
    uint8_t status;
    Bytes data;
    KD_result_t code;
    const char* error;
  };
  // Most statuses are characters, so '0' (0x30) is a success in itself while the number 0 sends
  // the reader to the data. The unknown code is printed in hex, 'Z' as 0x5A.
  const Case cases[] = {
      {'0', {}, KD_RESULT_SUCCESS, ""},
      {'5', {}, KD_RESULT_SUCCESS, ""},
      {'7', {}, KD_RESULT_SUCCESS, ""},
      {0, {'x', '7'}, KD_RESULT_SUCCESS, ""},  // status 0: the second data byte is the status
      {0,
       {'x', '8'},
       KD_RESULT_FAILURE_ICC,
       "card insert failed: mute chip (no communication from card)"},
      {'1', {}, KD_RESULT_CARDREMOVED, "card insert failed: smart card removed"},
      {'G', {}, KD_RESULT_FAILURE_ICC, "card insert failed: problem during power on"},
      {'H', {}, KD_RESULT_FAILURE_ICC, "card insert failed: physical problem with ICC interface"},
      {0x04, {}, KD_RESULT_CHIPINACCESSIBLE, "card insert failed: couldn't access chip"},
      {'Z', {}, KD_RESULT_FAILURE_ICC, "card insert failed with unknown error code (0x5A)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const kd::tcpx::EntryRead r = kd::tcpx::read_insert(c.status, c.data);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.error, c.error);
  }
}

TEST(TcpxSwipe, PromptByInterfacesAndServiceCodes) {
  // The index is the mask of interfaces offered; an empty mask (0) and all three (7) share message
  // 109.
  const int expected[8] = {109, 114, 113, 111, 115, 112, 110, 109};
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(kd::tcpx::entry_prompt_message(i), expected[i]) << i;
  EXPECT_FALSE(kd::tcpx::swiped_chip_card(kTrackdata));  // service code 101
  // The service code is the three digits after the four-digit expiry: 2512 then 201. A first digit
  // of 2 or 6 marks a chip card.
  EXPECT_TRUE(kd::tcpx::swiped_chip_card(";4111111111111111=2512201?"));
  EXPECT_TRUE(kd::tcpx::swiped_chip_card("%B41111^CARD^2512601?"));  // no track 2: track 1's
  // Two digits after the separator leave no service code, and the answer is then false.
  EXPECT_FALSE(kd::tcpx::swiped_chip_card(";41=25?"));
}

// ---- Flows ----

class TcpxPayment : public tcpx_test::TcpxTerminal {
 protected:
  // Attaches a terminal with these facts, opens the device and notes the frame count, so that
  // later checks skip the frames of the open. A failed ASSERT here leaves just this helper, not
  // the test that called it.
  void opened(const tcpxsim::Facts& facts = {}) {
    attach(facts);
    Callback& c = open_and_wait();
    ASSERT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
    from_ = frame_count();
  }
  // KD_RESULT_SUCCESS from the call means only that the payment was started; the outcome arrives
  // in the returned callback, so run_until must come before reading it. A timeout of -1 takes the
  // 150 second default, 0 sets no limit, and 7 offers all three interfaces.
  Callback& start_payment(int64_t timeout_ms = -1, KD_interface_t ifaces = 7) {
    Callback& c = callback();
    EXPECT_EQ(KD_dev_payment_start(dev(), KD_TRANTYPE_PURCHASE, 1234, false, ifaces, timeout_ms,
                                   c.cb(), nullptr, nullptr, c.arg()),
              KD_RESULT_SUCCESS);
    return c;
  }
  Lines after() { return sent(from_); }
  // The prompt's and the chip reader's withdrawal, then the armed reader's stop and the
  // session's close.
  Lines withdrawn() {
    const Lines host = after();
    // With fewer than four frames the whole list is returned, which keeps the iterator inside the
    // vector and lets the comparison show what was sent.
    return host.size() < 4 ? host : Lines(host.end() - 4, host.end());
  }
  size_t from_ = 0;
};

// seq=01 holds when arming, with seq=00, was the only EMV exchange before. A payment that reloads
// the engine uses up 01 and 02 and cannot be compared with this list.
const Lines kWithdrawn{"50.", "F0 card type=7 sub=18", "F1 emv seq=01 scode=17 rcode=00",
                       "F1 sync type=3 status=0"};

tcpxsim::Facts swipe_card() {
  tcpxsim::Facts f;
  f.card = "swipe";
  return f;
}

TEST_F(TcpxPayment, SwipeGivesTheTracksAndWithdrawsThePromptAndTheArmedReader) {
  opened(swipe_card());
  Callback& c = start_payment();
  run_until(c);
  ASSERT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  EXPECT_EQ(c.value("trackdata"), kTrackdata);
  EXPECT_EQ(c.kv().count("icc"), 0u);
  EXPECT_EQ(c.kv().count("rfid"), 0u);
  const Lines host = after();
  // The exact count makes an additional frame fail the test, and guards the indexing below.
  ASSERT_EQ(host.size(), 10u);
  EXPECT_EQ(host[0], "F1 sync type=2 status=0");
  // Tag 9F02 carries the amount as twelve decimal digits, 1234 being 000000001234, and 9F03 the
  // other amount, zero here.
  EXPECT_EQ(host[1],
            "F1 emv seq=00 scode=25 rcode=FF "
            "data=FF040001009F0200060000000012349F030006000000000000");
  EXPECT_EQ(host[2].rfind("F1 ack", 0), 0u);  // of the terminal's armed answer
  // Both card waits, type=4 for the stripe and type=7 for the chip reader, are requested before
  // the prompt is shown.
  EXPECT_EQ(host[3], "F0 card type=4 sub=3");
  EXPECT_EQ(host[4], "F0 card type=7 sub=7");
  EXPECT_EQ(host[5].substr(0, 7), "58.A040");
  EXPECT_NE(host[5].find("PURCHASE $12.34"), std::string::npos);
  EXPECT_NE(host[5].find("SWIPE OR"), std::string::npos);
  EXPECT_EQ(host[6], "50.");
  EXPECT_EQ(host[7], "F0 card type=7 sub=18");
  EXPECT_EQ(host[8], "F1 emv seq=01 scode=17 rcode=00");
  EXPECT_EQ(host[9], "F1 sync type=3 status=0");
  // The prompt replaces the terminal's contactless logo only after its pause.
  EXPECT_GE(time_of("58.A040", from_) - time_of("F1 ack", from_), 650);
}

TEST_F(TcpxPayment, WithoutAContactlessReaderNothingIsArmed) {
  tcpxsim::Facts f = swipe_card();
  f.cless = "no";
  opened(f);
  Callback& c = start_payment();
  run_until(c);
  ASSERT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  const Lines host = after();
  // The same payment less the five frames of the contactless reader: session open, arming,
  // acknowledgement, stop and session close.
  ASSERT_EQ(host.size(), 5u);
  EXPECT_EQ(host[0], "F0 card type=4 sub=3");
  EXPECT_EQ(host[1], "F0 card type=7 sub=7");
  EXPECT_EQ(host[2].substr(0, 7), "58.A040");
  EXPECT_EQ(host[3], "50.");
  EXPECT_EQ(host[4], "F0 card type=7 sub=18");
}

TEST_F(TcpxPayment, AReaderThatCannotBeArmedIsLeftOut) {
  tcpxsim::Facts f = swipe_card();
  f.cless_arm = "fail";
  opened(f);
  Callback& c = start_payment();
  run_until(c);
  ASSERT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  // The contactless bit of the interface mask, reported as text while the payment goes on with the
  // others.
  EXPECT_EQ(c.value("interface_disabled"), "4");
  EXPECT_EQ(c.value("trackdata"), kTrackdata);
  const Lines host = after();
  // The session was opened before the arming failed, so it still has to be closed, once. The stop
  // (scode=17) is absent because no reader was armed.
  EXPECT_EQ(std::count(host.begin(), host.end(), "F1 sync type=3 status=0"), 1);
  EXPECT_EQ(std::count_if(host.begin(), host.end(),
                          [](const std::string& l) { return l.find("scode=17") != l.npos; }),
            0);
  ASSERT_EQ(close(), KD_RESULT_SUCCESS);

  opened(f);
  // With contactless as the sole interface nothing is left to wait on, so the same arming failure
  // now ends the payment.
  Callback& only = start_payment(-1, KD_INTERFACE_CONTACTLESS);
  run_until(only);
  EXPECT_EQ(only.result(), KD_RESULT_DEVICE_ERROR);
  EXPECT_EQ(only.value("error"),
            "device claims to support contactless, but activation of contactless reader failed "
            "(rcode = 0xA1)");
  EXPECT_EQ(after().back(), "F1 sync type=3 status=0");
}

TEST_F(TcpxPayment, AnEngineNotInitialisedReloadsFromFileAndIsArmedAgain) {
  tcpxsim::Facts f = swipe_card();
  f.cless_arm = "notinit";
  opened(f);
  Callback& c = start_payment();
  run_until(c);
  ASSERT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  EXPECT_EQ(c.kv().count("interface_disabled"), 0u);
  const Lines host = after();
  // Gives the index of the first frame with this prefix, or host.size() if there is none, so a
  // frame missing on the left of an EXPECT_LT fails it.
  const auto at = [&](const std::string& prefix) {
    return std::find_if(host.begin(), host.end(),
                        [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }) -
           host.begin();
  };
  // The chain fixes the order: first arming (seq 00), reload (seq 01), second arming (seq 02), and
  // only then the wait for a card.
  EXPECT_LT(at("F1 emv seq=00 scode=25"), at("F1 emv seq=01 scode=0 rcode=08"));
  EXPECT_LT(at("F1 emv seq=01 scode=0 rcode=08"), at("F1 emv seq=02 scode=25"));
  EXPECT_LT(at("F1 emv seq=02 scode=25"), at("F0 card type=4 sub=3"));
}

TEST_F(TcpxPayment, AChipOnlyPaymentWaitsOnTheChipReaderAlone) {
  tcpxsim::Facts f;
  f.card = "chip";
  opened(f);
  Callback& c = start_payment(-1, KD_INTERFACE_CONTACT);
  run_until(c);
  ASSERT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  // A chip card does not finish the payment at its start, while a swipe does; the caller is told
  // to continue.
  EXPECT_EQ(c.value("needcontinue"), "yes");
  const Lines host = after();
  ASSERT_GE(host.size(), 2u);
  // The chip wait being the first frame shows that no contactless session was opened before it.
  EXPECT_EQ(host[0], "F0 card type=7 sub=7");
  EXPECT_EQ(host[1].substr(0, 7), "58.A040");
  EXPECT_EQ(std::count(host.begin(), host.end(), "F0 card type=4 sub=3"), 0);
}

TEST_F(TcpxPayment, BeginWithASwipeEndsAfterTheCardEntry) {
  opened(swipe_card());
  Callback& c = callback();
  ASSERT_EQ(
      KD_dev_payment_begin(dev(), KD_TRANTYPE_PURCHASE, 1234, 7, c.cb(), nullptr, nullptr, c.arg()),
      KD_RESULT_SUCCESS);
  run_until(c);
  ASSERT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  EXPECT_EQ(c.value("trackdata"), kTrackdata);
  // After a swipe there is nothing to continue, so the key must be absent altogether.
  EXPECT_EQ(c.kv().count("needcontinue"), 0u);
}

TEST_F(TcpxPayment, NoCardEndsTimeoutAfterTheEntryTimer) {
  tcpxsim::Facts f;
  f.card = "none";
  opened(f);
  Callback& c = start_payment();
  // One second short of the 150000 ms default, the payment must still be pending.
  clock.advance_ms(149000);
  ASSERT_FALSE(c.done());
  run_until(c);
  EXPECT_EQ(c.result(), KD_RESULT_TIMEOUT);
  EXPECT_GE(clock.now_ms(), 150000);
  // The entry timer starts right before the first wait is requested; the withdrawal starts when
  // it runs out.
  EXPECT_EQ(time_of("50.", from_) - time_of("F0 card type=4 sub=3", from_), 150000);
  EXPECT_EQ(withdrawn(), kWithdrawn);
}

TEST_F(TcpxPayment, ATimeoutOfZeroWaitsUntilCancelled) {
  tcpxsim::Facts f;
  f.card = "none";
  opened(f);
  Callback& c = start_payment(0);
  // Four times the default entry timer, to show that 0 does not fall back to it.
  clock.advance_ms(600000);
  ASSERT_FALSE(c.done());
  Callback& cancel = callback();
  ASSERT_EQ(KD_cancel(dev(), cancel.cb(), cancel.arg()), KD_RESULT_SUCCESS);
  run_until(c);
  // The payment's own callback reports the cancellation, after the usual withdrawal.
  EXPECT_EQ(c.result(), KD_RESULT_CANCEL);
  EXPECT_EQ(withdrawn(), kWithdrawn);
}

TEST_F(TcpxPayment, PromptKeys) {
  struct Case {
    const char* keys;
    KD_result_t result;
    size_t prompts;
  };
  // D and E cancel at the first prompt. X does not end the entry but brings the prompt up again,
  // so "X,D" counts two prompts.
  const Case cases[] = {
      {"D", KD_RESULT_CANCEL, 1}, {"E", KD_RESULT_CANCEL, 1}, {"X,D", KD_RESULT_CANCEL, 2}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.keys);
    tcpxsim::Facts f;
    f.card = "none";
    f.key = k.keys;
    opened(f);
    Callback& c = start_payment();
    run_until(c, 100000);
    ASSERT_TRUE(c.done());
    EXPECT_EQ(c.result(), k.result);
    EXPECT_EQ(c.value("error"), "Canceled");
    EXPECT_EQ(times_of("58.A040", from_).size(), k.prompts);
    EXPECT_EQ(withdrawn(), kWithdrawn);
    // Each row opens the device anew with other facts, so it has to be closed first.
    ASSERT_EQ(close(), KD_RESULT_SUCCESS);
  }
}

TEST_F(TcpxPayment, HybridReaderGetsTheRemoveCardTextFirst) {
  tcpxsim::Facts f = swipe_card();
  f.model = "iUP250";
  opened(f);
  Callback& c = start_payment();
  run_until(c);
  ASSERT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  EXPECT_EQ(c.value("trackdata"), kTrackdata);
  const Lines host = after();
  ASSERT_GE(host.size(), 2u);
  // On this model the text goes out even before the contactless session is opened by the sync
  // frame.
  EXPECT_EQ(host[0].rfind("F0 card type=5 sub=16 data=20504C45415345", 0), 0u) << host[0];
  EXPECT_EQ(host[1], "F1 sync type=2 status=0");
  EXPECT_NE(std::find(host.begin(), host.end(), "F0 card type=5 sub=3"), host.end());
}

}  // namespace

namespace {

TEST_F(TcpxPayment, ASwipeLeavesNoCardDataInTheLog) {
  // The steps of opened() are written out here because logging has to be switched on after the
  // device is made and before it is opened, so that the log covers the open too.
  attach(swipe_card());
  make_device();
  KD_init_logging();
  KD_dev_logging_enable_buffer(dev(), 0xFFFFFFFFu, 1 << 22, 0);
  ASSERT_EQ(open_and_wait().result(), KD_RESULT_SUCCESS);
  Callback& c = start_payment();
  run_until(c);
  ASSERT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  // Flushing first ensures that pending log entries are in the buffer before it is read.
  ASSERT_TRUE(kd::devlog::flush(5000));
  char* log = KD_dev_logging_get_buffer(dev());
  ASSERT_NE(log, nullptr);
  const std::string text = log;
  // The caller owns the returned buffer; the text was copied above, so it can be released before
  // the checks.
  free(log);
  // Shows that the swipe did reach the log. Without it, an empty log would pass the searches
  // below.
  EXPECT_NE(text.find("Magswipe (04) received!"), std::string::npos);
  for (const char* secret : {"4111111111111111", "=2512101", "TEST/CARD", "2512101"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
  }
}

}  // namespace
