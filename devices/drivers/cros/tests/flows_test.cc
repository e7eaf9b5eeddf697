// CROS flows against the in-process simulator on the virtual clock: the cancel's half-second
// resends and its five-second limit, a skipped second cancel, the channel's resends, the open
// that declines a reader waiting for an online result, the completion of a payment, and a log
// that holds no card data.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/dev/device.h"
#include "drivers/cros/driver.h"
#include "drivers/cros/tests/cros_fixture.h"
#include "drivers/cros/tests/test_bytes.h"
#include "kbase/hash_dict.h"
#include "kbase/store.h"
#include "kdevices/kd_load.h"
#include "kdevices/kd_log.h"

namespace cros_flows_test {

using cros_test::bytes_of;

using cros_test::Transport;
using kd_drv_test::Callback;

// Runs requests of the CROS driver against a simulated reader and checks three things: the result
// the callback gets, the bytes the host sent, and the virtual time at which both happened. A test
// opens the reader with flags that shape its behaviour, starts a request, then moves the clock
// until the callback is done. The request's return value says that it was accepted; its outcome
// comes through the callback. CrosComplete and CrosPayment build on CrosFlows, adding the state
// before a completion and the start of payments. Times are compared exactly where the driver fixes
// them and by bounds where an exchange adds to them.
const std::vector<std::string> kReader = {"--model", "WPC2", "--fw", "0.04.11.93"};


// The driver's device, the simulator and the log file are shared through the fixture, so a test
// that opens a second reader replaces the simulator and its transcript. Messages counted after
// that belong to the new reader.
class CrosFlows : public cros_test::CrosFixture {
 protected:
  // Opens a reader with `flags` over `t`, its log kept at every level.
  void open_reader(std::vector<std::string> flags, Transport t = Transport::kHid) {
    // The common flags go first and the test's own after them, because tests for another model
    // pass a second "--model" and "--fw" and count on the later value being the one used.
    std::vector<std::string> all = kReader;
    all.insert(all.end(), flags.begin(), flags.end());
    attach(t, cros_test::facts_of(all));
    ASSERT_NE(create_reader(t), nullptr);
    // The log needs an existing device, so it starts after the creation, and it starts before the
    // open so that the opening exchange is in it too.
    start_log();
    ASSERT_TRUE(open(dev()));
  }
  // Times of the host's messages that start with `prefix` (hex), from `since` on.
  std::vector<int64_t> host_times(const std::string& prefix, int64_t since) {
    std::vector<int64_t> out;
    for (const auto& l : sim_->transcript().lines()) {
      // The transcript writes a message with spaces and without its length, unlike
      // host_messages(): the cancel "8010000005DF59028100" there is "> 8010 00 DF59028100" here. A
      // prefix must therefore follow the spaced form. A message sent exactly at `since` counts.
      if (l.time_ms >= since && l.text.rfind("> " + prefix, 0) == 0) out.push_back(l.time_ms);
    }
    return out;
  }
  // Starts the reset and returns at once with the callback still open; the caller has to run the
  // clock with run_until() before it reads a result.
  Callback& reset_state() {
    Callback& c = callback();
    EXPECT_EQ(KD_dev_reset_state(dev(), c.cb(), c.arg()), KD_RESULT_SUCCESS);
    return c;
  }
};

// The open succeeds under this flag, so the silence begins only with the cancel that the reset
// sends. The ten sends and the limit are both counted from that first send.
TEST_F(CrosFlows, SilentCancelIsResentEveryHalfSecondAndTimesOutAtFiveSeconds) {
  open_reader({"--cancel", "silent-after=1"});
  const int64_t t0 = clock.now_ms();
  Callback& c = reset_state();
  run_until(c);
  EXPECT_EQ(c.result(), KD_RESULT_TIMEOUT);
  EXPECT_EQ(c.value("error"), "timeout");
  EXPECT_EQ(c.time_ms() - t0, 5000);
  std::vector<int64_t> sent;
  for (int64_t t : host_times("8010 00 DF59028100", t0)) {
    // Whatever goes out at the 5000 ms mark or later belongs to the time after the limit, so it is
    // left out of the comparison.
    if (t - t0 < 5000) sent.push_back(t - t0);
  }
  // The first send is at 0 and nine resends follow, the last at 9 * 500 = 4500 ms.
  EXPECT_EQ(sent, (std::vector<int64_t>{0, 500, 1000, 1500, 2000, 2500, 3000, 3500, 4000, 4500}));
}

// A timed-out cancel leaves a mark on the device, and the close that follows must respect it.
// Without the skip the close would wait another five seconds for a reader already known to be
// silent.
TEST_F(CrosFlows, ACancelAfterOneThatNeverGotItsResultIsSkipped) {
  open_reader({"--cancel", "silent-after=1"});
  Callback& first = reset_state();
  run_until(first);
  ASSERT_EQ(first.result(), KD_RESULT_TIMEOUT);
  // Reading the log starts it over, so the text found below can only come from the close.
  log_text();
  const int64_t t0 = clock.now_ms();
  const size_t before = sim_->host_messages().size();
  EXPECT_EQ(close(), KD_RESULT_SUCCESS);
  // An unmoved clock shows that the close did not wait, and the equal message count below that it
  // sent nothing at all.
  EXPECT_EQ(clock.now_ms(), t0);
  EXPECT_EQ(sim_->host_messages().size(), before);
  const std::string log = log_text();
  EXPECT_NE(log.find("Cancel already failed once, skipped another attempt."), std::string::npos)
      << log;
}

// Unlike the close, an explicit reset ignores the mark left by the failed cancel: it sends the
// message again and runs into a timeout of its own.
TEST_F(CrosFlows, ResetStateTriesTheCancelAgain) {
  open_reader({"--cancel", "silent-after=1"});
  Callback& first = reset_state();
  run_until(first);
  ASSERT_EQ(first.result(), KD_RESULT_TIMEOUT);
  const int64_t t0 = clock.now_ms();
  Callback& again = reset_state();
  run_until(again);
  EXPECT_EQ(again.result(), KD_RESULT_TIMEOUT);
  EXPECT_FALSE(host_times("8010", t0).empty());
}

// No cancel has failed yet here, so the close does send one, at the very moment it is called, and
// waits out the whole limit. This is the counterpart of the skipped cancel above.
TEST_F(CrosFlows, CloseWithASilentReaderEndsAtItsFiveSeconds) {
  open_reader({"--cancel", "silent-after=1"});
  const int64_t t0 = clock.now_ms();
  Callback& c = callback();
  ASSERT_EQ(KD_close(dev(), c.cb(), c.arg()), 1);
  run_until(c);
  EXPECT_EQ(c.time_ms() - t0, 5000);
  EXPECT_EQ(host_times("8010", t0).front(), t0);
}

// The request's own five seconds end the open before the channel gives up on the block.
TEST_F(CrosFlows, UnacknowledgedBlockIsResentUntilTheRequestTimesOut) {
  // The steps are written out instead of using open_reader(), which asserts that the open
  // succeeds; this one has to fail.
  attach(Transport::kHid, cros_test::facts_of({"--withhold-ack", "--block", "16"}));
  ASSERT_NE(create_reader(Transport::kHid), nullptr);
  Callback& c = callback();
  char err[256] = "";
  ASSERT_EQ(KD_open(dev(), c.cb(), c.arg(), err, sizeof err), KD_RESULT_SUCCESS);
  run_until(c);
  EXPECT_EQ(c.result(), KD_RESULT_TIMEOUT);
  EXPECT_EQ(c.value("error"), "timeout");
  // Block 0 of 2 of Host Request Device Info, as it went out each time.
  std::vector<int64_t> times;
  std::vector<uint8_t> b0s;
  for (const auto& chunk : endpoint().received()) {
    const std::vector<uint8_t>& r = chunk.bytes;
    // The size check comes first so that the indexed bytes exist. Byte 1 is not part of the match,
    // since it is what differs between the first send and the resends; it is collected for the
    // comparison below.
    if (r.size() > 7 && r[0] == 0x01 && r[2] == 0x10 && r[5] == 0x80 && r[6] == 0x00) {
      times.push_back(chunk.time_ms);
      b0s.push_back(r[1]);
    }
  }
  // With 2000 ms between sends they fall at 0, 2000 and 4000 ms. A fourth would be due at 6000 ms,
  // after the request has ended at 5000 ms.
  ASSERT_EQ(times.size(), 3u);
  for (size_t i = 1; i < times.size(); ++i) EXPECT_EQ(times[i] - times[i - 1], 2000) << i;
  // The first send carries 0x00 in this byte and both resends 0x40, which tells a repeated block
  // from a new one.
  EXPECT_EQ(b0s, (std::vector<uint8_t>{0x00, 0x40, 0x40}));
  EXPECT_EQ(c.time_ms() - times.front(), 5000);
}

TEST_F(CrosFlows, ReaderWaitingForAnOnlineResultGetsADeclineAndNoCancel) {
  open_reader({"--pending-online"});
  const std::vector<std::string>& host = sim_->host_messages();
  EXPECT_EQ(std::count(host.begin(), host.end(), "8010000005DF59028100"), 0);
  // The decline's length field is 0007, for the seven bytes DF3B 04 8A 02 5A33: an outer tag of
  // four bytes that holds tag 8A with its two.
  EXPECT_NE(std::find(host.begin(), host.end(), "8218000007DF3B048A025A33"), host.end());
  EXPECT_NE(std::find(host.begin(), host.end(), "8249000000"), host.end());
}

TEST_F(CrosFlows, TransactionResultDuringTheDrainKeepsCardDataOutOfTheLog) {
  attach(Transport::kHid, cros_test::facts_of(kReader));
  // The simulator is told to send a transaction result right after the host's 0x8103, a message of
  // the open. This has to be arranged before the open runs, which is why the reader is attached by
  // hand here.
  sim_->after(0x8103, 0x0226,
              bytes_of("5A084111111111111111" "57104111111111111111D2512101000000" "DF2A0100"));
  ASSERT_NE(create_reader(Transport::kHid), nullptr);
  start_log();
  ASSERT_TRUE(open(dev()));
  const std::string log = log_text();
  EXPECT_EQ(log.find("4111111111111111"), std::string::npos) << log;
  // The first six digits are searched for on their own as well, so a card number that was cut
  // short or masked would also be found.
  EXPECT_EQ(log.find("411111"), std::string::npos);
  // Whole messages pass the connection trace, by size only.
  EXPECT_NE(log.find("READ: 6 bytes"), std::string::npos) << log;
  EXPECT_NE(log.find("WRITE: 9 bytes"), std::string::npos);
  // The sizes are logged but the message's own hex is not; a dump of host messages would show up
  // here.
  EXPECT_EQ(log.find("8103000003"), std::string::npos);
  // The 8227 reply proves that the transaction result arrived and was handled. Without this check
  // the searches of the log would pass just as well if no card data had come in.
  EXPECT_NE(std::find(sim_->host_messages().begin(), sim_->host_messages().end(), "8227000000"),
            sim_->host_messages().end());
}

// The prompt stops the cancel's five seconds; the next resend, half a second later, starts them
// again, and a reader that stays silent then ends the cancel at 5500 ms.
TEST_F(CrosFlows, RemoveCardPromptDuringACancelStopsTheFiveSeconds) {
  open_reader({"--cancel", "silent-after=1"});
  // A queued answer is used for one message and takes precedence over the silence set by the flag,
  // so the first cancel gets the prompt and its resends get nothing.
  sim_->answer_next(0x8010, {{0x0008, bytes_of("DF02012F")}});
  const int64_t t0 = clock.now_ms();
  Callback& c = reset_state();
  run_until(c);
  EXPECT_EQ(c.result(), KD_RESULT_TIMEOUT);
  EXPECT_EQ(c.value("error"), "timeout");
  EXPECT_EQ(c.time_ms() - t0, 5500);
  // The count runs over the whole session, open included, so the single 8009 is the reply to the
  // one prompt.
  EXPECT_EQ(std::count(sim_->host_messages().begin(), sim_->host_messages().end(), "8009000000"),
            1);
}

// The device is kept while the simulator behind it changes. The first open stored serial SN1, and
// a close does not clear it.
TEST_F(CrosFlows, SwappedReaderFailsEveryLaterOpen) {
  open_reader({"--serial", "SN1"});
  ASSERT_EQ(close(), KD_RESULT_SUCCESS);
  // The second round shows that a refused open does not adopt the new serial: the previous one is
  // still reported as SN1, so SN2 fails again.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // The old simulator goes before attach() makes a new endpoint, the same order that the
    // teardown keeps.
    sim_.reset();
    attach(Transport::kHid, cros_test::facts_of({"--serial", "SN2"}));
    Callback& c = callback();
    char err[256] = "";
    ASSERT_EQ(KD_open(dev(), c.cb(), c.arg(), err, sizeof err), KD_RESULT_SUCCESS) << err;
    run_until(c);
    EXPECT_EQ(c.result(), KD_RESULT_DEVICE_SWAPPED);
    EXPECT_EQ(c.value("error"), "Device swapped!");
    EXPECT_EQ(c.value("serialnum_previous"), "SN1");
    EXPECT_EQ(c.value("serialnum"), "SN2");
  }
}

