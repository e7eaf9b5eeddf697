// Queueing an operation and its start step.

#include "core/dev/framework.h"
#include "core/ops/op.h"

namespace kd {
namespace {

void on_op_start_timer(K_event_loop_t*, int, K_io_t*, void* arg) {
  run_start(static_cast<KD_dev_t*>(arg));
}

}  // namespace

// The default doubles as the output variable, so it is returned whenever the getter leaves it
// unwritten. The other getters here work the same way from a fixed start value.
uint64_t arg_uint(const K_store_t* args, uint64_t key, uint64_t dflt) {
  K_store_get_uint(args, key, &dflt);
  return dflt;
}

int64_t arg_int(const K_store_t* args, uint64_t key, int64_t dflt) {
  K_store_get_int(args, key, &dflt);
  return dflt;
}

bool arg_flag(const K_store_t* args, uint64_t key) {
  bool v = false;
  K_store_get_bool(args, key, &v);
  return v;
}

const char* arg_str(const K_store_t* args, uint64_t key) {
  const char* s = nullptr;
  K_store_get_str(args, key, &s);
  return s;
}

void* arg_ptr(const K_store_t* args, uint64_t key) {
  void* p = nullptr;
  K_store_get_ptr(args, key, &p);
  return p;
}

KD_op_cb_t arg_cb(const K_store_t* args) {
  return reinterpret_cast<KD_op_cb_t>(arg_ptr(args, KD_ARG_CB));
}

void* arg_cb_arg(const K_store_t* args) { return arg_ptr(args, KD_ARG_CB_ARG); }

// A null pointer leaves no entry at all, so arg_ptr later answers nullptr for it just as for a key
// that was never set.
void set_raw_ptr(K_store_t* args, uint64_t key, const void* p) {
  if (p != nullptr) K_store_set_ptr(args, key, const_cast<void*>(p), nullptr);
}

// A failed allocation gives nullptr, which queue_start answers with KD_RESULT_INVALIDUSE, so the
// result can be passed straight on.
K_store_t* new_args(KD_op_cb_t cb, void* arg) {
  K_store_t* args = K_store_create();
  if (args == nullptr) return nullptr;
  set_raw_ptr(args, KD_ARG_CB, reinterpret_cast<const void*>(cb));
  set_raw_ptr(args, KD_ARG_CB_ARG, arg);
  return args;
}

// A non-null op_start_def is the mark of a pending start. It is tested and set under one hold of
// api_lock, so two threads cannot both park their arguments. The refusals below destroy args, and
// after success they belong to the device until run_start destroys them; the caller must not touch
// them again in either case.
KD_result_t queue_start(KD_dev_t* dev, K_store_t* args, const OpDef* def) {
  if (args == nullptr) return KD_RESULT_INVALIDUSE;
  ApiLock lock(dev->api_lock);
  if (dev->op_start_def != nullptr) {
    K_store_destroy(args);
    return KD_RESULT_OPRUNNING;
  }
  K_event_loop_t* el;
  {
    IoLock io_lock(dev->io_lock);
    // A busy device is accepted here on purpose. If it is still busy when the timer fires,
    // op_start refuses with KD_RESULT_OPRUNNING and the caller learns it through the callback
    // instead of this return value.
    const bool accepts = dev->rebooting || dev->busy || (dev->io != nullptr && dev->is_open);
    if (!accepts || dev->torn_down) {
      K_store_destroy(args);
      return KD_RESULT_NOTOPEN;
    }
    // The loop of the current connection is preferred, then the device's own, then the library's,
    // so a start can be queued while a reboot has left the device without a connection.
    el = dev->io != nullptr ? K_io_loop(dev->io) : nullptr;
    if (el == nullptr) el = dev->el;
  }
  if (el == nullptr) el = library_loop();
  K_event_timer_t* timer = el != nullptr ? K_event_timer_add(el, on_op_start_timer, dev) : nullptr;
  if (timer == nullptr) {
    K_store_destroy(args);
    return KD_RESULT_NOTOPEN;
  }
  K_event_timer_set_firecount(timer, 1);
  K_store_destroy(dev->args);
  dev->args = args;
  dev->op_start_def = def;
  dev->start_cancelled = 0;
  dev->op_start_timer = timer;
  // Started last, with all fields parked. Should the loop fire at once on another thread,
  // run_start still waits for api_lock, which is held until this function returns.
  K_event_timer_start(timer, 0);
  return KD_RESULT_SUCCESS;
}

// The checks come before the writes: a refused start leaves result_code and the result dictionary
// of a running operation alone. Busy is tested before open, so a device that is both busy and
// disconnected answers KD_RESULT_OPRUNNING.
KD_result_t op_start(KD_dev_t* dev, bool has_slot, const char* name, const std::string& params) {
  if (params.empty()) {
    KD_dev_log_op_start(dev, name, nullptr);
  } else {
    // The parameter line goes through "%s" so that a percent sign in it is not read as a format.
    KD_dev_log_op_start(dev, name, "%s", params.c_str());
  }
  {
    IoLock lock(dev->io_lock);
    if (dev->busy) return KD_RESULT_OPRUNNING;
    if (dev->io == nullptr || !dev->is_open) return KD_RESULT_NOTOPEN;
  }
  if (!has_slot) return KD_RESULT_FUNCNOTSUPPORTED;
  dev->result_code = KD_RESULT_SUCCESS;
  ensure_result(dev, 8);
  return KD_RESULT_SUCCESS;
}

// The entry and the busy flag change under one hold of io_lock, so another thread that takes the
// lock sees both or neither. With a machine, the completion comes later from run_sm.
void op_run(KD_dev_t* dev, KD_op_cb_t cb, void* arg, int kind, bool complete) {
  {
    IoLock lock(dev->io_lock);
    dev->cbs.push_back(KD_cb_entry_t{cb, arg, kind});
    dev->busy = 1;
  }
  if (dev->sm != nullptr) {
    K_state_machine_enable_trace(dev->sm, KD_trace_sm, dev);
    K_event_timer_start(dev->run_sm_timer, 0);
  } else if (complete) {
    K_event_timer_start(dev->done_timer, 0);
  }
}

// Holds api_lock from reading the pending start until it is cleared, so no second start can be
// parked in between. A refusal is delivered after that, when the callback may already queue its
// next operation.
void run_start(KD_dev_t* dev) {
  KD_op_cb_t cb = nullptr;
  void* arg = nullptr;
  // A start that never got going is answered to its caller alone, after the locks are gone, so
  // that an operation still running keeps its stack, result code and dictionary.
  KD_result_t refused = KD_RESULT_NONE;
  const char* refused_text = nullptr;
  bool without_kv = false;
  {
    ApiLock lock(dev->api_lock);
    const OpDef* def = dev->op_start_def;
    // The arguments stay parked during the call: drivers read the pending transaction type.
    K_store_t* args = dev->args;
    if (def == nullptr) return;  // taken over by a destroy
    // Copied out now because args is destroyed before a refusal is delivered.
    cb = arg_cb(args);
    arg = arg_cb_arg(args);
    without_kv = def->refusal_without_kv;
    bool ending;
    {
      IoLock io_lock(dev->io_lock);
      ending = dev->closing || dev->destroying;
    }
    if (dev->start_cancelled) {
      KD_dev_log_op_start(dev, def->name, nullptr);
      refused = KD_RESULT_CANCEL;
      refused_text = "Cancel";
    } else if (ending) {
      KD_dev_log_op_start(dev, def->name, nullptr);
      refused = KD_RESULT_CANCEL;
      refused_text = "closing";
    } else {
      std::string params = def->params != nullptr ? def->params(dev, args) : std::string();
      KD_result_t r = op_start(dev, def->has_slot(dev->slots), def->name, params);
      if (r != KD_RESULT_SUCCESS) {
        refused = r;
        refused_text = "Operation start failure";
      } else {
        r = def->call(dev, args);
        if (r != KD_RESULT_SUCCESS) {
          // A failed slot call still passes through op_run and ends like a normal operation: the
          // code and error text are set first, and the machine is dropped so that op_run queues
          // the completion and not a run.
          dev->result_code = r;
          set_error_default(dev, "Operation start failure");
          destroy_sm(dev);
        }
        // A failure queues the completion even for a self_completing definition, since the call
        // that failed will not end the operation later.
        op_run(dev, cb, arg, KD_CB_CALLER, r != KD_RESULT_SUCCESS || !def->self_completing);
        KD_dev_log_op_start_result(dev, r, true);
      }
    }
    K_store_destroy(args);
    dev->args = nullptr;
    dev->start_cancelled = 0;
    dev->op_start_def = nullptr;
    K_event_timer_remove(dev->op_start_timer);
    dev->op_start_timer = nullptr;
    if (refused != KD_RESULT_NONE) KD_dev_log_op_start_result(dev, refused, false);
  }
  if (refused == KD_RESULT_NONE) return;
  KD_dev_log_op_done(dev, refused, false);
  if (without_kv) {
    if (cb != nullptr) cb(refused, nullptr, arg);
  } else {
    deliver(cb, arg, refused, refused_text);
  }
}

}  // namespace kd
