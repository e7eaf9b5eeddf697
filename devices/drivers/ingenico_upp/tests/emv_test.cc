// The card's language and the EMV continue of both Ingenico applications against the terminal
// simulator: one core, each application's rules from its profile.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/ingenico_upp/tests/app_fixture.h"
#include "kdevices/kd_load.h"
#include "tools/kdevctl/ops.h"

namespace upp_emv_test {

using rba_test::Callback;
using upp_test::IngenicoApp;
using Lines = std::vector<std::string>;

constexpr KD_interface_t kAll = KD_INTERFACE_MSR | KD_INTERFACE_CONTACT | KD_INTERFACE_CONTACTLESS;

// A contact AID with a no-CVM limit of 25.00.
constexpr const char* kLimitLoad = "[contact A0000000031010]\nnocvm_limit = 25.00\n";

Lines fs(Lines lines) {
  for (std::string& l : lines) {
    for (char& c : l) c = c == '|' ? '\x1C' : c;
  }
  return lines;
}

class IngenicoEmv : public upp_test::IngenicoAppTerminal {
 protected:
  // Opens a chip terminal whose card data adds `card_tags`; with `load` the device is made with
  // that EMV load.
  void open_chip(const char* card_tags = "", const char* load = nullptr) {
    if (load != nullptr) {
      KD_load_t* l = KD_load_create();
      ASSERT_TRUE(kdevctl::read_load_ini(load, l).ok());
      create_with(l);
      KD_load_destroy(l);
    }
    rbasim::Facts f = facts();
    f.enc = "7";
    f.card = "chip";
    f.card_tags = card_tags;
    open_on(f);
  }
  Callback& payment(KD_trantype_t type, uint64_t amount) {
    type_arg_ = type;
    amount_arg_ = amount;
    return run([this](KD_dev_t* d, KD_op_cb_t cb, void* a) {
      return KD_dev_payment_start(d, type_arg_, amount_arg_, false, kAll, -1, cb, nullptr, nullptr,
                                  a);
    });
  }
  Callback& continue_with(bool debit) {
    debit_arg_ = debit;
    return run([this](KD_dev_t* d, KD_op_cb_t cb, void* a) {
      return KD_dev_payment_continue(d, amount_arg_, debit_arg_, cb, nullptr, nullptr, a);
    });
  }
  KD_trantype_t type_arg_ = KD_TRANTYPE_PURCHASE;
  uint64_t amount_arg_ = 0;
  bool debit_arg_ = false;
};

TEST_P(IngenicoEmv, CardLanguageByTheApplicationsRules) {
  struct Case {
    const char* tags;
    KD_lang_t before;
    const char* rba_key;  // the result's "language"
    KD_lang_t rba_after;
    const char* upp_key;
    KD_lang_t upp_after;
  };
  const Case cases[] = {
      {"D100E:02:afr", KD_LANG_EN, "fr", KD_LANG_FR, "fr", KD_LANG_FR},
      // UPP reads the first two letters; RBA the whole text, which names no language.
      {"D100E:04:afrca", KD_LANG_EN, "", KD_LANG_EN, "fr", KD_LANG_FR},
      {"D100E:01:a0", KD_LANG_FR, "0", KD_LANG_EN, "", KD_LANG_FR},
      // The card's first preferred language becomes the device's under UPP.
      {"T5F2D:04:adeen", KD_LANG_EN, "", KD_LANG_EN, "de", KD_LANG_DE},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.tags);
    open_chip(k.tags);
    ASSERT_EQ(KD_dev_set_current_language(dev(), k.before), KD_RESULT_SUCCESS);
    Callback& c = payment(KD_TRANTYPE_PURCHASE, 1234);
    ASSERT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
    EXPECT_EQ(c.value("language"), pick(k.rba_key, k.upp_key));
    EXPECT_EQ(KD_dev_get_current_language(dev()), pick(k.rba_after, k.upp_after));
  }
}

