#pragma once
// A test plan run from the command line: every test ticked and sent, each result left at
// Unknown and followed by Next, an error page ended by Restart; then the report of every test
// and the exit status (4 when a test ended on an "Error: " page, else 0).

#include "cli/text_view.h"
#include "engine/tester_engine.h"

class PlanRun {
 public:
  PlanRun(TesterEngine& engine, TextView& view);
  void start();
  // The report of every test of the plan, in row order.
  static QString report(const TesterEngine& engine);

 private:
  void pageShown(TesterView::Page page);
  void press(void (TesterEngine::*button)());

  TesterEngine& engine_;
  TextView& view_;
  QString last_result_;
  bool running_ = false;
  bool failed_ = false;
};
