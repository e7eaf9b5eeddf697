// Single-threaded behaviour of the locks; everything with several threads is in
// concurrency_thread_test.cc.

#include <gtest/gtest.h>

#include "kbase/thread.h"

namespace {

TEST(Cond, TimedWaitWithoutSignalReturnsFalseHoldingTheMutexAgain) {
  K_mutex_t* m = K_mutex_create();
  K_cond_t* c = K_cond_create();
  K_mutex_lock(m);
  EXPECT_FALSE(K_cond_wait(c, m, 0));
  EXPECT_FALSE(K_cond_wait(c, m, 1));
  K_mutex_unlock(m);
  EXPECT_TRUE(K_mutex_trylock(m)) << "the wait left the mutex locked twice or not at all";
  K_mutex_unlock(m);
  K_cond_destroy(c);
  K_mutex_destroy(m);
}

TEST(RwLock, UnlockReleasesWhicheverModeWasTaken) {
  // A read hold, then a write hold, each released by the one unlock call: a wrong mode would
  // leave the lock held and the next wrlock would never return.
  K_rwlock_t* l = K_rwlock_create();
  K_rwlock_rdlock(l);
  K_rwlock_rdlock(l);
  K_rwlock_unlock(l);
  K_rwlock_unlock(l);
  K_rwlock_wrlock(l);
  K_rwlock_unlock(l);
  K_rwlock_rdlock(l);
  K_rwlock_unlock(l);
  K_rwlock_wrlock(l);
  K_rwlock_unlock(l);
  K_rwlock_destroy(l);
}

TEST(Thread, NullHandlesAreIgnored) {
  K_mutex_destroy(nullptr);
  K_rwlock_destroy(nullptr);
  K_cond_destroy(nullptr);
  K_thread_join(nullptr);
  K_threadpool_destroy(nullptr);
  K_threadpool_group_wait(nullptr);
  K_threadpool_group_destroy(nullptr);
  EXPECT_EQ(K_threadpool_pending(nullptr), 0u);
  EXPECT_FALSE(K_threadpool_add(nullptr, [](void*) {}, nullptr, nullptr));
}

}  // namespace
