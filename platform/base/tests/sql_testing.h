#pragma once
// Shared by the SQL tests: a temporary directory, pool helpers, a trace recorder, and a fixture
// whose cases run on every driver.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "../../../tests/support/files_ports.h"
#include "../../../tests/support/sql_drivers.h"
#include "kbase/handles.hpp"
#include "kbase/sql.h"

namespace sqltest {

using support::TempDir;

using PoolPtr = k::SqlConnpoolPtr;

// A started pool on `conn_str` of driver `type`; fails the test (and returns null) when it cannot
// start.
inline PoolPtr open_pool(const std::string& conn_str, size_t conns = 2, bool read_only = false,
                         unsigned flags = 0, const char* type = "sqlite",
                         const char* username = nullptr, const char* password = nullptr) {
  K_sql_connpool_t* p = nullptr;
  char err[512] = "";
  int rc = K_sql_connpool_create(&p, type, conn_str.c_str(), username, password, conns, flags,
                                 read_only, err, sizeof err);
  EXPECT_EQ(rc, K_SQL_SUCCESS) << err;
  PoolPtr pool(p);
  if (rc == K_SQL_SUCCESS) {
    rc = K_sql_connpool_start(p, err, sizeof err);
    EXPECT_EQ(rc, K_SQL_SUCCESS) << err;
    if (rc != K_SQL_SUCCESS) pool.reset();
  }
  return pool;
}

// A started pool on the test's database.
inline PoolPtr open_pool(const sqldrivers::TestDb& db, size_t conns = 2, bool read_only = false,
                         unsigned flags = 0) {
  return open_pool(db.conn(), conns, read_only, flags, db.type(), db.username(), db.password());
}

// A fixture whose cases run once per driver, each on a database of its own.
class DriverTest : public testing::TestWithParam<sqldrivers::Driver> {
 protected:
  DriverTest() : db_(GetParam()) {}
  void SetUp() override { SQL_DRIVER_SKIP_WITHOUT_CLUSTER(db_); }
  bool sqlite() const { return db_.sqlite(); }

  sqldrivers::TestDb db_;
};

inline int exec(K_sql_connpool_t* pool, const std::string& sql,
                std::vector<K_sql_value_t> args = {}) {
  char err[256] = "";
  return K_sql_connpool_exec(pool, sql.c_str(), args.data(), args.size(), nullptr, err, sizeof err);
}

// The text of column 0 of every row of `sql`, run on the pool.
inline std::vector<std::string> column0(K_sql_connpool_t* pool, const std::string& sql,
                                        std::vector<K_sql_value_t> args = {}) {
  std::vector<std::string> out;
  K_sql_stmt_t* st = nullptr;
  char err[256] = "";
  if (K_sql_stmt_create_pool(pool, sql.c_str(), &st, err, sizeof err) != K_SQL_SUCCESS) {
    ADD_FAILURE() << err;
    return out;
  }
  for (size_t i = 0; i < args.size(); ++i)
    EXPECT_EQ(K_sql_stmt_bind(st, i, args[i]), K_SQL_SUCCESS);
  int rc;
  while ((rc = K_sql_stmt_fetch(st, err, sizeof err)) == K_SQL_SUCCESS) {
    size_t len = 0;
    const char* t = K_sql_stmt_get_text(st, 0, &len);
    out.push_back(t ? std::string(t, len) : "<null>");
  }
  EXPECT_EQ(rc, K_SQL_NOROWS) << err;
  K_sql_stmt_destroy(st);
  return out;
}

// Records every trace event with copies of its texts.
struct TraceLog {
  struct Event {
    K_sql_trace_type_t type;
    size_t conn_id;
    std::string query;
    bool has_query;
    int result;
    std::string error;
  };
  std::mutex mu;
  std::vector<Event> events;

  static void cb(K_sql_trace_type_t type, const K_sql_trace_t* t, void* arg) {
    auto* self = static_cast<TraceLog*>(arg);
    std::lock_guard lock(self->mu);
    self->events.push_back({type, t->conn_id, t->query ? t->query : "", t->query != nullptr,
                            t->result, t->error ? t->error : ""});
  }
  std::vector<K_sql_trace_type_t> types() {
    std::lock_guard lock(mu);
    std::vector<K_sql_trace_type_t> out;
    for (const Event& e : events) out.push_back(e.type);
    return out;
  }
  void clear() {
    std::lock_guard lock(mu);
    events.clear();
  }
};

}  // namespace sqltest
