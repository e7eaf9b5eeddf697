// The registry of running transactions: ids, matching a running transaction for another
// request, the reaper and cancel.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/results/match_tran.h"
#include "core/tests/txn_testing.h"

namespace h::testing {
namespace {

using Registry = TxnFixture;

// Destroys its own request dictionary before returning. The caller ends the transaction with
// h_txn_destroy, which also frees the id registered for it.
h_txn_t* create_txn(K_event_loop_t* el, const std::string& request) {
  K_hash_dict_t* req = make_request(request);
  h_txn_t* txn = h_txn_create(el, req, nullptr);
  K_hash_dict_destroy(req);
  return txn;
}

// h_txn_uid_add refuses an empty id, a null id and a null transaction, and sets h_id only on
// success. After the refused "id1", b still has no id and can take another one.
TEST_F(Registry, IdIsRegisteredOnceAndNeverEmpty) {
  h_txn_t* a = create_txn(el_, "h_action=txnstart");
  h_txn_t* b = create_txn(el_, "h_action=txnstart");
  EXPECT_FALSE(h_txn_uid_add("", a));
  EXPECT_FALSE(h_txn_uid_add(nullptr, a));
  EXPECT_FALSE(h_txn_uid_add("id1", nullptr));
  EXPECT_TRUE(h_txn_uid_add("id1", a));
  EXPECT_EQ(a->h_id, "id1");
  EXPECT_FALSE(h_txn_uid_add("id1", b)) << "a taken id was given twice";
  EXPECT_TRUE(b->h_id.empty());
  EXPECT_TRUE(h_txn_uid_add("h_int_id:7", b));
  h_txn_destroy(a);
  h_txn_destroy(b);
  // Destroy unregisters: the id is free again.
  h_txn_t* c = create_txn(el_, "h_action=txnstart");
  EXPECT_TRUE(h_txn_uid_add("id1", c));
  h_txn_destroy(c);
}

// The cases follow three steps: the request must carry an h_id, the id must be registered, and the
// user must agree. Username and profile are compared without regard to case, and the kind of login
// counts too. The password plays no part: the target has "p", while the matching askers send "x"
// and "y". Each failure leaves its own code and text in the asker's response.
TEST_F(Registry, RunningTransactionIsFoundOnlyForTheSameUser) {
  struct Case {
    const char* asker;
    bool found;
    const char* errorcode;
    const char* verbiage;
  };
  // The target: user "Clerk" with profile "Front".
  const Case cases[] = {
      {"h_action=status;h_id=T1;username=clerk;password=x;profile_id=FRONT", true, "", ""},
      {"h_action=cancel;h_id=T1;username=Clerk;password=y;profile_id=Front", true, "", ""},
      {"h_action=status;username=Clerk", false, "INVALID_USE", "h_id missing or invalid command"},
      {"h_action=status;h_id=nope;username=Clerk", false, "UID_NOT_FOUND",
       "No outstanding transaction found"},
      {"h_action=status;h_id=T1;username=Other;profile_id=Front", false, "INVALID_PARAM",
       "AUTHENTICATION MISMATCH"},
      {"h_action=status;h_id=T1;username=Clerk", false, "INVALID_PARAM",
       "AUTHENTICATION MISMATCH"},  // profile absent on one side only
      {"h_action=status;h_id=T1;auth_apikey_id=Clerk;profile_id=Front", false, "INVALID_PARAM",
       "AUTHENTICATION MISMATCH"},  // the same name, authenticated the other way
  };
  h_txn_t* target = create_txn(el_, "h_action=txnstart;username=Clerk;password=p;profile_id=Front");
  ASSERT_TRUE(h_txn_uid_add("T1", target));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asker);
    h_txn_t* asker = create_txn(el_, c.asker);
    h_txn_t* found = h_txn_get_match_tran(asker);
    EXPECT_EQ(found != nullptr, c.found);
    if (found) {
      EXPECT_EQ(found, target);
      EXPECT_FALSE(found->lock.try_lock()) << "the found transaction must come locked";
      // A match hands the target over with its lock held, so the caller must release it; here that
      // leaves it free for the next case.
      found->lock.unlock();
    } else {
      EXPECT_EQ(value_of(asker->response.get(), "h_errorcode"), c.errorcode);
      EXPECT_EQ(value_of(asker->response.get(), "verbiage"), c.verbiage);
      ASSERT_TRUE(target->lock.try_lock()) << "a failed match left the target locked";
      target->lock.unlock();
    }
    h_txn_destroy(asker);
  }
  h_txn_destroy(target);
}

