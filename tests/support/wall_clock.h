#pragma once
// A wall clock for tests: it reads the time it was set to, and it is the process's wall clock
// (k::wall_clock) from its construction until its destruction.

#include <atomic>
#include <cstdint>

#include "kbase/wall_clock.hpp"

namespace support {

class TestWallClock final : public k::WallClock {
 public:
  explicit TestWallClock(int64_t now) : now_(now) { k::set_wall_clock(this); }
  ~TestWallClock() { k::set_wall_clock(nullptr); }
  TestWallClock(const TestWallClock&) = delete;
  TestWallClock& operator=(const TestWallClock&) = delete;

  int64_t now() const override { return now_.load(std::memory_order_relaxed); }
  void set(int64_t now) { now_.store(now, std::memory_order_relaxed); }
  void advance(int64_t seconds) { now_.fetch_add(seconds, std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> now_;
};

}  // namespace support
