#pragma once
// A view that shows nothing and answers every question with "no" (cancelled, empty): for the
// engine driven without a window, as the fuzz targets and benchmarks drive it.

#include "engine/tester_engine.h"

class SilentView : public TesterView {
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
  QString askItem(const QString&, const QString&, const QStringList&, int, bool* ok) override {
    *ok = false;
    return {};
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
