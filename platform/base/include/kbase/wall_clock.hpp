#pragma once
// The wall clock that record times and expiries read, for C++ callers. It is the system's clock
// unless another was put in place, so that tests can run at the instants they choose.

#include <cstdint>

#include "kbase/export.h"

namespace k {

// Unix time in whole seconds. now() may be called from any thread.
class K_EXPORT WallClock {
 public:
  virtual int64_t now() const = 0;

 protected:
  ~WallClock() = default;
};

// The process's wall clock: the one put in place by set_wall_clock, else the system's.
K_EXPORT const WallClock& wall_clock() noexcept;
// Puts `clock` in place of the current one for every later read; NULL puts the system's back.
// The caller keeps `clock` alive until it has been replaced.
K_EXPORT void set_wall_clock(const WallClock* clock) noexcept;

}  // namespace k
