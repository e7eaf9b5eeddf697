#pragma once
// The "Open Tabs" picker: the open tabs of a tab list reply, one chosen, with the amount, tip
// and tax to close or update it with. A top-level window (the parent is not passed on); callers
// run it with exec() and read getData() after an accept.

#include <QDialog>

#include "ui_tabs_dialog.h"
#include "windows/csv_table_model.h"

class TabsDialog : public QDialog {
  Q_OBJECT

 public:
  // The shown columns, in order; the list parser turns the reply's timestamp into "when".
  static const QStringList headers;

  TabsDialog(const QList<CSVTableModel::Row>& rows, QWidget* parent = nullptr);
  // "ttid" of the selected tab, with "amount", "examount" (the tip) and "tax" when typed, as
  // typed. Empty when no tab is selected or its ttid is empty.
  CSVTableModel::Row getData() const;

 private:
  CSVTableModel model;
  Ui_TabsDialog ui;
};
