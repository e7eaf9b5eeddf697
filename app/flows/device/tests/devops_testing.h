#pragma once
// The device flows' harness: the flows' store and loop (FlowTest, on a virtual clock) with the
// device library on the same loop, and a device type whose driver answers every operation at
// once from a table the test fills ({result code, "key=value;..." pairs}, SUCCESS with no pairs
// by default) and records each call with its text argument.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/dev/device.h"
#include "core/dev/test_driver.h"
#include "core/devices/devices.h"
#include "core/keys/mac_keystore.h"
#include "flows/device/device_display.h"
#include "flows/device/device_ops.h"
#include "flows/tests/flows_testing.h"
#include "kbase/io.h"
#include "kdevices/kd_dev.h"

namespace h::flowtest {

struct DevAnswer {
  KD_result_t code = KD_RESULT_SUCCESS;
  std::string pairs;  // "key=value;..." into the result
};

// What the scripted driver answers and what it was asked; reset by each test's fixture.
struct ScriptedDev {
  uint32_t caps = 0;
  bool needs_reboot = false;  // set by a successful upload
  std::map<std::string, DevAnswer> answers;
  std::vector<std::string> calls;  // "print:<text>", "display:<text>", "load:full" ...
  std::vector<std::string> called(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& c : calls)
      if (c.compare(0, prefix.size(), prefix) == 0) out.push_back(c);
    return out;
  }
};
inline ScriptedDev g_dev;

namespace scripted {

inline KD_result_t answer(KD_dev_t* dev, const std::string& op, const std::string& arg = "") {
  g_dev.calls.push_back(arg.empty() ? op : op + ":" + arg);
  auto it = g_dev.answers.find(op);
  const DevAnswer a = it == g_dev.answers.end() ? DevAnswer{} : it->second;
  K_hash_dict_t* kv = h::testing::make_request(a.pairs);
  K_hash_dict_merge(dev->result, kv);
  K_hash_dict_destroy(kv);
  return a.code;
}

inline int create(KD_dev_t* dev) {
  KD_driver_slots_t& s = dev->slots;
  s.caps = [](KD_dev_t*) { return g_dev.caps; };
  s.close = [](KD_dev_t*) -> KD_result_t { return KD_RESULT_FUNCNOTSUPPORTED; };
  s.info = [](KD_dev_t* d) { return answer(d, "info"); };
  s.condition = [](KD_dev_t* d) { return answer(d, "condition"); };
  s.reboot = [](KD_dev_t* d) { return answer(d, "reboot"); };
  s.reset_state = [](KD_dev_t* d) { return answer(d, "reset_state"); };
  s.remove_card = [](KD_dev_t* d) { return answer(d, "remove_card"); };
  s.read_barcode = [](KD_dev_t* d) { return answer(d, "barcode"); };
  s.cashdrawer_open = [](KD_dev_t* d) { return answer(d, "cashdrawer"); };
  s.set_datetime = [](KD_dev_t* d, int64_t) { return answer(d, "set_datetime"); };
  s.print = [](KD_dev_t* d, const uint8_t* data, size_t len) {
    return answer(d, "print", std::string(reinterpret_cast<const char*>(data), len));
  };
  s.display_string = [](KD_dev_t* d, const char* text) {
    return answer(d, "display", text ? text : "");
  };
  s.display_approval = [](KD_dev_t* d, KD_cardtype_t type) {
    return answer(d, "approval", std::to_string(type));
  };
  s.upload_file = [](KD_dev_t* d, const uint8_t*, size_t len, const char* name) {
    const KD_result_t r = answer(d, "upload", std::string(name) + ":" + std::to_string(len));
    if (r == KD_RESULT_SUCCESS) d->needs_reboot = g_dev.needs_reboot;
    return r;
  };
  s.load = [](KD_dev_t* d, bool full) { return answer(d, "load", full ? "full" : "part"); };
  s.ms_key_load = [](KD_dev_t* d, const char* tpk, const char* tak, const char*) {
    return answer(d, "ms_keys", std::string(tpk) + "/" + tak);
  };
  s.e2e_load = [](KD_dev_t* d, const char* block, bool) { return answer(d, "e2e", block); };
  s.payment_complete = [](KD_dev_t* d, const char* icc, bool) {
    return answer(d, "complete", icc ? icc : "");
  };
  return 1;
}

}  // namespace scripted

class DevopsTest : public FlowTest {
 protected:
  static constexpr KD_dev_type_t kType = KD_DEV_TYPE_BBPOS_CROS;
  static constexpr char kUid[] = "HID:bbpos_cros";
  static constexpr char kSerial[] = "SN42:bbpos_cros";
  static constexpr uint32_t kDisplay = H_DEV_CAP_TEXT_DISPLAY;

