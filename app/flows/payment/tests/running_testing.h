#pragma once
// Requests on a running transaction against stand-in targets: machines that register their h_id
// as the verification does, may open the scripted device, run a held card operation or pause as
// the transaction machine's waiting state, and report what a merged txnfinish gave them. Users
// u1 and u2 are checked online once, so that the requests' offline checks pass.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "core/runner/device_step.h"
#include "core/txn/status.h"
#include "core/vocab/vocab_keys.h"
#include "flows/device/verify_device.h"
#include "flows/payment/txn_flow.h"
#include "flows/server/chkpwd.h"
#include "flows/tests/device_flow_testing.h"

namespace h::flowtest {

constexpr char kU1[] = "username=u1;password=p1;";

inline h_txn_t* TT(void* arg) { return static_cast<h_txn_t*>(arg); }

inline std::string request_text(const h_txn_t* txn, const char* key) {
  const char* v = h::dict_value(txn->request, key);
  return v ? v : "";
}

// Registers the transaction under its h_id; a txnstart's early reply is armed.
inline K_state_machine_status_t state_register(void* arg, uint64_t*) {
  h_txn_t* txn = TT(arg);
  EXPECT_TRUE(h_txn_uid_add(request_text(txn, "h_id").c_str(), txn));
  if (txn->action == H_ACTION_TXNSTART) txn->early_reply = h::EarlyReply::kArmed;
  return K_STATE_MACHINE_NEXT;
}

// The card prompt the request describes: "t_status" (a status number) with its text,
// "t_reject" (a reject reason), "t_card" (card_on_device), "t_nopole" (capability removed),
// "t_cardclass" (the card class chosen).
inline K_state_machine_status_t state_prompt(void* arg, uint64_t*) {
  h_txn_t* txn = TT(arg);
  if (const std::string s = request_text(txn, "t_status"); !s.empty())
    h_status_update(txn, std::stoi(s), "Swipe card");
  if (const std::string r = request_text(txn, "t_reject"); !r.empty())
    txn->reject_reason = static_cast<uint32_t>(std::stoul(r));
  txn->card_on_device = request_text(txn, "t_card") == "1";
  if (request_text(txn, "t_nopole") == "1") txn->dev_caps &= ~KD_CAP_POLEDISPLAY;
  if (const std::string c = request_text(txn, "t_cardclass"); !c.empty())
    txn->card_class = static_cast<uint32_t>(std::stoul(c));
  return K_STATE_MACHINE_NEXT;
}

// Pauses taken by stand-in targets.
inline std::atomic<int> g_target_waits{0};

// Pauses as the transaction machine's waiting state: a txnstart answers "Transaction started";
// every action but txnfinish waits (until canceled); a merged txnfinish goes on.
inline K_state_machine_status_t state_txnwait(void* arg, uint64_t*) {
  h_txn_t* txn = TT(arg);
  if (txn->action == H_ACTION_TXNFINISH) {
    txn->card_on_device = 0;
    return K_STATE_MACHINE_NEXT;
  }
  if (txn->early_reply == h::EarlyReply::kArmed) {
    txn->early_reply = h::EarlyReply::kNow;
    h_txn_set_result(txn, H_ERRCODE_SUCCESS, "Transaction started");
  }
  ++g_target_waits;
  return K_STATE_MACHINE_WAIT;
}

// What the resumed transaction was given.
inline K_state_machine_status_t state_report_finish(void* arg, uint64_t*) {
  h_txn_t* txn = TT(arg);
  K_hash_dict_t* r = txn->response.get();
  const char* action = h_action_to_str(txn->action);
  K_hash_dict_insert(r, "t_action", action ? action : "");
  for (const char* key : {"amount", "h_foodamount", "t_start_only", "t_finish_only"})
    K_hash_dict_insert(r, (std::string("t_") + key).c_str(), request_text(txn, key).c_str());
  K_hash_dict_insert(r, "t_flags", std::to_string(txn->flags).c_str());
  K_hash_dict_insert(r, "t_early", std::to_string(static_cast<int>(txn->early_reply)).c_str());
  K_hash_dict_insert(r, "t_comm", std::to_string(reinterpret_cast<uintptr_t>(txn->comm)).c_str());
  h_txn_set_result(txn, H_ERRCODE_SUCCESS, "Finished");
  return K_STATE_MACHINE_DONE;
}

// The external selection callback of the held card operation: what the card entry's records.
inline void on_extselect(const char* json, void* arg) {
  h_status_update_external_select(TT(arg), json);
}

inline KD_result_t start_card_op(h_txn_t* txn, KD_op_cb_t cb, void* arg) {
  return KD_dev_payment_start(txn->dev, 0, 1000, false, 0x1, -1, cb, nullptr, on_extselect, arg);
}
inline constexpr h_dev_step_t kCardOp = {"Payment", 0, nullptr, "Timeout", start_card_op, nullptr};

enum class Target { kWaiting, kWaitingOnDevice, kCardOpOnDevice };

// A stand-in target: registered, on the device or not, then paused at the waiting state or in a
// held card operation.
inline K_state_machine_t* target_machine(Target kind) {
  K_state_machine_t* m = K_state_machine_create(0, "Stand-in target", H_SM_FLAGS);
  K_state_machine_insert_state(m, 1, 0, "Taking the request", take_request, nullptr, 0);
  K_state_machine_insert_state(m, 2, 0, "Registering", state_register, nullptr, 0);
  if (kind != Target::kWaiting) {
    K_state_machine_t* verify = h_create_state_machine_verify_device();
    K_state_machine_insert_sub_state_machine(m, 3, 0, "Verifying the device", verify, nullptr,
                                             nullptr, nullptr, 0);
    K_state_machine_destroy(verify);
  }
  K_state_machine_insert_state(m, 4, H_STATUS_KELVARA, "Talking to the Payment Server",
                               state_prompt, nullptr, 0);
  if (kind == Target::kCardOpOnDevice) {
    h::insert_device_step<kCardOp>(m, 5, H_STATUS_CARD, "Reading card");
  } else {
    K_state_machine_insert_state(m, 5, H_STATUS_KELVARA, "Talking to the Payment Server",
                                 state_txnwait, nullptr, 0);
  }
  K_state_machine_insert_state(m, 9, 0, "Reporting", state_report_finish, nullptr, 0);
  return m;
}

class RunningTxnTest : public DeviceFlowTest {
 protected:
  // The simulator, the store and the link on a virtual clock, the scripted device SIM0001 with
  // `caps` and `ops`, and the two users checked.
  void open(uint32_t caps, std::map<std::string, scripted::OpScript> ops = {}) {
    paysim::Scenario s;
    s.users = {{"u1", "p1"}, {"u2", "p2"}};
    start_sim(s);
    open_link("", "", /*virtual_clock=*/true);
    KD_init(el_, "Halvani test");
    scripted::DeviceScript d = device(caps);
    d.ops = std::move(ops);
    scripted::Script script;
    script.type = KD_DEV_TYPE_INGENICO_RBA;
    script.devices.push_back(d);
    scripted::install(std::move(script));
    h_devices_init();
    for (const char* who : {"username=u1;password=p1", "username=u2;password=p2"}) {
      Reply r = run_request(std::string("h_action=txnrequest;") + who, checked_online());
      ASSERT_EQ(pair_of(r, "t_checked"), "yes") << pair_of(r, "verbiage");
    }
  }

