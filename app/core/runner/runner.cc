// The transaction runner, the device-done runner and the small runners around them.

#include "core/runner/runner.h"

#include <atomic>
#include <vector>

#include "core/client/comm.h"
#include "core/log/logging.h"
#include "core/results/results.h"
#include "core/runner/machines.h"
#include "core/txn/gui.h"
#include "core/vocab/vocab_keys.h"
#include "flows/machines.h"

namespace h {
namespace {

// Set at start-up, before any transaction exists (and by tests between their transactions).
std::atomic<bool> g_flows_on{false};
// Null means no double is installed and the flows answer; `machine` reads it on each call.
std::atomic<flows::Double> g_flows_double{nullptr};
// Goes up on each `set_on` and `TEST_set_double`, even when the new value equals the old one.
std::atomic<uint64_t> g_tables_generation{0};
bool g_upload_running = false;  // under comm_mutex
runner::ReplyWriter g_test_reply_writer = nullptr;

bool is_quiet_action(h_action_t a) {
  return a == H_ACTION_STATUS || a == H_ACTION_PING || a == H_ACTION_STATICRESPONSE;
}

// Actions whose cancel runs the canceled machine before the request ends. For the others a cancel
// only sets the result.
bool cancels_into_canceled_machine(h_action_t a) {
  return a == H_ACTION_TXNREQUEST || a == H_ACTION_TXNQUICK || a == H_ACTION_TXNSTART ||
         a == H_ACTION_TXNFINISH || a == H_ACTION_TAB;
}

void write_reply(h_txn_t* txn) {
  if (g_test_reply_writer)
    g_test_reply_writer(txn);
  else
    h_txn_reply(txn);
}

// Whether the reply waits for the device-done machine (it then carries the device log).
bool reply_after_device(h_txn_t* txn) {
  // `sm_trans_runner` replies when this is false and `sm_destroy_runner` when it is true, so the
  // answer has to stay the same between the two: a change would give two replies or none.
  return (txn->flags & H_FLAG_DELAYRESPONSE) || h::flows::reply_after_device(txn);
}

// The early reply of a txnstart that pauses in its waiting state: the client gets its answer
// now and the transaction stays, waiting for its txnfinish or cancel.
void write_early_reply(h_txn_t* txn) {
  // Moving on from kNow keeps a later WAIT of the same machine from replying a second time.
  txn->early_reply = EarlyReply::kDone;
  write_reply(txn);
  comm_disassociate_io_tran(txn);
  // The first response has been written, so the final reply starts from an empty dictionary. The
  // null `comm` below marks that no client is attached any more; an in-process one is only let go,
  // not destroyed here.
  txn->response.reset(K_hash_dict_create_request());
  if (txn->comm && !txn->in_process) h_txn_services().comm_destroy(txn->comm);
  txn->comm = nullptr;
}

// The result may point into the request dictionary, so it has to be used before the transaction is
// destroyed.
const char* destroyed_name(const h_txn_t* txn) {
  if (txn->standalone) return "stand alone";
  const char* a = txn->request ? K_hash_dict_get(txn->request.get(), key::kAction) : nullptr;
  return a ? a : "";
}

// Logs, unlinks and destroys; `lk` holds txn's lock and is released first.
void finish_and_destroy(h_txn_t* txn, std::unique_lock<std::mutex>& lk, const char* who) {
  h_logging_log(H_LOG_TRAN_LIFE, txn->log_id, H_LOGID_TRAN, "%s DESTROYED transaction: %s", who,
                destroyed_name(txn));
  comm_disassociate_io_tran(txn);
  // The mutex is a member of the transaction, so it must be unlocked before the object that holds
  // it goes. The caller may not touch `txn` after this call.
  lk.unlock();
  h_txn_destroy(txn);
}

}  // namespace
}  // namespace h

using namespace h;

K_state_machine_t* h::flows::machine(Machine which, h_txn_t* txn) {
  // The double is asked first, even while the flows are off. When it takes the machine, its answer
  // stands, including NULL for a step to be skipped.
  if (const Double d = g_flows_double.load(std::memory_order_acquire)) {
    K_state_machine_t* out = nullptr;
    if (d(which, txn, &out)) return out;
  }
  return on() ? runner_machine(which, txn) : nullptr;
}

void h::flows::set_on(bool on) {
  // The flag is stored before the generation goes up, so a thread that reads the new generation
  // also reads the new flag.
  g_flows_on.store(on, std::memory_order_release);
  g_tables_generation.fetch_add(1, std::memory_order_release);
}
bool h::flows::on() { return g_flows_on.load(std::memory_order_acquire); }
uint64_t h::flows::tables_generation() {
  return g_tables_generation.load(std::memory_order_acquire);
}

void h::flows::TEST_set_double(Double fn) {
  g_flows_double.store(fn, std::memory_order_release);
  g_tables_generation.fetch_add(1, std::memory_order_release);
}

