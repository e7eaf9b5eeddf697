#pragma once
// Edits the request flags ("|"-separated names) as a list of check boxes.

#include <QDialog>

#include "ui_flags_dialog.h"

class FlagsDialog : public QDialog {
  Q_OBJECT

 public:
  explicit FlagsDialog(const QString& flags, QWidget* parent = nullptr,
                       Qt::WindowFlags f = Qt::WindowFlags());
  void setFlags(const QString& flags);
  QString getFlags() const;

 private:
  Ui_FlagsDialog ui;
};
