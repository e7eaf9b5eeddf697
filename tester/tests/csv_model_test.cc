// The list replies' table model: columns, cells and alignment from the loaded rows, the tick
// column, and the model's consistency as Qt's model checker sees it through every change.

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QItemSelectionModel>
#include <QSignalSpy>

#include "windows/csv_table_model.h"

namespace tester_test {
namespace {

using Row = CSVTableModel::Row;

// Fails the test on any complaint of Qt's model checker (it reports through qWarning).
class CheckedModel : public ::testing::Test {
 protected:
  // The complaint list is shared by all tests of the fixture, so it is emptied first. The handler
  // goes in before the checker is built, because the checker examines the model from its
  // constructor on and would otherwise report to the old handler.
  void SetUp() override {
    complaints().clear();
    previous_ = qInstallMessageHandler(&CheckedModel::record);
    checker_ = std::make_unique<QAbstractItemModelTester>(
        &model_, QAbstractItemModelTester::FailureReportingMode::Warning);
  }
  // The checker goes first, while the recording handler is still in place; then the previous
  // handler returns, and only then are the complaints judged, so a failure message here is not
  // recorded itself.
  void TearDown() override {
    checker_.reset();
    qInstallMessageHandler(previous_);
    EXPECT_TRUE(complaints().isEmpty()) << complaints().join("\n").toStdString();
  }
  // Static, since Qt's message handler is a plain function pointer and gets no fixture to write
  // to.
  static QStringList& complaints() {
    static QStringList list;
    return list;
  }
  static void record(QtMsgType type, const QMessageLogContext&, const QString& text) {
    // Warnings and worse count, whatever their source: a qWarning from the model itself fails the
    // test just like one from the checker.
    if (type != QtDebugMsg && type != QtInfoMsg) complaints().append(text);
  }

  QString cell(int row, int col) const { return model_.data(model_.index(row, col)).toString(); }

