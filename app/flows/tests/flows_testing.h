#pragma once
// The flows' harness: the simulated payment server in process, an open store in a scratch
// configuration directory pointed at it, the payment server link, and one loop driven by the
// test thread, on the real clock while the simulator answers or on a virtual clock the test
// moves (never jumping by itself) where it never does.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../../tests/support/secrets_check.h"
#include "core/keys/pwd_keystore.h"
#include "core/runner/runner.h"
#include "core/tests/flow_tables_testing.h"
#include "core/tests/store_testing.h"
#include "core/tests/txn_testing.h"
#include "flows/device/shutdown.h"
#include "flows/install.h"
#include "flows/server/chkpwd.h"
#include "flows/server/kelvara.h"
#include "payserver.h"

namespace h::flowtest {

using h::testing::make_request;
using h::testing::value_of;
using h::testing::write_file;

struct Reply {
  int result = 0;
  std::map<std::string, std::string> pairs;
  std::string csv;
};

// The registry's calls as the composition root makes them for the flows: the links destroyed and
// a waiting shutdown woken.
class FlowServices : public h::txn::Services {
 public:
  FlowServices() : h::txn::Services(h::txn::RunningDecCalls::kWhenWanted) {}
  void comm_destroy(comm_state_t* comm) override { comm_state_destroy(comm); }
  void running_dec(uint64_t running_left) override { h::shutdown::running_dec(running_left); }
  bool running_dec_wanted() override { return h::shutdown::running_dec_wanted(); }
};

class FlowTest : public h::testing::StoreFixture {
 protected:
  // The store on `driver` (open_link then names its database).
  explicit FlowTest(sqldrivers::Driver driver = sqldrivers::Driver::kSqlite)
      : StoreFixture(driver) {}

  void SetUp() override {
    StoreFixture::SetUp();
    current_ = this;
    h_txn_init();
    // The registry wakes a waiting shutdown, as the composition root has it do.
    h_txn_set_services(&services_);
    h::flows::TEST_clear();
    h::runner::TEST_set_reply_writer(&FlowTest::record);
    pwd_keystore_init();
    h::chkpwd::forget_users();
  }
  void TearDown() override {
    if (el_) {
      run_until([] { return h_txn_running_cnt() == 0; }, "every transaction to end");
      EXPECT_EQ(h_txn_running_cnt(), 0u) << "a transaction was left alive";
    }
    if (!IsSkipped()) expect_no_secrets();
    h::flows::uninstall();
    comm_kelvara_deinit();
    if (el_) {
      // Events of the destroyed connections still due on the loop.
      K_event_loop_run_until_idle(el_);
      K_event_loop_destroy(el_);
    }
    K_event_clock_destroy(clock_);
    h::runner::TEST_set_reply_writer(nullptr);
    h_txn_set_services(nullptr);
    h_txn_deinit();
    pwd_keystore_deinit();
    server_.reset();
    StoreFixture::TearDown();
    current_ = nullptr;
  }

  // Starts the simulator (before open_link, which points the configuration at it).
  // Every simulator of the program serves the same certificates and standin key, made once:
  // making RSA keys is slow.
  void start_sim(const paysim::Scenario& scenario = {},
                 const std::map<std::string, std::string>& reader_cards = {}) {
    support::TempDir& keys = sim_keys();
    static std::string ca, cert, key;
    paysim::Options o;
    o.scenario = scenario;
    o.reader_cards = reader_cards;
    o.lanes = 1;
    o.log_delay_ms = 0;
    if (ca.empty()) {
      o.dir = keys.path();
    } else {
      o.cert_file = cert;
      o.key_file = key;
      o.ca_file = ca;
      o.standin_key_file = keys.file("standin.key");
    }
    std::string err;
    server_ = paysim::Server::start(o, &err);
    ASSERT_TRUE(server_) << err;
    if (ca.empty()) {
      ca = server_->ca_file();
      cert = server_->cert_file();
      key = server_->key_file();
    }
  }
  // The private key of the standin key every simulator serves (PEM), once one has started.
  static std::string standin_key_file() { return sim_keys().file("standin.key"); }
  std::string sim_section() const {
    const std::string ca = server_->ca_file();
    return "host=127.0.0.1\nport=" + std::to_string(server_->port()) +
           "\nssl_cadir=" + ca.substr(0, ca.rfind('/')) + "\n";
  }

  // Writes halvani.ini ([payment_server] `payment_server`, by default the simulator's, then
  // `sections`), opens the store, the loop and the link, and installs the flows.
  void open_link(const std::string& sections = "", const std::string& payment_server = "",
                 bool virtual_clock = false) {
    const std::string ps = payment_server.empty() && server_ ? sim_section() : payment_server;
    const std::string db = sqlite() ? "" : "\n" + target().ini();
    write_file(ini_, "[payment_server]\n" + ps +
                         "[halvani]\nport=8123\npassword_iterations=1000\n[logging]\n" +
                         "time_prefix=\"\"\n" + sections + db);
    ASSERT_TRUE(h_settings_init(ini_.c_str()));
    h_logging_deinit();
    char err[256] = "";
    ASSERT_TRUE(h_logging_init(nullptr, err, sizeof err)) << err;
    std::string dberr;
    ASSERT_TRUE(open(&dberr)) << dberr;
    if (virtual_clock) {
      clock_ = K_event_clock_create_virtual(0, false);
      el_ = K_event_loop_create_with_clock(1, clock_);
    } else {
      el_ = K_event_loop_create(1);
    }
    ASSERT_TRUE(comm_kelvara_init(el_, err, sizeof err)) << err;
    h::flows::install();
  }

