// Locks, condition variables, threads and the thread pool under real concurrency. Waits are on
// conditions only; nothing sleeps.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "kbase/thread.h"

namespace {

// Opens once; every waiter then passes.
class Gate {
 public:
  // The flag changes under the same mutex that wait() checks it under, so no waiter can test it,
  // find it false and then miss the notification before it sleeps.
  void open() {
    std::lock_guard<std::mutex> lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lk(mu_);
    // The predicate lets a thread that arrives after open() pass without sleeping, and sends a
    // spuriously woken one back to sleep.
    cv_.wait(lk, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(Mutex, GivesExclusiveAccess) {
  K_mutex_t* m = K_mutex_create();
  // Without exclusion two threads could read the same value and both store it plus one, so the
  // total would fall short of 4 * 20000 = 80000.
  int counter = 0;  // plain int: only the mutex keeps it whole
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        K_mutex_lock(m);
        ++counter;
        K_mutex_unlock(m);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(counter, 80000);
  K_mutex_destroy(m);
}

TEST(Mutex, TrylockFailsWhileAnotherThreadHoldsIt) {
  K_mutex_t* m = K_mutex_create();
  Gate held, release;
  std::thread holder([&] {
    K_mutex_lock(m);
    held.open();
    release.wait();
    K_mutex_unlock(m);
  });
  // Returns only once the holder has the lock, so the trylock below cannot get in first and
  // succeed.
  held.wait();
  EXPECT_FALSE(K_mutex_trylock(m));
  release.open();
  holder.join();
  // The join comes first because release.open() only lets the holder go on; its unlock is certain
  // to be done only when the thread has ended.
  EXPECT_TRUE(K_mutex_trylock(m));
  K_mutex_unlock(m);
  K_mutex_destroy(m);
}

TEST(RwLock, ReadersHoldItTogether) {
  // Each reader keeps its read lock until both are inside: an exclusive lock would never let
  // the second one in.
  K_rwlock_t* l = K_rwlock_create();
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  auto reader = [&] {
    K_rwlock_rdlock(l);
    std::unique_lock<std::mutex> lk(mu);
    ++inside;
    cv.notify_all();
    // Waiting gives up mu but not the read lock, so the second reader can still count itself in
    // while the first stays inside.
    cv.wait(lk, [&] { return inside == 2; });
    lk.unlock();
    K_rwlock_unlock(l);
  };
  std::thread a(reader), b(reader);
  a.join();
  b.join();
  EXPECT_EQ(inside, 2);
  K_rwlock_destroy(l);
}

TEST(RwLock, WritersExcludeReadersAndEachOther) {
  K_rwlock_t* l = K_rwlock_create();
  int a = 0, b = 0;  // written together under the write lock; must never look apart
  std::atomic<int> torn{0};
  std::vector<std::thread> ts;
  for (int w = 0; w < 2; ++w) {
    ts.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        K_rwlock_wrlock(l);
        ++a;
        // The yield invites a switch while a is one ahead of b, which gives a reader or writer
        // that is wrongly let in a real chance to show up as torn or lost counts.
        std::this_thread::yield();
        ++b;
        K_rwlock_unlock(l);
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    ts.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        K_rwlock_rdlock(l);
        if (a != b) ++torn;
        K_rwlock_unlock(l);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(torn.load(), 0);
  // Two writers of 5000 rounds each; a smaller total would mean that the writers overlapped.
  EXPECT_EQ(a, 10000);
  EXPECT_EQ(b, 10000);
  K_rwlock_destroy(l);
}

TEST(Cond, SignalWakesAWaiterThatHoldsTheMutexAgain) {
  K_mutex_t* m = K_mutex_create();
  K_cond_t* c = K_cond_create();
  bool ready = false;
  int woken = 0;
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; ++i) {
    ts.emplace_back([&] {
      K_mutex_lock(m);
      while (!ready) K_cond_wait(c, m, -1);
      ++woken;  // under the mutex again
      K_mutex_unlock(m);
    });
  }
  // Some threads may not have reached their wait yet. They find ready already true when they get
  // the mutex and skip the wait, so the order of arrival does not matter.
  K_mutex_lock(m);
  ready = true;
  K_cond_broadcast(c);
  K_mutex_unlock(m);
  for (auto& t : ts) t.join();
  EXPECT_EQ(woken, 3);
  K_cond_destroy(c);
  K_mutex_destroy(m);
}

// Filled by one thread and read by the test only after that thread is joined, so it needs no lock.
struct IdSlot {
  uint64_t first = 0, second = 0;
};

TEST(Thread, EachThreadHasItsOwnStableId) {
  IdSlot slots[3];
  K_thread_t* ts[3];
  for (int i = 0; i < 3; ++i) {
    ts[i] = K_thread_start(
        [](void* arg) {
          auto* s = static_cast<IdSlot*>(arg);
          s->first = K_thread_self_id();
          s->second = K_thread_self_id();
        },
        &slots[i], "a-rather-long-thread-name");
    ASSERT_NE(ts[i], nullptr);
  }
  for (K_thread_t* t : ts) K_thread_join(t);
  // The set starts with the calling thread's id, so a size of 4 needs three further distinct ids.
  // Nothing keeps the three threads alive together, so an ended thread's id must not come back for
  // a later one either.
  std::set<uint64_t> ids{K_thread_self_id()};
  for (const IdSlot& s : slots) {
    EXPECT_EQ(s.first, s.second);
    ids.insert(s.first);
  }
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_EQ(K_thread_start(nullptr, nullptr, "x"), nullptr);
  K_thread_join(nullptr);
}

// ---- Thread pool ----------------------------------------------------------------------------

struct Order {
  std::mutex mu;
  std::vector<int> seen;
};
// Passed to the pool by address, so it must stay in place until its job has run.
struct OrderJob {
  Order* order;
  int index;
};

TEST(ThreadPool, OneWorkerRunsJobsInSubmissionOrder) {
  K_threadpool_t* pool = K_threadpool_create(1, "order");
  ASSERT_NE(pool, nullptr);
  Order order;
  std::vector<OrderJob> jobs;
  // The vector is filled completely before any address is taken, because growing it later would
  // move the jobs that the pool points at.
  for (int i = 0; i < 100; ++i) jobs.push_back(OrderJob{&order, i});
  for (OrderJob& j : jobs) {
    ASSERT_TRUE(K_threadpool_add(
        pool,
        [](void* arg) {
          auto* j = static_cast<OrderJob*>(arg);
          std::lock_guard<std::mutex> lk(j->order->mu);
          j->order->seen.push_back(j->index);
        },
        &j, nullptr));
  }
  // Destroy finishes the queued jobs and the worker, so seen is complete and can be read below
  // without its mutex.
  K_threadpool_destroy(pool);
  ASSERT_EQ(order.seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order.seen[i], i);
}

void count_job(void* arg) { static_cast<std::atomic<int>*>(arg)->fetch_add(1); }

TEST(ThreadPool, DestroyRunsTheJobsAlreadyQueued) {
  K_threadpool_t* pool = K_threadpool_create(2, "drain");
  std::atomic<int> ran{0};
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(K_threadpool_add(pool, count_job, &ran, nullptr));
  K_threadpool_destroy(pool);
  EXPECT_EQ(ran.load(), 500);
}

struct Blocked {
  Gate* started;
  Gate* release;
};

// Occupies one worker from the moment started opens until the test opens release.
void blocked_job(void* arg) {
  auto* b = static_cast<Blocked*>(arg);
  b->started->open();
  b->release->wait();
}

TEST(ThreadPool, GroupWaitWaitsForItsOwnJobsOnly) {
  K_threadpool_t* pool = K_threadpool_create(2, "groups");
  K_threadpool_group_t* mine = K_threadpool_group_create();
  K_threadpool_group_t* other = K_threadpool_group_create();
  Gate started, release;
  Blocked blocked{&started, &release};
  ASSERT_TRUE(K_threadpool_add(pool, blocked_job, &blocked, other));
  // From here one of the two workers is held by the job in `other`, leaving the second to run
  // everything in `mine`.
  started.wait();
  std::atomic<int> ran{0};
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(K_threadpool_add(pool, count_job, &ran, mine));
  K_threadpool_group_wait(mine);  // returns although `other` is still blocked
  EXPECT_EQ(ran.load(), 200);
  // Must come before the wait on `other`, which could otherwise never end.
  release.open();
  K_threadpool_group_wait(other);
  K_threadpool_group_wait(mine);  // nothing left: returns at once
  K_threadpool_group_destroy(mine);
  K_threadpool_group_destroy(other);
  K_threadpool_destroy(pool);
}

TEST(ThreadPool, PendingCountsQueuedJobsNotYetStarted) {
  K_threadpool_t* pool = K_threadpool_create(1, "pending");
  Gate started, release;
  Blocked blocked{&started, &release};
  ASSERT_TRUE(K_threadpool_add(pool, blocked_job, &blocked, nullptr));
  started.wait();
  // The blocked job has left the queue, so a running job does not count as pending.
  EXPECT_EQ(K_threadpool_pending(pool), 0u);
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(K_threadpool_add(pool, count_job, &ran, nullptr));
  // The only worker is still blocked, so none of the three can have started and the count is
  // exact.
  EXPECT_EQ(K_threadpool_pending(pool), 3u);
  // Destroy waits for the running job, so the gate has to open first.
  release.open();
  K_threadpool_destroy(pool);
  EXPECT_EQ(ran.load(), 3);
}

// The job writes added and refused without a lock; the test reads them only after destroy has
// returned.
struct Refuser {
  K_threadpool_t* pool;
  Gate* started;
  std::atomic<int>* ran;
  int added = 0;
  bool refused = false;
};

TEST(ThreadPool, AddIsRefusedOnceDestroyHasBegun) {
  K_threadpool_t* pool = K_threadpool_create(1, "closing");
  Gate started;
  std::atomic<int> ran{0};
  Refuser r{pool, &started, &ran};
  // The job keeps queueing more until the pool refuses; destroy is what makes it refuse.
  ASSERT_TRUE(K_threadpool_add(
      pool,
      [](void* arg) {
        auto* r = static_cast<Refuser*>(arg);
        r->started->open();
        while (K_threadpool_add(r->pool, count_job, r->ran, nullptr)) ++r->added;
        r->refused = true;
      },
      &r, nullptr));
  // The job is on the only worker by now, so whatever it adds stays queued until its loop ends,
  // and only a refusal ends it.
  started.wait();
  K_threadpool_destroy(pool);
  EXPECT_TRUE(r.refused);
  EXPECT_EQ(ran.load(), r.added);  // and what was accepted still ran
}

TEST(ThreadPool, NullArgumentsAreRefused) {
  EXPECT_FALSE(K_threadpool_add(nullptr, count_job, nullptr, nullptr));
  K_threadpool_t* pool = K_threadpool_create(1, nullptr);
  EXPECT_FALSE(K_threadpool_add(pool, nullptr, nullptr, nullptr));
  K_threadpool_destroy(pool);
  K_threadpool_destroy(nullptr);
  K_threadpool_group_wait(nullptr);
  K_threadpool_group_destroy(nullptr);
}

}  // namespace
