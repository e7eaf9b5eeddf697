// The TCPX flows against the in-process terminal on the virtual clock: the VEGA resend limit,
// the card removal's pacing, time-out and cancel, the clock, the reboot and reopen, the first
// bytes of the open, and a log with every level on that holds no card data.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "core/dev/device.h"
#include "core/log/device_log.h"
#include "drivers/tcpx/driver.h"
#include "drivers/tcpx/message_io.h"
#include "drivers/tcpx/tests/terminal_fixture.h"
#include "kdevices/kd_log.h"

namespace {

using tcpx_test::Callback;
using Lines = std::vector<std::string>;

// A test attaches a simulated terminal, starts a device operation, moves the virtual clock on
// until the callback has fired, then compares the frames the terminal took with the expected texts
// and times. Time passes only as the test advances it, so differences in milliseconds can be
// checked exactly.
class TcpxFlows : public tcpx_test::TcpxTerminal {
 protected:
  // The ASSERT returns from this helper alone and not from the calling test, so after a failed
  // open the test goes on with from_ unchanged.
  void opened(const tcpxsim::Facts& facts = {}, const char* scenario = "") {
    attach(facts, scenario);
    Callback& c = open_and_wait();
    ASSERT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
    from_ = frame_count();
  }
  // Index of the first frame sent after the open. Passing it to sent(), time_of() or times_of()
  // keeps the open's own traffic out of a check.
  size_t from_ = 0;
};

TEST_F(TcpxFlows, OpenStartsWithTheRawAckThenTheInputCancelFrame) {
  opened();
  const auto& frames = term().peer().frames();
  ASSERT_FALSE(frames.empty());
  // The last byte is the XOR of what follows the leading 0x02, with the closing 0x03 included: 35
  // ^ 30 ^ 2E ^ 03 = 28.
  EXPECT_EQ(frames[0].raw, (std::vector<uint8_t>{0x02, 0x35, 0x30, 0x2E, 0x03, 0x28}));
  ASSERT_FALSE(term().peer().acks().empty());
  EXPECT_LE(term().peer().acks().front(), frames[0].time_ms);
  const auto& lines = term().transcript().lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "> <ACK>");
  EXPECT_EQ(lines[1].text, "> 50.");
  // The session open as packed on the wire: length 27, type 2, status 0, version 1, the names.
  std::vector<uint8_t> sync = {0, 27, 2, 0, 1};
  // The length leaves out its own two bytes: type, status and version make 3, and two names
  // zero-filled to 12 bytes make 24, which gives 27 in a body of 29 bytes.
  for (const std::string name : {"HALVANI", "VEGA"}) {
    sync.insert(sync.end(), name.begin(), name.end());
    sync.resize(sync.size() + 12 - name.size(), 0);
  }
  const Lines all = sent();
  // The position found among the text lines also indexes the frames, so sent() has to give one
  // line per frame in the same order. A line that is absent yields all.size(), which the ASSERT
  // catches before the access.
  const size_t at = static_cast<size_t>(
      std::find(all.begin(), all.end(), "F1 sync type=2 status=0") - all.begin());
  ASSERT_LT(at, frames.size());
  EXPECT_EQ(std::string(frames[at].payload.begin(), frames[at].payload.end()),
            "F1." + tcpxsim::pack(sync));
}

// Runs the loop until the terminal took a frame that begins with `prefix`.
#define TCPX_RUN_UNTIL_SENT(prefix)                                            \
  for (int i = 0; i < 100000 && time_of(prefix) < 0; ++i) clock.advance_ms(1); \
  ASSERT_GE(time_of(prefix), 0)

// The rule makes the terminal acknowledge 5D.3 without answering, so the test supplies the answer
// itself, twice. If the second copy got through, a later step of the open would receive an answer
// it does not expect; the success shows that it was dropped.
TEST_F(TcpxFlows, SecondCopyOfAnAnswerIsDropped) {
  attach({}, "[rule hold]\non = 5D.3\nact = ack_only\n");
  Callback& c = start_open();
  TCPX_RUN_UNTIL_SENT("5D.3");
  term().send_twice("5D.00iPP320");
  run_until(c);
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  EXPECT_EQ(time_of("F1 sync type=2 status=0") >= 0, true);
}

