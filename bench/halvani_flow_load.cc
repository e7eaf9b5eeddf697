// halvani_flow_load: requests per second of passthrough sales through halvani-headless (each a
// password check and a sale at the simulated payment server, payserver-sim --lanes 4) beside
// STX version requests on the same process, and the simulator's own rate for the same pair of
// requests sent to it directly by the same client; keep-alive TLS connections, the example
// configuration pointed at the simulator.
//
//   halvani_flow_load [--connections N] [--seconds S] [--warmup S] [--client-threads T]

#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "load_client.h"

namespace {

using namespace load;

std::string frame(const std::string& id, const std::string& body) {
  return "\x02" + id + "\x1c" + body + "\x03";
}

// Replaces the value of `key = ...` in the text (the first such line).
void set_line(std::string* ini, const std::string& key, const std::string& value) {
  const size_t at = ini->find("\n" + key + " =");
  if (at == std::string::npos) return;
  const size_t eol = ini->find('\n', at + 1);
  ini->replace(at + 1, eol - at - 1, key + " = " + value);
}

// The value after `head` on its line of `text`.
std::string line_value(const std::string& text, const std::string& head) {
  const size_t at = text.find(head);
  if (at == std::string::npos) return "";
  const size_t from = at + head.size();
  return text.substr(from, text.find('\n', from) - from);
}

}  // namespace

int main(int argc, char** argv) {
  LoadOptions o;
  if (!parse_args(argc, argv,
                  {{"--connections", &o.connections},
                   {"--seconds", &o.seconds},
                   {"--warmup", &o.warmup},
                   {"--client-threads", &o.client_threads}}))
    return 1;
  signal(SIGPIPE, SIG_IGN);
  const std::string dir = temp_dir("halvani_flow_load");
  if (dir.empty()) return 1;

  const int sport = free_port();
  pid_t sim = spawn({PAYSERVER_SIM_BIN, "--port", std::to_string(sport), "--dir", dir + "/sim",
                     "--lanes", "4"},
                    dir + "/sim.out");
  if (!wait_port(sport, sim)) {
    std::fprintf(stderr, "payserver-sim did not start:\n%s\n", read_file(dir + "/sim.out").c_str());
    return 1;
  }
  const std::string ca_dir = line_value(read_file(dir + "/sim.out"), "CA directory: ");

  const int hport = free_port();
  std::string config = example_config(HALVANI_SOURCE_DIR, hport);
  if (config.empty() || ca_dir.empty()) {
    std::fprintf(stderr, "no client port line in config/halvani.ini, or no CA directory\n");
    stop(sim, SIGTERM);
    return 1;
  }
  set_line(&config, "port", std::to_string(sport));  // the first port line: the payment server's
  set_line(&config, "ssl_cadir", ca_dir);
  write_file(dir + "/halvani.ini", config);
  pid_t halvani = spawn({HALVANI_HEADLESS_BIN, "-c", dir + "/halvani.ini"}, dir + "/halvani.out");
  if (!wait_port(hport, halvani)) {
    std::fprintf(stderr, "halvani-headless did not start:\n%s\n",
                 read_file(dir + "/halvani.out").c_str());
    stop(sim, SIGTERM);
    return 1;
  }
  std::printf("%d keep-alive TLS connections, %d s measured after %d s warm-up, %d client "
              "threads; payserver-sim with 4 lanes\n\n",
              o.connections, o.seconds, o.warmup, o.client_threads);

  const std::string credentials = "username=bench\r\npassword=bench-pw\r\n";
  const std::string version = frame("V", "h_action=version\r\n");
  const std::string sale = frame(
      "S", "h_action=passthrough\r\naction=sale\r\namount=5.00\r\naccount=1111\r\n" + credentials);
  const Figures h_version = measure(o, hport, Wire::kStx, version, "h_errorcode=SUCCESS", halvani);
  const Figures h_sale = measure(o, hport, Wire::kStx, sale, "h_errorcode=SUCCESS", halvani);
  const int h_exit = stop(halvani, SIGTERM);

  // The simulator alone, asked for the same two requests a passthrough sale makes.
  Run run;
  run.wire = Wire::kStx;
  run.requests = {frame("C", "action=chkpwd\r\ntimeout=30\r\n" + credentials),
                  frame("S", "action=sale\r\namount=5.00\r\naccount=1111\r\ntimeout=30\r\n" +
                                 credentials)};
  run.expect = "code=AUTH";
  Figures s_pair;
  {
    Client client(sport, o.connections, o.client_threads, &run);
    if (client.wait_connected()) {
      std::this_thread::sleep_for(std::chrono::seconds(o.warmup));
      run.measuring = true;
      const auto t0 = Clock::now();
      std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
      run.measuring = false;
      const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      run.stopping = true;
      std::vector<uint32_t> lat = client.take_latencies();
      s_pair.requests = lat.size();
      s_pair.rps = static_cast<double>(lat.size()) / secs / 2;  // pairs per second
      s_pair.p50_ms = percentile(lat, 0.50);
      s_pair.p90_ms = percentile(lat, 0.90);
      s_pair.p99_ms = percentile(lat, 0.99);
      s_pair.p999_ms = percentile(lat, 0.999);
      s_pair.errors = client.errors();
      s_pair.ok = s_pair.requests > 0 && s_pair.errors == 0;
    }
  }
  stop(sim, SIGTERM);

  print("Halvani STX version", h_version);
  print("Halvani STX passthrough sale", h_sale);
  print("payserver-sim chkpwd+sale pairs", s_pair);
  std::printf("\nhalvani-headless exited with %d after SIGTERM\n", h_exit);

  bool pass = h_version.ok && h_sale.ok && s_pair.ok;
  if (pass) {
    const double to_version = h_sale.rps / h_version.rps;
    const double to_sim = h_sale.rps / s_pair.rps;
    std::printf("\npassthrough sales per second    target   measured\n");
    std::printf("to STX version                 >= 0.50x    %.2fx\n", to_version);
    std::printf("to the simulator's pair rate   >= 0.80x    %.2fx (when the simulator is the "
                "ceiling)\n",
                to_sim);
    pass = to_version >= 0.5 || to_sim >= 0.8;
  }
  std::printf("\n%s\n", pass ? "all targets met" : "TARGETS NOT MET");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return pass ? 0 : 2;
}