// payment_complete runs only for a payment that went online; the test puts the device in that
// state as payment start leaves it.
class CrosComplete : public CrosFlows {
 protected:
  // The state is cleared first and the mark set afterwards, so the clearing cannot take the mark
  // away again.
  void await_complete() {
    kd::cros::clear_state(dev(), true);
    K_store_set_bool(dev()->state, kd::cros::kNeedComplete, true);
  }
  // `icc` is the host's answer as hex TLV. "8A023030" is tag 8A with two bytes, 30 30, the ASCII
  // text "00" that stands for an approval.
  Callback& complete(const char* icc) {
    Callback& c = callback();
    EXPECT_EQ(KD_dev_payment_complete(dev(), icc, c.cb(), nullptr, c.arg()), KD_RESULT_SUCCESS);
    return c;
  }
};

// The completion uses up the mark that await_complete() set. The second call is still accepted,
// and the refusal comes through its callback as CANNOTRUN.
TEST_F(CrosComplete, ApprovedResultCompletesAndASecondCompleteCannotRun) {
  open_reader({});
  await_complete();
  Callback& c = complete("8A023030");
  run_until(c);
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS);
  EXPECT_EQ(sim_->host_messages().back(), "8227000000");
  Callback& again = callback();
  EXPECT_EQ(KD_dev_payment_complete(dev(), "8A023030", again.cb(), nullptr, again.arg()),
            KD_RESULT_SUCCESS);
  run_until(again);
  EXPECT_EQ(again.result(), KD_RESULT_CANNOTRUN);
}

