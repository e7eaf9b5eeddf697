// Two instances on one postgresql database: the store opens while another instance creates or
// migrates the same tables, its transaction still open until the store waits for it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/tests/store_testing.h"

namespace h::testing {
namespace {

constexpr const char* kApp = "kt_store_open";

// The other instance: runs `work` in a transaction of its own and commits only once the store's
// connection waits for one of its locks (or the store has given up).
class OtherInstance {
 public:
  using Work = int (*)(K_sql_trans_t* trans, char* err, size_t errlen);

  OtherInstance(const DbTarget& target, Work work)
      : db_(target), watch_(target), work_(work), thread_([this] { run(); }) {}
  ~OtherInstance() { finish(); }

  // Returns once the other instance's work is done and not yet committed.
  void wait_ready() { ready_.get_future().wait(); }
  // The store has come back; the transaction ends if it still waits.
  void store_returned() { store_done_ = true; }
  // Joins; the transaction's code.
  int finish() {
    store_done_ = true;
    if (thread_.joinable()) thread_.join();
    return rc_;
  }
  bool store_waited() const { return store_waited_; }

 private:
  void run() {
    char err[256] = "";
    rc_ = K_sql_trans_process(db_.pool(), job, this, 1, err, sizeof err);
    EXPECT_TRUE(K_sql_result_is_success(rc_)) << err;
  }

  static int job(K_sql_trans_t* trans, void* arg, char* err, size_t errlen) {
    auto* self = static_cast<OtherInstance*>(arg);
    const int rc = self->work_(trans, err, errlen);
    self->ready_.set_value();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!self->store_done_ && std::chrono::steady_clock::now() < give_up) {
      if (self->store_waiting()) {
        self->store_waited_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return rc;
  }

  bool store_waiting() {
    return watch_.value(
               "SELECT count(*) FROM pg_stat_activity WHERE application_name = ? AND "
               "wait_event_type = 'Lock'",
               {K_sql_text(kApp)}) != "0";
  }

  RawDb db_;
  RawDb watch_;
  Work work_;
  std::promise<void> ready_;
  std::atomic<bool> store_done_{false};
  std::atomic<bool> store_waited_{false};
  int rc_ = K_SQL_FAILURE;
  std::thread thread_;  // last: starts once the rest is set up
};

class StoreInstances : public StoreFixture {
 protected:
  StoreInstances() : StoreFixture(sqldrivers::Driver::kPostgresql) {}

  // The clean-up after opening keeps the fixtures' small times.
  support::TestWallClock clock_{1000};

  // The store's view of the test database, its connections named so the other instance can
  // watch them.
  DbTarget store_target() {
    DbTarget t = target();
    t.conn += std::string(";application_name=") + kApp;
    return t;
  }

  // Opens the store while `other` holds its transaction; true when the store started.
  bool open_beside(OtherInstance& other, std::string* err) {
    configure(store_target().ini());
    other.wait_ready();
    const bool ok = open(err);
    other.store_returned();
    EXPECT_TRUE(K_sql_result_is_success(other.finish()));
    EXPECT_TRUE(other.store_waited()) << "the store never waited for the other instance";
    return ok;
  }
};

TEST_F(StoreInstances, TablesCreatedByAnotherInstanceMeanwhileAreTakenAsTheDatabase) {
  OtherInstance other(target(), [](K_sql_trans_t* t, char* err, size_t errlen) {
    return h::store::create_schema(t, h::store::kSchemaMinor, err, errlen);
  });
  std::string err;
  ASSERT_TRUE(open_beside(other, &err)) << err;
  db_deinit();
  RawDb db(target());
  // One set of misc rows: the other instance's, with its id.
  EXPECT_EQ(db.value("SELECT count(*) FROM misc"), "2");
  EXPECT_EQ(db.value("SELECT val FROM misc WHERE key = 'schema'"), "1.8");
  EXPECT_TRUE(has(log(), "DB ID: '" + db.value("SELECT val FROM misc WHERE key = 'db_id'") + "'"))
      << log();
}

TEST_F(StoreInstances, AMigrationStepAnotherInstancePassedMeanwhileDoesNothing) {
  {
    RawDb db(target());
    db.create_schema(7);
    db.exec(
        "INSERT INTO stored_trans_meta (h_ttid, userid, stored_ts, last_send_ts, amount, type) "
        "VALUES (5, 11, 100, 0, 100, 1)");
  }
  // The other instance's own step to 1.8, keeping a retry count the store's step would drop.
  OtherInstance other(target(), [](K_sql_trans_t* t, char* err, size_t errlen) {
    for (const char* sql : {"ALTER TABLE stored_trans_meta ADD COLUMN proc_retry_cnt BIGINT",
                            "UPDATE stored_trans_meta SET proc_retry_cnt = 3",
                            "UPDATE misc SET val = '1.8' WHERE key = 'schema'"}) {
      int rc = K_sql_exec(t, sql, nullptr, 0, nullptr, err, errlen);
      if (!K_sql_result_is_success(rc)) return rc;
    }
    return int(K_SQL_SUCCESS);
  });
  std::string err;
  ASSERT_TRUE(open_beside(other, &err)) << err;
  db_deinit();
  const std::string l = log();
  EXPECT_TRUE(has(l, "Detected DB schema version: 1.7")) << l;
  EXPECT_FALSE(has(l, "Setting DB schema version: 1.8")) << l;
  RawDb db(target());
  EXPECT_EQ(db.value("SELECT val FROM misc WHERE key = 'schema'"), "1.8");
  EXPECT_EQ(db.value("SELECT proc_retry_cnt FROM stored_trans_meta WHERE h_ttid = 5"), "3");
}

}  // namespace
}  // namespace h::testing
