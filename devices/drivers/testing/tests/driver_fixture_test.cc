// The driver fixture on a small framed driver of its own: display_string sends its text as one
// frame and waits (5000 ms at most) for the device's answer frame.

#include "drivers/testing/driver_fixture.h"

#include <gtest/gtest-spi.h>

#include <cstring>
#include <string>

#include "core/dev/device.h"
#include "kbase/parser.h"
#include "kbase/state_machine.h"
#include "kdevices/kd_messaging.h"

namespace {

using devsim::FramedPeer;

constexpr KD_dev_type_t kType = KD_DEV_TYPE_INGENICO_TCPX;  // a framed type
constexpr int64_t kStepMs = 5000;

// The only state of the display operation. It returns WAIT until a whole message is there, and the
// step's timer goes on running meanwhile.
K_state_machine_status_t await_answer(void* arg, uint64_t*) {
  auto* dev = static_cast<KD_dev_t*>(arg);
  bool acked = false;
  K_parser_t* p = KD_messaging_fan_get_message(dev, &acked);
  if (p == nullptr) return K_STATE_MACHINE_WAIT;
  // The text is copied into a string of its own before the parser it is read from is destroyed.
  std::string text(reinterpret_cast<const char*>(K_parser_current(p)), K_parser_remaining(p));
  K_parser_destroy(p);
  KD_messaging_fan_write_ack_nak(dev, true);
  // Without this the 5000 ms limit would still be pending after the answer came.
  K_event_timer_stop(dev->op_timer);
  K_hash_dict_insert(dev->result, "answer", text.c_str());
  return K_STATE_MACHINE_DONE;
}

// Fills in just the one slot that the tests call. The slot's SUCCESS means that the operation has
// started; its outcome comes later through the callback.
int framed_driver(KD_dev_t* dev) {
  dev->slots.display_string = [](KD_dev_t* dev, const char* text) -> KD_result_t {
    K_state_machine_t* sm = K_state_machine_create(0, "display", 0);
    K_state_machine_insert_state(sm, 1, 0, "await answer", await_answer, nullptr, 0);
    dev->sm = sm;
    KD_messaging_add_message(dev, text, std::strlen(text));
    K_event_timer_start(dev->op_timer, kStepMs);
    return KD_RESULT_SUCCESS;
  };
  return 1;
}

// Puts the small driver in place of the one for kType and connects it to a peer that ACKs each
// frame and answers with "OK:" and the frame's text.
class DriverFixtureTest : public kd_drv_test::DriverFixture {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    // Has to come before create(), which is where the device gets its driver.
    KD_TEST_set_driver_create(kType, framed_driver);
    peer_ = std::make_unique<FramedPeer>(&make_endpoint());
    peer_->set_frame_handler([this](const FramedPeer::Frame& f) {
      peer_->send_message("OK:" + std::string(f.payload.begin(), f.payload.end()));
      return FramedPeer::Reply::kAck;
    });
    use_framed_peer(peer_.get());
    // The endpoint made above is the one this open connects to; with none made, the fixture's
    // connection factory refuses.
    ASSERT_TRUE(open(create(kType, KD_CONN_IP, nullptr, "127.0.0.1:1")));
  }
  // The device is destroyed first, while its driver is still registered, and the replacement is
  // taken out after that.
  void TearDown() override {
    DriverFixture::TearDown();
    KD_TEST_set_driver_create(kType, nullptr);
  }
  kd_drv_test::Callback& display(const char* text) {
    kd_drv_test::Callback& c = callback();
    EXPECT_EQ(KD_dev_display_string(dev(), text, c.cb(), c.arg()), KD_RESULT_SUCCESS);
    return c;
  }
  std::unique_ptr<FramedPeer> peer_;
};

