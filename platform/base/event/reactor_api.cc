// The exported k::ev functions that the transports use.

#include "event/lane.h"
#include "event/loop.h"
#include "kbase/reactor.hpp"

namespace k::ev {

K_EXPORT unsigned lane_count(K_event_loop_t* el) noexcept { return el ? el->lane_count() : 0; }

// `el` must not be null, here and in the next two functions.
K_EXPORT unsigned lane_for_new_handle(K_event_loop_t* el) noexcept {
  return el->lane_for_new_handle()->index();
}

K_EXPORT unsigned lane_in_turn(K_event_loop_t* el) noexcept { return el->next_in_turn(); }

K_EXPORT unsigned shared_lane(K_event_loop_t* el) noexcept { return el->shared_lane(); }

K_EXPORT void begin_wake_batch() noexcept { Lane::begin_wake_batch(); }

K_EXPORT void end_wake_batch() noexcept { Lane::end_wake_batch(); }

K_EXPORT int current_lane(K_event_loop_t* el) noexcept {
  Lane* l = el ? el->current_lane() : nullptr;
  // -1 also covers a thread that runs a lane of a different loop.
  return l ? static_cast<int>(l->index()) : -1;
}

K_EXPORT Status io_register(K_event_loop_t* el, unsigned lane, int fd, uint32_t interest,
                            IoHandler* handler, IoWatch** out) noexcept {
  // Cleared before the checks, so a rejected call leaves null and not an old pointer.
  if (out) *out = nullptr;
  if (!el || !handler || !out || fd < 0) return Status::Error("io_register: invalid argument");
  Lane* l = el->lane(lane);
  // lane() gives null for an index past the last lane.
  if (!l) return Status::Error("io_register: no such lane");
  return l->io_add(fd, interest, handler, out);
}

K_EXPORT Status io_set_interest(IoWatch* w, uint32_t interest) noexcept {
  if (!w) return Status::Error("io_set_interest: no watch");
  // The watch carries its lane, so callers need not remember where they registered it.
  return w->lane->io_set_interest(w, interest);
}

K_EXPORT void io_close(IoWatch* w) noexcept {
  if (w) w->lane->io_close(w);
}

K_EXPORT unsigned io_lane(const IoWatch* w) noexcept { return w->lane->index(); }

K_EXPORT int io_fd(const IoWatch* w) noexcept { return w->fd; }

// Returns false for a null loop, a null `fn` or an index out of range, and otherwise what the lane
// answers, which refuses tasks once it has ended.
K_EXPORT bool post(K_event_loop_t* el, unsigned lane, void (*fn)(void*), void* arg) noexcept {
  Lane* l = el && fn ? el->lane(lane) : nullptr;
  return l && l->post(nullptr, fn, arg);
}

// The caller picks the lane instead of taking the next in turn. Passing io_lane() of a watch puts
// the timer on the same lane, so both have their callbacks run by one thread.
K_EXPORT K_event_timer_t* timer_add_on_lane(K_event_loop_t* el, unsigned lane, K_event_cb cb,
                                            void* arg) noexcept {
  Lane* l = el ? el->lane(lane) : nullptr;
  return l ? l->timer_add(cb, arg) : nullptr;
}

K_EXPORT K_event_trigger_t* trigger_add_on_lane(K_event_loop_t* el, unsigned lane,
                                                K_event_cb cb, void* arg) noexcept {
  Lane* l = el ? el->lane(lane) : nullptr;
  // Null tells of a null loop or a bad index.
  return l ? l->trigger_add(cb, arg) : nullptr;
}

}  // namespace k::ev
