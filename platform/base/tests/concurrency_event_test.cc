// The loop with real threads: triggers and timer starts from other threads, tasks from many
// threads, lane exclusivity in a pool, removal from outside the loop, and the virtual clock
// shared by the threads of a pool. Waits are on conditions only; nothing sleeps.

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "kbase/event.h"
#include "kbase/reactor.hpp"

namespace {

// A count that other threads can wait on.
class Counter {
 public:
  void add(int n = 1) {
    std::lock_guard<std::mutex> lk(mu_);
    n_ += n;
    cv_.notify_all();
  }
  void wait_for(int at_least) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return n_ >= at_least; });
  }
  int get() {
    std::lock_guard<std::mutex> lk(mu_);
    return n_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// A loop on the real clock run by a thread of its own for the test's length.
class RunningLoop : public testing::Test {
 protected:
  void start(unsigned lanes) {
    el_ = K_event_loop_create(lanes);
    ASSERT_NE(el_, nullptr);
    runner_ = std::thread([this] { K_event_loop_run(el_); });
  }
  void TearDown() override {
    if (!el_) return;
    K_event_loop_finish(el_);
    runner_.join();
    K_event_loop_destroy(el_);
  }
  // Returns once every lane has finished a turn that began after the call.
  void settle() {
    Counter done;
    for (unsigned l = 0; l < K_event_loop_lanes(el_); ++l) {
      ASSERT_TRUE(k::ev::post(el_, l, [&] { done.add(); }));
    }
    done.wait_for(static_cast<int>(K_event_loop_lanes(el_)));
  }

  K_event_loop_t* el_ = nullptr;
  std::thread runner_;
};

struct TriggerProbe {
  Counter calls;
  std::atomic<int> sent{0};
  std::atomic<int> seen{0};  // `sent` as the latest callback saw it
  std::atomic<int> off_loop{0};
};

void trigger_cb(K_event_loop_t* el, int type, K_io_t*, void* arg) {
  auto* p = static_cast<TriggerProbe*>(arg);
  if (!K_event_loop_is_loop_thread(el) || type != K_EVENT_OTHER) ++p->off_loop;
  p->seen.store(p->sent.load());
  p->calls.add();
}

TEST_F(RunningLoop, TriggerSignalledFromAnotherThreadRunsOnTheLoopOncePerSignal) {
  start(1);
  TriggerProbe p;
  K_event_trigger_t* t = K_event_trigger_add(el_, trigger_cb, &p);
  ASSERT_NE(t, nullptr);
  for (int i = 1; i <= 300; ++i) {
    K_event_trigger_signal(t);
    p.calls.wait_for(i);
  }
  settle();
  EXPECT_EQ(p.calls.get(), 300);
  EXPECT_EQ(p.off_loop.load(), 0);
  K_event_trigger_remove(t);
}

TEST_F(RunningLoop, SignalsFromManyThreadsCoalesceButTheLastIsNeverLost) {
  start(2);
  TriggerProbe p;
  K_event_trigger_t* t = K_event_trigger_add(el_, trigger_cb, &p);
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i) {
    ts.emplace_back([&] {
      for (int n = 0; n < kEach; ++n) {
        p.sent.fetch_add(1);
        K_event_trigger_signal(t);
      }
    });
  }
  for (auto& th : ts) th.join();
  // Some callback must begin after the very last signal, and so see every increment.
  for (;;) {
    int c = p.calls.get();
    if (p.seen.load() == kThreads * kEach) break;
    p.calls.wait_for(c + 1);
  }
  settle();
  EXPECT_LE(p.calls.get(), kThreads * kEach);
  EXPECT_EQ(p.off_loop.load(), 0);
  K_event_trigger_remove(t);
}

struct TimerProbe {
  Counter fired;
  K_event_timer_t* timer = nullptr;
};

void timer_cb(K_event_loop_t*, int, K_io_t*, void* arg) {
  static_cast<TimerProbe*>(arg)->fired.add();
}

TEST_F(RunningLoop, TimersStartedFromOtherThreadsFireOncePerStart) {
  start(2);
  constexpr int kThreads = 4, kRounds = 200;
  std::deque<TimerProbe> probes(kThreads);
  for (TimerProbe& p : probes) {
    p.timer = K_event_timer_add(el_, timer_cb, &p);
    K_event_timer_set_firecount(p.timer, 1);
  }
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i) {
    ts.emplace_back([&, i] {
      TimerProbe& p = probes[i];
      for (int r = 1; r <= kRounds; ++r) {
        ASSERT_TRUE(K_event_timer_start(p.timer, r % 3));  // 0, 1 or 2 ms
        p.fired.wait_for(r);
      }
    });
  }
  for (auto& th : ts) th.join();
  settle();
  for (TimerProbe& p : probes) {
    EXPECT_EQ(p.fired.get(), kRounds);
    EXPECT_FALSE(K_event_timer_get_status(p.timer));
    K_event_timer_remove(p.timer);
  }
}

