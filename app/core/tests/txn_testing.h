#pragma once
// Test doubles for transactions and flows: a loop on a virtual clock driven by the test thread,
// a fake device (operations and KD_cancel), the client side that records replies, and small
// scripted machines.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/encode/comm_state.h"
#include "core/results/results.h"
#include "core/runner/device_step.h"
#include "core/runner/machines.h"
#include "core/runner/runner.h"
#include "core/tests/flow_tables_testing.h"
#include "core/txn/txn.h"
#include "kbase/event.h"
#include "kbase/hash_dict.h"

namespace h::testing {

// A request dictionary from "key=value;key=value".
inline K_hash_dict_t* make_request(const std::string& text) {
  K_hash_dict_t* d = K_hash_dict_create_request();
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(';', pos);
    if (end == std::string::npos) end = text.size();
    std::string pair = text.substr(pos, end - pos);
    size_t eq = pair.find('=');
    if (eq != std::string::npos)
      K_hash_dict_insert(d, pair.substr(0, eq).c_str(), pair.substr(eq + 1).c_str());
    pos = end + 1;
  }
  return d;
}

inline std::string value_of(const K_hash_dict_t* d, const char* key) {
  const char* v = d ? K_hash_dict_get(d, key) : nullptr;
  return v ? v : "";
}

// A device that answers its operations when the test says so. KD_cancel of a running operation
// answers 1 and leaves the end to the operation's own completion, as the device library does.
struct FakeDevice {
  std::mutex mu;
  KD_result_t start_answer = KD_RESULT_SUCCESS;  // what a start call answers
  KD_result_t cancel_answer = KD_RESULT_SUCCESS; // what KD_cancel answers
  void (*cb)(KD_result_t, K_hash_dict_t*, void*) = nullptr;
  void* cb_arg = nullptr;
  int starts = 0;
  int cancels = 0;

  KD_dev_t* handle() { return reinterpret_cast<KD_dev_t*>(this); }
  static FakeDevice* of(KD_dev_t* dev) { return reinterpret_cast<FakeDevice*>(dev); }

  KD_result_t start(void (*c)(KD_result_t, K_hash_dict_t*, void*), void* arg) {
    std::lock_guard g(mu);
    ++starts;
    if (start_answer != KD_RESULT_SUCCESS) return start_answer;
    cb = c;
    cb_arg = arg;
    return KD_RESULT_SUCCESS;
  }
  bool running() {
    std::lock_guard g(mu);
    return cb != nullptr;
  }
  // Ends the running operation: the completion callback with `result` and "key=value" pairs.
  void complete(KD_result_t result, const std::string& pairs = "") {
    void (*c)(KD_result_t, K_hash_dict_t*, void*);
    void* arg;
    {
      std::lock_guard g(mu);
      c = cb;
      arg = cb_arg;
      cb = nullptr;
    }
    ASSERT_NE(c, nullptr) << "no operation is running";
    K_hash_dict_t* kv = make_request(pairs);
    c(result, kv, arg);
    K_hash_dict_destroy(kv);  // the library frees its own dictionary
  }
};

// The device operation of the scripted flows: txn->dev is a FakeDevice.
inline KD_result_t fake_start(h_txn_t* txn, void (*cb)(KD_result_t, K_hash_dict_t*, void*),
                              void* arg) {
  return FakeDevice::of(txn->dev)->start(cb, arg);
}
inline constexpr h_dev_step_t kBarcodeStep = {
    "Barcode read", 0, "Device is not barcode read capable", "Timeout while reading barcode",
    fake_start, nullptr};

inline KD_result_t fake_cancel(KD_dev_t* dev, KD_op_cb_t, void*) {
  FakeDevice* d = FakeDevice::of(dev);
  std::lock_guard g(d->mu);
  ++d->cancels;
  return d->cancel_answer;
}

// What the client side was asked to write.
struct Reply {
  std::string errorcode;
  std::string verbiage;
  std::map<std::string, std::string> pairs;
  std::string reversal_reason;
  std::string ttid;
  int32_t outcome = 0;
  int32_t kel_in_flight = 0;
  size_t kel_req_count = 0;
};