TEST_F(CrosComplete, ReversalDataDeclinesTheCardWithItsTagsMerged) {
  open_reader({});
  await_complete();
  // The reader's messages are sent in the order listed. The reversal's DF3D has length 0B: four
  // bytes for 9F27 and seven for 9F26. The closing DF2A0100 is the same one that ends in success
  // in the batch test below, so it is the reversal data that turns this payment into a decline.
  sim_->answer_next(0x8218, {{0x0219, {}},
                             {0x0248, bytes_of("DF3D0B" "9F2701009F260412345678")},
                             {0x0226, bytes_of("DF2A0100")}});
  Callback& c = complete("8A023030");
  run_until(c);
  EXPECT_EQ(c.result(), KD_RESULT_CARDDECLINE);
  EXPECT_EQ(c.value("error"), "card declined");
  EXPECT_NE(c.value("icc").find("9F270100"), std::string::npos) << c.value("icc");
}

TEST_F(CrosComplete, BatchDataIsMergedAndTheFinalResultDecides) {
  open_reader({});
  await_complete();
  // DF3C has length 0C, made up of 4 bytes for 9F27, 5 for 9F36 and 3 for C3. The first two kinds
  // are EMV tags for the caller; C3 must not reach the merged result, as checked below.
  sim_->answer_next(0x8218, {{0x0219, {}},
                             {0x0248, bytes_of("DF3C0C" "9F2701409F3602001AC30100")},
                             {0x0226, bytes_of("DF2A0100")}});
  Callback& c = complete("8A023030");
  run_until(c);
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS);
  EXPECT_NE(c.value("icc").find("9F3602001A"), std::string::npos) << c.value("icc");
  EXPECT_EQ(c.value("icc").find("C301"), std::string::npos) << c.value("icc");
  const std::vector<std::string>& host = sim_->host_messages();
  EXPECT_NE(std::find(host.begin(), host.end(), "8249000000"), host.end());
}

