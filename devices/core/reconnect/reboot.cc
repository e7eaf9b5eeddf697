// Rebooting a device: the start, the disconnect that follows and the reconnect loop.

#include "core/reconnect/reboot.h"

#include <string>

#include "core/dev/framework.h"
#include "core/ops/op.h"

namespace kd {
namespace {

// The device whose reconnect attempt is making its connection on this thread: a completion
// reaching the retry step meanwhile means the connection could not be created.
thread_local KD_dev_t* t_creating = nullptr;

void retry_step(KD_result_t result, K_hash_dict_t* kv, void* arg);

void start_reboot_timer(KD_dev_t* dev, uint64_t ms) {
  // The timers are made again on every connection: the handler goes with each start.
  K_event_timer_set_callback(dev->reboot_timer, KD_event_reboot_delay_cb, dev);
  K_event_timer_start(dev->reboot_timer, static_cast<int64_t>(ms));
}

void end_reboot(KD_dev_t* dev) {
  IoLock lock(dev->io_lock);
  dev->rebooting = 0;
  dev->disconnect_expected = 0;
}

bool retry_on_top(KD_dev_t* dev) {
  IoLock lock(dev->io_lock);
  return !dev->cbs.empty() && dev->cbs.back().cb == retry_step;
}

void pop_retry_if_on_top(KD_dev_t* dev) {
  IoLock lock(dev->io_lock);
  if (!dev->cbs.empty() && dev->cbs.back().cb == retry_step) dev->cbs.pop_back();
}

void op_done(KD_dev_t* dev, int reason) {
  if (dev->slots.op_done != nullptr) dev->slots.op_done(dev, reason);
}

// Ends the reboot with a failure that reaches the caller's callback.
void give_up(KD_dev_t* dev, KD_result_t code, const std::string& error, int reason) {
  set_error(dev, error.c_str());
  dev->result_code = code;
  end_reboot(dev);
  op_done(dev, reason);
  KD_call_done_cb(dev);
}

// Above the driver's reboot machine: once it ends, the connection is dropped (the device may
// already have dropped it itself).
void force_disconnect_step(KD_result_t result, K_hash_dict_t*, void* arg) {
  auto* dev = static_cast<KD_dev_t*>(arg);
  {
    IoLock lock(dev->io_lock);
    if (dev->rebooting && dev->io != nullptr) {
      KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "KD REBOOT: Forcing disconnect");
      dev->result_code = result;
      K_io_disconnect(dev->io);
      return;  // the disconnect's completion leads on
    }
  }
  dev->result_code = result;
  KD_call_done_cb(dev);
}

// Reached by the disconnect of a reboot: the reconnect loop begins.
void reboot_wait_step(KD_result_t result, K_hash_dict_t*, void* arg) {
  auto* dev = static_cast<KD_dev_t*>(arg);
  dev->result_code = result;
  if (!dev->rebooting) {
    KD_call_done_cb(dev);
    return;
  }
  KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "KD REBOOT: Initiating reconnect after reboot disconnect");
  dev->reboot_count = 0;
  start_reboot_timer(
      dev, dev->reboot_first_delay_ms != 0 ? dev->reboot_first_delay_ms : dev->reboot_retry_ms);
}

// The result of one reconnect attempt.
void retry_step(KD_result_t result, K_hash_dict_t*, void* arg) {
  auto* dev = static_cast<KD_dev_t*>(arg);
  if (t_creating == dev) {
    // The connection could not be made.
    if (dev->rebooting && dev->reboot_keep_retrying) {
      push_cb(dev, retry_step, dev, KD_CB_FRAMEWORK);
      start_reboot_timer(dev, dev->reboot_retry_ms);
      return;
    }
    if (dev->rebooting) {
      give_up(dev, KD_RESULT_GENERICFAIL, "Open failure", KD_OP_DONE_REBOOT_FAILED);
      return;
    }
  }
  if (!dev->rebooting) {
    // A cancel came meanwhile.
    dev->result_code = KD_RESULT_CANCEL;
    if (dev->reboot_keep_retrying) {
      set_error(dev, "Reboot canceled");
      KD_dev_log(dev, KD_LOGLEVEL_INFO, "KD REBOOT: Reboot canceled");
      op_done(dev, KD_OP_DONE_REBOOT_CANCELED);
    } else {
      set_error_default(dev, "Reboot failed");
      KD_dev_log(dev, KD_LOGLEVEL_INFO, "KD REBOOT: Reboot failed");
      op_done(dev, KD_OP_DONE_REBOOT_FAILED);
    }
    KD_call_done_cb(dev);
    return;
  }
  if (result == KD_RESULT_SUCCESS) {
    KD_dev_log(dev, KD_LOGLEVEL_INFO, "KD REBOOT: Not retrying reconnect: %s",
               KD_result_to_str(result));
    end_reboot(dev);
    dev->result_code = KD_RESULT_SUCCESS;
    // The auto-reboot's slots serve this reconnect only: a later reboot opens as usual.
    void (*resume)(KD_dev_t*) = dev->slots.resume;
    dev->slots.verify_reboot = nullptr;
    dev->slots.resume = nullptr;
    if (resume == nullptr) {
      KD_call_done_cb(dev);
      return;
    }
    destroy_sm(dev);
    resume(dev);
    if (dev->sm == nullptr) {
      KD_call_done_cb(dev);
      return;
    }
    K_state_machine_enable_trace(dev->sm, KD_trace_sm, dev);
    K_event_timer_start(dev->run_sm_timer, 0);
    return;
  }
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "KD REBOOT: Retrying reconnect: %s", KD_result_to_str(result));
  start_reboot_timer(dev, dev->reboot_retry_ms);
  K_io_t* io;
  {
    IoLock lock(dev->io_lock);
    io = take_io(dev);
  }
  destroy_io(io);
}

}  // namespace
}  // namespace kd

