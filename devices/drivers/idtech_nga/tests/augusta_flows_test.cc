// The Augusta's flows against its simulator on the virtual clock: open and device flows with
// their timings, the clock request, the swap check.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/dev/device.h"
#include "drivers/idtech_nga/augusta_driver.h"
#include "drivers/idtech_nga/augusta_messages.h"
#include "drivers/idtech_nga/tests/augusta_fixture.h"
#include "kbase/hash_dict.h"
#include "kbase/store.h"

namespace {

using augusta_test::base_flags;
using kd_drv_test::Callback;

// Runs the reader's driver against the simulator and checks what reached the wire and when. Most
// tests go through the public operations, whose results arrive in a callback. Others call a slot
// directly, which leaves a state machine in the device for `drive` to run. Since time is virtual,
// durations are compared exactly.
class AugustaFlows : public augusta_test::AugustaFixture {
 protected:
  // Runs the machine a slot left in `sm` outside an operation until it ends, the loop moving
  // on between runs; the descriptions of the states it entered go to `states`.
  K_state_machine_status_t drive(std::vector<std::string>* states = nullptr) {
    // The machine is taken out of the device before it runs, so this function owns it and destroys
    // it at the end.
    K_state_machine_t* m = dev()->sm;
    dev()->sm = nullptr;
    if (states != nullptr) {
      K_state_machine_enable_trace(
          m,
          [](void* arg, int event, const char*, const char* state, K_state_machine_status_t) {
            auto* v = static_cast<std::vector<std::string>*>(arg);
            // A state entered several times in a row is recorded once, so a wait that is
            // re-entered does not lengthen the list.
            if (event == K_STATE_MACHINE_TRACE_ENTER && (v->empty() || v->back() != state)) {
              v->push_back(state);
            }
          },
          states);
    }
    K_state_machine_status_t s = K_STATE_MACHINE_WAIT;
    // At most 100 runs, 1 ms apart. A machine still waiting after that returns WAIT, which fails a
    // test that expects DONE or ERROR.
    for (int i = 0; i < 100 && s == K_STATE_MACHINE_WAIT; ++i) {
      s = K_state_machine_run(m, dev());
      clock.advance_ms(1);
    }
    K_state_machine_destroy(m);
    return s;
  }
  std::string info(const char* key) {
    // A missing dictionary and a missing key both read as an empty string, so an expectation never
    // compares a null pointer.
    const char* v = dev()->info != nullptr ? K_hash_dict_get(dev()->info, key) : nullptr;
    return v != nullptr ? v : "";
  }
};

TEST_F(AugustaFlows, SilentReaderGetsThreeResendsThenTheOpenTimesOut) {
  simulate(base_flags());
  KD_dev_t* d = device();
  // Silenced before the open, so not even the first request is answered.
  endpoint().set_silent(true);
  Callback& c = callback();
  char err[128] = "";
  ASSERT_EQ(KD_open(d, c.cb(), c.arg(), err, sizeof err), KD_RESULT_SUCCESS);
  const int64_t t0 = clock.now_ms();
  run_until(c);
  EXPECT_EQ(c.result(), KD_RESULT_TIMEOUT);
  EXPECT_EQ(c.value("error"), "timeout");
  EXPECT_EQ(c.time_ms() - t0, 2000);
  // The silent endpoint logs what came: the request and its resends.
  std::vector<int64_t> times;
  for (const auto& chunk : endpoint().received()) times.push_back(chunk.time_ms - t0);
  // Four sends 500 ms apart; the last one also gets its 500 ms, which makes the 2000 ms checked
  // above.
  EXPECT_EQ(times, (std::vector<int64_t>{0, 500, 1000, 1500}));
}

TEST_F(AugustaFlows, UnansweredRebootResendsEvery750MsAndEndsItsStepAt3000) {
  open_with(base_flags());
  // The reference is kept because the reconnect makes another endpoint; the resends have to be
  // read from this one.
  devsim::MemoryEndpoint& first = endpoint();
  first.set_silent(true);
  first.clear_log();
  const int64_t t0 = clock.now_ms();
  Callback& c = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) { return KD_dev_reboot(d, cb, a); });
  std::vector<int64_t> times;
  for (const auto& chunk : first.received()) times.push_back(chunk.time_ms - t0);
  EXPECT_EQ(times, (std::vector<int64_t>{0, 750, 1500, 2250}));
  EXPECT_NE(log().find("TIME OUT!"), std::string::npos);
  // The step ended at 3000 ms, the link was dropped and the reconnect 1000 ms later opened the
  // reader after its reboot.
  EXPECT_FALSE(first.connected());
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS);
  // 4 sends x 750 ms = 3000 ms for the step, plus the 1000 ms before the reconnect.
  EXPECT_EQ(c.time_ms() - t0, 4000);
  // Only frames the simulated reader received are listed. The silent endpoint kept the reboot
  // requests from it, so these three belong to the new connection.
  EXPECT_EQ(sent(), (std::vector<std::string>{"7831", "72460802", "72460201"}));
}

