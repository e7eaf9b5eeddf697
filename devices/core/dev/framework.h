#pragma once
// Internal plumbing of the device framework shared by its files: library state, lock guards,
// references that keep a record alive for queued loop tasks, and delivery of callbacks.

#include <cstdarg>
#include <functional>
#include <mutex>
#include <string>

#include "core/dev/device.h"
#include "kdevices/kd_log.h"
#include "kdevices/kd_messaging.h"
#include "kdevices/kd_msg.h"

namespace kd {

struct Library {
  std::mutex mu;
  K_event_loop_t* el = nullptr;
  std::string product;
  bool has_product = false;
};
Library& library();
K_event_loop_t* library_loop();
// The loop of the device's connection, else the loop it was opened on, else the library's.
K_event_loop_t* device_loop(KD_dev_t* dev);

// Locks held by the calling thread (any device). Callbacks to the application are never made
// while this is above zero: they are queued on the loop instead.
extern thread_local int t_locks_held;
inline bool locks_held() { return t_locks_held > 0; }

template <class M>
class HeldLock {
 public:
  explicit HeldLock(M& m) : lock_(m) { ++t_locks_held; }
  ~HeldLock() { --t_locks_held; }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

 private:
  std::lock_guard<M> lock_;
};
using ApiLock = HeldLock<std::recursive_mutex>;
using IoLock = HeldLock<std::recursive_mutex>;

// A queued loop task holds a reference; the record's memory goes when the last one is dropped
// after it was torn down.
void ref(KD_dev_t* dev);
void unref(KD_dev_t* dev);
// Runs `fn(dev)` on the device's loop, holding a reference meanwhile. False (and no run) when
// there is no loop or it has ended.
bool post(KD_dev_t* dev, std::function<void(KD_dev_t* dev)> fn);

// The stack, under io_lock.
void push_cb(KD_dev_t* dev, KD_op_cb_t cb, void* arg, int kind);
bool pop_cb(KD_dev_t* dev, KD_cb_entry_t* out);
size_t stack_depth(KD_dev_t* dev);
// Moves every entry of the stack to `aborted` (caller entries) or drops it (framework steps).
void abort_stack(KD_dev_t* dev);
// The same for the entries of a close that has not begun on the loop.
void abort_close(KD_dev_t* dev);
// Calls every aborted caller entry with CANCEL and "error" = "closing". Loop only, no locks.
void deliver_aborted(KD_dev_t* dev);

// Calls cb(result, dictionary with "error" = error (none when NULL), arg) and destroys the
// dictionary. Loop only, no locks held.
void deliver(KD_op_cb_t cb, void* arg, KD_result_t result, const char* error);

// Puts "error" = text into the device's result unless an "error" is there (creates the result).
void set_error_default(KD_dev_t* dev, const char* text);
void set_error(KD_dev_t* dev, const char* text);
void ensure_result(KD_dev_t* dev, size_t buckets);

// Destroys `sm`, or leaves it to the running run when called from inside it.
void destroy_sm(KD_dev_t* dev);

// Writes the buffer, then each queued write in turn, until the connection refuses. io_lock held.
void flush_writes(KD_dev_t* dev);

// The writes a framed device on a byte stream makes inside the scope (an ACK, the next
// frame, ...) stay in its buffer and leave together when the outermost scope ends: the same
// bytes in fewer writes. Other devices, and those whose writes are kept separate, write as they
// go.
class WriteHold {
 public:
  explicit WriteHold(KD_dev_t* dev);
  ~WriteHold();
  WriteHold(const WriteHold&) = delete;
  WriteHold& operator=(const WriteHold&) = delete;

 private:
  KD_dev_t* dev_;  // null when the device's writes are not held
};

// Releases the connection: destroyed, or handed back for IPCLIENT records. io_lock held.
// Answers the connection to destroy after the lock is released (NULL when none).
K_io_t* take_io(KD_dev_t* dev);
void destroy_io(K_io_t* io);

// Frees everything the record holds and drops the owner's reference. Loop only.
void teardown(KD_dev_t* dev);
// The destroy step on the loop: completes what the destroy took over, then tears down.
void destroy_now(KD_dev_t* dev);

// Timer handlers of the close (close.cc) and the open sequence (open.cc).
void on_close_timer(K_event_loop_t* el, int type, K_io_t* io, void* arg);
void on_close_cancel_timer(K_event_loop_t* el, int type, K_io_t* io, void* arg);
// KD_close with the kind of stack entry the callback becomes; `below` (may be null) is pushed
// under it once the stack was cleared (the destroy's own callback).
int close_device(KD_dev_t* dev, KD_op_cb_t cb, void* arg, int kind, const KD_cb_entry_t* below);
// The connection step when open_timer fires.
void on_open_timer(K_event_loop_t* el, int type, K_io_t* io, void* arg);

// The callback stack depth as the log lines count it.
inline bool stacked(KD_dev_t* dev) { return stack_depth(dev) > 0; }

// printf into a std::string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string vformat(const char* fmt, va_list ap);

}  // namespace kd
