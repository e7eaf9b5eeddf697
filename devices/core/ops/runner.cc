// The machine runner and its timers: step timeout, delay, cancel.

#include <algorithm>
#include <iterator>
#include <cstdint>

#include "core/dev/framework.h"
#include "core/msg/message_layer.h"
#include "core/ops/op.h"
#include "core/reconnect/reboot.h"

namespace kd {
namespace {

KD_dev_t* dev_of(void* arg) { return static_cast<KD_dev_t*>(arg); }

void on_done_timer(K_event_loop_t*, int, K_io_t*, void* arg) { KD_call_done_cb(dev_of(arg)); }

void on_run_sm_timer(K_event_loop_t*, int, K_io_t*, void* arg) { run_sm(dev_of(arg)); }

// Status and selection are cleared even without a machine. sm_cancelled is set before the cleanup
// runs, so that on_timeout can tell a cleanup from normal work and end the step without another
// reset.
void on_run_sm_cancel_timer(K_event_loop_t*, int, K_io_t*, void* arg) {
  KD_dev_t* dev = dev_of(arg);
  clear_status_and_selection(dev);
  if (dev->sm == nullptr) return;
  dev->sm_cancelled = 1;
  K_state_machine_reset(dev->sm, K_STATE_MACHINE_REASON_CANCEL);
  run_sm(dev);
}

void on_timeout(K_event_loop_t*, int, K_io_t*, void* arg) {
  KD_dev_t* dev = dev_of(arg);
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "TIME OUT!");
  // An error that is already set wins: a step being cancelled with KD_RESULT_CANCEL keeps that
  // code when its timer expires, while NONE and SUCCESS become KD_RESULT_TIMEOUT.
  if (dev->result_code == KD_RESULT_NONE || dev->result_code == KD_RESULT_SUCCESS) {
    dev->result_code = KD_RESULT_TIMEOUT;
  }
  if (dev->disconnect_expected) {
    KD_call_done_cb(dev);
    return;
  }
  if (dev->sm_cancelled) {
    // A cleanup that outlived its own timer: a reset cannot end it, so the step ends here.
    KD_dev_log(dev, KD_LOGLEVEL_WARN, "Cleanup timed out");
    set_error_default(dev, "timeout");
    KD_call_done_cb(dev);
    return;
  }
  KD_cancel_sm(dev);
  set_error_default(dev, "timeout");
}

// With a machine, the run lets the waiting state call KD_op_delay again and get 0. Without one,
// the end of the delay completes the step.
void on_delay(K_event_loop_t*, int, K_io_t*, void* arg) {
  KD_dev_t* dev = dev_of(arg);
  dev->delay_fired = 1;
  if (dev->sm != nullptr) {
    run_sm(dev);
  } else {
    KD_call_done_cb(dev);
  }
}

void on_connect_timer(K_event_loop_t* el, int, K_io_t*, void* arg) {
  KD_dev_t* dev = dev_of(arg);
  K_io_t* io;
  {
    // The pointer is read under the lock, which is released again before on_connected runs.
    IoLock lock(dev->io_lock);
    io = dev->io;
  }
  on_connected(dev, el, io);
}

K_event_timer_t* one_shot(K_event_loop_t* el, K_event_cb cb, KD_dev_t* dev) {
  K_event_timer_t* t = K_event_timer_add(el, cb, dev);
  K_event_timer_set_firecount(t, 1);
  return t;
}


}  // namespace

// sm_running turns a nested call into a no-op, so a state that causes another run does not
// re-enter the machine.
void run_sm(KD_dev_t* dev) {
  K_state_machine_t* sm = dev->sm;
  if (sm == nullptr || dev->sm_running) return;
  // A run for any reason other than the delay timer, such as a read event, cuts the delay short:
  // the next KD_op_delay answers 0.
  if (dev->delay_active && !dev->delay_fired) dev->delay_interrupted = 1;
  dev->sm_running = 1;
  K_state_machine_status_t status;
  {
    WriteHold hold(dev);
    status = K_state_machine_run(sm, dev);
  }
  dev->sm_running = 0;
  // A machine cannot be destroyed while its own run is on the stack, so it is parked in sm_doomed
  // and freed here. Nothing is queued, as the step has already completed.
  if (dev->sm_doomed != nullptr) {
    // The step was completed from inside the run; the machine is no longer the device's.
    K_state_machine_destroy(dev->sm_doomed);
    dev->sm_doomed = nullptr;
    return;
  }
  // The status belongs to the machine that ran. If the device holds another one by now, that
  // status must not end it.
  if (dev->sm != sm) return;
  if (status != K_STATE_MACHINE_WAIT) {
    destroy_sm(dev);
    // Messages that were already read may raise no further event, so a waiting machine is run
    // again on a later turn.
    K_event_timer_start(dev->done_timer, 0);
  } else if (KD_messaging_has_read_messages_pending(dev)) {
    K_event_timer_start(dev->run_sm_timer, 0);
  }
}

}  // namespace kd

