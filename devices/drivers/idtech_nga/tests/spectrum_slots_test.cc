// The Spectrum Pro's slots: their checks, what they park and the flow each starts.

#include <gtest/gtest.h>

#include <string>

#include "core/ops/driver_kit.h"
#include "drivers/idtech_nga/spectrum_driver.h"
#include "drivers/idtech_nga/spectrum_profile.h"
#include "kbase/state_machine.h"
#include "nga_fixture.h"

namespace {

namespace sp = kd::idtech::sp;

// Checks the Spectrum Pro's operation slots by calling them directly on the fixture's device and
// looking at what they leave behind: the return code, the values parked in the device's state and
// the state machine they created. Most checks never run that machine; they take its description
// through flow(), which also destroys it, so a test can call slot after slot on one device. The
// amount checks do run it, because those refusals come out of the run and not out of the slot's
// return value.
class SpectrumSlots : public nga_test::NgaDevice {
 protected:
  void SetUp() override {
    NgaDevice::SetUp();
    start(KD_DEV_TYPE_IDTECH_SPECTRUM_PRO);
  }
  // The flow the last slot started ("" none); the machine is dropped.
  std::string flow() {
    if (dev()->sm == nullptr) return "";
    // The description is copied into a string before the machine is destroyed, so the returned
    // name does not depend on it.
    std::string name = K_state_machine_get_description(dev()->sm);
    K_state_machine_destroy(dev()->sm);
    // Without this reset the next call would read a destroyed machine instead of returning "" for
    // a slot that started nothing.
    dev()->sm = nullptr;
    return name;
  }
  std::string line(int n) {
    const char* s = kd::get_str(dev(), sp::kDisplayLine1 + n - 1);
    return s != nullptr ? s : "<none>";
  }
  KD_driver_slots_t& slots() { return dev()->slots; }
};

TEST_F(SpectrumSlots, PaymentStartPicksTheFlowAndParksTheCardWait) {
  struct Case {
    KD_interface_t interfaces;
    int64_t timeout_ms;
    const char* flow;
    bool parked;
  };
  // A timeout of -1 parks nothing, while 0 is parked like a real value. The order matters too: the
  // third case parks 30000, and the contactless case after it expects the key to be gone.
  const Case cases[] = {
      {KD_INTERFACE_MSR, -1, "msr_swipe", false},
      {KD_INTERFACE_MSR | KD_INTERFACE_CONTACT, 0, "start emv transaction", true},
      {KD_INTERFACE_CONTACT, 30000, "start emv transaction", true},
      {KD_INTERFACE_CONTACTLESS, -1, "start emv transaction", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flow);
    EXPECT_EQ(slots().payment_start(dev(), KD_TRANTYPE_PURCHASE, 1234, false, c.interfaces,
                                    c.timeout_ms),
              KD_RESULT_SUCCESS);
    EXPECT_EQ(flow(), c.flow);
    EXPECT_EQ(K_store_exists(dev()->state, sp::kCardTimeoutMs), c.parked);
    if (c.parked) EXPECT_EQ(kd::get_uint(dev(), sp::kCardTimeoutMs), uint64_t(c.timeout_ms));
  }
  // payment_begin has its own EMV flow: a contact read gives "Begin emv transaction" here, against
  // "start emv transaction" from payment_start. A swipe gives "msr_swipe" from both.
  EXPECT_EQ(slots().payment_begin(dev(), KD_TRANTYPE_PURCHASE, 1, KD_INTERFACE_MSR),
            KD_RESULT_SUCCESS);
  EXPECT_EQ(flow(), "msr_swipe");
  EXPECT_EQ(slots().payment_begin(dev(), KD_TRANTYPE_PURCHASE, 1, KD_INTERFACE_CONTACT),
            KD_RESULT_SUCCESS);
  EXPECT_EQ(flow(), "Begin emv transaction");
}

TEST_F(SpectrumSlots, AnOpenEmvTransactionBlocksTheOtherOperations) {
  // With no transaction open it is the other way round: the slots that carry on, complete or
  // cancel one are refused.
  EXPECT_EQ(slots().payment_continue(dev(), 1, false), KD_RESULT_CANNOTRUN);
  EXPECT_EQ(slots().payment_complete(dev(), "", false), KD_RESULT_CANNOTRUN);
  EXPECT_EQ(slots().payment_start_cancel(dev()), KD_RESULT_CANNOTRUN);
  // The open transaction is set up by parking its two values by hand, so no EMV flow has to run
  // first.
  kd::set_uint(dev(), sp::kTrantype, KD_TRANTYPE_RELOAD);
  kd::set_bool(dev(), sp::kEmvInProgress, true);
  EXPECT_EQ(slots().pin(dev(), "", KD_PIN_TYPE_DUKPT), KD_RESULT_CANNOTRUN);
  EXPECT_EQ(slots().input(dev(), 1), KD_RESULT_CANNOTRUN);
  EXPECT_EQ(slots().cardclass(dev(), 1), KD_RESULT_CANNOTRUN);
  EXPECT_EQ(slots().select_amount(dev(), 1, 1, 1, nullptr, false), KD_RESULT_CANNOTRUN);
  EXPECT_EQ(slots().display_string(dev(), "HI"), KD_RESULT_CANNOTRUN);
  EXPECT_EQ(slots().upload_file(dev(), nullptr, 0, "X"), KD_RESULT_CANNOTRUN);
  EXPECT_EQ(slots().load(dev(), true), KD_RESULT_CANNOTRUN);
  EXPECT_EQ(slots().remove_card(dev()), KD_RESULT_CANNOTRUN);
  // A reload is not continued: its continue cancels the transaction.
  EXPECT_EQ(slots().payment_continue(dev(), 1, false), KD_RESULT_SUCCESS);
  EXPECT_EQ(flow(), "cancel emv transaction");
  EXPECT_TRUE(kd::get_bool(dev(), sp::kEmvInProgress));  // kept by the operation clear
  // These slots still answer while the transaction is open.
  EXPECT_EQ(slots().info(dev()), KD_RESULT_SUCCESS);
  EXPECT_EQ(slots().loas(dev()), KD_RESULT_SUCCESS);
  EXPECT_EQ(slots().get_loadid(dev()), KD_RESULT_SUCCESS);
  EXPECT_EQ(result("loadid"), "");
}

TEST_F(SpectrumSlots, PinpadOnlyOperationsWithoutOne) {
  EXPECT_EQ(slots().pin(dev(), "", KD_PIN_TYPE_MASTERSESSION), KD_RESULT_FUNCNOTSUPPORTED);
  EXPECT_EQ(slots().pin(dev(), "", KD_PIN_TYPE_DUKPT), KD_RESULT_FUNCNOTSUPPORTED);
  // The empty prompt is refused as invalid use before the pinpad is considered; with a prompt, the
  // same call reports the missing support.
  EXPECT_EQ(slots().confirm(dev(), "", "", 1, 1), KD_RESULT_INVALIDUSE);
  EXPECT_EQ(slots().confirm(dev(), "OK?", "", 1, 1), KD_RESULT_FUNCNOTSUPPORTED);
  // A refused upload must leave no name parked, which the next line checks.
  EXPECT_EQ(slots().upload_file(dev(), nullptr, 0, "l100_app"), KD_RESULT_FUNCNOTSUPPORTED);
  EXPECT_EQ(kd::get_str(dev(), sp::kUploadName), nullptr);
  // The return code is left unchecked here; the point is that this name is accepted and parked in
  // upper case.
  slots().upload_file(dev(), nullptr, 0, "sp k21 app v1.2");
  EXPECT_STREQ(kd::get_str(dev(), sp::kUploadName), "SP K21 APP V1.2");
  EXPECT_EQ(slots().set_datetime(dev(), 0), KD_RESULT_FUNCNOTSUPPORTED);
  EXPECT_EQ(slots().caps(dev()), 0x680005u);
  EXPECT_EQ(slots().caps(nullptr), 0u);
}

TEST_F(SpectrumSlots, AmountChoiceRefusalsComeBeforeAnyRequest) {
  struct Case {
    const char* name;
    // Held as a plain integer so that the table can also carry 3 and 0, the values the slot's flow
    // must refuse.
    uint64_t type;
    bool list;
    bool unpark_type;
    KD_result_t code;
    const char* error;
  };
  const Case cases[] = {
      {"NoType", KD_AMOUNT_TYPE_TIP, true, true, KD_RESULT_INVALIDUSE,
       "No amount selection type specified"},
      {"EmptyList", KD_AMOUNT_TYPE_CASHBACK, false, false, KD_RESULT_INVALIDUSE,
       "No amount list specified"},
      {"AnotherType", 3, true, false, KD_RESULT_FUNCNOTSUPPORTED,
       "Invalid amount selection type (only cashback or tip allowed)"},
      {"TypeZero", 0, true, false, KD_RESULT_FUNCNOTSUPPORTED,
       "Invalid amount selection type (only cashback or tip allowed)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    K_u64_list_t* list = K_u64_list_create(0);
    if (c.list) K_u64_list_append(list, 10);
    // Results and received bytes are cleared per case, so an error text or a request from the case
    // before cannot decide this one.
    clear_result();
    reader_->clear_received();
    // The slot itself succeeds even for bad input; the refusal appears when its machine runs.
    ASSERT_EQ(slots().select_amount(dev(), static_cast<KD_amount_type_t>(c.type),
                                    KD_TRANTYPE_PURCHASE, 1000, list, false),
              KD_RESULT_SUCCESS);
    // The list is freed before the machine runs, so the flow has to work from what the slot took
    // from it, not from this pointer.
    K_u64_list_destroy(list);
    // Removing the parked type after the slot succeeded is how the "no type" refusal is reached.
    if (c.unpark_type) kd::remove(dev(), sp::kAmountType);
    ASSERT_NE(dev()->sm, nullptr);
    EXPECT_EQ(K_state_machine_run(dev()->sm, dev()), K_STATE_MACHINE_ERROR);
    // Called for its side effect, destroying the machine that has just run; the name is ignored.
    flow();
    EXPECT_EQ(dev()->result_code, c.code);
    EXPECT_EQ(result("error"), c.error);
    // The loop is drained first, so a request that was merely queued would have reached the reader
    // before the check that it received nothing.
    K_event_loop_run_until_idle(el_);
    EXPECT_TRUE(reader_->received().empty());
  }
}

TEST_F(SpectrumSlots, DisplayStringSplitsCleansAndClears) {
  // Both control characters are dropped. "THANK YOU FOR" has 13 characters and would grow to 22
  // with the next word, so the break falls there, while "SHOPPING WITH US" fits a line with 16.
  EXPECT_EQ(slots().display_string(dev(), "THANK YOU FOR\x02 SHOPPING\x7F WITH US"),
            KD_RESULT_SUCCESS);
  EXPECT_EQ(flow(), "display_message");
  EXPECT_EQ(line(1), "THANK YOU FOR");
  EXPECT_EQ(line(2), "SHOPPING WITH US");
  EXPECT_EQ(line(3), "<none>");
  EXPECT_EQ(line(4), "<none>");
  // An empty string starts another flow and also removes the lines parked by the call before.
  EXPECT_EQ(slots().display_string(dev(), ""), KD_RESULT_SUCCESS);
  EXPECT_EQ(flow(), "clear_display");
  EXPECT_EQ(line(1), "<none>");
}

}  // namespace