TEST_F(RunningLoop, OneTimerStartedByManyThreadsAtOnceStaysConsistent) {
  start(1);
  TimerProbe p;
  p.timer = K_event_timer_add(el_, timer_cb, &p);
  K_event_timer_set_firecount(p.timer, 1);
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      for (int n = 0; n < 2000; ++n) {
        K_event_timer_start(p.timer, n % 2);
        K_event_timer_get_status(p.timer);
        if (n % 7 == 0) K_event_timer_stop(p.timer);
      }
    });
  }
  for (auto& th : ts) th.join();
  // Whatever the interleaving, a start made after all of them fires once more.
  int before = p.fired.get();
  ASSERT_TRUE(K_event_timer_start(p.timer, 0));
  p.fired.wait_for(before + 1);
  settle();
  EXPECT_FALSE(K_event_timer_get_status(p.timer));
  EXPECT_LE(p.fired.get(), before + 2);  // at most one earlier start was still pending
  K_event_timer_remove(p.timer);
}

TEST_F(RunningLoop, TasksFromManyThreadsEachRunOnce) {
  start(3);
  constexpr int kThreads = 4, kEach = 500;
  std::atomic<int> per_task[kThreads * kEach] = {};
  Counter ran;
  struct Ctx {
    std::atomic<int>* slot;
    Counter* ran;
  };
  std::vector<Ctx> ctx(kThreads * kEach);
  for (int i = 0; i < kThreads * kEach; ++i) ctx[i] = Ctx{&per_task[i], &ran};
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i) {
    ts.emplace_back([&, i] {
      for (int n = 0; n < kEach; ++n) {
        ASSERT_TRUE(K_event_task_add(
            el_,
            [](K_event_loop_t*, int, K_io_t*, void* arg) {
              auto* c = static_cast<Ctx*>(arg);
              c->slot->fetch_add(1);
              c->ran->add();
            },
            &ctx[i * kEach + n]));
      }
    });
  }
  for (auto& th : ts) th.join();
  ran.wait_for(kThreads * kEach);
  settle();
  for (auto& s : per_task) ASSERT_EQ(s.load(), 1);
}

TEST_F(RunningLoop, TasksPostedInAWakeBatchAllRunOnceItEnds) {
  start(4);
  constexpr int kTasks = 200;
  Counter ran;
  std::thread poster([&] {
    k::ev::begin_wake_batch();
    k::ev::begin_wake_batch();  // nested: only the outer end wakes
    for (int i = 0; i < kTasks; ++i) {
      ASSERT_TRUE(k::ev::post(el_, static_cast<unsigned>(i % 4), [&] { ran.add(); }));
    }
    k::ev::end_wake_batch();
    k::ev::end_wake_batch();
  });
  poster.join();
  ran.wait_for(kTasks);
  // Outside a batch wake-ups go out at once again.
  ASSERT_TRUE(k::ev::post(el_, 2, [&] { ran.add(); }));
  ran.wait_for(kTasks + 1);
}

TEST(SharedLane, LanesGivenInTurnLeaveTheSharedLaneOut) {
  K_event_loop_t* el = K_event_loop_create(4);
  ASSERT_NE(el, nullptr);
  std::vector<int> seen(4);
  for (int i = 0; i < 8; ++i) ++seen[k::ev::lane_in_turn(el)];
  EXPECT_EQ(seen, (std::vector<int>{2, 2, 2, 2}));
  EXPECT_EQ(k::ev::shared_lane(el), 3u);
  seen.assign(4, 0);
  for (int i = 0; i < 9; ++i) ++seen[k::ev::lane_in_turn(el)];
  EXPECT_EQ(seen, (std::vector<int>{3, 3, 3, 0}));
  K_event_loop_destroy(el);

  el = K_event_loop_create(1);
  ASSERT_NE(el, nullptr);
  EXPECT_EQ(k::ev::shared_lane(el), 0u);
  EXPECT_EQ(k::ev::lane_in_turn(el), 0u);
  K_event_loop_destroy(el);
}

// ---- Lane exclusivity ----------------------------------------------------------------------

