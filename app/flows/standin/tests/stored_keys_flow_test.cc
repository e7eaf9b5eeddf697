// "Stored Keys - Pull" against the simulator: when the standin key is pulled, what is kept, and
// what a request gets when the server is down while the key is due.

#include <gtest/gtest.h>

#include "flows/standin/stored_keys.h"
#include "flows/tests/merch_testing.h"
#include "kbase/wall_clock.hpp"

namespace h::flowtest {
namespace {

// Runs requests for a numbered user through the key pull machine and then looks at three places:
// the admin requests the simulated server saw, the user's rows in stored_keys, and the log.
// Whether a key is due rests on next_pull_ts, so tests plant a row with a past or future time to
// choose the path. The simulator has to be started before the link is opened, and connections are
// refused only after both, so that the pull alone meets the dead server.
class StoredKeys : public FlowTest {
 protected:
  Reply run(const std::string& request, int user = 77) {
    return run_request("t_user=" + std::to_string(user) + ";" + request,
                       wrapped(h_create_state_machine_stored_keys_pull()));
  }
  size_t key_pulls() { return server_->requests_seen("admin"); }
  // Columns come back as 0 pubkeyid, 1 pubkey_type, 2 next_pull_ts and 3 pubkey; the tests index
  // them by number, so the order in the SELECT matters.
  std::vector<std::vector<std::string>> keys(int user = 77) {
    return h::testing::RawDb(target()).rows(
        "SELECT pubkeyid, pubkey_type, next_pull_ts, pubkey FROM stored_keys WHERE userid = ?",
        {K_sql_int64(user)});
  }
  void old_key(int user, int64_t next_pull_ts) {
    h::testing::RawDb(target()).exec(
        "INSERT INTO stored_keys (userid, pubkey, pubkeyid, pubkey_type, next_pull_ts) "
        "VALUES (?, 'old', 'oldid', 'rsa-aes', ?)",
        {K_sql_int64(user), K_sql_int64(next_pull_ts)});
  }
};

TEST_F(StoredKeys, StandinDisabledPlainSaleChecksNothing) {
  start_sim();
  open_link("[standin]\nenabled=no\n");
  run("h_action=txnrequest;action=sale");
  EXPECT_EQ(key_pulls(), 0u);
  EXPECT_TRUE(keys().empty());
}

TEST_F(StoredKeys, DueKeyIsPulledAndStoredThenFreshUntilItsTime) {
  start_sim();
  open_link("[standin]\nenabled=yes\n");
  run("h_action=txnrequest;action=sale");
  ASSERT_EQ(request_words(sim_requests()),
            (std::vector<std::string>{"admin veilstrandprovision standinkey"}));
  EXPECT_EQ(sim_requests()[0]["keytype"], "rsa-aes");
  const auto rows = keys();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], server_->standin_key_id());
  EXPECT_EQ(rows[0][1], "rsa-aes");
  EXPECT_EQ(rows[0][3], server_->standin_public_pem());
  const int64_t next = std::stoll(rows[0][2]);
  const int64_t now = k::wall_clock().now();
  // The next pull falls 10 to 12 days ahead (864000 to 1036800 seconds). The clock is read after
  // the pull, so five seconds of slack at each end cover the time between.
  EXPECT_GE(next, now + 864000 - 5);
  EXPECT_LT(next, now + 1036800 + 5);
  EXPECT_TRUE(has(log(), "Rotated user's standin encryption key"));

  // The row now holds a time at least ten days off, so the same request must leave the count at
  // one.
  run("h_action=txnrequest;action=sale");
  EXPECT_EQ(key_pulls(), 1u);
}

TEST_F(StoredKeys, DeviceloadPullsEvenAFreshKey) {
  start_sim();
  // Turned off on purpose: a deviceload pulls whatever this setting says and however fresh the key
  // is. The second pull replaces the user's row, so one remains.
  open_link("[standin]\nenabled=no\n");
  run("h_action=deviceload");
  run("h_action=deviceload");
  EXPECT_EQ(key_pulls(), 2u);
  EXPECT_EQ(keys().size(), 1u);
}

TEST_F(StoredKeys, ServerDownWhileDue) {
  struct Case {
    const char* name;
    const char* request;
    bool with_key;
    bool fails;  // TRY_AGAIN: the request could end in standin
    const char* warning;
  };
  // A sale fails with or without an old key, since a key that is due does not count as available.
  // The other two requests only log the warning and go on.
  const Case cases[] = {
      {"sale without a key", "h_action=txnrequest;action=sale", false, true,
       "Transactions cannot be stored because no key on file"},
      {"sale with an old key", "h_action=txnrequest;action=sale", true, true, "Not rotated"},
      {"cardrequest", "h_action=cardrequest", false, false,
       "Transactions cannot be stored because no key on file"},
      {"balance inquiry", "h_action=txnrequest;action=balanceinq", true, false, "Not rotated"},
  };
  start_sim();
  open_link("[standin]\nenabled=yes\n");
  server_->set_refuse_connections(true);
  int user = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new user for each case, 101 to 104, so that a key planted for one is not found by the
    // next.
    ++user;
    if (c.with_key) old_key(user, 1);
    // The log grows over the whole loop. Only the part added by this case is searched, or the "Not
    // rotated" of the second case would also satisfy the fourth.
    const std::string before = log();
    const Reply r = run(c.request, user);
    EXPECT_EQ(r.result == H_ERRCODE_TRY_AGAIN, c.fails);
    if (c.fails) {
      EXPECT_EQ(pair_of(r, "verbiage"),
                "System is offline and offline transaction key is not available");
    }
    EXPECT_TRUE(has(log().substr(before.size()),
                    std::string("Failed to update standin encryption key: ") + c.warning));
    // A failed pull neither removes the old key nor leaves a new row behind.
    EXPECT_EQ(keys(user).size(), c.with_key ? 1u : 0u);
  }
}

TEST_F(StoredKeys, FreshKeyWithTheServerDownIsUsedQuietly) {
  start_sim();
  open_link("[standin]\nenabled=yes\n");
  old_key(77, k::wall_clock().now() + 1000);
  server_->set_refuse_connections(true);
  const Reply r = run("h_action=txnrequest;action=sale");
  EXPECT_NE(r.result, H_ERRCODE_TRY_AGAIN);
  EXPECT_EQ(key_pulls(), 0u);
  // A pull tried against a refused connection logs this text, as the cases above show, so its
  // absence shows that none was tried.
  EXPECT_FALSE(has(log(), "Failed to update standin encryption key"));
}

}  // namespace
}  // namespace h::flowtest
