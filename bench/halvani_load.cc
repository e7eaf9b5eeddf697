// halvani_load: drives N keep-alive TLS connections against halvani-headless (STX and REST
// version requests, the example configuration with its logging) and against nginx serving a
// small static JSON over TLS with as many workers as Halvani's event pool has lanes, on the same
// machine with the same client, and reports requests per second, latency percentiles, their
// ratios, and the memory an idle client connection costs Halvani.
//
//   halvani_load [--connections N] [--seconds S] [--warmup S] [--client-threads T]
//                [--idle N] [--nginx PATH]

#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "load_client.h"

namespace {

using namespace load;

// Derives from LoadOptions so that the same object goes straight to measure(), while
// idle_cost_kib() reads the extra count.
struct Options : LoadOptions {
  int idle = 500;
  std::string nginx = "/usr/sbin/nginx";
};

// Resident memory a server adds per idle TLS client connection, in KiB.
double idle_cost_kib(const Options& o, int port, pid_t pid) {
  // With sending off, the connections finish their handshakes and then sit idle, so the growth is
  // connection state and not request traffic.
  Run run;
  run.send_requests = false;
  // The baseline has to be read before the Client exists, because its constructor is given the
  // port and the connection count.
  const long before = rss_tree_kib(pid);
  Client client(port, o.idle, o.client_threads, &run);
  // -1 means no figure could be taken; main() turns it into a missed target for Halvani.
  if (!client.wait_connected()) return -1;
  // Let the server finish its side of the last handshakes.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long after = rss_tree_kib(pid);
  // For example, growth of 20000 KiB over 500 connections gives 40.0 KiB each.
  return static_cast<double>(after - before) / o.idle;
}

// The lanes of Halvani's event loop for a configuration: one for "single", else its pool's
// (the processor count, at least 2).
unsigned halvani_threads(const std::string& ini) {
  // Scans for lines that begin with event_loop at column zero, so indented or commented lines
  // don't count. "event_loop = Single" is cut after the '=', lowercased and matched as "single",
  // giving 1; any other value falls through to the pool size.
  std::istringstream in(ini);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("event_loop", 0) != 0) continue;
    std::string v = line.substr(line.find('=') + 1);
    for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (v.find("single") != std::string::npos) return 1;
  }
  // hardware_concurrency() may return 0 when the count is unknown; the floor of 2 covers that as
  // well as a single processor.
  return std::max(2u, std::thread::hardware_concurrency());
}

