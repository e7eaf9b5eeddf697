/*
 * Holds list rows as maps with lower-cased keys and serves them to Qt views as a table. loadData()
 * sets the rows, the headings and, if wanted, a tick column; data() then finds a cell by
 * lower-casing its column's heading and looking that up in the row. The ticks live in a list
 * parallel to the rows, changed by setData() for one row or by selectAll() and deselectAll() for
 * all. Each of these changes emits checkStateChanged, and getData() returns the ticked rows.
 */
#include "windows/csv_table_model.h"

// Compared with the lower-cased heading as a whole, so an entry added here must be lower case and
// complete.
const QStringList CSVTableModel::alignRightKeys = {
    QStringLiteral("amount"),        QStringLiteral("cashback"),
    QStringLiteral("dentalamount"),  QStringLiteral("discountamount"),
    QStringLiteral("dutyamount"),    QStringLiteral("examount"),
    QStringLiteral("excharges"),     QStringLiteral("freightamount"),
    QStringLiteral("healthamount"),  QStringLiteral("otheramount"),
    QStringLiteral("rxamount"),      QStringLiteral("tax"),
    QStringLiteral("transitamount"), QStringLiteral("visionamount")};

const QStringList CSVTableModel::alignCenterKeys = {QStringLiteral("ttid"),
                                                    QStringLiteral("h_ttid")};

CSVTableModel::CSVTableModel(QObject* parent) : QAbstractTableModel(parent) {}

void CSVTableModel::loadData(const QList<Row>& rows, const QStringList& headings,
                             bool givenHeadingsOnly, bool checkColumn) {
  beginResetModel();
  rows_.clear();
  headings_.clear();
  checked_.clear();
  checkColumn_ = false;
  for (const Row& row : rows) {
    // Two keys that differ only in case fall together and the later one in map order wins: of
    // "Amount" and "amount", the value of "amount" stays.
    Row lower;
    for (auto it = row.cbegin(); it != row.cend(); ++it)
      lower.insert(it.key().toLower(), it.value());
    rows_.append(lower);
  }
  if (!headings.isEmpty()) headings_ = headings;
  if (!givenHeadingsOnly && !rows.isEmpty()) {
    // The keys are those of the row as passed, in the map's sorted order and their own letter
    // case. With the heading "ttid" and the keys "amount" and "ttid", the columns are "ttid",
    // "amount".
    for (const QString& key : rows.first().keys())
      if (!headings_.contains(key)) headings_.append(key);
  }
  checkColumn_ = checkColumn;
  if (checkColumn_) {
    // Done last, so that the tick column is column 0 whatever the headings are; the others move
    // one to the right.
    headings_.prepend(QString());
    // One entry per row. data(), setData() and getData() index this list by row without a check of
    // their own.
    checked_ = QList<bool>(rows_.size(), false);
  }
  endResetModel();
}

void CSVTableModel::clearData() {
  beginResetModel();
  rows_.clear();
  headings_.clear();
  checked_.clear();
  checkColumn_ = false;
  endResetModel();
}

void CSVTableModel::selectAll() { setAllChecked(true); }

void CSVTableModel::deselectAll() { setAllChecked(false); }

void CSVTableModel::setAllChecked(bool checked) {
  if (!checkColumn_) return;
  checked_.fill(checked);
  beginResetModel();
  emit checkStateChanged(checked);
  endResetModel();
}

// False without a check column too, as the list is then empty.
bool CSVTableModel::hasCheckedItems() const { return checked_.contains(true); }

QString CSVTableModel::getVal(const QModelIndex& index, const QString& key) const {
  const int row = index.row();
  // An invalid index has row -1. The column is not looked at.
  if (row < 0 || row >= rows_.size()) return QString();
  return rows_[row].value(key);
}

CSVTableModel::Row CSVTableModel::getIndexData(const QModelIndex& index) const {
  const int row = index.row();
  if (row < 0 || row >= rows_.size()) return Row();
  return rows_[row];
}

QStringList CSVTableModel::getHeadings() const { return headings_; }

QList<CSVTableModel::Row> CSVTableModel::getData() const {
  QList<Row> out;
  // The list of ticks is empty without a check column, so the flag must be tested before it is
  // indexed.
  for (qsizetype i = 0; i < rows_.size(); ++i)
    if (!checkColumn_ || checked_[i]) out.append(rows_[i]);
  return out;
}

// A cell has no children: a valid parent counts none.
int CSVTableModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : int(rows_.size());
}

int CSVTableModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : int(headings_.size());
}

bool CSVTableModel::inside(const QModelIndex& index) const {
  // A valid index has no negative row or column, so the upper bounds suffice; they turn away an
  // index kept from before a smaller load.
  return index.isValid() && index.row() < rows_.size() && index.column() < headings_.size();
}

QVariant CSVTableModel::data(const QModelIndex& index, int role) const {
  if (!inside(index)) return QVariant();
  // Headings keep their letter case for display while the row keys are lower case: "Amount" is
  // looked up as "amount".
  const QString key = headings_[index.column()].toLower();
  switch (role) {
    case Qt::DisplayRole:
      return rows_[index.row()].value(key);
    case Qt::TextAlignmentRole:
      if (alignRightKeys.contains(key)) return int(Qt::AlignRight | Qt::AlignVCenter);
      if (alignCenterKeys.contains(key)) return int(Qt::AlignCenter);
      return QVariant();
    case Qt::CheckStateRole:
      if (checkColumn_ && index.column() == 0)
        return int(checked_[index.row()] ? Qt::Checked : Qt::Unchecked);
      return QVariant();
    default:
      return QVariant();
  }
}

bool CSVTableModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (!inside(index) || role != Qt::CheckStateRole || !checkColumn_) return false;
  // Anything but unchecked counts as ticked, a partial check included.
  checked_[index.row()] = value.toInt() != Qt::Unchecked;
  beginResetModel();
  emit dataChanged(index, index, {Qt::CheckStateRole});
  // Tells whether any row is still ticked, not the state of this one: unticking one of two ticked
  // rows sends true.
  emit checkStateChanged(hasCheckedItems());
  endResetModel();
  return true;
}

QVariant CSVTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (role == Qt::DisplayRole && orientation == Qt::Horizontal && section >= 0 &&
      section < headings_.size())
    return headings_[section];
  return QVariant();
}

Qt::ItemFlags CSVTableModel::flags(const QModelIndex& index) const {
  Qt::ItemFlags f = QAbstractTableModel::flags(index);
  if (index.isValid() && index.column() < headings_.size()) {
    f |= Qt::ItemIsSelectable | Qt::ItemIsEnabled;
    // Without this flag a view would draw the box but not let the user toggle it.
    if (index.column() == 0 && checkColumn_) f |= Qt::ItemIsUserCheckable;
  }
  return f;
}
