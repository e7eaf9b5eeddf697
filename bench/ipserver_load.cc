// Load run of the IP device server: N simulated terminals (default 1000) connect in over TCP on
// loopback and stay idle for S seconds of real time (default 120) with the real heartbeat timing
// (45000 ms per terminal, the server's wake-up retimed when the terminals outnumber the heartbeat
// slots). The terminals run in a child process, so the figures are the server's own: its CPU
// seconds over the idle window (as a share of one core) and its resident memory per identified
// idle terminal.
//
//   kdevices_ipserver_load [terminals] [seconds]
//
// A program of its own, never a test: it takes minutes of real time.

#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/dev/device.h"
#include "core/dev/test_driver.h"
#include "core/ops/op.h"
#include "kbase/event.h"
#include "kbase/io.h"
#include "kbase/state_machine.h"
#include "kdevices/kd_dev.h"
#include "kdevices/kd_ipserver.h"

namespace {

constexpr KD_dev_type_t kType = KD_DEV_TYPE_EQUINOX_EPE;

// ---- The server side: a line driver for the terminals ---------------------------------------

using Handler = KD_result_t (*)(KD_dev_t* dev, const std::string& line);

template <Handler H>
K_state_machine_status_t await_line(void* arg, uint64_t*) {
  auto* dev = static_cast<KD_dev_t*>(arg);
  const uint8_t* data = K_buf_data(dev->read_parser);
  const size_t len = K_buf_len(dev->read_parser);
  const void* nl = std::memchr(data, '\n', len);
  if (nl == nullptr) return K_STATE_MACHINE_WAIT;
  const size_t n = static_cast<const uint8_t*>(nl) - data;
  const std::string line(reinterpret_cast<const char*>(data), n);
  K_buf_drop(dev->read_parser, n + 1);
  K_event_timer_stop(dev->op_timer);
  dev->result_code = H(dev, line);
  return dev->result_code == KD_RESULT_SUCCESS ? K_STATE_MACHINE_DONE : K_STATE_MACHINE_ERROR;
}

template <Handler H>
KD_result_t ask(KD_dev_t* dev, const char* question) {
  K_state_machine_t* sm = K_state_machine_create(0, question, 0);
  K_state_machine_insert_state(sm, 1, 0, "await line", await_line<H>, nullptr, 0);
  dev->sm = sm;
  KD_dev_add_write(dev, question, std::strlen(question), nullptr);
  K_event_timer_start(dev->op_timer, 5000);
  return KD_RESULT_SUCCESS;
}

KD_result_t on_serial(KD_dev_t* dev, const std::string& line) {
  if (line.rfind("SN=", 0) != 0) return KD_RESULT_DEVICE_ERROR;
  K_hash_dict_insert(dev->result, "serialnum", line.c_str() + 3);
  K_hash_dict_insert(dev->info, "serialnum", line.c_str() + 3);
  return KD_RESULT_SUCCESS;
}

KD_result_t on_pong(KD_dev_t*, const std::string& line) {
  return line == "pong" ? KD_result_t{KD_RESULT_SUCCESS} : KD_result_t{KD_RESULT_DEVICE_ERROR};
}

int line_driver(KD_dev_t* dev) {
  dev->slots.open_ipclient = [](KD_dev_t* d) { return ask<on_serial>(d, "serial?\n"); };
  dev->slots.heartbeat = [](KD_dev_t* d) { return ask<on_pong>(d, "ping?\n"); };
  return 1;
}

struct Counters {
  size_t opened = 0;
  size_t heartbeats = 0;
  size_t failures = 0;
  size_t disconnects = 0;
  std::string interval;
};
Counters g_counters;

void on_opened(KD_ipserver_client_t*, const char*, int, KD_dev_type_t, const char*) {
  ++g_counters.opened;
}
int on_heartbeat(int, KD_dev_type_t, const char*) {
  ++g_counters.heartbeats;
  return 1;
}
void on_failure(KD_ipserver_client_t*, const char*, int, const char*, const char* m) {
  ++g_counters.failures;
  std::fprintf(stderr, "failure: %s\n", m);
}
void on_disconnected(KD_ipserver_client_t*, const char*, int, KD_dev_type_t, const char*,
                     const char* m) {
  ++g_counters.disconnects;
  std::fprintf(stderr, "disconnected: %s\n", m);
}
void on_debug(const char* m) {
  if (std::strncmp(m, "Calculated heartbeat timeout", 28) == 0) g_counters.interval = m;
}

// ---- Measurements ----------------------------------------------------------------------------

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

long rss_kib() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "VmRSS:", 6) == 0) kib = std::strtol(line + 6, nullptr, 10);
  }
  std::fclose(f);
  return kib;
}

