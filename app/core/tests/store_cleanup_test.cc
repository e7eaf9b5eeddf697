// The daily clean-up: what it removes, what it keeps, how an expired standin transaction becomes
// a stored response, and that a failure changes nothing.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "core/keys/mac_keystore.h"
#include "core/keys/pwd_keystore.h"
#include "core/tests/store_testing.h"

namespace h::testing {
namespace {

// Plants rows of chosen ages through a raw connection beside the store, runs the clean-up against
// a fixed clock, and reads the tables back. A test calls open_store first, because that creates
// both the tables and the raw connection the row helpers use. Ages are given in seconds before
// kNow, so each limit is pinned by one row just inside it and one just outside. The terminal and
// password key stores are process-wide and are set up and torn down around each test. The tests
// run on both SQL drivers.
constexpr int64_t kNow = 1800000000;
constexpr int64_t kDay = 86400;

using Rows = std::vector<std::vector<std::string>>;

class Cleanup : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip in the base SetUp only leaves the base function, so it has to be checked here before
    // going on.
    if (IsSkipped()) return;
    ms_keystore_init();
    pwd_keystore_init();
  }
  void TearDown() override {
    // The base goes down before the key stores, in the reverse order of SetUp.
    StoreTest::TearDown();
    ms_keystore_deinit();
    pwd_keystore_deinit();
  }

  // Time stands still at kNow, so a timestamp the clean-up writes can be compared exactly.
  support::TestWallClock clock_{kNow};

  // Extra ini sections are appended to the target's own. The raw connection is made last, when the
  // store has created its tables. A failed open ends only this helper and leaves db_ null.
  void open_store(const std::string& sections = "") {
    configure(target().ini() + sections);
    std::string err;
    ASSERT_TRUE(open(&err)) << err;
    db_ = std::make_unique<RawDb>(target());
  }

  // A stored transaction `id` of user 11, stored `age` seconds ago, with `pairs`.
  void store_trans(int64_t id, int64_t age, const std::vector<std::pair<std::string, std::string>>&
                                                pairs,
                   int64_t last_send = 0) {
    // The transaction is spread over two tables that share h_ttid: one meta row, and one row for
    // each pair. last_send_ts stays 0 unless a test wants an upload to have begun.
    db_->exec("INSERT INTO stored_trans_meta (h_ttid, userid, stored_ts, last_send_ts, amount, "
              "type) VALUES (?, 11, ?, ?, 500, 1)",
              {K_sql_int64(id), K_sql_int64(kNow - age), K_sql_int64(last_send)});
    for (const auto& [k, v] : pairs)
      db_->exec("INSERT INTO stored_trans (h_ttid, userid, key, val) VALUES (?, 11, ?, ?)",
                {K_sql_int64(id), K_sql_text(k.c_str()), K_sql_text(v.c_str())});
  }

  // The ttid 77 keeps these rows apart from the responses the clean-up makes itself, which carry
  // -1.
  void response(int64_t id, int64_t age) {
    db_->exec("INSERT INTO stored_response_meta (h_ttid, ttid, userid, stored_ts) VALUES "
              "(?, 77, 11, ?)",
              {K_sql_int64(id), K_sql_int64(kNow - age)});
    db_->exec("INSERT INTO stored_response (h_ttid, userid, key, val, type) VALUES "
              "(?, 11, 'code', 'AUTH', 2)",
              {K_sql_int64(id)});
  }

  void user(int64_t id, int64_t idle, int64_t kelvaraid = 1) {
    db_->exec("INSERT INTO \"user\" (id, auth_type, username, kelvaraid, last_seen_ts) VALUES "
              "(?, 0, 'u', ?, ?)",
              {K_sql_int64(id), K_sql_int64(kelvaraid), K_sql_int64(kNow - idle)});
  }

  std::string count(const std::string& table, const std::string& where = "1 = 1") {
    // The quotes are needed for the table user, whose name is a reserved word in postgresql.
    return db_->value("SELECT COUNT(*) FROM \"" + table + "\" WHERE " + where);
  }

  std::unique_ptr<RawDb> db_;
};

