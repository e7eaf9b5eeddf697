#pragma once
// The card entry machines against the scripted device double and the simulated payment server:
// a test machine that verifies the device (when the request names one), prepares what earlier
// steps of the transaction would have left (flags, a retry snapshot, entries without data), runs
// the machine under test and reports the transaction's card entry fields as reply pairs; a chip
// completion stand-in installed in its seam; and the device calls the machine made.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/runner/runner.h"
#include "flows/device/device_display.h"
#include "flows/device/verify_device.h"
#include "flows/payment/txn_flow.h"
#include "flows/tests/device_flow_testing.h"

namespace h::flowtest {

constexpr uint32_t kTextDisplay = H_DEV_CAP_TEXT_DISPLAY;

// What the chip completion stand-in saw, and how it ends.
struct Completion {
  int runs = 0;
  std::string seen;  // "<entry_flags>/<emv_flags>/<offline_decline>" of the last run, in hex
  K_state_machine_status_t answer = K_STATE_MACHINE_DONE;
};
inline Completion g_completion;

inline std::string hex(uint64_t v) {
  char b[24];
  snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
  return b;
}

inline std::string card_entry_value(const h_txn_t* txn, const char* key) {
  char* v = h_enc_dict_get_direct(txn->card_entry.get(), key);
  std::string out = v ? v : "<none>";
  free(v);
  return out;
}

inline K_state_machine_status_t completion_state(void* arg, uint64_t*) {
  const h_txn_t* txn = static_cast<h_txn_t*>(arg);
  ++g_completion.runs;
  g_completion.seen = hex(txn->entry_flags) + "/" + hex(txn->emv_flags) + "/" +
                      card_entry_value(txn, "offline_decline");
  return g_completion.answer;
}

inline K_state_machine_t* completion_machine() {
  K_state_machine_t* m = K_state_machine_create(16, "EMV complete stand-in", H_SM_FLAGS);
  K_state_machine_insert_state(m, 1, 16, "Completing", completion_state, nullptr, 0);
  return m;
}

// Request keys read by the preparing state: "t_flags" (h_flag_t bits), "t_nodata"
// (nodata_count), "t_gui" (the transaction uses the window), "t_emv" and "t_tap" (the
// merchant takes contact and contactless EMV types), "t_snapshot" (a retry snapshot holding a
// decline; the response is emptied as the retry dispatch leaves it).
inline K_state_machine_status_t prepare_state(void* arg, uint64_t*) {
  h_txn_t* txn = static_cast<h_txn_t*>(arg);
  if (const char* f = h::dict_value(txn->request, "t_flags"))
    txn->flags = static_cast<h_flag_t>(std::stoul(f, nullptr, 0));
  if (const char* n = h::dict_value(txn->request, "t_nodata")) txn->nodata_count = std::stoul(n);
  if (h::dict_value(txn->request, "t_gui")) txn->gui = 1;
  if (!txn->merchinfo) txn->merchinfo = h_merchinfo_create();
  if (h::dict_value(txn->request, "t_emv")) txn->merchinfo->emv_contact_types = 1;
  if (h::dict_value(txn->request, "t_tap")) txn->merchinfo->emv_contactless_types = 1;
  if (h::dict_value(txn->request, "t_snapshot")) {
    h_txn_set_result(txn, H_ERRCODE_SUCCESS, "DECLINED BY ISSUER");
    K_hash_dict_insert(txn->response.get(), "code", "DENY");
    txn->retry_response.reset(K_hash_dict_duplicate(txn->response.get()));
    txn->retry_outcome = H_OUTCOME_DECLINED;
    txn->retry_resp_extra.reset(K_hash_dict_create_request());
    txn->retry_card_entry.reset(h_enc_dict_create());
    h_enc_dict_insert(txn->retry_card_entry.get(), "account", "4111111111111111");
    txn->response.reset(K_hash_dict_create_request());
  }
  return K_STATE_MACHINE_NEXT;
}

// The device calls made before the machine under test, and its end status.
inline size_t g_calls_before = 0;
inline int g_end = 0;

inline K_state_machine_status_t mark_state(void*, uint64_t*) {
  g_calls_before = scripted::calls().size();
  return K_STATE_MACHINE_NEXT;
}

inline K_state_machine_status_t post_record_end(void*, K_state_machine_status_t sub, uint64_t*) {
  g_end = sub;
  return K_STATE_MACHINE_NEXT;
}

// Reply pairs: "t_from" and "t_to" bound the device calls of the machine under test, "t_end" its
// end status; then the card entry fields, the request's prefilled card values as "t_req_<key>"
// and every card entry pair as "ce_<key>".
inline K_state_machine_status_t report_state(void* arg, uint64_t*) {
  h_txn_t* txn = static_cast<h_txn_t*>(arg);
  if (!txn->response) txn->response.reset(K_hash_dict_create_request());
  K_hash_dict_t* r = txn->response.get();
  auto put = [r](const char* k, const std::string& v) { K_hash_dict_insert(r, k, v.c_str()); };
  put("t_from", std::to_string(g_calls_before));
  put("t_to", std::to_string(scripted::calls().size()));
  put("t_end", std::to_string(g_end));
  put("t_entry", hex(txn->entry_flags));
  put("t_emv", hex(txn->emv_flags));
  put("t_counts", std::to_string(txn->chip_attempts) + "/" + std::to_string(txn->tap_attempts) +
                      "/" + std::to_string(txn->swipe_attempts));
  put("t_reject", std::to_string(txn->reject_reason));
  put("t_force", std::to_string(txn->force_insert));
  put("t_fallback", std::to_string(txn->fallback_reason));
  put("t_disabled", std::to_string(txn->disabled_interfaces));
  put("t_correction", std::to_string(txn->correction));
  put("t_on_device", std::to_string(txn->card_on_device));
  put("t_no_chip", std::to_string(txn->no_chip_reader));
  put("t_needs", std::to_string(txn->key_load_needs));
  put("t_snapshot", txn->retry_response || txn->retry_card_entry ? "kept" : "empty");
  put("t_outcome", std::to_string(txn->outcome));
  put("t_status", std::to_string(txn->dev_status));
  for (const char* k : {"account", "expdate", "zip", "cv"}) {
    const char* v = h::dict_value(txn->request, k);
    put(("t_req_" + std::string(k)).c_str(), v ? v : "<none>");
  }
  h_enc_dict_enum_t* e = nullptr;
  h_enc_dict_enumerate(txn->card_entry.get(), &e);
  const char* key;
  char* value;
  while (h_enc_dict_enumerate_next(txn->card_entry.get(), e, &key, &value)) {
    put(("ce_" + std::string(key)).c_str(), value);
    free(value);
  }
  h_enc_dict_enumerate_free(e);
  return K_STATE_MACHINE_DONE;
}

class CardEntryTest : public DeviceFlowTest {
 protected:
  void SetUp() override {
    DeviceFlowTest::SetUp();
    g_completion = Completion();
  }