TEST_F(DriverFixtureTest, AnsweredFrameEndsTheOperation) {
  kd_drv_test::Callback& c = display("HI");
  run_until(c);
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS);
  EXPECT_EQ(c.value("answer"), "OK:HI");
  EXPECT_EQ(close(), KD_RESULT_SUCCESS);
}

TEST_F(DriverFixtureTest, NakNextBringsTheFrameAgain) {
  // Set before the display, so that it meets the first frame of the operation.
  nak_next();
  kd_drv_test::Callback& c = display("HI");
  run_until(c);
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS);
  // The NAKed frame is counted too, and the repeat must match it byte for byte.
  ASSERT_EQ(peer_->frames().size(), 2u);
  EXPECT_EQ(peer_->frames()[0].raw, peer_->frames()[1].raw);
  EXPECT_EQ(peer_->naks().size(), 0u);  // the host NAKed nothing
}

// The step's timer starts at the virtual time noted in start, so the timeout can be checked to the
// exact millisecond.
TEST_F(DriverFixtureTest, SilentDeviceEndsTheStepAtItsMillisecond) {
  go_silent();
  const int64_t start = clock.now_ms();
  kd_drv_test::Callback& c = display("HI");
  run_until(c);
  EXPECT_EQ(c.result(), KD_RESULT_TIMEOUT);
  EXPECT_EQ(c.value("error"), "timeout");
  EXPECT_EQ(c.time_ms() - start, kStepMs);
  EXPECT_TRUE(peer_->frames().empty());  // a silent device takes nothing in
  // The bytes did reach the endpoint, which shows that the device was silent and not the host.
  EXPECT_FALSE(endpoint().received().empty());
}

TEST_F(DriverFixtureTest, UnplugEndsTheWaitingOperationOnce) {
  // This handler ACKs without answering, so the operation is still waiting for its answer when the
  // connection goes.
  peer_->set_frame_handler([](const FramedPeer::Frame&) { return FramedPeer::Reply::kAck; });
  kd_drv_test::Callback& c = display("HI");
  clock.advance_ms(100);
  unplug();
  // The limit of 10000 ms is longer than the step's 5000, so the loop also covers an end by
  // timeout. Which failure is reported is left open; it must come exactly once.
  run_until(c, 2 * kStepMs);
  EXPECT_EQ(c.calls(), 1);
  EXPECT_NE(c.result(), KD_RESULT_SUCCESS);
}

TEST_F(DriverFixtureTest, CallbackCounterFailsOnASecondCallAndOnOneAfterTheClose) {
  kd_drv_test::Callback& c = display("HI");
  run_until(c);
  // The macro passes only if the statement brings exactly one failure with this text. That is why
  // it runs before the close: afterwards the counter would report two.
  EXPECT_NONFATAL_FAILURE(kd_drv_test::Callback::fn(KD_RESULT_SUCCESS, nullptr, c.arg()),
                          "a second callback");
  // Made before the close, because close() marks only the counters that exist by then. It has had
  // no call yet, so the late one fails for a single reason.
  kd_drv_test::Callback& later = callback();
  EXPECT_EQ(close(), KD_RESULT_SUCCESS);
  EXPECT_NONFATAL_FAILURE(kd_drv_test::Callback::fn(KD_RESULT_CANCEL, nullptr, later.arg()),
                          "after the close");
}

TEST_F(DriverFixtureTest, CloseDuringAWaitEndsTheOperationWithCancelFirst) {
  go_silent();
  kd_drv_test::Callback& c = display("HI");
  clock.advance_ms(100);
  EXPECT_EQ(close(), KD_RESULT_SUCCESS);
  EXPECT_EQ(c.calls(), 1);
  EXPECT_EQ(c.result(), KD_RESULT_CANCEL);
  EXPECT_EQ(c.value("error"), "closing");
  // Goes well past the 5000 ms of the step, so a timer left running by the close would show up as
  // a second callback.
  clock.advance_ms(2 * kStepMs);
  EXPECT_EQ(c.calls(), 1);
}

}  // namespace
