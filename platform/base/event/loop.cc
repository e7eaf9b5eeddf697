/*
 * Builds a fixed set of lanes and drives them in one of two ways. run() gives lane 0 the calling
 * thread and each other lane a thread of its own, then joins them; run_once(), run_until_idle()
 * and advance() instead turn the lanes one after another on the caller's thread without waiting. A
 * handle created on a lane's own thread stays on that lane, and other handles are dealt out in
 * turn through an atomic counter.
 */
#include "event/loop.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <thread>

#include "thread/thread_name.h"

using k::ev::Lane;

k::Status K_event_loop_s::create(unsigned threads, K_event_clock_s* clock, bool own_clock,
                                 K_event_loop_s** out) {
  *out = nullptr;
  // hardware_concurrency() may return 0, and run() needs lane 0 to exist.
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  std::unique_ptr<K_event_loop_s> el;
  try {
    el.reset(new K_event_loop_s(clock));
    el->lanes_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) {
      std::unique_ptr<k::ev::Poller> poller;
      if (k::Status s = k::ev::Poller::create(&poller); !s.ok()) return s;
      el->lanes_.push_back(std::make_unique<Lane>(el.get(), i, std::move(poller), clock));
    }
  } catch (const std::bad_alloc&) {
    return k::Status::Error("out of memory");
  }
  // Owned only from here: on failure the clock stays the caller's.
  el->own_clock_ = own_clock;
  *out = el.release();
  return k::Status::OK();
}

K_event_loop_s::~K_event_loop_s() {
  // The lanes hold the clock pointer too, so they go before the clock is freed.
  lanes_.clear();
  if (own_clock_) delete vclock_;
}

Lane* K_event_loop_s::current_lane() {
  Lane* l = Lane::current();
  // A thread that runs a lane of another loop counts as an outsider here.
  return l && l->loop() == this ? l : nullptr;
}

Lane* K_event_loop_s::lane_for_new_handle() {
  if (Lane* l = current_lane()) return l;
  return lanes_[next_in_turn()].get();
}

unsigned K_event_loop_s::next_in_turn() {
  const unsigned n = lane_count();
  // With 4 lanes and the shared one taken, counts 0 to 5 give lanes 0, 1, 2, 0, 1, 2 and lane 3 is
  // passed over. The n > 1 test also keeps a loop of one lane from dividing by zero.
  const unsigned i = next_lane_.fetch_add(1, std::memory_order_relaxed);
  // The shared lane is the last one.
  if (n > 1 && shared_taken_.load(std::memory_order_relaxed)) return i % (n - 1);
  return i % n;
}

unsigned K_event_loop_s::shared_lane() {
  shared_taken_.store(true, std::memory_order_relaxed);
  return lane_count() - 1;
}

int64_t K_event_loop_s::now_ms() {
  if (Lane* l = current_lane()) return l->now();
  if (vclock_) return vclock_->now();
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void K_event_loop_s::run() {
  // The flag is never reset, so a loop runs once and later calls return at once.
  if (started_.exchange(true)) return;
  // Every lane counts for the clock from the start: one that has not begun yet is not idle.
  if (vclock_) {
    for (auto& l : lanes_) vclock_->attach(l.get());
  }
  std::vector<std::thread> threads;
  try {
    threads.reserve(lanes_.size() - 1);
    for (size_t i = 1; i < lanes_.size(); ++i) {
      Lane* lane = lanes_[i].get();
      threads.emplace_back([lane] {
        char name[16];
        snprintf(name, sizeof name, "event-%u", lane->index());
        k::set_thread_name(name);
        lane->run();
      });
    }
  } catch (...) {
    // Without all of its threads the pool cannot keep its promises: end what did start.
    finish();
  }
  lanes_[0]->run();
  // Destroying a joinable std::thread terminates the process, so this also has to happen after a
  // failed start.
  for (std::thread& t : threads) t.join();
  // Lanes detach as they end; this also covers those whose thread never started.
  if (vclock_) {
    for (auto& l : lanes_) vclock_->detach(l.get());
  }
}

void K_event_loop_s::finish() {
  for (auto& l : lanes_) l->request_finish();
}

void K_event_loop_s::finish_disconnect(int64_t soft_ms, int64_t hard_ms) {
  for (auto& l : lanes_) l->request_disconnect(soft_ms, hard_ms);
}

bool K_event_loop_s::run_once() {
  bool ran = false;
  // `|=` does not short-circuit: each lane gets its turn even when an earlier one ran a callback.
  for (auto& l : lanes_) ran |= l->turn_nowait();
  return ran;
}

void K_event_loop_s::run_until_idle() {
  // A lane may hand work to one that already had its turn, so only a whole round without a
  // callback counts as idle. Callbacks that keep making work keep this from returning.
  while (run_once()) {
  }
}

int64_t K_event_loop_s::next_deadline() {
  int64_t next = INT64_MAX;
  for (auto& l : lanes_) next = std::min(next, l->next_deadline());
  return next;
}

bool K_event_loop_s::advance(int64_t ms) {
  if (!vclock_ || ms < 0) return false;
  // The cap stays one below INT64_MAX, the value for "nothing due", so that value is still past
  // the target and ends the loop below.
  const int64_t target =
      ms >= INT64_MAX - vclock_->now() ? INT64_MAX - 1 : vclock_->now() + ms;
  for (;;) {
    run_until_idle();
    const int64_t next = next_deadline();
    if (next > target) break;
    // Stepping from deadline to deadline lets timers fire at their own time, including those
    // started on the way. From 100 with ms = 50 and timers due at 120 and 140, the clock stops at
    // 120, 140 and then 150.
    vclock_->advance_to(next);
  }
  vclock_->advance_to(target);
  run_until_idle();
  return true;
}
