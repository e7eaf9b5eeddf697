#pragma once
// The table of a comma-delimited list reply: one map per row keyed by column heading, the
// shown columns in the order given, money columns right-aligned and transaction ids centred.
// With the check column on, column 0 is a tick box per row. Needs QtCore only.

#include <QAbstractTableModel>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

class CSVTableModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  using Row = QMap<QString, QString>;

  // Lower-case column names: money columns, shown right-aligned.
  static const QStringList alignRightKeys;
  // Lower-case column names: transaction ids, shown centred.
  static const QStringList alignCenterKeys;

  explicit CSVTableModel(QObject* parent = nullptr);

  // Replaces everything inside one reset. The rows' keys are lower-cased; the columns are
  // `headings` in their letter case, then (unless `givenHeadingsOnly`, and when there is a row)
  // the keys of the first row that are not among them. `checkColumn` adds an empty-headed tick
  // column 0 with every row unticked.
  void loadData(const QList<Row>& rows, const QStringList& headings, bool givenHeadingsOnly,
                bool checkColumn);

  bool hasCheckedItems() const;
  // `key` looked up as passed (callers pass lower case); empty for a missing key or row.
  QString getVal(const QModelIndex& index, const QString& key) const;
  // A copy of the index's row; empty outside the rows.
  Row getIndexData(const QModelIndex& index) const;
  // The columns, the check column's empty heading included.
  QStringList getHeadings() const;
  // Every row in order without a check column, else the ticked rows in order.
  QList<Row> getData() const;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  // Only the tick (check state role, check column on) can be set. A tick resets the model, so
  // attached views drop their selection.
  bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
  QVariant headerData(int section, Qt::Orientation orientation,
                      int role = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

 public slots:
  void clearData();
  // Tick (untick) every row; nothing without a check column.
  void selectAll();
  void deselectAll();

 signals:
  void checkStateChanged(bool hasChecked);

 private:
  bool inside(const QModelIndex& index) const;
  void setAllChecked(bool checked);

  QStringList headings_;
  bool checkColumn_ = false;
  QList<bool> checked_;
  QList<Row> rows_;
};
