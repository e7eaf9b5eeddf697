// Load run of the IP device server: N simulated terminals (default 1000) connect in over TCP on
// loopback (no connection limit) and stay idle for S seconds of real time (default 120) with the
// real heartbeat timing (45000 ms per terminal, the server's wake-up retimed when the terminals
// outnumber the heartbeat slots). Then, for --sale-seconds more, --sales of them (default 16)
// take sales one after another: each borrows its connection from the server as a device opened
// on IPCLIENT does, exchanges a sale with the terminal and gives the connection back, while the
// others stay idle. The terminals run in a child process, so the figures are the server's own:
// its CPU over the idle window (as a share of one core), its resident memory per identified idle
// terminal, the sales' latency (p50, p99) and CPU, and the longest time any terminal went
// without a heartbeat (or a sale, which also counts as a sign of life). Targets at 10000
// terminals: idle CPU under 2% of a core, at most 16 KiB per idle terminal, and no terminal left
// unbeaten for longer than its 45 s interval and one wake-up of the heartbeat timer.
//
//   kdevices_ipserver_load [terminals] [seconds] [--slots N] [--sales N] [--sale-seconds S]
//                          [--sale-gap-ms MS]
//
// --slots is the heartbeat slot count (device_server.heartbeat_count; 0 keeps the library's).
//
// A program of its own, never a test: it takes minutes of real time.

#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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

// The loop time of each terminal's last sign of life (identified, beaten, or given back after a
// sale), and by terminal number ("LOAD<n>") the wait from identification to the first heartbeat
// and the longest gap between two later signs.
struct Beats {
  K_event_loop_t* el = nullptr;
  std::vector<int64_t> last;
  std::vector<int64_t> first;  // -1 until the first heartbeat
  std::vector<int64_t> longest;

  void seen(const char* serial, bool identified) {
    if (serial == nullptr || std::strncmp(serial, "LOAD", 4) != 0) return;
    const size_t n = std::strtoul(serial + 4, nullptr, 10);
    if (n >= last.size()) return;
    const int64_t now = K_event_loop_now_ms(el);
    if (!identified && last[n] >= 0) {
      if (first[n] < 0) {
        first[n] = now - last[n];
      } else {
        longest[n] = std::max(longest[n], now - last[n]);
      }
    }
    last[n] = now;
  }
};
Beats g_beats;

