// Creating and destroying device records.

#include <new>

#include "core/dev/descriptor.h"
#include "core/dev/framework.h"
#include "core/dev/test_driver.h"
#include "core/ops/op.h"
#include "kdevices/kd_load.h"

namespace kd {
namespace {

// Builds a device record with its parts and takes it apart again. A failed KD_create and both ways
// of destroying end in teardown, which frees the parts and drops a reference to the record.
// KD_destroy with a callback goes through the close sequence and tells the caller before teardown;
// without one, or when no close is taken up, destroy_now cancels what is pending, lets the state
// machine clean up and then calls teardown. Final steps are posted where possible and run directly
// when posting fails.
void remove_timer(K_event_timer_t*& t) {
  K_event_timer_remove(t);
  t = nullptr;
}

// A test's driver replaces the family's slot hook; the type's fixed settings still apply.
thread_local bool t_skip_slot_hook = false;

}  // namespace

// True only while KD_create runs the descriptor's create for a type with a test driver. The flag
// is per thread, so a device created on another thread at that moment still gets its family's
// hook.
bool skip_slot_hook() { return t_skip_slot_hook; }

void teardown(KD_dev_t* dev) {
  // The record can outlive teardown while someone else holds a reference; a second pass would then
  // drop a reference that is not its own.
  if (dev->torn_down) return;
  dev->torn_down = 1;
  KD_load_destroy(dev->load);
  dev->load = nullptr;
  destroy_sm(dev);
  // A machine cannot be freed from under its own run, so while sm_running is set it stays in
  // place.
  if (dev->sm_doomed != nullptr && !dev->sm_running) {
    K_state_machine_destroy(dev->sm_doomed);
    dev->sm_doomed = nullptr;
  }
  dev->location.clear();
  K_buf_destroy(dev->read_parser);
  dev->read_parser = nullptr;
  K_buf_destroy(dev->write_buf);
  dev->write_buf = nullptr;
  dev->write_queue.clear();
  dev->extselect_answer.clear();
  // The driver's hook runs while the messaging, log, connection, state and info still exist, but
  // the load, parser and write buffer are already gone. Moving it further down would take more
  // away from the drivers.
  if (dev->slots.destroy != nullptr) dev->slots.destroy(dev);
  dev->drv = nullptr;
  KD_messaging_destroy(dev);
  dev->messaging = nullptr;
  KD_log_t* log = dev->log;
  dev->log = nullptr;
  KD_log_destroy(log);
  K_io_t* io;
  {
    IoLock lock(dev->io_lock);
    // Detached under io_lock and destroyed after its release, so other threads lose sight of the
    // connection first. Callbacks still in cbs are dropped without being called, so callers must
    // have had their answer before teardown.
    io = take_io(dev);
    dev->cbs.clear();
  }
  destroy_io(io);
  K_hash_dict_destroy(dev->result);
  dev->result = nullptr;
  K_store_destroy(dev->state);
  dev->state = nullptr;
  K_hash_dict_destroy(dev->info);
  dev->info = nullptr;
  // Timer handlers such as on_open_timer get the bare device pointer, so the timers must be gone
  // before the reference is dropped below.
  for (K_event_timer_t** t :
       {&dev->op_timer, &dev->delay_timer, &dev->reboot_timer, &dev->done_timer,
        &dev->run_sm_timer, &dev->run_sm_cancel_timer, &dev->connect_timer, &dev->close_timer,
        &dev->close_cancel_timer, &dev->server_timer, &dev->op_start_timer, &dev->open_timer}) {
    remove_timer(*t);
  }
  {
    ApiLock lock(dev->api_lock);
    K_store_destroy(dev->args);
    dev->args = nullptr;
    dev->op_start_def = nullptr;
  }
  unref(dev);
}

void destroy_now(KD_dev_t* dev) {
  if (dev->torn_down) return;
  // A start still parked never runs now: its caller learns of the end like a running one.
  KD_op_cb_t parked_cb = nullptr;
  void* parked_arg = nullptr;
  {
    ApiLock lock(dev->api_lock);
    if (dev->op_start_def != nullptr) {
      // Copied out while args is still guarded, then called further down without the lock.
      // Clearing op_start_def marks the start as no longer waiting.
      parked_cb = arg_cb(dev->args);
      parked_arg = arg_cb_arg(dev->args);
      dev->op_start_def = nullptr;
    }
  }
  abort_stack(dev);
  abort_close(dev);
  deliver_aborted(dev);
  if (parked_cb != nullptr) deliver(parked_cb, parked_arg, KD_RESULT_CANCEL, "closing");
  if (dev->sm != nullptr && !dev->sm_running) {
    // Let the machine's cleanups run before its device goes.
    K_state_machine_reset(dev->sm, K_STATE_MACHINE_REASON_CANCEL);
    // Marks the run so that a nested destroy_now does not reset the machine again and a nested
    // teardown does not free a doomed one.
    dev->sm_running = 1;
    K_state_machine_run(dev->sm, dev);
    dev->sm_running = 0;
  }
  KD_dev_log_op_done(dev, KD_RESULT_SUCCESS, false);
  teardown(dev);
}

}  // namespace kd

