// The desktop window as a person sees it: the real dialog on the offscreen platform, driven by
// object name with QTest, the core's calls made from a worker thread as the flows make them.

#include "gui_qt/gui_qt.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/startup/startup.h"
#include "core/txn/gui.h"
#include "core/txn/txn.h"

namespace {

using Entry = std::map<std::string, std::string>;

// What the callbacks saw, on which thread.
struct Calls {
  int done = 0;
  void* done_arg = nullptr;
  bool done_on_main = false;
  std::vector<int> cancels;
};
// The callbacks are plain functions without access to the fixture, so SetUp points this at the
// running test's record.
Calls* calls = nullptr;

void on_done(void* arg) {
  ++calls->done;
  calls->done_arg = arg;
  // Compares threads, because a completion has to be reported from the window's own thread.
  calls->done_on_main = QThread::currentThread() == qApp->thread();
}

void on_cancel(h_gui_cancel_reason_t reason, void*) { calls->cancels.push_back(reason); }

// Runs `fn` on a worker thread, as the flows call the window.
void from_worker(const std::function<void()>& fn) {
  std::thread t(fn);
  t.join();
}

// Reading counts as taking the entry: the next status page drops it. Keys and values are copied
// into strings before the dictionary that holds them is destroyed. No dictionary and an empty one
// both give an empty map.
Entry take_entry() {
  Entry out;
  K_hash_dict_t* d = h_gui_entry_data();
  size_t pos = 0;
  const char *k = nullptr, *v = nullptr;
  while (d && K_hash_dict_next(d, &pos, &k, &v)) out[k] = v;
  K_hash_dict_destroy(d);
  return out;
}

// A message box that came up: what it showed.
struct Box {
  QString title, text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  int buttons = 0;
  bool parentless = false;
};

// Answers the next modal message box with its OK button and records what it showed.
void answer_box(Box* seen) {
  // Must be set up before the call that opens the box, since that call blocks. The timer then
  // fires inside the box's own event loop. `seen` has to live until the box is answered.
  auto* poll = new QTimer;
  QObject::connect(poll, &QTimer::timeout, [poll, seen] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    poll->stop();
    // deleteLater(), because the timer is still running its own handler here.
    poll->deleteLater();
    // Everything is recorded before the click, which closes the box.
    seen->title = box->windowTitle();
    seen->text = box->text();
    seen->icon = box->icon();
    seen->buttons = static_cast<int>(box->buttons().size());
    seen->parentless = box->parentWidget() == nullptr;
    QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
  });
  poll->start(5);
}

class Window : public ::testing::Test {
 protected:
  void SetUp() override {
    calls = &calls_;
    K_hash_dict_t* req = K_hash_dict_create_request();
    txn_ = h_txn_create(nullptr, req, nullptr);
    K_hash_dict_destroy(req);
  }

  void TearDown() override {
    // The dialog goes first, while the transaction given to its callbacks still exists.
    h_gui_destroy();
    h_gui_set_window(nullptr);
    h_txn_destroy(txn_);
    calls = nullptr;
  }

