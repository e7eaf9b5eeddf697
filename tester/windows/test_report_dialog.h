#pragma once
// The report of the ticked tests of a test plan: shown for reading and editing, saved as plain
// text with Save (which then closes the dialog, written or not).

#include <QDialog>
#include <QList>

#include "engine/testplan.h"
#include "ui_test_report_dialog.h"

class QAbstractButton;

class TestReportDialog : public QDialog {
  Q_OBJECT

 public:
  // `saveDir` is where Save proposes report.txt (empty: the home directory).
  TestReportDialog(const QString& title, const QList<testplan_test_t>& tests,
                   const QString& saveDir, QWidget* parent = nullptr,
                   Qt::WindowFlags f = Qt::WindowFlags());

  void genReport(const QString& title, const QList<testplan_test_t>& tests);
  // Asks for a file and writes the editor's plain text to it, edits included.
  void doButtonSave();

 private slots:
  void doButton(QAbstractButton* button);

 private:
  Ui_TestReportDialog ui;
  QString saveDir;
};
