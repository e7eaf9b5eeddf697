// Opening, loading and closing a test plan, and the result file of each test.

#include "engine/testplan.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <cstdio>
#include <cstdlib>

#include "engine/tester_engine.h"
#include "kbase/fs.h"
#include "kbase/json.h"
#include "kbase/rand.h"

namespace {

constexpr size_t kMaxPlanBytes = 4194304;

QString cell(const K_csv_t* csv, const char* column, size_t row) {
  return QString::fromUtf8(K_csv_get_cell(csv, column, row)).trimmed();
}

QString result_path(const QString& dir, const QString& name) {
  return QStringLiteral("%1/%2.json").arg(dir, name);
}

// Replaces the file at `path` with `bytes`: they go to a new file beside it that is renamed over
// the old one, so that a process ending mid-write leaves the old file whole (no sync to disk: a
// verdict is not worth one). False when a step failed; the old file is then as it was.
bool replace_file(const QString& path, const QByteArray& bytes) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    QFile tmp(QStringLiteral("%1.%2.tmp")
                  .arg(path)
                  .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0')));
    if (!tmp.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
      if (tmp.exists()) continue;
      return false;
    }
    const bool written = tmp.write(bytes) == bytes.size() && tmp.flush();
    tmp.close();
    if (written && std::rename(QFile::encodeName(tmp.fileName()).constData(),
                               QFile::encodeName(path).constData()) == 0)
      return true;
    tmp.remove();
    return false;
  }
  return false;
}

void critical(TesterView* view, const char* title, const char* text) {
  view->showMessage(TesterView::kCritical, QString::fromLatin1(title), QString::fromLatin1(text));
}

}  // namespace

QString testPlanStatusToString(int status) {
  switch (status) {
    case kTestNotRun: return QStringLiteral("Not Run");
    case kTestPass: return QStringLiteral("Pass");
    case kTestFail: return QStringLiteral("Fail");
    default: return QStringLiteral("Unknown");
  }
}

testplan_test_status_t testPlanStatusFromString(const QString& text) {
  if (text.isEmpty()) return kTestNotRun;
  auto is = [&](const char* word) { return text.compare(QLatin1String(word), Qt::CaseInsensitive) == 0; };
  if (is("not run")) return kTestNotRun;
  if (is("pass")) return kTestPass;
  if (is("fail")) return kTestFail;
  return kTestUnknown;
}

TestPlanCell testPlanCellWithToolTip(const QString& text) {
  TestPlanCell c;
  if (text.isEmpty()) return c;
  QString plain = text;
  plain.remove(QLatin1Char('\r'));
  c.text = plain;
  c.text.replace(QLatin1Char('\n'), QLatin1Char(' '));
  // The view renders tooltips as rich text: plan text is escaped first.
  QString tip = QStringLiteral("<p>%1</p>")
                    .arg(plain.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("</p><p>")));
  static const QRegularExpression kEmpty(QStringLiteral("<p>\\s*</p>"));
  tip.remove(kEmpty);
  c.toolTip = tip;
  return c;
}

bool testPlanNameUsable(const QString& name) {
  if (name.isEmpty() || name.startsWith(QLatin1Char('.'))) return false;
  for (const QChar ch : name)
    if (ch == QLatin1Char('/') || ch == QLatin1Char('\\') || ch.category() == QChar::Other_Control)
      return false;
  return true;
}

