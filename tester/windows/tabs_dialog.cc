/*
 * Loads the tabs into a table model and builds the answer from the selected row and the three
 * edits. The row supplies only the ttid, so the amounts it shows are not sent back unless typed.
 */
#include "windows/tabs_dialog.h"

const QStringList TabsDialog::headers = {
    QStringLiteral("ttid"),   QStringLiteral("cardholdername"), QStringLiteral("account"),
    QStringLiteral("amount"), QStringLiteral("examount"),       QStringLiteral("tax"),
    QStringLiteral("when"),   QStringLiteral("ordernum"),       QStringLiteral("comments")};

TabsDialog::TabsDialog(const QList<CSVTableModel::Row>& rows, QWidget*) : QDialog(nullptr) {
  ui.setupUi(this);
  ui.totalLbl->setText(QString::number(rows.size()));
  model.loadData(rows, headers, true, false);
  ui.csvTable->setModel(&model);
}

CSVTableModel::Row TabsDialog::getData() const {
  CSVTableModel::Row out;
  const QModelIndexList selected = ui.csvTable->selectionModel()->selectedRows(0);
  if (selected.isEmpty()) return out;
  const QString ttid = model.getIndexData(selected.first()).value(QStringLiteral("ttid"));
  if (ttid.isEmpty()) return out;
  out.insert(QStringLiteral("ttid"), ttid);
  const struct {
    const QLineEdit* edit;
    const char* key;
  } amounts[] = {{ui.amountEdit, "amount"}, {ui.tipEdit, "examount"}, {ui.taxEdit, "tax"}};
  // An empty edit leaves its key out, while a typed 0 is kept: amount "12.00", no tip and tax "0"
  // give ttid, amount and tax.
  for (const auto& a : amounts)
    if (!a.edit->text().isEmpty()) out.insert(QLatin1String(a.key), a.edit->text());
  return out;
}
