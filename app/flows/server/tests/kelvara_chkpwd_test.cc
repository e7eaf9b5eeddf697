// Password checks: online against the simulated payment server, the user rows and password
// records they leave, and the offline checks against those when the server is out of reach.

#include "core/crypto/crypto.h"
#include "core/util/user_id.h"
#include "flows/tests/flows_testing.h"

namespace h::flowtest {
namespace {

// The check under a parent that turns its success into SUCCESS "passed", so that a reply tells
// a passed check from one that left an earlier failure standing.
K_state_machine_status_t passed_post(void* arg, K_state_machine_status_t sub, uint64_t*) {
  if (sub == K_STATE_MACHINE_DONE)
    h_txn_set_result(static_cast<h_txn_t*>(arg), H_ERRCODE_SUCCESS, "passed");
  // Handed on unchanged, so a failed check fails the parent with its own result in place.
  return sub;
}
// Takes over the check: it is destroyed here once the parent has it, and the caller must not use
// it again.
K_state_machine_t* checked(K_state_machine_t* check) {
  K_state_machine_t* m = K_state_machine_create(0, "check", H_SM_FLAGS);
  K_state_machine_insert_sub_state_machine(m, 1, 0, "check", check, nullptr, passed_post,
                                           nullptr, 0);
  K_state_machine_destroy(check);
  return m;
}

struct UserRow {
  std::string id, auth_type, password_hash, last_seen_ts;
};

// Each test opens the link itself, as some need other settings, and then runs checks against a
// simulated server that knows two users. Results are judged from three sides: the reply, the row
// in the database and the password cache.
class Chkpwd : public FlowTest {
 protected:
  void SetUp() override {
    FlowTest::SetUp();
    paysim::Scenario s;
    // The second pair serves as an API key id and its secret.
    s.users = {{"u1", "p1"}, {"K1", "S1"}};
    start_sim(s);
  }

  // Runs one check and returns its reply. The credentials are appended to the request text as they
  // are, so they must be in key=value form, separated by semicolons. The default machine asks the
  // server first; the offline and reverse ones are passed in.
  Reply check(const std::string& credentials,
              K_state_machine_t* (*make)() = h_create_state_machine_chkpwd) {
    return run_request("h_action=txnrequest;action=sale;" + credentials, checked(make()));
  }

  // Reads the rows straight from the database. An empty profile matches only rows stored with an
  // empty one, so users("u1") does not return the row of profile P7.
  std::vector<UserRow> users(const std::string& name, const std::string& profile = "") {
    h::testing::RawDb db(target());
    std::vector<UserRow> out;
    for (auto& r : db.rows("SELECT \"id\", \"auth_type\", \"password_hash\", \"last_seen_ts\" "
                           "FROM \"user\" WHERE \"username\" = ? AND \"profile_id\" = ?",
                           {K_sql_text(name.c_str()), K_sql_text(profile.c_str())}))
      out.push_back({r[0], r[1], r[2], r[3]});
    return out;
  }
  static uint32_t id_of(const UserRow& row) {
    return static_cast<uint32_t>(std::stoll(row.id));
  }
  static std::string cached(uint32_t id) {
    char* p = pwd_keystore_get_pwd(id);
    // A marker stands for no cached password, so a failed comparison shows the difference from an
    // empty one.
    std::string s = p ? p : "<none>";
    free(p);
    return s;
  }
  // The server stops answering: the link is dropped and new connections are refused.
  void server_out_of_reach() {
    // Refusal comes first; the other way round, a new connection could get in between the two
    // calls.
    server_->set_refuse_connections(true);
    comm_kelvara_disconnect();
  }
};

TEST_F(Chkpwd, OnlineSuccessRecordsTheUserWithAPasswordRecordAndCachesThePassword) {
  open_link();
  Reply r = check("username=u1;password=p1");
  ASSERT_EQ(r.result, H_ERRCODE_SUCCESS) << r.pairs["verbiage"];
  auto sent = sim_requests().at(0);
  EXPECT_EQ(sent["action"], "chkpwd");
  EXPECT_EQ(sent["username"], "u1");
  EXPECT_EQ(sent["timeout"], "30");

  auto rows = users("u1");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].auth_type, "0");
  // The record must not contain the password in the clear.
  EXPECT_EQ(rows[0].password_hash.find("p1"), std::string::npos);
  EXPECT_TRUE(h_pbkdf2_verify("p1", rows[0].password_hash.c_str()));
  EXPECT_FALSE(h_pbkdf2_verify("p2", rows[0].password_hash.c_str()));
  EXPECT_EQ(cached(id_of(rows[0])), "p1");
}

