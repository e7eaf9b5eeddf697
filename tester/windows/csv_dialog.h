#pragma once
// The "Items" picker: list reply rows in a table, one row chosen. A top-level window (the
// parent is not passed on); callers run it with exec() and read getData() after an accept.

#include <QDialog>

#include "ui_csv_dialog.h"
#include "windows/csv_table_model.h"

class CSVDialog : public QDialog {
  Q_OBJECT

 public:
  // The columns are `headings`, then the first row's other keys.
  CSVDialog(const QList<CSVTableModel::Row>& rows, const QStringList& headings,
            QWidget* parent = nullptr);
  // The selected row (keys lower-cased); empty when none is selected.
  CSVTableModel::Row getData() const;

 private:
  CSVTableModel model;
  Ui_CSVDialog ui;
};
