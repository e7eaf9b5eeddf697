// Test plans: status texts, table cells, result files, the row rules, selections, deleting test
// data and the report.

#include <sys/resource.h>

#include <QFile>
#include <csignal>
#include <filesystem>

#include "tester_testing.h"

namespace tester_test {
namespace {

// Follows a test plan from its CSV rows to the final report: status names, table cells, usable
// names, result files, selections, runs against the fake and the report's layout. The tests of
// free helpers and of the report need no engine. Those on TestPlans write a CSV, open it as a plan
// and judge the engine by its public fields, by what view_ recorded and by the files in the log
// directory. Each test's result is a JSON file named after it in that directory, so a file must
// exist before open() or loadTestPlan() for its status to be picked up.
TEST(TestPlanStatus, TextsBothWays) {
  EXPECT_EQ(testPlanStatusToString(0), "Not Run");
  EXPECT_EQ(testPlanStatusToString(1), "Unknown");
  EXPECT_EQ(testPlanStatusToString(2), "Pass");
  EXPECT_EQ(testPlanStatusToString(3), "Fail");
  EXPECT_EQ(testPlanStatusToString(7), "Unknown");
  // Reading ignores case but wants the whole word: "fail" is Fail, while "passed" is Unknown. An
  // empty text means Not Run, not Unknown.
  const std::pair<const char*, testplan_test_status_t> read[] = {
      {"", kTestNotRun},   {"NOT RUN", kTestNotRun}, {"PASS", kTestPass},
      {"fail", kTestFail}, {"passed", kTestUnknown}, {"Unknown", kTestUnknown}};
  for (const auto& [text, status] : read) EXPECT_EQ(testPlanStatusFromString(text), status) << text;
}

// In the display text each line break becomes one space and other spaces stay, so three breaks and
// two spaces between a and b give five spaces. The tooltip is rich text: it gets one paragraph per
// line that is not blank, with markup characters escaped, and a text of blank lines only gives no
// tooltip.
TEST(TestPlanCells, DisplayTextOnOneLineAndAnEscapedTooltip) {
  struct Case {
    const char* text;
    const char* display;
    const char* tip;
  } const cases[] = {
      {"", "", ""},
      {"one", "one", "<p>one</p>"},
      {"a\r\nb", "a b", "<p>a</p><p>b</p>"},
      {"a\n\n  \nb", "a     b", "<p>a</p><p>b</p>"},
      {"<b>&", "<b>&", "<p>&lt;b&gt;&amp;</p>"},
      {"\n", " ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const TestPlanCell cell = testPlanCellWithToolTip(c.text);
    EXPECT_EQ(cell.text.toStdString(), c.display);
    EXPECT_EQ(cell.toolTip.toStdString(), c.tip);
  }
}

// A name becomes part of file names in the log directory, so path separators and a leading dot are
// refused. Dots further in, as in "x..y", are fine.
TEST(TestPlanNames, PathsAndControlCharactersAreRefused) {
  for (const char* ok : {"t1", "sale 1.00", "a.b", "x..y"}) EXPECT_TRUE(testPlanNameUsable(ok)) << ok;
  for (const char* bad : {"", "../x", "a/b", "a\\b", ".hidden", "a\tb", "a\nb"})
    EXPECT_FALSE(testPlanNameUsable(bad)) << bad;
}

class TestPlans : public TesterFixture {
 protected:
  // The engine with `csv` open as a plan, logs in logs_.
  TesterEngine& open(const std::string& csv) {
    // The plan lies beside the log directory, not in it, so that a listing of logs_ shows only
    // what the engine or the test put there.
    write_file(logs_.file("../plan.csv"), csv);
    TesterEngine& e = engine({{"logdir", QString::fromStdString(logs_.path())}});
    e.openTestPlan(QString::fromStdString(logs_.file("../plan.csv")));
    return e;
  }
  std::string result(const char* name) { return read_file(logs_.file(std::string(name) + ".json")); }
  TempDir logs_;
};

// Headings match whatever their case and outer spaces, and names are trimmed. Of the five data
// rows three become tests: the row starting with # and the one with an empty first cell are passed
// over.
TEST_F(TestPlans, RowRulesColumnsAndDefaults) {
  TesterEngine& e = open(
      " Name ,ACTION,Amount,laneid,notes\n"
      "#c,sale,1.00,,\n"
      ",sale,1.00,,\n"
      "x,sale,1.00,,\n"
      "  t1  ,sale,1.00,,note\n"
      "t2,return,,42,\n");
  ASSERT_TRUE(e.testPlanMode);
  EXPECT_EQ(e.testPlanName, "plan");
  ASSERT_EQ(e.tests.size(), 3);
  // "x" has a first cell and a name; the empty-first-cell row is skipped.
  EXPECT_EQ(e.tests[0].name, "x");
  const testplan_test_t t1 = e.tests[1];
  EXPECT_EQ(t1.name, "t1");
  // The plan's action is not sent as it stands: a sale goes out under the h_action txnrequest.
  EXPECT_EQ(t1.h_action, "txnrequest");
  EXPECT_EQ(t1.notes, "note");
  // An empty lane cell and a missing ordernum column are both filled with made-up values of eight
  // characters. A lane given in the plan, such as 42 below, is kept.
  EXPECT_EQ(t1.laneid.size(), 8);
  EXPECT_EQ(t1.ordernum.size(), 8);
  EXPECT_EQ(e.tests[2].laneid, "42");
  EXPECT_EQ(view_.progress, "Selected: 0/3");
  EXPECT_EQ(view_.table.size(), 3);
  EXPECT_EQ(view_.table[1].name.text, "t1");
}

TEST_F(TestPlans, ResultFilesReadAndWritten) {
  // The five tests cover the ways a result can be read: a full one, whose comments are trimmed,
  // one with a status word that is not known, one without a status, one that is not JSON and one
  // with no file. Only the unknown word gives Unknown; the last three count as Not Run.
  write_file(logs_.file("p.json"), R"({"status":"PASS","comments":" ok ","timestamp":5})");
  write_file(logs_.file("u.json"), R"({"status":"maybe","comments":"","timestamp":0})");
  write_file(logs_.file("n.json"), R"({"comments":"c"})");
  write_file(logs_.file("bad.json"), "not json");
  TesterEngine& e = open("name,action,amount\np,sale,1\nu,sale,1\nn,sale,1\nbad,sale,1\nnone,sale,1\n");
  ASSERT_EQ(e.tests.size(), 5);
  EXPECT_EQ(e.tests[0].status, kTestPass);
  EXPECT_EQ(e.tests[0].comments, "ok");
  EXPECT_EQ(e.tests[0].timestamp, 5);
  EXPECT_FALSE(view_.table[0].checkToolTip.isEmpty());
  EXPECT_EQ(e.tests[1].status, kTestUnknown);
  EXPECT_EQ(e.tests[2].status, kTestNotRun);
  EXPECT_EQ(e.tests[2].comments, "c");
  EXPECT_EQ(e.tests[3].status, kTestNotRun);
  EXPECT_EQ(e.tests[4].status, kTestNotRun);
  EXPECT_TRUE(view_.table[4].checkToolTip.isEmpty());

  // A status for a test without a file; comments only for another.
  e.testPlanSetStatus(4, kTestFail);
  EXPECT_EQ(result("none"), "{\"status\":\"Fail\",\"comments\":\"\",\"timestamp\":0}\n");
  EXPECT_EQ(e.tests[4].status, kTestFail);
  // The engine still holds Fail for this test, yet the next write says Unknown. An edit builds on
  // what the file holds, and without a file the status starts as Unknown.
  QFile::remove(QString::fromStdString(logs_.file("none.json")));
  e.testPlanEditComments(4, "seen");
  EXPECT_EQ(result("none"), "{\"status\":\"Unknown\",\"comments\":\"seen\",\"timestamp\":0}\n");
  // Status only keeps comments and time.
  e.testPlanSetStatus(0, kTestFail);
  EXPECT_EQ(result("p"), "{\"status\":\"Fail\",\"comments\":\"ok\",\"timestamp\":5}\n");
}

// Files at most `bytes` long while it lives: longer writes fail (EFBIG) as on a full disk.
class FileSizeLimit {
 public:
  // The signal is ignored before the limit is set, because SIGXFSZ by default ends the process.
  // Once ignored, a write past the limit fails with an error that the code under test can handle.
  explicit FileSizeLimit(rlim_t bytes) : xfsz_(std::signal(SIGXFSZ, SIG_IGN)) {
    getrlimit(RLIMIT_FSIZE, &old_);
    rlimit small = old_;
    // Only the soft limit is lowered. An unprivileged process cannot raise a lowered hard limit
    // again, so the destructor could not restore it.
    small.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &small);
  }
  ~FileSizeLimit() {
    // Undone in reverse order: the limit is lifted before the old signal handling returns, so no
    // write can meet the small limit with the default action in force.
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, xfsz_);
  }

