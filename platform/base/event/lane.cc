#include "event/lane.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <utility>

namespace k::ev {

namespace {

thread_local Lane* tls_lane = nullptr;

// Within a wake batch: the lanes whose wake-up waits for its end, and how deep it is nested.
thread_local std::vector<Lane*>* tls_batch = nullptr;
thread_local int tls_batch_depth = 0;

// Marks the calling thread as the lane's own for a scope.
class LaneScope {
 public:
  explicit LaneScope(Lane* lane) : prev_(tls_lane) { tls_lane = lane; }
  ~LaneScope() { tls_lane = prev_; }
  LaneScope(const LaneScope&) = delete;
  LaneScope& operator=(const LaneScope&) = delete;

 private:
  Lane* prev_;
};

int64_t real_now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Deadlines saturate instead of overflowing; INT64_MAX itself means "never".
int64_t add_ms(int64_t base, int64_t ms) {
  if (ms >= INT64_MAX - 1 - base) return INT64_MAX - 1;
  return base + ms;
}

constexpr int kMaxEvents = 256;

template <class T>
void unlink(std::vector<T*>& v, T* item) {
  size_t i = item->reg_index;
  if (i == kNoIndex) return;
  T* last = v.back();
  v[i] = last;
  last->reg_index = i;
  v.pop_back();
  item->reg_index = kNoIndex;
}

template <class T>
bool link(std::vector<T*>& v, T* item) {
  try {
    v.push_back(item);
  } catch (...) {
    return false;
  }
  item->reg_index = v.size() - 1;
  return true;
}

}  // namespace

Lane* Lane::current() { return tls_lane; }

Lane::Lane(K_event_loop_t* loop, unsigned index, std::unique_ptr<Poller> poller,
           K_event_clock_s* vclock)
    : loop_(loop), index_(index), poller_(std::move(poller)), vclock_(vclock) {
  events_.resize(kMaxEvents);
}

Lane::~Lane() {
  {
    LaneScope scope(this);
    // Closes asked for but not yet delivered are still owed their callback.
    for (IoWatch* w : closing_) {
      w->handler->on_close();
      delete w;
    }
  }
  for (IoWatch* w : watches_) delete w;
  for (K_event_timer_s* t : timers_) delete t;
  for (K_event_timer_s* t : dead_timers_) delete t;
  for (K_event_trigger_s* t : triggers_) delete t;
  for (K_event_trigger_s* t : dead_triggers_) delete t;
}

bool Lane::on_thread() const { return tls_lane == this; }

int64_t Lane::clock_now() const { return vclock_ ? vclock_->now() : real_now_ms(); }

int64_t Lane::now() const { return on_thread() ? now_ : clock_now(); }

void Lane::wake() {
  if (!wake_pending_.exchange(true, std::memory_order_acq_rel)) poller_->wake();
}

// On the lane's own thread nothing needs waking: the next poll sees the work and does not wait.
void Lane::wake_from_outside() {
  if (on_thread()) return;
  if (std::vector<Lane*>* b = tls_batch) {
    if (std::find(b->begin(), b->end(), this) != b->end()) return;
    try {
      b->push_back(this);
      return;
    } catch (...) {
      // out of memory: woken now
    }
  }
  wake();
}

void Lane::begin_wake_batch() {
  if (tls_batch_depth++ > 0) return;
  static thread_local std::vector<Lane*> lanes;
  lanes.clear();
  tls_batch = &lanes;
}

void Lane::end_wake_batch() {
  if (tls_batch_depth == 0 || --tls_batch_depth > 0) return;
  std::vector<Lane*>* lanes = tls_batch;
  tls_batch = nullptr;
  for (Lane* l : *lanes) l->wake();
  lanes->clear();
}

bool Lane::post(K_event_cb cb, void (*fn)(void*), void* arg) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (ended_) return false;
    try {
      tasks_.push_back(Task{cb, fn, arg});
    } catch (...) {
      return false;
    }
  }
  wake_from_outside();
  return true;
}

// ---- Timers --------------------------------------------------------------------------------