  // A transaction of `request` ("key=value;...") running `sm`, queued.
  h_txn_t* start(const std::string& request, K_state_machine_t* sm) {
    K_hash_dict_t* req = make_request(request);
    h_txn_t* txn = h_txn_create(el_, req, comm_state_create());
    K_hash_dict_destroy(req);
    txn->sm = sm;
    txn->runner = sm_trans_runner;
    std::lock_guard g(txn->lock);
    h_txn_queue_sm_runner(txn);
    return txn;
  }

  // Turns the loop until `done` holds; a bound of real time turns a hang into a failure.
  template <typename Pred>
  void run_until(Pred done, const char* what) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (!K_event_loop_run_once(el_)) {
        if (std::chrono::steady_clock::now() > deadline) {
          ADD_FAILURE() << "gave up waiting for " << what;
          return;
        }
        std::this_thread::yield();
      }
    }
    K_event_loop_run_until_idle(el_);
  }

  // On a virtual clock: turns the loop until `done` holds, moving the clock whenever the loop is
  // idle so that device delays run out.
  template <typename Pred>
  void run_advancing(Pred done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < deadline)
      if (!K_event_loop_run_once(el_)) K_event_loop_advance_ms(el_, 100);
    EXPECT_TRUE(done()) << "the transaction did not end";
    K_event_loop_run_until_idle(el_);
  }

  // Runs `sm` on `request` to its reply.
  Reply run_request(const std::string& request, K_state_machine_t* sm) {
    const size_t before = replies().size();
    start(request, sm);
    run_until([&] { return replies().size() > before; }, "the reply");
    std::vector<Reply> r = replies();
    return r.size() > before ? r[before] : Reply{};
  }

  std::vector<Reply> replies() {
    std::lock_guard g(mu_);
    return replies_;
  }

  // The pairs of the simulator's requests, in arrival order.
  std::vector<std::map<std::string, std::string>> sim_requests() {
    std::vector<std::map<std::string, std::string>> out;
    for (const paysim::Request& r : server_->requests()) {
      std::map<std::string, std::string> m;
      for (const auto& [k, v] : r.pairs) m[k] = v;
      out.push_back(m);
    }
    return out;
  }

  static paysim::Rule rule(const std::string& action, paysim::Act act) {
    paysim::Rule r;
    r.action = action;
    r.act = act;
    return r;
  }

  // No file of the logs, no reply and no cell of the store holds a card secret: the test cards'
  // and those of `script_secrets_`. The non-financial card may be in replies, and so may any
  // card in a NONFINANCIAL one.
  void expect_no_secrets() {
    std::vector<support::Secret> secrets = support::card_secrets(support::kSecretCard);
    for (const support::Secret& s : support::card_secrets(support::kNonFinancialCard))
      support::add_secret(&secrets, s.name, s.value);
    for (const support::Secret& s : script_secrets_) support::add_secret(&secrets, s.name, s.value);
    const std::vector<support::Secret> in_replies =
        support::without(secrets, support::kNonFinancialCard);
    std::vector<std::string> found;
    h_logging_flush(-1);
    support::find_secrets_in_files(dir_.file("logs"), secrets, &found);
    for (const Reply& r : replies()) {
      // A non-financial answer carries its card's data by design.
      if (r.result == H_ERRCODE_NONFINANCIAL) continue;
      for (const auto& [k, v] : r.pairs) {
        // The test machines' own report of the transaction's fields, not part of a reply.
        if (k.rfind("t_", 0) == 0 || k.rfind("ce_", 0) == 0) continue;
        support::find_secrets("reply " + k, v, in_replies, &found);
      }
      support::find_secrets("reply csv", r.csv, in_replies, &found);
    }
    if (!sqlite() || std::filesystem::exists(default_db())) {
      h::testing::RawDb raw(target());
      for (const std::string& table : raw.tables())
        support::find_secrets_in_rows(table, raw.rows("SELECT * FROM \"" + table + "\""), secrets,
                                      &found);
    }
    for (const std::string& f : found) ADD_FAILURE() << "card data leaked: " << f;
  }

  std::unique_ptr<paysim::Server> server_;
  K_event_clock_t* clock_ = nullptr;
  K_event_loop_t* el_ = nullptr;
  // Card data the test's device answers carried, looked for at the end as the test cards are.
  std::vector<support::Secret> script_secrets_;

 private:
  static void record(h_txn_t* txn) {
    Reply r;
    r.result = txn->result;
    size_t pos = 0;
    const char* k;
    const char* v;
    while (txn->response && K_hash_dict_next(txn->response.get(), &pos, &k, &v)) r.pairs[k] = v;
    r.csv = txn->csv_report;
    std::lock_guard g(current_->mu_);
    current_->replies_.push_back(r);
  }

  static support::TempDir& sim_keys() {
    static support::TempDir keys;
    return keys;
  }

  static inline FlowTest* current_ = nullptr;
  FlowServices services_;
  std::mutex mu_;
  std::vector<Reply> replies_;
};

}  // namespace h::flowtest