 private:
  rlimit old_{};
  void (*xfsz_)(int);
};

TEST_F(TestPlans, AResultIsReplacedWholeOrLeftAsItWas) {
  const std::string old_result = R"({"status":"Pass","comments":"first","timestamp":5})";
  write_file(logs_.file("a.json"), old_result);
  TesterEngine& e = open("name,action,amount\na,sale,1\n");
  ASSERT_EQ(e.tests.size(), 1);
  const std::string comments(200, 'c');
  {
    // The old result has 50 bytes, so the limit is 58. The new one needs 246 and cannot fit. Had
    // the file been rewritten in place, it would now be cut short instead of holding the old
    // result.
    FileSizeLimit limit(old_result.size() + 8);
    e.testPlanEditComments(0, QString::fromStdString(comments));
  }
  EXPECT_EQ(result("a"), old_result);
  // The failed write shows no message; the file's content is the only sign of it.
  EXPECT_TRUE(view_.messages.empty());
  e.testPlanEditComments(0, QString::fromStdString(comments));
  EXPECT_EQ(result("a"),
            "{\"status\":\"Pass\",\"comments\":\"" + comments + "\",\"timestamp\":5}\n");
  // No file is left beside it, after the failed write or the good one.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(logs_.path()))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"a.json"});
}

TEST_F(TestPlans, SelectionsCountOnceAndFollowTheStatus) {
  write_file(logs_.file("a.json"), R"({"status":"Pass"})");
  write_file(logs_.file("b.json"), R"({"status":"Fail"})");
  TesterEngine& e = open("name,action,amount\na,sale,1\nb,sale,1\nc,sale,1\n");
  // Each select call adds to the ticks instead of replacing them: Fail ticks b, Pass adds a, and
  // Not Run later adds c, which has no result file.
  e.testPlanSelectFailed();
  e.testPlanSelectPassed();
  EXPECT_EQ(view_.progress, "Selected: 2/3");
  e.testPlanSetChecked(0, true);  // no change
  EXPECT_EQ(e.selectedCount, 2);
  const QList<testplan_test_t> ticked = e.testPlanTickedTests();
  ASSERT_EQ(ticked.size(), 2);
  EXPECT_EQ(ticked[0].name, "a");
  e.testPlanSelectNotRun();
  EXPECT_EQ(view_.progress, "Selected: 3/3");
  e.testPlanDeselectAll();
  EXPECT_EQ(view_.progress, "Selected: 0/3");
  EXPECT_FALSE(view_.checked[1]);
  // A reload outside a run unticks everything.
  e.testPlanSelectAll();
  e.loadTestPlan();
  EXPECT_EQ(view_.progress, "Selected: 0/3");
  EXPECT_TRUE(e.testPlanTickedTests().isEmpty());
}

TEST_F(TestPlans, DeleteDataRemovesLogsAndResultButKeepsTheImage) {
  TesterEngine& e = open("name,action,amount\na,sale,1\nb,sale,1\n");
  const char* files[] = {"a_req.txt", "a_rsp.txt", "a_rct.txt", "a_kel.txt", "a_lkd.txt", "a.json"};
  for (const char* f : files) write_file(logs_.file(f), "x");
  write_file(logs_.file("a_rct.png"), "x");
  write_file(logs_.file("b.json"), R"({"status":"Pass"})");
  // The files were written after the plan was opened, so it is loaded again to see them. Ticking
  // comes after this, since a reload clears the ticks.
  e.loadTestPlan();
  e.testPlanSetChecked(0, true);
  // A refused question must leave everything in place; the same call is then repeated with
  // consent.
  view_.confirm_answer = false;
  e.testPlanDeleteData();
  EXPECT_TRUE(std::filesystem::exists(logs_.file("a.json")));
  view_.confirm_answer = true;
  e.testPlanDeleteData();
  for (const char* f : files) EXPECT_FALSE(std::filesystem::exists(logs_.file(f))) << f;
  EXPECT_TRUE(std::filesystem::exists(logs_.file("a_rct.png")));
  EXPECT_TRUE(std::filesystem::exists(logs_.file("b.json")));
  // The status is back to Not Run without a call to loadTestPlan() here, so deleting also
  // refreshes the tests.
  EXPECT_EQ(e.tests[0].status, kTestNotRun);
  // Nothing ticked after the reload.
  view_.messages.clear();
  e.testPlanDeleteData();
  ASSERT_EQ(view_.messages.size(), 1u);
  EXPECT_EQ(view_.messages[0].text, "No tests selected");
}

TEST_F(TestPlans, ClosingOnALoadWithoutTestsAndOpeningAnother) {
  TesterEngine& e = open("name,action,amount\nt,sale,1\n");
  ASSERT_TRUE(e.testPlanMode);
  // The only row is commented out, so the load finds no tests. The plan open before is not kept:
  // mode, CSV and name are all cleared.
  write_file(logs_.file("../other.csv"), "name,action,amount\n#t,sale,1\n");
  e.openTestPlan(QString::fromStdString(logs_.file("../other.csv")));
  EXPECT_FALSE(e.testPlanMode);
  EXPECT_EQ(e.testPlanCsv, nullptr);
  EXPECT_TRUE(e.testPlanName.isEmpty());
  ASSERT_FALSE(view_.messages.empty());
  EXPECT_EQ(view_.messages.back().text, "Test plan does not have any valid tests");
}

TEST_F(TestPlans, RetryKeepsTheIdAndStopKeepsTheRestTicked) {
  fake_->add_rule(on_h_action("txnrequest", paysim::Act::kReply, {{"h_errorcode", "SUCCESS"}}));
  TesterEngine& e = open("name,action,amount,notes,outcome\na,sale,1,n1,\nb,SALE,,,"
                         "approved\nc,return,3,,\n");
  // With a secret the requests are signed and carry h_id and h_req_sequence. Without them the
  // comparisons of the two sends below would see only empty strings.
  e.sharedSecret = e.form().halvaniSharedSecret = "s3";
  e.testPlanSelectAll();
  e.doSend();
  ASSERT_TRUE(run_until([&] { return view_.page == TesterView::kTestPlanResultPage; }));
  EXPECT_EQ(view_.progress, "Test: 1/3");
  EXPECT_EQ(view_.details[TesterView::kStatusTest], "a");
  EXPECT_EQ(view_.details[TesterView::kStatusNotes], "n1");
  EXPECT_TRUE(std::filesystem::exists(logs_.file("a_req.txt")));
  EXPECT_EQ(view_.next_info.toStdString(),
            "<pre>Name:     b\nAction:   SALE\nLane ID:  " + e.tests[1].laneid.toStdString() +
                "\nOrdernum: " + e.tests[1].ordernum.toStdString() +
                "\nStatus:   Not Run\nOutcome:  approved</pre>");
  // Next: b, sale-like in capitals, without an amount.
  e.form().testPlanDisposition = 1;
  e.form().testPlanComments = "fine";
  // The result page of the last test is still current, so without this reset run_until would
  // return at once, before the next reply has come.
  view_.page = TesterView::kProgressPage;
  e.testPlanNext();
  ASSERT_TRUE(run_until([&] { return view_.page == TesterView::kTestPlanResultPage; }));
  // Only the start of the file is compared, because the timestamp after it is the time of the run.
  EXPECT_EQ(result("a").rfind("{\"status\":\"Pass\",\"comments\":\"fine\",\"timestamp\":", 0), 0u)
      << result("a");
  EXPECT_EQ(view_.progress, "Test: 2/3");
  view_.page = TesterView::kProgressPage;
  e.testPlanRetry();
  ASSERT_TRUE(run_until([&] { return view_.page == TesterView::kTestPlanResultPage; }));
  EXPECT_EQ(view_.progress, "Test: 2/3");
  const auto sent = requests_of(*fake_, "txnrequest");
  // One send of a and two of b: the retry repeats the id of b under a new sequence, and the
  // progress stays at 2/3.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(value_of(sent[1].pairs, "h_id"), value_of(sent[2].pairs, "h_id"));
  EXPECT_NE(value_of(sent[1].pairs, "h_req_sequence"), value_of(sent[2].pairs, "h_req_sequence"));
  // The sale of b has no amount in the plan, so nsf=yes is sent in its place. value_of gives an
  // empty string for a missing pair as well as for an empty one.
  EXPECT_EQ(value_of(sent[1].pairs, "nsf"), "yes");
  EXPECT_EQ(value_of(sent[1].pairs, "amount"), "");
  EXPECT_EQ(value_of(sent[1].pairs, "laneid"), e.tests[1].laneid.toStdString());
  // Stop: the unrun third test stays ticked.
  e.testPlanStop();
  EXPECT_EQ(view_.page, TesterView::kInputPage);
  EXPECT_EQ(view_.progress, "Selected: 1/3");
  EXPECT_EQ(view_.checked, (std::vector<bool>{false, false, true}));
  EXPECT_TRUE(e.testQueue.isEmpty());
  // b was sent but stopped before a verdict, so it ends as Unknown and is no longer ticked.
  EXPECT_EQ(e.tests[1].status, kTestUnknown);
}

// A line is the name, a space, dots up to 61 characters and a mark of 11, so 72 in all: "a" gets
// 59 dots. The HTML form pads before it escapes: "a&b" has three characters and gets 57 dots,
// although it is written longer.
TEST(TestPlanReport, LinesMarksAndWrappedComments) {
  auto test = [](const QString& name, testplan_test_status_t status, const QString& comments) {
    testplan_test_t t;
    t.name = name;
    t.status = status;
    t.comments = comments;
    return t;
  };
  // Longer than the name column, so no dots are left; one space and the whole mark still follow,
  // and the line grows beyond 72.
  const QString long_name(64, QLatin1Char('n'));
  struct Case {
    const char* what;
    QString title;
    QList<testplan_test_t> tests;
    QString report;
  } const cases[] = {
      {"no title without a name", "", {test("a", kTestPass, "")},
       "a " + QString(59, '.') + "    Passed "},
      {"title and an empty line", "plan", {test("a", kTestFail, "")},
       "plan\n\na " + QString(59, '.') + " ***Failed "},
      {"comments wrapped at 4 and 60 in blocks", "", {test("a", kTestNotRun, "one\n<b> & two")},
       "a " + QString(59, '.') + "   *Not Run\n    one\n    <b> & two"},
      {"long comment", "", {test("a", kTestUnknown, QString(30, 'x') + " " + QString(30, 'y'))},
       "a " + QString(59, '.') + "  **Unknown\n    " + QString(30, 'x') + "\n    " + QString(30, 'y')},
      {"a long name keeps its mark", "", {test(long_name, kTestPass, "")},
       long_name + "     Passed "},
  };
  // In the long comment case 30 + 1 + 30 makes 61 characters, one over the width of 60, so the
  // text breaks at its space.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(TesterEngine::genReport(c.title, c.tests).toStdString(), c.report.toStdString());
  }
  // The dialog renders rich text: plan text arrives as text.
  EXPECT_EQ(TesterEngine::genReportHtml("<i>", {test("a&b", kTestPass, "")}).toStdString(),
            "<pre>&lt;i&gt;\n\na&amp;b " + std::string(57, '.') + "    Passed </pre>");
}

}  // namespace
}  // namespace tester_test
