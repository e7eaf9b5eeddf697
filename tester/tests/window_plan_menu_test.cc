// The test plan table's context menu and the report of the ticked tests, on a plan opened from
// the command line with a log directory.

#include <QClipboard>
#include <QFileDialog>
#include <QMenu>
#include <QPlainTextEdit>

#include "window_testing.h"

namespace tester_test {
namespace {

// Runs `act` on the next popup menu as soon as it is open, then closes it.
void answer_menu(std::function<void(QMenu*)> act) {
  // Polls every 5 ms, because the menu is opened after this function returns and its event loop is
  // what lets the timer fire.
  auto* timer = new QTimer;
  QObject::connect(timer, &QTimer::timeout, [timer, act = std::move(act)] {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (!menu) return;
    // Stopped before `act` runs: `act` may enter an event loop of its own, where a running timer
    // would fire again on the same menu. deleteLater() and not delete, since the lambda being
    // executed belongs to the timer's connection.
    timer->stop();
    timer->deleteLater();
    act(menu);
    menu->close();
  });
  timer->start(5);
}

// Searches depth first, testing an entry's own text before its submenu. "Pass" is thus found
// inside "Set Status" without the caller naming the submenu; null when no entry matches.
QAction* entry(QMenu* menu, const QString& text) {
  for (QAction* a : menu->actions()) {
    if (a->text() == text) return a;
    if (a->menu())
      if (QAction* inner = entry(a->menu(), text)) return inner;
  }
  return nullptr;
}

// Opens a plan of two tests that differ in their history: t1 has no files in the log directory,
// while t2 has a failed result with a comment and a Kel log. Row 0 is t1 and row 1 is t2.
class WindowPlanMenu : public WindowFixture {
 protected:
  void SetUp() override {
    WindowFixture::SetUp();
    // A failed ASSERT returns only from the function it stands in, so each step that may fail is
    // followed by this check.
    if (HasFatalFailure()) return;
    write_file(logs_.file("plan.csv"), "name,action,amount\nt1,sale,1.00\nt2,return,2.00\n");
    // The result and the log are written before the window opens, so that they are there when the
    // plan is loaded.
    write_file(logs_.file("t2.json"), R"({"status":"Fail","comments":"old note","timestamp":5})");
    write_file(logs_.file("t2_kel.txt"), "kel");
    started_without_devices({{"logdir", QString::fromStdString(logs_.path())},
                             {"testplan", QString::fromStdString(logs_.file("plan.csv"))}});
    if (HasFatalFailure()) return;
    table_ = find<QTableWidget>("testPlanTable");
    ASSERT_EQ(table_->rowCount(), 2);
  }

  // The context menu of `row`, answered by `act`.
  void menu_on(int row, std::function<void(QMenu*)> act) {
    // The answer must be waiting before the signal is emitted, because the emit does not return
    // until the menu is closed.
    answer_menu(std::move(act));
    // visualItemRect() gives viewport coordinates, as the out-of-row position in the entries test
    // is also taken from the viewport.
    const QPoint pos = table_->visualItemRect(table_->item(row, 1)).center();
    emit table_->customContextMenuRequested(pos);
  }
  void choose(int row, const QString& text) {
    menu_on(row, [text](QMenu* m) {
      QAction* a = entry(m, text);
      // This leaves only the lambda; answer_menu() still closes the menu and the test goes on.
      ASSERT_NE(a, nullptr) << text.toStdString();
      a->trigger();
    });
  }
  void tick(int row) { table_->item(row, 0)->setCheckState(Qt::Checked); }
  std::string result_file(const char* name) { return read_file(logs_.file(name)); }

