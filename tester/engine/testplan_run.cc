// Test plan runs: queueing the ticked tests, running them one at a time, recording verdicts,
// the table's selections and context menu, deleting test data, and the report.

#include <QDateTime>
#include <QFile>
#include <QRandomGenerator>

#include "engine/tester_engine.h"

namespace {

const char* const kRunLogPostfixes[] = {"_req", "_rsp", "_rct", "_kel", "_lkd"};

QString new_id() { return QString::number(QRandomGenerator::global()->generate()); }

bool sale_like(const QString& action) {
  for (const char* a : {"sale", "redemption", "cashout", "preauth", "incremental"})
    if (action.compare(QLatin1String(a), Qt::CaseInsensitive) == 0) return true;
  return false;
}

// The first 30 characters, the rest wrapped under them.
void add_long(QStringList& lines, const char* label, const QString& text) {
  if (text.isEmpty()) return;
  lines << QLatin1String(label) + text.left(30);
  if (text.size() > 30) lines << Formatter::formatWrapLine(text.mid(30), 10, 40);
}

}  // namespace

void TesterEngine::doSendTestPlan() {
  testQueueTotal = 0;
  QString error;
  const StringMap common = sendParamCommon(error);
  if (common.isEmpty()) {
    setResultError(error, QString());
    return;
  }
  testQueue.clear();
  for (int row = 0; row < testPlanRows.size(); ++row) {
    if (!testPlanRows[row].checked || !tests.contains(row)) continue;
    testplan_test_t t = tests.value(row);
    t.request = common;
    t.request.insert(QStringLiteral("h_id"), new_id());
    if (!t.action.isEmpty()) {
      t.request.insert(QStringLiteral("action"), t.action);
      if (sale_like(t.action)) {
        t.request.insert(QStringLiteral("nsf"), QStringLiteral("yes"));
        t.request.insert(QStringLiteral("ordernum"), t.ordernum);
        t.request.insert(QStringLiteral("laneid"), t.laneid);
      }
    }
    if (t.h_action.compare(QLatin1String("txnstart"), Qt::CaseInsensitive) == 0) {
      lastAction = t.action;
      lastId = t.request.value(QStringLiteral("h_id"));
    } else if (t.h_action.compare(QLatin1String("txnfinish"), Qt::CaseInsensitive) == 0) {
      t.request.insert(QStringLiteral("h_id"), lastId);
    } else {
      lastAction.clear();
    }
    if (!t.amount.isEmpty()) t.request.insert(QStringLiteral("amount"), t.amount);
    t.request.insert(QStringLiteral("h_action"),
                     t.h_action.isEmpty() ? QStringLiteral("txnrequest") : t.h_action);
    testQueue.append(t);
    ++testQueueTotal;
  }
  if (!testQueue.isEmpty())
    runTestPlan();
  else
    setResultError(QStringLiteral("No tests selected"), QString());
}

void TesterEngine::runTestPlan() {
  if (testQueue.isEmpty()) {
    view_->showMessage(TesterView::kCritical, QStringLiteral("Error"),
                       QStringLiteral("No tests to run"));
    setInputPage();
    return;
  }
  view_->setProgressLabel(QStringLiteral("Test: %1/%2")
                              .arg(testQueueTotal - testQueue.size() + 1)
                              .arg(testQueueTotal));
  QString ignored;
  populateGlobals(ignored);
  const testplan_test_t test = testQueue.first();
  StringMap request = test.request;
  currentId = request.value(QStringLiteral("h_id"));
  if (currentId.isEmpty()) {
    currentId = new_id();
    request.insert(QStringLiteral("h_id"), currentId);
  }
  const QString h_action = request.value(QStringLiteral("h_action"));
  if (h_action == QLatin1String("txnfinish")) lastId = currentId;
  if ((h_action == QLatin1String("txnrequest") || h_action == QLatin1String("txnquick") ||
       h_action == QLatin1String("txnfinish")) &&
      request.value(QStringLiteral("h_rcpt")).isEmpty())
    request.insert(QStringLiteral("h_rcpt"), QStringLiteral("type=plain;use_merch_lang=no"));
  addSharedSecret(request);
  setProgressPage(request);
  view_->setProgressDetail(TesterView::kStatusTest, test.name);
  view_->setProgressDetail(TesterView::kStatusNotes, test.notes);
  runTrans(request);
}

