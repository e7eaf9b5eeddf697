// A pool's links to its servers: which server each connection goes to, links lost and opened
// again, idle connections replaced, and the time-outs that space the attempts.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "kbase/event.h"
#include "kbase/handles.hpp"
#include "kbase/sql.h"
#include "sql_testing.h"

namespace {

using sqldrivers::Driver;
using sqltest::column0;
using sqltest::PoolPtr;
using sqltest::TraceLog;

struct Timeouts {
  int reconnect = 0, idle = 0, fallback = 0;
};

// A pool with its trace and clock set before it starts; `*start_rc` gets the start's code.
PoolPtr make_pool(const std::string& type, const std::string& conn, const char* user,
                  const char* password, size_t size, unsigned flags, Timeouts to,
                  K_event_clock_t* clock, TraceLog* log, int* start_rc) {
  K_sql_connpool_t* p = nullptr;
  char err[512] = "";
  EXPECT_EQ(K_sql_connpool_create(&p, type.c_str(), conn.c_str(), user, password, size, flags,
                                  false, err, sizeof err),
            K_SQL_SUCCESS)
      << err;
  PoolPtr pool(p);
  if (!p) return pool;
  K_sql_connpool_set_timeouts(p, to.reconnect, to.idle, to.fallback);
  K_sql_connpool_set_clock(p, clock);
  K_sql_connpool_set_trace(p, TraceLog::cb, log);
  *start_rc = K_sql_connpool_start(p, err, sizeof err);
  return pool;
}

size_t count(TraceLog& log, K_sql_trace_type_t type) {
  const std::vector<K_sql_trace_type_t> t = log.types();
  return size_t(std::count(t.begin(), t.end(), type));
}

int exec_err(K_sql_connpool_t* pool, const char* sql, std::string* err = nullptr) {
  char e[512] = "";
  int rc = K_sql_connpool_exec(pool, sql, nullptr, 0, nullptr, e, sizeof e);
  if (err) *err = e;
  return rc;
}

struct ClockDeleter {
  void operator()(K_event_clock_t* c) const { K_event_clock_destroy(c); }
};
using ClockPtr = std::unique_ptr<K_event_clock_t, ClockDeleter>;

// Nothing listens on 127.0.0.3: the test cluster takes 127.0.0.1 and 127.0.0.2 only.
constexpr const char* kDeadHost = "127.0.0.3";

// ---- Every driver ----

class SqlIdle : public sqltest::DriverTest {};

TEST_P(SqlIdle, AConnectionIdlePastItsTimeOutIsOpenedAnewBeforeItIsLent) {
  ClockPtr clock(K_event_clock_create_virtual(0, false));
  TraceLog log;
  int rc = K_SQL_FAILURE;
  PoolPtr pool = make_pool(db_.type(), db_.conn(), db_.username(), db_.password(), 1, 0,
                           Timeouts{0, 10, 0}, clock.get(), &log, &rc);
  ASSERT_EQ(rc, K_SQL_SUCCESS);
  K_event_clock_advance(clock.get(), 9000);
  ASSERT_EQ(exec_err(pool.get(), "SELECT 1"), K_SQL_SUCCESS);
  EXPECT_EQ(count(log, K_SQL_TRACE_CONNECTED), 1u) << "used within its idle time";
  // Idle time counts from its last use, not from its open.
  K_event_clock_advance(clock.get(), 9000);
  ASSERT_EQ(exec_err(pool.get(), "SELECT 1"), K_SQL_SUCCESS);
  EXPECT_EQ(count(log, K_SQL_TRACE_CONNECTED), 1u);
  K_event_clock_advance(clock.get(), 10000);
  ASSERT_EQ(exec_err(pool.get(), "SELECT 1"), K_SQL_SUCCESS);
  EXPECT_EQ(count(log, K_SQL_TRACE_DISCONNECTED), 1u);
  EXPECT_EQ(count(log, K_SQL_TRACE_CONNECTED), 2u);
  pool.reset();  // traces its close into `log`
}

INSTANTIATE_TEST_SUITE_P(All, SqlIdle, testing::ValuesIn(sqldrivers::all()),
                         sqldrivers::param_name);

// ---- postgresql ----

// A failed open is tried again no sooner than the reconnect time-out; it needs no server.
TEST(SqlReconnect, AFailedOpenIsTriedAgainOnlyAfterTheReconnectTimeOut) {
  ClockPtr clock(K_event_clock_create_virtual(0, false));
  TraceLog log;
  int rc = K_SQL_SUCCESS;
  const std::string conn = std::string("host=") + kDeadHost + ";port=5432;dbname=halvani";
  PoolPtr pool = make_pool("postgresql", conn, "halvani", "x", 2, 0, Timeouts{30, 0, 0},
                           clock.get(), &log, &rc);
  ASSERT_TRUE(pool);
  EXPECT_EQ(rc, K_SQL_CONNFAIL);
  EXPECT_EQ(count(log, K_SQL_TRACE_CONNECT_FAILED), 1u);

  // The second slot has never failed: it is tried once, then both wait.
  std::string err;
  EXPECT_EQ(exec_err(pool.get(), "SELECT 1"), K_SQL_CONNFAIL);
  EXPECT_EQ(count(log, K_SQL_TRACE_CONNECT_FAILED), 2u);
  K_event_clock_advance(clock.get(), 29000);
  EXPECT_EQ(exec_err(pool.get(), "SELECT 1", &err), K_SQL_CONNFAIL);
  EXPECT_EQ(count(log, K_SQL_TRACE_CONNECT_FAILED), 2u) << "held off: " << err;
  EXPECT_NE(err.find("next attempt in 1 s"), std::string::npos) << err;
  K_event_clock_advance(clock.get(), 1000);
  EXPECT_EQ(exec_err(pool.get(), "SELECT 1"), K_SQL_CONNFAIL);
  EXPECT_EQ(count(log, K_SQL_TRACE_CONNECT_FAILED), 3u);
  pool.reset();
}

class SqlServers : public testing::Test {
 protected:
  void SetUp() override {
    SQL_DRIVER_SKIP_WITHOUT_CLUSTER(db_);
    const std::string& base = db_.base_conn();
    const size_t at = base.find("port=");
    ASSERT_NE(at, std::string::npos) << base;
    port_ = base.substr(at + 5, base.find(';', at) - at - 5);
  }
  // The test cluster over TCP on `hosts`.
  std::string tcp(const std::string& hosts) const {
    return "host=" + hosts + ";port=" + port_ + ";dbname=halvani";
  }
  PoolPtr pool(const std::string& conn, size_t size, unsigned flags, Timeouts to,
               K_event_clock_t* clock, TraceLog* log) {
    int rc = K_SQL_FAILURE;
    PoolPtr p = make_pool("postgresql", conn, db_.username(), db_.password(), size, flags, to,
                          clock, log, &rc);
    EXPECT_EQ(rc, K_SQL_SUCCESS);
    return p;
  }

