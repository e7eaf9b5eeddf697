#pragma once
// A one-shot timer on a connection's lane whose callback runs inside a Scope of the connection.
// Made and dropped on the lane: once dropped, it never fires.

#include <cstdint>
#include <functional>

#include "kbase/event.h"
#include "net/conn.h"

namespace k::net {

class LaneTimer {
 public:
  // The connection must be on a loop. ok() tells whether the timer could be made.
  LaneTimer(Conn* conn, std::function<void()> fn);
  ~LaneTimer();
  LaneTimer(const LaneTimer&) = delete;
  LaneTimer& operator=(const LaneTimer&) = delete;

  bool ok() const { return t_ != nullptr; }
  bool start(int64_t ms);
  void stop();

 private:
  static void fire(K_event_loop_t* el, int type, K_io_t* io, void* arg);

  Conn* conn_;
  std::function<void()> fn_;
  K_event_timer_t* t_;
};

}  // namespace k::net
