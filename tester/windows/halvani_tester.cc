/*
 * Drives the main window of a tester that builds Halvani requests, runs test plans and shows the
 * results, while a TesterEngine holds the state and does the work. User actions arrive as slots,
 * and most of them are forwarded through call(); the engine answers through the view methods,
 * which set pages, texts, tables and dialogs. formToEngine() and formFromEngine() carry the input
 * form between the widgets and the engine's TesterForm. The canned forms fill the action and the
 * key table for the user to send, and some first fetch a list from Halvani for the user to pick
 * from. The engine has to exist before the form is filled and the signals are connected, and it is
 * destroyed before the widgets.
 */
#include "windows/halvani_tester.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPrintDialog>
#include <QPrinter>
#include <QRandomGenerator>
#include <QSignalBlocker>
#include <QSignalMapper>
#include <QStatusBar>
#include <QTextDocument>
#include <QUrl>

#include "engine/standin_lists.h"
#include "windows/csv_dialog.h"
#include "windows/flags_dialog.h"
#include "windows/kelvara_log_dialog.h"
#include "windows/kv_dialog.h"
#include "windows/settle_dialog.h"
#include "windows/tabs_dialog.h"
#include "windows/test_comments_dialog.h"
#include "windows/test_report_dialog.h"

namespace {

// Rebuilds a combo box from the engine's copy of it. Together with fromCombo() this makes a round
// trip: texts, item data, current index and, for an editable box, the typed text.
void toCombo(QComboBox* box, const TesterCombo& c) {
  box->clear();
  for (qsizetype i = 0; i < c.texts.size(); ++i) {
    // value() yields an empty string when the data list is shorter than the text list, so the two
    // need not have equal length. Empty data is stored as an invalid QVariant, which fromCombo()
    // reads back as an empty string.
    const QString data = c.data.value(i);
    box->addItem(c.texts[i], data.isEmpty() ? QVariant() : QVariant(data));
  }
  // An index past the end selects nothing: with two entries, index 1 stays 1 and index 5 becomes
  // -1.
  box->setCurrentIndex(c.index < box->count() ? c.index : -1);
  // This has to come after setCurrentIndex(), which overwrites the line edit with the text of the
  // chosen entry and would lose what the user typed.
  if (box->isEditable()) box->setEditText(c.editText);
}

// Texts and data are appended in step, so position i in both lists describes the same entry. The
// typed text is kept apart from the index because it may match no entry at all.
TesterCombo fromCombo(const QComboBox* box) {
  TesterCombo c;
  for (int i = 0; i < box->count(); ++i) {
    c.texts.append(box->itemText(i));
    c.data.append(box->itemData(i).toString());
  }
  c.index = box->currentIndex();
  if (box->isEditable()) c.editText = box->currentText();
  return c;
}

// Escaping keeps angle brackets and ampersands in the text visible instead of letting the rich
// text view take them as markup. arg() is applied once, so a %1 inside the text itself stays as it
// is.
QString preformatted(const QString& text) {
  return QStringLiteral("<pre>%1</pre>").arg(text.toHtmlEscaped());
}

}  // namespace

// Delegates with a null store, so the engine is built without a credential store from the caller.
HalvaniTester::HalvaniTester(QHash<QString, QString> options, QWidget* parent)
    : HalvaniTester(std::move(options), nullptr, parent) {}

// The labels and mappers are created in the initializer list because the engine receives this
// window as its view and may call it while it is still being constructed. During that time engine_
// is still null, since make_unique assigns it only after the constructor returns; view methods
// that use engine_ have to allow for this.
HalvaniTester::HalvaniTester(QHash<QString, QString> options, CredentialStore* store,
                             QWidget* parent)
    : QMainWindow(parent),
      progressLabel(new QLabel),
      versionLabel(new QLabel),
      loadMapper(new QSignalMapper(this)),
      deleteMapper(new QSignalMapper(this)) {
  ui.setupUi(this);
  // Registers the map type by name so that it can be carried as an argument through queued signal
  // connections.
  qRegisterMetaType<QMap<QString, QString>>("QMap<QString, QString>");
  // QLabel's default is to detect rich text by itself. Plain text is forced so that names, amounts
  // and replies are shown character for character.
  for (QLabel* l : {progressLabel, versionLabel}) l->setTextFormat(Qt::PlainText);
  for (QLabel* l : {ui.statusTest, ui.statusNotes, ui.statusAction, ui.statusAmount, ui.status})
    l->setTextFormat(Qt::PlainText);
  ui.testPlanFilename->setTextFormat(Qt::PlainText);
  statusBar()->insertPermanentWidget(0, versionLabel);
  // Both labels are inserted at index 0, so the later one, the progress label, ends up to the left
  // of the version. The status bar takes ownership of them.
  statusBar()->insertPermanentWidget(0, progressLabel);
  // The engine keeps the connectivity items; the remembered profile and the options are
  // applied inside its constructor, before any of the window's connections exist.
  engine_ = std::make_unique<TesterEngine>(this, options, store);
  // The form is filled before the signals are connected, so loading the starting values cannot run
  // slots as if the user had edited something.
  formFromEngine();
  connectSignalsSlots();
  // Queued, so that it runs from the event loop after the constructor has returned and not on a
  // half-built window.
  QMetaObject::invokeMethod(this, qOverload<>(&HalvaniTester::populateInfo),
                            Qt::QueuedConnection);
}

HalvaniTester::~HalvaniTester() {
  // The widgets' last signals (focus lost, selection emptied) come when this part of the
  // window is gone already.
  for (QObject* child : findChildren<QObject*>()) disconnect(child, nullptr, this, nullptr);
  // The engine saves settings.json and stops its workers before the widgets go.
  engine_.reset();
}