void h::runner::TEST_set_reply_writer(ReplyWriter writer) { g_test_reply_writer = writer; }

void h_txn_trace_sm(h_txn_t* txn, K_state_machine_t* m) {
  // `m` may be NULL, as when `machine` has none to give.
  if (m && !is_quiet_action(txn->action)) K_state_machine_enable_trace(m, sm_tracer, txn);
}

void sm_tracer(void* trace_arg, int event, const char* /*machine_descr*/, const char* state_descr,
               K_state_machine_status_t status) {
  auto* txn = static_cast<h_txn_t*>(trace_arg);
  if (event == K_STATE_MACHINE_TRACE_ENTER) {
    if (txn->gui) h_gui_set_status(state_descr);
    h_logging_log(H_LOG_FLOW, txn->log_id, H_LOGID_TRAN, "State %s", state_descr);
  } else if (event == K_STATE_MACHINE_TRACE_LEAVE && status == K_STATE_MACHINE_WAIT) {
    h_logging_log(H_LOG_FLOW, txn->log_id, H_LOGID_TRAN, "State %s: WAIT", state_descr);
  }
}

void sm_trans_runner(K_event_loop_t*, int event_type, K_io_t*, void* arg) {
  if (event_type != K_EVENT_OTHER) return;
  auto* txn = static_cast<h_txn_t*>(arg);
  std::unique_lock lk(txn->lock);
  // A database job works on the transaction without its lock: the machine runs again only when
  // the job has ended (the job queues the runner itself).
  if (txn->destroyed || txn->db_running) return;

  if (txn->sm) {
    h_logging_log(H_LOG_SM_RUNNER, txn->log_id, H_LOGID_TRAN, "%s (re)starting sm", __func__);
    K_state_machine_status_t st = K_state_machine_run(txn->sm, txn);
    // WAIT keeps `sm` in place, so the next wake-up runs the same machine again.
    if (st == K_STATE_MACHINE_WAIT) {
      if (txn->early_reply == EarlyReply::kNow) write_early_reply(txn);
      return;
    }
    K_state_machine_destroy(txn->sm);
    txn->sm = nullptr;
    // `next_sm` follows only a machine that ended with DONE; after an error it is destroyed
    // unused. Either way the pointer is cleared, so it has one owner.
    if (st == K_STATE_MACHINE_DONE)
      txn->sm = txn->next_sm;
    else
      K_state_machine_destroy(txn->next_sm);
    txn->next_sm = nullptr;

    // Checked after each machine that ends, so the cancel's result is set again after the canceled
    // machine. Example, a canceled txnstart: the first pass sets `canceled_sm_started` to 1,
    // replaces any promoted machine and queues; when the canceled machine ends, the flag is 1, no
    // second one is made, and with no `next_sm` the request ends.
    if (txn->cancel_state) {
      if (cancels_into_canceled_machine(txn->action) && !txn->canceled_sm_started) {
        txn->canceled_sm_started = 1;
        K_state_machine_destroy(txn->sm);
        txn->sm = h_create_state_machine_canceled();
      }
      if (txn->cancel_state == H_TXN_TIMEDOUT)
        h_txn_set_result(txn, H_ERRCODE_TIMEOUT, "Transaction timeout");
      else
        h_txn_set_result(txn, H_ERRCODE_CANCELED, "Transaction canceled");
    }
    // The next machine starts in a new event loop pass, not here, so the lock is released between
    // two machines.
    if (txn->sm) {
      h_txn_trace_sm(txn, txn->sm);
      h_logging_log(H_LOG_SM_RUNNER, txn->log_id, H_LOGID_TRAN, "%s enque sm (sm changed)",
                    __func__);
      h_txn_queue_sm_runner(txn);
      return;
    }
  }

  // The end of the request.
  txn->finished = 1;
  const bool dev_used = txn->dev != nullptr;
  // Without a device there is no device-done machine to wait for, so the reply goes out now
  // whatever `reply_after_device` says.
  if (!dev_used || !reply_after_device(txn)) write_reply(txn);
  if (!dev_used) {
    finish_and_destroy(txn, lk, __func__);
    return;
  }
  // Set before the device-done machine is created and run, so that it is there for both.
  if (h_result_closes_device(txn->result)) txn->close_device = 1;
  txn->sm = h::flows::machine(h::flows::Machine::kDeviceDone, txn);
  // From here on the passes belong to `sm_destroy_runner`. If the machine is NULL, its first pass
  // goes straight to the end.
  txn->runner = sm_destroy_runner;
  txn->closing_device = true;
  h_txn_trace_sm(txn, txn->sm);
  h_logging_log(H_LOG_SM_RUNNER, txn->log_id, H_LOGID_TRAN, "%s enque sm (device_done)",
                __func__);
  h_txn_queue_sm_runner(txn);
}