// One connection: a socket watch, a timer and a trigger, all pinned to one lane. Every callback
// checks that no other callback of the same connection is running.
struct Connection : k::ev::IoHandler {
  int lane = 0;
  int fd = -1, peer = -1;
  k::ev::IoWatch* watch = nullptr;
  K_event_timer_t* timer = nullptr;
  K_event_trigger_t* trigger = nullptr;
  K_event_loop_t* el = nullptr;
  std::atomic<int> active{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> wrong_lane{0};
  std::atomic<int> events{0};
  Counter bytes;
  Counter closed;

  void enter() {
    if (active.fetch_add(1) != 0) ++overlaps;
    if (k::ev::current_lane(el) != lane) ++wrong_lane;
    ++events;
    // Stay inside long enough for a parallel callback to notice.
    for (int i = 0; i < 200; ++i) std::atomic_signal_fence(std::memory_order_seq_cst);
    std::this_thread::yield();
  }
  void leave() { active.fetch_sub(1); }

  void on_io(uint32_t ready) override {
    enter();
    if (ready & k::ev::kRead) {
      char buf[256];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) bytes.add(static_cast<int>(n));
    }
    leave();
  }
  void on_close() override { closed.add(); }
};

void conn_cb(K_event_loop_t*, int, K_io_t*, void* arg) {
  auto* c = static_cast<Connection*>(arg);
  c->enter();
  c->leave();
}

TEST_F(RunningLoop, EventsOfOneConnectionNeverRunAtOnceInAPool) {
  start(4);
  constexpr int kConns = 8, kDrivers = 3, kRounds = 1600;  // rounds spread evenly
  std::deque<Connection> conns(kConns);
  for (int i = 0; i < kConns; ++i) {
    Connection& c = conns[i];
    c.el = el_;
    c.lane = i % 4;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    c.fd = sv[0];
    c.peer = sv[1];
    ASSERT_TRUE(k::ev::io_register(el_, c.lane, c.fd, k::ev::kRead, &c, &c.watch).ok());
    c.timer = k::ev::timer_add_on_lane(el_, c.lane, conn_cb, &c);
    K_event_timer_set_firecount(c.timer, 1);
    c.trigger = k::ev::trigger_add_on_lane(el_, c.lane, conn_cb, &c);
  }
  std::vector<std::thread> drivers;
  for (int d = 0; d < kDrivers; ++d) {
    drivers.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        Connection& c = conns[r % kConns];
        K_event_trigger_signal(c.trigger);
        K_event_timer_start(c.timer, 0);
        // One byte per write: a full socket buffer (EAGAIN) only means the lane is behind.
        char b = 'x';
        ssize_t n;
        while ((n = write(c.peer, &b, 1)) < 0 && errno == EAGAIN) std::this_thread::yield();
        ASSERT_EQ(n, 1);
      }
    });
  }
  for (auto& th : drivers) th.join();
  const int bytes_each = kDrivers * kRounds / kConns;
  for (Connection& c : conns) c.bytes.wait_for(bytes_each);
  settle();
  for (Connection& c : conns) {
    EXPECT_EQ(c.overlaps.load(), 0);
    EXPECT_EQ(c.wrong_lane.load(), 0);
    EXPECT_EQ(c.bytes.get(), bytes_each);
    k::ev::io_close(c.watch);
    K_event_timer_remove(c.timer);
    K_event_trigger_remove(c.trigger);
    c.closed.wait_for(1);
    close(c.fd);
    close(c.peer);
  }
  settle();
  for (Connection& c : conns) EXPECT_EQ(c.closed.get(), 1);
}

// ---- Removal from outside the loop ---------------------------------------------------------

struct Busy {
  std::atomic<bool> removed{false};
  std::atomic<int> after_remove{0};
  Counter calls;
  K_event_trigger_t* trigger = nullptr;
};

void busy_cb(K_event_loop_t*, int, K_io_t*, void* arg) {
  auto* b = static_cast<Busy*>(arg);
  if (b->removed.load()) ++b->after_remove;
  b->calls.add();
  std::this_thread::yield();  // widen the window in which remove may arrive
  if (b->trigger) K_event_trigger_signal(b->trigger);  // keeps a trigger going every turn
}

TEST_F(RunningLoop, NoTimerCallbackRunsOnceRemoveFromOutsideReturned) {
  start(2);
  std::deque<Busy> busy(6);
  std::vector<K_event_timer_t*> timers;
  for (Busy& b : busy) {
    K_event_timer_t* t = K_event_timer_add(el_, busy_cb, &b);
    K_event_timer_start(t, 0);  // repeating every turn
    timers.push_back(t);
  }
  for (size_t i = 0; i < busy.size(); ++i) {
    busy[i].calls.wait_for(50);
    K_event_timer_remove(timers[i]);
    busy[i].removed.store(true);
  }
  settle();
  settle();
  for (Busy& b : busy) EXPECT_EQ(b.after_remove.load(), 0);
}