  // A fresh harness for the next case of a table: the simulator, the link and the devices go.
  void restart() {
    TearDown();
    el_ = nullptr;
    clock_ = nullptr;
    SetUp();
  }

  // The simulator, the store, the link and one scripted device SIM0001 with `caps` and the
  // answers `ops`; `sections` go into halvani.ini. On the virtual clock (what needs no payment
  // server exchange) the loop moves the clock on whenever it is idle, so device delays pass at
  // once.
  void open_one(uint32_t caps, std::map<std::string, scripted::OpScript> ops = {},
                const std::string& sections = "", bool virtual_clock = true) {
    scripted::DeviceScript d = device(caps);
    d.ops = std::move(ops);
    scripted::Script s;
    s.devices.push_back(d);
    start_sim();
    open_link(sections, "", virtual_clock);
    KD_init(el_, "Halvani test");
    s.type = KD_DEV_TYPE_INGENICO_RBA;
    scripted::install(std::move(s));
    h_devices_init();
    h_flow_emv_t emv{};
    emv.emv_complete_machine = completion_machine;
    h_flow_set_emv(&emv);
    // The device stays open between the requests of a test, without the closing display.
    h_flow_device_t dev = h::flows::device();
    dev.device_done_machine = nullptr;
    h_flow_set_device(&dev);
  }

  // Runs `machine` for `request` (the device's verification first when the request names one).
  Reply run(const std::string& request, K_state_machine_t* machine) {
    const size_t before = replies().size();
    start(request, test_machine(request, machine));
    wait_for([&] { return replies().size() > before; });
    std::vector<Reply> r = replies();
    return r.size() > before ? r[before] : Reply{};
  }

  // Turns the loop until `done` holds, moving a virtual clock on while nothing is ready.
  template <typename Pred>
  void wait_for(Pred done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (K_event_loop_run_once(el_)) continue;
      if (clock_) {
        K_event_loop_advance_ms(el_, 100);
      } else if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "gave up waiting";
        return;
      } else {
        std::this_thread::yield();
      }
    }
    K_event_loop_run_until_idle(el_);
  }

  static K_state_machine_t* test_machine(const std::string& request, K_state_machine_t* machine) {
    K_state_machine_t* m = K_state_machine_create(0, "Test", H_SM_FLAGS);
    K_state_machine_insert_state(m, 1, 0, "Taking the request", take_request, nullptr, 0);
    if (request.find("h_device=") != std::string::npos) {
      K_state_machine_t* verify = h_create_state_machine_verify_device();
      K_state_machine_insert_sub_state_machine(m, 3, 0, "Verifying", verify, nullptr, nullptr,
                                               nullptr, 0);
      K_state_machine_destroy(verify);
    }
    K_state_machine_insert_state(m, 4, 0, "Preparing", prepare_state, nullptr, 0);
    K_state_machine_insert_state(m, 7, 0, "Marking", mark_state, nullptr, 0);
    K_state_machine_insert_sub_state_machine(m, 5, 0, "Machine under test", machine, nullptr,
                                             post_record_end, nullptr, 0);
    K_state_machine_destroy(machine);
    K_state_machine_insert_state(m, 6, 0, "Reporting", report_state, nullptr, 0);
    return m;
  }

  // The device calls of the machine under test (`op` alone when given), in order.
  static std::vector<scripted::Call> calls_during(const Reply& r, const char* op = nullptr) {
    const std::vector<scripted::Call> all = scripted::calls();
    const size_t from = std::stoul(pair_of(r, "t_from"));
    const size_t to = std::stoul(pair_of(r, "t_to"));
    std::vector<scripted::Call> out;
    for (size_t i = from; i < to && i < all.size(); ++i)
      if (!op || all[i].op == op) out.push_back(all[i]);
    return out;
  }
  static std::vector<std::string> texts_shown(const Reply& r) {
    std::vector<std::string> out;
    for (const scripted::Call& c : calls_during(r, "display_string"))
      out.push_back(c.args.at("text"));
    return out;
  }
};

}  // namespace h::flowtest
