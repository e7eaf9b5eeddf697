/*
 * Runs a function on a connection's lane from a timer with a fire count of 1. The loop calls
 * fire(), which enters the connection's Scope and skips the function once the connection is torn
 * down.
 */
#include "net/lane_timer.h"

#include <utility>

#include "kbase/reactor.hpp"

namespace k::net {

LaneTimer::LaneTimer(Conn* conn, std::function<void()> fn)
    : conn_(conn),
      fn_(std::move(fn)),
      t_(k::ev::timer_add_on_lane(conn->loop(), conn->lane(), &LaneTimer::fire, this)) {
  // t_ is null if the timer could not be added; start() then returns false.
  if (t_) K_event_timer_set_firecount(t_, 1);
}

LaneTimer::~LaneTimer() { K_event_timer_remove(t_); }

bool LaneTimer::start(int64_t ms) { return t_ && K_event_timer_start(t_, ms); }

void LaneTimer::stop() { K_event_timer_stop(t_); }

void LaneTimer::fire(K_event_loop_t*, int, K_io_t*, void* arg) {
  auto* self = static_cast<LaneTimer*>(arg);
  Conn::Scope scope(self->conn_);
  if (self->conn_->torn_down()) return;
  // A copy: the callback may drop the timer, and with it fn_.
  std::function<void()> fn = self->fn_;
  fn();
}

}  // namespace k::net
