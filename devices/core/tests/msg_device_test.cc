// The framed layer inside a real device record: a framed device type (ingenico_rba, ACK wait
// 3000 ms) with a test driver whose operation sends one message and waits for its ACK, opened
// over the in-memory transport against the harness's framed peer, on the virtual clock.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/endpoint.h"
#include "common/framed_peer.h"
#include "core/dev/test_driver.h"
#include "kbase/hash_dict.h"
#include "kbase/parser.h"
#include "kbase/state_machine.h"
#include "kdevices/kd_dev.h"
#include "kdevices/kd_messaging.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Reply = devsim::FramedPeer::Reply;
constexpr uint8_t FanAck = 0x06;

K_state_machine_status_t state_wait_ack(void* arg, uint64_t*) {
  auto* dev = static_cast<KD_dev_t*>(arg);
  return KD_messaging_fan_get_ack(dev) ? K_STATE_MACHINE_DONE : K_STATE_MACHINE_WAIT;
}

// An answer from the peer is followed by the next request in the same turn; with `clear` the
// machine first drops what is pending, as drivers do before a new request.
struct NextRequest {
  bool clear = false;
};
NextRequest g_next;

K_state_machine_status_t state_send_next(void* arg, uint64_t*) {
  auto* dev = static_cast<KD_dev_t*>(arg);
  K_parser_t* answer = KD_messaging_fan_get_message(dev, nullptr);
  if (answer == nullptr) return K_STATE_MACHINE_WAIT;
  K_parser_destroy(answer);
  if (g_next.clear) KD_messaging_fan_clear_pending_messages(dev);
  KD_messaging_add_message(dev, "next", 4);
  return K_STATE_MACHINE_NEXT;
}

// display_string: the text goes out as one framed message; the operation ends with its ACK.
// "ask" waits for the peer's answer first and sends "next" when it comes.
KD_result_t slot_send_text(KD_dev_t* dev, const char* text) {
  K_state_machine_t* sm = K_state_machine_create(0, "send text", 0);
  if (std::strcmp(text, "ask") == 0) {
    K_state_machine_insert_state(sm, 1, 0, "send next", state_send_next, nullptr, 0);
  }
  K_state_machine_insert_state(sm, 2, 0, "wait ack", state_wait_ack, nullptr, 0);
  dev->sm = sm;
  KD_messaging_add_message(dev, text, std::strlen(text));
  return KD_RESULT_SUCCESS;
}

int create_framed_driver(KD_dev_t* dev) {
  dev->slots.display_string = slot_send_text;
  return 1;
}

K_io_t* hand_in_connection(KD_dev_t*, void* arg, char*, size_t) {
  return static_cast<devsim::MemoryEndpoint*>(arg)->take_device_side();
}

struct Outcome {
  int calls = 0;
  KD_result_t result = KD_RESULT_NONE;
  std::string error;
};

void record(KD_result_t result, K_hash_dict_t* kv, void* arg) {
  auto* o = static_cast<Outcome*>(arg);
  ++o->calls;
  o->result = result;
  const char* e = kv ? K_hash_dict_get(kv, "error") : nullptr;
  o->error = e ? e : "";
}

class FramedDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    el_ = K_event_loop_create_virtual(1);
    KD_init(el_, "msg test");
    ASSERT_TRUE(devsim::MemoryEndpoint::create(el_, nullptr, &ep_).ok());
    peer_ = std::make_unique<devsim::FramedPeer>(ep_.get());
    KD_TEST_set_driver_create(KD_DEV_TYPE_INGENICO_RBA, create_framed_driver);
    KD_TEST_set_connection_factory(hand_in_connection, ep_.get());
    dev_ = KD_create(KD_CONN_IP, KD_DEV_TYPE_INGENICO_RBA, "127.0.0.1:9", nullptr, 0);
    ASSERT_NE(dev_, nullptr);
    Outcome open;
    char err[128] = "";
    ASSERT_EQ(KD_open(dev_, record, &open, err, sizeof err), KD_RESULT_SUCCESS) << err;
    K_event_loop_run_until_idle(el_);
    ASSERT_EQ(open.calls, 1);
    ASSERT_EQ(open.result, KD_RESULT_SUCCESS) << open.error;
  }
  void TearDown() override {
    if (dev_ != nullptr) KD_destroy(dev_, nullptr, nullptr);
    K_event_loop_run_until_idle(el_);
    KD_TEST_set_connection_factory(nullptr, nullptr);
    KD_TEST_set_driver_create(KD_DEV_TYPE_INGENICO_RBA, nullptr);
    peer_.reset();
    ep_.reset();
    K_event_loop_run_until_idle(el_);
    KD_deinit();
    K_event_loop_destroy(el_);
  }
  void send_text(const char* text) {
    ASSERT_EQ(KD_dev_display_string(dev_, text, record, &op_), KD_RESULT_SUCCESS);
  }
  std::vector<int64_t> frame_gaps() const {
    std::vector<int64_t> gaps;
    const auto& f = peer_->frames();
    for (size_t i = 1; i < f.size(); ++i) gaps.push_back(f[i].time_ms - f[i - 1].time_ms);
    return gaps;
  }

  K_event_loop_t* el_ = nullptr;
  std::unique_ptr<devsim::MemoryEndpoint> ep_;
  std::unique_ptr<devsim::FramedPeer> peer_;
  KD_dev_t* dev_ = nullptr;
  Outcome op_;
};

