#pragma once
// The state of the process that every module may read: the configuration file's place and
// status, the client ports, the version text, the start time, the one event loop, and whether
// the system is up or shutting down. Written by start-up (core/startup/startup.h) on the main
// thread before the event loop runs and only read afterwards, except `sys_up` and the shutdown
// request, which live under `sys_mutex`. This module calls no other of the core but the log.

#include <stddef.h>
#include <stdint.h>

#include <mutex>
#include <string>
#include <vector>

#include "kbase/event.h"

// The product word of messages.
inline constexpr char H_PRODUCT[] = "Halvani";

// Values of `ini_status`.
enum : int32_t {
  H_INI_LOADED = 0,
  H_INI_NOT_FOUND = 1,
  H_INI_NOT_READABLE = 2,
  H_INI_NOT_PARSEABLE = 3,
  H_INI_INVALID = 4,
};

// ---- Module state ----

extern int32_t ini_status;               // set by h_read_conf
extern char ini_error[256];              // the configuration problem in words; "" when none
extern std::string ini_path;             // the configuration file's absolute path ("" unknown)
extern std::string ini_directory;        // directory of the configuration file
extern std::vector<uint64_t> hlv_ports;  // the client listener ports, in the order given
extern char h_version[1024];             // setup_version
extern int64_t h_build_ts;               // Unix seconds of the build, setup_build_ts
extern int64_t h_start_ts;               // Unix seconds, taken when the event loop is made
extern K_event_loop_t* h_el;             // the one event loop of the process
extern char h_loop_type[32];             // "single" or "pool"
extern bool gui_up;                      // a user interface with features exists
extern std::mutex sys_mutex;             // guards sys_up
extern int32_t sys_up;                   // 1 while the system accepts work
// The payment server port read at start-up (0 until then), for the payment server link.
extern uint16_t h_payment_server_port;

// ---- Up and down ----

// sys_up = 1; a shutdown asked for before (a signal during start-up) keeps it 0.
void h_start();
// The shutdown action and the termination signals: marks the system down, once.
void h_shutdown();
// True once h_shutdown or h_stop was called: new work is refused.
bool h_shutdown_pending();

namespace h::process {
// sys_up = 0 and the shutdown requested, without a log line (h_stop).
void mark_stopped();
// sys_up and the shutdown request back to their load-time values.
void reset_sys();
}  // namespace h::process
