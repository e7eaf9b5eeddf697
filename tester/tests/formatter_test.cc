// The formatter's texts, checked against the widths and examples of the receipt layout.

#include <gtest/gtest.h>

#include "engine/formatter.h"

namespace {

QString sp(int n) { return QString(n, QLatin1Char(' ')); }

// Each line fills the 40 columns: 14 characters of name, 21 spaces and 5 of price.
const QString kItem1 = "Example Item 1" + sp(21) + "$#.##";
const QString kItems = kItem1 + "\nExample Item 2" + sp(21) + "$#.##\nExample Item 3" + sp(21) +
                       "$#.##";

// The call is kept as a function so it runs inside the loop, under the trace that names its case.
struct FormatCase {
  const char* name;
  std::function<QString()> run;
  QString expected;
};

// The layout's own examples, one row each.
TEST(Formatter, LayoutExamples) {
  using F = Formatter;
  // Receipt lines are 40 wide. Centring 7 characters leaves 33 spaces, 16 on each side, and the
  // odd one is dropped, so that line is 39 long. A text of 41 is wrapped at its space first, and
  // each half of 20 gets 10 spaces per side. "Total:" and "$1.00" take 11 columns, leaving 29
  // between them. The status line adds up to 72: 7 for the name and its space, 54 dots, a space,
  // and 10 for the mark.
  const FormatCase cases[] = {
      {"kvs lines up the equals signs", [] { return F::formatKVS({{"a", "1"}, {"bcd", "2"}}); },
       "a   = 1\nbcd = 2"},
      {"kvs of nothing", [] { return F::formatKVS({}); }, ""},
      {"center of 7 characters", [] { return F::formatReceiptCenter("1234567"); },
       sp(16) + "1234567" + sp(16)},
      {"center of 41 characters", [] { return F::formatReceiptCenter(QString(20, 'a') + " " + QString(20, 'b')); },
       sp(10) + QString(20, 'a') + sp(10) + "\n" + sp(10) + QString(20, 'b') + sp(10)},
      {"left-right with a colon", [] { return F::formatReceiptLeftRight("Total:", "$1.00"); },
       "Total:" + sp(29) + "$1.00"},
      {"left-right of 20 and 19", [] { return F::formatReceiptLeftRight(QString(20, 'l'), QString(19, 'r')); },
       QString(20, 'l') + " " + QString(19, 'r')},
      {"wrap three words in 10", [] { return F::formatWrapLine("abcd efgh ijkl", 0, 10); },
       "abcd efgh\nijkl"},
      {"wrap a 25-character word in 10", [] { return F::formatWrapLine(QString(25, 'x'), 0, 10); },
       QString(10, 'x') + "\n" + QString(10, 'x') + "\n" + QString(5, 'x')},
      {"wrap nothing", [] { return F::formatWrapLine("", 0, 40); }, ""},
      {"money 5", [] { return F::formatReceiptMoney("5"); }, "$5.00"},
      {"money 5.", [] { return F::formatReceiptMoney("5."); }, "$5.00"},
      {"money .5", [] { return F::formatReceiptMoney(".5"); }, "$0.50"},
      {"money 1.5 and 2.25", [] { return F::formatReceiptMoney(QStringList{"1.5", "2.25"}); },
       "$3.75"},
      {"no receipt blocks", [] { return F::formatReceipt({{"code", "AUTH"}}); }, ""},
      {"money without items gets the examples",
       [] { return F::formatReceiptDefault({{"h_rcpt_merch_money", "M"}}, false); },
       kItems + "\n\nM\n"},
      {"a notice alone is not shown", [] { return F::formatReceipt({{"h_rcpt_cust_notice", "N"}}); },
       ""},
      {"test status of 6 characters in 72",
       [] { return F::formatTestStatus("abcdef", 2, 72); },
       "abcdef " + QString(54, '.') + " " + "   Passed "},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run(), c.expected);
  }
}

// Arguments out of range are corrected rather than refused: a width of 0 becomes 10, and an indent
// of 12 in a width of 10 becomes none. The callback gets each piece after wrapping: 45 characters
// split into 40 and 5, and the second is pushed right by 35 spaces.
TEST(FormatterWrap, NormalisesItsArgumentsAndKeepsSpacesAndEmptyLines) {
  const FormatCase cases[] = {
      {"empty lines kept, CR removed", [] { return Formatter::formatWrapLine("ab\r\n\ncd", 0, 40); },
       "ab\n\ncd"},
      {"runs of spaces survive", [] { return Formatter::formatWrapLine("a  b", 0, 40); }, "a  b"},
      {"width 0 counts as 10", [] { return Formatter::formatWrapLine("abcd efgh ijkl", 0, 0); },
       "abcd efgh\nijkl"},
      {"indent not below the width is dropped",
       [] { return Formatter::formatWrapLine("abcd", 12, 10); }, "abcd"},
      {"indent on every non-empty line",
       [] { return Formatter::formatWrapLine("abcd\n\nefgh", 2, 40); }, "  abcd\n\n  efgh"},
      {"callback on each piece",
       [] { return Formatter::formatWrapLine(QString(45, 'r'), 0, 40, Formatter::formatReceiptRight); },
       QString(40, 'r') + "\n" + sp(35) + QString(5, 'r')},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run(), c.expected);
  }
}

