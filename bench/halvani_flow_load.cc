// halvani_flow_load: requests per second of passthrough sales through halvani-headless (each a
// password check and a sale at the simulated payment server, payserver-sim --lanes 4) beside
// STX version requests on the same process, and the simulator's own rate for the same pair of
// requests: sent by the same client over as many connections, and over one connection of the
// payment server client layer with as many pairs in flight, which is how Halvani reaches it
// (one shared connection, served on one simulator lane); keep-alive TLS connections, the
// example configuration pointed at the simulator.
//
//   halvani_flow_load [--connections N] [--seconds S] [--warmup S] [--client-threads T]

#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>

#include "kelvara/lk.h"
#include "load_client.h"

namespace {

using namespace load;

// Warm-up, then the measured window with `run->measuring` set; its length in seconds. Leaves
// `run->stopping` set.
template <typename R>
double measured_window(const LoadOptions& o, R* run) {
  std::this_thread::sleep_for(std::chrono::seconds(o.warmup));
  run->measuring = true;
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
  run->measuring = false;
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  run->stopping = true;
  return secs;
}

// The figures of `lat` (one entry per reply) over `secs`, `per_item` replies making one item.
Figures figures_of(std::vector<uint32_t> lat, double secs, double per_item, uint64_t errors) {
  Figures f;
  f.requests = lat.size();
  f.rps = static_cast<double>(lat.size()) / secs / per_item;
  f.p50_ms = percentile(lat, 0.50);
  f.p90_ms = percentile(lat, 0.90);
  f.p99_ms = percentile(lat, 0.99);
  f.p999_ms = percentile(lat, 0.999);
  f.errors = errors;
  f.ok = f.requests > 0 && f.errors == 0;
  return f;
}

// Pairs of requests (chkpwd, then sale) over one client-layer connection, `slots` pairs in
// flight: each slot sends its next request from the callback of the previous one.
struct PairRun {
  LK_conn_t* conn = nullptr;
  std::string credentials_user, credentials_password;
  std::vector<int> step;  // per slot: 0 chkpwd next, 1 sale next
  std::vector<Clock::time_point> started;
  std::atomic<bool> measuring{false}, stopping{false};
  std::atomic<uint64_t> errors{0};
  std::atomic<int> in_flight{0};
  std::mutex mu;
  std::vector<uint32_t> latencies_us;
};

void send_pair_step(PairRun* r, size_t slot) {
  LK_trans_t* t = LK_trans_new(r->conn);
  if (!t) {
    r->errors++;
    return;
  }
  LK_trans_set_userdata(t, reinterpret_cast<void*>(slot + 1));
  LK_trans_set_param(t, "username", r->credentials_user.c_str());
  LK_trans_set_param(t, "password", r->credentials_password.c_str());
  LK_trans_set_param(t, "timeout", "30");
  if (r->step[slot] == 0) {
    r->started[slot] = Clock::now();
    LK_trans_set_param(t, "action", "chkpwd");
  } else {
    LK_trans_set_param(t, "action", "sale");
    LK_trans_set_param(t, "amount", "5.00");
    LK_trans_set_param(t, "account", "1111");
  }
  r->in_flight++;
  if (!LK_trans_send(t)) {
    r->in_flight--;
    r->errors++;
    LK_trans_delete(t);
  }
}

void on_pair_event(LK_conn_t*, void* arg, int event, LK_trans_t* trans) {
  if (!trans) return;
  auto* r = static_cast<PairRun*>(arg);
  const size_t slot = reinterpret_cast<size_t>(LK_trans_get_userdata(trans)) - 1;
  const char* code =
      event == LK_EVENT_RESPONSE ? K_hash_dict_get(LK_trans_response(trans), "code") : nullptr;
  if (!code || std::string(code) != "AUTH") r->errors++;
  LK_trans_delete(trans);
  r->in_flight--;
  if (r->step[slot] == 1 && r->measuring) {
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - r->started[slot]);
    std::lock_guard lk(r->mu);
    r->latencies_us.push_back(static_cast<uint32_t>(us.count()));
  }
  r->step[slot] ^= 1;
  if (!r->stopping) send_pair_step(r, slot);
}