TEST_F(Chkpwd, RepeatedChecksRewriteNeitherTheRecordNorLastSeenWithinAMinute) {
  // The clock is set by hand, so the limit of a minute is tested without waiting.
  support::TestWallClock clock(1'800'000'000);
  open_link();
  ASSERT_EQ(check("username=u1;password=p1").result, H_ERRCODE_SUCCESS);
  const UserRow first = users("u1").at(0);
  EXPECT_EQ(first.last_seen_ts, "1800000000");

  // 59 seconds after the first check is still within the minute, so last_seen_ts must stay at
  // 1800000000.
  clock.advance(59);
  ASSERT_EQ(check("username=u1;password=p1").result, H_ERRCODE_SUCCESS);
  const UserRow second = users("u1").at(0);
  EXPECT_EQ(second.password_hash, first.password_hash) << "the cached password matched";
  EXPECT_EQ(second.last_seen_ts, first.last_seen_ts);

  // Now 61 seconds have passed since the stored time, and the row moves on to 1800000061.
  clock.advance(2);
  ASSERT_EQ(check("username=u1;password=p1").result, H_ERRCODE_SUCCESS);
  EXPECT_EQ(users("u1").at(0).last_seen_ts, "1800000061");
}

TEST_F(Chkpwd, PasswordChangedAtTheServerRewritesTheRecordAtOnce) {
  open_link();
  ASSERT_EQ(check("username=u1;password=p1").result, H_ERRCODE_SUCCESS);
  paysim::Scenario changed;
  changed.users = {{"u1", "p3"}};
  // The new scenario replaces the user list, so the server now takes only p3 for u1, while the
  // cache and the record still hold p1.
  server_->set_scenario(changed);
  ASSERT_EQ(check("username=u1;password=p3").result, H_ERRCODE_SUCCESS);
  const UserRow row = users("u1").at(0);
  EXPECT_TRUE(h_pbkdf2_verify("p3", row.password_hash.c_str()));
  EXPECT_EQ(cached(id_of(row)), "p3");
}

TEST_F(Chkpwd, ApiKeysAndProfilesAreUsersOfTheirOwn) {
  open_link();
  ASSERT_EQ(check("username=u1;password=p1").result, H_ERRCODE_SUCCESS);
  ASSERT_EQ(check("username=u1;password=p1;profile_id=P7").result, H_ERRCODE_SUCCESS);
  ASSERT_EQ(check("auth_apikey_id=K1;auth_apikey_secret=S1").result, H_ERRCODE_SUCCESS);
  auto plain = users("u1");
  auto profiled = users("u1", "P7");
  auto key = users("K1");
  ASSERT_EQ(plain.size(), 1u);
  ASSERT_EQ(profiled.size(), 1u);
  ASSERT_EQ(key.size(), 1u);
  // The same name under another profile has a row and an id of its own, so the two do not share a
  // cached password.
  EXPECT_NE(plain[0].id, profiled[0].id);
  // Type 1 marks an API key, where the first test finds 0 for a user name and password.
  EXPECT_EQ(key[0].auth_type, "1");
  EXPECT_TRUE(h_pbkdf2_verify("S1", key[0].password_hash.c_str()));
}

TEST_F(Chkpwd, RefusedPasswordIsAnAuthenticationErrorAndDropsTheCachedOne) {
  open_link();
  ASSERT_EQ(check("username=u1;password=p1").result, H_ERRCODE_SUCCESS);
  // Taken before the refused check, to look up the same user's cache entry afterwards.
  const uint32_t id = id_of(users("u1").at(0));
  Reply r = check("username=u1;password=p2");
  EXPECT_EQ(r.result, H_ERRCODE_KELVARA_AUTH_ERROR);
  EXPECT_EQ(r.pairs["verbiage"], "Authentication failed");
  EXPECT_FALSE(pwd_keystore_has_pwd(id));

  // Offline, only the stored record is left: the old password still matches it, the refused
  // one does not.
  server_out_of_reach();
  EXPECT_EQ(check("username=u1;password=p2", h_create_state_machine_chkpwd_offline).result,
            H_ERRCODE_FAILURE);
  EXPECT_EQ(check("username=u1;password=p1", h_create_state_machine_chkpwd_offline).result,
            H_ERRCODE_SUCCESS);
}

TEST_F(Chkpwd, ServerDownWithoutStandinLeavesTheConnectionFailure) {
  open_link();
  server_out_of_reach();
  Reply r = check("username=u1;password=p1");
  EXPECT_EQ(r.result, H_ERRCODE_KELVARA_CONNFAIL);
  // A check that never got an answer must not create a user.
  EXPECT_TRUE(users("u1").empty());
}

TEST_F(Chkpwd, ServerDownWithStandinChecksOfflineAgainstCacheThenRecord) {
  open_link("[standin]\nenabled=yes\n");
  server_out_of_reach();
  // No check has succeeded yet, so there is neither a cached password nor a record. The text
  // differs from the one for a wrong password, which the cases below expect.
  Reply never = check("username=u1;password=p1");
  EXPECT_EQ(never.result, H_ERRCODE_FAILURE);
  EXPECT_EQ(never.pairs["verbiage"], "AUTHENTICATION FAILED: Offline user validation failed");

  // One online success fills both the cache and the record before the server goes away again.
  server_->set_refuse_connections(false);
  ASSERT_EQ(check("username=u1;password=p1").result, H_ERRCODE_SUCCESS);
  server_out_of_reach();
  struct Case {
    const char* what;
    const char* credentials;
    int result;
    const char* verbiage;
  };
  const Case cases[] = {
      {"cached password", "username=u1;password=p1", H_ERRCODE_SUCCESS, "passed"},
      {"other password", "username=u1;password=p9", H_ERRCODE_FAILURE, "AUTHENTICATION FAILED"},
  };
  // The round without a restart has to come first, while the password cached by the online check
  // is still there. Both rounds expect the same replies, whichever source decides.
  for (bool restarted : {false, true}) {
    if (restarted) {
      // A restart empties the cache: the stored record decides.
      pwd_keystore_deinit();
      pwd_keystore_init();
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (restarted ? " after a restart" : ""));
      Reply r = check(c.credentials);
      EXPECT_EQ(r.result, c.result);
      EXPECT_EQ(r.pairs["verbiage"], c.verbiage);
    }
  }
}

TEST_F(Chkpwd, OfflineFirstFallsBackToTheServerForAUserNotCheckedBefore) {
  open_link();
  Reply r = check("username=u1;password=p1", h_create_state_machine_chkpwd_reverse);
  EXPECT_EQ(r.result, H_ERRCODE_SUCCESS) << r.pairs["verbiage"];
  // The offline step knew nothing of the user, so the server was asked once.
  EXPECT_EQ(server_->requests_seen("chkpwd"), 1u);
  // Now cached: the offline step decides alone.
  r = check("username=u1;password=p1", h_create_state_machine_chkpwd_reverse);
  EXPECT_EQ(r.result, H_ERRCODE_SUCCESS);
  // Still one request: the second check never reached the server.
  EXPECT_EQ(server_->requests_seen("chkpwd"), 1u);
}

}  // namespace
}  // namespace h::flowtest
