#pragma once
// The XPI flows' fixture: a device on a simulated PIN pad on the virtual clock, the requests
// the pad received and their times.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "drivers/testing/driver_fixture.h"
#include "drivers/xpi/driver.h"
#include "kbase/list.h"
#include "kbase/store.h"
#include "xpi/device.h"

namespace xpi_test {

using kd_drv_test::Callback;
using Lines = std::vector<std::string>;

inline xpisim::Facts m400() { return xpisim::Facts{}; }

class XpiFlows : public kd_drv_test::DriverFixture {
 protected:
  xpisim::PinPad& attach(const xpisim::Facts& facts) {
    pads_.push_back(std::make_unique<xpisim::PinPad>(&make_endpoint(), facts));
    return *pads_.back();
  }
  xpisim::PinPad& pad() { return *pads_.back(); }
  // Opens a device on a new PIN pad with `facts`; the open's callback.
  Callback& open_with(const xpisim::Facts& facts, const KD_load_t* load = nullptr) {
    attach(facts);
    KD_dev_t* d = create(KD_DEV_TYPE_XPI, KD_CONN_SERIAL, load);
    Callback& c = callback();
    char err[256] = "";
    EXPECT_EQ(KD_open(d, c.cb(), c.arg(), err, sizeof err), KD_RESULT_SUCCESS) << err;
    run_until(c);
    return c;
  }
  void opened(const xpisim::Facts& facts = m400(), const KD_load_t* load = nullptr) {
    ASSERT_EQ(open_with(facts, load).result(), KD_RESULT_SUCCESS);
    from_ = pad().requests().size();
  }
  template <class Start>
  Callback& run(Start start, int64_t limit_ms = 3600000) {
    Callback& c = callback();
    EXPECT_EQ(start(dev(), c.cb(), c.arg()), KD_RESULT_SUCCESS);
    run_until(c, limit_ms);
    return c;
  }
  Lines sent(size_t from) const {
    const auto& r = pads_.back()->requests();
    return Lines(r.begin() + static_cast<std::ptrdiff_t>(from), r.end());
  }
  Lines sent() const { return sent(from_); }
  // Loop times of the requests from `from` on.
  std::vector<int64_t> times(size_t from) const {
    const auto& t = pads_.back()->request_times();
    return std::vector<int64_t>(t.begin() + static_cast<std::ptrdiff_t>(from), t.end());
  }
  std::vector<std::unique_ptr<xpisim::PinPad>> pads_;
  size_t from_ = 0;
};

inline const std::string kFs(1, '\x1c');

}  // namespace xpi_test