TEST_F(CrosComplete, TimeoutResultSkipsTheRemovalWait) {
  open_reader({});
  await_complete();
  // With a card marked as inserted, a successful result would wait for its removal, up to ninety
  // seconds. The mark is set so that the short time measured below means the wait was skipped and
  // not merely unneeded.
  K_store_set_bool(dev()->state, kd::cros::kCardIn, true);
  sim_->answer_next(0x8218, {{0x0219, {}}, {0x0226, bytes_of("DF2A0118")}});
  const int64_t t0 = clock.now_ms();
  Callback& c = complete("8A023030");
  run_until(c);
  EXPECT_EQ(c.result(), KD_RESULT_TIMEOUT);
  // This text comes from the reader's result DF2A0118. A limit of the driver itself reports
  // "timeout" in lower case without the mark.
  EXPECT_EQ(c.value("error"), "Timeout!");
  EXPECT_LT(c.time_ms() - t0, 1000);
}

TEST_F(CrosComplete, RemovalWaitEndsWhenTheReaderSaysCardRemoved) {
  open_reader({});
  await_complete();
  // The removal message is queued behind the transaction result, so it arrives when the wait for
  // the card has something to end.
  sim_->answer_next(0x8218, {{0x0219, {}},
                             {0x0226, bytes_of("DF2A0100")},
                             {0x0008, bytes_of("DF020133")}});
  // The transaction result before the ACK's wait is over: the card may still be in.
  K_store_set_bool(dev()->state, kd::cros::kCardIn, true);
  const int64_t t0 = clock.now_ms();
  Callback& c = complete("8A023030");
  run_until(c);
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS);
  EXPECT_LT(c.time_ms() - t0, 1000);
  // The last message is the reply to the card-removed prompt, not the 8227 that closes a
  // completion without a removal wait.
  EXPECT_EQ(sim_->host_messages().back(), "8009000000");
}

// Nobody reports the card gone here. The removal limit ends the wait but does not change the
// outcome, so an approved payment remains a success. The upper bound leaves one second for the
// exchange around the wait.
TEST_F(CrosComplete, RemovalWaitWithoutRemovalEndsAfterNinetySeconds) {
  open_reader({});
  await_complete();
  K_store_set_bool(dev()->state, kd::cros::kCardIn, true);
  const int64_t t0 = clock.now_ms();
  Callback& c = complete("8A023030");
  run_until(c);
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS);
  EXPECT_GE(c.time_ms() - t0, 90000);
  EXPECT_LT(c.time_ms() - t0, 91000);
}

