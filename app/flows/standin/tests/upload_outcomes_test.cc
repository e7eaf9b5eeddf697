// What the upload makes of each kind of reply: kept (reply stored, copy deleted), left for a
// later run, the user left out for the rest of the run, the cached password dropped; processor
// retries up to their limit; a repeated upload answered DUPL.

#include <gtest/gtest.h>

#include "upload_testing.h"

namespace h::flowtest {
namespace {

// Scripts the simulator's reply to chosen sales, uploads them, and judges the outcome from the
// database rows, the log, the cached password and the requests received. A rule made here matches
// a sale by its ordernum, so the other sales get the simulator's usual answer. The upload sends
// the oldest sale first and locks the next one meanwhile, so the tests also look at the neighbours
// of the scripted sale. Cases take fresh order numbers because sent() searches the requests of the
// whole test.
paysim::Rule answer(const std::string& ordernum, paysim::Act act, paysim::Pairs set = {}) {
  paysim::Rule r;
  r.action = "sale";
  r.when = {{"ordernum", ordernum}};
  r.act = act;
  r.set = std::move(set);
  return r;
}

// Each case stores two sales of one user: the first gets the scripted reply, the second shows
// whether the user stayed in the run.
TEST_F(UploadTest, RepliesDecideWhatIsKeptAndWhatWaits) {
  using paysim::Act;
  struct Case {
    const char* name;
    Act act;
    paysim::Pairs set;
    bool kept;
    bool user_dropped;  // the user's next transaction waits for the next run
    bool password_dropped;
    const char* line;  // a log line of the decision, or ""
  };
  // The rows follow the branches of decide(). DATA_AMOUNT is excepted from the DATA_ codes that
  // are kept, and ACCT_TRANSNOTALLOWED from the ACCT_ codes that drop the password; both leave the
  // sale stored and the user in the run. PROC_BUSY with DECLINE matches no branch of its own, so
  // there the timeout drops the user.
  const Case cases[] = {
      {"approval", Act::kApprove, {}, true, false, false, ""},
      {"decline", Act::kDecline, {}, true, false, false, ""},
      {"bare DUPL", Act::kReply, {{"code", "DUPL"}}, true, false, false, "mapped to ttid (N/A)"},
      {"processor timeout", Act::kTimeout, {}, false, true, false, "will retry later"},
      {"system error",
       Act::kDecline,
       {{"phard_code", "SYSTEM_ERROR"}},
       false,
       true,
       false,
       "will retry later"},
      {"bad amount",
       Act::kDecline,
       {{"vorex_code", "DATA_AMOUNT"}},
       false,
       false,
       false,
       "Payment Server vorex_code 'DATA_AMOUNT' - manual intervention required"},
      {"bad data", Act::kDecline, {{"vorex_code", "DATA_BADTRANS"}}, true, false, false, ""},
      {"fraud", Act::kDecline, {{"vorex_code", "FRAUDAUTODENY"}}, true, false, false, ""},
      {"authentication",
       Act::kDecline,
       {{"vorex_code", "ACCT_AUTHFAILED"}},
       false,
       true,
       true,
       "vorex_code 'ACCT_AUTHFAILED' - manual intervention required"},
      {"not allowed",
       Act::kDecline,
       {{"vorex_code", "ACCT_TRANSNOTALLOWED"}},
       false,
       false,
       false,
       "manual intervention required"},
      {"timeout with an unknown code",
       Act::kTimeout,
       {{"vorex_code", "PROC_BUSY"}, {"phard_code", "DECLINE"}},
       false,
       true,
       false,
       "will retry later"},
      {"text reply", Act::kText, {}, false, false, false, "will retry later"},
  };
  open();
  int order = 5000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string first = std::to_string(++order), second = std::to_string(++order);
    server_->clear_rules();
    paysim::Rule r = answer(first, c.act, c.set);
    r.text = "not pairs";
    server_->add_rule(r);
    const int64_t id = sale(first);
    const int64_t next = sale(second);
    // Both sales may carry the same second; taking off 100 puts the scripted one first in the
    // upload's order.
    db().exec(
        "UPDATE \"stored_trans_meta\" SET \"stored_ts\" = \"stored_ts\" - 100 WHERE "
        "\"h_ttid\" = ?",
        {K_sql_int64(id)});
    // Several cases expect the same text, so a match must come from this case's part of the log.
    const size_t log_before = log().size();
    upload();

    EXPECT_EQ(sent(first).size(), 1u);
    EXPECT_EQ(!stored(id), c.kept);
    if (c.kept) {
      EXPECT_FALSE(kept_reply(id).empty());
    } else {
      EXPECT_EQ(meta(id), (std::vector<std::string>{"0", "0"})) << "unlocked, no retry counted";
      EXPECT_TRUE(kept_reply(id).empty());
    }
    // The second sale is already locked when the first reply is judged. It is sent next if its
    // user is still eligible; otherwise state_unlock() gives it back together with the first.
    EXPECT_EQ(sent(second).size(), c.user_dropped ? 0u : 1u);
    if (c.user_dropped) EXPECT_EQ(meta(next).at(0), "0") << "pulled ahead, given back unsent";
    EXPECT_EQ(pwd_keystore_has_pwd(user_), !c.password_dropped);
    if (*c.line) EXPECT_TRUE(has(log().substr(log_before), c.line)) << log().substr(log_before);

    // A user is dropped for one run, so a sale left here would go out with the next case's upload.
    db().exec("DELETE FROM \"stored_trans_meta\"");
    db().exec("DELETE FROM \"stored_trans\"");
    // The authentication case removed the password, and without it the following cases would send
    // nothing.
    pwd_keystore_set(user_, kPassword);
  }
}

TEST_P(UploadOnBothDrivers, ProcessorRetriesAreCountedUpToTheLimitThenTheReplyIsFinal) {
  if (IsSkipped()) return;
  open({}, "max_proc_retry=3\n");
  server_->add_rule(answer("6001", paysim::Act::kRetry));
  const int64_t id = sale("6001");
  // The count is compared before it is raised: runs 1 to 3 find 0, 1 and 2, below the limit of 3;
  // run 4 finds 3, so the reply is judged as final.
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE(run);
    upload();
    EXPECT_EQ(meta(id), (std::vector<std::string>{"0", std::to_string(run)}));
  }
  upload();
  EXPECT_TRUE(has(log(), "Stored transaction upload exeedes maximum allowed processor retries: H" +
                             std::to_string(id) + ": will not retry"));
  EXPECT_FALSE(stored(id)) << "past the limit an acceptable reply is kept";
  EXPECT_EQ(kept_reply(id)["code"], "RETRY");
  EXPECT_EQ(sent("6001").size(), 4u);
}

