// How a transaction's runs are put on its loop: the first as a task, the later ones on its timer.

#include "core/txn/txn.h"

#include <mutex>

namespace {

void start_timer(K_event_loop_t* el, K_event_timer_t** timer, K_event_cb runner, void* arg) {
  if (!*timer) {
    *timer = K_event_timer_add(el, runner, arg);
    if (!*timer) return;
    K_event_timer_set_firecount(*timer, 1);
  } else {
    K_event_timer_set_callback(*timer, runner, arg);
  }
  K_event_timer_start(*timer, 0);
}

// The task of a first run; holds a reference to the transaction, which its run may end.
void first_run_task(K_event_loop_t* el, int event_type, K_io_t* io, void* arg) {
  auto* txn = static_cast<h_txn_t*>(arg);
  K_event_cb runner = nullptr;
  {
    std::lock_guard lk(txn->lock);
    txn->first_run = txn->destroyed ? h::FirstRun::kNone : h::FirstRun::kRunning;
    if (!txn->destroyed) runner = txn->runner;
  }
  if (runner) runner(el, event_type, io, txn);
  {
    std::lock_guard lk(txn->lock);
    const bool again = txn->run_again;
    txn->first_run = h::FirstRun::kNone;
    txn->run_again = false;
    if (!txn->destroyed && txn->runner && !txn->timer) {
      // Made here, on the lane of the first run, where the creator's queue would have made it.
      txn->timer = K_event_timer_add(txn->el, txn->runner, txn);
      if (txn->timer) K_event_timer_set_firecount(txn->timer, 1);
    }
    if (again) h_txn_queue_sm_runner(txn);
  }
  h_txn_unref(txn);
}

}  // namespace

void h_txn_queue_sm_runner(h_txn_t* txn) {
  if (!txn || txn->destroyed || !txn->el || !txn->runner) return;
  switch (txn->first_run) {
    case h::FirstRun::kQueued:
      return;  // the queued first run serves this wake-up
    case h::FirstRun::kRunning:
      txn->run_again = true;
      return;
    case h::FirstRun::kNone:
      break;
  }
  if (!txn->timer) {
    h_txn_ref(txn);
    txn->first_run = h::FirstRun::kQueued;
    if (K_event_task_add(txn->el, first_run_task, txn)) return;
    txn->first_run = h::FirstRun::kNone;
    h_txn_unref(txn);
  }
  start_timer(txn->el, &txn->timer, txn->runner, txn);
}

void h_uptxn_queue_sm_runner(h_uptxn_t* job) {
  if (!job || !job->el || !job->runner) return;
  start_timer(job->el, &job->timer, job->runner, job);
}