void TesterEngine::openTestPlan(const QString& fname) {
  closeTestPlan();
  QString file = fname;
  if (file.isEmpty())
    file = view_->askFile(QStringLiteral("Load Test Plan"), settings_.getLastTestPlanDir(), QString());
  if (file.isEmpty()) return;
  settings_.setLastTestPlanDir(QFileInfo(file).path());

  uint8_t* bytes = nullptr;
  size_t len = 0;
  const int rc = K_fs_file_read_bytes(file.toLocal8Bit().constData(), kMaxPlanBytes, &bytes, &len);
  if (rc != K_FS_OK) {
    critical(view_, "Test Plan Load Error",
             rc == K_FS_ERR_TOO_LARGE   ? "Exceeds maximum permitted plan file size"
             : rc == K_FS_ERR_NOT_FOUND ? "File does not exist"
                                        : "Could not open file");
    return;
  }
  K_csv_t* csv = K_csv_parse(reinterpret_cast<const char*>(bytes), len, ',', '"', K_CSV_HEADER,
                             nullptr, 0);
  std::free(bytes);
  if (!csv) {
    critical(view_, "Error", "Plan data cannot be parsed");
    return;
  }
  QStringList columns;
  for (size_t i = 0; i < K_csv_get_numcols(csv); ++i)
    columns << QString::fromUtf8(K_csv_get_header(csv, i)).trimmed().toLower();
  const char* problem = nullptr;
  if (!columns.contains(QLatin1String("name")) || !columns.contains(QLatin1String("action")) ||
      !columns.contains(QLatin1String("amount")))
    problem = "Plan data is invalid";
  else if (K_csv_get_numrows(csv) == 0)
    problem = "Plan does not have any tests";
  else if (form_.logDir.isEmpty() && (selectLogDir(), form_.logDir.isEmpty()))
    problem = "Must have log directory";
  if (problem) {
    K_csv_destroy(csv);
    critical(view_, "Error", problem);
    return;
  }
  testPlanCsv = csv;
  loadTestPlan();
  if (!testPlanCsv) return;
  testPlanFile = file;
  const QFileInfo info(file);
  testPlanName = info.baseName();
  if (testPlanName.isEmpty()) testPlanName = info.suffix();
  if (testPlanName.isEmpty()) testPlanName = file;
  form_.halvaniFlags = QStringLiteral("DEVICEONLY");
  form_.halvaniAction.select(QStringLiteral("txnquick"), Qt::CaseSensitive);
  view_->setTestPlanOpen(true, testPlanName);
  testPlanMode = true;
}

void TesterEngine::closeTestPlan() {
  form_.kvsTable.clear();
  K_csv_destroy(testPlanCsv);
  testPlanCsv = nullptr;
  testPlanName.clear();
  testPlanFile.clear();
  tests.clear();
  testQueue.clear();
  testPlanMode = false;
  view_->setTestPlanOpen(false, QString());
  setInputPage();
}

void TesterEngine::testPlanClear() {
  testPlanRows.clear();
  tests.clear();
}

bool TesterEngine::readTestPlanResult(const QString& name, testplan_test_t& test) const {
  if (logDirPath.isEmpty() || !testPlanNameUsable(name)) return false;
  K_json_node_t* root =
      K_json_read_file(result_path(logDirPath, name).toLocal8Bit().constData(), nullptr, 0);
  if (!root || K_json_node_type(root) != K_JSON_OBJECT) {
    K_json_node_destroy(root);
    return false;
  }
  test.comments = QString::fromUtf8(K_json_object_value_string(root, "comments")).trimmed();
  int64_t when = 0;
  test.timestamp = K_json_object_value_int(root, "timestamp", &when) ? when : 0;
  test.status = testPlanStatusFromString(
      QString::fromUtf8(K_json_object_value_string(root, "status")));
  K_json_node_destroy(root);
  return true;
}

