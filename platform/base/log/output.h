#pragma once
// The output base (K_log_output_s) and the queue-and-writer-thread shared by queued outputs.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kbase/adaptive_mutex.hpp"
#include "kbase/log.h"
#include "kbase/status.h"
#include "log/line.h"
#include "log/reader_slots.h"

struct K_log_output_s {
  explicit K_log_output_s(const K_log_output_opts_t& o)
      : tags_(o.tags), filter_(o.filter), filter_arg_(o.filter_arg) {}
  virtual ~K_log_output_s() = default;
  K_log_output_s(const K_log_output_s&) = delete;
  K_log_output_s& operator=(const K_log_output_s&) = delete;

  uint32_t tags() const { return tags_; }
  // The filter's verdict; called on the logging thread, between enter() and leave().
  bool passes(const K_log_line_t& l) const { return !filter_ || filter_(&l, filter_arg_); }

  // A logging call that found the output in the logger's list marks itself here (under the
  // logger's lock) before it calls the filter or pushes without that lock; removal waits until
  // no such call is left, so the filter never runs after K_log_output_remove returns and the
  // output outlives every call inside. leave() touches nothing after its decrement: the output
  // may be freed at once. Each thread counts on a line of its own.
  // `slot` is the thread's k::log::ReaderSlots::slot_of_thread().
  void enter(size_t slot) { in_flight_.enter(slot); }
  void leave(size_t slot) { in_flight_.leave(slot); }
  // After the output left the logger's list: waits for the calls still inside.
  void wait_unused() { in_flight_.wait_each_empty(); }
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

  // Takes a line; never waits for the output.
  virtual void push(const k::log::LinePtr& line) = 0;
  // An output that needs no more of a line than its text and time says so: it is then handed
  // push_text in place of push, and the logger makes no Line object for it.
  virtual bool takes_text() const { return false; }
  // `text` ends in LF. Never waits for the output.
  virtual void push_text(std::string_view /*text*/, int64_t /*time_ms*/) {}
  // Starts the writer thread, if the output has one.
  virtual k::Status start() { return k::Status::OK(); }
  // True once every line pushed before the call is written, false when `d` passed first.
  virtual bool flush(const k::log::Deadline&) { return true; }
  // Takes no more lines, gives the queue until `d`, then ends the writer. Called once.
  virtual void stop(const k::log::Deadline&) {}
  // A descriptor that K_log_emergency may write to for the output's whole life, or -1.
  virtual int emergency_fd() const { return -1; }

  int emergency_slot = -1;  // the logger's slot holding emergency_fd(), owned by the logger

 protected:
  std::atomic<uint64_t> dropped_{0};

 private:
  k::log::ReaderSlots in_flight_;
  const uint32_t tags_;
  const K_log_filter_fn filter_;
  void* const filter_arg_;
};

namespace k::log {

// An output with a bounded queue drained by a thread of its own.
class QueuedOutput : public K_log_output_s {
 public:
  QueuedOutput(const K_log_output_opts_t& o, const char* thread_name);
  ~QueuedOutput() override;

  void push(const LinePtr& line) override;
  k::Status start() override;
  bool flush(const Deadline& d) override;
  void stop(const Deadline& d) override;

 protected:
  // Writes one line on the writer thread; the default run() calls it for each line in order.
  virtual void write_line(const Line& line) = 0;
  // The writer thread's body. The default one writes batches until stopped.
  virtual void run();
  // Wakes the writer after the queue or the stop flags changed.
  virtual void wake() { cv_.notify_one(); }

  // For writers with their own run(): the oldest queued line without removing it (null when
  // none), and its removal once it has been written or given up.
  LinePtr front();
  void pop_front();
  bool stopping() const;
  bool aborted() const { return abort_.load(std::memory_order_acquire); }

  // Taken by every logging thread for each line: a spinning mutex, so that a moment's overlap
  // costs no sleep.
  mutable k::AdaptiveMutex mu_;
  std::condition_variable_any cv_;  // the writer waits on it (default run())

 private:
  // Queues a line of `n` bytes with `add()` under mu_, or drops it when stopping or full.
  template <typename Add>
  void enqueue(size_t n, Add add);

  std::condition_variable_any done_cv_;  // flush and stop wait on it
  std::deque<LinePtr> q_;
  size_t bytes_ = 0;
  const size_t limit_;
  uint64_t pushed_ = 0;  // lines taken into the queue
  uint64_t done_ = 0;    // lines written or given up
  bool stopping_ = false;
  // False while the default run() works through a batch: a push then needs no wake-up, the
  // writer looks at the queue again before it sleeps. Other run()s leave it true.
  bool writer_idle_ = true;
  int flushing_ = 0;  // flush() calls waiting: the default run() stops gathering
  std::atomic<bool> abort_{false};
  std::string thread_name_;
  std::thread thread_;
};

// Starts a log writer thread named `name` that runs `run` with the signals meant for the
// application's threads blocked.
k::Status start_writer_thread(std::thread* thread, const std::string& name,
                              std::function<void()> run);

// Writes all of `data` to `fd`, retrying on EINTR and short writes. False on failure.
bool write_all(int fd, const char* data, size_t len);

}  // namespace k::log
