// The loop's timer start+fire rate and cross-thread trigger rate, each beside a bare
// epoll+eventfd loop written here as the baseline. Compare items_per_second of a pair.
//
// Timers: a callback that starts its own 0 ms one-shot timer again, one firing per turn; the
// baseline turns the same way (clock read, epoll_wait, a binary heap of deadlines).
// Triggers: ping-pong between the benchmark thread and the loop thread, both pinned to one CPU;
// each signal waits for its callback before the next. Both sides use the same acknowledgement.

#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <queue>
#include <thread>
#include <vector>

#include "kbase/event.h"

namespace {

constexpr int kFiringsPerIteration = 1000;

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void pin_to(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// ---- Timers ---------------------------------------------------------------------------------

struct Restarter {
  K_event_timer_t* timer;
  int64_t fired = 0;
};

void restart_cb(K_event_loop_t*, int, K_io_t*, void* arg) {
  auto* r = static_cast<Restarter*>(arg);
  ++r->fired;
  K_event_timer_start(r->timer, 0);
}

void BM_LoopTimerStartFire(benchmark::State& state) {
  K_event_loop_t* el = K_event_loop_create(1);
  Restarter r;
  r.timer = K_event_timer_add(el, restart_cb, &r);
  K_event_timer_set_firecount(r.timer, 1);
  K_event_timer_start(r.timer, 0);
  for (auto _ : state) {
    for (int i = 0; i < kFiringsPerIteration; ++i) K_event_loop_run_once(el);
  }
  state.SetItemsProcessed(r.fired);
  K_event_timer_remove(r.timer);
  K_event_loop_destroy(el);
}
BENCHMARK(BM_LoopTimerStartFire);

// The baseline: epoll with an eventfd, and a heap of (deadline, sequence, callback).
class BareTimerLoop {
 public:
  struct Entry {
    int64_t deadline;
    uint64_t seq;
    void (*cb)(BareTimerLoop*, void*);
    void* arg;
    bool operator>(const Entry& o) const {
      return deadline != o.deadline ? deadline > o.deadline : seq > o.seq;
    }
  };
  BareTimerLoop() {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    ev_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event e{};
    e.events = EPOLLIN;
    epoll_ctl(ep_, EPOLL_CTL_ADD, ev_, &e);
  }
  ~BareTimerLoop() {
    close(ev_);
    close(ep_);
  }
  void start(int64_t ms, void (*cb)(BareTimerLoop*, void*), void* arg) {
    heap_.push(Entry{now_ + ms, ++seq_, cb, arg});
  }
  void turn() {
    epoll_event evs[64];
    int timeout = heap_.empty() ? -1 : 0;
    int n = epoll_wait(ep_, evs, 64, timeout);
    for (int i = 0; i < n; ++i) {
      uint64_t v;
      if (read(ev_, &v, sizeof v) < 0) break;
    }
    now_ = now_ms();
    due_.clear();
    while (!heap_.empty() && heap_.top().deadline <= now_) {
      due_.push_back(heap_.top());
      heap_.pop();
    }
    for (const Entry& e : due_) e.cb(this, e.arg);
  }

 private:
  int ep_, ev_;
  int64_t now_ = now_ms();
  uint64_t seq_ = 0;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap_;
  std::vector<Entry> due_;
};

void bare_restart(BareTimerLoop* loop, void* arg) {
  ++*static_cast<int64_t*>(arg);
  loop->start(0, bare_restart, arg);
}

void BM_BareEpollTimerStartFire(benchmark::State& state) {
  BareTimerLoop loop;
  int64_t fired = 0;
  loop.start(0, bare_restart, &fired);
  for (auto _ : state) {
    for (int i = 0; i < kFiringsPerIteration; ++i) loop.turn();
  }
  state.SetItemsProcessed(fired);
}
BENCHMARK(BM_BareEpollTimerStartFire);

// ---- Cross-thread triggers ---------------------------------------------------------------

// The acknowledgement both sides use: the loop bumps `acks` and notifies the waiting sender.
struct Ack {
  std::atomic<uint64_t> acks{0};
  void give() {
    acks.fetch_add(1, std::memory_order_release);
    acks.notify_one();
  }
  void await(uint64_t n) {
    for (uint64_t v = acks.load(std::memory_order_acquire); v < n;
         v = acks.load(std::memory_order_acquire)) {
      acks.wait(v, std::memory_order_acquire);
    }
  }
};

void ack_cb(K_event_loop_t*, int, K_io_t*, void* arg) { static_cast<Ack*>(arg)->give(); }

void BM_LoopCrossThreadTrigger(benchmark::State& state) {
  const int cpu = sched_getcpu();
  pin_to(cpu);
  K_event_loop_t* el = K_event_loop_create(1);
  Ack ack;
  K_event_trigger_t* trig = K_event_trigger_add(el, ack_cb, &ack);
  std::thread loop([el, cpu] {
    pin_to(cpu);
    K_event_loop_run(el);
  });
  uint64_t sent = 0;
  for (auto _ : state) {
    K_event_trigger_signal(trig);
    ack.await(++sent);
  }
  state.SetItemsProcessed(static_cast<int64_t>(sent));
  K_event_loop_finish(el);
  loop.join();
  K_event_trigger_remove(trig);
  K_event_loop_destroy(el);
}
BENCHMARK(BM_LoopCrossThreadTrigger)->UseRealTime();

void BM_BareEpollCrossThreadWake(benchmark::State& state) {
  const int cpu = sched_getcpu();
  pin_to(cpu);
  int ep = epoll_create1(EPOLL_CLOEXEC);
  int ev = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event e{};
  e.events = EPOLLIN;
  epoll_ctl(ep, EPOLL_CTL_ADD, ev, &e);
  Ack ack;
  std::atomic<bool> stop{false};
  std::thread loop([&] {
    pin_to(cpu);
    epoll_event evs[8];
    while (!stop.load(std::memory_order_acquire)) {
      int n = epoll_wait(ep, evs, 8, -1);
      if (n <= 0) continue;
      uint64_t v;
      if (read(ev, &v, sizeof v) == sizeof v) ack.give();
    }
  });
  uint64_t sent = 0;
  const uint64_t one = 1;
  for (auto _ : state) {
    if (write(ev, &one, sizeof one) < 0) break;
    ack.await(++sent);
  }
  state.SetItemsProcessed(static_cast<int64_t>(sent));
  stop.store(true, std::memory_order_release);
  if (write(ev, &one, sizeof one) < 0) {
  }
  loop.join();
  close(ev);
  close(ep);
}
BENCHMARK(BM_BareEpollCrossThreadWake)->UseRealTime();

}  // namespace
