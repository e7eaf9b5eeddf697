/*
 * Starts the tester from stored settings and command line options, and runs requests on worker
 * threads. Each request gets its own QThread and a runner moved onto it; results come back to the
 * engine's slots as queued signals, and the runner's argument-less finished signal ends the
 * thread. Certain transactions get a second thread that polls their status. Every pair is
 * registered with track(), which is how the destructor finds what is still running.
 */
#include "engine/tester_engine.h"

#include <QMetaType>

#include "engine/profile.h"
#include <algorithm>

namespace {

constexpr char kDefaultLogLevels[] =
    "WARN|INFO|ERROR|CRIT|TRAN|TRAN_TRACE|CONN|PROC|PROC_TRACE|TRACE_OUT|DEBUG";

// Letter case is ignored, so "TxnStart" is polled too; other actions run without a status thread.
bool status_polled(const QString& action) {
  for (const char* a : {"txnrequest", "txnstart", "txnfinish", "txnquick"})
    if (action.compare(QLatin1String(a), Qt::CaseInsensitive) == 0) return true;
  return false;
}

}  // namespace

TesterEngine::TesterEngine(TesterView* view, const QHash<QString, QString>& options,
                           QObject* parent)
    : TesterEngine(view, options, nullptr, parent) {}

TesterEngine::TesterEngine(TesterView* view, const QHash<QString, QString>& options,
                           CredentialStore* store, QObject* parent)
    : QObject(parent), view_(view), store_(store) {
  // Queued signals copy their arguments between threads, which needs StringMap known to the
  // meta-type system by this name.
  qRegisterMetaType<StringMap>("StringMap");
  clearKadmin();
  for (const QString& w : settings_.warnings()) view_->showStatusMessage(w, 0);
  populateProfiles();
  const QStringList names = Profile::getProfileNames();
  const QString last = settings_.getLastProfile();
  // Forgets a profile that no longer exists, which also keeps the check below from loading it.
  if (!last.isEmpty() && !names.contains(last)) settings_.setLastProfile(QString());
  if (settings_.getRememberProfile() && !settings_.getLastProfile().isEmpty() &&
      !options.contains(QStringLiteral("profile")))
    loadProfile(settings_.getLastProfile());
  // Applied last, so that command line options win over the fields of a remembered profile.
  setupCmdParams(options);
}

TesterEngine::~TesterEngine() {
  // The queued hand-offs that end the workers need the event loop, which has returned by now.
  // A status poll is stopped through its flag: the poll deletes itself once it has finished, on
  // its own thread, so the object is not touched while that thread runs.
  for (const Worker& w : workers_) {
    if (w.stop) w.stop->store(true);
  }
  // Every stop flag is set before the first wait, so polls wind down while other threads are
  // waited for. quit() takes effect only when the running slot returns, so the wait lasts as long
  // as the worker's current job.
  for (const Worker& w : workers_) {
    if (!w.thread) continue;
    w.thread->quit();
    w.thread->wait();
  }
  // Deleting is possible only now that the threads have ended. Objects that already deleted
  // themselves left null pointers, for which delete does nothing.
  for (const Worker& w : workers_) {
    delete w.object.data();
    delete w.thread.data();
  }
  K_csv_destroy(testPlanCsv);
  settings_.saveSettings();
}

// Entries whose thread and worker are both gone are dropped first, so the list does not grow with
// each request. An entry stays while either one is alive.
void TesterEngine::track(QThread* thread, QObject* worker,
                         std::shared_ptr<std::atomic<bool>> stop) {
  workers_.erase(std::remove_if(workers_.begin(), workers_.end(),
                                [](const Worker& w) { return !w.thread && !w.object; }),
                 workers_.end());
  workers_.append(Worker{thread, worker, std::move(stop)});
}

void TesterEngine::clearKadmin() {
  kadminUser.clear();
  kadminPassword.clear();
  kadminHost.clear();
  kadminPort = 0;
  kadminLogLevel = QString::fromLatin1(kDefaultLogLevels);
}

void TesterEngine::badKadmin(const QString& error) {
  view_->showMessage(TesterView::kCritical, QStringLiteral("Error"),
                     QStringLiteral("Kelvara logging error:\n%1\n\nClearing KADMIN credentials")
                         .arg(error));
  // Later requests then start with empty credentials instead of repeating the rejected ones.
  clearKadmin();
}

// runTrans connects this to the end of the request's thread, so the id and target that doCancel
// uses are gone from then on.
void TesterEngine::clearGlobals() {
  globals.clear();
  currentId.clear();
  host.clear();
  port = 0;
}

void TesterEngine::setInputPage() {
  view_->setRequestMenusEnabled(true);
  view_->showPage(TesterView::kInputPage);
}

void TesterEngine::setResultPage(bool showRename) {
  view_->setButtonVisible(TesterView::kRenameControls, !logDirPath.isEmpty() && showRename);
  view_->setButtonVisible(TesterView::kPrintReceipt, !lastReceipt.isEmpty());
  view_->showPage(TesterView::kResultPage);
}

void TesterEngine::KVSInsert(const QString& key, const QString& value) {
  form_.kvsTable.append({key, value});
}

