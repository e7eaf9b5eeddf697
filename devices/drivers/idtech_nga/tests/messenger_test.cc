// The messenger's sends and resends on the virtual clock, against the simulator.

#include <gtest/gtest.h>

#include "drivers/idtech_nga/message_io.h"
#include "drivers/idtech_nga/tests/nga_fixture.h"

namespace {

using namespace kd::idtech;
using nga_test::Bytes;

// Runs the messenger against a scripted reader on a clock that moves only when a test moves it. A
// test calls start(), gives the reader its rules, sends a payload as hex, then advances the clock
// so that timers and replies happen. What the reader got is read back through frame_times() and
// received(), and what the driver got through KD_idtech_read_message(). Warnings are looked up in
// log(). Limits on resending are set before the send they are meant for.
class NgaMessenger : public nga_test::NgaDevice {};

TEST_F(NgaMessenger, SilentReaderGetsTheFrameFourTimesASecondApart) {
  start();
  // The rule names the same payload as the hex below: 78 46 02 is 'x', 'F' and the byte 0x02.
  rules("[rule quiet]\non = xF<02>\nact = silent\n");
  const int64_t t0 = clock.now_ms();
  KD_messaging_idtech_send_message_hex(messenger(), "784602");
  // Ten seconds is far past the last expected frame at 3000 ms, so a fifth one would be caught.
  clock.advance_ms(10000);
  const std::vector<int64_t> times = frame_times({0x78, 0x46, 0x02});
  ASSERT_EQ(times.size(), 4u);
  // The first send is at 0 and the three resends at 1000, 2000 and 3000 ms.
  for (size_t i = 0; i < times.size(); ++i) EXPECT_EQ(times[i] - t0, 1000 * static_cast<int64_t>(i));
  EXPECT_FALSE(KD_messaging_idtech_has_more_resends(messenger()));
  EXPECT_FALSE(KD_messaging_idtech_trigger_resend(messenger()));
}

TEST_F(NgaMessenger, NoResendsStartNoTimer) {
  start();
  rules("[rule quiet]\non = xF<02>\nact = silent\n");
  KD_messaging_idtech_set_max_resends(messenger(), 0);
  KD_messaging_idtech_send_message_hex(messenger(), "784602");
  // Checked before the clock moves, so it shows that the send itself started no timer.
  EXPECT_FALSE(K_event_timer_get_status(messenger()->timer));
  EXPECT_FALSE(KD_messaging_idtech_trigger_resend(messenger()));
  clock.advance_ms(5000);
  EXPECT_EQ(frame_times({0x78, 0x46, 0x02}).size(), 1u);
}

TEST_F(NgaMessenger, IntervalAndCountAreTheCallersAndANewSendStartsOver) {
  start();
  // With no code after xF the rule covers both requests sent below, so neither is answered.
  rules("[rule quiet]\non = xF\nact = silent\n");
  KD_messaging_idtech_set_max_resends(messenger(), 2);
  KD_messaging_idtech_set_resend_interval_ms(messenger(), 750);
  const int64_t t0 = clock.now_ms();
  KD_messaging_idtech_send_message_hex(messenger(), "784649");
  // At 800 ms the first frame has been resent once, at 750. Its second resend would be due at
  // 1500, but the new send at 800 takes its place and gets its own two, at 1550 and 2300.
  clock.advance_ms(800);
  KD_messaging_idtech_send_message_hex(messenger(), "784620");  // replaces the kept frame
  clock.advance_ms(5000);
  const std::vector<int64_t> reboot = frame_times({0x78, 0x46, 0x49});
  const std::vector<int64_t> model = frame_times({0x78, 0x46, 0x20});
  ASSERT_EQ(reboot.size(), 2u);
  EXPECT_EQ(reboot[1] - t0, 750);
  ASSERT_EQ(model.size(), 3u);
  EXPECT_EQ(model[1] - model[0], 750);
  EXPECT_EQ(model[2] - model[0], 1500);
}

TEST_F(NgaMessenger, StopResendingEndsTheTimerAndBadHexSendsNothing) {
  start();
  rules("[rule quiet]\non = xF\nact = silent\n");
  KD_messaging_idtech_send_message_hex(messenger(), "784602");
  // Stopped first, so that resends of the good frame cannot add to the count checked at the end.
  KD_messaging_idtech_stop_resending(messenger());
  // Five digits leave half a byte, and the next string has letters that are not hex digits; both
  // are refused whole.
  KD_messaging_idtech_send_message_hex(messenger(), "78460");
  KD_messaging_idtech_send_message_hex(messenger(), "78GG");
  clock.advance_ms(5000);
  EXPECT_EQ(reader_->received().size(), 1u);
  EXPECT_NE(log().find("IDTECH message send - programmer error, badly-encoded HEX input!"),
            std::string::npos);
}

TEST_F(NgaMessenger, AReplyIsReadAsOneFrameAndUnreadBytesGoBeforeTheNextSend) {
  start();
  rules("[rule serial]\non = xF<02>\nact = reply\nreply = 12345\n");
  KD_messaging_idtech_send_message_hex(messenger(), "784602");
  clock.run_until_idle();
  K_parser_t* p = KD_idtech_read_message(dev());
  ASSERT_NE(p, nullptr);
  // The parser holds the payload alone, without the start byte, length, checks and end byte.
  ASSERT_EQ(K_parser_remaining(p), 6u);
  // The literal is in two parts because a hex escape takes all the hex digits after it; written as
  // one, the digits of 12345 would become part of the escape.
  EXPECT_EQ(std::memcmp(K_parser_current(p), "\x06" "12345", 6), 0);
  K_parser_destroy(p);
  EXPECT_EQ(KD_idtech_read_message(dev()), nullptr);
  // Two frames in one read: the second waits, and the next send drops it with a warning.
  reader_->set_fault(ngasim::Fault::kTwoFrames);
  KD_messaging_idtech_send_message_hex(messenger(), "784602");
  clock.run_until_idle();
  K_parser_destroy(KD_idtech_read_message(dev()));
  EXPECT_GT(K_buf_len(dev()->read_parser), 0u);
  KD_messaging_idtech_send_message_hex(messenger(), "784620");
  // The clock has not run since the send, so it is the send itself that empties the buffer.
  EXPECT_EQ(K_buf_len(dev()->read_parser), 0u);
  EXPECT_NE(log().find("IDTECH message send - unexpected messages received, discarding before next "
                       "send"),
            std::string::npos);
}

TEST_F(NgaMessenger, BadFramesAreDroppedWithTheirReason) {
  struct Case {
    ngasim::Fault fault;
    const char* warning;
  };
  const Case cases[] = {
      {ngasim::Fault::kBadLrc, "Message dropped, LRC/CKSUM verification failed."},
      {ngasim::Fault::kBadSum, "Message dropped, LRC/CKSUM verification failed."},
  };
  start();
  rules("[rule serial]\non = xF<02>\nact = reply\nreply = 12345\n");
  for (const Case& c : cases) {
    reader_->set_fault(c.fault);
    KD_messaging_idtech_send_message_hex(messenger(), "784602");
    clock.run_until_idle();
    EXPECT_EQ(KD_idtech_read_message(dev()), nullptr);
    // The bad frame must be gone from the buffer as well, or it would stand in front of the next
    // reply.
    EXPECT_EQ(K_buf_len(dev()->read_parser), 0u);
  }
  const std::string text = log();
  for (const Case& c : cases) EXPECT_NE(text.find(c.warning), std::string::npos) << c.warning;
}

}  // namespace

