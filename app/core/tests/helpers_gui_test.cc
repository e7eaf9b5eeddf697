// The window contract: nothing without a window, calls forwarded to an installed one, callbacks
// that run once and keep their transaction alive while the window can still call back.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/txn/gui.h"
#include "core/txn/txn.h"
#include "results_testing.h"

namespace {

// The window double: records the calls it gets.
struct FakeWindow {
  // Kept in call order, so a test can compare the whole sequence and notice an extra call as well
  // as a missing one.
  std::vector<std::string> calls;
  bool init_ok = true;
  h_gui_entrytype_t type = H_GUI_ENTRY_NONE;
};
// Points at the running test's record from SetUp to TearDown. The window methods write through it
// unchecked, so no call may reach the window outside that time.
FakeWindow* win = nullptr;

class RecordingWindow final : public h::gui::Window {
 public:
  // A value other than 0, which is the answer while no window is up.
  unsigned features() override { return 11u; }
  bool init(int*, char**, h_gui_mode_t mode, char* err, size_t len) override {
    win->calls.push_back("init " + std::to_string(mode));
    // The buffer is optional: h_gui_init is also called with a null one of length 0.
    if (!win->init_ok && err && len) snprintf(err, len, "no display");
    return win->init_ok;
  }
  void run() override { win->calls.push_back("run"); }
  void stop() override { win->calls.push_back("stop"); }
  void destroy() override { win->calls.push_back("destroy"); }
  void display_error(const char* text) override {
    win->calls.push_back(std::string("error ") + text);
  }
  void show() override { win->calls.push_back("show"); }
  void hide() override { win->calls.push_back("hide"); }
  void set_status(const char* text) override {
    win->calls.push_back(std::string("status ") + text);
  }
  void set_can_cancel(bool on) override {
    win->calls.push_back(on ? "can_cancel" : "no_cancel");
  }
  void show_status() override { win->calls.push_back("show_status"); }
  void show_swipe() override { win->calls.push_back("swipe"); }
  void show_keyed(uint32_t mask, const char* account, const char*, const char*) override {
    win->calls.push_back("keyed " + std::to_string(mask) + " " + (account ? account : "-"));
  }
  void show_phone() override { win->calls.push_back("phone"); }
  h_gui_entrytype_t entry_type() override { return win->type; }
  K_hash_dict_t* entry_data() override {
    // A new dictionary for each call; the caller owns it and destroys it.
    K_hash_dict_t* d = K_hash_dict_create_request();
    K_hash_dict_insert(d, "input", "5551234");
    return d;
  }
  void reset() override { win->calls.push_back("reset"); }
};
// One static object serves each test, as the core holds a plain pointer to it; what a test changes
// lives in FakeWindow.
RecordingWindow kWindow;

// What the callbacks saw.
struct Seen {
  int done = 0;
  int canceled = 0;
  int reason = -1;
  // The transaction's destroyed flag as the callback saw it; -1 means no callback has run with a
  // transaction.
  int destroyed_at_call = -1;
};
Seen seen;

void on_done(void* arg) {
  ++seen.done;
  // Reads through the pointer, so it also shows that the transaction's memory is still there at
  // the time of the call.
  if (arg) seen.destroyed_at_call = static_cast<h_txn_t*>(arg)->destroyed;
}
void on_cancel(h_gui_cancel_reason_t reason, void* arg) {
  ++seen.canceled;
  seen.reason = reason;
  if (arg) seen.destroyed_at_call = static_cast<h_txn_t*>(arg)->destroyed;
}

class Gui : public ::testing::Test {
 protected:
  void SetUp() override {
    win = &window_;
    seen = Seen{};
  }
  void TearDown() override {
    // Must come first: destroying an open window calls its destroy method, which still writes
    // through win.
    h_gui_destroy();
    h_gui_set_window(nullptr);
    win = nullptr;
  }
  void open_window() {
    // The window has to be installed before h_gui_init, which is the call that brings it up.
    h_gui_set_window(&kWindow);
    char err[64] = "";
    ASSERT_TRUE(h_gui_init(nullptr, nullptr, H_GUI_MODE_FULLSCREEN, err, sizeof err));
  }
  static h_txn_t* new_txn() {
    h::Dict req = h::testing::make_dict({{"h_action", "txnrequest"}});
    return h_txn_create(nullptr, req.get(), nullptr);
  }
  FakeWindow window_;
};

TEST_F(Gui, WithoutAWindowEveryCallDoesNothing) {
  EXPECT_EQ(h_gui_features(), 0u);
  // Having no window is not a failure, so init reports success even without an error buffer.
  EXPECT_TRUE(h_gui_init(nullptr, nullptr, 0, nullptr, 0));
  h_gui_show();
  h_gui_show_swipe(on_done, nullptr);
  h_gui_set_cancel_cb(on_cancel, nullptr);
  h_gui_entry_done();
  // Callbacks were handed over above, yet neither may run without a window.
  h_gui_entry_canceled(H_GUI_CANCEL_USER);
  EXPECT_EQ(h_gui_entry_type(), H_GUI_ENTRY_NONE);
  EXPECT_EQ(h_gui_entry_data(), nullptr);
  h_gui_reset();
  h_gui_run();
  EXPECT_EQ(seen.done, 0);
  EXPECT_EQ(seen.canceled, 0);
  EXPECT_TRUE(window_.calls.empty());
}

TEST_F(Gui, AnInstalledWindowAnswersOnlyOnceItIsUp) {
  // Installing is not enough: until init succeeds, features stay 0 and show is not forwarded.
  h_gui_set_window(&kWindow);
  EXPECT_EQ(h_gui_features(), 0u);
  h_gui_show();
  EXPECT_TRUE(window_.calls.empty());
  char err[64] = "";
  ASSERT_TRUE(h_gui_init(nullptr, nullptr, H_GUI_MODE_FULLSCREEN, err, sizeof err));
  EXPECT_EQ(h_gui_features(), 11u);
  h_gui_show();
  h_gui_set_status("Swipe card");
  h_gui_show_keyed(H_GUI_KEYED_EXPDATE | H_GUI_KEYED_CV, on_done, nullptr, "4111", nullptr, nullptr);
  K_hash_dict_t* data = h_gui_entry_data();
  ASSERT_NE(data, nullptr);
  EXPECT_STREQ(K_hash_dict_get(data, "input"), "5551234");
  K_hash_dict_destroy(data);
  h_gui_destroy();
  EXPECT_EQ(h_gui_features(), 0u);
  // Called after the destroy, so it must leave no entry; the expected list ends with "destroy".
  h_gui_hide();
  // The mode and the field mask reach the window unchanged: fullscreen prints as 2, and the expiry
  // date and CV flags together as 5.
  EXPECT_EQ(window_.calls, (std::vector<std::string>{"init 2", "show", "status Swipe card",
                                                     "keyed 5 4111", "destroy"}));
}

TEST_F(Gui, FailedInitLeavesNoWindow) {
  window_.init_ok = false;
  h_gui_set_window(&kWindow);
  char err[64] = "";
  EXPECT_FALSE(h_gui_init(nullptr, nullptr, 0, err, sizeof err));
  EXPECT_STREQ(err, "no display");
  // The installed window would answer 11, so 0 shows that it does not count as up after the
  // failure.
  EXPECT_EQ(h_gui_features(), 0u);
}

TEST_F(Gui, DoneCallbackRunsOnceAndResetForgetsIt) {
  open_window();
  h_gui_show_phone(on_done, nullptr);
  h_gui_entry_done();
  // The first call used the callback up, so this one finds nothing to run and the count stays at
  // 1.
  h_gui_entry_done();
  EXPECT_EQ(seen.done, 1);
  h_gui_show_swipe(on_done, nullptr);
  // Drops the waiting callback without running it.
  h_gui_reset();
  h_gui_entry_done();
  EXPECT_EQ(seen.done, 1);
}

TEST_F(Gui, LateDoneCallbackStillReachesATornDownTransaction) {
  open_window();
  h_txn_t* t = new_txn();
  h_gui_show_swipe(on_done, t);
  h_txn_destroy(t);  // the owner lets go while the window still shows the page
  h_gui_entry_done();
  EXPECT_EQ(seen.done, 1);
  // The flag is 1, so the callback got a transaction that was already torn down but not yet freed.
  EXPECT_EQ(seen.destroyed_at_call, 1);
  // The contract's reference went with the callback; the sanitizer reports a leak otherwise.
}

TEST_F(Gui, ReplacedOrDroppedCallbacksReleaseTheirTransactions) {
  open_window();
  h_txn_t* a = new_txn();
  h_txn_t* b = new_txn();
  h_gui_show_swipe(on_done, a);
  h_gui_show_keyed(0, on_done, b, nullptr, nullptr, nullptr);  // replaces a's callback
  h_gui_set_cancel_cb(on_cancel, a);
  h_gui_set_cancel_cb(on_cancel, b);
  h_txn_destroy(a);
  h_txn_destroy(b);
  // Only b's callback is left, so one call is counted, not two.
  h_gui_entry_done();
  EXPECT_EQ(seen.done, 1);
  // Runs b's cancel callback, the last one set; b was destroyed above, so the flag it records is
  // 1.
  h_gui_entry_canceled(H_GUI_CANCEL_TIMEOUT);
  EXPECT_EQ(seen.canceled, 1);
  EXPECT_EQ(seen.reason, H_GUI_CANCEL_TIMEOUT);
  EXPECT_EQ(seen.destroyed_at_call, 1);
  // TearDown's h_gui_destroy drops the cancel callback's reference.
}

TEST_F(Gui, CancelCallbackStaysUntilRemoved) {
  open_window();
  h_gui_set_cancel_cb(on_cancel, nullptr);
  // Unlike the done callback, this one is not used up by a call: two cancels count 2, and only
  // setting a null callback ends it.
  h_gui_entry_canceled(H_GUI_CANCEL_USER);
  h_gui_entry_canceled(H_GUI_CANCEL_USER);
  EXPECT_EQ(seen.canceled, 2);
  EXPECT_EQ(seen.reason, H_GUI_CANCEL_USER);
  h_gui_set_cancel_cb(nullptr, nullptr);
  h_gui_entry_canceled(H_GUI_CANCEL_USER);
  EXPECT_EQ(seen.canceled, 2);
}

}  // namespace