  // The online password check, reporting "t_checked" = "yes" when it passed.
  static K_state_machine_t* checked_online() {
    K_state_machine_t* m = K_state_machine_create(0, "Checking online", H_SM_FLAGS);
    K_state_machine_t* check = h_create_state_machine_chkpwd();
    K_state_machine_insert_sub_state_machine(
        m, 1, 0, "Checking password", check, nullptr,
        [](void* arg, K_state_machine_status_t sub, uint64_t*) {
          if (sub == K_STATE_MACHINE_DONE)
            K_hash_dict_insert(TT(arg)->response.get(), "t_checked", "yes");
          return sub;
        },
        nullptr, 0);
    K_state_machine_destroy(check);
    return m;
  }

  // A stand-in target of `request` (credentials of u1 added), run until it waits.
  h_txn_t* start_target(const std::string& request, Target kind) {
    const int waits = g_target_waits;
    const size_t ops = scripted::calls_of("payment_start").size();
    h_txn_t* txn =
        start(kU1 + std::string("t_user=42;t_features=0;") + request, target_machine(kind));
    run_until(
        [&] {
          if (kind == Target::kCardOpOnDevice)
            return scripted::calls_of("payment_start").size() > ops;
          return g_target_waits > waits;
        },
        "the target to wait");
    return txn;
  }

  Reply ask(const std::string& request, K_state_machine_t* sm) { return run_request(request, sm); }

  // The transaction registered as `id` is gone.
  static bool gone(const std::string& id) {
    h_txn_t* t = h_txn_find_registered(id.c_str());
    if (t) h_txn_unref(t);
    return t == nullptr;
  }

  // Cancels the waiting target `txn`, registered as `id`, directly and runs until it has ended.
  void end_target(h_txn_t* txn, const std::string& id) {
    h_txn_set_txn_canceled(txn, H_TXN_CANCELED, false);
    run_advancing([&] { return gone(id); });
  }

  std::string data_version() {
    auto rows = db().rows("PRAGMA data_version");
    return rows.empty() || rows[0].empty() ? "" : rows[0][0];
  }
};

}  // namespace h::flowtest
