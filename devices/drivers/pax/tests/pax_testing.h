#pragma once
// The PAX tests' fixture: a PAX device over a memory stream whose far end is the simulated
// terminal (kept open after each exchange, as a memory link cannot reconnect), on the virtual
// clock, with the device's log kept for the test to read.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/scenario.h"
#include "drivers/testing/driver_fixture.h"
#include "kdevices/kd_log.h"
#include "pax/device.h"

namespace pax_test {

using kd_drv_test::Callback;

// Facts from simulator flags, as the program reads them.
inline devsim::pax::Facts facts_of(const std::vector<std::string>& flags) {
  std::vector<std::string> args = {"pax-sim"};
  args.insert(args.end(), flags.begin(), flags.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  devsim::pax::Facts f;
  for (int i = 1; i < static_cast<int>(argv.size()); ++i) {
    std::string error;
    EXPECT_TRUE(devsim::pax::parse_flag(static_cast<int>(argv.size()), argv.data(), &i, &f, &error))
        << error;
  }
  return f;
}

class PaxFixture : public kd_drv_test::DriverFixture {
 protected:
  void TearDown() override {
    if (KD_dev_t* d = release()) KD_destroy(d, nullptr, nullptr);
    clock.run_until_idle();
    sims_.clear();
    DriverFixture::TearDown();
  }

  // A terminal for the device's next connection; the first call also makes the device.
  devsim::pax::PaxSim& attach(devsim::pax::Facts f = {}, const char* scenario = "") {
    f.keep_open = true;
    devsim::Scenario s;
    EXPECT_TRUE(devsim::read_scenario(scenario, &s).ok()) << scenario;
    sims_.push_back(std::make_unique<devsim::pax::PaxSim>(&make_endpoint(), f, std::move(s)));
    if (dev() == nullptr) {
      create(KD_DEV_TYPE_PAX, KD_CONN_IP, nullptr, "127.0.0.1:1");
      KD_dev_logging_enable_buffer(dev(), 0xFF, 1 << 22, 1 << 16);
    }
    return *sims_.back();
  }
  devsim::pax::PaxSim& sim() { return *sims_.back(); }

  Callback& start_open() {
    Callback& c = callback();
    char err[256] = "";
    EXPECT_EQ(KD_open(dev(), c.cb(), c.arg(), err, sizeof err), KD_RESULT_SUCCESS) << err;
    return c;
  }
  // Runs an operation started by `call` until it answered.
  template <class Call>
  Callback& run(Call call) {
    Callback& c = callback();
    EXPECT_EQ(call(c), KD_RESULT_SUCCESS);
    run_until(c);
    EXPECT_TRUE(c.done());
    return c;
  }
  Callback& display(const char* text) {
    return run([&](Callback& c) { return KD_dev_display_string(dev(), text, c.cb(), c.arg()); });
  }

  // The host's frames of a terminal's transcript (ACKs and NAKs left out).
  static std::vector<std::string> host_frames(devsim::pax::PaxSim& s) {
    std::vector<std::string> out;
    for (const devsim::Transcript::Line& l : s.transcript().lines()) {
      if (l.text.rfind("> ", 0) == 0 && l.text != "> <ACK>" && l.text != "> <NAK>") {
        out.push_back(l.text);
      }
    }
    return out;
  }
  // The device's log so far (reading it ends the log's buffer: once per test).
  std::string log() {
    char* text = KD_dev_logging_get_buffer(dev());
    std::string out = text != nullptr ? text : "";
    free(text);
    return out;
  }

  std::vector<std::unique_ptr<devsim::pax::PaxSim>> sims_;
};

}  // namespace pax_test