  void start(h_gui_mode_t mode = H_GUI_MODE_NORMAL) {
    h_gui_qt_install();
    int argc = 1;
    char name[] = "halvani";
    char* argv[] = {name, nullptr};
    char err[128] = "";
    // The local argc and argv are enough, as init() finds the QApplication made in main() and does
    // not build one from them.
    ASSERT_TRUE(h_gui_init(&argc, argv, mode, err, sizeof err)) << err;
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w->objectName() == QLatin1String("HalvaniGUIDialog")) dlg_ = w;
    }
    ASSERT_NE(dlg_, nullptr);
    h_gui_set_cancel_cb(on_cancel, txn_);
    h_gui_reset();
    h_gui_show();
    h_gui_show_status();
    // The calls above only posted their slots; this runs them, so each test begins on the status
    // page.
    QCoreApplication::processEvents();
  }

  template <typename T = QWidget>
  T* w(const char* name) {
    // A wrong name is recorded as a failure that shows the name, so a null result can be traced to
    // it.
    T* found = dlg_->findChild<T*>(QLatin1String(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
  }

  bool wait_title(const char* title) {
    return QTest::qWaitFor([&] { return dlg_->windowTitle() == QLatin1String(title); }, 5000);
  }

  void keyed(uint32_t mask, const char* account = nullptr, const char* expdate = nullptr,
             const char* zip = nullptr) {
    h_txn_t* t = txn_;
    // Clears the title, so that wait_title() cannot be satisfied by an earlier prompt that had the
    // same one.
    dlg_->setWindowTitle(QString());
    from_worker([=] { h_gui_show_keyed(mask, on_done, t, account, expdate, zip); });
    ASSERT_TRUE(wait_title("Enter Card Information..."));
  }

  // As the flows present the window and prompt, all before the window's thread runs.
  void swipe() {
    h_txn_t* t = txn_;
    dlg_->setWindowTitle(QString());
    // The main thread waits in join() while the worker makes all four calls, so every slot is
    // still queued when the swipe's number is taken. The status slot then runs before the swipe
    // slot and must not make that number stale.
    from_worker([=] {
      h_gui_reset();
      h_gui_show();
      h_gui_show_status();
      h_gui_show_swipe(on_done, t);
    });
    ASSERT_TRUE(wait_title("Swipe Card..."));
  }

  void click_ok() { QTest::mouseClick(ok(), Qt::LeftButton); }
  QPushButton* ok() { return w<QDialogButtonBox>("buttonBox")->button(QDialogButtonBox::Ok); }
  // Null when the page offers no Cancel, which is how the tests check that the button is gone.
  QPushButton* cancel() {
    return w<QDialogButtonBox>("buttonBox")->button(QDialogButtonBox::Cancel);
  }
  // Calls the slot directly, so the test controls when a poll happens and need not wait 600 ms for
  // one.
  void poll() { QMetaObject::invokeMethod(dlg_, "get_entry_data_swipe", Qt::DirectConnection); }
  // Stands for fifteen minutes without an entry.
  void fire_timeout() { QMetaObject::invokeMethod(dlg_, "do_timeout", Qt::DirectConnection); }

  Calls calls_;
  h_txn_t* txn_ = nullptr;
  QWidget* dlg_ = nullptr;
};

TEST_F(Window, KeyedEntryCompletesOnceOnTheMainThread) {
  start();
  keyed(H_GUI_KEYED_EXPDATE | H_GUI_KEYED_CV);
  // The mask has no PIN and no ZIP bit, so these two stay hidden and are neither required nor
  // stored.
  EXPECT_TRUE(w("giftPinEdit")->isHidden());
  EXPECT_TRUE(w("zipCodeEdit")->isHidden());
  EXPECT_FALSE(w("expDateEdit")->isHidden());
  EXPECT_FALSE(w("cvvEdit")->isHidden());
  QTest::keyClicks(w("cardNumEdit"), "4111111111111111");
  QTest::keyClicks(w("expDateEdit"), "1230");
  QTest::keyClicks(w("cvvEdit"), "123");
  click_ok();
  EXPECT_EQ(calls_.done, 1);
  EXPECT_EQ(calls_.done_arg, txn_);
  EXPECT_TRUE(calls_.done_on_main);
  EXPECT_EQ(h_gui_entry_type(), H_GUI_ENTRY_KEYED);
  // The entry has keys for the three filled fields only, with no empty "pin" or "zip".
  EXPECT_EQ(take_entry(),
            (Entry{{"account", "4111111111111111"}, {"expdate", "1230"}, {"cv", "123"}}));
  // The prompt is closed: OK and Return again do nothing.
  QMetaObject::invokeMethod(dlg_, "get_entry_data_keyed", Qt::DirectConnection);
  // The field still holds a valid number, so Return does reach the slot; it is the closed prompt
  // that stops it.
  QTest::keyClick(w("cardNumEdit"), Qt::Key_Return);
  EXPECT_EQ(calls_.done, 1);
  // Once taken, the status page leaves no card data in the window.
  h_gui_show_status();
  QCoreApplication::processEvents();
  EXPECT_TRUE(w<QLineEdit>("cardNumEdit")->text().isEmpty());
  // take_entry() has marked the entry as handed out, so the status page was free to drop it.
  EXPECT_EQ(h_gui_entry_type(), H_GUI_ENTRY_NONE);
  EXPECT_EQ(take_entry(), Entry{});
}

TEST_F(Window, EmptyRequiredFieldsShowTheLastFailingCheck) {
  start();
  struct {
    const char* account;
    const char* box;
  } cases[] = {{"", "Zipcode cannot be empty"}, {nullptr, "Account cannot be empty"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.box);
    keyed(0xF);
    // `account` is not typed in; null only selects the case that fills the other fields.
    if (!c.account) {
      QTest::keyClicks(w("expDateEdit"), "1230");
      QTest::keyClicks(w("giftPinEdit"), "9999");
      QTest::keyClicks(w("cvvEdit"), "123");
      QTest::keyClicks(w("zipCodeEdit"), "02134");
    }
    Box seen;
    answer_box(&seen);
    // Blocks until answer_box() has clicked OK in the box.
    click_ok();
    EXPECT_EQ(seen.title, QLatin1String("ERROR"));
    EXPECT_EQ(seen.text, QLatin1String(c.box));
    EXPECT_EQ(seen.icon, QMessageBox::Critical);
    EXPECT_EQ(seen.buttons, 1);
    // A refused entry calls nothing back and stores nothing, and the prompt stays open for another
    // try.
    EXPECT_EQ(calls_.done, 0);
    EXPECT_EQ(h_gui_entry_type(), H_GUI_ENTRY_NONE);
    EXPECT_EQ(take_entry(), Entry{});
    EXPECT_TRUE(w<QTimer>("entryTimeout") == nullptr ||
                dlg_->findChild<QTimer*>(QStringLiteral("entryTimeout"))->isActive());
    EXPECT_EQ(w<QStackedWidget>("stackedWidget")->currentIndex(), 2);
  }
}

TEST_F(Window, SwipeCompletesAtThePollAfterTheWholeText) {
  start();
  swipe();
  const QString text = QStringLiteral(
      "%B4111111111111111^CARD/TEST^2512?|0600|AB12|CD34||||0000000||FFFF9876543210E00001|1A2B||"
      "3C4D");
  auto* edit = w<QTextEdit>("cardEntryEdit");
  EXPECT_TRUE(edit->hasFocus());
  // Forty characters are an unfinished swipe: the poll cannot parse them and must leave them in
  // the field, so that the remainder typed below completes the same text.
  QTest::keyClicks(edit, text.left(40));
  poll();
  EXPECT_EQ(calls_.done, 0);
  EXPECT_EQ(h_gui_entry_type(), H_GUI_ENTRY_NONE);
  QTest::keyClicks(edit, text.mid(40));
  poll();
  EXPECT_EQ(calls_.done, 1);
  EXPECT_EQ(h_gui_entry_type(), H_GUI_ENTRY_SWIPE);
  EXPECT_EQ(take_entry(),
            (Entry{{"e_trackdata", "AB12|CD34"}, {"e_id", "Veilstrand|FFFF9876543210E00001"}}));
  // The whole text is still in the field and parses again, but the prompt is closed, so the second
  // entry is discarded and the count stays at 1.
  poll();
  EXPECT_EQ(calls_.done, 1);
  EXPECT_FALSE(w<QTimer>("swipePoll")->isActive());
}

TEST_F(Window, CompletedEntryOutlivesAStatusPageUntilTaken) {
  start();
  keyed(0);
  QTest::keyClicks(w("cardNumEdit"), "4111111111111111");
  // Return alone completes the prompt, without a click on OK.
  QTest::keyClick(w("cardNumEdit"), Qt::Key_Return);
  EXPECT_EQ(calls_.done, 1);
  h_gui_show_status();  // a pool's status can come before the waiting step reads the entry
  QCoreApplication::processEvents();
  // Nobody has read the entry yet, so the status page must keep it, although it has cleared the
  // field the number was typed into.
  EXPECT_EQ(h_gui_entry_type(), H_GUI_ENTRY_KEYED);
  EXPECT_EQ(take_entry(), (Entry{{"account", "4111111111111111"}}));
  EXPECT_TRUE(w<QLineEdit>("cardNumEdit")->text().isEmpty());
}

TEST_F(Window, TimersAndCancel) {
  start();
  EXPECT_EQ(w<QTimer>("swipePoll")->interval(), 600);
  EXPECT_EQ(w<QTimer>("focusTimer")->interval(), 20);
  EXPECT_EQ(w<QTimer>("entryTimeout")->interval(), 900000);

  swipe();
  EXPECT_TRUE(w<QTimer>("entryTimeout")->isActive());
  fire_timeout();
  EXPECT_EQ(calls_.cancels, std::vector<int>{H_GUI_CANCEL_TIMEOUT});
  EXPECT_EQ(h_gui_entry_type(), H_GUI_ENTRY_NONE);
  // A cancel takes the buttons away along with the prompt.
  EXPECT_TRUE(w<QDialogButtonBox>("buttonBox")->buttons().isEmpty());
  // The first timeout closed the prompt, so a second one has nothing to cancel.
  fire_timeout();
  EXPECT_EQ(calls_.cancels.size(), 1u);

  // A reset from a worker stops the prompt: its timeout, poll and Cancel do nothing.
  keyed(0);
  from_worker([] { h_gui_reset(); });
  // The reset closes the prompt at once, but the timers stop through a call queued to this thread,
  // so the test has to let events run.
  QTRY_VERIFY(!w<QTimer>("entryTimeout")->isActive());
  fire_timeout();
  QTest::keyClicks(w("cardNumEdit"), "4111111111111111");
  click_ok();
  // Cancel is still on the page after the reset, so the click does reach the dialog; the closed
  // prompt is what makes it a no-op.
  QTest::mouseClick(cancel(), Qt::LeftButton);
  EXPECT_EQ(calls_.cancels.size(), 1u);
  EXPECT_EQ(calls_.done, 0);

  // The status page: Cancel gives 0 and goes; set_can_cancel(false) hides it until show_status.
  h_gui_show_status();
  QCoreApplication::processEvents();
  ASSERT_NE(cancel(), nullptr);
  QTest::mouseClick(cancel(), Qt::LeftButton);
  EXPECT_EQ(calls_.cancels, (std::vector<int>{H_GUI_CANCEL_TIMEOUT, H_GUI_CANCEL_USER}));
  EXPECT_EQ(cancel(), nullptr);
  h_gui_show_status();
  from_worker([] { h_gui_set_can_cancel(false); });
  // The call came from a worker and was only posted, so the button goes once events have run.
  QTRY_VERIFY(cancel() == nullptr);
  h_gui_set_status("Authorizing");
  QCoreApplication::processEvents();
  // New status text does not rebuild the buttons, so Cancel stays away.
  EXPECT_EQ(cancel(), nullptr);
  EXPECT_EQ(w<QLabel>("statusLabel")->text(), QLatin1String("Authorizing"));
  h_gui_show_status();
  QTRY_VERIFY(cancel() != nullptr);
}

TEST_F(Window, EscapeAndCloseLeaveTheWindowUp) {
  start();
  keyed(0);
  QTest::keyClick(dlg_, Qt::Key_Escape);
  // The close is refused by the dialog, and neither it nor Escape counts as a cancel.
  dlg_->close();
  QCoreApplication::processEvents();
  EXPECT_TRUE(dlg_->isVisible());
  EXPECT_TRUE(calls_.cancels.empty());
}

TEST_F(Window, PrefillAndTouchKeypad) {
  start(H_GUI_MODE_TOUCHSCREEN);
  // The expiration date is passed without its mask bit, so the field stays hidden and the value is
  // not filled in.
  keyed(H_GUI_KEYED_ZIP, "5454545454545454", "0927", "02134");
  EXPECT_EQ(w<QLineEdit>("cardNumEdit")->text(), QLatin1String("5454545454545454"));
  EXPECT_TRUE(w("expDateEdit")->isHidden());
  EXPECT_TRUE(w<QLineEdit>("expDateEdit")->text().isEmpty());
  EXPECT_EQ(w<QLineEdit>("zipCodeEdit")->text(), QLatin1String("02134"));

  // The keypad writes to the field that had the focus last, so the ZIP is focused before the keys
  // are clicked.
  w("zipCodeEdit")->setFocus();
  QTest::mouseClick(w<QToolButton>("key7Btn"), Qt::LeftButton);
  QTest::mouseClick(w<QToolButton>("key3Btn"), Qt::LeftButton);
  QTest::mouseClick(w<QToolButton>("keyBackspaceBtn"), Qt::LeftButton);
  // "02134" grows to "0213473" with 7 and 3, and the backspace takes the 3 off again.
  EXPECT_EQ(w<QLineEdit>("zipCodeEdit")->text(), QLatin1String("021347"));
  QTest::mouseClick(w<QToolButton>("keyClearBtn"), Qt::LeftButton);
  EXPECT_TRUE(w<QLineEdit>("zipCodeEdit")->text().isEmpty());
  QTest::mouseClick(w<QToolButton>("key7Btn"), Qt::LeftButton);

  // Next and Prev skip the hidden fields, round the order.
  QTest::mouseClick(w<QPushButton>("keyNextBtn"), Qt::LeftButton);
  // From the ZIP at index 4, Next goes to (4 + 1) % 5 = 0, the card number; Previous from there
  // wraps to 4 again. The three fields between are hidden and would be skipped.
  EXPECT_TRUE(w("cardNumEdit")->hasFocus());
  QTest::mouseClick(w<QPushButton>("keyPreviousBtn"), Qt::LeftButton);
  EXPECT_TRUE(w("zipCodeEdit")->hasFocus());

  QTest::keyClicks(w("zipCodeEdit"), "2134");
  click_ok();
  // The ZIP is the 7 from the keypad followed by the typed 2134.
  EXPECT_EQ(take_entry(), (Entry{{"account", "5454545454545454"}, {"zip", "72134"}}));
}

TEST_F(Window, PrefilledOkStoresTheShownFieldsOnly) {
  start();
  keyed(H_GUI_KEYED_ZIP, "5454545454545454", "0927", "02134");
  click_ok();
  // The "0927" passed in does not appear: its field was not shown, so it was never filled.
  EXPECT_EQ(take_entry(), (Entry{{"account", "5454545454545454"}, {"zip", "02134"}}));
}

TEST_F(Window, PhoneEntryKeepsTheDigits) {
  start();
  h_txn_t* t = txn_;
  // The account number page is not involved; the phone group takes its place on the same stack
  // page.
  from_worker([=] { h_gui_show_phone(on_done, t); });
  ASSERT_TRUE(wait_title("Enter Phone Number..."));
  EXPECT_TRUE(w("cardGroup")->isHidden());
  QTest::keyClicks(w("phoneEdit"), "5551234567");
  click_ok();
  EXPECT_EQ(h_gui_entry_type(), H_GUI_ENTRY_PHONE);
  // A phone entry has its own type and a single key, "input".
  EXPECT_EQ(take_entry(), (Entry{{"input", "5551234567"}}));
}

// One start mode and what the window should look like in it.
struct ModeCase {
  h_gui_mode_t mode;
  bool fullscreen;
  QSize fixed;  // invalid: no fixed size
  bool keypad;
};

// Adds the mode parameter to the Window fixture, so its helpers work here too.
class Modes : public Window, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(Modes, SizeAndKeypad) {
  const ModeCase& c = GetParam();
  start(c.mode);
  keyed(0);
  EXPECT_EQ(dlg_->isFullScreen(), c.fullscreen);
  // A default QSize is invalid, which marks the full-screen cases. A fixed size shows as equal
  // minimum and maximum sizes, so for those cases the two must differ.
  if (c.fixed.isValid()) {
    EXPECT_EQ(dlg_->size(), c.fixed);
    EXPECT_EQ(dlg_->minimumSize(), c.fixed);
    EXPECT_EQ(dlg_->maximumSize(), c.fixed);
  } else {
    EXPECT_NE(dlg_->minimumSize(), dlg_->maximumSize());
  }
  EXPECT_EQ(!w("keyPadGroup")->isHidden(), c.keypad);
  // The keys' own 42 points must win over the 32 set on the dialog.
  if (c.keypad) EXPECT_EQ(w("key0Btn")->font().pointSize(), 42);
}

INSTANTIATE_TEST_SUITE_P(
    Window, Modes,
    ::testing::Values(ModeCase{H_GUI_MODE_NORMAL, false, QSize(400, 300), false},
                      ModeCase{H_GUI_MODE_TOUCHSCREEN, false, QSize(800, 600), true},
                      ModeCase{H_GUI_MODE_FULLSCREEN, true, QSize(), false},
                      ModeCase{H_GUI_MODE_TOUCHSCREEN | H_GUI_MODE_FULLSCREEN, true, QSize(),
                               true}));

TEST(WindowMode, FromTheSetting) {
  // Names are matched in any case and joined with '|': the two bits together give 3. An unknown
  // name adds nothing.
  EXPECT_EQ(h_gui_mode_from_str("TouchScreen|FULLSCREEN"), 3u);
  EXPECT_EQ(h_gui_mode_from_str("foo"), 0u);
}

TEST_F(Window, DisplayErrorWaitsForOk) {
  start();
  Box seen;
  // Without this the next call would wait for a click that does not come.
  answer_box(&seen);
  h_gui_display_error("Disk full");
  EXPECT_EQ(seen.title, QLatin1String("ERROR"));
  EXPECT_EQ(seen.text, QLatin1String("Disk full"));
  EXPECT_EQ(seen.icon, QMessageBox::Critical);
  EXPECT_EQ(seen.buttons, 1);
  EXPECT_TRUE(seen.parentless);
}

TEST_F(Window, StopFromAnotherThreadEndsTheRun) {
  start();
  std::thread stopper([] {
    // Waits for the loop to turn, then stops it from this thread.
    std::atomic<bool> turned{false};
    QMetaObject::invokeMethod(
        qApp, [&] { turned = true; }, Qt::QueuedConnection);
    while (!turned) std::this_thread::yield();
    // By now the loop is known to turn, so this tests a stop during the run and not one before it.
    h_gui_stop();
  });
  h_gui_run();
  stopper.join();

  // A stop before the run: the run returns at once.
  from_worker([] { h_gui_stop(); });
  // The worker was joined, so the stop flag is set for certain and run() returns without entering
  // the loop.
  h_gui_run();
  QCoreApplication::processEvents();  // the stop's posted exit finds no loop
}

TEST_F(Window, NothingWithoutTheDialog) {
  // Installed but not initialised: there is no dialog yet, so the calls below must do nothing and
  // not crash.
  h_gui_qt_install();
  h_gui_set_status("x");
  h_gui_show_keyed(0, on_done, txn_, nullptr, nullptr, nullptr);
  EXPECT_EQ(h_gui_entry_type(), H_GUI_ENTRY_NONE);
  EXPECT_EQ(h_gui_entry_data(), nullptr);
  EXPECT_EQ(h_gui_features(), 0u);
  start();
  // Swipe and keyed make 3, and the further 0x8 makes 11.
  EXPECT_EQ(h_gui_features(), 11u);
}

}  // namespace

// One QApplication serves all tests, so init() does not create its own and h_gui_destroy() leaves
// this one alone. The offscreen platform is only a default; a platform set in the environment is
// kept.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
