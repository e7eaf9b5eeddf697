// h_main: the command line, the start-up sequence, the run of the user interface on the main
// thread, and the shutdown, each module started in its order and released in reverse.

#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "core/client/comm.h"
#include "core/config/settings.h"
#include "core/devices/devices.h"
#include "core/devserver/devserver.h"
#include "core/listener/listener.h"
#include "core/log/logging.h"
#include "core/startup/startup.h"
#include "core/txn/gui.h"
#include "core/txn/txn.h"
#include "flows/kelvara.h"
#include "kbase/fs.h"
#include "kbase/getopt.h"
#include "kbase/handles.hpp"
#include "kbase/status.h"
#include "kdevices/kd_dev.h"
#include "krcpt/rcpt.h"

namespace {

constexpr size_t kErrLen = 256;
constexpr int64_t kFinishSoftMs = 100;
constexpr int64_t kFinishHardMs = 5000;

struct Options {
  char config[2048];
  char port[2048];
  int32_t silent;
};

// The program path as given, its absolute form and that form's directory.
struct ProgramPaths {
  std::string given;
  std::string absolute;
  std::string directory;
};
ProgramPaths program_paths;

using Text = k::TextPtr;

bool take_value(const char*, const char* value, void* field) {
  k::copy_text(value ? value : "", static_cast<char*>(field), 2048);
  return true;
}

bool set_silent(const char*, void* flag) {
  *static_cast<int32_t*>(flag) = 1;
  return true;
}

// False with the usage text printed.
bool parse_options(int argc, char** argv, Options* opts) {
  K_getopt_t* g = K_getopt_create(nullptr, nullptr);
  if (!g) return false;
  K_getopt_addstring(g, "port", 'p', "Port override", take_value, opts->port);
  K_getopt_addstring(g, "config", 'c', "Configuration file", take_value, opts->config);
  K_getopt_addboolean(g, "silent-startup", 's',
                      "Don't show error message if can't start. There will be no feedback if "
                      "failed to start.",
                      set_silent, &opts->silent);
  char err[256] = "";
  const bool ok = K_getopt_parse(g, argc, argv, err, sizeof err);
  if (!ok) {
    Text help(K_getopt_help(g));
    std::printf("USAGE %s [options]\n\nOPTIONS:\n%s\n", program_paths.given.c_str(),
                help ? help.get() : "");
    std::fflush(stdout);
  }
  K_getopt_destroy(g);
  return ok;
}

// Relative paths the program uses later are taken from its own directory.
void enter_program_directory(const char* argv0) {
  program_paths.given = argv0;
  Text abs(K_fs_path_norm(argv0));
  program_paths.absolute = abs ? abs.get() : argv0;
  Text dir(K_fs_path_dirname(program_paths.absolute.c_str()));
  program_paths.directory = dir ? dir.get() : ".";
  if (chdir(program_paths.directory.c_str()) != 0) {
    // Start-up goes on from the current directory.
  }
}

void free_program_paths() { program_paths = ProgramPaths{}; }

void start_logging_info() {
  h_logging_startup_t info{h_version, h_start_ts, h_loop_type, ini_path.c_str(),
                           ini_directory.c_str()};
  h_logging_set_startup(&info);
}

// The releases of the modules started after h_init, in reverse order, once the loop has ended.
// Each accepts a module that never started.
void release_started_modules() {
  h_stop_standin_timer();
  h_devices_deinit();
  if (KD_product_desc()) KD_deinit();
  comm_kelvara_deinit();
  h_store_stop();
  comm_deinit();
}

// A peer's burst (a terminal's oversized frame, a large request) is read through input buffers
// of up to a MiB: blocks that large are mapped and given back when freed, rather than left in an
// arena whose threshold the last such block raised.
void bound_large_blocks() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

}  // namespace

void deinit() {
  h_gui_hide();
  h_gui_destroy();
  h::startup::reset_gui();
  h_txn_deinit();
  h_deinit();
  K_rcpt_deinit();
  h_logging_deinit();
  crash_handler_deinit();
  free_program_paths();
}