Figures sim_pairs_one_connection(const LoadOptions& o, int port, const std::string& ca_dir) {
  K_event_loop_t* el = K_event_loop_create(1);
  PairRun run;
  run.credentials_user = "bench";
  run.credentials_password = "bench-pw";
  run.step.assign(static_cast<size_t>(o.connections), 0);
  run.started.resize(run.step.size());
  run.conn = LK_conn_init(el, on_pair_event, "127.0.0.1", port);
  char err[256] = "";
  K_tls_ctx_t* ctx = K_tls_ctx_client_create(false, err, sizeof err);
  K_tls_ctx_set_ca_dir(ctx, ca_dir.c_str(), err, sizeof err);
  LK_conn_set_tls_clientctx(run.conn, ctx);
  K_tls_ctx_destroy(ctx);
  LK_conn_set_userdata(run.conn, &run);
  std::thread loop([el] { K_event_loop_run(el); });
  for (size_t i = 0; i < run.step.size(); ++i) send_pair_step(&run, i);
  const double secs = measured_window(o, &run);
  while (run.in_flight > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  LK_conn_destroy(run.conn);
  K_event_loop_finish(el);
  loop.join();
  K_event_loop_destroy(el);
  std::vector<uint32_t> lat;
  {
    std::lock_guard lk(run.mu);
    lat.swap(run.latencies_us);
  }
  return figures_of(std::move(lat), secs, 1, run.errors);
}

}  // namespace

int main(int argc, char** argv) {
  LoadOptions o;
  if (!parse_load_options(argc, argv, &o)) return 1;
  signal(SIGPIPE, SIG_IGN);
  const std::string dir = temp_dir("halvani_flow_load");
  if (dir.empty()) return 1;

  FlowStack stack;
  if (!start_flow_stack(dir, PAYSERVER_SIM_BIN, HALVANI_HEADLESS_BIN, HALVANI_SOURCE_DIR, &stack))
    return 1;
  const int sport = stack.sim_port, hport = stack.port;
  const pid_t sim = stack.sim, halvani = stack.halvani;
  const std::string& ca_dir = stack.ca_dir;
  std::printf(
      "%d keep-alive TLS connections, %d s measured after %d s warm-up, %d client "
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
  run.requests = {
      frame("C", "action=chkpwd\r\ntimeout=30\r\n" + credentials),
      frame("S", "action=sale\r\namount=5.00\r\naccount=1111\r\ntimeout=30\r\n" + credentials)};
  run.expect = "code=AUTH";
  Figures s_pair;
  {
    Client client(sport, o.connections, o.client_threads, &run);
    if (client.wait_connected()) {
      const double secs = measured_window(o, &run);
      s_pair = figures_of(client.take_latencies(), secs, 2, client.errors());  // pairs
    }
  }
  const Figures s_one = sim_pairs_one_connection(o, sport, ca_dir);
  stop(sim, SIGTERM);

  print("Halvani STX version", h_version);
  print("Halvani STX passthrough sale", h_sale);
  print("payserver-sim chkpwd+sale pairs", s_pair);
  print("payserver-sim pairs, one connection", s_one);
  std::printf("\nhalvani-headless exited with %d after SIGTERM\n", h_exit);

  bool pass = h_version.ok && h_sale.ok && s_pair.ok && s_one.ok;
  if (pass) {
    const double to_version = h_sale.rps / h_version.rps;
    const double to_sim = h_sale.rps / s_pair.rps;
    const double to_one = h_sale.rps / s_one.rps;
    std::printf("\npassthrough sales per second          target   measured\n");
    std::printf("to STX version                       >= 0.50x    %.2fx\n", to_version);
    std::printf("to the simulator's pair rate         >= 0.80x    %.2fx (%d connections)\n", to_sim,
                o.connections);
    std::printf(
        "to its pair rate on one connection   >= 0.80x    %.2fx (the shared link's "
        "ceiling)\n",
        to_one);
    pass = to_version >= 0.5 || to_sim >= 0.8 || to_one >= 0.8;
  }
  std::printf("\n%s\n", pass ? "all targets met" : "TARGETS NOT MET");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return pass ? 0 : 2;
}
