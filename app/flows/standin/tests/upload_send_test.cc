// The stored-transaction upload against the simulator: what each stored type sends on the
// stored connection, what is kept afterwards, and what waits for a later run (no password, an
// upload lock still fresh, the server gone mid-upload).

#include <gtest/gtest.h>

#include "kbase/wall_clock.hpp"
#include "upload_testing.h"

namespace h::flowtest {
namespace {

// Stores transactions, runs the upload, and compares what the simulator received with what the
// database keeps afterwards. The first test follows the stored types from storing to kept reply;
// the others hold a run back by a missing password, a fresh lock, a running sale or a lost server
// and, except for the lock, clear the obstacle and upload again. The lock is last_send_ts: 0 means
// free, so a transaction given back by a run reads 0 again. A user is left out for one run, so the
// next upload() can pick the transactions up.
TEST_P(UploadOnBothDrivers, EachStoredTypeGoesOnTheStoredConnectionWithItsOwnPairs) {
  if (IsSkipped()) return;
  open();
  const int64_t standin = store(
      Stored::kStandin,
      {{"action", "sale"}, {"amount", "5.00"}, {"ordernum", "1001"}, {"laneid", "0002"}}, true);
  const int64_t reversal = store(Stored::kPassthrough, {{"action", "reversal"},
                                                        {"ttid", "555123"},
                                                        {"ordernum", "1002"},
                                                        {"reversal_reason", "CLERKCANCEL"}});
  const int64_t queued =
      store(Stored::kQueued, {{"action", "sale"}, {"amount", "7.00"}, {"ordernum", "1003"}}, true);
  const int64_t tab =
      store(Stored::kTab, {{"action", "preauth"}, {"amount", "9.00"}, {"ordernum", "1004"}}, true);
  // Taken after the storing and before the upload: a sent time later than this would be the
  // upload's, not the stored one.
  const int64_t before = k::wall_clock().now();
  upload();

  // The first request is the password check made by open(), whose connection the uploads must not
  // share.
  const uint64_t chkpwd_conn = server_->requests().front().conn_id;
  ASSERT_EQ(uploads().size(), 3u) << "a tab is never uploaded";
  for (const paysim::Request& r : uploads())
    EXPECT_NE(r.conn_id, chkpwd_conn) << "uploads go on a connection of their own";

  struct Case {
    const char* ordernum;
    int64_t id;
    Pairs has;                       // pairs sent as they are
    std::vector<std::string> lacks;  // keys not sent
    const char* time_key;            // the stored time
    bool swiped;
  };
  // upload_request() adds the flags by type: standin=yes for a standin, queued and
  // carddenylist_decline for a queued sale, neither for a passthrough. The time key differs too: a
  // standin sends standin_auth_ts, the others stored_ts.
  const Case cases[] = {
      {"1001",
       standin,
       {{"action", "sale"}, {"amount", "5.00"}, {"laneid", "0002"}, {"standin", "yes"}},
       {"stored_ts", "queued"},
       "standin_auth_ts",
       true},
      {"1002",
       reversal,
       {{"action", "reversal"}, {"ttid", "555123"}},
       {"standin", "standin_auth_ts", "queued"},
       "stored_ts",
       false},
      {"1003",
       queued,
       {{"action", "sale"}, {"queued", "yes"}, {"carddenylist_decline", "yes"}},
       {"standin", "standin_auth_ts"},
       "stored_ts",
       true},
  };
  const std::string wrap = "VEILSTRAND|" + server_->standin_key_id() + "|";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ordernum);
    const std::vector<Pairs> reqs = sent(c.ordernum);
    ASSERT_EQ(reqs.size(), 1u);
    const Pairs& req = reqs[0];
    for (const auto& [k, v] : c.has) {
      auto it = req.find(k);
      EXPECT_TRUE(it != req.end() && it->second == v) << k;
    }
    for (const std::string& k : c.lacks) EXPECT_EQ(req.count(k), 0u) << k;
    for (const auto& [k, v] : Pairs{{"priority", "low"},
                                    {"timeout", "30"},
                                    {"username", kUser},
                                    {"password", kPassword}}) {
      auto it = req.find(k);
      EXPECT_TRUE(it != req.end() && it->second == v) << k;
    }
    for (const char* k : {"account", "trackdata", "h_proc", "h_cardtype"})
      EXPECT_EQ(req.count(k), 0u) << k;
    // rfind(wrap, 0) gives 0 only when the value starts with wrap; a missing e_id counts as 1, so
    // it fails the check rather than throwing.
    EXPECT_EQ(req.count("e_id") ? req.at("e_id").rfind(wrap, 0) : 1u, 0u);
    const int64_t at = req.count(c.time_key) ? std::stoll(req.at(c.time_key)) : 0;
    EXPECT_GE(at, before - 60);
    EXPECT_LE(at, before);
    if (c.swiped) EXPECT_EQ(open_value(req, "trackdata"), support::kSecretCard.trackdata());

