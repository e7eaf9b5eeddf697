// The headless front end: the main thread's run loop, ended by a stop from any thread.

#include "gui_none/gui_none.h"

#include <mutex>

#include "core/txn/gui.h"
#include "kbase/event.h"

namespace {

std::mutex lock;
bool stopped = false;               // set once by h_gui_stop; under `lock`
K_event_loop_t* running = nullptr;  // the loop while run() turns it; under `lock`

// The headless window: the run loop and its stop; the prompts do nothing, the features are 0 and
// init succeeds (the window's defaults).
class HeadlessWindow final : public h::gui::Window {
 public:
  void run() override;
  void stop() override;
};

// The stop finishes the loop itself: an idle loop sleeps until then, with no timer to wake it.
void HeadlessWindow::run() {
  K_event_loop_t* el = K_event_loop_create(1);
  if (!el) return;
  {
    std::lock_guard<std::mutex> lk(lock);
    // A stop that came before the loop started ends it at its first turn.
    if (stopped) K_event_loop_finish(el);
    running = el;
  }
  K_event_loop_run(el);
  {
    std::lock_guard<std::mutex> lk(lock);
    running = nullptr;
  }
  K_event_loop_destroy(el);
}

void HeadlessWindow::stop() {
  std::lock_guard<std::mutex> lk(lock);
  stopped = true;
  if (running) K_event_loop_finish(running);
}

}  // namespace

void h_gui_none_install() {
  static HeadlessWindow window;
  h_gui_set_window(&window);
}