extern "C" {

KD_EXPORT KD_result_t KD_dev_reboot(KD_dev_t* dev, KD_op_cb_t cb, void* arg) noexcept {
  if (dev == nullptr || cb == nullptr) return KD_RESULT_INVALIDUSE;
  dev->needs_reboot = 0;
  KD_result_t r = kd::op_start(dev, dev->slots.reboot != nullptr, "reboot", std::string());
  if (r != KD_RESULT_SUCCESS) return KD_dev_log_op_start_result(dev, r, false);
  r = dev->slots.reboot(dev);
  if (r != KD_RESULT_SUCCESS) {
    kd::destroy_sm(dev);
    dev->result_code = KD_RESULT_NONE;
    return KD_dev_log_op_start_result(dev, r, false);
  }
  {
    // The loop must not complete the step before the reboot steps are above it.
    kd::IoLock lock(dev->io_lock);
    dev->disconnect_expected = 1;
    dev->rebooting = 1;
    kd::op_run(dev, cb, arg);
    dev->cbs.push_back(KD_cb_entry_t{kd::reboot_wait_step, dev, KD_CB_FRAMEWORK});
    dev->cbs.push_back(KD_cb_entry_t{kd::force_disconnect_step, dev, KD_CB_FRAMEWORK});
  }
  return KD_dev_log_op_start_result(dev, KD_RESULT_SUCCESS, true);
}

KD_EXPORT void KD_mark_auto_reboot(KD_dev_t* dev, KD_slot_fn verify_reboot,
                                   void (*resume)(KD_dev_t* dev)) noexcept {
  if (dev == nullptr) return;
  kd::IoLock lock(dev->io_lock);
  dev->disconnect_expected = 1;
  dev->rebooting = 1;
  dev->auto_reboot = 1;
  dev->slots.verify_reboot = verify_reboot;
  dev->slots.resume = resume;
  KD_dev_log_op_start_result(dev, KD_RESULT_SUCCESS, true);
  dev->cbs.push_back(KD_cb_entry_t{kd::reboot_wait_step, dev, KD_CB_FRAMEWORK});
  dev->cbs.push_back(KD_cb_entry_t{kd::force_disconnect_step, dev, KD_CB_FRAMEWORK});
}

KD_EXPORT void KD_unmark_auto_reboot(KD_dev_t* dev) noexcept {
  if (dev == nullptr) return;
  kd::IoLock lock(dev->io_lock);
  dev->disconnect_expected = 0;
  dev->rebooting = 0;
  dev->auto_reboot = 0;
  dev->slots.verify_reboot = nullptr;
  dev->slots.resume = nullptr;
  std::erase_if(dev->cbs, [](const KD_cb_entry_t& e) {
    return e.cb == kd::reboot_wait_step || e.cb == kd::force_disconnect_step;
  });
}

KD_EXPORT void KD_event_reboot_delay_cb(K_event_loop_t*, int, K_io_t*, void* arg) noexcept {
  auto* dev = static_cast<KD_dev_t*>(arg);
  if (dev == nullptr || dev->torn_down) return;
  bool open;
  {
    kd::IoLock lock(dev->io_lock);
    open = dev->is_open && dev->io != nullptr;
  }
  if (open) {
    KD_call_done_cb(dev);
    return;
  }
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "KD REBOOT: Attempting reconnect");
  if (dev->reboot_count > dev->reboot_retry_max) {
    kd::pop_retry_if_on_top(dev);
    const char* previous = dev->result != nullptr ? K_hash_dict_get(dev->result, "error") : nullptr;
    const std::string error = kd::format("Reconnect timeout%s%s", previous != nullptr ? ": " : "",
                                         previous != nullptr ? previous : "");
    kd::give_up(dev, KD_RESULT_TIMEOUT, error, KD_OP_DONE_RECONNECT_TIMEOUT);
    return;
  }
  ++dev->reboot_count;
  KD_dev_log_op_start(dev, "Reboot retry", nullptr);
  if (!kd::retry_on_top(dev)) kd::push_cb(dev, kd::retry_step, dev, KD_CB_FRAMEWORK);
  {
    kd::IoLock lock(dev->io_lock);
    dev->open_pending = 1;
  }
  // Reconnects are made on the library's loop, through the open sequence's connection step.
  kd::t_creating = dev;
  kd::on_open_timer(kd::library_loop(), K_EVENT_OTHER, nullptr, dev);
  kd::t_creating = nullptr;
}

}  // extern "C"