    EXPECT_FALSE(stored(c.id)) << "the stored copy goes once its reply is kept";
    const Pairs reply = kept_reply(c.id);
    EXPECT_EQ(reply.count("code") ? reply.at("code") : "", "AUTH");
    // The placeholder keeps a reply without a ttid from matching an empty mapping.
    EXPECT_EQ(mapped_ttid(c.id), reply.count("ttid") ? reply.at("ttid") : "<no ttid>");
    const Pairs request = kept_request(c.id);
    EXPECT_EQ(request.count("ordernum") ? request.at("ordernum") : "", c.ordernum);
    EXPECT_EQ(request.count("stored_ts"), 1u);
    EXPECT_EQ(request.count("standin_ts"), c.id == standin ? 1u : 0u);
    // rfind(prefix, 0) is 0 for a key with the prefix and npos, so true, for one without it: e_id
    // would fail here, ordernum passes.
    for (const auto& [k, v] : request)
      EXPECT_TRUE(k.rfind("e_", 0) && k.rfind("h_", 0) && k != "priority") << k;
  }
  // Sent as e_reversal_reason, so the clear text is reached with the private key even though this
  // transaction has no card.
  EXPECT_EQ(open_value(sent("1002")[0], "reversal_reason"), "CLERKCANCEL");
  EXPECT_EQ(mapped_ttid(reversal), "555123") << "a reversal's reply names the reversed ttid";
  EXPECT_TRUE(stored(tab));

  const std::string lines = log();
  EXPECT_TRUE(has(lines, "Payment Server (Stored Conn) connected 127.0.0.1:"));
  EXPECT_TRUE(has(lines, "Stored transaction upload found users: u1"));
  EXPECT_TRUE(has(lines, "Stored transaction uploading transaction: H" + std::to_string(standin)));
  EXPECT_TRUE(has(lines, "Stored transaction upload h_ttid (H" + std::to_string(reversal) +
                             ") mapped to ttid (555123)"));
  EXPECT_TRUE(has(lines, "Stored transaction upload has no remaining eligible transactions"));
}

TEST_F(UploadTest, UsersWithoutACachedPasswordWaitForTheirNextCheck) {
  open();
  const int64_t id = sale("2001");
  pwd_keystore_remove(user_);  // as after a restart
  upload();
  EXPECT_TRUE(uploads().empty());
  EXPECT_TRUE(stored(id));
  EXPECT_TRUE(has(log(), "Stored transaction upload excluding users without password: u1"));

  pwd_keystore_set(user_, kPassword);
  upload();
  EXPECT_EQ(sent("2001").size(), 1u);
  EXPECT_FALSE(stored(id));
}

TEST_F(UploadTest, AnInterruptedUploadsLockIsTakenOverAfterTenMinutes) {
  open();
  struct Case {
    const char* ordernum;
    int64_t age;  // seconds since the interrupted upload's send
    bool sent;
  };
  // The limit is 600 seconds, so 599 and 601 lie on either side of it. Both sales belong to one
  // user: the fresh lock holds back its transaction, not the user.
  const Case cases[] = {{"3001", 599, false}, {"3002", 601, true}};
  std::vector<int64_t> ids;
  const int64_t now = k::wall_clock().now();
  for (const Case& c : cases) {
    ids.push_back(sale(c.ordernum));
    db().exec("UPDATE \"stored_trans_meta\" SET \"last_send_ts\" = ? WHERE \"h_ttid\" = ?",
              {K_sql_int64(now - c.age), K_sql_int64(ids.back())});
  }
  upload();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].ordernum);
    EXPECT_EQ(sent(cases[i].ordernum).size(), cases[i].sent ? 1u : 0u);
    EXPECT_EQ(stored(ids[i]), !cases[i].sent);
  }
  EXPECT_EQ(meta(ids[0]).at(0), std::to_string(now - 599)) << "a fresh lock is left alone";
}

