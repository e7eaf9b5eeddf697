#pragma once
// Edits one key and value of the request parameters.

#include <QDialog>

#include "ui_kv_dialog.h"

class KVDialog : public QDialog {
  Q_OBJECT

 public:
  KVDialog(const QString& key, const QString& value, QWidget* parent = nullptr,
           Qt::WindowFlags f = Qt::WindowFlags());
  QString key() const { return ui.kvKey->text(); }
  QString value() const { return ui.kvValue->text(); }

 private:
  Ui_KVDialog ui;
};