std::string nginx_config(const std::string& dir, int port, unsigned workers) {
  std::string conf;
  // Workers of an nginx started as root otherwise switch to an unprivileged account, which may be
  // unable to read the files under dir.
  if (geteuid() == 0) conf += "user root;\n";
  conf += "worker_processes " + std::to_string(workers) + ";\n";
  // Staying in the foreground keeps the spawned pid the nginx master, which the readiness wait,
  // the memory readings and the final signal all rely on.
  conf += "daemon off;\npid " + dir + "/nginx.pid;\nerror_log " + dir + "/nginx_error.log;\n";
  conf += "events { worker_connections 4096; }\n";
  conf += "http {\n  access_log " + dir + "/nginx_access.log;\n";
  // nginx sets up these directories at start even when unused, so each is moved from its built-in
  // location to dir.
  for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
    conf += std::string("  ") + t + "_temp_path " + dir + "/" + t + ";\n";
  // nginx closes a connection once it has served keepalive_requests requests; the huge limit keeps
  // reconnects and new handshakes out of the measured window.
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
  if (!parse_args(argc, argv,
                  {{"--connections", &o.connections},
                   {"--seconds", &o.seconds},
                   {"--warmup", &o.warmup},
                   {"--client-threads", &o.client_threads},
                   {"--idle", &o.idle}},
                  {{"--nginx", &o.nginx}}))
    return 1;
  // Writing to a connection the server has closed then fails with an error instead of killing the
  // benchmark.
  signal(SIGPIPE, SIG_IGN);
  const std::string dir = temp_dir("halvani_load");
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

  // The frame is STX, the letter L, a file separator, the body and ETX.
  const std::string stx = std::string("\x02") + "L" + "\x1c" + "h_action=version\r\n" + "\x03";
  const std::string rest = "GET /api/v1/system/version HTTP/1.1\r\nHost: localhost\r\n\r\n";
  // The body contains "SUCCESS" in quotes, so the REST run and the nginx run can check replies for
  // the same text.
  const std::string json =
      R"j({"h_errorcode":"SUCCESS","code":"AUTH","verbiage":"0.1.0 BUILD 1 (linux)"})j";
  const std::string get_json = "GET /version.json HTTP/1.1\r\nHost: localhost\r\n\r\n";

  // Halvani.
  const int hport = free_port();
  const std::string config = example_config(HALVANI_SOURCE_DIR, hport);
  if (config.empty()) {
    std::fprintf(stderr, "config/halvani.ini has no client port line\n");
    return 1;
  }
  // Taken from the very configuration Halvani is started with, so nginx gets an equal worker
  // count: 1 for a single loop, 8 on an eight-processor machine with the pool.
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
  const Figures h_stx = measure(o, hport, Wire::kStx, stx, "h_errorcode=SUCCESS", halvani);
  const Figures h_rest = measure(o, hport, Wire::kHttp, rest, "\"SUCCESS\"", halvani);
  // Runs after the two load runs, so memory they left resident is already in the baseline.
  const double idle = idle_cost_kib(o, hport, halvani);
  // Halvani is stopped before nginx starts, so the two never compete for the processors. The exit
  // status is only printed and doesn't affect the verdict.
  const int h_exit = stop(halvani, SIGTERM);

  // nginx.
  std::filesystem::create_directories(dir + "/www");
  // Must lie under www, the root in the nginx configuration, for GET /version.json to find it.
  write_file(dir + "/www/version.json", json);
  const int nport = free_port();
  write_file(dir + "/nginx.conf", nginx_config(dir, nport, workers));
  pid_t nginx =
      spawn({o.nginx, "-p", dir, "-c", dir + "/nginx.conf", "-e", dir + "/nginx_error.log"},
            dir + "/nginx.out");
  Figures n_http;
  double n_idle = -1;
  // A failed nginx start doesn't end the program: Halvani's figures are still printed, and n_idle
  // stays -1.
  if (wait_port(nport, nginx)) {
    n_http = measure(o, nport, Wire::kHttp, get_json, "\"SUCCESS\"", nginx);
    n_idle = idle_cost_kib(o, nport, nginx);
  } else {
    std::fprintf(stderr, "nginx did not start:\n%s%s\n", read_file(dir + "/nginx.out").c_str(),
                 read_file(dir + "/nginx_error.log").c_str());
  }
  // SIGQUIT asks nginx for a graceful shutdown.
  stop(nginx, SIGQUIT);

  print("Halvani STX version", h_stx);
  print("Halvani REST version", h_rest);
  print("nginx HTTPS static JSON", n_http);
  std::printf("\nhalvani-headless exited with %d after SIGTERM\n", h_exit);

  bool pass = h_stx.ok && h_rest.ok && n_http.ok;
  // Ratios are formed only when all three runs succeeded; otherwise the table is skipped and the
  // verdict is already a miss.
  if (pass) {
    // For example, 90000 against 100000 requests per second is 0.90x, which misses the STX target
    // but would meet the REST one.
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
  // The lower bound rejects the -1 of a failed idle measurement, which would otherwise pass as
  // under 64 KiB.
  pass = pass && idle >= 0 && idle <= 64;
  std::printf("\n%s\n", pass ? "all targets met" : "TARGETS NOT MET");
  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing and changing the result.
  std::filesystem::remove_all(dir, ec);
  // 2 means a target was missed or a run failed, while 1 is returned earlier for setup failures.
  return pass ? 0 : 2;
}