// Both requests are held so that the test controls how the answers arrive: 60.1 in pieces, then
// the 5D answer together with a stray 99.0. The open has to get past both answers and fail at the
// session open, which shows that neither the split frame nor the tail of the burst was lost.
TEST_F(TcpxFlows, AnswersInOneWriteAndSplitFramesAreRead) {
  attach({}, "[rule hold]\non = 5D.3\nact = ack_only\n[rule hold2]\non = 60.0\nact = ack_only\n");
  Callback& c = start_open();
  TCPX_RUN_UNTIL_SENT("60.0");
  term().send_split("60.1", 3);
  TCPX_RUN_UNTIL_SENT("5D.3");
  term().send_two_in_one_write("5D.00iPP320", "99.0");
  run_until(c);
  // The second message of the burst is read too: nothing the session open expects.
  EXPECT_EQ(c.result(), KD_RESULT_DEVICE_ERROR);
  EXPECT_EQ(c.value("error"), "open session failed: invalid response message type");
}

TEST_F(TcpxFlows, RefusedFrameIsSentAgain) {
  attach();
  // Set before the open, so that the refusal meets its first frame. The resend shows through the
  // result: the open still succeeds and the first line is still 50.
  nak_next();
  Callback& c = open_and_wait();
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  EXPECT_EQ(sent()[0], "50.");
  EXPECT_EQ(term().peer().naks().size(), 0u);
}

TEST_F(TcpxFlows, AnotherTerminalOnTheSameDeviceIsReportedSwapped) {
  opened();
  ASSERT_EQ(close(), KD_RESULT_SUCCESS);
  tcpxsim::Facts other;
  other.serial = "87654321";
  // The same device object now meets a terminal with a different serial number. The open compares
  // it with the one remembered from the first open and reports both.
  attach(other);
  Callback& c = open_and_wait();
  EXPECT_EQ(c.result(), KD_RESULT_DEVICE_SWAPPED);
  EXPECT_EQ(c.value("error"), "Device swapped!");
  EXPECT_EQ(c.value("serialnum_previous"), "12345678");
  EXPECT_EQ(c.value("serialnum"), "87654321");
  // The device keeps the first serial number, so a swapped terminal does not replace the identity
  // it was compared with.
  EXPECT_STREQ(K_hash_dict_get(dev()->info, "serialnum"), "12345678");
}

TEST_F(TcpxFlows, VersionRequestWithoutVegaAckGoesOutSixTimesThenTimesOut) {
  tcpxsim::Facts f;
  f.no_vega_ack = "19";
  attach(f);
  Callback& c = open_and_wait();
  EXPECT_EQ(c.result(), KD_RESULT_TIMEOUT);
  EXPECT_EQ(c.value("error"), "No EMV ACK RECEIVED -- RESEND MAX REACHED! (in_seq_id == 0)");
  const std::vector<int64_t> sends = times_of("F1 emv seq=00 scode=19 rcode=FF");
  ASSERT_EQ(sends.size(), 6u);
  // The six sends fall at 0, 2000, 4000, 6000, 8000 and 10000 ms. The last one also gets its full
  // 2000 ms, so the time-out comes 12000 ms after the first send.
  for (size_t i = 1; i < sends.size(); ++i) EXPECT_EQ(sends[i] - sends[i - 1], 2000) << i;
  EXPECT_EQ(c.time_ms() - sends.front(), 12000);
}

TEST_F(TcpxFlows, VegaAckWithAnErrorFailsWithItsText) {
  tcpxsim::Facts f;
  // The error strikes the stop request. The expected text joins the name of that step, the wording
  // for code 3 and the code itself in hex.
  f.vega_ack_err = "3";
  attach(f);
  Callback& c = open_and_wait();
  EXPECT_EQ(c.result(), KD_RESULT_DEVICE_ERROR);
  EXPECT_EQ(c.value("error"),
            "EMV cancel (stop transaction) ack failed (vega): no open session found (session table "
            "failure) (0x03)");
}

