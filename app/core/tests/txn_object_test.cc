// The transaction object: what creation keeps out of plain dictionaries, what it counts, and
// the life of the record around late callbacks.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "core/tests/txn_testing.h"

namespace h::testing {
namespace {

using TxnObject = TxnFixture;

// The request dictionary is destroyed before the transaction is returned, so the tests look at
// txn->request and not at the dictionary that was passed in. The caller ends the transaction with
// h_txn_destroy.
h_txn_t* create(K_event_loop_t* el, const std::string& request) {
  K_hash_dict_t* req = make_request(request);
  h_txn_t* txn = h_txn_create(el, req, nullptr);
  K_hash_dict_destroy(req);
  return txn;
}

// Reads one credential from the encrypted dictionary. The returned string belongs to the caller
// and is freed here; a null result becomes "<absent>", which keeps a missing credential distinct
// from one stored as an empty string.
std::string credential(const h_txn_t* txn, const char* key) {
  char* v = h_enc_dict_get_direct(txn->credentials.get(), key);
  std::string s = v ? v : "<absent>";
  free(v);
  return s;
}

// Credentials are moved out of the plain request into txn->credentials, and an empty one is
// removed without being stored: "mfa_code=" ends up in neither place. The third case sends
// USERNAME and Password, which must be recognized under their lower-case keys. apikey_auth becomes
// 1 only in the case that carries an API key id and secret.
TEST_F(TxnObject, CredentialsLeaveTheRequestEvenWhenEmpty) {
  struct Case {
    const char* request;
    const char* username;
    const char* apikey_id;
    int apikey_auth;
  };
  const Case cases[] = {
      {"h_action=txnrequest;username=Bob;password=pw;mfa_code=;profile_id=p1", "Bob", "<absent>",
       0},
      {"h_action=txnrequest;auth_apikey_id=k1;auth_apikey_secret=s;username=", "<absent>", "k1",
       1},
      {"h_action=txnrequest;USERNAME=Ann;Password=x", "Ann", "<absent>", 0},
  };
  // All six keys are checked in each case, also those its request never named, so profile_id
  // counts as a credential here too.
  const char* keys[] = {"username", "password",           "auth_apikey_id",
                        "auth_apikey_secret", "mfa_code", "profile_id"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    h_txn_t* txn = create(el_, c.request);
    for (const char* k : keys) EXPECT_FALSE(K_hash_dict_exists(txn->request.get(), k)) << k;
    EXPECT_EQ(credential(txn, "username"), c.username);
    EXPECT_EQ(credential(txn, "auth_apikey_id"), c.apikey_id);
    EXPECT_EQ(credential(txn, "mfa_code"), "<absent>") << "an empty credential was kept";
    EXPECT_EQ(txn->apikey_auth, c.apikey_auth);
    // An ordinary field must survive, otherwise emptying the whole request would pass the checks
    // above.
    EXPECT_EQ(value_of(txn->request.get(), "h_action"), "txnrequest");
    h_txn_destroy(txn);
  }
}

// Action and flag words match in any case, and flags are joined with "|". One unknown flag word
// voids the whole list: "key|bogus" gives 0, not H_FLAG_KEY. A missing or empty h_sysinfo means
// H_SYSINFO_STATS, but only when the action is sysinfo; with an unknown action both values stay 0.
TEST_F(TxnObject, RequestWordsAreParsedThroughTheVocabulary) {
  struct Case {
    const char* request;
    h_action_t action;
    h_flag_t flags;
    h_sysinfo_action_t sysinfo;
  };
  const Case cases[] = {
      {"h_action=TxnRequest;h_flags=key|NOSTANDIN", H_ACTION_TXNREQUEST,
       H_FLAG_KEY | H_FLAG_NOSTANDIN, 0},
      {"h_action=txnrequest;h_flags=key|bogus", H_ACTION_TXNREQUEST, 0, 0},
      {"h_action=sysinfo", H_ACTION_SYSINFO, 0, H_SYSINFO_STATS},
      {"h_action=sysinfo;h_sysinfo=", H_ACTION_SYSINFO, 0, H_SYSINFO_STATS},
      {"h_action=sysinfo;h_sysinfo=version", H_ACTION_SYSINFO, 0, H_SYSINFO_VERSION},
      {"h_action=nosuchaction;h_sysinfo=", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    h_txn_t* txn = create(el_, c.request);
    EXPECT_EQ(txn->action, c.action);
    EXPECT_EQ(txn->flags, c.flags);
    EXPECT_EQ(txn->sysinfo_action, c.sysinfo);
    h_txn_destroy(txn);
  }
}

TEST_F(TxnObject, StatusAndPingAreNotCountedAndStandaloneIsNotRunning) {
  struct Case {
    const char* action;
    uint64_t total;    // added to the total count
    uint64_t running;  // added to the running count while it lives
  };
  const Case cases[] = {
      {"txnrequest", 1, 1}, {"status", 0, 1}, {"ping", 0, 1}, {"standalone", 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    // Both counters are compared with a baseline taken before creation, so the test does not
    // depend on their starting at zero.
    uint64_t total = h_stats_total_trans();
    uint64_t running = h_txn_running_cnt();
    h_txn_t* txn = create(el_, std::string("h_action=") + c.action);
    EXPECT_EQ(h_stats_total_trans() - total, c.total);
    EXPECT_EQ(h_txn_running_cnt() - running, c.running);
    h_txn_destroy(txn);
    // For standalone this also shows that destroy does not take away a count that creation never
    // added.
    EXPECT_EQ(h_txn_running_cnt(), running);
  }
}

// The second argument of h_txn_isfinancial_running_user selects the kind of user: 0 for a
// username, 1 for an API key id. Three of the four transactions are financial, so the total grows
// by 3. Bob the username is held by a and b and goes from 2 to 1 to 0 as they end, while the API
// key id Bob depends on k alone.
TEST_F(TxnObject, FinancialUsersAreCountedPerUserUntilTheirLastTransactionEnds) {
  uint64_t financial = h_stats_total_financial_trans();
  h_txn_t* a = create(el_, "h_action=txnrequest;username=Bob;password=x");
  h_txn_t* b = create(el_, "h_action=txnquick;username=Bob;password=x");
  h_txn_t* k = create(el_, "h_action=txnfinish;auth_apikey_id=Bob;auth_apikey_secret=s");
  h_txn_t* other = create(el_, "h_action=deviceinfo;username=Eve;password=x");
  EXPECT_EQ(h_stats_total_financial_trans() - financial, 3u);
  EXPECT_TRUE(h_txn_isfinancial_running_user("Bob", 0));
  EXPECT_TRUE(h_txn_isfinancial_running_user("Bob", 1)) << "the API key id is its own user";
  EXPECT_FALSE(h_txn_isfinancial_running_user("Eve", 0)) << "deviceinfo is not financial";
  EXPECT_FALSE(h_txn_isfinancial_running_user("", 0));

  h_txn_destroy(a);
  EXPECT_TRUE(h_txn_isfinancial_running_user("Bob", 0)) << "one of Bob's two is still running";
  h_txn_destroy(b);
  EXPECT_FALSE(h_txn_isfinancial_running_user("Bob", 0));
  EXPECT_TRUE(h_txn_isfinancial_running_user("Bob", 1));
  h_txn_destroy(k);
  EXPECT_FALSE(h_txn_isfinancial_running_user("Bob", 1));
  h_txn_destroy(other);
}

TEST_F(TxnObject, GroupIdIsRandomAndEveryTransactionHasItsOwnLogId) {
  h_txn_t* a = create(el_, "h_action=txnrequest");
  h_txn_t* b = create(el_, "h_action=txnrequest");
  EXPECT_NE(a->log_id, b->log_id);
  std::string ga = value_of(a->kel_extra.get(), "h_groupid");
  std::string gb = value_of(b->kel_extra.get(), "h_groupid");
  EXPECT_FALSE(ga.empty());
  EXPECT_NE(ga, gb);
  // Digits only. An empty string would pass this check as well, which is why emptiness is tested
  // first.
  EXPECT_EQ(ga.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_TRUE(K_hash_dict_exists(a->kel_extra.get(), "h_version"));
  h_txn_destroy(a);
  h_txn_destroy(b);
}

TEST_F(TxnObject, HandleFindsTheTransactionOnlyWhileItLives) {
  h_txn_t* txn = create(el_, "h_action=txnrequest");
  void* handle = h_txn_handle(txn);
  h_txn_t* found = h_txn_from_handle(handle);
  EXPECT_EQ(found, txn);
  // A successful lookup returns the transaction with a reference added, which must be given back;
  // otherwise the record would outlive h_txn_destroy.
  h_txn_unref(found);
  h_txn_destroy(txn);
  EXPECT_EQ(h_txn_from_handle(handle), nullptr);

  // A new transaction never answers for an old handle.
  h_txn_t* next = create(el_, "h_action=txnrequest");
  // The allocator may place the new record where the old one was, so a handle that merely stood
  // for the address could match here.
  EXPECT_EQ(h_txn_from_handle(handle), nullptr);
  h_txn_destroy(next);
}

// Destroy marks the record and drops its contents at once, but the memory stays until the last
// reference goes. The extra reference is taken before h_txn_destroy, since afterwards txn could no
// longer be touched.
TEST_F(TxnObject, ReferenceKeepsTheRecordAfterDestroy) {
  h_txn_t* txn = create(el_, "h_action=txnrequest");
  h_txn_ref(txn);
  h_txn_destroy(txn);
  {
    // The lock is part of the record and still works after destroy. Each guard ends with its
    // block, so the lock is free before the next call and before the final unref, which may free
    // the lock with the record.
    std::lock_guard g(txn->lock);
    EXPECT_TRUE(txn->destroyed);
    EXPECT_EQ(txn->request, nullptr);
  }
  // Wake-ups of a destroyed transaction do nothing.
  h_txn_set_txn_canceled(txn, H_TXN_CANCELED, false);
  {
    std::lock_guard g(txn->lock);
    h_txn_queue_sm_runner(txn);
    // No timer means that no further run of the state machine was scheduled.
    EXPECT_EQ(txn->timer, nullptr);
  }
  h_txn_unref(txn);
}

TEST_F(TxnObject, NextStandaloneSaleStartsCleanAndKeepsTheRequestOnlyWhenAsked) {
  for (int keep : {0, 1}) {
    SCOPED_TRACE(keep);
    h_txn_t* txn = create(el_, "h_action=standalone;h_flags=key|avs|cvv|noconfirm;amount=5.00");
    // The record is given the leftovers of a finished sale, each different from its starting
    // value, so that a field the restart forgets shows up below.
    txn->standalone_keep_request = keep;
    txn->cancel_state = H_TXN_CANCELED;
    txn->result = H_ERRCODE_BAD_READ;
    txn->outcome = H_OUTCOME_APPROVED;
    txn->tip = "1.00";
    K_hash_dict_insert(txn->response.get(), "verbiage", "old");
    h_enc_dict_insert(txn->card_entry.get(), "account", "4111111111111111");
    h_txn_restart_standalone(txn);
    // These resets hold whether or not the request is kept; the card data in particular must not
    // reach the next sale.
    EXPECT_EQ(txn->cancel_state, H_TXN_RUNNING);
    EXPECT_EQ(txn->result, 0);
    EXPECT_EQ(txn->outcome, H_OUTCOME_NONE);
    EXPECT_TRUE(txn->tip.empty());
    EXPECT_EQ(K_hash_dict_count(txn->response.get()), 0u);
    EXPECT_EQ(h_enc_dict_num_keys(txn->card_entry.get()), 0u);
    if (keep) {
      EXPECT_EQ(value_of(txn->request.get(), "amount"), "5.00");
      EXPECT_EQ(txn->action, H_ACTION_STANDALONE);
      EXPECT_EQ(txn->flags, H_FLAG_KEY | H_FLAG_AVS | H_FLAG_CVV | H_FLAG_NOCONFIRM);
    } else {
      // Without the request the action falls back to txnrequest, and of the four flags only
      // noconfirm survives: key|avs|cvv|noconfirm becomes noconfirm.
      EXPECT_EQ(K_hash_dict_count(txn->request.get()), 0u);
      EXPECT_EQ(txn->action, H_ACTION_TXNREQUEST);
      EXPECT_EQ(txn->flags, H_FLAG_NOCONFIRM);
    }
    h_txn_destroy(txn);
  }
}

}  // namespace
}  // namespace h::testing
