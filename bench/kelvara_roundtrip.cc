// Round trips per second through the payment server client to the simulated payment server, on
// one connection and on eight, beside a bare TLS echo of the same frames as the baseline.
// Compare items_per_second of a pair (same argument). A third pair sends the same frames to the
// simulator over bare TLS connections, without the client layer: the gap between it and the
// echo is the simulator's own work, the gap between it and the client layer the layer's.
//
// All keep one request in flight per connection and send the next one from the callback that
// saw the answer, on a one-lane client loop of their own. The echo server is a plain kbase TLS
// server with the simulator's certificate, serving its connections on as many lanes as the
// simulator does, on threads of its own.

#include <benchmark/benchmark.h>

#include <time.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kbase/buf.h"
#include "kbase/event.h"
#include "kbase/hash_dict.h"
#include "kbase/io.h"
#include "kbase/reactor.hpp"
#include "kbase/stx.h"
#include "kbase/tls.h"
#include "kelvara/lk.h"
#include "payserver.h"

namespace {

constexpr int kRoundTripsPerIteration = 400;

// A loop of `lanes` lanes run on threads of its own (lane 0 on the one made here).
class LoopThread {
 public:
  explicit LoopThread(unsigned lanes = 1)
      : el_(K_event_loop_create(lanes)), t_([this] { K_event_loop_run(el_); }) {}
  ~LoopThread() {
    K_event_loop_finish_disconnect(el_, 2000, 500);
    t_.join();
    K_event_loop_destroy(el_);
  }
  K_event_loop_t* el() const { return el_; }

  // CPU time lane 0 has used so far, in microseconds.
  double cpu_us() {
    std::mutex mu;
    std::condition_variable cv;
    double us = -1;
    k::ev::post(el_, 0, [&] {
      timespec ts;
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
      std::lock_guard<std::mutex> lk(mu);
      us = ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
      cv.notify_all();
    });
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return us >= 0; });
    return us;
  }

 private:
  K_event_loop_t* el_;
  std::thread t_;
};

// CPU time the whole process has used so far, in microseconds.
double process_cpu_us() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

// Round trips timed, and CPU time per round trip beside them: the client loop's, and the rest
// of the process's (the server's, since the other threads only wait).
template <class Run>
void timed(benchmark::State& state, LoopThread& loop, Run run) {
  double before = loop.cpu_us();
  double process_before = process_cpu_us();
  for (auto _ : state) run(kRoundTripsPerIteration);
  double trips = static_cast<double>(state.iterations()) * kRoundTripsPerIteration;
  double client = loop.cpu_us() - before;
  double process = process_cpu_us() - process_before;
  state.SetItemsProcessed(state.iterations() * kRoundTripsPerIteration);
  state.counters["client_cpu_us_per_trip"] = client / trips;
  state.counters["server_cpu_us_per_trip"] = (process - client) / trips;
}

paysim::Server* sim() {
  static std::unique_ptr<paysim::Server> s = [] {
    std::string err;
    paysim::Options o;
    auto p = paysim::Server::start(o, &err);
    if (!p) fprintf(stderr, "simulator: %s\n", err.c_str());
    return p;
  }();
  return s.get();
}

K_tls_ctx_t* client_ctx() {
  K_tls_ctx_t* ctx = K_tls_ctx_client_create(false, nullptr, 0);
  K_tls_ctx_set_ca_file(ctx, sim()->ca_file().c_str(), nullptr, 0);
  return ctx;
}

// Counts answers; the benchmark thread waits for a whole batch.
struct Batch {
  std::mutex mu;
  std::condition_variable cv;
  int issued = 0;  // all three guarded by mu
  int target = 0;
  int done = 0;

