// The reset flows on the virtual clock against the in-process terminal simulator over the
// memory HID pair. A test driver runs the flow under test behind reset_state.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/dev/descriptor.h"
#include "ingenico_rba/device.h"
#include "drivers/ingenico_rba/driver.h"
#include "drivers/ingenico_rba/flow_reset.h"
#include "drivers/testing/driver_fixture.h"
#include "kdevices/kd_log.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kd_drv_test::Callback;

K_state_machine_t* (*g_flow)() = nullptr;
uint32_t g_version = 0;

kd::SlotsFn rba_slots() {
  for (const kd::FamilySlots* f = kd::kFamilySlots; f->create != nullptr; ++f) {
    if (std::strcmp(f->family, "ingenico_rba") == 0) return f->slots;
  }
  return nullptr;
}

int rba_with_reset(KD_dev_t* dev) {
  if (rba_slots()(dev) != 1) return 0;
  // The device opens and closes without talking to the terminal: the flow under test is all
  // it hears.
  dev->slots.open = nullptr;
  dev->slots.close = nullptr;
  dev->slots.reset_state = [](KD_dev_t* d) -> KD_result_t {
    kd::rba::clear_state(d, true);
    kd::rba::data(d)->version = g_version;
    d->sm = g_flow();
    return KD_RESULT_SUCCESS;
  };
  return 1;
}

const Bytes kResetFrame = {0x02, '0', '0', '.', '0', '0', '0', '0', 0x03, 0x2D};

constexpr K_io_memory_opts_t kHid32 = {K_IO_MEMORY_HID, 32, 32, 0, {}};

class RbaReset : public kd_drv_test::DriverFixture {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    KD_TEST_set_driver_create(KD_DEV_TYPE_INGENICO_RBA, rba_with_reset);
  }
  void TearDown() override {
    // The device goes first, then its terminal, then the fixture's endpoints and loop.
    if (KD_dev_t* d = release()) KD_destroy(d, nullptr, nullptr);
    clock.run_until_idle();
    term_.reset();
    DriverFixture::TearDown();
    KD_TEST_set_driver_create(KD_DEV_TYPE_INGENICO_RBA, nullptr);
  }
  // A terminal with `scenario` (scenario text) and the device opened on it.
  void start(const char* scenario = "", const char* status = "00") {
    rbasim::Facts facts;
    facts.status = status;
    term_ = std::make_unique<rbasim::Terminal>(&make_endpoint(&kHid32), facts, 32);
    devsim::Scenario s;
    ASSERT_TRUE(devsim::read_scenario(scenario, &s).ok());
    term_->set_scenario(std::move(s));
    use_framed_peer(&term_->peer());
    ASSERT_TRUE(open(create(KD_DEV_TYPE_INGENICO_RBA, KD_CONN_HID)));
    endpoint().clear_log();
  }
  Callback& reset(K_state_machine_t* (*flow)(), uint32_t version = 0) {
    g_flow = flow;
    g_version = version;
    start_ms_ = clock.now_ms();
    Callback& c = callback();
    EXPECT_EQ(KD_dev_reset_state(dev(), c.cb(), c.arg()), KD_RESULT_SUCCESS);
    return c;
  }
  // The stream bytes the terminal received, out of their reports.
  Bytes stream() {
    Bytes reports = endpoint().received_bytes();
    Bytes out;
    EXPECT_TRUE(rbasim::from_reports(&reports, 32, &out));
    return out;
  }
  // Times (from the reset's start) of the "00.0000" frames the terminal took.
  std::vector<int64_t> reset_times() {
    std::vector<int64_t> t;
    for (const auto& f : term_->peer().frames()) {
      if (std::string(f.payload.begin(), f.payload.end()) == "00.0000") {
        t.push_back(f.time_ms - start_ms_);
      }
    }
    return t;
  }
  // The host's messages in the transcript, its ACK and NAK bytes left out.
  std::vector<std::string> host_lines() {
    std::vector<std::string> out;
    for (const auto& l : term_->transcript().lines()) {
      if (l.text.rfind("> ", 0) == 0 && l.text != "> <ACK>" && l.text != "> <NAK>") {
        out.push_back(l.text.substr(2));
      }
    }
    return out;
  }

  std::unique_ptr<rbasim::Terminal> term_;
  int64_t start_ms_ = 0;
};

