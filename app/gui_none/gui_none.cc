// The headless front end: the main thread's run loop, ended by a stop from any thread.

#include "gui_none/gui_none.h"

#include <mutex>

#include "core/txn/gui.h"
#include "kbase/event.h"

namespace {

std::mutex lock;
bool stop = false;                  // set once by h_gui_stop; under `lock`
K_event_loop_t* running = nullptr;  // the loop while run() turns it; under `lock`

unsigned features() { return 0; }

bool init(int*, char**, h_gui_mode_t, char*, size_t) { return true; }

// The stop finishes the loop itself: an idle loop sleeps until then, with no timer to wake it.
void run() {
  K_event_loop_t* el = K_event_loop_create(1);
  if (!el) return;
  {
    std::lock_guard<std::mutex> lk(lock);
    // A stop that came before the loop started ends it at its first turn.
    if (stop) K_event_loop_finish(el);
    running = el;
  }
  K_event_loop_run(el);
  {
    std::lock_guard<std::mutex> lk(lock);
    running = nullptr;
  }
  K_event_loop_destroy(el);
}

void stop_loop() {
  std::lock_guard<std::mutex> lk(lock);
  stop = true;
  if (running) K_event_loop_finish(running);
}

}  // namespace

void h_gui_none_install() {
  h_gui_window_t w{};
  w.features = features;
  w.init = init;
  w.run = run;
  w.stop = stop_loop;
  h_gui_set_window(&w);
}