  void start(int n) {
    std::lock_guard<std::mutex> lk(mu);
    target = n;
    done = 0;
    issued = 0;
  }
  // True when another request should follow on the connection that just got its answer.
  bool answered() {
    std::lock_guard<std::mutex> lk(mu);
    if (++done == target) cv.notify_all();
    if (issued >= target) return false;
    ++issued;
    return true;
  }
  bool claim() {
    std::lock_guard<std::mutex> lk(mu);
    if (issued >= target) return false;
    ++issued;
    return true;
  }
  void wait() {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [this] { return done >= target; });
  }
};

// ---- Through the client layer ------------------------------------------------------------------

struct LkSide {
  Batch batch;
  std::vector<LK_conn_t*> conns;

  static void send(LK_conn_t* c, LkSide* s) {
    LK_trans_t* t = LK_trans_new(c);
    LK_trans_set_userdata(t, s);
    LK_trans_set_param(t, "action", "void");
    LK_trans_set_param(t, "ttid", "1234567");
    LK_trans_set_param(t, "timeout", "30");
    if (!LK_trans_send(t)) {
      LK_trans_delete(t);
      s->batch.answered();
    }
  }
  static void on_event(LK_conn_t* c, void*, int event, LK_trans_t* t) {
    if (!t) return;
    auto* s = static_cast<LkSide*>(LK_trans_get_userdata(t));
    if (event != LK_EVENT_RESPONSE) fprintf(stderr, "request ended with event %d\n", event);
    LK_trans_delete(t);
    if (s->batch.answered()) send(c, s);
  }
  void run(int n) {
    batch.start(n);
    for (LK_conn_t* c : conns)
      if (batch.claim()) send(c, this);
    batch.wait();
  }
};

void BM_KelvaraRoundTrip(benchmark::State& state) {
  if (!sim()) {
    state.SkipWithError("no simulator");
    return;
  }
  LoopThread loop;
  LkSide side;
  K_tls_ctx_t* ctx = client_ctx();
  for (int i = 0; i < state.range(0); ++i) {
    LK_conn_t* c = LK_conn_init(loop.el(), LkSide::on_event, "127.0.0.1", sim()->port());
    LK_conn_set_tls_clientctx(c, ctx);
    side.conns.push_back(c);
  }
  K_tls_ctx_destroy(ctx);
  side.run(static_cast<int>(side.conns.size()) * 4);  // links up, sessions warm
  timed(state, loop, [&](int n) { side.run(n); });
  for (LK_conn_t* c : side.conns) LK_conn_destroy(c);
}
BENCHMARK(BM_KelvaraRoundTrip)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- Bare TLS echo ----------------------------------------------------------------------------

// Echoes every byte back. Accepted connections go to the lanes in turn, as the simulator's do.
class EchoServer {
 public:
  EchoServer() : loop_(sim()->lanes()) {
    K_tls_ctx_t* ctx = K_tls_ctx_server_create(sim()->cert_file().c_str(),
                                               sim()->key_file().c_str(), nullptr, 0);
    listener_ = K_io_tcp_listen("127.0.0.1", 0, K_IO_NET_IPV4, nullptr, 0);
    K_io_tls_server_add(listener_, ctx, nullptr, 0);
    K_tls_ctx_destroy(ctx);
    K_io_add_to_loop(listener_, loop_.el(), on_listener, this);
  }
  ~EchoServer() { K_io_destroy(listener_); }  // the loop closes what is left
  int port() const { return K_io_local_port(listener_); }

 private:
  static void on_listener(K_event_loop_t* el, int event, K_io_t* io, void*) {
    if (event != K_EVENT_ACCEPTED) return;
    K_io_t* c = nullptr;
    while (K_io_accept(io, &c) == K_IO_OK) K_io_add_to_loop(c, el, on_conn, nullptr);
  }
  static void on_conn(K_event_loop_t*, int event, K_io_t* io, void*) {
    if (event == K_EVENT_DISCONNECTED || event == K_EVENT_ERROR) {
      K_io_destroy(io);
      return;
    }
    if (event != K_EVENT_READ) return;
    uint8_t buf[16384];
    for (;;) {
      size_t n = sizeof buf;
      if (K_io_read_bytes(io, buf, &n) != K_IO_OK || n == 0) break;
      K_io_write(io, buf, n);
    }
  }