extern "C" {

KD_EXPORT void KD_dev_setup_queued_tasks(K_event_loop_t* el, KD_dev_t* dev) noexcept {
  if (el == nullptr || dev == nullptr) return;
  struct Made {
    K_event_timer_t** slot;
    K_event_cb cb;
  };
  const Made made[] = {
      {&dev->op_timer, kd::on_timeout},
      {&dev->delay_timer, kd::on_delay},
      {&dev->reboot_timer, KD_event_reboot_delay_cb},
      {&dev->done_timer, kd::on_done_timer},
      {&dev->run_sm_timer, kd::on_run_sm_timer},
      {&dev->run_sm_cancel_timer, kd::on_run_sm_cancel_timer},
      {&dev->connect_timer, kd::on_connect_timer},
      {&dev->close_timer, kd::on_close_timer},
      {&dev->close_cancel_timer, kd::on_close_cancel_timer},
  };
  K_event_timer_t* old[std::size(made)];
  K_event_timer_t* fresh[std::size(made)];
  // The new timers are made before io_lock is taken and the old ones removed after it is released,
  // so the lock covers the pointer swap alone.
  for (size_t i = 0; i < std::size(made); ++i) fresh[i] = kd::one_shot(el, made[i].cb, dev);
  {
    // A close from another thread reads the close timers under this lock.
    kd::IoLock lock(dev->io_lock);
    for (size_t i = 0; i < std::size(made); ++i) {
      old[i] = *made[i].slot;
      *made[i].slot = fresh[i];
    }
    dev->el = el;
  }
  for (K_event_timer_t* t : old) K_event_timer_remove(t);
  kd::messaging_setup_timers(dev, el);
}

KD_EXPORT void KD_enqueue_done_cb(KD_dev_t* dev) noexcept {
  if (dev != nullptr) K_event_timer_start(dev->done_timer, 0);
}

KD_EXPORT void KD_enqueue_run_sm(KD_dev_t* dev) noexcept {
  if (dev != nullptr) K_event_timer_start(dev->run_sm_timer, 0);
}

KD_EXPORT void KD_enqueue_run_sm_cancel(KD_dev_t* dev) noexcept {
  if (dev != nullptr) K_event_timer_start(dev->run_sm_cancel_timer, 0);
}

// Does not end the step itself: the cancel run is queued, and the machine's cleanup then leads to
// the completion. Callers set result_code beforehand, as on_timeout does.
KD_EXPORT void KD_cancel_sm(KD_dev_t* dev) noexcept {
  if (dev == nullptr) return;
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "CANCEL SM");
  K_event_timer_stop(dev->op_timer);
  K_event_timer_stop(dev->delay_timer);
  if (dev->rebooting) dev->rebooting = 0;
  // During the wait between reconnect attempts the completion is queued directly. If the retry
  // step is on top of the stack, it finds rebooting cleared and reports the cancel.
  if (K_event_timer_get_status(dev->reboot_timer)) {
    K_event_timer_stop(dev->reboot_timer);
    K_event_timer_start(dev->done_timer, 0);
  }
  if (!dev->closing) dev->disconnect_expected = 0;
  if (dev->sm != nullptr) K_event_timer_start(dev->run_sm_cancel_timer, 0);
}

// A state calls this again on each run until it answers 0. With 500 ms, the first call starts the
// timer and answers 1; after on_delay sets delay_fired, the next call answers 0 and clears
// delay_active, so a later call begins a new delay.
KD_EXPORT int KD_op_delay(KD_dev_t* dev, uint64_t ms) noexcept {
  if (dev == nullptr || ms == 0) return 0;
  if (!dev->delay_active) {
    dev->delay_active = 1;
    dev->delay_interrupted = 0;
    dev->delay_fired = 0;
    // The cap keeps the cast from turning a huge value negative: UINT64_MAX would otherwise become
    // -1.
    K_event_timer_start(dev->delay_timer, static_cast<int64_t>(std::min<uint64_t>(ms, INT64_MAX)));
    return 1;
  }
  if (dev->delay_interrupted || dev->delay_fired) {
    dev->delay_active = 0;
    return 0;
  }
  return 1;
}

KD_EXPORT void KD_op_delay_reset(KD_dev_t* dev) noexcept {
  if (dev == nullptr) return;
  dev->delay_active = dev->delay_interrupted = dev->delay_fired = 0;
  K_event_timer_stop(dev->delay_timer);
}

}  // extern "C"
