// Reading reply frames: identifiers, the three kinds of body, and a stream that resynchronises
// after bytes that make no frame.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kelvara/lk.h"
#include "reply.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Feeds hand-built bytes straight into the reply reader, with no connection or event loop. A frame
// is STX, identifier, FS, body, ETX; the reader collects what it is fed, and next() gives back one
// reply or one reason for dropped bytes at a time until no whole frame is left. The helpers
// flatten the results into plain lists, so the case tables can be compared by equality.
std::string frame(const std::string& id, const std::string& body) {
  return "\x02" + id + "\x1c" + body + "\x03";
}

// A null dictionary gives an empty list, and pos is the cursor that each call moves on.
Pairs pairs_of(const K_hash_dict_t* d) {
  Pairs out;
  size_t pos = 0;
  const char* k;
  const char* v;
  while (d && K_hash_dict_next(d, &pos, &k, &v)) out.emplace_back(k, v);
  return out;
}

struct BodyCase {
  const char* name;
  std::string body;
  int type;
  Pairs pairs;  // for key/value bodies
};

// Only the first line counts: with an '=' it makes pairs, even if a comma follows; with a comma
// and no '=' it makes a table; with neither it is raw text. Inside a quoted value a line break is
// kept and a doubled quote stands for one.
const BodyCase kBodies[] = {
    {"pairs", "code=AUTH\r\nverbiage=APPROVED\r\nttid=77\r\n", LK_RESPONSE_KVS,
     {{"code", "AUTH"}, {"verbiage", "APPROVED"}, {"ttid", "77"}}},
    {"a comma after the '=' of the first line", "verbiage=NOT FOUND, TRY AGAIN\r\n",
     LK_RESPONSE_KVS, {{"verbiage", "NOT FOUND, TRY AGAIN"}}},
    {"a quoted value over two lines", "text=\"line one\nline \"\"two\"\"\"\r\ncode=AUTH\r\n",
     LK_RESPONSE_KVS, {{"text", "line one\nline \"two\""}, {"code", "AUTH"}}},
    {"a heading row", "cardtype,mac_required,can_standin\r\nVISA,no,yes\r\n", LK_RESPONSE_CSV, {}},
    {"a table whose later rows hold '='", "name,value\nkey,a=b\n", LK_RESPONSE_CSV, {}},
    {"BIN range text", "4:13-19:VISA\n5:16:MC:1\n", LK_RESPONSE_RAW, {}},
    {"'=' only on the second line", "plain words\nkey=value\n", LK_RESPONSE_RAW, {}},
    {"an empty body", "", LK_RESPONSE_RAW, {}},
};

TEST(ReplyBody, KindFollowsTheFirstLineAndPairsParse) {
  for (const BodyCase& c : kBodies) {
    SCOPED_TRACE(c.name);
    lk::ReplyReader r;
    std::string f = frame("12", c.body);
    r.feed(f.data(), f.size());
    lk::Reply got;
    ASSERT_EQ(r.next(&got, nullptr), K_STX_COMPLETE);
    EXPECT_TRUE(got.id_ok);
    EXPECT_EQ(got.id, 12u);
    EXPECT_EQ(got.type, c.type);
    if (c.type == LK_RESPONSE_KVS) {
      EXPECT_EQ(pairs_of(got.pairs.get()), c.pairs);
      EXPECT_TRUE(got.text.empty());
    } else {
      EXPECT_EQ(got.pairs, nullptr);
      EXPECT_EQ(got.text, c.body);  // text replies come through unchanged
    }
    // The one frame has been used up, and nothing of it may be left to read again.
    EXPECT_EQ(r.next(&got, nullptr), K_STX_INCOMPLETE);
  }
}

TEST(ReplyBody, KeysMatchWithoutRegardToCase) {
  lk::Reply got;
  std::string body = "CODE=auth\r\nVerbiage=ok\r\n";
  // Calls the parser directly with identifier and body already separated, so no framing is
  // involved.
  ASSERT_TRUE(lk::make_reply(reinterpret_cast<const uint8_t*>("1"), 1,
                             reinterpret_cast<const uint8_t*>(body.data()), body.size(), &got));
  // Case is ignored in keys only; the value comes back as it was sent.
  EXPECT_STREQ(K_hash_dict_get(got.pairs.get(), "code"), "auth");
  EXPECT_STREQ(K_hash_dict_get(got.pairs.get(), "VERBIAGE"), "ok");
}

