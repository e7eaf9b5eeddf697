/*
 * Hands out the process's current WallClock: the one last given to set_wall_clock, or the system
 * clock while none is set.
 */
#include "kbase/wall_clock.hpp"

#include <atomic>

#include "kbase/time.h"

namespace k {
namespace {

class SystemWallClock final : public WallClock {
 public:
  int64_t now() const override { return K_time(); }
};

const SystemWallClock kSystemClock{};
std::atomic<const WallClock*> g_clock{nullptr};

}  // namespace

const WallClock& wall_clock() noexcept {
  const WallClock* c = g_clock.load(std::memory_order_acquire);
  return c ? *c : kSystemClock;
}

// Null restores the system clock. The pointer is not owned, so its object must outlive its use.
void set_wall_clock(const WallClock* clock) noexcept {
  g_clock.store(clock, std::memory_order_release);
}

}  // namespace k
