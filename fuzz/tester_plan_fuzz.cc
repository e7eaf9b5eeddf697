// A test plan as the tester opens and loads it (column check, row rules, name check), with a
// result file for the test "t1": the input is the plan's bytes, a NUL, then the result file's.

#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QTemporaryDir>
#include <cstddef>
#include <cstdint>

#include "engine/silent_view.h"
#include "engine/tester_engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static SilentView view;
  static QTemporaryDir dir;
  static TesterEngine* engine = [] {
    qputenv("XDG_CONFIG_HOME", "/nonexistent");
    return new TesterEngine(&view, {{QStringLiteral("logdir"), dir.path()}});
  }();
  const QByteArray input(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const qsizetype nul = input.indexOf('\0');
  auto write = [](const QString& path, const QByteArray& bytes) {
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(bytes);
  };
  write(dir.path() + QStringLiteral("/plan.csv"), nul < 0 ? input : input.left(nul));
  write(dir.path() + QStringLiteral("/t1.json"), nul < 0 ? QByteArray() : input.mid(nul + 1));
  engine->openTestPlan(dir.path() + QStringLiteral("/plan.csv"));
  if (engine->testPlanMode) {
    engine->testPlanSelectAll();
    engine->testPlanSetStatus(0, kTestPass);
  }
  return 0;
}
