// Request bodies read into pairs as the client request wire defines them, and exactly as the
// kbase STX reader reads them into a request dictionary.

#include "request_pairs.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "kbase/hash_dict.h"
#include "kbase/stx.h"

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
      {"empty value", "a=\r\n", {{"a", ""}}},
      {"'=' in a value", "a=b=c", {{"a", "b=c"}}},
      {"quoted across lines", "a=\"x\r\ny\"\r\nb=1", {{"a", "x\r\ny"}, {"b", "1"}}},
      {"doubled quotes", "a=\"say \"\"hi\"\"\"", {{"a", "say \"hi\""}}},
      {"quote after blanks and tabs", "a= \t\"q\"", {{"a", "q"}}},
      {"rest of the line after the closing quote", "a=\"q\" tail\r\nb=2", {{"a", "q"}, {"b", "2"}}},
      {"later quote is plain text", "a=x\"y\"", {{"a", "x\"y\""}}},
      {"quote never closed: last byte dropped", "a=\"abc", {{"a", "ab"}}},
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

TEST(RequestPairs, RandomBodiesReadAsKbaseReadsThem) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const std::string alphabet = "aAbB= \t\"\r\n\0x"s;
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1), length(0, 40);
  for (int round = 0; round < 20000; ++round) {
    std::string body;
    for (size_t i = length(rng); i > 0; --i) body.push_back(alphabet[pick(rng)]);
    Pairs got;
    parse_request_pairs(body, &got);
    ASSERT_EQ(got, kbase_pairs(body)) << testing::PrintToString(body);
  }
}

}  // namespace
}  // namespace paysim
