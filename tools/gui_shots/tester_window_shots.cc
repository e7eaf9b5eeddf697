// The tester's window and dialogs for gui_shots: DIR/tester-<state>.png, filled with made-up
// rows. The window's configuration goes to a scratch directory and its start-up questions to a
// closed port, so nothing of the user's is read or written and no Halvani is needed.

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QPixmap>
#include <QTemporaryDir>
#include <cstdio>

#include "kelvara/engine.h"
#include "windows/flags_dialog.h"
#include "windows/halvani_tester.h"
#include "windows/kelvara_log_dialog.h"
#include "windows/kv_dialog.h"

namespace {

// Renders the tester's window in five states and three dialogs to PNG files. tester_window_shots
// prepares the process first (scratch directory, environment, client library) and then runs
// windowShots, which walks one HalvaniTester through its pages. Because that window is reused,
// each picture builds on the state left by the one before, so the steps cannot be reordered
// freely. Each picture goes through save, which relies on settle to let queued Qt events run
// before the widget is grabbed.
void settle() {
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

// Shows the widget before grabbing it and leaves it shown on return. The path goes to stdout only
// after the file was written; a failure goes to stderr and comes back as false.
bool save(QWidget* w, const QString& dir, const char* name) {
  w->show();
  settle();
  const QString path = QDir(dir).filePath(QStringLiteral("tester-%1.png").arg(QLatin1String(name)));
  if (!w->grab().save(path)) {
    fprintf(stderr, "gui_shots: cannot write %s\n", qPrintable(path));
    return false;
  }
  printf("%s\n", qPrintable(path));
  return true;
}

// Replaces whatever the window put in the box. The first of each pair is the text shown, the
// second the item's data, and the first item ends up selected.
void fillCombo(QComboBox* box, const QList<QPair<QString, QString>>& items) {
  box->clear();
  for (const auto& [text, data] : items) box->addItem(text, data);
  box->setCurrentIndex(0);
}

bool windowShots(const QString& dir, const QString& scratch) {
  HalvaniTester w({{QStringLiteral("location"), QStringLiteral("127.0.0.1:1")}});
  w.show();
  // The start-up questions fail at once on the closed port.
  settle();
  // Comes after settle, so that the page is chosen once the start-up events have been handled.
  w.setInputPage();
  // The boxes are found by object name, which must match the one the window gives them: findChild
  // returns null for an unknown name.
  fillCombo(w.findChild<QComboBox*>(QStringLiteral("deviceDevicePath")),
            {{QStringLiteral("Ingenico - iSC250 (1234)"), QStringLiteral("1234")},
             {QStringLiteral("None"), QStringLiteral("None")}});
  fillCombo(w.findChild<QComboBox*>(QStringLiteral("deviceDeviceType")),
            {{QStringLiteral("iSC250 RBA"), QStringLiteral("ingenico_rba")},
             {QStringLiteral("None"), QStringLiteral("None")}});
  const QList<QPair<QString, QString>> rows = {
      {QStringLiteral("action"), QStringLiteral("sale")},
      {QStringLiteral("amount"), QStringLiteral("1.00")},
      {QStringLiteral("ordernum"), QStringLiteral("3141592653")},
      {QStringLiteral("laneid"), QStringLiteral("1")}};
  for (const auto& [key, value] : rows) w.KVSInsert(key, value);
  // The later results are joined with &=, which does not short-circuit, so one picture that cannot
  // be written does not keep the others from being tried.
  bool ok = save(&w, dir, "input");

  TesterEngine& e = w.engine();
  e.setProgressPage({{QStringLiteral("action"), QStringLiteral("sale")},
                     {QStringLiteral("amount"), QStringLiteral("1.00")}});
  w.setStatusText(QStringLiteral("Waiting for card"));
  ok &= save(&w, dir, "progress");

  w.setResultText(TesterView::kResultPage,
                  QStringLiteral("--- REQUEST ---\naction = sale\namount = 1.00\n\n"
                                 "--- RESPONSE ---\ncode = AUTH\nttid = 96748596\n"
                                 "verbiage = APPROVED\n"));
  w.setResultPage(true);
  ok &= save(&w, dir, "result");

  // A three-test plan in a log directory of its own.
  const QString logs = scratch + QStringLiteral("/logs");
  QDir().mkpath(logs);
  const QString plan = scratch + QStringLiteral("/plan.csv");
  QFile file(plan);
  if (!file.open(QIODevice::WriteOnly)) return false;
  file.write(
      "name,action,amount,comments\nsale1,sale,1.00,A swiped sale\n"
      "return1,return,2.00,Return to the same card\nvoid1,void,,The last approval\n");
  // Closed before the plan is opened below, so that the rows are on disk and not still in QFile's
  // buffer.
  file.close();
  // Two of them run before, one passed and one failed.
  for (const auto& [name, json] :
       {std::pair{
            "sale1",
            R"({"status":"Pass","comments":"Approved on the first tap","timestamp":1700000000})"},
        std::pair{"return1",
                  R"({"status":"Fail","comments":"No receipt printed","timestamp":1700000100})"}}) {
    // The files are named after the plan's name column: sale1.json and return1.json. void1 gets
    // none, which leaves one test of the three without a result.
    QFile result(logs + QStringLiteral("/%1.json").arg(QLatin1String(name)));
    if (!result.open(QIODevice::WriteOnly)) return false;
    result.write(json);
  }
  auto* logDir = w.findChild<QLineEdit*>(QStringLiteral("logDir"));
  logDir->setText(logs);
  // setText does not emit editingFinished, so it is emitted by hand, as if the user had typed the
  // directory and left the field.
  emit logDir->editingFinished();
  e.openTestPlan(plan);
  w.setInputPage();
  ok &= save(&w, dir, "testplan");

  w.setTestPlanResultBox(QStringLiteral("Test: sale1"), QStringLiteral("Approved"));
  w.setResultText(TesterView::kTestPlanResultPage,
                  QStringLiteral("--- RESPONSE ---\ncode = AUTH\nverbiage = APPROVED\n"));
  w.showPage(TesterView::kTestPlanResultPage);
  ok &= save(&w, dir, "testplan-result");
  return ok;
}

}  // namespace

bool tester_window_shots(const QString& dir) {
  QTemporaryDir scratch;
  if (!scratch.isValid()) return false;
  // Set before any window is built, and it stays set for the rest of the process. The directory
  // itself is removed when scratch goes out of scope.
  qputenv("XDG_CONFIG_HOME", QFile::encodeName(scratch.path()));
  // The library is started before the first window is built; from here on, the way out goes
  // through K_DestroyEngine.
  if (!K_InitEngine_ex(K_ENGINE_LEVEL)) {
    fprintf(stderr, "gui_shots: the client library did not start\n");
    return false;
  }
  bool ok = windowShots(dir, scratch.path());
  FlagsDialog flags(QStringLiteral("DEVICEONLY|NOTIP"));
  ok &= save(&flags, dir, "flags");
  KVDialog kv(QStringLiteral("amount"), QStringLiteral("1.00"));
  ok &= save(&kv, dir, "kv");
  KelvaraLogDialog kadmin(QStringLiteral("admin"), QStringLiteral("kel.example:8443"),
                          QStringLiteral("WARN|INFO|ERROR|CRIT"));
  ok &= save(&kadmin, dir, "kelvara-log");
  K_DestroyEngine();
  return ok;
}