  CSVTableModel model_;
  std::unique_ptr<QAbstractItemModelTester> checker_;
  QtMessageHandler previous_ = nullptr;
};

// Stands for an invalid QVariant, that is, a column for which the model gives no alignment; no Qt
// alignment is negative.
constexpr int kNoAlignment = -1;
constexpr int kRight = int(Qt::AlignRight | Qt::AlignVCenter);
constexpr int kCentre = int(Qt::AlignHCenter | Qt::AlignVCenter);

TEST_F(CheckedModel, ColumnsCellsAndAlignmentFollowTheRowsAndHeadings) {
  // `givenOnly` keeps the columns to the headings given; without it the first row's keys that are
  // not among them are added. In the case-sensitive row the heading "ttid" does not equal the key
  // "TTID", so "TTID" is appended as a second column, and both show "T2" because cells are found
  // by the lower-cased name. `checkColumn` puts a column with an empty heading in front.
  const struct {
    const char* what;
    QList<Row> rows;
    QStringList headings;
    bool givenOnly;
    bool checkColumn;
    QStringList shown;
    QList<QStringList> cells;
    QList<int> alignment;
  } cases[] = {
      {"keys and headings in upper case",
       {{{"TTID", "T1"}, {"Amount", "5.00"}}},
       {"TTID", "Amount"},
       false,
       false,
       {"TTID", "Amount"},
       {{"T1", "5.00"}},
       {kCentre, kRight}},
      {"headings naming every key of the first row",
       {{{"ttid", "T1"}, {"tax", "0.10"}, {"comments", "x"}}},
       {"tax", "comments", "ttid"},
       false,
       false,
       {"tax", "comments", "ttid"},
       {{"0.10", "x", "T1"}},
       {kRight, kNoAlignment, kCentre}},
      {"no headings: the first row's keys",
       {{{"proc", "p"}, {"h_ttid", "H1"}}},
       {},
       false,
       false,
       {"h_ttid", "proc"},
       {{"H1", "p"}},
       {kCentre, kNoAlignment}},
      {"no headings, given ones only: no columns",
       {{{"proc", "p"}}},
       {},
       true,
       false,
       {},
       {{}},
       {}},
      {"first row's keys compared with the headings case-sensitively",
       {{{"TTID", "T2"}, {"amount", "1.00"}}},
       {"ttid"},
       false,
       false,
       {"ttid", "TTID", "amount"},
       {{"T2", "T2", "1.00"}},
       {kCentre, kCentre, kRight}},
      {"only the first row adds headings",
       {{{"a", "1"}}, {{"a", "2"}, {"b", "3"}}},
       {},
       false,
       false,
       {"a"},
       {{"1"}, {"2"}},
       {kNoAlignment}},
      {"missing keys show as empty cells",
       {{{"ttid", "T3"}}},
       {"ttid", "amount", "comments"},
       true,
       false,
       {"ttid", "amount", "comments"},
       {{"T3", "", ""}},
       {kCentre, kRight, kNoAlignment}},
      {"check column",
       {{{"ttid", "T4"}}, {{"ttid", "T5"}}},
       {"ttid", "examount"},
       true,
       true,
       {"", "ttid", "examount"},
       {{"", "T4", ""}, {"", "T5", ""}},
       {kNoAlignment, kCentre, kRight}},
  };
  // All cases load into the same model, so each also shows that a load leaves nothing of the one
  // before it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    model_.loadData(c.rows, c.headings, c.givenOnly, c.checkColumn);
    EXPECT_EQ(model_.getHeadings(), c.shown);
    // The counts are asserted, not just expected, because the loops below index `shown` and
    // `cells` by them.
    ASSERT_EQ(model_.columnCount(), c.shown.size());
    ASSERT_EQ(model_.rowCount(), c.cells.size());
    for (int col = 0; col < c.shown.size(); ++col)
      EXPECT_EQ(model_.headerData(col, Qt::Horizontal).toString(), c.shown[col]);
    // The case without columns still has one row, with an empty cell list. Its index(row, 0) is
    // invalid, so it must give neither a check state nor the checkable flag.
    for (int row = 0; row < c.cells.size(); ++row) {
      QStringList shown;
      for (int col = 0; col < model_.columnCount(); ++col) shown << cell(row, col);
      EXPECT_EQ(shown, c.cells[row]) << "row " << row;
      QList<int> alignment;
      for (int col = 0; col < model_.columnCount(); ++col) {
        const QVariant a = model_.data(model_.index(row, col), Qt::TextAlignmentRole);
        alignment << (a.isValid() ? a.toInt() : kNoAlignment);
      }
      EXPECT_EQ(alignment, c.alignment) << "row " << row;
      const QVariant check = model_.data(model_.index(row, 0), Qt::CheckStateRole);
      EXPECT_EQ(check.isValid(), c.checkColumn);
      if (c.checkColumn) EXPECT_EQ(check.toInt(), int(Qt::Unchecked));
      EXPECT_EQ(model_.flags(model_.index(row, 0)).testFlag(Qt::ItemIsUserCheckable),
                c.checkColumn && !c.shown.isEmpty());
    }
    // The rows come back with their keys lower-cased, all of them without a tick column.
    QList<Row> lowered;
    for (const Row& r : c.rows) {
      Row l;
      for (auto it = r.cbegin(); it != r.cend(); ++it) l.insert(it.key().toLower(), it.value());
      lowered << l;
    }
    // With a tick column getData returns the ticked rows, and a fresh load has ticked none, so the
    // result is empty although rows are there.
    EXPECT_EQ(model_.getData(), c.checkColumn ? QList<Row>() : lowered);
    // getIndexData gives the whole row behind an index, also when the index is in the tick column.
    if (model_.columnCount() > 0)
      EXPECT_EQ(model_.getIndexData(model_.index(0, 0)), lowered.first());
  }
}

// Follows one model through ticking, unticking, ticking all and clearing all, with a selection
// model attached as a view would have it.
TEST_F(CheckedModel, TicksSelectRowsForGetDataAndResetTheViewsSelection) {
  // The tick column is column 0, which moves "ttid" to column 1; the indexes below depend on that.
  model_.loadData({{{"ttid", "T1"}}, {{"ttid", "T2"}}, {{"ttid", "T3"}}}, {"ttid"}, true, true);
  QItemSelectionModel selection(&model_);
  QSignalSpy ticks(&model_, &CSVTableModel::checkStateChanged);
  EXPECT_FALSE(model_.hasCheckedItems());
  EXPECT_TRUE(model_.getData().isEmpty());

  selection.select(model_.index(0, 1), QItemSelectionModel::Select | QItemSelectionModel::Rows);
  ASSERT_TRUE(selection.hasSelection());
  ASSERT_TRUE(model_.setData(model_.index(1, 0), int(Qt::Checked), Qt::CheckStateRole));
  // A tick must empty the attached selection, as a model reset does, so views can't go on showing
  // a row selected from before it.
  EXPECT_FALSE(selection.hasSelection());
  ASSERT_EQ(ticks.count(), 1);
  // takeFirst also removes the signal from the spy, so each later count of 1 means exactly one new
  // signal.
  EXPECT_EQ(ticks.takeFirst().at(0).toBool(), true);
  EXPECT_EQ(model_.data(model_.index(1, 0), Qt::CheckStateRole).toInt(), int(Qt::Checked));
  EXPECT_EQ(model_.getData(), (QList<Row>{{{"ttid", "T2"}}}));

  // Row 1 was the only ticked row, so taking its tick away reports false.
  ASSERT_TRUE(model_.setData(model_.index(1, 0), int(Qt::Unchecked), Qt::CheckStateRole));
  ASSERT_EQ(ticks.count(), 1);
  EXPECT_EQ(ticks.takeFirst().at(0).toBool(), false);

  model_.selectAll();
  ASSERT_EQ(ticks.count(), 1);
  EXPECT_EQ(ticks.takeFirst().at(0).toBool(), true);
  EXPECT_EQ(model_.getData().size(), 3);
  model_.deselectAll();
  ASSERT_EQ(ticks.count(), 1);
  EXPECT_EQ(ticks.takeFirst().at(0).toBool(), false);
  EXPECT_FALSE(model_.hasCheckedItems());

  // With a tick column but no rows, selectAll still sends its signal with true, although there is
  // nothing to tick.
  model_.loadData({}, {"ttid"}, true, true);
  model_.selectAll();
  ASSERT_EQ(ticks.count(), 1);
  EXPECT_EQ(ticks.takeFirst().at(0).toBool(), true);
}

// Without a tick column, ticking calls must be without effect: no signal, no reset, and getData
// still returns the loaded row.
TEST_F(CheckedModel, OnlyTheTickCanBeSetAndOnlyWithACheckColumn) {
  model_.loadData({{{"ttid", "T1"}}}, {"ttid"}, true, false);
  QSignalSpy ticks(&model_, &CSVTableModel::checkStateChanged);
  QSignalSpy resets(&model_, &QAbstractItemModel::modelReset);
  model_.selectAll();
  model_.deselectAll();
  EXPECT_FALSE(model_.setData(model_.index(0, 0), int(Qt::Checked), Qt::CheckStateRole));
  EXPECT_EQ(ticks.count(), 0);
  EXPECT_EQ(resets.count(), 0);
  EXPECT_EQ(model_.getData().size(), 1);
  EXPECT_FALSE(model_.data(model_.index(0, 0), Qt::CheckStateRole).isValid());

  model_.loadData({{{"ttid", "T1"}}}, {"ttid"}, true, true);
  // Column 1 is "ttid" here, a real cell; writing to it is refused in both the edit and the
  // display role.
  EXPECT_FALSE(model_.setData(model_.index(0, 1), "T9", Qt::EditRole));
  EXPECT_FALSE(model_.setData(model_.index(0, 1), "T9", Qt::DisplayRole));
  EXPECT_EQ(cell(0, 1), "T1");
  EXPECT_FALSE(model_.setData(QModelIndex(), int(Qt::Checked), Qt::CheckStateRole));
  EXPECT_FALSE(model_.hasCheckedItems());
}

TEST_F(CheckedModel, LookupsOutsideTheRowsAreEmptyAndClearDataEmptiesTheModel) {
  model_.loadData({{{"TTID", "T1"}, {"Amount", "2.00"}}}, {}, false, false);
  // Keys are lower-cased on loading and getVal does not lower-case its argument: "amount" finds
  // the value loaded as "Amount", while "Amount" itself finds nothing.
  EXPECT_EQ(model_.getVal(model_.index(0, 0), "amount"), "2.00");
  EXPECT_EQ(model_.getVal(model_.index(0, 0), "Amount"), "");
  EXPECT_EQ(model_.getVal(QModelIndex(), "amount"), "");
  EXPECT_TRUE(model_.getIndexData(QModelIndex()).isEmpty());
  EXPECT_FALSE(model_.data(model_.index(0, 0), Qt::ToolTipRole).isValid());
  EXPECT_FALSE(model_.headerData(0, Qt::Vertical).isValid());
  // The two keys make columns 0 and 1, so section 2 is the first one past the end.
  EXPECT_FALSE(model_.headerData(2, Qt::Horizontal).isValid());

  model_.loadData({{{"ttid", "T1"}}}, {"ttid"}, true, true);
  model_.clearData();
  EXPECT_EQ(model_.rowCount(), 0);
  EXPECT_EQ(model_.columnCount(), 0);
  EXPECT_TRUE(model_.getHeadings().isEmpty());
  QSignalSpy ticks(&model_, &CSVTableModel::checkStateChanged);
  // clearData also drops the tick column, so selectAll is silent here, unlike after loading an
  // empty list with a tick column.
  model_.selectAll();
  EXPECT_EQ(ticks.count(), 0);
}

}  // namespace
}  // namespace tester_test
