/*
 * Copies the pair into the two edits; the caller's strings stay untouched.
 */
#include "windows/kv_dialog.h"

KVDialog::KVDialog(const QString& key, const QString& value, QWidget* parent, Qt::WindowFlags f)
    : QDialog(parent, f) {
  ui.setupUi(this);
  ui.kvKey->setText(key);
  ui.kvValue->setText(value);
}
