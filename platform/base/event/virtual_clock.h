#pragma once
// A clock that moves only when told to, or (jump mode) when every lane running on it is idle:
// then it jumps to the earliest deadline among them and wakes the lanes that are due.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace k::ev {
class Lane;
}

struct K_event_clock_s {
 public:
  K_event_clock_s(int64_t start_ms, bool jump_when_idle)
      : now_(start_ms), jump_when_idle_(jump_when_idle) {}

  int64_t now() const { return now_.load(std::memory_order_acquire); }
  bool jumps_when_idle() const { return jump_when_idle_; }
  void advance(int64_t ms);
  // Moves the clock to `t` unless it is already past it. Wakes nothing.
  void advance_to(int64_t t);

  // A lane that runs on its own thread attaches while it runs, and reports when it goes idle
  // (with its next deadline, INT64_MAX for none) and when it wakes.
  void attach(k::ev::Lane* lane);
  void detach(k::ev::Lane* lane);
  void lane_idle(k::ev::Lane* lane, int64_t next_deadline);
  void lane_busy(k::ev::Lane* lane);

 private:
  struct Entry {
    k::ev::Lane* lane;
    bool idle;
    int64_t next;
  };
  Entry* find(k::ev::Lane* lane);
  void try_jump();  // with mu_ held

  std::atomic<int64_t> now_;
  const bool jump_when_idle_;
  std::mutex mu_;
  std::vector<Entry> lanes_;  // guarded by mu_
};

namespace k::ev {
using VirtualClock = K_event_clock_s;
}
