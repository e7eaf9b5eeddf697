// Reply frames as clients read them: the kbase STX wire, byte for byte.

#include "reply_frame.h"

#include <gtest/gtest.h>

#include <string>

#include "kbase/buf.h"
#include "kbase/hash_dict.h"
#include "kbase/stx.h"

namespace paysim {
namespace {

using namespace std::string_literals;

// The frame the kbase writer makes of the same pairs in an ordered dictionary.
std::string kbase_frame(const std::string& id, const Pairs& pairs) {
  K_hash_dict_t* d = K_hash_dict_create(16, K_HASH_DICT_ORDERED);
  for (const auto& [k, v] : pairs) K_hash_dict_insert(d, k.c_str(), v.c_str());
  K_buf_t* b = K_buf_create(256);
  K_stx_write(b, id.data(), id.size(), d);
  std::string out(reinterpret_cast<const char*>(K_buf_data(b)), K_buf_len(b));
  K_buf_destroy(b);
  K_hash_dict_destroy(d);
  return out;
}

struct KvCase {
  const char* what;
  std::string id;
  Pairs pairs;
  std::string frame;
};

TEST(ReplyFrame, PairsAreQuotedStrippedAndMergedAsOnTheWire) {
  const KvCase cases[] = {
      {"plain", "7", {{"code", "AUTH"}, {"ttid", "12"}}, "\x02" "7\x1c" "code=AUTH\r\nttid=12\r\n\x03"},
      {"empty value", "1", {{"auth", ""}}, "\x02" "1\x1c" "auth=\r\n\x03"},
      {"no pairs", "1", {}, "\x02" "1\x1c\x03"},
      {"double quote", "1", {{"v", "say \"hi\""}}, "\x02" "1\x1c" "v=\"say \"\"hi\"\"\"\r\n\x03"},
      {"line feed and CR", "1", {{"v", "a\nb\rc"}}, "\x02" "1\x1c" "v=\"a\nb\rc\"\r\n\x03"},
      {"FS is kept, quoted", "1", {{"v", "a\x1c" "b"}}, "\x02" "1\x1c" "v=\"a\x1c" "b\"\r\n\x03"},
      {"STX and ETX left out", "1", {{"k\x02y", "a\x03" "b"}}, "\x02" "1\x1c" "ky=\"ab\"\r\n\x03"},
      {"value ends at NUL", "1", {{"v", "ab\0cd"s}}, "\x02" "1\x1c" "v=ab\r\n\x03"},
      {"key ends at NUL", "1", {{"k\0x"s, "1"}, {"k", "2"}}, "\x02" "1\x1c" "k=2\r\n\x03"},
      {"repeated key: first place, last value", "1",
       {{"a", "1"}, {"b", "2"}, {"a", "3"}},
       "\x02" "1\x1c" "a=3\r\nb=2\r\n\x03"},
      {"keys differing in case are two", "1", {{"a", "1"}, {"A", "2"}},
       "\x02" "1\x1c" "a=1\r\nA=2\r\n\x03"},
      {"identifier without framing bytes", "x\x1cy\x02z\x03", {{"c", "1"}},
       "\x02" "xyz\x1c" "c=1\r\n\x03"},
  };
  for (const KvCase& c : cases) {
    SCOPED_TRACE(c.what);
    Reply r;
    r.kv = c.pairs;
    std::string out = "before";
    append_reply_frame(&out, c.id, r);
    EXPECT_EQ(out, "before" + c.frame);
    EXPECT_EQ(c.frame, kbase_frame(c.id, c.pairs));
  }
}

TEST(ReplyFrame, TextBodyIsSentAsItIsButForStxAndEtx) {
  Reply r;
  r.kind = Reply::Kind::kText;
  r.text = "a,b\nx=\"1\"\x02\x03\0end\n"s;
  std::string out;
  append_reply_frame(&out, "t1", r);
  EXPECT_EQ(out, "\x02t1\x1c" "a,b\nx=\"1\"\0end\n\x03"s);
}

}  // namespace
}  // namespace paysim
