// List replies turned into picker rows: headings in reply order, the timestamp column as "when"
// in local time.

#include <QLocale>

#include "tester_testing.h"

namespace tester_test {
namespace {

// Feeds comma-separated replies through listRows and checks the headings and rows that come back.
// Headings are appended to the caller's list, and each row is a map keyed by them. The default
// locale is shared by the whole process, so it is saved when the fixture is built and restored in
// TearDown.
class StandinLists : public ListReplyFixture {
 protected:
  void TearDown() override {
    QLocale::setDefault(savedLocale_);
    ListReplyFixture::TearDown();
  }
  const QLocale savedLocale_;
  QList<StringMap> parsed(const std::string& csv, QStringList& headings) {
    return listRows("tab", csv, headings);
  }
};

TEST_F(StandinLists, TheTimestampColumnBecomesWhenInLocalTimeWithEnglishAmPm) {
  // With this default, a time formatted by locale would carry Korean day halves, so the expected
  // am and pm prove that the locale is not used.
  QLocale::setDefault(QLocale(QLocale::Korean, QLocale::SouthKorea));  // 오전/오후
  // The entry already in the list must still come first afterwards.
  QStringList headings{"kept"};
  const QList<StringMap> rows = parsed(
      "ttid,TimeStamp,cardholdername,amount\n"
      "T7,1700000000,Zo\xc3\xab,1.00\n"
      "T8,not a number,,2.00\n"
      "T9,1709820309,x,\n",
      headings);
  EXPECT_EQ(headings, (QStringList{"kept", "ttid", "when", "cardholdername", "amount"}));
  ASSERT_EQ(rows.size(), 3);
  // 1700000000 is 22:13:20 UTC on 14 November 2023, so the expected text holds when the tests run
  // with UTC as local time.
  EXPECT_EQ(rows[0], (StringMap{{"ttid", "T7"},
                                {"when", "11/14/23 10:13:20 pm"},
                                {"cardholdername", QString::fromUtf8("Zo\xc3\xab")},
                                {"amount", "1.00"}}));
  // Text that is not a number counts as 0, the start of the epoch, and the row is kept.
  EXPECT_EQ(rows[1].value("when"), "1/1/70 12:00:00 am");
  EXPECT_EQ(rows[1].value("cardholdername"), "");
  EXPECT_EQ(rows[2].value("when"), "3/7/24 2:05:09 pm");
  // The column is matched whatever its case, and its old key is replaced, not kept beside when.
  EXPECT_FALSE(rows[2].contains("TimeStamp"));
}

TEST_F(StandinLists, AHeadingOnlyReplyGivesHeadingsAndNoRows) {
  QStringList headings;
  // A reply with no data lines is not an error: the headings are still filled in, so an empty
  // picker can show its columns.
  EXPECT_TRUE(parsed("batchnum,sub,status\n", headings).isEmpty());
  EXPECT_EQ(headings, (QStringList{"batchnum", "sub", "status"}));
}

}  // namespace
}  // namespace tester_test
