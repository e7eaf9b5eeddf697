// The log directory: the counter that numbers each result's log files, and renaming a set.

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include "engine/tester_engine.h"

namespace {

// updateLogDirCnt() spells out the same suffixes in its pattern. Keep the two in step, or files of
// a new kind are renamed but not counted, or the reverse.
const char* const kLogfilePostfixes[] = {"_req", "_rsp", "_rct", "_kel", "_lkd"};

}  // namespace

// Takes the directory from the form, so the form field must be set before the call. In test plan
// mode the plan is loaded and the counter is not recomputed here.
void TesterEngine::setLogDir() {
  logDirPath = form_.logDir;
  settings_.setLastLogDir(logDirPath);
  if (testPlanMode)
    loadTestPlan();
  else
    updateLogDirCnt();
}

void TesterEngine::selectLogDir() {
  const QString dir = view_->askDirectory(
      QStringLiteral("Select Log Directory"),
      form_.logDir.isEmpty() ? settings_.getLastLogDir() : form_.logDir);
  if (dir.isEmpty()) return;
  form_.logDir = dir;
  setLogDir();
}

// Sets the counter one above the highest number in use: "7_req.txt" and "12_kel.txt" give 13. An
// empty directory, or none at all, gives 1.
void TesterEngine::updateLogDirCnt() {
  logCounter = 1;
  if (logDirPath.isEmpty()) return;
  static const QRegularExpression kName(
      QStringLiteral("^(\\d+)(_req|_rsp|_rct|_kel|_lkd).(txt|jpg)$"));
  quint64 highest = 0;
  bool found = false;
  for (const QString& name :
       QDir(logDirPath).entryList(QDir::Files | QDir::NoSymLinks | QDir::NoDotAndDotDot)) {
    const QRegularExpressionMatch m = kName.match(name);
    if (!m.hasMatch()) continue;
    bool ok = false;
    const quint32 n = m.captured(1).toUInt(&ok, 10);
    // A number that does not fit 32 bits counts as 0 and so cannot raise the counter.
    highest = std::max<quint64>(highest, ok ? n : 0);
    found = true;
  }
  if (found) logCounter = highest + 1;
}

void TesterEngine::renameLogFiles() {
  const QString prefix = form_.logFilename;
  if (prefix.isEmpty()) {
    view_->showMessage(TesterView::kCritical, QStringLiteral("Error"),
                       QStringLiteral("Prefix cannot be empty"));
    return;
  }
  // The prefix becomes part of a file name inside the log directory.
  if (!testPlanNameUsable(prefix)) {
    view_->showMessage(TesterView::kCritical, QStringLiteral("Error"),
                       QStringLiteral("Prefix cannot be used as a file name"));
    return;
  }
  // The counter names the next set, so the latest one is a step below: at 13, "12_req.txt" becomes
  // the prefix followed by "_req.txt". Suffixes without a file are passed over.
  for (const char* suffix : kLogfilePostfixes) {
    const QString from = QStringLiteral("%1/%2%3.txt")
                             .arg(logDirPath, QString::number(logCounter - 1),
                                  QLatin1String(suffix));
    if (QFile::exists(from))
      QFile::rename(from, QStringLiteral("%1/%2%3.txt").arg(logDirPath, prefix,
                                                            QLatin1String(suffix)));
  }
  renamePrefix = prefix;
  view_->showMessage(TesterView::kInformation, QStringLiteral("Complete"),
                     QStringLiteral("Log files renamed"));
}