TEST_F(RbaReset, FirstOpenSendsAckThenTheResetAndEndsOnTheReply) {
  start();
  Callback& c = reset(KD_dev_rba_flow_reset_open);
  run_until(c);
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS);
  const Bytes s = stream();
  Bytes want = {0x06};
  want.insert(want.end(), kResetFrame.begin(), kResetFrame.end());
  ASSERT_GE(s.size(), want.size());
  EXPECT_EQ(Bytes(s.begin(), s.begin() + static_cast<long>(want.size())), want);
  EXPECT_EQ(host_lines(), (std::vector<std::string>{"00.0000"}));  // no "11." below 210000
  EXPECT_EQ(c.time_ms() - start_ms_, 0);
}

TEST_F(RbaReset, AckAloneEndsDone500msLater) {
  start("[rule r]\non = 00.0000\nact = ack_only\n");
  Callback& c = reset(KD_dev_rba_flow_reset_open);
  run_until(c);
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS);
  EXPECT_EQ(c.time_ms() - start_ms_, 500);
}

TEST_F(RbaReset, SilenceBringsTheFrameAgainAt3000AndTimeoutAt5000) {
  start();
  go_silent();
  Callback& c = reset(KD_dev_rba_flow_reset_open);
  run_until(c);
  EXPECT_EQ(c.result(), KD_RESULT_TIMEOUT);
  EXPECT_EQ(c.time_ms() - start_ms_, 5000);
  std::vector<int64_t> frames;
  for (const auto& chunk : endpoint().received()) {
    Bytes reports = chunk.bytes, s;
    rbasim::from_reports(&reports, 32, &s);
    if (s == kResetFrame) frames.push_back(chunk.time_ms - start_ms_);
  }
  EXPECT_EQ(frames, (std::vector<int64_t>{0, 3000}));
}

TEST_F(RbaReset, BusyTerminalIsAckedAndResetAgainAfter200msQuiet) {
  start("[rule busy]\non = 00.0000\nreply = 33.05.0000\ntimes = 2\n");
  Callback& c = reset(KD_dev_rba_flow_reset_open);
  run_until(c);
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS);
  EXPECT_EQ(reset_times(), (std::vector<int64_t>{0, 200, 400}));
  EXPECT_GE(term_->peer().acks().size(), 4u);  // each 33. acknowledged (by the layer and state)
}

TEST_F(RbaReset, RecentTerminalIsAskedFirst) {
  struct Case {
    const char* status;
    std::vector<std::string> host;
  };
  const Case cases[] = {{"00", {"11."}},
                        {"15", {"11."}},
                        {"99", {"11."}},
                        {"05", {"11.", "00.0000"}}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.status);
    start("", k.status);
    Callback& c = reset(KD_dev_rba_flow_reset_open, 230000);
    run_until(c);
    EXPECT_EQ(c.result(), KD_RESULT_SUCCESS);
    EXPECT_EQ(host_lines(), k.host);
    EXPECT_EQ(close(), KD_RESULT_SUCCESS);
  }
}

TEST_F(RbaReset, CheckResetWaits2000msOnlyWhenNothingIsPending) {
  start();
  Callback& quiet = reset(KD_dev_rba_flow_reset_check);
  run_until(quiet);
  EXPECT_EQ(quiet.result(), KD_RESULT_SUCCESS);
  EXPECT_EQ(reset_times(), (std::vector<int64_t>{2000}));

  Callback& late = reset(KD_dev_rba_flow_reset_check);
  clock.advance_ms(700);
  term_->send_unsolicited("24.0");  // an answer the terminal still owed
  run_until(late);
  EXPECT_EQ(late.result(), KD_RESULT_SUCCESS);
  const std::vector<int64_t> t = reset_times();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[1], 700);
}

TEST_F(RbaReset, ForceResetDropsWhatWaitsToBeSent) {
  start();
  Callback& c = reset(KD_dev_rba_flow_reset_force);
  run_until(c);
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS);
  EXPECT_EQ(host_lines(), (std::vector<std::string>{"00.0000"}));
}

