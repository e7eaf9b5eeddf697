// The standin decision after a failed exchange: which failures may be approved, the per-user
// limits, the prohibit reasons, the approval and its stored copy (values encrypted, no clear card
// data), the passthrough's standin step, the deny-list queue's store and an undelivered reversal
// kept for the upload.

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "flows/merchant/binranges.h"
#include "kcard/binranges.h"
#include "standin_testing.h"

namespace h::flowtest {
namespace {

// Runs swiped sales, passthroughs, queued sales and reversals against a simulated server, then
// checks the reply, the state the transaction was left in (g_standin_left) and the rows in the
// store. Most tests open the fixture, make the server refuse, and pass a request with its list of
// machines to run(). The table tests share one database, clock and server among their cases, so
// each case either empties the store first or compares counts from before and after. Some tests
// break the store on purpose, by removing its key or a table, to tell a decline with a reason from
// a plain failure.
constexpr int64_t kDay = 86400;

// While alive, the global BIN ranges type a 4 card as Visa.
struct GlobalVisaRanges {
  // The set matches numbers that start with 4 and have 13 to 19 digits. The destructor leaves no
  // global set behind and does not bring back an earlier one, so two of these must not be nested.
  GlobalVisaRanges() {
    KC_binranges_t* set = nullptr;
    EXPECT_EQ(KC_binranges_create(&set, "4:13-19:VISA", nullptr, nullptr, nullptr, 0), 0);
    h::binranges::replace_global(set);
  }
  ~GlobalVisaRanges() { h::binranges::replace_global(nullptr); }
};

class StandinFlow : public StandinTest {
 protected:
  // Nothing stored, and the [standin] section `section`.
  void fresh_store(const std::string& section) {
    // Rows of earlier cases would count toward the limits. The keys are left in place, because a
    // store without a key declines for that reason instead.
    db().exec("DELETE FROM stored_trans");
    db().exec("DELETE FROM stored_trans_meta");
    standin_settings(section);
  }