// The width includes the indent, so with 4 and 60 at most 56 columns are left for words.
TEST(FormatterWrap, IndentedLinesFitTheirWidth) {
  QString text;
  for (int i = 0; i < 40; ++i) text += "word" + QString::number(i) + " ";
  const QStringList lines = Formatter::formatWrapLine(text, 4, 60).split('\n');
  // Makes sure the text did wrap; a single line would leave the loop with little to show.
  ASSERT_GT(lines.size(), 1);
  for (const QString& l : lines) {
    // Empty lines get no indent, so the prefix check would fail on them.
    if (l.isEmpty()) continue;
    EXPECT_TRUE(l.startsWith(sp(4))) << l.toStdString();
    EXPECT_LE(l.size(), 60);
  }
}

// A text of exactly 40 passes unchanged. A left part ending in a colon may touch the right one: 21
// and 19 fill the line with no space between, where a left part without a colon keeps one.
TEST(FormatterReceiptLines, FortyColumnsExactlyOrTheColonRule) {
  EXPECT_EQ(Formatter::formatReceiptCenter(QString(40, 'c')), QString(40, 'c'));
  EXPECT_EQ(Formatter::formatReceiptRight("abc"), sp(37) + "abc");
  EXPECT_EQ(Formatter::formatReceiptLeftRight(QString(20, 'l') + ":", QString(19, 'r')),
            QString(20, 'l') + ":" + QString(19, 'r'));
}

// Amounts are added up, and one that can't be read counts as zero: "abc" and "1" make $1.00. ".05"
// must stay five hundredths and not turn into fifty, and spaces around a number are ignored.
TEST(FormatterMoney, OddAmountsCountAsTheirDigitsOrNothing) {
  struct Case {
    QStringList amounts;
    const char* expected;
  };
  const Case cases[] = {
      {{".05"}, "$0.05"}, {{"12.5"}, "$12.50"}, {{}, "$0.00"},
      {{"."}, "$0.00"},   {{" 7 "}, "$7.00"},   {{"abc", "1"}, "$1.00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.amounts.join(",").toStdString());
    EXPECT_EQ(Formatter::formatReceiptMoney(c.amounts), c.expected);
  }
}

// The reply has a money block but no items block, so the example items are put in just before the
// money. The customer copy has only its own information block, hence no examples, and follows the
// merchant copy after the dashed line.
TEST(FormatterReceipt, BlocksInOrderMerchantCopyFirst) {
  const StringMap reply = {{"h_rcpt_merch_merch_info", "INFO"},
                           {"h_rcpt_merch_reference", "REF"},
                           {"h_rcpt_merch_money", "MONEY"},
                           {"h_rcpt_merch_notice", "NOTICE"},
                           {"h_rcpt_cust_merch_info", "CINFO"}};
  const QString merchant = "INFO\n\nREF\n\n" + kItems + "\n\nMONEY\n\nNOTICE\n";
  EXPECT_EQ(Formatter::formatReceiptDefault(reply, false), merchant);
  EXPECT_EQ(Formatter::formatReceipt(reply), merchant + "\n------\n\n" + "CINFO\n");
}

TEST(FormatterReceipt, MonerisOrderAndBlocksOfThePlainVariant) {
  const StringMap spdh = {{"merch_proc", "SPDH"},
                          {"h_rcpt_merch_reference", "REF"},
                          {"h_rcpt_merch_type", "TYPE"},
                          {"h_rcpt_merch_items", "ITEMS"},
                          {"h_rcpt_merch_money", "MONEY"}};
  // With SPDH as merch_proc the reference moves behind the money and the type leads. The items
  // come from the reply here, so no examples are added.
  EXPECT_EQ(Formatter::formatReceiptDefault(spdh, false), "TYPE\n\nITEMS\n\nMONEY\n\nREF\n");
  // A block of the plain variant counts for the notice of the later variant.
  EXPECT_EQ(Formatter::formatReceiptDefault(
                {{"h_rcpt_plain_cust_emv", "EMV"}, {"h_rcpt_plain_cust_notice", "N"}}, true),
            "EMV\n\nN\n");
}

// A name of 80 is longer than the whole width of 72: it is not cut, gets no dots and keeps two
// spaces before the mark. Status 9 has no mark, so the dots take up that room as well: 2 for "t "
// plus 17 dots and a space make 20.
TEST(FormatterTestStatus, LongNamesKeepTwoSpacesAndUnknownStatusHasNoMark) {
  EXPECT_EQ(Formatter::formatTestStatus(QString(80, 'n'), 3, 72), QString(80, 'n') + "  ***Failed ");
  EXPECT_EQ(Formatter::formatTestStatus("t", 9, 20), "t " + QString(17, '.') + " ");
}

}  // namespace