  sqldrivers::TestDb db_{Driver::kPostgresql};
  std::string port_;
};

// The server address of each of the pool's `n` connections, all held at once.
std::multiset<std::string> addresses(K_sql_connpool_t* pool, size_t n) {
  std::multiset<std::string> out;
  std::vector<K_sql_stmt_t*> held;
  char err[256] = "";
  for (size_t i = 0; i < n; ++i) {
    K_sql_stmt_t* st = nullptr;
    if (K_sql_stmt_create_pool(pool, "SELECT host(inet_server_addr())", &st, err, sizeof err) !=
        K_SQL_SUCCESS) {
      ADD_FAILURE() << err;
      break;
    }
    held.push_back(st);
    if (K_sql_stmt_fetch(st, err, sizeof err) == K_SQL_SUCCESS) {
      const char* t = K_sql_stmt_get_text(st, 0, nullptr);
      out.insert(t ? t : "<null>");
    }
  }
  for (K_sql_stmt_t* st : held) K_sql_stmt_destroy(st);
  return out;
}

TEST_F(SqlServers, ConnectionsGoToTheFirstServerOrRoundRobinWithLoadBalance) {
  struct ServerCase {
    const char* hosts;
    bool balance;
    std::multiset<std::string> addrs;
    size_t failed_opens;
  };
  const std::string dead = std::string(kDeadHost) + ",127.0.0.1";
  const ServerCase cases[] = {
      {"127.0.0.1,127.0.0.2", false, {"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1"}, 0},
      {"127.0.0.1,127.0.0.2", true, {"127.0.0.1", "127.0.0.1", "127.0.0.2", "127.0.0.2"}, 0},
      // Without load balance every open tries the dead server first; with it, the dead server
      // fails once and is left out for the fallback time-out.
      {dead.c_str(), false, {"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1"}, 4},
      {dead.c_str(), true, {"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1"}, 1},
  };
  for (const ServerCase& c : cases) {
    SCOPED_TRACE(std::string(c.hosts) + (c.balance ? " load_balance" : ""));
    TraceLog log;
    const unsigned flags = K_SQL_CONNPOOL_PRESPAWN | (c.balance ? K_SQL_CONNPOOL_LOAD_BALANCE : 0u);
    PoolPtr p = pool(tcp(c.hosts), 4, flags, Timeouts{0, 0, 60}, nullptr, &log);
    ASSERT_TRUE(p);
    EXPECT_EQ(addresses(p.get(), 4), c.addrs);
    EXPECT_EQ(count(log, K_SQL_TRACE_CONNECT_FAILED), c.failed_opens);
    EXPECT_EQ(count(log, K_SQL_TRACE_CONNECTED), 4u);
    p.reset();
  }
}

TEST_F(SqlServers, AFailedServerIsTriedInItsTurnAgainAfterTheFallbackTimeOut) {
  ClockPtr clock(K_event_clock_create_virtual(0, false));
  TraceLog log;
  // Idle for a second, the one connection opens anew at each use: every use is an open.
  PoolPtr p = pool(tcp(std::string(kDeadHost) + ",127.0.0.1"), 1, K_SQL_CONNPOOL_LOAD_BALANCE,
                   Timeouts{0, 1, 60}, clock.get(), &log);
  ASSERT_TRUE(p);
  auto use = [&] {
    K_event_clock_advance(clock.get(), 1000);
    EXPECT_EQ(column0(p.get(), "SELECT host(inet_server_addr())"),
              std::vector<std::string>{"127.0.0.1"});
  };
  // Round robin reaches the dead server within two opens; then it stays out.
  for (int i = 0; i < 5; ++i) use();
  EXPECT_EQ(count(log, K_SQL_TRACE_CONNECT_FAILED), 1u);
  K_event_clock_advance(clock.get(), 60000);
  use();
  use();
  EXPECT_EQ(count(log, K_SQL_TRACE_CONNECT_FAILED), 2u);
  p.reset();
}

// ---- Links lost in a transaction ----

struct JobRecord {
  int runs = 0;
  int returns = K_SQL_SUCCESS;
  bool kill_own_link = false;
};

int insert_job(K_sql_trans_t* trans, void* arg, char* errbuf, size_t errlen) {
  auto* job = static_cast<JobRecord*>(arg);
  ++job->runs;
  if (job->kill_own_link) {
    K_sql_exec(trans, "SELECT pg_terminate_backend(pg_backend_pid())", nullptr, 0, nullptr, errbuf,
               errlen);
    return job->returns;
  }
  return K_sql_exec(trans, "INSERT INTO job (n) VALUES (1)", nullptr, 0, nullptr, errbuf, errlen);
}

class SqlLostLink : public testing::Test {
 protected:
  void SetUp() override {
    SQL_DRIVER_SKIP_WITHOUT_CLUSTER(db_);
    pool_ = sqltest::open_pool(db_, 2, false, K_SQL_CONNPOOL_PRESPAWN);
    ASSERT_TRUE(pool_);
    ASSERT_EQ(sqltest::exec(pool_.get(), "CREATE TABLE job (n INTEGER)"), K_SQL_SUCCESS);
  }
  void TearDown() override {
    if (pool_) K_sql_connpool_set_trace(pool_.get(), nullptr, nullptr);
  }
  int run(JobRecord* job, std::string* err = nullptr) {
    char e[512] = "";
    int rc = K_sql_trans_process(pool_.get(), insert_job, job, 5, e, sizeof e);
    if (err) *err = e;
    return rc;
  }
  std::vector<std::string> rows() { return column0(pool_.get(), "SELECT count(*) FROM job"); }

