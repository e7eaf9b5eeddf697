#pragma once
// The process of Halvani: the entry point shared by both programs, the command line, the order in
// which the modules start and stop, the event loop and its thread, the flag that says whether the
// system is up (with its 500 ms watchdog), the crash and signal handler, the version text, and
// configuration-error mode.
//
// Threads: h_main runs on the main thread. The process state it writes is in
// core/process/process.h.

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "core/process/process.h"
#include "kbase/event.h"

// ---- The process ----

// Start-up, the run of the user interface and the shutdown, as one call: 0 after a normal
// shutdown, 1 on bad options, 2 when start-up failed. The desktop or headless front end has
// installed its window (core/txn/gui.h) before.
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

// The core's own state: random source, validator, access lists and the core's seams
// (h::wiring::connect_core). False with the reason. h_deinit frees all of it and unloads the
// settings.
bool h_init(char* errbuf, size_t errlen);
void h_deinit();

// The store's modules: the history records, the access lists, the key stores, the database and
// the deny list, with their seams (h::wiring::connect_store). Called once h_init and comm_init
// have run, before the event loop runs. The key stores exist before the database opens, so its
// first clean-up finds them. False with the database's reason; h_store_stop still cleans up then.
bool h_store_start(char* errbuf, size_t errlen);
// After the event loop has ended: the database's jobs end before the key stores go. Safe for
// modules that never started.
void h_store_stop();

// sys_up = 0 and every waiting txnstart canceled (h_txn_reap(true)).
void h_stop();
// True while the system is up or any transaction still runs.
bool h_up();

void setup_version();
// The build number of the version text.
int h_build_number();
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