void on_opened(KD_ipserver_client_t*, const char*, int, KD_dev_type_t, const char* serial) {
  ++g_counters.opened;
  g_beats.seen(serial, true);
}
int on_heartbeat(int, KD_dev_type_t, const char* serial) {
  ++g_counters.heartbeats;
  g_beats.seen(serial, false);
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
      if (q == "serial?") K_event_timer_stop(t->retry);
      const std::string a = q == "serial?" ? "SN=" + t->serial + "\n"
                            : q == "sale?" ? std::string("approved\n")
                                           : std::string("pong\n");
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

// A connection the server's full accept queue dropped looks connected here and never hears from
// the server: without its question within 10 s the terminal connects again.
void connect_terminal(Terminal* t) {
  t->io = K_io_tcp_client("127.0.0.1", t->port, K_IO_NET_IPV4, nullptr, 0);
  if (t->io == nullptr || K_io_add_to_loop(t->io, t->el, on_terminal, t) != K_IO_OK) {
    K_event_timer_start(t->retry, 200);
  } else {
    K_event_timer_start(t->retry, 10000);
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
    // 4000 connections a second, so that few overflow the server's accept queue.
    K_event_timer_start(t.retry, static_cast<int64_t>(i / 100) * 25);
  }
  K_event_loop_run(el);  // until killed
  _exit(0);
}

// ---- The sales (server process) ------------------------------------------------------------

using Clock = std::chrono::steady_clock;

struct Seller {
  std::string serial;
  K_io_t* io = nullptr;  // the borrowed connection while a sale runs
  std::string pending;
  Clock::time_point started;
  K_event_timer_t* next = nullptr;
};

struct Sales {
  int64_t gap_ms = 0;
  bool running = false;
  std::vector<double> latency_us;
  size_t busy_refusals = 0;  // the connection was out for a heartbeat: tried again
  size_t failures = 0;
};
Sales g_sales;

void on_sale_io(K_event_loop_t*, int type, K_io_t* io, void* arg) {
  auto* s = static_cast<Seller*>(arg);
  if (type == K_EVENT_READ) {
    char buf[64];
    size_t n = sizeof buf;
    while (K_io_read_bytes(io, buf, &n) == K_IO_OK) {
      s->pending.append(buf, n);
      n = sizeof buf;
    }
    if (s->pending.find('\n') == std::string::npos) return;
    const bool approved = s->pending == "approved\n";
    g_sales.latency_us.push_back(
        std::chrono::duration<double, std::micro>(Clock::now() - s->started).count());
    if (!approved) ++g_sales.failures;
    s->pending.clear();
    s->io = nullptr;
    KD_ipserver_give_io(kType, s->serial.c_str(), io, false);
    g_beats.seen(s->serial.c_str(), false);
    if (g_sales.running) K_event_timer_start(s->next, g_sales.gap_ms);
  } else if (type == K_EVENT_ERROR || type == K_EVENT_DISCONNECTED) {
    ++g_sales.failures;
    s->io = nullptr;
    KD_ipserver_give_io(kType, s->serial.c_str(), io, true);
  }
}

void on_next_sale(K_event_loop_t*, int, K_io_t*, void* arg) {
  auto* s = static_cast<Seller*>(arg);
  if (!g_sales.running) return;
  K_io_t* io = KD_ipserver_get_io(kType, s->serial.c_str());
  if (io == nullptr) {
    ++g_sales.busy_refusals;
    K_event_timer_start(s->next, 1);
    return;
  }
  s->io = io;
  s->started = Clock::now();
  K_io_set_callback(io, on_sale_io, s);
  if (K_io_write(io, "sale?\n", 6) != K_IO_OK) on_sale_io(nullptr, K_EVENT_ERROR, io, s);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// ---- The run --------------------------------------------------------------------------------

enum class Phase { kConnecting, kIdle, kSales };

struct Run {
  K_event_loop_t* el;
  size_t count;
  int64_t window_ms;
  int64_t sale_window_ms;
  std::vector<Seller>* sellers;
  Phase phase = Phase::kConnecting;
  int64_t started_at = 0;
  int64_t all_in_at = -1;  // loop time when every terminal was identified
  int64_t sales_at = -1;
  double cpu_start = 0;
  double cpu_idle_end = 0;
  long rss_idle = 0;
  double heap_idle = 0;
  size_t beats_start = 0;
  size_t beats_idle_end = 0;
};

void on_tick(K_event_loop_t* el, int, K_io_t*, void* arg) {
  auto* r = static_cast<Run*>(arg);
  const int64_t now = K_event_loop_now_ms(el);
  switch (r->phase) {
    case Phase::kConnecting:
      if (KD_ipserver_client_count() < r->count) return;
      r->phase = Phase::kIdle;
      r->all_in_at = now;
      r->cpu_start = cpu_seconds();
      r->rss_idle = rss_kib();
      r->heap_idle = heap_kib();
      r->beats_start = g_counters.heartbeats;
      std::printf("all %zu terminals identified; idle window of %lld s begins\n", r->count,
                  static_cast<long long>(r->window_ms / 1000));
      std::fflush(stdout);
      return;
    case Phase::kIdle:
      if (now - r->all_in_at < r->window_ms) return;
      r->cpu_idle_end = cpu_seconds();
      r->beats_idle_end = g_counters.heartbeats;
      if (r->sellers->empty() || r->sale_window_ms <= 0) {
        K_event_loop_finish(el);
        return;
      }
      r->phase = Phase::kSales;
      r->sales_at = now;
      g_sales.running = true;
      for (Seller& s : *r->sellers) K_event_timer_start(s.next, 0);
      std::printf("%zu terminals take sales for %lld s\n", r->sellers->size(),
                  static_cast<long long>(r->sale_window_ms / 1000));
      std::fflush(stdout);
      return;
    case Phase::kSales:
      if (now - r->sales_at < r->sale_window_ms) return;
      g_sales.running = false;
      // The sales under way end first, so that every connection is back with the server.
      for (const Seller& s : *r->sellers)
        if (s.io != nullptr) return;
      K_event_loop_finish(el);
      return;
  }
}

// The value after `name` among the arguments, or `dflt`.
long long flag(int argc, char** argv, const char* name, long long dflt) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return std::strtoll(argv[i + 1], nullptr, 10);
  return dflt;
}

}  // namespace