void HalvaniTester::connectSignalsSlots() {
  connect(ui.halvaniFlagsSelect, &QToolButton::clicked, this, &HalvaniTester::FlagsEdit);
  connect(ui.kvsTable, &QTableWidget::itemSelectionChanged, this,
          &HalvaniTester::KVSSetEditable);
  connect(ui.kvsAdd, &QPushButton::clicked, this, &HalvaniTester::KVSAdd);
  connect(ui.kvsEdit, &QPushButton::clicked, this, &HalvaniTester::KVSEdit);
  connect(ui.kvsRemove, &QPushButton::clicked, this, &HalvaniTester::KVSRemove);
  connect(ui.kvsClear, &QPushButton::clicked, this, &HalvaniTester::KVSClear);
  connect(ui.send, &QPushButton::clicked, this, &HalvaniTester::doSend);
  connect(ui.renameLogFiles, &QPushButton::clicked, this, &HalvaniTester::renameLogFiles);
  connect(ui.printReceipt, &QPushButton::clicked, this, &HalvaniTester::printReceipt);
  connect(ui.restart, &QPushButton::clicked, this, &HalvaniTester::restart);
  connect(ui.cancel, &QDialogButtonBox::clicked, this, &HalvaniTester::doCancel);
  // Each canned form is one button and one slot without parameters; the bool that clicked()
  // carries is dropped. A new form needs just a row here and its slot.
  const std::pair<QPushButton*, void (HalvaniTester::*)()> forms[] = {
      {ui.saleBtn, &HalvaniTester::fillSale},
      {ui.preauthBtn, &HalvaniTester::fillPreauth},
      {ui.preauthcompleteBtn, &HalvaniTester::fillPreauthcomplete},
      {ui.returnBtn, &HalvaniTester::fillReturn},
      {ui.reversalBtn, &HalvaniTester::fillReversal},
      {ui.voidBtn, &HalvaniTester::fillVoid},
      {ui.quickSaleStartBtn, &HalvaniTester::fillQuickSaleStart},
      {ui.quickSaleFinishBtn, &HalvaniTester::fillQuickSaleFinish},
      {ui.tabOpenBtn, &HalvaniTester::fillTabOpen},
      {ui.tabCloseBtn, &HalvaniTester::fillTabClose},
      {ui.tabUpdateBtn, &HalvaniTester::fillTabUpdate},
      {ui.standinListBtn, &HalvaniTester::fillStandinList},
      {ui.standinRespBtn, &HalvaniTester::fillStandinResp},
      {ui.standinTotalsBtn, &HalvaniTester::fillStandinTotals},
      {ui.settleBtn, &HalvaniTester::fillSettle},
      {ui.forceLoadBtn, &HalvaniTester::fillForceLoad},
      {ui.uploadFileBtn, &HalvaniTester::fillUploadFile},
  };
  for (const auto& [button, slot] : forms) connect(button, &QPushButton::clicked, this, slot);
  // editingFinished comes when Enter is pressed and again when the field loses focus, so the slot
  // compares with the engine's value before doing any work.
  connect(ui.halvaniLocation, &QLineEdit::editingFinished, this,
          &HalvaniTester::locationChagned);
  connect(ui.halvaniSharedSecret, &QLineEdit::editingFinished, this,
          &HalvaniTester::sharedSecretChagned);
  // populateInfo() is overloaded; the int version is picked here so that the new index of the
  // combo box reaches the engine.
  connect(ui.deviceDeviceConnectivity, &QComboBox::currentIndexChanged, this,
          qOverload<int>(&HalvaniTester::populateInfo));
  // Both device combo boxes have to stay editable, because lineEdit() returns null for a box that
  // is not and there would be nothing to connect to.
  connect(ui.deviceDevicePath->lineEdit(), &QLineEdit::editingFinished, this,
          &HalvaniTester::commitDevicePathData);
  connect(ui.deviceDeviceType->lineEdit(), &QLineEdit::editingFinished, this,
          &HalvaniTester::commitDeviceTypeData);
  connect(ui.logDirSelect, &QToolButton::clicked, this, &HalvaniTester::selectLogDir);
  connect(ui.logDir, &QLineEdit::editingFinished, this, &HalvaniTester::setLogDir);
  const std::pair<QPushButton*, void (HalvaniTester::*)()> plan[] = {
      {ui.testPlanSelectAll, &HalvaniTester::testPlanSelectAll},
      {ui.testPlanSelectPassed, &HalvaniTester::testPlanSelectPassed},
      {ui.testPlanSelectFailed, &HalvaniTester::testPlanSelectFailed},
      {ui.testPlanSelectUnknown, &HalvaniTester::testPlanSelectUnknown},
      {ui.testPlanSelectNotRun, &HalvaniTester::testPlanSelectNotRun},
      {ui.testPlanDeselectAll, &HalvaniTester::testPlanDeselectAll},
      {ui.testPlanDeleteData, &HalvaniTester::testPlanDeleteData},
      {ui.testPlanGenerateReport, &HalvaniTester::testPlanGenerateReport},
      {ui.testPlanOpenKelLog, &HalvaniTester::openKelLog},
      {ui.testPlanOpenLKDLog, &HalvaniTester::openLKDLog},
      {ui.paramsOpenKelLog, &HalvaniTester::openKelLog},
      {ui.paramsOpenLKDLog, &HalvaniTester::openLKDLog},
      {ui.testPlanStop, &HalvaniTester::testPlanStop},
      {ui.testPlanRetry, &HalvaniTester::testPlanRetry},
      {ui.testPlanNext, &HalvaniTester::testPlanNext},
  };
  for (const auto& [button, slot] : plan) connect(button, &QPushButton::clicked, this, slot);
  connect(ui.actionLoad_Test_Plan, &QAction::triggered, this,
          qOverload<>(&HalvaniTester::openTestPlan));
  connect(ui.actionClose_Test_Plan, &QAction::triggered, this, &HalvaniTester::closeTestPlan);
  // The table sends this signal only while its context menu policy is Qt::CustomContextMenu.
  connect(ui.testPlanTable, &QTableWidget::customContextMenuRequested, this,
          &HalvaniTester::testPlanContextMenu);
  // Fires for a change in any column; the slot itself filters for the tick column.
  connect(ui.testPlanTable, &QTableWidget::itemChanged, this,
          &HalvaniTester::testPlanSetSelectedCount);
  connect(ui.actionSave_Profile, &QAction::triggered, this, &HalvaniTester::saveProfile);
  connect(ui.actionRemember_Last, &QAction::triggered, this, &HalvaniTester::rememberProfile);
  // The mappers turn a triggered menu entry into the profile name it was mapped to in
  // setProfileNames(), so one slot serves all entries.
  connect(loadMapper, &QSignalMapper::mappedString, this, &HalvaniTester::loadProfile);
  connect(deleteMapper, &QSignalMapper::mappedString, this, &HalvaniTester::deleteProfile);
  connect(ui.actionKelvara_Logging, &QAction::triggered, this,
          &HalvaniTester::setKelvaraLogging);
  connect(ui.action_Quit, &QAction::triggered, qApp, &QCoreApplication::quit);
}

// Copies the input widgets into the engine's form. It is the counterpart of formFromEngine(): a
// field added to one has to be added to the other, or its value is lost in one direction.
void HalvaniTester::formToEngine() {
  TesterForm& f = engine_->form();
  f.kelvaraAuth = ui.kelvaraAuth->currentIndex();
  f.kelvaraUsername = ui.kelvaraUsername->text();
  f.kelvaraPassword = ui.kelvaraPassword->text();
  f.kelvaraMFACode = ui.kelvaraMFACode->text();
  f.kelvaraProfileIDU = ui.kelvaraProfileIDU->text();
  f.kelvaraAPIKeyID = ui.kelvaraAPIKeyID->text();
  f.kelvaraAPIKeySecret = ui.kelvaraAPIKeySecret->text();
  f.kelvaraProfileIDK = ui.kelvaraProfileIDK->text();
  f.halvaniLocation = ui.halvaniLocation->text();
  f.halvaniSharedSecret = ui.halvaniSharedSecret->text();
  f.halvaniFlags = ui.halvaniFlags->text();
  f.halvaniAction = fromCombo(ui.halvaniAction);
  f.logDir = ui.logDir->text();
  f.deviceDeviceConnectivity = fromCombo(ui.deviceDeviceConnectivity);
  f.deviceDevicePath = fromCombo(ui.deviceDevicePath);
  f.deviceDeviceType = fromCombo(ui.deviceDeviceType);
  f.logFilename = ui.logFilename->text();
  // The list is rebuilt from scratch in table order. A cell without an item counts as an empty
  // string, so each table row gives exactly one pair.
  f.kvsTable.clear();
  for (int row = 0; row < ui.kvsTable->rowCount(); ++row) {
    const QTableWidgetItem* k = ui.kvsTable->item(row, 0);
    const QTableWidgetItem* v = ui.kvsTable->item(row, 1);
    f.kvsTable.append({k ? k->text() : QString(), v ? v->text() : QString()});
  }
  // The three radio buttons become one number: 2 for fail, 1 for pass, 0 for neither.
  // testPlanResultFromEngine() reads the same numbers, so both places have to change together.
  f.testPlanDisposition = ui.testPlanDispositionFail->isChecked()   ? 2
                          : ui.testPlanDispositionPass->isChecked() ? 1
                                                                    : 0;
  f.testPlanComments = ui.testPlanComments->toPlainText();
}

