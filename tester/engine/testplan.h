#pragma once
// Test plans: the test records of an open plan, their verdicts, and the test plan table's
// cells as plain data for the view.

#include <QString>

#include "engine/runners.h"

enum testplan_test_status_t { kTestNotRun = 0, kTestUnknown = 1, kTestPass = 2, kTestFail = 3 };

struct testplan_test_t {
  StringMap request;  // filled when the test is queued
  QString name;
  QString h_action;
  QString action;
  QString amount;
  QString notes;
  QString outcome;
  QString comments;
  QString laneid;
  QString ordernum;
  testplan_test_status_t status = kTestNotRun;
  qint64 timestamp = 0;
  int row = 0;
};

// A table cell: display text and rich-text tooltip (empty: none).
struct TestPlanCell {
  QString text;
  QString toolTip;
};

// One row of the test plan table. The check cell's colour follows `status`.
struct TestPlanRow {
  bool checked = false;
  testplan_test_status_t status = kTestNotRun;
  QString checkToolTip;  // the last run's local time, empty when never run
  TestPlanCell name, h_action, action, amount, laneid, ordernum, outcome, comments;
};

QString testPlanStatusToString(int status);
testplan_test_status_t testPlanStatusFromString(const QString& text);
TestPlanCell testPlanCellWithToolTip(const QString& text);
// Test names become file names: one holding '/', '\\' or a control character, or starting
// with '.', is refused.
bool testPlanNameUsable(const QString& name);
