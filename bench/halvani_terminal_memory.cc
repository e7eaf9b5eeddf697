// halvani_terminal_memory: halvani-headless's resident memory against payserver-sim, in two
// measures of one run (each on a process of its own):
//
// 1. Sales through one ingenico-rba-sim whose every card prompt is answered with a 1 MiB frame
//    (the card wait, halvani.cardwait = 1, ends each sale with TIMEOUT): RSS after the sales
//    minus RSS after the first. Target: under 8 MB over 200 sales.
// 2. Swipe sales on as many terminal addresses, each an ingenico-rba-sim of its own started for
//    its sale and stopped once Halvani has closed the device: RSS after them minus RSS after the
//    first few addresses, in total and per address. What stays per address is the device map's
//    record and the device's closed handle (kept to open the terminal again at its next sale).
//
//   halvani_terminal_memory [--frame-sales N] [--addresses N] [--workers N]
//                           [--parts frames,addresses]

#include <signal.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/tls_client.h"
#include "load_client.h"

namespace {

using namespace load;

constexpr char kCredentials[] = "username=bench\r\npassword=bench-pw\r\n";
// Long enough for the closing display and the close after a sale's reply.
constexpr auto kCloseTime = std::chrono::seconds(5);

std::string sale(int port) {
  return frame("S", "h_action=txnrequest\r\nh_device=IP:127.0.0.1:" + std::to_string(port) +
                        "\r\nh_devicetype=ingenico_rba\r\naction=sale\r\namount=10.00\r\n" +
                        kCredentials);
}

// The reply of one request on a connection of its own, sent again while the device is in use.
std::string ask(int halvani_port, const std::string& request) {
  for (;;) {
    support::TlsClient c(halvani_port);
    const std::string reply = c.send(request) ? c.take_through('\x03') : std::string();
    if (reply.find("DEVICE_INUSE") == std::string::npos) return reply;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// An ingenico-rba-sim on a port of its choosing with `scenario` (none when empty), its output in
// dir/name.out; its pid, or -1.
pid_t start_terminal(const std::string& dir, const std::string& name, const std::string& scenario,
                     int* port) {
  std::vector<std::string> args = {
      INGENICO_RBA_SIM_BIN, "--port", "0", "--enc", "0", "--card", "swipe", "--choice", "N"};
  if (!scenario.empty()) {
    write_file(dir + "/" + name + ".ini", scenario);
    args.insert(args.end(), {"--scenario", dir + "/" + name + ".ini"});
  }
  const std::string out = dir + "/" + name + ".out";
  const pid_t pid = spawn(args, out);
  const std::string head = "listening 127.0.0.1:";
  for (int i = 0; i < 3000 && pid > 0; ++i) {
    const std::string first = line_value(read_file(out), head);
    if (!first.empty() && port_accepts(*port = std::atoi(first.c_str()))) return pid;
    if (waitpid(pid, nullptr, WNOHANG) == pid) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop(pid, SIGKILL);
  return -1;
}

// The STX frame of the 1 MiB payload, as raw bytes in the rules' notation.
std::string big_frame_notation() {
  std::string payload = "23.0M" + std::string(1 << 20, 'A');
  uint8_t lrc = 0x03;
  for (char c : payload) lrc ^= static_cast<uint8_t>(c);
  char tail[16];
  std::snprintf(tail, sizeof tail, "<03><%02X>", lrc);
  return "<02>" + payload + tail;
}

struct Stack {
  std::string dir;
  FlowStack flow;
  bool ok = false;
};

// payserver-sim and halvani-headless with `halvani_lines` in its [halvani] section.
Stack start_stack(const char* name, const std::string& halvani_lines) {
  Stack s;
  s.dir = temp_dir(name);
  if (s.dir.empty() || !start_flow_stack(s.dir, PAYSERVER_SIM_BIN, HALVANI_HEADLESS_BIN,
                                         HALVANI_SOURCE_DIR, &s.flow))
    return s;
  if (halvani_lines.empty()) {
    s.ok = true;
    return s;
  }
  // Started again with the lines added.
  stop(s.flow.halvani, SIGTERM);
  std::string config = read_file(s.dir + "/halvani.ini");
  const size_t at = config.find("\n[halvani]\n");
  if (at == std::string::npos) return s;
  config.insert(at + 11, halvani_lines);
  write_file(s.dir + "/halvani.ini", config);
  s.flow.halvani =
      spawn({HALVANI_HEADLESS_BIN, "-c", s.dir + "/halvani.ini"}, s.dir + "/halvani.out");
  s.ok = wait_port(s.flow.port, s.flow.halvani);
  return s;
}

void stop_stack(Stack& s) {
  stop(s.flow.halvani, SIGTERM);
  stop(s.flow.sim, SIGTERM);
  std::error_code ec;
  std::filesystem::remove_all(s.dir, ec);
}

bool big_frames(int sales) {
  Stack s = start_stack("halvani_terminal_memory_frames", "cardwait = 1\n");
  if (!s.ok) return false;
  int port = 0;
  const pid_t term = start_terminal(
      s.dir, "terminal", "[rule big]\non = 23.\nraw = yes\nreply = " + big_frame_notation() + "\n",
      &port);
  bool ok = term > 0;
  long before = 0;
  for (int i = 0; ok && i < sales; ++i) {
    const std::string reply = ask(s.flow.port, sale(port));
    if (reply.find("h_errorcode=TIMEOUT") == std::string::npos) {
      std::fprintf(stderr, "sale %d: %s\n", i, reply.c_str());
      ok = false;
    }
    if (i == 0) before = rss_kib(s.flow.halvani);
  }
  const long after = rss_kib(s.flow.halvani);
  if (ok)
    std::printf(
        "1 MiB frame per sale: %d sales, RSS %ld -> %ld KiB, %+ld KiB (%.1f KiB per sale)\n", sales,
        before, after, after - before,
        static_cast<double>(after - before) / (sales > 1 ? sales - 1 : 1));
  if (term > 0) stop(term, SIGTERM);
  stop_stack(s);
  return ok;
}

// Sales on `addresses` terminals, `workers` at a time; each terminal is stopped once its device
// had the time to close.
bool many_addresses(int addresses, int workers) {
  Stack s = start_stack("halvani_terminal_memory_addresses", "");
  if (!s.ok) return false;
  constexpr int kWarmup = 20;
  std::mutex mu;
  int next = 0, failed = 0;
  long before = 0;
  std::string first_error;
  auto work = [&] {
    std::deque<std::pair<pid_t, Clock::time_point>> closing;
    for (;;) {
      int i;
      {
        std::lock_guard g(mu);
        if (next >= addresses || failed) break;
        i = next++;
      }
      int port = 0;
      const pid_t term = start_terminal(s.dir, "t" + std::to_string(i), "", &port);
      const std::string reply = term > 0 ? ask(s.flow.port, sale(port)) : "no terminal";
      if (reply.find("code=AUTH") == std::string::npos) {
        std::lock_guard g(mu);
        if (!failed++) first_error = reply;
      }
      if (term > 0) closing.emplace_back(term, Clock::now());
      while (!closing.empty() && Clock::now() - closing.front().second > kCloseTime) {
        stop(closing.front().first, SIGTERM);
        closing.pop_front();
      }
      if (i == kWarmup) {
        std::lock_guard g(mu);
        before = rss_kib(s.flow.halvani);
      }
    }
    for (const auto& [pid, at] : closing) {
      std::this_thread::sleep_until(at + kCloseTime);
      stop(pid, SIGTERM);
    }
  };
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) threads.emplace_back(work);
  for (std::thread& t : threads) t.join();
  const long after = rss_kib(s.flow.halvani);
  const bool ok = failed == 0;
  if (ok)
    std::printf("%d addresses: RSS %ld -> %ld KiB, %+ld KiB (%.2f KiB per address)\n", addresses,
                before, after, after - before,
                static_cast<double>(after - before) / (addresses - kWarmup));
  else
    std::printf("%d addresses: %d sales failed, the first: %s\n", addresses, failed,
                first_error.c_str());
  stop_stack(s);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  int frame_sales = 200, addresses = 2000, workers = 16;
  std::string parts = "frames,addresses";
  if (!parse_args(
          argc, argv,
          {{"--frame-sales", &frame_sales}, {"--addresses", &addresses}, {"--workers", &workers}},
          {{"--parts", &parts}}))
    return 1;
  signal(SIGPIPE, SIG_IGN);
  bool ok = true;
  if (parts.find("frames") != std::string::npos) ok = big_frames(frame_sales) && ok;
  if (parts.find("addresses") != std::string::npos) ok = many_addresses(addresses, workers) && ok;
  return ok ? 0 : 1;
}
