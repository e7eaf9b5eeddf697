// The watchdog on the event loop's thread against the main thread's shutdown.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/startup/startup.h"
#include "core/txn/gui.h"
#include "core/txn/txn.h"

namespace {

// A window that only counts its stops.
struct CountingWindow {
  static std::atomic<int>& stops() {
    static std::atomic<int> n{0};
    return n;
  }
  static void install() {
    struct Window final : h::gui::Window {
      void stop() override { ++stops(); }
    };
    static Window window;
    stops() = 0;
    h_gui_set_window(&window);
    ASSERT_TRUE(h_gui_init(nullptr, nullptr, 0, nullptr, 0));
  }
};

TEST(StartupWatchdog, StopsTheUserInterfaceOnceNothingRuns) {
  h::startup::TEST_reset();
  CountingWindow::install();
  h_el = K_event_loop_create_virtual(1);
  ASSERT_NE(h_el, nullptr);
  h_start();
  std::thread loop(h_run_el_loop);
  // The loop's clock jumps from one watchdog turn to the next while nothing else happens.
  h_txn_t* txn = h_txn_create(nullptr, nullptr, nullptr);
  h_shutdown();
  EXPECT_EQ(CountingWindow::stops(), 0);
  h_txn_destroy(txn);
  while (CountingWindow::stops() == 0) std::this_thread::yield();
  K_event_loop_finish(h_el);
  loop.join();
  EXPECT_EQ(CountingWindow::stops(), 1);  // the watchdog removed itself
  K_event_loop_destroy(h_el);
  h_el = nullptr;
  h_gui_set_window(nullptr);
  h::startup::TEST_reset();
}

}  // namespace