// Bytes the allocator has handed out and not got back (what RSS holds of the heap, without the
// allocator's own slack).
double heap_kib() { return static_cast<double>(mallinfo2().uordblks) / 1024.0; }

void raise_fd_limit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// ---- The terminals (child process) ----------------------------------------------------------

struct Terminal {
  K_event_loop_t* el;
  int port;
  std::string serial;
  K_io_t* io = nullptr;
  std::string pending;
  K_event_timer_t* retry = nullptr;
};

void connect_terminal(Terminal* t);

void on_terminal(K_event_loop_t*, int type, K_io_t* io, void* arg) {
  auto* t = static_cast<Terminal*>(arg);
  if (type == K_EVENT_READ) {
    char buf[256];
    size_t n = sizeof buf;
    while (K_io_read_bytes(io, buf, &n) == K_IO_OK) {
      t->pending.append(buf, n);
      n = sizeof buf;
    }
    for (size_t nl; (nl = t->pending.find('\n')) != std::string::npos;) {
      const std::string q = t->pending.substr(0, nl);
      t->pending.erase(0, nl + 1);
      const std::string a = q == "serial?" ? "SN=" + t->serial + "\n" : "pong\n";
      K_io_write(io, a.data(), a.size());
    }
  } else if (type == K_EVENT_ERROR || type == K_EVENT_DISCONNECTED) {
    // Not listening yet, or dropped: try again shortly.
    K_event_timer_start(t->retry, 200);
  }
}

void on_retry(K_event_loop_t*, int, K_io_t*, void* arg) {
  auto* t = static_cast<Terminal*>(arg);
  K_io_destroy(t->io);
  t->io = nullptr;
  t->pending.clear();
  connect_terminal(t);
}

void connect_terminal(Terminal* t) {
  t->io = K_io_tcp_client("127.0.0.1", t->port, K_IO_NET_IPV4, nullptr, 0);
  if (t->io == nullptr || K_io_add_to_loop(t->io, t->el, on_terminal, t) != K_IO_OK) {
    K_event_timer_start(t->retry, 200);
  }
}

[[noreturn]] void run_terminals(int port, size_t count) {
  raise_fd_limit();
  K_event_loop_t* el = K_event_loop_create(1);
  std::vector<Terminal> terminals(count);
  for (size_t i = 0; i < count; ++i) {
    Terminal& t = terminals[i];
    t.el = el;
    t.port = port;
    t.serial = "LOAD" + std::to_string(i);
    t.retry = K_event_timer_add(el, on_retry, &t);
    K_event_timer_set_firecount(t.retry, 1);
    connect_terminal(&t);
  }
  K_event_loop_run(el);  // until killed
  _exit(0);
}

// ---- The run --------------------------------------------------------------------------------

struct Run {
  K_event_loop_t* el;
  size_t count;
  int64_t window_ms;
  int64_t started_at = 0;
  int64_t all_in_at = -1;  // loop time when every terminal was identified
  double cpu_start = 0;
  long rss_idle = 0;
  double heap_idle = 0;
  size_t beats_start = 0;
};

