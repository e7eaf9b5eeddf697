// The modifyconfig machine: admission, waiting for the running requests, saving and restarting,
// the failures of each step, and the parked requests that always go on afterwards.

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "core/tests/service_testing.h"

namespace h::testing {
namespace {

// A request that runs until the test lets it end.
std::atomic<bool> g_release{false};
// Returns WAIT while g_release is false, so the machine stays in this one state and its
// transaction goes on counting as running. Nothing here wakes it again: release_held() has to
// queue the runner once the flag is set.
K_state_machine_status_t state_hold(void* arg, uint64_t*) {
  if (!g_release) return K_STATE_MACHINE_WAIT;
  h_txn_set_result(T(arg), H_ERRCODE_SUCCESS, "held request done");
  return K_STATE_MACHINE_DONE;
}
K_state_machine_t* hold_machine() { return make_machine("Hold", {{1, "Holding", state_hold}}); }

K_state_machine_status_t state_done(void* arg, uint64_t*) {
  h_txn_set_result(T(arg), H_ERRCODE_SUCCESS, "parked request done");
  return K_STATE_MACHINE_DONE;
}
K_state_machine_t* quick_machine() { return make_machine("Quick", {{1, "Done", state_done}}); }

class Modify : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // The flag is global to the process and stays true after a test that released its request, so
    // each test has to close it again.
    g_release = false;
  }
  // The flag goes up before the runner is queued, so that state_hold finds it true when it runs
  // again. The runner is queued under the transaction's lock, as start() does.
  void release_held(h_txn_t* held) {
    g_release = true;
    std::lock_guard g(held->lock);
    h_txn_queue_sm_runner(held);
  }
  static std::string modify(const std::string& pairs) { return "h_action=modifyconfig;" + pairs; }
};

// The limit is written to disk only after the load, so the settings in memory do not know it.
// Saving cardwait must merge it in, and the restart must then use it: with max_connect=1 the first
// connect event returns false and the second true.
TEST_F(Modify, SavesTheKeysKeepingHandEditsAndRestartsTheDenyList) {
  open_store();
  // An administrator edits the file after the load.
  write_file(ini_, read_file(ini_) + "; added by hand\n[deny_list]\nmax_connect=1\n");
  start(modify("halvani.cardwait=45"), h_create_state_machine_modify_config());
  run();
  ASSERT_EQ(replies().size(), 1u);
  EXPECT_EQ(replies()[0].result, H_ERRCODE_SUCCESS);
  EXPECT_EQ(replies()[0].verbiage, "Configuration modified");
  EXPECT_FALSE(modify_is_pending());

  const std::string ini = read_file(ini_);
  EXPECT_TRUE(has(ini, "cardwait=45")) << ini;
  EXPECT_TRUE(has(ini, "; added by hand")) << ini;
  EXPECT_STREQ(h_settings_get_value(H_SETTINGS_HALVANI_CARDWAIT), "45");

  // The restarted deny list reads the limit merged from disk.
  EXPECT_FALSE(h::bl::record_event("198.51.100.1", nullptr, H_LOGID_CONN, H_BL_EVENT_CONNECT, 0,
                                   false));
  EXPECT_TRUE(h::bl::record_event("198.51.100.1", nullptr, H_LOGID_CONN, H_BL_EVENT_CONNECT, 0,
                                  false));
  // The store is open again.
  EXPECT_TRUE(db_check(nullptr));
  const std::string l = log();
  for (const char* line : {"Modify Configuration: Running ...",
                           "Modify Configuration: Disconnecting from Payment Server",
                           "Modify Configuration: Reinitialization starting",
                           "Modify Configuration: Complete"})
    EXPECT_TRUE(has(l, line)) << line;
}

