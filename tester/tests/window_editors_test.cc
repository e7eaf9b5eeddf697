// The main window's editors: flags, key/value rows, the KADMIN settings and the log directory
// with its renaming, driven through the widgets and the dialogs they open.

#include <QAction>
#include <QListWidget>
#include <QToolButton>

#include "window_testing.h"
#include "windows/flags_dialog.h"
#include "windows/kelvara_log_dialog.h"

namespace tester_test {
namespace {

using WindowEditors = WindowFixture;

// getFlags rebuilds the string from the ticked entries of the dialog's list, so the result has the
// list's order and spelling whatever the input looked like: notip|DeviceOnly comes back as
// DEVICEONLY|NOTIP, FOO has no entry and drops out, and cvv|CVV yields a single CVV.
TEST(FlagsDialogTicks, FollowTheListOrderIgnoringCaseAndUnknownNames) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"notip|DeviceOnly", "DEVICEONLY|NOTIP"},
      {"FOO|AVS", "AVS"},
      {"", ""},
      {"cvv|CVV", "CVV"},
  };
  for (const auto& c : cases) EXPECT_EQ(FlagsDialog(c.in).getFlags(), c.out) << c.in;
  // Log levels are put in list order too: ERROR and CRIT go in as third and fourth and come back
  // after TRACE_OUT.
  const KelvaraLogDialog levels(
      "u", "", "WARN|INFO|ERROR|CRIT|TRAN|TRAN_TRACE|CONN|PROC|PROC_TRACE|TRACE_OUT|DEBUG");
  EXPECT_EQ(levels.getLogLevel(),
            "WARN|INFO|TRAN|TRAN_TRACE|CONN|PROC|PROC_TRACE|TRACE_OUT|ERROR|CRIT|DEBUG");
  EXPECT_TRUE(levels.getPassword().isEmpty());
}

TEST_F(WindowEditors, TheFlagsButtonTicksTheFieldsFlagsAndWritesThemBackInListOrder) {
  window();
  auto* flags = find<QLineEdit>("halvaniFlags");
  flags->setText("notip|DeviceOnly");
  // The answer is set up before the click because the dialog opens, is answered and closes within
  // it; the field is read straight afterwards.
  answer_next_dialog([](QWidget* d) {
    auto* list = d->findChild<QListWidget*>("flagsList");
    ASSERT_NE(list, nullptr);
    // Adding a flag to the list or taking one away changes this count.
    EXPECT_EQ(list->count(), 17);
    click_ok(d);
  });
  QTest::mouseClick(find<QToolButton>("halvaniFlagsSelect"), Qt::LeftButton);
  EXPECT_EQ(flags->text(), "DEVICEONLY|NOTIP");
}

TEST_F(WindowEditors, AddsARowAndEditsItInPlace) {
  window();
  auto* table = find<QTableWidget>("kvsTable");
  // Key and value are captured by copy, since the handler runs after fill has returned.
  auto fill = [](const QString& key, const QString& value) {
    return [key, value](QWidget* d) {
      type_into(d->findChild<QLineEdit*>("kvKey"), key);
      type_into(d->findChild<QLineEdit*>("kvValue"), value);
      click_ok(d);
    };
  };
  answer_next_dialog(fill("amount", "1.00"));
  QTest::mouseClick(find<QPushButton>("kvsAdd"), Qt::LeftButton);
  ASSERT_EQ(table->rowCount(), 1);
  EXPECT_EQ(table->item(0, 0)->text(), "amount");
  EXPECT_EQ(table->item(0, 1)->text(), "1.00");
  auto* edit = find<QPushButton>("kvsEdit");
  // The new row is not selected by being added, and Edit needs a selection.
  EXPECT_FALSE(edit->isEnabled());
  table->selectRow(0);
  ASSERT_TRUE(edit->isEnabled());
  answer_next_dialog([](QWidget* d) {
    // The dialog opens with the row's key already in it, so only the value is typed; the row count
    // staying at 1 shows that the row was changed and not added again.
    EXPECT_EQ(d->findChild<QLineEdit*>("kvKey")->text(), "amount");
    type_into(d->findChild<QLineEdit*>("kvValue"), "2.50");
    click_ok(d);
  });
  QTest::mouseClick(edit, Qt::LeftButton);
  ASSERT_EQ(table->rowCount(), 1);
  EXPECT_EQ(table->item(0, 1)->text(), "2.50");
  table->clearSelection();
  EXPECT_FALSE(edit->isEnabled());
  // Remove acts on the selection, so with none the row stays; Clear needs no selection.
  QTest::mouseClick(find<QPushButton>("kvsRemove"), Qt::LeftButton);
  EXPECT_EQ(table->rowCount(), 1);
  QTest::mouseClick(find<QPushButton>("kvsClear"), Qt::LeftButton);
  EXPECT_EQ(table->rowCount(), 0);
}