// Payments on the virtual clock: time limits, the delayed start, the Chipper's bad-tap pause
// and card data kept out of the log.
class CrosPayment : public CrosFlows {
 protected:
  Callback& pay(uint64_t amount, KD_trantype_t trantype, KD_interface_t interfaces,
                int64_t timeout_ms) {
    Callback& c = callback();
    EXPECT_EQ(KD_dev_payment_start(dev(), trantype, amount, false, interfaces, timeout_ms, c.cb(),
                                   nullptr, nullptr, c.arg()),
              KD_RESULT_SUCCESS);
    return c;
  }
  // Interfaces 7 appears in the Start EMV message as DF0E0107; tests that expect another value
  // there pass other interfaces or another transaction type.
  Callback& pay_all(int64_t timeout_ms) {
    return pay(1234, KD_TRANTYPE_PURCHASE, 7, timeout_ms);
  }
  // The host's Start EMV messages so far.
  std::vector<std::string> start_emvs() {
    std::vector<std::string> out;
    for (const std::string& m : sim_->host_messages()) {
      if (m.rfind("8200", 0) == 0) out.push_back(m);
    }
    return out;
  }
  // Gives -1 when nothing matches, so a missing message makes the caller's comparison fail instead
  // of reading the front of an empty vector.
  int64_t first_time(const std::string& prefix, int64_t since) {
    const std::vector<int64_t> t = host_times(prefix, since);
    return t.empty() ? -1 : t.front();
  }
};

const std::vector<std::string> kSwipe = {"--card", "swipe", "--pan", "4111111111111111",
                                         "--name", "TEST/CARD", "--exp", "2512", "--svc", "101",
                                         "--ksn", "FFFF9876543210E00004"};

TEST_F(CrosPayment, SwipeGivesTheMaskedTracksAndCiphertextAndLogsNoCardData) {
  open_reader(kSwipe);
  // Drops what the open wrote, so the log checked at the end covers the payment alone.
  log_text();
  const int64_t t0 = clock.now_ms();
  Callback& c = pay_all(-1);
  run_until(c);
  ASSERT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  EXPECT_EQ(c.value("e_id"), "Veilstrand|FFFF9876543210E00004");
  const std::string track = c.value("e_trackdata");
  // The masking keeps the first six and last four of the sixteen digits and puts six stars between
  // them, in both tracks.
  const std::string head = "%B411111******1111^TEST/CARD^2512101?;411111******1111=2512101?|";
  ASSERT_EQ(track.substr(0, head.size()), head);
  const std::string rest = track.substr(head.size());
  // After the masked tracks come 160 hex digits, a separator and 80 more, which is 80 and 40 bytes
  // of ciphertext.
  ASSERT_EQ(rest.size(), 160u + 1 + 80);
  EXPECT_EQ(rest[160], '|');
  EXPECT_EQ(rest.find_first_not_of("0123456789ABCDEF|"), std::string::npos);
  // The drain: Display Message ACK, then Start EMV 100 ms later.
  EXPECT_EQ(first_time("8009", t0), t0);
  EXPECT_EQ(first_time("8200", t0) - t0, 100);
  ASSERT_EQ(start_emvs().size(), 1u);
  const std::string start = start_emvs()[0];
  // The ten digits of the header end in the length 002E, 46 bytes. The 80 digits compared next are
  // the first 40 of them, ending in DF04 and its length 06; that tag's six value bytes are left
  // uncompared.
  EXPECT_EQ(start.substr(0, 10), "820000002E");
  EXPECT_EQ(start.substr(10, 80),
            "9C0104DF0E0107DF60020150DF61029999DF64029999DF65029999DF67029999DF68029999DF0406");
  const std::string log = log_text();
  EXPECT_EQ(log.find("4111111111111111"), std::string::npos);
  EXPECT_EQ(log.find("TEST/CARD"), std::string::npos);
  EXPECT_EQ(log.find("4111111111111111=2512"), std::string::npos);
  // Even the masked number, which the caller does receive, must stay out of the log.
  EXPECT_EQ(log.find("411111******1111"), std::string::npos);
}

TEST_F(CrosPayment, ChipLogHoldsNoCardData) {
  open_reader({"--card", "chip"});
  log_text();
  Callback& c = pay_all(-1);
  run_until(c);
  ASSERT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  // The chip payment stops here to wait for the host's answer. This is the state that CrosComplete
  // sets up by hand.
  EXPECT_EQ(c.value("needcomplete"), "yes");
  const std::string log = log_text();
  EXPECT_EQ(log.find("4111111111111111"), std::string::npos);
  // In chip data the middle digits are masked with F instead of stars, so that form is searched
  // for separately.
  EXPECT_EQ(log.find("411111FFFFFF1111"), std::string::npos) << log;
}

TEST_F(CrosPayment, ReaderThatNeverSeesACardTimesOutThreeSecondsAfterItsOwnLimit) {
  open_reader({});
  const int64_t t0 = clock.now_ms();
  Callback& c = pay_all(10000);
  run_until(c);
  EXPECT_EQ(c.result(), KD_RESULT_TIMEOUT);
  EXPECT_EQ(c.value("error"), "timeout");
  // The limit cancels the reader's card wait at once; the cancel's flush follows.
  const int64_t start = first_time("8200", t0);
  // The reader is told 10 seconds, as DF60 0010, and the driver allows 3 more: 10000 + 3000 =
  // 13000 ms after Start EMV. Looking from `start` on leaves out a cancel sent earlier in the
  // payment.
  EXPECT_EQ(first_time("8010 00 DF59028100", start) - start, 13000);
  EXPECT_NE(start_emvs()[0].find("DF60020010"), std::string::npos);
}