TEST_P(IngenicoEmv, ContinueByTransactionTypeAndDebit) {
  struct Case {
    const char* name;
    KD_trantype_t type;
    bool debit;
    Lines rba;
    Lines upp;
  };
  const Lines stopped = {"33.09.0000|A||"};
  const Case cases[] = {
      {"debit purchase",
       KD_TRANTYPE_PURCHASE,
       true,
       {"33.09.0000|R||", "04.1A000001234", "13.1234"},
       {"33.09.0000|R||", "04.1A000001234", "13.1234"}},
      // UPP stops no refund: it resumes, tells the kernel the type, and takes the payment type.
      {"credit refund",
       KD_TRANTYPE_REFUND,
       false,
       stopped,
       {"33.09.0000|R||", "33.09.0000|T|T9C:01:h20|", "04.1B000001234", "13.1234"}},
      {"cashout", KD_TRANTYPE_CASHOUT, false, stopped, stopped},
      {"balance inquiry",
       KD_TRANTYPE_BALANCE_INQUIRY,
       false,
       {"33.09.0000|R||", "33.09.0000|T|T9C:01:h30|", "04.1B000001234", "13.1234"},
       {"33.09.0000|R||", "33.09.0000|T|T9C:01:h30|", "04.1B000001234", "13.1234"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    open_chip();
    ASSERT_EQ(payment(k.type, 1234).value("needcontinue"), "yes");
    const size_t from = frame_count();
    Callback& c = continue_with(k.debit);
    EXPECT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
    const Lines& expected = pick(k.rba, k.upp);
    EXPECT_EQ(c.value("needcomplete"), expected == stopped ? "" : "yes");
    EXPECT_EQ(payloads(from), fs(expected));
  }
}

TEST_P(IngenicoEmv, PurchaseBelowTheNoCvmLimit) {
  // RBA turns cardholder verification off at step "H" and again at the tags step; UPP has no
  // CVM-limit step and does it at the tags step only.
  const std::string nocvm = "33.09.0000|T|T9F33:03:h6008C8|";
  const Lines rba = {nocvm, "33.09.0000|R||", nocvm, "04.1B000000500", "13.500"};
  const Lines upp = {"33.09.0000|R||", nocvm, "04.1B000000500", "13.500"};
  open_chip("", kLimitLoad);
  ASSERT_EQ(payment(KD_TRANTYPE_PURCHASE, 500).value("needcontinue"), "yes");
  const size_t from = frame_count();
  Callback& c = continue_with(false);
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  EXPECT_EQ(c.value("needcomplete"), "yes");
  EXPECT_EQ(payloads(from), fs(pick(rba, upp)));
}

INSTANTIATE_TEST_SUITE_P(Apps, IngenicoEmv, ::testing::Values(upp_test::kRbaApp, upp_test::kUppApp),
                         upp_test::app_name);

class IngenicoDebitPaymentType : public IngenicoEmv {};

// Every UPP model takes a debit card's payment type as debit; the RBA iUC285 does not.
TEST_P(IngenicoDebitPaymentType, AsTheModelAllows) {
  open_chip();
  ASSERT_EQ(payment(KD_TRANTYPE_PURCHASE, 1234).value("needcontinue"), "yes");
  const size_t from = frame_count();
  continue_with(true);
  const Lines got = payloads(from);
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[1], pick(std::string("04.1B000001234"), std::string("04.1A000001234")));
}

const IngenicoApp kDebitModels[] = {
    {"rba_iuc285", KD_DEV_TYPE_INGENICO_RBA, KD_CONN_HID, "rba", "iUC285", "2305"},
    {"upp_l3000", KD_DEV_TYPE_INGENICO_UPP, KD_CONN_IP, "upp", "L3000", "7.80.10"},
    {"upp_s4000", KD_DEV_TYPE_INGENICO_UPP, KD_CONN_IP, "upp", "S4000", "7.80.10"},
};
INSTANTIATE_TEST_SUITE_P(Models, IngenicoDebitPaymentType, ::testing::ValuesIn(kDebitModels),
                         upp_test::app_name);

}  // namespace upp_emv_test
