// "Map TTID" against the store and the simulator: stored transactions not yet uploaded become
// standin changes, uploaded ones passthroughs on the server's ttid, with a MAC when the server
// asks for one.

#include <gtest/gtest.h>

#include "flows/merchant/map_ttid.h"
#include "flows/tests/merch_testing.h"

namespace h::flowtest {
namespace {

// Runs the "Map TTID" machine on requests of user 42 and reads what became of the transaction from
// the t_ pairs of the reply. SetUp gives a test the simulator, an open link and three stored rows,
// of which H18 alone has a response row. One test goes through the id cases that need no word from
// the server. The other sends H18 with feature bit 0x10 and follows the cardtype request to the
// action its answer leads to.
class MapTtid : public FlowTest {
 protected:
  void SetUp() override {
    FlowTest::SetUp();
    start_sim();
    open_link();
    h::testing::RawDb db(target());
    // H17: a standin of user 42; H18: one whose reply was uploaded as 9001; H19: a tab.
    for (int id : {17, 18})
      db.exec(
          "INSERT INTO stored_trans_meta (h_ttid, userid, stored_ts, last_send_ts, amount, "
          "type, proc_retry_cnt) VALUES (?, 42, 1, 0, 500, 1, 0)",
          {K_sql_int64(id)});
    // The row differs from those of H17 and H18 in nothing but its id and type 2, so the refusal
    // of H19 below comes from the type.
    db.exec(
        "INSERT INTO stored_trans_meta (h_ttid, userid, stored_ts, last_send_ts, amount, "
        "type, proc_retry_cnt) VALUES (19, 42, 1, 0, 500, 2, 0)");
    // This row is what makes H18 count as uploaded: it ties h_ttid 18 to the server's 9001, the
    // ttid expected for H18 in both tests.
    db.exec(
        "INSERT INTO stored_response_meta (h_ttid, ttid, userid, stored_ts) VALUES (18, "
        "9001, 42, 1)");
  }
  // The user put in front of the request matches userid 42 of the stored rows; their ids are
  // looked up for that user.
  Reply run(const std::string& request) {
    return run_request("t_user=42;" + request, wrapped(h_create_state_machine_map_ttid()));
  }
};

TEST_F(MapTtid, RequestsOnEarlierTransactions) {
  struct Case {
    const char* name;
    const char* request;
    const char* action;   // the transaction's action afterwards
    const char* standin;  // its stored sub-action
    const char *ttid, *h_ttid, *ps_action;
    int result;
  };
  // H99 and H19 end as standin voids although they fail: the request is rewritten before the id is
  // found to be unusable.
  const Case cases[] = {
      {"server ttid", "h_action=passthrough;action=void;ttid=12345", "passthrough", "", "12345",
       "<none>", "void", 0},
      {"h_ttid without H", "h_action=passthrough;action=void;h_ttid=5555", "passthrough", "",
       "5555", "<none>", "void", 0},
      {"not uploaded", "h_action=passthrough;action=void;ttid=H17", "standin", "void", "<none>",
       "H17", "<none>", 0},
      {"uploaded", "h_action=passthrough;action=void;ttid=H18", "passthrough", "", "9001", "<none>",
       "void", 0},
      {"unknown number", "h_action=passthrough;action=void;h_ttid=H99", "standin", "void", "<none>",
       "H99", "<none>", H_ERRCODE_INVALID_PARAM},
      {"tab id for a passthrough", "h_action=passthrough;action=void;h_ttid=H19", "standin", "void",
       "<none>", "H19", "<none>", H_ERRCODE_INVALID_PARAM},
      {"standin update of an uploaded one",
       "h_action=standin;h_standin=update;action=sale;"
       "h_ttid=H18",
       "passthrough", "update", "9001", "<none>", "admin", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = run(c.request);
    EXPECT_EQ(pair_of(r, "t_action"), c.action);
    // An empty standin means that the sub-action is not checked, not that it must be empty.
    if (*c.standin) {
      EXPECT_EQ(pair_of(r, "t_standin"), c.standin);
    }
    EXPECT_EQ(pair_of(r, "t_req_ttid"), c.ttid);
    EXPECT_EQ(pair_of(r, "t_req_h_ttid"), c.h_ttid);
    EXPECT_EQ(pair_of(r, "t_req_action"), c.ps_action);
    EXPECT_EQ(r.result, c.result);
    if (c.result) {
      EXPECT_EQ(pair_of(r, "verbiage"), "ttid not found for user");
    }
  }
  EXPECT_EQ(server_->requests_seen(), 0u);  // no merchant with MAC: no card type check
}

TEST_F(MapTtid, UploadedInteracTransactionAsksTheServerAboutTheMac) {
  paysim::Rule mac = rule("cardtype", paysim::Act::kAnswer);
  for (const char* answer : {"no", "yes"}) {
    SCOPED_TRACE(answer);
    // The rule of the round before has to go, so that the "yes" round does not still hold the "no"
    // rule.
    server_->clear_rules();
    mac.set = {{"mac_required", answer}};
    server_->add_rule(mac);
    const Reply r = run("h_action=passthrough;action=void;ttid=H18;t_features=0x10");
    const auto reqs = sim_requests();
    // Stops the test here, as back() on an empty list is undefined.
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().at("action"), "cardtype");
    // The server is asked about its own id, not about the H18 that the client sent.
    EXPECT_EQ(reqs.back().at("ttid"), "9001");
    EXPECT_EQ(pair_of(r, "t_action"),
              std::string(answer) == "yes" ? "passthroughmac" : "passthrough");
    if (std::string(answer) == "yes") {
      EXPECT_EQ(pair_of(r, "t_flags"), std::to_string(H_FLAG_DEVICEONLY));
    }
  }
}

}  // namespace
}  // namespace h::flowtest
