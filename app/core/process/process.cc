// The process state and the flag that says whether the system accepts work.

#include "core/process/process.h"

#include "core/log/logging.h"

int32_t ini_status = H_INI_LOADED;
char ini_error[256] = "";
std::string ini_path;
std::string ini_directory;
std::vector<uint64_t> hlv_ports;
char h_version[1024] = "";
int64_t h_build_ts = 0;
int64_t h_start_ts = 0;
K_event_loop_t* h_el = nullptr;
char h_loop_type[32] = "";
bool gui_up = false;
std::mutex sys_mutex;
int32_t sys_up = 0;
uint16_t h_payment_server_port = 0;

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

void h_shutdown() {
  std::lock_guard<std::mutex> lk(sys_mutex);
  shutdown_requested = true;
  if (sys_up != 1) return;
  h_logging_log(H_LOG_INFO, 0, H_LOGID_SYS, "DEINIT: %s is shutting down ...", H_PRODUCT);
  sys_up = 0;
}

bool h_shutdown_pending() {
  std::lock_guard<std::mutex> lk(sys_mutex);
  return shutdown_requested;
}

namespace h::process {

void mark_stopped() {
  std::lock_guard<std::mutex> lk(sys_mutex);
  sys_up = 0;
  shutdown_requested = true;
}

void reset_sys() {
  std::lock_guard<std::mutex> lk(sys_mutex);
  sys_up = 0;
  shutdown_requested = false;
}

}  // namespace h::process
