// The formatter's texts, checked against the widths and examples of the receipt layout.

#include <gtest/gtest.h>

#include "engine/formatter.h"

namespace {

QString sp(int n) { return QString(n, QLatin1Char(' ')); }

TEST(FormatterKvs, EqualsSignsLineUpAfterTheLongestKey) {
  EXPECT_EQ(Formatter::formatKVS({{"a", "1"}, {"bcd", "2"}}), "a   = 1\nbcd = 2");
  EXPECT_EQ(Formatter::formatKVS({}), "");
}

struct WrapCase {
  const char* name;
  QString text;
  int indent, width;
  QString expected;
};

TEST(FormatterWrap, BreaksAtSpacesCutsLongWordsAndNormalisesItsArguments) {
  const WrapCase cases[] = {
      {"three words in ten", "abcd efgh ijkl", 0, 10, "abcd efgh\nijkl"},
      {"long word cut in pieces", QString(25, 'x'), 0, 10,
       QString(10, 'x') + "\n" + QString(10, 'x') + "\n" + QString(5, 'x')},
      {"empty text", "", 0, 40, ""},
      {"empty lines kept, CR removed", "ab\r\n\ncd", 0, 40, "ab\n\ncd"},
      {"runs of spaces survive", "a  b", 0, 40, "a  b"},
      {"width 0 counts as 10", "abcd efgh ijkl", 0, 0, "abcd efgh\nijkl"},
      {"indent not below the width is dropped", "abcd", 12, 10, "abcd"},
      {"indent on every non-empty line", "abcd\n\nefgh", 2, 40, "  abcd\n\n  efgh"},
  };
  for (const WrapCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Formatter::formatWrapLine(c.text, c.indent, c.width), c.expected);
  }
}

TEST(FormatterWrap, IndentedLinesFitTheirWidth) {
  QString text;
  for (int i = 0; i < 40; ++i) text += "word" + QString::number(i) + " ";
  const QStringList lines = Formatter::formatWrapLine(text, 4, 60).split('\n');
  ASSERT_GT(lines.size(), 1);
  for (const QString& l : lines) {
    if (l.isEmpty()) continue;
    EXPECT_TRUE(l.startsWith(sp(4))) << l.toStdString();
    EXPECT_LE(l.size(), 60);
  }
}

TEST(FormatterReceiptLines, CenterRightAndLeftRightFillFortyColumns) {
  EXPECT_EQ(Formatter::formatReceiptCenter("1234567"), sp(16) + "1234567" + sp(16));
  EXPECT_EQ(Formatter::formatReceiptCenter(QString(40, 'c')), QString(40, 'c'));
  const QStringList two = Formatter::formatReceiptCenter(QString(20, 'a') + " " + QString(20, 'b'))
                              .split('\n');
  ASSERT_EQ(two.size(), 2);
  EXPECT_EQ(two[0], sp(10) + QString(20, 'a') + sp(10));
  EXPECT_EQ(two[1], sp(10) + QString(20, 'b') + sp(10));
  EXPECT_EQ(Formatter::formatReceiptRight("abc"), sp(37) + "abc");
  EXPECT_EQ(Formatter::formatReceiptLeftRight("Total:", "$1.00"), "Total:" + sp(29) + "$1.00");
  EXPECT_EQ(Formatter::formatReceiptLeftRight(QString(20, 'l'), QString(19, 'r')),
            QString(20, 'l') + " " + QString(19, 'r'));
  EXPECT_EQ(Formatter::formatReceiptLeftRight(QString(20, 'l') + ":", QString(19, 'r')),
            QString(20, 'l') + ":" + QString(19, 'r'));
}

TEST(FormatterMoney, SumsPlainAmountsInCents) {
  struct Case {
    QStringList amounts;
    const char* expected;
  };
  const Case cases[] = {
      {{"5"}, "$5.00"},       {{"5."}, "$5.00"},      {{".5"}, "$0.50"},
      {{".05"}, "$0.05"},     {{"12.5"}, "$12.50"},   {{"1.5", "2.25"}, "$3.75"},
      {{}, "$0.00"},          {{"."}, "$0.00"},       {{" 7 "}, "$7.00"},
      {{"abc", "1"}, "$1.00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.amounts.join(",").toStdString());
    EXPECT_EQ(Formatter::formatReceiptMoney(c.amounts), c.expected);
  }
}

TEST(FormatterReceipt, BlocksInOrderWithExampleItemsBeforeTheMoney) {
  const StringMap reply = {{"h_rcpt_merch_merch_info", "INFO"},
                           {"h_rcpt_merch_reference", "REF"},
                           {"h_rcpt_merch_money", "MONEY"},
                           {"h_rcpt_merch_notice", "NOTICE"},
                           {"h_rcpt_cust_merch_info", "CINFO"}};
  const QString item = sp(0) + "Example Item 1" + sp(21) + "$#.##";
  EXPECT_EQ(Formatter::formatReceiptLeftRight("Example Item 1", "$#.##"), item);
  const QString merchant = "INFO\n\nREF\n\n" + item + "\n" + "Example Item 2" + sp(21) +
                           "$#.##\n" + "Example Item 3" + sp(21) + "$#.##\n\nMONEY\n\nNOTICE\n";
  EXPECT_EQ(Formatter::formatReceiptDefault(reply, false), merchant);
  EXPECT_EQ(Formatter::formatReceipt(reply), merchant + "\n------\n\n" + "CINFO\n");
}

TEST(FormatterReceipt, MonerisOrderAndTheEdgesOfAnEmptyReceipt) {
  const StringMap spdh = {{"merch_proc", "SPDH"},
                          {"h_rcpt_merch_reference", "REF"},
                          {"h_rcpt_merch_type", "TYPE"},
                          {"h_rcpt_merch_items", "ITEMS"},
                          {"h_rcpt_merch_money", "MONEY"}};
  EXPECT_EQ(Formatter::formatReceiptDefault(spdh, false), "TYPE\n\nITEMS\n\nMONEY\n\nREF\n");
  EXPECT_EQ(Formatter::formatReceipt({{"code", "AUTH"}}), "");
  EXPECT_EQ(Formatter::formatReceipt({{"h_rcpt_cust_notice", "N"}}), "");
  // A block of the plain variant counts for the notice of the later variant.
  EXPECT_EQ(Formatter::formatReceiptDefault(
                {{"h_rcpt_plain_cust_emv", "EMV"}, {"h_rcpt_plain_cust_notice", "N"}}, true),
            "EMV\n\nN\n");
}

TEST(FormatterTestStatus, DotsFillTheWidth) {
  const QString line = Formatter::formatTestStatus("abcdef", 2, 72);
  EXPECT_EQ(line, "abcdef " + QString(54, '.') + " " + "   Passed ");
  EXPECT_EQ(line.size(), 72);
  EXPECT_EQ(Formatter::formatTestStatus(QString(80, 'n'), 3, 72), QString(80, 'n') + "  ***Failed ");
  EXPECT_EQ(Formatter::formatTestStatus("t", 9, 20), "t " + QString(17, '.') + " ");
}

}  // namespace
