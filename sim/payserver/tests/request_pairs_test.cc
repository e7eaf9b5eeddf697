// Request frames and their bodies read as the client request wire defines them, and the same
// pairs as kbase's STX reader gives the client side: the two readers share no code, so a fault
// of either shows here.

#include "request_pairs.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

#include "kbase/hash_dict.h"
#include "kbase/stx.h"
#include "request_reader.h"

namespace paysim {
namespace {

using namespace std::string_literals;

// The pairs kbase reads from `body`, as the simulator keeps them (texts up to a NUL).
Pairs kbase_pairs(const std::string& body) {
  K_hash_dict_t* d = K_hash_dict_create_request();
  K_stx_parse_kv(body.data(), body.size(), d);
  Pairs out;
  size_t pos = 0;
  const char *k = nullptr, *v = nullptr;
  while (K_hash_dict_next(d, &pos, &k, &v)) out.emplace_back(k, v);
  K_hash_dict_destroy(d);
  return out;
}

struct BodyCase {
  const char* what;
  std::string body;
  Pairs pairs;
};

TEST(RequestPairs, BodiesReadAsTheWireDefinesThem) {
  const BodyCase cases[] = {
      {"CR LF lines", "action=void\r\nttid=12\r\n", {{"action", "void"}, {"ttid", "12"}}},
      {"CR or LF alone", "a=1\rb=2\nc=3", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {"spaces stripped, tabs kept", "  a  =  x y  \r\nb=\tz\t", {{"a", "x y"}, {"b", "\tz\t"}}},
      {"no '=' or no key: left out", "junk\r\n=1\r\n  =2\r\nk=v", {{"k", "v"}}},
      {"a leading '=' is the key's first byte", "==1\r\n=a=2", {{"=", "1"}, {"=a", "2"}}},
      {"empty value", "a=\r\n", {{"a", ""}}},
      {"'=' in a value", "a=b=c", {{"a", "b=c"}}},
      {"quoted across lines", "a=\"x\r\ny\"\r\nb=1", {{"a", "x\r\ny"}, {"b", "1"}}},
      {"doubled quotes", "a=\"say \"\"hi\"\"\"", {{"a", "say \"hi\""}}},
      {"blanks inside quotes kept", "a=\" x \" ", {{"a", " x "}}},
      {"quote after blanks and tabs", "a= \t\"q\"", {{"a", "q"}}},
      {"rest of the line after the closing quote", "a=\"q\" tail\r\nb=2", {{"a", "q"}, {"b", "2"}}},
      {"later quote is plain text", "a=x\"y\"", {{"a", "x\"y\""}}},
      {"quote never closed: last byte dropped", "a=\"abc", {{"a", "ab"}}},
      {"quote never closed: trailing blanks first", "a=\"abc  ", {{"a", "ab"}}},
      {"quote never closed after a doubled quote", "a=\"x\"\"", {{"a", "x\""}}},
      {"lone opening quote", "a=\"", {{"a", ""}}},
      {"same key in other case: first place and spelling, later value",
       "Amount=1\r\nb=2\r\namount=3",
       {{"Amount", "3"}, {"b", "2"}}},
      {"texts end at NUL", "a=x\0y\r\nk\0z=1"s, {{"a", "x"}, {"k", "1"}}},
      {"keys differing after a NUL stay two", "k\0a=1\r\nk\0b=2"s, {{"k", "1"}, {"k", "2"}}},
      {"empty body", "", {}},
  };
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.what);
    Pairs got = {{"stale", "pair"}};
    parse_request_pairs(c.body, &got);
    EXPECT_EQ(got, c.pairs);
    EXPECT_EQ(c.pairs, kbase_pairs(c.body));
  }
}

// What a reader made of a stream: each frame as "F <id> | <pairs>", each bad run as "B <why>".
using Trace = std::vector<std::string>;

std::string frame_line(const std::string& id, const Pairs& pairs) {
  std::string s = "F " + id + " |";
  for (const auto& [k, v] : pairs) s += " [" + k + "]=[" + v + "]";
  return s;
}

Trace read_all(RequestReader* reader) {
  Trace t;
  std::string id, body;
  const char* reason = nullptr;
  for (;;) {
    RequestReader::Got got = reader->next(&id, &body, &reason);
    if (got == RequestReader::Got::kNothing) return t;
    if (got == RequestReader::Got::kBad) {
      t.push_back("B "s + reason);
      continue;
    }
    Pairs pairs;
    parse_request_pairs(body, &pairs);
    t.push_back(frame_line(id, pairs));
  }
}

Trace read_chunks(const std::vector<std::string>& chunks, size_t max_frame) {
  RequestReader reader(max_frame);
  Trace t;
  for (const std::string& c : chunks) {
    reader.feed(c.data(), c.size());
    Trace more = read_all(&reader);
    t.insert(t.end(), more.begin(), more.end());
  }
  return t;
}

struct StreamCase {
  const char* what;
  std::vector<std::string> chunks;  // fed one after the other, the reader read after each
  Trace trace;
};

TEST(RequestReader, FramesAndBadRunsAsTheWireDefinesThem) {
  const StreamCase cases[] = {
      {"two frames in one read", {"\x02" "1\x1c" "a=1\x03\x02" "2\x1c" "b=2\x03"},
       {"F 1 | [a]=[1]", "F 2 | [b]=[2]"}},
      {"a frame over three reads", {"\x02" "ab", "c\x1c" "k=", "v\x03"}, {"F abc | [k]=[v]"}},
      {"empty identifier and body", {"\x02\x1c\x03"}, {"F  |"}},
      {"FS in the body is body text", {"\x02" "i\x1c" "k=\x1cv\x03"}, {"F i | [k]=[\x1cv]"}},
      {"bytes before STX: one report", {"junk\x02" "1\x1c" "a=1\x03"},
       {"B Missing STX", "F 1 | [a]=[1]"}},
      {"STX before ETX cuts the frame", {"\x02" "1\x1c" "a=1\x02" "2\x1c" "b=2\x03"},
       {"B Missing ETX", "F 2 | [b]=[2]"}},
      {"no FS", {"\x02" "abc\x03\x02" "1\x1c" "a=1\x03"}, {"B Missing FS", "F 1 | [a]=[1]"}},
      {"too large with its ETX", {"\x02" "1\x1c" "0123456789\x03\x02" "2\x1c\x03"},
       {"B Message too large", "F 2 |"}},
      {"too large before its ETX: the rest dropped quietly",
       {"\x02" "1\x1c" "0123456789", "more", "tail\x03\x02" "2\x1c\x03"},
       {"B Message too large", "F 2 |"}},
      {"exactly the largest frame", {"\x02" "1\x1c" "a=12345\x03"}, {"F 1 | [a]=[12345]"}},
      {"incomplete frame waits", {"\x02" "1\x1c" "a=1"}, {}},
  };
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read_chunks(c.chunks, 11), c.trace);
  }
}