extern "C" {

KD_EXPORT KD_dev_t* KD_create(KD_conn_type_t conn, KD_dev_type_t type, const char* location,
                              const KD_load_t* load, uint32_t serial_flags) noexcept {
  const kd::Descriptor* d = kd::descriptor(type);
  if (d == nullptr) return nullptr;
  KD_dev_t* dev = new (std::nothrow) KD_dev_s;
  if (dev == nullptr) return nullptr;
  try {
    dev->location = location != nullptr ? location : "";
  } catch (...) {
    // Plain delete is enough here, since none of the parts that teardown frees has been made yet.
    delete dev;
    return nullptr;
  }
  dev->args = K_store_create();
  dev->state = K_store_create();
  dev->info = K_hash_dict_create(32, 0);
  dev->read_parser = K_buf_create(256);
  dev->write_buf = K_buf_create(256);
  dev->log = KD_log_create();
  dev->load = KD_load_duplicate(load);
  dev->conn_type = conn;
  dev->dev_type = type;
  dev->el = kd::library_loop();
  dev->messaging_type = d->messaging;
  dev->serial_flags = serial_flags;
  // A missing load counts as a failure only when the caller passed one; with a null `load`, a null
  // copy is accepted.
  if (dev->args == nullptr || dev->state == nullptr || dev->info == nullptr ||
      dev->read_parser == nullptr || dev->write_buf == nullptr ||
      (load != nullptr && dev->load == nullptr)) {
    kd::teardown(dev);
    return nullptr;
  }
  KD_messaging_create(dev);

  int ok;
  // With a test driver, the descriptor's create runs first with its slot hook skipped, then the
  // test's function, and only if the first succeeded.
  if (KD_TEST_driver_create_t test_create = kd::test_driver_create(type)) {
    kd::t_skip_slot_hook = true;
    ok = d->create(dev);
    kd::t_skip_slot_hook = false;
    ok = ok && test_create(dev);
  } else {
    ok = d->create(dev);
  }
  if (!ok) {
    // A driver whose create failed still gets its destroy slot called if it was set, so that hook
    // must cope with a half-made device.
    kd::teardown(dev);
    return nullptr;
  }
  return dev;
}

KD_EXPORT int KD_destroy(KD_dev_t* dev, KD_op_cb_t cb, void* arg) noexcept {
  if (dev == nullptr) return 0;
  KD_dev_log_op_start(dev, "destroy", nullptr);
  {
    kd::IoLock lock(dev->io_lock);
    // From here on KD_open_int refuses to start an open, so none can slip in between the
    // cancelling and the end of the record.
    dev->destroying = 1;
  }
  // Whatever was waiting ends with CANCEL before the record goes.
  kd::abort_stack(dev);
  if (cb == nullptr) {
    kd::abort_close(dev);
    if (!kd::post(dev, kd::destroy_now)) kd::destroy_now(dev);
    return 1;
  }
  // Runs when the close is finished. It overwrites the result, so the caller sees SUCCESS whatever
  // the close reported, and it must call back before teardown clears the callback list.
  auto destroy_step = [](KD_result_t, K_hash_dict_t*, void* a) {
    auto* d = static_cast<KD_dev_t*>(a);
    // The caller's callback below this step gets SUCCESS, then the record goes.
    d->result_code = KD_RESULT_SUCCESS;
    KD_call_done_cb(d);
    if (!kd::post(d, kd::teardown)) kd::teardown(d);
  };
  // A close that has not begun yet gives way to this one; its caller learns of the end.
  bool close_waiting;
  {
    kd::IoLock lock(dev->io_lock);
    close_waiting = dev->close_pending != 0;
  }
  if (close_waiting) {
    kd::abort_close(dev);
    kd::IoLock lock(dev->io_lock);
    // The flag belongs to the close just cancelled, so it is cleared before close_device starts
    // its own.
    dev->closing = 0;
  }
  const KD_cb_entry_t mine{cb, arg, KD_CB_CALLER};
  // An answer of 1 means the close carries the destruction on through destroy_step; otherwise the
  // record goes by destroy_now.
  if (kd::close_device(dev, destroy_step, dev, KD_CB_FRAMEWORK, &mine) == 1) return 1;
  KD_dev_log_op_done(dev, KD_RESULT_SUCCESS, false);
  if (!kd::post(dev, kd::destroy_now)) kd::destroy_now(dev);
  return 0;
}

}  // extern "C"
