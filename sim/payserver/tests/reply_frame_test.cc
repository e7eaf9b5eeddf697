// Reply frames as clients read them: the kbase STX wire, byte for byte.

#include "reply_frame.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "kbase/buf.h"
#include "kbase/hash_dict.h"
#include "kbase/stx.h"

namespace paysim {
namespace {

using namespace std::string_literals;

// The frame the kbase writer makes of the same pairs in an ordered dictionary.
std::string kbase_frame(const std::string& id, const Pairs& pairs) {
  // The ordered dictionary gives the writer its pairs in the order of insertion. A repeated key
  // keeps its first place and takes the later value, which the table's a=1, b=2, a=3 case relies
  // on.
  K_hash_dict_t* d = K_hash_dict_create(16, K_HASH_DICT_ORDERED);
  // c_str() hands over a text only up to its first NUL, so "ab\0cd" goes in as "ab".
  for (const auto& [k, v] : pairs) K_hash_dict_insert(d, k.c_str(), v.c_str());
  K_buf_t* b = K_buf_create(256);
  K_stx_write(b, id.data(), id.size(), d);
  // The bytes are copied by length, so a NUL would not cut them, and before the buffer that owns
  // them is destroyed.
  std::string out(reinterpret_cast<const char*>(K_buf_data(b)), K_buf_len(b));
  K_buf_destroy(b);
  K_hash_dict_destroy(d);
  return out;
}

// STX, identifier, FS, body, ETX.
std::string frame(const std::string& id, const std::string& body) {
  return "\x02" + id + "\x1c" + body + "\x03";
}

// One case: id and pairs go in, wire_id and body are what must stand before and after the FS.
// wire_id is separate because framing bytes are dropped from the identifier: "x\x1cy\x02z\x03"
// becomes "xyz".
struct KvCase {
  const char* what;
  std::string id;
  Pairs pairs;
  std::string wire_id;
  std::string body;
};

// Each case is held against a hand-written frame and against kbase's own, so an error shared by
// both writers still shows. Whether to quote is decided on the value as given: "a\x03z" loses its
// ETX and is still written as "az" in quotes.
TEST(ReplyFrame, PairsAreQuotedStrippedAndMergedAsOnTheWire) {
  const KvCase cases[] = {
      {"plain", "7", {{"code", "AUTH"}, {"ttid", "12"}}, "7", "code=AUTH\r\nttid=12\r\n"},
      {"empty value", "1", {{"auth", ""}}, "1", "auth=\r\n"},
      {"no pairs", "1", {}, "1", ""},
      {"double quote", "1", {{"v", "say \"hi\""}}, "1", "v=\"say \"\"hi\"\"\"\r\n"},
      {"line feed and CR", "1", {{"v", "a\nb\rc"}}, "1", "v=\"a\nb\rc\"\r\n"},
      {"FS is kept, quoted", "1", {{"v", "a\x1cz"}}, "1", "v=\"a\x1cz\"\r\n"},
      {"STX and ETX left out", "1", {{"k\x02y", "a\x03z"}}, "1", "ky=\"az\"\r\n"},
      {"value ends at NUL", "1", {{"v", "ab\0cd"s}}, "1", "v=ab\r\n"},
      {"key ends at NUL", "1", {{"k\0x"s, "1"}, {"k", "2"}}, "1", "k=2\r\n"},
      {"repeated key: first place, last value",
       "1",
       {{"a", "1"}, {"b", "2"}, {"a", "3"}},
       "1",
       "a=3\r\nb=2\r\n"},
      {"keys differing in case are two", "1", {{"a", "1"}, {"A", "2"}}, "1", "a=1\r\nA=2\r\n"},
      {"identifier without framing bytes", "x\x1cy\x02z\x03", {{"c", "1"}}, "xyz", "c=1\r\n"},
  };
  for (const KvCase& c : cases) {
    SCOPED_TRACE(c.what);
    Reply r;
    r.kv = c.pairs;
    // Text already in the output must survive, since frames are appended. The substr(6) below
    // skips these six characters.
    std::string out = "before";
    append_reply_frame(&out, c.id, r);
    EXPECT_EQ(out, "before" + frame(c.wire_id, c.body));
    EXPECT_EQ(out.substr(6), kbase_frame(c.id, c.pairs));
  }
}

TEST(ReplyFrame, RandomPairsFramedAsKbaseFramesThem) {
  // Each run draws a new seed; the trace prints it with a failure.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // Mostly plain bytes, so that a single special one lands anywhere in a long text.
  const std::string special = "\x02\x03\x1c\r\n\"\0"s;
  std::uniform_int_distribution<int> percent(0, 99), length(0, 24), count(0, 6);
  auto text = [&] {
    std::string t;
    for (int i = length(rng); i > 0; --i) {
      int p = percent(rng);
      t.push_back(p < 4 ? special[static_cast<size_t>(p) % special.size()]
                        : static_cast<char>('a' + p % 3));
    }
    return t;
  };
  for (int round = 0; round < 20000; ++round) {
    std::string id = text();
    Pairs pairs;
    // Texts may be empty and keys may repeat, so merging is exercised here too.
    for (int i = count(rng); i > 0; --i) pairs.emplace_back(text(), text());
    Reply r;
    r.kv = pairs;
    std::string out;
    append_reply_frame(&out, id, r);
    ASSERT_EQ(out, kbase_frame(id, pairs)) << testing::PrintToString(pairs);
  }
}

// Unlike a pair's value, a text body is neither quoted nor ended at a NUL: the quotes, the line
// feeds and the \0 before "end" all arrive, and only \x02 and \x03 are taken out.
TEST(ReplyFrame, TextBodyIsSentAsItIsButForStxAndEtx) {
  Reply r;
  r.kind = Reply::Kind::kText;
  r.text = "a,b\nx=\"1\"\x02\x03\0end\n"s;
  std::string out;
  append_reply_frame(&out, "t1", r);
  EXPECT_EQ(out, frame("t1", "a,b\nx=\"1\"\0end\n"s));
}

}  // namespace
}  // namespace paysim