namespace {

// The simulator's faults as the driver's side sees them: what reaches the read buffer as whole
// frames, and what is dropped.
TEST_F(NgaMessenger, SimulatorFaultsReachTheDriverAsTheWireWouldBring) {
  struct Case {
    ngasim::Fault fault;
    int frames;  // good frames the driver reads after the request
  };
  // The counts are of well-formed frames, whatever they say, so kNak gives 1. A split reply is put
  // together again and is one frame too.
  const Case cases[] = {
      {ngasim::Fault::kNone, 1},        {ngasim::Fault::kSplit, 1},
      {ngasim::Fault::kGarbage, 0},     {ngasim::Fault::kUnsolicited, 2},
      {ngasim::Fault::kTwoFrames, 2},   {ngasim::Fault::kNoEtx, 0},
      {ngasim::Fault::kSilent, 0},      {ngasim::Fault::kNak, 1},
  };
  start();
  rules("[rule serial]\non = xF<02>\nact = reply\nreply = 12345\n");
  // With no resends each case has a single request, so the frame counts come from that one.
  KD_messaging_idtech_set_max_resends(messenger(), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    reader_->set_fault(c.fault);
    KD_messaging_idtech_send_message_hex(messenger(), "784602");
    clock.advance_ms(10);
    int frames = 0;
    // Reads until null, which also leaves no whole frame behind for the next case.
    while (K_parser_t* p = KD_idtech_read_message(dev())) {
      ++frames;
      K_parser_destroy(p);
    }
    EXPECT_EQ(frames, c.frames);
    reader_->set_fault(ngasim::Fault::kNone);
  }
}

TEST_F(NgaMessenger, LateReplyComesAfterTheResends) {
  start();
  rules("[rule serial]\non = xF<02>\nact = reply\nreply = 12345\ndelay_ms = 2500\n");
  KD_messaging_idtech_send_message_hex(messenger(), "784602");
  // The reply is due at 2500 ms, so at 2400 nothing can be read, though two resends have gone out.
  clock.advance_ms(2400);
  EXPECT_EQ(KD_idtech_read_message(dev()), nullptr);
  EXPECT_EQ(frame_times({0x78, 0x46, 0x02}).size(), 3u);  // at 0, 1000 and 2000 ms
  KD_messaging_idtech_stop_resending(messenger());
  // This brings the clock to 2600 ms, past the reply to the first frame. Stopping the resends has
  // not made the messenger refuse it.
  clock.advance_ms(200);
  K_parser_t* p = KD_idtech_read_message(dev());
  ASSERT_NE(p, nullptr);
  K_parser_destroy(p);
}

TEST_F(NgaMessenger, DropRuleEndsTheConnection) {
  start();
  rules("[rule gone]\non = xF<02>\nact = drop\n");
  KD_messaging_idtech_send_message_hex(messenger(), "784602");
  clock.advance_ms(10);
  EXPECT_FALSE(endpoint().connected());
}

}  // namespace
