#pragma once
// Threads, locks, condition variables and a thread pool with job groups.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kbase/export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct K_mutex_s K_mutex_t;
K_EXPORT K_mutex_t* K_mutex_create(void);  // not recursive
K_EXPORT void K_mutex_destroy(K_mutex_t* m);
K_EXPORT void K_mutex_lock(K_mutex_t* m);
K_EXPORT bool K_mutex_trylock(K_mutex_t* m);
K_EXPORT void K_mutex_unlock(K_mutex_t* m);

typedef struct K_rwlock_s K_rwlock_t;
K_EXPORT K_rwlock_t* K_rwlock_create(void);
K_EXPORT void K_rwlock_destroy(K_rwlock_t* l);
K_EXPORT void K_rwlock_rdlock(K_rwlock_t* l);
K_EXPORT void K_rwlock_wrlock(K_rwlock_t* l);
K_EXPORT void K_rwlock_unlock(K_rwlock_t* l);

typedef struct K_cond_s K_cond_t;
K_EXPORT K_cond_t* K_cond_create(void);
K_EXPORT void K_cond_destroy(K_cond_t* c);
// Waits with `m` held; false when `timeout_ms` (>= 0) passed first, -1 waits without limit.
K_EXPORT bool K_cond_wait(K_cond_t* c, K_mutex_t* m, int64_t timeout_ms);
K_EXPORT void K_cond_signal(K_cond_t* c);
K_EXPORT void K_cond_broadcast(K_cond_t* c);

typedef struct K_thread_s K_thread_t;
typedef void (*K_thread_fn)(void* arg);
K_EXPORT K_thread_t* K_thread_start(K_thread_fn fn, void* arg, const char* name);
K_EXPORT void K_thread_join(K_thread_t* t);  // and frees it
K_EXPORT uint64_t K_thread_self_id(void);

// A fixed set of worker threads running jobs in submission order. A job may belong to a group,
// and a caller can wait until every job of a group has ended.
typedef struct K_threadpool_s K_threadpool_t;
typedef struct K_threadpool_group_s K_threadpool_group_t;
typedef void (*K_threadpool_job_fn)(void* arg);
K_EXPORT K_threadpool_t* K_threadpool_create(unsigned threads, const char* name);
// Runs the jobs already queued, then joins the workers and frees the pool.
K_EXPORT void K_threadpool_destroy(K_threadpool_t* pool);
// Queues a job; `group` may be NULL. False when the pool is shutting down (the job never runs).
K_EXPORT bool K_threadpool_add(K_threadpool_t* pool, K_threadpool_job_fn fn, void* arg,
                               K_threadpool_group_t* group);
K_EXPORT K_threadpool_group_t* K_threadpool_group_create(void);
K_EXPORT void K_threadpool_group_destroy(K_threadpool_group_t* g);  // waits for its jobs first
// Blocks until every job added with `g` has ended.
K_EXPORT void K_threadpool_group_wait(K_threadpool_group_t* g);
K_EXPORT size_t K_threadpool_pending(const K_threadpool_t* pool);

#ifdef __cplusplus
}
#endif
