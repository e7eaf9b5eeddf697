#pragma once
// The EPE tests' fixture: a device of type equinox_epe over a memory stream whose far end is
// the simulated terminal, on the virtual clock.

#include <memory>
#include <string>
#include <vector>

#include "drivers/testing/driver_fixture.h"
#include "epe/device.h"
#include "kbase/buf.h"
#include "kbase/codec.h"
#include "kdevices/tiff_file.h"

namespace epe_test {

// Facts from simulator flags, as the program reads them.
inline devsim::epe::Facts facts_of(const std::vector<std::string>& flags) {
  std::vector<std::string> args = {"epe-sim"};
  args.insert(args.end(), flags.begin(), flags.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  devsim::epe::Facts f;
  for (int i = 1; i < static_cast<int>(argv.size()); ++i) {
    std::string error;
    EXPECT_TRUE(devsim::epe::parse_flag(static_cast<int>(argv.size()), argv.data(), &i, &f, &error))
        << error;
  }
  return f;
}

// Whether `base64` is a TIFF of one fax-compressed image, as the codec reads it back; false
// with the reason.
inline bool reads_as_fax_tiff(const std::string& base64, std::string* why) {
  K_buf_t* bytes = K_buf_create(0);
  K_tiff_t* tiff = K_tiff_create();
  char err[256] = "";
  uint64_t compression = 0;
  if (!K_base64_decode(base64.data(), base64.size(), bytes)) {
    *why = "not base64";
  } else if (!K_tiff_read(tiff, K_buf_data(bytes), K_buf_len(bytes), err, sizeof err)) {
    *why = err;
  } else if (K_tiff_num_images(tiff) != 1) {
    *why = "images: " + std::to_string(K_tiff_num_images(tiff));
  } else if (!K_tiff_tag_get_uint(K_tiff_find_tag(tiff, 0, 259), 0, &compression) ||
             compression != K_TIFF_COMPRESS_FAX4) {
    *why = "compression: " + std::to_string(compression);
  }
  K_tiff_destroy(tiff);
  K_buf_destroy(bytes);
  return why->empty();
}

class EpeFixture : public kd_drv_test::DriverFixture {
 protected:
  // Makes the simulator from `flags` on a new endpoint and, unless one exists, the device (not
  // yet open).
  KD_dev_t* make(const std::vector<std::string>& flags) {
    if (sim_ != nullptr) old_sims_.push_back(std::move(sim_));
    sim_ = std::make_unique<devsim::epe::EpeSim>(&make_endpoint(), facts_of(flags));
    if (dev() != nullptr) return dev();
    return create(KD_DEV_TYPE_EQUINOX_EPE, KD_CONN_IP, nullptr, "127.0.0.1:1");
  }
  // Lets the terminal come back after a restart, as the program does: the framework's
  // connections fail while it is away, then find a terminal with the same facts and files.
  void come_back_after_restarts(devsim::Scenario* scenario = nullptr) {
    on_connection([this, scenario](const std::string&) {
      if (sim_ == nullptr || sim_->back_at() != 0) return;
      devsim::epe::Facts kept = sim_->facts();
      old_sims_.push_back(std::move(sim_));
      sim_ = std::make_unique<devsim::epe::EpeSim>(&make_endpoint(), kept);
      sim_->set_scenario(scenario);
    });
  }
  // The host's lines of every terminal since the start, in order.
  std::vector<std::string> all_host_lines() const {
    std::vector<std::string> out;
    for (const auto& s : old_sims_) {
      for (const devsim::Transcript::Line& l : s->transcript().lines()) {
        if (l.text.rfind("> ", 0) == 0) out.push_back(l.text);
      }
    }
    const std::vector<std::string> now = host_lines();
    out.insert(out.end(), now.begin(), now.end());
    return out;
  }
  // The host's lines of the transcript ("> GET /cgi-bin/...").
  std::vector<std::string> host_lines() const {
    std::vector<std::string> out;
    for (const devsim::Transcript::Line& l : sim_->transcript().lines()) {
      if (l.text.rfind("> ", 0) == 0) out.push_back(l.text);
    }
    return out;
  }
  // The loop's time of the first host line that begins with `prefix`; -1 when none.
  int64_t time_of(const std::string& prefix) const {
    for (const devsim::Transcript::Line& l : sim_->transcript().lines()) {
      if (l.text.rfind(prefix, 0) == 0) return l.time_ms;
    }
    return -1;
  }
  // The simulators go after the device and before their endpoints and loop.
  void TearDown() override {
    if (dev() != nullptr) KD_destroy(release(), nullptr, nullptr);
    clock.run_until_idle();
    sim_.reset();
    old_sims_.clear();
    DriverFixture::TearDown();
  }
  std::unique_ptr<devsim::epe::EpeSim> sim_;
  std::vector<std::unique_ptr<devsim::epe::EpeSim>> old_sims_;
};

}  // namespace epe_test
