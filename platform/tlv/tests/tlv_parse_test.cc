// Parsing BER-TLV hex text into tag sets: the hex view and the text view.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ktlv/tlv.h"
#include "tlv_test_util.h"

namespace {

using tlvtest::listing;
using tlvtest::parse;
using tlvtest::Set;
using Listing = std::vector<std::string>;

// 70 template holding a PAN and an expiry: the shape of a READ RECORD response.
constexpr char kRecord[] = "70105A0847617390010100105F2403251231";

TEST(TlvParse, AmountAndCurrencyGiveHexValuesInInputOrder) {
  // Holds other text beforehand, so the last check proves that success clears the buffer.
  char err[256] = "untouched";
  Set set(K_tlv_parse_tlv("9F02060000000012345F2A020978", err, sizeof err));
  ASSERT_TRUE(set);
  EXPECT_STREQ(K_tlv_tag_get_data_raw(set.get(), "9F02"), "000000001234");
  EXPECT_STREQ(K_tlv_tag_get_data_raw(set.get(), "5F2A"), "0978");
  EXPECT_EQ(listing(set.get()), (Listing{"9F02=000000001234", "5F2A=0978"}));
  EXPECT_STREQ(err, "");
}

TEST(TlvParse, LowerCaseInputGivesUpperCaseTagsAndValuesFoundInEitherCase) {
  Set set = parse("9f02060000000012ab5f2a020978");
  ASSERT_TRUE(set);
  // Keys and values are stored in upper case whatever the input used. The lookup below brings its
  // tag to the same case.
  EXPECT_EQ(listing(set.get()), (Listing{"9F02=0000000012AB", "5F2A=0978"}));
  EXPECT_STREQ(K_tlv_tag_get_data_raw(set.get(), "9f02"), "0000000012AB");
}

struct GoodCase {
  const char* name;
  const char* hex;
  Listing entries;
};

// Entries are listed in input order, with a template ahead of what it contains. FFEE01 counts as a
// tag because FF is followed by EE, whose high bit announces a third byte; its value AA is no
// complete TLV, so nothing is listed under it. In the last row the zeros stay in the value of E1
// but are skipped when its inner TLVs are read.
const GoodCase kGood[] = {
    {"empty text", "", {}},
    {"padding only", "0000FFFF", {}},
    {"three-byte tag", "DF837C03010203", {"DF837C=010203"}},
    {"zero length", "9F0300", {"9F03="}},
    {"zeros between and fill after", "00009F0201FF00005F2A020978FFFF", {"9F02=FF", "5F2A=0978"}},
    {"FF starting a tag is no padding", "FFEE0101AA", {"FFEE01=AA"}},
    {"non-minimal long length", "9F02810500000012345F2A020978", {"9F02=0000001234", "5F2A=0978"}},
    {"constructed value keeps itself and gives its inner TLVs",
     kRecord,
     {"70=5A0847617390010100105F2403251231", "5A=4761739001010010", "5F24=251231"}},
    {"two levels of nesting",
     "6F118407A0000000031010A506500456495341",
     {"6F=8407A0000000031010A506500456495341", "84=A0000000031010", "A5=500456495341",
      "50=56495341"}},
    {"constructed value that is not TLV has no inner entries",
     "E10201FF9C0100",
     {"E1=01FF", "9C=00"}},
    {"constructed value with padding inside",
     "E106009F02010100009C0100",
     {"E1=009F02010100", "9F02=01", "9C=00"}},
};

TEST(TlvParse, ValidTextsGiveTheirEntries) {
  for (const GoodCase& c : kGood) {
    SCOPED_TRACE(c.name);
    // Needs no initial value, as the parser writes text here on success and on failure alike.
    char err[256];
    Set set(K_tlv_parse_tlv(c.hex, err, sizeof err));
    ASSERT_TRUE(set) << err;
    EXPECT_EQ(listing(set.get()), c.entries);
  }
}

TEST(TlvParse, LongLengthsReadTheWholeValue) {
  struct Case {
    const char* length;
    size_t bytes;
  };
  // 7F is the largest length in one byte. From 81 on, the low bits of the first byte count the
  // length bytes that follow, so 820100 reads as 0x0100, or 256.
  const Case cases[] = {
      {"7F", 127}, {"8180", 128}, {"81FF", 255}, {"820100", 256}, {"83010000", 65536}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string value(2 * c.bytes, 'C');
    // The trailing 9C proves that the parser stops exactly at the end of the value: one byte too
    // many or too few would spoil it.
    Set set = parse(("DF01" + std::string(c.length) + value + "9C0100").c_str());
    ASSERT_TRUE(set);
    EXPECT_EQ(K_tlv_tag_get_data_raw(set.get(), "DF01"), value);
    // The length is in bytes, half the number of stored characters.
    EXPECT_EQ(K_tlv_tag_get_data_length(set.get(), "DF01"), static_cast<long>(c.bytes));
    EXPECT_STREQ(K_tlv_tag_get_data_raw(set.get(), "9C"), "00");
  }
}

TEST(TlvParse, TemplatesNestedTooDeepStayWholeWithoutInnerEntries) {
  struct Case {
    int levels;
    size_t entries;
  };
  // With 16 levels the set lists 16 templates and the innermost 9C, 17 entries. One level more and
  // only the outermost template is listed, with no partial descent.
  const Case cases[] = {{16, 17}, {17, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.levels);
    std::string hex = "9C0100";
    // Wraps from the inside out. The text starts at 3 bytes and grows by 2 per level, so the
    // largest length is 3 + 2 * 16 = 35, which still fits the one-byte form used here.
    for (int i = 0; i < c.levels; ++i) {
      char len[3];
      std::snprintf(len, sizeof len, "%02X", static_cast<unsigned>(hex.size() / 2));
      hex = "E1" + std::string(len) + hex;
    }
    Set set = parse(hex.c_str());
    ASSERT_TRUE(set);
    EXPECT_EQ(listing(set.get()).size(), c.entries);
    // Passing the depth limit costs the inner entries but no data, since the outer value is kept
    // in full.
    EXPECT_EQ(tlvtest::output(set.get()), hex);
  }
}

TEST(TlvParse, RepeatedTagKeepsEveryValueAndLookupsGiveTheFirst) {
  Set set = parse("9F0201019C01009F020102");
  ASSERT_TRUE(set);
  EXPECT_STREQ(K_tlv_tag_get_data_raw(set.get(), "9F02"), "01");
  ASSERT_EQ(K_hash_dict_get_count(set.get(), "9F02"), 2u);
  // The index counts from zero, so 1 is the second value.
  EXPECT_STREQ(K_hash_dict_get_nth(set.get(), "9F02", 1), "02");
}

// The last field is a fragment that the message must contain, which leaves the rest of the wording
// free to change.
struct BadCase {
  const char* name;
  const char* hex;
  const char* message_part;
};

// In the second overrun row the length promises 5 bytes and 3 are there, after a first TLV that
// was fine: one bad TLV rejects the whole text. 80 as a length is refused, and so is 84 with its
// four length bytes, although they spell the small value 1. 8201 promises two length bytes and has
// one.
const BadCase kBad[] = {
    {"odd length", "9F0", "odd"},
    {"not hex", "9F02GG", "hex"},
    {"value past the end", "9F020600000000", "past the end"},
    {"second value past the end", "5F2A0209789F0205000000", "past the end"},
    {"tag cut short", "9F", "truncated tag"},
    {"tag continued past three bytes", "DF83840501AA", "longer than 3"},
    {"missing length", "9F02", "missing length"},
    {"indefinite length", "7080", "length encoding"},
    {"four length bytes after the first", "9F0284000000010A", "length encoding"},
    {"length bytes cut short", "9F028201", "truncated length"},
    {"trailing garbage after a TLV", "9F020101DF", "truncated tag"},
};

TEST(TlvParse, InvalidTextsGiveNullAndAMessage) {
  for (const BadCase& c : kBad) {
    SCOPED_TRACE(c.name);
    char err[256] = "";
    EXPECT_EQ(K_tlv_parse_tlv(c.hex, err, sizeof err), nullptr);
    EXPECT_NE(std::string(err).find(c.message_part), std::string::npos) << err;
    // The text view rejects the same inputs, here without an error buffer.
    EXPECT_EQ(K_tlv_parse_tlv_text(c.hex, nullptr, 0), nullptr);
  }
}

TEST(TlvParse, NullTextOrNoErrorBufferStillFailsCleanly) {
  char err[256] = "";
  EXPECT_EQ(K_tlv_parse_tlv(nullptr, err, sizeof err), nullptr);
  EXPECT_STRNE(err, "");
  // The length says six bytes and none follow; the failure must not need a buffer for its message.
  EXPECT_EQ(K_tlv_parse_tlv("9F0206", nullptr, 0), nullptr);
  char tiny[4];
  EXPECT_EQ(K_tlv_parse_tlv("9F0206", tiny, sizeof tiny), nullptr);
  // The message is cut to three characters so that the terminator still fits in the four bytes.
  EXPECT_EQ(std::string(tiny).size(), 3u);
}

TEST(TlvParse, ErrorTextNeverCarriesTheCardNumber) {
  char err[256] = "";
  // The number is read completely before the lone 57 at the end fails for want of a length, so the
  // parser has the digits at hand when it writes the message.
  EXPECT_EQ(K_tlv_parse_tlv("5A08476173900101001057", err, sizeof err), nullptr);
  EXPECT_STRNE(err, "");
  EXPECT_EQ(std::string(err).find("47617390"), std::string::npos) << err;
}

// The text view.

TEST(TlvParseText, Track2UsesEqualsAndDropsThePad) {
  // The value fills 16 bytes, so its 31 characters of track data carry one F to complete the last
  // byte.
  Set set(K_tlv_parse_tlv_text("57104761739001010010D25122011234567F", nullptr, 0));
  ASSERT_TRUE(set);
  EXPECT_STREQ(K_tlv_tag_get_data_raw(set.get(), "57"), "4761739001010010=25122011234567");
}

TEST(TlvParseText, ValuesReadAsTheirFormatSays) {
  struct Case {
    const char* name;
    const char* hex;
    const char* tag;
    const char* text;
  };
  // The trailing space of the name is kept, as it belongs to the value. The 19-digit number loses
  // its F, while the 16-digit one has none to lose. Amounts keep their leading zeros, because the
  // numeric format is shown as digits and not as a number.
  const Case cases[] = {
      {"cardholder name as characters", "5F200B534D4954482F4A4F484E20", "5F20", "SMITH/JOHN "},
      {"application label", "500B5649534120435245444954", "50", "VISA CREDIT"},
      {"language preference", "5F2D04656E6672", "5F2D", "enfr"},
      {"preferred name", "9F120443415244", "9F12", "CARD"},
      {"odd PAN without its pad", "5A0A4761739001010010123F", "5A", "4761739001010010123"},
      {"even PAN as it is", "5A084761739001010010", "5A", "4761739001010010"},
      {"track 2 without pad", "5705476173D251", "57", "476173=251"},
      {"numeric amount as digits", "9F0206000000001234", "9F02", "000000001234"},
      {"entry mode as digits", "9F390107", "9F39", "07"},
      {"binary TVR as hex", "95050000008000", "95", "0000008000"},
      {"unknown tag as hex", "DF0102ABCD", "DF01", "ABCD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Set set(K_tlv_parse_tlv_text(c.hex, nullptr, 0));
    ASSERT_TRUE(set);
    EXPECT_STREQ(K_tlv_tag_get_data_raw(set.get(), c.tag), c.text);
  }
}

TEST(TlvParseText, InnerEntriesAreTextWhileTheTemplateStaysHex) {
  Set set(K_tlv_parse_tlv_text("701857104761739001010010D25122011234567F5F2003414243", nullptr, 0));
  ASSERT_TRUE(set);
  // The hex of 70 still shows the D separator and the F pad that the 57 entry, read from the same
  // bytes, no longer has.
  EXPECT_EQ(listing(set.get()), (Listing{"70=57104761739001010010D25122011234567F5F2003414243",
                                         "57=4761739001010010=25122011234567", "5F20=ABC"}));
}

// Lookups.

TEST(TlvLookup, GetDataCopiesOnlyWhenTheValueFits) {
  Set set = parse("9F02060000000012345F2A020978");
  ASSERT_TRUE(set);
  // Twelve digits and the terminator fit exactly. The buffer below is one byte smaller and must be
  // refused.
  char buf[13] = "x";
  EXPECT_TRUE(K_tlv_tag_get_data(set.get(), "9f02", buf, sizeof buf));
  EXPECT_STREQ(buf, "000000001234");
  char small[12] = "x";
  EXPECT_FALSE(K_tlv_tag_get_data(set.get(), "9F02", small, sizeof small));
  // The earlier x is gone: a failed copy leaves an empty string, never a cut value. The same holds
  // for the missing tag below, where the buffer still had the amount.
  EXPECT_STREQ(small, "");
  EXPECT_FALSE(K_tlv_tag_get_data(set.get(), "9F03", buf, sizeof buf));
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(K_tlv_tag_get_data_raw(set.get(), "9F03"), nullptr);
  EXPECT_EQ(K_tlv_tag_get_data_length(set.get(), "5F2A"), 2);
  EXPECT_EQ(K_tlv_tag_get_data_length(set.get(), "9F03"), -1);
}

TEST(TlvLookup, NumericValuesFollowTheTagFormat) {
  struct Case {
    const char* hex;
    const char* tag;
    bool ok;
    uint64_t value;
  };
  // Numeric tags are read as decimal digits and the others as big-endian bytes, so 001A under 9F36
  // is 26. Leading zero bytes do not count: nine bytes starting 0000 leave seven that matter and
  // fit, while nine starting with 01 do not. Twenty nines exceed 64 bits. A zero-length value has
  // no number, just as a missing tag has none.
  const Case cases[] = {
      {"9F0206000000001234", "9F02", true, 1234},
      {"5F2A020978", "5F2A", true, 978},
      {"9F390107", "9F39", true, 7},
      {"9F3602001A", "9F36", true, 26},
      {"9F2608FFFFFFFFFFFFFFFF", "9F26", true, UINT64_MAX},
      {"9F26090000FFFFFFFFFFFFFF", "9F26", true, 0xFFFFFFFFFFFFFFull},
      {"9F260901FFFFFFFFFFFFFFFF", "9F26", false, 0},
      {"9F02060000000012AB", "9F02", false, 0},
      {"9F020A99999999999999999999", "9F02", false, 0},
      {"9F0200", "9F02", false, 0},
      {"9F0200", "9F03", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    Set set = parse(c.hex);
    ASSERT_TRUE(set);
    uint64_t n = 99;
    EXPECT_EQ(K_tlv_tag_get_data_numeric(set.get(), c.tag, &n), c.ok);
    if (c.ok) {
      EXPECT_EQ(n, c.value);
    }
  }
}

TEST(TlvLookup, TagTypeFollowsTheConstructedBitAndRejectsBadTags) {
  struct Case {
    const char* tag;
    K_tlv_tag_type_t type;
  };
  // The constructed bit is 0x20 of the first byte: set in 70, BF and FF, clear in 9F, 5A and DF.
  // The invalid rows are tags that are empty, incomplete, too long, followed by an extra byte, or
  // not hex.
  const Case cases[] = {
      {"9F02", K_TLV_TAG_PRIMITIVE},   {"5a", K_TLV_TAG_PRIMITIVE},
      {"DF837C", K_TLV_TAG_PRIMITIVE}, {"70", K_TLV_TAG_CONSTRUCTED},
      {"BF0C", K_TLV_TAG_CONSTRUCTED}, {"FFEE01", K_TLV_TAG_CONSTRUCTED},
      {"", K_TLV_TAG_INVALID},         {"9F", K_TLV_TAG_INVALID},
      {"9F0201", K_TLV_TAG_INVALID},   {"00", K_TLV_TAG_INVALID},
      {"ZZ", K_TLV_TAG_INVALID},       {"DF838485", K_TLV_TAG_INVALID},
      {"9F0", K_TLV_TAG_INVALID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(K_tlv_tag_type(c.tag), c.type);
  }
  EXPECT_EQ(K_tlv_tag_type(nullptr), K_TLV_TAG_INVALID);
}

TEST(TlvLookup, TagNamesKnowEmvElementsInEitherCaseAndNothingElse) {
  EXPECT_STREQ(K_tlv_tag_name("9F02"), "Amount, Authorised (Numeric)");
  EXPECT_STREQ(K_tlv_tag_name("9f02"), "Amount, Authorised (Numeric)");
  EXPECT_NE(K_tlv_tag_name("BF0C"), nullptr);
  // A well-formed tag without a known name gives null, the same as an empty or null one.
  EXPECT_EQ(K_tlv_tag_name("DF01"), nullptr);
  EXPECT_EQ(K_tlv_tag_name(""), nullptr);
  EXPECT_EQ(K_tlv_tag_name(nullptr), nullptr);
}

}  // namespace