void TesterEngine::setupCmdParams(const QHash<QString, QString>& options) {
  auto has = [&](const char* key) { return options.contains(QLatin1String(key)); };
  auto value = [&](const char* key) { return options.value(QLatin1String(key)); };
  // First, so that the options after it override its fields.
  if (has("profile")) loadProfile(value("profile"));
  if (has("username")) form_.kelvaraUsername = value("username");
  if (has("password")) form_.kelvaraPassword = value("password");
  if (has("location")) location = form_.halvaniLocation = value("location");
  if (has("sharedsecret")) sharedSecret = form_.halvaniSharedSecret = value("sharedsecret");
  if (has("flags")) form_.halvaniFlags = value("flags");
  // An action name that is not in the list leaves the current selection in place.
  if (has("action")) form_.halvaniAction.select(value("action"), Qt::CaseInsensitive);
  if (has("logdir")) {
    form_.logDir = value("logdir");
    setLogDir();
  }
  if (has("connectivity"))
    form_.deviceDeviceConnectivity.select(value("connectivity"), Qt::CaseInsensitive);
  if (has("path")) {
    // With index -1 the combo reports editText as its current text; a selected item would
    // otherwise hide the typed path. The commit call then makes it an entry.
    form_.deviceDevicePath.index = -1;
    form_.deviceDevicePath.editText = value("path");
    commitDevicePathData();
  }
  if (has("type")) {
    form_.deviceDeviceType.index = -1;
    form_.deviceDeviceType.editText = value("type");
    commitDeviceTypeData();
  }
  if (has("kvs")) {
    for (const QByteArray& piece : value("kvs").toLatin1().split(',')) {
      const QList<QByteArray> parts = piece.split('=');
      // "amount=1.00,zip=12345" adds two rows. A piece without "=" or with more than one, such as
      // "a=b=c", is skipped, and a value cannot contain a comma.
      if (parts.size() == 2) KVSInsert(QString::fromUtf8(parts[0]), QString::fromUtf8(parts[1]));
    }
  }
  if (has("kadmin-loglevel")) kadminLogLevel = value("kadmin-loglevel");
  if (has("kadmin-username") && has("kadmin-password") && has("kadmin-location")) {
    kadminUser = value("kadmin-username");
    kadminPassword = value("kadmin-password");
    // A location that cannot be split discards the whole set, including a log level taken from the
    // options just above.
    if (!splitLocation(value("kadmin-location"), kadminHost, kadminPort)) clearKadmin();
  }
  if (has("testplan")) openTestPlan(value("testplan"));
}

void TesterEngine::runTrans(const StringMap& request) {
  // Target and credentials are gathered on the GUI thread before the worker starts, while the
  // globals still describe this request.
  const LinkTarget to = target();
  const KadminCapture kadmin{kadminUser,      kadminPassword, kadminHost,
                             kadminPort,      kadminLogLevel, settings_.kadminTrust()};
  auto* thread = new QThread;
  auto* runner = new TransRunner(request, to, kadmin);
  runner->moveToThread(thread);
  connect(thread, &QThread::started, runner, &TransRunner::doWork);
  // finished is overloaded: the form without arguments ends the thread and the runner, while the
  // forms with arguments carry the result or the error to the engine.
  connect(runner, qOverload<>(&TransRunner::finished), thread, &QThread::quit);
  connect(runner, qOverload<>(&TransRunner::finished), runner, &QObject::deleteLater);
  connect(thread, &QThread::finished, thread, &QObject::deleteLater);
  connect(thread, &QThread::finished, this, &TesterEngine::clearGlobals);
  connect(runner,
          qOverload<const StringMap&, const StringMap&, const QString&, const QString&>(
              &TransRunner::finished),
          this, &TesterEngine::setResult);
  connect(runner, qOverload<const QString&, const QString&>(&TransRunner::finished), this,
          &TesterEngine::setResultError);
  connect(runner, &TransRunner::badKadmin, this, &TesterEngine::badKadmin);
  track(thread, runner);

  if (status_polled(request.value(QStringLiteral("h_action")))) {
    auto* sthread = new QThread;
    auto* status = new StatusRunner(globals, currentId, to);
    status->moveToThread(sthread);
    connect(sthread, &QThread::started, status, &StatusRunner::doWork);
    // The end of the transaction also ends its status poll.
    connect(runner, qOverload<>(&TransRunner::finished), status, &StatusRunner::stopStatus);
    connect(status, &StatusRunner::finished, sthread, &QThread::quit);
    connect(status, &StatusRunner::finished, status, &QObject::deleteLater);
    connect(sthread, &QThread::finished, sthread, &QObject::deleteLater);
    connect(status, &StatusRunner::updateStatus, this, &TesterEngine::updateStatus);
    connect(status, &StatusRunner::updateSelect, this, &TesterEngine::updateSelect);
    // The flag is handed over separately so the destructor can stop the poll without touching an
    // object that may delete itself.
    track(sthread, status, status->stopFlag());
    sthread->start();
  }
  // Started only after the status connections are made; a quick transaction could otherwise finish
  // before the poll was listening for it.
  thread->start();
}

// The cancel runs on a thread of its own beside the request it names through globals and
// currentId. None of its signals is connected to an engine slot here.
void TesterEngine::doCancel() {
  auto* thread = new QThread;
  auto* runner = new CancelRunner(globals, currentId, target());
  runner->moveToThread(thread);
  connect(thread, &QThread::started, runner, &CancelRunner::doWork);
  connect(runner, &CancelRunner::finished, thread, &QThread::quit);
  connect(runner, &CancelRunner::finished, runner, &QObject::deleteLater);
  connect(thread, &QThread::finished, thread, &QObject::deleteLater);
  track(thread, runner);
  thread->start();
}