  // A swiped sale sent and, failing, given to the standin decision.
  Reply sale(const std::string& extra = "", std::function<void(h_txn_t*)> setup = nullptr) {
    // Both machines are given for each sale; the cases answered online show that the second leaves
    // such a sale alone.
    return run(kSaleRequest + extra,
               {h_create_state_machine_cardsend(), h_create_state_machine_store_tran_maybe()},
               [setup](h_txn_t* txn) {
                 // The setup runs after the swipe, so a case can change what the swipe has put
                 // into the transaction.
                 swipe(txn);
                 if (setup) setup(txn);
               });
  }
};

TEST(StandinAuthCode, PatternsGiveTheirCharacterClasses) {
  struct Case {
    const char* pattern;
    const char* shape;
  };
  // A "$" gives a letter, "&" a letter or digit and "!" a digit; other characters stand for
  // themselves. Null and empty patterns fall back to SA and four digits. Codes end at six
  // characters: the ten of "AB!!!!!!!!" give AB and four digits, the seven "$" give six letters.
  const Case cases[] = {
      {nullptr, "^SA[0-9]{4}$"},      {"", "^SA[0-9]{4}$"},      {"X$&!", "^X[A-Z][0-9A-Z][0-9]$"},
      {"AB!!!!!!!!", "^AB[0-9]{4}$"}, {"$$$$$$$", "^[A-Z]{6}$"}, {"ok-1", "^ok-1$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern ? c.pattern : "(null)");
    // The codes are random, so one draw could miss a character outside its class; twenty make that
    // less likely.
    for (int i = 0; i < 20; ++i) {
      const std::string code = h::standin::auth_code(c.pattern);
      EXPECT_TRUE(std::regex_match(code, std::regex(c.shape))) << code;
    }
  }
}

TEST(StandinAuthCode, DigitsAndLettersAreDrawnNotFixed) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) seen.insert(h::standin::auth_code("&&&&&&"));
  // Six places of 36 characters make about 2.2 billion codes, so repeats among 50 draws are very
  // unlikely. A fixed code would leave one entry in the set.
  EXPECT_GT(seen.size(), 40u);
}

TEST_F(StandinFlow, UnreachableServerGivesAStoredStandinApproval) {
  open();
  refuse();
  Reply r = sale();
  EXPECT_EQ(r.result, H_ERRCODE_SUCCESS);
  EXPECT_EQ(pair_of(r, "verbiage"), "STANDIN AUTH");
  EXPECT_EQ(pair_of(r, "code"), "AUTH");
  EXPECT_TRUE(std::regex_match(pair_of(r, "auth"), std::regex("^SA[0-9]{4}$"))) << r.pairs["auth"];
  EXPECT_EQ(pair_of(r, "phard_code"), "UNKNOWN");
  EXPECT_EQ(pair_of(r, "vorex_code"), "UNKNOWN");
  EXPECT_EQ(pair_of(r, "h_standin"), "yes");
  const std::string ttid = pair_of(r, "ttid");
  // The id is the store's own, "H" and a number, as no server gave one.
  EXPECT_TRUE(std::regex_match(ttid, std::regex("^H[0-9]+$"))) << ttid;
  EXPECT_EQ(g_standin_left.outcome, H_OUTCOME_APPROVED);
  EXPECT_EQ(g_standin_left.retry_class, 1u);
  EXPECT_EQ(g_standin_left.standin_approved, 1);
  EXPECT_EQ(stored_type(ttid), "1");
  // The amount column holds cents, so 5.00 is stored as 500, while the stored pair keeps the text
  // of the request.
  EXPECT_EQ(db().value("SELECT amount FROM stored_trans_meta"), "500");

  auto pairs = stored_pairs(ttid);
  EXPECT_EQ(pairs["amount"], "5.00");
  EXPECT_EQ(pairs["action"], "sale");
  EXPECT_EQ(pairs["priority"], "low");
  // The clear track data and the password must be absent altogether; the track data is kept under
  // the e_ name, encrypted.
  EXPECT_EQ(pairs.count("trackdata"), 0u);
  EXPECT_EQ(pairs.count("password"), 0u);
  // The count is checked first because reading a missing key with the subscript would add an empty
  // value.
  ASSERT_EQ(pairs.count("e_trackdata"), 1u);
  EXPECT_FALSE(pairs["e_trackdata"].empty());
  // Searching backwards from position 0 can match at the start alone, so this checks that e_id
  // begins with the scheme and the id of the server's key.
  EXPECT_EQ(pairs["e_id"].rfind("VEILSTRAND|" + server_->standin_key_id() + "|", 0), 0u)
      << pairs["e_id"];
}

TEST_F(StandinFlow, OnlyFailuresStandinMayAnswerAreApproved) {
  struct Case {
    const char* what;
    bool refuse;
    paysim::Act act;
    std::vector<std::pair<std::string, std::string>> set;
    const char* extra;
    int result;
    bool stored;
  };
  // A decline is final unless its phard_code is NOREPLY, which is treated like a server out of
  // reach. The last three cases all fail to connect, yet just the plain sale is approved: the flag
  // stops one and the void action the other.
  const Case cases[] = {
      {"declined", false, paysim::Act::kDecline, {}, "", H_ERRCODE_KELVARA_PROC_ERROR, false},
      {"processor gave no reply",
       false,
       paysim::Act::kDecline,
       {{"phard_code", "NOREPLY"}},
       "",
       H_ERRCODE_SUCCESS,
       true},
      {"approved online", false, paysim::Act::kApprove, {}, "", H_ERRCODE_SUCCESS, false},
      {"nostandin flag",
       true,
       paysim::Act::kApprove,
       {},
       "h_flags=nostandin;",
       H_ERRCODE_KELVARA_CONNFAIL,
       false},
      {"not a sale-like action",
       true,
       paysim::Act::kApprove,
       {},
       "action=void;",
       H_ERRCODE_KELVARA_CONNFAIL,
       false},
      {"refused", true, paysim::Act::kApprove, {}, "", H_ERRCODE_SUCCESS, true},
  };
  open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Drops the rule of the case before, so that this case's rule answers the sale.
    server_->clear_rules();
    paysim::Rule rl = rule("sale", c.act);
    rl.set = c.set;
    server_->add_rule(rl);
    if (c.refuse) refuse();
    // The store is not emptied between these cases, so the number of rows added is what counts.
    const std::string before = meta_count();
    Reply r = sale(c.extra);
    EXPECT_EQ(r.result, c.result) << pair_of(r, "verbiage");
    EXPECT_EQ(pair_of(r, "h_standin"), c.stored ? "yes" : "<none>");
    EXPECT_EQ(std::stoi(meta_count()) - std::stoi(before), c.stored ? 1 : 0);
    if (c.stored) EXPECT_EQ(pair_of(r, "verbiage"), "STANDIN AUTH");
  }
}

