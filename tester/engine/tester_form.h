#pragma once
// The values of the main window's input widgets that the engine reads, by object name, with
// their defaults. The window keeps them in step with its widgets; the text front end sets them
// from the command line.

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

struct TesterCombo {
  QStringList texts;
  QStringList data;  // per item; empty text for an item without data
  int index = -1;
  QString editText;  // editable boxes: what the editor holds

  QString currentText() const { return index >= 0 ? texts.value(index) : editText; }
  QString currentData() const { return index >= 0 ? data.value(index) : QString(); }
  // The first item whose text equals `text` (letter case as asked); false leaves the selection.
  bool select(const QString& text, Qt::CaseSensitivity cs);
};

struct TesterForm {
  TesterForm();

  int kelvaraAuth = 1;  // 0 user name tab, 1 API key tab
  QString kelvaraUsername;
  QString kelvaraPassword;
  QString kelvaraMFACode;
  QString kelvaraProfileIDU;
  QString kelvaraAPIKeyID;
  QString kelvaraAPIKeySecret;
  QString kelvaraProfileIDK;
  QString halvaniLocation;
  QString halvaniSharedSecret;
  QString halvaniFlags = QStringLiteral("DEVICEONLY");
  TesterCombo halvaniAction;
  QString logDir;
  TesterCombo deviceDeviceConnectivity;
  TesterCombo deviceDevicePath;
  TesterCombo deviceDeviceType;
  QString logFilename;
  QList<QPair<QString, QString>> kvsTable;
  // The test plan result page's verdict (0 unknown, 1 pass, 2 fail) and comments.
  int testPlanDisposition = 0;
  QString testPlanComments;
};
