#pragma once
// What the engine shows and asks: implemented by the main window and by the text front end.
// Called on the GUI thread only.

#include <QString>
#include <QList>
#include <QStringList>

#include "engine/testplan.h"

class TesterView {
 public:
  enum Page { kInputPage = 0, kProgressPage = 1, kResultPage = 2, kTestPlanResultPage = 3 };
  // The progress page's detail labels.
  enum Detail { kStatusTest, kStatusNotes, kStatusAction, kStatusAmount };
  enum Button {
    kParamsOpenKelLog,
    kParamsOpenLKDLog,
    kTestPlanOpenKelLog,
    kTestPlanOpenLKDLog,
    kRenameControls,
    kPrintReceipt,
  };
  enum Message { kInformation, kWarning, kCritical };

  virtual ~TesterView() = default;

  virtual void showPage(Page page) = 0;
  virtual Page currentPage() const = 0;
  // The plain text of the result page's (or the test plan result page's) text box.
  virtual void setResultText(Page page, const QString& text) = 0;
  // An empty text hides the label.
  virtual void setProgressDetail(Detail detail, const QString& text) = 0;
  virtual void setStatusText(const QString& text) = 0;
  virtual void setCancelVisible(bool visible) = 0;
  virtual void setButtonVisible(Button button, bool visible) = 0;
  // The menu entries that stay off while a request runs.
  virtual void setRequestMenusEnabled(bool enabled) = 0;
  virtual void showStatusMessage(const QString& text, int timeout_ms) = 0;
  virtual void setVersionText(const QString& text) = 0;
  virtual void showMessage(Message kind, const QString& title, const QString& text) = 0;

  // Modal questions: `*ok` false (and an empty answer) when cancelled.
  virtual QString askItem(const QString& title, const QString& label, const QStringList& items,
                          int current, bool* ok) = 0;
  virtual QString askText(const QString& title, const QString& label, const QString& initial,
                          bool* ok) = 0;
  virtual QString askFile(const QString& title, const QString& dir, const QString& filter) = 0;
  virtual QString askDirectory(const QString& title, const QString& dir) = 0;
  virtual bool confirm(const QString& title, const QString& text) = 0;

  // Prints `text` on a desktop printer chosen in a print dialog titled `title`.
  virtual void printText(const QString& title, const QString& text) = 0;
  // Opens a local file with the desktop's default application for it.
  virtual void openFile(const QString& path) = 0;

  // Test plans. The table is rebuilt whole; only its ticks change afterwards.
  virtual void setTestPlanTable(const QList<TestPlanRow>& rows) { (void)rows; }
  virtual void setTestPlanChecked(int row, bool checked) { (void)row, (void)checked; }
  // The status bar's "Selected: ..." and "Test: ..." label.
  virtual void setProgressLabel(const QString& text) { (void)text; }
  // Open: the test plan action page with the plan's name, the flags and action fixed; closed:
  // the key/value action page, the flags and action editable.
  virtual void setTestPlanOpen(bool open, const QString& name) { (void)open, (void)name; }
  // The test plan result page's box title and expected outcome; the next test's details.
  virtual void setTestPlanResultBox(const QString& title, const QString& outcome) {
    (void)title, (void)outcome;
  }
  virtual void setTestPlanNextInfo(const QString& html) { (void)html; }
  // The Profiles menu: the saved profiles, and whether "Remember Last" is checked.
  virtual void setProfileNames(const QStringList& names, bool remember) {
    (void)names, (void)remember;
  }
};