// Zero does not mean an immediate end. It gives the same DF60 0150 as a timeout of -1, so the
// driver's own limit is 150 + 3 seconds, 153000 ms.
TEST_F(CrosPayment, ZeroTimeoutTakesTheDefaultCardWait) {
  open_reader({});
  const int64_t t0 = clock.now_ms();
  Callback& c = pay_all(0);
  run_until(c);
  EXPECT_EQ(c.result(), KD_RESULT_TIMEOUT);
  const int64_t start = first_time("8200", t0);
  EXPECT_EQ(first_time("8010 00 DF59028100", start) - start, 153000);
  EXPECT_NE(start_emvs()[0].find("DF60020150"), std::string::npos);
}

TEST_F(CrosPayment, TimeoutIsRoundedUpToWholeSecondsAndCappedAtFourNines) {
  struct Case {
    int64_t ms;
    const char* df60;
  };
  // DF60 holds whole seconds as four decimal digits. 61001 ms becomes 62, while 61000 stays 61;
  // 99999999 ms would be 100000 seconds, which does not fit, so 9999 is sent.
  for (const Case& k : {Case{61001, "DF60020062"}, Case{61000, "DF60020061"},
                        Case{99999999, "DF60029999"}}) {
    SCOPED_TRACE(k.ms);
    open_reader({});
    Callback& c = pay_all(k.ms);
    // Start EMV follows the first message by 100 ms, so 200 ms is enough to see it and far too
    // short for a card timeout.
    clock.advance_ms(200);
    ASSERT_FALSE(start_emvs().empty());
    EXPECT_NE(start_emvs().back().find(k.df60), std::string::npos) << start_emvs().back();
    Callback& cancel = callback();
    // The payment has to be ended before the next case opens its reader. The CANCEL result is
    // delivered to the payment's own callback, which is why `c` is the one waited for.
    ASSERT_EQ(KD_cancel(dev(), cancel.cb(), cancel.arg()), KD_RESULT_SUCCESS);
    run_until(c);
    EXPECT_EQ(c.result(), KD_RESULT_CANCEL);
  }
}

TEST_F(CrosPayment, TrantypeSetsNineCAndBalanceInquiryDropsContactless) {
  struct Case {
    KD_trantype_t trantype;
    const char* tags;
  };
  // A balance inquiry asked for with interfaces 7 is sent with 3, the contactless bit 4 taken
  // away. A transaction type of 11 gets no 9C tag at all, so its message begins directly with
  // DF0E.
  for (const Case& k : {Case{KD_TRANTYPE_REFUND, "9C0114DF0E0107"},
                        Case{KD_TRANTYPE_BALANCE_INQUIRY, "9C0106DF0E0103"},
                        Case{static_cast<KD_trantype_t>(11), "DF0E0107"}}) {
    SCOPED_TRACE(k.tags);
    open_reader({});
    Callback& c = pay(100, k.trantype, 7, -1);
    clock.advance_ms(200);
    ASSERT_FALSE(start_emvs().empty());
    // Ten hex digits of header, the message number, one byte and the length, come before the tags.
    EXPECT_EQ(start_emvs().back().substr(10, std::string(k.tags).size()), k.tags);
    Callback& cancel = callback();
    ASSERT_EQ(KD_cancel(dev(), cancel.cb(), cancel.arg()), KD_RESULT_SUCCESS);
    run_until(c);
    EXPECT_EQ(c.result(), KD_RESULT_CANCEL);
  }
}

TEST_F(CrosPayment, KeyedEntryIsNotCutOffAfterTheReadersAck) {
  open_reader({});
  Callback& c = callback();
  ASSERT_EQ(KD_dev_keyed(dev(), KD_TRANTYPE_PURCHASE, 1234, 0, c.cb(), c.arg()),
            KD_RESULT_SUCCESS);
  // A minute is well beyond the five seconds that end other unanswered requests. Once the reader
  // has acknowledged the entry, typing may take longer than that.
  clock.advance_ms(60000);
  EXPECT_FALSE(c.done());
  ASSERT_EQ(start_emvs().size(), 1u);
  EXPECT_NE(start_emvs()[0].find("DF0E0109"), std::string::npos);
  Callback& cancel = callback();
  ASSERT_EQ(KD_cancel(dev(), cancel.cb(), cancel.arg()), KD_RESULT_SUCCESS);
  run_until(c);
  EXPECT_EQ(c.result(), KD_RESULT_CANCEL);
}

TEST_F(CrosPayment, PaymentRightAfterACardReadWaitsTwoSeconds) {
  open_reader(kSwipe);
  Callback& first = pay_all(-1);
  run_until(first);
  ASSERT_EQ(first.result(), KD_RESULT_SUCCESS);
  const int64_t t0 = clock.now_ms();
  Callback& second = pay_all(-1);
  run_until(second);
  EXPECT_EQ(second.result(), KD_RESULT_SUCCESS);
  // The payment's first message is held back by the full two seconds, because a card was read just
  // before.
  EXPECT_EQ(first_time("8009", t0) - t0, 2000);
  // Half a second later, no wait.
  clock.advance_ms(600);
  // The 600 ms are less than the two-second pause, yet the third payment starts at once. The pause
  // thus depends on how recent the last read is; it is not the rest of a two-second window.
  const int64_t t1 = clock.now_ms();
  Callback& third = pay_all(-1);
  run_until(third);
  EXPECT_EQ(first_time("8009", t1), t1);
}

