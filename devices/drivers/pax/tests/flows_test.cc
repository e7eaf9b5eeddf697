// The PAX driver against the simulated terminal on the virtual clock: the framing layer's
// resends, refusals and reassembly, the cancel while a request waits, open, display, pole and
// reboot.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/pax/tests/pax_testing.h"
#include "kdevices/kd_dev.h"

namespace {

using pax_test::Callback;
using pax_test::facts_of;

// Tests attach a simulated terminal first, optionally with a rule script that changes its answers,
// and then open the device. Outcomes are read from two sides: the callback's result and values,
// and what the simulator recorded about the frames it received. Time moves only when a test drives
// the virtual clock, so intervals can be compared to the millisecond.
class PaxFlows : public pax_test::PaxFixture {};

std::vector<int64_t> since_first(std::vector<int64_t> times) {
  // Runs from the last entry down so that times[0] still holds the base while the others are
  // reduced; going upwards, it would become 0 first and leave the rest unchanged. {5000, 8000}
  // gives {0, 3000}, and an empty list stays empty.
  for (size_t i = times.size(); i-- > 0;) times[i] -= times[0];
  return times;
}

// In transcript notation "> " marks a frame from the host and <FS> the byte 0x1C. A single line of
// text sits in the second field, between two centre marks with nothing behind them.
const std::string kDisplayHello =
    "> A10<FS>1.44<FS>\\C <FS>HELLO<FS>\\C <FS>N<FS><FS><FS><FS><FS><FS>";

TEST_F(PaxFlows, OpenResetsThenReadsTheDeviceInformation) {
  attach();
  ASSERT_TRUE(open(dev()));
  // The first frame on the wire: the cancel, framed.
  ASSERT_FALSE(endpoint().received().empty());
  // STX, "A14", FS, "1.44", ETX and the LRC. The LRC is the XOR of everything after STX, ETX
  // included: the payload gives 0x47, and 0x47 ^ 0x03 is 0x44.
  const std::vector<uint8_t> first = {0x02, 0x41, 0x31, 0x34, 0x1C, 0x31,
                                      0x2E, 0x34, 0x34, 0x03, 0x44};
  const std::vector<uint8_t> got = endpoint().received_bytes();
  // Must be fatal: the next check builds a range up to begin() + 11, which is only valid when that
  // many bytes arrived.
  ASSERT_GE(got.size(), first.size());
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 11), first);
  // Compared before KD_dev_info runs, so the list holds just what open sent, in order: cancel,
  // reset, device information.
  EXPECT_EQ(host_frames(sim()),
            (std::vector<std::string>{"> A14<FS>1.44", "> A16<FS>1.44", "> A00<FS>1.44"}));
  Callback& info = run([&](Callback& c) { return KD_dev_info(dev(), c.cb(), c.arg()); });
  EXPECT_EQ(info.result(), KD_RESULT_SUCCESS);
  EXPECT_EQ(info.value("serialnum"), "1234");
  EXPECT_EQ(info.value("device_kernver"), "v652_04");
}

TEST_F(PaxFlows, SilentTerminalGetsTheRequestSixTimesThenTimeout) {
  attach({}, "[rule r]\non = A00\nact = silent\n");
  Callback& c = start_open();
  run_until(c);
  ASSERT_TRUE(c.done());
  EXPECT_EQ(c.result(), KD_RESULT_TIMEOUT);
  EXPECT_EQ(c.value("error"), "timeout");
  const std::vector<int64_t> a00 = sim().times_of("A00");
  // One first copy and five resends, 3000 ms apart.
  EXPECT_EQ(since_first(a00), (std::vector<int64_t>{0, 3000, 6000, 9000, 12000, 15000}));
  // The wrapper's cancel, once, at the timeout.
  std::vector<int64_t> cancels;
  // Open also sends an A14 before its first A00, so only cancels later than that A00 count here.
  // The expected 15001 is one millisecond after the sixth copy went out at 15000; that copy does
  // not get another 3000 ms.
  for (int64_t t : sim().times_of("A14")) {
    if (t > a00.front()) cancels.push_back(t - a00.front());
  }
  EXPECT_EQ(cancels, (std::vector<int64_t>{15001}));
  const std::string text = log();
  EXPECT_NE(text.find("TIME OUT!"), std::string::npos);
  EXPECT_NE(text.find("PAX IO Layer: NO RESPONSE!"), std::string::npos);
}

