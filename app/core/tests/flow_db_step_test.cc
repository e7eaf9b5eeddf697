// The database step: jobs on the SQL thread pool, failures that become DBFAILURE, and a cancel
// that arrives while a job runs.

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "../../../tests/support/sql_drivers.h"
#include "core/runner/db_step.h"
#include "core/tests/txn_testing.h"
#include "core/util/user_id.h"
#include "kbase/sql.h"
#include "kbase/thread.h"

namespace h::testing {
namespace {

// The jobs the parent's pre hands to the database step: the request's "job" is an index.
struct Job {
  h_db_fn fn;
  h_db_trans_fn trans_fn;
};
std::vector<Job> g_jobs;
std::atomic<int> g_begins{0};  // SQL transactions begun

bool pre_set_job(void* arg, K_state_machine_status_t*, uint64_t*) {
  h_txn_t* txn = T(arg);
  if (const char* j = K_hash_dict_get(txn->request.get(), "job")) {
    const Job& job = g_jobs.at(size_t(atoi(j)));
    txn->db_fn = job.fn;
    txn->db_trans_fn = job.trans_fn;
  }
  K_hash_dict_insert(txn->db_params.get(), "user_id",
                     std::to_string(h_user_id_to_db(txn->user_id)).c_str());
  return true;
}
// Hands the job's results to the reply.
K_state_machine_status_t post_copy_result(void* arg, K_state_machine_status_t sub,
                                          uint64_t*) {
  h_txn_t* txn = T(arg);
  if (sub == K_STATE_MACHINE_DONE) {
    K_hash_dict_merge(txn->response.get(), txn->db_result.get());
    h_txn_set_result(txn, H_ERRCODE_SUCCESS, "ok");
  }
  return sub;
}

K_state_machine_t* db_flow() {
  K_state_machine_t* m = K_state_machine_create(0, "Lookup", H_SM_FLAGS);
  K_state_machine_t* db = h_create_state_machine_db_query();
  EXPECT_TRUE(K_state_machine_insert_sub_state_machine(m, 1, 0, "Looking up", db, pre_set_job,
                                                       post_copy_result, nullptr, 0));
  K_state_machine_destroy(db);
  return m;
}

void count_begins(K_sql_trace_type_t type, const K_sql_trace_t*, void*) {
  if (type == K_SQL_TRACE_BEGIN_START) ++g_begins;
}

// The jobs run on each driver, against a table of the table builder's types.
class DbStep : public TxnFixture, public ::testing::WithParamInterface<sqldrivers::Driver> {
 protected:
  DbStep() : db_(GetParam()) {}
  void SetUp() override {
    SQL_DRIVER_SKIP_WITHOUT_CLUSTER(db_);
    TxnFixture::SetUp();
    g_jobs.clear();
    g_begins = 0;
    char err[512];
    ASSERT_EQ(K_sql_connpool_create(&pool_, db_.type(), db_.conn().c_str(), db_.username(),
                                    db_.password(), 2, 0, false, err, sizeof err),
              K_SQL_SUCCESS)
        << err;
    K_sql_connpool_set_trace(pool_, count_begins, nullptr);
    K_sql_table_t* users = K_sql_table_create("users");
    K_sql_table_add_column(users, "user_id", K_SQL_COL_INT32, 0, K_SQL_COL_NOT_NULL);
    K_sql_table_add_column(users, "name", K_SQL_COL_TEXT, 64, 0);
    const int rc = K_sql_table_exec_pool(users, pool_, err, sizeof err);
    K_sql_table_destroy(users);
    ASSERT_EQ(rc, K_SQL_SUCCESS) << err;
    g_begins = 0;
    threads_ = K_threadpool_create(2, "sql");
    h_flow_set_db(pool_, threads_);
  }
  void TearDown() override {
    if (db_.skip()) return;
    TxnFixture::TearDown();
    h_flow_set_db(nullptr, nullptr);
    K_threadpool_destroy(threads_);
    K_sql_connpool_destroy(pool_);
  }

  sqldrivers::TestDb db_;
  K_sql_connpool_t* pool_ = nullptr;
  K_threadpool_t* threads_ = nullptr;
};

bool plain_fails(h_txn_t*) { return false; }
bool plain_fails_with_own_result(h_txn_t* txn) {
  h_txn_set_result(txn, H_ERRCODE_FAILURE, "Card is on the deny list");
  return false;
}
int trans_fails_with_text(K_sql_trans_t*, h_txn_t*, char* errbuf, size_t errlen) {
  snprintf(errbuf, errlen, "no terminal record");
  return K_SQL_FAILURE;
}
int trans_bad_query(K_sql_trans_t* trans, h_txn_t*, char* errbuf, size_t errlen) {
  return K_sql_exec(trans, "SELECT nope FROM missing_table", nullptr, 0, nullptr, errbuf, errlen);
}

TEST_P(DbStep, FailedJobWithoutItsOwnResultGivesDbFailure) {
  struct Case {
    const char* name;
    h_db_fn fn;
    h_db_trans_fn trans_fn;
    const char* errorcode;
    const char* verbiage;  // NULL: only the prefix is known
  };
  const Case cases[] = {
      {"plain job", plain_fails, nullptr, "DBFAILURE", "DB Failure: Generic failure"},
      {"plain job with its result", plain_fails_with_own_result, nullptr, "FAILURE",
       "Card is on the deny list"},
      {"SQL job with its text", nullptr, trans_fails_with_text, "DBFAILURE",
       "DB Failure: no terminal record"},
      {"SQL error", nullptr, trans_bad_query, "DBFAILURE", nullptr},
  };
  for (const Case& c : cases) g_jobs.push_back({c.fn, c.trans_fn});
  for (size_t i = 0; i < g_jobs.size(); ++i)
    start("h_action=deviceinfo;job=" + std::to_string(i), db_flow());
  const size_t n = g_jobs.size();
  run_until_replies(n);
  auto r = replies();
  ASSERT_EQ(r.size(), n);
  // Replies come in any order: match them by verbiage.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool found = false;
    for (const Reply& reply : r) {
      if (reply.errorcode != c.errorcode) continue;
      if (c.verbiage ? reply.verbiage == c.verbiage
                     : reply.verbiage.rfind("DB Failure: ", 0) == 0 &&
                           reply.verbiage != "DB Failure: Generic failure" &&
                           reply.verbiage != "DB Failure: no terminal record")
        found = true;
    }
    EXPECT_TRUE(found);
  }
}

TEST_P(DbStep, StepWithoutJobEndsWithoutTouchingTheDatabase) {
  start("h_action=deviceinfo", db_flow());
  run();
  auto r = replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].errorcode, "SUCCESS");
  EXPECT_EQ(g_begins.load(), 0);
}