void TesterEngine::showTestPlanResult(const QString& display) {
  const testplan_test_t test = testQueue.value(0);
  view_->setTestPlanResultBox(QStringLiteral("%1 - %2").arg(testPlanName, test.name),
                              test.outcome);
  view_->setResultText(TesterView::kTestPlanResultPage, display);
  form_.testPlanDisposition = 0;
  form_.testPlanComments = test.comments;
  fillTestPlanNextInfo();
  view_->showPage(TesterView::kTestPlanResultPage);
}

void TesterEngine::fillTestPlanNextInfo() {
  if (testQueue.size() < 2) {
    view_->setTestPlanNextInfo(QStringLiteral("<pre>None</pre>"));
    return;
  }
  const testplan_test_t& t = testQueue.at(1);
  QStringList lines;
  lines << QStringLiteral("Name:     %1").arg(t.name) << QStringLiteral("Action:   %1").arg(t.action);
  if (!t.amount.isEmpty()) lines << QStringLiteral("Amount:   %1").arg(t.amount);
  if (!t.laneid.isEmpty()) lines << QStringLiteral("Lane ID:  %1").arg(t.laneid);
  if (!t.ordernum.isEmpty()) lines << QStringLiteral("Ordernum: %1").arg(t.ordernum);
  if (!t.notes.isEmpty()) lines << QStringLiteral("Notes:    %1").arg(t.notes);
  lines << QStringLiteral("Status:   %1").arg(testPlanStatusToString(t.status));
  if (t.timestamp != 0)
    lines << QStringLiteral("Last Run: %1")
                 .arg(QDateTime::fromSecsSinceEpoch(t.timestamp)
                          .toString(QStringLiteral("MM/dd/yy HH:mm:ss ap")));
  add_long(lines, "Comments: ", t.comments);
  add_long(lines, "Outcome:  ", t.outcome);
  view_->setTestPlanNextInfo(
      QStringLiteral("<pre>%1</pre>").arg(lines.join(QLatin1Char('\n')).toHtmlEscaped()));
}

void TesterEngine::writeLogTestPlan() {
  if (testQueue.isEmpty()) return;
  const int status = form_.testPlanDisposition == 2   ? kTestFail
                     : form_.testPlanDisposition == 1 ? kTestPass
                                                      : kTestUnknown;
  writeTestPlanResult(testQueue.first().name, status, true, form_.testPlanComments, true,
                      K_time(), true);
}

void TesterEngine::testPlanStop() {
  writeLogTestPlan();
  if (!testQueue.isEmpty()) testQueue.removeFirst();
  loadTestPlan();
  setInputPage();
}

void TesterEngine::testPlanRetry() {
  writeLogTestPlan();
  runTestPlan();
}

void TesterEngine::testPlanNext() {
  writeLogTestPlan();
  if (!testQueue.isEmpty()) testQueue.removeFirst();
  if (!testQueue.isEmpty()) {
    runTestPlan();
    return;
  }
  view_->showMessage(TesterView::kInformation, QStringLiteral("Done"),
                     QStringLiteral("All test plans run"));
  loadTestPlan();
  setInputPage();
}

void TesterEngine::testPlanSetChecked(int row, bool checked) {
  if (row < 0 || row >= testPlanRows.size() || testPlanRows[row].checked == checked) return;
  testPlanRows[row].checked = checked;
  view_->setTestPlanChecked(row, checked);
  selectedCount += checked ? 1 : -1;
  testPlanSetSelectedCount();
}