TEST_F(RunningLoop, NoTriggerCallbackRunsOnceRemoveFromOutsideReturned) {
  start(2);
  std::deque<Busy> busy(6);
  for (Busy& b : busy) {
    b.trigger = K_event_trigger_add(el_, busy_cb, &b);
    K_event_trigger_signal(b.trigger);
  }
  for (Busy& b : busy) {
    b.calls.wait_for(50);
    K_event_trigger_t* t = b.trigger;
    K_event_trigger_remove(t);
    b.removed.store(true);
  }
  settle();
  settle();
  for (Busy& b : busy) EXPECT_EQ(b.after_remove.load(), 0);
}

// ---- A virtual clock shared by the threads of a pool -----------------------------------------

struct Hop {
  K_event_loop_t* el;
  K_event_timer_t* far = nullptr;   // lane 0: due long after the hop
  K_event_timer_t* near = nullptr;  // lane 1: started by the hop for 50 ms
  int64_t hop_at = -1, near_at = -1, far_at = -1;
};

TEST(VirtualPoolThreads, ClockJumpsOnlyWhenEveryLaneIsIdle) {
  // A timer on lane 0 at 100 hands work to lane 1, which starts a 50 ms timer there. Lane 0 goes
  // idle at once with its next timer at 1000; jumping then, while lane 1 still has work, would
  // fire lane 1's timer at 1050 instead of 150.
  K_event_loop_t* el = K_event_loop_create_virtual(2);
  Hop h{el};
  const int64_t start = K_event_loop_now_ms(el);
  h.near = k::ev::timer_add_on_lane(
      el, 1,
      [](K_event_loop_t* el, int, K_io_t*, void* arg) {
        static_cast<Hop*>(arg)->near_at = K_event_loop_now_ms(el);
      },
      &h);
  K_event_timer_set_firecount(h.near, 1);
  h.far = k::ev::timer_add_on_lane(
      el, 0,
      [](K_event_loop_t* el, int, K_io_t*, void* arg) {
        auto* h = static_cast<Hop*>(arg);
        h->far_at = K_event_loop_now_ms(el);
        K_event_loop_finish(el);
      },
      &h);
  K_event_timer_set_firecount(h.far, 1);
  K_event_timer_t* hop = k::ev::timer_add_on_lane(
      el, 0,
      [](K_event_loop_t* el, int, K_io_t*, void* arg) {
        auto* h = static_cast<Hop*>(arg);
        h->hop_at = K_event_loop_now_ms(el);
        k::ev::post(el, 1, [h] { K_event_timer_start(h->near, 50); });
      },
      &h);
  K_event_timer_set_firecount(hop, 1);
  K_event_timer_start(hop, 100);
  K_event_timer_start(h.far, 1000);
  std::thread runner([el] { K_event_loop_run(el); });
  runner.join();
  EXPECT_EQ(h.hop_at, start + 100);
  EXPECT_EQ(h.near_at, start + 150);
  EXPECT_EQ(h.far_at, start + 1000);
  K_event_loop_destroy(el);
}

TEST(VirtualPoolThreads, ManualClockMovesOnlyWhenAdvanced) {
  K_event_clock_t* clock = K_event_clock_create_virtual(0, false);
  K_event_loop_t* el = K_event_loop_create_with_clock(2, clock);
  TimerProbe a, b;
  a.timer = k::ev::timer_add_on_lane(el, 0, timer_cb, &a);
  b.timer = k::ev::timer_add_on_lane(el, 1, timer_cb, &b);
  K_event_timer_start(a.timer, 1000);
  K_event_timer_start(b.timer, 500);
  std::thread runner([el] { K_event_loop_run(el); });
  for (int step = 1; step <= 4; ++step) {
    K_event_clock_advance(clock, 500);
    b.fired.wait_for(step);
    if (step % 2 == 0) a.fired.wait_for(step / 2);
  }
  K_event_loop_finish(el);
  runner.join();
  EXPECT_EQ(a.fired.get(), 2);
  EXPECT_EQ(b.fired.get(), 4);
  EXPECT_EQ(K_event_clock_now_ms(clock), 2000);
  K_event_loop_destroy(el);
  K_event_clock_destroy(clock);
}

}  // namespace
