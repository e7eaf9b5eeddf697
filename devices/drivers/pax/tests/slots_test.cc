// The slots' checks, clears and parked arguments, read from the device's state store.

#include <gtest/gtest.h>

#include <string>

#include "core/dev/device.h"
#include "drivers/pax/driver.h"
#include "drivers/testing/driver_fixture.h"
#include "kbase/hash_dict.h"
#include "kbase/parser.h"
#include "kbase/store.h"

namespace {

using namespace kd::pax;
using kd::get_bool;
using kd::get_str;
using kd::get_uint;
using kd::set_uint;

// Calls the slots directly and looks at what they leave in the state store. The flow a slot builds
// is not run here, so the values seen are those the slot itself wrote.
class PaxSlots : public kd_drv_test::DriverFixture {
 protected:
  // A fatal failure in SetUp keeps the test body from running, which is why the tests use d_
  // without checking it.
  void SetUp() override {
    DriverFixture::SetUp();
    d_ = create(KD_DEV_TYPE_PAX, KD_CONN_IP, nullptr, "127.0.0.1:1");
    ASSERT_NE(d_, nullptr);
  }
  // Tells a key that was removed from one that holds 0 or false.
  bool has(uint64_t key) { return K_store_exists(d_->state, key); }
  // The slot's answer, with the flow it started dropped.
  KD_result_t dropped(KD_result_t r) {
    // The slot has already run by the time its answer arrives as the argument, so d_->sm is the
    // flow it just started. The pointer is cleared so that later code does not meet a destroyed
    // machine.
    K_state_machine_destroy(d_->sm);
    d_->sm = nullptr;
    return r;
  }
  KD_dev_t* d_ = nullptr;
};

TEST_F(PaxSlots, PaymentStartWithoutAmountTurnsQuickChipOnAndKeepsTheCardWaitWithoutTimeout) {
  EXPECT_EQ(
      dropped(d_->slots.payment_start(d_, KD_TRANTYPE_PURCHASE, 0, false, KD_INTERFACE_MSR, -1)),
      KD_RESULT_SUCCESS);
  EXPECT_TRUE(get_bool(d_, kQuickRemove));
  // A timeout of -1 is stored as 0, while the 30000 below is stored as given.
  EXPECT_EQ(get_uint(d_, kTimeout), 0u);
  // Starts again on the same device without ending the first payment, which shows that an amount
  // of 500 turns the flag off again and does not just leave it unset.
  dropped(d_->slots.payment_start(d_, KD_TRANTYPE_PURCHASE, 500, false, KD_INTERFACE_MSR, 30000));
  EXPECT_FALSE(get_bool(d_, kQuickRemove));
  EXPECT_EQ(get_uint(d_, kTimeout), 30000u);
  EXPECT_EQ(get_uint(d_, kAmount), 500u);
}

TEST_F(PaxSlots, CompleteAfterQuickChipStoresTheFixedHostAnswer) {
  dropped(d_->slots.payment_start(d_, KD_TRANTYPE_PURCHASE, 0, false, KD_INTERFACE_MSR, -1));
  // Ends the start step as a finished flow would. The quick chip flag has to survive this for the
  // completion to act on it.
  d_->slots.op_done(d_, KD_OP_DONE_STEP);
  dropped(d_->slots.payment_complete(d_, "8A023030", true));
  // The data passed in, 8A023030, is not what gets stored, because the payment was started without
  // an amount.
  EXPECT_STREQ(get_str(d_, kHostIcc), "8A025A33");
  EXPECT_FALSE(get_bool(d_, kNoHostResponse));
}

TEST_F(PaxSlots, AStepKeepsThePaymentKeysAndAFailedReconnectDropsThem) {
  dropped(d_->slots.payment_start(d_, KD_TRANTYPE_PURCHASE, 500, true, KD_INTERFACE_MSR, -1));
  // The end of a step drops the arguments of that one call, amount and timeout, but keeps what
  // belongs to the whole payment. The failed reconnect below ends the payment, so those keys go
  // too.
  d_->slots.op_done(d_, KD_OP_DONE_STEP);
  EXPECT_TRUE(has(kTrantype));
  EXPECT_TRUE(has(kQuickRemove));
  EXPECT_FALSE(has(kAmount));
  EXPECT_FALSE(has(kTimeout));
  d_->slots.op_done(d_, KD_OP_DONE_RECONNECT_TIMEOUT);
  EXPECT_FALSE(has(kTrantype));
  EXPECT_FALSE(has(kQuickRemove));
}

TEST_F(PaxSlots, ConfirmWithoutTextIsRefusedAfterTheClear) {
  // Stands for a key left over from an earlier operation. It is gone although the call is refused,
  // which shows that the clear comes before the check of the text.
  set_uint(d_, kTrantype, 1);
  EXPECT_EQ(d_->slots.confirm(d_, "", nullptr, KD_TRANTYPE_PURCHASE, 0), KD_RESULT_INVALIDUSE);
  EXPECT_FALSE(has(kTrantype));
}

TEST_F(PaxSlots, NonfinancialSwipeIsACardReadOfItsOwnType) {
  // Only the flow is dropped; the transaction type stays in the store and can be checked
  // afterwards.
  EXPECT_EQ(dropped(d_->slots.nonfinancial_swipe(d_)), KD_RESULT_SUCCESS);
  EXPECT_EQ(get_uint(d_, kTrantype), static_cast<uint64_t>(KD_TRANTYPE_NON_FINANCIAL));
  EXPECT_EQ(d_->sm, nullptr);
}

TEST_F(PaxSlots, ClientTextLosesFramingBytesWhenParked) {
  // The literal is split because a hex escape takes in every hex digit after it: written together,
  // \x1C and B would be read as one escape.
  d_->slots.display_string(d_,
                           "A\x1C"
                           "B\x02");
  EXPECT_STREQ(get_str(d_, kMessage), "AB");
  K_state_machine_destroy(d_->sm);
  d_->sm = nullptr;
  // The length passed covers all 9 bytes. CR and LF are kept, 0x1C is removed, and the text read
  // back ends at the zero byte, before the X.
  const uint8_t print[] = {'L', '1', '\r', '\n', 0x1C, 'L', '2', 0, 'X'};
  d_->slots.print(d_, print, sizeof print);
  EXPECT_STREQ(get_str(d_, kLongMessage), "L1\r\nL2");
}

TEST_F(PaxSlots, NullHandleIsInvalidUse) {
  // The slots are reached through a real device and only the handle passed in is null. caps
  // returns a bit set and not a result code, so its answer is 0.
  EXPECT_EQ(d_->slots.caps(nullptr), 0u);
  EXPECT_EQ(d_->slots.open(nullptr), KD_RESULT_INVALIDUSE);
  EXPECT_EQ(d_->slots.display_string(nullptr, "X"), KD_RESULT_INVALIDUSE);
  EXPECT_EQ(d_->slots.update_pole(nullptr, "X"), KD_RESULT_INVALIDUSE);
}

}  // namespace

