// halvani_txn_load: the card sale flow of halvani-headless-scripted (its ingenico_rba devices are
// the scripted device double) against payserver-sim, in two measures of one run:
//
// 1. Swipe sales in a row on one client connection (txnrequest on a scripted device that
//    answers the card at once): Halvani's p50 and p99 beside the simulator's own for the same
//    two exchanges (chkpwd, then sale) sent straight to it by the same client, and where the
//    added time goes: STX version requests (the client side alone) and passthrough sales (the
//    client side and the payment server link, no device) on the same process.
//    Targets: at most 5x the simulator's p50 and 8x its p99.
// 2. Transactions started and left waiting for their finish (txnstart, one scripted device
//    each), each polled with status ten times a second: the database is not written per poll
//    (its files are not modified while the polls run; the user's last-seen time is written at
//    most once a minute), and the server's CPU time per poll is at most 2x that of a version
//    request sent at the same pace in the same run.
//
//   halvani_txn_load [--sales N] [--waiting N] [--poll-seconds S] [--version-seconds S]

#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "../tests/support/secrets_check.h"
#include "../tests/support/tls_client.h"
#include "load_client.h"

namespace {

using namespace load;

constexpr char kCredentials[] = "username=bench\r\npassword=bench-pw\r\n";

// `n` items in a row, each the given frames one after another (a frame whose reply holds
// `retry_on` is sent again, inside the item's time); every reply must hold `expect`.
// The server's CPU time per item when `server` is given.
Figures serial_items(int port, int n, const std::vector<std::string>& frames,
                     const std::string& expect, const std::string& retry_on = "",
                     pid_t server = 0) {
  support::TlsClient c(port);
  // Each request is sent once the reply to the one before came.
  auto exchange = [&c](const std::string& request) {
    return c.send(request) ? c.take_through('\x03') : std::string();
  };
  std::vector<uint32_t> lat;
  Figures f;
  const double cpu0 = server ? cpu_tree_seconds(server) : 0;
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    const auto start = Clock::now();
    for (const std::string& fr : frames) {
      std::string reply = exchange(fr);
      while (!retry_on.empty() && reply.find(retry_on) != std::string::npos) {
        ++f.retries;
        reply = exchange(fr);
      }
      if (reply.find(expect) == std::string::npos) {
        ++f.errors;
        if (f.first_error.empty()) f.first_error = reply.empty() ? "(no reply)" : reply;
      }
    }
    lat.push_back(static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count()));
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (server) f.server_us = (cpu_tree_seconds(server) - cpu0) * 1e6 / n;
  f.requests = lat.size();
  f.rps = static_cast<double>(lat.size()) / secs;
  f.p50_ms = percentile(lat, 0.50);
  f.p90_ms = percentile(lat, 0.90);
  f.p99_ms = percentile(lat, 0.99);
  f.p999_ms = percentile(lat, 0.999);
  f.ok = f.requests > 0 && f.errors == 0;
  return f;
}

// What a paced run measured.
struct Paced {
  uint64_t answered = 0;
  uint64_t errors = 0;
  uint64_t skipped = 0;
  double cpu_us = 0;  // the server's CPU time per reply
  std::string first_error;
  bool ok = false;
};

// Connection i sends requests[i] every `interval_ms`: one turn unmeasured, `during()`, then
// `secs` seconds measured, `after()`. Every reply must hold `expect`.
template <typename During, typename After>
Paced paced_run(int port, std::vector<std::string> requests, const std::string& expect, int secs,
                int interval_ms, pid_t server, During during, After after) {
  Run run;
  run.requests = std::move(requests);
  run.one_each = true;
  run.paced = true;
  run.expect = expect;
  Paced p;
  Client client(port, static_cast<int>(run.requests.size()), 2, &run);
  if (!client.wait_connected()) return p;
  client.pace(1, interval_ms);
  during();
  run.measuring = true;
  const double cpu0 = cpu_tree_seconds(server);
  p.skipped = client.pace(secs, interval_ms);
  const double cpu = cpu_tree_seconds(server) - cpu0;
  run.measuring = false;
  after();
  run.stopping = true;
  p.errors = client.errors();
  p.first_error = client.first_error();
  p.answered = client.take_latencies().size();
  p.cpu_us = p.answered ? cpu * 1e6 / static_cast<double>(p.answered) : 0;
  p.ok = p.answered > 0 && p.errors == 0;
  return p;
}

