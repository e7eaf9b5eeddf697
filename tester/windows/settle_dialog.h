#pragma once
// The "Settle" picker: the open batches, one chosen, settled normally or forced offline. A
// top-level window (the parent is not passed on); callers run it with exec() and read the
// answer after an accept.

#include <QDialog>
#include <QList>
#include <QMap>
#include <QPair>

#include "ui_settle_dialog.h"

class SettleDialog : public QDialog {
  Q_OBJECT

 public:
  using Row = QMap<QString, QString>;

  // One table row per batch, in order, from the keys "batch", "sub", "status", "trans" and
  // "amount" (a missing key: an empty cell).
  SettleDialog(const QList<Row>& batches, QWidget* parent = nullptr);
  // (batch, sub) as the selected row shows them; ("-1", "-1") when none is selected.
  QPair<QString, QString> getBatch() const;
  bool isForceSettle() const { return ui.forceSettle->isChecked(); }

 private:
  Ui_SettleDialog ui;
};
