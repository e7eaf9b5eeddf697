// Calls that run beside an operation or hand data over: cancel, pole display, external
// selection answer, the EMV record and the pending transaction type.

#include <memory>
#include <string>

#include "core/dev/framework.h"
#include "core/ops/op.h"
#include "kdevices/kd_load.h"

namespace kd {
namespace {

// These calls check the handle on the calling thread and, apart from the direct read and the
// transaction type, post a lambda that works on the device and answers through the callback. A
// direct return other than SUCCESS means that nothing was posted and the callback will not run.
// The device can change between check and lambda, so the posted work tests its state again. The
// pending start is read under api_lock, the connection flags under io_lock.
bool start_pending(KD_dev_t* dev) {
  ApiLock lock(dev->api_lock);
  return dev->op_start_def != nullptr;
}

bool is_open(KD_dev_t* dev) {
  IoLock lock(dev->io_lock);
  return dev->io != nullptr && dev->is_open;
}

// Wider than is_open: a device that is rebooting or still busy may have no open connection, yet
// can be cancelled or asked for its record.
bool open_busy_or_rebooting(KD_dev_t* dev) {
  IoLock lock(dev->io_lock);
  return (dev->io != nullptr && dev->is_open) || dev->busy || dev->rebooting;
}

bool ending(KD_dev_t* dev) {
  IoLock lock(dev->io_lock);
  return dev->closing || dev->destroying;
}

// The answers of the pole display and selection calls before anything is queued.
KD_result_t side_call_check(KD_dev_t* dev, KD_op_cb_t cb) {
  // The order decides the answer: a closed device with a start pending gives CANNOTRUN, not
  // NOTOPEN.
  if (dev == nullptr || cb == nullptr) return KD_RESULT_INVALIDUSE;
  if (start_pending(dev)) return KD_RESULT_CANNOTRUN;
  if (!is_open(dev)) return KD_RESULT_NOTOPEN;
  return KD_RESULT_SUCCESS;
}

// Runs as posted work. The callback is called here only when nothing gets cancelled: CANNOTRUN
// while the device is closing or being destroyed, INVALIDUSE when no operation runs.
void cancel_step(KD_dev_t* dev, KD_op_cb_t cb, void* arg) {
  if (ending(dev)) {
    cb(KD_RESULT_CANNOTRUN, nullptr, arg);
    return;
  }
  bool busy;
  {
    IoLock lock(dev->io_lock);
    busy = dev->busy != 0;
  }
  // Busy alone is not enough: without a reboot or a state machine there is nothing to stop, and
  // the caller gets INVALIDUSE.
  if (busy && (dev->rebooting || dev->sm != nullptr)) {
    // The running operation's own callback reports the cancel.
    KD_dev_log(dev, KD_LOGLEVEL_INFO, "CANCEL OP");
    if (dev->rebooting) dev->rebooting = 0;
    // Code and text are set before the machine is cancelled, so that a completion reached from
    // there already reports CANCEL.
    dev->result_code = KD_RESULT_CANCEL;
    set_error(dev, "Cancel");
    KD_cancel_sm(dev);
    return;
  }
  cb(KD_RESULT_INVALIDUSE, nullptr, arg);
}

}  // namespace
}  // namespace kd

