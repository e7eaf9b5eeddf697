// The framed ACK/NAK layer against the harness's framed peer, over the in-memory transport, on
// a virtual clock. The link below stands in for the device record: its op timer ends the
// "operation" with TIMEOUT as the framework's does.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/endpoint.h"
#include "common/framed_peer.h"
#include "core/msg/message_layer.h"
#include "kbase/event.h"
#include "kbase/io.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Reply = devsim::FramedPeer::Reply;

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

class TestLink final : public kd::LayerLink {
 public:
  bool write(const uint8_t* data, size_t len) override {
    writes.emplace_back(data, data + len);
    return io != nullptr && K_io_write(io, data, len) == K_IO_OK;
  }
  bool has_write_data() override { return false; }
  void clear_write_data() override { ++clears; }
  K_buf_t* unread() override { return in; }
  void start_op_timer(int64_t ms) override { K_event_timer_start(op_timer, ms); }
  void log(KD_loglevel_t tag, const char* text) override {
    lines.push_back(std::string(KD_loglevel_to_str(tag)) + " " + text);
  }

  K_io_t* io = nullptr;
  K_buf_t* in = nullptr;
  K_event_timer_t* op_timer = nullptr;
  std::vector<Bytes> writes;
  std::vector<std::string> lines;
  int clears = 0;
};

class FanLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    el_ = K_event_loop_create_virtual(1);
    ASSERT_NE(el_, nullptr);
    ASSERT_TRUE(devsim::MemoryEndpoint::create(el_, nullptr, &ep_).ok());
    peer_ = std::make_unique<devsim::FramedPeer>(ep_.get());
    link_.io = ep_->take_device_side();
    link_.in = K_buf_create(64);
    link_.op_timer = K_event_timer_add(el_, &FanLayerTest::on_op_timer, this);
    K_event_timer_set_firecount(link_.op_timer, 1);
    ASSERT_EQ(K_io_add_to_loop(link_.io, el_, &FanLayerTest::on_io, this), K_IO_OK);
    fan_ = std::make_unique<kd::FanLayer>(&link_);
    fan_->setup_timer(el_);
    K_event_loop_run_until_idle(el_);
  }

  void TearDown() override {
    fan_.reset();
    K_io_destroy(link_.io);
    peer_.reset();
    ep_.reset();
    K_event_loop_run_until_idle(el_);  // connections free their memory on the loop
    K_event_timer_remove(link_.op_timer);
    K_buf_destroy(link_.in);
    K_event_loop_destroy(el_);
  }

  static void on_io(K_event_loop_t*, int type, K_io_t* io, void* arg) {
    auto* self = static_cast<FanLayerTest*>(arg);
    if (type != K_EVENT_READ) return;
    if (K_io_read(io, self->link_.in) != K_IO_OK) return;
    ++self->reads_;
    if (self->record_on_read_) self->fan_->record_message();
  }
  static void on_op_timer(K_event_loop_t*, int, K_io_t*, void* arg) {
    static_cast<FanLayerTest*>(arg)->timed_out_at_ = K_event_loop_now_ms(
        static_cast<FanLayerTest*>(arg)->el_);
  }

  void send(const std::string& payload) {
    const Bytes b = bytes_of(payload);
    fan_->add_message(b.data(), b.size());
  }
  void run() { K_event_loop_run_until_idle(el_); }
  void advance(int64_t ms) { K_event_loop_advance_ms(el_, ms); }
  int64_t now() { return K_event_loop_now_ms(el_); }
  std::vector<int64_t> frame_times() const {
    std::vector<int64_t> t;
    for (const auto& f : peer_->frames()) t.push_back(f.time_ms);
    return t;
  }
  // Every payload the layer hands out now, in order.
  std::vector<std::string> take_payloads() {
    std::vector<std::string> out;
    bool acked = false;
    for (;;) {
      K_parser_t* p = fan_->get_message(&acked);
      if (p == nullptr) {
        if (!acked) break;
        continue;
      }
      out.emplace_back(reinterpret_cast<const char*>(K_parser_current(p)), K_parser_remaining(p));
      K_parser_destroy(p);
    }
    return out;
  }
  bool logged(const std::string& line) const {
    for (const auto& l : link_.lines) {
      if (l == line) return true;
    }
    return false;
  }

  K_event_loop_t* el_ = nullptr;
  std::unique_ptr<devsim::MemoryEndpoint> ep_;
  std::unique_ptr<devsim::FramedPeer> peer_;
  TestLink link_;
  std::unique_ptr<kd::FanLayer> fan_;
  bool record_on_read_ = true;
  int reads_ = 0;
  int64_t timed_out_at_ = -1;
};