// The rule matches only the QUIET display, so HELLO is answered normally once its two refusals are
// used up: three copies in all. QUIET then gets its full five resends, which shows that the count
// starts afresh with each request.
TEST_F(PaxFlows, TwoNaksGiveTwoResendsAndALaterRequestAgainGetsFive) {
  attach({}, "[rule quiet]\non = A10<FS>1.44<FS>\\C <FS>QUIET\nact = silent\n");
  ASSERT_TRUE(open(dev()));
  // Set after open, otherwise the refusals would be spent on the frames that open sends.
  sim().nak_next(2);
  EXPECT_EQ(display("HELLO").result(), KD_RESULT_SUCCESS);
  EXPECT_EQ(sim().times_of("A10<FS>1.44<FS>\\C <FS>HELLO").size(), 0u);  // notation is not wire
  // times_of compares wire bytes, unlike the rule scripts, which take the <FS> notation. The
  // literal is split after \x1C because the following "1" would otherwise be read as another digit
  // of the escape.
  std::vector<int64_t> hello =
      sim().times_of(std::string("A10\x1C"
                                 "1.44\x1C\\C \x1CHELLO"));
  EXPECT_EQ(hello.size(), 3u);
  EXPECT_EQ(sim().host_naks(), 0u);
  Callback& quiet = display("QUIET");
  EXPECT_EQ(quiet.result(), KD_RESULT_TIMEOUT);
  EXPECT_EQ(since_first(sim().times_of(std::string("A10\x1C"
                                                   "1.44\x1C\\C \x1CQUIET"))),
            (std::vector<int64_t>{0, 3000, 6000, 9000, 12000, 15000}));
}

TEST_F(PaxFlows, CancelWhileTheAnswerIsHeldBackSendsTheCancelOutOfBand) {
  attach({}, "[rule r]\non = A00\nact = silent\n");
  Callback& c = start_open();
  // Enough time for open to get past the cancel and the reset, so that the unanswered A00 is the
  // request in flight.
  clock.advance_ms(100);
  ASSERT_EQ(sim().times_of("A00").size(), 1u);
  const int64_t sent = sim().times_of("A00").front();
  // The cancel comes within 1000 ms of the A00, well before the first resend is due at 3000 ms.
  clock.advance_ms(900);
  Callback& cancel = callback();
  ASSERT_EQ(KD_cancel(dev(), cancel.cb(), cancel.arg()), KD_RESULT_SUCCESS);
  run_until(c);
  EXPECT_EQ(c.result(), KD_RESULT_CANCEL);
  std::vector<int64_t> after;
  for (const auto& r : sim().requests()) {
    if (r.time_ms > sent) after.push_back(r.time_ms - sent);
  }
  // The cancel at once, and the kept request still resent at its time.
  ASSERT_GE(after.size(), 2u);
  // The last A14 is also the first request recorded after the A00, so the cancel did not queue
  // behind the unanswered request.
  EXPECT_EQ(sim().times_of("A14").back() - sent, after[0]);
  EXPECT_EQ(sim().times_of("A00").at(1) - sent, 3000);
}

TEST_F(PaxFlows, BadLrcIsRefusedAndTheNextGoodCopyTaken) {
  attach(facts_of({"--bad-lrc", "1"}));
  ASSERT_TRUE(open(dev()));
  // One damaged answer costs one NAK from the host, and open still succeeds on the copy that
  // follows.
  EXPECT_EQ(sim().host_naks(), 1u);
  EXPECT_NE(log().find("PAX IO Layer: Message LRC verification failed: dropped"),
            std::string::npos);
}

TEST_F(PaxFlows, GarbageBeforeStxIsDroppedWithItsCount) {
  attach(facts_of({"--garbage", "xyz"}));
  ASSERT_TRUE(open(dev()));
  EXPECT_NE(log().find("PAX IO Layer: Unexpected data was dropped (3 bytes)"), std::string::npos);
}

TEST_F(PaxFlows, SplitWritesAreReassembled) {
  attach(facts_of({"--split"}));
  ASSERT_TRUE(open(dev()));
  EXPECT_EQ(display("HELLO").result(), KD_RESULT_SUCCESS);
}