  TempDir logs_;
  QTableWidget* table_ = nullptr;
};

TEST_F(WindowPlanMenu, OffersItsEntriesWithTheLogsThatExist) {
  const struct {
    int row;
    bool kel, lkd;
  } cases[] = {{0, false, false}, {1, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    QStringList texts, statuses;
    // `lkd` starts as the opposite of what both rows expect, so a menu that was never answered
    // cannot pass.
    bool kel = false, lkd = true;
    menu_on(c.row, [&](QMenu* m) {
      // Separators are recorded as "-", so the grouping of the entries is compared along with
      // their order.
      for (QAction* a : m->actions()) texts << (a->isSeparator() ? "-" : a->text());
      kel = entry(m, "Open Kel Log")->isEnabled();
      lkd = entry(m, "Open LKD Log")->isEnabled();
      for (QAction* a : entry(m, "Set Status")->menu()->actions()) statuses << a->text();
    });
    EXPECT_EQ(texts, (QStringList{"Copy Comments to Clipboard", "Edit Comments", "-",
                                  "Open Kel Log", "Open LKD Log", "-", "Set Status"}));
    EXPECT_EQ(statuses, (QStringList{"Unknown", "Pass", "Fail", "Not Run"}));
    EXPECT_EQ(kel, c.kel);
    EXPECT_EQ(lkd, c.lkd);
  }
  // Outside any row: no menu (one would wait here for an answer that never comes).
  emit table_->customContextMenuRequested(
      QPoint(table_->viewport()->width() - 2, table_->viewport()->height() - 2));
  EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
}

TEST_F(WindowPlanMenu, SetStatusAndEditCommentsWriteTheirValueAloneAndReloadThePlan) {
  choose(0, "Pass");
  // t1 had no result file: the new one gets the chosen status, an empty comment and timestamp 0.
  EXPECT_EQ(result_file("t1.json"), "{\"status\":\"Pass\",\"comments\":\"\",\"timestamp\":0}\n");
  choose(1, "Pass");
  // t2 had a file: its comment and timestamp 5 stay, and only Fail becomes Pass.
  EXPECT_EQ(result_file("t2.json"),
            "{\"status\":\"Pass\",\"comments\":\"old note\",\"timestamp\":5}\n");
  EXPECT_EQ(table_->item(1, 0)->background().color(), QColor(Qt::green));

  // Both rows are ticked so that the reload after the edit can be seen to clear the ticks.
  tick(0);
  tick(1);
  // Set up before choose(), which opens the dialog and returns after it is closed.
  answer_next_dialog([](QWidget* d) {
    EXPECT_EQ(d->windowTitle(), "Test Comments");
    auto* edit = d->findChild<QPlainTextEdit*>("commentsEdit");
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(edit->toPlainText(), "old note");
    edit->setPlainText("new <b>words</b>");
    click_ok(d);
  });
  choose(1, "Edit Comments");
  EXPECT_EQ(result_file("t2.json"),
            "{\"status\":\"Pass\",\"comments\":\"new <b>words</b>\",\"timestamp\":5}\n");
  // The reload fills the table anew: the ticks are gone, and the engine's count of selected tests
  // must have followed them to 0.
  for (int row = 0; row < 2; ++row) EXPECT_EQ(table_->item(row, 0)->checkState(), Qt::Unchecked);
  EXPECT_EQ(window_->engine().selectedCount, 0);
  EXPECT_EQ(table_->item(1, 8)->text(), "new <b>words</b>");

  choose(1, "Copy Comments to Clipboard");
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "new <b>words</b>");
}

TEST_F(WindowPlanMenu, TheReportShowsTheTickedTestsAndSavesItsTextIntoTheLogDirectory) {
  QString shown;
  answer_message(&shown);
  QTest::mouseClick(find<QPushButton>("testPlanGenerateReport"), Qt::LeftButton);
  EXPECT_EQ(shown, "No tests selected");

  // Ticked in reverse on purpose: the engine must still return t1 first, in plan order.
  tick(1);
  tick(0);
  const QList<testplan_test_t> ticked = window_->engine().testPlanTickedTests();
  ASSERT_EQ(ticked.size(), 2);
  EXPECT_EQ(ticked[0].name, "t1");
  // The expected text comes from the same generator, so the test compares what is shown and saved
  // with it, not the report's wording.
  const QString report = TesterEngine::genReport(window_->engine().testPlanName, ticked);
  const std::string saved = logs_.file("report.txt");
  answer_next_dialog([&](QWidget* d) {
    EXPECT_EQ(d->windowTitle(), "Result");
    auto* edit = d->findChild<QTextEdit*>("reportEdit");
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(edit->toPlainText(), report);
    // The answer for the file dialog is set up inside the first answer, before the click on Save
    // that opens it. It waits for a QFileDialog, so the report dialog, still modal at that moment,
    // does not trigger it.
    answer_next<QFileDialog>([&](QFileDialog* files) {
      EXPECT_EQ(files->windowTitle(), "Save Report");
      EXPECT_EQ(files->nameFilters(), QStringList{"Text files (*.txt)"});
      EXPECT_EQ(files->directory().absolutePath().toStdString(), logs_.path());
      files->selectFile(QString::fromStdString(saved));
      // accept() is protected in QFileDialog but public in QDialog. The call is virtual, so the
      // file dialog's own version still runs.
      static_cast<QDialog*>(files)->accept();
    });
    auto* buttons = d->findChild<QDialogButtonBox*>("buttonBox");
    QTest::mouseClick(buttons->button(QDialogButtonBox::Save), Qt::LeftButton);
  });
  QTest::mouseClick(find<QPushButton>("testPlanGenerateReport"), Qt::LeftButton);
  EXPECT_EQ(QString::fromStdString(read_file(saved)), report);
}

}  // namespace
}  // namespace tester_test
