#pragma once
// Edits the comments of one test, as plain text.

#include <QDialog>

#include "ui_test_comments_dialog.h"

class TestCommentsDialog : public QDialog {
  Q_OBJECT

 public:
  TestCommentsDialog(const QString& comments, QWidget* parent = nullptr,
                     Qt::WindowFlags f = Qt::WindowFlags());
  QString getComments() const { return ui.commentsEdit->toPlainText(); }

 private:
  Ui_TestCommentsDialog ui;
};