  void SetUp() override {
    FlowTest::SetUp();
    g_dev = ScriptedDev();
    ms_keystore_init();
  }
  void TearDown() override {
    if (el_) {
      run_until([] { return h_txn_running_cnt() == 0; }, "every transaction to end");
      h_devices_deinit();  // destroys the kept handles
      K_event_loop_run_until_idle(el_);
      KD_TEST_set_connection_factory(nullptr, nullptr);
      KD_TEST_set_driver_create(kType, nullptr);
      KD_deinit();
      for (K_io_t* io : far_ends_) K_io_destroy(io);
    }
    ms_keystore_deinit();
    FlowTest::TearDown();
  }

  // The store and loop on a virtual clock (the simulator's section when one was started), the
  // device library on that loop, and the device map.
  void open(const std::string& sections = "") {
    open_link(sections, server_ ? "" : "host=127.0.0.1\nport=9\n", /*virtual_clock=*/true);
    KD_init(el_, "Halvani test");
    KD_TEST_set_driver_create(kType, scripted::create);
    KD_TEST_set_connection_factory(&DevopsTest::connection, this);
    h_devices_init();
  }

  // The device kept in the device map under kUid (a new one when none is kept), opened.
  KD_dev_t* open_device() {
    KD_dev_t* dev = kept();
    if (!dev) {
      dev = KD_create(KD_CONN_HID, kType, "", nullptr, 0);
      if (!dev) return nullptr;
      h_txn_t holder;
      holder.dev_uid = kUid;
      h_devices_set_device(&holder, dev);
    }
    dev_ = dev;
    opened_ = 0;
    char err[128] = "";
    const KD_result_t r = KD_open(dev, &DevopsTest::on_open, this, err, sizeof err);
    if (r == KD_RESULT_ALREADYOPEN) return dev;
    if (r != KD_RESULT_SUCCESS) {
      ADD_FAILURE() << "open: " << err;
      return nullptr;
    }
    K_event_loop_run_until_idle(el_);
    EXPECT_EQ(opened_, KD_RESULT_SUCCESS);
    return dev;
  }

  // A transaction of `request` on the open device running `sm`, queued. `uid` names the device
  // map entry (and its connection kind).
  h_txn_t* start_on_device(const std::string& request, K_state_machine_t* sm, uint32_t caps,
                           const char* uid = kUid) {
    K_hash_dict_t* req = make_request(request);
    h_txn_t* txn = h_txn_create(el_, req, comm_state_create());
    K_hash_dict_destroy(req);
    txn->action = h_action_from_str(K_hash_dict_get(txn->request.get(), "h_action"));
    txn->response.reset(K_hash_dict_create_request());
    txn->dev_uid = uid;
    txn->dev = dev_;
    txn->dev_caps = caps;
    txn->dev_serial = kSerial;
    if (const char* f = K_hash_dict_get(txn->request.get(), "h_flags"))
      txn->flags = h_parse_flags(f, nullptr, 0);
    txn->sm = sm;
    txn->runner = sm_trans_runner;
    std::lock_guard g(txn->lock);
    h_txn_queue_sm_runner(txn);
    return txn;
  }

  // Runs `sm` on the device to its end (the device-done machine included), moving the clock
  // whenever the loop is idle so that device delays run out.
  Reply run_on_device(const std::string& request, K_state_machine_t* sm, uint32_t caps,
                      const char* uid = kUid) {
    const size_t before = replies().size();
    start_on_device(request, sm, caps, uid);
    run_advancing([&] { return replies().size() > before && h_txn_running_cnt() == 0; });
    std::vector<Reply> r = replies();
    return r.size() > before ? r[before] : Reply{};
  }

  // The handle the device map keeps for kUid (NULL once destroyed).
  KD_dev_t* kept() {
    h_txn_t probe;
    probe.dev_uid = kUid;
    return h_devices_get_device(&probe);
  }

  KD_dev_t* dev_ = nullptr;

 private:
  // The driver answers without the wire: the far end is kept, never read.
  static K_io_t* connection(KD_dev_t*, void* arg, char* errbuf, size_t errlen) {
    K_io_t* a = nullptr;
    K_io_t* b = nullptr;
    if (K_io_memory_pair(nullptr, &a, &b, errbuf, errlen) != K_IO_OK) return nullptr;
    static_cast<DevopsTest*>(arg)->far_ends_.push_back(b);
    return a;
  }
  static void on_open(KD_result_t r, K_hash_dict_t*, void* arg) {
    static_cast<DevopsTest*>(arg)->opened_ = r;
  }
  KD_result_t opened_ = 0;
  std::vector<K_io_t*> far_ends_;
};

}  // namespace h::flowtest
