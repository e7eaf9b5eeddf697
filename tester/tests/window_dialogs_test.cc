// The pickers and the test plan's report and comments dialogs on their own: what they show for
// given rows and what they answer for a selection.

#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QTableView>

#include "window_testing.h"
#include "windows/csv_dialog.h"
#include "windows/settle_dialog.h"
#include "windows/tabs_dialog.h"
#include "windows/test_comments_dialog.h"
#include "windows/test_report_dialog.h"

namespace tester_test {
namespace {

using Row = CSVTableModel::Row;

// Opens the pickers and dialogs directly and checks what they show, what they answer for a
// selection and what is saved. The two helpers here turn a table's headings and one of its rows
// into string lists, so one comparison covers column order and empty cells as well. Rows are
// mostly written out in the tests; PickersOverReplies instead parses them from replies of the fake
// server, to check parser and picker together. For the report, save() prepares the answer to the
// file dialog before it clicks the button that opens it.
QStringList columns(const QTableView* table) {
  QStringList out;
  for (int c = 0; c < table->model()->columnCount(); ++c)
    out << table->model()->headerData(c, Qt::Horizontal).toString();
  return out;
}

// Reads through the model, so it serves plain table views and the settle dialog's table widget
// alike. A cell without data comes out as an empty string.
QStringList rowTexts(const QTableView* table, int row) {
  QStringList out;
  for (int c = 0; c < table->model()->columnCount(); ++c)
    out << table->model()->index(row, c).data().toString();
  return out;
}

TEST(ItemsDialog, ShowsTheHeadingsInOrderThenTheFirstRowsOtherKeysAndAnswersTheSelectedRow) {
  const QList<Row> rows = {{{"h_ttid", "H1"}, {"when", "1/1/70 12:00:00 am"}, {"proc", "A"}},
                           {{"h_ttid", "H2"}, {"when", "3/7/24 2:05:09 pm"}}};
  const struct {
    QStringList headings;
    QStringList shown;
  } cases[] = {
      {{"when", "h_ttid", "proc"}, {"when", "h_ttid", "proc"}},
      {{"when"}, {"when", "h_ttid", "proc"}},
  };
  // Headings only set the order and hide nothing: with "when" alone, h_ttid and proc still follow,
  // taken from the keys of the first row.
  for (const auto& c : cases) {
    CSVDialog dialog(rows, c.headings);
    EXPECT_EQ(dialog.objectName(), "CSVDialog");
    EXPECT_EQ(dialog.windowTitle(), "Items");
    EXPECT_EQ(dialog.size(), QSize(627, 433));
    auto* table = dialog.findChild<QTableView*>("csvTable");
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(columns(table), c.shown);
    EXPECT_TRUE(table->verticalHeader()->isHidden());
    EXPECT_EQ(table->editTriggers(), QAbstractItemView::NoEditTriggers);
  }
  CSVDialog dialog(rows, {"h_ttid", "when"}, nullptr);
  EXPECT_TRUE(dialog.isWindow());
  // With no row selected the answer is an empty row, which a caller can take as nothing chosen.
  EXPECT_TRUE(dialog.getData().isEmpty());
  auto* table = dialog.findChild<QTableView*>("csvTable");
  EXPECT_EQ(rowTexts(table, 1), (QStringList{"H2", "3/7/24 2:05:09 pm", ""}));
  table->selectRow(1);
  // The answer is the row as it was passed in: proc, shown as an empty cell, is not added as a
  // key.
  EXPECT_EQ(dialog.getData(), rows[1]);
}

// The parent is accepted but not kept, so Qt's deletion of children does not reach these dialogs.
// Whoever makes one has to destroy it.
TEST(ItemsDialog, IsATopLevelWindowWhateverTheParent) {
  QWidget parent;
  CSVDialog items({}, {}, &parent);
  SettleDialog settle({}, &parent);
  TabsDialog tabs({}, &parent);
  for (QWidget* w : std::initializer_list<QWidget*>{&items, &settle, &tabs}) {
    EXPECT_EQ(w->parentWidget(), nullptr) << w->objectName().toStdString();
  }
}

TEST(SettlePicker, ShowsOneRowPerBatchAndAnswersTheSelectedBatchAndTheForce) {
  const QList<SettleDialog::Row> batches = {
      {{"batch", "1"}, {"sub", "0"}, {"status", "open"}, {"trans", "3"}, {"amount", "30.00"}},
      {{"batch", "2"}, {"sub", "1"}, {"trans", "1"}, {"amount", "5.00"}}};
  SettleDialog dialog(batches);
  EXPECT_EQ(dialog.windowTitle(), "Settle");
  EXPECT_EQ(dialog.size(), QSize(517, 297));
  auto* table = dialog.findChild<QTableWidget*>("settleTable");
  ASSERT_NE(table, nullptr);
  ASSERT_EQ(table->rowCount(), 2);
  ASSERT_EQ(table->columnCount(), 5);
  QStringList heads;
  for (int c = 0; c < 5; ++c) heads << table->horizontalHeaderItem(c)->text();
  EXPECT_EQ(heads, (QStringList{"Batch", "Sub", "Status", "Trans", "Amount"}));
  EXPECT_EQ(rowTexts(table, 0), (QStringList{"1", "0", "open", "3", "30.00"}));
  // This batch came without a status key; its cell is empty and the later cells keep their
  // columns.
  EXPECT_EQ(rowTexts(table, 1), (QStringList{"2", "1", "", "1", "5.00"}));

  // Without a selection both batch and sub are "-1", so a caller has to test for that before
  // settling.
  EXPECT_EQ(dialog.getBatch(), (QPair<QString, QString>{"-1", "-1"}));
  auto* upload = dialog.findChild<QRadioButton*>("uploadSettle");
  auto* force = dialog.findChild<QRadioButton*>("forceSettle");
  ASSERT_NE(upload, nullptr);
  ASSERT_NE(force, nullptr);
  EXPECT_EQ(upload->text(), "Upload Settlement File");
  EXPECT_EQ(force->text(), "Force Settle Offline");
  EXPECT_TRUE(upload->isChecked());
  EXPECT_FALSE(dialog.isForceSettle());

  // Shown first so that the simulated mouse click below lands on a visible button that has been
  // laid out.
  dialog.show();
  table->selectRow(1);
  EXPECT_EQ(dialog.getBatch(), (QPair<QString, QString>{"2", "1"}));
  QTest::mouseClick(force, Qt::LeftButton);
  EXPECT_TRUE(dialog.isForceSettle());
  // The two radio buttons exclude each other, so choosing force also clears upload.
  EXPECT_FALSE(upload->isChecked());
}

class TabsPicker : public ::testing::Test {
 protected:
  // The rows differ on purpose: the first has keys that the table does not list, the second has an
  // empty ttid, and the third has a tax of its own that must not slip into an answer.
  TabsPicker()
      : dialog_({{{"ttid", "T7"},
                  {"when", "11/14/23 10:13:20 pm"},
                  {"amount", "10.00"},
                  {"proc", "P"},
                  {"store_type", "S"}},
                 {{"ttid", ""}, {"cardholdername", "No Id"}},
                 {{"ttid", "T9"}, {"tax", "0.20"}}}) {
    table_ = dialog_.findChild<QTableView*>("csvTable");
  }
  // Sets the text directly instead of sending keys, so the dialog receives exactly the given
  // string, leading space included.
  void type(const char* edit, const QString& text) {
    dialog_.findChild<QLineEdit*>(edit)->setText(text);
  }