K_event_timer_s* Lane::timer_add(K_event_cb cb, void* arg) {
  auto* t = new (std::nothrow) K_event_timer_s{};
  if (!t) return nullptr;
  t->lane = this;
  t->cb = cb;
  t->arg = arg;
  std::lock_guard<std::mutex> lk(mu_);
  if (!link(timers_, t)) {
    delete t;
    return nullptr;
  }
  return t;
}

bool Lane::timer_start(K_event_timer_s* t, int64_t ms) {
  if (ms < 0) return false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (t->removed) return false;
    heap_.erase(t);
    t->interval = ms;
    t->deadline = add_ms(on_thread() ? now_ : clock_now(), ms);
    t->seq = ++seq_;
    ++t->gen;
    t->fired = 0;
    try {
      heap_.push(t);
    } catch (...) {
      t->running = false;
      return false;
    }
    t->running = true;
  }
  wake_from_outside();
  return true;
}

void Lane::timer_stop_locked(K_event_timer_s* t) {
  heap_.erase(t);
  t->running = false;
  ++t->gen;
}

void Lane::timer_stop(K_event_timer_s* t) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!t->removed) timer_stop_locked(t);
}

bool Lane::timer_running(K_event_timer_s* t) {
  std::lock_guard<std::mutex> lk(mu_);
  return t->running && !t->removed;
}

void Lane::timer_set_firecount(K_event_timer_s* t, unsigned n) {
  std::lock_guard<std::mutex> lk(mu_);
  t->firecount = n;
}

void Lane::timer_set_callback(K_event_timer_s* t, K_event_cb cb, void* arg) {
  std::lock_guard<std::mutex> lk(mu_);
  t->cb = cb;
  t->arg = arg;
}

// The seq_cst pair in_callback_ / remove_waiters_ makes sure that either the lane sees the
// waiter and notifies, or the waiter sees the callback already done.
void Lane::callback_done() {
  in_callback_.store(nullptr);
  if (remove_waiters_.load() > 0) {
    std::lock_guard<std::mutex> lk(mu_);
    callback_done_.notify_all();
  }
}

// Only a thread outside every loop waits: a lane waiting for another lane (or loop) could wait
// for one that waits for it.
void Lane::wait_callback_locked(std::unique_lock<std::mutex>& lk, const void* handle) {
  if (Lane::current() != nullptr) return;
  remove_waiters_.fetch_add(1);
  while (in_callback_.load() == handle) callback_done_.wait(lk);
  remove_waiters_.fetch_sub(1);
}

void Lane::timer_remove(K_event_timer_s* t) {
  std::unique_lock<std::mutex> lk(mu_);
  if (t->removed) return;
  timer_stop_locked(t);
  t->removed = true;
  unlink(timers_, t);
  wait_callback_locked(lk, t);
  // Freed at the end of a turn, when no collected firing can still point at it. Should the
  // list not grow, the timer is kept (a small leak) rather than freed under a running batch.
  try {
    dead_timers_.push_back(t);
  } catch (...) {
  }
}

bool Lane::fire_timers() {
  due_.clear();
  {
    std::lock_guard<std::mutex> lk(mu_);
    while (!heap_.empty() && heap_.top()->deadline <= now_) {
      K_event_timer_s* t = heap_.top();
      try {
        due_.push_back(Due{t, t->gen});
      } catch (...) {
        break;  // out of memory: the rest stay due and fire in a later turn
      }
      heap_.pop();
    }
  }
  bool ran = false;
  for (const Due& d : due_) {
    K_event_timer_s* t = d.t;
    K_event_cb cb;
    void* arg;
    {
      std::lock_guard<std::mutex> lk(mu_);
      // Stopped, restarted or removed by an earlier callback of this batch.
      if (t->removed || !t->running || t->gen != d.gen) continue;
      ++t->fired;
      if (t->firecount != 0 && t->fired >= t->firecount) {
        t->running = false;
      } else {
        // Repeat on the timer's own grid; a lane that fell behind skips what it missed.
        int64_t next = add_ms(t->deadline, t->interval);
        if (next < now_) next = add_ms(now_, t->interval);
        t->deadline = next;
        t->seq = ++seq_;
        try {
          heap_.push(t);
        } catch (...) {
          t->running = false;
        }
      }
      cb = t->cb;
      arg = t->arg;
      in_callback_.store(t);
    }
    ran = true;
    if (cb) cb(loop_, K_EVENT_OTHER, nullptr, arg);
    callback_done();
  }
  due_.clear();
  return ran;
}

