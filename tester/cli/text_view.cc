#include "cli/text_view.h"

#include <QCoreApplication>
#include <cstdio>

namespace {

void print(FILE* to, const QString& text) {
  const QByteArray bytes = text.toLocal8Bit();
  std::fwrite(bytes.constData(), 1, bytes.size(), to);
  std::fputc('\n', to);
  std::fflush(to);
}

}  // namespace

void TextView::showPage(Page page) {
  page_ = page;
  if (page == kResultPage || page == kTestPlanResultPage) print(stdout, result_text_);
  if (hook_) hook_(page);
  if (page != kResultPage && page != kTestPlanResultPage) return;
  if (!armed_) return;
  armed_ = false;
  QCoreApplication::exit(result_text_.startsWith(QLatin1String("Error: ")) ? 4 : 0);
}

void TextView::setResultText(Page, const QString& text) { result_text_ = text; }

void TextView::setStatusText(const QString& text) {
  if (text == status_) return;
  status_ = text;
  if (text.isEmpty()) return;
  print(stdout, text);
}

void TextView::showStatusMessage(const QString& text, int) { print(stderr, text); }

void TextView::setVersionText(const QString& text) { print(stderr, text); }

void TextView::showMessage(Message, const QString& title, const QString& text) {
  print(stderr, title + QStringLiteral(": ") + text);
}

QString TextView::askItem(const QString&, const QString&, const QStringList& items, int,
                          bool* ok) {
  *ok = !items.isEmpty();
  return items.value(0);
}

QString TextView::askText(const QString&, const QString&, const QString&, bool* ok) {
  *ok = false;
  return QString();
}

QString TextView::askFile(const QString&, const QString&, const QString&) { return QString(); }

QString TextView::askDirectory(const QString&, const QString&) { return QString(); }

bool TextView::confirm(const QString&, const QString&) { return false; }

void TextView::printText(const QString&, const QString& text) { print(stdout, text); }

void TextView::openFile(const QString& path) { print(stdout, path); }
