// A test plan as the tester opens and loads it (column check, row rules, name check), with a
// result file for the test "t1": the input is the plan's bytes, a NUL, then the result file's.

#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QTemporaryDir>
#include <cstddef>
#include <cstdint>

#include "engine/tester_engine.h"

namespace {

class QuietView : public TesterView {
 public:
  void showPage(Page p) override { page_ = p; }
  Page currentPage() const override { return page_; }
  void setResultText(Page, const QString&) override {}
  void setProgressDetail(Detail, const QString&) override {}
  void setStatusText(const QString&) override {}
  void setCancelVisible(bool) override {}
  void setButtonVisible(Button, bool) override {}
  void setRequestMenusEnabled(bool) override {}
  void showStatusMessage(const QString&, int) override {}
  void setVersionText(const QString&) override {}
  void showMessage(Message, const QString&, const QString&) override {}
  QString askItem(const QString&, const QString&, const QStringList& items, int,
                  bool* ok) override {
    *ok = false;
    return items.value(0).left(0);
  }
  QString askText(const QString&, const QString&, const QString&, bool* ok) override {
    *ok = false;
    return {};
  }
  QString askFile(const QString&, const QString&, const QString&) override { return {}; }
  QString askDirectory(const QString&, const QString&) override { return {}; }
  bool confirm(const QString&, const QString&) override { return false; }
  void printText(const QString&, const QString&) override {}
  void openFile(const QString&) override {}

 private:
  Page page_ = kInputPage;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static QuietView view;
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