TEST_F(CrosPayment, ChipperPausesAfterABadTapBeforeTheCardIsFlushed) {
  open_reader({"--model", "CHB2", "--fw", "1.00.02.28", "--card", "badtap"});
  const int64_t t0 = clock.now_ms();
  Callback& c = pay_all(-1);
  run_until(c);
  EXPECT_EQ(c.result(), KD_RESULT_FAILURE_CLESS);
  EXPECT_EQ(c.value("error"), "Bad tap");
  const std::vector<int64_t> acks = host_times("823F", t0);
  ASSERT_EQ(acks.size(), 2u);
  // The search starts at the second 823F reply, so a cancel from the start of the payment is not
  // taken for the one that follows the bad tap.
  const int64_t cancel = first_time("8010", acks[1]);
  ASSERT_GE(cancel, 0);
  // The pause, then the cancel's two-second flush.
  EXPECT_EQ(c.time_ms() - cancel, 1300 + 2000);
}

// A reader that never reports the card gone: the Chipper waits out its removal limit, the
// WisePad 2 has no card to wait for.
TEST_F(CrosPayment, NotAnIccCardWaitsForRemovalOnTheChipperOnly) {
  struct Case {
    std::vector<std::string> flags;
    bool waits;
  };
  for (const Case& k : {Case{{"--model", "WPC2"}, false},
                        Case{{"--model", "CHB2", "--fw", "1.00.02.28"}, true}}) {
    SCOPED_TRACE(k.flags[1]);
    // "--removal-code 0" makes the simulator keep silent about the removal. The model flags are
    // added last so that they override the common ones.
    std::vector<std::string> flags = {"--card", "chip", "--df50", "FF", "--removal-code", "0"};
    flags.insert(flags.end(), k.flags.begin(), k.flags.end());
    open_reader(flags);
    const int64_t t0 = clock.now_ms();
    Callback& c = pay_all(-1);
    run_until(c);
    EXPECT_EQ(c.result(), KD_RESULT_FAILURE_ICC);
    EXPECT_EQ(c.value("error"), "Not ICC card inserted");
    if (k.waits) {
      EXPECT_GE(c.time_ms() - t0, 90000);
    } else {
      EXPECT_LT(c.time_ms() - t0, 10000);
    }
  }
}

// Two applications the reader cannot choose between go to the application, whose answer picks
// the one sent; without one the limit is the selection's own 150 seconds.
TEST_F(CrosPayment, ExternalApplicationSelection) {
  open_reader({"--card", "chip", "--apps", "A0000000031010:111111:VISA,A0000000041010:222222:MC"});
  // The selection callback is a plain function pointer, so the lambda cannot capture a local; the
  // string is static for that reason and cleared because it outlives one run of the test.
  static std::string offered;
  offered.clear();
  const auto on_select = [](const char* json, void*) { offered = json != nullptr ? json : ""; };
  Callback& c = callback();
  ASSERT_EQ(KD_dev_payment_start(dev(), KD_TRANTYPE_PURCHASE, 1234, false, 7, -1, c.cb(), nullptr,
                                 on_select, c.arg()),
            KD_RESULT_SUCCESS);
  clock.advance_ms(1000);
  ASSERT_FALSE(c.done());
  EXPECT_NE(offered.find("VISA"), std::string::npos) << offered;
  EXPECT_NE(offered.find("MC"), std::string::npos) << offered;
  Callback& answer = callback();
  // The selection has its own callback, and the payment continues on `c`. The answer "1" goes to
  // the reader as DF240101 in message 820C.
  ASSERT_EQ(KD_dev_update_extselect(dev(), "1", answer.cb(), answer.arg()), KD_RESULT_SUCCESS);
  run_until(c);
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  const std::vector<std::string>& host = sim_->host_messages();
  EXPECT_NE(std::find(host.begin(), host.end(), "820C000004DF240101"), host.end());

  const int64_t t0 = clock.now_ms();
  Callback& unanswered = callback();
  ASSERT_EQ(KD_dev_payment_start(dev(), KD_TRANTYPE_PURCHASE, 1234, false, 7, -1,
                                 unanswered.cb(), nullptr, on_select, unanswered.arg()),
            KD_RESULT_SUCCESS);
  run_until(unanswered);
  EXPECT_EQ(unanswered.result(), KD_RESULT_TIMEOUT);
  // The limit, then the cleanup's cancel.
  const int64_t asked = host_times("820B", t0).front();
  EXPECT_EQ(first_time("8010", asked) - asked, 150000);
}

