// The queue shared by queued outputs: bounded in bytes, drained by one writer thread.

#include "log/output.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <system_error>
#include <utility>

#include "thread/thread_name.h"

namespace k::log {

namespace {

// After the first line wakes it, the writer lets the lines of this long gather before it writes
// them: they come without a wake-up each, and go out in one write.
constexpr auto kGather = std::chrono::milliseconds(1);

// Waits on `cv` until `pred` holds or `d` passes; true when `pred` holds.
template <typename Pred>
bool wait_until(std::condition_variable_any& cv, std::unique_lock<k::AdaptiveMutex>& lk,
                const Deadline& d, Pred pred) {
  if (!d) {
    cv.wait(lk, pred);
    return true;
  }
  return cv.wait_until(lk, *d, pred);
}

}  // namespace

// Signals are for the application's threads. Blocked here, a closed console pipe also makes
// write() fail with EPIPE instead of SIGPIPE ending the process. Faults stay deliverable.
namespace {
void block_writer_signals() {
  sigset_t set;
  sigfillset(&set);
  for (int s : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) sigdelset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}
}  // namespace

k::Status start_writer_thread(std::thread* thread, const std::string& name,
                              std::function<void()> run) {
  try {
    *thread = std::thread([name, run = std::move(run)] {
      k::set_thread_name(name.c_str());
      block_writer_signals();
      run();
    });
  } catch (const std::system_error& e) {
    return k::Status::Error(std::string("cannot start log writer thread: ") + e.what());
  }
  return k::Status::OK();
}

bool write_all(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    len -= size_t(n);
  }
  return true;
}

QueuedOutput::QueuedOutput(const K_log_output_opts_t& o, const char* thread_name)
    : K_log_output_s(o),
      limit_(o.queue_limit ? o.queue_limit : K_LOG_QUEUE_DEFAULT),
      thread_name_(thread_name) {}

QueuedOutput::~QueuedOutput() {
  // The logger always calls stop(), which joins. This covers only a writer that waits on cv_;
  // outputs with their own wake() must be stopped before they are destroyed.
  if (thread_.joinable()) {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      abort_.store(true, std::memory_order_release);
    }
    wake();
    thread_.join();
  }
}

template <typename Add>
void QueuedOutput::enqueue(size_t n, Add add) {
  bool wake_writer;
  {
    std::lock_guard lk(mu_);
    if (stopping_ || n > limit_ - bytes_) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    wake_writer = q_.empty() && writer_idle_;
    add();
    bytes_ += n;
    ++pushed_;
  }
  // The writer only sleeps on an empty queue, so only the first line needs to wake it.
  if (wake_writer) wake();
}

void QueuedOutput::push(const LinePtr& line) {
  enqueue(line->text.size(), [&] { q_.push_back(line); });
}

k::Status QueuedOutput::start() {
  return start_writer_thread(&thread_, thread_name_, [this] { run(); });
}

void QueuedOutput::run() {
  std::deque<LinePtr> batch;
  std::unique_lock lk(mu_);
  for (;;) {
    writer_idle_ = true;
    cv_.wait(lk, [&] { return !q_.empty() || stopping_ || aborted(); });
    writer_idle_ = false;
    cv_.wait_for(lk, kGather, [&] {
      return stopping_ || aborted() || flushing_ > 0 || bytes_ >= limit_ / 2;
    });
    if (aborted() || (q_.empty() && stopping_)) break;
    batch.swap(q_);
    bytes_ = 0;
    lk.unlock();
    size_t written = 0;
    for (const LinePtr& l : batch) {
      if (aborted()) break;
      write_line(*l);
      ++written;
    }
    const size_t n = batch.size();
    batch.clear();
    dropped_.fetch_add(n - written, std::memory_order_relaxed);
    lk.lock();
    done_ += n;
    done_cv_.notify_all();
  }
}

LinePtr QueuedOutput::front() {
  std::lock_guard lk(mu_);
  return q_.empty() ? nullptr : q_.front();
}

void QueuedOutput::pop_front() {
  std::lock_guard lk(mu_);
  if (q_.empty()) return;
  bytes_ -= q_.front()->text.size();
  q_.pop_front();
  ++done_;
  done_cv_.notify_all();
}

bool QueuedOutput::stopping() const {
  std::lock_guard lk(mu_);
  return stopping_;
}

bool QueuedOutput::flush(const Deadline& d) {
  std::unique_lock lk(mu_);
  const uint64_t target = pushed_;
  if (done_ >= target) return true;
  // A writer gathering lines writes them now.
  ++flushing_;
  lk.unlock();
  wake();
  lk.lock();
  const bool done = wait_until(done_cv_, lk, d, [&] { return done_ >= target; });
  --flushing_;
  return done;
}

void QueuedOutput::stop(const Deadline& d) {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  wake();
  {
    std::unique_lock lk(mu_);
    wait_until(done_cv_, lk, d, [&] { return done_ >= pushed_; });
    abort_.store(true, std::memory_order_release);
  }
  wake();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lk(mu_);
  // What the writer did not get to is lost; count it, and release anyone still flushing.
  dropped_.fetch_add(pushed_ - done_, std::memory_order_relaxed);
  done_ = pushed_;
  q_.clear();
  bytes_ = 0;
  done_cv_.notify_all();
}

}  // namespace k::log