TEST_P(Cleanup, StandinStoredFifteenDaysAgoIsAnsweredStandinExpired) {
  open_store();
  user(11, 0);
  // The pairs cover each treatment: amount and laneid are carried over, some h_ names lose their
  // prefix, h_last4 becomes account, and h_proc, e_account, device_serial and priority must not
  // appear in the response.
  store_trans(1, 15 * kDay,
              {{"amount", "5.00"},
               {"h_cardholdername", "A B"},
               {"h_last4", "1111"},
               {"h_cardtype", "VISA"},
               {"h_pclevel", "0"},
               {"h_rcpt_merch_name", "Shop"},
               {"h_proc", "p"},
               {"e_account", "encrypted"},
               {"device_serial", "123"},
               {"priority", "low"},
               {"laneid", "3"}});
  // With 13 days kept and 15 expired, the limit is pinned between the two.
  store_trans(2, 13 * kDay, {{"amount", "1.00"}});
  // An upload of this one began a minute ago: it is locked and waits for the uploader.
  store_trans(3, 15 * kDay, {{"amount", "2.00"}}, kNow - 60);
  db_cleanup_run();

  EXPECT_EQ(count("stored_trans_meta", "h_ttid = 1"), "0");
  EXPECT_EQ(count("stored_trans", "h_ttid = 1"), "0");
  // stored_ts is the time of the clean-up, not of the transaction, so the response's own keeping
  // time starts now.
  EXPECT_EQ(db_->rows("SELECT ttid, userid, stored_ts FROM stored_response_meta WHERE h_ttid = 1"),
            (Rows{{"-1", "11", std::to_string(kNow)}}));
  // Type 1 marks pairs repeated from the request, type 2 those of the response. The account is the
  // 1111 from h_last4, never the encrypted value.
  EXPECT_EQ(db_->rows("SELECT key, val, type FROM stored_response WHERE h_ttid = 1 ORDER BY key"),
            (Rows{{"account", "1111", "2"},
                  {"amount", "5.00", "1"},
                  {"cardholdername", "A B", "2"},
                  {"cardtype", "VISA", "2"},
                  {"code", "DENY", "2"},
                  {"h_standin", "expired", "2"},
                  {"laneid", "3", "1"},
                  {"pclevel", "0", "2"},
                  {"rcpt_merch_name", "Shop", "2"},
                  {"timestamp", std::to_string(kNow), "2"},
                  {"verbiage", "STANDIN EXPIRED", "2"}}));
  EXPECT_EQ(count("stored_trans_meta", "h_ttid IN (2, 3)"), "2");
  EXPECT_EQ(count("stored_trans", "h_ttid IN (2, 3)"), "2");
  EXPECT_EQ(count("stored_response_meta", "h_ttid IN (2, 3)"), "0");
}

TEST_P(Cleanup, StoredResponsesLiveTheirConfiguredDays) {
  struct Case {
    const char* setting;  // standin.keep_response_days, "" for absent
    int64_t age_days;
    bool kept;
  };
  // An absent, zero or negative setting falls back to a limit between 29 and 31 days. A setting of
  // 2 keeps a response one day old and removes one three days old.
  const Case cases[] = {
      {"", 29, true}, {"", 31, false}, {"0", 29, true}, {"0", 31, false},
      {"-4", 29, true}, {"2", 1, true}, {"2", 3, false},
  };
  int64_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.setting) + " / " + std::to_string(c.age_days));
    open_store(*c.setting ? std::string("[standin]\nkeep_response_days=") + c.setting + "\n" : "");
    // Each round opens the same target again, where responses kept by earlier rounds may remain,
    // so each gets an id of its own.
    ++id;
    response(id, c.age_days * kDay);
    db_cleanup_run();
    const std::string where = "h_ttid = " + std::to_string(id);
    EXPECT_EQ(count("stored_response_meta", where), c.kept ? "1" : "0");
    EXPECT_EQ(count("stored_response", where), c.kept ? "1" : "0");
    // The raw connection is closed before the store, and the next round opens both afresh with its
    // own setting.
    db_.reset();
    db_deinit();
  }
}