int main(int argc, char** argv) {
  const bool positional = argc > 1 && argv[1][0] != '-';
  const size_t count = positional ? std::strtoul(argv[1], nullptr, 10) : 1000;
  const int64_t seconds =
      positional && argc > 2 && argv[2][0] != '-' ? std::strtoll(argv[2], nullptr, 10) : 120;
  const long long slots = flag(argc, argv, "--slots", 0);
  const size_t sellers_n =
      std::min<size_t>(count, static_cast<size_t>(flag(argc, argv, "--sales", 16)));
  const int64_t sale_seconds = flag(argc, argv, "--sale-seconds", 30);
  g_sales.gap_ms = flag(argc, argv, "--sale-gap-ms", 20);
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
  g_beats.el = el;
  g_beats.last.assign(count, -1);
  g_beats.first.assign(count, -1);
  g_beats.longest.assign(count, 0);
  KD_init(el, "kdevices_ipserver_load");
  KD_ipserver_init();
  KD_TEST_set_driver_create(kType, line_driver);
  KD_ipserver_register_device_opened(on_opened);
  KD_ipserver_register_device_heartbeat(on_heartbeat);
  KD_ipserver_register_log_conn_failure(on_failure);
  KD_ipserver_register_log_conn(nullptr, nullptr, nullptr, on_disconnected);
  KD_ipserver_register_log_event(nullptr, nullptr, nullptr, on_debug);
  KD_ipserver_set_max_conns(0);
  if (slots > 0) KD_ipserver_set_heartbeat_slots(static_cast<size_t>(slots));

  std::vector<Seller> sellers(sellers_n);
  for (size_t i = 0; i < sellers_n; ++i) {
    // Spread over the terminal numbers, so that the sellers' heartbeats fall across the round.
    sellers[i].serial = "LOAD" + std::to_string(i * (count / sellers_n));
    sellers[i].next = K_event_timer_add(el, on_next_sale, &sellers[i]);
    K_event_timer_set_firecount(sellers[i].next, 1);
  }

  const long rss_before = rss_kib();
  const double heap_before = heap_kib();
  char err[256] = "";
  if (KD_ipserver_start(kType, port, K_IO_NET_IPV4, err, sizeof err) != 1) {
    std::fprintf(stderr, "server start: %s\n", err);
    kill(child, SIGKILL);
    return 1;
  }
  Run run{el, count, seconds * 1000, sale_seconds * 1000, &sellers};
  run.started_at = K_event_loop_now_ms(el);
  K_event_timer_t* tick = K_event_timer_add(el, on_tick, &run);
  K_event_timer_start(tick, 250);
  const double cpu_before = cpu_seconds();
  K_event_loop_run(el);
  const double cpu_end = cpu_seconds();
  const long rss_end = rss_kib();
  const int64_t end_ms = K_event_loop_now_ms(el);
  K_event_timer_remove(tick);
  for (Seller& s : sellers) K_event_timer_remove(s.next);

  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);

  const double idle_cpu = run.cpu_idle_end - run.cpu_start;
  const double window_s = static_cast<double>(seconds);
  std::printf("terminals:                 %zu (identified %zu, failures %zu, disconnects %zu)\n",
              count, g_counters.opened, g_counters.failures, g_counters.disconnects);
  std::printf("heartbeat slots:           %s\n",
              slots > 0 ? std::to_string(slots).c_str() : "library default");
  std::printf("connect phase:             %.2f CPU s over %.1f s\n", run.cpu_start - cpu_before,
              static_cast<double>(run.all_in_at - run.started_at) / 1000.0);
  std::printf(
      "idle window:               %.0f s, %zu heartbeats (%.2f per terminal)\n", window_s,
      run.beats_idle_end - run.beats_start,
      static_cast<double>(run.beats_idle_end - run.beats_start) / static_cast<double>(count));
  std::printf("heartbeat retiming:        %s\n", g_counters.interval.c_str());
  std::printf("server CPU, idle window:   %.3f s = %.3f%% of one core (target < 2%%)\n", idle_cpu,
              100.0 * idle_cpu / window_s);
  std::printf("server RSS:                %ld KiB before, %ld KiB idle, %ld KiB at the end\n",
              rss_before, run.rss_idle, rss_end);
  std::printf("RSS per idle terminal:     %.1f KiB (target <= 16)\n",
              static_cast<double>(run.rss_idle - rss_before) / static_cast<double>(count));
  std::printf("heap per idle terminal:    %.1f KiB (allocated bytes when all were idle)\n",
              (run.heap_idle - heap_before) / static_cast<double>(count));
  if (run.sales_at >= 0) {
    const double sale_s = static_cast<double>(sale_seconds);
    const double sale_cpu = cpu_end - run.cpu_idle_end;
    const size_t n = g_sales.latency_us.size();
    std::printf(
        "sales:                     %zu on %zu terminals in %.0f s = %.1f per second "
        "(%zu failed, %zu waits for a heartbeat)\n",
        n, sellers.size(), sale_s, static_cast<double>(n) / sale_s, g_sales.failures,
        g_sales.busy_refusals);
    std::printf("sale latency:              p50 %.1f us, p99 %.1f us, max %.1f us\n",
                percentile(g_sales.latency_us, 0.50), percentile(g_sales.latency_us, 0.99),
                percentile(g_sales.latency_us, 1.0));
    std::printf("server CPU, sales window:  %.3f s = %.3f%% of one core, %.1f us per sale\n",
                sale_cpu, 100.0 * sale_cpu / sale_s,
                n ? 1e6 * sale_cpu / static_cast<double>(n) : 0.0);
  }
  // Late: longer than the 45 s interval and a second (more than any wake-up of the heartbeat
  // timer once it is retimed) without a sign of life. The first heartbeat after a mass connect
  // is shown apart: every terminal falls due in the same second.
  int64_t first_max = 0, later_max = 0;
  size_t first_late = 0, later_late = 0, never = 0, unbeaten = 0;
  for (size_t i = 0; i < count; ++i) {
    if (g_beats.last[i] < 0) {
      ++never;
      continue;
    }
    const int64_t open = end_ms - g_beats.last[i];  // the gap still running at the end
    if (g_beats.first[i] < 0) {
      ++unbeaten;
      first_max = std::max(first_max, open);
      if (open > 46000) ++first_late;
      continue;
    }
    first_max = std::max(first_max, g_beats.first[i]);
    if (g_beats.first[i] > 46000) ++first_late;
    const int64_t later = std::max(g_beats.longest[i], open);
    later_max = std::max(later_max, later);
    if (later > 46000) ++later_late;
  }
  std::printf(
      "first heartbeat:           at most %.1f s after identification; %zu terminals "
      "over 46 s (%zu never beaten, %zu never identified)\n",
      static_cast<double>(first_max) / 1000.0, first_late, unbeaten, never);
  std::printf(
      "later gaps:                at most %.1f s between signs of life; %zu terminals "
      "over 46 s\n",
      static_cast<double>(later_max) / 1000.0, later_late);

  KD_ipserver_deinit();
  KD_TEST_set_driver_create(kType, nullptr);
  K_event_loop_run_until_idle(el);
  KD_deinit();
  K_event_loop_destroy(el);
  return 0;
}