  LoopThread loop_;
  K_io_t* listener_ = nullptr;
};

struct EchoSide {
  struct Link {
    EchoSide* side;
    K_io_t* io;
    bool up = false;
  };
  Batch batch;
  std::string frame;
  std::vector<std::unique_ptr<Link>> links;
  std::mutex mu;
  std::condition_variable cv;
  int up = 0;

  static void on_event(K_event_loop_t*, int event, K_io_t* io, void* arg) {
    auto* l = static_cast<Link*>(arg);
    EchoSide* s = l->side;
    if (event == K_EVENT_CONNECTED) {
      std::lock_guard<std::mutex> lk(s->mu);
      ++s->up;
      s->cv.notify_all();
      return;
    }
    if (event != K_EVENT_READ) return;
    uint8_t buf[16384];
    for (;;) {
      size_t n = sizeof buf;
      if (K_io_read_bytes(io, buf, &n) != K_IO_OK || n == 0) break;
      // One ETX ends one echoed frame.
      for (size_t i = 0; i < n; ++i)
        if (buf[i] == K_STX_ETX && s->batch.answered())
          K_io_write(io, s->frame.data(), s->frame.size());
    }
  }
  void run(int n) {
    batch.start(n);
    for (auto& l : links)
      if (batch.claim()) K_io_write(l->io, frame.data(), frame.size());
    batch.wait();
  }
};

// Bare TLS connections to `port` sending the client layer's frame and counting answers.
void bare_round_trips(benchmark::State& state, int port) {
  LoopThread loop;
  EchoSide side;
  // The very frame the client layer sends.
  K_hash_dict_t* d = K_hash_dict_create_request();
  K_hash_dict_insert(d, "action", "void");
  K_hash_dict_insert(d, "ttid", "1234567");
  K_hash_dict_insert(d, "timeout", "30");
  K_buf_t* b = K_buf_create(128);
  K_stx_write(b, "1", 1, d);
  side.frame.assign(reinterpret_cast<const char*>(K_buf_data(b)), K_buf_len(b));
  K_buf_destroy(b);
  K_hash_dict_destroy(d);

  K_tls_ctx_t* ctx = client_ctx();
  for (int i = 0; i < state.range(0); ++i) {
    auto l = std::make_unique<EchoSide::Link>();
    l->side = &side;
    l->io = K_io_tcp_client("127.0.0.1", port, K_IO_NET_IPV4, nullptr, 0);
    K_io_tls_client_add(l->io, ctx, "127.0.0.1", nullptr, 0);
    K_io_add_to_loop(l->io, loop.el(), EchoSide::on_event, l.get());
    side.links.push_back(std::move(l));
  }
  K_tls_ctx_destroy(ctx);
  {
    std::unique_lock<std::mutex> lk(side.mu);
    side.cv.wait(lk, [&] { return side.up == static_cast<int>(side.links.size()); });
  }
  side.run(static_cast<int>(side.links.size()) * 4);
  timed(state, loop, [&](int n) { side.run(n); });
  for (auto& l : side.links) K_io_destroy(l->io);
}

void BM_BareTlsEchoRoundTrip(benchmark::State& state) {
  if (!sim()) {
    state.SkipWithError("no simulator");
    return;
  }
  EchoServer server;
  bare_round_trips(state, server.port());
}
BENCHMARK(BM_BareTlsEchoRoundTrip)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BareTlsToSimulatorRoundTrip(benchmark::State& state) {
  if (!sim()) {
    state.SkipWithError("no simulator");
    return;
  }
  bare_round_trips(state, sim()->port());
}
BENCHMARK(BM_BareTlsToSimulatorRoundTrip)
    ->Arg(1)
    ->Arg(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
