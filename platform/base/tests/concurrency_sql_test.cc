#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kbase/event.h"
#include "kbase/sql.h"
#include "kbase/thread.h"
#include "sql_testing.h"

namespace {

using sqltest::column0;
using sqltest::DriverTest;
using sqltest::exec;
using sqltest::open_pool;
using sqltest::PoolPtr;
using sqltest::TempDir;

// A bound on waits for the other thread, so that a fault fails the test instead of hanging it.
constexpr auto kPatience = std::chrono::seconds(60);

// A one-way flag between threads.
class Flag {
 public:
  void set() {
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Holds the write lock inside its transaction until told to let go.
struct Holder {
  Flag locked, release, committed;
  static int run(K_sql_trans_t* t, void* arg, char* errbuf, size_t errlen) {
    auto* self = static_cast<Holder*>(arg);
    int rc = K_sql_exec(t, "INSERT INTO t (id) VALUES (1)", nullptr, 0, nullptr, errbuf, errlen);
    self->locked.set();
    if (!self->release.wait()) return K_SQL_FAILURE;
    return rc;
  }
};

struct Writer {
  int runs = 0;
  static int run(K_sql_trans_t* t, void* arg, char* errbuf, size_t errlen) {
    ++static_cast<Writer*>(arg)->runs;
    return K_sql_exec(t, "INSERT INTO t (id) VALUES (2)", nullptr, 0, nullptr, errbuf, errlen);
  }
};

// On the writer's first busy begin, lets the holder commit and waits until it has.
struct BusyHook {
  Holder* holder;
  std::atomic<int> busy_begins{0};
  static void trace(K_sql_trace_type_t type, const K_sql_trace_t* t, void* arg) {
    auto* self = static_cast<BusyHook*>(arg);
    if (type != K_SQL_TRACE_BEGIN_FAILED || t->result != K_SQL_BUSY) return;
    if (self->busy_begins++ == 0 && self->holder) {
      self->holder->release.set();
      self->holder->committed.wait();
    }
  }
};

TEST(ConcurrentSql, BusyTransactionIsRetriedOnceTheLockIsReleased) {
  TempDir dir;
  const std::string path = "path=" + dir.file("busy.db");
  PoolPtr holder_pool = open_pool(path, 1);
  ASSERT_TRUE(holder_pool);
  ASSERT_EQ(exec(holder_pool.get(), "CREATE TABLE t (id INT PRIMARY KEY NOT NULL)"), K_SQL_SUCCESS);
  // No waiting for the lock inside the database: busy comes back at once.
  PoolPtr writer_pool = open_pool(path + ";busy_timeout=0", 1);
  ASSERT_TRUE(writer_pool);

  Holder holder;
  int holder_rc = 0;
  std::thread holding([&] {
    char err[256];
    holder_rc = K_sql_trans_process(holder_pool.get(), Holder::run, &holder, 1, err, sizeof err);
    holder.committed.set();
  });
  ASSERT_TRUE(holder.locked.wait());

  // Without retries the busy database is the answer, and the job never ran.
  BusyHook no_release{nullptr};
  K_sql_connpool_set_trace(writer_pool.get(), BusyHook::trace, &no_release);
  Writer once;
  char err[256];
  EXPECT_EQ(K_sql_trans_process(writer_pool.get(), Writer::run, &once, 1, err, sizeof err),
            K_SQL_BUSY);
  EXPECT_EQ(once.runs, 0);
  EXPECT_EQ(no_release.busy_begins, 1);

  // With retries, the first busy begin lets the holder go; a later run gets through.
  BusyHook hook{&holder};
  K_sql_connpool_set_trace(writer_pool.get(), BusyHook::trace, &hook);
  Writer retried;
  EXPECT_EQ(K_sql_trans_process(writer_pool.get(), Writer::run, &retried, 5, err, sizeof err),
            K_SQL_SUCCESS)
      << err;
  holding.join();
  EXPECT_EQ(holder_rc, K_SQL_SUCCESS);
  EXPECT_EQ(hook.busy_begins, 1);
  EXPECT_EQ(retried.runs, 1);
  EXPECT_EQ(column0(writer_pool.get(), "SELECT id FROM t ORDER BY id"),
            (std::vector<std::string>{"1", "2"}));
}

// Reads the counter and writes it back one higher; `read` is set between the two, and the write
// waits for `wait_for` (both may be null).
int increment_counter(K_sql_trans_t* t, char* errbuf, size_t errlen, Flag* read, Flag* wait_for) {
  K_sql_stmt_t* st = nullptr;
  int rc = K_sql_stmt_create(t, "SELECT n FROM counter", &st, errbuf, errlen);
  if (rc != K_SQL_SUCCESS) return rc;
  rc = K_sql_stmt_fetch(st, errbuf, errlen);
  int64_t n = -1;
  bool ok = rc == K_SQL_SUCCESS && K_sql_stmt_get_int64(st, 0, &n);
  K_sql_stmt_destroy(st);
  if (!ok) return rc == K_SQL_SUCCESS ? K_SQL_FAILURE : rc;
  if (read) read->set();
  if (wait_for && !wait_for->wait()) return K_SQL_FAILURE;
  K_sql_value_t v = K_sql_int64(n + 1);
  return K_sql_exec(t, "UPDATE counter SET n = ?", &v, 1, nullptr, errbuf, errlen);
}

// The waits of two jobs that read the same row and then write it, run on two pools. Each
// database makes them both commit in its own way: sqlite lets the second begin only once the first
// has committed; postgresql lets both read, then refuses the later writer (K_SQL_BUSY), which
// runs again and reads the other's value.
struct Conflict {
  bool sqlite;
  Flag first_read, second_there;
  std::atomic<int> first_runs{0}, second_runs{0};
  std::atomic<bool> signalled{false};

  static int first(K_sql_trans_t* t, void* arg, char* errbuf, size_t errlen) {
    auto* self = static_cast<Conflict*>(arg);
    // Only the first run waits for the other job; a rerun goes straight through.
    bool waits = self->first_runs++ == 0;
    return increment_counter(t, errbuf, errlen, waits ? &self->first_read : nullptr,
                             waits ? &self->second_there : nullptr);
  }
  static int second(K_sql_trans_t* t, void* arg, char* errbuf, size_t errlen) {
    ++static_cast<Conflict*>(arg)->second_runs;
    return increment_counter(t, errbuf, errlen, nullptr, nullptr);
  }
  // The second job is "there" when sqlite makes it wait for its begin, or when postgresql has
  // let it read.
  static void trace(K_sql_trace_type_t type, const K_sql_trace_t* t, void* arg) {
    auto* self = static_cast<Conflict*>(arg);
    bool there = self->sqlite ? type == K_SQL_TRACE_BEGIN_START
                              : type == K_SQL_TRACE_QUERY && t->query &&
                                    std::string(t->query) == "SELECT n FROM counter";
    if (there && !self->signalled.exchange(true)) self->second_there.set();
  }
};

class ConcurrentSqlDrivers : public DriverTest {};

TEST_P(ConcurrentSqlDrivers, TwoJobsWritingWhatTheyReadBothCommitWithoutALostUpdate) {
  // Before the pools: their destructors still trace into it.
  Conflict c;
  c.sqlite = sqlite();
  PoolPtr first_pool = open_pool(db_, 1);
  PoolPtr second_pool = open_pool(db_, 1);
  ASSERT_TRUE(first_pool && second_pool);
  ASSERT_EQ(exec(first_pool.get(), "CREATE TABLE counter (n BIGINT)"), K_SQL_SUCCESS);
  ASSERT_EQ(exec(first_pool.get(), "INSERT INTO counter VALUES (0)"), K_SQL_SUCCESS);

  K_sql_connpool_set_trace(second_pool.get(), Conflict::trace, &c);
  int first_rc = 0, second_rc = 0;
  std::thread first([&] {
    char err[256];
    first_rc = K_sql_trans_process(first_pool.get(), Conflict::first, &c, 5, err, sizeof err);
  });
  ASSERT_TRUE(c.first_read.wait());
  char err[256];
  second_rc = K_sql_trans_process(second_pool.get(), Conflict::second, &c, 5, err, sizeof err);
  first.join();
  EXPECT_EQ(first_rc, K_SQL_SUCCESS);
  EXPECT_EQ(second_rc, K_SQL_SUCCESS) << err;
  EXPECT_EQ(column0(first_pool.get(), "SELECT n FROM counter"), std::vector<std::string>{"2"});
  // sqlite: each ran once, the second after the first; postgresql: one of them ran again.
  EXPECT_EQ(c.first_runs + c.second_runs, sqlite() ? 2 : 3);
}

// Each job reads the counter and writes it back one higher: a lost update shows in the total.
int increment(K_sql_trans_t* t, void*, char* errbuf, size_t errlen) {
  return increment_counter(t, errbuf, errlen, nullptr, nullptr);
}

struct Completions {
  K_event_loop_t* el;
  int expected;
  int done = 0;      // touched on the loop thread only
  int failed = 0;    // likewise
  int off_loop = 0;  // likewise
  static void cb(int code, const char* error, void* arg) {
    auto* self = static_cast<Completions*>(arg);
    if (!K_sql_result_is_success(code) || !error || error[0]) ++self->failed;
    if (!K_event_loop_is_loop_thread(self->el)) ++self->off_loop;
    if (++self->done == self->expected) K_event_loop_finish(self->el);
  }
};

TEST_P(ConcurrentSqlDrivers, JobsFromAThreadPoolEndOnTheLoopWithoutLostUpdates) {
  sqltest::TraceLog log;
  PoolPtr pool = open_pool(db_, 3);
  ASSERT_TRUE(pool);
  K_sql_connpool_set_trace(pool.get(), sqltest::TraceLog::cb, &log);
  ASSERT_EQ(exec(pool.get(), "CREATE TABLE counter (n BIGINT)"), K_SQL_SUCCESS);
  ASSERT_EQ(exec(pool.get(), "INSERT INTO counter VALUES (0)"), K_SQL_SUCCESS);

  constexpr int kJobs = 40;
  K_event_loop_t* el = K_event_loop_create(1);
  ASSERT_NE(el, nullptr);
  K_threadpool_t* tpool = K_threadpool_create(4, "sqltest");
  ASSERT_NE(tpool, nullptr);
  K_threadpool_group_t* group = K_threadpool_group_create();
  Completions completions{el, kJobs};
  for (int i = 0; i < kJobs; ++i)
    ASSERT_EQ(K_sql_trans_process_async(pool.get(), tpool, group, el, increment, nullptr, 5,
                                        Completions::cb, &completions),
              K_SQL_SUCCESS);
  // Stall checks read the pool's bookkeeping while the jobs change it.
  std::thread watcher([&] {
    for (int i = 0; i < 200; ++i) K_sql_connpool_trace_stalls(pool.get(), 0, 0, 0);
  });
  K_event_loop_run(el);
  watcher.join();
  K_threadpool_group_wait(group);
  K_threadpool_group_destroy(group);
  K_threadpool_destroy(tpool);
  K_event_loop_destroy(el);

  EXPECT_EQ(completions.done, kJobs);
  EXPECT_EQ(completions.failed, 0);
  EXPECT_EQ(completions.off_loop, 0);
  EXPECT_EQ(column0(pool.get(), "SELECT n FROM counter"),
            std::vector<std::string>{std::to_string(kJobs)});
}

TEST_P(ConcurrentSqlDrivers, MoreThreadsThanConnectionsTakeTurns) {
  PoolPtr pool = open_pool(db_, 2);
  ASSERT_TRUE(pool);
  ASSERT_EQ(exec(pool.get(), "CREATE TABLE t (id INT PRIMARY KEY NOT NULL)"), K_SQL_SUCCESS);
  constexpr int kThreads = 6, kEach = 20;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int th = 0; th < kThreads; ++th) {
    threads.emplace_back([&, th] {
      for (int i = 0; i < kEach; ++i) {
        K_sql_value_t v = K_sql_int64(th * kEach + i);
        char err[256];
        if (K_sql_connpool_exec(pool.get(), "INSERT INTO t VALUES (?)", &v, 1, nullptr, err,
                                sizeof err) != K_SQL_SUCCESS)
          ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(column0(pool.get(), "SELECT count(*) FROM t"),
            std::vector<std::string>{std::to_string(kThreads * kEach)});
}

INSTANTIATE_TEST_SUITE_P(All, ConcurrentSqlDrivers, testing::ValuesIn(sqldrivers::all()),
                         sqldrivers::param_name);

}  // namespace
