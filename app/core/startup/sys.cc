// Whether the system is up: the flag that new work checks, and the shutdown that clears it.

#include "core/logging.h"
#include "core/startup/startup.h"
#include "core/txn.h"

std::mutex sys_mutex;
int32_t sys_up = 0;

namespace {

// Set by h_shutdown and h_stop, never cleared: new work is refused from then on. One asked for
// before h_start (a signal during start-up) still ends the process: h_start then leaves the
// system down and the watchdog stops the user interface.
bool shutdown_requested = false;  // guarded by sys_mutex

}  // namespace

void h_start() {
  std::lock_guard<std::mutex> lk(sys_mutex);
  sys_up = shutdown_requested ? 0 : 1;
}

void h_stop() {
  {
    std::lock_guard<std::mutex> lk(sys_mutex);
    sys_up = 0;
    shutdown_requested = true;
  }
  h_txn_reap(true);
}

void h_shutdown() {
  std::lock_guard<std::mutex> lk(sys_mutex);
  shutdown_requested = true;
  if (sys_up != 1) return;
  h_logging_log(H_LOG_INFO, 0, H_LOGID_SYS, "DEINIT: %s is shutting down ...", H_PRODUCT);
  sys_up = 0;
}

bool h_up() {
  // sys_mutex comes before the registry's locks.
  std::lock_guard<std::mutex> lk(sys_mutex);
  return sys_up || h_txn_running_have();
}

bool h_shutdown_pending() {
  std::lock_guard<std::mutex> lk(sys_mutex);
  return shutdown_requested;
}

namespace h::startup {
void reset_sys() {
  std::lock_guard<std::mutex> lk(sys_mutex);
  sys_up = 0;
  shutdown_requested = false;
}
}  // namespace h::startup