  TabsDialog dialog_;
  QTableView* table_ = nullptr;
};

TEST_F(TabsPicker, ShowsTheListedColumnsAndTheTotal) {
  EXPECT_EQ(dialog_.windowTitle(), "Open Tabs");
  EXPECT_EQ(dialog_.size(), QSize(624, 436));
  auto* total = dialog_.findChild<QLabel*>("totalLbl");
  ASSERT_NE(total, nullptr);
  // The total counts rows, the one without a ttid included.
  EXPECT_EQ(total->text(), "3");
  EXPECT_EQ(dialog_.findChild<QLabel*>("label_8")->text(), "Total:");
  ASSERT_NE(table_, nullptr);
  EXPECT_EQ(columns(table_), TabsDialog::headers);
  EXPECT_EQ(TabsDialog::headers, (QStringList{"ttid", "cardholdername", "account", "amount",
                                              "examount", "tax", "when", "ordernum", "comments"}));
  // proc and store_type are left out because the columns come from TabsDialog::headers and not
  // from the row's keys.
  EXPECT_EQ(rowTexts(table_, 0),
            (QStringList{"T7", "", "", "10.00", "", "", "11/14/23 10:13:20 pm", "", ""}));
  for (const char* edit : {"amountEdit", "tipEdit", "taxEdit"})
    EXPECT_TRUE(dialog_.findChild<QLineEdit*>(edit)->text().isEmpty()) << edit;
}

// Only typed amounts join the ttid, with the tip under examount. For T9 with a tip and no tax
// typed, the row's own 0.20 would not be answered. No selection, or a row whose ttid is empty,
// gives an empty answer even when amounts were typed.
TEST_F(TabsPicker, AnswersTheSelectedTabWithTheTypedAmountsOnly) {
  const struct {
    int row;  // -1: none selected
    const char *amount, *tip, *tax;
    Row answer;
  } cases[] = {
      {0, "", "1.50", "", {{"ttid", "T7"}, {"examount", "1.50"}}},
      {2, "", "", "0.50", {{"ttid", "T9"}, {"tax", "0.50"}}},
      {2,
       " 3",
       "1",
       "0.50",
       {{"ttid", "T9"}, {"amount", " 3"}, {"examount", "1"}, {"tax", "0.50"}}},
      {-1, "3.00", "1.00", "0.50", {}},
      {1, "3.00", "", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    // All cases share one dialog, so the selection of the case before is cleared; the three edits
    // are overwritten in every case.
    table_->clearSelection();
    if (c.row >= 0) table_->selectRow(c.row);
    type("amountEdit", c.amount);
    type("tipEdit", c.tip);
    type("taxEdit", c.tax);
    EXPECT_EQ(dialog_.getData(), c.answer);
  }
}

using PickersOverReplies = ListReplyFixture;

TEST_F(PickersOverReplies, ATabListShowsItsListedColumnsWithTheTimeAndAStandinResponseListAll) {
  QStringList headings;
  const QList<StringMap> tabs = listRows(
      "tab",
      "ttid,proc,type,entrymode,card,pclevel,account,amount,cardholdername,clerkid,comments,"
      "custref,expdate,examount,cashback,ordernum,ptrannum,stationid,tax,timestamp,store_type\n"
      "T7,P1,sale,swiped,VISA,0,1111,10.00,TEST CARD,,\"table 4, window\",,1230,,,41,,,0.20,"
      "1700000000,tab\n",
      headings);
  // The timestamp column is turned into "when" in its place, so the count stays at the 21 columns
  // sent.
  EXPECT_EQ(headings.size(), 21);
  TabsDialog picker(tabs);
  EXPECT_EQ(picker.findChild<QLabel*>("totalLbl")->text(), "1");
  auto* table = picker.findChild<QTableView*>("csvTable");
  EXPECT_EQ(columns(table), TabsDialog::headers);
  // 1700000000 is 22:13:20 on 14 November 2023 in UTC, the zone set by the fixture. The quoted
  // comment keeps its comma within one cell.
  EXPECT_EQ(rowTexts(table, 0), (QStringList{"T7", "TEST CARD", "1111", "10.00", "", "0.20",
                                             "11/14/23 10:13:20 pm", "41", "table 4, window"}));

  // listRows appends to the headings, so the 21 of the tab list would otherwise stand before the
  // five of this reply.
  headings.clear();
  const QList<StringMap> responses = listRows(
      "standin", "h_ttid,ttid,timestamp,code,verbiage\nH12,5501,0,AUTH,APPROVED\n", headings);
  CSVDialog items(responses, headings);
  auto* list = items.findChild<QTableView*>("csvTable");
  EXPECT_EQ(columns(list), (QStringList{"h_ttid", "ttid", "when", "code", "verbiage"}));
  // A timestamp of 0 is shown as the start of 1970 and not as an empty cell.
  EXPECT_EQ(rowTexts(list, 0),
            (QStringList{"H12", "5501", "1/1/70 12:00:00 am", "AUTH", "APPROVED"}));
}

testplan_test_t test(const char* name, testplan_test_status_t status, const char* comments) {
  testplan_test_t t;
  t.name = name;
  t.status = status;
  t.comments = comments;
  return t;
}

class ReportDialog : public ::testing::Test {
 protected:
  // The first comment has angle brackets, an ampersand and a line break, which would be lost or
  // changed if the report were taken for HTML.
  const QList<testplan_test_t> tests_ = {
      test("Sale 1.00", kTestPass, "amount <1.00> & tip\nsecond line"),
      test("Return", kTestFail, "")};
  TempDir dir_;
};

TEST_F(ReportDialog, ShowsThePlainReportWithMarkupCharactersAsTheyAre) {
  // Runs with a title and without one, since the report has its heading lines only when there is a
  // title.
  for (const QString& title : {QString("Plan A"), QString()}) {
    TestReportDialog dialog(title, tests_, QString::fromStdString(dir_.path()));
    EXPECT_EQ(dialog.windowTitle(), "Result");
    EXPECT_EQ(dialog.size(), QSize(595, 670));
    auto* edit = dialog.findChild<QTextEdit*>("reportEdit");
    ASSERT_NE(edit, nullptr);
    EXPECT_FALSE(edit->isReadOnly());
    EXPECT_EQ(edit->toPlainText(), TesterEngine::genReport(title, tests_));
    EXPECT_TRUE(edit->toPlainText().contains("amount <1.00> & tip"));
  }
}

// Clicks Save and answers the file dialog with `file` (empty: cancels it), noting its caption,
// filter and proposed file.
struct SaveAnswer {
  QString caption, filters, proposed;
};

SaveAnswer save(TestReportDialog& dialog, const QString& file, QString* error = nullptr) {
  SaveAnswer seen;
  // Set up before the click, because the file dialog has to be answered while the click is still
  // being handled: seen is returned right after it.
  answer_next_dialog([&seen, file, error](QWidget* w) {
    auto* files = qobject_cast<QFileDialog*>(w);
    ASSERT_NE(files, nullptr);
    seen.caption = files->windowTitle();
    seen.filters = files->nameFilters().join(";;");
    // value(0) gives an empty string when nothing is proposed, where indexing an empty list would
    // be invalid.
    seen.proposed = files->selectedFiles().value(0);
    if (file.isEmpty()) {
      files->reject();
      return;
    }
    // The answer to the error message is prepared before the file dialog closes, since the message
    // follows from accepting the file.
    if (error) answer_message(error);
    files->selectFile(file);
    // QFileDialog makes done() protected, so it is called through QDialog, where it is public.
    // Being virtual, it still runs the file dialog's own version.
    static_cast<QDialog*>(files)->done(QDialog::Accepted);  // no overwrite question
  });
  dialog.show();
  QTest::mouseClick(
      dialog.findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Save),
      Qt::LeftButton);
  return seen;
}

TEST_F(ReportDialog, SaveWritesTheEditedTextIntoTheChosenFileAndCloses) {
  const QString dir = QString::fromStdString(dir_.path());
  TestReportDialog dialog("Plan A", tests_, dir);
  auto* edit = dialog.findChild<QTextEdit*>("reportEdit");
  // The cursor starts at the top, so it is moved to the end for the typed text to follow the
  // report.
  edit->moveCursor(QTextCursor::End);
  QTest::keyClicks(edit, " ok");
  const SaveAnswer seen = save(dialog, dir + "/report.txt");
  EXPECT_EQ(seen.caption, "Save Report");
  EXPECT_EQ(seen.filters, "Text files (*.txt)");
  EXPECT_EQ(seen.proposed, dir + "/report.txt");
  EXPECT_EQ(QString::fromStdString(read_file(dir_.file("report.txt"))),
            TesterEngine::genReport("Plan A", tests_) + " ok");
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

TEST_F(ReportDialog, AnUnwritableFileIsReportedAndACancelledOneWritesNothing) {
  const QString dir = QString::fromStdString(dir_.path());
  TestReportDialog dialog("Plan A", tests_, dir);
  // A file that cannot be made, and one that opens but takes no data.
  for (const QString& file : {dir + "/missing/report.txt", QString("/dev/full")}) {
    QString error;
    save(dialog, file, &error);
    EXPECT_EQ(error, "Could not save report") << file.toStdString();
    // The dialog closes after a failed save too; save() shows the same one again for the next
    // round.
    EXPECT_FALSE(dialog.isVisible());
  }

  // An empty name makes save() cancel the file dialog. That also closes the report, and no file
  // appears under the proposed name.
  save(dialog, QString());
  EXPECT_FALSE(QFile::exists(dir + "/report.txt"));
  EXPECT_FALSE(dialog.isVisible());
}

// With an empty log directory the proposed path falls back to report.txt in the home directory.
// The file dialog is cancelled, so nothing is written there.
TEST_F(ReportDialog, WithoutALogDirectoryTheHomeDirectoryIsProposed) {
  TestReportDialog dialog("", tests_, QString());
  const SaveAnswer seen = save(dialog, QString());
  EXPECT_EQ(seen.proposed, QDir::homePath() + "/report.txt");
}

TEST(CommentsDialog, ShowsAndAnswersPlainText) {
  const QString comments = "<b>bold</b> & more\nline two";
  TestCommentsDialog dialog(comments);
  EXPECT_EQ(dialog.windowTitle(), "Test Comments");
  EXPECT_EQ(dialog.size(), QSize(400, 300));
  auto* edit = dialog.findChild<QPlainTextEdit*>("commentsEdit");
  ASSERT_NE(edit, nullptr);
  EXPECT_EQ(edit->toPlainText(), comments);
  EXPECT_EQ(dialog.getComments(), comments);
  // Typing markup at the end shows that the edited text, too, comes back literally and not as
  // formatting.
  edit->moveCursor(QTextCursor::End);
  QTest::keyClicks(edit, " <i>");
  EXPECT_EQ(dialog.getComments(), comments + " <i>");
}

}  // namespace
}  // namespace tester_test