TEST_F(StandinFlow, StandinDisabledKeepsTheConnectionFailure) {
  // These limits would admit the 5.00 sale, which leaves enabled=no as the reason that nothing is
  // approved.
  open(
      "[standin]\nenabled=no\nmax_trans=100\nmax_tran_amount=100.00\n"
      "max_aggregate_amount=1000.00\nmax_offline_time=8\n");
  refuse();
  Reply r = sale();
  EXPECT_EQ(r.result, H_ERRCODE_KELVARA_CONNFAIL);
  EXPECT_EQ(pair_of(r, "h_standin"), "<none>");
  EXPECT_EQ(meta_count(), "0");
}

TEST_F(StandinFlow, LimitsDeclineInStandinWithoutStoring) {
  struct Seed {
    int type;
    int64_t cents;
    int64_t age;  // seconds before now
  };
  struct Case {
    const char* what;
    const char* limits;  // after enabled=yes
    const char* amount;
    std::vector<Seed> seeds;
    const char* decline;  // nullptr: approved
  };
  // Wide enough for a 5.00 sale with nothing stored; the other limit texts tighten or leave out
  // one value.
  const char* kAll = "max_trans=100\nmax_tran_amount=100.00\nmax_aggregate_amount=1000.00\n";
  const std::string all(kAll);
  // The aggregate includes the new sale and may be reached but not passed. Stored 60000 and 39600
  // cents with the sale's 500 make 100100, over the limit of 100000, while 60000, 39500 and 500
  // make exactly 100000 and pass. Leaving out the largest amount declines even 0.01, so it does
  // not mean unlimited.
  const Case cases[] = {
      {"within every limit", kAll, "5.00", {}, nullptr},
      {"above the largest amount",
       "max_trans=100\nmax_tran_amount=1.00\nmax_aggregate_amount=1000.00\n",
       "5.00",
       {},
       "Exceeds max amount"},
      {"the largest amount itself",
       "max_trans=100\nmax_tran_amount=5.00\nmax_aggregate_amount=1000.00\n",
       "5.00",
       {},
       nullptr},
      {"no largest amount set",
       "max_trans=100\nmax_aggregate_amount=1000.00\n",
       "0.01",
       {},
       "Exceeds max amount"},
      {"tabs and queued count in the aggregate",
       kAll,
       "5.00",
       {{2, 60000, 60}, {4, 39600, 60}},
       "Exceeds max aggregate amount"},
      {"aggregate reached exactly", kAll, "5.00", {{1, 60000, 60}, {2, 39500, 60}}, nullptr},
      {"too many stored",
       "max_trans=2\nmax_tran_amount=100.00\nmax_aggregate_amount=1000.00\n",
       "5.00",
       {{1, 100, 60}, {3, 100, 60}},
       "Maximum transactions already stored"},
      {"one below the most stored",
       "max_trans=2\nmax_tran_amount=100.00\nmax_aggregate_amount=1000.00\n",
       "5.00",
       {{1, 100, 60}},
       nullptr},
  };
  open();
  refuse();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_store(std::string("[standin]\nenabled=yes\nmax_offline_time=8\n") + c.limits);
    // The count limit looks at what is stored before the sale: with max_trans=2, two seeds decline
    // it and one still leaves room.
    for (const Seed& s : c.seeds) seed(s.type, s.cents, clock_.now_ - s.age);
    Reply r =
        sale("", [&](h_txn_t* txn) { K_hash_dict_insert(txn->request.get(), "amount", c.amount); });
    // The mark is set for a standin decline as well as for an approval, since standin gave the
    // answer in both.
    EXPECT_EQ(pair_of(r, "h_standin"), "yes");
    // The seeds are taken off the count, leaving 1 for a stored sale and 0 for a declined one.
    const size_t stored = std::stoul(meta_count()) - c.seeds.size();
    if (c.decline) {
      // The result code stays that of the failed connection; the text alone gives the standin
      // reason.
      EXPECT_EQ(r.result, H_ERRCODE_KELVARA_CONNFAIL);
      EXPECT_EQ(pair_of(r, "verbiage"), std::string("Cannot approve standin: ") + c.decline);
      EXPECT_EQ(g_standin_left.outcome, H_OUTCOME_DECLINED);
      EXPECT_EQ(g_standin_left.retry_class, 1u);
      EXPECT_EQ(stored, 0u);
    } else {
      EXPECT_EQ(r.result, H_ERRCODE_SUCCESS) << pair_of(r, "verbiage");
      EXPECT_EQ(stored, 1u);
    }
  }
}