extern "C" {

KD_EXPORT KD_result_t KD_cancel(KD_dev_t* dev, KD_op_cb_t cb, void* arg) noexcept {
  if (dev == nullptr || cb == nullptr) return KD_RESULT_INVALIDUSE;
  {
    kd::ApiLock lock(dev->api_lock);
    // The start is still queued, so a flag is left for it and nothing is posted. This path returns
    // SUCCESS without calling cb.
    if (dev->op_start_def != nullptr) {
      dev->start_cancelled = 1;
      if (dev->rebooting) dev->rebooting = 0;
      return KD_RESULT_SUCCESS;
    }
    // This takes io_lock while api_lock is held. Code that needs both must nest them in the same
    // order, or two threads can deadlock.
    if (!kd::open_busy_or_rebooting(dev)) return KD_RESULT_NOTOPEN;
  }
  if (!kd::post(dev, [cb, arg](KD_dev_t* d) { kd::cancel_step(d, cb, arg); })) {
    return KD_RESULT_NOTOPEN;
  }
  return KD_RESULT_SUCCESS;
}

KD_EXPORT KD_result_t KD_dev_update_pole(KD_dev_t* dev, const char* text, KD_op_cb_t cb,
                                         void* arg) noexcept {
  if (KD_result_t r = kd::side_call_check(dev, cb); r != KD_RESULT_SUCCESS) return r;
  // The lambda may run after the caller has freed its text, so it carries a copy; null becomes an
  // empty string.
  std::string copy = text != nullptr ? text : "";
  bool posted = kd::post(dev, [copy = std::move(copy), cb, arg](KD_dev_t* d) {
    // Stays INVALIDUSE when the device is ending; otherwise the slot's answer, or FUNCNOTSUPPORTED
    // for a driver without the slot. The lock ends with the inner block, so cb runs without it.
    KD_result_t r = KD_RESULT_INVALIDUSE;
    if (!kd::ending(d)) {
      KD_dev_log(d, KD_LOGLEVEL_INFO, "Update pole display: %s", copy.c_str());
      kd::ApiLock lock(d->api_lock);
      r = KD_RESULT_FUNCNOTSUPPORTED;
      if (d->slots.update_pole != nullptr) r = d->slots.update_pole(d, copy.c_str());
    }
    cb(r, nullptr, arg);
  });
  return posted ? KD_RESULT_SUCCESS : KD_RESULT_NOTOPEN;
}

KD_EXPORT KD_result_t KD_dev_update_extselect(KD_dev_t* dev, const char* selection_id,
                                              KD_op_cb_t cb, void* arg) noexcept {
  if (KD_result_t r = kd::side_call_check(dev, cb); r != KD_RESULT_SUCCESS) return r;
  std::string copy = selection_id != nullptr ? selection_id : "";
  bool posted = kd::post(dev, [copy = std::move(copy), cb, arg](KD_dev_t* d) {
    if (kd::ending(d)) {
      cb(KD_RESULT_INVALIDUSE, nullptr, arg);
      return;
    }
    KD_dev_log(d, KD_LOGLEVEL_INFO, "Update customer input: %s", copy.c_str());
    // Must be stored before the machine runs, since a waiting state looks for it during that run.
    d->extselect_answer = copy;
    // The driver state waiting for the answer reads it now.
    kd::run_sm(d);
    cb(KD_RESULT_SUCCESS, nullptr, arg);
  });
  return posted ? KD_RESULT_SUCCESS : KD_RESULT_NOTOPEN;
}

KD_EXPORT KD_result_t KD_dev_set_ld(KD_dev_t* dev, const KD_load_t* load, bool merge,
                                    KD_op_cb_t cb, void* arg) noexcept {
  if (dev == nullptr || cb == nullptr) return KD_RESULT_INVALIDUSE;
  if (kd::start_pending(dev)) return KD_RESULT_OPRUNNING;
  if (!kd::is_open(dev)) return KD_RESULT_NOTOPEN;
  std::shared_ptr<KD_load_t> copy(KD_load_duplicate(load), KD_load_destroy);
  // A null load is let through; only a given record that could not be duplicated is refused.
  if (load != nullptr && copy == nullptr) return KD_RESULT_INVALIDUSE;
  bool posted = kd::post(dev, [copy, merge, cb, arg](KD_dev_t* d) {
    if (kd::ending(d)) {
      cb(KD_RESULT_INVALIDUSE, nullptr, arg);
      return;
    }
    KD_dev_log(d, KD_LOGLEVEL_INFO, "set ld");
    // Merging into a device without a record is the same as setting one. The device gets its own
    // duplicate, because the shared copy is freed with the lambda.
    if (merge && d->load != nullptr) {
      KD_load_merge(&d->load, copy.get());
    } else if (merge) {
      d->load = KD_load_duplicate(copy.get());
    } else {
      KD_load_destroy(d->load);
      d->load = KD_load_duplicate(copy.get());
    }
    cb(KD_RESULT_SUCCESS, nullptr, arg);
  });
  return posted ? KD_RESULT_SUCCESS : KD_RESULT_NOTOPEN;
}

KD_EXPORT KD_result_t KD_dev_get_ld(KD_dev_t* dev, KD_ld_cb_t cb, void* arg) noexcept {
  if (dev == nullptr || cb == nullptr) return KD_RESULT_INVALIDUSE;
  if (kd::start_pending(dev)) return KD_RESULT_OPRUNNING;
  // A busy device passes here and is told OPRUNNING through the callback instead.
  if (!kd::open_busy_or_rebooting(dev)) return KD_RESULT_NOTOPEN;
  bool posted = kd::post(dev, [cb, arg](KD_dev_t* d) {
    KD_dev_log_op_start(d, "Get ld", nullptr);
    KD_result_t r = KD_RESULT_SUCCESS;
    bool cancel_pending;
    {
      kd::ApiLock lock(d->api_lock);
      cancel_pending = d->start_cancelled != 0;
    }
    // With a cancelled start the state test is skipped and the result stays SUCCESS.
    if (!cancel_pending) {
      kd::IoLock lock(d->io_lock);
      if (d->busy) {
        r = KD_RESULT_OPRUNNING;
      } else if (d->io == nullptr || !d->is_open) {
        r = KD_RESULT_NOTOPEN;
      }
    }
    // The caller gets a copy: the device's own record may change under a later set_ld.
    KD_load_t* copy = KD_load_duplicate(d->load);
    // The copy is passed even when r is an error, and is freed once cb returns, so a callback that
    // wants to keep it must duplicate it.
    cb(r, copy, arg);
    KD_load_destroy(copy);
  });
  return posted ? KD_RESULT_SUCCESS : KD_RESULT_NOTOPEN;
}

KD_EXPORT KD_result_t KD_dev_get_ld_direct(KD_dev_t* dev, KD_load_t** out) noexcept {
  if (out != nullptr) *out = nullptr;
  if (dev == nullptr || out == nullptr) return KD_RESULT_INVALIDUSE;
  if (kd::start_pending(dev)) return KD_RESULT_OPRUNNING;
  // The record is read on the calling thread here, so an open device is refused: posted work could
  // be changing the record at the same moment.
  if (kd::is_open(dev)) return KD_RESULT_INVALIDUSE;
  *out = KD_load_duplicate(dev->load);
  return KD_RESULT_SUCCESS;
}

KD_EXPORT KD_trantype_t KD_dev_get_trantype(KD_dev_t* dev) noexcept {
  if (dev == nullptr) return 0;
  kd::ApiLock lock(dev->api_lock);
  // The arguments are read only while a start is pending, under the lock that guards it; 0
  // otherwise.
  if (dev->op_start_def == nullptr) return 0;
  return static_cast<KD_trantype_t>(kd::arg_uint(dev->args, KD_ARG_TRANTYPE));
}

}  // extern "C"
