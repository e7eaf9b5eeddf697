// The event loop of the process, its thread's body and the watchdog that ends the user
// interface once the system is down and no transaction runs.

#include <algorithm>
#include <ctime>
#include <string_view>
#include <thread>

#include "core/config/settings.h"
#include "core/startup/startup.h"
#include "core/txn/gui.h"
#include "core/vocab/vocab.h"
#include "kbase/status.h"

namespace {

constexpr int64_t kUpCheckMs = 500;

constexpr h_code_t kLoopTypes[] = {{"pool", 0}, {"single", 1}, {nullptr, 0}};

// Touched by the loop's lanes only after the loop thread starts, and by h_main after it ends.
K_event_timer_t* up_timer = nullptr;

}  // namespace

unsigned h_pool_threads() { return std::max(2u, std::thread::hardware_concurrency()); }

void h_create_el(const char* type) {
  h_start_ts = static_cast<int64_t>(std::time(nullptr));
  const char* word = type && *type ? type : h_settings_get_value(H_SETTINGS_HALVANI_EVENT_LOOP);
  const uint64_t value = h_parse_generic_flags(word, kLoopTypes);
  if (value == 1) {
    h_el = K_event_loop_create(1);
    k::copy_text("single", h_loop_type, sizeof h_loop_type);
  } else {
    h_el = K_event_loop_create(h_pool_threads());
    k::copy_text("pool", h_loop_type, sizeof h_loop_type);
  }
}

void h_run_el_loop() {
  up_timer = K_event_timer_add(h_el, up_checker, nullptr);
  if (up_timer) K_event_timer_start(up_timer, kUpCheckMs);
  K_event_loop_run(h_el);
}

void up_checker(K_event_loop_t*, int event_type, K_io_t*, void*) {
  if (event_type != K_EVENT_OTHER || h_up()) return;
  h_gui_stop();
  // On the timer's own lane: no callback of it begins after this.
  K_event_timer_remove(up_timer);
  up_timer = nullptr;
}
