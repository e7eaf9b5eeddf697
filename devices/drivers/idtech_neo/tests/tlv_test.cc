// The NEO TLV reader, writers and builders: case tables over the pure functions.

#include "drivers/idtech_neo/tlv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kbase/codec.hpp"

namespace {

using kd::neo::Protocol;
using kd::neo::TlvContext;
using kd::neo::TlvRead;
using Bytes = std::vector<uint8_t>;

// EXPECT_TRUE marks the test as failed but does not stop it, so a bad string still returns
// whatever was decoded; the streamed text shows which input it was.
Bytes hex(const std::string& h) {
  Bytes b;
  EXPECT_TRUE(k::hex_decode(h, &b).ok()) << h;
  return b;
}

// Settings not passed here keep their defaults; a test that needs another one, such as swiped,
// sets it on the returned copy.
TlvContext on(Protocol p, kd::neo::Model m = kd::neo::Model::kNone) {
  TlvContext c;
  c.protocol = p;
  c.model = m;
  return c;
}

TEST(NeoTlv, ReaderTagsAreKeptApartFromCardTags) {
  struct Case {
    const char* name;
    Protocol p;
    std::string in;
    std::vector<std::string> card;  // names found
    std::vector<std::string> reader;
  };
  // In the second row FFEE01 holds nine bytes: DFEE25 with two, then 9A with one. Each inner tag
  // lands in the list its own name calls for, and ffee01 itself in neither. In the third row the
  // reader list stays empty because FFEE12 fills e_id instead.
  const Case cases[] = {
      {"amount and EMV result code",
       Protocol::kNeo2,
       "9F0206000000001234DFEE25020010",
       {"9f02"},
       {"dfee25"}},
      {"a constructed reader tag is unpacked",
       Protocol::kNeo2,
       "FFEE0109DFEE250200109A01AA",
       {"9a"},
       {"dfee25"}},
      {"FF EE 12 on a NEO1 reader is a primitive reader tag",
       Protocol::kNeo1,
       "FFEE120211229F0101AA",
       {"9f01"},
       {}},
      {"the same bytes on a NEO2 reader are constructed",
       Protocol::kNeo2,
       "FFEE12039A0155",
       {"9a"},
       {}},
      {"a NEO1 two-byte FF name", Protocol::kNeo1, "FFE10155", {"ffe1"}, {}},
      {"FF8105 is a constructed card tag", Protocol::kNeo2, "FF8105039A0155", {"9a"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlvRead r;
    ASSERT_TRUE(kd::neo::read_tlvs(hex(c.in), on(c.p), &r)) << r.error;
    std::vector<std::string> card, reader;
    for (const auto& [k, v] : r.card.items()) card.push_back(k);
    for (const auto& [k, v] : r.reader.items()) reader.push_back(k);
    // Comparing whole vectors checks order and count too, so a stray extra tag fails the row.
    EXPECT_EQ(card, c.card);
    EXPECT_EQ(reader, c.reader);
    EXPECT_FALSE(r.loadid.has_value());
  }
  TlvRead r;
  ASSERT_TRUE(kd::neo::read_tlvs(hex("9F0206000000001234"), on(Protocol::kNeo2), &r));
  ASSERT_NE(r.card.find("9F02"), nullptr);  // lookups ignore case
  EXPECT_EQ(*r.card.find("9F02"), "000000001234");
}

TEST(NeoTlv, BrokenListsFailWithTheirReason) {
  struct Case {
    const char* name;
    std::string in;
    const char* error;
  };
  // 9F0282 announces two length bytes and has none; 9F020600 announces six value bytes and has
  // one. In the last row the outer length is right but the inner list stops after a name, so the
  // two reasons are chained from the outside in.
  const Case cases[] = {
      {"a name cut short", "9F", "Error reading tag name"},
      {"no length", "9F02", "Error reading length of tag 9f02"},
      {"long length cut short", "9F0282", "Error reading length of tag 9f02"},
      {"value cut short", "9F020600", "Error reading value of tag 9f02"},
      {"a broken inner list", "FFEE01029F02",
       "Error reading constructed tag ffee01: Error reading length of tag 9f02"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlvRead r;
    EXPECT_FALSE(kd::neo::read_tlvs(hex(c.in), on(Protocol::kNeo2), &r));
    EXPECT_EQ(r.error, c.error);
    EXPECT_TRUE(r.card.empty());
  }
  TlvRead r;
  // Empty input and an odd number of hex digits are both refused before any tag is read, each with
  // its own error.
  EXPECT_FALSE(kd::neo::read_tlvs({}, on(Protocol::kNeo2), &r));
  EXPECT_EQ(r.error, "Missing parameters");
  EXPECT_FALSE(kd::neo::read_tlvs_hex("9F0", on(Protocol::kNeo2), &r));
  EXPECT_EQ(r.error, "Invalid parameters");
}

TEST(NeoTlv, CardDataGoesToTheResultAndNeverToTheLog) {
  // 57 masked (length byte 0xA1: long form, masked, one length byte), then DFEF4D.
  const std::string track = "4761CCCCCCCC0119D2512";
  // The track has 21 digits, so the extra 0 completes the last byte: 22 digits make 11 bytes, the
  // 0B in the length.
  const std::string masked = "57A10B" + track + "0";
  TlvContext ctx = on(Protocol::kNeo2);
  TlvRead r;
  ASSERT_TRUE(kd::neo::read_tlvs(hex(masked + "DFEF4D0411223344"), ctx, &r)) << r.error;
  ASSERT_TRUE(r.e_trackdata.has_value());
  // Each C digit comes out as * and the D as =, and the DFEF4D value follows after a bar.
  EXPECT_EQ(*r.e_trackdata, "4761********0119=25120|11223344");
  for (const std::string& line : r.log) {
    EXPECT_EQ(line.find("4761"), std::string::npos) << line;
    EXPECT_EQ(line.find("11223344"), std::string::npos) << line;
  }
  // A plain 57 and 5A: the track goes to "trackdata", neither value reaches a log line.
  ASSERT_TRUE(kd::neo::read_tlvs(hex("57084761739001010119"
                                     "5A084761739001010119"),
                                 ctx, &r));
  EXPECT_EQ(r.trackdata, "4761739001010119");
  // Only the log hides 5A; the value itself is still handed over in the card list.
  ASSERT_NE(r.card.find("5A"), nullptr);
  for (const std::string& line : r.log) EXPECT_EQ(line.find("47617390"), std::string::npos) << line;
  // Inside a constructed tag too.
  ASSERT_TRUE(kd::neo::read_tlvs(hex("FFEE010A57084761739001010119"), ctx, &r));
  EXPECT_EQ(r.trackdata, "4761739001010119");
  // The value of FFEE01 contains the whole track as well, so the outer tag's log line must not
  // show it either.
  for (const std::string& line : r.log) EXPECT_EQ(line.find("47617390"), std::string::npos) << line;
  // A swiped card keeps DFEF4D out of "e_trackdata".
  ctx.swiped = true;
  ASSERT_TRUE(kd::neo::read_tlvs(hex("DFEF4D0411223344"), ctx, &r));
  EXPECT_FALSE(r.e_trackdata.has_value());
}

TEST(NeoTlv, ReaderFactsAndLanguage) {
  TlvRead r;
  // 66 72 is "fr" in ASCII. The language is reported only when it differs from the one in the
  // context, as it does from the default here.
  ASSERT_TRUE(kd::neo::read_tlvs(hex("5F2D026672"), on(Protocol::kNeo2), &r));
  EXPECT_EQ(r.language, KD_lang_t{1});  // fr: FR
  ASSERT_TRUE(kd::neo::read_tlvs(hex("5F2D04656E6672"), on(Protocol::kNeo2), &r));
  EXPECT_FALSE(r.language.has_value());  // enfr: unchanged
  // A preference that cannot be used is still kept as a card tag.
  EXPECT_NE(r.card.find("5F2D"), nullptr);
  // The 9F4E bytes are ASCII for LOAD123456 and are stored as text, while DFEE12 is stored as hex.
  // Both have a field of their own, which is why 9F4E is absent from the card list.
  ASSERT_TRUE(kd::neo::read_tlvs(hex("9F4E0A4C4F4144313233343536"
                                     "DFEE120412345678"),
                                 on(Protocol::kNeo2), &r));
  EXPECT_EQ(r.loadid, "LOAD123456");
  EXPECT_EQ(r.e_id, "12345678");
  EXPECT_EQ(r.card.find("9F4E"), nullptr);
}

TEST(NeoTlv, BuildersAndWriters) {
  std::vector<uint8_t> out;
  std::string err;
  // 1234 fills the last two of the six bytes as 12 34, with zeros in front.
  ASSERT_TRUE(kd::neo::build_tlv_num("9F02", 1234, 6, &out, &err));
  EXPECT_EQ(out, hex("9F0206000000001234"));
  // One byte holds two decimal digits, so 12 is left over and the number is refused.
  EXPECT_FALSE(kd::neo::build_tlv_num("9F02", 1234, 1, &out, &err));
  EXPECT_EQ(err, "Number cannot be packed into width specified");
  ASSERT_TRUE(kd::neo::build_tlv_money("9F02", "12.34", 6, &out, &err));
  EXPECT_EQ(out, hex("9F0206000000001234"));
  EXPECT_FALSE(kd::neo::build_tlv_money("9F02", "-1.00", 6, &out, &err));
  EXPECT_EQ(err, "Monetary amounts must be >= $0.00");
  // 200 no longer fits the short form and gets the count byte 81; 300 is 0x012C and needs two
  // length bytes; 127 is the largest length written as a single byte.
  EXPECT_EQ(kd::neo::ber_length(200), hex("81C8"));
  EXPECT_EQ(kd::neo::ber_length(300), hex("82012C"));
  EXPECT_EQ(kd::neo::ber_length(127), hex("7F"));
  struct Refusal {
    std::string tag;
    std::string value;
    const char* error;
  };
  // Each row has a single fault, so the result does not depend on the order of the checks. "9F0"
  // and "0" are refused for their odd number of digits.
  const Refusal refusals[] = {{"", "01", "Missing tag"},
                              {"9F02", "", "Missing value"},
                              {"9F0", "01", "Invalid tag"},
                              {"9F02", "0", "Invalid value"}};
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.error);
    EXPECT_FALSE(kd::neo::build_tlv_hex(c.tag, c.value, &out, &err));
    EXPECT_EQ(err, c.error);
  }
  kd::neo::Tags tags;
  tags.set("9f02", "000000001234");
  tags.set("9f03", "000000000000");
  tags.set("9a", "261219");
  std::string text;
  // The list matches names in either case, while the output keeps the spelling and order stored in
  // tags; 9a is not listed and is left out.
  ASSERT_TRUE(kd::neo::write_tlvs_hex(tags, "9F02|9f03", &text, &err));
  EXPECT_EQ(text,
            "9f0206000000001234"
            "9f0306000000000000");
  ASSERT_TRUE(kd::neo::write_tlvs_bin(tags, nullptr, &out, &err));
  // A null list writes all three tags: twice 2 name, 1 length and 6 value bytes, then 1, 1 and 3
  // for 9a.
  EXPECT_EQ(out.size(), 9u + 9u + 5u);
  EXPECT_FALSE(kd::neo::write_tlvs_hex(kd::neo::Tags(), nullptr, &text, &err));
  EXPECT_EQ(err, "Missing data");
}

}  // namespace
