// The receive machine of the "XPI" io layer, fed bytes alone: ACK-only exchanges, replies that
// end at their ETX or by their length, garbage in each state, bad frames, EOT, the out-of-band
// cancel and the largest frame.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/xpi/messages.h"
#include "drivers/xpi/xpi_layer.h"

namespace {

using namespace kd::xpi;
using Kind = RxEvent::Kind;

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }
// frame() puts STX before the body and ETX and a check byte after it, so tests can spell replies
// as plain text and still feed wire bytes.
std::vector<uint8_t> framed(const std::string& body) {
  return frame(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
}

class Rx : public ::testing::Test {
 protected:
  // One call stands for one read: the bytes are added, then processed once. The full events stay
  // in last until the next feed, for tests that need a count, a state or a received byte besides
  // the kinds.
  std::vector<Kind> feed(const std::vector<uint8_t>& b) {
    rx.add(b);
    std::vector<RxEvent> events;
    rx.process(&events);
    last = events;
    std::vector<Kind> kinds;
    for (const RxEvent& e : events) kinds.push_back(e.kind);
    return kinds;
  }
  std::string message() {
    std::string out;
    uint8_t buf[64];
    // Drains up to 64 bytes at a time until take gives 0, so the 307-byte reply below is joined
    // from several takes.
    for (size_t n; (n = rx.take(buf, sizeof buf)) > 0;) out.append(reinterpret_cast<char*>(buf), n);
    return out;
  }
  Receiver rx;
  std::vector<RxEvent> last;
};

TEST_F(Rx, AckOnlyCommandEndsWithALoneAck) {
  rx.request_sent("S01");
  EXPECT_EQ(feed({kAck}), (std::vector<Kind>{Kind::kAck, Kind::kAckOnly}));
  // With no frame to hand over, the ACK byte itself becomes the message, so the reader still gets
  // an answer.
  EXPECT_EQ(message(), "\x06");
  EXPECT_EQ(rx.state(), MsgState::kNone);
}

TEST_F(Rx, ReplyFrameIsTakenAfterItsAck) {
  // The literal is split because a hex escape takes in every hex digit after it; joined, \x1c10
  // would be one escape.
  rx.request_sent(
      "S95\x1c"
      "10");
  std::vector<uint8_t> in = {kAck};
  const std::vector<uint8_t> f = framed(
      "S9500\x1c"
      "11M400");
  in.insert(in.end(), f.begin(), f.end());
  EXPECT_EQ(feed(in), (std::vector<Kind>{Kind::kAck, Kind::kComplete}));
  EXPECT_EQ(message(),
            "S9500\x1c"
            "11M400");
}

TEST_F(Rx, LengthPrefixedReplyHoldingEtxIsTakenWholeAfterAShortFirstRead) {
  rx.request_sent("C30");
  std::string data(300, 'D');
  data[10] = '\x03';
  data[299] = '\x03';
  // The bytes 0x01 0x2C give the data length, 1 * 256 + 44 = 300. The two ETX values inside the
  // data are therefore content, and stopping at the first would cut the reply short.
  const std::string body = std::string("C3100\x01\x2c", 7) + data;
  std::vector<uint8_t> in = {kAck};
  const std::vector<uint8_t> f = framed(body);
  // The cut falls after C3100, so the receiver must hold the partial frame before it has seen
  // either length byte.
  in.insert(in.end(), f.begin(), f.begin() + 1 + 5);  // STX and five bytes
  EXPECT_EQ(feed(in), (std::vector<Kind>{Kind::kAck}));
  EXPECT_EQ(rx.state(), MsgState::kPartial);
  EXPECT_EQ(feed({f.begin() + 6, f.end()}), (std::vector<Kind>{Kind::kComplete}));
  EXPECT_EQ(message(), body);
}

TEST_F(Rx, GarbageIsDroppedInEachStateWithItsCount) {
  rx.request_sent("S95");
  std::vector<uint8_t> in = bytes("ab");
  in.push_back(kAck);
  in.insert(in.end(), {'x', 'y', 'z'});
  const std::vector<uint8_t> f = framed("S9500");
  in.insert(in.end(), f.begin(), f.end());
  in.insert(in.end(), {'q', 'r'});
  feed(in);
  std::vector<std::pair<MsgState, size_t>> drops;
  for (const RxEvent& e : last) {
    if (e.kind == Kind::kDropped) drops.emplace_back(e.state, e.count);
  }
  // The state in a drop event is the one the bytes arrived in: "ab" before the ACK, "xyz" between
  // ACK and STX, "qr" after the finished frame.
  EXPECT_EQ(drops,
            (std::vector<std::pair<MsgState, size_t>>{
                {MsgState::kRequestSent, 2}, {MsgState::kAckRcvd, 3}, {MsgState::kEtxRcvd, 2}}));
  EXPECT_EQ(message(), "S9500");
}

TEST_F(Rx, BadFrameIsRefusedAndItsResentCopyTaken) {
  rx.request_sent("S95");
  std::vector<uint8_t> bad = framed("S9500");
  // Changes the check byte alone, so the body is intact and the refusal comes from the check.
  bad.back() ^= 0x55;
  std::vector<uint8_t> in = {kAck};
  in.insert(in.end(), bad.begin(), bad.end());
  EXPECT_EQ(feed(in), (std::vector<Kind>{Kind::kAck, Kind::kBadFrame}));
  EXPECT_EQ(last.back().received, bad.back());
  // Falling back to kAckRcvd lets the resent frame be taken without a second ACK.
  EXPECT_EQ(rx.state(), MsgState::kAckRcvd);
  EXPECT_EQ(feed(framed("S9500")), (std::vector<Kind>{Kind::kComplete}));
  EXPECT_EQ(message(), "S9500");
}

TEST_F(Rx, NakAsksForTheRequestAgainAndEotEndsIt) {
  rx.request_sent("S20000");
  EXPECT_EQ(feed({kNak}), (std::vector<Kind>{Kind::kNak}));
  // A NAK leaves the request outstanding, so the EOT fed next still has something to end.
  EXPECT_EQ(rx.state(), MsgState::kRequestSent);
  EXPECT_EQ(feed({kEot}), (std::vector<Kind>{Kind::kEot}));
  EXPECT_EQ(message(), "\x04");
}

TEST_F(Rx, OutOfBandCancelAckComesFirstThenTheEotOfTheAcknowledgedRequest) {
  rx.request_sent("S20000");
  feed({kAck});
  ASSERT_EQ(rx.state(), MsgState::kAckRcvd);
  rx.oob_queued();
  rx.oob_written();
  // The stray 'z' gets no drop event of its own here; it is counted in the kOobAck event. The
  // first ACK answers the cancel, since the request already had its own.
  EXPECT_EQ(feed({'z', kAck, kEot}), (std::vector<Kind>{Kind::kOobAck, Kind::kEot}));
  EXPECT_EQ(last.front().count, 1u);
  EXPECT_TRUE(rx.take_oob_ack());
  // Taking the out-of-band ACK clears it, so one cancel is confirmed once.
  EXPECT_FALSE(rx.take_oob_ack());
  EXPECT_EQ(message(), "\x04");
  EXPECT_EQ(rx.state(), MsgState::kNone);
}

TEST_F(Rx, BytesWithNothingOutstandingWaitForTheNextRequestUpToTheLargestFrame) {
  EXPECT_EQ(feed({kAck}), (std::vector<Kind>{Kind::kIdle}));
  EXPECT_TRUE(rx.has_input());
  // The held ACK plus kMaxFrameAfterStx more bytes is one over the limit, so one byte is dropped
  // and the rest stay waiting.
  EXPECT_EQ(feed(std::vector<uint8_t>(kMaxFrameAfterStx, 'x')),
            (std::vector<Kind>{Kind::kDropped, Kind::kIdle}));
  EXPECT_EQ(last.front().count, 1u);
  EXPECT_EQ(last.back().count, kMaxFrameAfterStx);
}

TEST_F(Rx, FramePastTheLargestMessageIsDroppedAsGarbage) {
  rx.request_sent("S95");
  std::vector<uint8_t> in = {kAck, kStx};
  // The frame reaches the size limit with no ETX in it.
  in.insert(in.end(), kMaxFrameAfterStx, 'A');
  const std::vector<Kind> kinds = feed(in);
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds[1], Kind::kOversize);
  EXPECT_EQ(rx.state(), MsgState::kAckRcvd);
  EXPECT_LE(rx.message().size(), kMaxFrameAfterStx);
  // A lone kComplete shows that nothing of the oversized frame was left in front of the good one.
  EXPECT_EQ(feed(framed("S9500")), (std::vector<Kind>{Kind::kComplete}));
}

TEST_F(Rx, FrameWithoutABodyIsDroppedAndTheAnswerStillAwaited) {
  rx.request_sent("S95");
  std::vector<uint8_t> in = {kAck};
  const std::vector<uint8_t> empty = framed("");
  in.insert(in.end(), empty.begin(), empty.end());
  EXPECT_EQ(feed(in), (std::vector<Kind>{Kind::kAck, Kind::kDropped}));
  EXPECT_EQ(rx.state(), MsgState::kAckRcvd);
  EXPECT_EQ(feed(framed("S9500")), (std::vector<Kind>{Kind::kComplete}));
  EXPECT_EQ(message(), "S9500");
}

}  // namespace