namespace {

using namespace kd::pax;
using kd::get_bool;
using kd::get_str;
using kd::get_uint;
using kd::set_uint;

// Hands reply bodies straight to the response function, with no flow and no terminal involved.
class PaxHeadingOnDevice : public kd_drv_test::DriverFixture {};

TEST_F(PaxHeadingOnDevice, SeePhoneSetsItsKeyAndThePairsReachTheResult) {
  KD_dev_t* d = create(KD_DEV_TYPE_PAX, KD_CONN_IP, nullptr, "127.0.0.1:1");
  ASSERT_NE(d, nullptr);
  if (d->result == nullptr) d->result = K_hash_dict_create(4, 0);
  // Two fields, each ended by a separator. The strings are joined at run time because \x1C
  // followed directly by 40 would be read as one longer hex escape.
  const std::string body = std::string("100003\x1C") + "40-SEE PHONE\x1C";
  K_parser_t* p = K_parser_create_copy(body.data(), body.size());
  // The return value is 0 even though the reply reports a failure; the failure is told through
  // result_code and the result pairs.
  EXPECT_EQ(KD_dev_pax_process_generic_response(d, p, "Payment start"), 0);
  K_parser_destroy(p);
  EXPECT_EQ(d->result_code, KD_RESULT_FAILURE_CLESS);
  EXPECT_STREQ(K_hash_dict_get(d->result, "error"), "Command response with 6986");
  EXPECT_STREQ(K_hash_dict_get(d->result, "rfid"), "yes");
  EXPECT_STREQ(K_hash_dict_get(d->result, "icc"), "yes");
  EXPECT_TRUE(get_bool(d, kSeePhone));
}

TEST_F(PaxHeadingOnDevice, UnreadableCodeIsAMissingResponseCode) {
  KD_dev_t* d = create(KD_DEV_TYPE_PAX, KD_CONN_IP, nullptr, "127.0.0.1:1");
  ASSERT_NE(d, nullptr);
  // No number can be read from OK, so the reply counts as having no code. The name passed to the
  // function, Reboot, opens the error text.
  K_parser_t* p = K_parser_create_copy("OK", 2);
  EXPECT_EQ(KD_dev_pax_process_generic_response(d, p, "Reboot"), 0);
  K_parser_destroy(p);
  EXPECT_EQ(d->result_code, KD_RESULT_DEVICE_ERROR);
  EXPECT_STREQ(K_hash_dict_get(d->result, "error"), "Reboot request missing response code");
}

}  // namespace
