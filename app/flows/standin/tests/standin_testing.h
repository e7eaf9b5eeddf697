#pragma once
// Standin and tabs against the simulated payment server, the store and, for closes with a device,
// the scripted device: the machines under test run between a state that takes the request's
// user and merchant and applies the test's setup, and one that notes what they left. The user
// has the simulator's standin key on file unless a test removes it.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/devserver/devserver.h"
#include "core/util/user_id.h"
#include "flows/device/verify_device.h"
#include "flows/payment/txn_flow.h"
#include "flows/server/kelvara.h"
#include "flows/server/passthrough.h"
#include "flows/standin/standin.h"
#include "flows/tests/device_flow_testing.h"
#include "kbase/wall_clock.hpp"
#include "kcard/classify.h"

namespace h::flowtest {

constexpr uint32_t kStandinUser = 42;
// Every standin limit well above what the tests store, unless a test says otherwise.
constexpr char kStandinOn[] =
    "[standin]\nenabled=yes\nmax_trans=100\nmax_tran_amount=100.00\n"
    "max_aggregate_amount=1000.00\nmax_offline_time=8\n";
constexpr char kSaleRequest[] = "h_action=txnrequest;action=sale;amount=5.00;";

// What the machines under test left on the transaction.
struct StandinLeft {
  K_state_machine_status_t status = K_STATE_MACHINE_ERROR;
  int32_t outcome = 0;
  int32_t standin_approved = 0;
  uint32_t retry_class = 0;
  uint32_t card_type = 0;
  uint32_t standin_prohibit = 0;
  uint32_t user_id = 0;
  std::string ttid;
};
inline StandinLeft g_standin_left;
inline std::function<void(h_txn_t*)> g_standin_setup;

inline K_state_machine_status_t standin_setup_state(void* arg, uint64_t*) {
  if (g_standin_setup) g_standin_setup(static_cast<h_txn_t*>(arg));
  return K_STATE_MACHINE_NEXT;
}
inline K_state_machine_status_t standin_note_status(void*, K_state_machine_status_t sub,
                                                    uint64_t*) {
  g_standin_left.status = sub;
  return K_STATE_MACHINE_NEXT;
}
inline K_state_machine_status_t standin_note_left(void* arg, uint64_t*) {
  const h_txn_t* txn = static_cast<h_txn_t*>(arg);
  g_standin_left.outcome = txn->outcome;
  g_standin_left.standin_approved = txn->standin_approved;
  g_standin_left.retry_class = txn->retry_class;
  g_standin_left.card_type = txn->card_type;
  g_standin_left.standin_prohibit = txn->standin_prohibit;
  g_standin_left.ttid = txn->ttid;
  g_standin_left.user_id = txn->user_id;
  return K_STATE_MACHINE_DONE;
}

// The request taken, the device verified (when `device`), the setup, then `subs` in order whatever
// each answered, the last one's end status noted.
inline K_state_machine_t* standin_machine(std::initializer_list<K_state_machine_t*> subs,
                                          bool device) {
  return noted_test_machine(subs, device, standin_setup_state, standin_note_status,
                            standin_note_left);
}

// A wall clock the test sets.
class FixedClock : public k::WallClock {
 public:
  int64_t now() const override { return now_; }
  int64_t now_ = 1800000000;
};

inline void put_card_entry(h_txn_t* txn, const char* key, const char* value) {
  if (!txn->card_entry) txn->card_entry.reset(h_enc_dict_create());
  h_enc_dict_insert(txn->card_entry.get(), key, value);
}

// The test card swiped.
inline void swipe(h_txn_t* txn) {
  put_card_entry(txn, "trackdata", support::kSecretCard.trackdata().c_str());
}

class StandinTest : public DeviceFlowTest {
 protected:
  void SetUp() override {
    DeviceFlowTest::SetUp();
    g_standin_left = StandinLeft();
    g_standin_setup = nullptr;
    k::set_wall_clock(&clock_);
  }
  void TearDown() override {
    g_standin_setup = nullptr;
    // A queued store starts the periodic upload timer on this test's loop.
    h_stop_standin_timer();
    DeviceFlowTest::TearDown();
    k::set_wall_clock(nullptr);
  }