TEST_F(FramedDeviceTest, AckedMessageEndsTheOperationWithSuccess) {
  send_text("00.");
  K_event_loop_advance_ms(el_, 20000);
  ASSERT_EQ(peer_->frames().size(), 1u);
  EXPECT_EQ(peer_->frames()[0].raw, (Bytes{0x02, 0x30, 0x30, 0x2E, 0x03, 0x2D}));
  EXPECT_EQ(op_.calls, 1);
  EXPECT_EQ(op_.result, KD_RESULT_SUCCESS);
}

TEST_F(FramedDeviceTest, SilentPeerSeesFourFramesAndTheOperationTimesOut) {
  peer_->set_fallback(Reply::kSilent);
  send_text("00.");
  K_event_loop_advance_ms(el_, 60000);
  ASSERT_EQ(peer_->frames().size(), 4u);
  EXPECT_EQ(frame_gaps(), (std::vector<int64_t>{3000, 3000, 3000}));
  EXPECT_EQ(op_.calls, 1);
  EXPECT_EQ(op_.result, KD_RESULT_TIMEOUT);
  EXPECT_EQ(op_.error, "timeout");
}

TEST_F(FramedDeviceTest, PeerThatNaksOnceSeesTheFrameTwiceAndTheOperationSucceeds) {
  peer_->script({Reply::kNak});
  send_text("00.");
  K_event_loop_advance_ms(el_, 60000);
  ASSERT_EQ(peer_->frames().size(), 2u);
  EXPECT_EQ(peer_->frames()[1].raw, peer_->frames()[0].raw);
  EXPECT_EQ(op_.calls, 1);
  EXPECT_EQ(op_.result, KD_RESULT_SUCCESS);
}

// The ACK of the peer's answer and the request that follows in the same turn leave in that
// order, the ACK last on the wire before the request; a machine that drops its pending writes
// before the request still sends that ACK.
TEST_F(FramedDeviceTest, AckOfAnAnswerGoesOutBeforeTheNextRequest) {
  for (const bool clear : {false, true}) {
    SCOPED_TRACE(clear ? "pending dropped first" : "nothing dropped");
    g_next.clear = clear;
    peer_->set_frame_handler([this](const devsim::FramedPeer::Frame& f) {
      if (f.payload == Bytes{'a', 's', 'k'}) peer_->send_message("answer");
      return Reply::kAck;
    });
    ep_->clear_log();
    op_ = Outcome{};
    send_text("ask");
    K_event_loop_advance_ms(el_, 20000);
    EXPECT_EQ(op_.calls, 1);
    EXPECT_EQ(op_.result, KD_RESULT_SUCCESS) << op_.error;
    Bytes together{FanAck};
    const Bytes next = devsim::FramedPeer::frame_of(Bytes{'n', 'e', 'x', 't'});
    together.insert(together.end(), next.begin(), next.end());
    const Bytes ask = devsim::FramedPeer::frame_of(Bytes{'a', 's', 'k'});
    Bytes all = ask;
    all.insert(all.end(), together.begin(), together.end());
    EXPECT_EQ(ep_->received_bytes(), all);
  }
  g_next = NextRequest{};
}

}  // namespace
