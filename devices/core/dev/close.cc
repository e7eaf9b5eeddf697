// Closing a device: cancelling what runs, the driver's close machine, the disconnect.

#include "core/dev/framework.h"
#include "core/ipserver/ipclient.h"
#include "core/ops/op.h"

namespace kd {
namespace {

// Ends the connection; the close completes when the disconnect arrives, or now without one.
void disconnect_step(KD_dev_t* dev) {
  K_io_t* io;
  {
    IoLock lock(dev->io_lock);
    // The IP device server keeps the connection of a device that connected in.
    if (dev->conn_type == KD_CONN_IPCLIENT) ipclient_release(dev, false);
    dev->is_open = 0;
    io = dev->io;
    if (io != nullptr) K_io_disconnect(io);
  }
  if (io == nullptr) {
    dev->result_code = KD_RESULT_SUCCESS;
    KD_call_done_cb(dev);
  }
}

void disconnect_step_cb(KD_result_t, K_hash_dict_t*, void* arg) {
  disconnect_step(static_cast<KD_dev_t*>(arg));
}

}  // namespace

int close_device(KD_dev_t* dev, KD_op_cb_t cb, void* arg, int kind,
                 const KD_cb_entry_t* below) {
  if (dev == nullptr || cb == nullptr) return 0;
  K_io_t* drop = nullptr;
  bool aborted;
  int answer;
  {
    IoLock lock(dev->io_lock);
    // One close at a time: the first one's callback reports the end.
    if (dev->closing || dev->close_pending) return 0;
    const bool running = dev->busy || dev->rebooting;
    const bool connected = dev->io != nullptr && dev->is_open;
    dev->closing = 1;
    dev->disconnect_expected = 1;
    abort_stack(dev);
    KD_dev_log_op_start(dev, "close", nullptr);
    if ((connected || dev->rebooting) && dev->close_timer != nullptr) {
      if (running && dev->close_cancel_timer != nullptr) {
        K_event_timer_start(dev->close_cancel_timer, 0);
      }
      dev->close_entries.clear();
      if (below != nullptr) dev->close_entries.push_back(*below);
      dev->close_entries.push_back(KD_cb_entry_t{cb, arg, kind});
      dev->close_pending = 1;
      K_event_timer_start(dev->close_timer, 0);
      answer = 1;
    } else {
      KD_dev_log(dev, KD_LOGLEVEL_INFO, "CLOSE: Device is not open");
      drop = take_io(dev);
      // An open under way ends here; its callback reports CANCEL.
      dev->open_pending = 0;
      ++dev->open_seq;
      dev->busy = 0;
      dev->closing = 0;
      dev->disconnect_expected = 0;
      KD_dev_log_op_done(dev, KD_RESULT_SUCCESS, false);
      answer = 0;
    }
    aborted = !dev->aborted.empty();
  }
  destroy_io(drop);
  if (aborted && !post(dev, deliver_aborted)) deliver_aborted(dev);
  return answer;
}

// Steps of the cancelled operation that were already queued must not run after it.
void stop_pending_steps(KD_dev_t* dev) {
  K_event_timer_stop(dev->done_timer);
  K_event_timer_stop(dev->run_sm_timer);
  K_event_timer_stop(dev->run_sm_cancel_timer);
}

void on_close_cancel_timer(K_event_loop_t*, int, K_io_t*, void* arg) {
  auto* dev = static_cast<KD_dev_t*>(arg);
  stop_pending_steps(dev);
  if (dev->sm != nullptr && !dev->sm_running) {
    // The machine's cleanups still get to tell the device.
    K_state_machine_reset(dev->sm, K_STATE_MACHINE_REASON_CANCEL);
    dev->sm_running = 1;
    K_state_machine_run(dev->sm, dev);
    dev->sm_running = 0;
  }
  destroy_sm(dev);
  K_event_timer_stop(dev->op_timer);
  K_event_timer_stop(dev->delay_timer);
  dev->delay_active = dev->delay_interrupted = dev->delay_fired = 0;
  if (dev->rebooting) dev->rebooting = 0;
  KD_messaging_clear_pending_messages(dev);
  clear_status_and_selection(dev);
  dev->emvstatus_cb = nullptr;
  dev->emvstatus_arg = nullptr;
  dev->extselect_cb = nullptr;
  dev->extselect_arg = nullptr;
  dev->result_code = KD_RESULT_CANCEL;
  K_hash_dict_destroy(dev->result);
  dev->result = nullptr;
  set_error(dev, "closing");
  KD_dev_log(dev, KD_LOGLEVEL_WARN,
             "CLOSE OR DESTROY CALLED WHILE OP RUNNING! OP CALLBACK GETS CANCEL!");
  IoLock lock(dev->io_lock);
  dev->busy = 0;
}

void on_close_timer(K_event_loop_t*, int, K_io_t*, void* arg) {
  auto* dev = static_cast<KD_dev_t*>(arg);
  stop_pending_steps(dev);
  destroy_sm(dev);
  bool connected;
  {
    IoLock lock(dev->io_lock);
    if (!dev->close_pending) return;  // a destroy took the close over
    connected = dev->io != nullptr;
    dev->close_pending = 0;
    // Whatever ended since the close was asked for left nothing else on the stack.
    abort_stack(dev);
    dev->cbs.insert(dev->cbs.end(), dev->close_entries.begin(), dev->close_entries.end());
    dev->close_entries.clear();
    dev->closing = 1;
    dev->disconnect_expected = 1;
    dev->busy = 1;
  }
  deliver_aborted(dev);
  dev->result_code = KD_RESULT_SUCCESS;
  K_hash_dict_destroy(dev->result);
  dev->result = nullptr;
  KD_result_t r = KD_RESULT_FUNCNOTSUPPORTED;
  if (dev->slots.close != nullptr && connected) {
    KD_dev_log_op_start(dev, "close device", nullptr);
    ApiLock lock(dev->api_lock);
    r = dev->slots.close(dev);
    if (r == KD_RESULT_SUCCESS) {
      ensure_result(dev, 8);
      op_run(dev, disconnect_step_cb, dev, KD_CB_FRAMEWORK);
    } else {
      destroy_sm(dev);
    }
  }
  if (r != KD_RESULT_SUCCESS) disconnect_step(dev);
}

}  // namespace kd

extern "C" {

KD_EXPORT int KD_close(KD_dev_t* dev, KD_op_cb_t cb, void* arg) noexcept {
  return kd::close_device(dev, cb, arg, KD_CB_CALLER, nullptr);
}

}  // extern "C"
