// Uploading stored standin transactions beside plain round trips to the simulated payment server,
// timed in the same run. Each iteration stores 1000 swiped standin sales (untimed), uploads them
// as the upload timer would (the store, the stored connection, a kept reply per sale), then sends
// 1000 requests of the same uploaded pairs one at a time on a client connection of its own.
// Counters: seconds per 1000 of each and their ratio (upload / round trips; the goal is <= 2).
// Each upload is a round trip plus one committed SQL transaction (the previous kept reply together
// with the lock of the transaction after it); with sqlite's default synchronous mode each commit
// waits for its fsync, which runs while the transaction is on the wire.

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/keys/pwd_keystore.h"
#include "core/log/logging.h"
#include "core/runner/runner.h"
#include "core/store/store.h"
#include "core/txn/txn.h"
#include "core/util/user_id.h"
#include "core_store_bench.h"
#include "flows/install.h"
#include "flows/server/kelvara.h"
#include "kbase/event.h"
#include "kbase/tls.h"
#include "kbase/wall_clock.hpp"
#include "kelvara/lk.h"
#include "payserver.h"

namespace {

constexpr int kPerIteration = 1000;
constexpr uint32_t kUserId = 0x5eed1234;
constexpr char kPassword[] = "bench-password";

using Clock = std::chrono::steady_clock;

// Halvani's store, link and flows in process against the simulator, on a loop of its own thread.
class Upload {
 public:
  Upload() {
    char tmpl[] = "/tmp/halvani-upload-bench-XXXXXX";
    dir_ = mkdtemp(tmpl) ? tmpl : "";
    std::string err;
    paysim::Options o;
    o.dir = dir_ + "/sim";
    o.log_delay_ms = 50;
    std::filesystem::create_directories(o.dir);
    sim_ = paysim::Server::start(o, &err);
    if (!sim_) {
      error_ = "simulator: " + err;
      return;
    }
    const std::string ca = sim_->ca_file();
    error_ = bench::open_store(
        dir_, "[payment_server]\nhost=127.0.0.1\nport=" + std::to_string(sim_->port()) +
                  "\nssl_cadir=" + ca.substr(0, ca.rfind('/')) +
                  "\n[halvani]\nport=8123\n[logging]\nlevel=CRIT|ERROR\n"
                  "[standin]\nenabled=yes\n");
    if (!error_.empty()) return;
    char buf[512] = "";
    pwd_keystore_init();
    h_txn_init();
    el_ = K_event_loop_create(1);
    if (!comm_kelvara_init(el_, buf, sizeof buf)) {
      error_ = std::string("link: ") + buf;
      return;
    }
    h::flows::install();
    loop_ = std::thread([this] { K_event_loop_run(el_); });
    error_ = bench::add_standin_user(kUserId, h_kelvara_db_id(), sim_->standin_public_pem(),
                                     sim_->standin_key_id());
    pwd_keystore_set(kUserId, kPassword);
  }
  ~Upload() {
    if (loop_.joinable()) {
      K_event_loop_finish(el_);
      loop_.join();
    }
    h::flows::uninstall();
    comm_kelvara_deinit();
    if (el_) K_event_loop_destroy(el_);
    h_txn_deinit();
    db_deinit();
    pwd_keystore_deinit();
    bench::close_store();
    sim_.reset();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  const std::string& error() const { return error_; }
  paysim::Server& sim() { return *sim_; }
  K_event_loop_t* el() { return el_; }

  void store(int n) {
    for (int i = 0; i < n; ++i) bench::store_standin_sale(kUserId, ++ordernum_);
  }

  // One upload started as the upload timer starts it; returns once it has ended.
  void upload() {
    K_event_task_add(el_, sm_store_tran_upload_starter, el_);
    while (h_txn_running_cnt() == 0) std::this_thread::yield();
    while (h_txn_running_cnt() != 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }

  int64_t stored() {
    K_sql_stmt_t* st = nullptr;
    int64_t n = -1;
    if (K_sql_stmt_create_pool(db_conn_pool(), "SELECT COUNT(*) FROM \"stored_trans_meta\"", &st,
                               nullptr, 0) == K_SQL_SUCCESS &&
        K_sql_stmt_fetch(st, nullptr, 0) == K_SQL_SUCCESS)
      K_sql_stmt_get_int64(st, 0, &n);
    K_sql_stmt_destroy(st);
    return n;
  }

 private:
  std::string dir_, error_;
  std::unique_ptr<paysim::Server> sim_;
  K_event_loop_t* el_ = nullptr;
  std::thread loop_;
  uint64_t ordernum_ = 0;
};

// `n` requests of `pairs`, one at a time, on a client connection of the given loop.
class RoundTrips {
 public:
  RoundTrips(K_event_loop_t* el, paysim::Server& sim) {
    conn_ = LK_conn_init(el, on_event, "127.0.0.1", sim.port());
    K_tls_ctx_t* ctx = K_tls_ctx_client_create(false, nullptr, 0);
    K_tls_ctx_set_ca_file(ctx, sim.ca_file().c_str(), nullptr, 0);
    LK_conn_set_tls_clientctx(conn_, ctx);
    K_tls_ctx_destroy(ctx);
  }
  ~RoundTrips() { LK_conn_destroy(conn_); }

  void run(const paysim::Pairs& pairs, int n) {
    pairs_ = &pairs;
    left_ = n;
    send();
    while (left_.load() > 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }

 private:
  void send() {
    LK_trans_t* t = LK_trans_new(conn_);
    LK_trans_set_userdata(t, this);
    for (const auto& [k, v] : *pairs_) LK_trans_set_param(t, k.c_str(), v.c_str());
    LK_trans_set_timeout(t, 30);
    if (!LK_trans_send(t)) {
      LK_trans_delete(t);
      left_ = 0;
    }
  }
  static void on_event(LK_conn_t*, void*, int event, LK_trans_t* t) {
    if (!t) return;
    auto* self = static_cast<RoundTrips*>(LK_trans_get_userdata(t));
    if (event != LK_EVENT_RESPONSE) fprintf(stderr, "round trip ended with event %d\n", event);
    LK_trans_delete(t);
    if (--self->left_ > 0) self->send();
  }

  LK_conn_t* conn_;
  const paysim::Pairs* pairs_ = nullptr;
  std::atomic<int> left_{0};
};

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

void BM_StoredUploadBesideRoundTrips(benchmark::State& state) {
  Upload up;
  if (!up.error().empty()) {
    state.SkipWithError(up.error().c_str());
    return;
  }
  RoundTrips trips(up.el(), up.sim());
  double upload_s = 0, trips_s = 0;
  for (auto _ : state) {
    state.PauseTiming();
    up.store(kPerIteration);
    const size_t seen = up.sim().requests_seen();
    state.ResumeTiming();
    const Clock::time_point t0 = Clock::now();
    up.upload();
    upload_s += seconds_since(t0);
    state.PauseTiming();
    if (up.stored() != 0 || up.sim().requests_seen() != seen + kPerIteration) {
      state.SkipWithError("the upload left stored transactions");
      break;
    }
    // The round trips send what the upload sent last, as it came to the simulator.
    const paysim::Pairs last = up.sim().requests().back().pairs;
    state.ResumeTiming();
    const Clock::time_point t1 = Clock::now();
    trips.run(last, kPerIteration);
    trips_s += seconds_since(t1);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["upload_s_per_1000"] = upload_s / n;
  state.counters["round_trips_s_per_1000"] = trips_s / n;
  state.counters["ratio"] = trips_s > 0 ? upload_s / trips_s : 0;
  fprintf(stderr, "upload of %d stored transactions: %.3f s; %d round trips: %.3f s; ratio %.2f\n",
          kPerIteration, upload_s / n, kPerIteration, trips_s / n,
          trips_s > 0 ? upload_s / trips_s : 0);
}
BENCHMARK(BM_StoredUploadBesideRoundTrips)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
