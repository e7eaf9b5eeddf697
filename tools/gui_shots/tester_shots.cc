// The tester's dialogs as gui_shots grabs them: each filled from made-up rows, a row selected
// where the dialog picks one.

#include "tester_shots.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QLineEdit>
#include <QTableView>
#include <QTableWidget>
#include <cstdio>

#include "windows/csv_dialog.h"
#include "windows/settle_dialog.h"
#include "windows/tabs_dialog.h"
#include "windows/test_comments_dialog.h"
#include "windows/test_report_dialog.h"

namespace {

using Row = CSVTableModel::Row;

// Shows one dialog, handles its events, grabs it to a PNG and hides it again, reporting failure
// when the picture cannot be written. tester_shots() builds each dialog in a block of its own from
// fixed rows, sets the selection or fields the picture should show, and passes it here. The
// dialogs are never run modally, so no input is needed and each one is gone before the next is
// built.
bool grab(QDialog& dialog, const QString& dir, const char* name) {
  dialog.show();
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  const QString path = QDir(dir).filePath(QStringLiteral("tester-%1.png").arg(QLatin1String(name)));
  const bool ok = dialog.grab().save(path);
  dialog.hide();
  if (!ok) {
    fprintf(stderr, "gui_shots: cannot write %s\n", qPrintable(path));
    return false;
  }
  printf("%s\n", qPrintable(path));
  return true;
}

// Sets only the name, status and comments; other members keep what their own construction gives
// them.
testplan_test_t test(const char* name, testplan_test_status_t status, const char* comments) {
  testplan_test_t t;
  t.name = QLatin1String(name);
  t.status = status;
  t.comments = QLatin1String(comments);
  return t;
}

}  // namespace

bool tester_shots(const QString& dir) {
  // Gathers the outcomes with &=, so every dialog is grabbed even after one has failed, and the
  // caller still learns of it.
  bool ok = true;
  {
    // Cells are looked up by key, so a row need not follow the column order: here amount comes
    // before action, while the column list below puts action first.
    const QList<Row> rows = {{{"h_ttid", "H1001"},
                              {"when", "3/7/24 2:05:09 pm"},
                              {"amount", "12.50"},
                              {"action", "sale"},
                              {"status", "stored"}},
                             {{"h_ttid", "H1002"},
                              {"when", "3/7/24 2:07:41 pm"},
                              {"amount", "4.00"},
                              {"action", "return"},
                              {"status", "stored"}},
                             {{"h_ttid", "H1003"},
                              {"when", "3/7/24 2:11:02 pm"},
                              {"amount", "30.00"},
                              {"action", "sale"},
                              {"status", "stored"}}};
    CSVDialog items(rows, {"h_ttid", "when", "action", "amount", "status"});
    // Rows count from 0, so this selects H1002, the return. The table is found by its object name
    // and used without a check, so renaming it in the dialog would break this line.
    items.findChild<QTableView*>(QStringLiteral("csvTable"))->selectRow(1);
    ok &= grab(items, dir, "items");
  }
  {
    SettleDialog settle(
        {{{"batch", "1"}, {"sub", "0"}, {"status", "open"}, {"trans", "3"}, {"amount", "30.00"}},
         {{"batch", "2"}, {"sub", "1"}, {"status", "open"}, {"trans", "1"}, {"amount", "5.00"}}});
    // Selects batch 1, the one with three transactions for 30.00.
    settle.findChild<QTableWidget*>(QStringLiteral("settleTable"))->selectRow(0);
    ok &= grab(settle, dir, "settle");
  }
  {
    // The second tab has examount and comments, which the first lacks, so the picture shows both
    // filled and empty cells.
    TabsDialog tabs({{{"ttid", "T7"},
                      {"cardholdername", "TEST CARD"},
                      {"account", "XXXX1111"},
                      {"amount", "20.00"},
                      {"when", "11/14/23 10:13:20 pm"},
                      {"ordernum", "41"}},
                     {{"ttid", "T8"},
                      {"cardholdername", "TEST CARD"},
                      {"account", "XXXX0004"},
                      {"amount", "8.75"},
                      {"examount", "1.00"},
                      {"when", "11/14/23 10:20:02 pm"},
                      {"ordernum", "42"},
                      {"comments", "table 4"}}});
    tabs.findChild<QTableView*>(QStringLiteral("csvTable"))->selectRow(0);
    // Filled in by hand to show the dialog in use: a tip of 3.00 and a tax of 0.50 beside the
    // selected 20.00 tab.
    tabs.findChild<QLineEdit*>(QStringLiteral("tipEdit"))->setText(QStringLiteral("3.00"));
    tabs.findChild<QLineEdit*>(QStringLiteral("taxEdit"))->setText(QStringLiteral("0.50"));
    ok &= grab(tabs, dir, "tabs");
  }
  {
    // One test for each of the statuses pass, fail and unknown, so each appears in the picture.
    // Only the failed one has a comment, and a long one, to show how the report lays out its text.
    TestReportDialog report(QStringLiteral("Certification plan"),
                            {test("Sale 1.00", kTestPass, ""),
                             test("Return 5.00", kTestFail,
                                  "Declined by the payment server; "
                                  "retried after the key was loaded."),
                             test("Void", kTestUnknown, "")},
                            QString());
    ok &= grab(report, dir, "report");
  }
  {
    // The line break in the text makes the picture show more than one line of comment.
    TestCommentsDialog comments(
        QStringLiteral("Receipt printed twice.\nCard read on the second tap."));
    ok &= grab(comments, dir, "comments");
  }
  return ok;
}
