// The stored-upload starter and job runner, and the resume of transactions parked during a
// modifyconfig.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/client/comm.h"
#include "core/tests/txn_testing.h"

namespace h::testing {
namespace {

// The client connections' modifyconfig flag and parked transactions.
void set_modify_pending(bool on) {
  std::lock_guard lk(comm_mutex);
  modify_pending = on ? 1 : 0;
}
// Puts the transaction on the list by hand, under the same mutex that guards modify_pending, since
// no client connection does it in these tests.
void park(h_txn_t* txn) {
  std::lock_guard lk(comm_mutex);
  pending_trans.push_back(txn);
}
bool none_parked() { return h_txn_pending_cnt() == 0; }

// The send machine of the upload job: waits until released.
int g_machines = 0;
bool g_upload_release = false;
h_uptxn_t* g_job = nullptr;
K_state_machine_status_t state_upload(void* arg, uint64_t*) {
  // The state's argument is the job itself; keeping it lets the test wake the waiting job later.
  g_job = static_cast<h_uptxn_t*>(arg);
  return g_upload_release ? K_STATE_MACHINE_NEXT : K_STATE_MACHINE_WAIT;
}
K_state_machine_t* send_machine(h_uptxn_t*) {
  // Counts the machines built, which is how the tests tell an accepted start from an ignored one.
  ++g_machines;
  return make_machine("Stored send", {{1, "Sending stored transactions", state_upload}});
}

class Upload : public TxnFixture {
 protected:
  void SetUp() override {
    TxnFixture::SetUp();
    set_modify_pending(false);
    g_machines = 0;
    g_upload_release = false;
    g_job = nullptr;
    // The members left NULL make the other standin machines missing, so only the upload's send
    // machine can run here.
    h_flow_standin_t standin{};
    standin.stored_send_machine = send_machine;
    h_flow_set_standin(&standin);
  }
  void start_upload() { sm_store_tran_upload_starter(el_, K_EVENT_OTHER, nullptr, el_); }
};

TEST_F(Upload, OneUploadAtATimeAndNoneDuringAModifyConfig) {
  // Taken as a baseline, so the check does not depend on what else counts as running.
  const uint64_t running = h_txn_running_cnt();
  start_upload();
  run();
  ASSERT_EQ(g_machines, 1);
  ASSERT_NE(g_job, nullptr);
  EXPECT_EQ(h_txn_running_cnt(), running + 1) << "the job counts as running";

  start_upload();  // already running
  run();
  EXPECT_EQ(g_machines, 1);

  // The flag has to be set before the job is queued: state_upload reads it when it runs and would
  // otherwise answer WAIT again.
  g_upload_release = true;
  h_uptxn_queue_sm_runner(g_job);
  run();
  EXPECT_EQ(h_txn_running_cnt(), running);

  // The earlier job has ended by now, so only the flag can hold this start back.
  set_modify_pending(true);
  start_upload();
  run();
  EXPECT_EQ(g_machines, 1);

  set_modify_pending(false);
  start_upload();
  run();
  EXPECT_EQ(g_machines, 2) << "a finished upload must let the next one start";
}

std::vector<std::string> g_order;
K_state_machine_status_t state_record(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  g_order.push_back(value_of(txn->request.get(), "n"));
  h_txn_set_result(txn, H_ERRCODE_SUCCESS, "resumed");
  return K_STATE_MACHINE_NEXT;
}

TEST_F(Upload, ResumeStartsEveryParkedTransactionLastParkedFirst) {
  g_order.clear();
  for (const char* n : {"1", "2", "3"}) {
    K_hash_dict_t* req = make_request(std::string("h_action=deviceinfo;n=") + n);
    h_txn_t* txn = h_txn_create(el_, req, fake_comm());
    // The test lets go of its dictionary here, while state_record later reads n from txn->request;
    // the transaction needs its own hold on the request.
    K_hash_dict_destroy(req);
    txn->sm = make_machine("Flow", {{1, "Record", state_record}});
    txn->runner = sm_trans_runner;
    park(txn);  // parked: created, never queued
  }
  // Running the loop before the resume shows that parking alone starts nothing.
  run();
  EXPECT_TRUE(g_order.empty());
  sm_resume_runner(el_, K_EVENT_OTHER, nullptr, nullptr);
  run();
  // Parked as 1, 2, 3 with push_back and started from the back of the list, hence 3, 2, 1.
  EXPECT_EQ(g_order, (std::vector<std::string>{"3", "2", "1"}));
  EXPECT_EQ(replies().size(), 3u);
  EXPECT_TRUE(none_parked());
}

}  // namespace
}  // namespace h::testing
