#pragma once
// The load tools' shared parts: starting and stopping server processes, their resident memory,
// and a client of keep-alive TLS connections that each send their next request as soon as the
// reply to the last one came, timing every reply.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../tests/support/files_ports.h"
#include "kbase/buf.h"
#include "kbase/event.h"
#include "kbase/io.h"
#include "kbase/tls.h"

namespace load {

using Clock = std::chrono::steady_clock;

// ---- processes and files ----

inline std::string temp_dir(const char* prefix) {
  std::string tmpl = std::string("/tmp/") + prefix + "_XXXXXX";
  return mkdtemp(tmpl.data()) ? tmpl : "";
}

using support::free_port;
using support::port_accepts;
using support::read_file;
using support::write_file;

// Starts `args` with its output into `log`; the pid, or -1.
inline pid_t spawn(const std::vector<std::string>& args, const std::string& log) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fd, 1);
    dup2(fd, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(fd);
  return pid;
}

// Waits until `port` accepts connections; false when `pid` ended first or after 30 s.
inline bool wait_port(int port, pid_t pid) {
  for (int i = 0; i < 3000; ++i) {
    if (port_accepts(port)) return true;
    if (waitpid(pid, nullptr, WNOHANG) == pid) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Signals `pid` and reaps it: its exit code, or 128 + the signal that ended it.
inline int stop(pid_t pid, int sig) {
  if (pid <= 0) return -1;
  kill(pid, sig);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Resident memory of a process in KiB.
inline long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Resident memory of a process and its children (nginx's master and workers) in KiB.
inline long rss_tree_kib(pid_t pid) {
  long total = rss_kib(pid);
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  pid_t child = 0;
  while (in >> child) total += rss_kib(child);
  return total;
}

// CPU seconds (user + system) a process and its children have used so far.
inline double cpu_tree_seconds(pid_t pid) {
  auto one = [](pid_t p) {
    std::ifstream in("/proc/" + std::to_string(p) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0.0;
    std::istringstream fields(stat.substr(close + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
      if (i == 14) utime = std::strtoull(f.c_str(), nullptr, 10);
      if (i == 15) stime = std::strtoull(f.c_str(), nullptr, 10);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  };
  double total = one(pid);
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  pid_t child = 0;
  while (in >> child) total += one(child);
  return total;
}

// The example configuration with the client port moved to `port` and the `key = value` lines of
// `halvani_lines` set in its [halvani] section (a key the file already has takes the new value);
// empty when the file has no port line to move.
inline std::string example_config(const std::string& source_dir, int port,
                                  const std::string& halvani_lines = "") {
  std::string ini = read_file(source_dir + "/config/halvani.ini");
  const std::string key = "\nport = 8123";
  const size_t at = ini.find(key);
  if (at == std::string::npos) return "";
  ini.replace(at, key.size(), "\nport = " + std::to_string(port));
  const size_t section = ini.rfind("\n[", at);
  std::istringstream lines(halvani_lines);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string name = line.substr(0, eq);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    const size_t end = ini.find("\n[", at);  // the end of the section
    size_t old = ini.find("\n" + name + " =", section == std::string::npos ? 0 : section);
    if (old != std::string::npos && (end == std::string::npos || old < end)) {
      const size_t eol = ini.find('\n', old + 1);
      ini.replace(old + 1, eol == std::string::npos ? std::string::npos : eol - old - 1, line);
    } else {
      const size_t eol = ini.find('\n', at + 1);
      ini.insert(eol == std::string::npos ? ini.size() : eol + 1, line + "\n");
    }
  }
  return ini;
}

// Replaces the value of `key = ...` in the text (the first such line).
inline void set_line(std::string* ini, const std::string& key, const std::string& value) {
  const size_t at = ini->find("\n" + key + " =");
  if (at == std::string::npos) return;
  const size_t eol = ini->find('\n', at + 1);
  ini->replace(at + 1, eol - at - 1, key + " = " + value);
}

// The value after `head` on its line of `text`.
inline std::string line_value(const std::string& text, const std::string& head) {
  const size_t at = text.find(head);
  if (at == std::string::npos) return "";
  const size_t from = at + head.size();
  return text.substr(from, text.find('\n', from) - from);
}

// payserver-sim (4 lanes) and a Halvani program on the example configuration pointed at it,
// both in `dir`; their output goes to sim.out and halvani.out there.
struct FlowStack {
  int sim_port = 0;
  int port = 0;  // Halvani's client port
  pid_t sim = 0;
  pid_t halvani = 0;
  std::string ca_dir;
};

// False (with the reason on stderr, and nothing left running) when either did not start.
inline bool start_flow_stack(const std::string& dir, const char* sim_bin, const char* halvani_bin,
                             const char* source_dir, FlowStack* out) {
  out->sim_port = free_port();
  out->sim = spawn(
      {sim_bin, "--port", std::to_string(out->sim_port), "--dir", dir + "/sim", "--lanes", "4"},
      dir + "/sim.out");
  if (!wait_port(out->sim_port, out->sim)) {
    std::fprintf(stderr, "payserver-sim did not start:\n%s\n", read_file(dir + "/sim.out").c_str());
    return false;
  }
  // Its port may take connections before it has printed where its files are.
  for (int i = 0; i < 3000 && read_file(dir + "/sim.out").find("request log:") == std::string::npos;
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  out->ca_dir = line_value(read_file(dir + "/sim.out"), "CA directory: ");
  out->port = free_port();
  std::string config = example_config(source_dir, out->port);
  if (config.empty() || out->ca_dir.empty()) {
    std::fprintf(stderr, "no client port line in config/halvani.ini, or no CA directory\n");
    stop(out->sim, SIGTERM);
    return false;
  }
  set_line(&config, "port", std::to_string(out->sim_port));  // the first: the payment server's
  set_line(&config, "ssl_cadir", out->ca_dir);
  write_file(dir + "/halvani.ini", config);
  out->halvani = spawn({halvani_bin, "-c", dir + "/halvani.ini"}, dir + "/halvani.out");
  if (!wait_port(out->port, out->halvani)) {
    std::fprintf(stderr, "%s did not start:\n%s\n", halvani_bin,
                 read_file(dir + "/halvani.out").c_str());
    stop(out->sim, SIGTERM);
    return false;
  }
  return true;
}

// ---- the client ----

// An STX request frame.
inline std::string frame(const std::string& id, const std::string& body) {
  return "\x02" + id + "\x1c" + body + "\x03";
}

// The serial of the `i`-th scripted device (from 0): SIM0001, SIM0002, ...
inline std::string sim_serial(int i) {
  char s[16];
  std::snprintf(s, sizeof s, "SIM%04d", i + 1);
  return s;
}

enum class Wire { kStx, kHttp };

// The length of the first whole reply at the front of `in`, or 0.
inline size_t reply_length(Wire wire, const std::string& in) {
  if (wire == Wire::kStx) {
    const size_t etx = in.find('\x03');
    return etx == std::string::npos ? 0 : etx + 1;
  }
  const size_t head = in.find("\r\n\r\n");
  if (head == std::string::npos) return 0;
  size_t length = 0;
  size_t pos = 0;
  while (pos < head) {
    size_t eol = in.find("\r\n", pos);
    if (eol > head) eol = head;
    if (eol - pos > 15 && strncasecmp(in.data() + pos, "content-length:", 15) == 0)
      length = std::strtoul(in.c_str() + pos + 15, nullptr, 10);
    pos = eol + 2;
  }
  return in.size() >= head + 4 + length ? head + 4 + length : 0;
}

// What every connection of a client does; shared by its connections.
struct Run {
  Wire wire = Wire::kStx;
  std::vector<std::string> requests;  // sent in turn
  bool one_each = false;              // connection i sends only requests[i % size]
  std::string expect;                 // when set, a reply without it counts as an error
  std::string retry_on;               // when set, a reply with it is sent again (paced: at the
                                      // next turn), not counted
  bool send_requests = true;          // false: connect and stay idle
  size_t per_conn_limit = 0;          // requests per connection; 0: until stopped
  bool paced = false;                 // a reply sends nothing: Client::pace sends the requests
  std::atomic<bool> measuring{false};
  std::atomic<bool> stopping{false};
  std::atomic<int> connected{0};
  std::atomic<int> ended{0};
  std::atomic<int> finished{0};  // connections that sent their limit and got every reply
};

struct Conn {
  Run* run = nullptr;
  size_t index = 0;  // among the client's connections
  K_io_t* io = nullptr;
  std::string in;
  size_t next = 0;
  Clock::time_point sent_at;
  std::vector<uint32_t> latencies_us;  // replies inside the measured window
  uint64_t errors = 0;
  std::string first_error;  // the first reply without `expect`
  uint64_t retries = 0;     // replies with `retry_on`
  bool ended = false;
  std::atomic<bool>* outstanding = nullptr;  // paced runs: a request waits for its reply
};

inline void send_next(Conn* c) {
  const size_t at = c->run->one_each ? c->index : c->next;
  ++c->next;
  const std::string& r = c->run->requests[at % c->run->requests.size()];
  c->sent_at = Clock::now();
  if (K_io_write(c->io, r.data(), r.size()) != K_IO_OK) ++c->errors;
}

inline void on_event(K_event_loop_t*, int event, K_io_t* io, void* arg) {
  auto* c = static_cast<Conn*>(arg);
  Run* run = c->run;
  switch (event) {
    case K_EVENT_CONNECTED:
      ++run->connected;
      if (run->send_requests && !run->paced) send_next(c);
      break;
    case K_EVENT_READ: {
      K_buf_t* b = K_buf_create(0);
      K_io_read(io, b);
      c->in.append(reinterpret_cast<const char*>(K_buf_data(b)), K_buf_len(b));
      K_buf_destroy(b);
      while (size_t n = reply_length(run->wire, c->in)) {
        if (!run->retry_on.empty() &&
            std::string_view(c->in.data(), n).find(run->retry_on) != std::string_view::npos) {
          c->in.erase(0, n);
          ++c->retries;
          --c->next;
          // A paced connection asks again at its next turn.
          if (run->paced) {
            c->outstanding->store(false);
          } else if (!run->stopping.load(std::memory_order_relaxed)) {
            send_next(c);
          }
          continue;
        }
        const auto us =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - c->sent_at)
                .count();
        if (!run->expect.empty() &&
            std::string_view(c->in.data(), n).find(run->expect) == std::string_view::npos) {
          ++c->errors;
          if (c->first_error.empty()) c->first_error.assign(c->in.data(), n);
        }
        c->in.erase(0, n);
        if (run->measuring.load(std::memory_order_relaxed))
          c->latencies_us.push_back(static_cast<uint32_t>(us));
        if (run->paced) {
          c->outstanding->store(false);
        } else if (run->per_conn_limit && c->next >= run->per_conn_limit) {
          ++run->finished;
        } else if (!run->stopping.load(std::memory_order_relaxed)) {
          send_next(c);
        }
      }
      break;
    }
    default:
      if (!c->ended) {
        c->ended = true;
        ++run->ended;
      }
      break;
  }
}

class Client {
 public:
  Client(int port, int n, int threads, Run* run) : run_(run) {
    char err[256] = "";
    ctx_ = K_tls_ctx_client_create(false, err, sizeof err);
    K_tls_ctx_set_verify(ctx_, K_TLS_VERIFY_NONE);
    el_ = K_event_loop_create(static_cast<unsigned>(threads));
    conns_.resize(static_cast<size_t>(n));
    outstanding_ = std::make_unique<std::atomic<bool>[]>(conns_.size());
    for (Conn& c : conns_) {
      c.run = run;
      c.outstanding = &outstanding_[static_cast<size_t>(&c - conns_.data())];
      c.index = static_cast<size_t>(&c - conns_.data());
      c.io = K_io_tcp_client("127.0.0.1", port, K_IO_NET_IPV4, err, sizeof err);
      if (!c.io) continue;
      K_io_tls_client_add(c.io, ctx_, "localhost", err, sizeof err);
      K_io_add_to_loop(c.io, el_, on_event, &c);
    }
    loop_ = std::thread([this] { K_event_loop_run(el_); });
  }
  ~Client() {
    for (Conn& c : conns_) K_io_destroy(c.io);
    stop_loop();
    K_event_loop_destroy(el_);
    K_tls_ctx_destroy(ctx_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Polls `done` every 10 ms for at most `secs` seconds.
  template <typename Pred>
  bool wait(Pred done, int secs) {
    for (int i = 0; i < secs * 100; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }
  // Waits until every connection is up (or has failed); true when all are up.
  bool wait_connected() {
    const int n = static_cast<int>(conns_.size());
    wait([&] { return run_->connected.load() + run_->ended.load() >= n; }, 60);
    return run_->connected.load() == n;
  }
  // A paced run: every `interval_ms` for `secs` seconds each connection sends its next request
  // unless its last one is still unanswered (a turn skipped); then waits up to 30 s for the
  // replies still due. The turns skipped. With `spread` the connections' sends are spread
  // evenly over each interval instead of going out together.
  uint64_t pace(int secs, int interval_ms, bool spread = false) {
    uint64_t skipped = 0;
    const auto end = Clock::now() + std::chrono::seconds(secs);
    const auto step = std::chrono::microseconds(interval_ms * 1000LL /
                                                static_cast<long long>(std::max<size_t>(conns_.size(), 1)));
    for (auto next = Clock::now(); Clock::now() < end;) {
      for (Conn& c : conns_) {
        if (spread)
          std::this_thread::sleep_until(next + step * static_cast<long>(&c - conns_.data()));
        if (c.outstanding->exchange(true)) {
          ++skipped;
        } else {
          send_next(&c);
        }
      }
      next += std::chrono::milliseconds(interval_ms);
      std::this_thread::sleep_until(next);
    }
    wait(
        [&] {
          for (Conn& c : conns_)
            if (c.outstanding->load() && !c.ended) return false;
          return true;
        },
        30);
    return skipped;
  }
  // Stops the loop, after which the connections' latencies are the caller's to read.
  std::vector<uint32_t> take_latencies() {
    stop_loop();
    std::vector<uint32_t> all;
    for (Conn& c : conns_) all.insert(all.end(), c.latencies_us.begin(), c.latencies_us.end());
    return all;
  }
  uint64_t errors() const {
    uint64_t e = 0;
    for (const Conn& c : conns_) e += c.errors + (c.ended ? 1 : 0);
    return e;
  }
  uint64_t retries() const {
    uint64_t r = 0;
    for (const Conn& c : conns_) r += c.retries;
    return r;
  }
  // One reply that lacked the expected text, or "".
  std::string first_error() const {
    for (const Conn& c : conns_)
      if (!c.first_error.empty()) return c.first_error;
    return "";
  }

 private:
  void stop_loop() {
    if (!loop_.joinable()) return;
    K_event_loop_finish(el_);
    loop_.join();
  }
  Run* run_;
  K_tls_ctx_t* ctx_ = nullptr;
  K_event_loop_t* el_ = nullptr;
  std::vector<Conn> conns_;
  std::unique_ptr<std::atomic<bool>[]> outstanding_;
  std::thread loop_;
};

struct Figures {
  double rps = 0;
  double p50_ms = 0, p90_ms = 0, p99_ms = 0, p999_ms = 0;
  uint64_t requests = 0;
  uint64_t errors = 0;
  double server_us = 0;     // server CPU time per request, when its pid is known
  std::string first_error;  // a reply that lacked the expected text
  uint64_t retries = 0;     // replies that were asked again (Run::retry_on)
  bool ok = false;
};

inline double percentile(std::vector<uint32_t>& v, double p) {
  if (v.empty()) return 0;
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(i), v.end());
  return v[i] / 1000.0;
}

struct LoadOptions {
  int connections = 64;
  int seconds = 10;
  int warmup = 2;
  int client_threads = 4;
};

// Drives `request` over `o.connections` connections: warm-up, then the measured window.
// `expect` is a text every reply must hold (a reply without it counts as an error); `server`
// (when not 0) is the server's pid, for its CPU time per request.
inline Figures measure_run(const LoadOptions& o, int port, Run& run, pid_t server = 0) {
  Figures f;
  Client client(port, o.connections, o.client_threads, &run);
  if (!client.wait_connected()) return f;
  std::this_thread::sleep_for(std::chrono::seconds(o.warmup));
  run.measuring = true;
  const double cpu0 = server ? cpu_tree_seconds(server) : 0;
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
  run.measuring = false;
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = server ? cpu_tree_seconds(server) - cpu0 : 0;
  run.stopping = true;
  std::vector<uint32_t> lat = client.take_latencies();
  f.requests = lat.size();
  f.rps = static_cast<double>(lat.size()) / secs;
  if (server && !lat.empty()) f.server_us = cpu * 1e6 / static_cast<double>(lat.size());
  f.p50_ms = percentile(lat, 0.50);
  f.p90_ms = percentile(lat, 0.90);
  f.p99_ms = percentile(lat, 0.99);
  f.p999_ms = percentile(lat, 0.999);
  f.errors = client.errors();
  f.first_error = client.first_error();
  f.retries = client.retries();
  f.ok = f.requests > 0 && f.errors == 0;
  return f;
}

inline Figures measure(const LoadOptions& o, int port, Wire wire, const std::string& request,
                       const std::string& expect, pid_t server = 0) {
  Run run;
  run.wire = wire;
  run.requests = {request};
  run.expect = expect;
  return measure_run(o, port, run, server);
}

// The same with a request of its own per connection: connection i sends only requests[i]; a
// reply holding `retry_on` (when not empty) is asked again and not counted.
inline Figures measure_each(const LoadOptions& o, int port, Wire wire,
                            std::vector<std::string> requests, const std::string& expect,
                            const std::string& retry_on, pid_t server = 0) {
  Run run;
  run.wire = wire;
  run.requests = std::move(requests);
  run.one_each = true;
  run.expect = expect;
  run.retry_on = retry_on;
  return measure_run(o, port, run, server);
}

inline void print(const char* name, const Figures& f) {
  std::printf(
      "%-34s %10.0f req/s  p50 %7.3f ms  p90 %7.3f ms  p99 %7.3f ms  p99.9 %7.3f ms"
      "  (%llu requests, %llu errors)",
      name, f.rps, f.p50_ms, f.p90_ms, f.p99_ms, f.p999_ms,
      static_cast<unsigned long long>(f.requests), static_cast<unsigned long long>(f.errors));
  if (f.server_us > 0) std::printf("  server %.1f us CPU/request", f.server_us);
  if (f.retries > 0) std::printf("  %llu asked again", static_cast<unsigned long long>(f.retries));
  std::printf("\n");
  if (f.first_error.empty()) return;
  std::string shown;  // control bytes as \xNN
  for (unsigned char ch : f.first_error) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02X", ch);
    shown += ch < 0x20 ? std::string(hex) : std::string(1, static_cast<char>(ch));
  }
  std::printf("  first unexpected reply: %s\n", shown.c_str());
}

// Reads `--name N` options into the fields named in `ints` (positive values only) and string
// options into `strings`; false (after printing the usage) on anything else.
struct IntOption {
  const char* name;
  int* value;
};
struct StringOption {
  const char* name;
  std::string* value;
};
inline bool parse_args(int argc, char** argv, const std::vector<IntOption>& ints,
                       const std::vector<StringOption>& strings = {}) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    bool ok = i + 1 < argc;
    bool known = false;
    for (const IntOption& opt : ints) {
      if (a != opt.name) continue;
      known = true;
      ok = ok && (*opt.value = std::atoi(argv[++i])) > 0;
    }
    for (const StringOption& opt : strings) {
      if (a != opt.name) continue;
      known = true;
      if (ok) *opt.value = argv[++i];
    }
    if (!known || !ok) {
      std::string usage;
      for (const IntOption& opt : ints) usage += std::string(" [") + opt.name + " N]";
      for (const StringOption& opt : strings) usage += std::string(" [") + opt.name + " PATH]";
      std::fprintf(stderr, "usage: %s%s\n", argv[0], usage.c_str());
      return false;
    }
  }
  return true;
}

// The four options of every load tool: --connections, --seconds, --warmup, --client-threads.
inline bool parse_load_options(int argc, char** argv, LoadOptions* o) {
  return parse_args(argc, argv,
                    {{"--connections", &o->connections},
                     {"--seconds", &o->seconds},
                     {"--warmup", &o->warmup},
                     {"--client-threads", &o->client_threads}});
}

}  // namespace load
