// Payment start and its cancel for both Ingenico applications: the RBA driver chooses by its
// version, UPP always takes the newest form.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "drivers/ingenico_rba/tests/terminal_fixture.h"

namespace {

using rba_test::Callback;
using Lines = std::vector<std::string>;

constexpr KD_interface_t kAll = KD_INTERFACE_MSR | KD_INTERFACE_CONTACT | KD_INTERFACE_CONTACTLESS;

struct Terminal {
  const char* name;
  KD_dev_type_t type;
  KD_conn_type_t conn;
  const char* app;
  const char* model;
  const char* version;
  const char* cancel;      // what payment_start_cancel sends
  const char* emv_steps;   // the steps of the EMV initialisation (33.00)
  bool trantype_twice;     // a refund sends its 14. before and after the amount
  bool chip_fail_removal;  // a failed chip read waits for the card's removal first
  int64_t poked_wait_ms;   // the card wait with a card status 50000 ms after the request
};

class IngenicoPayment : public rba_test::RbaTerminal,
                        public ::testing::WithParamInterface<Terminal> {
 protected:
  void SetUp() override {
    RbaTerminal::SetUp();
    type_ = GetParam().type;
    conn_ = GetParam().conn;
  }
  void open_chip(const char* card = "chip", const char* scenario = "") {
    const Terminal& t = GetParam();
    rbasim::Facts f;
    f.app = t.app;
    f.model = t.model;
    f.version = t.version;
    f.kernel = "90100";
    f.enc = "7";
    f.card = card;
    attach(f, scenario);
    ASSERT_EQ(open_and_wait().result(), KD_RESULT_SUCCESS);
    opened_ = frame_count();
  }
  Callback& payment(KD_trantype_t type) {
    type_arg_ = type;
    return run([this](KD_dev_t* d, KD_op_cb_t cb, void* a) {
      return KD_dev_payment_start(d, type_arg_, 1234, false, kAll, -1, cb, nullptr, nullptr, a);
    });
  }
  size_t opened_ = 0;
  KD_trantype_t type_arg_ = KD_TRANTYPE_PURCHASE;
};

TEST_P(IngenicoPayment, ChipReadInitialisesEmvAndTheCancelStopsIt) {
  open_chip();
  ASSERT_EQ(payment(KD_TRANTYPE_PURCHASE).value("needcontinue"), "yes");
  const Lines sent = payloads(opened_);
  const auto init = std::find_if(sent.begin(), sent.end(),
                                 [](const std::string& p) { return p.rfind("33.00.", 0) == 0; });
  ASSERT_NE(init, sent.end());
  EXPECT_EQ(*init, std::string("33.00.0000\x1C\x1C") + GetParam().emv_steps +
                       "\x1C"
                       "36000\x1C\x1C");
  const size_t from = frame_count();
  Callback& c = run(
      [](KD_dev_t* d, KD_op_cb_t cb, void* a) { return KD_dev_payment_start_cancel(d, cb, a); });
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  ASSERT_FALSE(payloads(from).empty());
  EXPECT_EQ(payloads(from).front(), GetParam().cancel);
}

TEST_P(IngenicoPayment, RefundSendsItsTypeAsTheApplicationWants) {
  open_chip();
  payment(KD_TRANTYPE_REFUND);
  const Lines sent = payloads(opened_);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "14.03"), GetParam().trantype_twice ? 2 : 1);
  // No sign on the amount from RBA 22 on, nor on any UPP version.
  EXPECT_NE(std::find(sent.begin(), sent.end(), "13.1234"), sent.end());
}

// The continue waits for the kernel's status before anything else, on every UPP version as on
// RBA 16 and later: resume, payment type and amount once each.
TEST_P(IngenicoPayment, ContinueWaitsForTheKernelsStatusFirst) {
  open_chip();
  ASSERT_EQ(payment(KD_TRANTYPE_PURCHASE).value("needcontinue"), "yes");
  const size_t from = frame_count();
  Callback& c = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
    return KD_dev_payment_continue(d, 1234, false, cb, nullptr, nullptr, a);
  });
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  EXPECT_EQ(payloads(from), (Lines{"33.09.0000\x1CR\x1C\x1C", "04.1B000001234", "13.1234"}));
}

// A kernel that stops at step F for the amount is given it as tag 9F02 in twelve digits.
TEST_P(IngenicoPayment, KernelAskingForTheAmountGetsItAsATag) {
  std::string status = "01.00" + std::string(32, '0') + "F";
  status[10] = 'I';
  open_chip("chip", ("[rule step]\non = 33.00.\nreply = 33." + status + "\n").c_str());
  payment(KD_TRANTYPE_PURCHASE);
  const Lines sent = payloads(opened_);
  EXPECT_NE(std::find(sent.begin(), sent.end(), "33.09.0000\x1CR\x1CT9F02:06:h000000001234\x1C"),
            sent.end());
}