// The frames kbase's streaming reader finds in `stream`, bodies read by kbase.
Trace kbase_frames(const std::string& stream, size_t max_frame) {
  K_stx_reader_t* r = K_stx_reader_create(max_frame);
  K_stx_reader_feed(r, stream.data(), stream.size());
  Trace t;
  K_stx_msg_t msg;
  for (;;) {
    int rc = K_stx_reader_next(r, &msg);
    if (rc == K_STX_INCOMPLETE) break;
    if (rc != K_STX_COMPLETE) continue;
    std::string id(reinterpret_cast<const char*>(msg.id), msg.id ? msg.id_len : 0);
    std::string body(reinterpret_cast<const char*>(msg.body), msg.body ? msg.body_len : 0);
    t.push_back(frame_line(id, kbase_pairs(body)));
  }
  K_stx_reader_destroy(r);
  return t;
}

Trace frames_only(const Trace& t) {
  Trace out;
  for (const std::string& s : t)
    if (s[0] == 'F') out.push_back(s);
  return out;
}

// Random streams of frames, mostly well formed, with bodies of the bytes that matter to the
// pair reader and now and then a framing byte out of place. Both readers report bad runs in
// their own way; the frames and their pairs must be the same.
TEST(RequestReader, RandomFramesGiveKbasesPairs) {
  const unsigned seed = std::random_device{}();
  std::printf("RandomFramesGiveKbasesPairs seed %u\n", seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const std::string body_bytes = "aAbB= \t\"\"\r\n\0x"s;
  const std::string framing = "\x02\x03\x1c"s;
  std::uniform_int_distribution<size_t> body_byte(0, body_bytes.size() - 1);
  std::uniform_int_distribution<size_t> framing_byte(0, framing.size() - 1);
  std::uniform_int_distribution<int> percent(0, 99), length(0, 40), frames_per_stream(1, 20);
  constexpr size_t kMaxFrame = 48;  // some frames outgrow it

  int frames = 0;
  while (frames < 10000) {
    std::string stream;
    for (int f = frames_per_stream(rng); f > 0 && frames < 10000; --f, ++frames) {
      stream += '\x02';
      for (int i = length(rng) % 6; i > 0; --i) stream += body_bytes[body_byte(rng)];
      stream += '\x1c';
      for (int i = length(rng); i > 0; --i)
        stream += percent(rng) < 3 ? framing[framing_byte(rng)] : body_bytes[body_byte(rng)];
      stream += '\x03';
      if (percent(rng) < 5) stream += "junk";
    }
    // The simulator's reader gets the stream in pieces, as reads bring it.
    std::vector<std::string> chunks;
    for (size_t at = 0; at < stream.size();) {
      size_t n = std::min<size_t>(stream.size() - at, 1 + length(rng) * 2);
      chunks.push_back(stream.substr(at, n));
      at += n;
    }
    ASSERT_EQ(frames_only(read_chunks(chunks, kMaxFrame)), kbase_frames(stream, kMaxFrame))
        << testing::PrintToString(stream);
  }
}

}  // namespace
}  // namespace paysim