// Copies the engine's form into the widgets without setting off the slots that react to user
// edits.
void HalvaniTester::formFromEngine() {
  const TesterForm& f = engine_->form();
  const QList<QWidget*> widgets = findChildren<QWidget*>();
  QList<std::shared_ptr<QSignalBlocker>> blocked;
  // Every child widget is silenced while the values are set. The blockers sit in shared pointers
  // because QSignalBlocker cannot be copied, which a QList element has to allow.
  for (QWidget* w : widgets) blocked.append(std::make_shared<QSignalBlocker>(w));
  ui.kelvaraAuth->setCurrentIndex(f.kelvaraAuth);
  ui.kelvaraUsername->setText(f.kelvaraUsername);
  ui.kelvaraPassword->setText(f.kelvaraPassword);
  ui.kelvaraMFACode->setText(f.kelvaraMFACode);
  ui.kelvaraProfileIDU->setText(f.kelvaraProfileIDU);
  ui.kelvaraAPIKeyID->setText(f.kelvaraAPIKeyID);
  ui.kelvaraAPIKeySecret->setText(f.kelvaraAPIKeySecret);
  ui.kelvaraProfileIDK->setText(f.kelvaraProfileIDK);
  ui.halvaniLocation->setText(f.halvaniLocation);
  ui.halvaniSharedSecret->setText(f.halvaniSharedSecret);
  ui.halvaniFlags->setText(f.halvaniFlags);
  // Just the index is restored here, unlike the device combo boxes below: the list of actions
  // stays the one the widget already has.
  ui.halvaniAction->setCurrentIndex(f.halvaniAction.index);
  ui.logDir->setText(f.logDir);
  toCombo(ui.deviceDeviceConnectivity, f.deviceDeviceConnectivity);
  toCombo(ui.deviceDevicePath, f.deviceDevicePath);
  toCombo(ui.deviceDeviceType, f.deviceDeviceType);
  ui.logFilename->setText(f.logFilename);
  ui.kvsTable->setRowCount(0);
  for (const auto& [key, value] : f.kvsTable) KVSInsert(key, value);
  testPlanResultFromEngine();
  // Dropping the blockers gives each widget back the signal state it had before.
  blocked.clear();
  // The table's selection signal was blocked while its rows were replaced, so the Edit button has
  // to be brought up to date by hand.
  KVSSetEditable();
}

void HalvaniTester::testPlanResultFromEngine() {
  const TesterForm& f = engine_->form();
  ui.testPlanDispositionUnknown->setChecked(f.testPlanDisposition == 0);
  ui.testPlanDispositionPass->setChecked(f.testPlanDisposition == 1);
  ui.testPlanDispositionFail->setChecked(f.testPlanDisposition == 2);
  // setPlainText() resets the cursor and the undo history, so the comments are replaced only when
  // they really differ.
  if (ui.testPlanComments->toPlainText() != f.testPlanComments)
    ui.testPlanComments->setPlainText(f.testPlanComments);
}

// TesterView.

void HalvaniTester::showPage(Page page) {
  // The progress text survives a return to the input page during a test plan run. engine_ is
  // tested because a page can be shown while the engine is still under construction; the text is
  // then cleared as outside a plan.
  if (page == kInputPage && !(engine_ && engine_->testPlanMode)) progressLabel->clear();
  // A test's result arrives from the engine's workers, outside any call from the window.
  if (page == kTestPlanResultPage && engine_) testPlanResultFromEngine();
  ui.screens->setCurrentIndex(page);
}

TesterView::Page HalvaniTester::currentPage() const {
  // The Page values are used directly as indexes of the stacked widget, here and in showPage(), so
  // the enum and the order of the pages in the form have to agree.
  return static_cast<Page>(ui.screens->currentIndex());
}

void HalvaniTester::setResultText(Page page, const QString& text) {
  (page == kTestPlanResultPage ? ui.testPlanResultEdit : ui.resultEdit)
      ->setHtml(preformatted(text));
}

void HalvaniTester::setProgressDetail(Detail detail, const QString& text) {
  // Indexed by the Detail value, so the order of the labels has to follow the enum.
  QLabel* const labels[] = {ui.statusTest, ui.statusNotes, ui.statusAction, ui.statusAmount};
  QLabel* label = labels[detail];
  label->setText(text);
  // An empty text hides the label instead of leaving a blank line.
  label->setVisible(!text.isEmpty());
}

void HalvaniTester::setStatusText(const QString& text) { ui.status->setText(text); }

void HalvaniTester::setCancelVisible(bool visible) { ui.cancel->setVisible(visible); }

void HalvaniTester::setButtonVisible(Button button, bool visible) {
  switch (button) {
    case kParamsOpenKelLog: ui.paramsOpenKelLog->setVisible(visible); break;
    case kParamsOpenLKDLog: ui.paramsOpenLKDLog->setVisible(visible); break;
    case kTestPlanOpenKelLog: ui.testPlanOpenKelLog->setVisible(visible); break;
    case kTestPlanOpenLKDLog: ui.testPlanOpenLKDLog->setVisible(visible); break;
    // The prefix label, the file name and the rename button make sense only together, so they
    // share one Button value. setKVSAction() shows the group and setTPAction() hides it.
    case kRenameControls:
      for (QWidget* w : {static_cast<QWidget*>(ui.logFilenamePrefixLabel),
                         static_cast<QWidget*>(ui.logFilename),
                         static_cast<QWidget*>(ui.renameLogFiles)})
        w->setVisible(visible);
      break;
    case kPrintReceipt: ui.printReceipt->setVisible(visible); break;
  }
}

void HalvaniTester::setRequestMenusEnabled(bool enabled) {
  // A submenu is switched off through its menuAction(), the entry that stands for it in the parent
  // menu.
  for (QAction* a : {ui.actionLoad_Test_Plan, ui.actionClose_Test_Plan, ui.actionSave_Profile,
                     ui.menuDelete_Profile->menuAction(), ui.actionRemember_Last,
                     ui.actionKelvara_Logging})
    a->setEnabled(enabled);
}

void HalvaniTester::showStatusMessage(const QString& text, int timeout_ms) {
  statusBar()->showMessage(text, timeout_ms);
}

void HalvaniTester::setVersionText(const QString& text) { versionLabel->setText(text); }