void TesterEngine::testPlanSetSelectedCount() {
  selectedCount = std::clamp(selectedCount, 0, static_cast<int>(testPlanRows.size()));
  view_->setProgressLabel(
      QStringLiteral("Selected: %1/%2").arg(selectedCount).arg(testPlanRows.size()));
}

void TesterEngine::selectTestPlanRows(int status) {
  for (int row = 0; row < testPlanRows.size(); ++row)
    if (status < 0 || (tests.contains(row) && tests.value(row).status == status))
      testPlanSetChecked(row, true);
}

void TesterEngine::testPlanSelectAll() { selectTestPlanRows(-1); }
void TesterEngine::testPlanSelectPassed() { selectTestPlanRows(kTestPass); }
void TesterEngine::testPlanSelectFailed() { selectTestPlanRows(kTestFail); }
void TesterEngine::testPlanSelectUnknown() { selectTestPlanRows(kTestUnknown); }
void TesterEngine::testPlanSelectNotRun() { selectTestPlanRows(kTestNotRun); }

void TesterEngine::testPlanDeselectAll() {
  for (int row = 0; row < testPlanRows.size(); ++row) testPlanSetChecked(row, false);
}

QString TesterEngine::testPlanComments(int row) const {
  return testPlanRows.value(row).comments.text;
}

bool TesterEngine::testPlanLogExists(int row, const QString& suffix) const {
  const QString name = testPlanRows.value(row).name.text;
  return testPlanNameUsable(name) &&
         QFile::exists(QStringLiteral("%1/%2%3.txt").arg(logDirPath, name, suffix));
}

void TesterEngine::testPlanEditComments(int row, const QString& comments) {
  writeTestPlanResult(testPlanRows.value(row).name.text, 0, false, comments, true, 0, false);
  loadTestPlan();
}

void TesterEngine::testPlanSetStatus(int row, testplan_test_status_t status) {
  writeTestPlanResult(testPlanRows.value(row).name.text, status, true, QString(), false, 0, false);
  loadTestPlan();
}

QList<testplan_test_t> TesterEngine::testPlanTickedTests() const {
  QList<testplan_test_t> out;
  for (int row = 0; row < testPlanRows.size(); ++row)
    if (testPlanRows[row].checked && tests.contains(row)) out << tests.value(row);
  return out;
}

void TesterEngine::testPlanDeleteData() {
  if (!view_->confirm(QStringLiteral("CONFIRM DELETION"),
                      QStringLiteral("This will delete all log data for the selected tests!\n\n"
                                     "Do you with to proceed?")))
    return;
  const QList<testplan_test_t> ticked = testPlanTickedTests();
  if (ticked.isEmpty()) {
    view_->showMessage(TesterView::kCritical, QStringLiteral("Error"),
                       QStringLiteral("No tests selected"));
    return;
  }
  if (!logDirPath.isEmpty()) {
    for (const testplan_test_t& t : ticked) {
      if (!testPlanNameUsable(t.name)) continue;
      for (const char* suffix : kRunLogPostfixes)
        QFile::remove(QStringLiteral("%1/%2%3.txt").arg(logDirPath, t.name, QLatin1String(suffix)));
      QFile::remove(QStringLiteral("%1/%2.json").arg(logDirPath, t.name));
    }
  }
  loadTestPlan();
}

QString TesterEngine::genReport(const QString& title, const QList<testplan_test_t>& tests) {
  QStringList lines;
  if (!title.isEmpty()) lines << title << QString();
  for (const testplan_test_t& t : tests) {
    lines << Formatter::formatTestStatus(t.name, t.status, 72);
    if (!t.comments.isEmpty()) lines << Formatter::formatWrapLine(t.comments, 4, 60);
  }
  return lines.join(QLatin1Char('\n'));
}

QString TesterEngine::genReportHtml(const QString& title, const QList<testplan_test_t>& tests) {
  return QStringLiteral("<pre>%1</pre>").arg(genReport(title, tests).toHtmlEscaped());
}
