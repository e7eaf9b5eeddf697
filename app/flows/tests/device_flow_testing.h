#pragma once
// The device flows against the simulated payment server, the store and the scripted device
// double: a flows harness whose loop also runs the device library and the device map, and a
// test machine that takes the request's h_id, user and merchant before the machine under test
// and reports what it left on the transaction.

#include <gtest/gtest.h>

#include <string>

#include "core/devices/devices.h"
#include "core/keys/mac_keystore.h"
#include "core/results/results.h"
#include "core/runner/machines.h"
#include "core/util/user_id.h"
#include "flows/device/verify_device.h"
#include "flows/merchant/merchinfo.h"
#include "flows_testing.h"
#include "kdevices/kd_dev.h"
#include "merch_testing.h"
#include "scripted_device.h"

namespace h::flowtest {

constexpr char kUid[] = "HID:SIM0001:ingenico_rba";
constexpr char kSid[] = "SIM0001:ingenico_rba";
// The device of the requests: HID:SIM0001, an RBA device.
constexpr char kDevice[] = "h_device=HID:SIM0001;h_devicetype=ingenico_rba;";

// The request's "h_id", user ("t_user") and merchant ("t_features", with every permission the
// device verification asks for and contact EMV types for an EMV merchant).
inline K_state_machine_status_t take_request(void* arg, uint64_t*) {
  h_txn_t* txn = static_cast<h_txn_t*>(arg);
  if (const char* id = h::dict_value(txn->request, "h_id")) txn->h_id = id;
  if (const char* user = h::dict_value(txn->request, "t_user"))
    h_user_id_from_str(user, &txn->user_id);
  if (const char* features = h::dict_value(txn->request, "t_features")) {
    if (!txn->merchinfo) txn->merchinfo = h_merchinfo_create();
    txn->merchinfo->loaded = true;
    txn->merchinfo->features = static_cast<uint32_t>(std::stoul(features, nullptr, 0));
    if (txn->merchinfo->features & H_MERCH_FEATURE_EMV) txn->merchinfo->emv_contact_types = 1;
    txn->merchinfo->e2ekeys = h::dict_value(txn->request, "t_e2ekeys") != nullptr;
    for (const char* perm :
         {"termload", "admin", "cardtype", "emvcomplete", "interacmac", "reversal", "void"})
      K_hash_dict_insert(txn->merchinfo->perms.get(), perm, "1");
  }
  return K_STATE_MACHINE_NEXT;
}

inline K_state_machine_status_t report_device(void* arg, uint64_t*) {
  h_txn_t* txn = static_cast<h_txn_t*>(arg);
  if (!txn->response) txn->response.reset(K_hash_dict_create_request());
  K_hash_dict_t* r = txn->response.get();
  auto put = [r](const char* k, const std::string& v) { K_hash_dict_insert(r, k, v.c_str()); };
  put("t_dev", txn->dev ? "yes" : "no");
  put("t_uid", txn->dev_uid);
  put("t_serial", txn->dev_serial);
  put("t_caps", std::to_string(txn->dev_caps));
  put("t_opened", std::to_string(txn->dev_opened));
  put("t_needs", std::to_string(txn->key_load_needs));
  put("t_gui", std::to_string(txn->gui));
  return K_STATE_MACHINE_DONE;
}

// The machines of a test (taken), in order between the states `first` and `last`, each run
// whatever the one before answered.
inline K_state_machine_t* test_machine(K_state_machine_state_cb first,
                                       std::initializer_list<K_state_machine_t*> subs,
                                       K_state_machine_state_cb last) {
  K_state_machine_t* m = K_state_machine_create(0, "Test", H_SM_FLAGS);
  K_state_machine_insert_state(m, 1, 0, "Taking the request", first, nullptr, 0);
  uint64_t id = 2;
  for (K_state_machine_t* sub : subs) {
    K_state_machine_insert_sub_state_machine(m, id++, 0, "Machine under test", sub, nullptr,
                                             state_next_post, nullptr, 0);
    K_state_machine_destroy(sub);
  }
  K_state_machine_insert_state(m, id, 0, "Reporting", last, nullptr, 0);
  return m;
}
inline K_state_machine_t* device_test_machine(std::initializer_list<K_state_machine_t*> subs) {
  return test_machine(take_request, subs, report_device);
}

// The request taken, the named device verified (when `device`), `setup`, then `subs` in order
// whatever each answered: `note_status` gets the last one's end, `note_left` runs at the end.
inline K_state_machine_t* noted_test_machine(std::initializer_list<K_state_machine_t*> subs,
                                             bool device, K_state_machine_state_cb setup,
                                             K_state_machine_post_cb note_status,
                                             K_state_machine_state_cb note_left) {
  K_state_machine_t* m = K_state_machine_create(0, "Test", H_SM_FLAGS);
  K_state_machine_insert_state(m, 1, 0, "Taking the request", take_request, nullptr, 0);
  uint64_t id = 2;
  auto add = [&](K_state_machine_t* sub, K_state_machine_post_cb post) {
    K_state_machine_insert_sub_state_machine(m, id++, 0, "Machine under test", sub, nullptr, post,
                                             nullptr, 0);
    K_state_machine_destroy(sub);
  };
  if (device) add(h_create_state_machine_verify_device(), state_next_post);
  K_state_machine_insert_state(m, id++, 0, "Setting up", setup, nullptr, 0);
  size_t n = 0;
  for (K_state_machine_t* sub : subs) add(sub, ++n == subs.size() ? note_status : state_next_post);
  K_state_machine_insert_state(m, id, 0, "Noting", note_left, nullptr, 0);
  return m;
}

// The flows' calls of the registry with the device map up: its in-use marks and the window's
// released too.
class DeviceFlowServices final : public FlowServices {
 public:
  void device_release(h_txn_t* txn) override { h::devices::release(txn); }
  void gui_release(h_txn_t* txn) override { h::devices::release_gui(txn); }
};

class DeviceFlowTest : public FlowTest {
 protected:
  void SetUp() override {
    FlowTest::SetUp();
    h_txn_set_services(&device_services_);
    h_results_hooks_t rh{};
    rh.device_holder = h_devices_holder;
    h_results_set_hooks(&rh);
    ms_keystore_init();
  }
  void TearDown() override {
    if (el_) {
      run_until([] { return h_txn_running_cnt() == 0; }, "every transaction to end");
      h_devices_deinit();
      K_event_loop_run_until_idle(el_);
      take_script_secrets();
      scripted::uninstall();
      KD_deinit();
    }
    ms_keystore_deinit();
    h_results_set_hooks(nullptr);
    FlowTest::TearDown();
  }

  // The simulator, the store and the link, the device library on the loop and `script`'s
  // devices in place of RBA devices.
  void open_devices(scripted::Script script, const std::string& sections = "") {
    start_sim();
    open_link(sections);
    KD_init(el_, "Halvani test");
    script.type = KD_DEV_TYPE_INGENICO_RBA;
    scripted::install(std::move(script));
    h_devices_init();
  }

  static scripted::DeviceScript device(uint32_t caps, const std::string& serial = "SIM0001") {
    scripted::DeviceScript d;
    d.serial = serial;
    d.caps = caps;
    d.loa = "LOA-" + serial;
    return d;
  }
  static scripted::Answer answer(KD_result_t result, std::map<std::string, std::string> kv = {}) {
    scripted::Answer a;
    a.result = result;
    a.kv = std::move(kv);
    return a;
  }

  h::testing::RawDb db() { return h::testing::RawDb(target()); }

  // The card data of the installed script's answers, for the secrets check.
  void take_script_secrets() {
    for (const auto& kv : scripted::answers()) support::add_result_secrets(kv, &script_secrets_);
  }

 private:
  DeviceFlowServices device_services_;
};

}  // namespace h::flowtest