void HalvaniTester::showMessage(Message kind, const QString& title, const QString& text) {
  // Indexed by the Message value: information, warning and critical have to keep this order in the
  // enum.
  const QMessageBox::Icon icons[] = {QMessageBox::Information, QMessageBox::Warning,
                                     QMessageBox::Critical};
  QMessageBox box(icons[kind], title, text, QMessageBox::Ok, this);
  // The box is built by hand because the static QMessageBox helpers leave the text format on
  // automatic detection, which could take part of a message for markup.
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

QString HalvaniTester::askItem(const QString& title, const QString& label,
                               const QStringList& items, int current, bool* ok) {
  QInputDialog dialog(this);
  dialog.setOptions(QInputDialog::UseListViewForComboBoxItems);
  dialog.setWindowTitle(title);
  dialog.setLabelText(label);
  dialog.setComboBoxItems(items);
  dialog.setComboBoxEditable(false);
  // An index outside the list, such as -1, leaves the preselection to the dialog. With three
  // items, 0 to 2 are accepted.
  if (current >= 0 && current < items.size()) dialog.setTextValue(items[current]);
  const bool accepted = dialog.exec() == QDialog::Accepted;
  // ok may be null. A caller that passes it can tell a cancelled dialog from an accepted empty
  // text, since both return an empty string.
  if (ok) *ok = accepted;
  return accepted ? dialog.textValue() : QString();
}

QString HalvaniTester::askText(const QString& title, const QString& label,
                               const QString& initial, bool* ok) {
  QInputDialog dialog(this);
  dialog.setWindowTitle(title);
  dialog.setLabelText(label);
  dialog.setTextValue(initial);
  const bool accepted = dialog.exec() == QDialog::Accepted;
  if (ok) *ok = accepted;
  return accepted ? dialog.textValue() : QString();
}

QString HalvaniTester::askFile(const QString& title, const QString& dir,
                               const QString& filter) {
  return QFileDialog::getOpenFileName(this, title, dir, filter, nullptr,
                                      QFileDialog::DontUseNativeDialog);
}

QString HalvaniTester::askDirectory(const QString& title, const QString& dir) {
  return QFileDialog::getExistingDirectory(
      this, title, dir,
      QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks |
          QFileDialog::DontUseNativeDialog);
}

bool HalvaniTester::confirm(const QString& title, const QString& text) {
  QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, this);
  box.setTextFormat(Qt::PlainText);
  // Closing the box in any way other than Yes counts as a no.
  return box.exec() == QMessageBox::Yes;
}

void HalvaniTester::printText(const QString& title, const QString& text) {
  QPrinter printer;
  QPrintDialog dialog(&printer, this);
  dialog.setWindowTitle(title);
  if (dialog.exec() != QDialog::Accepted) return;
  // The document takes care of line wrapping and page breaks; the printer already carries what the
  // user chose in the dialog.
  QTextDocument doc;
  doc.setPlainText(text);
  doc.print(&printer);
}