TEST_F(FanLayerTest, FramesPayloadWithEtxAndLrc) {
  send("00.");
  run();
  ASSERT_EQ(peer_->frames().size(), 1u);
  EXPECT_EQ(peer_->frames()[0].raw, (Bytes{0x02, 0x30, 0x30, 0x2E, 0x03, 0x2D}));
}

TEST_F(FanLayerTest, SilentPeerSeesFourCopiesThenOperationTimesOut) {
  peer_->set_fallback(Reply::kSilent);
  fan_->set_ack_wait(3000);
  const int64_t t0 = now();
  send("00.");
  run();
  advance(20000);
  const std::vector<int64_t> want = {t0, t0 + 3000, t0 + 6000, t0 + 9000};
  EXPECT_EQ(frame_times(), want);
  for (const auto& f : peer_->frames()) EXPECT_EQ(f.payload, bytes_of("00."));
  // The operation ends right after the third resend, not one ACK wait later.
  EXPECT_EQ(timed_out_at_, t0 + 9001);
  EXPECT_TRUE(logged("INFO NO RESPONSE: RESEND!"));
  EXPECT_FALSE(fan_->resend_timer_running());
}

TEST_F(FanLayerTest, PeerThatNaksOnceGetsTheFrameTwiceAndTheAckCompletes) {
  peer_->script({Reply::kNak});
  fan_->set_ack_wait(3000);
  send("00.");
  run();
  advance(20000);
  ASSERT_EQ(peer_->frames().size(), 2u);
  EXPECT_EQ(peer_->frames()[1].raw, peer_->frames()[0].raw);
  EXPECT_TRUE(fan_->get_ack());
  EXPECT_EQ(timed_out_at_, -1);
  EXPECT_EQ(fan_->resend_count(), 0u);
  EXPECT_TRUE(fan_->may_send());
}

TEST_F(FanLayerTest, NaksCountTowardsTheResendLimit) {
  peer_->set_fallback(Reply::kNak);
  send("00.");
  run();
  advance(20000);
  // The first send and three resends; the operation then times out instead of looping.
  EXPECT_EQ(peer_->frames().size(), 4u);
  EXPECT_NE(timed_out_at_, -1);
}

TEST_F(FanLayerTest, SecondMessageWaitsForTheFirstAck) {
  peer_->script({Reply::kSilent});
  send("A1");
  send("B2");
  run();
  ASSERT_EQ(peer_->frames().size(), 1u);
  EXPECT_TRUE(fan_->has_write_messages());
  peer_->send_ack();
  run();
  ASSERT_EQ(peer_->frames().size(), 2u);
  EXPECT_EQ(peer_->frames()[1].payload, bytes_of("B2"));
  EXPECT_FALSE(fan_->has_write_messages());
}

TEST_F(FanLayerTest, StrayBytesBeforeAFrameAreDroppedAndCounted) {
  ep_->send(Bytes{'x', 'y'});
  peer_->send_frame("HELLO");
  run();
  EXPECT_TRUE(logged("WARN Unexpected data was dropped (2 bytes)."));
  EXPECT_EQ(take_payloads(), std::vector<std::string>{"HELLO"});
  EXPECT_EQ(peer_->acks().size(), 1u);
}

TEST_F(FanLayerTest, FrameSplitAcrossReadsIsDeliveredWhole) {
  const Bytes frame = devsim::FramedPeer::frame_of(bytes_of("SPLIT"));
  ep_->send(Bytes(frame.begin(), frame.begin() + 4));
  run();
  EXPECT_FALSE(fan_->has_read_messages());
  EXPECT_TRUE(peer_->acks().empty());
  ep_->send(Bytes(frame.begin() + 4, frame.end()));
  run();
  EXPECT_EQ(take_payloads(), std::vector<std::string>{"SPLIT"});
  EXPECT_EQ(peer_->acks().size(), 1u);
}