TEST_P(DbStep, MissingDatabaseIsABadConnection) {
  h_flow_set_db(nullptr, threads_);
  g_jobs = {{plain_fails, nullptr}};
  start("h_action=deviceinfo;job=0", db_flow());
  run();
  auto r = replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].errorcode, "DBFAILURE");
  EXPECT_EQ(r[0].verbiage, "DB Failure: Bad connection");
}

// Stores the transaction's user in an INT32 column and reads it back.
int store_and_read_user(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen) {
  const char* param = K_hash_dict_get(txn->db_params.get(), "user_id");
  K_sql_value_t args[] = {K_sql_int64(atoll(param)), K_sql_text("clerk")};
  int rc = K_sql_exec(trans, "INSERT INTO users (user_id, name) VALUES (?, ?)", args, 2, nullptr,
                      errbuf, errlen);
  if (!K_sql_result_is_success(rc)) return rc;
  K_sql_stmt_t* st = nullptr;
  rc = K_sql_stmt_create(trans, "SELECT user_id FROM users WHERE user_id = ?", &st, errbuf,
                         errlen);
  if (!K_sql_result_is_success(rc)) return rc;
  K_sql_stmt_bind_int64(st, 0, h_user_id_to_db(txn->user_id));
  rc = K_sql_stmt_fetch(st, errbuf, errlen);
  int64_t column = 0;
  if (rc == K_SQL_SUCCESS && K_sql_stmt_get_int64(st, 0, &column)) {
    K_hash_dict_insert(txn->db_result.get(), "stored", std::to_string(column).c_str());
    K_hash_dict_insert(txn->db_result.get(), "user_id",
                       std::to_string(h_user_id_from_db(column)).c_str());
    K_hash_dict_insert(txn->db_result.get(), "cache_key",
                       h_user_id_to_str(h_user_id_from_db(column)).c_str());
  }
  K_sql_stmt_destroy(st);
  return rc;
}

TEST_P(DbStep, UserIdsAtOrAbove2To31SurviveTheInt32Column) {
  g_jobs = {{nullptr, store_and_read_user}};
  const uint32_t id = 0x80000007u;  // 2147483655
  h_txn_t* txn = start("h_action=deviceinfo;job=0", db_flow());
  txn->user_id = id;  // before the loop runs the machine
  run_until_replies(1);
  auto r = replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].errorcode, "SUCCESS") << r[0].verbiage;
  EXPECT_EQ(r[0].pairs["stored"], "-2147483641");
  EXPECT_EQ(r[0].pairs["user_id"], "2147483655");
  EXPECT_EQ(r[0].pairs["cache_key"], "-2147483641");
}

// A cancel that arrives while the job runs: the machine stays paused until the job's end.
h_txn_t* g_running_txn = nullptr;
std::atomic<bool> g_job_ended{false};
bool job_canceled_meanwhile(h_txn_t* txn) {
  EXPECT_EQ(txn, g_running_txn);
  h_txn_set_txn_canceled(txn, H_TXN_CANCELED, false);
  g_job_ended = true;
  return true;
}
K_state_machine_status_t after_db(void*, uint64_t*) {
  ADD_FAILURE() << "the flow went on after a cancel";
  return K_STATE_MACHINE_NEXT;
}

TEST_P(DbStep, CancelWhileTheJobRunsWaitsForTheJob) {
  g_jobs = {{job_canceled_meanwhile, nullptr}};
  g_job_ended = false;
  K_state_machine_t* m = db_flow();
  ASSERT_TRUE(K_state_machine_insert_state(m, 2, 0, "After", after_db, nullptr, 0));
  g_running_txn = start("h_action=txnrequest;job=0", m);
  run_until_replies(1);
  EXPECT_TRUE(g_job_ended.load());
  auto r = replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].errorcode, "CANCELED");
  EXPECT_EQ(r[0].reversal_reason, "CLERKCANCEL");
}

INSTANTIATE_TEST_SUITE_P(All, DbStep, ::testing::ValuesIn(sqldrivers::all()),
                         sqldrivers::param_name);

}  // namespace
}  // namespace h::testing
