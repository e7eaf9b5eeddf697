#pragma once
// The printer tests' fixture: a device of a printer type over a memory stream whose far end is
// the simulated printer, on the virtual clock.

#include <memory>
#include <string>
#include <vector>

#include "drivers/testing/driver_fixture.h"
#include "printer/device.h"

namespace printer_test {

// Facts from simulator flags, as the program reads them.
inline devsim::printer::Facts facts_of(const std::vector<std::string>& flags) {
  std::vector<std::string> args = {"printer-sim"};
  args.insert(args.end(), flags.begin(), flags.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  devsim::printer::Facts f;
  for (int i = 1; i < static_cast<int>(argv.size()); ++i) {
    std::string error;
    EXPECT_TRUE(
        devsim::printer::parse_flag(static_cast<int>(argv.size()), argv.data(), &i, &f, &error))
        << error;
  }
  return f;
}

inline KD_dev_type_t type_of(devsim::printer::Vendor v) {
  switch (v) {
    case devsim::printer::Vendor::kEpson:
      return KD_DEV_TYPE_EPSON_ESC;
    case devsim::printer::Vendor::kStar:
      return KD_DEV_TYPE_STAR_LINE;
    case devsim::printer::Vendor::kSeiko:
      return KD_DEV_TYPE_SEIKO;
  }
  return 0;
}

class PrinterFixture : public kd_drv_test::DriverFixture {
 protected:
  // Makes the simulator from `flags` and a device of its vendor's type (not yet open).
  KD_dev_t* make(const std::vector<std::string>& flags) {
    const devsim::printer::Facts f = facts_of(flags);
    sim_ = std::make_unique<devsim::printer::PrinterSim>(&make_endpoint(), f);
    return create(type_of(f.vendor), KD_CONN_IP, nullptr, "127.0.0.1:1");
  }
  // The host's lines of the transcript.
  std::vector<std::string> host_lines() const {
    std::vector<std::string> out;
    for (const devsim::Transcript::Line& l : sim_->transcript().lines()) {
      if (l.text.rfind("> ", 0) == 0) out.push_back(l.text);
    }
    return out;
  }
  void TearDown() override {
    DriverFixture::TearDown();
    sim_.reset();
  }
  std::unique_ptr<devsim::printer::PrinterSim> sim_;
};

}  // namespace printer_test