void on_tick(K_event_loop_t* el, int, K_io_t*, void* arg) {
  auto* r = static_cast<Run*>(arg);
  const int64_t now = K_event_loop_now_ms(el);
  if (r->all_in_at < 0) {
    if (KD_ipserver_client_count() < r->count) return;
    r->all_in_at = now;
    r->cpu_start = cpu_seconds();
    r->rss_idle = rss_kib();
    r->heap_idle = heap_kib();
    r->beats_start = g_counters.heartbeats;
    std::printf("all %zu terminals identified; idle window of %lld s begins\n", r->count,
                static_cast<long long>(r->window_ms / 1000));
    std::fflush(stdout);
    return;
  }
  if (now - r->all_in_at >= r->window_ms) K_event_loop_finish(el);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  const int64_t seconds = argc > 2 ? std::strtoll(argv[2], nullptr, 10) : 120;
  raise_fd_limit();

  // A free port for the server, found before the terminals start knocking.
  K_io_t* probe = K_io_tcp_listen("127.0.0.1", 0, K_IO_NET_IPV4, nullptr, 0);
  const int port = K_io_local_port(probe);
  K_io_destroy(probe);

  const pid_t child = fork();
  if (child < 0) {
    std::perror("fork");
    return 1;
  }
  if (child == 0) run_terminals(port, count);

  K_event_loop_t* el = K_event_loop_create(1);
  KD_init(el, "kdevices_ipserver_load");
  KD_ipserver_init();
  KD_TEST_set_driver_create(kType, line_driver);
  KD_ipserver_register_device_opened(on_opened);
  KD_ipserver_register_device_heartbeat(on_heartbeat);
  KD_ipserver_register_log_conn_failure(on_failure);
  KD_ipserver_register_log_conn(nullptr, nullptr, nullptr, on_disconnected);
  KD_ipserver_register_log_event(nullptr, nullptr, nullptr, on_debug);
  KD_ipserver_set_max_conns(count + 10);

  const long rss_before = rss_kib();
  const double heap_before = heap_kib();
  char err[256] = "";
  if (KD_ipserver_start(kType, port, K_IO_NET_IPV4, err, sizeof err) != 1) {
    std::fprintf(stderr, "server start: %s\n", err);
    kill(child, SIGKILL);
    return 1;
  }
  Run run{el, count, seconds * 1000};
  run.started_at = K_event_loop_now_ms(el);
  K_event_timer_t* tick = K_event_timer_add(el, on_tick, &run);
  K_event_timer_start(tick, 250);
  const double cpu_before = cpu_seconds();
  K_event_loop_run(el);
  const double cpu_end = cpu_seconds();
  const long rss_end = rss_kib();
  K_event_timer_remove(tick);

  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);

  const double window_cpu = cpu_end - run.cpu_start;
  const double window_s = static_cast<double>(seconds);
  std::printf("terminals:                 %zu (identified %zu, failures %zu, disconnects %zu)\n",
              count, g_counters.opened, g_counters.failures, g_counters.disconnects);
  std::printf("connect phase:             %.2f CPU s over %.1f s\n", run.cpu_start - cpu_before,
              static_cast<double>(run.all_in_at - run.started_at) / 1000.0);
  std::printf(
      "idle window:               %.0f s, %zu heartbeats (%.1f per terminal)\n", window_s,
      g_counters.heartbeats - run.beats_start,
      static_cast<double>(g_counters.heartbeats - run.beats_start) / static_cast<double>(count));
  std::printf("heartbeat retiming:        %s\n", g_counters.interval.c_str());
  std::printf("server CPU in the window:  %.3f s = %.3f%% of one core\n", window_cpu,
              100.0 * window_cpu / window_s);
  std::printf("server RSS:                %ld KiB before, %ld KiB idle, %ld KiB at the end\n",
              rss_before, run.rss_idle, rss_end);
  std::printf("RSS per idle terminal:     %.1f KiB\n",
              static_cast<double>(rss_end - rss_before) / static_cast<double>(count));
  std::printf("heap per idle terminal:    %.1f KiB (allocated bytes when all were idle)\n",
              (run.heap_idle - heap_before) / static_cast<double>(count));

  KD_ipserver_deinit();
  KD_TEST_set_driver_create(kType, nullptr);
  K_event_loop_run_until_idle(el);
  KD_deinit();
  K_event_loop_destroy(el);
  return 0;
}
