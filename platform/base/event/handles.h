#pragma once
// The handles a lane keeps: timers, triggers and fd watches. Their fields are guarded by the
// lane's mutex unless marked otherwise; the lane frees them, at the end of a turn, after remove.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "kbase/event.h"
#include "kbase/reactor.hpp"

namespace k::ev {
class Lane;
constexpr size_t kNoIndex = static_cast<size_t>(-1);
}  // namespace k::ev

struct K_event_timer_s {
  k::ev::Lane* lane;
  K_event_cb cb;
  void* arg;
  int64_t deadline = 0;
  int64_t interval = 0;
  uint64_t seq = 0;  // start order; breaks ties between equal deadlines
  uint64_t gen = 0;  // bumped by every start and stop, so a collected firing can see it is stale
  unsigned firecount = 0;
  unsigned fired = 0;
  size_t heap_index = k::ev::kNoIndex;
  size_t reg_index = k::ev::kNoIndex;
  bool running = false;
  bool removed = false;
};

struct K_event_trigger_s {
  k::ev::Lane* lane;
  K_event_cb cb;
  void* arg;
  std::atomic<bool> pending{false};  // queued on the lane; set by signal, cleared by the lane
  size_t reg_index = k::ev::kNoIndex;
  bool removed = false;
};

namespace k::ev {

struct IoWatch {
  Lane* lane;
  int fd;
  IoHandler* handler;
  std::atomic<uint32_t> interest{0};
  std::atomic<bool> closed{false};
  bool in_poller = false;
  size_t reg_index = kNoIndex;
  int asked = 0;  // lane thread only: the disconnect stage this watch has been told of
};

}  // namespace k::ev