void TesterEngine::loadTestPlan() {
  testPlanClear();
  QSet<int> queued;
  for (const testplan_test_t& t : testQueue) queued.insert(t.row);
  K_rand_t* rand = K_rand_create();
  auto random8 = [&] { return QString::number(K_rand_range(rand, 10000000, 100000000)); };
  QStringList refused;
  const size_t rows = testPlanCsv ? K_csv_get_numrows(testPlanCsv) : 0;
  for (size_t r = 0; r < rows; ++r) {
    const QString first = QString::fromUtf8(K_csv_get_cellbynum(testPlanCsv, 0, r)).trimmed();
    if (first.isEmpty() || first.startsWith(QLatin1Char('#'))) continue;
    testplan_test_t t;
    t.name = cell(testPlanCsv, "name", r);
    if (t.name.isEmpty()) continue;
    if (!testPlanNameUsable(t.name)) {
      if (!refused.contains(t.name)) refused << t.name;
      continue;
    }
    t.h_action = cell(testPlanCsv, "h_action", r);
    if (t.h_action.isEmpty()) t.h_action = QStringLiteral("txnrequest");
    t.action = cell(testPlanCsv, "action", r);
    t.amount = cell(testPlanCsv, "amount", r);
    t.notes = cell(testPlanCsv, "notes", r);
    t.outcome = cell(testPlanCsv, "outcome", r);
    t.laneid = cell(testPlanCsv, "laneid", r);
    if (t.laneid.isEmpty()) t.laneid = random8();
    t.ordernum = cell(testPlanCsv, "ordernum", r);
    if (t.ordernum.isEmpty()) t.ordernum = random8();
    readTestPlanResult(t.name, t);
    t.row = testPlanRows.size();

    TestPlanRow row;
    row.checked = queued.contains(t.row);
    row.status = t.status;
    if (t.timestamp > 0)
      row.checkToolTip = QDateTime::fromSecsSinceEpoch(t.timestamp).toString(QStringLiteral("M/d/yy h:mm ap"));
    row.name = testPlanCellWithToolTip(t.name);
    row.h_action.text = t.h_action;
    row.action.text = t.action;
    row.amount.text = t.amount;
    row.laneid.text = t.laneid;
    row.ordernum.text = t.ordernum;
    row.outcome = testPlanCellWithToolTip(t.outcome);
    row.comments = testPlanCellWithToolTip(t.comments);
    testPlanRows.append(row);
    tests.insert(t.row, t);
  }
  K_rand_destroy(rand);
  if (!refused.isEmpty())
    view_->showMessage(TesterView::kWarning, QStringLiteral("Warning"),
                       QStringLiteral("Not a usable test name, rows skipped: %1")
                           .arg(refused.join(QStringLiteral(", "))));
  if (testPlanRows.isEmpty()) {
    critical(view_, "Error", "Test plan does not have any valid tests");
    closeTestPlan();
    return;
  }
  view_->setTestPlanTable(testPlanRows);
  selectedCount = 0;
  for (const TestPlanRow& row : testPlanRows) selectedCount += row.checked ? 1 : 0;
  testPlanSetSelectedCount();
  testQueue.clear();
}

void TesterEngine::writeTestPlanResult(const QString& name, int status, bool setStatus,
                                       const QString& comments, bool setComments,
                                       qint64 timestamp, bool setTimestamp) {
  if (name.isEmpty() || logDirPath.isEmpty() || !testPlanNameUsable(name)) return;
  testplan_test_t current;
  if (!readTestPlanResult(name, current)) current.status = kTestUnknown;
  if (setStatus) current.status = static_cast<testplan_test_status_t>(status);
  if (setComments) current.comments = comments;
  if (setTimestamp) current.timestamp = timestamp;
  K_json_node_t* root = K_json_node_create(K_JSON_OBJECT);
  K_json_object_insert_string(root, "status", testPlanStatusToString(current.status).toUtf8().constData());
  K_json_object_insert_string(root, "comments", current.comments.toUtf8().constData());
  K_json_object_insert_int(root, "timestamp", current.timestamp);
  size_t len = 0;
  char* text = K_json_write(root, 0, &len);
  K_json_node_destroy(root);
  // A failed write says nothing and leaves the earlier verdict as it was.
  if (text)
    replace_file(result_path(logDirPath, name),
                 QByteArray(text, static_cast<qsizetype>(len)) + '\n');
  std::free(text);
}

void TesterEngine::restart() {
  view_->setResultText(TesterView::kResultPage, QString());
  form_.logFilename.clear();
  renamePrefix.clear();
  if (testPlanMode) loadTestPlan();
  setInputPage();
}
