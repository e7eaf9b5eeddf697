#pragma once
// The RBA driver against the in-process terminal simulator over the memory HID pair, on the
// virtual clock: terminals made per connection, operations started and waited for, and what the
// terminal heard.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "drivers/testing/driver_fixture.h"
#include "ingenico_rba/device.h"
#include "kdevices/kd_dev.h"

namespace rba_test {

using kd_drv_test::Callback;

constexpr K_io_memory_opts_t kHid32 = {K_IO_MEMORY_HID, 32, 32, 0, {}};

// The iSC250 at RBA 23.1.1 of the scenarios.
inline rbasim::Facts isc250() {
  rbasim::Facts f;
  f.model = "iSC250";
  f.version = "23A1";
  f.serial = "12345";
  f.mfgsn = "99887766";
  f.kernel = "0526";
  f.enc = "7";
  f.reboot = "430";
  return f;
}

// A UPP terminal (a Lane 5000 unless `model` says otherwise) at 7.80.10, kernel 90100.
inline rbasim::Facts upp_lane(const char* model = "L5000") {
  rbasim::Facts f;
  f.app = "upp";
  f.model = model;
  f.version = "7.80.10";
  f.serial = "12345";
  f.kernel = "90100";
  f.enc = "7";
  return f;
}

// A Lane 5000 at UPP 7.80.10 with the simulator's own serial number.
inline rbasim::Facts lane5000() {
  rbasim::Facts f = upp_lane();
  f.serial = rbasim::Facts().serial;
  return f;
}

class RbaTerminal : public kd_drv_test::DriverFixture {
 protected:
  void TearDown() override {
    if (KD_dev_t* d = release()) KD_destroy(d, nullptr, nullptr);
    clock.run_until_idle();
    terms_.clear();
    DriverFixture::TearDown();
  }
  // A terminal for the device's next connection.
  rbasim::Terminal& attach(const rbasim::Facts& facts, const char* scenario = "") {
    const bool hid = conn_ == KD_CONN_HID;
    terms_.push_back(std::make_unique<rbasim::Terminal>(&make_endpoint(hid ? &kHid32 : nullptr),
                                                        facts, hid ? 32 : 0));
    rbasim::Terminal& t = *terms_.back();
    devsim::Scenario s;
    EXPECT_TRUE(devsim::read_scenario(scenario, &s).ok()) << scenario;
    t.set_scenario(std::move(s));
    use_framed_peer(&t.peer());
    return t;
  }
  rbasim::Terminal& term() { return *terms_.back(); }
  // Starts the open of the device (made on the first call) without waiting.
  Callback& start_open() {
    if (dev() == nullptr) create(type_, conn_, nullptr, conn_ == KD_CONN_HID ? "" : "127.0.0.1:12000");
    Callback& c = callback();
    char err[256] = "";
    EXPECT_EQ(KD_open(dev(), c.cb(), c.arg(), err, sizeof err), KD_RESULT_SUCCESS) << err;
    return c;
  }
  Callback& open_and_wait() {
    Callback& c = start_open();
    run_until(c);
    return c;
  }
  // An operation `call(dev, cb, arg)` run until it answered.
  template <class Call>
  Callback& run(Call call) {
    Callback& c = callback();
    EXPECT_EQ(call(dev(), c.cb(), c.arg()), KD_RESULT_SUCCESS);
    run_until(c);
    return c;
  }
  // The payloads of the frames the terminal took, from the `from`-th on.
  std::vector<std::string> payloads(size_t from = 0) {
    std::vector<std::string> out;
    const auto& frames = term().peer().frames();
    for (size_t i = from; i < frames.size(); ++i) {
      out.emplace_back(frames[i].payload.begin(), frames[i].payload.end());
    }
    return out;
  }
  size_t frame_count() { return term().peer().frames().size(); }
  // The loop's time of the first frame from the `from`-th on that begins with `prefix`; -1 when
  // none came.
  int64_t time_of(const std::string& prefix, size_t from = 0) {
    const auto& frames = term().peer().frames();
    for (size_t i = from; i < frames.size(); ++i) {
      if (std::string(frames[i].payload.begin(), frames[i].payload.end()).rfind(prefix, 0) == 0) {
        return frames[i].time_ms;
      }
    }
    return -1;
  }
  // The host's transcript lines: the ACKs that answer the terminal's frames left out, an ACK
  // the host sends first kept.
  std::vector<std::string> host_lines() {
    std::vector<std::string> out;
    for (const auto& l : term().transcript().lines()) {
      if (l.text.rfind("> ", 0) != 0) continue;
      if (l.text == "> <ACK>" && !out.empty()) continue;
      out.push_back(l.text.substr(2));
    }
    return out;
  }

  std::vector<std::unique_ptr<rbasim::Terminal>> terms_;
  // The device the fixture makes: the RBA driver over the memory HID pair, or another type
  // (UPP) over a memory byte stream.
  KD_dev_type_t type_ = KD_DEV_TYPE_INGENICO_RBA;
  KD_conn_type_t conn_ = KD_CONN_HID;
};

}  // namespace rba_test
