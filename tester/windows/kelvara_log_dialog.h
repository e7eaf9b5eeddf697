#pragma once
// Edits the KADMIN credentials, location and log levels of the payment server log capture.
// The password field always opens empty: an empty answer keeps the stored password.

#include <QDialog>

#include "ui_kelvara_log_dialog.h"

class KelvaraLogDialog : public QDialog {
  Q_OBJECT

 public:
  KelvaraLogDialog(const QString& user, const QString& location, const QString& levels,
                   QWidget* parent = nullptr, Qt::WindowFlags f = Qt::WindowFlags());
  QString getUsername() const { return ui.kadmin_username->text(); }
  QString getPassword() const { return ui.kadmin_password->text(); }
  QString getLocation() const { return ui.kadmin_location->text(); }
  QString getLogLevel() const;

 private:
  Ui_KelvaraLogDialog ui;
};
