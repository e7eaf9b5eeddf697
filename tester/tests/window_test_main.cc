// The window tests run under a QApplication on the offscreen platform, with the client
// library's engine started once.

#include <gtest/gtest.h>

#include <QApplication>

#include "kelvara/engine.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  if (!K_InitEngine_ex(K_ENGINE_LEVEL)) return 1;
  const int rc = RUN_ALL_TESTS();
  K_DestroyEngine();
  return rc;
}
