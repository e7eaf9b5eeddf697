// halvani_sale_load: swipe sales through halvani-headless on simulated terminals
// (ingenico-rba-sim, one process each, at fixed addresses) against payserver-sim, for 1, 16 and
// 256 terminals, each taking sales one after another on a client connection of its own.
//
// After each reply the terminal shows the closing display for about two seconds, during which a
// new sale on it is refused (DEVICE_INUSE): each connection sends its next sale every --gap-ms
// (a reply that still finds the terminal in use is sent again at its next turn and counted), the
// connections' turns spread evenly over the gap. Per round: sales per
// second, the client's time per sale (p50, p99), the time the simulators spent on it (their CPU
// time per sale: both answer at once, so that is their share of the sale's time), Halvani's
// added time (the client's less the simulators'), Halvani's CPU time per sale and per `version`
// request measured in the same run, and their ratio; the floor: a sale's 31 exchanges as loopback
// TCP round trips between two threads (the median of many, measured in the same round), and the
// client's p50 against it. Targets: at 16 terminals Halvani adds under 2 ms at p99; its CPU per
// sale is at most 6x its CPU per version request.
//
//   halvani_sale_load [--terminals 1,16,256] [--seconds S] [--gap-ms MS] [--version-seconds S]

#include <netinet/tcp.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "load_client.h"

namespace {

using namespace load;

constexpr char kCredentials[] = "username=bench\r\npassword=bench-pw\r\n";

std::vector<int> counts_of(const std::string& list) {
  std::vector<int> out;
  std::istringstream in(list);
  for (std::string item; std::getline(in, item, ',');)
    if (std::atoi(item.c_str()) > 0) out.push_back(std::atoi(item.c_str()));
  return out;
}

// `n` terminals on free ports, their first lines in dir/terminal<i>.out; false when one did not
// start (those that did are in `pids`).
bool start_terminals(const std::string& dir, int n, std::vector<pid_t>* pids,
                     std::vector<int>* ports) {
  for (int i = 0; i < n; ++i) {
    const int port = free_port();
    const std::string out = dir + "/terminal" + std::to_string(i) + ".out";
    pids->push_back(spawn({INGENICO_RBA_SIM_BIN, "--port", std::to_string(port), "--enc", "0",
                           "--card", "swipe", "--choice", "N"},
                          out));
    ports->push_back(port);
  }
  for (int i = 0; i < n; ++i) {
    if (!wait_port((*ports)[static_cast<size_t>(i)], (*pids)[static_cast<size_t>(i)])) {
      std::fprintf(stderr, "terminal %d did not start\n", i);
      return false;
    }
  }
  return true;
}

// A sale's exchanges with its terminal, payment server and client.
constexpr int kSaleExchanges = 31;

// The median loopback TCP round trip of a small message between two threads, in ms.
double loopback_round_trip_ms() {
  constexpr int kTrips = 2000;
  constexpr size_t kSize = 64;
  const int port = free_port();
  const int lfd = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd, 1) != 0) {
    close(lfd);
    return 0;
  }
  auto full = [](int fd, char* buf, bool in) {
    for (size_t done = 0; done < kSize;) {
      const ssize_t n = in ? recv(fd, buf + done, kSize - done, 0)
                           : send(fd, buf + done, kSize - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  };
  std::thread echo([&] {
    const int fd = accept(lfd, nullptr, nullptr);
    if (fd < 0) return;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char buf[kSize];
    while (full(fd, buf, true) && full(fd, buf, false)) {
    }
    close(fd);
  });
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::vector<uint32_t> trips;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    char buf[kSize] = {};
    for (int i = 0; i < kTrips; ++i) {
      const auto t0 = Clock::now();
      if (!full(fd, buf, false) || !full(fd, buf, true)) break;
      trips.push_back(static_cast<uint32_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count()));
    }
  }
  close(fd);
  echo.join();
  close(lfd);
  return percentile(trips, 0.50);
}

double cpu_of(const std::vector<pid_t>& pids) {
  double total = 0;
  for (pid_t p : pids) total += cpu_tree_seconds(p);
  return total;
}

struct Round {
  double sales_per_s = 0;
  double p50_ms = 0, p99_ms = 0;
  double sims_ms = 0;  // the simulators' CPU time per sale
  double floor_ms = 0;  // kSaleExchanges loopback round trips
  double halvani_sale_us = 0, halvani_version_us = 0;
  uint64_t sales = 0, errors = 0, busy_retries = 0, skipped = 0;
  std::string first_error;
  bool ok = false;
};

