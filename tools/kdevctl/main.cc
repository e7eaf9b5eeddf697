// kdevctl: runs a list of operations on one device and prints each outcome.
//
//   kdevctl --type xpi --conn IP --location 127.0.0.1:12000 info display:HELLO print:A\nB
//   kdevctl --type equinox_epe --conn IPCLIENT --location 1234567 --ipserver 12001 info
//
// The device is opened first and closed after the last operation; tools/kdevctl/ops.h says how
// operation words are read and what is printed. Exit status: 0 when the device opened and every
// operation ran, 1 when the open failed or an operation had to be abandoned, 2 for a usage
// error.

#include <cstdio>
#include <functional>
#include <string>

#include "kbase/event.h"
#include "kbase/tls.h"
#include "kdevices/kd_dev.h"
#include "kdevices/kd_enums.h"
#include "kdevices/kd_ipserver.h"
#include "kdevices/kd_log.h"
#include "tools/kdevctl/ops.h"

namespace {

constexpr uint32_t kLogSome =
    KD_LOGLEVEL_ERROR | KD_LOGLEVEL_WARN | KD_LOGLEVEL_INFO | KD_LOGLEVEL_PARAMS;
constexpr uint32_t kLogAll = kLogSome | KD_LOGLEVEL_DETAIL | KD_LOGLEVEL_TRACE |
                             KD_LOGLEVEL_IO | KD_LOGLEVEL_DEBUG;

void log_to(KD_dev_t* dev, const std::string& path, uint32_t tags) {
  if (!path.empty() && !KD_dev_logging_enable_file(dev, path.c_str(), tags)) {
    std::fprintf(stderr, "kdevctl: cannot write the log file %s\n", path.c_str());
  }
}

// --ipserver: the device that connected in with the serial number of --location.
struct Awaited {
  std::string serial;
  std::function<void()> found;
  bool seen = false;
};
Awaited g_awaited;

void on_opened(KD_ipserver_client_t*, const char*, int, KD_dev_type_t, const char* serial) {
  if (g_awaited.seen || serial == nullptr || g_awaited.serial != serial) return;
  g_awaited.seen = true;
  if (g_awaited.found) g_awaited.found();
}

void on_no_device(K_event_loop_t* el, int, K_io_t*, void*) {
  if (g_awaited.seen) return;
  std::fprintf(stderr, "kdevctl: the device %s did not connect in\n", g_awaited.serial.c_str());
  K_event_loop_finish(el);
}

}  // namespace

int main(int argc, char** argv) {
  kdevctl::Options opt;
  if (k::Status s = kdevctl::parse_command_line(argc, argv, &opt); !s.ok()) {
    std::fprintf(stderr, "kdevctl: %s\n%s", s.message().c_str(), kdevctl::usage().c_str());
    return 2;
  }
  KD_load_t* load = nullptr;
  if (!opt.load_file.empty()) {
    if (k::Status s = kdevctl::read_load_file(opt.load_file, &load); !s.ok()) {
      std::fprintf(stderr, "kdevctl: %s\n", s.message().c_str());
      return 2;
    }
  }

  K_event_loop_t* el = K_event_loop_create(1);
  if (el == nullptr) {
    std::fprintf(stderr, "kdevctl: no event loop\n");
    KD_load_destroy(load);
    return 1;
  }
  KD_init(el, "kdevctl");
  if (opt.tls_insecure) {
    std::fprintf(stderr,
                 "kdevctl: WARN: --tls-insecure: the device's TLS certificate is not verified\n");
    KD_set_tls_verify(K_TLS_VERIFY_NONE);
  }
  KD_dev_t* dev = KD_create(KD_conn_from_string(opt.conn.c_str()),
                            KD_dev_type_from_string(opt.type.c_str()), opt.location.c_str(), load,
                            0);
  KD_load_destroy(load);  // the device keeps a copy
  if (dev == nullptr) {
    std::fprintf(stderr, "kdevctl: the device could not be created\n");
    KD_deinit();
    K_event_loop_destroy(el);
    return 1;
  }
  log_to(dev, opt.log_file, kLogSome);
  log_to(dev, opt.log_all_file, kLogAll);

  int status;
  {
    kdevctl::Session run(el, dev, std::move(opt.ops), opt.timeout_ms, [](std::string_view lines) {
      std::fwrite(lines.data(), 1, lines.size(), stdout);
      std::fflush(stdout);
    });
    K_event_timer_t* wait = nullptr;
    bool awaited = false;
    if (opt.ipserver_port > 0) {
      char err[256] = "";
      g_awaited.serial = opt.location;
      g_awaited.found = [&run, el, &awaited] {
        awaited = true;
        run.start([el] { K_event_loop_finish(el); });
      };
      KD_ipserver_register_device_opened(on_opened);
      if (KD_ipserver_start(KD_dev_type_from_string(opt.type.c_str()), opt.ipserver_port,
                            K_IO_NET_IPV4, err, sizeof err) != 1) {
        std::fprintf(stderr, "kdevctl: the IP device server did not start: %s\n", err);
      } else {
        std::fprintf(stderr, "kdevctl: the IP device server listens on port %d\n",
                     opt.ipserver_port);
        wait = K_event_timer_add(el, on_no_device, nullptr);
        K_event_timer_set_firecount(wait, 1);
        K_event_timer_start(wait, opt.timeout_ms);
      }
      if (wait == nullptr) K_event_loop_finish(el);
    } else {
      run.start([el] { K_event_loop_finish(el); });
    }
    // Always run the loop, so that the work the library queued on it ends there.
    K_event_loop_run(el);
    if (wait != nullptr) K_event_timer_remove(wait);
    g_awaited.found = nullptr;
    // The device goes while the session stands: no callback reaches a session that is gone.
    KD_destroy(dev, nullptr, nullptr);
    status = opt.ipserver_port > 0 && !awaited ? 1 : run.status();
  }
  KD_deinit();
  K_event_loop_destroy(el);
  return status;
}
