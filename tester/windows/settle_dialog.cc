/*
 * Shows the batches as table text and answers from the selected row's cells, so no batch list is
 * kept.
 */
#include "windows/settle_dialog.h"

SettleDialog::SettleDialog(const QList<Row>& batches, QWidget*) : QDialog(nullptr) {
  ui.setupUi(this);
  static const char* const kColumns[] = {"batch", "sub", "status", "trans", "amount"};
  ui.settleTable->setRowCount(int(batches.size()));
  for (int row = 0; row < batches.size(); ++row) {
    // The bound must match the length of kColumns, and getBatch() relies on "batch" and "sub"
    // being columns 0 and 1.
    for (int col = 0; col < 5; ++col)
      ui.settleTable->setItem(
          row, col, new QTableWidgetItem(batches[row].value(QLatin1String(kColumns[col]))));
  }
}

QPair<QString, QString> SettleDialog::getBatch() const {
  const QList<QTableWidgetItem*> selected = ui.settleTable->selectedItems();
  if (selected.isEmpty()) return {QStringLiteral("-1"), QStringLiteral("-1")};
  const int row = selected.first()->row();
  return {ui.settleTable->item(row, 0)->text(), ui.settleTable->item(row, 1)->text()};
}