TEST_F(PaxFlows, ResponsesInTwoFramesAreHandedUpWhole) {
  // The extras are comma-separated pairs here. Serial number, application version and both extras
  // must all come out, so nothing may be lost or doubled where the answer is cut in two.
  attach(facts_of({"--frames", "2", "--extras", "TIDNUMBER=01,MID=77"}));
  ASSERT_TRUE(open(dev()));
  Callback& info = run([&](Callback& c) { return KD_dev_info(dev(), c.cb(), c.arg()); });
  EXPECT_EQ(info.value("serialnum"), "1234");
  EXPECT_EQ(info.value("device_appver"), "V1.02");
  EXPECT_EQ(info.value("TIDNUMBER"), "01");
  EXPECT_EQ(info.value("MID"), "77");
  EXPECT_EQ(display("HELLO").result(), KD_RESULT_SUCCESS);
}

TEST_F(PaxFlows, FourLinesOnAThreeLineDisplayShowTheFirstThree) {
  attach();
  ASSERT_TRUE(open(dev()));
  EXPECT_EQ(display("ONE\nTWO\nTHREE\nFOUR").result(), KD_RESULT_SUCCESS);
  // The wire order is line two, line one, line three: the first line goes in the second field.
  // FOUR is dropped and the call still succeeds.
  EXPECT_EQ(host_frames(sim()).back(),
            "> A10<FS>1.44<FS>\\CTWO<FS>ONE<FS>\\CTHREE<FS>N<FS><FS><FS><FS><FS><FS>");
}

TEST_F(PaxFlows, DisplayTextLosesFramingBytes) {
  attach();
  ASSERT_TRUE(open(dev()));
  // An FS in the text would start a new field and an ETX would end the frame early. With both
  // removed, the frame equals that of a plain HELLO.
  EXPECT_EQ(display("HE\x1CL\x03LO").result(), KD_RESULT_SUCCESS);
  EXPECT_EQ(host_frames(sim()).back(), kDisplayHello);
}

TEST_F(PaxFlows, DisplayFailureCodeGivesItsResult) {
  // The reply fields are status, command, version, code and message; the message becomes the
  // callback's error text.
  attach({}, "[rule r]\non = A10<FS>\nreply = 0<FS>A11<FS>1.44<FS>100030<FS>NOT SUPPORTED\n");
  ASSERT_TRUE(open(dev()));
  Callback& c = display("HELLO");
  EXPECT_EQ(c.result(), KD_RESULT_FUNCNOTSUPPORTED);
  EXPECT_EQ(c.value("error"), "NOT SUPPORTED");
}

TEST_F(PaxFlows, PoleAnswersAtOnceAndWaitsForTheRequestsEot) {
  // The rule needs the centre mark after the version. The pole's text has none, so only the
  // display's answer is delayed by 500 ms.
  attach({},
         "[rule slow]\non = A10<FS>1.44<FS>\\C \nact = reply\n"
         "reply = 0<FS>A11<FS>1.44<FS>000000<FS>OK<FS>\ndelay_ms = 500\n");
  ASSERT_TRUE(open(dev()));
  Callback& shown = callback();
  ASSERT_EQ(KD_dev_display_string(dev(), "HELLO", shown.cb(), shown.arg()), KD_RESULT_SUCCESS);
  // The display's frame is out by now, but its answer is not due before 500 ms.
  clock.advance_ms(100);
  Callback& pole = callback();
  ASSERT_EQ(KD_dev_update_pole(dev(), "HELLO", pole.cb(), pole.arg()), KD_RESULT_SUCCESS);
  clock.run_until_idle();
  EXPECT_EQ(pole.result(), KD_RESULT_SUCCESS);
  const std::string pole_frame = "> A10<FS>1.44<FS>HELLO<FS><FS><FS>N<FS><FS><FS><FS><FS><FS>";
  EXPECT_EQ(host_frames(sim()).back(), kDisplayHello);  // held back
  run_until(shown);
  clock.advance_ms(10);
  EXPECT_EQ(shown.result(), KD_RESULT_SUCCESS);
  // The pole's frame goes out after the display's EOT.
  const auto& lines = sim().transcript().lines();
  // lines.size() means "not found". Open leaves earlier EOTs in the transcript, so only the first
  // one after the display's frame counts; until that frame is seen, i > shown_at cannot hold.
  size_t shown_at = lines.size();
  size_t eot = lines.size();
  size_t pole_at = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].text == kDisplayHello) shown_at = i;
    if (lines[i].text == "< <04>" && i > shown_at && eot == lines.size()) eot = i;
    if (lines[i].text == pole_frame) pole_at = i;
  }
  ASSERT_LT(pole_at, lines.size());
  ASSERT_LT(eot, lines.size());
  EXPECT_LT(eot, pole_at);
}

