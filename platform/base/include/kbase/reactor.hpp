#pragma once
// The event loop's face for the transports built on it (TCP, TLS, serial, HID): file
// descriptors watched on a lane, and work handed to a lane. C++, but kept to plain types.
//
// Contract:
// - A watch pins an fd and its handler to one lane. Every call of the handler (on_io,
//   on_disconnect, on_close) runs on that lane's thread, one at a time and in order. Give a
//   connection's timers and posted work the same lane (timer_add_on_lane, post) and they never
//   overlap with its I/O either.
// - Readiness is level-triggered: on_io comes again every turn while the fd stays ready for what
//   the interest asks. kError and kHangup are reported whatever the interest says, but only while
//   the interest is not 0: interest 0 takes the fd out of the poller until it is raised again.
// - io_close is asynchronous and may be called from any thread: no on_io or on_disconnect begins
//   after it returns (on another thread one that has already begun may still be running); then
//   on_close comes exactly once, from the lane, never from inside io_close. on_close is the last
//   call: the handler may free itself and the watch is gone. The loop never closes the fd; close
//   it in on_close or later, not before io_close.
// - on_disconnect is the finish-with-disconnect hook (K_event_loop_finish_disconnect): first
//   with hard = false (end gracefully: flush, say goodbye), then, for a watch still registered
//   when the soft time is up, with hard = true (close now). The handler answers by calling
//   io_close; the loop ends when no watch is left or the hard time is up.
// - Watches still registered when the loop is destroyed are dropped without any call; those
//   closed but not yet told get their on_close during destroy.

#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "kbase/event.h"
#include "kbase/export.h"
#include "kbase/status.h"

namespace k::ev {

// Interest and readiness bits.
enum : uint32_t {
  kRead = 1u << 0,
  kWrite = 1u << 1,
  kError = 1u << 2,   // readiness only
  kHangup = 1u << 3,  // readiness only: the peer or the device went away
};

class IoHandler {
 public:
  virtual void on_io(uint32_t ready) = 0;
  virtual void on_close() = 0;
  virtual void on_disconnect(bool hard) { (void)hard; }

 protected:
  virtual ~IoHandler() = default;
};

struct IoWatch;  // opaque; owned by the loop until on_close has returned

K_EXPORT unsigned lane_count(K_event_loop_t* el) noexcept;
// The lane a new handle should go to: the caller's lane when called on one of `el`'s lanes,
// else the next lane in turn.
K_EXPORT unsigned lane_for_new_handle(K_event_loop_t* el) noexcept;
// The next lane in turn (what a connection added without a lane gets).
K_EXPORT unsigned lane_in_turn(K_event_loop_t* el) noexcept;
// The lane for a connection that handles on every lane use: from the first call on, the lanes
// given in turn leave it out, so that its work waits behind nobody else's. On a loop of one
// lane, that lane.
K_EXPORT unsigned shared_lane(K_event_loop_t* el) noexcept;
// Between begin and end, the wake-ups this thread gives other lanes (work queued for them) wait
// and go out once per lane at the end: for a callback that hands many results to other lanes
// at once. Nests. Nothing in between may wait for another lane.
K_EXPORT void begin_wake_batch() noexcept;
K_EXPORT void end_wake_batch() noexcept;
// A wake batch for a scope.
class WakeBatch {
 public:
  WakeBatch() noexcept { begin_wake_batch(); }
  ~WakeBatch() { end_wake_batch(); }
  WakeBatch(const WakeBatch&) = delete;
  WakeBatch& operator=(const WakeBatch&) = delete;
};

// The lane of the calling thread, or -1 when it runs none of `el`'s lanes.
K_EXPORT int current_lane(K_event_loop_t* el) noexcept;

// Watches `fd` on `lane` (which must be below lane_count) for `interest`. From any thread.
// On failure *out is null and the handler is never called.
[[nodiscard]] K_EXPORT Status io_register(K_event_loop_t* el, unsigned lane, int fd,
                                          uint32_t interest, IoHandler* handler,
                                          IoWatch** out) noexcept;
// Replaces the interest (kRead | kWrite, or 0). From any thread; an error after io_close.
[[nodiscard]] K_EXPORT Status io_set_interest(IoWatch* w, uint32_t interest) noexcept;
K_EXPORT void io_close(IoWatch* w) noexcept;
K_EXPORT unsigned io_lane(const IoWatch* w) noexcept;
K_EXPORT int io_fd(const IoWatch* w) noexcept;

// Runs fn(arg) once on `lane`, soon. From any thread. False when the loop has ended (fn then
// never runs).
K_EXPORT bool post(K_event_loop_t* el, unsigned lane, void (*fn)(void*), void* arg) noexcept;

// Runs `f()` once on `lane`; false when the loop has ended or memory ran out.
template <class F>
bool post(K_event_loop_t* el, unsigned lane, F&& f) {
  using Fn = std::decay_t<F>;
  Fn* p = new (std::nothrow) Fn(std::forward<F>(f));
  if (!p) return false;
  auto run = [](void* a) {
    Fn* fn = static_cast<Fn*>(a);
    (*fn)();
    delete fn;
  };
  if (post(el, lane, +run, p)) return true;
  delete p;
  return false;
}

// As K_io_add_to_loop, but on `lane` (below lane_count) instead of the next lane in turn, so
// that the connection's events run on the lane of the handles that use it.
K_EXPORT int io_add_to_loop_on_lane(K_io_t* io, K_event_loop_t* el, unsigned lane, K_event_cb cb,
                                    void* arg) noexcept;
// As K_io_add_to_loop, on the calling thread's lane when it runs one of `el`'s (else the next
// lane in turn): a connection opened for the caller's own handles answers without waking
// another thread.
K_EXPORT int io_add_to_loop_here(K_io_t* io, K_event_loop_t* el, K_event_cb cb,
                                 void* arg) noexcept;

// As K_event_timer_add and K_event_trigger_add, on a lane chosen by the caller.
K_EXPORT K_event_timer_t* timer_add_on_lane(K_event_loop_t* el, unsigned lane, K_event_cb cb,
                                            void* arg) noexcept;
K_EXPORT K_event_trigger_t* trigger_add_on_lane(K_event_loop_t* el, unsigned lane, K_event_cb cb,
                                                void* arg) noexcept;

}  // namespace k::ev