struct IdCase {
  std::string id;
  bool ok;
  uint64_t value;
};

// Leading zeros are allowed, so "0042" is 42. Signs, spaces, letters and an empty identifier are
// not, and the largest 64-bit value passes while the next one fails.
const IdCase kIds[] = {
    {"1", true, 1},
    {"0042", true, 42},
    {"18446744073709551615", true, UINT64_MAX},
    {"18446744073709551616", false, 0},  // one past 64 bits
    {"", false, 0},
    {"12a", false, 0},
    {"-5", false, 0},
    {" 7", false, 0},
};

TEST(ReplyId, OnlyADecimalThatFits64BitsNamesARequest) {
  for (const IdCase& c : kIds) {
    SCOPED_TRACE("id '" + c.id + "'");
    lk::ReplyReader r;
    std::string f = frame(c.id, "code=AUTH\r\n");
    r.feed(f.data(), f.size());
    lk::Reply got;
    // A bad identifier still makes a complete frame. It is reported through id_ok, and the value
    // is meaningful only when that is true.
    ASSERT_EQ(r.next(&got, nullptr), K_STX_COMPLETE);
    EXPECT_EQ(got.id_ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(got.id, c.value);
    }
  }
}

// Feeds `bytes` in pieces of `step` and collects the ids of the replies and the reasons of the
// bytes dropped, in order.
std::vector<std::string> read_stream(const std::string& bytes, size_t step, size_t max = 0) {
  // A max of 0 selects the reader's normal limit.
  lk::ReplyReader r(max ? max : lk::kMaxReplyBytes);
  std::vector<std::string> seen;
  for (size_t at = 0; at < bytes.size(); at += step) {
    // The last piece may be shorter than step, so its length is cut to what remains.
    r.feed(bytes.data() + at, std::min(step, bytes.size() - at));
    // One piece can finish several frames, so the reader is drained before more bytes are fed.
    for (;;) {
      lk::Reply got;
      const char* why = nullptr;
      int rc = r.next(&got, &why);
      if (rc == K_STX_INCOMPLETE) break;
      // Reasons get a leading "!" so that they cannot be taken for identifiers in the one list.
      seen.push_back(rc == K_STX_COMPLETE ? std::to_string(got.id) : std::string("!") + why);
    }
  }
  return seen;
}

TEST(ReplyStream, FramesComeOutWholeHoweverTheBytesArrive) {
  std::string bytes = frame("1", "code=AUTH\r\n") + frame("2", "a,b\r\n1,2\r\n") + frame("3", "");
  // The whole stream at once, single bytes, and pieces of five that cut across the frame borders
  // must all give the same three replies.
  for (size_t step : {bytes.size(), size_t(1), size_t(5)}) {
    SCOPED_TRACE("pieces of " + std::to_string(step));
    EXPECT_EQ(read_stream(bytes, step), (std::vector<std::string>{"1", "2", "3"}));
  }
}

TEST(ReplyStream, BytesThatMakeNoFrameAreDroppedAndTheNextFrameStillReads) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> seen;
  };
  // Noise is reported byte by byte, so "xy" gives two entries. In the last case the second STX
  // ends frame 6 and also starts frame 7, so it must not be thrown away with the broken one.
  const Case cases[] = {
      {"noise before STX", "xy" + frame("4", "code=AUTH\r\n"),
       {"!" K_STX_MISSING_STX, "!" K_STX_MISSING_STX, "4"}},
      {"a frame without FS", std::string("\x02no separator\x03") + frame("5", "k=v\r\n"),
       {"!" K_STX_MISSING_FS, "5"}},
      {"a frame cut short by the next STX", std::string("\x02" "6\x1c" "code=AU") +
                                                frame("7", "code=AUTH\r\n"),
       {"!" K_STX_MISSING_ETX, "7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_stream(c.bytes, c.bytes.size()), c.seen);
  }
}

TEST(ReplyStream, AFrameOverTheLimitIsDroppedAndTheNextOneRead) {
  // This frame is 213 bytes against a limit of 64, while the one after it is 15. The large one
  // must yield a single report, and its remaining bytes must not be read as noise.
  std::string big = frame("8", "buffer=" + std::string(200, 'x') + "\r\n");
  std::string bytes = big + frame("9", "code=AUTH\r\n");
  EXPECT_EQ(read_stream(bytes, bytes.size(), 64), (std::vector<std::string>{"!" K_STX_TOO_LARGE, "9"}));
}

}  // namespace
