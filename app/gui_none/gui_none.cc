// The headless front end: the main thread's run loop with its 10 ms check for a stop.

#include "gui_none/gui_none.h"

#include <mutex>

#include "core/txn/gui.h"
#include "kbase/event.h"

namespace {

constexpr int64_t kFireMs = 10;

std::mutex lock;
bool stop = false;  // set once by h_gui_stop; under `lock`

unsigned features() { return 0; }

bool init(int*, char**, h_gui_mode_t, char*, size_t) { return true; }

// Every 10 ms on the main thread.
void process_fire(K_event_loop_t* el, int event_type, K_io_t*, void*) {
  if (event_type != K_EVENT_OTHER) return;
  std::lock_guard<std::mutex> lk(lock);
  if (stop) K_event_loop_finish(el);
}

void run() {
  K_event_loop_t* el = K_event_loop_create(1);
  if (!el) return;
  K_event_timer_t* timer = K_event_timer_add(el, process_fire, nullptr);
  {
    std::lock_guard<std::mutex> lk(lock);
    // A stop that came before the loop started ends it at its first turn.
    if (stop || !timer) K_event_loop_finish(el);
  }
  if (timer) K_event_timer_start(timer, kFireMs);
  K_event_loop_run(el);
  K_event_loop_destroy(el);
}

void stop_loop() {
  std::lock_guard<std::mutex> lk(lock);
  stop = true;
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