TEST_F(TcpxFlows, CardLeftInIsPromptedBeepedAndTimesOutAtNinetySeconds) {
  tcpxsim::Facts f;
  f.card = "in";
  opened(f);
  Callback& c =
      run([](KD_dev_t* d, KD_op_cb_t cb, void* a) { return KD_dev_remove_card(d, cb, a); });
  EXPECT_EQ(c.result(), KD_RESULT_TIMEOUT);
  // The times below count from this card message, which begins the removal wait: the prompt at 400
  // ms, the first beep at 2000, further beeps every 1250, and the time-out at 90000.
  const int64_t wait = time_of("F0 card type=7 sub=12", from_);
  ASSERT_GE(wait, 0);
  const std::vector<int64_t> prompts = times_of("58.0040", from_);
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0] - wait, 400);
  // Four display lines of 16 characters follow 0040: the two centred lines of text and 32 blanks
  // for the other two.
  EXPECT_EQ(sent(from_)[2], "58.0040 PLEASE REMOVE        CARD      " + std::string(32, ' '));
  const std::vector<int64_t> beeps = times_of("5B.5C", from_);
  ASSERT_GE(beeps.size(), 60u);
  EXPECT_EQ(beeps[0] - prompts[0], 1600);
  for (size_t i = 1; i < beeps.size(); ++i) EXPECT_EQ(beeps[i] - beeps[i - 1], 1250) << i;
  EXPECT_EQ(c.time_ms() - wait, 90000);
  EXPECT_EQ(sent(frame_count() - 1).back(), "F0 card type=7 sub=18");
}

TEST_F(TcpxFlows, CancelDuringTheRemovalWaitEndsTheWaitOnTheTerminal) {
  tcpxsim::Facts f;
  f.card = "in";
  opened(f);
  Callback& c =
      start([](KD_dev_t* d, KD_op_cb_t cb, void* a) { return KD_dev_remove_card(d, cb, a); });
  clock.run_until_idle();
  const int64_t wait = time_of("F0 card type=7 sub=12", from_);
  ASSERT_GE(wait, 0);
  // Moves to the absolute moment 5000 ms into the wait, whatever time has passed already. Beeps
  // fall at 4500 and 5750 ms, so the cancel lands between two of them and no beep can slip into
  // the frames counted from here.
  clock.advance_ms(wait + 5000 - clock.now_ms());
  const size_t before = frame_count();
  Callback& cancel = callback();
  ASSERT_EQ(KD_cancel(dev(), cancel.cb(), cancel.arg()), KD_RESULT_SUCCESS);
  run_until(c);
  EXPECT_EQ(c.result(), KD_RESULT_CANCEL);
  EXPECT_LE(c.time_ms() - wait, 5010);
  EXPECT_EQ(sent(before), Lines{"F0 card type=7 sub=18"});
}

TEST_F(TcpxFlows, CardTakenOutEndsTheWaitWithSuccess) {
  tcpxsim::Facts f;
  f.card = "in";
  opened(f);
  Callback& c =
      start([](KD_dev_t* d, KD_op_cb_t cb, void* a) { return KD_dev_remove_card(d, cb, a); });
  clock.advance_ms(3000);
  term().take_card_out();
  run_until(c);
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS);
  // The card leaves at about 3000 ms, after the beep at 2000 and before the one due at 3250, so a
  // second beep would mean that the wait went on without the card.
  EXPECT_EQ(times_of("5B.5C", from_).size(), 1u);
}

// The slot with a fixed time: the framework passes its own clock's.
KD_result_t (*g_set_datetime)(KD_dev_t*, int64_t) = nullptr;
// A slot is a plain function pointer and cannot carry state, so the driver's own function is
// reached through the global. 1700000000 is 2023-11-14 22:13:20 UTC.
KD_result_t fixed_set_datetime(KD_dev_t* dev, int64_t) { return g_set_datetime(dev, 1700000000); }