// A card-status message other than "removed" during the card wait: RBA starts its 150000 ms
// wait again, UPP lets the first run out.
TEST_P(IngenicoPayment, CardStatusDuringTheCardWait) {
  open_chip("", "[rule poke]\non = 23.\nreply = 09.000000I\ndelay_ms = 50000\n");
  Callback& c = payment(KD_TRANTYPE_PURCHASE);
  EXPECT_EQ(c.result(), KD_RESULT_TIMEOUT);
  const int64_t request = time_of("23.", opened_);
  ASSERT_GE(request, 0);
  EXPECT_EQ(c.time_ms() - request, GetParam().poked_wait_ms);
}

// A chip the terminal could not read: RBA waits for the card to go before it reports; UPP
// records the failure and goes on to the EMV initialisation, which the card's removal ends.
TEST_P(IngenicoPayment, FailedChipReadReportsTheFailure) {
  open_chip("chipfail", "[rule gone]\non = 33.00.\nreply = 09.000000R\n");
  Callback& c = payment(KD_TRANTYPE_PURCHASE);
  EXPECT_EQ(c.result(), KD_RESULT_FAILURE_ICC);
  EXPECT_EQ(c.value("error"), "ICC Failure");
  const Lines sent = payloads(opened_);
  const auto request = std::find_if(sent.begin(), sent.end(),
                                    [](const std::string& p) { return p.rfind("23.", 0) == 0; });
  ASSERT_NE(request, sent.end());
  ASSERT_NE(request + 1, sent.end());
  if (GetParam().chip_fail_removal) {
    EXPECT_EQ(std::count_if(request + 1, sent.end(),
                            [](const std::string& p) { return p.rfind("33.00.", 0) == 0; }),
              0);
  } else {
    EXPECT_EQ(request[1].rfind("33.00.", 0), 0u) << request[1];
  }
}

class UppCardRequest : public rba_test::RbaTerminal {
 protected:
  void SetUp() override {
    RbaTerminal::SetUp();
    type_ = KD_DEV_TYPE_INGENICO_UPP;
    conn_ = KD_CONN_IP;
  }
};

const Terminal kTerminals[] = {
    {"rba_23", KD_DEV_TYPE_INGENICO_RBA, KD_CONN_HID, "rba", "iSC250", "2305", "15.6", "FHNOPU",
     true, true, 200000},
    {"upp_5_4", KD_DEV_TYPE_INGENICO_UPP, KD_CONN_IP, "upp", "L5000", "5.4", "15.6", "FHNOPU",
     false, false, 150000},
    {"upp_7_80_10", KD_DEV_TYPE_INGENICO_UPP, KD_CONN_IP, "upp", "L3000", "7.80.10", "15.6",
     "FHNOPU", false, false, 150000},
};
INSTANTIATE_TEST_SUITE_P(Terminals, IngenicoPayment, ::testing::ValuesIn(kTerminals),
                         [](const auto& info) { return std::string(info.param.name); });

// The card request is always 23., whatever the encryption, and a terminal without a pole
// display shows the type and amount before the prompt after one newline on every model.
TEST_F(UppCardRequest, AlwaysTwentyThreeWithOneNewline) {
  const struct {
    const char* model;
    const char* enc;
    const char* prefix;
  } cases[] = {
      {"L5000", "2", "23.INSERT SWIPE OR TAP\x1C"},  // On-Guard FPE
      {"S4000", "7", "23.PURCHASE $12.34\nINSERT"},
      {"S7000", "7", "23.PURCHASE $12.34\nINSERT"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.model);
    rbasim::Facts f = rba_test::lane5000();
    f.model = k.model;
    f.enc = k.enc;
    f.card = "swipe";
    attach(f);
    ASSERT_EQ(open_and_wait().result(), KD_RESULT_SUCCESS);
    const size_t from = frame_count();
    run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
      return KD_dev_payment_start(d, KD_TRANTYPE_PURCHASE, 1234, false, kAll, -1, cb, nullptr,
                                  nullptr, a);
    });
    const Lines sent = payloads(from);
    const auto request = std::find_if(sent.begin(), sent.end(), [](const std::string& p) {
      return p.rfind("23.", 0) == 0 || p.rfind("87.", 0) == 0;
    });
    ASSERT_NE(request, sent.end());
    EXPECT_EQ(request->rfind(k.prefix, 0), 0u) << *request;
    if (KD_dev_t* d = release()) KD_destroy(d, nullptr, nullptr);
  }
}

}  // namespace
