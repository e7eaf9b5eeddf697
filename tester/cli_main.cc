// halvani-tester-cli: reads the command line, sends one request from it or runs a test plan,
// and exits with the outcome.

#include <QCoreApplication>
#include <QGuiApplication>
#include <QHash>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "cli/plan_run.h"
#include "cli/text_view.h"
#include "engine/profile.h"
#include "engine/tester_engine.h"
#include "options.h"
#include "kelvara/engine.h"

int main(int argc, char** argv) {
  Parsed parsed;
  if (const int done = begin_program(argc, argv, parsed, false); done != -1) return done;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  int status = 0;
  {
    QGuiApplication app(argc, argv);
    use_bundled_plugins();
    TextView view;
    const std::unique_ptr<CredentialStore> secrets = credential_store();
    CredentialStore* store = secrets.get();
    auto engine = std::make_unique<TesterEngine>(&view, parsed.options, store);
    PlanRun plan(*engine, view);
    const bool plan_asked = parsed.options.contains(QStringLiteral("testplan"));
    if (plan_asked && !engine->testPlanMode) {
      status = 4;
    } else {
      QTimer::singleShot(0, engine.get(), [&] {
        if (engine->testPlanMode) {
          plan.start();
        } else {
          view.expectResult();
          engine->doSend();
        }
      });
      status = app.exec();
    }
    // Before the client library: its workers still hold connections.
    engine.reset();
  }
  K_DestroyEngine();
  return status;
}
