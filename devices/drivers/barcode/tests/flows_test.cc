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
    sim_ =
        std::make_unique<devsim::barcode::BarcodeSim>(&make_endpoint(), devsim::barcode::Facts{});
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

// An Inateck scanner over the memory BLE pair: its notifications are the scans; a subscription
// it never confirms fails the connection.
class InateckBle : public kd_drv_test::DriverFixture {
 protected:
  void start(bool confirm) {
    K_io_memory_opts_t ble{};
    ble.flavour = K_IO_MEMORY_BLE;
    ble.ble = K_io_ble_meta_t{"FEEA", "2AA1", "2AA1", 0, 0};
    devsim::MemoryEndpoint& ep = make_endpoint(&ble);
    sim_ = std::make_unique<devsim::barcode::BarcodeSim>(&ep, devsim::barcode::Facts{});
    sim_->use_ble(&ep, confirm);
    ASSERT_TRUE(open(create(KD_DEV_TYPE_INATECK, KD_CONN_BLE, nullptr, "")));
  }
  void TearDown() override {
    sim_.reset();
    DriverFixture::TearDown();
  }
  std::unique_ptr<devsim::barcode::BarcodeSim> sim_;
};

TEST_F(InateckBle, ConfirmedSubscriptionBringsTheScans) {
  start(true);
  EXPECT_TRUE(sim_->subscribed());
  kd_drv_test::Callback& c = callback();
  ASSERT_EQ(KD_dev_read_barcode(dev(), c.cb(), c.arg()), KD_RESULT_SUCCESS);
  clock.advance_ms(6000);  // past the wait for the reader: the confirmation ended it
  EXPECT_FALSE(c.done());
  sim_->scan("0123456789012345678901234\r\n");  // longer than one value
  run_until(c, 1000);
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS);
  EXPECT_EQ(c.value("barcode"), "0123456789012345678901234");
}

TEST_F(InateckBle, UnconfirmedSubscriptionFailsTheConnectionAfterFiveSeconds) {
  start(false);
  const int64_t connected_ms = clock.now_ms();  // the open ends when the connection is up
  kd_drv_test::Callback& c = callback();
  ASSERT_EQ(KD_dev_read_barcode(dev(), c.cb(), c.arg()), KD_RESULT_SUCCESS);
  run_until(c, 10000);
  EXPECT_EQ(c.result(), KD_RESULT_GENERICFAIL);
  EXPECT_EQ(c.value("error"), "Timeout waiting for reader");
  EXPECT_EQ(c.time_ms() - connected_ms, 5000);
}

}  // namespace
