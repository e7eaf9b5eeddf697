#pragma once
// The tester's main window: the widgets are the record of what the user typed; the engine
// behind them builds, sends and shows the requests through the TesterView calls.

#include <QHash>
#include <QMainWindow>
#include <QString>
#include <functional>
#include <memory>

#include "engine/tester_engine.h"
#include "engine/tester_view.h"
#include "ui_halvani_tester.h"

class QAbstractButton;
class QLabel;
class QSignalMapper;
class QTableWidgetItem;
class CredentialStore;

class HalvaniTester : public QMainWindow, public TesterView {
  Q_OBJECT

 public:
  explicit HalvaniTester(QHash<QString, QString> options, QWidget* parent = nullptr);
  // With the credential store that keeps profile secrets (null: none).
  HalvaniTester(QHash<QString, QString> options, CredentialStore* store,
                QWidget* parent = nullptr);
  // Writes settings.json.
  ~HalvaniTester() override;

  TesterEngine& engine() { return *engine_; }

  // TesterView.
  void showPage(Page page) override;
  Page currentPage() const override;
  void setResultText(Page page, const QString& text) override;
  void setProgressDetail(Detail detail, const QString& text) override;
  void setStatusText(const QString& text) override;
  void setCancelVisible(bool visible) override;
  void setButtonVisible(Button button, bool visible) override;
  void setRequestMenusEnabled(bool enabled) override;
  void showStatusMessage(const QString& text, int timeout_ms) override;
  void setVersionText(const QString& text) override;
  void showMessage(Message kind, const QString& title, const QString& text) override;
  QString askItem(const QString& title, const QString& label, const QStringList& items,
                  int current, bool* ok) override;
  QString askText(const QString& title, const QString& label, const QString& initial,
                  bool* ok) override;
  QString askFile(const QString& title, const QString& dir, const QString& filter) override;
  QString askDirectory(const QString& title, const QString& dir) override;
  bool confirm(const QString& title, const QString& text) override;
  void printText(const QString& title, const QString& text) override;
  void openFile(const QString& path) override;
  void setTestPlanTable(const QList<TestPlanRow>& rows) override;
  void setTestPlanChecked(int row, bool checked) override;
  void setProgressLabel(const QString& text) override;
  void setTestPlanOpen(bool open, const QString& name) override;
  void setTestPlanResultBox(const QString& title, const QString& outcome) override;
  void setTestPlanNextInfo(const QString& html) override;
  void setProfileNames(const QStringList& names, bool remember) override;

  void setInputPage();
  void setResultPage(bool showRename);
  void setKVSAction();
  void setTPAction();
  void KVSInsert(const QString& key, const QString& value);

 private slots:
  void FlagsEdit();
  void KVSSetEditable();
  void KVSAdd();
  void KVSEdit();
  void KVSRemove();
  void KVSClear();
  void renameLogFiles();
  void badKadmin(const QString& error);
  void selectLogDir();
  void setLogDir();
  void setKelvaraLogging();
  void doSend();
  void locationChagned();
  void sharedSecretChagned();
  void doCancel(QAbstractButton* b);
  void saveProfile();
  void rememberProfile(bool checked);
  void deleteProfile(const QString& name);
  void loadProfile(const QString& profileName);
  void restart();
  void openTestPlan();
  void closeTestPlan();
  void testPlanSelectAll();
  void testPlanSelectPassed();
  void testPlanSelectFailed();
  void testPlanSelectUnknown();
  void testPlanSelectNotRun();
  void testPlanDeselectAll();
  void testPlanDeleteData();
  void testPlanStop();
  void testPlanRetry();
  void testPlanNext();
  void testPlanContextMenu(const QPoint& pos);
  void testPlanSetSelectedCount(QTableWidgetItem* item);
  void testPlanGenerateReport();
  void printReceipt();
  void openKelLog();
  void openLKDLog();
  void populateInfo();
  void populateInfo(int index);
  void commitDevicePathData();
  void commitDeviceTypeData();
  void fillSale();
  void fillPreauth();
  void fillPreauthcomplete();
  void fillReturn();
  void fillReversal();
  void fillVoid();
  void fillSettle();
  void fillQuickSaleStart();
  void fillQuickSaleFinish();
  void fillTabOpen();
  void fillTabClose();
  void fillTabUpdate();
  void fillStandinList();
  void fillStandinResp();
  void fillStandinTotals();
  void fillForceLoad();
  void fillUploadFile();

 private:
  void connectSignalsSlots();
  // A canned form: `action` chosen (exact text) and the table holding `rows`.
  void fillForm(const QString& action, const QList<QPair<QString, QString>>& rows);
  // A short request of the list forms: `keys` (h_action first), the request globals, signed
  // over the h_action with a new h_id. kNotOpened: it could not be set up and showed its error;
  // kFailed: `error` says why. The connection stays open for the reply.
  enum class ListRun { kNotOpened, kFailed, kOk };
  ListRun listRequest(K_CONN& conn, unsigned& id, QString& error,
                      const QList<QPair<QString, QString>>& keys, bool keepError = true,
                      bool expectCsv = true);
  // Closes the list request and shows `error` (empty: back to the input page).
  void listDone(K_CONN& conn, unsigned& id, const QString& error);
  // A list form: the list request of `keys`, its rows and headings to `pick` (`none` is shown
  // when there is no row), then what `pick` returns is shown (empty: back to the input page).
  void listForm(const QList<QPair<QString, QString>>& keys, const QString& none,
                const std::function<QString(K_CONN&, unsigned&, const QList<StringMap>&,
                                            const QStringList&)>& pick);
  // Preauth Complete, Reversal and Void: "force", "reversal" or "void".
  void fillFollowUp(const QString& action);
  // Pendra Close and Update: "close" or "update".
  void fillTab(const QString& verb);
  // The widgets into the engine's form, and back what the engine wrote.
  void formToEngine();
  void formFromEngine();
  // Runs one engine entry between the two copies.
  template <typename F>
  void call(F&& f) {
    formToEngine();
    f(*engine_);
    formFromEngine();
  }
  // The test plan result page's verdict and comments, which the engine sets for each result.
  void testPlanResultFromEngine();

  Ui_HalvaniTester ui;
  QLabel* progressLabel;
  QLabel* versionLabel;
  QSignalMapper* loadMapper;
  QSignalMapper* deleteMapper;
  std::unique_ptr<TesterEngine> engine_;
};