TEST_F(FanLayerTest, TwoAcksAreTwoMarkers) {
  ep_->send(Bytes{0x06, 0x06});
  run();
  bool acked = false;
  EXPECT_EQ(fan_->get_message(&acked), nullptr);
  EXPECT_TRUE(acked);
  EXPECT_TRUE(fan_->has_read_messages());
  EXPECT_EQ(fan_->get_message(&acked), nullptr);
  EXPECT_TRUE(acked);
  EXPECT_EQ(fan_->get_message(&acked), nullptr);
  EXPECT_FALSE(acked);
}

TEST_F(FanLayerTest, AckBeforeAPayloadIsReportedWithIt) {
  record_on_read_ = false;
  Bytes in = {0x06};
  const Bytes frame = devsim::FramedPeer::frame_of(bytes_of("R1"));
  in.insert(in.end(), frame.begin(), frame.end());
  ep_->send(in);
  run();
  fan_->record_message();  // ACK and frame in one read
  bool acked = false;
  K_parser_t* p = fan_->get_message(&acked);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(acked);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(K_parser_current(p)), K_parser_remaining(p)),
            "R1");
  K_parser_destroy(p);
}

TEST_F(FanLayerTest, PayloadHoldingTheAckByteIsAPayload) {
  peer_->send_frame(Bytes{0x06});
  run();
  bool acked = true;
  K_parser_t* p = fan_->get_message(&acked);
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(acked);
  EXPECT_EQ(K_parser_remaining(p), 1u);
  K_parser_destroy(p);
}

TEST_F(FanLayerTest, BadLrcIsRefusedWithNakAndDropped) {
  Bytes frame = devsim::FramedPeer::frame_of(bytes_of("BAD"));
  frame.back() ^= 0x01;
  ep_->send(frame);
  run();
  EXPECT_TRUE(logged("WARN Message LRC verification failed."));
  EXPECT_EQ(peer_->naks().size(), 1u);
  EXPECT_FALSE(fan_->has_read_messages());
}

TEST_F(FanLayerTest, AcknowledgedFrameIsNeverSentAgain) {
  // After our NAK of a bad frame the timer bounds the wait for the peer's resend; the frame we
  // sent before was acknowledged and must not go out again.
  send("CMD");
  run();
  ASSERT_EQ(peer_->frames().size(), 1u);
  Bytes bad = devsim::FramedPeer::frame_of(bytes_of("RSP"));
  bad.back() ^= 0x01;
  ep_->send(bad);
  run();
  advance(20000);
  EXPECT_EQ(peer_->frames().size(), 1u);
  EXPECT_NE(timed_out_at_, -1);
}

TEST_F(FanLayerTest, OnlyAckOrValidFrameStopsTheResendTimer) {
  peer_->set_fallback(Reply::kSilent);
  fan_->set_ack_wait(3000);
  send("Q");
  run();
  ep_->send(Bytes{'z', 'z'});  // garbage
  Bytes bad = devsim::FramedPeer::frame_of(bytes_of("X"));
  bad.back() ^= 0x7F;
  ep_->send(bad);
  run();
  EXPECT_TRUE(fan_->resend_timer_running());
  peer_->send_frame("ANSWER");
  run();
  EXPECT_FALSE(fan_->resend_timer_running());
  EXPECT_TRUE(fan_->may_send());
  advance(20000);
  EXPECT_EQ(timed_out_at_, -1);
}

TEST_F(FanLayerTest, EmptyFrameLetsTheNextMessageGoWithoutAck) {
  peer_->set_fallback(Reply::kSilent);
  send("ONE");
  send("TWO");
  run();
  ASSERT_EQ(peer_->frames().size(), 1u);
  peer_->send_frame(std::string());
  run();
  EXPECT_TRUE(fan_->may_send());
  EXPECT_TRUE(peer_->acks().empty());
  EXPECT_FALSE(fan_->has_read_messages());
  fan_->write_message(false);
  run();
  ASSERT_EQ(peer_->frames().size(), 2u);
  EXPECT_EQ(peer_->frames()[1].payload, bytes_of("TWO"));
}

