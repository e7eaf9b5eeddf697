// The quick-chip placeholder amount as a driver's payment start slot reads it: the transaction
// type parked for the operation being started decides.

#include <gtest/gtest.h>

#include "dev_testing.h"
#include "kdevices/kd_emv.h"
#include "kdevices/kd_load.h"

namespace kd_test {
namespace {

uint64_t g_seen_amount = 0;

int quickchip_driver(KD_dev_t* dev) {
  fake::create(dev);
  dev->slots.payment_start = [](KD_dev_t* d, KD_trantype_t, uint64_t, bool, KD_interface_t,
                                int64_t) -> KD_result_t {
    // The start step holds the device's API lock while the slot runs.
    g_seen_amount = KD_icc_gen_qc_placeholder_amount(d);
    return KD_RESULT_SUCCESS;
  };
  return 1;
}

class QuickChipTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    KD_TEST_set_driver_create(kType, quickchip_driver);
  }
  uint64_t amount_seen_for(KD_trantype_t trantype) {
    KD_load_t* load = KD_load_create();
    KD_load_set_configfield(load, KD_LOAD_CONFIG_QC_PLACEHOLDER_AMOUNT, "1.50");
    KD_dev_t* dev = open_device(load);
    KD_load_destroy(load);
    if (dev == nullptr) return 999999;
    g_seen_amount = 999999;
    Outcome done;
    if (KD_dev_payment_start(dev, trantype, 0, false,
                             KD_INTERFACE_MSR | KD_INTERFACE_CONTACT | KD_INTERFACE_CONTACTLESS, -1,
                             record, nullptr, nullptr, &done) != KD_RESULT_SUCCESS) {
      return 999999;
    }
    idle();
    EXPECT_EQ(done.calls, 1);
    return g_seen_amount;
  }
};

TEST_F(QuickChipTest, VerificationAndBalanceInquiryNeedNoPlaceholder) {
  struct Case {
    KD_trantype_t trantype;
    uint64_t cents;
  };
  const Case cases[] = {{KD_TRANTYPE_PURCHASE, 150},
                        {KD_TRANTYPE_REFUND, 150},
                        {KD_TRANTYPE_VERIFICATION, 0},
                        {KD_TRANTYPE_BALANCE_INQUIRY, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trantype);
    EXPECT_EQ(amount_seen_for(c.trantype), c.cents);
  }
}

}  // namespace
}  // namespace kd_test