TEST_F(StandinFlow, OfflineTimeCountsFromTheOldestAndAtMostEightDays) {
  struct Case {
    const char* what;
    const char* days;
    int64_t oldest_age;  // 0: nothing stored
    bool approved;
  };
  // The age must stay below the limit: with 3 days, 259200 seconds, an oldest row of 259199
  // seconds passes and one of 259200 is declined. A setting of 30 behaves as 8, and 0 declines
  // even with an empty store.
  const Case cases[] = {
      {"no offline time allowed", "0", 0, false},
      {"none stored yet", "1", 0, true},
      {"oldest just inside 3 days", "3", 3 * kDay - 1, true},
      {"oldest 3 days old", "3", 3 * kDay, false},
      {"30 days act as 8: 8 days old", "30", 8 * kDay, false},
      {"30 days act as 8: just inside", "30", 8 * kDay - 1, true},
  };
  open();
  refuse();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_store(std::string("[standin]\nenabled=yes\nmax_trans=100\nmax_tran_amount=100.00\n"
                            "max_aggregate_amount=1000.00\nmax_offline_time=") +
                c.days + "\n");
    if (c.oldest_age) {
      seed(1, 100, clock_.now_ - c.oldest_age);
      // A second, recent row shows that the oldest one decides; judged by this row, the expired
      // cases would be approved.
      seed(1, 100, clock_.now_ - 10);
    }
    Reply r = sale();
    if (c.approved) {
      EXPECT_EQ(r.result, H_ERRCODE_SUCCESS) << pair_of(r, "verbiage");
    } else {
      EXPECT_EQ(r.result, H_ERRCODE_KELVARA_CONNFAIL);
      EXPECT_EQ(pair_of(r, "verbiage"),
                "Cannot approve standin: Stored transactions time limit exceeded");
    }
  }
}

TEST_F(StandinFlow, ProhibitReasonsDeclineWithTheirTexts) {
  open();
  refuse();
  Reply r = sale("", [](h_txn_t* txn) {
    // Two reasons are set at once, so the reply has to join both texts with a semicolon.
    txn->standin_prohibit = KC_STORE_RESULT_NOTALLOWED | KC_STORE_RESULT_SDA_FAILED;
  });
  EXPECT_EQ(r.result, H_ERRCODE_KELVARA_CONNFAIL);
  EXPECT_EQ(pair_of(r, "verbiage"),
            "Cannot approve standin: Card is not allowed to be stored; Offline static data "
            "authentication flag: failed");
  EXPECT_EQ(pair_of(r, "h_standin"), "yes");
  EXPECT_EQ(meta_count(), "0");
}

TEST_F(StandinFlow, StoreDeclinesAndFailuresAnswerTheirWay) {
  open(
      "[standin]\nenabled=yes\nmax_trans=100\nmax_tran_amount=100.00\n"
      "max_aggregate_amount=1000.00\nmax_offline_time=8\nverbiage_decline=OFFLINE NO\n"
      "verbiage_approve=OFFLINE OK\n");
  refuse();
  // Without a key the store declines with its reason.
  db().exec("DELETE FROM stored_keys");
  Reply no_key = sale();
  EXPECT_EQ(no_key.result, H_ERRCODE_KELVARA_CONNFAIL);
  EXPECT_EQ(pair_of(no_key, "verbiage"),
            "Cannot approve standin: No standin encryption key on file");
  // A key of another kind.
  db().exec(
      "INSERT INTO stored_keys (userid, pubkey, pubkeyid, pubkey_type, next_pull_ts) VALUES "
      "(?, 'pem', 'K1', 'rsa', 0)",
      {K_sql_int64(uid())});
  Reply other = sale();
  EXPECT_EQ(pair_of(other, "verbiage"), "Cannot approve standin: Unsupported standin key found");
  EXPECT_EQ(meta_count(), "0");
  // The configured texts.
  db().exec("DELETE FROM stored_keys");
  // With a usable key back in place the same sale is approved, and the configured text replaces
  // the usual STANDIN AUTH.
  key_record();
  Reply ok = sale();
  EXPECT_EQ(pair_of(ok, "verbiage"), "OFFLINE OK");
}