// A value that differs only in the case of its letters is a change, and is saved.
TEST_F(Modify, ChangeOfLetterCaseIsSaved) {
  open_store("[halvani]\nguimode=normal\n");
  start(modify("halvani.guimode=Normal"), h_create_state_machine_modify_config());
  run();
  ASSERT_EQ(replies().size(), 1u);
  EXPECT_EQ(replies()[0].verbiage, "Configuration modified");
  EXPECT_TRUE(has(read_file(ini_), "guimode=Normal")) << read_file(ini_);
  EXPECT_STREQ(h_settings_get_value(H_SETTINGS_HALVANI_GUIMODE), "Normal");
}

TEST_F(Modify, DisabledOrAlreadyPendingIsRefusedAndChangesNothing) {
  struct Case {
    const char* setting;
    bool pending_before;
    int result;
    const char* verbiage;
  };
  // The second row has both reasons to refuse and gets the disabled answer, so that check comes
  // first. The third row has an empty enable_modifyconfig and is refused only as pending, so an
  // empty value does not disable the operation.
  const Case cases[] = {
      {"enable_modifyconfig=no\n", false, H_ERRCODE_INTERNAL_ERROR,
       "Modify config operation is disabled"},
      {"enable_modifyconfig=false\n", true, H_ERRCODE_INTERNAL_ERROR,
       "Modify config operation is disabled"},
      {"enable_modifyconfig=\n", true, H_ERRCODE_PENDING_TRAN,
       "Modify config operation already pending"},
      {"", true, H_ERRCODE_PENDING_TRAN, "Modify config operation already pending"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    open_store(std::string("[halvani]\n") + c.setting);
    const std::string before = read_file(ini_);
    {
      std::lock_guard lk(comm_mutex);
      modify_pending = c.pending_before;
    }
    const size_t n = replies().size();
    start(modify("halvani.cardwait=45"), h_create_state_machine_modify_config());
    run();
    ASSERT_EQ(replies().size(), n + 1);
    EXPECT_EQ(replies().back().result, c.result);
    EXPECT_EQ(replies().back().verbiage, c.verbiage);
    EXPECT_EQ(read_file(ini_), before);
    EXPECT_EQ(modify_is_pending(), c.pending_before) << "a refusal leaves the flag as it was";
    db_deinit();
  }
}

// While a request runs, modifyconfig waits; new requests wait in the parked list, do not count,
// and go on once it has finished.
TEST_F(Modify, WaitsForRunningRequestsAndReleasesParkedOnes) {
  open_store();
  h_txn_t* held = start("h_action=txnrequest", hold_machine());
  // The loop goes idle with the request still in state_hold, so it is running when the
  // modifyconfig comes.
  run();
  start(modify("halvani.cardwait=30"), h_create_state_machine_modify_config());
  run();
  EXPECT_TRUE(replies().empty());
  EXPECT_TRUE(modify_is_pending());
  // park() only appends to pending_trans, so this request runs only if the end of the modifyconfig
  // takes it from the list.
  park(make("h_action=txnrequest", quick_machine()));

  // A second modifyconfig meanwhile is refused at once.
  start(modify("halvani.cardwait=31"), h_create_state_machine_modify_config());
  run();
  ASSERT_EQ(replies().size(), 1u);
  EXPECT_EQ(replies()[0].verbiage, "Modify config operation already pending");

  release_held(held);
  run();
  // The refusal came first. After it the held request must end before the save, and the save
  // before the parked request, hence replies 1 to 3 in this order.
  ASSERT_EQ(replies().size(), 4u);
  EXPECT_EQ(replies()[1].verbiage, "held request done");
  EXPECT_EQ(replies()[2].verbiage, "Configuration modified");
  EXPECT_EQ(replies()[3].verbiage, "parked request done");
  EXPECT_EQ(h_txn_pending_cnt(), 0u);
  EXPECT_FALSE(modify_is_pending());
  // 30 is from the waiting request; 31 would mean the refused one had been applied.
  EXPECT_STREQ(h_settings_get_value(H_SETTINGS_HALVANI_CARDWAIT), "30");
}

struct FailureCase {
  const char* name;
  std::string pairs;
  int result;
  const char* verbiage;  // the start of it
  // Whether db_conn_pool() still gives a pool at the end; the case where the database cannot open
  // leaves none.
  bool store_open_after;
};

TEST_F(Modify, FailuresEndTheRequestAndReleaseTheParkedOnes) {
  // Each case fails at a different step. The logging path lies below ini_, a regular file, so no
  // directory can be made there. The database case expects an empty verbiage, which any text
  // starts with, so the later check for a non-empty reply is what counts for it.
  const FailureCase cases[] = {
      {"bad payment server port", "payment_server.port=99999", H_ERRCODE_FAILURE,
       "Payment Server port (99999) is invalid", true},
      {"database cannot open", "db.connection=path=/nonexistent/dir/x.db", H_ERRCODE_FAILURE,
       "", false},
      {"logging cannot start", "logging.file_directory=" + ini_ + "/logs", H_ERRCODE_FAILURE,
       "Failed to create data directory for Halvani log files", true},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    open_store();
    const size_t n = replies().size();
    start(modify(c.pairs), h_create_state_machine_modify_config());
    park(make("h_action=txnrequest", quick_machine()));
    run();
    ASSERT_EQ(replies().size(), n + 2);
    EXPECT_EQ(replies()[n].result, c.result);
    // rfind with position 0 can match only at the start, so a result of 0 means the reply begins
    // with the expected text.
    EXPECT_EQ(replies()[n].verbiage.rfind(c.verbiage, 0), 0u) << replies()[n].verbiage;
    EXPECT_FALSE(replies()[n].verbiage.empty());
    EXPECT_EQ(replies()[n + 1].verbiage, "parked request done");
    EXPECT_FALSE(modify_is_pending());
    EXPECT_EQ(db_conn_pool() != nullptr, c.store_open_after);
    db_deinit();
    h_logging_deinit();
  }
}

// The client of a waiting modifyconfig goes away: the request ends canceled and the requests
// it held back go on.
TEST_F(Modify, CancelWhileWaitingLetsTheParkedRequestsGo) {
  open_store();
  h_txn_t* held = start("h_action=txnrequest", hold_machine());
  h_txn_t* mc = start(modify("halvani.cardwait=30"), h_create_state_machine_modify_config());
  run();
  park(make("h_action=txnrequest", quick_machine()));
  ASSERT_TRUE(modify_is_pending());
  h_txn_set_txn_canceled(mc, H_TXN_CANCELED, false);
  run();
  EXPECT_FALSE(modify_is_pending());
  EXPECT_FALSE(h::service::TEST_modify_owner_set());
  ASSERT_EQ(replies().size(), 2u);
  EXPECT_EQ(replies()[0].result, H_ERRCODE_CANCELED);
  EXPECT_EQ(replies()[1].verbiage, "parked request done");
  EXPECT_STRNE(h_settings_get_value(H_SETTINGS_HALVANI_CARDWAIT), "30");
  // TearDown waits for every transaction to end, so the held one has to be let go here, or that
  // wait runs into its bound and fails.
  release_held(held);
  run();
}

// A modifyconfig waits for running requests, so parking one that acts on a running transaction,
// such as txnfinish, could hold up the very request being waited for. A modifyconfig is not parked
// either, which is why a second one is refused at once.
TEST_F(Modify, RequestsAimedAtARunningTransactionAreNeverParked) {
  struct Case {
    const char* action;
    bool parked;
  };
  const Case cases[] = {{"status", false},        {"cancel", false},     {"txnfinish", false},
                        {"devicepolemsg", false}, {"externalselect", false},
                        {"modifyconfig", false},  {"txnrequest", true},  {"txnstart", true},
                        {"ping", true},           {"deviceinfo", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    K_hash_dict_t* req = make_request(std::string("h_action=") + c.action);
    h_txn_t* txn = h_txn_create(nullptr, req, nullptr);
    K_hash_dict_destroy(req);
    EXPECT_EQ(h_modify_config_may_park(txn), c.parked);
    h_txn_destroy(txn);
  }
}

}  // namespace
}  // namespace h::testing
