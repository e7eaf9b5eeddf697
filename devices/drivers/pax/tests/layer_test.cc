// The received-bytes half of the framing layer, byte by byte: what each pass reports and what
// the layer above gets to read.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/pax/pax_layer.h"

namespace {

using kd::pax::FrameReader;
using kd::pax::Pass;

// A string of its own, because in a single literal a hex digit after \x1C, such as the "1" of
// "1.44" or the "A" of "A17", would be read as part of the escape.
const std::string kFsText(1, '\x1C');

std::string frame_of(const std::string& payload, bool bad_lrc = false) {
  // Starts at ETX because the LRC covers it and XOR does not depend on order; STX is left out. The
  // payload "A" gives 0x03 ^ 0x41 = 0x42. The bad form inverts all bits (0xBD here), so it cannot
  // match by chance.
  uint8_t lrc = 0x03;
  for (char c : payload) lrc ^= static_cast<uint8_t>(c);
  if (bad_lrc) lrc ^= 0xFF;
  return "\x02" + payload + "\x03" + std::string(1, static_cast<char>(lrc));
}

// Status '1' announces that more frames of the same response follow, and '0' marks the last one.
// The fields argument may carry separators of its own.
std::string framed_response(char status, const std::string& cmd, const std::string& fields,
                            bool bad_lrc = false) {
  return frame_of(std::string(1, status) + kFsText + cmd + kFsText + "1.44" + kFsText + fields,
                  bad_lrc);
}

// Tests push bytes in with feed, let the reader work with drain or single process calls, and
// collect with read what the layer above would get. The passes show the answer to send back and
// any dropped bytes.
class Reader : public ::testing::Test {
 protected:
  void feed(const std::string& bytes) {
    reader_.append(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  // Passes until one makes no progress; every pass kept.
  std::vector<Pass> drain() {
    std::vector<Pass> out;
    for (;;) {
      const size_t before = reader_.input_size();
      out.push_back(reader_.process());
      // A pass that leaves the input as it was is waiting, either for more bytes or for the
      // response to be read, and would wait forever in this loop. That last pass is still in the
      // returned list.
      if (!reader_.has_input() || reader_.input_size() == before) break;
    }
    return out;
  }
  std::string read() {
    std::string out;
    uint8_t buf[7];  // small, so that a response is read in pieces
    // take is called until the reader has nothing ready, so only a finished response is collected.
    // "A17", "000000" and "OK" with their three separators are 14 bytes, which takes two calls.
    while (reader_.ready()) {
      const size_t n = reader_.take(buf, sizeof buf);
      out.append(reinterpret_cast<const char*>(buf), n);
    }
    return out;
  }
  FrameReader reader_;
};

// One pass uses up both NAKs and reports a single refusal, so a doubled NAK does not count as two.
TEST_F(Reader, LeadingNaksAreOneRefusal) {
  feed("\x15\x15");
  const Pass p = reader_.process();
  EXPECT_EQ(p.kind, Pass::Kind::kNak);
  EXPECT_FALSE(p.answered);
  EXPECT_FALSE(reader_.has_input());
}

TEST_F(Reader, AckFrameEotIsOneResponseAcknowledged) {
  feed("\x06" + framed_response('0', "A17", "000000" + kFsText + "OK" + kFsText) + "\x04");
  const std::vector<Pass> passes = drain();
  // The ACK and the frame behind it are taken in one pass, and the EOT in a second. The layer
  // above gets neither the status nor the version, only the command and the fields after it.
  ASSERT_EQ(passes.size(), 2u);
  EXPECT_TRUE(passes[0].answered);
  EXPECT_EQ(passes[0].reply, '\x06');
  EXPECT_EQ(passes[1].kind, Pass::Kind::kEot);
  EXPECT_EQ(read(), "A17" + kFsText + "000000" + kFsText + "OK" + kFsText);
}

TEST_F(Reader, BadFramesAreRefusedWithNak) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* what;
  };
  // The last three rows carry a correct LRC, so it is the payload check that refuses them.
  const Case cases[] = {
      {"lrc", framed_response('0', "A17", "000000", true),
       "Message LRC verification failed: dropped"},
      {"status", frame_of("X" + kFsText + "A17" + kFsText + "1.44"),
       "Message status malformed: Data was dropped"},
      {"command", frame_of("0" + kFsText + "A17X" + kFsText + "1.44"),
       "Message command malformed: Data was dropped"},
      {"no command end", frame_of("0" + kFsText + "A17"),
       "Message command malformed: Data was dropped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameReader r;
    r.append(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
    const Pass p = r.process();
    EXPECT_EQ(p.kind, Pass::Kind::kBadFrame);
    EXPECT_EQ(p.reply, '\x15');
    EXPECT_STREQ(p.bad_what, c.what);
    // The length covers the whole frame: the five-byte payload of the last row plus STX, ETX and
    // LRC makes 8.
    EXPECT_EQ(p.bad_len, c.bytes.size());
    EXPECT_FALSE(r.ready());
  }
}

TEST_F(Reader, GarbageBeforeStxIsCounted) {
  feed("junk" + framed_response('0', "A11", "000000"));
  const Pass p = reader_.process();
  EXPECT_EQ(p.dropped, 4u);
  EXPECT_EQ(p.kind, Pass::Kind::kFrame);
  EXPECT_TRUE(reader_.ready());
}

TEST_F(Reader, AFrameComesInPieces) {
  const std::string f = framed_response('0', "A11", "000000" + kFsText + "OK");
  // Stops before the last byte, which is the LRC. Even with ETX received the frame must not be
  // judged until that byte is in.
  for (size_t i = 0; i + 1 < f.size(); ++i) {
    feed(f.substr(i, 1));
    EXPECT_EQ(reader_.process().kind, Pass::Kind::kNothing);
  }
  feed(f.substr(f.size() - 1));
  EXPECT_EQ(reader_.process().kind, Pass::Kind::kFrame);
  EXPECT_EQ(read(), "A11" + kFsText + "000000" + kFsText + "OK");
}

TEST_F(Reader, TwoFrameResponsesAreEachHandedUpWhole) {
  // The second round shows that the EOT leaves nothing behind from the first.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    feed(framed_response('1', "A01", "000000" + kFsText + "OK" + kFsText + "12"));
    drain();
    EXPECT_FALSE(reader_.ready()) << "a part must not be handed up";
    feed(framed_response('0', "A01", "34" + kFsText + "A80"));
    drain();
    // The continuation's own command is left out and its fields are joined on without a separator,
    // so "12" and "34" become "1234".
    EXPECT_EQ(read(),
              "A01" + kFsText + "000000" + kFsText + "OK" + kFsText + "1234" + kFsText + "A80");
    feed("\x04");
    drain();
    EXPECT_FALSE(reader_.ready());
  }
}

TEST_F(Reader, ANewCommandWaitsBehindTheUnreadResponse) {
  feed(framed_response('0', "A11", "000000") + framed_response('0', "A17", "000000"));
  // The drain stops at the second frame, which stays in the input until the first response has
  // been read. Taking it earlier would mix two responses.
  const std::vector<Pass> passes = drain();
  EXPECT_EQ(read(), "A11" + kFsText + "000000");
  EXPECT_TRUE(reader_.has_input());
  drain();
  EXPECT_EQ(read(), "A17" + kFsText + "000000");
}

TEST_F(Reader, ANewCommandEndsAnUnfinishedResponse) {
  feed(framed_response('1', "A11", "000000") + framed_response('0', "A17", "000000"));
  const Pass first = reader_.process();
  EXPECT_FALSE(reader_.ready());
  // The A17 frame closes the A11 response, although its last frame, with status '0', did not
  // arrive. What had been collected is handed up first, and A17 becomes readable only afterwards.
  const Pass second = reader_.process();
  EXPECT_EQ(second.reply, '\x06');
  EXPECT_EQ(read(), "A11" + kFsText + "000000");
  drain();
  EXPECT_EQ(read(), "A17" + kFsText + "000000");
  (void)first;
}

TEST_F(Reader, AFrameWithoutEtxPastItsLimitIsGarbage) {
  feed("\x02" + std::string(kd::pax::kMaxFramePayload + 10, 'x'));
  const Pass p = reader_.process();
  // The filler is 10 bytes over the limit, and the STX before it is dropped too, which makes 11.
  EXPECT_EQ(p.dropped, kd::pax::kMaxFramePayload + 11);
  EXPECT_FALSE(reader_.has_input());
  feed(framed_response('0', "A11", "000000"));
  drain();
  EXPECT_EQ(read(), "A11" + kFsText + "000000");
}

TEST_F(Reader, AResponsePastItsLimitIsDropped) {
  const std::string part(60000, 'y');
  bool oversized = false;
  // Feeds at least one part more than the limit. Draining in each round matters, since the
  // oversized pass may come in any of them.
  for (size_t sent = 0; sent < kd::pax::kMaxResponse + part.size(); sent += part.size()) {
    feed(framed_response('1', "A09", part));
    for (const Pass& p : drain()) oversized = oversized || p.kind == Pass::Kind::kOversized;
    EXPECT_FALSE(reader_.ready());
  }
  EXPECT_TRUE(oversized);
  // The closing frame of a dropped response must not be handed up as if "end" were the whole of
  // it.
  feed(framed_response('0', "A09", "end"));
  drain();
  EXPECT_FALSE(reader_.ready());
  // The next response is whole again.
  feed(framed_response('0', "A11", "000000"));
  drain();
  EXPECT_EQ(read(), "A11" + kFsText + "000000");
}

}  // namespace
