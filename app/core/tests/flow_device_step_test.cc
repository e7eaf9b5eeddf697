// The device step on the event loop: completion from another thread, cancel while the device
// works, and how each result ends the step.

#include <gtest/gtest.h>

#include <thread>

#include "core/runner/device_step.h"
#include "core/tests/txn_testing.h"

namespace h::testing {
namespace {

K_state_machine_status_t state_finish(void* arg, uint64_t*) {
  h_txn_set_result(T(arg), H_ERRCODE_SUCCESS, "done");
  return K_STATE_MACHINE_NEXT;
}

// The barcode step (ids 10-12) and a final state that sets SUCCESS.
K_state_machine_t* barcode_flow() {
  K_state_machine_t* m = K_state_machine_create(0, "Barcode", H_SM_FLAGS);
  EXPECT_TRUE(insert_device_step<kBarcodeStep>(m, 10, H_STATUS_WORKING, "Reading barcode"));
  EXPECT_TRUE(K_state_machine_insert_state(m, 20, 0, "Finish", state_finish, nullptr, 0));
  return m;
}

using DeviceStep = TxnFixture;

TEST_F(DeviceStep, CompletionFromAnotherThreadResumesTheMachine) {
  FakeDevice dev;
  start("h_action=readbarcode", barcode_flow(), &dev);
  run();
  ASSERT_TRUE(dev.running());
  EXPECT_TRUE(replies().empty());

  std::thread device([&] { dev.complete(KD_RESULT_SUCCESS, "h_barcode=0123456789"); });
  device.join();
  run();

  auto r = replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].errorcode, "SUCCESS");
  EXPECT_EQ(r[0].pairs["h_barcode"], "0123456789");
}

TEST_F(DeviceStep, CancelWhileTheDeviceWorksEndsOnlyAfterTheDeviceReportsTheEnd) {
  // Whether the device takes the cancel (1) or refuses it (9: it went away meanwhile), the
  // running operation still reports its end, and only then does the transaction end.
  for (KD_result_t answer : {KD_RESULT_SUCCESS, KD_RESULT_NOTOPEN}) {
    SCOPED_TRACE(KD_result_to_str(answer));
    size_t before = replies().size();
    FakeDevice dev;
    dev.cancel_answer = answer;
    h_txn_t* txn = start("h_action=txnrequest", barcode_flow(), &dev);
    run();
    ASSERT_TRUE(dev.running());

    std::thread canceller([&] { h_txn_set_txn_canceled(txn, H_TXN_CANCELED, false); });
    canceller.join();
    run();
    EXPECT_EQ(dev.cancels, 1);
    EXPECT_EQ(replies().size(), before) << "ended before the device reported the end";
    EXPECT_EQ(h_txn_running_cnt(), 1u);

    dev.complete(KD_RESULT_CANCEL, "error=Cancel");
    run();
    auto r = replies();
    ASSERT_EQ(r.size(), before + 1);
    EXPECT_EQ(r.back().errorcode, "CANCELED");
    EXPECT_EQ(r.back().verbiage, "Transaction canceled");
    EXPECT_EQ(r.back().reversal_reason, "CLERKCANCEL") << "the canceled machine did not run";
  }
}

TEST_F(DeviceStep, CancelAfterTheDeviceFinishedStillCancels) {
  // The device ends normally while the cancel is on its way: the wait state sees the cancel.
  FakeDevice dev;
  dev.cancel_answer = KD_RESULT_NOTOPEN;
  h_txn_t* txn = start("h_action=txnrequest", barcode_flow(), &dev);
  run();
  dev.complete(KD_RESULT_SUCCESS, "h_barcode=1");
  h_txn_set_txn_canceled(txn, H_TXN_CANCELED, false);
  run();
  auto r = replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].errorcode, "CANCELED");
  EXPECT_EQ(r[0].pairs.count("h_barcode"), 0u) << "a canceled step copied the device's result";
}

