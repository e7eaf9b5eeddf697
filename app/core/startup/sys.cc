// The end of the system's work: the stop that also cancels the waiting txnstarts, and whether
// anything still runs.

#include "core/startup/startup.h"
#include "core/txn/txn.h"

void h_stop() {
  h::process::mark_stopped();
  h_txn_reap(true);
}

bool h_up() {
  // sys_mutex comes before the registry's locks.
  std::lock_guard<std::mutex> lk(sys_mutex);
  return sys_up || h_txn_running_have();
}

namespace h::startup {
void reset_sys() { h::process::reset_sys(); }
}  // namespace h::startup
