#include "cli/plan_run.h"

#include <QCoreApplication>
#include <QTimer>
#include <cstdio>

PlanRun::PlanRun(TesterEngine& engine, TextView& view) : engine_(engine), view_(view) {}

void PlanRun::start() {
  view_.onPage([this](TesterView::Page page) { pageShown(page); });
  engine_.testPlanSelectAll();
  // The version query before the run passes through the input page.
  engine_.doSend();
  if (engine_.testQueue.isEmpty()) {
    QCoreApplication::exit(4);  // nothing could be queued: its error page is printed
    return;
  }
  running_ = true;
}

QString PlanRun::report(const TesterEngine& engine) {
  QList<testplan_test_t> all;
  for (int row = 0; row < engine.testPlanRows.size(); ++row)
    if (engine.tests.contains(row)) all << engine.tests.value(row);
  return TesterEngine::genReport(engine.testPlanName, all);
}

void PlanRun::press(void (TesterEngine::*button)()) {
  // Once the request's threads have ended and cleared its state, which would otherwise clear
  // the next request's.
  QTimer::singleShot(0, &engine_, [this, button] {
    if (engine_.currentId.isEmpty())
      (engine_.*button)();
    else
      press(button);
  });
}

void PlanRun::pageShown(TesterView::Page page) {
  if (!running_) return;
  // The buttons are pressed once the page's own work is done.
  switch (page) {
    case TesterView::kTestPlanResultPage:
      press(&TesterEngine::testPlanNext);
      break;
    case TesterView::kResultPage:
      failed_ = true;
      press(&TesterEngine::restart);
      break;
    case TesterView::kInputPage: {
      running_ = false;
      const QByteArray text = report(engine_).toLocal8Bit();
      std::fwrite(text.constData(), 1, text.size(), stdout);
      std::fputc('\n', stdout);
      std::fflush(stdout);
      QCoreApplication::exit(failed_ ? 4 : 0);
      break;
    }
    case TesterView::kProgressPage:
      break;
  }
}
