#pragma once
// The text front end: result pages and status lines on standard output, message boxes
// ("<title>: <text>") and the status bar on standard error. Every question takes its default:
// a list's first item, Cancel otherwise. Once armed, the first result page ends the event loop
// with 4 when its text is a failure ("Error: ..."), else 0.

#include <QString>
#include <functional>

#include "engine/tester_view.h"

class TextView : public TesterView {
 public:
  // Arms the exit: the next result page is the answer to the request about to be sent.
  void expectResult() { armed_ = true; }
  // Called after every page change, once the page's text is printed.
  void onPage(std::function<void(Page)> hook) { hook_ = std::move(hook); }

  void showPage(Page page) override;
  Page currentPage() const override { return page_; }
  void setResultText(Page page, const QString& text) override;
  void setProgressDetail(Detail, const QString&) override {}
  void setStatusText(const QString& text) override;
  void setCancelVisible(bool) override {}
  void setButtonVisible(Button, bool) override {}
  void setRequestMenusEnabled(bool) override {}
  void showStatusMessage(const QString& text, int timeout_ms) override;
  void setVersionText(const QString& text) override;
  void showMessage(Message kind, const QString& title, const QString& text) override;
  QString askItem(const QString& title, const QString& label, const QStringList& items,
                  int current, bool* ok) override;
  QString askText(const QString& title, const QString& label, const QString& initial,
                  bool* ok) override;
  QString askFile(const QString& title, const QString& dir, const QString& filter) override;
  QString askDirectory(const QString& title, const QString& dir) override;
  bool confirm(const QString& title, const QString& text) override;
  // No printer and no desktop here: the text and the path go to standard output.
  void printText(const QString& title, const QString& text) override;
  void openFile(const QString& path) override;

 private:
  Page page_ = kInputPage;
  QString result_text_;
  QString status_;
  bool armed_ = false;
  std::function<void(Page)> hook_;
};
