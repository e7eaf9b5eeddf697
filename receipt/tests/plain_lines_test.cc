// The plain line primitives: breaking, alignment, label and value lines, money lines and block
// finishing.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kbase/list.h"
#include "krcpt/plain.h"
#include "krcpt/rcpt.h"
#include "receipt_testing.h"

namespace {

using namespace rcpt_test;
using Strings = std::vector<std::string>;

// A context of the given width over a result dictionary, and the list the primitives fill.
class Lines : public testing::Test {
 protected:
  void SetUp() override { width(40); }
  void TearDown() override { K_str_list_destroy(list_); }

  // Rebuilds the context from zero and starts an empty list, so a test may change the width
  // halfway. Blocks already stored in the result dictionary stay there. SetUp calls it first, when
  // list_ is still null.
  void width(size_t w) {
    ctx_ = K_rcpt_gen_t{};
    // The context only borrows the dictionary; result_ keeps ownership and outlives each context
    // set up here.
    ctx_.result = result_.get();
    ctx_.line_len = w;
    ctx_.line_break = "\r\n";
    K_rcpt_setup_rcpt_attrs(&ctx_.copy, nullptr, true);
    K_str_list_destroy(list_);
    list_ = K_str_list_create(0);
  }
  // The lines appended so far, and a fresh list for the next call.
  Strings take() {
    // The lines are copied into strings before the list that holds them is destroyed.
    Strings out;
    for (size_t i = 0; i < K_str_list_count(list_); ++i)
      out.push_back(K_str_list_get_nth(list_, i));
    K_str_list_destroy(list_);
    list_ = K_str_list_create(0);
    return out;
  }