void sm_destroy_runner(K_event_loop_t*, int event_type, K_io_t*, void* arg) {
  if (event_type != K_EVENT_OTHER) return;
  auto* txn = static_cast<h_txn_t*>(arg);
  std::unique_lock lk(txn->lock);
  if (txn->destroyed || txn->db_running) return;
  if (txn->sm) {
    h_logging_log(H_LOG_SM_RUNNER, txn->log_id, H_LOGID_TRAN, "%s restarting sm", __func__);
    // Anything but WAIT ends the machine, error or not: the transaction is destroyed in both
    // cases. That happens in the following pass, which finds `sm` null.
    if (K_state_machine_run(txn->sm, txn) == K_STATE_MACHINE_WAIT) return;
    K_state_machine_destroy(txn->sm);
    txn->sm = nullptr;
    h_logging_log(H_LOG_SM_RUNNER, txn->log_id, H_LOGID_TRAN, "%s enque sm", __func__);
    h_txn_queue_sm_runner(txn);
    return;
  }
  if (reply_after_device(txn)) write_reply(txn);
  finish_and_destroy(txn, lk, __func__);
}

// Runs no machine itself: it wakes the waiting modifyconfig, whose state then counts the running
// requests again.
void sm_zerocount_runner(K_event_loop_t*, int event_type, K_io_t*, void* arg) {
  if (event_type != K_EVENT_OTHER) return;
  auto* txn = static_cast<h_txn_t*>(arg);
  std::lock_guard g(txn->lock);
  h_logging_log(H_LOG_SM_RUNNER, txn->log_id, H_LOGID_TRAN, "%s enque sm", __func__);
  h_txn_queue_sm_runner(txn);
}

void sm_resume_runner(K_event_loop_t*, int event_type, K_io_t*, void*) {
  if (event_type != K_EVENT_OTHER) return;
  // Taken out under the connections' lock, queued under each transaction's own lock once that
  // lock is released: no code waits for a transaction's lock while holding it.
  std::vector<h_txn_t*> parked;
  comm_mutex_lock();
  while (h_txn_t* txn = comm_pending_pop()) {
    // The reference keeps the transaction alive between the release of the connections' lock and
    // the taking of its own.
    h_txn_ref(txn);
    parked.push_back(txn);
  }
  comm_mutex_unlock();
  for (h_txn_t* txn : parked) {
    {
      std::lock_guard g(txn->lock);
      h_logging_log(H_LOG_DEBUG, txn->log_id, H_LOGID_TRAN, "Removing from pending and starting");
      h_logging_log(H_LOG_SM_RUNNER, txn->log_id, H_LOGID_TRAN, "%s enque sm", __func__);
      h_txn_queue_sm_runner(txn);
    }
    // Dropped after the inner block has released the lock, since the last reference may take the
    // mutex with it.
    h_txn_unref(txn);
  }
}

void sm_store_tran_upload_starter(K_event_loop_t*, int event_type, K_io_t*, void* arg) {
  const char* why = nullptr;
  bool start = false;
  comm_mutex_lock();
  // Test and set happen under one hold of the lock, so two starters cannot both go on.
  if (g_upload_running)
    why = "upload already running";
  else if (comm_modify_pending())
    why = "modify config running";
  else if (event_type == K_EVENT_OTHER)
    start = g_upload_running = true;
  comm_mutex_unlock();
  if (why) {
    h_logging_log(H_LOG_INFO, 0, H_LOGID_SYS, "Stored transaction upload NOT started due to %s",
                  why);
    return;
  }
  if (!start) return;
  // The job is made outside the connections' lock: creating it takes the counter lock, which
  // comes before that lock.
  h_uptxn_t* job = h_uptxn_create(static_cast<K_event_loop_t*>(arg));
  h_logging_log(H_LOG_INFO, job->log_id, H_LOGID_TRAN, "Stored transaction upload started");
  // With the flows off this is NULL; the runner then skips the run, destroys the job and clears
  // `g_upload_running`.
  job->sm = h::flows::machine(h::flows::Machine::kStoredSend, nullptr);
  job->runner = sm_stored_upload_runner;
  h_uptxn_queue_sm_runner(job);
}

void sm_stored_upload_runner(K_event_loop_t*, int event_type, K_io_t*, void* arg) {
  if (event_type != K_EVENT_OTHER) return;
  auto* job = static_cast<h_uptxn_t*>(arg);
  if (job->sm && K_state_machine_run(job->sm, job) == K_STATE_MACHINE_WAIT) return;
  // Copied because the last log line comes after the job is gone. The running flag is cleared
  // after the destruction too, so a new upload cannot start while this job exists.
  const uint64_t log_id = job->log_id;
  h_uptxn_destroy(job);
  comm_mutex_lock();
  g_upload_running = false;
  comm_mutex_unlock();
  h_logging_log(H_LOG_INFO, log_id, H_LOGID_TRAN, "Stored transaction upload finished");
}
