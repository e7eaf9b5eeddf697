// The prompts of both Ingenico applications where they differ: the confirm request and its long
// message, the alphanumeric entry, the entry requests and the amount choice.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/ingenico_upp/tests/app_fixture.h"
#include "kdevices/kd_load.h"

namespace upp_prompts_test {

using rba_test::Callback;
using Lines = std::vector<std::string>;

class IngenicoPrompts : public upp_test::IngenicoAppTerminal {
 protected:
  // Opens `model` (the parameter's when null); the device is made with the tip choices 15, 18
  // and 20.
  void open_model(const char* model = nullptr) {
    KD_load_t* load = KD_load_create();
    KD_load_set_configfield(load, KD_LOAD_CONFIG_TIP_OPTIONS, "15|18|20");
    create_with(load);
    KD_load_destroy(load);
    rbasim::Facts f = facts();
    if (model != nullptr) f.model = model;
    f.enc = "0";
    open_on(f);
  }
  // A model without a touch screen (nor, for RBA, alphanumeric entry).
  const char* plain_model() const { return pick<const char*>("iPP320", "L3000"); }
};

TEST_P(IngenicoPrompts, ConfirmAndItsLongMessage) {
  open_model(pick<const char*>("iSC250", "L7000"));
  Callback& c = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
    return KD_dev_confirm(d, "OK?", "TOTAL\x03 10.00\nTHANK YOU", KD_TRANTYPE_PURCHASE, 0, cb, a);
  });
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  EXPECT_EQ(c.value("confirmed"), "yes");
  // UPP names no buttons and writes the long message whole, its line feed kept; neither lets
  // a control byte of the text through.
  const Lines rba = {"28.90000120PURCHASE",
                     "24.HVAMTV.K3Z\x1CTPROMPTLINE1,OK?\x1C"
                     "Bbtny,S\x1C"
                     "Bbtnn,S\x1C",
                     "28.90000104TOTAL 10.00", "28.90000104THANK YOU"};
  const Lines upp = {"28.90000120PURCHASE", "24.HVAMTV.K3Z\x1CTPROMPTLINE1,OK?",
                     "28.90000104TOTAL 10.00\nTHANK YOU"};
  EXPECT_EQ(sent(), pick(rba, upp));
  EXPECT_EQ(term().variables().at(104),
            pick(std::string("THANK YOU"), std::string("TOTAL 10.00\nTHANK YOU")));
}

TEST_P(IngenicoPrompts, ConfirmWithoutATouchScreenSendsNoLongMessage) {
  open_model(plain_model());
  Callback& c = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
    return KD_dev_confirm(d, "OK?", "TOTAL 10.00\nTHANK YOU", KD_TRANTYPE_PURCHASE, 0, cb, a);
  });
  EXPECT_EQ(c.value("confirmed"), "yes");
  for (const std::string& p : sent()) EXPECT_NE(p.rfind("28.90000104", 0), 0u) << p;
}

TEST_P(IngenicoPrompts, EntriesAndTheTipChoice) {
  open_model(plain_model());
  Callback& email = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
    return KD_dev_input(d, KD_INPUTTYPE_EMAIL, cb, a);
  });
  EXPECT_EQ(email.result(), pick(KD_RESULT_DEVICE_ERROR, KD_RESULT_SUCCESS));
  EXPECT_EQ(email.value("error"),
            pick(std::string("Does does not support alpha input"), std::string()));
  EXPECT_EQ(email.value("input"), pick(std::string(), std::string("customer@example.com")));
  Callback& zip = run(
      [](KD_dev_t* d, KD_op_cb_t cb, void* a) { return KD_dev_input(d, KD_INPUTTYPE_ZIP, cb, a); });
  EXPECT_EQ(zip.value("input"), "12345");
  // No entry request ends in FS.
  const Lines entries = {"21.00509251\x1C%z%m5%M9"};
  const Lines with_email = {
      "27.00540212\x1C\x1C"
      "ALPHA.K3Z",
      "21.00509251\x1C%z%m5%M9"};
  EXPECT_EQ(sent(), pick(entries, with_email));
  const size_t before_tip = frame_count();
  Callback& tip = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
    return KD_dev_select_amount(d, KD_AMOUNT_TYPE_TIP, KD_TRANTYPE_PURCHASE, 1000, cb, a);
  });
  EXPECT_EQ(tip.value("percent"), "15");
  // The RBA iPP320 alone shows the transaction above the choice.
  ASSERT_FALSE(payloads(before_tip).empty());
  const std::string choice = payloads(before_tip).back();
  EXPECT_EQ(choice.substr(0, choice.find('\x1C', 14)),
            pick(std::string("24.HVASEL.K3Z\x1CTPROMPTLINE0,PURCHASE $10.00"),
                 std::string("24.HVASEL.K3Z\x1CTPROMPTLINE1,ADD A TIP?")));
}

INSTANTIATE_TEST_SUITE_P(Apps, IngenicoPrompts,
                         ::testing::Values(upp_test::kRbaApp, upp_test::kUppApp),
                         upp_test::app_name);

}  // namespace upp_prompts_test