// Key ids are compared without regard to case as well, "KEY9" against "Key9", and the differing
// secrets do not prevent the match.
TEST_F(Registry, ApiKeyUsersMatchByKeyId) {
  h_txn_t* target = create_txn(el_, "h_action=txnstart;auth_apikey_id=Key9;auth_apikey_secret=s");
  ASSERT_TRUE(h_txn_uid_add("T2", target));
  h_txn_t* asker =
      create_txn(el_, "h_action=status;h_id=T2;auth_apikey_id=KEY9;auth_apikey_secret=t");
  h_txn_t* found = h_txn_get_match_tran(asker);
  EXPECT_EQ(found, target);
  if (found) found->lock.unlock();
  h_txn_destroy(asker);
  h_txn_destroy(target);
}

// With the clock at 100, a reap time of 50 is due and 500 is not. Force drops only the comparison
// with the clock: an entry with reap time 0 is still left running, and so is the txnrequest,
// although its time of 50 has passed.
TEST_F(Registry, ReaperCancelsOnlyTxnstartsWhoseDeviceIsDue) {
  struct Entry {
    const char* id;
    const char* action;
    int64_t reap_time;  // 0: none
  };
  const Entry entries[] = {
      {"due", "txnstart", 50}, {"later", "txnstart", 500}, {"none", "txnstart", 0},
      {"request", "txnrequest", 50},
  };
  struct Case {
    bool force;
    // Slots not listed in a case are null, hence the check of id before the comparison below.
    const char* canceled[4];
  };
  const Case cases[] = {
      {false, {"due"}},
      {true, {"due", "later"}},  // force: every reap time, due or not
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.force);
    std::vector<h_txn_t*> txns;
    reap_times_.clear();
    now_ = 100;
    for (const Entry& e : entries) {
      h_txn_t* txn = create_txn(el_, std::string("h_action=") + e.action);
      ASSERT_TRUE(h_txn_uid_add(e.id, txn));
      // The times are filed under the transaction's id, so they must be in place before h_txn_reap
      // runs.
      reap_times_[e.id] = e.reap_time;
      txns.push_back(txn);
    }
    h_txn_reap(c.force);
    for (h_txn_t* txn : txns) {
      bool expect = false;
      for (const char* id : c.canceled)
        if (id && txn->h_id == id) expect = true;
      EXPECT_EQ(txn->cancel_state, expect ? H_TXN_CANCELED : H_TXN_RUNNING) << txn->h_id;
      // Destroying the transactions frees their ids, which the next round registers again.
      h_txn_destroy(txn);
    }
  }
}

// The first cancel fixes the state: the later H_TXN_TIMEDOUT does not replace H_TXN_CANCELED, and
// three calls reach the device once.
TEST_F(Registry, OnlyTheFirstCancelCountsAndTheDeviceIsAskedOnce) {
  FakeDevice dev;
  h_txn_t* txn = create_txn(el_, "h_action=txnrequest");
  txn->dev = dev.handle();
  h_txn_set_txn_canceled(txn, H_TXN_CANCELED, false);
  h_txn_set_txn_canceled(txn, H_TXN_CANCELED, false);
  h_txn_set_txn_canceled(txn, H_TXN_TIMEDOUT, false);
  EXPECT_EQ(txn->cancel_state, H_TXN_CANCELED);
  EXPECT_EQ(dev.cancels, 1);
  // The device is a local object of the test, so it is detached before the transaction is
  // destroyed.
  txn->dev = nullptr;
  h_txn_destroy(txn);
}

// Once finished is set, a cancel must not reach the device, even though txn->dev still points to
// it.
TEST_F(Registry, CancelAfterTheEndLeavesTheDeviceAlone) {
  FakeDevice dev;
  h_txn_t* txn = create_txn(el_, "h_action=txnrequest");
  txn->dev = dev.handle();
  txn->finished = 1;  // the device-done machine owns the device now
  h_txn_set_txn_canceled(txn, H_TXN_CANCELED, false);
  EXPECT_EQ(dev.cancels, 0);
  txn->dev = nullptr;
  h_txn_destroy(txn);
}

}  // namespace
}  // namespace h::testing
