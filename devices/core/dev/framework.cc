// Shared plumbing of the device framework.

#include "core/dev/framework.h"

#include <cstdio>
#include <memory>
#include <utility>

#include "core/ipserver/ipclient.h"

namespace kd {

// Work reaches a device's loop through post, whose reference keeps the record alive until the task
// has run. The callback stack changes under io_lock: abort_stack and abort_close move caller
// entries to `aborted`, and deliver_aborted later completes them with no lock held here. The
// remaining helpers fill the result dictionary, retire state machines and give up the connection.
thread_local int t_locks_held = 0;

Library& library() {
  static Library lib;
  return lib;
}

K_event_loop_t* library_loop() {
  Library& lib = library();
  std::lock_guard<std::mutex> lock(lib.mu);
  return lib.el;
}

K_event_loop_t* device_loop(KD_dev_t* dev) {
  {
    // This scope ends before library_loop takes the library's mutex, so the two locks are not
    // nested here.
    IoLock lock(dev->io_lock);
    if (dev->io != nullptr) {
      if (K_event_loop_t* el = K_io_loop(dev->io)) return el;
    }
    if (dev->el != nullptr) return dev->el;
  }
  return library_loop();
}

void ref(KD_dev_t* dev) { dev->refs.fetch_add(1, std::memory_order_relaxed); }

void unref(KD_dev_t* dev) {
  // The release and acquire ordering makes every other holder's writes visible to the thread that
  // deletes the record.
  if (dev->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete dev;
}

namespace {

struct Posted {
  KD_dev_t* dev;
  std::function<void(KD_dev_t* dev)> fn;
};

void run_posted(K_event_loop_t*, int, K_io_t*, void* arg) {
  std::unique_ptr<Posted> p(static_cast<Posted*>(arg));
  p->fn(p->dev);
  // Last use of the record, as this may delete it. What fn captured is freed only afterwards, when
  // p goes, so destructors of captures must not touch the record.
  unref(p->dev);
}

}  // namespace

bool post(KD_dev_t* dev, std::function<void(KD_dev_t* dev)> fn) {
  K_event_loop_t* el = device_loop(dev);
  if (el == nullptr) return false;
  // Taken before queuing, because the loop may run the task and drop the reference before
  // K_event_task_add returns.
  ref(dev);
  auto* p = new Posted{dev, std::move(fn)};
  if (!K_event_task_add(el, run_posted, p)) {
    delete p;
    unref(dev);
    return false;
  }
  return true;
}

void push_cb(KD_dev_t* dev, KD_op_cb_t cb, void* arg, int kind) {
  IoLock lock(dev->io_lock);
  dev->cbs.push_back(KD_cb_entry_t{cb, arg, kind});
}

bool pop_cb(KD_dev_t* dev, KD_cb_entry_t* out) {
  IoLock lock(dev->io_lock);
  if (dev->cbs.empty()) return false;
  if (out != nullptr) *out = dev->cbs.back();
  dev->cbs.pop_back();
  return true;
}

size_t stack_depth(KD_dev_t* dev) {
  IoLock lock(dev->io_lock);
  return dev->cbs.size();
}

void abort_stack(KD_dev_t* dev) {
  IoLock lock(dev->io_lock);
  // Oldest first, so that callers learn of the cancel in the order they called.
  for (const KD_cb_entry_t& e : dev->cbs) {
    if (e.kind == KD_CB_CALLER && e.cb != nullptr) dev->aborted.push_back(e);
  }
  dev->cbs.clear();
}

void abort_close(KD_dev_t* dev) {
  IoLock lock(dev->io_lock);
  for (const KD_cb_entry_t& e : dev->close_entries) {
    if (e.kind == KD_CB_CALLER && e.cb != nullptr) dev->aborted.push_back(e);
  }
  dev->close_entries.clear();
  dev->close_pending = 0;
}

void deliver(KD_op_cb_t cb, void* arg, KD_result_t result, const char* error) {
  if (cb == nullptr) return;
  K_hash_dict_t* kv = K_hash_dict_create(8, 0);
  // Without a dictionary the callback is still made, with null in its place.
  if (kv != nullptr && error != nullptr) K_hash_dict_insert(kv, "error", error);
  cb(result, kv, arg);
  K_hash_dict_destroy(kv);
}

void deliver_aborted(KD_dev_t* dev) {
  std::vector<KD_cb_entry_t> entries;
  {
    IoLock lock(dev->io_lock);
    // Taking the whole list lets callbacks run unlocked; entries aborted meanwhile wait for the
    // next call.
    entries.swap(dev->aborted);
  }
  for (const KD_cb_entry_t& e : entries) {
    KD_dev_log_op_done(dev, KD_RESULT_CANCEL, false);
    deliver(e.cb, e.arg, KD_RESULT_CANCEL, "closing");
  }
}

void ensure_result(KD_dev_t* dev, size_t buckets) {
  if (dev->result == nullptr) dev->result = K_hash_dict_create(buckets, 0);
}

void set_error_default(KD_dev_t* dev, const char* text) {
  ensure_result(dev, 8);
  // The first error stays: after "timeout", a later default of "closing" changes nothing.
  if (!K_hash_dict_exists(dev->result, "error")) K_hash_dict_insert(dev->result, "error", text);
}

void set_error(KD_dev_t* dev, const char* text) {
  ensure_result(dev, 8);
  K_hash_dict_insert(dev->result, "error", text);
}

void destroy_sm(KD_dev_t* dev) {
  K_state_machine_t* sm = dev->sm;
  // Cleared before the machine is destroyed, so a repeated call finds nothing to do.
  dev->sm = nullptr;
  dev->sm_cancelled = 0;
  if (sm == nullptr) return;
  if (dev->sm_running) {
    // The run that is under way owns it until it returns.
    if (dev->sm_doomed != nullptr && dev->sm_doomed != sm) K_state_machine_destroy(dev->sm_doomed);
    dev->sm_doomed = sm;
    return;
  }
  K_state_machine_destroy(sm);
}

K_io_t* take_io(KD_dev_t* dev) {
  // Must come before the connection is detached below, while dev->io can still take the bytes.
  if (dev->write_hold > 0) flush_writes(dev);  // what the running step wrote still leaves
  if (dev->conn_type == KD_CONN_IPCLIENT) {
    // The IP device server's connection: handed back for it to keep (an ended one it closes).
    ipclient_release(dev, false);
    return nullptr;
  }
  K_io_t* io = dev->io;
  dev->io = nullptr;
  dev->is_open = 0;
  return io;
}

void destroy_io(K_io_t* io) {
  if (io != nullptr) K_io_destroy(io);
}

std::string vformat(const char* fmt, va_list ap) {
  va_list copy;
  // Measuring consumes a va_list, so the first pass works on a copy and `ap` stays fresh for the
  // second.
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  // For "%d" with 250, n is 3 and the size passed is 4: the terminator lands on the string's own.
  std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
  return out;
}

std::string format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  return s;
}

}  // namespace kd
