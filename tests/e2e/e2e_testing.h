#pragma once
// The end-to-end harness: halvani-headless started as a real process with a configuration in a
// scratch directory and free loopback ports, its console output collected, and TLS clients from
// the base layer (and curl) that talk to it as point-of-sale software does.
//
// Waiting never sleeps: every wait is for the process's output or files, a reply or the
// process's end, with a generous bound that only turns a hang into a failure.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/files_ports.h"
#include "../support/process.h"
#include "../support/tls_client.h"
#include "kbase/buf.h"
#include "kbase/event.h"
#include "kbase/io.h"
#include "kbase/tls.h"

namespace e2e {

using support::free_port;
using support::kGuard;
using support::port_accepts;
using support::Process;
using support::read_file;
using support::TempDir;
using support::TlsClient;
using support::write_file;

// One server certificate for every start: making RSA keys is slow.
inline const std::string& shared_cert_dir() {
  static TempDir dir;
  static bool made = [] {
    const char* dns[] = {"localhost"};
    const char* ips[] = {"127.0.0.1", "::1"};
    K_tls_selfsigned_t o{"localhost", "Halvani", dns, 1, ips, 2, 86400};
    char err[256] = "";
    return K_tls_selfsigned_write(&o, dir.file("server.cert").c_str(),
                                  dir.file("server.key").c_str(), err, sizeof err) == K_TLS_OK;
  }();
  EXPECT_TRUE(made);
  return dir.path();
}

// halvani-headless on a configuration of its own in a scratch directory.
class Halvani {
 public:
  // `extra` is appended to the [halvani] section; `payment_server` replaces the payment
  // server's section (empty: 127.0.0.1 on a free port); `db` is a [db] section of its own (empty:
  // none, the default sqlite file).
  explicit Halvani(const std::string& extra = "", const std::string& payment_server = "",
                   const std::string& db = "")
      : port_(free_port()) {
    write_config(extra, payment_server, db);
  }
  // The same with another program (halvani-headless-scripted) and `env` added to its
  // environment ("NAME=value").
  Halvani(std::string program, std::vector<std::string> env, const std::string& extra = "",
          const std::string& payment_server = "", const std::string& db = "")
      : port_(free_port()), program_(std::move(program)), env_(std::move(env)) {
    write_config(extra, payment_server, db);
  }

  std::string ini_path() const { return dir_.file("halvani.ini"); }
  std::string dir() const { return dir_.path(); }

  // Starts the process and waits until its client port takes connections: probing after each
  // change in its directory (the log is written after the listeners are bound), so that no
  // wait depends on time.
  bool start() {
    launch();
    return wait_started();
  }
  // The two halves of start(), so that several processes can start at once.
  bool launch() {
    ifd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    inotify_add_watch(ifd_, dir_.path().c_str(), IN_CREATE | IN_MODIFY);
    launched_ = proc_.start({program_, "-c", dir_.file("halvani.ini")}, env_);
    return launched_;
  }
  bool wait_started() {
    const int ifd = ifd_;
    ifd_ = -1;
    bool ok = launched_;
    bool logs_watched = false;
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    while (ok && !port_accepts(port_)) {
      if (!logs_watched)
        logs_watched =
            inotify_add_watch(ifd, dir_.file("logs").c_str(), IN_CREATE | IN_MODIFY) >= 0;
      pollfd p{ifd, POLLIN, 0};
      // The slice only lets a process that died without writing be noticed.
      if (poll(&p, 1, 1000) > 0) {
        char events[4096];
        while (read(ifd, events, sizeof events) > 0) {
        }
      }
      ok = !proc_.ended() && std::chrono::steady_clock::now() < deadline;
    }
    close(ifd);
    return ok;
  }

  int port() const { return port_; }
  Process& process() { return proc_; }
  std::string log() { return read_file(dir_.file("logs/halvani.log")); }

 private:
  int ifd_ = -1;  // between launch() and wait_started()
  bool launched_ = false;

  void write_config(const std::string& extra, const std::string& payment_server,
                    const std::string& db) {
    const std::string certs = shared_cert_dir();
    std::filesystem::copy_file(certs + "/server.cert", dir_.file("server.cert"));
    std::filesystem::copy_file(certs + "/server.key", dir_.file("server.key"));
    const std::string ps =
        payment_server.empty()
            ? "[payment_server]\nhost = 127.0.0.1\nport = " + std::to_string(free_port()) + "\n"
            : payment_server;
    write_file(dir_.file("halvani.ini"), ps + "\n[halvani]\nport = " + std::to_string(port_) +
                                             "\n" + extra + "\n[logging]\nsystem = file|console\n" +
                                             db);
  }

  TempDir dir_;
  int port_;
  std::string program_ = HALVANI_HEADLESS_BIN;
  std::vector<std::string> env_;
  Process proc_;
};

// One halvani-headless with the example configuration for a whole suite: starting a sanitized
// build takes a while.
class SharedHalvaniSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    halvani_ = new Halvani();
    ASSERT_TRUE(halvani_->start()) << halvani_->process().err();
  }
  static void TearDownTestSuite() {
    halvani_->process().signal(SIGTERM);
    EXPECT_EQ(halvani_->process().wait_exit(), 0);
    delete halvani_;
    halvani_ = nullptr;
  }

  static inline Halvani* halvani_ = nullptr;
};

