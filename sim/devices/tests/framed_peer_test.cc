// The framed test peer, driven with hand-written bytes over the in-memory transport.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/endpoint.h"
#include "common/framed_peer.h"
#include "common/rule_responder.h"
#include "common/scenario.h"
#include "common/transcript.h"
#include "kbase/event.h"
#include "kbase/io.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Reply = devsim::FramedPeer::Reply;

// Drives a framed peer through an in-memory transport whose other end the tests hold as a plain
// K_io_t, so the expectations are about exact bytes. The dev_ end plays the host: what it writes
// shows up in the transcript as host lines. device_writes pushes bytes and runs the loop until the
// peer has answered, on_event gathers the answer in in_, and device_read takes it out. The loop
// has a virtual clock, so a delay passes when a test advances it.
class FramedPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    el_ = K_event_loop_create_virtual(1);
    ASSERT_TRUE(devsim::MemoryEndpoint::create(el_, nullptr, &ep_).ok());
    peer_ = std::make_unique<devsim::FramedPeer>(ep_.get());
    dev_ = ep_->take_device_side();
    in_ = K_buf_create(16);
    ASSERT_EQ(K_io_add_to_loop(dev_, el_, &FramedPeerTest::on_event, this), K_IO_OK);
    K_event_loop_run_until_idle(el_);
  }
  void TearDown() override {
    // The peer was built on a raw pointer to the endpoint, so it goes before the endpoint does.
    // The loop goes last, after one more run for whatever the closing left pending on it.
    K_io_destroy(dev_);
    peer_.reset();
    ep_.reset();
    K_event_loop_run_until_idle(el_);
    K_buf_destroy(in_);
    K_event_loop_destroy(el_);
  }
  static void on_event(K_event_loop_t*, int type, K_io_t* io, void* arg) {
    auto* self = static_cast<FramedPeerTest*>(arg);
    if (type == K_EVENT_READ) K_io_read(io, self->in_);
    if (type == K_EVENT_DISCONNECTED || type == K_EVENT_ERROR) self->dropped_ = true;
  }
  // Writes bytes from the device side and lets the peer answer.
  void device_writes(const Bytes& b) {
    K_io_write(dev_, b.data(), b.size());
    // Writing alone delivers nothing to the peer; the loop has to run before its answer can be in
    // in_.
    K_event_loop_run_until_idle(el_);
  }
  // Returns what has come since the last call and empties the buffer, so an empty result means
  // that the peer sent nothing in between.
  Bytes device_read() {
    Bytes b(K_buf_data(in_), K_buf_data(in_) + K_buf_len(in_));
    K_buf_clear(in_);
    return b;
  }

  K_event_loop_t* el_ = nullptr;
  std::unique_ptr<devsim::MemoryEndpoint> ep_;
  std::unique_ptr<devsim::FramedPeer> peer_;
  K_io_t* dev_ = nullptr;
  K_buf_t* in_ = nullptr;
  // Stays true once set; each test gets a new fixture, so it starts out false again.
  bool dropped_ = false;
};

TEST_F(FramedPeerTest, FramesPayloadAsTheWireFormatSays) {
  // The LRC is the XOR of the payload and the ETX, without the STX: 0x30 ^ 0x30 cancels out, and
  // 0x2E ^ 0x03 gives 0x2D.
  EXPECT_EQ(devsim::FramedPeer::frame_of(Bytes{0x30, 0x30, 0x2E}),
            (Bytes{0x02, 0x30, 0x30, 0x2E, 0x03, 0x2D}));
  peer_->send_frame("00.");
  K_event_loop_run_until_idle(el_);
  EXPECT_EQ(device_read(), (Bytes{0x02, 0x30, 0x30, 0x2E, 0x03, 0x2D}));
}

TEST_F(FramedPeerTest, AnswersFramesAsScripted) {
  peer_->script({Reply::kNak, Reply::kSilent});
  const Bytes frame = {0x02, 0x30, 0x30, 0x2E, 0x03, 0x2D};
  device_writes(frame);
  EXPECT_EQ(device_read(), Bytes{0x15});
  device_writes(frame);
  EXPECT_EQ(device_read(), Bytes{});
  device_writes(frame);  // the script is used up: the fallback, ACK
  EXPECT_EQ(device_read(), Bytes{0x06});
  // The frame refused with NAK and the one met with silence are recorded as well as the
  // acknowledged one.
  ASSERT_EQ(peer_->frames().size(), 3u);
  EXPECT_EQ(peer_->frames()[0].payload, (Bytes{0x30, 0x30, 0x2E}));
  EXPECT_TRUE(peer_->frames()[0].lrc_ok);
  EXPECT_EQ(peer_->frames()[0].raw, frame);
}

