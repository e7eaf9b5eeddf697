// K_sql_trans_process on a thread pool, with its end reported on an event loop.

#include <memory>

#include "kbase/event.h"
#include "kbase/sql.h"
#include "kbase/status.h"
#include "kbase/thread.h"

namespace {

struct AsyncJob {
  K_sql_connpool_t* pool;
  K_sql_trans_cb_t cb;
  void* arg;
  int attempts;
  K_event_loop_t* el;
  K_sql_done_cb_t done;
  void* done_arg;
  int code = K_SQL_FAILURE;
  char error[512] = {0};
};

void finish_on_loop(K_event_loop_t*, int, K_io_t*, void* arg) {
  std::unique_ptr<AsyncJob> job(static_cast<AsyncJob*>(arg));
  job->done(job->code, job->error, job->done_arg);
}

void run_job(void* arg) {
  auto* job = static_cast<AsyncJob*>(arg);
  job->code = K_sql_trans_process(job->pool, job->cb, job->arg, job->attempts, job->error,
                                  sizeof job->error);
  if (K_sql_result_is_success(job->code)) job->error[0] = '\0';
  // A loop that has ended takes no more tasks; the job's end is dropped with it.
  if (!K_event_task_add(job->el, finish_on_loop, job)) delete job;
}

}  // namespace

extern "C" {

K_EXPORT int K_sql_trans_process_async(K_sql_connpool_t* pool, K_threadpool_t* tpool,
                                       K_threadpool_group_t* group, K_event_loop_t* el,
                                       K_sql_trans_cb_t cb, void* arg, int attempts,
                                       K_sql_done_cb_t done, void* done_arg) noexcept {
  if (!pool || !tpool || !el || !cb || !done) return K_SQL_INVALID_USE;
  auto job = std::make_unique<AsyncJob>();
  *job = AsyncJob{pool, cb, arg, attempts, el, done, done_arg};
  if (!K_threadpool_add(tpool, run_job, job.get(), group)) return K_SQL_FAILURE;
  job.release();
  return K_SQL_SUCCESS;
}

}  // extern "C"