TEST_F(DeviceStep, EachResultEndsTheStepAsItsKindSays) {
  struct Case {
    KD_result_t result;
    const char* pairs;
    const char* errorcode;
    const char* verbiage;
  };
  const Case cases[] = {
      {KD_RESULT_SUCCESS, "h_barcode=42", "SUCCESS", "done"},
      {KD_RESULT_TIMEOUT, "error=timeout", "TIMEOUT", "Timeout while reading barcode"},
      {KD_RESULT_CANCEL, "error=Cancel", "CANCELED", "Canceled"},
      {KD_RESULT_DEVICE_DISCONNECTED, "error=Device unexpectedly disconnected", "DEVICE_ERROR",
       "Failure - Barcode read: (DEVICE_DISCONNECTED) Device unexpectedly disconnected"},
      {KD_RESULT_GENERICFAIL, "", "DEVICE_ERROR",
       "Failure - Barcode read: (GENERICFAIL) GENERICFAIL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(KD_result_to_str(c.result));
    size_t before = replies().size();
    FakeDevice dev;
    start("h_action=readbarcode", barcode_flow(), &dev);
    run();
    dev.complete(c.result, c.pairs);
    run();
    auto r = replies();
    ASSERT_EQ(r.size(), before + 1);
    EXPECT_EQ(r.back().errorcode, c.errorcode);
    EXPECT_EQ(r.back().verbiage, c.verbiage);
  }
}

TEST_F(DeviceStep, OperationThatCannotStartFailsAtOnceAndNeverWaits) {
  FakeDevice dev;
  dev.start_answer = KD_RESULT_NOTOPEN;
  start("h_action=readbarcode", barcode_flow(), &dev);
  run();
  auto r = replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].errorcode, "DEVICE_ERROR");
  EXPECT_EQ(r[0].verbiage, "Request Failure - Barcode read: NOTOPEN");
}

constexpr h_dev_step_t kNeedsBarcodeCap = {
    "Barcode read", KD_CAP_BARCODEREAD, "Device is not barcode read capable", "Timeout while reading barcode",
    fake_start, nullptr};

K_state_machine_status_t state_must_not_run(void* arg, uint64_t*) {
  ADD_FAILURE() << "the flow went on after ACTION_NOT_SUPPORTED";
  h_txn_set_result(T(arg), H_ERRCODE_SUCCESS, "wrong");
  return K_STATE_MACHINE_NEXT;
}

TEST_F(DeviceStep, DeviceWithoutTheCapabilityIsNotTouched) {
  FakeDevice dev;
  K_state_machine_t* m = K_state_machine_create(0, "Barcode", H_SM_FLAGS);
  ASSERT_TRUE(insert_device_step<kNeedsBarcodeCap>(m, 1, 0, "Reading barcode"));
  ASSERT_TRUE(K_state_machine_insert_state(m, 9, 0, "After", state_must_not_run, nullptr, 0));
  h_txn_t* txn = start("h_action=readbarcode", m, &dev);
  txn->dev_caps = 0x1;
  run();
  EXPECT_EQ(dev.starts, 0);
  auto r = replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].errorcode, "ACTION_NOT_SUPPORTED");
  EXPECT_EQ(r[0].verbiage, "Device is not barcode read capable");
}

TEST_F(DeviceStep, ResultWithoutCodeIsDroppedByTheProcessState) {
  // A dictionary stored without a code does not read as a result.
  FakeDevice dev;
  h_txn_t* txn = start("h_action=readbarcode", barcode_flow(), &dev);
  run();
  K_hash_dict_t* kv = nullptr;
  {
    std::lock_guard g(txn->lock);
    std::lock_guard res(txn->dev_res_lock);
    txn->dev_result_kv.reset(make_request("stale=1"));
  }
  {
    std::lock_guard g(txn->lock);
    EXPECT_EQ(h_devices_get_res(txn, &kv), KD_RESULT_NONE);
    EXPECT_EQ(kv, nullptr);
    EXPECT_EQ(txn->dev_result_kv, nullptr);
  }
  dev.complete(KD_RESULT_SUCCESS);
  run();
  EXPECT_EQ(replies().size(), 1u);
}

}  // namespace
}  // namespace h::testing
