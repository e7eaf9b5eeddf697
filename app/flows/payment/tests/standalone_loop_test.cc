// The standalone loop as a device on a standalone port starts it: the sale the merchant picks
// and keys reaches the payment server with the loop's pairs, the device's credentials are read
// and judged, and the loop ends when the device's connection closes, whatever it was doing.

#include <gtest/gtest.h>

#include <regex>

#include "flows/payment/standalone.h"
#include "standalone_testing.h"

namespace h::flowtest {
namespace {

TEST_F(StandaloneTest, MenuSaleReachesTheServerWithTheLoopsPairsAndHangUpEndsTheLoop) {
  open(kLoopCaps, {{"select_list", choices({"0"})}});
  connect();
  // The sale, then the menu again for the next one.
  until_calls("select_list", 2);

  const auto sales = sim_actions("sale");
  ASSERT_EQ(sales.size(), 1u);
  const auto& sale = sales[0];
  EXPECT_EQ(sale.at("amount"), "5.00");
  EXPECT_EQ(sale.at("nsf"), "yes");
  EXPECT_EQ(sale.at("laneid"), "0002");
  EXPECT_TRUE(std::regex_match(sale.at("ordernum"), std::regex(R"(0002-\d\d/\d\d-\d\d:\d\d)")))
      << sale.at("ordernum");
  EXPECT_EQ(sale.at("username"), "u1");
  // The device's credentials were checked before any sale.
  ASSERT_FALSE(sim_actions("chkpwd").empty());
  EXPECT_EQ(scripted::calls_of("get_credentials").size(), 1u);
  EXPECT_EQ(scripted::calls_of("input").size(), 1u);

  const std::vector<std::string> menus = selections();
  ASSERT_GE(menus.size(), 2u);
  EXPECT_EQ(menus[0], "SELECT ACTION: PURCHASE|PURCHASE - KEYED|REFUND");
  // A sale was made: its result can be shown again.
  EXPECT_EQ(menus[1], "SELECT ACTION: PURCHASE|PURCHASE - KEYED|REFUND|LAST RESULT");
  EXPECT_TRUE(loop_alive());
  EXPECT_NE(log().find("Using device serial number 'SIM0002' for internal stand alone processing"),
            std::string::npos);

  hang_up_and_wait();
  EXPECT_NE(log().find("Stand alone processing failed (serial number 'SIM0002'): Could not "
                       "select action - "),
            std::string::npos)
      << log();
}

TEST_F(StandaloneTest, TerminalIsIdentifiedAndOpenedOverItsConnection) {
  open(kLoopCaps);
  connect();
  until_calls("select_list", 1);
  EXPECT_EQ(terminal_->asked, (std::vector<std::string>{"serial?", "open?"}));
}

struct CredentialCase {
  std::map<std::string, std::string> held;  // what the device answers
  const char* warning;                      // the WARN line's reason; "" when none
};

TEST_F(StandaloneTest, IncompleteOrRefusedCredentialsShowBadUserPass) {
  const std::vector<CredentialCase> cases = {
      {{{"username", "u1"}}, "username set but password empty"},
      {{{"password", "p1"}}, "password set but username empty"},
      {{{"auth_apikey_id", "k1"}}, "auth_apikey_id set but auth_apikey_secret empty"},
      {{{"auth_apikey_secret", "s1"}}, "auth_apikey_secret set but auth_apikey_id empty"},
      {{}, "no authorization credentials set"},
      // Complete, but the payment server refuses them.
      {{{"username", "u1"}, {"password", "wrong"}}, ""},
  };
  open(kLoopCaps);
  for (const CredentialCase& c : cases) {
    SCOPED_TRACE(c.warning);
    ASSERT_TRUE(
        scripted::set_answers(kSerial, "get_credentials", {}, answer(KD_RESULT_SUCCESS, c.held)));
    const size_t shown = scripted::calls_of("display_string").size();
    const size_t sales = sim_actions("sale").size();
    new_case();
    connect();
    until([&] { return displayed().size() > shown; }, "the credential message");
    EXPECT_EQ(displayed().back(), "BAD USER/PASS");
    const std::string text = case_log();
    if (*c.warning)
      EXPECT_NE(text.find(std::string("Failed to read credentials: ") + c.warning),
                std::string::npos)
          << text;
    EXPECT_NE(text.find("Failed to start internal stand alone processing for device: "
                        "Authentication failed"),
              std::string::npos);
    hang_up_and_wait();
    EXPECT_EQ(sim_actions("sale").size(), sales);
    EXPECT_NE(case_log().find("Could not display bad credential message"), std::string::npos);
  }
}

// A device without the stored-credentials capability cannot run a loop of its own.
TEST_F(StandaloneTest, DeviceWithoutStoredCredentialsShowsError) {
  open(kLoopCaps & ~kStoredCredentials);
  connect();
  until([&] { return !displayed().empty(); }, "the failure message");
  EXPECT_EQ(displayed().back(), "ERROR");
  EXPECT_TRUE(scripted::calls_of("get_credentials").empty());
  EXPECT_NE(log().find("Failed to start internal stand alone processing for device 'SIM0002': "
                       "Processing error"),
            std::string::npos);
  hang_up_and_wait();
  EXPECT_NE(log().find("Could not display failure message"), std::string::npos);
}

struct HangUpCase {
  const char* op;    // the operation the device holds when the connection closes
  const char* step;  // the step the loop's last line names
};

TEST_F(StandaloneTest, ConnectionClosedDuringAnyStepEndsTheLoop) {
  scripted::Answer held;
  held.hold = true;
  const std::vector<HangUpCase> cases = {
      {"select_list", "Could not select action"},
      // A failed amount entry starts over; readying the gone device ends the loop.
      {"input", "Could not ready device"},
      // The sale ends with the gone device's failure, which ends the loop.
      {"payment_start", "Transaction failure - Failure - Payment: (DEVICE_DISCONNECTED)"},
  };
  open(kLoopCaps, {{"select_list", choices({"0"})}});
  for (const HangUpCase& c : cases) {
    SCOPED_TRACE(c.op);
    ASSERT_TRUE(scripted::set_answers(kSerial, "select_list",
                                      {answer(KD_RESULT_SUCCESS, {{"idx", "0"}})}, held));
    ASSERT_TRUE(scripted::set_answers(kSerial, c.op, {}, held));
    new_case();
    const size_t before = scripted::calls_of(c.op).size();
    connect();
    until_calls(c.op, before + 1);
    hang_up_and_wait();
    EXPECT_NE(
        case_log().find(std::string("Stand alone processing failed (serial number 'SIM0002'): ") +
                        c.step),
        std::string::npos)
        << case_log();
    // The held operation answers again for the next case.
    if (std::string(c.op) == "input")
      scripted::set_answers(kSerial, c.op, {}, answer(KD_RESULT_SUCCESS, {{"input", "500"}}));
  }
}

// A client's standalone request on a device of a plain port: answered at once, run with the
// client's credentials.
TEST_F(StandaloneTest, ClientStartedLoopIsAnsweredAndUsesTheClientsCredentials) {
  open(kLoopCaps, {{"select_list", choices({"0"})}}, {}, "ipserver");
  connect();
  until([&] { return terminal_->asked.size() == 1; }, "the identification");
  comm_state_t* comm = comm_state_create();
  comm->kind = COMM_TYPE_FUNC;
  K_hash_dict_t* req = make_request(
      "h_action=standalone;h_device=IPCLIENT:SIM0002;h_devicetype=ingenico_rba;username=u1;"
      "password=p1;");
  h_txn_t* txn = h_txn_create(el_, req, comm);
  K_hash_dict_destroy(req);
  {
    std::lock_guard g(txn->lock);
    txn->in_process = 1;
    txn->sm = h_create_state_machine_txn_standalone();
    txn->runner = sm_trans_runner;
    h_txn_queue_sm_runner(txn);
  }
  auto answered = [comm] {
    std::lock_guard g(comm->mutex);
    return comm->result != nullptr;
  };
  until(answered, "the client's answer");
  {
    std::lock_guard g(comm->mutex);
    EXPECT_EQ(value_of(comm->result, "verbiage"), "Stand alone started");
  }
  comm_state_destroy(comm);
  until_calls("select_list", 2);
  EXPECT_TRUE(scripted::calls_of("get_credentials").empty());
  ASSERT_EQ(sim_actions("sale").size(), 1u);
  EXPECT_EQ(sim_actions("sale")[0].at("username"), "u1");
  EXPECT_NE(log().find("Using device serial number 'SIM0002' for  stand alone processing"),
            std::string::npos);
}

}  // namespace
}  // namespace h::flowtest
