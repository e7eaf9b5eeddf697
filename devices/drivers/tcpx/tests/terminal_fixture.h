#pragma once
// The TCPX driver against the in-process terminal simulator over a memory byte stream, on the
// virtual clock: terminals made per connection, operations started and waited for, and what the
// terminal heard, decoded.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "drivers/testing/driver_fixture.h"
#include "kdevices/kd_dev.h"
#include "tcpx/codec.h"
#include "tcpx/device.h"

namespace tcpx_test {

using kd_drv_test::Callback;

// A frame the terminal took: its text, with "F0"/"F1" messages as their transcript line.
inline std::string decoded(const devsim::FramedPeer::Frame& f) {
  const std::string text(f.payload.begin(), f.payload.end());
  if (text.size() < 3 || (text.rfind("F0.", 0) != 0 && text.rfind("F1.", 0) != 0)) return text;
  const std::vector<uint8_t> bytes = tcpxsim::unpack(std::span(f.payload).subspan(3));
  return tcpxsim::describe(text.substr(0, 2), bytes, true);
}

// The host's lines of a transcript: the ACKs that answer the terminal's frames left out, an ACK
// the host sends first kept.
inline std::vector<std::string> host_lines(const std::vector<devsim::Transcript::Line>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.text.rfind("> ", 0) != 0) continue;
    if (l.text == "> <ACK>" && !out.empty()) continue;
    out.push_back(l.text.substr(2));
  }
  return out;
}

class TcpxTerminal : public kd_drv_test::DriverFixture {
 protected:
  void TearDown() override {
    if (KD_dev_t* d = release()) KD_destroy(d, nullptr, nullptr);
    clock.run_until_idle();
    terms_.clear();
    DriverFixture::TearDown();
  }
  // A terminal for the device's next connection.
  tcpxsim::Terminal& attach(const tcpxsim::Facts& facts = {}, const char* scenario = "") {
    terms_.push_back(std::make_unique<tcpxsim::Terminal>(&make_endpoint(), facts));
    tcpxsim::Terminal& t = *terms_.back();
    devsim::Scenario s;
    EXPECT_TRUE(devsim::read_scenario(scenario, &s).ok()) << scenario;
    t.set_scenario(std::move(s));
    use_framed_peer(&t.peer());
    return t;
  }
  tcpxsim::Terminal& term() { return *terms_.back(); }
  KD_dev_t* make_device() {
    return dev() != nullptr
               ? dev()
               : create(KD_DEV_TYPE_INGENICO_TCPX, KD_CONN_IP, nullptr, "127.0.0.1:12000");
  }
  Callback& start_open() {
    make_device();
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
  template <class Call>
  Callback& start(Call call) {
    Callback& c = callback();
    EXPECT_EQ(call(dev(), c.cb(), c.arg()), KD_RESULT_SUCCESS);
    return c;
  }
  template <class Call>
  Callback& run(Call call, int64_t limit_ms = 3600000) {
    Callback& c = start(call);
    run_until(c, limit_ms);
    return c;
  }
  size_t frame_count() { return term().peer().frames().size(); }
  // The frames the terminal took from the `from`-th on, decoded.
  std::vector<std::string> sent(size_t from = 0) {
    std::vector<std::string> out;
    const auto& frames = term().peer().frames();
    for (size_t i = from; i < frames.size(); ++i) out.push_back(decoded(frames[i]));
    return out;
  }
  // The host's VEGA EMV requests of `scode` among the frames from the `from`-th on, without
  // their sequence numbers.
  std::vector<std::string> vega_requests(int scode, size_t from) {
    std::vector<std::string> out;
    const std::string key = " scode=" + std::to_string(scode) + " ";
    for (const std::string& l : sent(from)) {
      if (l.rfind("F1 emv ", 0) == 0 && l.find(key) != std::string::npos) {
        out.push_back(l.substr(l.find("scode=")));
      }
    }
    return out;
  }
  // The loop's times of the frames from the `from`-th on whose decoded text begins with
  // `prefix`.
  std::vector<int64_t> times_of(const std::string& prefix, size_t from = 0) {
    std::vector<int64_t> out;
    const auto& frames = term().peer().frames();
    for (size_t i = from; i < frames.size(); ++i) {
      if (decoded(frames[i]).rfind(prefix, 0) == 0) out.push_back(frames[i].time_ms);
    }
    return out;
  }
  int64_t time_of(const std::string& prefix, size_t from = 0) {
    const std::vector<int64_t> t = times_of(prefix, from);
    return t.empty() ? -1 : t.front();
  }

  std::vector<std::unique_ptr<tcpxsim::Terminal>> terms_;
};

}  // namespace tcpx_test