TEST_P(Cleanup, IdleUsersAndWhatOnlyTheyUsedGo) {
  open_store();
  user(1, 91 * kDay);  // idle, nothing stored: goes with its keys and commands
  user(2, 91 * kDay);  // idle but has a stored transaction
  user(3, 91 * kDay);  // idle but has a stored response
  user(4, 89 * kDay);
  store_trans(20, kDay, {{"amount", "1.00"}});
  // store_trans files everything under user 11, so both tables are moved to user 2 afterwards.
  db_->exec("UPDATE stored_trans_meta SET userid = 2 WHERE h_ttid = 20");
  db_->exec("UPDATE stored_trans SET userid = 2 WHERE h_ttid = 20");
  response(30, kDay);
  // Only the pairs move to user 3 while the meta row stays with 11, so it is the stored_response
  // rows that must keep the user.
  db_->exec("UPDATE stored_response SET userid = 3 WHERE h_ttid = 30");
  // User 9 has no row in the user table, so its keys and commands are orphans and go like those of
  // user 1.
  for (int u : {1, 4, 9}) {
    db_->exec("INSERT INTO stored_keys (userid, pubkey) VALUES (?, 'pem')", {K_sql_int64(u)});
    db_->exec("INSERT INTO command (userid, command, data) VALUES (?, 'c', 'd')",
              {K_sql_int64(u)});
  }
  db_cleanup_run();
  EXPECT_EQ(db_->rows("SELECT id FROM \"user\" ORDER BY id"), (Rows{{"2"}, {"3"}, {"4"}}));
  EXPECT_EQ(db_->rows("SELECT userid FROM stored_keys"), (Rows{{"4"}}));
  EXPECT_EQ(db_->rows("SELECT userid FROM command"), (Rows{{"4"}}));
}

TEST_P(Cleanup, CurrentPaymentServerRowStaysAndNoneGoesBeforeItsIdIsKnown) {
  open_store();
  // This user refers to payment server row 1, which must therefore survive even when another row
  // is the current one.
  user(11, 0, 1);
  for (int k : {1, 2, 3}) {
    db_->exec("INSERT INTO kelvara (id, host) VALUES (?, 'h')", {K_sql_int64(k)});
    db_->exec("INSERT INTO mcommand (kelvaraid, command, data) VALUES (?, 'bins', 'x')",
              {K_sql_int64(k)});
  }
  db_cleanup_run();
  EXPECT_EQ(count("kelvara"), "3");
  EXPECT_EQ(count("mcommand"), "3");

  // A source that exists but can't name the id yet must count the same as no source: nothing is
  // removed.
  db_set_kelvara_id_source([](int64_t*) { return false; });
  db_cleanup_run();
  EXPECT_EQ(count("kelvara"), "3");

  db_set_kelvara_id_source([](int64_t* id) {
    *id = 3;
    return true;
  });
  // With 3 known as current, row 2 is the only one neither current nor used by a user, and its
  // mcommand row goes with it.
  db_cleanup_run();
  EXPECT_EQ(db_->rows("SELECT id FROM kelvara ORDER BY id"), (Rows{{"1"}, {"3"}}));
  EXPECT_EQ(db_->rows("SELECT kelvaraid FROM mcommand ORDER BY kelvaraid"), (Rows{{"1"}, {"3"}}));
}

