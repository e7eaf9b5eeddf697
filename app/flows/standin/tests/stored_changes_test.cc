// Updates and voids of stored transactions (in the store, or at the server once uploaded), the
// upload lock, the void of a standin approval that the reversal runs, the upload start, and the
// machines the dispatcher and the standin table get.

#include <gtest/gtest.h>

#include "core/runner/runner.h"
#include "stored_testing.h"

namespace h::flowtest {
namespace {

// Sends update, void and send requests for stored transactions and checks the reply, the rows left
// behind and what reached the simulator. SetUp stores a fixed set of ids, each in a different
// situation, and the tests choose an id for the situation they need. Ages are counted from kNow,
// where the test clock starts, because an upload lock holds only for a limited time after the last
// send. The last two tests work on the flow table itself, replacing one machine or taking the
// flows off and on. The whole suite runs once for each database driver.
constexpr int64_t kNow = 1'800'000'000;

// The upload job's send machine: counts its jobs and ends at once.
int g_jobs = 0;
// The upload runs apart from the request that starts it, so this count is how a test learns that a
// job ran.
K_state_machine_status_t state_job(void*, uint64_t*) {
  ++g_jobs;
  return K_STATE_MACHINE_DONE;
}
// Stands in for the table's stored_send_machine: starting an upload can be observed while no
// stored row is sent or changed.
K_state_machine_t* stub_send_machine(h_uptxn_t*) {
  K_state_machine_t* m = K_state_machine_create(0, "Stub send", H_SM_FLAGS);
  K_state_machine_insert_state(m, 1, 0, "Sending", state_job, nullptr, 0);
  return m;
}

class StoredChanges : public StoredTest {
 protected:
  // Seeds the rows afresh for each test, so a test may change or remove them without affecting
  // another.
  void SetUp() override {
    StoredTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function; without this
    // check the seeding would go on against a store that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    // H101, H102 standins; H103 sent 100 s ago (its upload is under way), H104 sent 601 s ago;
    // H105 another user's; H106 a tab; H107, H108 uploaded with replies 9007 and 9008.
    for (int64_t id : {101, 102})
      store(id, 1, kNow - 50, 500, {{"action", "sale"}, {"clerkid", "old"}, {"amount", "5.00"}});
    // H103 and H104 differ only in the last send time, so only the lock's age can set them apart:
    // 100 s is within the 600 s, 601 s is just past it.
    store(103, 1, kNow - 900, 500, {{"action", "sale"}}, kNow - 100);
    store(104, 1, kNow - 900, 500, {{"action", "sale"}}, kNow - 601);
    // Last sent at 0, so a refusal of H105 comes from its owner and not from a lock.
    store(105, 1, kNow - 50, 500, {{"action", "sale"}}, 0, "12345");
    store(106, 2, kNow - 50, 1000, {{"action", "sale"}, {"amount", "10.00"}});
    // The ttid in the reply is the server's own id. Later requests name H107, and the server has
    // to be asked about 9007.
    uploaded(107, 9007, kNow - 10, {{"amount", "5.00"}}, {{"code", "AUTH"}, {"ttid", "9007"}});
    uploaded(108, 9008, kNow - 10, {{"amount", "5.00"}}, {{"code", "AUTH"}, {"ttid", "9008"}});
  }

  std::string stored_value(int64_t id, const char* key) {
    return db().value("SELECT \"val\" FROM \"stored_trans\" WHERE \"h_ttid\" = ? AND \"key\" = ?",
                      {K_sql_int64(id), K_sql_text(key)});
  }
  std::string meta_amount(int64_t id) {
    return db().value("SELECT \"amount\" FROM \"stored_trans_meta\" WHERE \"h_ttid\" = ?",
                      {K_sql_int64(id)});
  }
  // The server's last request.
  std::map<std::string, std::string> last_sent() {
    auto all = sim_requests();
    // back() on an empty list is undefined. With an empty map the caller's at() throws instead,
    // which fails the test.
    return all.empty() ? std::map<std::string, std::string>{} : all.back();
  }