// The next transaction is locked while one is on the wire: a database step that fails leaves
// the sent ones locked (their replies may have been acted on) and every unsent one unlocked.
TEST_F(UploadTest, AFailedDatabaseStepLeavesNoUnsentTransactionLocked) {
  struct Case {
    const char* name;
    const char* trigger;  // makes the step fail
    paysim::Act first_answer;
    std::vector<bool> sent;  // of the three sales, oldest first
  };
  // With the retry count refused, sale 2 is pulled ahead but unsent, so kRelease unlocks it. A
  // refused reply is met later, beside the send of sale 2: trans_job() returns before its pull, so
  // sale 3 is not locked at all.
  const Case cases[] = {
      {"retry count",
       "BEFORE UPDATE OF \"proc_retry_cnt\" ON \"stored_trans_meta\"",
       paysim::Act::kRetry,
       {true, false, false}},
      {"kept reply",
       "BEFORE INSERT ON \"stored_response_meta\"",
       paysim::Act::kApprove,
       {true, true, false}},
  };
  open();
  int order = 9000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int64_t> ids;
    std::vector<std::string> orders;
    for (int i = 0; i < 3; ++i) {
      orders.push_back(std::to_string(++order));
      ids.push_back(sale(orders.back()));
      db().exec("UPDATE \"stored_trans_meta\" SET \"stored_ts\" = ? WHERE \"h_ttid\" = ?",
                {K_sql_int64(1700000000 + i), K_sql_int64(ids.back())});
    }
    server_->clear_rules();
    server_->add_rule(answer(orders[0], c.first_answer));
    // RAISE is SQLite syntax, which fits the plain fixture's default driver. The trigger is
    // created after the sales are stored, so it acts on the upload alone.
    db().exec(std::string("CREATE TRIGGER \"fail_step\" ") + c.trigger +
              " BEGIN SELECT RAISE(ABORT, 'step refused'); END");
    upload();
    db().exec("DROP TRIGGER \"fail_step\"");

    for (size_t i = 0; i < ids.size(); ++i) {
      SCOPED_TRACE(orders[i]);
      EXPECT_EQ(sent(orders[i]).size(), c.sent[i] ? 1u : 0u);
      // meta() is empty for a deleted row, so this has to stop the test before at(0) throws.
      ASSERT_TRUE(stored(ids[i])) << "nothing was kept";
      EXPECT_EQ(meta(ids[i]).at(0) != "0", c.sent[i]) << "locked exactly when sent";
    }
    db().exec("DELETE FROM \"stored_trans_meta\"");
    db().exec("DELETE FROM \"stored_trans\"");
  }
}

TEST_F(UploadTest, RepeatedUploadIsAnsweredDuplAndItsReplyKept) {
  paysim::Scenario s;
  s.dupl_repeats = true;
  open(s);
  const int64_t first = sale("7001");
  upload();
  ASSERT_FALSE(stored(first));
  const std::string ttid = mapped_ttid(first);

  // The same sale stored again, as when an upload's reply was lost before it was kept.
  const int64_t again = sale("7001");
  upload();
  ASSERT_EQ(sent("7001").size(), 2u);
  EXPECT_EQ(sent("7001")[1]["standin"], "yes");
  EXPECT_FALSE(stored(again)) << "a DUPL answer deletes the copy";
  EXPECT_EQ(kept_reply(again)["code"], "DUPL");
  // The DUPL reply carries the ttid of the first upload, so both stored ids lead to one
  // transaction.
  EXPECT_EQ(mapped_ttid(again), ttid);
  EXPECT_EQ(kept_reply(first)["code"], "AUTH");
}

}  // namespace
}  // namespace h::flowtest