// ---- Triggers ------------------------------------------------------------------------------

K_event_trigger_s* Lane::trigger_add(K_event_cb cb, void* arg) {
  auto* t = new (std::nothrow) K_event_trigger_s{};
  if (!t) return nullptr;
  t->lane = this;
  t->cb = cb;
  t->arg = arg;
  std::lock_guard<std::mutex> lk(mu_);
  if (!link(triggers_, t)) {
    delete t;
    return nullptr;
  }
  return t;
}

void Lane::trigger_signal(K_event_trigger_s* t) {
  // Already queued: this signal coalesces with the one that queued it.
  if (t->pending.exchange(true, std::memory_order_acq_rel)) return;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (t->removed) return;
    try {
      signalled_.push_back(t);
    } catch (...) {
      t->pending.store(false, std::memory_order_release);
      return;
    }
  }
  wake_from_outside();
}

void Lane::trigger_remove(K_event_trigger_s* t) {
  std::unique_lock<std::mutex> lk(mu_);
  if (t->removed) return;
  t->removed = true;
  auto it = std::find(signalled_.begin(), signalled_.end(), t);
  if (it != signalled_.end()) signalled_.erase(it);
  unlink(triggers_, t);
  wait_callback_locked(lk, t);
  try {
    dead_triggers_.push_back(t);
  } catch (...) {
  }
}

bool Lane::run_triggers() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (signalled_.empty()) return false;
    std::swap(signalled_, trigger_batch_);
  }
  bool ran = false;
  for (K_event_trigger_s* t : trigger_batch_) {
    K_event_cb cb;
    void* arg;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (t->removed) continue;
      // Cleared before the call: a signal during the callback queues it again.
      t->pending.store(false, std::memory_order_release);
      cb = t->cb;
      arg = t->arg;
      in_callback_.store(t);
    }
    ran = true;
    if (cb) cb(loop_, K_EVENT_OTHER, nullptr, arg);
    callback_done();
  }
  trigger_batch_.clear();
  return ran;
}

// ---- Tasks ---------------------------------------------------------------------------------

bool Lane::run_tasks() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (tasks_.empty()) return false;
    std::swap(tasks_, task_batch_);
  }
  for (const Task& task : task_batch_) {
    if (task.cb) {
      task.cb(loop_, K_EVENT_OTHER, nullptr, task.arg);
    } else {
      task.fn(task.arg);
    }
  }
  task_batch_.clear();
  return true;
}

// ---- fd watches ----------------------------------------------------------------------------

