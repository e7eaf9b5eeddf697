#pragma once
// An Augusta with its real slots on the memory HID pair (65-byte reports), the in-process
// Augusta simulator behind it on the virtual clock, wall clock 1709647629 (2024-03-05 14:07:09)
// in TZ=UTC. A connection made after a drop (the bootloader's, the new firmware's) gets a new
// endpoint served by the same simulated reader.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "drivers/testing/driver_fixture.h"
#include "idtech_nga/nga.h"
#include "kbase/codec.hpp"
#include "kbase/wall_clock.hpp"
#include "kdevices/kd_dev.h"
#include "kdevices/kd_log.h"

namespace augusta_test {

constexpr K_io_memory_opts_t kHid65 = {K_IO_MEMORY_HID, 65, 65, 0, {}};

class FixedClock : public k::WallClock {
 public:
  int64_t now() const override { return 1709647629; }
};
inline FixedClock g_clock;

// The flags every row starts from (a later flag wins).
inline std::vector<std::string> base_flags(std::initializer_list<std::string> more = {}) {
  std::vector<std::string> f = {"--fw", "ID TECH Augusta USB-HID V1.02.003", "--model",
                                "IDT-AUGUSTA", "--kernel", "EMV Common L2 V1.10.037",
                                "--serial", "0123456789", "--no-terminal-data"};
  f.insert(f.end(), more);
  return f;
}

class AugustaFixture : public kd_drv_test::DriverFixture {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    setenv("TZ", "UTC", 1);
    tzset();
    k::set_wall_clock(&g_clock);
    on_connection([this](const std::string&) { serve(); });
  }
  void TearDown() override {
    if (KD_dev_t* d = release()) KD_destroy(d, nullptr, nullptr);
    clock.run_until_idle();
    readers_.clear();
    DriverFixture::TearDown();
    k::set_wall_clock(nullptr);
  }

  // The simulated reader with `flags`, and an endpoint for the first connection.
  void simulate(const std::vector<std::string>& flags) {
    ngasim::AugustaFacts facts;
    std::string error;
    ASSERT_TRUE(ngasim::augusta_facts(flags, &facts, &error)) << error;
    augusta_ = std::make_unique<ngasim::Augusta>(facts);
    serve();
  }
  // An Augusta device, not yet open, logging everything.
  KD_dev_t* device(const KD_load_t* load = nullptr, const char* location = "hid-augusta") {
    KD_dev_t* d = create(KD_DEV_TYPE_IDTECH_AUGUSTA, KD_CONN_HID, load, location);
    if (d != nullptr) KD_dev_logging_enable_buffer(d, 0xFFFFFFFF, 1 << 22, 0);
    return d;
  }
  // The simulator and an open device.
  void open_with(const std::vector<std::string>& flags, const KD_load_t* load = nullptr) {
    simulate(flags);
    ASSERT_TRUE(open(device(load)));
    transcript_.clear();
    for (auto& r : readers_) r->clear_received();
  }

  // Runs `call` (an operation call with a callback) and the loop until it answered.
  template <class Call>
  kd_drv_test::Callback& run(Call call, int64_t limit_ms = 3600000) {
    kd_drv_test::Callback& c = callback();
    EXPECT_EQ(call(dev(), c.cb(), c.arg()), KD_RESULT_SUCCESS);
    run_until(c, limit_ms);
    EXPECT_TRUE(c.done());
    return c;
  }

  // Every payload the host sent, as upper-case hex, in order over all connections.
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const auto& r : readers_) {
      for (const ngasim::Frame& f : r->received()) out.push_back(k::hex_encode(f.payload, true));
    }
    return out;
  }
  // The hex payloads sent that begin with `prefix`.
  std::vector<std::string> sent_with(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& s : sent()) {
      if (s.rfind(prefix, 0) == 0) out.push_back(s);
    }
    return out;
  }
  // The loop times at which a payload beginning with `prefix` was received.
  std::vector<int64_t> times_of(const std::string& prefix) const {
    std::vector<int64_t> out;
    for (const auto& r : readers_) {
      for (size_t i = 0; i < r->received().size(); ++i) {
        if (k::hex_encode(r->received()[i].payload, true).rfind(prefix, 0) == 0) {
          out.push_back(r->received_times()[i]);
        }
      }
    }
    return out;
  }
  std::string log() {
    char* text = KD_dev_logging_get_buffer(dev());
    std::string out = text != nullptr ? text : "";
    std::free(text);
    return out;
  }

  // Scenario rules the simulator answers by before its own commands.
  void rules(const std::string& text) {
    k::Status s = devsim::read_scenario(text, &scenario_);
    ASSERT_TRUE(s.ok()) << s.message();
  }

  // A new endpoint for the next connection, served by the same simulated reader.
  void serve_again() { serve(); }

  std::unique_ptr<ngasim::Augusta> augusta_;
  devsim::Transcript transcript_;
  devsim::Scenario scenario_;

 private:
  void serve() {
    auto reader = std::make_unique<ngasim::Reader>(&make_endpoint(&kHid65),
                                                   ngasim::Reader::Wire::kHid, 65);
    reader->use_transcript(&transcript_);
    reader->set_scenario(&scenario_);
    augusta_->attach(reader.get());
    readers_.push_back(std::move(reader));
  }
  std::vector<std::unique_ptr<ngasim::Reader>> readers_;
};

}  // namespace augusta_test
