// The window step against a scripted window: the entry completed on the window's thread resumes
// the machine, a cancel ends a waiting prompt at once, and a late callback finds an ended
// transaction and does nothing.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>
#include <thread>

#include "core/runner/gui_step.h"
#include "core/tests/txn_testing.h"
#include "core/txn/gui.h"

namespace h::testing {
namespace {

// The window: what the user entered, and how often the status screen was shown.
struct Window {
  std::mutex mu;
  h_gui_entrytype_t type = H_GUI_ENTRY_NONE;
  std::string track;
  int swipes_shown = 0;
  int status_shown = 0;
};
Window* g_win = nullptr;

h_gui_entrytype_t win_entry_type() {
  std::lock_guard g(g_win->mu);
  return g_win->type;
}
K_hash_dict_t* win_entry_data() {
  std::lock_guard g(g_win->mu);
  return make_request("trackdata=" + g_win->track);
}
void win_show_swipe() {
  std::lock_guard g(g_win->mu);
  ++g_win->swipes_shown;
}
void win_show_status() {
  std::lock_guard g(g_win->mu);
  ++g_win->status_shown;
}
void win_reset() {
  std::lock_guard g(g_win->mu);
  g_win->type = H_GUI_ENTRY_NONE;
}

struct ForwardingWindow final : h::gui::Window {
  h_gui_entrytype_t entry_type() override { return win_entry_type(); }
  K_hash_dict_t* entry_data() override { return win_entry_data(); }
  void show_swipe() override { win_show_swipe(); }
  void show_status() override { win_show_status(); }
  void reset() override { win_reset(); }
};

// The user swipes at the computer: the window's thread completes the entry.
void swipe(const std::string& track) {
  std::thread window_thread([track] {
    {
      std::lock_guard g(g_win->mu);
      g_win->type = H_GUI_ENTRY_SWIPE;
      g_win->track = track;
    }
    h_gui_entry_done();
  });
  window_thread.join();
}

K_state_machine_status_t state_prompt(void* arg, uint64_t*) {
  return h_gui_step_enter(T(arg), h_gui_show_swipe);
}
K_state_machine_status_t state_wait_swipe(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  K_hash_dict_t* data = nullptr;
  K_state_machine_status_t st = h_gui_step_wait(txn, H_GUI_ENTRY_SWIPE, &data);
  if (st != K_STATE_MACHINE_NEXT) return st;
  h_enc_dict_t* entry = txn->card_entry.release();
  h_enc_dict_merge_dict(&entry, data);  // takes `data`
  txn->card_entry.reset(entry);
  char* track = h_enc_dict_get_direct(txn->card_entry.get(), "trackdata");
  K_hash_dict_insert(txn->response.get(), "track_len", std::to_string(strlen(track)).c_str());
  free(track);
  h_txn_set_result(txn, H_ERRCODE_SUCCESS, "swiped");
  return K_STATE_MACHINE_NEXT;
}

K_state_machine_t* swipe_flow() {
  K_state_machine_t* m = K_state_machine_create(0, "Window", H_SM_FLAGS);
  K_state_machine_cleanup_t* c = h_create_cleanup_gui();
  EXPECT_TRUE(K_state_machine_insert_state(m, 1, 0, "Prompting", state_prompt, c, 0));
  K_state_machine_cleanup_destroy(c);
  EXPECT_TRUE(K_state_machine_insert_state(m, 2, 0, "Waiting", state_wait_swipe, nullptr, 0));
  return m;
}

class GuiStep : public TxnFixture {
 protected:
  void SetUp() override {
    TxnFixture::SetUp();
    g_win = &win_;
    static ForwardingWindow window;
    h_gui_set_window(&window);
    ASSERT_TRUE(h_gui_init(nullptr, nullptr, H_GUI_MODE_NORMAL, nullptr, 0));
  }
  void TearDown() override {
    h_gui_destroy();
    h_gui_set_window(nullptr);
    TxnFixture::TearDown();
    g_win = nullptr;
  }
  Window win_;
};

TEST_F(GuiStep, EntryOnTheWindowsThreadResumesTheMachine) {
  h_txn_t* txn = start("h_action=txnrequest", swipe_flow());
  txn->gui = 1;
  run();
  EXPECT_EQ(win_.swipes_shown, 1);
  EXPECT_TRUE(replies().empty());

  swipe("%B4111111111111111^DOE/J^2512?");
  run();
  auto r = replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].errorcode, "SUCCESS");
  EXPECT_EQ(r[0].pairs["track_len"], "30");
  EXPECT_EQ(r[0].pairs.count("trackdata"), 0u) << "card data reached a plain dictionary";
  EXPECT_GE(win_.status_shown, 1);
}

TEST_F(GuiStep, CancelWhileThePromptIsUpEndsAtOnce) {
  h_txn_t* txn = start("h_action=txnrequest", swipe_flow());
  run();
  int status_before = win_.status_shown;
  h_txn_set_txn_canceled(txn, H_TXN_CANCELED, false);
  run();
  auto r = replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].errorcode, "CANCELED");
  EXPECT_GT(win_.status_shown, status_before) << "the GUI cleanup did not run";
}

TEST_F(GuiStep, EntryAfterTheTransactionEndedDoesNothing) {
  // Without `gui` the end does not reset the window: the prompt's callback stays installed.
  h_txn_t* txn = start("h_action=txnrequest", swipe_flow());
  run();
  h_txn_set_txn_canceled(txn, H_TXN_CANCELED, false);
  run();
  ASSERT_EQ(replies().size(), 1u);

  swipe("%B5555555555554444^LATE/A^2612?");  // reaches a torn-down record kept alive by the window's reference
  run();
  EXPECT_EQ(replies().size(), 1u);
}

}  // namespace
}  // namespace h::testing