// Holds the process in UTC for its lifetime and puts the earlier zone back in the destructor, so a
// test that leaves early through an ASSERT does not change local time for the tests after it.
class UtcZone {
 public:
  UtcZone() {
    const char* tz = std::getenv("TZ");
    had_ = tz != nullptr;
    // Copied before setenv, which may invalidate the pointer that getenv returned. had_ keeps an
    // unset TZ apart from an empty one.
    if (had_) old_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  ~UtcZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST_F(TcpxFlows, SetDatetimeSendsTheLocalTime) {
  // Has to come before the operation, because the driver formats local time and the expected
  // digits hold for UTC alone.
  UtcZone utc;
  opened();
  // Saved before the slot is replaced. In the other order fixed_set_datetime would call itself
  // without end.
  g_set_datetime = dev()->slots.set_datetime;
  dev()->slots.set_datetime = fixed_set_datetime;
  Callback& c =
      run([](KD_dev_t* d, KD_op_cb_t cb, void* a) { return KD_dev_set_datetime(d, cb, a); });
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS);
  const auto& frames = term().peer().frames();
  ASSERT_EQ(frames.size(), from_ + 1);
  std::vector<uint8_t> raw = {0x02};
  for (char ch : std::string("6T.120231114221320")) raw.push_back(static_cast<uint8_t>(ch));
  raw.push_back(0x03);
  // Check byte over the payload and 0x03. The payload is a 1 followed by year, month, day, hour,
  // minute and second, and the terminal keeps the 14 digits after that 1.
  raw.push_back(0x78);
  EXPECT_EQ(frames.back().raw, raw);
  EXPECT_EQ(term().clock(), "20231114221320");
}

TEST_F(TcpxFlows, SetDatetimeRefusedByTheTerminal) {
  opened({}, "[rule refuse]\non = 6T.\nreply = 6T.1\n");
  Callback& c =
      run([](KD_dev_t* d, KD_op_cb_t cb, void* a) { return KD_dev_set_datetime(d, cb, a); });
  EXPECT_EQ(c.result(), KD_RESULT_DEVICE_ERROR);
  EXPECT_EQ(c.value("error"), "set date/time failed");
}

TEST_F(TcpxFlows, SetDatetimeOfZeroIsRefusedBeforeAnythingIsSent) {
  opened();
  g_set_datetime = dev()->slots.set_datetime;
  dev()->slots.set_datetime = [](KD_dev_t* d, int64_t) { return g_set_datetime(d, 0); };
  Callback& c =
      run([](KD_dev_t* d, KD_op_cb_t cb, void* a) { return KD_dev_set_datetime(d, cb, a); });
  EXPECT_EQ(c.result(), KD_RESULT_INVALIDUSE);
  EXPECT_EQ(c.value("error"), "timestamp is invalid");
  EXPECT_EQ(frame_count(), from_);
}

TEST_F(TcpxFlows, RebootShowsItsMessageRequestsItAndReopensTheVegaSession) {
  opened();
  Callback& c = start([](KD_dev_t* d, KD_op_cb_t cb, void* a) { return KD_dev_reboot(d, cb, a); });
  for (int i = 0; i < 10000 && time_of("ER.", from_) < 0; ++i) clock.advance_ms(1);
  EXPECT_EQ(sent(from_), (Lines{"58.0040   REBOOTING    " + std::string(48, ' '), "ER."}));
  clock.advance_ms(200);
  // A freshly attached terminal stands for the one that comes back after the reboot. Its frame
  // list starts empty, which is why sent() below takes no start index.
  attach();
  run_until(c);
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  // Two sessions are opened in turn: the first carries the stop request, the second the version
  // request. Both requests have seq=00, so the numbering starts again with the new session.
  EXPECT_EQ(sent(),
            (Lines{"F1 sync type=2 status=0", "F1 emv seq=00 scode=17 rcode=00",
                   "F1 sync type=3 status=0", "F1 sync type=2 status=0",
                   "F1 emv seq=00 scode=19 rcode=FF", "F1 ack seq=01", "F1 sync type=3 status=0"}));
}

TEST_F(TcpxFlows, EmvRequestOf498BytesIsSentOf499Refused) {
  opened();
  KD_tcpx_data_t* d = kd::tcpx::data(dev());
  const std::vector<uint8_t> most(498, 0x11), more(499, 0x11);
  EXPECT_EQ(kd::tcpx::send_emv(dev(), 19, 0xFF, more), K_STATE_MACHINE_ERROR);
  EXPECT_EQ(dev()->result_code, KD_RESULT_INVALIDUSE);
  EXPECT_STREQ(K_hash_dict_get(dev()->result, "error"),
               "too much data in send command (499 bytes), max is 498");
  clock.run_until_idle();
  EXPECT_EQ(frame_count(), from_);
  EXPECT_EQ(kd::tcpx::send_emv(dev(), 19, 0xFF, most), K_STATE_MACHINE_NEXT);
  // No flow is running to take the acknowledgement, so the timer would send the request again and
  // spoil the count of one frame.
  K_event_timer_stop(d->resend_timer);
  clock.run_until_idle();
  ASSERT_EQ(frame_count(), from_ + 1);
  EXPECT_EQ(sent(from_)[0].rfind("F1 emv seq=01 scode=19 rcode=FF data=1111", 0), 0u);
  // The refused call left INVALIDUSE on the device; it is cleared before the fixture takes the
  // device down.
  dev()->result_code = KD_RESULT_SUCCESS;
}

TEST_F(TcpxFlows, ThreeByteHostTagIsDroppedWithItsWarning) {
  opened();
  KD_init_logging();
  KD_dev_logging_enable_buffer(dev(), KD_LOGLEVEL_WARN | KD_LOGLEVEL_DEBUG, 1 << 20, 0);
  std::vector<uint8_t> out;
  // The text holds DF837C, 9F02 and 5A. The first has a three-byte tag, which does not fit the
  // two-byte tag field; 5A is widened to 00 5A. The call still returns true when it drops a tag.
  ASSERT_TRUE(kd::tcpx::convert_tlv_from_std(dev(), &out, "DF837C01019F0201075A0141", "host"));
  EXPECT_EQ(out, (std::vector<uint8_t>{0x9F, 0x02, 0, 1, 0x07, 0x00, 0x5A, 0, 1, 0x41}));
  ASSERT_TRUE(kd::devlog::flush(5000));
  char* log = KD_dev_logging_get_buffer(dev());
  ASSERT_NE(log, nullptr);
  const std::string text = log;
  free(log);
  EXPECT_NE(text.find("WARN"), std::string::npos);
  EXPECT_NE(text.find("ignoring host tag, can't convert to VEGA format: DF837C0101"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("host - tag: 9F020107"), std::string::npos) << text;
  EXPECT_NE(text.find("host - tag: 5A01<1 bytes>"), std::string::npos) << text;
}

TEST_F(TcpxFlows, SessionClosedNoticeWithCardDataLeavesNoneInTheLog) {
  // 5A 4111111111111111 and 57 4111111111111111D2512101 as VEGA TLVs.
  tcpxsim::Facts f;
  f.closed_tags =
      "005A00084111111111111111"
      "0057000C4111111111111111D2512101";
  attach(f);
  // Created ahead of the open so that logging can be switched on first and the whole open is
  // logged as well.
  make_device();
  KD_init_logging();
  KD_dev_logging_enable_buffer(dev(), 0xFFFFFFFFu, 1 << 22, 0);
  Callback& c = open_and_wait();
  ASSERT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  Callback& shut = callback();
  ASSERT_EQ(KD_close(dev(), shut.cb(), shut.arg()), 1);
  run_until(shut);
  EXPECT_EQ(shut.result(), KD_RESULT_SUCCESS);
  // The caller still receives the real tags in its result; the values are withheld from the log
  // alone.
  EXPECT_EQ(shut.value("icc").substr(0, 4), "5A08");
  ASSERT_TRUE(kd::devlog::flush(5000));
  char* log = KD_dev_logging_get_buffer(dev());
  ASSERT_NE(log, nullptr);
  const std::string text = log;
  free(log);
  EXPECT_EQ(text.find("4111111111111111"), std::string::npos) << text;
  // The tail of the 57 value is looked for on its own, since a log that cut out just the card
  // number would still show it.
  EXPECT_EQ(text.find("2512101"), std::string::npos) << text;
  EXPECT_NE(text.find("close session - tag: 5A08<8 bytes>"), std::string::npos);
  EXPECT_NE(text.find("READ: "), std::string::npos);
  EXPECT_NE(text.find("WRITE: "), std::string::npos);
  // The raw trace gives sizes only.
  for (size_t at = text.find("READ: "); at != std::string::npos; at = text.find("READ: ", at + 1)) {
    const std::string rest = text.substr(at + 6, text.find('\n', at) - at - 6);
    EXPECT_NE(rest.find(" bytes"), std::string::npos) << rest;
    // The digits must run right up to the first space, as in "12 bytes"; a hex dump after the
    // marker would break this.
    EXPECT_EQ(rest.find_first_not_of("0123456789"), rest.find(' ')) << rest;
  }
}

}  // namespace