TEST_F(CrosPayment, WisePadHasNoBadTapPause) {
  open_reader({"--card", "badtap"});
  const int64_t t0 = clock.now_ms();
  Callback& c = pay_all(-1);
  run_until(c);
  EXPECT_EQ(c.result(), KD_RESULT_FAILURE_CLESS);
  // Just the cancel's two-second flush remains here, against 1300 + 2000 = 3300 ms on the Chipper.
  EXPECT_EQ(c.time_ms() - first_time("8010", t0), 2000);
}

TEST_F(CrosFlows, PlainDisplayWithoutAnAnswerEndsFiveSecondsAfterItsAck) {
  open_reader({"--confirm", "none"});
  const int64_t t0 = clock.now_ms();
  Callback& c = callback();
  ASSERT_EQ(KD_dev_display_string(dev(), "HI", c.cb(), c.arg()), KD_RESULT_SUCCESS);
  run_until(c);
  EXPECT_EQ(c.result(), KD_RESULT_TIMEOUT);
  EXPECT_EQ(c.value("error"), "timeout");
  EXPECT_EQ(c.time_ms() - t0, 5000);
  // The display request is sent once. It has the same five-second limit as a cancel but no
  // resends.
  EXPECT_EQ(host_times("8134", t0).size(), 1u);
}

TEST_F(CrosFlows, TipOptionsOutsideOneToNinetyNineFailBeforeAnythingIsSent) {
  // One list breaks the lower bound and the other the upper, and in both the remaining options are
  // valid: a single bad one rejects the whole list.
  for (const char* options : {"0|15|20", "15|20|100"}) {
    SCOPED_TRACE(options);
    KD_load_t* load = KD_load_create();
    KD_load_set_configfield(load, KD_LOAD_CONFIG_TIP_OPTIONS, options);
    attach(Transport::kHid, cros_test::facts_of(kReader));
    ASSERT_NE(create(KD_DEV_TYPE_BBPOS_CROS, conn_of(Transport::kHid), load), nullptr);
    KD_load_destroy(load);
    // The open succeeds with such options; they are checked when an amount selection asks for
    // them.
    ASSERT_TRUE(open(dev()));
    const int64_t t0 = clock.now_ms();
    Callback& c = callback();
    ASSERT_EQ(KD_dev_select_amount(dev(), KD_AMOUNT_TYPE_TIP, KD_TRANTYPE_PURCHASE, 1000, c.cb(),
                                   c.arg()),
              KD_RESULT_SUCCESS);
    run_until(c);
    EXPECT_EQ(c.result(), KD_RESULT_INVALIDUSE);
    EXPECT_EQ(c.value("error"), "Options must be between 1% and 99%");
    EXPECT_TRUE(host_times("8202", t0).empty());
  }
}

TEST_F(CrosFlows, EntryAnswersWithoutAStatus) {
  struct Case {
    KD_inputtype_t type;
    const char* answer;
    KD_result_t result;
    const char* error;
  };
  open_reader({});
  // Without a status, even a well-formed amount counts as canceled, as does an empty answer. A
  // status the driver does not accept, DF53 with 07, is reported as a bad response instead.
  for (const Case& k : {Case{KD_INPUTTYPE_AMOUNT, "9F0206000000000250", KD_RESULT_CANCEL, "Canceled"},
                        Case{KD_INPUTTYPE_AMOUNT, "", KD_RESULT_CANCEL, "Canceled"},
                        Case{KD_INPUTTYPE_AMOUNT, "DF530107", KD_RESULT_GENERICFAIL,
                             "input failed, bad response"}}) {
    SCOPED_TRACE(k.answer);
    // Queued answers serve one request, so they are set again for each case on the same open
    // reader.
    sim_->answer_next(0x8202, {{0x0203, bytes_of("DE0100")}, {0x0204, bytes_of(k.answer)}});
    Callback& c = callback();
    ASSERT_EQ(KD_dev_input(dev(), k.type, c.cb(), c.arg()), KD_RESULT_SUCCESS);
    run_until(c);
    EXPECT_EQ(c.result(), k.result);
    EXPECT_EQ(c.value("error"), k.error);
  }
}

TEST_F(CrosFlows, UnansweredClearingCancelTimesOutWithoutARequest) {
  open_reader({});
  // An empty list makes the reader leave the next cancel without an answer. That cancel is the one
  // the input sends first to clear the reader, with DF59028134 instead of the reset's DF59028100.
  sim_->answer_next(0x8010, {});
  const int64_t t0 = clock.now_ms();
  Callback& c = callback();
  ASSERT_EQ(KD_dev_input(dev(), KD_INPUTTYPE_AMOUNT, c.cb(), c.arg()), KD_RESULT_SUCCESS);
  run_until(c);
  EXPECT_EQ(c.result(), KD_RESULT_TIMEOUT);
  EXPECT_EQ(c.time_ms() - host_times("8010 00 DF59028134", t0).front(), 5000);
  // The entry request 8202 must not go out after a failed clearing, since the reader may still be
  // busy with something else.
  EXPECT_TRUE(host_times("8202", t0).empty());
}

}  // namespace cros_flows_test