void HalvaniTester::openFile(const QString& path) {
  QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

void HalvaniTester::setTestPlanTable(const QList<TestPlanRow>& rows) {
  QTableWidget* t = ui.testPlanTable;
  // Without the blocker each item set below would emit itemChanged, and testPlanSetSelectedCount()
  // would report every tick back to the engine while the table is only being filled.
  const QSignalBlocker block(t);
  // Going through zero rows deletes the old items, so nothing of an earlier plan stays behind.
  t->setRowCount(0);
  t->setRowCount(static_cast<int>(rows.size()));
  for (int r = 0; r < rows.size(); ++r) {
    const TestPlanRow& row = rows[r];
    auto* tick = new QTableWidgetItem;
    // The tick can be toggled but neither selected nor edited as text.
    tick->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
    tick->setCheckState(row.checked ? Qt::Checked : Qt::Unchecked);
    tick->setToolTip(row.checkToolTip);
    switch (row.status) {
      case kTestUnknown: tick->setBackground(QBrush(Qt::blue)); break;
      case kTestPass: tick->setBackground(QBrush(Qt::green)); break;
      case kTestFail: tick->setBackground(QBrush(Qt::red)); break;
      case kTestNotRun: break;
    }
    t->setItem(r, 0, tick);
    // The order of this list fixes the columns: cell c goes to column c + 1, after the tick in
    // column 0. The name is therefore in column 1 and the comments in column 8, where
    // testPlanContextMenu() reads them.
    const TestPlanCell* cells[] = {&row.name,    &row.h_action, &row.action,  &row.amount,
                                   &row.laneid,  &row.ordernum, &row.outcome, &row.comments};
    for (int c = 0; c < 8; ++c) {
      auto* item = new QTableWidgetItem(cells[c]->text);
      item->setFlags(Qt::ItemIsEnabled);
      item->setToolTip(cells[c]->toolTip);
      t->setItem(r, c + 1, item);
    }
  }
  t->resizeColumnsToContents();
}

void HalvaniTester::setTestPlanChecked(int row, bool checked) {
  // Signals are not blocked here, unlike in setTestPlanTable(), so a tick that really changes
  // comes round to testPlanSetSelectedCount(). Setting the state it already has emits nothing. A
  // row without an item is ignored.
  if (QTableWidgetItem* tick = ui.testPlanTable->item(row, 0))
    tick->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
}

void HalvaniTester::setProgressLabel(const QString& text) { progressLabel->setText(text); }

void HalvaniTester::setTestPlanOpen(bool open, const QString& name) {
  ui.testPlanFilename->setText(open ? name : QStringLiteral("Filename:"));
  // While a plan is open its tests decide on flags and action, so the user's own fields are
  // locked. Closing the plan unlocks them and, through setKVSAction(), also empties the key table.
  ui.halvaniFlags->setEnabled(!open);
  ui.halvaniFlagsSelect->setEnabled(!open);
  ui.halvaniAction->setEnabled(!open);
  if (open)
    setTPAction();
  else
    setKVSAction();
}

void HalvaniTester::setTestPlanResultBox(const QString& title, const QString& outcome) {
  ui.testPlanResultBox->setTitle(title);
  ui.testPlanExpectedOutcome->setPlainText(outcome);
}

void HalvaniTester::setTestPlanNextInfo(const QString& html) {
  // The text is taken as ready HTML, in contrast to setResultText(), so whoever builds it has to
  // escape plain values first.
  ui.testPlanNextEdit->setHtml(html);
}

void HalvaniTester::setProfileNames(const QStringList& names, bool remember) {
  QMenu* menu = ui.menuProfiles;
  // Keeps the fixed entries and removes the rest, which are the profile entries and separators of
  // an earlier call. actions() returns a copy of the list, so removing from the menu inside the
  // loop does not disturb it.
  for (QAction* a : menu->actions()) {
    if (a == ui.actionSave_Profile || a == ui.menuDelete_Profile->menuAction() ||
        a == ui.actionRemember_Last)
      continue;
    menu->removeAction(a);
    // Deleted later and not at once, because this call may come from the triggered signal of the
    // very action being removed.
    a->deleteLater();
  }
  ui.menuDelete_Profile->clear();
  // setChecked() does not emit triggered, so showing the state does not run rememberProfile().
  ui.actionRemember_Last->setChecked(remember);
  if (!names.isEmpty()) menu->addSeparator();
  for (const QString& name : names) {
    QAction* load = menu->addAction(name);
    // map() without arguments looks up the sender, so the mapping set on the next line is what
    // turns this action into a name. A mapping goes away by itself when its action is destroyed.
    connect(load, &QAction::triggered, loadMapper, qOverload<>(&QSignalMapper::map));
    loadMapper->setMapping(load, name);
    QAction* del = ui.menuDelete_Profile->addAction(name);
    connect(del, &QAction::triggered, deleteMapper, qOverload<>(&QSignalMapper::map));
    deleteMapper->setMapping(del, name);
  }
  ui.menuDelete_Profile->setEnabled(!names.isEmpty());
}

// Pages.

void HalvaniTester::setInputPage() { call([](TesterEngine& e) { e.setInputPage(); }); }

void HalvaniTester::setResultPage(bool showRename) {
  call([&](TesterEngine& e) { e.setResultPage(showRename); });
}

void HalvaniTester::setKVSAction() {
  // Rows entered by hand or by a canned form are dropped when the key table comes back into view
  // after a test plan.
  KVSClear();
  setButtonVisible(kRenameControls, true);
  ui.Actions->setCurrentIndex(0);
}

void HalvaniTester::setTPAction() {
  setButtonVisible(kRenameControls, false);
  ui.Actions->setCurrentIndex(1);
}

// Editors.

void HalvaniTester::FlagsEdit() {
  FlagsDialog dialog(ui.halvaniFlags->text(), this);
  if (dialog.exec() == QDialog::Accepted) ui.halvaniFlags->setText(dialog.getFlags());
}

void HalvaniTester::KVSSetEditable() {
  // Editing needs a selected row, so the button follows the selection.
  ui.kvsEdit->setEnabled(!ui.kvsTable->selectedItems().isEmpty());
}

void HalvaniTester::KVSAdd() {
  KVDialog dialog(QString(), QString(), this);
  if (dialog.exec() == QDialog::Accepted) KVSInsert(dialog.key(), dialog.value());
}

void HalvaniTester::KVSInsert(const QString& key, const QString& value) {
  const int row = ui.kvsTable->rowCount();
  ui.kvsTable->insertRow(row);
  ui.kvsTable->setItem(row, 0, new QTableWidgetItem(key));
  ui.kvsTable->setItem(row, 1, new QTableWidgetItem(value));
}

void HalvaniTester::KVSEdit() {
  const QList<QTableWidgetItem*> selected = ui.kvsTable->selectedItems();
  if (selected.isEmpty()) return;
  // The dialog handles one row; if several are selected, the row of the first selected item is
  // used. KVSRemove() chooses in the same way.
  const int row = selected.first()->row();
  QTableWidgetItem* k = ui.kvsTable->item(row, 0);
  QTableWidgetItem* v = ui.kvsTable->item(row, 1);
  if (!k || !v) return;
  KVDialog dialog(k->text(), v->text(), this);
  if (dialog.exec() != QDialog::Accepted) return;
  k->setText(dialog.key());
  v->setText(dialog.value());
}

void HalvaniTester::KVSRemove() {
  const QList<QTableWidgetItem*> selected = ui.kvsTable->selectedItems();
  if (!selected.isEmpty()) ui.kvsTable->removeRow(selected.first()->row());
}

void HalvaniTester::KVSClear() {
  // Runs from the last row upwards, so removing a row never shifts the index of one still to be
  // removed.
  for (int row = ui.kvsTable->rowCount() - 1; row >= 0; --row) ui.kvsTable->removeRow(row);
}

void HalvaniTester::badKadmin(const QString& error) {
  call([&](TesterEngine& e) { e.badKadmin(error); });
}

void HalvaniTester::setKelvaraLogging() {
  TesterEngine& e = *engine_;
  // The dialog shows host and port as one text, and an empty one as long as no host is set, so a
  // lone port never appears.
  const QString location = e.kadminHost.isEmpty()
                               ? QString()
                               : QStringLiteral("%1:%2").arg(e.kadminHost).arg(e.kadminPort);
  KelvaraLogDialog dialog(e.kadminUser, location, e.kadminLogLevel, this);
  if (dialog.exec() != QDialog::Accepted) return;
  e.kadminUser = dialog.getUsername();
  e.kadminLogLevel = dialog.getLogLevel();
  // The stored password is not handed to the dialog, so an empty field means unchanged and the
  // earlier password is kept.
  if (!dialog.getPassword().isEmpty()) e.kadminPassword = dialog.getPassword();
  if (!e.kadminUser.isEmpty() && !e.kadminPassword.isEmpty() && !e.kadminLogLevel.isEmpty()) {
    // The location is split into the engine's host and port only once name, password and level are
    // all present. A failed split and a missing value both end in badKadmin(), with different
    // messages.
    if (!TesterEngine::splitLocation(dialog.getLocation(), e.kadminHost, e.kadminPort))
      badKadmin(QStringLiteral("Location invalid"));
  } else {
    badKadmin(QStringLiteral("Some logging parameters invalid"));
  }
}

void HalvaniTester::renameLogFiles() {
  call([](TesterEngine& e) { e.renameLogFiles(); });
}

void HalvaniTester::selectLogDir() { call([](TesterEngine& e) { e.selectLogDir(); }); }
void HalvaniTester::setLogDir() { call([](TesterEngine& e) { e.setLogDir(); }); }

// Requests.

void HalvaniTester::doSend() { call([](TesterEngine& e) { e.doSend(); }); }

void HalvaniTester::locationChagned() {
  // Stops here when nothing changed, since editingFinished also comes from merely leaving the
  // field; otherwise each visit would ask for the device information again.
  if (ui.halvaniLocation->text() == engine_->location) return;
  engine_->location = ui.halvaniLocation->text();
  populateInfo();
}

void HalvaniTester::sharedSecretChagned() {
  if (ui.halvaniSharedSecret->text() == engine_->sharedSecret) return;
  engine_->sharedSecret = ui.halvaniSharedSecret->text();
  populateInfo();
}

void HalvaniTester::doCancel(QAbstractButton*) { call([](TesterEngine& e) { e.doCancel(); }); }

void HalvaniTester::populateInfo() { call([](TesterEngine& e) { e.populateInfo(); }); }

void HalvaniTester::populateInfo(int index) {
  call([&](TesterEngine& e) { e.populateInfo(index, false); });
}

void HalvaniTester::commitDevicePathData() {
  call([](TesterEngine& e) { e.commitDevicePathData(); });
}

void HalvaniTester::commitDeviceTypeData() {
  call([](TesterEngine& e) { e.commitDeviceTypeData(); });
}

// Profiles.

void HalvaniTester::saveProfile() { call([](TesterEngine& e) { e.saveProfile(); }); }
void HalvaniTester::rememberProfile(bool checked) {
  call([&](TesterEngine& e) { e.rememberProfile(checked); });
}
void HalvaniTester::deleteProfile(const QString& name) {
  call([&](TesterEngine& e) { e.deleteProfile(name); });
}
void HalvaniTester::loadProfile(const QString& profileName) {
  call([&](TesterEngine& e) { e.loadProfile(profileName); });
}

// Test plans.

void HalvaniTester::restart() { call([](TesterEngine& e) { e.restart(); }); }
void HalvaniTester::openTestPlan() { call([](TesterEngine& e) { e.openTestPlan(); }); }
void HalvaniTester::closeTestPlan() { call([](TesterEngine& e) { e.closeTestPlan(); }); }
void HalvaniTester::testPlanSelectAll() { call([](TesterEngine& e) { e.testPlanSelectAll(); }); }
void HalvaniTester::testPlanSelectPassed() {
  call([](TesterEngine& e) { e.testPlanSelectPassed(); });
}
void HalvaniTester::testPlanSelectFailed() {
  call([](TesterEngine& e) { e.testPlanSelectFailed(); });
}
void HalvaniTester::testPlanSelectUnknown() {
  call([](TesterEngine& e) { e.testPlanSelectUnknown(); });
}
void HalvaniTester::testPlanSelectNotRun() {
  call([](TesterEngine& e) { e.testPlanSelectNotRun(); });
}
void HalvaniTester::testPlanDeselectAll() {
  call([](TesterEngine& e) { e.testPlanDeselectAll(); });
}
void HalvaniTester::testPlanDeleteData() {
  call([](TesterEngine& e) { e.testPlanDeleteData(); });
}
void HalvaniTester::testPlanStop() { call([](TesterEngine& e) { e.testPlanStop(); }); }
void HalvaniTester::testPlanRetry() { call([](TesterEngine& e) { e.testPlanRetry(); }); }
void HalvaniTester::testPlanNext() { call([](TesterEngine& e) { e.testPlanNext(); }); }

void HalvaniTester::testPlanSetSelectedCount(QTableWidgetItem* item) {
  // Column 0 alone carries a tick; changes in the text columns are of no interest here. The row
  // number is passed on as the index of the test, which holds because setTestPlanTable() adds the
  // rows in the engine's order.
  if (!item || item->column() != 0) return;
  const int row = item->row();
  const bool checked = item->checkState() == Qt::Checked;
  call([&](TesterEngine& e) { e.testPlanSetChecked(row, checked); });
}

// Results.

void HalvaniTester::printReceipt() { call([](TesterEngine& e) { e.printReceipt(); }); }
void HalvaniTester::openKelLog() { call([](TesterEngine& e) { e.openKelLog(); }); }
void HalvaniTester::openLKDLog() { call([](TesterEngine& e) { e.openLKDLog(); }); }

// Canned request forms.

namespace {

using Rows = QList<QPair<QString, QString>>;

// A random 32-bit number as text, from 0 to 4294967295 and so at most ten digits. Nothing checks
// it against earlier identifiers.
QString randomId() { return QString::number(QRandomGenerator::global()->generate()); }

void closeList(K_CONN& conn, unsigned& id) {
  // The transaction goes before the connection it belongs to. Both variables are then reset, so a
  // second call does nothing; fillStandinList() and listDone() rely on that.
  if (id != 0) K_DeleteTrans(conn, id);
  if (conn) K_DestroyConn(conn);
  conn = nullptr;
  id = 0;
}

// The largest file whose upload stays under Halvani's default request size: its Base64 text
// and 64 KiB for the other keys.
constexpr qint64 kUploadMax = (104857600 - 65536) / 4 * 3;

// Sale, Preauth, Quick Sale Start and Pendra Open: the form's first row, the amount when one is
// given, one new identifier as h_id and order number, lane 1 and nsf.
Rows saleRows(const QString& head, const QString& value, const QString* amount) {
  // Drawn once and used twice below, so that h_id and the order number match within a request.
  const QString id = randomId();
  Rows rows = {{head, value}};
  // A null pointer means no amount row at all, while an empty string still adds a row with an
  // empty value. A sale thus has six rows and a quick sale start five.
  if (amount) rows.append({QStringLiteral("amount"), *amount});
  rows.append({{QStringLiteral("h_id"), id},
               {QStringLiteral("ordernum"), id},
               {QStringLiteral("laneid"), QStringLiteral("1")},
               {QStringLiteral("nsf"), QStringLiteral("yes")}});
  return rows;
}

}  // namespace

void HalvaniTester::fillForm(const QString& action, const QList<QPair<QString, QString>>& rows) {
  // Exact text only: no entry is current when none has it.
  ui.halvaniAction->setCurrentIndex(
      ui.halvaniAction->findText(action, Qt::MatchExactly | Qt::MatchCaseSensitive));
  // The old rows go first, so the table holds exactly the given rows in the given order. Nothing
  // is sent yet: the user can still change them before pressing Send.
  KVSClear();
  for (const auto& [key, value] : rows) KVSInsert(key, value);
}

void HalvaniTester::fillSale() {
  fillForm(QStringLiteral("txnquick"),
           saleRows(QStringLiteral("action"), QStringLiteral("sale"), &engine_->lastAmount));
}

void HalvaniTester::fillPreauth() {
  fillForm(QStringLiteral("txnquick"),
           saleRows(QStringLiteral("action"), QStringLiteral("preauth"), &engine_->lastAmount));
}

void HalvaniTester::fillReturn() {
  // The rows are written out here and not taken from saleRows(), because a return carries no lane
  // and no nsf key.
  const QString id = randomId();
  fillForm(QStringLiteral("txnquick"), {{QStringLiteral("action"), QStringLiteral("return")},
                                        {QStringLiteral("amount"), engine_->lastAmount},
                                        {QStringLiteral("h_id"), id},
                                        {QStringLiteral("ordernum"), id}});
}

void HalvaniTester::fillQuickSaleStart() {
  fillForm(QStringLiteral("txnstart"),
           saleRows(QStringLiteral("action"), QStringLiteral("sale"), nullptr));
}

void HalvaniTester::fillTabOpen() {
  fillForm(QStringLiteral("tab"),
           saleRows(QStringLiteral("h_tab"), QStringLiteral("open"), nullptr));
}

// The follow-ups of the last approval shown.
void HalvaniTester::fillFollowUp(const QString& action) {
  // The ttid comes from the engine's last approval, read at the moment the button is pressed; a
  // later approval does not change rows already in the table.
  fillForm(QStringLiteral("passthrough"), {{QStringLiteral("action"), action},
                                           {QStringLiteral("ttid"), engine_->lastApprovedTtid}});
}

void HalvaniTester::fillPreauthcomplete() { fillFollowUp(QStringLiteral("force")); }
void HalvaniTester::fillReversal() { fillFollowUp(QStringLiteral("reversal")); }
void HalvaniTester::fillVoid() { fillFollowUp(QStringLiteral("void")); }

void HalvaniTester::fillQuickSaleFinish() {
  bool ok = false;
  const QString amount =
      askText(QStringLiteral("Enter Amount"), QStringLiteral("Amount"), QString(), &ok);
  // Cancel and an empty entry both arrive as an empty string, so one test covers them and the form
  // is left untouched.
  if (amount.isEmpty()) return;
  // The h_id is the engine's last one and not a new one, which ties this finish to the request
  // that came before it.
  fillForm(QStringLiteral("txnfinish"),
           {{QStringLiteral("amount"), amount}, {QStringLiteral("h_id"), engine_->lastId}});
}

void HalvaniTester::fillStandinTotals() {
  fillForm(QStringLiteral("standin"), {{QStringLiteral("h_standin"), QStringLiteral("totals")}});
}

void HalvaniTester::fillForceLoad() {
  fillForm(QStringLiteral("deviceload"), {{QStringLiteral("h_forceload"), QStringLiteral("yes")}});
}

void HalvaniTester::fillUploadFile() {
  TesterEngine& e = *engine_;
  // The first upload starts in the home directory. After that the dialog opens where the last file
  // was chosen.
  if (e.uploadDir.isEmpty()) e.uploadDir = QDir::homePath();
  const QString path = askFile(QStringLiteral("Upload File"), e.uploadDir,
                               QStringLiteral("All files (*.*);;Images (*.png *.jpg);;Text files "
                                              "(*.txt);;XML files (*.xml);;Ingenico files(*.K3Z "
                                              "*.OGZ)"));
  if (path.isEmpty()) return;
  const QFileInfo info(path);
  // Stored before the name is asked for, so the directory is remembered even if the next dialog is
  // cancelled.
  e.uploadDir = info.absolutePath();
  bool ok = false;
  const QString name = askText(QStringLiteral("Enter Upload Location"),
                               QStringLiteral("Filename on device"), info.fileName(), &ok);
  if (name.isEmpty()) return;
  // Halvani drops a request over its size limit without a reply.
  const auto tooLarge = [this] {
    showMessage(kCritical, QStringLiteral("Error"), QStringLiteral("File is too large to upload"));
  };
  // The limit works out at 78594048 bytes: 104857600 less 65536 is 104792064, and three quarters
  // of that is the limit. Base64 turns it back into exactly 104792064 characters, which leaves the
  // 65536 bytes free for the other keys. Checking the size first avoids reading a huge file into
  // memory.
  if (info.size() > kUploadMax) return tooLarge();
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return;
  // One byte more than the limit is asked for. If the file has grown since its size was read, the
  // extra byte shows it, and memory use stays bounded.
  const QByteArray data = file.read(kUploadMax + 1);
  if (data.size() > kUploadMax) return tooLarge();
  const QString b64 = QString::fromLatin1(data.toBase64());
  // An empty file encodes to an empty string, and nothing is sent for it.
  if (b64.isEmpty()) return;
  // Shows the action with an empty key table. The file content is not put into the table, where up
  // to 100 MB of text would have to be displayed.
  fillForm(QStringLiteral("deviceupload"), {});
  // Unlike the other canned forms this one sends at once, with its two keys handed straight to the
  // engine.
  call([&](TesterEngine& engine) {
    engine.doSendKVS({{QStringLiteral("h_filename"), name}, {QStringLiteral("h_b64data"), b64}});
  });
}

// Forms that ask Halvani for a list first.

HalvaniTester::ListRun HalvaniTester::listRequest(K_CONN& conn, unsigned& id, QString& error,
                                                  const QList<QPair<QString, QString>>& keys,
                                                  bool keepError, bool expectCsv) {
  // Stays at this value when the setup below fails, so the caller can tell a request that never
  // started from one that ran and failed.
  ListRun run = ListRun::kNotOpened;
  call([&](TesterEngine& e) {
    if (!e.setupSingleTrans(conn, id, error, keepError, true)) return;
    // The request's own keys go first, then the engine's globals, then the shared secret. Values
    // are converted to Latin-1, so characters outside that set do not survive. The temporary byte
    // arrays live until the end of the statement, long enough for the call.
    for (const auto& [key, value] : keys)
      K_TransKeyVal(conn, id, key.toLatin1().constData(), value.toLatin1().constData());
    for (auto it = e.globals.cbegin(); it != e.globals.cend(); ++it)
      K_TransKeyVal(conn, id, it.key().toLatin1().constData(), it.value().toLatin1().constData());
    // The value of the first pair is passed as the action, so keys must not be empty and has to
    // begin with h_action. Each request gets a new random identifier.
    e.addSharedSecret_conn(conn, id, keys.first().second, randomId());
    run =
        TesterEngine::runSingleTrans(conn, id, error, expectCsv) ? ListRun::kOk : ListRun::kFailed;
  });
  return run;
}

void HalvaniTester::listDone(K_CONN& conn, unsigned& id, const QString& error) {
  // The connection is closed before the engine moves to its done page. The error is empty when the
  // user finished or cancelled the choice.
  closeList(conn, id);
  call([&](TesterEngine& e) { e.setDonePage(error); });
}

// The common path of the forms that need a list: run the request, parse the reply into rows, let
// pick show a dialog and fill the form, then close. The texts none and the result of pick serve as
// the error; an empty result means done or cancelled. The connection stays open during pick, which
// gets it by reference and may replace it.
void HalvaniTester::listForm(
    const QList<QPair<QString, QString>>& keys, const QString& none,
    const std::function<QString(K_CONN&, unsigned&, const QList<StringMap>&, const QStringList&)>&
        pick) {
  K_CONN conn = nullptr;
  unsigned id = 0;
  QString error;
  const ListRun run = listRequest(conn, id, error, keys);
  // Returns without listDone(), so no done page is set for a request that was never opened.
  if (run == ListRun::kNotOpened) return;
  if (run == ListRun::kOk) {
    QStringList headings;
    const QList<StringMap> rows = parseStandinLists(conn, id, headings);
    // An empty list is reported with the caller's text and pick is not run, so pick can count on
    // at least one row. After a failed run this is skipped and error keeps what the run wrote.
    error = rows.isEmpty() ? none : pick(conn, id, rows, headings);
  }
  listDone(conn, id, error);
}

void HalvaniTester::fillSettle() {
  listForm(
      {{QStringLiteral("h_action"), QStringLiteral("passthrough")},
       {QStringLiteral("action"), QStringLiteral("admin")},
       {QStringLiteral("admin"), QStringLiteral("bt")}},
      QStringLiteral("No open batches"),
      [this](K_CONN&, unsigned&, const QList<StringMap>& rows, const QStringList&) {
        QList<SettleDialog::Row> batches;
        // Renames the columns of the reply to the names the dialog uses, for example batchnum to
        // batch and totaltransnum to trans. A column missing from the reply gives an empty value.
        for (const StringMap& r : rows)
          batches.append({{QStringLiteral("batch"), r.value(QStringLiteral("batchnum"))},
                          {QStringLiteral("sub"), r.value(QStringLiteral("sub"))},
                          {QStringLiteral("status"), r.value(QStringLiteral("status"))},
                          {QStringLiteral("trans"), r.value(QStringLiteral("totaltransnum"))},
                          {QStringLiteral("amount"), r.value(QStringLiteral("totaltransamount"))}});
        SettleDialog dialog(batches);
        if (dialog.exec() != QDialog::Accepted) return QString();
        const auto [batch, sub] = dialog.getBatch();
        const QString none = QStringLiteral("-1");
        // A -1 in either part means that no batch was chosen. For batch 12 and sub 1 the form gets
        // action=settle, batch=12, sub=1; with force settle it gets action=admin,
        // admin=forcesettle and the same two values.
        if (batch.compare(none, Qt::CaseInsensitive) == 0 ||
            sub.compare(none, Qt::CaseInsensitive) == 0)
          return QStringLiteral("No batch selected");
        // In ascending key order.
        if (dialog.isForceSettle())
          fillForm(QStringLiteral("passthrough"),
                   {{QStringLiteral("action"), QStringLiteral("admin")},
                    {QStringLiteral("admin"), QStringLiteral("forcesettle")},
                    {QStringLiteral("batch"), batch},
                    {QStringLiteral("sub"), sub}});
        else
          fillForm(QStringLiteral("passthrough"),
                   {{QStringLiteral("action"), QStringLiteral("settle")},
                    {QStringLiteral("batch"), batch},
                    {QStringLiteral("sub"), sub}});
        return QString();
      });
}

void HalvaniTester::fillTab(const QString& verb) {
  // The lambda may hold verb by reference because listForm() runs it before returning.
  listForm({{QStringLiteral("h_action"), QStringLiteral("tab")},
            {QStringLiteral("h_tab"), QStringLiteral("list")}},
           QStringLiteral("No open Pendras"),
           [this, &verb](K_CONN&, unsigned&, const QList<StringMap>& tabs, const QStringList&) {
             TabsDialog dialog(tabs);
             if (dialog.exec() != QDialog::Accepted) return QString();
             StringMap chosen = dialog.getData();
             if (chosen.isEmpty()) return QStringLiteral("No Pendra selected");
             // The whole chosen row becomes the request, with h_tab set to the verb and replacing
             // any value the list had under that key. A row with amount and ttid, for instance,
             // gives the rows amount, h_tab, ttid.
             chosen.insert(QStringLiteral("h_tab"), verb);
             Rows rows;  // in ascending key order
             for (auto it = chosen.cbegin(); it != chosen.cend(); ++it)
               rows.append({it.key(), it.value()});
             fillForm(QStringLiteral("tab"), rows);
             return QString();
           });
}

void HalvaniTester::fillTabClose() { fillTab(QStringLiteral("close")); }
void HalvaniTester::fillTabUpdate() { fillTab(QStringLiteral("update")); }

void HalvaniTester::fillStandinResp() {
  listForm({{QStringLiteral("h_action"), QStringLiteral("standin")},
            {QStringLiteral("h_standin"), QStringLiteral("listresp")}},
           QStringLiteral("No results"),
           [this](K_CONN&, unsigned&, const QList<StringMap>& items, const QStringList& headings) {
             CSVDialog dialog(items, headings);
             if (dialog.exec() != QDialog::Accepted) return QString();
             const StringMap chosen = dialog.getData();
             if (chosen.isEmpty()) return QStringLiteral("No items selected");
             // The list names the identifier h_ttid, while the follow-up request expects it as
             // ttid.
             fillForm(QStringLiteral("standin"),
                      {{QStringLiteral("h_standin"), QStringLiteral("getresp")},
                       {QStringLiteral("ttid"), chosen.value(QStringLiteral("h_ttid"))}});
             return QString();
           });
}

void HalvaniTester::fillStandinList() {
  listForm({{QStringLiteral("h_action"), QStringLiteral("standin")},
            {QStringLiteral("h_standin"), QStringLiteral("list")}},
           QStringLiteral("No results"),
           [this](K_CONN& conn, unsigned& id, const QList<StringMap>& items,
                  const QStringList& headings) {
             // Only a look: OK and Cancel both go on to start the upload.
             CSVDialog dialog(items, headings);
             dialog.exec();
             // The list's connection has to be closed before the next request writes a new one
             // into the same two variables; otherwise the old handles would be lost. listDone()
             // then closes the second one.
             closeList(conn, id);
             // Neither the reply of the send nor its failure is shown.
             QString ignored;
             // The last two arguments turn off keepError and the expectation of a CSV reply, since
             // this request starts an upload and does not fetch a list. The returned status is
             // dropped.
             listRequest(conn, id, ignored,
                         {{QStringLiteral("h_action"), QStringLiteral("standin")},
                          {QStringLiteral("h_standin"), QStringLiteral("send")}},
                         false, false);
             return QString();
           });
}

// Test plan table menu and report.

void HalvaniTester::testPlanContextMenu(const QPoint& pos) {
  QTableWidget* table = ui.testPlanTable;
  // pos is in viewport coordinates, which itemAt() expects; the menu itself needs global ones,
  // hence the mapping through the viewport further down. A click beside the rows finds no item and
  // opens no menu.
  const QTableWidgetItem* item = table->itemAt(pos);
  if (!item || item->row() < 0) return;
  const int row = item->row();
  const QTableWidgetItem* nameItem = table->item(row, 1);
  const QTableWidgetItem* commentsItem = table->item(row, 8);
  // The texts are copied now because the menu and the comments dialog run their own event loops,
  // in which the table may be refilled and its items deleted.
  const QString name = nameItem ? nameItem->text() : QString();
  const QString comments = commentsItem ? commentsItem->text() : QString();

  QMenu menu;
  QAction* copy = menu.addAction(QStringLiteral("Copy Comments to Clipboard"));
  QAction* edit = menu.addAction(QStringLiteral("Edit Comments"));
  menu.addSeparator();
  QAction* kelLog = menu.addAction(QStringLiteral("Open Kel Log"));
  QAction* lkdLog = menu.addAction(QStringLiteral("Open LKD Log"));
  menu.addSeparator();
  QMenu* statusMenu = menu.addMenu(QStringLiteral("Set Status"));
  const std::pair<const char*, testplan_test_status_t> statuses[] = {{"Unknown", kTestUnknown},
                                                                     {"Pass", kTestPass},
                                                                     {"Fail", kTestFail},
                                                                     {"Not Run", kTestNotRun}};
  // Links each status entry to its value, so the choice is looked up by action and not by the
  // displayed text.
  QHash<QAction*, testplan_test_status_t> statusOf;
  for (const auto& [text, status] : statuses)
    statusOf.insert(statusMenu->addAction(QLatin1String(text)), status);
  // A log entry is offered only if the engine finds a log with that suffix for this row.
  kelLog->setEnabled(engine_->testPlanLogExists(row, QStringLiteral("_kel")));
  lkdLog->setEnabled(engine_->testPlanLogExists(row, QStringLiteral("_lkd")));

  // The entry triggered, however it was chosen.
  QAction* chosen = nullptr;
  // Each entry notes itself in chosen when it is triggered, including those in the submenu. The
  // separators and the submenu's own entry are connected as well, which does no harm.
  for (QAction* a : menu.actions() + statusMenu->actions())
    connect(a, &QAction::triggered, &menu, [&chosen, a] { chosen = a; });
  menu.exec(table->viewport()->mapToGlobal(pos));
  // Still null when the menu was closed without a choice.
  if (!chosen) return;

  if (chosen == copy) {
    QGuiApplication::clipboard()->setText(comments);
  } else if (chosen == edit) {
    TestCommentsDialog dialog(comments);
    if (dialog.exec() != QDialog::Accepted) return;
    const QString edited = dialog.getComments();
    // The row is passed, not the name, and the engine is left to update the table from its own
    // data.
    call([&](TesterEngine& e) { e.testPlanEditComments(row, edited); });
  } else if (chosen == kelLog) {
    call([&](TesterEngine& e) { e.openKelLog(name); });
  } else if (chosen == lkdLog) {
    call([&](TesterEngine& e) { e.openLKDLog(name); });
  } else if (statusOf.contains(chosen)) {
    const testplan_test_status_t status = statusOf.value(chosen);
    call([&](TesterEngine& e) { e.testPlanSetStatus(row, status); });
  }
}

void HalvaniTester::testPlanGenerateReport() {
  // The list is fetched once and used for both the check and the report, so the dialog never opens
  // with no tests.
  const QList<testplan_test_t> ticked = engine_->testPlanTickedTests();
  if (ticked.isEmpty()) {
    showMessage(kCritical, QStringLiteral("Error"), QStringLiteral("No tests selected"));
    return;
  }
  TestReportDialog dialog(engine_->testPlanName, ticked, engine_->logDirPath);
  dialog.exec();
}
