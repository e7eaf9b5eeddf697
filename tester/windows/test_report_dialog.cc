/*
 * Renders the tests to HTML once, in the constructor, and from then on the editor holds the only
 * copy of the report. Saving reads that editor, so calling genReport() again would discard the
 * user's edits.
 */
#include "windows/test_report_dialog.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>

#include "engine/tester_engine.h"

TestReportDialog::TestReportDialog(const QString& title, const QList<testplan_test_t>& tests,
                                   const QString& saveDir, QWidget* parent, Qt::WindowFlags f)
    : QDialog(parent, f), saveDir(saveDir) {
  ui.setupUi(this);
  genReport(title, tests);
  connect(ui.buttonBox, &QDialogButtonBox::clicked, this, &TestReportDialog::doButton);
}

void TestReportDialog::genReport(const QString& title, const QList<testplan_test_t>& tests) {
  ui.reportEdit->setHtml(TesterEngine::genReportHtml(title, tests));
}

void TestReportDialog::doButton(QAbstractButton* button) {
  // Other buttons need nothing from this slot.
  if (button == ui.buttonBox->button(QDialogButtonBox::Save)) doButtonSave();
}

void TestReportDialog::doButtonSave() {
  const QString dir = saveDir.isEmpty() ? QDir::homePath() : saveDir;
  const QString path = QFileDialog::getSaveFileName(
      this, tr("Save Report"), dir + QStringLiteral("/report.txt"), tr("Text files (*.txt)"),
      nullptr, QFileDialog::DontUseNativeDialog);
  // An empty path means the file dialog was cancelled, which is no error.
  if (path.isEmpty()) return;
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    QMessageBox::critical(this, tr("Error"), tr("Could not save report"), QMessageBox::Ok);
    return;
  }
  const QByteArray text = ui.reportEdit->toPlainText().toUtf8();
  // QFile buffers its writes, so a full disk may show only at the flush. The sizes compared are
  // UTF-8 bytes, not characters.
  if (file.write(text) != text.size() || !file.flush())
    QMessageBox::critical(this, tr("Error"), tr("Could not save report"), QMessageBox::Ok);
}
