#pragma once
// One single-threaded reactor of a loop: a poller, a timer heap, queues that other threads
// hand work over through, and the handles pinned to it.
//
// A turn: poll (waiting only when nothing is ready), read "now" once, dispatch fd events, fire
// the due timers (all collected before the first runs), run the handed-over tasks and the
// signalled triggers (each queue swapped out under the lock and run unlocked), deliver close
// callbacks, free removed handles. Callbacks run with no lane lock held.

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "event/handles.h"
#include "event/poller.h"
#include "event/timer_heap.h"
#include "event/virtual_clock.h"
#include "kbase/event.h"
#include "kbase/status.h"

namespace k::ev {

class Lane {
 public:
  Lane(K_event_loop_t* loop, unsigned index, std::unique_ptr<Poller> poller,
       K_event_clock_s* vclock);
  ~Lane();
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // The lane whose turn runs on the calling thread, if any.
  static Lane* current();
  // Between the two, the calling thread's wake-ups of other lanes wait and go out once per lane
  // at the end. Nests.
  static void begin_wake_batch();
  static void end_wake_batch();

  K_event_loop_t* loop() const { return loop_; }
  unsigned index() const { return index_; }
  bool on_thread() const;
  // The time of the current turn on the lane's thread, else a fresh reading.
  int64_t now() const;

  // Thread-safe entry points.
  bool post(K_event_cb cb, void (*fn)(void*), void* arg);
  void wake();

  K_event_timer_s* timer_add(K_event_cb cb, void* arg);
  bool timer_start(K_event_timer_s* t, int64_t ms);
  void timer_stop(K_event_timer_s* t);
  bool timer_running(K_event_timer_s* t);
  void timer_set_firecount(K_event_timer_s* t, unsigned n);
  void timer_set_callback(K_event_timer_s* t, K_event_cb cb, void* arg);
  void timer_remove(K_event_timer_s* t);

  K_event_trigger_s* trigger_add(K_event_cb cb, void* arg);
  void trigger_signal(K_event_trigger_s* t);
  void trigger_remove(K_event_trigger_s* t);

  Status io_add(int fd, uint32_t interest, IoHandler* h, IoWatch** out);
  Status io_set_interest(IoWatch* w, uint32_t interest);
  void io_close(IoWatch* w);

  void request_finish();
  void request_disconnect(int64_t soft_ms, int64_t hard_ms);

  // Runs the lane on the calling thread until it is finished, then ends it. On a virtual clock
  // the loop attaches the lane before any lane runs; the lane detaches itself when it ends.
  void run();
  // One turn without waiting, driven by a test thread. True when a callback ran.
  bool turn_nowait();
  // The earliest time something of this lane becomes due (INT64_MAX: none).
  int64_t next_deadline();
  bool poller_ready() const { return poller_->has_ready(); }

 private:
  struct Task {
    K_event_cb cb;
    void (*fn)(void*);
    void* arg;
  };
  struct Due {
    K_event_timer_s* t;
    uint64_t gen;
  };

  bool turn(bool may_wait);
  int poll(bool may_wait);
  bool dispatch_io(int n);
  bool fire_timers();
  bool run_tasks();
  bool run_triggers();
  bool run_closes();
  void reap();
  bool disconnect_step();
  bool should_stop();
  void end();
  bool work_pending_locked(int64_t now) const;
  int64_t next_deadline_locked() const;
  int64_t clock_now() const;
  void wake_from_outside();
  void timer_stop_locked(K_event_timer_s* t);
  void callback_done();
  void wait_callback_locked(std::unique_lock<std::mutex>& lk, const void* handle);

  K_event_loop_t* const loop_;
  const unsigned index_;
  std::unique_ptr<Poller> poller_;
  K_event_clock_s* const vclock_;

  mutable std::mutex mu_;
  TimerHeap heap_;                            // guarded by mu_
  std::vector<Task> tasks_;                   // guarded by mu_
  std::vector<K_event_trigger_s*> signalled_; // guarded by mu_
  std::vector<IoWatch*> closing_;             // guarded by mu_
  std::vector<K_event_timer_s*> timers_;      // guarded by mu_: every live timer
  std::vector<K_event_trigger_s*> triggers_;  // guarded by mu_: every live trigger
  std::vector<IoWatch*> watches_;             // guarded by mu_: every open watch
  std::vector<K_event_timer_s*> dead_timers_;      // guarded by mu_
  std::vector<K_event_trigger_s*> dead_triggers_;  // guarded by mu_
  uint64_t seq_ = 0;                          // guarded by mu_
  bool ended_ = false;                        // guarded by mu_: tasks are refused
  int64_t soft_ms_ = 0, hard_ms_ = 0;         // guarded by mu_

  // The timer or trigger whose callback runs right now; set under mu_ with the check that lets
  // it run. A remove from outside every loop waits while it names the removed handle.
  std::atomic<const void*> in_callback_{nullptr};
  std::atomic<int> remove_waiters_{0};
  std::condition_variable callback_done_;

  std::atomic<bool> wake_pending_{false};
  std::atomic<bool> finish_{false};
  std::atomic<bool> disconnect_{false};

  // Lane thread only.
  int64_t now_ = 0;
  bool in_turn_ = false;
  int disc_stage_ = 0;  // 0 none, 1 asked to go, 2 told to close at once
  int64_t soft_at_ = INT64_MAX, hard_at_ = INT64_MAX;
  std::vector<PollEvent> events_;
  std::vector<Due> due_;
  std::vector<Task> task_batch_;
  std::vector<K_event_trigger_s*> trigger_batch_;
  std::vector<IoWatch*> close_batch_;
};

}  // namespace k::ev
