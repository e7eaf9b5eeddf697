// Range texts: entries, normalising, error messages, dumps; card type and level names.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "card_testing.h"
#include "kcard/binranges.h"

namespace {

using kctest::make_set;
using kctest::SetPtr;
using kctest::take;

// The comment line leaves neither an entry nor a blank line in the dump. The level of the second
// entry is kept, although the text was loaded as a range list and not as a level list.
TEST(RangeText, CommentedTextLoadsAndDumpsWithoutComments) {
  SetPtr set = make_set("# c\n4:13-19:VISA\n51-55:16:MC:1");
  ASSERT_TRUE(set);
  EXPECT_EQ(KC_binranges_num_ranges(set.get()), 2u);
  EXPECT_EQ(take(KC_binranges_dump_ranges(set.get())), "4:13-19:VISA\n51-55:16:MC:1\n");
}

// default_type stands in for a missing type field. With 0 there is nothing to stand in, so the
// field becomes mandatory.
struct BadRange {
  const char* text;
  KC_cardtype_t default_type;
  const char* message;
};

// Messages are compared letter for letter, so new wording in the parser needs new wording here. A
// field with bad characters is "invalid", one that is well formed but unknown is "unrecognized":
// VI5A contains a digit, FOO is just letters. The GIFT default does not rescue a wrong type name.
// Lengths run from 6 to 30, so 5 and 31 fail, and a number of 23 digits is out of range too. In -4
// the minus is taken as the separator, which leaves card_min empty.
constexpr BadRange kBadRanges[] = {
    {"# only a comment\n\n  \t\r\n", 0, "no ranges specified"},
    {";;\n;", 0, "no ranges specified"},
    {"4-5:16", 0, "unrecognized cardtype: "},
    {"40-5", KC_CARDTYPE_GIFT, "card_min and card_max must be the same number of digits: 40 vs 5"},
    {"5-4", KC_CARDTYPE_GIFT, "card_min must be <= card_max: 5 vs 4"},
    {"4:5-16:VISA", 0, "len_min out of range: '5'"},
    {"4:16-31:VISA", 0, "len_max out of range: '31'"},
    {"4:99999999999999999999999:VISA", 0, "len_min out of range: '99999999999999999999999'"},
    {"4:20-16:VISA", 0, "len_min must be <= len_max: 20 vs 16"},
    {"4:16:VISA:3", 0, "pclevel unrecognized: '3"},
    {"4:16:VISA:99999999999999999999", 0, "pclevel unrecognized: '99999999999999999999"},
    {"x4:16:VISA", 0, "invalid card_min: 'x4'"},
    {"-4:16:VISA", 0, "invalid card_min: ''"},
    {"4-4x:16:VISA", 0, "invalid card_max: '4x'"},
    {"4:1a:VISA", 0, "invalid len_min: '1a'"},
    {"4:-16:VISA", 0, "invalid len_min: ''"},
    {"4:16-2b:VISA", 0, "invalid len_max: '2b'"},
    {"4:16:VI5A", 0, "invalid card type: 'VI5A'"},
    {"4:16:VISA:x", 0, "invalid pclevel: 'x'"},
    {"4:16:FOO", KC_CARDTYPE_GIFT, "unrecognized cardtype: FOO"},
    {"4:16:OTHER", KC_CARDTYPE_GIFT, "unrecognized cardtype: OTHER"},
    {"4:16:ALL", KC_CARDTYPE_GIFT, "unrecognized cardtype: ALL"},
    {"4:16:UNKNOWN", KC_CARDTYPE_GIFT, "unrecognized cardtype: UNKNOWN"},
    // The first bad entry decides, wherever it stands.
    {"4:16:VISA\n5:16:MC\n6:5:DISC\n7:5-4", 0, "len_min out of range: '5'"},
};

// The set starts with one good entry, so a count of 1 after the failure shows that nothing was
// added. This matters most in the last row, where two good entries come before the bad one: a text
// is taken as a whole or not at all.
TEST(RangeText, BadEntryFailsWithItsMessageAndAddsNothing) {
  for (const BadRange& c : kBadRanges) {
    SCOPED_TRACE(c.text);
    SetPtr set = make_set("9:16:VISA");
    ASSERT_TRUE(set);
    char err[256] = "";
    EXPECT_FALSE(KC_binranges_add_range(set.get(), c.text, c.default_type, err, sizeof err));
    EXPECT_STREQ(err, c.message);
    EXPECT_EQ(KC_binranges_num_ranges(set.get()), 1u);
    // Level lists obey the same rules and give the same messages. This list was empty before the
    // call and has to stay empty.
    EXPECT_FALSE(KC_binranges_add_pclevel(set.get(), c.text, c.default_type, err, sizeof err));
    EXPECT_STREQ(err, c.message);
    EXPECT_EQ(KC_binranges_num_pclevel(set.get()), 0u);
  }
}

TEST(RangeText, CreateReportsWhichTextFailed) {
  struct Case {
    const char* ranges;
    const char* pclevel;
    const char* raids;
    KC_result_t result;
    const char* message;
  };
  // The texts checked before the failing one are good in each row, so the result code can point at
  // the culprit. Row 0 in the RID message is the first row after the header, here ZZ.
  const Case cases[] = {
      {"4:5:VISA", nullptr, nullptr, KC_RESULT_RANGES, "len_min out of range: '5'"},
      {"4:16:VISA", "4:16:VISA:7", nullptr, KC_RESULT_PCLEVEL, "pclevel unrecognized: '7"},
      {"4:16:VISA", "4:16:VISA:1", "id\nZZ\n", KC_RESULT_RAID,
       "RID/AIDs: Failed parsing AID data, row 0 missing or invalid rid_or_aid: ZZ"},
      // Default type 0: an entry without a type cannot be loaded this way.
      {"4:16", nullptr, nullptr, KC_RESULT_RANGES, "unrecognized cardtype: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The pointer starts with a non-null dummy, so finding nullptr afterwards shows that a failed
    // create writes to it and does not leave the old value behind.
    KC_binranges_t* set = reinterpret_cast<KC_binranges_t*>(1);
    char err[256] = "";
    EXPECT_EQ(KC_binranges_create(&set, c.ranges, c.pclevel, c.raids, err, sizeof err), c.result);
    EXPECT_EQ(set, nullptr);
    EXPECT_STREQ(err, c.message);
  }
  char err[64] = "";
  // The range text is valid, so the missing place for the result is the sole cause of the failure.
  EXPECT_EQ(KC_binranges_create(nullptr, "4:16:VISA", nullptr, nullptr, err, sizeof err),
            KC_RESULT_INVALIDUSE);
  EXPECT_STREQ(err, "Invalid use");
}

TEST(RangeText, EmptyTextsAreSkippedByCreateButRefusedByAdd) {
  SetPtr set = make_set("", nullptr, "");
  ASSERT_TRUE(set);
  EXPECT_EQ(KC_binranges_num_ranges(set.get()), 0u);
  // A set without ranges dumps as nullptr, not as an empty string, so callers must check before
  // they use the text.
  EXPECT_EQ(KC_binranges_dump_ranges(set.get()), nullptr);
  char err[64] = "";
  // This message differs from the "no ranges specified" given for a text of comments or
  // separators: here there is no text to begin with.
  EXPECT_FALSE(KC_binranges_add_range(set.get(), "", 0, err, sizeof err));
  EXPECT_STREQ(err, "Range data is empty");
  EXPECT_FALSE(KC_binranges_add_range(nullptr, "4:16:VISA", 0, err, sizeof err));
  EXPECT_STREQ(err, "Invalid use");
  // A NULL buffer or a size of 0 discards the message.
  EXPECT_FALSE(KC_binranges_add_range(set.get(), "4:5:VISA", 0, nullptr, 0));
  // The x is a marker. With size 0 the call may not write even a terminating zero into the buffer.
  err[0] = 'x';
  EXPECT_FALSE(KC_binranges_add_range(set.get(), "4:5:VISA", 0, err, 0));
  EXPECT_EQ(err[0], 'x');
}

// card_min and card_max are the prefix brought to ten digits: the lower bound is filled up with 0,
// the upper one with 9.
struct GoodEntry {
  const char* text;
  KC_cardtype_t default_type;
  uint64_t card_min, card_max;
  uint32_t len_min, len_max;
  KC_cardtype_t type;
};

// 51-55 becomes 5100000000 to 5599999999, and 0 becomes 0 to 999999999, as a number does not show
// its leading zero. A prefix of more than ten digits is cut, so 123456789012 gives 1234567890 at
// both ends. An open end, as in 4- or 13-, repeats the start value, while an empty length field
// means 12 to 20. A type in the text wins over the GIFT default, and its letter case does not
// matter.
constexpr GoodEntry kGoodEntries[] = {
    {"4::VISA", 0, 4000000000, 4999999999, 12, 20, KC_CARDTYPE_VISA},
    {"4:16:VISA", 0, 4000000000, 4999999999, 16, 16, KC_CARDTYPE_VISA},
    {"4:13-:VISA", 0, 4000000000, 4999999999, 13, 13, KC_CARDTYPE_VISA},
    {"4:16:VISA:1:ignored", 0, 4000000000, 4999999999, 16, 16, KC_CARDTYPE_VISA},
    {"4", KC_CARDTYPE_GIFT, 4000000000, 4999999999, 12, 20, KC_CARDTYPE_GIFT},
    {"4-:16:MC", 0, 4000000000, 4999999999, 16, 16, KC_CARDTYPE_MC},
    {"51-55:16:MC", 0, 5100000000, 5599999999, 16, 16, KC_CARDTYPE_MC},
    {"123456789012:16:VISA", 0, 1234567890, 1234567890, 16, 16, KC_CARDTYPE_VISA},
    {"0:6-30:visa", 0, 0, 999999999, 6, 30, KC_CARDTYPE_VISA},
    {"6011:16:debit", 0, 6011000000, 6011999999, 16, 16, KC_CARDTYPE_OTHERDEBIT},
    {"6011:16:Disc", KC_CARDTYPE_GIFT, 6011000000, 6011999999, 16, 16, KC_CARDTYPE_DISC},
};

TEST(RangeText, EntryFieldsAndDefaults) {
  for (const GoodEntry& c : kGoodEntries) {
    SCOPED_TRACE(c.text);
    // The bounds and lengths start at 1, a value that no row expects, so a field left unwritten by
    // the call shows up as a mismatch.
    uint64_t lo = 1, hi = 1;
    uint32_t lmin = 1, lmax = 1;
    KC_cardtype_t type = 1;
    ASSERT_TRUE(KC_binranges_range_data(c.text, c.default_type, &lo, &hi, &lmin, &lmax, &type));
    EXPECT_EQ(lo, c.card_min);
    EXPECT_EQ(hi, c.card_max);
    EXPECT_EQ(lmin, c.len_min);
    EXPECT_EQ(lmax, c.len_max);
    EXPECT_EQ(type, c.type);
  }
  uint64_t lo = 7;
  KC_cardtype_t type = 7;
  // A failed call sets the requested outputs to 0 and does not leave the 7 in place. nullptr is
  // accepted for values the caller does not want.
  EXPECT_FALSE(KC_binranges_range_data("4:5:VISA", 0, &lo, nullptr, nullptr, nullptr, &type));
  EXPECT_EQ(lo, 0u);
  EXPECT_EQ(type, 0u);
}

TEST(RangeText, NormalisingDropsBlanksCommentsAndEmptyLines) {
  // A comment runs to the end of its line, so the semicolon inside it does not start a new entry;
  // otherwise the words after it would be parsed as one and the load would fail. Outside comments,
  // newline and semicolon separate entries alike.
  SetPtr set = make_set(
      "  4 : 13 - 19 : VISA \r\n\t\n# a comment; with a separator\n51-55:16:MC # trailing\n;;\n"
      "6011:16:DISC;34:15:AMEX");
  ASSERT_TRUE(set);
  // The dump is ordered by lower bound and not by position in the text: 34 stands for 3400000000
  // and comes before 4000000000, although it was written last.
  EXPECT_EQ(take(KC_binranges_dump_ranges(set.get())),
            "34:15:AMEX\n4:13-19:VISA\n51-55:16:MC\n6011:16:DISC\n");
}

// Loads one entry, dumps it, loads the dump into a second set and compares the bounds, so a
// shortened line has to mean the same range as the text it came from.
TEST(RangeText, DumpLineIsTheShortestTextThatReadsBack) {
  struct Case {
    const char* text;
    const char* dump;
  };
  // A range shrinks to one prefix when that prefix pads out to the same bounds: 400-499 and 4 both
  // give 4000000000 to 4999999999. In 04 the zero has to stay, since 4 alone would mean numbers
  // ten times as high. 0-9 has no common prefix and keeps both ends. Lengths 12-20 are written out
  // although they are the default.
  const Case cases[] = {
      {"4:13-19:VISA", "4:13-19:VISA"},
      {"51-55:16:MC:1", "51-55:16:MC:1"},
      {"4000000000-4000000009:16:VISA", "400000000:16:VISA"},
      {"400-499:16:VISA", "4:16:VISA"},
      {"41-41:16:VISA:2", "41:16:VISA:2"},
      {"04:16:VISA", "04:16:VISA"},
      {"0-9:16:VISA", "0-9:16:VISA"},
      {"4111:12-20:GIFT", "4111:12-20:GIFT"},
      {"4:16:debit", "4:16:OTHERDEBIT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    SetPtr set = make_set(c.text);
    ASSERT_TRUE(set);
    std::string dump = take(KC_binranges_dump_ranges(set.get()));
    EXPECT_EQ(dump, std::string(c.dump) + "\n");
    SetPtr again = make_set(dump.c_str());
    ASSERT_TRUE(again);
    uint64_t a_lo, a_hi, b_lo, b_hi;
    ASSERT_TRUE(KC_binranges_range_data_at(set.get(), 0, &a_lo, &a_hi, nullptr, nullptr, nullptr));
    ASSERT_TRUE(
        KC_binranges_range_data_at(again.get(), 0, &b_lo, &b_hi, nullptr, nullptr, nullptr));
    EXPECT_EQ(a_lo, b_lo);
    EXPECT_EQ(a_hi, b_hi);
  }
}

TEST(RangeText, LevelDumpWritesEmptyLinesForLevelZero) {
  // The MC entry has no level field, so its level is 0 and it turns into the empty line between
  // the two others. Lines thus keep the position of their entries.
  SetPtr set = make_set(nullptr, "4:16:VISA:1\n5:16:MC\n6:16:DISC:2");
  ASSERT_TRUE(set);
  EXPECT_EQ(take(KC_binranges_dump_pclevel(set.get())), "4:16:VISA:1\n\n6:16:DISC:2\n");
  // Levels and ranges are separate lists: this set has three level entries and still no range to
  // dump.
  EXPECT_EQ(KC_binranges_dump_ranges(set.get()), nullptr);
}

TEST(RangeText, DumpCoversTheSetAndItsParentOnly) {
  SetPtr grand = make_set("1:16:VISA");
  SetPtr parent = make_set("4:16:VISA");
  KC_binranges_attach_parent(parent.get(), grand.get());
  SetPtr child(KC_binranges_create_child(parent.get()));
  ASSERT_TRUE(child);
  EXPECT_EQ(take(KC_binranges_dump_ranges(child.get())), "4:16:VISA\n");
  ASSERT_TRUE(KC_binranges_add_range(child.get(), "6:16", KC_CARDTYPE_GIFT, nullptr, 0));
  // The child's own entries come first and the parent's follow, so 6 stands before 4. The order by
  // lower bound holds within one set, not across the two.
  EXPECT_EQ(take(KC_binranges_dump_ranges(child.get())), "6:16:GIFT\n4:16:VISA\n");
  // The count goes on to the grandparent: 6, 4 and 1 make three, while the dump has two lines. The
  // number of dumped lines cannot stand in for this count.
  EXPECT_EQ(KC_binranges_num_ranges(child.get()), 3u);
}

// Adding does not look for duplicates, so loading a text a second time doubles its entries in the
// count and in the dump.
TEST(RangeText, AddingTwiceKeepsBothCopies) {
  SetPtr set = make_set("4:16:VISA");
  ASSERT_TRUE(KC_binranges_add_range(set.get(), "4:16:VISA", 0, nullptr, 0));
  EXPECT_EQ(KC_binranges_num_ranges(set.get()), 2u);
  EXPECT_EQ(take(KC_binranges_dump_ranges(set.get())), "4:16:VISA\n4:16:VISA\n");
}

TEST(RangeText, RangeDataAtCountsOnIntoTheParent) {
  SetPtr parent = make_set("4:16:VISA\n5:16:MC");
  SetPtr child(KC_binranges_create_child(parent.get()));
  ASSERT_TRUE(KC_binranges_add_range(child.get(), "6:16:DISC", 0, nullptr, 0));
  const KC_cardtype_t expected[] = {KC_CARDTYPE_DISC, KC_CARDTYPE_VISA, KC_CARDTYPE_MC};
  // Index 0 is the child's own DISC entry; 1 and 2 continue into the parent with VISA and MC. A
  // loop over KC_binranges_num_ranges therefore needs no separate step for the parent.
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    KC_cardtype_t type = 0;
    ASSERT_TRUE(KC_binranges_range_data_at(child.get(), i, nullptr, nullptr, nullptr, nullptr,
                                           &type));
    EXPECT_EQ(type, expected[i]);
  }
  // Index 3 is one past the end. The call returns false and also resets the type, so the 9 does
  // not survive.
  KC_cardtype_t type = 9;
  EXPECT_FALSE(
      KC_binranges_range_data_at(child.get(), 3, nullptr, nullptr, nullptr, nullptr, &type));
  EXPECT_EQ(type, 0u);
}

TEST(RangeText, ValidateAndSingleTextLookupDoNotNormalise) {
  struct Case {
    const char* text;
    bool ok;
    const char* message;
  };
  // Semicolons split the text but newlines do not: in the last row VISA, the newline and 5 form a
  // single type field. The blank after 4 likewise stays in card_min and spoils it. An entry
  // without a type passes here, and so does an empty text, which KC_binranges_add_range refuses.
  const Case cases[] = {
      {"", true, ""},
      {";;", true, ""},
      {"4:16:VISA;51-55:16", true, ""},
      {"4:5:VISA", false, "len_min out of range: '5'"},
      {"4 :16:VISA", false, "invalid card_min: '4 '"},
      {"4:16:VISA\n5:16:MC", false, "invalid card type: 'VISA\n5'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char err[128] = "";
    EXPECT_EQ(KC_binranges_validate_range(c.text, err, sizeof err), c.ok);
    EXPECT_STREQ(err, c.message);
  }
  // 41:16 is narrower than 4:16:VISA and names no type, so the GIFT default passed in is the
  // answer.
  EXPECT_EQ(KC_binranges_cardtype_from_range("4:16:VISA;41:16", "4111111111111111",
                                             KC_CARDTYPE_GIFT, false),
            KC_CARDTYPE_GIFT);
  EXPECT_EQ(KC_binranges_cardtype_from_range("4:16:VISA", "5111111111111111", 0, false), 0u);
  // One bad entry makes the whole text unusable. 4:16:VISA would match this account, yet the
  // result is 0, which a caller cannot tell from no match.
  EXPECT_EQ(KC_binranges_cardtype_from_range("4:16:VISA;bad", "4111111111111111", 0, false), 0u);
  EXPECT_EQ(KC_binranges_cardtype_from_range("411111:16:MC", "411111******1111", 0, true),
            KC_CARDTYPE_MC);
}

TEST(RangeText, EntryComparison) {
  // e{} zeroes the fields that are not set below, so no stray value can affect the comparison.
  auto entry = [](uint64_t lo, uint64_t hi, uint32_t lmin, uint32_t lmax, uint32_t six = 0) {
    KC_binrange_entry_t e{};
    e.card_min = lo;
    e.card_max = hi;
    e.len_min = lmin;
    e.len_max = lmax;
    e.six_digit = six;
    return e;
  };
  struct Case {
    KC_binrange_entry_t x, y;
    int result;
  };
  // x is the account, with equal bounds, and y is the range. 0 means that number and length both
  // fit, -1 that x lies below, 1 that it lies above. With the number inside, the length decides:
  // 12 is below 13-19 and gives -1, 20 is above it and gives 1. For a six-digit key the entry
  // loses its last four digits: 4111110000 to 4111119999 becomes 411111, so 411111 fits and 411112
  // lies above.
  const Case cases[] = {
      {entry(4111111111, 4111111111, 16, 16), entry(4000000000, 4999999999, 13, 19), 0},
      {entry(3000000000, 3000000000, 16, 16), entry(4000000000, 4999999999, 13, 19), -1},
      {entry(5000000000, 5000000000, 16, 16), entry(4000000000, 4999999999, 13, 19), 1},
      {entry(4111111111, 4111111111, 12, 12), entry(4000000000, 4999999999, 13, 19), -1},
      {entry(4111111111, 4111111111, 20, 20), entry(4000000000, 4999999999, 13, 19), 1},
      // A six-digit key compares against the entry's first six digits.
      {entry(411111, 411111, 16, 16, 1), entry(4111110000, 4111119999, 16, 16), 0},
      {entry(411112, 411112, 16, 16, 1), entry(4111110000, 4111119999, 16, 16), 1},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(KC_binranges_compare(&cases[i].x, &cases[i].y), cases[i].result);
  }
}

TEST(CardTypeNames, ToAndFromText) {
  struct Case {
    KC_cardtype_t type;
    const char* name;
  };
  // Groups such as ALLCREDIT have names of their own, but 3 and 0x200000 match no named value and
  // give UNKNOWN, as 0 does.
  const Case names[] = {
      {KC_CARDTYPE_VISA, "VISA"},         {KC_CARDTYPE_OTHERDEBIT, "OTHERDEBIT"},
      {KC_CARDTYPE_ACH, "ACH"},           {KC_CARDTYPE_USDEBIT, "USDEBIT"},
      {KC_CARDTYPE_ALLCREDIT, "ALLCREDIT"}, {KC_CARDTYPE_ALL, "ALL"},
      {0, "UNKNOWN"},                     {3, "UNKNOWN"},
      {0x200000, "UNKNOWN"},
  };
  for (const Case& c : names) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(KC_cardtype_to_str(c.type), c.name);
  }
  struct From {
    const char* text;
    KC_cardtype_t from_str;
    KC_cardtype_t fromstr;
  };
  // The two readers accept different names. KC_cardtype_from_str knows usdebit, ALLEBT, other and
  // Check but not DEBIT; KC_cardtype_fromstr refuses those four and reads DEBIT as OTHERDEBIT.
  // Range texts show the second pattern, as they take debit and refuse OTHER. Both readers ignore
  // letter case, and neither trims: VISA with a trailing blank gives 0.
  const From from[] = {
      {"usdebit", KC_CARDTYPE_USDEBIT, 0},   {"ALLEBT", KC_CARDTYPE_EBT, 0},
      {"visa", KC_CARDTYPE_VISA, KC_CARDTYPE_VISA}, {"DEBIT", 0, KC_CARDTYPE_OTHERDEBIT},
      {"other", KC_CARDTYPE_OTHER, 0},       {"Check", KC_CARDTYPE_CHECK, 0},
      {"UNKNOWN", 0, 0},                     {"", 0, 0},
      {"VISA ", 0, 0},                       {"interac", KC_CARDTYPE_INTERAC, KC_CARDTYPE_INTERAC},
  };
  for (const From& c : from) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(KC_cardtype_from_str(c.text), c.from_str);
    EXPECT_EQ(KC_cardtype_fromstr(c.text), c.fromstr);
  }
  EXPECT_EQ(KC_cardtype_from_str(nullptr), 0u);
  EXPECT_EQ(KC_cardtype_fromstr(nullptr), 0u);
}

// Levels outside 1 and 2 are written as "0", as 3 and -1 show. Reading goes by the exact text and
// not by its numeric value, so "02" gives 0 and not 2.
TEST(CardTypeNames, PurchaseCardLevels) {
  EXPECT_STREQ(KC_pclevel_to_str(1), "1");
  EXPECT_STREQ(KC_pclevel_to_str(2), "2");
  EXPECT_STREQ(KC_pclevel_to_str(3), "0");
  EXPECT_STREQ(KC_pclevel_to_str(-1), "0");
  EXPECT_EQ(KC_pclevel_from_str("2"), 2);
  EXPECT_EQ(KC_pclevel_from_str("02"), 0);
  EXPECT_EQ(KC_pclevel_from_str(nullptr), 0);
}

}  // namespace