  // The simulator, the store with `sections` and the link; with `caps`, the scripted device too.
  void open(const std::string& sections = kStandinOn, int64_t caps = -1) {
    if (caps < 0) {
      start_sim();
      open_link(sections);
    } else {
      scripted::Script s;
      s.devices.push_back(device(static_cast<uint32_t>(caps)));
      open_devices(std::move(s), sections);
    }
    key_record();
  }

  // The simulator's standin key on file for the user.
  void key_record() {
    db().exec(
        "INSERT INTO stored_keys (userid, pubkey, pubkeyid, pubkey_type, next_pull_ts) VALUES "
        "(?, ?, ?, 'rsa-aes', 0)",
        {K_sql_int64(uid()), K_sql_text(server_->standin_public_pem().c_str()),
         K_sql_text(server_->standin_key_id().c_str())});
  }

  // The server out of reach: connections refused, the open one dropped.
  void refuse() {
    server_->set_refuse_connections(true);
    comm_kelvara_disconnect();
  }

  Reply run(const std::string& request, std::initializer_list<K_state_machine_t*> subs,
            std::function<void(h_txn_t*)> setup = nullptr) {
    g_standin_setup = std::move(setup);
    const bool device = request.find("h_device=") != std::string::npos;
    Reply r = run_request("h_id=req-1;t_user=" + std::to_string(user_) +
                              ";t_features=0x11;username=u1;password=p1;" + request,
                          standin_machine(subs, device));
    run_until([] { return h_txn_running_cnt() == 0; }, "the transaction to end");
    return r;
  }

  int32_t uid() const { return h_user_id_to_db(user_); }

  // Rewrites the [standin] section (the last of the file) and loads the settings again.
  void standin_settings(const std::string& section) {
    std::string text = support::file_text(ini_);
    text = text.substr(0, text.find("[standin]")) + section;
    write_file(ini_, text);
    ASSERT_TRUE(h_settings_init(ini_.c_str()));
  }

  // A stored transaction of the user put in place: its id.
  int64_t seed(int type, int64_t cents, int64_t stored_ts,
               const std::map<std::string, std::string>& pairs = {}) {
    const int64_t id = ++seeded_;
    db().exec(
        "INSERT INTO stored_trans_meta (h_ttid, userid, stored_ts, last_send_ts, amount, type) "
        "VALUES (?, ?, ?, 0, ?, ?)",
        {K_sql_int64(id), K_sql_int64(uid()), K_sql_int64(stored_ts), K_sql_int64(cents),
         K_sql_int64(type)});
    for (const auto& [k, v] : pairs)
      db().exec(
          "INSERT INTO stored_trans (h_ttid, userid, key, val) VALUES (?, ?, ?, ?)",
          {K_sql_int64(id), K_sql_int64(uid()), K_sql_text(k.c_str()), K_sql_text(v.c_str())});
    return id;
  }

  // The stored pairs of `ttid` ("H<id>").
  std::map<std::string, std::string> stored_pairs(const std::string& ttid) {
    std::map<std::string, std::string> out;
    for (const auto& r : db().rows("SELECT key, val FROM stored_trans WHERE h_ttid = ?",
                                   {K_sql_int64(id_of(ttid))}))
      out[r[0]] = r[1];
    return out;
  }
  // The type of stored transaction `ttid`, or "<none>".
  std::string stored_type(const std::string& ttid) {
    auto rows = db().rows("SELECT type FROM stored_trans_meta WHERE h_ttid = ?",
                          {K_sql_int64(id_of(ttid))});
    return rows.empty() ? "<none>" : rows[0][0];
  }
  std::string meta_count() { return db().value("SELECT COUNT(*) FROM stored_trans_meta"); }

  static int64_t id_of(const std::string& ttid) {
    return ttid.size() > 1 ? strtoll(ttid.c_str() + 1, nullptr, 10) : 0;
  }

  // The simulator's requests of one action.
  std::vector<std::map<std::string, std::string>> sent(const std::string& action) {
    std::vector<std::map<std::string, std::string>> out;
    for (auto& r : sim_requests())
      if (r["action"] == action) out.push_back(r);
    return out;
  }

  FixedClock clock_;
  uint32_t user_ = kStandinUser;
  int64_t seeded_ = 0;
};

}  // namespace h::flowtest
