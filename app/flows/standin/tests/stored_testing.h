#pragma once
// The stored transaction requests' fixture, on both SQL drivers: the simulated payment server
// knows user u1, who is checked online once so that the user row exists; the test writes stored
// transactions and stored replies of that user (and of another) straight into the store and
// sends the requests through the machines the dispatcher has installed.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <map>
#include <string>
#include <vector>

#include "core/dispatch/dispatch.h"
#include "flows/standin/stored_requests.h"
#include "flows/tests/flows_testing.h"
#include "flows/tests/merch_testing.h"
#include "kbase/csv.h"

namespace h::flowtest {

using Pairs = std::map<std::string, std::string>;

// Runs a test in the zone `tz` (POSIX form), putting the process's zone back afterwards.
class Zone {
 public:
  explicit Zone(const char* tz) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~Zone() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  Zone(const Zone&) = delete;
  Zone& operator=(const Zone&) = delete;

 private:
  bool had_ = false;
  std::string old_;
};

class StoredTest : public FlowTest, public ::testing::WithParamInterface<sqldrivers::Driver> {
 protected:
  StoredTest() : FlowTest(GetParam()) {}

  void SetUp() override {
    FlowTest::SetUp();
    if (IsSkipped()) return;
    paysim::Scenario s;
    s.users = {{"u1", "p1"}};
    start_sim(s);
    open_link();
    run_request("h_action=txnrequest;username=u1;password=p1",
                h_create_state_machine_chkpwd_online());
    user_ = db().value("SELECT \"id\" FROM \"user\" WHERE \"username\" = 'u1'");
    ASSERT_NE(user_, "<none>");
  }

  h::testing::RawDb& db() {
    if (!db_) db_ = std::make_unique<h::testing::RawDb>(target());
    return *db_;
  }
  void TearDown() override {
    db_.reset();
    FlowTest::TearDown();
  }

  // A stored transaction of u1 (or of user `owner`) with its pairs.
  void store(int64_t id, int type, int64_t stored_ts, int64_t cents, const Pairs& pairs,
             int64_t last_send_ts = 0, const std::string& owner = "") {
    const std::string user = owner.empty() ? user_ : owner;
    db().exec(
        "INSERT INTO \"stored_trans_meta\" (\"h_ttid\", \"userid\", \"stored_ts\", "
        "\"last_send_ts\", \"amount\", \"type\", \"proc_retry_cnt\") VALUES (?, ?, ?, ?, ?, ?, 0)",
        {K_sql_int64(id), K_sql_int64(std::stoll(user)), K_sql_int64(stored_ts),
         K_sql_int64(last_send_ts), K_sql_int64(cents), K_sql_int64(type)});
    for (const auto& [k, v] : pairs)
      db().exec(
          "INSERT INTO \"stored_trans\" (\"h_ttid\", \"userid\", \"key\", \"val\") VALUES (?, ?, "
          "?, ?)",
          {K_sql_int64(id), K_sql_int64(std::stoll(user)), K_sql_text(k.c_str()),
           K_sql_text(v.c_str())});
  }

  // The reply an upload left for stored transaction `id`: its request and reply pairs.
  void uploaded(int64_t id, int64_t ttid, int64_t stored_ts, const Pairs& request,
                const Pairs& reply) {
    db().exec(
        "INSERT INTO \"stored_response_meta\" (\"h_ttid\", \"ttid\", \"userid\", \"stored_ts\") "
        "VALUES (?, ?, ?, ?)",
        {K_sql_int64(id), K_sql_int64(ttid), K_sql_int64(std::stoll(user_)),
         K_sql_int64(stored_ts)});
    for (int type : {1, 2})
      for (const auto& [k, v] : type == 1 ? request : reply)
        db().exec(
            "INSERT INTO \"stored_response\" (\"h_ttid\", \"userid\", \"key\", \"val\", "
            "\"type\") VALUES (?, ?, ?, ?, ?)",
            {K_sql_int64(id), K_sql_int64(std::stoll(user_)), K_sql_text(k.c_str()),
             K_sql_text(v.c_str()), K_sql_int64(type)});
  }

  int64_t count(const std::string& table, int64_t id) {
    return std::stoll(db().value("SELECT COUNT(*) FROM \"" + table + "\" WHERE \"h_ttid\" = ?",
                                 {K_sql_int64(id)}));
  }

  // A request of u1 through the machine the dispatcher runs for it.
  Reply send(const std::string& request) {
    const size_t before = replies().size();
    K_hash_dict_t* req = make_request("username=u1;password=p1;" + request);
    h_txn_t* txn = h_txn_create(el_, req, comm_state_create());
    K_hash_dict_destroy(req);
    const h_dispatch_machine_t kind =
        txn->action == H_ACTION_TAB ? H_DISPATCH_SM_TAB_STORED : H_DISPATCH_SM_STANDIN_STORED;
    txn->sm = h::dispatch::new_machine(kind, txn);
    EXPECT_NE(txn->sm, nullptr) << request;
    txn->runner = sm_trans_runner;
    {
      std::lock_guard g(txn->lock);
      h_txn_queue_sm_runner(txn);
    }
    run_until([&] { return replies().size() > before; }, "the reply");
    std::vector<Reply> r = replies();
    return r.size() > before ? r[before] : Reply{};
  }

  // The rows of a CSV report by its header names.
  static std::vector<Pairs> rows_of(const Reply& r) {
    std::vector<Pairs> out;
    char err[128] = "";
    K_csv_t* csv = K_csv_parse(r.csv.data(), r.csv.size(), ',', '"', K_CSV_HEADER, err, sizeof err);
    EXPECT_NE(csv, nullptr) << err << "\n" << r.csv;
    for (size_t row = 0; csv && row < K_csv_get_numrows(csv); ++row) {
      Pairs p;
      for (size_t c = 0; c < K_csv_get_numcols(csv); ++c)
        p[K_csv_get_header(csv, c)] = K_csv_get_cellbynum(csv, c, row);
      out.push_back(p);
    }
    K_csv_destroy(csv);
    return out;
  }
  static std::vector<std::string> header_of(const Reply& r) {
    std::vector<std::string> out;
    K_csv_t* csv = K_csv_parse(r.csv.data(), r.csv.size(), ',', '"', K_CSV_HEADER, nullptr, 0);
    for (size_t c = 0; csv && c < K_csv_get_numcols(csv); ++c)
      out.push_back(K_csv_get_header(csv, c));
    K_csv_destroy(csv);
    return out;
  }
  static std::string ids_of(const Reply& r, const char* column = "ttid") {
    std::string out;
    for (const Pairs& p : rows_of(r)) out += (out.empty() ? "" : ",") + p.at(column);
    return out;
  }

  std::string user_;
  std::unique_ptr<h::testing::RawDb> db_;
};

}  // namespace h::flowtest
