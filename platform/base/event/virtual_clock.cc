#include "event/virtual_clock.h"

#include <algorithm>
#include <climits>

#include "event/lane.h"

void K_event_clock_s::advance(int64_t ms) {
  if (ms < 0) return;
  std::lock_guard<std::mutex> lk(mu_);
  now_.fetch_add(ms, std::memory_order_acq_rel);
  for (Entry& e : lanes_) e.lane->wake();
}

void K_event_clock_s::advance_to(int64_t t) {
  int64_t cur = now_.load(std::memory_order_acquire);
  while (cur < t && !now_.compare_exchange_weak(cur, t, std::memory_order_acq_rel)) {
  }
}

K_event_clock_s::Entry* K_event_clock_s::find(k::ev::Lane* lane) {
  for (Entry& e : lanes_) {
    if (e.lane == lane) return &e;
  }
  return nullptr;
}

void K_event_clock_s::attach(k::ev::Lane* lane) {
  std::lock_guard<std::mutex> lk(mu_);
  try {
    lanes_.push_back(Entry{lane, false, INT64_MAX});
  } catch (...) {
    // Out of memory: the lane runs untracked, so the clock may jump while it is busy.
  }
}

void K_event_clock_s::detach(k::ev::Lane* lane) {
  std::lock_guard<std::mutex> lk(mu_);
  lanes_.erase(std::remove_if(lanes_.begin(), lanes_.end(),
                              [lane](const Entry& e) { return e.lane == lane; }),
               lanes_.end());
  // The lanes left may have been waiting only for this one to go idle.
  try_jump();
}

void K_event_clock_s::lane_idle(k::ev::Lane* lane, int64_t next_deadline) {
  std::lock_guard<std::mutex> lk(mu_);
  if (Entry* e = find(lane)) {
    e->idle = true;
    e->next = next_deadline;
  }
  try_jump();
}

void K_event_clock_s::lane_busy(k::ev::Lane* lane) {
  std::lock_guard<std::mutex> lk(mu_);
  if (Entry* e = find(lane)) e->idle = false;
}

void K_event_clock_s::try_jump() {
  if (!jump_when_idle_ || lanes_.empty()) return;
  int64_t next = INT64_MAX;
  for (const Entry& e : lanes_) {
    if (!e.idle) return;
    next = std::min(next, e.next);
  }
  // A lane counted idle may have been handed work (or seen I/O) since it said so; it has not
  // drained its wake-up before reporting busy, so its poller still shows it.
  for (const Entry& e : lanes_) {
    if (e.lane->poller_ready()) return;
  }
  if (next == INT64_MAX) return;  // nothing will ever be due: wait for the outside
  advance_to(next);
  const int64_t now = now_.load(std::memory_order_acquire);
  for (Entry& e : lanes_) {
    if (e.next <= now) {
      e.idle = false;
      e.lane->wake();
    }
  }
}
