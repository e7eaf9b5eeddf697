// "Merchant info" and "Expire merchant information" against the simulator: when the three texts
// are pulled, what is kept per user, how a bad cached text forces a pull, and which users an
// expiry reaches.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "flows/flow_steps.h"

#include "flows/tests/merch_testing.h"
#include "kbase/wall_clock.hpp"

namespace h::flowtest {
namespace {

using Words = std::vector<std::string>;
const Words kPull = {"admin getperms", "admin merchinfo cardparams", "admin merchinfo termparams"};

class MerchInfo : public FlowTest {
 protected:
  Reply run(const std::string& request = "h_action=passthrough;action=void") {
    return run_request("t_user=42;" + request, wrapped(h_create_state_machine_merchinfo()));
  }
  Words pulled_since(size_t from) { return request_words(sim_requests(), from); }
  void add_user(int id, const std::string& name, int auth_type = 0, int kelvaraid = -1,
                const std::string& profile = "") {
    h::testing::RawDb(target()).exec(
        "INSERT INTO \"user\" (id, auth_type, username, profile_id, kelvaraid, password_hash, "
        "next_pull_ts, last_seen_ts) VALUES (?, ?, ?, ?, ?, '', 0, 0)",
        {K_sql_int64(id), K_sql_int64(auth_type), K_sql_text(name.c_str()),
         K_sql_text(profile.c_str()), K_sql_int64(kelvaraid < 0 ? h_kelvara_db_id() : kelvaraid)});
  }
  // The server stops taking connections and the open one is dropped.
  void go_offline() {
    server_->set_refuse_connections(true);
    comm_kelvara_disconnect();
  }
  std::string next_pull(int id) {
    return h::testing::RawDb(target()).value("SELECT next_pull_ts FROM \"user\" WHERE id = ?",
                                             {K_sql_int64(id)});
  }
};

TEST_F(MerchInfo, PullsOnceThenLoadsFromTheCacheUntilExpired) {
  start_sim();
  open_link();
  add_user(42, "u1");
  Reply r = run();
  EXPECT_EQ(pulled_since(0), kPull);
  EXPECT_EQ(pair_of(r, "t_loaded"), "yes");
  EXPECT_EQ(h::testing::RawDb(target()).rows(
                "SELECT command FROM command WHERE userid = 42 ORDER BY command"),
            (std::vector<std::vector<std::string>>{{"cardparams"}, {"getperms"}, {"termparams"}}));
  const int64_t next = std::stoll(next_pull(42));
  const int64_t now = k::wall_clock().now();
  EXPECT_GE(next, now + 7200 - 5);
  EXPECT_LT(next, now + 10800 + 5);
  EXPECT_TRUE(has(log(), "Updated user's cached merchant information data"));

  const size_t seen = sim_requests().size();
  r = run();
  EXPECT_EQ(sim_requests().size(), seen);
  EXPECT_EQ(pair_of(r, "t_loaded"), "yes");

  // deviceload pulls even when the cache is fresh.
  run("h_action=deviceload");
  EXPECT_EQ(pulled_since(seen), kPull);
}

TEST_F(MerchInfo, BadCachedTextFailsTheLoadAndForcesTheNextPull) {
  start_sim();
  open_link();
  add_user(42, "u1");
  run();
  h::testing::RawDb db(target());
  db.exec(
      "UPDATE command SET data = 'obscure,trantypes' WHERE userid = 42 AND command = "
      "'getperms'");
  // Changed behind the process's back: seen once its memos are older than a minute.
  h::flows::forget_db_memos();
  Reply r = run();
  EXPECT_EQ(r.result, H_ERRCODE_FAILURE);
  EXPECT_EQ(pair_of(r, "verbiage"), "Invalid getperms data");
  EXPECT_EQ(pair_of(r, "t_loaded"), "no");
  EXPECT_EQ(next_pull(42), "1");

  const size_t seen = sim_requests().size();
  r = run();
  EXPECT_EQ(pulled_since(seen), kPull);
  EXPECT_EQ(pair_of(r, "t_loaded"), "yes");
}

TEST_F(MerchInfo, ServerErrorsFailThePull) {
  start_sim();
  open_link();
  add_user(42, "u1");
  paysim::Rule deny = rule("admin", paysim::Act::kDecline);
  deny.sub = "getperms";
  server_->add_rule(deny);
  const Reply r = run();
  EXPECT_EQ(r.result, H_ERRCODE_KELVARA_ERROR);
  EXPECT_EQ(pair_of(r, "verbiage"), "getperms failed: DECLINED");
  EXPECT_EQ(pulled_since(0), (Words{"admin getperms"}));
}

TEST_F(MerchInfo, CsvReplyThatIsNotCsvIsADataMismatch) {
  start_sim();
  open_link();
  add_user(42, "u1");
  paysim::Rule kv;
  kv.action = "admin";
  kv.sub = "cardparams";
  kv.act = paysim::Act::kApprove;
  server_->add_rule(kv);
  const Reply r = run();
  EXPECT_EQ(r.result, H_ERRCODE_KELVARA_DATA_MISMATCH);
  EXPECT_EQ(pair_of(r, "verbiage").rfind("cardparams failure: ", 0), 0u) << pair_of(r, "verbiage");
}

TEST_F(MerchInfo, ConnectionFailureWithStandinUsesTheStaleCache) {
  start_sim();
  open_link("[standin]\nenabled=yes\n");
  add_user(42, "u1");
  // With standin on, each pull has a 2 s library timeout, which a loaded machine can miss; a pull
  // that fails leaves no cache, so the first load is tried again a bounded number of times.
  Reply first;
  for (int attempt = 0; attempt < 5 && pair_of(first, "t_loaded") != "yes"; ++attempt) first = run();
  ASSERT_EQ(pair_of(first, "t_loaded"), "yes") << pair_of(first, "verbiage");
  h::testing::RawDb(target()).exec("UPDATE \"user\" SET next_pull_ts = 1 WHERE id = 42");
  h::flows::forget_db_memos();
  go_offline();
  const Reply r = run();
  EXPECT_EQ(pair_of(r, "t_loaded"), "yes") << pair_of(r, "verbiage");
}

TEST_F(MerchInfo, ConnectionFailureWithoutStandinFails) {
  start_sim();
  open_link("[standin]\nenabled=no\n");
  add_user(42, "u1");
  run();
  h::testing::RawDb(target()).exec("UPDATE \"user\" SET next_pull_ts = 1 WHERE id = 42");
  h::flows::forget_db_memos();
  go_offline();
  const Reply r = run();
  EXPECT_EQ(r.result, H_ERRCODE_KELVARA_CONNFAIL);
  EXPECT_EQ(pair_of(r, "t_loaded"), "no");
}

class ExpireCached : public MerchInfo {
 protected:
  Reply expire(const std::string& user) {
    return run_request("h_action=expirecached;username=" + user + ";password=p",
                       h_create_state_machine_expire_merch_info());
  }
};

TEST_F(ExpireCached, ExpiresTheUserAndItsSubUsersOnThisServerAndProfile) {
  start_sim();
  open_link();
  struct Row {
    int id;
    const char* name;
    int auth_type;
    int kelvaraid;  // -1: this server
    const char* profile;
    bool expired;
  };
  const Row rows[] = {
      {1, "acme:clerk1", 0, -1, "", true},   {2, "acme:clerk2", 0, -1, "", true},
      {3, "acme:", 0, -1, "", true},         {4, "acme", 0, -1, "", false},
      {5, "acmex:clerk", 0, -1, "", false},  {6, "acme:clerk3", 1, -1, "", false},
      {7, "acme:clerk4", 0, 999, "", false}, {8, "acme:clerk5", 0, -1, "p2", false},
  };
  for (const Row& r : rows) add_user(r.id, r.name, r.auth_type, r.kelvaraid, r.profile);
  for (const Row& r : rows) {
    h::testing::RawDb(target()).exec("UPDATE \"user\" SET next_pull_ts = 99999999999 WHERE id = ?",
                                     {K_sql_int64(r.id)});
    h::testing::RawDb(target()).exec(
        "INSERT INTO loadid_info (userid, loas_hash, loadid, load_config) VALUES (?, 'h', 'l', "
        "'')",
        {K_sql_int64(r.id)});
  }
  const Reply r = expire("acme:clerk1");
  EXPECT_EQ(r.result, H_ERRCODE_SUCCESS);
  EXPECT_EQ(pair_of(r, "verbiage"), "Cached data expired");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(next_pull(row.id) == "1", row.expired);
    EXPECT_EQ(h::testing::RawDb(target()).value("SELECT COUNT(*) FROM loadid_info WHERE userid = ?",
                                                {K_sql_int64(row.id)}),
              row.expired ? "0" : "1");
  }
}

TEST_F(ExpireCached, LikeWildcardsInTheNameMatchThemselvesOnly) {
  start_sim();
  open_link();
  add_user(1, "a_m%:one");
  add_user(2, "axmz:two");
  add_user(3, "a_m%:three");
  for (int id : {1, 2, 3})
    h::testing::RawDb(target()).exec("UPDATE \"user\" SET next_pull_ts = 5 WHERE id = ?",
                                     {K_sql_int64(id)});
  EXPECT_EQ(expire("a_m%:one").result, H_ERRCODE_SUCCESS);
  EXPECT_EQ(next_pull(1), "1");
  EXPECT_EQ(next_pull(2), "5");
  EXPECT_EQ(next_pull(3), "1");
}

struct StepClock : k::WallClock {
  std::atomic<int64_t> t{1'800'000'000};
  int64_t now() const override { return t.load(); }
};

TEST(DbMemo, TrustsAValueForAMinuteAndForgetsOnDemand) {
  StepClock clock;
  k::set_wall_clock(&clock);
  h::flows::DbMemo memo;
  int64_t v = 0;
  EXPECT_FALSE(memo.get("a", &v));
  memo.put("a", 7);
  clock.t += h::flows::DbMemo::kTrustSecs - 1;
  EXPECT_TRUE(memo.get("a", &v));
  EXPECT_EQ(v, 7);
  EXPECT_FALSE(h::flows::fresh_in(memo, "a"));  // 7 is long past
  memo.put("b", clock.t + 100);
  EXPECT_TRUE(h::flows::fresh_in(memo, "b"));
  clock.t += 1;
  EXPECT_FALSE(memo.get("a", &v));  // a minute old
  clock.t -= 10;
  EXPECT_FALSE(memo.get("b", &v));  // the clock went back past its reading
  clock.t += 10;
  h::flows::forget_db_memos();
  EXPECT_FALSE(memo.get("b", &v));
  k::set_wall_clock(nullptr);
}

// A value read before the memos were forgotten is not kept; a job that forgot them forgets them
// again when its transaction has ended, so a read made before its commit is not kept either.
TEST(DbMemo, ReadsOlderThanAForgetAreDropped) {
  h::flows::DbMemo memo;
  int64_t v = 0;
  uint64_t since = h::flows::memo_generation();
  h::flows::forget_db_memos();
  memo.put_read("a", 1, since);
  EXPECT_FALSE(memo.get("a", &v));
  since = h::flows::memo_generation();
  memo.put_read("a", 2, since);
  EXPECT_TRUE(memo.get("a", &v));
  EXPECT_EQ(v, 2);

  // A pool thread of its own: the job's mark is per thread.
  std::thread([&memo] {
    h::flows::db_job_ended();  // a job that forgot nothing
    int64_t w = 0;
    EXPECT_TRUE(memo.get("a", &w));
    h::flows::forget_db_memos();
    const uint64_t between = h::flows::memo_generation();  // a reader between forget and commit
    memo.put_read("b", 3, between);
    EXPECT_TRUE(memo.get("b", &w));
    h::flows::db_job_ended();
    EXPECT_FALSE(memo.get("b", &w));
  }).join();
}

// Texts stored by another process are read again once the memo is a minute old.
TEST_F(MerchInfo, TextsChangedByAnotherProcessAreSeenAfterAMinute) {
  start_sim();
  open_link();
  add_user(42, "u1");
  EXPECT_EQ(pair_of(run(), "t_loaded"), "yes");
  h::testing::RawDb(target()).exec(
      "UPDATE command SET data = 'obscure,trantypes' WHERE userid = 42 AND command = "
      "'getperms'");
  EXPECT_EQ(pair_of(run(), "t_loaded"), "yes");  // from the memo, within the minute
  StepClock later;
  later.t = k::wall_clock().now() + h::flows::DbMemo::kTrustSecs;
  k::set_wall_clock(&later);
  const Reply r = run();
  k::set_wall_clock(nullptr);
  EXPECT_EQ(pair_of(r, "verbiage"), "Invalid getperms data");
  EXPECT_EQ(pair_of(r, "t_loaded"), "no");
}

}  // namespace
}  // namespace h::flowtest
