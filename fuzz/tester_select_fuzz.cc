// The external selection JSON that a status reply carries, as the tester reads it: each input
// is one selection for the request in flight. The question is always cancelled, so nothing is
// sent.

#include <QByteArray>
#include <QHash>
#include <cstddef>
#include <cstdint>

#include "engine/tester_engine.h"

namespace {

class CancellingView : public TesterView {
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
  static CancellingView view;
  static TesterEngine* engine = [] {
    qputenv("XDG_CONFIG_HOME", "/nonexistent");
    return new TesterEngine(&view, {});
  }();
  engine->currentId = QStringLiteral("1");
  engine->lastSelectRecord.clear();
  engine->updateSelect(QStringLiteral("1"),
                       QString::fromLatin1(reinterpret_cast<const char*>(data),
                                           static_cast<qsizetype>(size)));
  return 0;
}
