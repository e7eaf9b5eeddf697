#pragma once
// The tester's state and behaviour behind its windows: request building and signing, the
// asynchronous and synchronous requests, result pages, log files and the log directory. It
// reads the input widgets' values from a TesterForm and shows everything through a TesterView.
// Lives on the GUI thread; its workers talk to it by queued signals only.

#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QThread>
#include <optional>

#include "engine/formatter.h"
#include "engine/runners.h"
#include "engine/credential_store.h"
#include "engine/settings.h"
#include "engine/testplan.h"
#include "engine/tester_form.h"
#include "engine/tester_view.h"
#include "kbase/csv.h"
#include "kelvara/engine.h"

class TesterEngine : public QObject {
  Q_OBJECT

 public:
  // `options`: long option name to value, applied by setupCmdParams.
  TesterEngine(TesterView* view, const QHash<QString, QString>& options,
               QObject* parent = nullptr);
  // With the credential store that keeps profile secrets (null: none reachable).
  TesterEngine(TesterView* view, const QHash<QString, QString>& options, CredentialStore* store,
               QObject* parent = nullptr);
  // Stops the workers still running and waits for them; saves the settings.
  ~TesterEngine() override;

  TesterForm& form() { return form_; }
  Settings& settings() { return settings_; }

  // Request building and signing.
  static bool splitLocation(const QString& text, QString& host, quint16& port);
  bool populateGlobals(QString& error);
  StringMap sendParamCommon(QString& error);
  void addSharedSecret(StringMap& map);
  // The HMAC-SHA256 of `message` under `secret` as 64 upper-case hex digits.
  static QString signature(const QString& secret, const QString& message);
  void doSendKVS(const StringMap& kvs);
  void doSendTableKVS();
  void getHalvaniVersion();

  // Asynchronous requests.
  void runTrans(const StringMap& request);

  // Synchronous requests on this thread.
  bool setupSingleTrans(K_CONN& conn, unsigned& id, QString& error, bool keepError,
                        bool interactive);
  void addSharedSecret_conn(K_CONN& conn, unsigned& id, const QString& action,
                            const QString& requestId);
  static bool runSingleTrans(K_CONN& conn, unsigned& id, QString& error, bool expectCsv);

  // Pages.
  void setInputPage();
  void setResultPage(bool showRename);
  void setProgressPage(const StringMap& request);
  void setDonePage(const QString& message);

  // Log files.
  bool writeLog(const QString& text, const QString& suffix);
  bool writeLogJPG(const QString& text, const QString& suffix);
  void writeKelvaraLog(const QString& text);
  void writeLkdLog(const QString& text);
  void openLog(const QString& name, const QString& suffix);
  static StringMap maskedRequest(const StringMap& request);
  static StringMap maskedResponse(const StringMap& response);

  // KADMIN settings and the log directory.
  void clearKadmin();
  void updateLogDirCnt();
  void KVSInsert(const QString& key, const QString& value);
  void setupCmdParams(const QHash<QString, QString>& options);

  // The device path and type lists. `populateInfo()` asks the version again and refreshes the
  // lists for the current connectivity, keeping the typed path.
  void populateInfo();
  void populateInfo(int index, bool keep_path);
  QMap<QString, QString> populateGetHIDData(bool& error);
  // Entry text to entry data from one list request: `value`'s cell, then "," and `extra`'s.
  QMap<QString, QString> populateGetData(const QString& action, const QString& key,
                                         const QString& value, const QString& extra,
                                         bool& error);
  void populateHID();
  void populateSerial();
  void populateBluetooth();
  void populateBLE();
  void populateBLESRV();
  void populateIP();
  void populateTLS();
  void populateIPClient();
  void populateNone();
  void populateDeviceTypes(const QString& kind, bool& error);
  // The typed text becomes the current entry, added without data when no entry has it.
  void commitDevicePathData();
  void commitDeviceTypeData();

  // Profiles.
  void populateProfiles();
  void loadProfile(const QString& name);
  void saveProfile();
  void deleteProfile(const QString& name);
  void rememberProfile(bool checked);

  // The open test plan. An empty name asks for a file.
  void openTestPlan(const QString& fname = QString());
  void closeTestPlan();
  void loadTestPlan();
  void testPlanClear();
  void writeTestPlanResult(const QString& name, int status, bool setStatus,
                           const QString& comments, bool setComments, qint64 timestamp,
                           bool setTimestamp);

