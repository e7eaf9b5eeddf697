// Writing tag sets back as BER-TLV hex text: whole sets, patterns and buffer dumps.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "ktlv/tlv.h"
#include "tlv_test_util.h"

namespace {

using tlvtest::Buf;
using tlvtest::output;
using tlvtest::parse;
using tlvtest::Set;

// Issuer scripts as a host sends them: a 72 template and two 71 templates, each holding a
// script identifier and a command.
constexpr char kScript72[] = "720D9F180499AABBCC860480CA9F17";
// The 71 templates have the same shape and length and differ in the 9F18 value and the last
// command byte, so swapping them or writing one twice changes the text.
constexpr char kOutputScript71a[] = "710D9F180411223344860480CA9F36";
constexpr char kScript71b[] = "710D9F180455667788860480CA9F13";

struct RoundTrip {
  const char* name;
  const char* in;
  const char* out;
};

// Most rows come back as they went in; the others show what parsing normalizes. In the padding row
// the FF after length 01 is a value byte and stays, while the zeros and the final FFFF lie between
// TLVs and go. The length 8102 becomes plain 02. E1 is constructed, but 01FF does not parse as
// TLV, so it is kept whole.
const RoundTrip kRoundTrips[] = {
    {"primitive tags", "9F02060000000012345F2A020978", "9F02060000000012345F2A020978"},
    {"lower case in, upper case out", "9f0201ab", "9F0201AB"},
    {"template written once, inner entries not again", "70105A0847617390010100105F2403251231",
     "70105A0847617390010100105F2403251231"},
    {"two levels of nesting", "6F118407A0000000031010A506500456495341",
     "6F118407A0000000031010A506500456495341"},
    {"three-byte tag", "DF837C03010203", "DF837C03010203"},
    {"padding dropped", "00009F0201FF00FFFF", "9F0201FF"},
    {"length written in its shortest form", "9F0281020102", "9F02020102"},
    {"top-level tag equal to an inner one is kept", "710D9F180411223344860480CA9F36860480CA9F36",
     "710D9F180411223344860480CA9F36860480CA9F36"},
    {"repeated templates", "710D9F180411223344860480CA9F36710D9F180455667788860480CA9F13",
     "710D9F180411223344860480CA9F36710D9F180455667788860480CA9F13"},
    {"constructed value that is not TLV", "E10201FF", "E10201FF"},
    {"zero length", "9F0300", "9F0300"},
    {"empty set", "", ""},
};

TEST(TlvOutput, ParsedTextComesBackUnchanged) {
  for (const RoundTrip& c : kRoundTrips) {
    SCOPED_TRACE(c.name);
    Set set = parse(c.in);
    ASSERT_TRUE(set);
    EXPECT_EQ(output(set.get()), c.out);
  }
}

// The sizes sit on both sides of each change in length form: up to 127 bytes need one length byte,
// 128 needs 81 and one more, 256 needs 82 and two, 65536 needs 83 and three.
TEST(TlvOutput, LongValuesGetLongLengths) {
  struct Case {
    size_t bytes;
    const char* length;
  };
  const Case cases[] = {{127, "7F"},     {128, "8180"},     {255, "81FF"},
                        {256, "820100"}, {65535, "82FFFF"}, {65536, "83010000"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    // Two hex digits make one byte. DF01 is a primitive tag, so the repeated AA bytes are not
    // searched for inner TLVs.
    const std::string value(2 * c.bytes, 'A');
    Set set(K_tlv_create_empty());
    ASSERT_TRUE(K_tlv_tag_insert_binary(set.get(), "DF01", value.c_str(), nullptr, 0));
    EXPECT_EQ(output(set.get()), "DF01" + std::string(c.length) + value);
  }
}

TEST(TlvOutput, PatternWritesNamedTagsInPatternOrder) {
  // In this text 72 comes before both 71 templates and 91 comes last, so the expected outputs
  // below cannot arise from set order.
  const std::string host = std::string("8A023030") + kScript72 + kOutputScript71a + kScript71b +
                           "910A11223344556677880000";
  Set set = parse(host.c_str());
  ASSERT_TRUE(set);
  struct Case {
    const char* pattern;
    std::string out;
  };
  // An exclamation mark asks for every value of a tag; without it only the first is written, so 71
  // alone leaves out the second script. Named tags that are absent are skipped, and a pattern with
  // no match gives empty text, not an error. The plain 86 finds the inner entry of the 72
  // template, the first 86 in the set.
  const Case cases[] = {
      {"71!|72!", std::string(kOutputScript71a) + kScript71b + kScript72},
      {"71|72", std::string(kOutputScript71a) + kScript72},
      {"72!", kScript72},
      {"9F27|8A|71!", std::string("8A023030") + kOutputScript71a + kScript71b},
      {"91|8a", "910A112233445566778800008A023030"},
      {"9F27|5F2A", ""},
      {"86", "860480CA9F17"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(output(set.get(), c.pattern), c.out);
  }
}

TEST(TlvOutput, DeclineReceiptTagsComeOutInTheGivenOrder) {
  Set set = parse("9F2701009F02060000000012349A032501315F2A020978");
  ASSERT_TRUE(set);
  // The four tags that are present were parsed in exactly the reverse of this order, and the
  // absent ones leave no trace.
  EXPECT_EQ(output(set.get(),
                   "5F2A|5F34|82|9A|9C|9F02|9F03|9F07|9F0D|9F0E|9F0F|9F1A|9F27|"
                   "9F34|9F36|9F37"),
            "5F2A0209789A032501319F02060000000012349F270100");
}

TEST(TlvOutput, BadPatternsAndFlagsGiveNullAndAMessage) {
  Set set = parse("9F02060000000012345F2A020978");
  ASSERT_TRUE(set);
  // The empty string is a pattern and is refused; only a null pattern stands for the whole set.
  // The other rows have an empty item, something that is no complete tag, or misplaced marks.
  const char* patterns[] = {"", "9F02||5F2A", "9F02|", "ZZ", "9F", "9F02!!", "!"};
  for (const char* p : patterns) {
    SCOPED_TRACE(p);
    char err[256] = "";
    EXPECT_EQ(K_tlv_output_tlv_pattern(0, set.get(), p, err, sizeof err), nullptr);
    EXPECT_STRNE(err, "");
  }
  char err[256] = "";
  // Zero is the only flags value accepted.
  EXPECT_EQ(K_tlv_output_tlv(1, set.get(), err, sizeof err), nullptr);
  EXPECT_STRNE(err, "");
  EXPECT_EQ(K_tlv_output_tlv(0, nullptr, err, sizeof err), nullptr);
}

TEST(TlvOutput, EntriesThatAreNoTlvGiveNullAndAMessage) {
  struct Case {
    const char* key;
    const char* value;
  };
  // The rows break the value twice, by a non-hex digit and by odd length, and then the key: no
  // hex, a tag cut short, and the padding byte.
  const Case cases[] = {{"9F02", "0G"}, {"9F02", "123"}, {"XYZ", "00"}, {"9F", "00"}, {"00", "01"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    Set set = parse("5F2A020978");
    ASSERT_TRUE(set);
    // Writes to the dictionary directly, because the K_tlv_ inserts would refuse these entries and
    // the encoder would never meet them.
    ASSERT_TRUE(K_hash_dict_insert(set.get(), c.key, c.value));
    char err[256] = "";
    EXPECT_EQ(K_tlv_output_tlv(0, set.get(), err, sizeof err), nullptr);
    EXPECT_STRNE(err, "");
    Buf buf(K_buf_create(0));
    EXPECT_FALSE(K_tlv_dump_tags_hex(set.get(), buf.get()));
    // The valid 5F2A entry comes first, yet not even its text may reach the buffer when a later
    // entry fails.
    EXPECT_EQ(K_buf_len(buf.get()), 0u);
  }
}

TEST(TlvOutput, DumpAppendsTheSameTextToABuffer) {
  Set set = parse("70105A0847617390010100105F24032512319C0100");
  ASSERT_TRUE(set);
  Buf buf(K_buf_create(0));
  // Text already in the buffer must survive; the dump goes after it.
  K_buf_add_str(buf.get(), "icc=");
  ASSERT_TRUE(K_tlv_dump_tags_hex(set.get(), buf.get()));
  EXPECT_EQ(tlvtest::buf_text(buf.get()), "icc=70105A0847617390010100105F24032512319C0100");
}

}  // namespace