// The fixture of transaction and flow tests: hooks installed, one loop on a virtual clock, and
// at the end every transaction gone.
class TxnFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    current_ = this;
    h_txn_init();
    h_txn_set_services(&services_);
    h::flows::TEST_clear();
    h::runner::TEST_set_reply_writer(&TxnFixture::record_reply);
    el_ = K_event_loop_create_virtual(1);
    base_running_ = h_txn_running_cnt();
  }
  void TearDown() override {
    run();
    EXPECT_EQ(h_txn_running_cnt(), base_running_) << "a transaction was left alive";
    K_event_loop_destroy(el_);
    h::flows::TEST_clear();
    h::runner::TEST_set_reply_writer(nullptr);
    h_txn_set_services(nullptr);
    h_txn_deinit();
    current_ = nullptr;
  }

  void run() { K_event_loop_run_until_idle(el_); }

  // A transaction of `request` whose machine is `sm`, queued as its creator does.
  h_txn_t* start(const std::string& request, K_state_machine_t* sm, FakeDevice* dev = nullptr) {
    K_hash_dict_t* req = make_request(request);
    h_txn_t* txn = h_txn_create(el_, req, fake_comm());
    K_hash_dict_destroy(req);
    txn->dev = dev ? dev->handle() : nullptr;
    txn->sm = sm;
    txn->runner = sm_trans_runner;
    h_txn_trace_sm(txn, sm);
    h_txn_queue_sm_runner(txn);
    return txn;
  }

  // The client link of every test transaction: a state on no connection, shared by all and never
  // freed (the fixture's comm_destroy only counts).
  static comm_state_t* fake_comm() {
    static comm_state_t* const link = comm_state_create();
    return link;
  }
  int comms_destroyed() { return comms_destroyed_.load(); }
  // Ends K_event_loop_run once `n` replies have been written.
  void run_until_replies(size_t n) {
    {
      std::lock_guard g(mu_);
      if (replies_.size() >= n) return;
      finish_at_ = n;
    }
    K_event_loop_run(el_);
  }

  std::vector<Reply> replies() {
    std::lock_guard g(mu_);
    return replies_;
  }

  K_event_loop_t* el_ = nullptr;
  // The device map's reap times of the reaper double, by h_id (0: none), and its clock.
  std::map<std::string, int64_t> reap_times_;
  int64_t now_ = 0;

 private:
  static void record_reply(h_txn_t* txn) {
    if (!txn->comm) return;  // no client left to write to
    Reply r;
    r.errorcode = value_of(txn->response.get(), "h_errorcode");
    r.verbiage = value_of(txn->response.get(), "verbiage");
    size_t pos = 0;
    const char *k, *v;
    while (txn->response && K_hash_dict_next(txn->response.get(), &pos, &k, &v)) r.pairs[k] = v;
    r.reversal_reason = txn->reversal_reason ? txn->reversal_reason : "";
    r.ttid = txn->ttid;
    r.outcome = txn->outcome;
    r.kel_in_flight = txn->kel_in_flight;
    r.kel_req_count = txn->kel_req ? K_hash_dict_count(txn->kel_req.get()) : 0;
    std::lock_guard g(current_->mu_);
    current_->replies_.push_back(r);
    if (current_->finish_at_ && current_->replies_.size() >= current_->finish_at_)
      K_event_loop_finish(current_->el_);
  }
  static void comm_destroyed(comm_state_t*) { ++current_->comms_destroyed_; }
  static bool reap_due(h_txn_t* txn, bool force, uint64_t* dev_log_id) {
    auto it = current_->reap_times_.find(txn->h_id);
    if (it == current_->reap_times_.end() || it->second == 0) return false;
    if (!force && it->second > current_->now_) return false;
    it->second = 0;
    *dev_log_id = 1;
    return true;
  }

  // The registry's calls: the fake devices' cancel, the reap times above, the links counted.
  struct Services final : h::txn::Services {
    KD_result_t dev_cancel(KD_dev_t* dev, KD_op_cb_t cb, void* arg) override {
      return fake_cancel(dev, cb, arg);
    }
    bool device_reap_due(h_txn_t* txn, bool force, uint64_t* dev_log_id) override {
      return reap_due(txn, force, dev_log_id);
    }
    void comm_destroy(comm_state_t* comm) override { comm_destroyed(comm); }
  };

  static inline TxnFixture* current_ = nullptr;
  Services services_;
  uint64_t base_running_ = 0;
  std::mutex mu_;
  std::vector<Reply> replies_;
  size_t finish_at_ = 0;
  std::atomic<int> comms_destroyed_{0};
};

// A machine made of plain state functions, in insertion order under the given ids.
struct StateSpec {
  uint64_t id;
  const char* descr;
  K_state_machine_state_cb fn;
};
inline K_state_machine_t* make_machine(const char* descr, std::initializer_list<StateSpec> states) {
  K_state_machine_t* m = K_state_machine_create(0, descr, H_SM_FLAGS);
  for (const StateSpec& s : states)
    EXPECT_TRUE(K_state_machine_insert_state(m, s.id, 0, s.descr, s.fn, nullptr, 0));
  return m;
}

inline h_txn_t* T(void* arg) { return static_cast<h_txn_t*>(arg); }

}  // namespace h::testing
