// halvani_signed_load: requests per second of a signed system action (version, HMAC-SHA256 over
// h_action, h_id, h_req_sequence and h_req_timestamp) through the dispatcher with the deny list
// and the access lists in force, beside the same action unsigned against a process without a
// shared secret; both on the example configuration, keep-alive TLS connections, one client.
// Then the resident memory of the signed process before and after a run of malformed requests.
//
//   halvani_signed_load [--connections N] [--seconds S] [--warmup S] [--client-threads T]
//                       [--malformed N]

#include <openssl/hmac.h>
#include <signal.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "load_client.h"

namespace {

using namespace load;

constexpr char kSecret[] = "bench-secret";

struct Options : LoadOptions {
  int malformed = 10000;
};

// halvani-headless on the example configuration with `halvani_lines` added to its section.
class Server {
 public:
  Server(const std::string& dir, const std::string& halvani_lines) : port_(free_port()) {
    const std::string ini = example_config(HALVANI_SOURCE_DIR, port_, halvani_lines);
    if (ini.empty()) return;
    std::filesystem::create_directories(dir);
    write_file(dir + "/halvani.ini", ini);
    pid_ = spawn({HALVANI_HEADLESS_BIN, "-c", dir + "/halvani.ini"}, dir + "/halvani.out");
    if (!wait_port(port_, pid_)) {
      stop(pid_, SIGKILL);
      pid_ = -1;
    }
  }
  ~Server() { stop(pid_, SIGTERM); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  bool up() const { return pid_ > 0; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  int port_;
  pid_t pid_ = -1;
};

std::string hmac_hex(const std::string& key, const std::string& msg) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac, &len);
  std::string hex;
  char cell[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(cell, sizeof cell, "%02x", mac[i]);
    hex += cell;
  }
  return hex;
}

std::string frame(const std::string& body) { return "\x02" "L" "\x1c" + body + "\x03"; }

// Refused requests of each kind the dispatcher checks: bad proofs, missing keys, oversized and
// mistyped values, unknown actions.
std::vector<std::string> malformed(const std::string& ts) {
  const std::string head = "h_action=version\r\nh_id=V\r\nh_req_sequence=1\r\nh_req_timestamp=";
  return {
      frame(head + ts + "\r\nh_req_hmacsha256=" + std::string(64, 'z') + "\r\n"),
      frame(head + ts + "\r\nh_req_hmacsha256=" + hmac_hex("other", "versionV1" + ts) + "\r\n"),
      frame("h_action=version\r\nh_id=V\r\n"),
      frame("amount=1.00\r\n"),
      frame("h_action=nosuch" + std::to_string(std::rand() % 1000) + "\r\n"),
      frame("h_action=tab\r\n"),
      frame("h_action=txnrequest\r\namount=1.00\r\nordernum=" + std::string(200, '7') + "\r\n"),
      frame("h_action=txnrequest\r\namount=abc\r\n"),
      frame("h_action=txnrequest\r\namount=1.00\r\ntrackdata=x\r\n"),
      frame("h_action=txnrequest\r\namount=1.00\r\nusername=u" + std::to_string(std::rand()) +
            "\r\n"),
  };
}

// Sends `total` malformed requests over `conns` connections and waits for every reply.
bool send_malformed(const Options& o, int port, int total) {
  Run run;
  const std::string ts = std::to_string(std::time(nullptr));
  run.requests = malformed(ts);
  const int conns = 8;
  run.per_conn_limit = static_cast<size_t>(total / conns);
  Client client(port, conns, o.client_threads, &run);
  return client.wait([&] { return run.finished + run.ended >= conns; }, 600) && run.ended == 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse_args(argc, argv,
                  {{"--connections", &o.connections},
                   {"--seconds", &o.seconds},
                   {"--warmup", &o.warmup},
                   {"--client-threads", &o.client_threads},
                   {"--malformed", &o.malformed}}))
    return 1;
  if (o.warmup + o.seconds >= 55) {
    std::fprintf(stderr, "a signed request is valid for 60 s: keep warm-up and run below 55 s\n");
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  const std::string dir = temp_dir("halvani_signed_load");
  if (dir.empty()) return 1;

  const std::string plain = frame("h_action=version\r\n");
  Figures unsigned_f, signed_f;
  long before = -1, after = -1;
  bool malformed_ok = false;
  {
    Server s(dir + "/unsigned", "");
    if (!s.up()) {
      std::fprintf(stderr, "halvani-headless did not start:\n%s\n",
                   read_file(dir + "/unsigned/halvani.out").c_str());
      return 1;
    }
    unsigned_f = measure(o, s.port(), Wire::kStx, plain, "h_errorcode=SUCCESS", s.pid());
  }
  {
    Server s(dir + "/signed", std::string("sharedsecret = ") + kSecret + "\n");
    if (!s.up()) {
      std::fprintf(stderr, "halvani-headless did not start:\n%s\n",
                   read_file(dir + "/signed/halvani.out").c_str());
      return 1;
    }
    const std::string ts = std::to_string(std::time(nullptr));
    const std::string id = "B1", seq = "1";
    const std::string signed_req =
        frame("h_action=version\r\nh_id=" + id + "\r\nh_req_sequence=" + seq +
              "\r\nh_req_timestamp=" + ts + "\r\nh_req_hmacsha256=" +
              hmac_hex(kSecret, "version" + id + seq + ts) + "\r\n");
    signed_f = measure(o, s.port(), Wire::kStx, signed_req, "h_errorcode=SUCCESS", s.pid());
    // The first malformed requests fill the deny list's entry and the log's buffers; memory is
    // measured from there.
    send_malformed(o, s.port(), 1000);
    before = rss_kib(s.pid());
    malformed_ok = send_malformed(o, s.port(), o.malformed);
    after = rss_kib(s.pid());
  }

  std::printf("%d keep-alive TLS connections, %d s measured after %d s warm-up\n\n", o.connections,
              o.seconds, o.warmup);
  print("unsigned STX version", unsigned_f);
  print("signed STX version, deny list on", signed_f);
  const double ratio = unsigned_f.rps > 0 ? signed_f.rps / unsigned_f.rps : 0;
  const long growth = after - before;
  std::printf("\n                                    target    measured\n");
  std::printf("signed / unsigned requests per s   >= 0.70x   %.2fx\n", ratio);
  std::printf("memory after %d malformed       <= 1024 KiB  %+ld KiB (%ld -> %ld KiB)%s\n",
              o.malformed, growth, before, after, malformed_ok ? "" : " (replies missing)");
  const bool pass = unsigned_f.ok && signed_f.ok && ratio >= 0.7 && malformed_ok && before > 0 && growth <= 1024;
  std::printf("\n%s\n", pass ? "all targets met" : "TARGETS NOT MET");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return pass ? 0 : 2;
}