TEST_F(StandinFlow, StoringFailureWithoutReasonIsTheConnectionFailure) {
  open();
  refuse();
  // The table the store writes is gone: a database failure, not a decline.
  db().exec("DROP TABLE stored_trans");
  Reply r = sale();
  EXPECT_EQ(r.result, H_ERRCODE_KELVARA_CONNFAIL);
  // Neither an approval nor a decline came from standin, so the mark is missing and the client
  // sees the failed connection.
  EXPECT_EQ(pair_of(r, "h_standin"), "<none>");
  EXPECT_EQ(g_standin_left.status, K_STATE_MACHINE_ERROR);
  EXPECT_EQ(g_standin_left.outcome, H_OUTCOME_TIMEOUT);
  // This table still exists, so a row written before the failure would show here if the store's
  // work were not undone as a whole.
  EXPECT_EQ(db().value("SELECT COUNT(*) FROM stored_trans_meta"), "0") << "rolled back";
}

TEST_F(StandinFlow, LimitQueryFailureIsADatabaseFailure) {
  open();
  refuse();
  // With the table out of reach under another name, the query for the stored total fails before
  // any limit can be judged.
  db().exec("ALTER TABLE stored_trans_meta RENAME TO stored_trans_meta_gone");
  Reply r = sale();
  // Unlike a failed store, a failed limit query replaces the connection failure with a database
  // failure.
  EXPECT_EQ(r.result, H_ERRCODE_DBFAILURE);
  EXPECT_EQ(pair_of(r, "verbiage"), "Failed to get total amount of currently stored transactions");
  EXPECT_EQ(pair_of(r, "h_standin"), "<none>");
  db().exec("ALTER TABLE stored_trans_meta_gone RENAME TO stored_trans_meta");
}

// ---- Passthrough ----

TEST_F(StandinFlow, PassthroughIsTypedThenStoredAsItsOwnType) {
  // Must outlive the run, because the passthrough types the card while its machine is working.
  const GlobalVisaRanges visa;
  open();
  refuse();
  const std::string card = std::string("account=") + support::kSecretCard.pan + ";expdate=1230;";
  Reply r = run("h_action=passthrough;action=sale;amount=7.00;" + card,
                {h_create_state_machine_passthrough()}, [](h_txn_t* txn) {
                  // Every bit is set, so the merchant's masks exclude no card type and the outcome
                  // rests on the typing.
                  txn->merchinfo->standin_types = ~0u;
                  txn->merchinfo->card_types = ~0u;
                });
  EXPECT_EQ(r.result, H_ERRCODE_SUCCESS) << pair_of(r, "verbiage");
  EXPECT_EQ(pair_of(r, "code"), "AUTH");
  EXPECT_NE(g_standin_left.card_type, 0u) << "the request's card was typed";
  const std::string ttid = pair_of(r, "ttid");
  // A passthrough is stored as type 3, where the swiped sale above was type 1.
  EXPECT_EQ(stored_type(ttid), "3");
  auto pairs = stored_pairs(ttid);
  EXPECT_EQ(pairs.count("account"), 0u);
  EXPECT_EQ(pairs.count("e_account"), 1u);
  EXPECT_EQ(pairs["amount"], "7.00");
}

TEST_F(StandinFlow, PassthroughChangeOfAnEarlierTransactionSkipsCardTyping) {
  open();
  refuse();
  for (const char* change :
       {"action=force;ttid=99;amount=3.00;", "action=admin;admin=fieldedit;ttid=99;"}) {
    SCOPED_TRACE(change);
    // A reason is set beforehand so that the 0 checked below shows it was cleared; left standing,
    // it would decline the request as in the prohibit test.
    Reply r =
        run(std::string("h_action=passthrough;") + change, {h_create_state_machine_passthrough()},
            [](h_txn_t* txn) { txn->standin_prohibit = KC_STORE_RESULT_NOTALLOWED; });
    EXPECT_EQ(r.result, H_ERRCODE_SUCCESS) << pair_of(r, "verbiage");
    // Such a request names an earlier transaction by ttid and brings no card, so the type stays 0.
    EXPECT_EQ(g_standin_left.card_type, 0u);
    EXPECT_EQ(g_standin_left.standin_prohibit, 0u);
    EXPECT_EQ(stored_type(pair_of(r, "ttid")), "3");
  }
}