// Counts the modifications of the files of a directory (the database, its WAL and journal)
// between start and stop.
class WriteCounter {
 public:
  explicit WriteCounter(const std::string& dir) : fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    inotify_add_watch(fd_, dir.c_str(), IN_MODIFY | IN_CREATE);
  }
  ~WriteCounter() { close(fd_); }
  // Drops what came so far.
  void reset() { (void)drain(); }
  // The modifications since the last call, by file name.
  std::map<std::string, uint64_t> drain() {
    std::map<std::string, uint64_t> out;
    alignas(inotify_event) char buf[8192];
    ssize_t n;
    while ((n = read(fd_, buf, sizeof buf)) > 0) {
      for (char* p = buf; p < buf + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        ++out[e->len ? e->name : "?"];
        p += sizeof(inotify_event) + e->len;
      }
    }
    return out;
  }

 private:
  int fd_;
};

long file_size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

struct Options {
  int sales = 2000;
  int waiting = 64;
  int poll_seconds = 30;
  int version_seconds = 10;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse_args(argc, argv,
                  {{"--sales", &o.sales},
                   {"--waiting", &o.waiting},
                   {"--poll-seconds", &o.poll_seconds},
                   {"--version-seconds", &o.version_seconds}}))
    return 1;
  signal(SIGPIPE, SIG_IGN);
  const std::string dir = temp_dir("halvani_txn_load");
  if (dir.empty()) return 1;

  // SIM0001 for the sales in a row; one device per waiting transaction after it. Each answers
  // the card at once with the secret test card's tracks; the text display is on.
  const std::string track = support::kSecretCard.trackdata();
  std::string script;
  for (int i = 0; i <= o.waiting; ++i)
    script += "[device " + sim_serial(i) + "]\ncaps = MSR|CONFIRM\n[answer " + sim_serial(i) +
              " payment_start]\ntrackdata = " + track + "\n";
  write_file(dir + "/devices.ini", script);
  // Inherited by the program started next.
  setenv("HALVANI_SCRIPTED_DEVICE", (dir + "/devices.ini").c_str(), 1);
  FlowStack stack;
  if (!start_flow_stack(dir, PAYSERVER_SIM_BIN, HALVANI_SCRIPTED_BIN, HALVANI_SOURCE_DIR, &stack))
    return 1;
  const pid_t halvani = stack.halvani;

  // ---- 1. sales in a row ----
  auto device = [](int i) {
    return "h_device=HID:" + sim_serial(i) + "\r\nh_devicetype=ingenico_rba\r\n";
  };
  const std::string sale = frame(
      "S", "h_action=txnrequest\r\naction=sale\r\namount=10.00\r\n" + device(0) + kCredentials);
  const std::string passthrough = frame(
      "P", std::string("h_action=passthrough\r\naction=sale\r\namount=10.00\r\naccount=1111\r\n") +
               kCredentials);
  const std::string version = frame("V", "h_action=version\r\n");
  const std::string sim_chkpwd = frame("1", std::string("action=chkpwd\r\n") + kCredentials);
  const std::string sim_sale = frame("2", std::string("action=sale\r\namount=10.00\r\ntrackdata=") +
                                              track + "\r\n" + kCredentials);
  const int warm = std::max(1, o.sales / 20);
  // Warm-up: the merchant's data, BIN ranges and the password are loaded by the first requests.
  serial_items(stack.port, warm, {sale}, "h_errorcode=SUCCESS", "h_errorcode=DEVICE_INUSE");
  serial_items(stack.sim_port, warm, {sim_chkpwd, sim_sale}, "code=AUTH");
  const Figures h_sale = serial_items(stack.port, o.sales, {sale}, "h_errorcode=SUCCESS",
                                      "h_errorcode=DEVICE_INUSE", halvani);
  const Figures s_pair =
      serial_items(stack.sim_port, o.sales, {sim_chkpwd, sim_sale}, "code=AUTH", "", stack.sim);
  const Figures h_pass =
      serial_items(stack.port, o.sales, {passthrough}, "h_errorcode=SUCCESS", "", halvani);
  const Figures h_version =
      serial_items(stack.port, o.sales, {version}, "h_errorcode=SUCCESS", "", halvani);

  std::printf("%d requests in a row on one keep-alive TLS connection each\n\n", o.sales);
  print("Halvani swipe sale (txnrequest)", h_sale);
  print("payserver-sim chkpwd + sale", s_pair);
  print("Halvani passthrough sale", h_pass);
  print("Halvani STX version", h_version);
  bool pass = h_sale.ok && s_pair.ok && h_pass.ok && h_version.ok;
  if (pass) {
    std::printf("\nswipe sale to the simulator's pair    target   measured\n");
    std::printf("p50                                  <= 5.00x   %6.2fx\n",
                h_sale.p50_ms / s_pair.p50_ms);
    std::printf("p99                                  <= 8.00x   %6.2fx\n",
                h_sale.p99_ms / s_pair.p99_ms);
    std::printf(
        "\nadded p50 %.3f ms: the client side (version) %.3f ms, the payment server link and the\n"
        "request machine beyond the simulator (passthrough - simulator - version) %.3f ms, the\n"
        "device flow (txnrequest - passthrough) %.3f ms\n",
        h_sale.p50_ms - s_pair.p50_ms, h_version.p50_ms,
        h_pass.p50_ms - s_pair.p50_ms - h_version.p50_ms, h_sale.p50_ms - h_pass.p50_ms);
    pass = h_sale.p50_ms <= 5 * s_pair.p50_ms && h_sale.p99_ms <= 8 * s_pair.p99_ms;
  }

  // ---- 2. waiting transactions polled ----
  std::vector<std::string> starts, poll_frames, version_frames;
  for (int i = 1; i <= o.waiting; ++i) {
    const std::string id = "T" + std::to_string(i);
    starts.push_back(frame("S" + id, "h_action=txnstart\r\naction=sale\r\nh_id=" + id + "\r\n" +
                                         device(i) + kCredentials));
    poll_frames.push_back(frame("Q" + id, "h_action=status\r\nh_id=" + id + "\r\n" + kCredentials));
    version_frames.push_back(version);
  }
  std::map<std::string, uint64_t> writes;
  long wal_before = -1, wal_after = -1;
  const std::string data = dir + "/data";
  // The starts stay connected while they wait; each answers once its card was read.
  Run start_run;
  start_run.requests = starts;
  start_run.one_each = true;
  start_run.per_conn_limit = 1;
  start_run.expect = "verbiage=Transaction started";
  Client starters(stack.port, o.waiting, 2, &start_run);
  bool waiting_ok = starters.wait_connected() &&
                    starters.wait([&] { return start_run.finished.load() >= o.waiting; }, 120) &&
                    starters.errors() == 0;
  if (!waiting_ok)
    std::printf("\n%d of %d txnstarts answered; first other reply: %s\n", start_run.finished.load(),
                o.waiting, starters.first_error().c_str());
  Paced polls, versions;
  if (waiting_ok) {
    WriteCounter counter(data);
    polls = paced_run(
        stack.port, poll_frames, "h_errorcode=SUCCESS", o.poll_seconds, 100, halvani,
        [&] {
          counter.reset();
          wal_before = file_size(data + "/halvani.db-wal");
        },
        [&] {
          wal_after = file_size(data + "/halvani.db-wal");
          writes = counter.drain();
        });
    auto nothing = [] {};
    versions = paced_run(stack.port, version_frames, "h_errorcode=SUCCESS", o.version_seconds, 100,
                         halvani, nothing, nothing);
  }
  const int h_exit = stop(halvani, SIGKILL);
  stop(stack.sim, SIGTERM);

  for (const auto& [name, p] : {std::pair<const char*, const Paced*>{"status poll", &polls},
                                {"version request", &versions}})
    if (p->errors)
      std::printf("\n%llu %ss failed; first: %s\n", static_cast<unsigned long long>(p->errors),
                  name, p->first_error.c_str());
  waiting_ok = waiting_ok && polls.ok && versions.ok;
  std::printf(
      "\n%d txnstarts waiting, each polled with status every 100 ms for %d s: %llu polls "
      "answered (%llu turns skipped, the poll before still unanswered)\n",
      o.waiting, o.poll_seconds, static_cast<unsigned long long>(polls.answered),
      static_cast<unsigned long long>(polls.skipped));
  uint64_t modified = 0;
  for (const auto& [name, n] : writes) {
    std::printf("  %s modified %llu times while polling\n", name.c_str(),
                static_cast<unsigned long long>(n));
    modified += n;
  }
  std::printf("  WAL %ld bytes before the polls, %ld after\n", wal_before, wal_after);
  std::printf(
      "  server CPU %.1f us per poll, %.1f us per version request (%llu at the same pace)\n",
      polls.cpu_us, versions.cpu_us, static_cast<unsigned long long>(versions.answered));
  // One user: at most one write a minute, each a few modifications of the database's files.
  const uint64_t allowed = 8 * static_cast<uint64_t>((o.poll_seconds + 59) / 60);
  if (waiting_ok) {
    std::printf("\nwaiting transactions polled             target   measured\n");
    std::printf("database modifications while polling  <= %3llu     %6llu\n",
                static_cast<unsigned long long>(allowed),
                static_cast<unsigned long long>(modified));
    std::printf("CPU per poll to per version request   <= 2.00x   %6.2fx\n",
                versions.cpu_us > 0 ? polls.cpu_us / versions.cpu_us : 0.0);
  }
  pass = pass && waiting_ok && modified <= allowed && polls.cpu_us <= 2 * versions.cpu_us;
  std::printf(
      "\nhalvani-headless-scripted ended with %d (SIGKILL: its transactions were still "
      "waiting)\n",
      h_exit);
  std::printf("\n%s\n", pass ? "all targets met" : "TARGETS NOT MET");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return pass ? 0 : 2;
}