  // Test plan runs.
  void doSendTestPlan();
  void runTestPlan();
  void fillTestPlanNextInfo();
  void writeLogTestPlan();
  // The window's tick of `row`; counts only a real change.
  void testPlanSetChecked(int row, bool checked);
  void testPlanSetSelectedCount();
  // The context menu's entries for the test in `row`.
  QString testPlanComments(int row) const;
  bool testPlanLogExists(int row, const QString& suffix) const;
  void testPlanEditComments(int row, const QString& comments);
  void testPlanSetStatus(int row, testplan_test_status_t status);
  // The ticked tests in row order, for the report.
  QList<testplan_test_t> testPlanTickedTests() const;
  // The report's plain text.
  static QString genReport(const QString& title, const QList<testplan_test_t>& tests);
  // The report as the report dialog's rich text, plan text escaped.
  static QString genReportHtml(const QString& title, const QList<testplan_test_t>& tests);

  // The window's state, under the window's names.
  StringMap globals;
  QString currentId;
  QString host;
  quint16 port = 0;
  QString location;
  QString sharedSecret;
  QString kadminUser;
  QString kadminPassword;
  QString kadminHost;
  quint16 kadminPort = 0;
  QString kadminLogLevel;
  QString lastAmount = QStringLiteral("1.00");
  QString lastApprovedTtid;
  QString lastId;
  QString lastAction;
  QString lastReceipt;
  QString lastSelectRecord;
  QString versionLabel;
  bool testPlanMode = false;
  QString testPlanName;
  QString testPlanFile;
  K_csv_t* testPlanCsv = nullptr;
  QHash<int, testplan_test_t> tests;
  QList<testplan_test_t> testQueue;
  QList<TestPlanRow> testPlanRows;  // the test plan table
  int selectedCount = 0;
  int testQueueTotal = 0;
  QString logDirPath;
  quint64 logCounter = 1;
  QString renamePrefix;
  QString uploadDir;
  QString profileName;

 public slots:
  void doSend();
  void doCancel();
  void clearGlobals();
  void setResult(const StringMap& request, const StringMap& result, const QString& kellog,
                 const QString& lkdlog);
  void setResultError(const QString& result, const QString& kellog);
  void updateStatus(const QString& status, bool cancelable);
  void updateSelect(const QString& record, const QString& select);
  void badKadmin(const QString& error);
  void setLogDir();
  void selectLogDir();
  void printReceipt();
  void openKelLog(const QString& name = QString());
  void openLKDLog(const QString& name = QString());
  void renameLogFiles();
  void restart();
  void testPlanStop();
  void testPlanRetry();
  void testPlanNext();
  void testPlanSelectAll();
  void testPlanDeselectAll();
  void testPlanSelectPassed();
  void testPlanSelectFailed();
  void testPlanSelectUnknown();
  void testPlanSelectNotRun();
  void testPlanDeleteData();

 private:
  // Base name of the current log set; empty when none can be written.
  QString logBaseName() const;
  LinkTarget target() const { return LinkTarget{host, port, settings_.halvaniTrust()}; }
  void track(QThread* thread, QObject* worker, std::shared_ptr<std::atomic<bool>> stop = {});
  // The result file of `name` into `test`; false when there is none or it is unreadable.
  bool readTestPlanResult(const QString& name, testplan_test_t& test) const;
  void showTestPlanResult(const QString& display);
  void selectTestPlanRows(int status);  // -1: every row

  void populateList(const QString& action, const QString& key, const QString& value,
                    const QString& extra, const QString& kind);
  void populateTyped(const QString& kind);

  struct PendingPopulate {
    int index;
    bool keep_path;
  };
  bool populating_ = false;
  std::optional<PendingPopulate> pendingPopulate_;
  TesterView* view_;
  CredentialStore* store_ = nullptr;
  TesterForm form_;
  Settings settings_;
  struct Worker {
    QPointer<QThread> thread;
    QPointer<QObject> object;  // read only once its thread has finished: it may delete itself
    std::shared_ptr<std::atomic<bool>> stop;  // a status poll's stop
  };
  QList<Worker> workers_;
};