// The server is not told to refuse here, so its answer stands and standin has nothing to do.
TEST_F(StandinFlow, PassthroughAnsweredOnlineIsNotStored) {
  open();
  Reply r = run("h_action=passthrough;action=sale;amount=7.00;account=4111111111111111;",
                {h_create_state_machine_passthrough()});
  EXPECT_EQ(pair_of(r, "h_standin"), "<none>");
  EXPECT_EQ(meta_count(), "0");
}

// ---- Deny-list queue ----

TEST_F(StandinFlow, DenyListQueuedTransactionIsStoredForUpload) {
  open();
  // The server is reachable in this test: that no sale arrived there shows that the flag, not a
  // failure, led to the store.
  Reply r = run(std::string(kSaleRequest) + "h_flags=denylistqueue;",
                {h_create_state_machine_txndatasend()}, swipe);
  EXPECT_EQ(r.result, H_ERRCODE_SUCCESS) << pair_of(r, "verbiage");
  EXPECT_EQ(pair_of(r, "verbiage"), "Transaction queued");
  EXPECT_EQ(pair_of(r, "h_queued"), "yes");
  // Type 4 is the queued kind that the aggregate limit counts along with sales and tabs.
  EXPECT_EQ(stored_type(pair_of(r, "ttid")), "4");
  EXPECT_TRUE(sent("sale").empty());

  db().exec("DELETE FROM stored_keys");
  Reply no_key = run(std::string(kSaleRequest) + "h_flags=denylistqueue;",
                     {h_create_state_machine_txndatasend()}, swipe);
  // The missing key is a database failure here, with the bare reason as its text, as no standin
  // approval was being decided.
  EXPECT_EQ(no_key.result, H_ERRCODE_DBFAILURE);
  EXPECT_EQ(pair_of(no_key, "verbiage"), "No standin encryption key on file");
  // The one row is from the first run; the second added none.
  EXPECT_EQ(meta_count(), "1");
}

// ---- Undelivered reversal ----

TEST_F(StandinFlow, UndeliveredReversalIsStoredAsARequestOfItsOwn) {
  // The store is not emptied between the passes. The single row expected after the second is the
  // one from the first, so with standin off the reversal is not kept.
  for (bool standin : {true, false}) {
    SCOPED_TRACE(standin ? "standin on" : "standin off");
    if (standin)
      open();
    else
      standin_settings("[standin]\nenabled=no\n");
    refuse();
    Reply r = run(kSaleRequest, {h_create_state_machine_reversal()}, [](h_txn_t* txn) {
      // Stands for a sale the server has approved under its own id, which is what the reversal has
      // to name.
      txn->ttid = "31337";
      txn->outcome = H_OUTCOME_APPROVED;
      txn->card_class = H_CARDCLASS_CREDIT;
      txn->reversal_reason = "CLERKCANCEL";
    });
    EXPECT_EQ(pair_of(r, "code"), "DENY");
    EXPECT_EQ(g_standin_left.ttid, "31337") << "the server's id stays the transaction's";
    // The reply must not carry an id beginning with "H", the form of the stored copy's id.
    EXPECT_NE(pair_of(r, "ttid").rfind("H", 0), 0u);
    auto rows = db().rows("SELECT h_ttid, type, amount FROM stored_trans_meta");
    ASSERT_EQ(rows.size(), 1u) << "kept once, with standin on";
    EXPECT_EQ(rows[0][1], "3");
    // The row holds 0 and not the sale's 500 cents, so it adds nothing to a sum of stored amounts.
    EXPECT_EQ(rows[0][2], "0");
    // The column holds the bare number, so the "H" is put back to look up the pairs.
    auto pairs = stored_pairs("H" + rows[0][0]);
    EXPECT_EQ(pairs["action"], "reversal");
    // The stored request refers to the server's transaction; its own id is the number in the row.
    EXPECT_EQ(pairs["ttid"], "31337");
    EXPECT_EQ(pairs.count("e_reversal_reason"), 1u);
    // A reversal needs no card data, so the track data of a swipe must not be kept even encrypted.
    EXPECT_EQ(pairs.count("e_trackdata"), 0u);
  }
  EXPECT_NE(log().find("Reversal of transaction ttid 31337 not delivered"), std::string::npos);
}

}  // namespace
}  // namespace h::flowtest
