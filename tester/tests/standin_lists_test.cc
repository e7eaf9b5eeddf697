// List replies turned into picker rows: headings in reply order, the timestamp column as "when"
// in local time.

#include <QLocale>
#include <cstdlib>
#include <ctime>
#include <optional>

#include "engine/standin_lists.h"
#include "tester_testing.h"

namespace tester_test {
namespace {

using paysim::Act;

class StandinLists : public TesterFixture {
 protected:
  void SetUp() override {
    TesterFixture::SetUp();
    if (const char* tz = std::getenv("TZ")) oldTz_ = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override {
    if (id_ != 0) K_DeleteTrans(conn_, id_);
    if (conn_) K_DestroyConn(conn_);
    QLocale::setDefault(QLocale::c());
    if (oldTz_)
      ::setenv("TZ", oldTz_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
    TesterFixture::TearDown();
  }

  // The rows of the fake's list reply `csv`, the headings appended to `headings`.
  QList<StringMap> parsed(const std::string& csv, QStringList& headings) {
    paysim::Rule list = on_h_action("tab", Act::kText);
    list.text = csv;
    fake_->add_rule(list);
    engine();
    QString error;
    EXPECT_TRUE(engine_->setupSingleTrans(conn_, id_, error, true, true)) << error.toStdString();
    K_TransKeyVal(conn_, id_, "h_action", "tab");
    EXPECT_TRUE(TesterEngine::runSingleTrans(conn_, id_, error, true)) << error.toStdString();
    return parseStandinLists(conn_, id_, headings);
  }

  K_CONN conn_ = nullptr;
  unsigned id_ = 0;
  std::optional<std::string> oldTz_;
};

TEST_F(StandinLists, TheTimestampColumnBecomesWhenInLocalTimeWithEnglishAmPm) {
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  QStringList headings{"kept"};
  const QList<StringMap> rows = parsed(
      "ttid,TimeStamp,cardholdername,amount\n"
      "T7,1700000000,Zo\xc3\xab,1.00\n"
      "T8,not a number,,2.00\n"
      "T9,1709820309,x,\n",
      headings);
  EXPECT_EQ(headings, (QStringList{"kept", "ttid", "when", "cardholdername", "amount"}));
  ASSERT_EQ(rows.size(), 3);
  EXPECT_EQ(rows[0], (StringMap{{"ttid", "T7"},
                                {"when", "11/14/23 10:13:20 pm"},
                                {"cardholdername", QString::fromUtf8("Zo\xc3\xab")},
                                {"amount", "1.00"}}));
  EXPECT_EQ(rows[1].value("when"), "1/1/70 12:00:00 am");
  EXPECT_EQ(rows[1].value("cardholdername"), "");
  EXPECT_EQ(rows[2].value("when"), "3/7/24 2:05:09 pm");
  EXPECT_FALSE(rows[2].contains("TimeStamp"));
}

TEST_F(StandinLists, AHeadingOnlyReplyGivesHeadingsAndNoRows) {
  QStringList headings;
  EXPECT_TRUE(parsed("batchnum,sub,status\n", headings).isEmpty());
  EXPECT_EQ(headings, (QStringList{"batchnum", "sub", "status"}));
}

}  // namespace
}  // namespace tester_test
