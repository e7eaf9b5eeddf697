#pragma once
// The service machines' harness: an open store in a scratch configuration directory, one loop on
// a virtual clock driven by the test thread, transactions with real client links (no connection
// behind them), the client side's parked list and lock, and the replies the runners write.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/client/comm.h"
#include "core/denylist/denylist.h"
#include "core/runner/runner.h"
#include "core/service/service.h"
#include "core/tests/store_testing.h"
#include "core/tests/txn_testing.h"

namespace h::testing {

struct ServiceReply {
  int result = 0;
  std::string verbiage;
  int32_t http_code = 0;
  std::string action;
};

// The registry's calls as the composition root makes them for the service: the links destroyed
// and a waiting modifyconfig woken.
class ServiceServices final : public h::txn::Services {
 public:
  ServiceServices() : h::txn::Services(h::txn::RunningDecCalls::kWhenWanted) {}
  void comm_destroy(comm_state_t* comm) override { comm_state_destroy(comm); }
  void running_dec(uint64_t running_left) override { h_modify_config_running_dec(running_left); }
  bool running_dec_wanted() override { return h_modify_config_running_dec_wanted(); }
};

class ServiceTest : public StoreFixture {
 protected:
  void SetUp() override {
    current_ = this;
    h_txn_init();
    h_txn_set_services(&services_);
    h::flows::TEST_clear();
    h::runner::TEST_set_reply_writer(&ServiceTest::record);
    el_ = K_event_loop_create_virtual(1);
  }
  void TearDown() override {
    run_until([] { return h_txn_running_cnt() == 0; }, "every transaction to end");
    EXPECT_EQ(h_txn_running_cnt(), 0u) << "a transaction was left alive";
    K_event_loop_destroy(el_);
    h::flows::TEST_clear();
    h::runner::TEST_set_reply_writer(nullptr);
    h_txn_set_services(nullptr);
    h_txn_deinit();
    h_bl_deinit();
    {
      std::lock_guard lk(comm_mutex);
      modify_pending = 0;
    }
    StoreFixture::TearDown();
    current_ = nullptr;
  }

  // Loads the configuration and opens the store.
  void open_store(const std::string& sections = "") {
    configure(sections);
    std::string err;
    ASSERT_TRUE(open(&err)) << err;
    h_bl_init();
  }

  // A transaction of `request` on a client link of `kind`, running `sm`.
  h_txn_t* make(const std::string& request, K_state_machine_t* sm,
                comm_type_t kind = COMM_TYPE_STD) {
    K_hash_dict_t* req = make_request(request);
    comm_state_t* comm = comm_state_create();
    comm->kind = kind;
    h_txn_t* txn = h_txn_create(el_, req, comm);
    K_hash_dict_destroy(req);
    txn->sm = sm;
    txn->runner = sm_trans_runner;
    return txn;
  }
  h_txn_t* start(const std::string& request, K_state_machine_t* sm,
                 comm_type_t kind = COMM_TYPE_STD) {
    h_txn_t* txn = make(request, sm, kind);
    std::lock_guard g(txn->lock);
    h_txn_queue_sm_runner(txn);
    return txn;
  }
  // Parks `txn` as the client side does while a modifyconfig is pending.
  void park(h_txn_t* txn) {
    std::lock_guard lk(comm_mutex);
    pending_trans.push_back(txn);
  }

  // Turns the loop until nothing is left to run on it. Database jobs run on the SQL pool meanwhile:
  // wait for what they lead to with run_until.
  void run() { K_event_loop_run_until_idle(el_); }
  // Turns the loop, yielding while a turn runs nothing, until `done` holds; a bound on idle turns
  // turns a hang into a failure.
  template <typename Pred>
  void run_until(Pred done, const char* what) {
    for (long idle = 0; !done(); ) {
      if (K_event_loop_run_once(el_)) {
        idle = 0;
      } else if (++idle > 20000000) {
        ADD_FAILURE() << "gave up waiting for " << what;
        return;
      } else {
        std::this_thread::yield();
      }
    }
    run();
  }
  void run_until_replies(size_t n) {
    run_until([&] { return replies().size() >= n; }, "the replies");
  }

  std::vector<ServiceReply> replies() {
    std::lock_guard g(mu_);
    return replies_;
  }

  static bool modify_is_pending() {
    std::lock_guard lk(comm_mutex);
    return modify_pending != 0;
  }

  K_event_loop_t* el_ = nullptr;

 private:
  static void record(h_txn_t* txn) {
    ServiceReply r;
    r.result = txn->result;
    r.verbiage = value_of(txn->response.get(), "verbiage");
    r.http_code = txn->comm ? txn->comm->http_code : 0;
    r.action = value_of(txn->request.get(), "h_action");
    std::lock_guard g(current_->mu_);
    current_->replies_.push_back(r);
  }

  static inline ServiceTest* current_ = nullptr;
  ServiceServices services_;
  std::mutex mu_;
  std::vector<ServiceReply> replies_;
};

}  // namespace h::testing