TEST_F(AugustaFlows, OpenAfterRebootAsksVersionKernelAndLoadIdOnly) {
  open_with(base_flags());
  // The slot only prepares the machine; the requests go out while `drive` runs it.
  ASSERT_EQ(dev()->slots.open_reboot(dev()), KD_RESULT_SUCCESS);
  std::vector<std::string> states;
  EXPECT_EQ(drive(&states), K_STATE_MACHINE_DONE);
  EXPECT_EQ(states, (std::vector<std::string>{"Request firmware version", "Receive firmware version",
                                              "Request kernel version", "Receive kernel version",
                                              "Request loadid from device",
                                              "Receive loadid from device"}));
  EXPECT_EQ(sent(), (std::vector<std::string>{"7831", "72460802", "72460201"}));
}

TEST_F(AugustaFlows, SetDatetimeSendsTheLocalTimeInOneFrame) {
  open_with(base_flags());
  // Drops the reports of the open, so that the count below covers the clock request alone.
  endpoint().clear_log();
  ASSERT_EQ(dev()->slots.set_datetime(dev(), 1709647629), KD_RESULT_SUCCESS);
  EXPECT_EQ(drive(), K_STATE_MACHINE_DONE);
  // One 65-byte report: 00, the count, then the frame.
  ASSERT_EQ(endpoint().received().size(), 1u);
  const std::vector<uint8_t>& report = endpoint().received()[0].bytes;
  ASSERT_GE(report.size(), 21u);
  // 02, the length 0D 00 (13, low byte first), 13 payload bytes, two check bytes and 03. 4C is the
  // XOR of the payload bytes and 7A the low byte of their sum 17A.
  EXPECT_EQ(k::hex_encode(std::span(report).subspan(2, 19), true),
            "020D00785301500806240305140709004C7A03");
}

TEST_F(AugustaFlows, SetDatetimeRefusesAnOldYearAndTheAugustaS) {
  open_with(base_flags());
  // This second count falls in 2014. The slot itself still succeeds; the refusal comes from the
  // machine, before anything is sent.
  ASSERT_EQ(dev()->slots.set_datetime(dev(), 1400000000), KD_RESULT_SUCCESS);
  EXPECT_EQ(drive(), K_STATE_MACHINE_ERROR);
  EXPECT_EQ(dev()->result_code, KD_RESULT_INVALIDUSE);
  EXPECT_STREQ(K_hash_dict_get(dev()->result, "error"), "timestamp year is out of range: 2014");
  EXPECT_TRUE(sent().empty());
  // Starts over within the test, with a new device and no recorded frames. SetUp has to follow, as
  // gtest calls TearDown once more at the end.
  TearDown();
  SetUp();
  open_with(base_flags({"--fw", "ID TECH Augusta S USB-HID V1.02.003"}));
  EXPECT_EQ(info("device_fwver"), "1.02.003");
  EXPECT_EQ(dev()->slots.set_datetime(dev(), 1709647629), KD_RESULT_FUNCNOTSUPPORTED);
  // The slot returns the refusal directly, whereas the public call returns SUCCESS and delivers
  // the same code through the callback.
  Callback& c = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) { return KD_dev_set_datetime(d, cb, a); });
  EXPECT_EQ(c.result(), KD_RESULT_FUNCNOTSUPPORTED);
  EXPECT_TRUE(sent().empty());
}

TEST_F(AugustaFlows, SecondOpenWithAnotherSerialReportsTheSwapAndKeepsTheStoredOne) {
  open_with(base_flags({"--emv-open"}));
  EXPECT_EQ(info("serialnum"), "0123456789");
  ASSERT_EQ(close(), KD_RESULT_SUCCESS);
  // Only the simulator is replaced. The device object lives on with the serial number of its first
  // open, which the second open compares.
  simulate(base_flags({"--serial", "9876543210"}));
  Callback& c = callback();
  char err[128] = "";
  ASSERT_EQ(KD_open(dev(), c.cb(), c.arg(), err, sizeof err), KD_RESULT_SUCCESS);
  run_until(c);
  EXPECT_EQ(c.result(), KD_RESULT_DEVICE_SWAPPED);
  EXPECT_EQ(c.value("error"), "Device swapped!");
  EXPECT_EQ(c.value("serialnum_previous"), "0123456789");
  EXPECT_EQ(c.value("serialnum"), "9876543210");
  EXPECT_EQ(info("serialnum"), "0123456789");
  // The open went on: model, kernel and load id were read.
  EXPECT_EQ(sent_with("72460201").size(), 1u);
}

TEST(AugustaClock, RequestOfALocalTimeAndRefusals) {
  // This test has no fixture to set the zone, and the expected digits hold only in UTC.
  setenv("TZ", "UTC", 1);
  tzset();
  std::string hex;
  std::string shown;
  int year = 0;
  ASSERT_TRUE(kd::idtech::augusta_clock_request(1709647629, &hex, &shown, &year));
  // The date and time follow as two digits per byte: 24 03 05 for 2024-03-05, then 14 07 09.
  EXPECT_EQ(hex, "785301500806240305140709" "00");
  EXPECT_EQ(shown, "03-05-2024 14:07:09");
  EXPECT_FALSE(kd::idtech::augusta_clock_request(1400000000, &hex, &shown, &year));
  // A refused year is still written back, which lets the caller name it in its error text.
  EXPECT_EQ(year, 2014);
  EXPECT_FALSE(kd::idtech::augusta_clock_request(0, &hex, &shown, &year));
  // Time zero is refused without being converted to 1970: the year becomes 0, replacing the 2014
  // left by the call before.
  EXPECT_EQ(year, 0);
}

}  // namespace