// The same action is triggered three times, and each round starts from the engine settings the
// round before left behind.
TEST_F(WindowEditors, KadminKeepsTheStoredPasswordAndAnEmptyUserResetsEverything) {
  started_without_devices();
  TesterEngine& e = window_->engine();
  auto* entry = window_->findChild<QAction*>("actionKelvara_Logging");
  ASSERT_NE(entry, nullptr);
  answer_next_dialog([](QWidget* d) {
    type_into(d->findChild<QLineEdit*>("kadmin_username"), "admin");
    type_into(d->findChild<QLineEdit*>("kadmin_password"), "pw1");
    // The location is split at the colon into the host kel.example and the port 8443.
    type_into(d->findChild<QLineEdit*>("kadmin_location"), "kel.example:8443");
    click_ok(d);
  });
  entry->trigger();
  EXPECT_EQ(e.kadminUser, "admin");
  EXPECT_EQ(e.kadminPassword, "pw1");
  EXPECT_EQ(e.kadminHost, "kel.example");
  EXPECT_EQ(e.kadminPort, 8443);

  answer_next_dialog([](QWidget* d) {
    // The stored password is not shown. Accepting the blank field with a user name present means
    // "unchanged", so pw1 survives.
    EXPECT_TRUE(d->findChild<QLineEdit*>("kadmin_password")->text().isEmpty());
    EXPECT_EQ(d->findChild<QLineEdit*>("kadmin_location")->text(), "kel.example:8443");
    click_ok(d);
  });
  entry->trigger();
  EXPECT_EQ(e.kadminPassword, "pw1");

  QString shown;
  answer_next_dialog([&](QWidget* d) {
    type_into(d->findChild<QLineEdit*>("kadmin_username"), "");
    // This is set up only once the settings dialog is open, so that it meets the message box that
    // follows OK.
    answer_message(&shown);
    click_ok(d);
  });
  entry->trigger();
  EXPECT_EQ(shown,
            "Kelvara logging error:\nSome logging parameters invalid\n\nClearing KADMIN credentials");
  EXPECT_TRUE(e.kadminUser.isEmpty());
  EXPECT_TRUE(e.kadminPassword.isEmpty());
  EXPECT_TRUE(e.kadminHost.isEmpty());
  EXPECT_EQ(e.kadminPort, 0);
  // The log level is not emptied like the rest but goes to the full set of levels.
  EXPECT_EQ(e.kadminLogLevel, "WARN|INFO|ERROR|CRIT|TRAN|TRAN_TRACE|CONN|PROC|PROC_TRACE|"
                              "TRACE_OUT|DEBUG");
}

TEST_F(WindowEditors, TheLogDirectoryNumbersTheNextSetAndRenamingMovesOnlyItsTextFiles) {
  TempDir logs;
  // The next number is one above the highest among the text files, compared as numbers: 3 and 12
  // give 13. Counting the image would give 41.
  write_file(logs.file("3_req.txt"), "x");
  write_file(logs.file("12_rsp.txt"), "x");
  write_file(logs.file("40_rct.png"), "x");
  started_without_devices();
  retype(find<QLineEdit>("logDir"), QString::fromStdString(logs.path()));
  EXPECT_EQ(window_->engine().logCounter, 13u);
  find<QTabWidget>("kelvaraAuth")->setCurrentIndex(0);
  QTest::mouseClick(find<QPushButton>("send"), Qt::LeftButton);
  ASSERT_TRUE(run_until([&] { return window_->currentPage() == TesterView::kResultPage; }));
  ASSERT_TRUE(std::filesystem::exists(logs.file("13_req.txt")));
  // This image shares the number of the set just written, to show that renaming passes it by.
  write_file(logs.file("13_rct.png"), "x");

  auto* prefix = find<QLineEdit>("logFilename");
  EXPECT_TRUE(prefix->isVisible());
  QString shown;
  // A prefix with a path in it would move files out of the log directory, so it is refused before
  // a file or the engine's renamePrefix changes.
  prefix->setText("../x");
  answer_message(&shown);
  QTest::mouseClick(find<QPushButton>("renameLogFiles"), Qt::LeftButton);
  EXPECT_EQ(shown, "Prefix cannot be used as a file name");
  EXPECT_TRUE(std::filesystem::exists(logs.file("13_req.txt")));
  EXPECT_TRUE(window_->engine().renamePrefix.isEmpty());

  prefix->setText("cardtest");
  answer_message(&shown);
  QTest::mouseClick(find<QPushButton>("renameLogFiles"), Qt::LeftButton);
  EXPECT_EQ(shown, "Log files renamed");
  EXPECT_TRUE(std::filesystem::exists(logs.file("cardtest_req.txt")));
  EXPECT_FALSE(std::filesystem::exists(logs.file("13_req.txt")));
  EXPECT_TRUE(std::filesystem::exists(logs.file("13_rct.png")));
}

}  // namespace
}  // namespace tester_test