Round run_round(const std::string& source_dir, int terminals, int secs, int gap_ms,
                int version_secs) {
  Round r;
  const std::string dir = temp_dir("halvani_sale_load");
  FlowStack stack;
  if (dir.empty() ||
      !start_flow_stack(dir, PAYSERVER_SIM_BIN, HALVANI_HEADLESS_BIN, source_dir.c_str(), &stack))
    return r;
  std::vector<pid_t> terms;
  std::vector<int> ports;
  if (start_terminals(dir, terminals, &terms, &ports)) {
    Run run;
    run.paced = true;
    run.one_each = true;
    run.expect = "code=AUTH";
    run.retry_on = "DEVICE_INUSE";
    for (int port : ports)
      run.requests.push_back(
          frame("S", "h_action=txnrequest\r\nh_device=IP:127.0.0.1:" + std::to_string(port) +
                         "\r\nh_devicetype=ingenico_rba\r\naction=sale\r\n"
                         "amount=10.00\r\n" +
                         kCredentials));
    Client client(stack.port, terminals, 2, &run);
    if (client.wait_connected()) {
      // The first sale of a terminal opens it (and reboots it to its settings): not measured.
      client.pace(1, gap_ms, true);
      const uint64_t retries0 = client.retries();
      run.measuring = true;
      const double h0 = cpu_tree_seconds(stack.halvani);
      const double s0 = cpu_tree_seconds(stack.sim) + cpu_of(terms);
      const auto t0 = Clock::now();
      r.skipped = client.pace(secs, gap_ms, true);
      r.floor_ms = kSaleExchanges * loopback_round_trip_ms();
      const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
      const double halvani_cpu = cpu_tree_seconds(stack.halvani) - h0;
      const double sims_cpu = cpu_tree_seconds(stack.sim) + cpu_of(terms) - s0;
      run.measuring = false;
      run.stopping = true;
      r.busy_retries = client.retries() - retries0;
      r.errors = client.errors();
      r.first_error = client.first_error();
      std::vector<uint32_t> lat = client.take_latencies();
      r.sales = lat.size();
      if (r.sales > 0) {
        r.sales_per_s = static_cast<double>(r.sales) / wall;
        r.p50_ms = percentile(lat, 0.50);
        r.p99_ms = percentile(lat, 0.99);
        r.sims_ms = sims_cpu * 1e3 / static_cast<double>(r.sales);
        r.halvani_sale_us = halvani_cpu * 1e6 / static_cast<double>(r.sales);
      }
      // Version requests on the same process, as many connections (at most 16).
      LoadOptions vo;
      vo.connections = std::min(terminals, 16);
      vo.seconds = version_secs;
      vo.warmup = 1;
      vo.client_threads = 2;
      const Figures v = measure(vo, stack.port, Wire::kStx, frame("V", "h_action=version\r\n"),
                                "h_errorcode=SUCCESS", stack.halvani);
      r.halvani_version_us = v.server_us;
      r.ok = r.sales > 0 && r.errors == 0 && v.ok;
    }
  }
  for (pid_t p : terms) stop(p, SIGTERM);
  stop(stack.halvani, SIGTERM);
  stop(stack.sim, SIGTERM);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 20, gap_ms = 3000, version_seconds = 5;
  std::string terminals = "1,16,256";
  if (!parse_args(
          argc, argv,
          {{"--seconds", &seconds}, {"--gap-ms", &gap_ms}, {"--version-seconds", &version_seconds}},
          {{"--terminals", &terminals}}))
    return 1;
  signal(SIGPIPE, SIG_IGN);
  std::printf("%9s %9s %9s %9s %9s %9s %9s %11s %11s %6s %8s %9s %9s %9s\n", "terminals",
              "sales/s", "p50 ms", "p99 ms", "sims ms", "+p50 ms", "+p99 ms", "sale cpu us",
              "vers cpu us", "ratio", "in use", "floor ms", "p50/floor", "+p99/+p50");
  bool ok = true;
  for (int n : counts_of(terminals)) {
    const Round r = run_round(HALVANI_SOURCE_DIR, n, seconds, gap_ms, version_seconds);
    if (!r.ok) {
      std::printf("%9d failed: %llu sales, %llu errors %s\n", n,
                  static_cast<unsigned long long>(r.sales),
                  static_cast<unsigned long long>(r.errors), r.first_error.c_str());
      ok = false;
      continue;
    }
    const double added50 = r.p50_ms - r.sims_ms, added99 = r.p99_ms - r.sims_ms;
    std::printf("%9d %9.1f %9.2f %9.2f %9.3f %9.2f %9.2f %11.0f %11.0f %6.1f %8llu %9.2f %9.2f %9.2f\n",
                n, r.sales_per_s, r.p50_ms, r.p99_ms, r.sims_ms, added50, added99,
                r.halvani_sale_us, r.halvani_version_us,
                r.halvani_version_us > 0 ? r.halvani_sale_us / r.halvani_version_us : 0,
                static_cast<unsigned long long>(r.busy_retries), r.floor_ms,
                r.floor_ms > 0 ? r.p50_ms / r.floor_ms : 0, added50 > 0 ? added99 / added50 : 0);
  }
  return ok ? 0 : 1;
}
