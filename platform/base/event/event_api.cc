// The exported K_event_ functions: thin checks in front of the loop and its lanes.

#include <new>

#include "event/lane.h"
#include "event/loop.h"
#include "event/virtual_clock.h"
#include "kbase/event.h"

namespace {

K_event_loop_t* make_loop(unsigned threads, K_event_clock_s* clock, bool own_clock) {
  K_event_loop_t* el = nullptr;
  k::Status s = K_event_loop_s::create(threads, clock, own_clock, &el);
  // The caller learns only that creation failed; the reason in the Status is dropped.
  return s.ok() ? el : nullptr;
}

}  // namespace

extern "C" {

K_EXPORT K_event_clock_t* K_event_clock_create_virtual(int64_t start_ms, bool jump_when_idle) {
  return new (std::nothrow) K_event_clock_s(start_ms, jump_when_idle);
}

K_EXPORT void K_event_clock_destroy(K_event_clock_t* c) { delete c; }

K_EXPORT int64_t K_event_clock_now_ms(const K_event_clock_t* c) { return c ? c->now() : 0; }

K_EXPORT void K_event_clock_advance(K_event_clock_t* c, int64_t ms) {
  if (c) c->advance(ms);
}

K_EXPORT K_event_loop_t* K_event_loop_create(unsigned threads) {
  return make_loop(threads, nullptr, false);
}

K_EXPORT K_event_loop_t* K_event_loop_create_with_clock(unsigned threads,
                                                        K_event_clock_t* clock) {
  return make_loop(threads, clock, false);
}

K_EXPORT K_event_loop_t* K_event_loop_create_virtual(unsigned threads) {
  // Time starts at 0 and jumps when idle: a lane without work reports its next deadline to the
  // clock rather than sleeping until it.
  K_event_clock_s* clock = new (std::nothrow) K_event_clock_s(0, true);
  if (!clock) return nullptr;
  K_event_loop_t* el = make_loop(threads, clock, true);
  // No loop exists to take the clock over, so it is freed here.
  if (!el) delete clock;
  return el;
}

K_EXPORT K_event_clock_t* K_event_loop_clock(K_event_loop_t* el) {
  return el ? el->vclock() : nullptr;
}

K_EXPORT void K_event_loop_run(K_event_loop_t* el) {
  if (el) el->run();
}

K_EXPORT void K_event_loop_finish(K_event_loop_t* el) {
  if (el) el->finish();
}

K_EXPORT void K_event_loop_finish_disconnect(K_event_loop_t* el, int64_t soft_ms,
                                             int64_t hard_ms) {
  if (el) el->finish_disconnect(soft_ms, hard_ms);
}

K_EXPORT void K_event_loop_destroy(K_event_loop_t* el) { delete el; }

K_EXPORT int64_t K_event_loop_now_ms(K_event_loop_t* el) { return el ? el->now_ms() : 0; }

K_EXPORT bool K_event_loop_is_loop_thread(K_event_loop_t* el) {
  return el && el->current_lane() != nullptr;
}

K_EXPORT unsigned K_event_loop_lanes(K_event_loop_t* el) { return el ? el->lane_count() : 0; }

K_EXPORT bool K_event_loop_run_once(K_event_loop_t* el) { return el && el->run_once(); }

K_EXPORT void K_event_loop_run_until_idle(K_event_loop_t* el) {
  if (el) el->run_until_idle();
}

K_EXPORT bool K_event_loop_advance_ms(K_event_loop_t* el, int64_t ms) {
  return el && el->advance(ms);
}

K_EXPORT int64_t K_event_loop_next_due_ms(K_event_loop_t* el) {
  // INT64_MAX stands for "nothing due", as it does inside the lanes.
  return el ? el->next_deadline() : INT64_MAX;
}

K_EXPORT bool K_event_task_add(K_event_loop_t* el, K_event_cb cb, void* arg) {
  // A task without `cb` would make the lane call its other function, which is null here.
  if (!el || !cb) return false;
  return el->lane_for_new_handle()->post(cb, nullptr, arg);
}

K_EXPORT K_event_timer_t* K_event_timer_add(K_event_loop_t* el, K_event_cb cb, void* arg) {
  if (!el) return nullptr;
  // The timer is idle until started. A null `cb` is accepted: the lane then fires without calling
  // anything.
  return el->lane_for_new_handle()->timer_add(cb, arg);
}

K_EXPORT bool K_event_timer_start(K_event_timer_t* t, int64_t ms) {
  // Negative times are refused. Started at 1000 with 250, the timer is due at 1250, then 1500;
  // starting it again discards the old deadline and the count of firings.
  return t && t->lane->timer_start(t, ms);
}

K_EXPORT void K_event_timer_stop(K_event_timer_t* t) {
  // Does not wait for a callback that is already running.
  if (t) t->lane->timer_stop(t);
}

K_EXPORT bool K_event_timer_reset(K_event_timer_t* t, int64_t ms) {
  return t && t->lane->timer_start(t, ms);
}

K_EXPORT bool K_event_timer_get_status(K_event_timer_t* t) {
  return t && t->lane->timer_running(t);
}

K_EXPORT void K_event_timer_set_firecount(K_event_timer_t* t, unsigned n) {
  // Counts firings since the last start: 1 makes a one-shot, and 0, the initial value, repeats
  // until stopped.
  if (t) t->lane->timer_set_firecount(t, n);
}

K_EXPORT void K_event_timer_set_callback(K_event_timer_t* t, K_event_cb cb, void* arg) {
  if (t) t->lane->timer_set_callback(t, cb, arg);
}

K_EXPORT void K_event_timer_remove(K_event_timer_t* t) {
  // A thread outside every loop waits here while the timer's callback runs, so it must not hold a
  // lock that callback needs. A loop thread does not wait. The handle must not be used afterwards,
  // since the lane frees it at the end of a turn.
  if (t) t->lane->timer_remove(t);
}

K_EXPORT K_event_trigger_t* K_event_trigger_add(K_event_loop_t* el, K_event_cb cb, void* arg) {
  if (!el) return nullptr;
  return el->lane_for_new_handle()->trigger_add(cb, arg);
}

K_EXPORT void K_event_trigger_signal(K_event_trigger_t* t) {
  // Signals coalesce: three sent before the callback starts run it once, while one sent during the
  // callback queues it again.
  if (t) t->lane->trigger_signal(t);
}

K_EXPORT void K_event_trigger_remove(K_event_trigger_t* t) {
  // A signal still queued is dropped; waiting and freeing follow the same rules as for timers.
  if (t) t->lane->trigger_remove(t);
}

}  // extern "C"