Status Lane::io_add(int fd, uint32_t interest, IoHandler* h, IoWatch** out) {
  interest &= kRead | kWrite;
  auto* w = new (std::nothrow) IoWatch;
  if (!w) return Status::Error("out of memory");
  w->lane = this;
  w->fd = fd;
  w->handler = h;
  w->interest.store(interest, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lk(mu_);
  if (ended_) {
    delete w;
    return Status::Error("event loop has ended");
  }
  if (!link(watches_, w)) {
    delete w;
    return Status::Error("out of memory");
  }
  // Set before the fd can report anything, so the handler may use it from its first on_io: the
  // lane takes this lock after every poll, which orders this write before that call.
  *out = w;
  if (interest) {
    Status s = poller_->add(fd, interest, w);
    if (!s.ok()) {
      unlink(watches_, w);
      delete w;
      *out = nullptr;
      return s;
    }
    w->in_poller = true;
  }
  return Status::OK();
}

Status Lane::io_set_interest(IoWatch* w, uint32_t interest) {
  interest &= kRead | kWrite;
  std::lock_guard<std::mutex> lk(mu_);
  if (w->closed.load(std::memory_order_relaxed)) return Status::Error("watch is closed");
  if (w->in_poller && interest == w->interest.load(std::memory_order_relaxed)) {
    return Status::OK();
  }
  Status s;
  if (interest == 0) {
    if (w->in_poller) poller_->remove(w->fd);
    w->in_poller = false;
  } else if (w->in_poller) {
    s = poller_->modify(w->fd, interest, w);
  } else {
    s = poller_->add(w->fd, interest, w);
    if (s.ok()) w->in_poller = true;
  }
  if (s.ok()) w->interest.store(interest, std::memory_order_relaxed);
  return s;
}

void Lane::io_close(IoWatch* w) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (w->closed.exchange(true, std::memory_order_acq_rel)) return;
    if (w->in_poller) poller_->remove(w->fd);
    w->in_poller = false;
    unlink(watches_, w);
    try {
      closing_.push_back(w);
    } catch (...) {
      return;  // out of memory: the watch leaks rather than being freed under its handler
    }
  }
  wake_from_outside();
}

bool Lane::dispatch_io(int n) {
  bool ran = false;
  for (int i = 0; i < n; ++i) {
    auto* w = static_cast<IoWatch*>(events_[i].data);
    // Closed earlier in this batch (or from another thread): none of the batch's rest.
    if (w->closed.load(std::memory_order_acquire)) continue;
    uint32_t ready = events_[i].ready & (w->interest.load(std::memory_order_relaxed) | kError |
                                         kHangup);
    if (!ready) continue;
    ran = true;
    w->handler->on_io(ready);
  }
  return ran;
}

bool Lane::run_closes() {
  bool ran = false;
  for (;;) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closing_.empty()) return ran;
      std::swap(closing_, close_batch_);
    }
    for (IoWatch* w : close_batch_) {
      w->handler->on_close();
      delete w;
    }
    close_batch_.clear();
    ran = true;
  }
}

// ---- Finishing -----------------------------------------------------------------------------

void Lane::request_finish() {
  finish_.store(true, std::memory_order_release);
  wake();
}

void Lane::request_disconnect(int64_t soft_ms, int64_t hard_ms) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (disconnect_.load(std::memory_order_relaxed)) return;
    soft_ms_ = std::max<int64_t>(0, soft_ms);
    hard_ms_ = std::max<int64_t>(0, hard_ms);
    disconnect_.store(true, std::memory_order_release);
  }
  wake();
}

bool Lane::disconnect_step() {
  if (disc_stage_ == 0) {
    if (!disconnect_.load(std::memory_order_acquire)) return false;
    std::lock_guard<std::mutex> lk(mu_);
    soft_at_ = add_ms(now_, soft_ms_);
    hard_at_ = add_ms(soft_at_, hard_ms_);
    disc_stage_ = 1;
  }
  if (disc_stage_ == 1 && now_ >= soft_at_) disc_stage_ = 2;
  std::vector<IoWatch*> ask;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (IoWatch* w : watches_) {
      if (w->asked >= disc_stage_) continue;
      try {
        ask.push_back(w);
      } catch (...) {
        break;  // out of memory: those left are asked in a later turn
      }
      w->asked = disc_stage_;
    }
  }
  for (IoWatch* w : ask) {
    if (!w->closed.load(std::memory_order_acquire)) w->handler->on_disconnect(disc_stage_ == 2);
  }
  return !ask.empty();
}

bool Lane::should_stop() {
  if (finish_.load(std::memory_order_acquire)) return true;
  if (disc_stage_ == 0) return false;
  if (disc_stage_ == 2 && now_ >= hard_at_) return true;
  std::lock_guard<std::mutex> lk(mu_);
  return watches_.empty() && closing_.empty();
}