  // Created once for each test and ordered, so blocks keep the order in which they were added.
  Dict result_{K_hash_dict_create(8, K_HASH_DICT_ORDERED)};
  K_rcpt_gen_t ctx_{};
  K_str_list_t* list_ = nullptr;
};

TEST_F(Lines, AlignmentOfShortTexts) {
  // Centring halves the free columns and rounds down: "abc" has 7 free and "abcd" 6, so both get 3
  // spaces. Nothing is padded on the right. White space around the text, a tab included, is
  // trimmed before measuring.
  width(10);
  K_rcpt_plain_format_left(&ctx_, "  abc  ", list_);
  K_rcpt_plain_format_center(&ctx_, "abc", list_);
  K_rcpt_plain_format_center(&ctx_, "abcd", list_);
  K_rcpt_plain_format_right(&ctx_, "abc\t", list_);
  K_rcpt_plain_format_center(&ctx_, "abcdefghij", list_);
  EXPECT_EQ(take(), (Strings{"abc", "   abc", "   abcd", "       abc", "abcdefghij"}));
  // Blank, null and empty texts append no line at all, not even an empty one.
  K_rcpt_plain_format_left(&ctx_, "   ", list_);
  K_rcpt_plain_format_center(&ctx_, nullptr, list_);
  K_rcpt_plain_format_right(&ctx_, "", list_);
  EXPECT_TRUE(take().empty());
}

TEST_F(Lines, BreakingAtSpacesAndInsideLongWords) {
  struct Case {
    size_t width;
    const char* text;
    Strings left;
  };
  // A line breaks at the last space that fits, and the run of spaces there is dropped, as in "aa
  // bbb...". A word longer than the width is cut at the width. A newline inside the text is no
  // place to break and stays in its piece, as in "ab\ncd".
  const Case cases[] = {
      {10, "aaaa bbbb cccc", {"aaaa bbbb", "cccc"}},
      {10, "aaaaaaaaaabbb", {"aaaaaaaaaa", "bbb"}},
      {10, "aaaaaaaaaaaaaaaaaaaaaaa", {"aaaaaaaaaa", "aaaaaaaaaa", "aaa"}},
      {10, "aaaaaaaaaa bbb", {"aaaaaaaaaa", "bbb"}},  // the space just past the width
      {10, "aa   bbbbbbbbbbbb", {"aa", "bbbbbbbbbb", "bb"}},
      {10, "ab\ncd efghijklmn", {"ab\ncd", "efghijklmn"}},
      // Widths count characters: ten two-byte letters fit, the eleventh goes on.
      {10,
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
       {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
        "\xC3\xA9"}},
      {4,
       "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC",
       {"\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", "\xE2\x82\xAC"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Sets the width and also empties the list, so rows do not mix.
    width(c.width);
    K_rcpt_plain_format_left(&ctx_, c.text, list_);
    EXPECT_EQ(take(), c.left);
  }
}

TEST_F(Lines, CentredAndRightPiecesEachTakeTheirOwnPadding) {
  // The text has 11 characters and breaks into 7 and 3. Centred they get (10 - 7) / 2 = 1 and (10
  // - 3) / 2 = 3 spaces; to the right they get 3 and 7.
  width(10);
  K_rcpt_plain_format_center(&ctx_, "abcdefg hij", list_);
  EXPECT_EQ(take(), (Strings{" abcdefg", "   hij"}));
  K_rcpt_plain_format_right(&ctx_, "abcdefg hij", list_);
  EXPECT_EQ(take(), (Strings{"   abcdefg", "       hij"}));
}

TEST_F(Lines, LeftAndRightParts) {
  struct Case {
    size_t width;
    const char *ll, *lv, *rl, *rv;
    Strings out;
  };
  // Each side is its label and value joined by a space, and both sides need at least one space
  // between them. "abcd" and "efghi" make 4 + 1 + 5 = 10 and fit; "efghij" makes 11 and does not.
  // In the last row 12 + 1 + 14 = 27 exceeds 20, so each label and value gets a line of its own,
  // spread to both edges.
  const Case cases[] = {
      {20, nullptr, "Lane:", nullptr, "1", {"Lane:" + spaces(14) + "1"}},
      {20, "Auth:", "123", "Batch:", "9", {"Auth: 123" + spaces(3) + "Batch: 9"}},
      // Labels without a value fall away; a part alone keeps its side.
      {20, "Auth:", nullptr, "Batch:", "9", {spaces(12) + "Batch: 9"}},
      {20, "Auth:", "123", "Batch:", "", {"Auth: 123"}},
      {20, nullptr, nullptr, nullptr, nullptr, {}},
      {20, "  ", "  ", nullptr, "  ", {}},
      // Exactly full: the parts meet with one space.
      {10, nullptr, "abcd", nullptr, "efghi", {"abcd efghi"}},
      // One character too long: the left part breaks, the rest goes right with the value.
      {10, nullptr, "abcd", nullptr, "efghij", {"abcd", "    efghij"}},
      {10, nullptr, "abc defgh", nullptr, "xyz", {"abc defgh", spaces(7) + "xyz"}},
      {10, nullptr, "abcdefghijklm", nullptr, "xy", {"abcdefghij", "    klm xy"}},
      // Four parts that do not fit become two pairs.
      {20,
       "Auth:",
       "123456",
       "Batch:",
       "1234567",
       {"Auth:" + spaces(9) + "123456", "Batch:" + spaces(7) + "1234567"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + (c.lv ? c.lv : "-"));
    width(c.width);
    K_rcpt_plain_format_left_right(&ctx_, c.ll, c.lv, c.rl, c.rv, list_);
    EXPECT_EQ(take(), c.out);
  }
}

TEST_F(Lines, PrefixAndMoneyLines) {
  width(20);
  // The value is trimmed and joined to its label by one space. A label without a value gives no
  // line, while a value without a label stands alone.
  K_rcpt_plain_format_left_prefix(&ctx_, "AID", " A0000000031010 ", list_);
  K_rcpt_plain_format_left_prefix(&ctx_, "TVR", nullptr, list_);
  K_rcpt_plain_format_left_prefix(&ctx_, nullptr, "alone", list_);
  EXPECT_EQ(take(), (Strings{"AID A0000000031010", "alone"}));

  // The last argument puts "- " before the amount, and that counts towards the width: 9 + 4 + 7 =
  // 20 for the discount. Text that is no money value drops the line together with its label.
  K_rcpt_plain_add_money(&ctx_, "Tip:", "2.5", list_, false);
  K_rcpt_plain_add_money(&ctx_, "Discount:", "1", list_, true);
  K_rcpt_plain_add_money(&ctx_, "Tax:", "abc", list_, false);
  K_rcpt_plain_add_money(&ctx_, "Tax:", nullptr, list_, false);
  EXPECT_EQ(take(), (Strings{"Tip:" + spaces(11) + "$2.50", "Discount:" + spaces(4) + "- $1.00"}));
}

TEST_F(Lines, BlocksAreJoinedUpperCasedAndSkippedWhenBlank) {
  // The letters cover separate upper-casing cases. The sharp s has no single capital here and
  // stays, and the capital of \xC3\xBF lies outside the Latin-1 range, so a fixed offset would not
  // find it. The empty entry remains as a blank line between the two breaks.
  K_str_list_append(list_, "Caf\xC3\xA9 na\xC3\xAFve \xC3\x9F");
  K_str_list_append(list_, "");
  K_str_list_append(list_, "total \xC3\xBF\xC4\x85");
  K_rcpt_plain_add_block(&ctx_, "cust_test", list_);
  EXPECT_EQ(block(result_.get(), "cust_test"),
            "CAF\xC3\x89 NA\xC3\x8FVE \xC3\x9F\r\n\r\nTOTAL \xC5\xB8\xC4\x84");
  // Only empties the list; the returned lines are not needed.
  take();

  // A block of blank lines alone is not stored, just like one from an empty list, so its key must
  // be missing and not merely empty.
  K_str_list_append(list_, "  ");
  K_str_list_append(list_, "");
  K_rcpt_plain_add_block(&ctx_, "cust_blank", list_);
  take();
  K_rcpt_plain_add_block(&ctx_, "cust_none", list_);
  EXPECT_FALSE(K_hash_dict_exists(result_.get(), "cust_blank"));
  EXPECT_FALSE(K_hash_dict_exists(result_.get(), "cust_none"));
}

TEST_F(Lines, MalformedUtf8IsCountedByteByByteAndKeptAsItIs) {
  width(4);
  // Each \xC3 announces a second byte that does not follow, so each counts as one column: four fit
  // and the fifth goes on.
  K_rcpt_plain_format_left(&ctx_, "\xC3\xC3\xC3\xC3\xC3", list_);
  EXPECT_EQ(take(), (Strings{"\xC3\xC3\xC3\xC3", "\xC3"}));
  // The stray \xFF and the cut-off three-byte sequence pass through unchanged, and the "z" after
  // them is still upper-cased.
  K_str_list_append(list_, "a\xFF\xE2\x82z");
  K_rcpt_plain_add_block(&ctx_, "cust_bad", list_);
  EXPECT_EQ(block(result_.get(), "cust_bad"), "A\xFF\xE2\x82Z");
}

TEST_F(Lines, NullArgumentsDoNothing) {
  K_rcpt_plain_format_left(nullptr, "x", list_);
  K_rcpt_plain_format_left(&ctx_, "x", nullptr);
  K_rcpt_plain_format_left_right(nullptr, "a", "b", "c", "d", list_);
  K_rcpt_plain_add_money(&ctx_, "x", "1", nullptr, false);
  K_rcpt_plain_add_block(nullptr, "cust_x", list_);
  K_rcpt_plain_add_block(&ctx_, nullptr, list_);
  // The calls share one list and one dictionary, so these two checks catch a line or block added
  // by any call above.
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(K_hash_dict_count(result_.get()), 0u);
}

}  // namespace
