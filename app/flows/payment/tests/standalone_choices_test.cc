// The merchant's choices on a standalone device: the action menu and what each entry runs, a
// partial approval accepted or refused, the decline screen's RETRY and CANCEL, and the receipts
// of a printing device.

#include <gtest/gtest.h>

#include <algorithm>

#include "standalone_testing.h"

namespace h::flowtest {
namespace {

// The receipt tests need a printing device. With plain kLoopCaps no receipt screen comes between
// an approved sale and the next action menu, and the menu counts in the other tests depend on
// that.
constexpr uint32_t kPrintCaps = kLoopCaps | KD_CAP_PRINT;

// An answer the device holds back: the call is recorded, but the loop stays blocked in it until
// the connection closes. As the fallback for select_list it parks the loop at a menu once the
// queued choices are used up, so the recorded calls stand still while a test checks them.
scripted::Answer held() {
  scripted::Answer a;
  a.hold = true;
  return a;
}

// Each test scripts the device's answers, connects to start the loop, then waits for a given
// number of select_list calls. The list that follows a step shows that the step has finished, so
// the checks on sales, prints and messages come after that wait.
class StandaloneChoices : public StandaloneTest {
 protected:
  // The messages the device showed from the `from`-th on.
  static std::vector<std::string> displayed_from(size_t from) {
    // Copied once so that the size check and both iterators refer to the same vector. A start at
    // or past the end gives an empty list.
    std::vector<std::string> all = displayed();
    return from < all.size() ? std::vector<std::string>(all.begin() + from, all.end())
                             : std::vector<std::string>{};
  }
};

TEST_F(StandaloneChoices, KeyedPurchaseAsksForExpiryCodeAndZip) {
  scripted::OpScript keyed;
  keyed.fallback = answer(KD_RESULT_SUCCESS, {{"account", support::kSecretCard.pan},
                                              {"expdate", "1230"},
                                              {"cvv2", support::kSecretCard.cvv}});
  // Index 1 is PURCHASE - KEYED, which takes the card data from the "keyed" operation, so
  // payment_start must stay unused.
  open(kLoopCaps | KD_CAP_KEY, {{"select_list", choices({"1"})}, {"keyed", keyed}});
  connect();
  until_calls("select_list", 2);
  ASSERT_EQ(scripted::calls_of("keyed").size(), 1u);
  EXPECT_EQ(scripted::calls_of("keyed")[0].args.at("verify"),
            std::to_string(KD_KEYEDVERIFY_EXP | KD_KEYEDVERIFY_CVV | KD_KEYEDVERIFY_ZIP));
  EXPECT_TRUE(scripted::calls_of("payment_start").empty());
  const auto sales = sim_actions("sale");
  ASSERT_EQ(sales.size(), 1u);
  EXPECT_EQ(sales[0].at("amount"), "5.00");
}

struct MenuCase {
  const char* name;
  scripted::Answer first;  // the device's answer to the first menu
  const char* input;       // the amount it keys, cents
};

// The first two cases stop at the menu, so their valid 500 cannot be what prevents the sale. The
// last two pick PURCHASE and fail on the amount alone.
TEST_F(StandaloneChoices, MenuCanceledOrZeroAmountStartsOverWithoutASale) {
  const std::vector<MenuCase> cases = {
      {"canceled menu", answer(KD_RESULT_CANCEL), "500"},
      {"menu timed out", answer(KD_RESULT_TIMEOUT), "500"},
      {"zero amount", answer(KD_RESULT_SUCCESS, {{"idx", "0"}}), "0"},
      {"empty amount", answer(KD_RESULT_SUCCESS, {{"idx", "0"}}), ""},
  };
  open(kLoopCaps);
  for (const MenuCase& c : cases) {
    SCOPED_TRACE(c.name);
    new_case();
    ASSERT_TRUE(scripted::set_answers(kSerial, "select_list", {c.first}, held()));
    ASSERT_TRUE(scripted::set_answers(kSerial, "input", {},
                                      answer(KD_RESULT_SUCCESS, {{"input", c.input}})));
    // Recorded calls add up over the cases, so the count is taken before connecting. This case's
    // first menu is then shown[menus], and the one after starting over is shown[menus + 1].
    const size_t menus = selections().size();
    connect();
    until_calls("select_list", menus + 2);
    const std::vector<std::string> shown = selections();
    EXPECT_EQ(shown[menus + 1], shown[menus]) << "the same menu again";
    EXPECT_TRUE(sim_actions("sale").empty());
    EXPECT_TRUE(scripted::calls_of("payment_start").empty());
    // Ends the loop parked in the held menu before the next case changes the script.
    hang_up_and_wait();
  }
}

TEST_F(StandaloneChoices, LastResultShowsTheLastSalesOutcomeAgain) {
  // PURCHASE, then LAST RESULT (the fourth entry once a sale was made).
  open(kLoopCaps, {{"select_list", choices({"0", "3"})}});
  connect();
  until_calls("select_list", 3);
  ASSERT_EQ(sim_actions("sale").size(), 1u) << "the last result sends nothing";
  // The approval, shown after the sale and once more for the last result.
  const auto approvals = scripted::calls_of("display_approval");
  EXPECT_EQ(approvals.size(), 2u);
  // The last result stays on offer.
  EXPECT_EQ(selections()[2], selections()[1]);
}

TEST_F(StandaloneChoices, MerchantWithoutSalePermissionsSeesPermissionError) {
  paysim::Rule perms = rule("admin", paysim::Act::kText);
  perms.sub = "getperms";
  // Column names on the first line, their values on the second: trantypes is void|reversal, with
  // no sale in it.
  perms.text = "obscure,trantypes,admintypes\nyes,void|reversal,getperms|merchinfo\n";
  open(kLoopCaps, {}, {perms});
  connect();
  until([] { return !displayed().empty(); }, "the permission message");
  EXPECT_EQ(displayed().back(), "PERMISSION ERROR");
  EXPECT_TRUE(scripted::calls_of("select_list").empty());
}

struct PartialCase {
  const char* name;
  scripted::Answer confirm;
  bool reversed;
};

// Only a successful answer with confirmed "true" keeps the partial approval. An answered "false"
// and a canceled prompt both lead to one reversal.
TEST_F(StandaloneChoices, PartialApprovalIsConfirmedOrReversed) {
  const std::vector<PartialCase> cases = {
      {"accepted", answer(KD_RESULT_SUCCESS, {{"confirmed", "true"}}), false},
      {"refused", answer(KD_RESULT_SUCCESS, {{"confirmed", "false"}}), true},
      {"canceled", answer(KD_RESULT_CANCEL), true},
  };
  paysim::Rule partial = rule("sale", paysim::Act::kPartial);
  partial.partial_amount = "5.00";
  open(kLoopCaps, {}, {partial});
  // Set once as the fallback, so it serves every case, while the select_list queue is used up and
  // must be refilled each time. 1000 cents is a 10.00 sale, of which the rule approves 5.00.
  ASSERT_TRUE(
      scripted::set_answers(kSerial, "input", {}, answer(KD_RESULT_SUCCESS, {{"input", "1000"}})));
  for (const PartialCase& c : cases) {
    SCOPED_TRACE(c.name);
    new_case();
    ASSERT_TRUE(scripted::set_answers(kSerial, "select_list",
                                      {answer(KD_RESULT_SUCCESS, {{"idx", "0"}})}, held()));
    ASSERT_TRUE(scripted::set_answers(kSerial, "confirm", {}, c.confirm));
    const size_t confirms = scripted::calls_of("confirm").size();
    const size_t reversals = sim_actions("reversal").size();
    const size_t menus = selections().size();
    connect();
    until_calls("select_list", menus + 2);
    const auto asked = scripted::calls_of("confirm");
    ASSERT_EQ(asked.size(), confirms + 1);
    EXPECT_EQ(asked.back().args.at("message"), "ACCEPT PARTIAL AMOUNT? 5.00");
    // The message names the approved 5.00, while this argument carries the requested amount in
    // cents.
    EXPECT_EQ(asked.back().args.at("amount"), "1000");
    EXPECT_EQ(sim_actions("sale").back().at("amount"), "10.00");
    EXPECT_EQ(sim_actions("reversal").size(), reversals + (c.reversed ? 1 : 0));
    hang_up_and_wait();
  }
}

TEST_F(StandaloneChoices, DeclineRetryRunsTheSameSaleAgainAndCancelReturnsToTheMenu) {
  paysim::Rule decline = rule("sale", paysim::Act::kDecline);
  // PURCHASE; on the decline screens RETRY, then CANCEL.
  open(kLoopCaps, {{"select_list", choices({"0", "0", "1"})}}, {decline});
  connect();
  until_calls("select_list", 4);
  const std::vector<std::string> shown = selections();
  ASSERT_EQ(shown.size(), 4u);
  // A match of rfind at position 0 is a prefix test, so the entries of the action menu are left
  // open here.
  EXPECT_EQ(shown[0].rfind("SELECT ACTION: ", 0), 0u);
  // Cuts off the title in front of the choices, which this test does not check.
  EXPECT_EQ(shown[1].substr(shown[1].find(": ")), ": RETRY|CANCEL");
  EXPECT_EQ(shown[2], shown[1]);
  EXPECT_EQ(shown[3].rfind("SELECT ACTION: ", 0), 0u);
  // The retry asked neither the menu nor the amount again.
  const auto sales = sim_actions("sale");
  ASSERT_EQ(sales.size(), 2u);
  EXPECT_EQ(sales[1].at("amount"), sales[0].at("amount"));
  EXPECT_EQ(scripted::calls_of("input").size(), 1u);
}

struct ReceiptCase {
  const char* idx;  // the choice on the receipt screen
  size_t prints;    // receipts printed, each after "PRINTING"
  size_t tears;     // "TEAR" between two receipts
};

size_t count(const std::vector<std::string>& v, const std::string& s) {
  return static_cast<size_t>(std::count(v.begin(), v.end(), s));
}

// For "0", MERCHANT/CUSTOMER, two receipts print with one TEAR between them; a single receipt
// needs no TEAR, and NONE prints nothing.
TEST_F(StandaloneChoices, ApprovedSaleOffersTheReceipts) {
  const std::vector<ReceiptCase> cases = {
      {"0", 2, 1},
      {"1", 1, 0},
      {"2", 1, 0},
      {"3", 0, 0},
  };
  open(kPrintCaps);
  for (const ReceiptCase& c : cases) {
    SCOPED_TRACE(c.idx);
    new_case();
    ASSERT_TRUE(scripted::set_answers(
        kSerial, "select_list",
        {answer(KD_RESULT_SUCCESS, {{"idx", "0"}}), answer(KD_RESULT_SUCCESS, {{"idx", c.idx}})},
        held()));
    const size_t menus = selections().size();
    const size_t prints = scripted::calls_of("print").size();
    const size_t texts = displayed().size();
    connect();
    // Three lists per case: the action menu, the receipt choices and the next action menu, which
    // is held.
    until_calls("select_list", menus + 3);
    const std::vector<std::string> shown = selections();
    EXPECT_EQ(shown[menus + 1], "PRINT RECEIPT: MERCHANT/CUSTOMER|MERCHANT|CUSTOMER|NONE");
    const std::vector<std::string> case_texts = displayed_from(texts);
    EXPECT_EQ(count(case_texts, "PRINTING"), c.prints);
    EXPECT_EQ(count(case_texts, "TEAR"), c.tears);
    const auto printed = scripted::calls_of("print");
    ASSERT_EQ(printed.size(), prints + c.prints);
    // Starts at the earlier count to look at this case's receipts only.
    for (size_t i = prints; i < printed.size(); ++i)
      EXPECT_FALSE(printed[i].args.at("data").empty());
    // A receipt is kept: the menu offers the balance inquiry and a reprint now.
    EXPECT_EQ(shown[menus + 2],
              "SELECT ACTION: PURCHASE|PURCHASE - KEYED|REFUND|BALANCE INQUIRY|LAST RESULT|"
              "REPRINT RECEIPT");
    hang_up_and_wait();
  }
}

TEST_F(StandaloneChoices, ReceiptOutOfPaperOffersTheChoicesAgain) {
  scripted::OpScript print;
  // Only the first print fails, since the queue is used before the fallback. One NO PAPER for two
  // print calls shows that the second went through.
  print.queue.push_back(answer(KD_RESULT_NOPAPER));
  // PURCHASE, MERCHANT (no paper), MERCHANT again.
  open(kPrintCaps, {{"select_list", choices({"0", "1", "1"})}, {"print", print}});
  connect();
  until_calls("select_list", 4);
  const std::vector<std::string> shown = selections();
  EXPECT_EQ(shown[1], shown[2]) << "the receipt choices again";
  EXPECT_EQ(scripted::calls_of("print").size(), 2u);
  EXPECT_EQ(count(displayed(), "NO PAPER"), 1u);
}

TEST_F(StandaloneChoices, DeviceWithoutTextDisplayPrintsWithoutThePrintingMessage) {
  // Lists still work without the text display: PURCHASE, then MERCHANT, which prints one receipt.
  open(kPrintCaps & ~kTextDisplay, {{"select_list", choices({"0", "1"})}});
  connect();
  until_calls("select_list", 3);
  EXPECT_EQ(scripted::calls_of("print").size(), 1u);
  EXPECT_TRUE(displayed().empty());
}

}  // namespace
}  // namespace h::flowtest
