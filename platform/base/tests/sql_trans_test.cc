/*
 * Runs jobs through K_sql_trans_process on each driver and checks what the database holds
 * afterwards: which result codes commit, roll back or run the job again, and how failed
 * statements, groups, statements left open and wrong arguments are treated. A job gets the
 * transaction, an opaque pointer and an error buffer; it notes what it saw in the struct behind
 * the pointer, and the test checks those notes once the call has returned. Rows are then read
 * through the pool, outside the job's transaction, so they show what was committed. SetUp creates
 * the tables t and misc before each test, and the tests that loop over cases empty t between them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kbase/sql.h"
#include "sql_testing.h"

namespace {

using sqltest::column0;
using sqltest::DriverTest;
using sqltest::exec;
using sqltest::open_pool;
using sqltest::PoolPtr;

class SqlTrans : public DriverTest {
 protected:
  // A skip in the base SetUp leaves only that function, so IsSkipped has to be asked here; without
  // it the test would go on to open a pool with no cluster behind it.
  void SetUp() override {
    DriverTest::SetUp();
    if (IsSkipped()) return;
    pool_ = open_pool(db_);
    ASSERT_TRUE(pool_);
    // The primary key makes a repeated id answer K_SQL_DUPLICATE, and v may be null, so jobs can
    // insert an id alone.
    ASSERT_EQ(exec(pool_.get(), "CREATE TABLE t (id INT PRIMARY KEY NOT NULL, v TEXT)"),
              K_SQL_SUCCESS);
    ASSERT_EQ(exec(pool_.get(), "CREATE TABLE misc (key TEXT PRIMARY KEY NOT NULL, val TEXT)"),
              K_SQL_SUCCESS);
    // The row that the rollback tests watch: a job moves it to 1.1, and it must read 1.0 again if
    // the job fails.
    ASSERT_EQ(exec(pool_.get(), "INSERT INTO misc VALUES ('schema', '1.0')"), K_SQL_SUCCESS);
  }
  // Sorted by id and returned as text, so a test compares with a plain list of strings whatever
  // order the rows went in.
  std::vector<std::string> ids() { return column0(pool_.get(), "SELECT id FROM t ORDER BY id"); }

  // A member of the derived class, so it is destroyed before the base's db_: the pool's
  // connections close before the test database goes.
  PoolPtr pool_;
  char err_[256] = "";
};

// A job that inserts a row per run and then answers the next code of its script.
struct ScriptedJob {
  // Needs at least one entry, as run takes size() - 1 for the last index.
  std::vector<int> codes;  // one per run; the last repeats
  const char* message = "";
  int runs = 0;
  // What each run found in the buffer on entry, before its own insert or message could change it.
  std::vector<std::string> errbuf_at_start;

  static int run(K_sql_trans_t* t, void* arg, char* errbuf, size_t errlen) {
    auto* self = static_cast<ScriptedJob*>(arg);
    self->errbuf_at_start.emplace_back(errbuf);
    // Counted before the insert, so a run whose insert fails still counts.
    int run = self->runs++;
    // Each run inserts its own id, so the row that remains tells which run committed: after two
    // busy runs and a success it is 102, with 100 and 101 rolled back.
    K_sql_value_t id = K_sql_int64(100 + run);
    int rc = K_sql_exec(t, "INSERT INTO t (id) VALUES (?)", &id, 1, nullptr, errbuf, errlen);
    if (rc != K_SQL_SUCCESS) return rc;
    // strncpy writes no terminator when the message fills the space, hence the zero set by hand
    // below. Both lines need errlen to be at least 1.
    std::strncpy(errbuf, self->message, errlen - 1);
    errbuf[errlen - 1] = '\0';
    return self->codes[std::min<size_t>(static_cast<size_t>(run), self->codes.size() - 1)];
  }
};

struct TransCase {
  const char* name;
  std::vector<int> codes;
  // The limit handed to K_sql_trans_process; `runs` below is how often the job is expected to run
  // under it.
  int attempts;
  int runs;
  int result;
  std::vector<std::string> rows;
};

TEST_P(SqlTrans, CommitsOnSuccessRollsBackOtherwiseAndRetriesOnlyWhenBusy) {
  // The result is the code of the last run, passed on unchanged. The limit counts runs in total,
  // not retries after the first: busy every time with 5 gives 5 runs, and 0 still gives one. In
  // the last case the failure at run 2 ends the matter, so the success scripted for run 3 is never
  // reached.
  const TransCase cases[] = {
      {"success", {K_SQL_SUCCESS}, 5, 1, K_SQL_SUCCESS, {"100"}},
      {"zero is success", {0}, 5, 1, 0, {"100"}},
      {"success without change", {K_SQL_SUCCESS_NOCHANGE}, 5, 1, K_SQL_SUCCESS_NOCHANGE, {"100"}},
      {"application failure", {K_SQL_FAILURE}, 5, 1, K_SQL_FAILURE, {}},
      {"duplicate key", {K_SQL_DUPLICATE}, 5, 1, K_SQL_DUPLICATE, {}},
      {"busy twice, then success",
       {K_SQL_BUSY, K_SQL_BUSY, K_SQL_SUCCESS},
       5,
       3,
       K_SQL_SUCCESS,
       {"102"}},
      {"busy every time", {K_SQL_BUSY}, 5, 5, K_SQL_BUSY, {}},
      {"busy without retry", {K_SQL_BUSY, K_SQL_SUCCESS}, 1, 1, K_SQL_BUSY, {}},
      {"attempts 0 run once", {K_SQL_BUSY, K_SQL_SUCCESS}, 0, 1, K_SQL_BUSY, {}},
      {"busy, then failure", {K_SQL_BUSY, K_SQL_FAILURE, K_SQL_SUCCESS}, 5, 2, K_SQL_FAILURE, {}},
  };
  for (const TransCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is already empty before the first case and after a rolled-back one, so any success
    // code will do here, including one for no change.
    ASSERT_TRUE(K_sql_result_is_success(exec(pool_.get(), "DELETE FROM t")));
    ScriptedJob job;
    job.codes = c.codes;
    job.message = "job says why";
    // Old text that must be gone when the first run starts; the loop over errbuf_at_start looks
    // for it, and for a message left by an earlier run.
    std::strcpy(err_, "stale");
    EXPECT_EQ(
        K_sql_trans_process(pool_.get(), ScriptedJob::run, &job, c.attempts, err_, sizeof err_),
        c.result);
    EXPECT_EQ(job.runs, c.runs);
    EXPECT_EQ(ids(), c.rows);
    // The job's text reaches the caller on success as well, and a rollback does not overwrite it.
    EXPECT_STREQ(err_, "job says why");
    // Every run starts with an empty error buffer.
    for (const std::string& at_start : job.errbuf_at_start) EXPECT_EQ(at_start, "");
  }
}

TEST_P(SqlTrans, FailedJobLeavesNoRowBehind) {
  auto job = [](K_sql_trans_t* t, void*, char* errbuf, size_t errlen) -> int {
    for (int64_t id : {1, 2, 3}) {
      K_sql_value_t v[] = {K_sql_int64(id), K_sql_text("x")};
      int rc = K_sql_exec(t, "INSERT INTO t VALUES (?, ?)", v, 2, nullptr, errbuf, errlen);
      if (rc != K_SQL_SUCCESS) return rc;
    }
    int rc = K_sql_exec(t, "UPDATE misc SET val = '1.1' WHERE key = 'schema'", nullptr, 0, nullptr,
                        errbuf, errlen);
    // Every statement has worked by now, so the rollback comes from the job's answer alone and not
    // from a database error.
    return rc == K_SQL_SUCCESS ? K_SQL_FAILURE : rc;
  };
  EXPECT_EQ(K_sql_trans_process(pool_.get(), job, nullptr, 5, err_, sizeof err_), K_SQL_FAILURE);
  EXPECT_EQ(ids(), std::vector<std::string>{});
  EXPECT_EQ(column0(pool_.get(), "SELECT val FROM misc"), std::vector<std::string>{"1.0"});
}

TEST_P(SqlTrans, DuplicateKeyInsideAJobRollsBackTheWholeJob) {
  auto job = [](K_sql_trans_t* t, void*, char* errbuf, size_t errlen) -> int {
    // 7 and 8 go in, then the second 7 breaks the primary key; the job passes that code on, and
    // the rollback takes the first two rows with it.
    for (int64_t id : {7, 8, 7}) {
      K_sql_value_t v = K_sql_int64(id);
      int rc = K_sql_exec(t, "INSERT INTO t (id) VALUES (?)", &v, 1, nullptr, errbuf, errlen);
      if (rc != K_SQL_SUCCESS) return rc;
    }
    return K_SQL_SUCCESS;
  };
  EXPECT_EQ(K_sql_trans_process(pool_.get(), job, nullptr, 5, err_, sizeof err_), K_SQL_DUPLICATE);
  EXPECT_NE(err_[0], '\0');
  EXPECT_EQ(ids(), std::vector<std::string>{});
}

// A schema step: a new table and the version write commit together or not at all.
struct MigrationStep {
  // True fails the step only after the table and the version are both written, so the rollback has
  // both to undo.
  bool fail_after_version;
  static int run(K_sql_trans_t* t, void* arg, char* errbuf, size_t errlen) {
    K_sql_table_t* table = K_sql_table_create("added");
    K_sql_table_add_column(table, "a", K_SQL_COL_INT32, 0, 0);
    K_sql_table_add_primary_key(table, "a");
    int rc = K_sql_table_exec(table, t, errbuf, errlen);
    // Destroyed before rc is looked at, so the early return does not leak it.
    K_sql_table_destroy(table);
    if (rc != K_SQL_SUCCESS) return rc;
    K_sql_value_t v = K_sql_text("1.1");
    rc = K_sql_exec(t, "UPDATE misc SET val = ? WHERE key = 'schema'", &v, 1, nullptr, errbuf,
                    errlen);
    if (rc != K_SQL_SUCCESS) return rc;
    return static_cast<MigrationStep*>(arg)->fail_after_version ? K_SQL_FAILURE : K_SQL_SUCCESS;
  }
};

TEST_P(SqlTrans, SchemaChangeAndVersionWriteShareOneTransaction) {
  const std::string tables = db_.tables_sql();
  MigrationStep failing{true};
  EXPECT_EQ(K_sql_trans_process(pool_.get(), MigrationStep::run, &failing, 1, err_, sizeof err_),
            K_SQL_FAILURE);
  EXPECT_EQ(column0(pool_.get(), tables), (std::vector<std::string>{"t", "misc"}));
  EXPECT_EQ(column0(pool_.get(), "SELECT val FROM misc"), std::vector<std::string>{"1.0"});

  // The failed step left neither the table nor the new version, so this one starts from the same
  // state.
  MigrationStep good{false};
  EXPECT_EQ(K_sql_trans_process(pool_.get(), MigrationStep::run, &good, 1, err_, sizeof err_),
            K_SQL_SUCCESS)
      << err_;
  EXPECT_EQ(column0(pool_.get(), tables), (std::vector<std::string>{"t", "misc", "added"}));
  EXPECT_EQ(column0(pool_.get(), "SELECT val FROM misc"), std::vector<std::string>{"1.1"});
}

TEST_P(SqlTrans, StatementsLeftOpenAreEndedWithTheTransaction) {
  struct Leaky {
    K_sql_stmt_t* st = nullptr;
    static int run(K_sql_trans_t* t, void* arg, char* errbuf, size_t errlen) {
      auto* self = static_cast<Leaky*>(arg);
      // Two rows with one fetch leave the statement in the middle of its result when the job
      // returns. The handle is kept in the struct so that the test can use it afterwards.
      int rc = K_sql_stmt_create(t, "SELECT 1 UNION ALL SELECT 2", &self->st, errbuf, errlen);
      if (rc != K_SQL_SUCCESS) return rc;
      return K_sql_stmt_fetch(self->st, errbuf, errlen);  // one row read, one left
    }
  } leaky;
  ASSERT_EQ(K_sql_trans_process(pool_.get(), Leaky::run, &leaky, 1, err_, sizeof err_),
            K_SQL_SUCCESS)
      << err_;
  ASSERT_NE(leaky.st, nullptr);
  // The transaction's end closes the statement but does not free the handle: calls on it are
  // refused, text reads give null, and the caller still has to destroy it.
  EXPECT_EQ(K_sql_stmt_fetch(leaky.st, err_, sizeof err_), K_SQL_INVALID_USE);
  EXPECT_EQ(K_sql_stmt_bind_int64(leaky.st, 0, 1), K_SQL_INVALID_USE);
  EXPECT_EQ(K_sql_stmt_execute(leaky.st, err_, sizeof err_), K_SQL_INVALID_USE);
  size_t len = 0;
  EXPECT_EQ(K_sql_stmt_get_text(leaky.st, 0, &len), nullptr);
  K_sql_stmt_destroy(leaky.st);
  // The connection went back to the pool in a usable state.
  EXPECT_EQ(exec(pool_.get(), "INSERT INTO t (id) VALUES (1)"), K_SQL_SUCCESS);
}

TEST_P(SqlTrans, ATransactionOpenedByHandDoesNotOutliveItsStatement) {
  // One connection, so the insert runs on the connection that ran BEGIN: had the transaction
  // stayed open, the insert would sit uncommitted in it, unseen by other connections.
  PoolPtr one = open_pool(db_, 1);
  ASSERT_TRUE(one);
  ASSERT_EQ(exec(one.get(), "BEGIN"), K_SQL_SUCCESS);
  ASSERT_EQ(exec(one.get(), "INSERT INTO t (id) VALUES (5)"), K_SQL_SUCCESS);
  // ids() reads through pool_ and not through `one`, whose own connection would see the row even
  // uncommitted.
  EXPECT_EQ(ids(), std::vector<std::string>{"5"});
}

// A job may meet a duplicate key, handle it and go on: the failed statement alone is undone.
TEST_P(SqlTrans, AJobGoesOnAfterAFailedStatementAndCommits) {
  ASSERT_EQ(exec(pool_.get(), "INSERT INTO t (id, v) VALUES (1, 'first')"), K_SQL_SUCCESS);
  struct Job {
    int duplicate_rc = 0;
    static int run(K_sql_trans_t* t, void* arg, char* errbuf, size_t errlen) {
      auto* self = static_cast<Job*>(arg);
      K_sql_value_t v[] = {K_sql_int64(1), K_sql_text("second")};
      self->duplicate_rc = K_sql_exec(t, "INSERT INTO t (id, v) VALUES (?, ?)", v, 2, nullptr,
                                      errbuf, errlen);
      if (self->duplicate_rc == K_SQL_DUPLICATE) {
        // The same two values in the other order, as the UPDATE takes v first and id second.
        K_sql_value_t update[] = {v[1], v[0]};
        int rc = K_sql_exec(t, "UPDATE t SET v = ? WHERE id = ?", update, 2, nullptr, errbuf,
                            errlen);
        if (rc != K_SQL_SUCCESS) return rc;
      }
      return K_sql_exec(t, "INSERT INTO t (id, v) VALUES (2, 'third')", nullptr, 0, nullptr,
                        errbuf, errlen);
    }
  } job;
  EXPECT_EQ(K_sql_trans_process(pool_.get(), Job::run, &job, 1, err_, sizeof err_), K_SQL_SUCCESS)
      << err_;
  // Shows that the job really took the duplicate path; "second" in row 1 then comes from its
  // UPDATE, and "third" from the insert after it.
  EXPECT_EQ(job.duplicate_rc, K_SQL_DUPLICATE);
  EXPECT_EQ(column0(pool_.get(), "SELECT v FROM t ORDER BY id"),
            (std::vector<std::string>{"second", "third"}));
}

// Statements that succeeded before a failing one in the same job keep their changes: only the
// failed statement is undone, and the job goes on from there.
TEST_P(SqlTrans, AFailedStatementAfterOthersUndoesItselfAlone) {
  struct Job {
    int duplicate_rc = 0;
    static int run(K_sql_trans_t* t, void* arg, char* errbuf, size_t errlen) {
      auto* self = static_cast<Job*>(arg);
      // Two changes to one row, so the final "b" proves that the UPDATE outlived the later failure
      // as well as the INSERT.
      for (const char* sql : {"INSERT INTO t (id, v) VALUES (1, 'a')",
                              "UPDATE t SET v = 'b' WHERE id = 1"}) {
        int rc = K_sql_exec(t, sql, nullptr, 0, nullptr, errbuf, errlen);
        if (rc != K_SQL_SUCCESS) return rc;
      }
      // The failure is expected, so its text is not asked for: a null buffer of length 0 is
      // accepted and the code is still returned.
      self->duplicate_rc =
          K_sql_exec(t, "INSERT INTO t (id, v) VALUES (1, 'c')", nullptr, 0, nullptr, nullptr, 0);
      return K_sql_exec(t, "INSERT INTO t (id, v) VALUES (2, 'd')", nullptr, 0, nullptr, errbuf,
                        errlen);
    }
  } job;
  EXPECT_EQ(K_sql_trans_process(pool_.get(), Job::run, &job, 1, err_, sizeof err_), K_SQL_SUCCESS)
      << err_;
  EXPECT_EQ(job.duplicate_rc, K_SQL_DUPLICATE);
  EXPECT_EQ(column0(pool_.get(), "SELECT v FROM t ORDER BY id"),
            (std::vector<std::string>{"b", "d"}));
}

// A job of statements before a group, the group's, and after it; the group ends with `keep`.
struct GroupCase {
  const char* name;
  std::vector<const char*> before, group, after;
  // A request only: a group with a failed statement is undone even when this is true.
  bool keep;
  int group_end;          // what K_sql_trans_group_end answers
  std::vector<int> codes;  // of the group's statements, in order
  std::vector<std::string> rows;
};

class SqlGroup : public SqlTrans {
 protected:
  struct Job {
    const GroupCase* c = nullptr;
    // Stays -1 if the job returns before it reaches the group's end.
    int end = -1;
    std::vector<int> codes;
    static int run(K_sql_trans_t* t, void* arg, char* errbuf, size_t errlen) {
      auto* self = static_cast<Job*>(arg);
      // Works in two ways. Without `codes` it stops at the first failure and returns it, which
      // fails the job; with `codes` it runs every statement, records each answer and returns
      // success, so that the statements after a failure are seen too.
      auto all = [&](const std::vector<const char*>& sqls, std::vector<int>* codes) -> int {
        for (const char* sql : sqls) {
          const int rc = K_sql_exec(t, sql, nullptr, 0, nullptr, nullptr, 0);
          if (codes) codes->push_back(rc);
          if (!codes && rc != K_SQL_SUCCESS) return rc;
        }
        return K_SQL_SUCCESS;
      };
      // With an empty `before`, the group's begin is the first call made on the transaction.
      if (int rc = all(self->c->before, nullptr); rc != K_SQL_SUCCESS) return rc;
      if (int rc = K_sql_trans_group_begin(t, errbuf, errlen); rc != K_SQL_SUCCESS) return rc;
      // No nesting.
      if (K_sql_trans_group_begin(t, nullptr, 0) != K_SQL_INVALID_USE) return K_SQL_FAILURE;
      // The refused second begin must leave the first group open, as these statements and the end
      // below rely on it.
      all(self->c->group, &self->codes);
      // The answer is recorded but not returned, so a failed group does not fail the job and
      // `after` still runs in the same transaction.
      self->end = K_sql_trans_group_end(t, self->c->keep, errbuf, errlen);
      return all(self->c->after, nullptr);
    }
  };
};

TEST_P(SqlGroup, AGroupStandsOrFallsTogetherAndTheTransactionGoesOn) {
  const char* a = "INSERT INTO t (id, v) VALUES (1, 'a')";
  const char* b = "INSERT INTO t (id, v) VALUES (2, 'b')";
  const char* c = "INSERT INTO t (id, v) VALUES (3, 'c')";
  const char* dup = "INSERT INTO t (id, v) VALUES (1, 'again')";
  const char* d = "INSERT INTO t (id, v) VALUES (4, 'd')";
  // In "failing after others", id 1 stands before the group, b adds 2 and dup repeats 1. From then
  // on the group is broken: c answers K_SQL_FAILURE although id 3 is free, and the end reports the
  // first failure, K_SQL_DUPLICATE. Row 2 is undone, d still adds 4, and 1 and 4 are committed.
  const GroupCase cases[] = {
      {"kept", {a}, {b, c}, {d}, true, K_SQL_SUCCESS, {K_SQL_SUCCESS, K_SQL_SUCCESS},
       {"1", "2", "3", "4"}},
      {"undone by the job", {a}, {b, c}, {d}, false, K_SQL_SUCCESS,
       {K_SQL_SUCCESS, K_SQL_SUCCESS}, {"1", "4"}},
      {"failing after others", {a}, {b, dup, c}, {d}, true, K_SQL_DUPLICATE,
       {K_SQL_SUCCESS, K_SQL_DUPLICATE, K_SQL_FAILURE}, {"1", "4"}},
      {"opening the transaction, kept", {}, {a, b}, {c}, true, K_SQL_SUCCESS,
       {K_SQL_SUCCESS, K_SQL_SUCCESS}, {"1", "2", "3"}},
      {"opening the transaction, failing", {}, {a, b, "INSERT INTO t (id) VALUES (2)", c}, {d},
       true, K_SQL_DUPLICATE, {K_SQL_SUCCESS, K_SQL_SUCCESS, K_SQL_DUPLICATE, K_SQL_FAILURE},
       {"4"}},
      {"empty, undone", {a}, {}, {b}, false, K_SQL_SUCCESS, {}, {"1", "2"}},
  };
  for (const GroupCase& gc : cases) {
    SCOPED_TRACE(gc.name);
    ASSERT_TRUE(K_sql_result_is_success(exec(pool_.get(), "DELETE FROM t")));
    Job job;
    job.c = &gc;
    EXPECT_EQ(K_sql_trans_process(pool_.get(), Job::run, &job, 1, err_, sizeof err_),
              K_SQL_SUCCESS)
        << err_;
    EXPECT_EQ(job.end, gc.group_end);
    EXPECT_EQ(job.codes, gc.codes);
    EXPECT_EQ(ids(), gc.rows);
  }
}

// The job returns the refusal as its own answer, so it comes out as the result of the whole call.
TEST_P(SqlGroup, EndingWithoutAGroupIsRefused) {
  struct Job {
    static int run(K_sql_trans_t* t, void*, char* errbuf, size_t errlen) {
      return K_sql_trans_group_end(t, true, errbuf, errlen);
    }
  };
  EXPECT_EQ(K_sql_trans_process(pool_.get(), Job::run, nullptr, 1, err_, sizeof err_),
            K_SQL_INVALID_USE);
  EXPECT_EQ(K_sql_trans_group_begin(nullptr, err_, sizeof err_), K_SQL_INVALID_USE);
}

// Instantiating SqlTrans does not cover a fixture derived from it; without this no SqlGroup test
// would run.
INSTANTIATE_TEST_SUITE_P(All, SqlGroup, testing::ValuesIn(sqldrivers::all()),
                         sqldrivers::param_name);

// ScriptedJob::run reads the buffer as a string and writes to its last byte, so the job must be
// given a real one even though the caller passes null and 0.
TEST_P(SqlTrans, JobWritesItsReasonEvenWhenTheCallerHasNoBuffer) {
  ScriptedJob job;
  job.codes = {K_SQL_FAILURE};
  job.message = "written into a buffer of the library's";
  EXPECT_EQ(K_sql_trans_process(pool_.get(), ScriptedJob::run, &job, 1, nullptr, 0),
            K_SQL_FAILURE);
  EXPECT_EQ(job.runs, 1);
  EXPECT_EQ(ids(), std::vector<std::string>{});
}

TEST_P(SqlTrans, MisuseIsRefused) {
  // The job's argument is null here and ScriptedJob::run would dereference it, so the refusal has
  // to come before the job is called.
  EXPECT_EQ(K_sql_trans_process(nullptr, ScriptedJob::run, nullptr, 1, err_, sizeof err_),
            K_SQL_INVALID_USE);
  EXPECT_EQ(K_sql_trans_process(pool_.get(), nullptr, nullptr, 1, err_, sizeof err_),
            K_SQL_INVALID_USE);
  // Its own address serves as a non-null value that is never followed; the check below then proves
  // that a refused create sets the pointer to null.
  K_sql_stmt_t* st = reinterpret_cast<K_sql_stmt_t*>(&st);
  EXPECT_EQ(K_sql_stmt_create(nullptr, "SELECT 1", &st, err_, sizeof err_), K_SQL_INVALID_USE);
  EXPECT_EQ(st, nullptr);
  EXPECT_EQ(K_sql_exec(nullptr, "SELECT 1", nullptr, 0, nullptr, err_, sizeof err_),
            K_SQL_INVALID_USE);
}

INSTANTIATE_TEST_SUITE_P(All, SqlTrans, testing::ValuesIn(sqldrivers::all()),
                         sqldrivers::param_name);

}  // namespace
