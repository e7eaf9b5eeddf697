#pragma once
// A CROS reader under test: the in-process cros-sim on a memory pair of the chosen transport,
// the device on the virtual clock, and the simulator's facts given as its command-line flags.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "cros/device.h"
#include "drivers/testing/driver_fixture.h"
#include "kdevices/kd_log.h"

namespace cros_test {

enum class Transport { kHid, kBle, kBluetooth };

inline const char* transport_name(Transport t) {
  return t == Transport::kHid ? "Hid" : t == Transport::kBle ? "Ble" : "Bluetooth";
}

// The simulator's facts from cros-sim flags ("--model", "WPC2", "--pending-online" ...).
inline devsim::cros::Facts facts_of(const std::vector<std::string>& flags) {
  devsim::cros::Facts f;
  const k::Status s = devsim::cros::facts_from_flags(flags, &f);
  EXPECT_TRUE(s.ok()) << s.message();
  return f;
}

class CrosFixture : public kd_drv_test::DriverFixture {
 protected:
  void TearDown() override {
    sim_.reset();  // before its endpoint and loop go
    if (!log_path_.empty()) std::remove(log_path_.c_str());
    DriverFixture::TearDown();
  }

  // The device's log at every level, written to a file from now on.
  void start_log() {
    log_path_ = ::testing::TempDir() + "cros_log_" + std::to_string(getpid()) + ".log";
    std::remove(log_path_.c_str());
    ASSERT_TRUE(KD_dev_logging_enable_file(dev(), log_path_.c_str(), 0xFFFFFFFFu));
  }
  // What the log holds now; the log starts over.
  std::string log_text() {
    KD_dev_logging_cancel_file(dev());
    std::ifstream in(log_path_);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    start_log();
    return text;
  }
  std::string log_path_;

  // The simulator on a fresh memory pair of `t`; then create() the device.
  devsim::cros::CrosSim& attach(Transport t, devsim::cros::Facts facts) {
    K_io_memory_opts_t opts{};
    devsim::cros::Wire wire = devsim::cros::Wire::kBluetooth;
    if (t == Transport::kHid) {
      opts.flavour = K_IO_MEMORY_HID;
      opts.hid_input_report_size = 128;
      opts.hid_output_report_size = 128;
      wire = devsim::cros::Wire::kHid;
    } else if (t == Transport::kBle) {
      opts.flavour = K_IO_MEMORY_BLE;
      opts.ble = K_io_ble_meta_t{"FFA0", "FFA3", "FFA1", 1, 0};
      wire = devsim::cros::Wire::kBle;
    }
    devsim::MemoryEndpoint& ep = make_endpoint(t == Transport::kBluetooth ? nullptr : &opts);
    sim_ = std::make_unique<devsim::cros::CrosSim>(&ep, wire, std::move(facts));
    if (t == Transport::kBle) sim_->use_ble(&ep);
    return *sim_;
  }
  static KD_conn_type_t conn_of(Transport t) {
    return t == Transport::kHid ? KD_CONN_HID : t == Transport::kBle ? KD_CONN_BLE
                                                                    : KD_CONN_BLUETOOTH;
  }
  KD_dev_t* create_reader(Transport t) { return create(KD_DEV_TYPE_BBPOS_CROS, conn_of(t)); }

  // Lines of the simulator's transcript that begin with `prefix`.
  std::vector<std::string> lines_starting(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : sim_->transcript().lines()) {
      if (l.text.rfind(prefix, 0) == 0) out.push_back(l.text);
    }
    return out;
  }

  std::unique_ptr<devsim::cros::CrosSim> sim_;
};

}  // namespace cros_test
