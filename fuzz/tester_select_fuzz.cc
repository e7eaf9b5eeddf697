// The external selection JSON that a status reply carries, as the tester reads it: each input
// is one selection for the request in flight. The question is always cancelled, so nothing is
// sent.

#include <QByteArray>
#include <QHash>
#include <cstddef>
#include <cstdint>

#include "engine/silent_view.h"
#include "engine/tester_engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static SilentView view;
  static TesterEngine* engine = [] {
    qputenv("XDG_CONFIG_HOME", "/nonexistent");
    return new TesterEngine(&view, {});
  }();
  engine->currentId = QStringLiteral("1");
  engine->lastSelectRecord.clear();
  engine->updateSelect(QStringLiteral("1"), QString::fromLatin1(reinterpret_cast<const char*>(data),
                                                                static_cast<qsizetype>(size)));
  return 0;
}
