/*
 * Checks that a payload goes out as STX, payload, ETX and a one-byte XOR, and that the readers get
 * it back from bytes that may hold garbage, damage or only part of a frame. The reader answers
 * with a result code, and its `length` tells the caller how many bytes to drop before asking
 * again. FrameStream drives that read and drop loop over bytes that arrive in pieces.
 */
#include "kbase/frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bytes_testing.h"

namespace {

using bytes_testing::Buf;
using bytes_testing::Bytes;
using bytes_testing::contents;
using bytes_testing::from_hex;

TEST(FrameWrite, WrapsPayloadWithStxEtxAndLrc) {
  struct Case {
    const char* payload_hex;
    const char* frame_hex;
  };
  // The XOR covers the payload and ETX but not STX, so an empty payload leaves ETX itself, 03, as
  // the check byte.
  const Case cases[] = {
      {"30 30 2E", "02 30 30 2E 03 2D"},  // "00.": 30 ^ 30 ^ 2E ^ 03 = 2D
      {"", "02 03 03"},
      {"03", "02 03 03 00"},  // the writer does not escape; readers end at the first ETX
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload_hex);
    Bytes payload = from_hex(c.payload_hex);
    Buf out;
    ASSERT_TRUE(K_frame_write(out, payload.data(), payload.size()));
    EXPECT_EQ(contents(out), from_hex(c.frame_hex));
  }
  EXPECT_FALSE(K_frame_write(nullptr, "x", 1));
  Buf out;
  EXPECT_FALSE(K_frame_write(out, nullptr, 1));
}

TEST(FrameWrite, PayloadTakenFromTheSameBuffer) {
  // The source pointer lies inside the buffer being appended to, so a writer that grew the storage
  // and then read through the old pointer could read freed memory.
  Buf b("00.");
  ASSERT_TRUE(K_frame_write(b, K_buf_data(b), K_buf_len(b)));
  EXPECT_EQ(contents(b), from_hex("30 30 2E  02 30 30 2E 03 2D"));
}

struct ReadCase {
  const char* name;
  const char* input_hex;
  int result;
  size_t skipped;
  const char* payload_hex;  // complete frames only
  // Bytes to drop from the front: garbage plus the frame, even one with a bad LRC, such as 3 + 3 =
  // 6; for an incomplete answer only the garbage.
  size_t length;
};

TEST(FrameRead, AnswersFrameBadLrcOrIncomplete) {
  const ReadCase cases[] = {
      {"whole frame", "02 30 30 2E 03 2D", K_FRAME_COMPLETE, 0, "30 30 2E", 6},
      {"two stray bytes first", "FF 41 02 30 30 2E 03 2D", K_FRAME_COMPLETE, 2, "30 30 2E", 8},
      {"second frame waits", "02 31 03 32 02 32 03 31", K_FRAME_COMPLETE, 0, "31", 4},
      {"empty payload", "02 03 03", K_FRAME_COMPLETE, 0, "", 3},
      {"LRC byte equal to ETX", "02 00 03 03", K_FRAME_COMPLETE, 0, "00", 4},
      {"STX inside the payload", "02 41 02 42 03 02", K_FRAME_COMPLETE, 0, "41 02 42", 6},
      {"ACK before the frame is garbage here", "06 02 31 03 32", K_FRAME_COMPLETE, 1, "31", 5},
      {"bad LRC", "02 30 30 2E 03 2C", K_FRAME_BAD_LRC, 0, "", 6},
      {"bad LRC after garbage", "41 42 43 02 03 00 02", K_FRAME_BAD_LRC, 3, "", 6},
      {"LRC missing", "02 30 30 2E 03", K_FRAME_INCOMPLETE, 0, "", 0},
      {"ETX missing", "02 30 30 2E", K_FRAME_INCOMPLETE, 0, "", 0},
      {"STX only", "02", K_FRAME_INCOMPLETE, 0, "", 0},
      {"nothing", "", K_FRAME_INCOMPLETE, 0, "", 0},
      {"no STX at all", "41 03 2D", K_FRAME_INCOMPLETE, 3, "", 3},
      {"garbage then a part", "41 42 02 30", K_FRAME_INCOMPLETE, 2, "", 2},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes in = from_hex(c.input_hex);
    K_frame_t f;
    ASSERT_EQ(K_frame_read(in.data(), in.size(), &f), c.result);
    EXPECT_EQ(f.skipped, c.skipped);
    EXPECT_EQ(f.length, c.length);
    if (c.result == K_FRAME_COMPLETE) {
      // An empty payload still needs a non-null pointer; null is kept for answers without a good
      // frame.
      ASSERT_NE(f.payload, nullptr);
      EXPECT_EQ(Bytes(f.payload, f.payload + f.payload_len), from_hex(c.payload_hex));
    } else {
      EXPECT_EQ(f.payload, nullptr);
      EXPECT_EQ(f.payload_len, 0u);
    }
  }
  EXPECT_EQ(K_frame_read(nullptr, 5, nullptr), K_FRAME_INCOMPLETE);
}