TEST_F(FramedPeerTest, FrameInPiecesIsOneFrame) {
  device_writes(Bytes{0x02, 0x41});
  device_writes(Bytes{0x42, 0x03});
  EXPECT_TRUE(peer_->frames().empty());  // the LRC has not come
  // This XOR comes to 0x00, so a zero byte must also count as the LRC that completes the frame.
  device_writes(Bytes{0x41 ^ 0x42 ^ 0x03});
  ASSERT_EQ(peer_->frames().size(), 1u);
  EXPECT_EQ(peer_->frames()[0].payload, (Bytes{0x41, 0x42}));
  EXPECT_EQ(device_read(), Bytes{0x06});
}

TEST_F(FramedPeerTest, BadLrcIsNakedUnlessTurnedOff) {
  // The right LRC would be 0x41 ^ 0x03 = 0x42, so 0x00 is wrong.
  device_writes(Bytes{0x02, 0x41, 0x03, 0x00});
  ASSERT_EQ(peer_->frames().size(), 1u);
  EXPECT_FALSE(peer_->frames()[0].lrc_ok);
  EXPECT_EQ(device_read(), Bytes{0x15});
  peer_->set_nak_bad_lrc(false);
  device_writes(Bytes{0x02, 0x41, 0x03, 0x00});
  // With the NAK turned off a bad frame gets no answer at all, rather than an ACK.
  EXPECT_EQ(device_read(), Bytes{});
}

TEST_F(FramedPeerTest, RecordsAcksNaksAndStrayBytes) {
  device_writes(Bytes{0x06, 'x', 0x15, 0x06, 'y', 'z'});
  EXPECT_EQ(peer_->acks().size(), 2u);
  EXPECT_EQ(peer_->naks().size(), 1u);
  EXPECT_EQ(peer_->stray_bytes(), 3u);
  EXPECT_TRUE(peer_->frames().empty());
}

TEST_F(FramedPeerTest, TimesComeFromTheLoopClock) {
  peer_->set_fallback(Reply::kSilent);
  device_writes(Bytes{0x02, 0x31, 0x03, 0x31 ^ 0x03});
  K_event_loop_advance_ms(el_, 2500);
  device_writes(Bytes{0x02, 0x31, 0x03, 0x31 ^ 0x03});
  ASSERT_EQ(peer_->frames().size(), 2u);
  // Virtual time moves by exactly the amount advanced, so the difference needs no tolerance.
  EXPECT_EQ(peer_->frames()[1].time_ms - peer_->frames()[0].time_ms, 2500);
}

TEST_F(FramedPeerTest, OneMessageInFlightUntilTheHostAcksIt) {
  const Bytes first = devsim::FramedPeer::frame_of(Bytes{'1', '1', '.'});
  const Bytes second = devsim::FramedPeer::frame_of(Bytes{'0', '0', '.'});
  peer_->send_message("11.");
  peer_->send_message("00.");
  K_event_loop_run_until_idle(el_);
  EXPECT_EQ(device_read(), first);  // the second waits for the ACK
  EXPECT_TRUE(peer_->in_flight());
  device_writes(Bytes{0x15});  // NAK: the same frame again
  EXPECT_EQ(device_read(), first);
  device_writes(Bytes{0x06});
  EXPECT_EQ(device_read(), second);
  device_writes(Bytes{0x06});
  EXPECT_EQ(device_read(), Bytes{});
  EXPECT_FALSE(peer_->in_flight());
  // Both ACKs met a message in flight, so neither counts as lone.
  EXPECT_EQ(peer_->lone_acks(), 0u);
}

TEST_F(FramedPeerTest, LoneHostAckOrNakIsIgnored) {
  device_writes(Bytes{0x06, 0x15});
  EXPECT_EQ(device_read(), Bytes{});
  EXPECT_EQ(peer_->lone_acks(), 1u);
  EXPECT_EQ(peer_->acks().size(), 1u);
  // The lone ACK must not be saved up or block the queue: a message sent afterwards still goes out
  // as usual.
  peer_->send_message("A");
  K_event_loop_run_until_idle(el_);
  EXPECT_EQ(device_read(), devsim::FramedPeer::frame_of(Bytes{'A'}));
}

TEST_F(FramedPeerTest, HandlerAnswersEachFrameAndItsMessagesFollowTheAck) {
  std::vector<Bytes> seen;
  peer_->set_frame_handler([&](const devsim::FramedPeer::Frame& f) {
    seen.push_back(f.payload);
    // This runs before the handler has returned its answer, yet the ACK is expected first on the
    // wire, so the peer must hold the message back until the answer is written.
    peer_->send_message("OK");
    return f.payload == Bytes{'B'} ? Reply::kNak : Reply::kAck;
  });
  device_writes(devsim::FramedPeer::frame_of(Bytes{'A'}));
  Bytes want = {0x06};
  const Bytes ok = devsim::FramedPeer::frame_of(Bytes{'O', 'K'});
  want.insert(want.end(), ok.begin(), ok.end());
  EXPECT_EQ(device_read(), want);
  // A scripted NAK answers the next frame without the handler.
  peer_->nak_next();
  device_writes(devsim::FramedPeer::frame_of(Bytes{'C'}));
  EXPECT_EQ(device_read(), Bytes{0x15});
  EXPECT_EQ(seen.size(), 1u);
  // The handler's own NAK; its message waits behind the one still in flight.
  device_writes(devsim::FramedPeer::frame_of(Bytes{'B'}));
  EXPECT_EQ(device_read(), Bytes{0x15});
  ASSERT_EQ(seen.size(), 2u);
  // This ACK is for the "OK" sent after frame A; it lets out the one queued while frame B was
  // handled.
  device_writes(Bytes{0x06});
  EXPECT_EQ(device_read(), ok);
}

