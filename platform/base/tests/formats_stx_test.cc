/*
 * Checks reading and writing of framed messages laid out as STX, identifier, FS, body, ETX, where
 * the body can hold key=value lines. Some tests call K_stx_read on one block of bytes, others feed
 * a reader in pieces and collect its answers, and the rest turn bodies into dictionaries and
 * dictionaries into frames. Small helpers copy the results into strings and vectors, so whole
 * answers compare with == and print on failure. Several write tests read their own output back,
 * which ties the two directions together. Each test creates its own reader, buffer and dictionary,
 * so no test depends on another having run.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kbase/buf.h"
#include "kbase/handles.hpp"
#include "kbase/hash_dict.h"
#include "kbase/stx.h"

namespace {

using Dict = k::DictPtr;
using Buf = k::BufPtr;
using Reader = k::StxReaderPtr;

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Keeps the order in which the dictionary hands out its pairs, so comparing two Pairs also checks
// order. Keys and values are copied as C strings and stop at the first NUL; a test on values with
// NUL bytes has to use K_hash_dict_get_len instead.
Pairs pairs_of(const K_hash_dict_t* d) {
  Pairs out;
  size_t pos = 0;
  const char* k = nullptr;
  const char* v = nullptr;
  while (K_hash_dict_next(d, &pos, &k, &v)) out.emplace_back(k, v);
  return out;
}

Pairs parse_kv(const std::string& body) {
  Dict d(K_hash_dict_create_request());
  K_stx_parse_kv(body.data(), body.size(), d.get());
  return pairs_of(d.get());
}

// A null pointer gives an empty string, so an answer without identifier or body compares equal to
// one whose fields are empty.
std::string str(const uint8_t* p, size_t n) {
  return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

// Built from the stored length, so NUL bytes in the output stay part of the comparison.
std::string buf_str(const K_buf_t* b) {
  return std::string(reinterpret_cast<const char*>(K_buf_data(b)), K_buf_len(b));
}

// One answer of a reader, flattened for comparison.
struct Answer {
  int rc;
  std::string id;
  std::string body;
  std::string reason;
  // Holding the reason as a std::string makes this compare its text, not the address of a literal.
  bool operator==(const Answer&) const = default;
};

// GoogleTest uses this operator in failure messages. PrintToString escapes control bytes, so an
// STX or ETX in a field stays visible.
std::ostream& operator<<(std::ostream& os, const Answer& a) {
  return os << "{" << a.rc << " id=" << testing::PrintToString(a.id)
            << " body=" << testing::PrintToString(a.body) << " reason=" << a.reason << "}";
}

// Copies the bytes out of the message, so the answer does not depend on what later reads do to
// them.
Answer answer_of(int rc, const K_stx_msg_t& m) {
  return Answer{rc, str(m.id, m.id_len), str(m.body, m.body_len), m.reason ? m.reason : ""};
}

// Every answer up to the first incomplete one.
std::vector<Answer> drain(K_stx_reader_t* r) {
  std::vector<Answer> out;
  K_stx_msg_t m;
  // Malformed answers are collected like complete ones. The loop ends only if each of them moves
  // the reader forward; one that consumed nothing would come back forever.
  for (int rc; (rc = K_stx_reader_next(r, &m)) != K_STX_INCOMPLETE;)
    out.push_back(answer_of(rc, m));
  return out;
}

struct FrameCase {
  const char* name;
  std::string in;
  // The limit counts the whole frame with its control bytes: under 6, STX T FS ab ETX (6 bytes)
  // passes and the same frame with abc (7 bytes) is too large. A 0 is not a limit of zero bytes,
  // as the first case reads 18 under it.
  size_t max_size;
  int rc;
  // How many input bytes the answer covers, and 0 while incomplete. In the first case 1 + 2 + 1 +
  // 13 + 1 = 18 leaves "rest" unread. A frame cut short by a new STX stops before it: STX T1 FS
  // a=1 gives 7, so the next read can start on T2.
  size_t length;
  std::string id;
  std::string body;
  const char* reason;
};

TEST(StxRead, FramesAndMalformedInput) {
  // Some literals are split because a hex escape takes every hex digit that follows: "\x1ca=1"
  // would read the a as part of the escape, while "\x1ch_act" needs no split since h is not a hex
  // digit.
  const FrameCase cases[] = {
      {"complete", "\x02T1\x1ch_action=ping\x03rest", 0, K_STX_COMPLETE, 18, "T1", "h_action=ping",
       ""},
      {"empty identifier and body", "\x02\x1c\x03", 0, K_STX_COMPLETE, 3, "", "", ""},
      {"FS inside the body", "\x02id\x1c\x1c\x03", 0, K_STX_COMPLETE, 6, "id", "\x1c", ""},
      {"STX before the ETX", "\x02id\x1c\x02z\x03", 0, K_STX_MALFORMED, 4, "", "",
       K_STX_MISSING_ETX},
      {"nothing yet", "", 0, K_STX_INCOMPLETE, 0, "", "", ""},
      {"no ETX yet", "\x02T1\x1ch_act", 0, K_STX_INCOMPLETE, 0, "", "", ""},
      {"garbage byte first", "x\x02T1\x1c\x03", 0, K_STX_MALFORMED, 1, "", "", K_STX_MISSING_STX},
      {"next frame complete in the same bytes",
       "\x02T1\x1c"
       "a=1\x02T2\x1c"
       "b=2\x03",
       0, K_STX_MALFORMED, 7, "", "", K_STX_MISSING_ETX},
      {"no FS in the frame", "\x02T1 a=1\x03\x02", 0, K_STX_MALFORMED, 8, "", "", K_STX_MISSING_FS},
      {"ETX before FS", "\x02T1\x03\x1c", 0, K_STX_MALFORMED, 4, "", "", K_STX_MISSING_FS},
      {"frame at the maximum",
       "\x02T\x1c"
       "ab\x03",
       6, K_STX_COMPLETE, 6, "T", "ab", ""},
      {"frame over the maximum",
       "\x02T\x1c"
       "abc\x03",
       6, K_STX_MALFORMED, 7, "", "", K_STX_TOO_LARGE},
      {"open frame over the maximum",
       "\x02T\x1c"
       "abcdef",
       6, K_STX_MALFORMED, 9, "", "", K_STX_TOO_LARGE},
      {"open frame within the maximum",
       "\x02T\x1c"
       "ab",
       6, K_STX_INCOMPLETE, 0, "", "", ""},
  };
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    K_stx_msg_t m;
    int rc = K_stx_read(c.in.data(), c.in.size(), c.max_size, &m);
    EXPECT_EQ(rc, c.rc);
    // Answer holds no length, so it needs a check of its own.
    EXPECT_EQ(m.length, c.length);
    EXPECT_EQ(answer_of(rc, m), (Answer{c.rc, c.id, c.body, c.reason}));
  }
}

// The end of a frame is found wherever it falls in the word-at-a-time scan, and bytes that
// differ from STX or ETX in a single bit end nothing.
TEST(StxRead, FrameEndsAreFoundAtEveryOffsetAndLookAlikesEndNothing) {
  // The explicit 9 is needed because the first byte is NUL; built from the bare literal, the
  // string would be empty.
  const std::string look_alikes("\x00\x01\x12\x22\x42\x82\x83\xc2\xc3", 9);
  // The body starts at offset 3, so the closing byte moves from offset 3 to 27 and meets each
  // position within an 8-byte word at least three times.
  for (size_t len = 0; len <= 24; ++len) {
    SCOPED_TRACE(len);
    std::string body;
    for (size_t i = 0; i < len; ++i) body.push_back(look_alikes[i % look_alikes.size()]);
    const std::string open = "\x02T\x1c" + body;
    K_stx_msg_t m;
    // Still incomplete with only look-alikes in the body: had one of them been taken for STX or
    // ETX, the answer would be complete or malformed.
    EXPECT_EQ(K_stx_read(open.data(), open.size(), 0, &m), K_STX_INCOMPLETE);
    const std::string whole = open + "\x03";
    ASSERT_EQ(K_stx_read(whole.data(), whole.size(), 0, &m), K_STX_COMPLETE);
    EXPECT_EQ(str(m.body, m.body_len), body);
    EXPECT_EQ(m.length, whole.size());
    const std::string cut = open + "\x02";
    ASSERT_EQ(K_stx_read(cut.data(), cut.size(), 0, &m), K_STX_MALFORMED);
    // The second STX is not counted, since it may open the next frame. With a 2-byte body, open is
    // 5 bytes long, the STX sits at offset 5 and the length is 5.
    EXPECT_EQ(m.length, open.size());
    EXPECT_STREQ(m.reason, K_STX_MISSING_ETX);
  }
}

TEST(StxRead, NullInputIsIncomplete) {
  K_stx_msg_t m;
  EXPECT_EQ(K_stx_read(nullptr, 0, 0, &m), K_STX_INCOMPLETE);
  // A null input wins over its stated size of 9, and the message pointer may be null too.
  EXPECT_EQ(K_stx_read(nullptr, 9, 0, nullptr), K_STX_INCOMPLETE);
  EXPECT_EQ(K_stx_reader_next(nullptr, &m), K_STX_INCOMPLETE);
  EXPECT_EQ(K_stx_reader_feed(nullptr, "x", 1), 0u);
}

const std::string kTwoFramesFirstBad =
    "\x02T1\x1ch_action=coffee\r\n"  // no ETX: the next STX starts over
    "\x02T2\x1ch_action=ping\x03";

TEST(StxReader, MalformedFirstMessageDoesNotHideTheNext) {
  Reader r(K_stx_reader_create(0));
  ASSERT_EQ(K_stx_reader_feed(r.get(), kTwoFramesFirstBad.data(), kTwoFramesFirstBad.size()),
            kTwoFramesFirstBad.size());
  std::vector<Answer> want = {{K_STX_MALFORMED, "", "", K_STX_MISSING_ETX},
                              {K_STX_COMPLETE, "T2", "h_action=ping", ""}};
  EXPECT_EQ(drain(r.get()), want);
  // Nothing is left over: the bytes of the bad frame were dropped and those of the good one
  // consumed.
  EXPECT_EQ(K_stx_reader_pending(r.get()), 0u);
}

// Draining after each byte puts a feed boundary at every place in the stream, including inside the
// identifier and between the CR and LF of the quoted value. The lone z between the frames must
// give exactly one malformed answer.
TEST(StxReader, BytesArrivingOneAtATimeGiveTheSameMessages) {
  const std::string stream =
      "\x02"
      "A\x1c"
      "a=1\x03"
      "z\x02"
      "B\x1c"
      "b=\"2\r\n3\"\x03";
  std::vector<Answer> want = {{K_STX_COMPLETE, "A", "a=1", ""},
                              {K_STX_MALFORMED, "", "", K_STX_MISSING_STX},
                              {K_STX_COMPLETE, "B", "b=\"2\r\n3\"", ""}};
  Reader r(K_stx_reader_create(0));
  std::vector<Answer> got;
  for (char c : stream) {
    K_stx_reader_feed(r.get(), &c, 1);
    // The temporary vector lives until the loop ends, so its answers can be moved out.
    for (Answer& a : drain(r.get())) got.push_back(std::move(a));
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(K_stx_reader_pending(r.get()), 0u);
}

// The head is 1 + 3 + 1 + 16 = 21 bytes, over the limit of 16 before any ETX has come, so the
// error is reported at once.
TEST(StxReader, OversizedFrameIsReportedOnceAndItsTailDropped) {
  Reader r(K_stx_reader_create(16));
  const std::string head =
      "\x02"
      "big\x1c"
      "0123456789abcdef";
  const std::string tail =
      "more of the big frame\x03"
      "\x02ok\x1c"
      "a=1\x03";
  K_stx_reader_feed(r.get(), head.data(), head.size());
  std::vector<Answer> first = {{K_STX_MALFORMED, "", "", K_STX_TOO_LARGE}};
  EXPECT_EQ(drain(r.get()), first);
  // The reader has to remember between feeds that it is skipping. Otherwise this tail, which does
  // not begin with STX, would give a second malformed answer before the good frame.
  K_stx_reader_feed(r.get(), tail.data(), tail.size());
  std::vector<Answer> second = {{K_STX_COMPLETE, "ok", "a=1", ""}};
  EXPECT_EQ(drain(r.get()), second);
}

// Here the oversized frame, 13 bytes against a limit of 8, never gets its ETX. The skip must end
// at the STX in the later bytes without swallowing it, as it opens the 5-byte frame that follows.
TEST(StxReader, OversizedTailStopsAtTheNextStx) {
  Reader r(K_stx_reader_create(8));
  const std::string in =
      "\x02"
      "x\x1c"
      "0123456789";
  K_stx_reader_feed(r.get(), in.data(), in.size());
  ASSERT_EQ(drain(r.get()).size(), 1u);
  const std::string rest = "tail\x02ok\x1c\x03";
  K_stx_reader_feed(r.get(), rest.data(), rest.size());
  std::vector<Answer> want = {{K_STX_COMPLETE, "ok", "", ""}};
  EXPECT_EQ(drain(r.get()), want);
}

// 5000 messages of 8 bytes send 40000 bytes through a reader whose limit is 64. Each message is
// checked before the next feed, so consumed bytes can be discarded between rounds.
TEST(StxReader, MessagesStayIntactAcrossBufferCompaction) {
  Reader r(K_stx_reader_create(64));
  const std::string msg = "\x02id\x1ck=v\x03";
  for (int i = 0; i < 5000; ++i) {
    K_stx_reader_feed(r.get(), msg.data(), msg.size());
    K_stx_msg_t m;
    ASSERT_EQ(K_stx_reader_next(r.get(), &m), K_STX_COMPLETE);
    ASSERT_EQ(str(m.body, m.body_len), "k=v");
  }
  // A lone STX is an unfinished frame: draining gives no answer and leaves the byte pending, and
  // only the clear drops it.
  K_stx_reader_feed(r.get(), "\x02", 1);
  EXPECT_EQ(drain(r.get()).size(), 0u);
  EXPECT_EQ(K_stx_reader_pending(r.get()), 1u);
  K_stx_reader_clear(r.get());
  EXPECT_EQ(K_stx_reader_pending(r.get()), 0u);
}

struct KvCase {
  const char* name;
  std::string body;
  Pairs want;
};

TEST(StxParseKv, LinesQuotesAndBlanks) {
  // Stripping removes spaces but not tabs, yet a tab before an opening quote is skipped. Inside
  // quotes a doubled quote stands for one, so "a ""b"" c" gives a "b" c. When a key comes again in
  // other case, the first spelling stays and only the value changes, hence Key with 2.
  const KvCase cases[] = {
      {"CR, LF and CR LF all end lines",
       "a=1\rb=2\nc=3\r\nd=4",
       {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}},
      {"blanks around key and value are stripped",
       "  key  =  some value  \r\n",
       {{"key", "some value"}}},
      {"tabs are kept", "\tk\t=\tv\t", {{"\tk\t", "\tv\t"}}},
      {"doubled quotes inside a quoted value", "k=\"a \"\"b\"\" c\"\r\n", {{"k", "a \"b\" c"}}},
      {"text after the closing quote is ignored", "k=\"x\"y\r\nn=1", {{"k", "x"}, {"n", "1"}}},
      {"a quoted value keeps its line breaks",
       "k=\"one\r\ntwo\nthree\"\r\nn=2",
       {{"k", "one\r\ntwo\nthree"}, {"n", "2"}}},
      {"a quoted value keeps its blanks", "k=\"  padded  \"", {{"k", "  padded  "}}},
      {"blanks and tabs may precede the opening quote", "k= \t\"v=1\"", {{"k", "v=1"}}},
      {"a quote after other text is ordinary", "k=ab\"c\"\r\n", {{"k", "ab\"c\""}}},
      {"the first '=' ends the key", "k=a=b", {{"k", "a=b"}}},
      {"an empty value is a value", "k=\r\nq=\"\"", {{"k", ""}, {"q", ""}}},
      {"lines without '=' or key are ignored",
       "noequals\r\n=value\r\n   =v\r\n\r\nok=1",
       {{"ok", "1"}}},
      {"a lone opening quote at the end", "k=\"", {{"k", ""}}},
      {"a later key in other case replaces the value", "Key=1\r\nKEY=2", {{"Key", "2"}}},
      {"empty body", "", {}},
  };
  for (const KvCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_kv(c.body), c.want);
  }
}

TEST(StxParseKv, BytesAreKeptExactlyBothWays) {
  const std::string body("k=a\0b\xff", 6);
  Dict d(K_hash_dict_create_request());
  ASSERT_EQ(K_stx_parse_kv(body.data(), body.size(), d.get()), 1u);
  size_t len = 0;
  // The length-aware getter is needed here, as the value has a NUL at its second byte.
  const char* v = K_hash_dict_get_len(d.get(), "k", 1, &len);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(std::string(v, len), std::string("a\0b\xff", 4));
  Buf out(K_buf_create(0));
  ASSERT_TRUE(K_stx_write(out.get(), "T", 1, d.get()));
  // Neither NUL nor 0xFF makes the writer add quotes. The frame is 3 bytes of STX, T and FS, 6 of
  // k= and value, 2 of CR LF and the ETX, 12 in all.
  EXPECT_EQ(buf_str(out.get()), std::string("\x02T\x1ck=a\0b\xff\r\n\x03", 12));
  EXPECT_EQ(K_stx_parse_kv(nullptr, 3, d.get()), 0u);
  EXPECT_EQ(K_stx_parse_kv("a=1", 3, nullptr), 0u);
}

// Inserts in the order given, which the byte-for-byte comparisons of written frames rely on.
// Values go in through c_str, so they must not contain NUL.
Dict dict_of(const Pairs& pairs) {
  Dict d(K_hash_dict_create_request());
  for (const auto& [k, v] : pairs) K_hash_dict_insert(d.get(), k.c_str(), v.c_str());
  return d;
}

// Every pair ends in CR LF, the last one included, and the ETX follows directly.
TEST(StxWrite, ReplyFrameBytes) {
  Dict reply = dict_of({{"h_errorcode", "INVALID_PARAM"},
                        {"code", "DENY"},
                        {"verbiage", "Do I look like a coffee pot?"}});
  Buf out(K_buf_create(0));
  ASSERT_TRUE(K_stx_write(out.get(), "T1", 2, reply.get()));
  EXPECT_EQ(buf_str(out.get()),
            "\x02T1\x1c"
            "h_errorcode=INVALID_PARAM\r\n"
            "code=DENY\r\n"
            "verbiage=Do I look like a coffee pot?\r\n"
            "\x03");
}

TEST(StxWrite, EmptyIdentifierEmptyDictionaryAndRawBody) {
  Buf out(K_buf_create(0));
  ASSERT_TRUE(K_stx_write(out.get(), nullptr, 0, nullptr));
  EXPECT_EQ(buf_str(out.get()), "\x02\x1c\x03");
  K_buf_clear(out.get());
  // The raw writer leaves quotes and line breaks as they are and removes only the ETX and STX, so
  // 2 ETX ! STX comes out as 2!.
  const std::string csv = "a,b\r\n\"x\",2\x03!\x02";
  ASSERT_TRUE(K_stx_write_raw(out.get(), "R", 1, csv.data(), csv.size()));
  EXPECT_EQ(buf_str(out.get()),
            "\x02R\x1c"
            "a,b\r\n\"x\",2!\x03");
  EXPECT_FALSE(K_stx_write(nullptr, "T", 1, nullptr));
  // A null identifier is accepted with length 0, as above, but refused with a length that promises
  // bytes.
  EXPECT_FALSE(K_stx_write(out.get(), nullptr, 3, nullptr));
  EXPECT_FALSE(K_stx_write_raw(out.get(), "T", 1, nullptr, 2));
}

TEST(StxWrite, IdentifierCannotEndItsField) {
  Buf out(K_buf_create(0));
  // An FS kept in the identifier would end it after a, and an ETX would end the frame early. The
  // writer drops both, so abc reads back.
  const std::string id(
      "a\x1c"
      "b\x03"
      "c",
      5);
  ASSERT_TRUE(K_stx_write(out.get(), id.data(), id.size(), nullptr));
  K_stx_msg_t m;
  ASSERT_EQ(K_stx_read(K_buf_data(out.get()), K_buf_len(out.get()), 0, &m), K_STX_COMPLETE);
  EXPECT_EQ(str(m.id, m.id_len), "abc");
  // One read covers the whole buffer, so the identifier left no stray bytes that would start a
  // second frame.
  EXPECT_EQ(m.length, K_buf_len(out.get()));
}

struct QuoteCase {
  const char* name;
  std::string value;
  std::string line;  // as written, CR LF excluded
};

// Each value is written as shown and reads back as itself.
TEST(StxWrite, QuotesValuesThatNeedItAndReadsBack) {
  // A double quote, CR, LF or FS in the value brings on the quoting; spaces and dots do not. Inner
  // quotes are doubled, so a value of one quote is written as four: the opening one, the doubled
  // one and the closing one.
  const QuoteCase cases[] = {
      {"plain", "Approved 12.50", "k=Approved 12.50"},
      {"double quote", "say \"hi\"", "k=\"say \"\"hi\"\"\""},
      {"only a quote", "\"", "k=\"\"\"\""},
      {"line feed", "a\nb", "k=\"a\nb\""},
      {"carriage return", "a\r", "k=\"a\r\""},
      {"FS",
       "a\x1c"
       "b",
       "k=\"a\x1c"
       "b\""},
      {"quote then line break", "\"\r\n\"", "k=\"\"\"\r\n\"\"\""},
  };
  for (const QuoteCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The second pair shows that the quoted value ends where it should: a missing closing quote
    // would pull the next line into k.
    Dict d = dict_of({{"k", c.value}, {"next", "1"}});
    Buf out(K_buf_create(0));
    ASSERT_TRUE(K_stx_write(out.get(), "T", 1, d.get()));
    EXPECT_EQ(buf_str(out.get()), "\x02T\x1c" + c.line + "\r\nnext=1\r\n\x03");
    K_stx_msg_t m;
    ASSERT_EQ(K_stx_read(K_buf_data(out.get()), K_buf_len(out.get()), 0, &m), K_STX_COMPLETE);
    Pairs want = {{"k", c.value}, {"next", "1"}};
    EXPECT_EQ(parse_kv(str(m.body, m.body_len)), want);
  }
}

TEST(StxWrite, EtxInAValueCannotEndTheFrame) {
  Dict d = dict_of({{"k",
                     "a\x03"
                     "b"},
                    {"after", "2"}});
  Buf out(K_buf_create(0));
  ASSERT_TRUE(K_stx_write(out.get(), "T", 1, d.get()));
  // The ETX is removed, but the value is still written in quotes although the ab that remains
  // would not need them.
  EXPECT_EQ(buf_str(out.get()), "\x02T\x1ck=\"ab\"\r\nafter=2\r\n\x03");
}

}  // namespace