// ---- STX frames ----

inline std::string stx_frame(const std::string& id, const std::string& body) {
  return "\x02" + id + "\x1c" + body + "\x03";
}

// The whole frames at the front of `bytes`.
inline std::vector<std::string> stx_frames(const std::string& bytes) {
  std::vector<std::string> frames;
  size_t pos = 0;
  while (true) {
    size_t end = bytes.find('\x03', pos);
    if (end == std::string::npos) break;
    frames.push_back(bytes.substr(pos, end + 1 - pos));
    pos = end + 1;
  }
  return frames;
}

struct StxReply {
  std::string id;
  std::map<std::string, std::string> pairs;
  size_t lines = 0;
  bool framed = false;  // STX, FS and ETX where they belong
};

inline StxReply parse_stx(const std::string& frame) {
  StxReply r;
  const size_t fs = frame.find('\x1c');
  r.framed = frame.size() >= 3 && frame.front() == '\x02' && frame.back() == '\x03' &&
             fs != std::string::npos;
  if (!r.framed) return r;
  r.id = frame.substr(1, fs - 1);
  std::string body = frame.substr(fs + 1, frame.size() - fs - 2);
  size_t pos = 0;
  while (pos < body.size()) {
    size_t end = body.find("\r\n", pos);
    if (end == std::string::npos) end = body.size();
    const std::string line = body.substr(pos, end - pos);
    const size_t eq = line.find('=');
    if (eq != std::string::npos) {
      r.pairs[line.substr(0, eq)] = line.substr(eq + 1);
      ++r.lines;
    }
    pos = end + 2;
  }
  return r;
}

// ---- HTTP over the TLS client ----

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// The first whole HTTP response of `bytes` (Content-Length framed), if there is one.
inline bool parse_http(const std::string& bytes, HttpReply* out) {
  const size_t head_end = bytes.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  HttpReply r;
  std::istringstream head(bytes.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  if (std::sscanf(line.c_str(), "HTTP/1.1 %d", &r.status) != 1) return false;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t v = colon + 1;
    while (v < line.size() && line[v] == ' ') ++v;
    r.headers[name] = line.substr(v);
  }
  const auto cl = r.headers.find("content-length");
  const size_t length = cl == r.headers.end() ? 0 : std::stoul(cl->second);
  if (bytes.size() < head_end + 4 + length) return false;
  r.body = bytes.substr(head_end + 4, length);
  *out = r;
  return true;
}

