/*
 * Turns a "|"-separated flag string into ticks in a fixed list and back, so names the list lacks
 * are not returned.
 */
#include "windows/flags_dialog.h"

#include "windows/check_list.h"

FlagsDialog::FlagsDialog(const QString& flags, QWidget* parent, Qt::WindowFlags f)
    : QDialog(parent, f) {
  ui.setupUi(this);
  setFlags(flags);
}

void FlagsDialog::setFlags(const QString& flags) { tickNames(ui.flagsList, flags); }

QString FlagsDialog::getFlags() const { return tickedNames(ui.flagsList); }