TEST_F(UploadTest, UserInASaleOnSpdhWaitsWithItsTransactionUnlocked) {
  open();
  const int64_t id = sale("8001");
  // state_send() compares the processor with spdh, ignoring case, and only on a match asks whether
  // the user has a financial transaction running.
  db().exec(
      "INSERT INTO \"stored_trans\" (\"h_ttid\", \"userid\", \"key\", \"val\") VALUES "
      "(?, ?, 'h_proc', 'SPDH')",
      {K_sql_int64(id), K_sql_int64(h_user_id_to_db(user_))});
  // Created but not run, so it counts as running until h_txn_destroy(). h_txn_create() leaves the
  // dictionary to the caller, unlike the fixture's h_txn_create_taking().
  K_hash_dict_t* req = make_request(std::string("h_action=txnrequest;action=sale;username=") +
                                    kUser + ";password=" + kPassword);
  h_txn_t* running = h_txn_create(el_, req, nullptr);
  K_hash_dict_destroy(req);
  ASSERT_TRUE(h_txn_isfinancial_running_user(kUser, 0));
  // upload() waits for the count of running transactions to return to its value at the start, so
  // the one held open here does not keep it waiting.
  upload();
  EXPECT_TRUE(sent("8001").empty());
  EXPECT_EQ(meta(id).at(0), "0") << "never sent, so not locked";
  EXPECT_TRUE(has(log(),
                  "Stored transaction upload excluding user 'u1': Financial transactions "
                  "processing"));

  h_txn_destroy(running);
  upload();
  EXPECT_EQ(sent("8001").size(), 1u);
  EXPECT_FALSE(stored(id));
}

TEST_F(UploadTest, ServerGoneMidUploadLeavesTheRestForTheNextRun) {
  open();
  std::vector<int64_t> ids;
  for (const char* order : {"4001", "4002", "4003"}) ids.push_back(sale(order));
  for (size_t i = 0; i < ids.size(); ++i)  // oldest first
    db().exec("UPDATE \"stored_trans_meta\" SET \"stored_ts\" = ? WHERE \"h_ttid\" = ?",
              {K_sql_int64(1700000000 + static_cast<int64_t>(i)), K_sql_int64(ids[i])});

  // Whether the connection fails at setup or after the send, the outcome is kOutcomeNone, which
  // unlocks the sale in hand and one pulled ahead.
  server_->set_refuse_connections(true);
  upload();
  for (int64_t id : ids) EXPECT_EQ(meta(id).at(0), "0") << "stored and unlocked";
  EXPECT_TRUE(has(log(), "Stored transaction upload excluding user 'u1': upload failed: H" +
                             std::to_string(ids[0]) + ": will retry later"));

  server_->set_refuse_connections(false);
  paysim::Rule drop = rule("sale", paysim::Act::kDrop);
  drop.when = {{"ordernum", "4002"}};
  // One drop, so that the third upload can deliver 4002.
  drop.times = 1;
  server_->add_rule(drop);
  upload();
  // Its reply is committed beside the send of 4002, so losing the server there does not undo it.
  EXPECT_FALSE(stored(ids[0]));
  EXPECT_EQ(meta(ids[1]).at(0), "0");
  EXPECT_TRUE(sent("4003").empty()) << "the run stops at the first exchange without a reply";
  EXPECT_EQ(meta(ids[2]).at(0), "0");

  upload();
  for (int64_t id : ids) EXPECT_FALSE(stored(id));
  // The refused first run never reached the simulator, so the count is 1 over three uploads.
  EXPECT_EQ(sent("4001").size(), 1u) << "a kept transaction is never sent again";
}

// Both files' tests of the suite.
INSTANTIATE_TEST_SUITE_P(All, UploadOnBothDrivers, ::testing::ValuesIn(sqldrivers::all()),
                         sqldrivers::param_name);

}  // namespace
}  // namespace h::flowtest
