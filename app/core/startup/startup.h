#pragma once
// The process of Halvani: the entry point shared by both programs, the command line, the order in
// which the modules start and stop, the event loop and its thread, the flag that says whether the
// system is up (with its 500 ms watchdog), the crash and signal handler, the version text, and
// configuration-error mode.
//
// Threads: h_main runs on the main thread. The module state below is written there before the
// event loop runs and only read afterwards, except `sys_up`, which lives under `sys_mutex`.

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

// ---- The process ----

// Start-up, the run of the user interface and the shutdown, as one call: 0 after a normal
// shutdown, 1 on bad options, 2 when start-up failed. The desktop or headless front end has
// installed its window (core/gui.h) before.
int h_main(int argc, char** argv);

// Reads halvani.ini (`config_path`, or the default path when empty) and the ports (the
// `port_override` list when not empty, else halvani.port). False: start-up cannot continue
// (`ini_error` says why). True with `ini_status` other than 0: configuration-error mode.
bool h_read_conf(const char* config_path, const char* port_override);
// 0 with the absolute path in *absolute_path; 1 (not found) or 2 (not readable) with
// `ini_error` written (the not-found texts only while it is still empty).
int h_check_conf_location(const char* path, std::string* absolute_path);
// Parses a comma-separated port list into *ports: false when the text is empty, an item is not
// a number from 1 to 65535, or no port results.
bool h_parse_ports(const char* text, std::vector<uint64_t>* ports);

// Creates the user interface once with the modes of halvani.guimode; sets `gui_up` when the
// build reports features. Without an error buffer a private one is used.
bool init_gui(int* argc, char** argv, char* errbuf, size_t errlen);
// The mode bits of a '|'-separated list of "normal", "touchscreen", "fullscreen" (any case;
// unknown words count nothing).
uint32_t h_gui_mode_from_str(const char* text);

// Records `h_start_ts` and creates `h_el`: one lane for the word "single", a pool otherwise.
// `type` is the word when not empty, else halvani.event_loop.
void h_create_el(const char* type);
// The number of lanes of the pool.
unsigned h_pool_threads();

// The core's own state: random source, validator, access lists and the calls between the core's
// modules. False with the reason. h_deinit frees all of it and unloads the settings.
bool h_init(char* errbuf, size_t errlen);
void h_deinit();

// sys_up = 1; a shutdown asked for before (a signal during start-up) keeps it 0.
void h_start();
// sys_up = 0 and every waiting txnstart canceled (h_txn_reap(true)).
void h_stop();
// The shutdown action and the termination signals: marks the system down, once.
void h_shutdown();
// True while the system is up or any transaction still runs.
bool h_up();
// True once h_shutdown or h_stop was called: new work is refused.
bool h_shutdown_pending();

void setup_version();
void setup_build_ts();
// Reads "YYYY-MM-DDTHH:MM:SSZ" (UTC) as Unix seconds; false for any other text.
bool h_parse_build_ts(const char* text, int64_t* out);

// The event loop thread's body: starts the 500 ms watchdog, then runs the loop until finished.
void h_run_el_loop();
// The watchdog: stops the user interface once h_up() is false.
void up_checker(K_event_loop_t* el, int event_type, K_io_t* io, void* arg);

// The common tail of both exit paths; accepts modules that never started.
void deinit();

void crash_handler_init();
void crash_handler_deinit();
// What a non-fatal signal does (the crash handler's thread): SIGINT, SIGQUIT and SIGTERM shut
// down gracefully, any other is logged and ignored.
void nonfatal(int signo);

namespace h::startup {
// The user interface may be created again (after h_gui_destroy), and sys_up with the shutdown
// request back to their load-time values.
void reset_gui();
void reset_sys();
// Test hook: the module state back to its load-time values (settings unloaded).
void TEST_reset();
}  // namespace h::startup