TEST(FrameRead, EveryPrefixOfAFrameIsIncomplete) {
  const Bytes frame = from_hex("02 31 32 33 1C 41 03 6E");
  ASSERT_EQ(K_frame_read(frame.data(), frame.size(), nullptr), K_FRAME_COMPLETE);
  // The longest prefix, n = 7, ends with ETX and lacks only the LRC.
  for (size_t n = 0; n < frame.size(); ++n) {
    SCOPED_TRACE(n);
    K_frame_t f;
    EXPECT_EQ(K_frame_read(frame.data(), n, &f), K_FRAME_INCOMPLETE);
    EXPECT_EQ(f.length, 0u);  // nothing of a started frame may be dropped
  }
}

// Feeds a byte stream the way a connection delivers it and collects what the reader answers,
// consuming as the message layer does.
class FrameStream : public testing::Test {
 protected:
  void arrive(const char* hex) {
    Bytes b = from_hex(hex);
    K_buf_add(in_, b.data(), b.size());
    for (;;) {
      K_frame_t f;
      int r = K_frame_read_buf(in_, &f);
      if (f.skipped) events_.push_back("skip " + std::to_string(f.skipped));
      if (r == K_FRAME_COMPLETE) {
        // The payload is copied into the event before the drop, which may invalidate the pointer.
        events_.push_back("frame " + std::string(f.payload, f.payload + f.payload_len));
      } else if (r == K_FRAME_BAD_LRC) {
        events_.push_back("bad lrc");
      }
      // On an incomplete answer this drops just the garbage, so it is not reported twice and a
      // started frame stays for the next arrival.
      K_buf_drop(in_, f.length);
      if (r == K_FRAME_INCOMPLETE || K_buf_len(in_) == 0) break;
    }
  }
  Buf in_;
  std::vector<std::string> events_;
};

TEST_F(FrameStream, SplitGarbledAndBackToBackFrames) {
  arrive("EE EE 02 41");           // garbage, then the start of "A"
  arrive("42 03");                 // still no LRC
  // 41 ^ 42 ^ 03 = 00 completes "AB"; 43 ^ 03 = 40, so the 41 that follows "C" does not match.
  arrive("00 02 43 03 41 02 44");  // LRC of "AB", a "C" with a bad LRC, start of "D"
  arrive("03 47");
  const std::vector<std::string> want = {"skip 2", "frame AB", "bad lrc", "frame D"};
  EXPECT_EQ(events_, want);
  EXPECT_EQ(K_buf_len(in_), 0u);
}

TEST(FrameRoundTrip, WrittenFramesReadBack) {
  // No payload may hold 03, which would end the frame early, or NUL, which would stop strlen. The
  // literal is split after \x1c because the hex escape would otherwise swallow the digits 1234.
  const char* payloads[] = {"", "00.", ("50.0000\x1c" "1234"), "\x01\x02\x04\x7f\x80\xff"};
  Buf stream;
  for (const char* p : payloads) ASSERT_TRUE(K_frame_write(stream, p, std::strlen(p)));
  for (const char* p : payloads) {
    SCOPED_TRACE(p);
    K_frame_t f;
    ASSERT_EQ(K_frame_read_buf(stream, &f), K_FRAME_COMPLETE);
    EXPECT_EQ(std::string(f.payload, f.payload + f.payload_len), p);
    K_buf_drop(stream, f.length);
  }
  EXPECT_EQ(K_buf_len(stream), 0u);
}

}  // namespace
