// halvani-tester's window in this process (Qt's offscreen platform) against halvani-headless
// and payserver-sim as real programs: a Pendra Close with no tab open.

#include <QApplication>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTextEdit>

#include "../e2e_testing.h"
#include "windows/halvani_tester.h"

namespace e2e {
namespace {

// Runs the event loop until `done` holds; false after a generous bound (a hang, not a timing).
bool run_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  return true;
}

TEST(TesterWindowAgainstHalvani, PendraCloseWithNoOpenTabSaysSo) {
  PaySim sim;
  ASSERT_TRUE(sim.start());
  Halvani halvani("", sim.payment_server());
  ASSERT_TRUE(halvani.start()) << halvani.process().err();

  // The tester's configuration in a scratch directory, trusting Halvani's certificate.
  TempDir config;
  std::filesystem::create_directories(config.file("Halvani Tester"));
  write_file(config.file("Halvani Tester/settings.json"),
             "{\"tls\": {\"cafile\": \"" + shared_cert_dir() + "/server.cert\"}}");
  qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(config.path()));
  {
    HalvaniTester window(
        {{"location", "127.0.0.1:" + QString::number(halvani.port())}, {"connectivity", "None"}});
    window.show();
    // The start-up version query first.
    ASSERT_TRUE(run_until([&] {
      return window.currentPage() == TesterView::kInputPage &&
             !window.engine().versionLabel.isEmpty();
    }));
    auto* auth = window.findChild<QTabWidget*>("kelvaraAuth");
    ASSERT_NE(auth, nullptr);
    auth->setCurrentIndex(0);
    ASSERT_EQ(auth->tabText(0), "User/Pass");
    QTest::mouseClick(window.findChild<QPushButton*>("tabCloseBtn"), Qt::LeftButton);
    EXPECT_EQ(window.currentPage(), TesterView::kResultPage);
    EXPECT_EQ(window.findChild<QTextEdit*>("resultEdit")->toPlainText(), "No open Pendras");
  }
  halvani.process().signal(SIGTERM);
  EXPECT_EQ(halvani.process().wait_exit(), 0);
}

}  // namespace
}  // namespace e2e