TEST_F(FramedPeerTest, SilentEndpointTakesNothingAndSendsNothing) {
  ep_->set_silent(true);
  device_writes(devsim::FramedPeer::frame_of(Bytes{'A'}));
  peer_->send_frame("X");
  K_event_loop_run_until_idle(el_);
  EXPECT_EQ(device_read(), Bytes{});
  EXPECT_TRUE(peer_->frames().empty());
  EXPECT_EQ(ep_->received().size(), 1u);  // still logged
}

// Each "on" is a prefix, so "11." also takes "11.00". No rule covers "50.", which is how that
// message reaches the device's own handler.
constexpr char kRules[] = R"([rule reset]
on = 00.
reply = 00.0000
delay_ms = 200
[rule status]
on = 11.
act = ack_only
[rule lost]
on = 31.
act = nak
[rule deaf]
on = 62.
act = silent
[rule gone]
on = 99.
act = drop
[rule unframed]
on = 23.
raw = yes
reply = xy<02>z
)";

Bytes frame(const std::string& payload) {
  return devsim::FramedPeer::frame_of(Bytes(payload.begin(), payload.end()));
}

TEST_F(FramedPeerTest, ScenarioRulesAnswerBeforeTheDevice) {
  devsim::Scenario sc;
  ASSERT_TRUE(devsim::read_scenario(kRules, &sc).ok());
  devsim::RuleResponder rules(peer_.get(), ep_.get(), &sc);
  peer_->set_frame_handler([&](const devsim::FramedPeer::Frame& f) {
    // A rule that matches decides the answer alone; "DEV" is queued just for messages without a
    // rule.
    if (auto r = rules.answer(f)) return *r;
    peer_->send_message("DEV");
    return Reply::kAck;
  });
  struct Case {
    const char* message;
    Bytes answer;  // at once
  };
  Bytes ack_dev = {0x06};
  const Bytes dev = frame("DEV");
  ack_dev.insert(ack_dev.end(), dev.begin(), dev.end());
  const Case kCases[] = {
      {"11.00", {0x06}}, {"31.X", {0x15}}, {"62.1", {}}, {"50.", ack_dev},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    device_writes(frame(c.message));
    EXPECT_EQ(device_read(), c.answer);
    device_writes(Bytes{0x06});  // takes the device's message if one is in flight
  }
  // A delayed reply: ACK at once, the reply 200 ms later.
  device_writes(frame("00."));
  EXPECT_EQ(device_read(), Bytes{0x06});
  // One millisecond short of the rule's 200, so nothing may come yet; the next step reaches it
  // exactly.
  K_event_loop_advance_ms(el_, 199);
  EXPECT_EQ(device_read(), Bytes{});
  K_event_loop_advance_ms(el_, 1);
  EXPECT_EQ(device_read(), frame("00.0000"));
  device_writes(Bytes{0x06});
  // A raw reply: the ACK, then its bytes unframed.
  device_writes(frame("23."));
  // The 0x02 comes from <02> in the rule's text. No STX, ETX or LRC is put around a raw reply.
  EXPECT_EQ(device_read(), (Bytes{0x06, 'x', 'y', 0x02, 'z'}));
  device_writes(frame("99."));
  // The drop rule closes the connection, which on_event sees as a disconnect.
  EXPECT_TRUE(dropped_);
}

TEST_F(FramedPeerTest, TranscriptHoldsEveryMessageBothWays) {
  devsim::Transcript t;
  peer_->set_transcript(&t);
  peer_->set_frame_handler([&](const devsim::FramedPeer::Frame&) {
    // Covers the three ways a byte is escaped: 0x1C by name, 0xFF as hex, and "<" as <3C> because
    // it opens an escape.
    peer_->send_message(Bytes{'1', '1', '.', 0x1C, 0xFF, '<'});
    return Reply::kAck;
  });
  device_writes(frame("00.0000"));
  // A NAK makes the peer send the message again, and the repeat gets its own line in the
  // transcript.
  device_writes(Bytes{0x15});  // the reply again
  device_writes(Bytes{0x06});
  EXPECT_EQ(t.text(),
            "> 00.0000\n< <ACK>\n< 11.<FS><FF><3C>\n> <NAK>\n< 11.<FS><FF><3C>\n> <ACK>\n");
}

}  // namespace

