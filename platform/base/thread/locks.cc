// Mutexes, reader/writer locks and condition variables behind the K_ names.

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <exception>
#include <new>

#include "kbase/thread.h"

struct K_mutex_s {
  std::mutex m;
};

struct K_rwlock_s {
  // pthread's lock has one unlock for both modes, which is what K_rwlock_unlock needs.
  pthread_rwlock_t l;
};

struct K_cond_s {
  std::condition_variable cv;
};

extern "C" {

K_EXPORT K_mutex_t* K_mutex_create(void) { return new (std::nothrow) K_mutex_s; }
K_EXPORT void K_mutex_destroy(K_mutex_t* m) { delete m; }
K_EXPORT void K_mutex_lock(K_mutex_t* m) {
  try {
    m->m.lock();
  } catch (...) {
    // std::mutex::lock throws only for a broken mutex or a deadlock it detects: a program
    // error that no caller could recover from.
    std::terminate();
  }
}
K_EXPORT bool K_mutex_trylock(K_mutex_t* m) { return m->m.try_lock(); }
K_EXPORT void K_mutex_unlock(K_mutex_t* m) { m->m.unlock(); }

K_EXPORT K_rwlock_t* K_rwlock_create(void) {
  auto* l = new (std::nothrow) K_rwlock_s;
  if (!l) return nullptr;
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  // Readers arrive all the time on the loop threads; a waiting writer must not starve.
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  int rc = pthread_rwlock_init(&l->l, &attr);
  pthread_rwlockattr_destroy(&attr);
  if (rc != 0) {
    delete l;
    return nullptr;
  }
  return l;
}
K_EXPORT void K_rwlock_destroy(K_rwlock_t* l) {
  if (!l) return;
  pthread_rwlock_destroy(&l->l);
  delete l;
}
K_EXPORT void K_rwlock_rdlock(K_rwlock_t* l) { pthread_rwlock_rdlock(&l->l); }
K_EXPORT void K_rwlock_wrlock(K_rwlock_t* l) { pthread_rwlock_wrlock(&l->l); }
K_EXPORT void K_rwlock_unlock(K_rwlock_t* l) { pthread_rwlock_unlock(&l->l); }

K_EXPORT K_cond_t* K_cond_create(void) { return new (std::nothrow) K_cond_s; }
K_EXPORT void K_cond_destroy(K_cond_t* c) { delete c; }

K_EXPORT bool K_cond_wait(K_cond_t* c, K_mutex_t* m, int64_t timeout_ms) {
  // The caller holds `m`; adopt it for the wait and hand it back still held.
  std::unique_lock<std::mutex> lk(m->m, std::adopt_lock);
  bool signalled = true;
  if (timeout_ms < 0) {
    c->cv.wait(lk);
  } else {
    signalled = c->cv.wait_for(lk, std::chrono::milliseconds(timeout_ms)) ==
                std::cv_status::no_timeout;
  }
  lk.release();
  return signalled;
}
K_EXPORT void K_cond_signal(K_cond_t* c) { c->cv.notify_one(); }
K_EXPORT void K_cond_broadcast(K_cond_t* c) { c->cv.notify_all(); }

}  // extern "C"