  support::TestWallClock clock_{kNow};
};

// One request that must be turned down. The update test holds only the tail of the request here
// and adds the common start itself; the void test holds whole requests.
struct Refusal {
  const char* request;
  int result;
  const char* verbiage;
};

TEST_P(StoredChanges, UpdateChangesTheStoredPairsAndAmount) {
  Reply r = send("h_action=standin;h_standin=update;h_ttid=H101;clerkid=new;amount=7.00");
  ASSERT_EQ(r.result, H_ERRCODE_SUCCESS) << pair_of(r, "verbiage");
  EXPECT_EQ(pair_of(r, "verbiage"), "Success: Transaction updated");
  EXPECT_EQ(stored_value(101, "clerkid"), "new");
  EXPECT_EQ(stored_value(101, "amount"), "7.00");
  // The amount is kept twice, as text in the pairs and as cents in the meta row, and an update has
  // to move both: 7.00 and 700.
  EXPECT_EQ(meta_amount(101), "700");
  // H102 was stored with the same pairs, so its old clerkid shows that the update touched one id
  // only.
  EXPECT_EQ(stored_value(102, "clerkid"), "old");

  // An update that names nothing to change is still a success, told apart by its wording.
  r = send("h_action=standin;h_standin=update;h_ttid=H102");
  ASSERT_EQ(r.result, H_ERRCODE_SUCCESS);
  EXPECT_EQ(pair_of(r, "verbiage"), "Success: No data updated");

  // h_up_amount is added to the stored amount rather than replacing it: 10.00 + 5.00 gives 15.00,
  // or 1500 cents.
  r = send("h_action=tab;h_tab=update;h_ttid=H106;h_up_amount=5.00");
  ASSERT_EQ(r.result, H_ERRCODE_SUCCESS) << pair_of(r, "verbiage");
  EXPECT_EQ(meta_amount(106), "1500");
  EXPECT_EQ(stored_value(106, "amount"), "15.00");

  // A lock older than the upload's 600 s no longer holds.
  r = send("h_action=standin;h_standin=update;h_ttid=H104;clerkid=late");
  ASSERT_EQ(r.result, H_ERRCODE_SUCCESS) << pair_of(r, "verbiage");
  EXPECT_EQ(stored_value(104, "clerkid"), "late");
}

TEST_P(StoredChanges, UpdateRefusals) {
  // An unknown id, another user's id and a tab's id get the same answer, so the reply does not
  // reveal that H105 exists.
  const Refusal cases[] = {
      {"h_ttid=H103;clerkid=x", H_ERRCODE_INVALID_PARAM, "ttid currently locked"},
      {"h_ttid=H999;clerkid=x", H_ERRCODE_INVALID_PARAM, "ttid not found for user"},
      {"h_ttid=H105;clerkid=x", H_ERRCODE_INVALID_PARAM, "ttid not found for user"},
      {"h_ttid=H106;clerkid=x", H_ERRCODE_INVALID_PARAM, "ttid not found for user"},
      {"clerkid=x", H_ERRCODE_MISSING_PARAM, "Missing parameter: ttid/h_ttid"},
      {"h_ttid=H101;amount=0.00", H_ERRCODE_INVALID_PARAM, "Amount cannot be <= $0"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.request);
    const Reply r = send(std::string("h_action=standin;h_standin=update;") + c.request);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(pair_of(r, "verbiage"), c.verbiage);
  }
  EXPECT_EQ(stored_value(103, "clerkid"), "<none>");
  EXPECT_EQ(stored_value(105, "clerkid"), "<none>");
  // The zero amount was refused before the meta row was written.
  EXPECT_EQ(meta_amount(101), "500");
  // A tab update reaches tabs only.
  const Reply tab = send("h_action=tab;h_tab=update;h_ttid=H101;clerkid=x");
  EXPECT_EQ(pair_of(tab, "verbiage"), "ttid not found for user");
  EXPECT_EQ(stored_value(101, "clerkid"), "old");
}

TEST_P(StoredChanges, UpdateOfAnUploadedTransactionIsAFieldEditAtTheServer) {
  const Reply r = send("h_action=standin;h_standin=update;h_ttid=H107;clerkid=new");
  EXPECT_EQ(r.result, H_ERRCODE_SUCCESS) << pair_of(r, "verbiage");
  const auto sent = last_sent();
  EXPECT_EQ(sent.at("action"), "admin");
  EXPECT_EQ(sent.at("admin"), "fieldedit");
  // H107 has become 9007, the ttid from the stored reply.
  EXPECT_EQ(sent.at("ttid"), "9007");
  EXPECT_EQ(sent.at("clerkid"), "new");
}

TEST_P(StoredChanges, VoidRemovesTheTransactionUnlessItsUploadIsUnderWay) {
  Reply r = send("h_action=standin;h_standin=void;h_ttid=H101");
  ASSERT_EQ(r.result, H_ERRCODE_SUCCESS) << pair_of(r, "verbiage");
  EXPECT_EQ(pair_of(r, "verbiage"), "Success: Transaction voided");
  // The meta row and the pairs are separate tables, and a void has to clear both.
  EXPECT_EQ(count("stored_trans_meta", 101), 0);
  EXPECT_EQ(count("stored_trans", 101), 0);
  EXPECT_EQ(count("stored_trans_meta", 102), 1);

  // H101 is refused here because the void above already removed it, so this table must come after
  // that void. H102 exists but is no tab, so the tab request does not find it.
  const Refusal cases[] = {
      {"h_action=standin;h_standin=void;h_ttid=H103", H_ERRCODE_INVALID_PARAM,
       "ttid currently locked"},
      {"h_action=standin;h_standin=void;h_ttid=H101", H_ERRCODE_INVALID_PARAM,
       "ttid not found for user"},
      {"h_action=standin;h_standin=void;h_ttid=H105", H_ERRCODE_INVALID_PARAM,
       "ttid not found for user"},
      {"h_action=tab;h_tab=void;h_ttid=H102", H_ERRCODE_INVALID_PARAM, "ttid not found for user"},
      {"h_action=standin;h_standin=void", H_ERRCODE_MISSING_PARAM,
       "Missing parameter: ttid/h_ttid"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.request);
    r = send(c.request);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(pair_of(r, "verbiage"), c.verbiage);
  }
  // H103 was stored with a single pair, its action, which must still be there.
  EXPECT_EQ(count("stored_trans", 103), 1);
  EXPECT_EQ(count("stored_trans_meta", 105), 1);
  EXPECT_EQ(count("stored_trans_meta", 102), 1);

  ASSERT_EQ(send("h_action=tab;h_tab=void;h_ttid=H106").result, H_ERRCODE_SUCCESS);
  EXPECT_EQ(count("stored_trans_meta", 106), 0);
  // The last send of H104 is 601 s old, so its lock has run out and the void goes through.
  ASSERT_EQ(send("h_action=standin;h_standin=void;h_ttid=H104").result, H_ERRCODE_SUCCESS);
  EXPECT_EQ(count("stored_trans_meta", 104), 0);
}

TEST_P(StoredChanges, VoidOfAnUploadedTransactionReversesItThenDropsTheReplyCopy) {
  // The decline is tied to ttid 9008 and added ahead of the general approval, so the reversal of
  // 9007 is approved and that of 9008 declined.
  paysim::Rule decline = rule("reversal", paysim::Act::kDecline);
  decline.when = {{"ttid", "9008"}};
  server_->add_rule(decline);
  server_->add_rule(rule("reversal", paysim::Act::kApprove));

  Reply r = send("h_action=standin;h_standin=void;h_ttid=H107");
  EXPECT_EQ(r.result, H_ERRCODE_SUCCESS) << pair_of(r, "verbiage");
  auto sent = last_sent();
  EXPECT_EQ(sent.at("action"), "reversal");
  EXPECT_EQ(sent.at("ttid"), "9007");
  // The reply copy goes only once the server has approved the reversal, and again from both of its
  // tables.
  EXPECT_EQ(count("stored_response_meta", 107), 0);
  EXPECT_EQ(count("stored_response", 107), 0);

  // A reversal the server refused leaves the reply copy: the transaction stands there.
  r = send("h_action=standin;h_standin=void;h_ttid=H108");
  EXPECT_NE(r.result, H_ERRCODE_SUCCESS);
  EXPECT_EQ(pair_of(r, "code"), "DENY");
  EXPECT_EQ(last_sent().at("ttid"), "9008");
  EXPECT_EQ(count("stored_response_meta", 108), 1);
}

// The reversal of a standin approval: the transaction's own "H" ttid, its user already known.
K_state_machine_status_t state_take_ttid(void* arg, uint64_t*) {
  h_txn_t* txn = static_cast<h_txn_t*>(arg);
  // The test passes the id as t_ttid, and this state puts it on the transaction before the void
  // machine runs.
  txn->ttid = h::dict_value(txn->request, "t_ttid");
  return K_STATE_MACHINE_NEXT;
}
// Builds the two steps in order: the ttid is set on the transaction first, then the table's void
// machine runs as a sub machine.
K_state_machine_t* reversal_void() {
  K_state_machine_t* m = K_state_machine_create(0, "Reversal void", H_SM_FLAGS);
  K_state_machine_insert_state(m, 1, 0, "Taking the ttid", state_take_ttid, nullptr, 0);
  K_state_machine_t* sub = h::flows::standin().stored_void_machine();
  K_state_machine_insert_sub_state_machine(m, 2, 0, "Voiding stored transaction", sub, nullptr,
                                           nullptr, nullptr, 0);
  // The inserted sub machine does not depend on this handle, which is still the caller's to
  // destroy.
  K_state_machine_destroy(sub);
  return wrapped(m);
}

TEST_P(StoredChanges, TheReversalsVoidRemovesTheApprovalAndRefusesOneBeingUploaded) {
  // reversal_void() calls through this member, so a null one has to end the test here.
  ASSERT_NE(h::flows::standin().stored_void_machine, nullptr);
  // user_ is text read as a signed number, while t_user is written unsigned: -1 would be sent as
  // 4294967295.
  const std::string user = "t_user=" + std::to_string(static_cast<uint32_t>(std::stoll(user_)));
  Reply r = run_request("h_action=txnrequest;action=sale;t_ttid=H101;" + user, reversal_void());
  // A void that succeeds leaves the transaction's result at its initial value, while the refusals
  // below do set one.
  EXPECT_EQ(r.result, H_ERRCODE_FAILURE_INITIAL) << "the reversal keeps its own result";
  EXPECT_EQ(count("stored_trans_meta", 101), 0);
  EXPECT_EQ(count("stored_trans", 101), 0);

  // A standin approval whose upload is under way may reach the server: not voided here.
  r = run_request("h_action=txnrequest;action=sale;t_ttid=H103;" + user, reversal_void());
  EXPECT_EQ(r.result, H_ERRCODE_INVALID_PARAM);
  EXPECT_EQ(pair_of(r, "verbiage"), "ttid currently locked");
  EXPECT_EQ(count("stored_trans_meta", 103), 1);

  // An "H" id with no row, an id without the "H" and an empty id are refused alike.
  for (const char* ttid : {"H999", "9001", ""}) {
    SCOPED_TRACE(ttid);
    r = run_request("h_action=txnrequest;action=sale;t_ttid=" + std::string(ttid) + ";" + user,
                    reversal_void());
    EXPECT_EQ(r.result, H_ERRCODE_INVALID_PARAM);
    EXPECT_EQ(pair_of(r, "verbiage"), "ttid not found for user");
  }
}

TEST_P(StoredChanges, SendChecksThePasswordOnlineAndStartsTheUploadWithoutWaiting) {
  // Works on a copy of the current table, so the other members stay as they were when it is set
  // again with one machine replaced.
  h_flow_standin_t st = h::flows::standin();
  st.stored_send_machine = stub_send_machine;
  h_flow_set_standin(&st);
  // The counter is global and the test runs again for each driver.
  g_jobs = 0;
  const size_t before = server_->requests().size();
  const Reply r = send("h_action=standin;h_standin=send");
  ASSERT_EQ(r.result, H_ERRCODE_SUCCESS) << pair_of(r, "verbiage");
  EXPECT_EQ(pair_of(r, "verbiage"), "Stored transaction upload initiated");
  auto sent = sim_requests();
  // Exactly one new request, the password check: the stub sends nothing, so a second one would
  // come from the request itself.
  ASSERT_EQ(sent.size(), before + 1);
  EXPECT_EQ(sent.back().at("action"), "chkpwd");
  // The reply is already in hand at this point; the loop has to run on for the job to take its
  // turn.
  run_until([] { return g_jobs == 1; }, "the upload job");
  EXPECT_EQ(g_jobs, 1);

  server_->set_refuse_connections(true);
  // Refusing connections stops new ones only, so the open link has to be dropped as well.
  comm_kelvara_disconnect();
  const Reply offline = send("h_action=standin;h_standin=send");
  EXPECT_NE(offline.result, H_ERRCODE_SUCCESS) << "send checks online only";
  // A failed password check must start no job, so the count stays at 1.
  EXPECT_EQ(g_jobs, 1);
}

TEST_P(StoredChanges, EverySubActionHasItsMachineAndEveryStandinMemberIsInstalled) {
  struct Case {
    const char* request;
    const char* machine;
  };
  // Update, void, list and totals expect the same machine under both actions; the rest are listed
  // for standin only.
  const Case cases[] = {
      {"h_action=standin;h_standin=update", "Updating stored transaction data"},
      {"h_action=standin;h_standin=send", "Sending transactions"},
      {"h_action=standin;h_standin=void", "Voiding stored transaction data"},
      {"h_action=standin;h_standin=list", "Listing stored transaction data"},
      {"h_action=standin;h_standin=totals", "Getting stored transaction totals"},
      {"h_action=standin;h_standin=getresp", "Getting stored transaction response"},
      {"h_action=standin;h_standin=listresp", "Listing stored response data"},
      {"h_action=standin;h_standin=delresp", "Deleting stored transaction response"},
      {"h_action=standin;h_standin=activity", "Getting standin authorization activity"},
      {"h_action=tab;h_tab=update", "Updating stored transaction data"},
      {"h_action=tab;h_tab=void", "Voiding stored transaction data"},
      {"h_action=tab;h_tab=list", "Listing stored transaction data"},
      {"h_action=tab;h_tab=totals", "Getting stored transaction totals"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    K_hash_dict_t* req = make_request(c.request);
    h_txn_t* txn = h_txn_create(el_, req, nullptr);
    // The transaction does not depend on the caller's dictionary, which can go at once.
    K_hash_dict_destroy(req);
    // The action read from the request picks the dispatch slot, and the sub-action then decides
    // which machine is built.
    const bool tab = txn->action == H_ACTION_TAB;
    K_state_machine_t* m = h::dispatch::new_machine(
        tab ? H_DISPATCH_SM_TAB_STORED : H_DISPATCH_SM_STANDIN_STORED, txn);
    // Fatal, because the description is read from the machine next.
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(K_state_machine_get_description(m), c.machine);
    K_state_machine_destroy(m);
    h_txn_destroy(txn);
  }

  // The standin machines of every family are there once the flows are on, and none once they are
  // off again.
  h::flows::uninstall();
  h::flows::install();
  using M = h::flows::Machine;
  for (M which : {M::kStoredSend, M::kStoreTranMaybe, M::kStoreTab, M::kStoreTran, M::kStoredVoid}) {
    SCOPED_TRACE(static_cast<int>(which));
    K_state_machine_t* m = h::flows::machine(which, nullptr);
    EXPECT_NE(m, nullptr);
    // Each lookup hands over a machine that the caller has to destroy.
    K_state_machine_destroy(m);
  }
  h::flows::uninstall();
  EXPECT_EQ(h::flows::machine(M::kStoredSend, nullptr), nullptr);
  EXPECT_EQ(h::flows::machine(M::kStoredVoid, nullptr), nullptr);
  {
    K_hash_dict_t* req = make_request("h_action=standin;h_standin=list");
    h_txn_t* txn = h_txn_create(el_, req, nullptr);
    K_hash_dict_destroy(req);
    // With the flows off the dispatcher has no machine to give either, and answers null.
    EXPECT_EQ(h::dispatch::new_machine(H_DISPATCH_SM_STANDIN_STORED, txn), nullptr);
    h_txn_destroy(txn);
  }
  // The flows are shared by the whole process, so they are put back for the tests that follow.
  h::flows::install();
}

// A driver added to sqldrivers::all() gets the whole suite without a change here.
INSTANTIATE_TEST_SUITE_P(All, StoredChanges, ::testing::ValuesIn(sqldrivers::all()),
                         sqldrivers::param_name);

}  // namespace
}  // namespace h::flowtest
