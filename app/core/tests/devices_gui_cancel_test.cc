// The window's cancel reaches a running transaction on its own loop, with the reason it gave.

#include <gtest/gtest.h>

#include <thread>

#include "core/devices/devices.h"
#include "core/runner/device_step.h"
#include "core/tests/txn_testing.h"

namespace h::testing {
namespace {

// Cancels a transaction that waits in a barcode device step, and checks what reaches the
// transaction and its FakeDevice. barcode_flow builds the machine with that single step; a test
// starts it, calls run() so that the device begins, cancels, and calls run() again so that queued
// work is applied. Where the cancel comes from a second thread, that thread is joined before the
// loop runs again.
K_state_machine_t* barcode_flow() {
  K_state_machine_t* m = K_state_machine_create(0, "Barcode", H_SM_FLAGS);
  EXPECT_TRUE(insert_device_step<kBarcodeStep>(m, 10, H_STATUS_WORKING, "Reading barcode"));
  return m;
}

using GuiCancel = TxnFixture;

TEST_F(GuiCancel, WindowThreadOnlyQueuesTheCancelAndTheLoopAppliesItsReason) {
  const std::pair<h_gui_cancel_reason_t, int32_t> cases[] = {
      {H_GUI_CANCEL_USER, H_TXN_CANCELED}, {H_GUI_CANCEL_TIMEOUT, H_TXN_TIMEDOUT}};
  for (const auto& c : cases) {
    const h_gui_cancel_reason_t reason = c.first;
    const int32_t state = c.second;
    SCOPED_TRACE(reason);
    const size_t before = replies().size();
    FakeDevice dev;
    h_txn_t* txn = start("h_action=txnrequest", barcode_flow(), &dev);
    run();
    ASSERT_TRUE(dev.running());
    // The test's own reference keeps txn readable for the checks below, up to the matching
    // h_txn_unref.
    h_txn_ref(txn);
    std::thread window([&] { h_devices_gui_canceled(reason, txn); });
    window.join();
    {
      std::lock_guard g(txn->lock);
      // The thread has ended but the loop has not run since, so a changed state here could only
      // come from a direct write; the mapped state is due after the next run().
      EXPECT_EQ(txn->cancel_state, H_TXN_RUNNING) << "written from the window's thread";
    }
    run();
    {
      std::lock_guard g(txn->lock);
      EXPECT_EQ(txn->cancel_state, state);
    }
    EXPECT_EQ(dev.cancels, 1);
    dev.complete(KD_RESULT_CANCEL, "error=Cancel");
    run();
    h_txn_unref(txn);
    // replies() keeps growing over the two cases, so each case is measured against its own
    // starting count.
    EXPECT_EQ(replies().size(), before + 1);
  }
}

TEST_F(GuiCancel, CancelForAnEndedTransactionIsDropped) {
  FakeDevice dev;
  h_txn_t* txn = start("h_action=txnrequest", barcode_flow(), &dev);
  run();
  h_txn_ref(txn);  // as the window contract holds it while its callback is installed
  dev.complete(KD_RESULT_SUCCESS, "h_barcode=1");
  run();
  ASSERT_EQ(replies().size(), 1u);
  h_devices_gui_canceled(H_GUI_CANCEL_USER, txn);  // torn down, still referenced
  run();
  EXPECT_EQ(txn->cancel_state, H_TXN_RUNNING);
  EXPECT_EQ(dev.cancels, 0);
  h_txn_unref(txn);
}

// The window's own cancel reaches the transaction that marked the window in use.
TEST_F(GuiCancel, WindowCancelAfterTheMarkCancelsItsHolder) {
  static h::gui::Window quiet;  // the defaults: init succeeds, the calls do nothing
  h_gui_set_window(&quiet);
  ASSERT_TRUE(h_gui_init(nullptr, nullptr, H_GUI_MODE_NORMAL, nullptr, 0));
  h_devices_init();
  FakeDevice dev;
  h_txn_t* txn = start("h_action=txnrequest", barcode_flow(), &dev);
  run();
  {
    std::lock_guard g(txn->lock);
    txn->h_id = "gui-holder";
    // h_gui_entry_canceled is given only a reason, so this mark is what ties the cancel to the
    // transaction.
    ASSERT_TRUE(h_devices_inuse_mark_gui(txn));
  }
  std::thread window([] { h_gui_entry_canceled(H_GUI_CANCEL_TIMEOUT); });
  window.join();
  run();
  {
    std::lock_guard g(txn->lock);
    EXPECT_EQ(txn->cancel_state, H_TXN_TIMEDOUT);
  }
  EXPECT_EQ(dev.cancels, 1);
  dev.complete(KD_RESULT_CANCEL, "error=Cancel");
  run();
  EXPECT_EQ(replies().size(), 1u);
  // The teardown mirrors the setup: mark, device map, window, then the window pointer.
  h_devices_inuse_unmark_gui();
  h_devices_deinit();
  h_gui_destroy();
  h_gui_set_window(nullptr);
}

}  // namespace
}  // namespace h::testing
