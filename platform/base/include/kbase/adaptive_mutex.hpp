#pragma once
// A mutex for short critical sections that many threads take often (the lanes of a pool): a
// thread that finds it held spins a little before it sleeps, so that a lock held for a moment
// rarely costs a futex wait and the holder's wake-up call. Meets Lockable, for std::lock_guard,
// std::unique_lock and std::condition_variable_any.

#include <pthread.h>

namespace k {

class AdaptiveMutex {
 public:
  AdaptiveMutex() = default;
  ~AdaptiveMutex() { pthread_mutex_destroy(&m_); }
  AdaptiveMutex(const AdaptiveMutex&) = delete;
  AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;

  void lock() { pthread_mutex_lock(&m_); }
  bool try_lock() { return pthread_mutex_trylock(&m_) == 0; }
  void unlock() { pthread_mutex_unlock(&m_); }

 private:
  pthread_mutex_t m_ = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
};

}  // namespace k