TEST_F(FanLayerTest, GetAckDropsUnexpectedPayloads) {
  Bytes in = {0x06};
  const Bytes frame = devsim::FramedPeer::frame_of(bytes_of("UNASKED"));
  in.insert(in.end(), frame.begin(), frame.end());
  ep_->send(in);
  run();
  EXPECT_TRUE(fan_->get_ack());
  EXPECT_FALSE(fan_->has_read_messages());
  EXPECT_TRUE(logged("INFO Received unexpected message (7 bytes)"));
}

TEST_F(FanLayerTest, ClearLeavesTheLayerIdle) {
  peer_->set_fallback(Reply::kSilent);
  send("P1");
  send("P2");
  peer_->send_frame("IN");
  run();
  fan_->clear_pending();
  EXPECT_TRUE(fan_->may_send());
  EXPECT_FALSE(fan_->has_write_messages());
  EXPECT_FALSE(fan_->has_read_messages());
  EXPECT_FALSE(fan_->resend_timer_running());
  EXPECT_EQ(link_.clears, 1);
  advance(20000);
  EXPECT_EQ(peer_->frames().size(), 1u);  // nothing resent after the clear
  EXPECT_EQ(timed_out_at_, -1);
}

TEST_F(FanLayerTest, NothingIsSentForEmptyMessages) {
  fan_->add_message(nullptr, 3);
  const uint8_t b = 'x';
  fan_->add_message(&b, 0);
  run();
  EXPECT_TRUE(link_.writes.empty());
}

// A frame whose payload passes the cap is dropped as garbage however it arrives, the reader
// keeping no more than the cap meanwhile; what follows it is read as ever.
TEST_F(FanLayerTest, FrameLongerThanTheCapIsDroppedAsGarbage) {
  constexpr size_t kCap = 64;
  struct Case {
    const char* name;
    size_t payload;
    size_t piece;  // bytes per read; 0: the whole frame in one read
    uint8_t fill;
  };
  const Case cases[] = {
      {"at the cap", kCap, 0, 'A'},
      {"at the cap, byte by byte", kCap, 1, 'A'},
      {"one past, in one read", kCap + 1, 0, 'B'},
      {"one past, byte by byte", kCap + 1, 1, 'B'},
      {"long, in pieces", 10 * kCap, 7, 'C'},
      // ACK, NAK and STX bytes inside the dropped payload are no markers and start no frame.
      {"long, holding ACK bytes", 4 * kCap, 5, 0x06},
      {"long, holding NAK bytes", 4 * kCap, 0, 0x15},
      {"long, holding STX bytes", 4 * kCap, 3, 0x02},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fan_->clear_pending();
    link_.lines.clear();
    fan_->set_max_payload(kCap);
    const size_t naks = peer_->naks().size();
    const size_t acks = peer_->acks().size();
    const Bytes payload(c.payload, c.fill);
    const Bytes frame = devsim::FramedPeer::frame_of(payload);
    size_t most = 0;
    for (size_t at = 0; at < frame.size();) {
      const size_t n = c.piece == 0 ? frame.size() : std::min(c.piece, frame.size() - at);
      ep_->send(Bytes(frame.begin() + at, frame.begin() + at + n));
      run();
      most = std::max(most, K_buf_len(link_.in));
      at += n;
    }
    peer_->send_frame("NEXT");
    run();
    const bool fits = c.payload <= kCap;
    std::vector<std::string> want;
    if (fits) want.emplace_back(payload.begin(), payload.end());
    want.emplace_back("NEXT");
    EXPECT_EQ(take_payloads(), want);
    EXPECT_EQ(peer_->naks().size(), naks);
    EXPECT_EQ(peer_->acks().size(), acks + want.size());
    EXPECT_EQ(logged("WARN Message longer than 64 bytes: Data was dropped."), !fits);
    EXPECT_LE(most, kCap + 3);
  }
}

TEST_F(FanLayerTest, ClearEndsTheDropOfAnOversizedFrame) {
  fan_->set_max_payload(8);
  Bytes head = {0x02};
  head.insert(head.end(), 20, 'x');
  ep_->send(head);
  run();
  EXPECT_TRUE(logged("WARN Message longer than 8 bytes: Data was dropped."));
  fan_->clear_pending();
  peer_->send_frame("OK");
  run();
  EXPECT_EQ(take_payloads(), std::vector<std::string>{"OK"});
}

}  // namespace