inline std::string http_post(int port, const std::string& body, const std::string& type) {
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// Runs a shell command and returns what it printed on standard output.
inline std::string run_command(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Runs curl and returns what it printed (headers with -i).
inline std::string curl(const std::string& args) {
  return run_command("curl -sk -i --max-time 60 " + args + " 2>&1");
}

// Waits until `done` holds, asking again after each change in `dir` (a file made or written)
// and at least every `slice` (which bounds a change that came before the watch, or a condition
// that no file shows); false when `bound` passed first.
inline bool wait_for_change(const std::string& dir, const std::function<bool()>& done,
                            std::chrono::milliseconds slice = std::chrono::milliseconds(1000),
                            std::chrono::seconds bound = kGuard) {
  const int ifd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  inotify_add_watch(ifd, dir.c_str(), IN_CREATE | IN_MODIFY);
  const auto deadline = std::chrono::steady_clock::now() + bound;
  bool ok = done();
  while (!ok && std::chrono::steady_clock::now() < deadline) {
    pollfd p{ifd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(slice.count())) > 0) {
      char events[4096];
      while (read(ifd, events, sizeof events) > 0) {
      }
    }
    ok = done();
  }
  close(ifd);
  return ok;
}

// The CA, server certificate and standin key of the simulators, made once by a first run of
// payserver-sim: making RSA keys is slow. Empty paths when that run failed.
struct SimKeys {
  std::string ca, cert, key, standin_key;
};
inline const SimKeys& shared_sim_keys() {
  static TempDir dir;
  static const SimKeys keys = [] {
    const std::string d = dir.file("sim");
    Process p;
    const bool made = p.start({PAYSERVER_SIM_BIN, "--port", "0", "--dir", d}) &&
                      p.wait_output([](const std::string& out, const std::string&) {
                        return out.find("request log:") != std::string::npos && out.back() == '\n';
                      });
    p.stop();
    return made ? SimKeys{d + "/caroots/ca.pem", d + "/server.pem", d + "/server.key",
                          d + "/standin.key"}
                : SimKeys{};
  }();
  EXPECT_FALSE(keys.ca.empty()) << "payserver-sim made no keys";
  return keys;
}

// payserver-sim as a process: on a free port, with a directory of its own (its request log), an
// optional scenario file, and the extra arguments given. It serves the shared CA, certificate and
// standin key, or with `own_keys` makes a CA and keys of its own.
class PaySim {
 public:
  explicit PaySim(const std::string& scenario = "", std::vector<std::string> args = {},
                  bool own_keys = false)
      : port_(free_port()), own_keys_(own_keys) {
    args_ = {PAYSERVER_SIM_BIN, "--port", std::to_string(port_), "--dir", dir_.file("sim")};
    if (!own_keys) {
      const SimKeys& keys = shared_sim_keys();
      args_.insert(args_.end(), {"--ca", keys.ca, "--cert", keys.cert, "--key", keys.key,
                                 "--standin-key", keys.standin_key});
    }
    if (!scenario.empty()) {
      write_file(dir_.file("scenario.ini"), scenario);
      args_.push_back("--scenario");
      args_.push_back(dir_.file("scenario.ini"));
    }
    args_.insert(args_.end(), args.begin(), args.end());
  }

  // Starts the process and waits until it has said where its CA and standin key are.
  bool start() { return start_with(args_); }

  // Ends the process and starts it again on the same port and directory, so that its CA and
  // standin key are kept, with `args` added to those it was made with ({"--refuse"}: the
  // server out of reach).
  bool restart(const std::vector<std::string>& args = {}) {
    proc_->stop();
    proc_ = std::make_unique<Process>();
    std::vector<std::string> all = args_;
    all.insert(all.end(), args.begin(), args.end());
    return start_with(all);
  }

  int port() const { return port_; }
  // The private key of the standin key it serves (the shared one, or its own kept in its
  // directory across restarts).
  std::string standin_key_file() const {
    return own_keys_ ? dir_.file("sim") + "/standin.key" : shared_sim_keys().standin_key;
  }
  const std::string& ca_dir() const { return ca_dir_; }
  const std::string& standin_key_id() const { return standin_key_id_; }
  Process& process() { return *proc_; }

 private:
  bool start_with(const std::vector<std::string>& args) {
    if (!proc_->start(args)) return false;
    const bool ready = proc_->wait_output([](const std::string& out, const std::string&) {
      return out.find("request log:") != std::string::npos && out.back() == '\n';
    });
    if (!ready) return false;
    std::string out;
    proc_->wait_output([&](const std::string& o, const std::string&) {
      out = o;
      return true;
    });
    ca_dir_ = line_value(out, "CA directory: ");
    standin_key_id_ = line_value(out, "standin key id: ");
    return !ca_dir_.empty();
  }

 public:
  // The directory of its files: CA, keys, request log.
  std::string dir() const { return dir_.file("sim"); }

  // A [payment_server] section aimed at this simulator, followed by `extra` lines.
  std::string payment_server(const std::string& extra = "") const {
    return "[payment_server]\nhost = 127.0.0.1\nport = " + std::to_string(port_) +
           "\nssl_cadir = " + ca_dir_ + "\n" + extra;
  }

  // The requests of the request log (their pairs, in arrival order), once it holds at least
  // `n` (its lines follow the replies by a few milliseconds); what it holds when the bound ends.
  std::vector<std::map<std::string, std::string>> requests(size_t n) {
    return requests_until(
        [n](const std::vector<std::map<std::string, std::string>>& r) { return r.size() >= n; });
  }

  // A line of the request log: the connection, the request's pairs and its reply's code ("" for
  // a reply without one).
  struct Entry {
    uint64_t conn = 0;
    std::map<std::string, std::string> request;
    std::string code;
  };
  // The request log's lines as they stand.
  std::vector<Entry> entries() {
    std::vector<Entry> out;
    std::istringstream lines(read_file(dir_.file("sim/requests.jsonl")));
    std::string line;
    while (std::getline(lines, line)) {
      const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded() || !j.contains("request")) continue;
      Entry e;
      e.conn = j.value("conn", uint64_t{0});
      e.code = j.value("code", std::string());
      for (const auto& [k, v] : j["request"].items())
        e.request[k] = v.is_string() ? v.get<std::string>() : v.dump();
      out.push_back(std::move(e));
    }
    return out;
  }

  // The requests of the request log once `done` holds for them; what it holds when the bound
  // ends.
  std::vector<std::map<std::string, std::string>> requests_until(
      const std::function<bool(const std::vector<std::map<std::string, std::string>>&)>& done) {
    std::vector<std::map<std::string, std::string>> out;
    wait_for_change(dir_.file("sim"), [&] {
      out = read_log();
      return done(out);
    });
    return out;
  }

 private:
  static std::string line_value(const std::string& text, const std::string& head) {
    const size_t at = text.find(head);
    if (at == std::string::npos) return "";
    const size_t from = at + head.size();
    return text.substr(from, text.find('\n', from) - from);
  }

  std::vector<std::map<std::string, std::string>> read_log() {
    std::vector<std::map<std::string, std::string>> out;
    for (Entry& e : entries()) out.push_back(std::move(e.request));
    return out;
  }

  TempDir dir_;
  int port_;
  bool own_keys_;
  std::vector<std::string> args_;
  std::unique_ptr<Process> proc_ = std::make_unique<Process>();
  std::string ca_dir_, standin_key_id_;
};

}  // namespace e2e
