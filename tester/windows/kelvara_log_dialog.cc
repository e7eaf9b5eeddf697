/*
 * Fills the dialog from the caller's values and reads the ticks back; nothing is stored here, so
 * cancelling changes nothing by itself.
 */
#include "windows/kelvara_log_dialog.h"

#include "windows/check_list.h"

KelvaraLogDialog::KelvaraLogDialog(const QString& user, const QString& location,
                                   const QString& levels, QWidget* parent, Qt::WindowFlags f)
    : QDialog(parent, f) {
  ui.setupUi(this);
  ui.kadmin_username->setText(user);
  ui.kadmin_location->setText(location);
  tickNames(ui.logLevel, levels);
}

QString KelvaraLogDialog::getLogLevel() const { return tickedNames(ui.logLevel); }
