/*
 * Shows list rows in a table without a tick column and hands back the row the user selected.
 */
#include "windows/csv_dialog.h"

CSVDialog::CSVDialog(const QList<CSVTableModel::Row>& rows, const QStringList& headings, QWidget*)
    : QDialog(nullptr) {
  ui.setupUi(this);
  model.loadData(rows, headings, false, false);
  ui.csvTable->setModel(&model);
}

CSVTableModel::Row CSVDialog::getData() const {
  // Asks for column 0, so a selected row yields a single index.
  const QModelIndexList selected = ui.csvTable->selectionModel()->selectedRows(0);
  if (selected.isEmpty()) return CSVTableModel::Row();
  return model.getIndexData(selected.first());
}
