#pragma once
// Test equipment of the engine's tests: a view that records what it is shown and answers
// questions as told, and a fake Halvani (the payment server simulator with rules on h_action)
// with the tester's configuration directory pointed at a scratch directory that trusts it.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../../tests/support/files_ports.h"
#include "engine/standin_lists.h"
#include "engine/tester_engine.h"
#include "payserver.h"

namespace tester_test {

using support::read_file;
using support::TempDir;
using support::write_file;

class RecordingView : public TesterView {
 public:
  struct Shown {
    QString title, text;
  };

  void showPage(Page p) override { page = p; pages.push_back(p); }
  Page currentPage() const override { return page; }
  void setResultText(Page, const QString& t) override { result = t; }
  void setProgressDetail(Detail d, const QString& t) override { details[d] = t; }
  void setStatusText(const QString& t) override {
    status = t;
    if (!t.isEmpty()) statuses.push_back({t, cancel});
  }
  void setCancelVisible(bool v) override {
    cancel = v;
    if (!statuses.empty()) statuses.back().cancel = v;
  }
  void setButtonVisible(Button b, bool v) override { buttons[b] = v; }
  void setRequestMenusEnabled(bool e) override { menus = e; }
  void showStatusMessage(const QString& t, int) override { bar.push_back(t); }
  void setVersionText(const QString& t) override { version = t; }
  void showMessage(Message, const QString& title, const QString& text) override {
    messages.push_back({title, text});
  }
  QString askItem(const QString& title, const QString& label, const QStringList& items, int,
                  bool* ok) override {
    asked.push_back({title, label + "|" + items.join("|")});
    *ok = !cancel_questions && answer < items.size();
    return *ok ? items[answer] : QString();
  }
  QString askText(const QString&, const QString&, const QString&, bool* ok) override {
    *ok = !text_answer.isEmpty();
    return text_answer;
  }
  QString askFile(const QString&, const QString&, const QString&) override { return {}; }
  QString askDirectory(const QString&, const QString&) override { return {}; }
  bool confirm(const QString&, const QString&) override { return confirm_answer; }
  void printText(const QString& title, const QString& text) override {
    printed.push_back({title, text});
  }
  void openFile(const QString& path) override { opened.push_back(path); }
  std::vector<Shown> printed;
  std::vector<QString> opened;
  void setTestPlanTable(const QList<TestPlanRow>& rows) override {
    table = rows;
    checked.clear();
    for (const TestPlanRow& r : rows) checked.push_back(r.checked);
  }
  void setTestPlanChecked(int row, bool c) override { checked.at(row) = c; }
  void setProgressLabel(const QString& t) override { progress = t; }
  void setTestPlanNextInfo(const QString& html) override { next_info = html; }
  QList<TestPlanRow> table;
  std::vector<bool> checked;
  QString progress, next_info;
  bool confirm_answer = false;
  QString text_answer;  // empty: text questions are cancelled
  void setProfileNames(const QStringList& names, bool) override { profiles = names; }
  QStringList profiles;

