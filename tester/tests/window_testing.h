#pragma once
// Test equipment of the window tests: the main window aimed at the fake Halvani, its widgets
// reached by object name, and a helper that answers the next modal dialog.

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include "tester_testing.h"
#include "windows/halvani_tester.h"

namespace tester_test {

// Runs `act` on the next modal dialog of type W as soon as it is open (before the call that
// opens it). The timer that waits for it goes once it has answered.
template <typename W = QWidget>
QPointer<QTimer> answer_next(std::function<void(W*)> act) {
  auto* timer = new QTimer;
  QObject::connect(timer, &QTimer::timeout, [timer, act = std::move(act)] {
    W* dialog = qobject_cast<W*>(QApplication::activeModalWidget());
    if (!dialog) return;
    timer->stop();
    timer->deleteLater();
    act(dialog);
  });
  timer->start(5);
  return timer;
}

inline QPointer<QTimer> answer_next_dialog(std::function<void(QWidget*)> act) {
  return answer_next<QWidget>(std::move(act));
}

// The text of the next message box, then its OK.
inline QPointer<QTimer> answer_message(QString* text) {
  return answer_next<QMessageBox>([text](QMessageBox* box) {
    *text = box->text();
    box->accept();
  });
}

inline void click_ok(QWidget* dialog) {
  auto* buttons = dialog->findChild<QDialogButtonBox*>("buttonBox");
  ASSERT_NE(buttons, nullptr);
  QTest::mouseClick(buttons->button(QDialogButtonBox::Ok), Qt::LeftButton);
}

// Types `text` into a line edit in place of what it holds.
inline void type_into(QLineEdit* edit, const QString& text) {
  ASSERT_NE(edit, nullptr);
  edit->setFocus();
  edit->selectAll();
  QTest::keyClick(edit, Qt::Key_Backspace);
  QTest::keyClicks(edit, text);
}

// The same, then Return ends the edit (in a dialog it would press the default button).
inline void retype(QLineEdit* edit, const QString& text) {
  type_into(edit, text);
  QTest::keyClick(edit, Qt::Key_Return);
}

class WindowFixture : public TesterFixture {
 protected:
  void TearDown() override {
    if (window_ && !window_->engine().currentId.isEmpty()) {
      fake_->stop();
      run_until([&] { return window_->engine().currentId.isEmpty(); });
    }
    window_.reset();
    TesterFixture::TearDown();
  }

  // The window aimed at the fake with `options`; shown, the user name tab current.
  HalvaniTester& window(QHash<QString, QString> options = {}) {
    if (!options.contains("location"))
      options.insert("location", "127.0.0.1:" + QString::number(fake_->port()));
    window_ = std::make_unique<HalvaniTester>(options);
    window_->show();
    return *window_;
  }

  template <typename W>
  W* find(const char* name) {
    W* w = window_->findChild<W*>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
  }

  // Answers the three start-up requests and waits for them.
  void answer_startup(const std::string& hid_csv, const std::string& types_csv) {
    fake_->add_rule(on_h_action("version", paysim::Act::kReply,
                                {{"h_errorcode", "SUCCESS"}, {"verbiage", "7.1"}}));
    paysim::Rule hid = on_h_action("hidlist", paysim::Act::kText);
    hid.text = hid_csv;
    fake_->add_rule(hid);
    paysim::Rule types = on_h_action("devicetypes", paysim::Act::kText);
    types.text = types_csv;
    fake_->add_rule(types);
  }

  // The window once its version query is answered, with no device lists to ask.
  void started_without_devices(QHash<QString, QString> options = {}) {
    fake_->add_rule(on_h_action("version", paysim::Act::kReply, {{"h_errorcode", "SUCCESS"}}));
    options.insert("connectivity", "None");
    window(options);
    ASSERT_TRUE(run_until([&] { return !fake_->requests().empty(); }));
    ASSERT_TRUE(run_until([&] { return window_->currentPage() == TesterView::kInputPage; }));
  }

  bool wait_requests(size_t n) {
    return run_until([&] { return fake_->requests().size() >= n; }) &&
           run_until([&] { return window_->currentPage() == TesterView::kInputPage ||
                                  window_->currentPage() == TesterView::kResultPage; });
  }

  std::vector<std::string> actions_sent() const {
    std::vector<std::string> out;
    for (const paysim::Request& r : fake_->requests()) out.push_back(value_of(r.pairs, "h_action"));
    return out;
  }

  std::unique_ptr<HalvaniTester> window_;
};

}  // namespace tester_test