TEST_P(Cleanup, OldTerminalsTheirLoadDataAndTheirKeysGo) {
  open_store();
  db_->exec("INSERT INTO terminal (sid, loadid, last_open_ts) VALUES ('OLD', 'L_OLD', ?), "
            "('NEW', 'L_NEW', ?)",
            {K_sql_int64(kNow - 31 * kDay), K_sql_int64(kNow - kDay)});
  db_->exec("INSERT INTO tcommand (sid, command, data) VALUES ('OLD', 'c', 'd'), ('NEW', 'c', 'd')");
  // L_OLD's terminal goes and it is unused for 31 days; L_NEW is used; L_RECENT was used lately.
  db_->exec("INSERT INTO ld_meta (loadid, last_use_ts) VALUES ('L_OLD', ?), ('L_NEW', ?), "
            "('L_RECENT', ?)",
            {K_sql_int64(kNow - 31 * kDay), K_sql_int64(kNow - 31 * kDay),
             K_sql_int64(kNow - kDay)});
  // L_NONE has neither a terminal nor an ld_meta row, so its load data and loadid_info are
  // leftovers that must go too.
  for (const char* l : {"L_OLD", "L_NEW", "L_RECENT", "L_NONE"}) {
    db_->exec("INSERT INTO ld (loadid, command, data) VALUES (?, 'c', 'd')", {K_sql_text(l)});
    db_->exec("INSERT INTO loadid_info (userid, loas_hash, loadid) VALUES (1, 'h', ?)",
              {K_sql_text(l)});
  }
  ms_keystore_set("OLD", "tpk1", "tak1");
  ms_keystore_set("NEW", "tpk2", "tak2");
  // No terminal row ever existed for this serial. Keys are kept by the terminals that remain, not
  // just removed along with deleted ones.
  ms_keystore_set("NEVER", "tpk3", "tak3");
  user(11, 0);
  pwd_keystore_set(11, "known");
  pwd_keystore_set(12, "gone");
  // This id doesn't fit a signed 32-bit integer, where it would turn negative. It must still be
  // recognised as a user that doesn't exist.
  pwd_keystore_set(0x80000001u, "gone too");
  db_cleanup_run();

  EXPECT_EQ(db_->rows("SELECT sid FROM terminal"), (Rows{{"NEW"}}));
  EXPECT_EQ(db_->rows("SELECT sid FROM tcommand"), (Rows{{"NEW"}}));
  EXPECT_EQ(db_->rows("SELECT loadid FROM ld_meta ORDER BY loadid"),
            (Rows{{"L_NEW"}, {"L_RECENT"}}));
  EXPECT_EQ(db_->rows("SELECT loadid FROM ld ORDER BY loadid"), (Rows{{"L_NEW"}, {"L_RECENT"}}));
  EXPECT_EQ(db_->rows("SELECT loadid FROM loadid_info ORDER BY loadid"),
            (Rows{{"L_NEW"}, {"L_RECENT"}}));
  K_str_list_t* serials = ms_keystore_list();
  // Fatal on failure, because the next line reads entry 0. The list belongs to the caller, who
  // destroys it.
  ASSERT_EQ(K_str_list_count(serials), 1u);
  EXPECT_STREQ(K_str_list_get_nth(serials, 0), "NEW");
  K_str_list_destroy(serials);
  EXPECT_TRUE(pwd_keystore_has_pwd(11));
  EXPECT_FALSE(pwd_keystore_has_pwd(12));
  EXPECT_FALSE(pwd_keystore_has_pwd(0x80000001u));
}

// A statement that fails rolls the whole clean-up back, and the key stores keep what they held.
TEST_P(Cleanup, FailureChangesNothing) {
  open_store();
  user(11, 0);
  store_trans(1, 15 * kDay, {{"amount", "5.00"}});
  db_->exec("INSERT INTO terminal (sid, last_open_ts) VALUES ('OLD', ?)",
            {K_sql_int64(kNow - 31 * kDay)});
  ms_keystore_set("OLD", "tpk", "tak");
  db_->exec("DROP TABLE tcommand");  // the statement after the terminals now fails
  db_cleanup_run();
  EXPECT_EQ(count("stored_trans_meta"), "1");
  // The expiry answer for transaction 1 must vanish together with the removal of the transaction,
  // or the user would have both.
  EXPECT_EQ(count("stored_response"), "0");
  EXPECT_EQ(count("terminal"), "1");
  // False means the keys of OLD are still held, so the key stores may be pruned only once the
  // database part has succeeded.
  EXPECT_FALSE(ms_keystore_need_update("OLD"));
}

TEST_P(Cleanup, TimerJobRunsOnTheSqlPool) {
  open_store();
  user(11, 0);
  store_trans(1, 15 * kDay, {{"amount", "5.00"}});
  db_cleanup();
  // db_cleanup only queues the work, so the tables may be read only after the job group has
  // drained.
  K_threadpool_group_wait(db_job_group());
  EXPECT_EQ(count("stored_trans_meta"), "0");
  EXPECT_EQ(count("stored_response_meta", "ttid = -1"), "1");
}

// Without this instantiation the parameterised tests above would have no driver to run with.
STORE_TEST_ON_BOTH_DRIVERS(Cleanup);

}  // namespace
}  // namespace h::testing