TEST_F(RbaReset, PlainResetWaits90000msAfterA33Message) {
  start("[rule emv]\non = 00.0000\nreply = 33.05.0000\n");
  Callback& c = reset(KD_dev_rba_flow_reset);
  run_until(c);
  EXPECT_EQ(c.result(), KD_RESULT_TIMEOUT);
  EXPECT_EQ(c.time_ms() - start_ms_, 90000);
}

TEST_F(RbaReset, PlainResetEndsOnA09Too) {
  start("[rule removed]\non = 00.0000\nreply = 09.\n");
  Callback& c = reset(KD_dev_rba_flow_reset);
  run_until(c);
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS);
}

TEST_F(RbaReset, MessageLogHidesThePinBlock) {
  start("[rule pin]\non = 00.0000\nreply = 31.01234567890ABCDEFFFFF9876543210E00001\n"
        "times = 1\n");
  KD_dev_logging_enable_buffer(dev(), 0xFF, 1 << 20, 10000);
  Callback& c = reset(KD_dev_rba_flow_reset_open);
  run_until(c);
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS);
  char* text = KD_dev_logging_get_buffer(dev());
  ASSERT_NE(text, nullptr);
  const std::string log = text;
  std::free(text);
  EXPECT_NE(log.find("RBA RECV: 31.<"), std::string::npos) << log;
  EXPECT_EQ(log.find("1234567890ABCDEF"), std::string::npos) << log;
}

// A one-state machine carrying a cleanup: the state ends as `g_ends` says.
K_state_machine_cleanup_t* (*g_cleanup)() = nullptr;
uint32_t g_flags = 0;
K_state_machine_status_t g_ends = K_STATE_MACHINE_DONE;

K_state_machine_t* with_cleanup() {
  K_state_machine_t* m = K_state_machine_create(0, "Test", g_flags);
  K_state_machine_cleanup_t* c = g_cleanup();
  K_state_machine_insert_state(
      m, 1, 0, "Working",
      [](void* arg, uint64_t*) {
        if (g_ends == K_STATE_MACHINE_ERROR) {
          KD_dev_rba_set_result(static_cast<KD_dev_t*>(arg), KD_RESULT_DEVICE_ERROR, "%s", "x");
        }
        return g_ends;
      },
      c, 0);
  K_state_machine_cleanup_destroy(c);
  return m;
}

TEST_F(RbaReset, CleanupsResetAfterAFailureAndAlwaysOnlyWhenAsked) {
  struct Case {
    const char* name;
    K_state_machine_cleanup_t* (*cleanup)();
    uint32_t flags;
    K_state_machine_status_t ends;
    KD_result_t result;
    size_t resets;
  };
  const Case cases[] = {
      {"reset after error", KD_dev_rba_cleanup_reset, 0, K_STATE_MACHINE_ERROR,
       KD_RESULT_DEVICE_ERROR, 1},
      {"reset after done", KD_dev_rba_cleanup_reset, 0x10, K_STATE_MACHINE_DONE,
       KD_RESULT_SUCCESS, 0},
      {"check after error", KD_dev_rba_cleanup_reset_check, 0, K_STATE_MACHINE_ERROR,
       KD_RESULT_DEVICE_ERROR, 1},
      {"force after error", KD_dev_rba_cleanup_reset_force, 0, K_STATE_MACHINE_ERROR,
       KD_RESULT_DEVICE_ERROR, 1},
      {"always after done", KD_dev_rba_cleanup_reset_always, 0x10, K_STATE_MACHINE_DONE,
       KD_RESULT_SUCCESS, 1},
      {"always without the flag", KD_dev_rba_cleanup_reset_always, 0, K_STATE_MACHINE_DONE,
       KD_RESULT_SUCCESS, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    start();
    g_cleanup = k.cleanup;
    g_flags = k.flags;
    g_ends = k.ends;
    Callback& c = reset(with_cleanup);
    run_until(c);
    EXPECT_EQ(c.result(), k.result);
    EXPECT_EQ(reset_times().size(), k.resets);
    EXPECT_EQ(close(), KD_RESULT_SUCCESS);
  }
}

}  // namespace
