// halvani_load: drives N keep-alive TLS connections against halvani-headless (STX and REST
// version requests, the example configuration with its logging) and against nginx serving a
// small static JSON over TLS with as many workers as Halvani's event pool has lanes, on the same
// machine with the same client, and reports requests per second, latency percentiles, their
// ratios, and the memory an idle client connection costs Halvani.
//
//   halvani_load [--connections N] [--seconds S] [--warmup S] [--client-threads T]
//                [--idle N] [--nginx PATH]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kbase/buf.h"
#include "kbase/event.h"
#include "kbase/io.h"
#include "kbase/tls.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int connections = 64;
  int seconds = 10;
  int warmup = 2;
  int client_threads = 4;
  int idle = 500;
  std::string nginx = "/usr/sbin/nginx";
};

// ---- processes and files ----

std::string temp_dir() {
  char tmpl[] = "/tmp/halvani_load_XXXXXX";
  return mkdtemp(tmpl) ? tmpl : "";
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

bool port_accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

// Starts `args` with its output into `log`; the pid, or -1.
pid_t spawn(const std::vector<std::string>& args, const std::string& log) {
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

bool wait_port(int port, pid_t pid) {
  for (int i = 0; i < 3000; ++i) {
    if (port_accepts(port)) return true;
    if (waitpid(pid, nullptr, WNOHANG) == pid) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

int stop(pid_t pid, int sig) {
  if (pid <= 0) return -1;
  kill(pid, sig);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Resident memory of a process in KiB.
long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Resident memory of a process and its children (nginx's master and workers) in KiB.
long rss_tree_kib(pid_t pid) {
  long total = rss_kib(pid);
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  pid_t child = 0;
  while (in >> child) total += rss_kib(child);
  return total;
}

// ---- the client ----

enum class Wire { kStx, kHttp };

// The length of the first whole reply at the front of `in`, or 0.
size_t reply_length(Wire wire, const std::string& in) {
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

struct Run;

// One keep-alive connection sending the next request as soon as the reply to the last came.
struct Conn {
  Run* run = nullptr;
  K_io_t* io = nullptr;
  std::string in;
  Clock::time_point sent;
  std::vector<uint32_t> latencies_us;  // replies inside the measured window
  uint64_t errors = 0;
  bool connected = false;
  bool ended = false;
};

struct Run {
  Wire wire = Wire::kStx;
  std::string request;
  bool send_requests = true;  // false: connect and stay idle
  std::atomic<bool> measuring{false};
  std::atomic<bool> stopping{false};
  std::atomic<int> connected{0};
  std::atomic<int> ended{0};
  std::atomic<uint64_t> replies{0};
};

void send_next(Conn* c) {
  c->sent = Clock::now();
  if (K_io_write(c->io, c->run->request.data(), c->run->request.size()) != K_IO_OK) ++c->errors;
}

void on_event(K_event_loop_t*, int event, K_io_t* io, void* arg) {
  auto* c = static_cast<Conn*>(arg);
  Run* run = c->run;
  switch (event) {
    case K_EVENT_CONNECTED:
      c->connected = true;
      ++run->connected;
      if (run->send_requests) send_next(c);
      break;
    case K_EVENT_READ: {
      K_buf_t* b = K_buf_create(0);
      K_io_read(io, b);
      c->in.append(reinterpret_cast<const char*>(K_buf_data(b)), K_buf_len(b));
      K_buf_destroy(b);
      while (size_t n = reply_length(run->wire, c->in)) {
        const auto us =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - c->sent).count();
        c->in.erase(0, n);
        if (run->measuring.load(std::memory_order_relaxed)) {
          c->latencies_us.push_back(static_cast<uint32_t>(us));
          run->replies.fetch_add(1, std::memory_order_relaxed);
        }
        if (!run->stopping.load(std::memory_order_relaxed)) send_next(c);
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
    for (Conn& c : conns_) {
      c.run = run;
      c.io = K_io_tcp_client("127.0.0.1", port, K_IO_NET_IPV4, err, sizeof err);
      if (!c.io) continue;
      K_io_tls_client_add(c.io, ctx_, "localhost", err, sizeof err);
      K_io_add_to_loop(c.io, el_, on_event, &c);
    }
    loop_ = std::thread([this] { K_event_loop_run(el_); });
  }
  ~Client() {
    for (Conn& c : conns_) K_io_destroy(c.io);
    K_event_loop_finish(el_);
    loop_.join();
    K_event_loop_destroy(el_);
    K_tls_ctx_destroy(ctx_);
  }

  // Waits until every connection is up (or has failed).
  bool wait_connected() {
    const int n = static_cast<int>(conns_.size());
    for (int i = 0; i < 6000; ++i) {
      if (run_->connected.load() + run_->ended.load() >= n) return run_->connected.load() == n;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // After the run has been stopped: the latencies of every connection (the lanes are done with
  // them once the loop has ended).
  std::vector<uint32_t> take_latencies() {
    K_event_loop_finish(el_);
    loop_.join();
    loop_ = std::thread([] {});
    std::vector<uint32_t> all;
    for (Conn& c : conns_) all.insert(all.end(), c.latencies_us.begin(), c.latencies_us.end());
    return all;
  }
  uint64_t errors() const {
    uint64_t e = 0;
    for (const Conn& c : conns_) e += c.errors + (c.ended ? 1 : 0);
    return e;
  }

 private:
  Run* run_;
  K_tls_ctx_t* ctx_ = nullptr;
  K_event_loop_t* el_ = nullptr;
  std::vector<Conn> conns_;
  std::thread loop_;
};

struct Figures {
  double rps = 0;
  double p50_ms = 0, p90_ms = 0, p99_ms = 0, p999_ms = 0;
  uint64_t requests = 0;
  uint64_t errors = 0;
  bool ok = false;
};

double percentile(std::vector<uint32_t>& v, double p) {
  if (v.empty()) return 0;
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(i), v.end());
  return v[i] / 1000.0;
}

Figures measure(const Options& o, int port, Wire wire, const std::string& request) {
  Run run;
  run.wire = wire;
  run.request = request;
  Figures f;
  {
    Client client(port, o.connections, o.client_threads, &run);
    if (!client.wait_connected()) return f;
    std::this_thread::sleep_for(std::chrono::seconds(o.warmup));
    run.measuring = true;
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
    run.measuring = false;
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    run.stopping = true;
    std::vector<uint32_t> lat = client.take_latencies();
    f.requests = lat.size();
    f.rps = static_cast<double>(lat.size()) / secs;
    f.p50_ms = percentile(lat, 0.50);
    f.p90_ms = percentile(lat, 0.90);
    f.p99_ms = percentile(lat, 0.99);
    f.p999_ms = percentile(lat, 0.999);
    f.errors = client.errors();
    f.ok = f.requests > 0;
  }
  return f;
}

// Resident memory a server adds per idle TLS client connection, in KiB.
double idle_cost_kib(const Options& o, int port, pid_t pid) {
  Run run;
  run.send_requests = false;
  const long before = rss_tree_kib(pid);
  Client client(port, o.idle, o.client_threads, &run);
  if (!client.wait_connected()) return -1;
  // Let the server finish its side of the last handshakes.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long after = rss_tree_kib(pid);
  return static_cast<double>(after - before) / o.idle;
}

void print(const char* name, const Figures& f) {
  std::printf(
      "%-26s %10.0f req/s  p50 %7.3f ms  p90 %7.3f ms  p99 %7.3f ms  p99.9 %7.3f ms"
      "  (%llu requests, %llu errors)\n",
      name, f.rps, f.p50_ms, f.p90_ms, f.p99_ms, f.p999_ms,
      static_cast<unsigned long long>(f.requests), static_cast<unsigned long long>(f.errors));
}

bool parse_args(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&](int* v) {
      if (i + 1 >= argc) return false;
      *v = std::atoi(argv[++i]);
      return *v > 0;
    };
    bool ok = true;
    if (a == "--connections")
      ok = next(&o->connections);
    else if (a == "--seconds")
      ok = next(&o->seconds);
    else if (a == "--warmup")
      ok = next(&o->warmup);
    else if (a == "--client-threads")
      ok = next(&o->client_threads);
    else if (a == "--idle")
      ok = next(&o->idle);
    else if (a == "--nginx" && i + 1 < argc)
      o->nginx = argv[++i];
    else
      ok = false;
    if (!ok) {
      std::fprintf(stderr,
                   "usage: %s [--connections N] [--seconds S] [--warmup S] [--client-threads T] "
                   "[--idle N] [--nginx PATH]\n",
                   argv[0]);
      return false;
    }
  }
  return true;
}

// The example configuration with the client port moved to `port`, nothing else changed.
std::string example_config(int port) {
  std::string ini = read_file(std::string(HALVANI_SOURCE_DIR) + "/config/halvani.ini");
  const std::string key = "\nport = 8123";
  const size_t at = ini.find(key);
  if (at == std::string::npos) return "";
  ini.replace(at, key.size(), "\nport = " + std::to_string(port));
  return ini;
}

// The lanes of Halvani's event loop for a configuration: one for "single", else its pool's
// (the processor count, at least 2).
unsigned halvani_threads(const std::string& ini) {
  std::istringstream in(ini);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("event_loop", 0) != 0) continue;
    std::string v = line.substr(line.find('=') + 1);
    for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (v.find("single") != std::string::npos) return 1;
  }
  return std::max(2u, std::thread::hardware_concurrency());
}

std::string nginx_config(const std::string& dir, int port, unsigned workers) {
  std::string conf;
  if (geteuid() == 0) conf += "user root;\n";
  conf += "worker_processes " + std::to_string(workers) + ";\n";
  conf += "daemon off;\npid " + dir + "/nginx.pid;\nerror_log " + dir + "/nginx_error.log;\n";
  conf += "events { worker_connections 4096; }\n";
  conf += "http {\n  access_log " + dir + "/nginx_access.log;\n";
  for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
    conf += std::string("  ") + t + "_temp_path " + dir + "/" + t + ";\n";
  conf += "  keepalive_requests 100000000;\n  keepalive_timeout 60s;\n";
  conf += "  server {\n    listen 127.0.0.1:" + std::to_string(port) + " ssl;\n";
  conf += "    ssl_certificate " + dir + "/server.cert;\n";
  conf += "    ssl_certificate_key " + dir + "/server.key;\n";
  conf += "    ssl_protocols TLSv1.2 TLSv1.3;\n";
  conf += "    root " + dir + "/www;\n";
  conf += "    location / { default_type application/json; }\n  }\n}\n";
  return conf;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse_args(argc, argv, &o)) return 1;
  signal(SIGPIPE, SIG_IGN);
  const std::string dir = temp_dir();
  if (dir.empty()) return 1;

  // Both servers use the same self-signed certificate.
  const char* dns[] = {"localhost"};
  const char* ips[] = {"127.0.0.1"};
  K_tls_selfsigned_t cert{"localhost", "Halvani", dns, 1, ips, 1, 86400};
  char err[256] = "";
  if (K_tls_selfsigned_write(&cert, (dir + "/server.cert").c_str(), (dir + "/server.key").c_str(),
                             err, sizeof err) != K_TLS_OK) {
    std::fprintf(stderr, "certificate: %s\n", err);
    return 1;
  }

  const std::string stx = std::string("\x02") + "L" + "\x1c" + "h_action=version\r\n" + "\x03";
  const std::string rest = "GET /api/v1/system/version HTTP/1.1\r\nHost: localhost\r\n\r\n";
  const std::string json =
      R"j({"h_errorcode":"SUCCESS","code":"AUTH","verbiage":"0.1.0 BUILD 1 (linux)"})j";
  const std::string get_json = "GET /version.json HTTP/1.1\r\nHost: localhost\r\n\r\n";

  // Halvani.
  const int hport = free_port();
  const std::string config = example_config(hport);
  if (config.empty()) {
    std::fprintf(stderr, "config/halvani.ini has no client port line\n");
    return 1;
  }
  const unsigned workers = halvani_threads(config);
  std::printf(
      "%d keep-alive TLS connections, %d s measured after %d s warm-up, %d client "
      "threads; %u server threads (Halvani's event loop lanes, nginx workers)\n\n",
      o.connections, o.seconds, o.warmup, o.client_threads, workers);
  write_file(dir + "/halvani.ini", config);
  pid_t halvani = spawn({HALVANI_HEADLESS_BIN, "-c", dir + "/halvani.ini"}, dir + "/halvani.out");
  if (!wait_port(hport, halvani)) {
    std::fprintf(stderr, "halvani-headless did not start:\n%s\n",
                 read_file(dir + "/halvani.out").c_str());
    return 1;
  }
  const Figures h_stx = measure(o, hport, Wire::kStx, stx);
  const Figures h_rest = measure(o, hport, Wire::kHttp, rest);
  const double idle = idle_cost_kib(o, hport, halvani);
  const int h_exit = stop(halvani, SIGTERM);

  // nginx.
  std::filesystem::create_directories(dir + "/www");
  write_file(dir + "/www/version.json", json);
  const int nport = free_port();
  write_file(dir + "/nginx.conf", nginx_config(dir, nport, workers));
  pid_t nginx =
      spawn({o.nginx, "-p", dir, "-c", dir + "/nginx.conf", "-e", dir + "/nginx_error.log"},
            dir + "/nginx.out");
  Figures n_http;
  double n_idle = -1;
  if (wait_port(nport, nginx)) {
    n_http = measure(o, nport, Wire::kHttp, get_json);
    n_idle = idle_cost_kib(o, nport, nginx);
  } else {
    std::fprintf(stderr, "nginx did not start:\n%s%s\n", read_file(dir + "/nginx.out").c_str(),
                 read_file(dir + "/nginx_error.log").c_str());
  }
  stop(nginx, SIGQUIT);

  print("Halvani STX version", h_stx);
  print("Halvani REST version", h_rest);
  print("nginx HTTPS static JSON", n_http);
  std::printf("\nhalvani-headless exited with %d after SIGTERM\n", h_exit);

  bool pass = h_stx.ok && h_rest.ok && n_http.ok;
  if (pass) {
    const double stx_ratio = h_stx.rps / n_http.rps;
    const double rest_ratio = h_rest.rps / n_http.rps;
    const double stx_p99 = h_stx.p99_ms / n_http.p99_ms;
    const double rest_p99 = h_rest.p99_ms / n_http.p99_ms;
    std::printf("\nratio to nginx                 target   measured\n");
    std::printf("STX requests per second       >= 1.00x    %.2fx\n", stx_ratio);
    std::printf("REST requests per second      >= 0.80x    %.2fx\n", rest_ratio);
    std::printf("STX p99 latency               <  2.00x    %.2fx\n", stx_p99);
    std::printf("REST p99 latency              <  2.00x    %.2fx\n", rest_p99);
    pass = stx_ratio >= 1.0 && rest_ratio >= 0.8 && stx_p99 < 2.0 && rest_p99 < 2.0;
  }
  std::printf(
      "idle client connection        <= 64 KiB   %.1f KiB (%d connections; nginx %.1f KiB)\n", idle,
      o.idle, n_idle);
  pass = pass && idle >= 0 && idle <= 64;
  std::printf("\n%s\n", pass ? "all targets met" : "TARGETS NOT MET");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return pass ? 0 : 2;
}
