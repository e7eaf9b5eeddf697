#pragma once
// The event loop: a reactor with timers, tasks and triggers, as one loop or as a pool of lanes.
//
// A loop is one lane or a pool of N lanes, each lane a single thread with its own poller and
// timer heap. Every handle (timer, trigger, connection) is pinned to one lane when it is
// added, so the events of one handle run in order and never overlap. A handle added from a
// lane's own thread goes to that lane (a connection's timers share its lane); one added from
// any other thread goes to the lanes in turn.
//
// Callbacks run on the handle's lane with event type K_EVENT_OTHER for timers, tasks and
// triggers (io is then NULL). "Now" is read once per turn of a lane; equal deadlines fire in
// the order the timers were started; the timers due in a turn are collected before any of them
// runs, so a 0 ms timer started from a callback runs in the next turn.
//
// The clock can be injected: on a virtual clock no time passes on its own. Tests advance it,
// or let it jump to the next due timer whenever every lane on it has nothing else to do.

#include <stdbool.h>
#include <stdint.h>

#include "kbase/export.h"

#ifdef __cplusplus
extern "C" {
#endif

enum K_event_type_e {
  K_EVENT_CONNECTED = 0,
  K_EVENT_ACCEPTED = 1,
  K_EVENT_READ = 2,
  K_EVENT_DISCONNECTED = 3,
  K_EVENT_ERROR = 4,
  K_EVENT_WRITE_READY = 5,
  K_EVENT_OTHER = 6,  // timers, tasks and triggers
};

typedef struct K_event_loop_s K_event_loop_t;
typedef struct K_io_s K_io_t;  // a connection; defined by the connection layer
typedef struct K_event_timer_s K_event_timer_t;
typedef struct K_event_trigger_s K_event_trigger_t;
typedef struct K_event_clock_s K_event_clock_t;

typedef void (*K_event_cb)(K_event_loop_t* el, int event_type, K_io_t* io, void* arg);

// ---- Clocks ------------------------------------------------------------------------------

// A virtual clock starting at `start_ms`. With `jump_when_idle`, a loop running on it moves it
// to the next due timer as soon as every lane on the clock is idle (nothing ready, no task, no
// trigger); without, only K_event_clock_advance and K_event_loop_advance_ms move it.
// The clock must outlive every loop created on it. NULL when out of memory.
K_EXPORT K_event_clock_t* K_event_clock_create_virtual(int64_t start_ms, bool jump_when_idle);
K_EXPORT void K_event_clock_destroy(K_event_clock_t* c);  // NULL does nothing
K_EXPORT int64_t K_event_clock_now_ms(const K_event_clock_t* c);
// Moves the clock forward by `ms` (>= 0) and wakes every lane running on it. Thread-safe.
K_EXPORT void K_event_clock_advance(K_event_clock_t* c, int64_t ms);

// ---- Loops -------------------------------------------------------------------------------

// `threads` 1 is a single loop run by the caller of K_event_loop_run; more is a pool of that
// many lanes; 0 is a pool sized to the CPU count. Real (monotonic) clock. NULL on failure.
K_EXPORT K_event_loop_t* K_event_loop_create(unsigned threads);
// The same on `clock` (not owned; must outlive the loop).
K_EXPORT K_event_loop_t* K_event_loop_create_with_clock(unsigned threads, K_event_clock_t* clock);
// The same on a virtual clock of its own that starts at 0 and jumps when idle.
K_EXPORT K_event_loop_t* K_event_loop_create_virtual(unsigned threads);
// The loop's virtual clock, or NULL on the real clock.
K_EXPORT K_event_clock_t* K_event_loop_clock(K_event_loop_t* el);

// Runs the loop on the calling thread until it is finished: a single loop turns on the caller;
// a pool runs its lanes on threads of their own and on the caller, and returns when all lanes
// have ended. A loop runs once: after it was finished, run returns at once.
K_EXPORT void K_event_loop_run(K_event_loop_t* el);
// Asks the loop to end after the current turn. From any thread, also before run.
K_EXPORT void K_event_loop_finish(K_event_loop_t* el);
// Asks every connection still registered to disconnect, waits up to `soft_ms` for them to go,
// then asks those left to close at once and waits up to `hard_ms` more; the loop ends as soon
// as none is left, or when that time is up. Timers and tasks keep running meanwhile.
K_EXPORT void K_event_loop_finish_disconnect(K_event_loop_t* el, int64_t soft_ms,
                                             int64_t hard_ms);
// Frees the loop and every timer and trigger still on it; queued tasks never run. The loop
// must not be running. NULL does nothing.
K_EXPORT void K_event_loop_destroy(K_event_loop_t* el);

// Milliseconds on the loop's clock (monotonic; its origin means nothing). On a lane's thread
// this is the time of the current turn.
K_EXPORT int64_t K_event_loop_now_ms(K_event_loop_t* el);
// True on a thread that is running one of the loop's lanes.
K_EXPORT bool K_event_loop_is_loop_thread(K_event_loop_t* el);
K_EXPORT unsigned K_event_loop_lanes(K_event_loop_t* el);

// For tests: drive the loop from the calling thread (which then counts as its loop thread)
// while K_event_loop_run is not running it. run_once runs one turn of every lane without
// waiting and without moving the clock, and tells whether any callback ran; run_until_idle
// repeats it until a turn runs nothing. advance_ms moves a virtual clock forward by `ms`, from
// due timer to due timer, running each lane until idle at every step, so everything due in
// that span runs at its time; false on the real clock.
K_EXPORT bool K_event_loop_run_once(K_event_loop_t* el);
K_EXPORT void K_event_loop_run_until_idle(K_event_loop_t* el);
K_EXPORT bool K_event_loop_advance_ms(K_event_loop_t* el, int64_t ms);
// The time on the loop's clock at which its next timer is due (INT64_MAX: none), for a test
// that moves a virtual clock on to what comes next.
K_EXPORT int64_t K_event_loop_next_due_ms(K_event_loop_t* el);

// ---- Tasks -------------------------------------------------------------------------------

// Runs `cb` once, soon, on the loop (on the caller's lane when called from one). Thread-safe.
// False when the loop has ended: the callback then never comes.
K_EXPORT bool K_event_task_add(K_event_loop_t* el, K_event_cb cb, void* arg);

// ---- Timers ------------------------------------------------------------------------------
// All timer calls are thread-safe. A timer must not be used after K_event_timer_remove.

// A stopped timer that repeats for ever until a fire count is set. NULL when out of memory.
K_EXPORT K_event_timer_t* K_event_timer_add(K_event_loop_t* el, K_event_cb cb, void* arg);
// Starts the timer to fire in `ms` (>= 0; 0 = next turn), then every `ms` while it repeats;
// on the timer's lane `ms` counts from the time of the current turn. Starting a running timer
// starts it over. Restarts the fire count. False for a negative ms.
K_EXPORT bool K_event_timer_start(K_event_timer_t* t, int64_t ms);
K_EXPORT void K_event_timer_stop(K_event_timer_t* t);
// Starts the timer over with a new interval `ms`, running or not (as K_event_timer_start).
K_EXPORT bool K_event_timer_reset(K_event_timer_t* t, int64_t ms);
// True while the timer is started and has firings left.
K_EXPORT bool K_event_timer_get_status(K_event_timer_t* t);
// The timer stops by itself after `n` firings from its start: 1 = one-shot, 0 = for ever.
K_EXPORT void K_event_timer_set_firecount(K_event_timer_t* t, unsigned n);
K_EXPORT void K_event_timer_set_callback(K_event_timer_t* t, K_event_cb cb, void* arg);
// Stops and frees the timer; no callback begins after remove returns. Called on the timer's
// lane (its own callback included), none is running either. Called from a thread that runs no
// loop, remove first waits for a callback of this timer that is running at that moment (so do
// not call it holding a lock that callback takes). Called from another lane, it does not wait:
// a callback that has already begun may still be running. NULL does nothing.
K_EXPORT void K_event_timer_remove(K_event_timer_t* t);

// ---- Triggers ----------------------------------------------------------------------------

// A trigger runs `cb` on its lane after it was signalled. NULL when out of memory.
K_EXPORT K_event_trigger_t* K_event_trigger_add(K_event_loop_t* el, K_event_cb cb, void* arg);
// From any thread. Signals that arrive before the callback begins coalesce into one call; a
// signal during the callback calls it again.
K_EXPORT void K_event_trigger_signal(K_event_trigger_t* t);
// Frees the trigger, with the guarantees K_event_timer_remove gives for timers. No thread may
// signal it after (or while) it is removed. NULL does nothing.
K_EXPORT void K_event_trigger_remove(K_event_trigger_t* t);

#ifdef __cplusplus
}
#endif
