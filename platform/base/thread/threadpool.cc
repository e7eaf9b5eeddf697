// A fixed set of workers taking jobs from one FIFO queue; groups count their unfinished jobs.

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "kbase/thread.h"
#include "thread/thread_name.h"

struct K_threadpool_group_s {
  std::mutex mu;
  std::condition_variable idle;
  size_t unfinished = 0;  // guarded by mu
};

namespace {

struct Job {
  K_threadpool_job_fn fn;
  void* arg;
  K_threadpool_group_t* group;
};

void group_enter(K_threadpool_group_t* g) {
  std::lock_guard<std::mutex> lk(g->mu);
  ++g->unfinished;
}

void group_leave(K_threadpool_group_t* g) {
  // Notify under the lock: a waiter may destroy the group as soon as it can take the lock.
  std::lock_guard<std::mutex> lk(g->mu);
  if (--g->unfinished == 0) g->idle.notify_all();
}

}  // namespace

struct K_threadpool_s {
  mutable std::mutex mu;
  std::condition_variable work;
  std::deque<Job> queue;  // guarded by mu
  bool closing = false;   // guarded by mu
  std::vector<std::thread> workers;

  void worker_main(const std::string& name) {
    k::set_thread_name(name.c_str());
    std::unique_lock<std::mutex> lk(mu);
    for (;;) {
      work.wait(lk, [this] { return closing || !queue.empty(); });
      if (queue.empty()) return;  // closing and drained
      Job job = queue.front();
      queue.pop_front();
      lk.unlock();
      job.fn(job.arg);
      if (job.group) group_leave(job.group);
      lk.lock();
    }
  }

  void shut_down() {
    {
      std::lock_guard<std::mutex> lk(mu);
      closing = true;
    }
    work.notify_all();
    for (std::thread& t : workers) {
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();  // destroyed from one of its own jobs: that worker ends by itself
      } else {
        t.join();
      }
    }
    workers.clear();
  }
};

extern "C" {

K_EXPORT K_threadpool_t* K_threadpool_create(unsigned threads, const char* name) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  auto* pool = new (std::nothrow) K_threadpool_s;
  if (!pool) return nullptr;
  try {
    pool->workers.reserve(threads);
    std::string base = name && *name ? name : "pool";
    for (unsigned i = 0; i < threads; ++i) {
      std::string n = base + "-" + std::to_string(i);
      pool->workers.emplace_back([pool, n] { pool->worker_main(n); });
    }
  } catch (...) {
    pool->shut_down();
    delete pool;
    return nullptr;
  }
  return pool;
}

K_EXPORT void K_threadpool_destroy(K_threadpool_t* pool) {
  if (!pool) return;
  pool->shut_down();
  delete pool;
}

K_EXPORT bool K_threadpool_add(K_threadpool_t* pool, K_threadpool_job_fn fn, void* arg,
                               K_threadpool_group_t* group) {
  if (!pool || !fn) return false;
  {
    std::lock_guard<std::mutex> lk(pool->mu);
    if (pool->closing) return false;
    try {
      pool->queue.push_back(Job{fn, arg, group});
    } catch (...) {
      return false;
    }
    // Counted while the pool's lock is held, so a job cannot end before its group knows it.
    if (group) group_enter(group);
  }
  pool->work.notify_one();
  return true;
}

K_EXPORT K_threadpool_group_t* K_threadpool_group_create(void) {
  return new (std::nothrow) K_threadpool_group_s;
}

K_EXPORT void K_threadpool_group_wait(K_threadpool_group_t* g) {
  if (!g) return;
  std::unique_lock<std::mutex> lk(g->mu);
  g->idle.wait(lk, [g] { return g->unfinished == 0; });
}

K_EXPORT void K_threadpool_group_destroy(K_threadpool_group_t* g) {
  if (!g) return;
  K_threadpool_group_wait(g);
  delete g;
}

K_EXPORT size_t K_threadpool_pending(const K_threadpool_t* pool) {
  if (!pool) return 0;
  std::lock_guard<std::mutex> lk(pool->mu);
  return pool->queue.size();
}

}  // extern "C"
