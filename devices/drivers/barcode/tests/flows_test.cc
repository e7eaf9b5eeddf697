// The scan flow on the virtual clock: a scan split over two reads, bytes that came before the
// read, a cancel of a waiting read.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "barcode/device.h"
#include "drivers/testing/driver_fixture.h"

namespace {

class ScanFlows : public kd_drv_test::DriverFixture {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    sim_ = std::make_unique<devsim::barcode::BarcodeSim>(&make_endpoint(),
                                                         devsim::barcode::Facts{});
    ASSERT_TRUE(open(create(KD_DEV_TYPE_GENERIC_BARCODE, KD_CONN_IP, nullptr, "127.0.0.1:1")));
  }
  void TearDown() override {
    sim_.reset();  // before its endpoint and loop go
    DriverFixture::TearDown();
  }
  kd_drv_test::Callback& read() {
    kd_drv_test::Callback& c = callback();
    EXPECT_EQ(KD_dev_read_barcode(dev(), c.cb(), c.arg()), KD_RESULT_SUCCESS);
    return c;
  }
  std::unique_ptr<devsim::barcode::BarcodeSim> sim_;
};

TEST_F(ScanFlows, ScanInTwoPartsComesWhole) {
  struct Case {
    const char* name;
    const char* first;
    const char* second;
    std::string barcode;
    int64_t after_ms;  // from the first part
  };
  const Case cases[] = {
      {"second part with the line end", "01234", "56789\r\n", "0123456789", 50},
      {"no line end at all: taken when quiet", "01234", "56789", "0123456789", 150},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kd_drv_test::Callback& cb = read();
    clock.run_until_idle();
    const int64_t start = clock.now_ms();
    sim_->scan(c.first);
    clock.advance_ms(50);
    EXPECT_FALSE(cb.done());
    sim_->scan(c.second);
    run_until(cb, 1000);
    EXPECT_EQ(cb.result(), KD_RESULT_SUCCESS);
    EXPECT_EQ(cb.value("barcode"), c.barcode);
    EXPECT_EQ(cb.time_ms() - start, c.after_ms);
  }
}

TEST_F(ScanFlows, ScanThatCameWhileNoReadRanIsTakenByTheNextRead) {
  for (const char* scan : {"111", "222"}) {
    SCOPED_TRACE(scan);
    sim_->scan(std::string(scan) + "\r\n");
    clock.advance_ms(10);
    kd_drv_test::Callback& c = read();
    run_until(c, 1000);
    EXPECT_EQ(c.result(), KD_RESULT_SUCCESS);
    EXPECT_EQ(c.value("barcode"), scan);
  }
}

TEST_F(ScanFlows, CancelOfAWaitingReadAnswersCancel) {
  kd_drv_test::Callback& c = read();
  clock.advance_ms(5000);
  EXPECT_FALSE(c.done());  // a read has no deadline of its own
  kd_drv_test::Callback& cancel = callback();
  KD_cancel(dev(), cancel.cb(), cancel.arg());
  run_until(c, 1000);
  EXPECT_EQ(c.result(), KD_RESULT_CANCEL);
  EXPECT_EQ(c.value("error"), "Cancel");
  EXPECT_TRUE(endpoint().received().empty());  // the driver sends a scanner nothing
}

}  // namespace
