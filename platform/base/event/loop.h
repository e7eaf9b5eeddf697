#pragma once
// The loop behind K_event_loop_t: one lane, or a pool of lanes each run by its own thread.

#include <atomic>
#include <memory>
#include <vector>

#include "event/lane.h"
#include "event/virtual_clock.h"
#include "kbase/status.h"

struct K_event_loop_s {
 public:
  // `clock` is null for the real clock; with `own_clock` the loop frees it.
  static k::Status create(unsigned threads, K_event_clock_s* clock, bool own_clock,
                          K_event_loop_s** out);
  ~K_event_loop_s();

  unsigned lane_count() const { return static_cast<unsigned>(lanes_.size()); }
  k::ev::Lane* lane(unsigned i) { return i < lanes_.size() ? lanes_[i].get() : nullptr; }
  // The calling thread's lane of this loop, if it runs one.
  k::ev::Lane* current_lane();
  k::ev::Lane* lane_for_new_handle();
  // The next lane in turn, leaving out the shared lane once one is taken.
  unsigned next_in_turn();
  // The lane for a connection that handles on every lane use (the payment server link): from
  // the first call on, handles and connections that are given lanes in turn go elsewhere, so
  // the shared connection's lane does its work only. Lane 0 on a loop of one lane.
  unsigned shared_lane();
  K_event_clock_s* vclock() const { return vclock_; }
  int64_t now_ms();

  void run();
  void finish();
  void finish_disconnect(int64_t soft_ms, int64_t hard_ms);
  bool run_once();
  void run_until_idle();
  bool advance(int64_t ms);
  int64_t next_deadline();  // of every lane; INT64_MAX when nothing is due

 private:
  explicit K_event_loop_s(K_event_clock_s* clock) : vclock_(clock) {}

  K_event_clock_s* const vclock_;
  bool own_clock_ = false;
  std::vector<std::unique_ptr<k::ev::Lane>> lanes_;
  std::atomic<unsigned> next_lane_{0};
  std::atomic<bool> shared_taken_{false};
  std::atomic<bool> started_{false};
};

namespace k::ev {
using EventLoop = K_event_loop_s;
}