TEST_F(PaxFlows, RebootShowsTheNoticeThenRebootsTwoSecondsLater) {
  attach();
  ASSERT_TRUE(open(dev()));
  // Taken before the second attach, after which sim() stands for the restarted terminal; the
  // notice and the A26 are recorded on this first one.
  devsim::pax::PaxSim& first = sim();
  attach();  // the terminal after its restart
  Callback& c = callback();
  ASSERT_EQ(KD_dev_reboot(dev(), c.cb(), c.arg()), KD_RESULT_SUCCESS);
  run_until(c);
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS);
  const std::vector<int64_t> notice =
      first.times_of(std::string("A10\x1C"
                                 "1.44\x1C\\C \x1CREBOOTING"));
  ASSERT_EQ(notice.size(), 1u);
  const std::vector<int64_t> reboot = first.times_of("A26");
  ASSERT_EQ(reboot.size(), 1u);
  EXPECT_EQ(reboot[0] - notice[0], 2000);
  EXPECT_EQ(host_frames(first).back(), "> A26<FS>1.44");
  // The framework reconnected to the terminal.
  EXPECT_TRUE(endpoint().connected());
}

TEST_F(PaxFlows, RebootGoesOnWhenTheNoticeFails) {
  attach({}, "[rule r]\non = A10<FS>\nreply = 0<FS>A11<FS>1.44<FS>100030<FS>NOT SUPPORTED\n");
  ASSERT_TRUE(open(dev()));
  devsim::pax::PaxSim& first = sim();
  // The second terminal must be there before the reboot starts, since the reboot's result includes
  // the reconnect.
  attach();
  Callback& c = callback();
  ASSERT_EQ(KD_dev_reboot(dev(), c.cb(), c.arg()), KD_RESULT_SUCCESS);
  run_until(c);
  ASSERT_TRUE(c.done());
  EXPECT_EQ(first.times_of("A26").size(), 1u);
  // The reboot and the reconnect after it succeeded.
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS);
}

TEST_F(PaxFlows, AnotherTerminalOnTheSameDeviceIsASwap) {
  attach();
  ASSERT_TRUE(open(dev()));
  EXPECT_EQ(close(), KD_RESULT_SUCCESS);
  // The serial number learned in the first open outlives the close, so the next open finds 9999
  // where it expects 1234.
  attach(facts_of({"--serial", "9999"}));
  Callback& c = start_open();
  run_until(c);
  EXPECT_EQ(c.result(), KD_RESULT_DEVICE_SWAPPED);
  EXPECT_EQ(c.value("error"), "Device swapped!");
  EXPECT_EQ(c.value("serialnum_previous"), "1234");
  EXPECT_EQ(c.value("serialnum"), "9999");
}

TEST_F(PaxFlows, ResetIgnoresTheResetAnswersCode) {
  // Code 100001 would count as a timeout for other requests; as the answer to A16 it does not stop
  // open.
  attach({}, "[rule r]\non = A16\nreply = 0<FS>A17<FS>1.44<FS>100001<FS>BUSY\n");
  EXPECT_TRUE(open(dev()));
}

TEST_F(PaxFlows, TheLogHoldsNoEnteredSecrets) {
  attach();
  ASSERT_TRUE(open(dev()));
  EXPECT_EQ(display("HELLO").result(), KD_RESULT_SUCCESS);
  const std::string text = log();
  EXPECT_NE(text.find("PAX SEND: A10<FS>1.44"), std::string::npos);
  // The two positive checks show that the A10 was sent and logged, which gives the next check its
  // meaning: "41 31 30" is "A10" in hex and would appear if the trace printed bytes.
  EXPECT_NE(text.find("WRITE: "), std::string::npos);
  // The raw trace holds sizes only.
  EXPECT_EQ(text.find("41 31 30"), std::string::npos);
}

}  // namespace