void Lane::end() {
  // Tasks already accepted still run once; from here on new ones are refused.
  {
    std::lock_guard<std::mutex> lk(mu_);
    ended_ = true;
    std::swap(tasks_, task_batch_);
  }
  for (const Task& task : task_batch_) {
    if (task.cb) {
      task.cb(loop_, K_EVENT_OTHER, nullptr, task.arg);
    } else {
      task.fn(task.arg);
    }
  }
  task_batch_.clear();
  run_closes();
  reap();
}

// ---- Turns ---------------------------------------------------------------------------------

int64_t Lane::next_deadline_locked() const {
  int64_t next = heap_.empty() ? INT64_MAX : heap_.top()->deadline;
  if (disc_stage_ == 1) next = std::min(next, soft_at_);
  if (disc_stage_ == 2) next = std::min(next, hard_at_);
  return next;
}

int64_t Lane::next_deadline() {
  std::lock_guard<std::mutex> lk(mu_);
  return next_deadline_locked();
}

bool Lane::work_pending_locked(int64_t now) const {
  return !tasks_.empty() || !signalled_.empty() || !closing_.empty() ||
         next_deadline_locked() <= now ||
         (disc_stage_ == 0 && disconnect_.load(std::memory_order_relaxed)) ||
         finish_.load(std::memory_order_relaxed);
}

int Lane::poll(bool may_wait) {
  int timeout = 0;
  int64_t next = INT64_MAX;
  if (may_wait) {
    std::lock_guard<std::mutex> lk(mu_);
    int64_t now = clock_now();
    if (!work_pending_locked(now)) {
      next = next_deadline_locked();
      if (vclock_ || next == INT64_MAX) {
        timeout = -1;
      } else {
        timeout = static_cast<int>(std::min<int64_t>(next - now, INT32_MAX));
      }
    }
  }
  bool woken = false;
  int n;
  if (vclock_ && timeout < 0) {
    // Idle on a virtual clock: let the clock jump (or the test advance it) instead of waiting
    // for time to pass. A wake-up stays pending until drained below, which is what lets the
    // clock see that this lane has been handed work in the meantime.
    n = poller_->wait(0, events_.data(), kMaxEvents, &woken);
    if (n == 0 && !woken) {
      vclock_->lane_idle(this, next);
      n = poller_->wait(-1, events_.data(), kMaxEvents, &woken);
      vclock_->lane_busy(this);
    }
  } else {
    n = poller_->wait(timeout, events_.data(), kMaxEvents, &woken);
  }
  if (woken) {
    // Drain first, then clear: a wake-up between the two is skipped by its sender, but the work
    // it announced is already queued and is taken below. The other order could clear the flag,
    // then drain a write made after it, and leave the flag set with nothing left to wake us.
    poller_->drain_wake();
    wake_pending_.store(false, std::memory_order_release);
  }
  // Pairs with io_add: whatever was set up before an fd was added is visible to its handler.
  { std::lock_guard<std::mutex> lk(mu_); }
  return n;
}

bool Lane::turn(bool may_wait) {
  in_turn_ = true;
  int n = poll(may_wait);
  now_ = clock_now();
  bool ran = dispatch_io(n);
  ran |= fire_timers();
  ran |= run_tasks();
  ran |= run_triggers();
  ran |= disconnect_step();
  ran |= run_closes();
  reap();
  in_turn_ = false;
  return ran;
}

bool Lane::turn_nowait() {
  if (in_turn_) return false;  // called from one of this lane's own callbacks
  LaneScope scope(this);
  return turn(false);
}

void Lane::run() {
  LaneScope scope(this);
  now_ = clock_now();
  while (!should_stop()) turn(true);
  end();
  if (vclock_) vclock_->detach(this);
}

void Lane::reap() {
  std::vector<K_event_timer_s*> timers;
  std::vector<K_event_trigger_s*> triggers;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (dead_timers_.empty() && dead_triggers_.empty()) return;
    std::swap(timers, dead_timers_);
    std::swap(triggers, dead_triggers_);
  }
  for (K_event_timer_s* t : timers) delete t;
  for (K_event_trigger_s* t : triggers) delete t;
}

}  // namespace k::ev