  sqldrivers::TestDb db_{Driver::kPostgresql};
  PoolPtr pool_;
};

TEST_F(SqlLostLink, ABeginThatFindsEveryConnectionGoneOpensANewOneAndTheJobRunsOnce) {
  // Both connections are held, so that each has a backend, then cut at the server.
  std::vector<std::string> pids;
  {
    K_sql_stmt_t* a = nullptr;
    K_sql_stmt_t* b = nullptr;
    char err[256] = "";
    ASSERT_EQ(K_sql_stmt_create_pool(pool_.get(), "SELECT pg_backend_pid()", &a, err, sizeof err),
              K_SQL_SUCCESS);
    ASSERT_EQ(K_sql_stmt_create_pool(pool_.get(), "SELECT pg_backend_pid()", &b, err, sizeof err),
              K_SQL_SUCCESS);
    for (K_sql_stmt_t* st : {a, b}) {
      ASSERT_EQ(K_sql_stmt_fetch(st, err, sizeof err), K_SQL_SUCCESS) << err;
      pids.push_back(K_sql_stmt_get_text(st, 0, nullptr));
      K_sql_stmt_destroy(st);
    }
  }
  ASSERT_NE(pids[0], pids[1]);
  for (const std::string& pid : pids)
    ASSERT_TRUE(db_.admin_exec("SELECT pg_terminate_backend(" + pid + ", 10000)"));

  TraceLog log;
  K_sql_connpool_set_trace(pool_.get(), TraceLog::cb, &log);
  JobRecord job;
  std::string err;
  EXPECT_EQ(run(&job, &err), K_SQL_SUCCESS) << err;
  EXPECT_EQ(job.runs, 1);
  EXPECT_EQ(count(log, K_SQL_TRACE_BEGIN_FAILED), 2u);
  EXPECT_EQ(count(log, K_SQL_TRACE_COMMIT_FINISH), 1u);
  K_sql_connpool_set_trace(pool_.get(), nullptr, nullptr);
  EXPECT_EQ(rows(), std::vector<std::string>{"1"});
}

TEST_F(SqlLostLink, ALinkLostDuringTheJobFailsItWithConnfailWithoutARerun) {
  // Whatever the job answers after the loss, the job is not run again: it may have run.
  for (int answer : {K_SQL_SUCCESS, K_SQL_BUSY, K_SQL_FAILURE}) {
    SCOPED_TRACE(K_sql_result_name(answer));
    JobRecord job;
    job.kill_own_link = true;
    job.returns = answer;
    std::string err;
    EXPECT_EQ(run(&job, &err), K_SQL_CONNFAIL);
    EXPECT_EQ(job.runs, 1);
    EXPECT_FALSE(err.empty());
    JobRecord next;
    EXPECT_EQ(run(&next, &err), K_SQL_SUCCESS) << err;
  }
  EXPECT_EQ(rows(), std::vector<std::string>{"3"});
}

// A cluster of its own, restarted under a pool. Last in the file: it takes a few seconds.
class SqlRestart : public testing::Test {
 protected:
  void SetUp() override {
    SQL_DRIVER_SKIP_WITHOUT_CLUSTER(shared_);
    char tmpl[] = "/tmp/halvani-pg-restart.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(script("start"), 0);
  }
  void TearDown() override {
    if (!dir_.empty()) script("stop");
  }
  int script(const char* cmd) const {
    const std::string line =
        std::string(PG_TEST_CLUSTER_SCRIPT) + " " + cmd + " " + dir_ + " >/dev/null";
    return system(line.c_str());
  }

  sqldrivers::TestDb shared_{Driver::kPostgresql};  // only to skip without a cluster
  std::string dir_;
};

TEST_F(SqlRestart, AfterTheServerRestartsTheNextJobCommits) {
  sqldrivers::PgLogin login;
  ASSERT_TRUE(sqldrivers::read_pg_login(dir_ + "/connection", &login));
  PoolPtr pool = sqltest::open_pool(login.connection, 4, false, K_SQL_CONNPOOL_PRESPAWN,
                                    "postgresql", login.username.c_str(), login.password.c_str());
  ASSERT_TRUE(pool);
  ASSERT_EQ(sqltest::exec(pool.get(), "CREATE TABLE job (n INTEGER)"), K_SQL_SUCCESS);
  ASSERT_EQ(script("restart"), 0);
  JobRecord job;
  char err[512] = "";
  EXPECT_EQ(K_sql_trans_process(pool.get(), insert_job, &job, 1, err, sizeof err), K_SQL_SUCCESS)
      << err;
  EXPECT_EQ(job.runs, 1);
  EXPECT_EQ(column0(pool.get(), "SELECT count(*) FROM job"), std::vector<std::string>{"1"});
}

}  // namespace