int h_main(int argc, char** argv) {
  bound_large_blocks();
  Options opts;
  std::memset(&opts, 0, sizeof opts);
  ini_error[0] = '\0';
  if (argc > 0 && argv[0]) enter_program_directory(argv[0]);
  setup_version();
  setup_build_ts();

  if (!parse_options(argc, argv, &opts)) {
    crash_handler_deinit();
    free_program_paths();
    return 1;
  }

  char err[kErrLen] = "";
  std::thread el_thread;
  bool ok = h_read_conf(opts.config, opts.port);
  if (!ok) k::copy_text(ini_error, err, sizeof err);
  ok = ok && init_gui(&argc, argv, err, sizeof err);
  if (ok) {
    h_create_el(nullptr);
    if (!h_el) k::copy_text("Failed to create the event loop", err, sizeof err);
    ok = h_el != nullptr;
  }
  if (ok) {
    crash_handler_init();
    start_logging_info();
    ok = h_logging_init(h_el, err, sizeof err);
  }
  if (ok && ini_status != H_INI_LOADED)
    h_logging_log(H_LOG_CRIT, 0, H_LOGID_SYS, "CONFIG ERROR: %s", ini_error);
  ok = ok && h_init(err, sizeof err);
  // Without a loaded file no listener port is known: the file's own problem is the reason.
  if (ok && hlv_ports.empty() &&
      (ini_status == H_INI_NOT_READABLE || ini_status == H_INI_NOT_PARSEABLE)) {
    k::copy_text(ini_error, err, sizeof err);
    ok = false;
  }
  ok = ok && comm_init(h_el, err, sizeof err);
  ok = ok && h_store_start(err, sizeof err);
  ok = ok && comm_kelvara_init(h_el, err, sizeof err);
  if (ok) {
    h_txn_init();
    h_devices_init();
    K_rcpt_init();
    const std::string product = std::string("Halvani ") + h_version;
    KD_init(h_el, product.c_str());
    h_deviceserver_register_callbacks();
    ok = h_deviceserver_start_all(err, sizeof err);
  }
  if (ok) {
    // Up before the loop runs: its watchdog must not find the system down before it started.
    h_start();
    el_thread = std::thread(h_run_el_loop);
  }

  if (!ok) {
    h_logging_log(H_LOG_CRIT, 0, H_LOGID_SYS, "INIT FAILED: Cannot start: %s", err);
    if (!gui_up) init_gui(&argc, argv, nullptr, 0);
    if (!opts.silent) {
      if (gui_up) {
        char msg[kErrLen];
        k::copy_text(std::string(H_PRODUCT) + " cannot start:\n\n" + err, msg, sizeof msg);
        h_gui_display_error(msg);
      } else {
        std::fprintf(stderr, "%s cannot start: %s\n", H_PRODUCT, err);
      }
    }
    release_started_modules();
    if (h_el) {
      // The loop never ran: it still owes the work handed to it meanwhile (listeners added and
      // destroyed). Finished before it runs, it does that work and ends without polling.
      K_event_loop_finish(h_el);
      K_event_loop_run(h_el);
    }
    deinit();
    K_event_loop_destroy(h_el);
    h_el = nullptr;
    return 2;
  }

  h_gui_run();

  h_stop();
  K_event_loop_finish_disconnect(h_el, kFinishSoftMs, kFinishHardMs);
  el_thread.join();
  h_logging_log(H_LOG_INFO, 0, H_LOGID_SYS, "DEINIT %s is exiting ...", H_PRODUCT);
  release_started_modules();
  deinit();
  K_event_loop_destroy(h_el);
  h_el = nullptr;
  return 0;
}

namespace h::startup {
void TEST_reset() {
  h_settings_destroy();
  reset_sys();
  reset_gui();
  ini_status = H_INI_LOADED;
  ini_error[0] = '\0';
  ini_path.clear();
  ini_directory.clear();
  hlv_ports.clear();
  h_payment_server_port = 0;
}
}  // namespace h::startup
