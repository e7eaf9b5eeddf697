// The crash handler: back-traces of fatal signals into the emergency log, and the termination
// signals turned into a graceful shutdown.

#include "kbase/crash.h"

#include <signal.h>

#include "core/log/logging.h"
#include "core/startup/startup.h"

namespace {

void emergency(const char* text, void*) { h_logging_log_emergency(text); }

void on_signal(int signo, void*) { nonfatal(signo); }

}  // namespace

void nonfatal(int signo) {
  if (signo == SIGINT || signo == SIGQUIT || signo == SIGTERM) {
    h_logging_log(H_LOG_INFO, 0, H_LOGID_SYS, "Caught Signal %d ... Gracefully shutting down",
                  signo);
    h_shutdown();
    return;
  }
  h_logging_log(H_LOG_INFO, 0, H_LOGID_SYS, "Caught Signal %d ... Safely Ignoring", signo);
}

void crash_handler_init() {
  K_crash_opts_t opts{};
  opts.mode = K_CRASH_MODE_BACKTRACE;
  opts.flags = K_CRASH_TERMINATION;
  opts.trace_fd = -1;
  opts.trace = emergency;
  opts.emergency = emergency;
  opts.nonfatal = on_signal;
  char err[256] = "";
  if (K_crash_init(&opts, err, sizeof err) != 0) {
    // Start-up goes on without back-traces; logging is not up yet to say so.
    return;
  }
}

// The signal thread must have ended before the process exits: a thread still joinable at exit
// ends the process with an abort in place of its exit code.
void crash_handler_deinit() { K_crash_deinit(); }