  struct Status {
    QString text;
    bool cancel;
  };
  Page page = kInputPage;
  std::vector<Page> pages;
  QString result, status, version;
  std::vector<Status> statuses;
  bool cancel = false, menus = true, cancel_questions = false;
  int answer = 0;  // the item a list question picks
  std::map<int, QString> details;
  std::map<int, bool> buttons;
  std::vector<QString> bar;
  std::vector<Shown> messages, asked;
};

// Runs the event loop until `done` holds; false after a generous bound (a hang, not a timing).
inline bool run_until(const std::function<bool()>& done) {
  QElapsedTimer guard;
  guard.start();
  while (!done()) {
    if (guard.elapsed() > 60000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  return true;
}

inline paysim::Rule on_h_action(const std::string& h_action, paysim::Act act,
                                paysim::Pairs set = {}, int times = 0) {
  paysim::Rule r;
  r.when = {{"h_action", h_action}};
  r.act = act;
  r.set = std::move(set);
  r.times = times;
  return r;
}

inline std::string value_of(const paysim::Pairs& pairs, const std::string& key) {
  for (const auto& [k, v] : pairs)
    if (k == key) return v;
  return {};
}

// The signature `r` should carry when signed over `action` under `secret`.
inline std::string expected_signature(const paysim::Request& r, const std::string& action,
                                      const QString& secret) {
  const std::string message = action + value_of(r.pairs, "h_id") +
                              value_of(r.pairs, "h_req_sequence") +
                              value_of(r.pairs, "h_req_timestamp");
  return TesterEngine::signature(secret, QString::fromStdString(message)).toStdString();
}

// The requests of the fake with h_action `h_action`.
inline std::vector<paysim::Request> requests_of(const paysim::Server& s, const std::string& h_action,
                                                const char* key = "h_action") {
  std::vector<paysim::Request> out;
  for (const paysim::Request& r : s.requests())
    if (value_of(r.pairs, key) == h_action) out.push_back(r);
  return out;
}

// Options that load the keys and certificates a first server made: making RSA keys for every
// server would be most of the tests' time.
inline paysim::Options reused_keys() {
  static TempDir dir;
  static paysim::Options opts = [] {
    std::string err;
    auto first = paysim::Server::start(paysim::Options{}, &err);
    EXPECT_TRUE(first) << err;
    paysim::Options o;
    if (!first) return o;
    namespace fs = std::filesystem;
    fs::copy_file(first->ca_file(), dir.file("ca.pem"));
    fs::copy_file(first->cert_file(), dir.file("server.pem"));
    fs::copy_file(first->key_file(), dir.file("server.key"));
    fs::copy_file(first->dir() + "/standin.key", dir.file("standin.key"));
    o.ca_file = dir.file("ca.pem");
    o.cert_file = dir.file("server.pem");
    o.key_file = dir.file("server.key");
    o.standin_key_file = dir.file("standin.key");
    return o;
  }();
  return opts;
}

class TesterFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    fake_ = paysim::Server::start(reused_keys(), &err);
    ASSERT_TRUE(fake_) << err;
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(config_.path()));
    write_settings();
  }
  void TearDown() override {
    if (engine_ && !engine_->currentId.isEmpty()) {
      // A request still held by the fake ends when its link goes.
      fake_->stop();
      run_until([&] { return engine_->currentId.isEmpty(); });
    }
    engine_.reset();
    fake_.reset();
  }

  void write_settings(const std::string& kadmin_cafile = "") {
    std::filesystem::create_directories(config_.file("Halvani Tester"));
    write_file(config_.file("Halvani Tester/settings.json"),
               "{\"tls\": {\"cafile\": \"" + fake_->ca_file() + "\", \"kadmin_cafile\": \"" +
                   kadmin_cafile + "\"}}");
  }

  // The engine aimed at the fake, the user name tab current, no log directory.
  TesterEngine& engine(const QHash<QString, QString>& options = {}) {
    QHash<QString, QString> o = options;
    if (!o.contains("location")) o.insert("location", "127.0.0.1:" + QString::number(fake_->port()));
    engine_ = std::make_unique<TesterEngine>(&view_, o);
    engine_->form().kelvaraAuth = 0;
    engine_->form().kelvaraUsername = "user:sub";
    engine_->form().kelvaraPassword = "pw";
    return *engine_;
  }

  bool wait_result() {
    return run_until([&] { return view_.page >= TesterView::kResultPage; });
  }

  TempDir config_;
  std::unique_ptr<paysim::Server> fake_;
  RecordingView view_;
  std::unique_ptr<TesterEngine> engine_;
};

// List replies of the fake parsed as the forms parse them, with the local zone UTC.
class ListReplyFixture : public TesterFixture {
 protected:
  void SetUp() override {
    TesterFixture::SetUp();
    if (const char* tz = std::getenv("TZ")) oldTz_ = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override {
    closeList();
    if (oldTz_)
      ::setenv("TZ", oldTz_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
    TesterFixture::TearDown();
  }

  // The rows of the fake's comma-delimited answer `csv` to `h_action`; the headings are
  // appended to `headings`.
  QList<StringMap> listRows(const char* h_action, const std::string& csv, QStringList& headings) {
    closeList();
    paysim::Rule list = on_h_action(h_action, paysim::Act::kText);
    list.text = csv;
    fake_->add_rule(list);
    if (!engine_) engine();
    QString error;
    EXPECT_TRUE(engine_->setupSingleTrans(conn_, id_, error, true, true)) << error.toStdString();
    K_TransKeyVal(conn_, id_, "h_action", h_action);
    EXPECT_TRUE(TesterEngine::runSingleTrans(conn_, id_, error, true)) << error.toStdString();
    return parseStandinLists(conn_, id_, headings);
  }

 private:
  void closeList() {
    if (id_ != 0) K_DeleteTrans(conn_, id_);
    if (conn_) K_DestroyConn(conn_);
    id_ = 0;
    conn_ = nullptr;
  }

  K_CONN conn_ = nullptr;
  unsigned id_ = 0;
  std::optional<std::string> oldTz_;
};

}  // namespace tester_test
