// A device server's loop whose device another request holds: it opens again after 200, 400 ...
// 2000 ms on the virtual clock and gives up after the tenth retry; a device freed meanwhile is
// opened by the next retry.

#include <gtest/gtest.h>

#include <string>

#include "flows/payment/standalone.h"
#include "flows/tests/device_flow_testing.h"

namespace h::flowtest {
namespace {

constexpr char kHeldUid[] = "HID:SIM0002:ingenico_rba";

class StandaloneRetry : public DeviceFlowTest {
 protected:
  // No payment server is reached: the loop never gets past the device's open.
  void open_virtual(scripted::DeviceScript d) {
    open_link("", "host=127.0.0.1\nport=1\n", true);
    KD_init(el_, "Halvani test");
    scripted::Script s;
    s.type = KD_DEV_TYPE_INGENICO_RBA;
    s.devices.push_back(std::move(d));
    scripted::install(std::move(s));
    h_devices_init();
  }

  // An internal loop for the HID device SIM0002, queued; it is watched through its handle.
  void start_loop() {
    K_hash_dict_t* req =
        make_request("h_action=standalone;h_device=HID:SIM0002;h_devicetype=ingenico_rba;");
    h_txn_t* txn = h_txn_create(el_, req, comm_state_create());
    K_hash_dict_destroy(req);
    std::lock_guard g(txn->lock);
    txn->internal = 1;
    txn->sm = h_create_state_machine_txn_standalone();
    txn->runner = sm_trans_runner;
    handle_ = h_txn_handle(txn);
    h_txn_queue_sm_runner(txn);
  }

  bool alive() {
    h_txn_t* txn = h_txn_from_handle(handle_);
    h_txn_unref(txn);
    return txn != nullptr;
  }

  size_t refused_opens() {
    const std::string text = log();
    const std::string line = std::string("as in use because it is already in use by 'h_other'");
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  }

  void* handle_ = nullptr;
};

TEST_F(StandaloneRetry, HeldDeviceIsTriedElevenTimesThenGivenUp) {
  open_virtual(device(KD_CAP_LIST, "SIM0002"));
  ASSERT_TRUE(h_devices_inuse_mark(kHeldUid, "h_other", false));
  const int64_t start = K_event_loop_now_ms(el_);
  start_loop();
  run_advancing([&] { return !alive(); });
  EXPECT_EQ(refused_opens(), 11u);
  // 200 + 400 + ... + 2000 ms of waiting, and nothing else.
  EXPECT_EQ(K_event_loop_now_ms(el_) - start, 11000);
  const std::string text = log();
  EXPECT_NE(text.find("Failed to start stand alone processing for device: Exceeded attempts"),
            std::string::npos);
  EXPECT_TRUE(scripted::calls_of("open").empty());
  h_devices_inuse_unmark(kHeldUid);
}

TEST_F(StandaloneRetry, DeviceFreedMeanwhileIsOpenedByTheNextRetry) {
  // Once open, the loop cannot reach the payment server to check the device's credentials and
  // shows ERROR; a device that fails to show it ends the loop.
  scripted::DeviceScript d =
      device(KD_CAP_LIST | 0x40000 | H_DEV_CAP_STORED_CREDENTIALS, "SIM0002");
  d.ops["get_credentials"].fallback =
      answer(KD_RESULT_SUCCESS, {{"username", "u1"}, {"password", "p1"}});
  d.ops["display_string"].fallback = answer(KD_RESULT_DEVICE_ERROR);
  open_virtual(d);
  ASSERT_TRUE(h_devices_inuse_mark(kHeldUid, "h_other", false));
  start_loop();
  while (refused_opens() < 3 && alive())
    if (!K_event_loop_run_once(el_)) K_event_loop_advance_ms(el_, 100);
  h_devices_inuse_unmark(kHeldUid);
  run_advancing([&] { return !alive(); });
  EXPECT_EQ(refused_opens(), 3u);
  EXPECT_EQ(scripted::calls_of("open").size(), 1u);
  EXPECT_NE(log().find("Could not display failure message"), std::string::npos);
}

}  // namespace
}  // namespace h::flowtest
