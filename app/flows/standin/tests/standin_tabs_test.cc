// Tabs: opened with the card that was read (type 2), closed by force with the stored card or with
// the device; an approval removes the tab, a decline or a failure after the answer keeps it, and
// a close that finds no server becomes a standin sale when standin is on.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "flows/server/chkpwd.h"
#include "kcard/cardtype.h"
#include "standin_testing.h"

namespace h::flowtest {
namespace {

constexpr char kStandinOff[] = "[standin]\nenabled=no\n";
// run() searches the request for "h_device=" to decide whether the device is verified first, so
// this prefix is what turns a close into one with a device.
constexpr char kDev[] = "h_device=HID:SIM0001;h_devicetype=ingenico_rba;";
// Zero or more makes open() bring up the scripted device; its default of -1 starts the simulator
// and link without one.
constexpr uint32_t kCaps = KD_CAP_MSR;

class StandinTabs : public StandinTest {
 protected:
  // A tab opened with the swiped test card: its "H" id.
  std::string open_tab(uint32_t tab_prohibit = 0, uint32_t standin_prohibit = 0) {
    // The lambda runs after the request's merchant is taken and before the store machine, so what
    // it sets on merchinfo and the transaction is what the machine sees.
    Reply r =
        run("h_action=tab;h_tab=open;", {h_create_state_machine_store_tab()}, [=](h_txn_t* txn) {
          swipe(txn);
          // Only the type is set, not a class: the stored h_cardclass then has to come from the
          // merchant's card_classes.
          txn->card_type = KC_CARDTYPE_VISA;
          txn->merchinfo->card_classes = H_CARDCLASS_CREDIT;
          txn->tab_prohibit = tab_prohibit;
          txn->standin_prohibit = standin_prohibit;
        });
    last_open_ = r;
    return pair_of(r, "ttid");
  }

  // The user of the forced closes: checked online once, so that its password also checks offline.
  void check_user_online() {
    run("h_action=tab;", {h_create_state_machine_chkpwd_online()});
    ASSERT_NE(g_standin_left.user_id, 0u);
    // run() sends user_ as t_user and uid() derives the store's user from it, so a tab must be
    // opened after this call to belong to the user who closes it.
    user_ = g_standin_left.user_id;
    // open() filed the key under the earlier user_. The new one needs its own, or opening a tab
    // ends in "No standin encryption key on file".
    key_record();
  }

  Reply force_close(const std::string& ttid, const std::string& extra = "amount=10.00;") {
    return run("h_action=tab;h_tab=force_close;h_ttid=" + ttid + ";" + extra,
               {h_create_state_machine_store_tab_close_force()});
  }

  // Needs open() called with capabilities, since the request names a device.
  Reply device_close(const std::string& ttid) {
    return run(std::string(kDev) +
                   "h_action=tab;h_tab=close;h_flags=notip|noconfirm|nosignature;"
                   "amount=10.00;h_ttid=" +
                   ttid + ";",
               {h_create_state_machine_txn_tab_close()});
  }

  // The whole reply of the latest open_tab(), which itself returns only the id; each call
  // overwrites it.
  Reply last_open_;
};

TEST_F(StandinTabs, OpenStoresTheCardAsATab) {
  open();
  const std::string ttid = open_tab();
  EXPECT_EQ(last_open_.result, H_ERRCODE_SUCCESS);
  EXPECT_EQ(pair_of(last_open_, "verbiage"), "Tab opened");
  EXPECT_TRUE(std::regex_match(ttid, std::regex("^H[0-9]+$"))) << ttid;
  EXPECT_EQ(stored_type(ttid), "2");
  EXPECT_EQ(g_standin_left.outcome, H_OUTCOME_APPROVED);
  auto pairs = stored_pairs(ttid);
  EXPECT_EQ(pairs["h_cardclass"], "CREDIT") << "an unclassed card of a credit merchant";
  // The track data may be stored only in its encrypted form, under e_trackdata.
  EXPECT_EQ(pairs.count("trackdata"), 0u);
  EXPECT_EQ(pairs.count("e_trackdata"), 1u);
  // Holds because this test skips check_user_online(), whose password check would reach the
  // simulator.
  EXPECT_TRUE(sim_requests().empty()) << "opening a tab asks no server";
}

TEST_F(StandinTabs, CardsNotPermittedForATabAreRefused) {
  struct Case {
    const char* what;
    const char* only_standin;
    uint32_t tab_prohibit;
    uint32_t standin_prohibit;
    bool opened;
  };
  // only_standin picks which mask counts: with "no" tab_prohibit decides and the standin reasons
  // are ignored, with "yes" it is the other way round.
  const Case cases[] = {
      {"tab reasons", "no", KC_STORE_RESULT_NOTALLOWED, 0, false},
      {"standin reasons alone", "no", 0, KC_STORE_RESULT_NOTALLOWED, true},
      {"standin reasons with only_standin", "yes", 0, KC_STORE_RESULT_NOTALLOWED, false},
      {"tab reasons with only_standin", "yes", KC_STORE_RESULT_NOTALLOWED, 0, true},
  };
  open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    standin_settings(std::string("[tab]\nonly_standin=") + c.only_standin + "\n" + kStandinOn);
    // Tabs of earlier passes stay in the store, so each case is judged by growth: the count goes
    // 0, 1, 1, 2 over the four.
    const std::string before = meta_count();
    open_tab(c.tab_prohibit, c.standin_prohibit);
    if (c.opened) {
      EXPECT_EQ(last_open_.result, H_ERRCODE_SUCCESS);
      EXPECT_EQ(std::stoi(meta_count()), std::stoi(before) + 1);
    } else {
      EXPECT_EQ(last_open_.result, H_ERRCODE_CARD_NOT_SUPPORTED);
      EXPECT_EQ(pair_of(last_open_, "verbiage"),
                "Card not permitted for opening a tab: Card is not allowed to be stored");
      EXPECT_EQ(meta_count(), before);
    }
  }
}

TEST_F(StandinTabs, OpenWithoutAKeyOnFileSaysWhy) {
  open();
  // Has to follow open(), which files the key.
  db().exec("DELETE FROM stored_keys");
  open_tab();
  EXPECT_EQ(last_open_.result, H_ERRCODE_DBFAILURE);
  EXPECT_EQ(pair_of(last_open_, "verbiage"), "No standin encryption key on file");
  EXPECT_EQ(meta_count(), "0");
}

// ---- Forced close ----

TEST_F(StandinTabs, ForcedCloseApprovedAnswersTheServerAndRemovesTheTab) {
  open();
  check_user_online();
  const std::string ttid = open_tab();
  Reply r = force_close(ttid);
  EXPECT_EQ(r.result, H_ERRCODE_SUCCESS);
  EXPECT_EQ(pair_of(r, "code"), "AUTH");
  EXPECT_EQ(stored_type(ttid), "<none>");
  // The pairs must go as well as the meta row, or the encrypted card would outlive its tab.
  EXPECT_EQ(db().value("SELECT COUNT(*) FROM stored_trans"), "0");
  auto sales = sent("sale");
  ASSERT_EQ(sales.size(), 1u);
  EXPECT_EQ(sales[0]["amount"], "10.00");
  EXPECT_EQ(sales[0].count("e_trackdata"), 1u) << "the stored card, still encrypted";
  // A search from position 0 can match only at the start, so a result of 0 means the value has
  // this prefix.
  EXPECT_EQ(sales[0]["e_id"].rfind("VEILSTRAND|", 0), 0u);
  // These pairs belong to the store's own bookkeeping; a tab does hold h_cardclass, so the close
  // has to leave it out of the sale.
  for (const char* k : {"h_cardtype", "h_cardclass", "h_ttid"})
    EXPECT_EQ(sales[0].count(k), 0u) << k;
}

TEST_F(StandinTabs, ForcedCloseDeclinedKeepsTheTabAndAnswersTheDecline) {
  open();
  check_user_online();
  const std::string ttid = open_tab();
  paysim::Rule decline = rule("sale", paysim::Act::kDecline);
  // The rule answers one sale only, so the second close below meets the simulator's usual
  // approval.
  decline.times = 1;
  server_->add_rule(decline);
  Reply r = force_close(ttid);
  EXPECT_EQ(r.result, H_ERRCODE_KELVARA_PROC_ERROR);
  EXPECT_EQ(pair_of(r, "code"), "DENY");
  EXPECT_EQ(pair_of(r, "verbiage"), "DECLINED");
  EXPECT_EQ(stored_type(ttid), "2");
  // The kept tab closes later.
  Reply again = force_close(ttid);
  EXPECT_EQ(again.result, H_ERRCODE_SUCCESS);
  EXPECT_EQ(stored_type(ttid), "<none>");
}

TEST_F(StandinTabs, ForcedCloseWhoseDeleteFailsIsADatabaseFailure) {
  open();
  check_user_online();
  const std::string ttid = open_tab();
  // Made after the tab is stored. The server still approves the sale, and only the removal of the
  // tab fails, which the reply has to report.
  db().exec(
      "CREATE TRIGGER keep_tabs BEFORE DELETE ON stored_trans_meta BEGIN SELECT RAISE(ABORT, "
      "'kept'); END");
  Reply r = force_close(ttid);
  EXPECT_EQ(r.result, H_ERRCODE_DBFAILURE);
  EXPECT_EQ(stored_type(ttid), "2");
}

TEST_F(StandinTabs, ForcedCloseWithoutServerIsStandinOnlyWhenEnabled) {
  open();
  check_user_online();
  const std::string kept = open_tab();
  const std::string converted = open_tab();
  // Comes after the online password check, which needs the server; from here on the password can
  // be checked offline only.
  refuse();
  standin_settings(kStandinOff);
  Reply off = force_close(kept);
  EXPECT_EQ(off.result, H_ERRCODE_TRY_AGAIN);
  EXPECT_EQ(pair_of(off, "verbiage"), "Tab not closed: A communication error occurred");
  EXPECT_EQ(stored_type(kept), "2");

  standin_settings(kStandinOn);
  Reply on = force_close(converted);
  EXPECT_EQ(on.result, H_ERRCODE_SUCCESS);
  EXPECT_EQ(pair_of(on, "verbiage"), "STANDIN AUTH");
  EXPECT_EQ(pair_of(on, "h_standin"), "yes");
  // The tab is converted in place: its id stays and its type goes from 2 to 1.
  EXPECT_EQ(pair_of(on, "ttid"), converted);
  EXPECT_TRUE(std::regex_match(pair_of(on, "auth"), std::regex("^SA[0-9]{4}$")));
  EXPECT_EQ(stored_type(converted), "1");
  EXPECT_EQ(stored_pairs(converted)["action"], "sale");
  // The meta row holds the amount in cents, so 10.00 is stored as 1000.
  EXPECT_EQ(db().value("SELECT amount FROM stored_trans_meta WHERE h_ttid = ?",
                       {K_sql_int64(id_of(converted))}),
            "1000");
}

TEST_F(StandinTabs, ForcedCloseNeedsAStoredId) {
  open();
  check_user_online();
  struct Case {
    const char* request;
    int result;
  };
  // The first request has no id at all; the second has a well-formed one with no row behind it.
  const Case cases[] = {
      {"h_action=tab;h_tab=force_close;amount=1.00;", H_ERRCODE_MISSING_PARAM},
      {"h_action=tab;h_tab=force_close;h_ttid=H999;amount=1.00;", H_ERRCODE_INVALID_PARAM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Reply r = run(c.request, {h_create_state_machine_store_tab_close_force()});
    EXPECT_EQ(r.result, c.result) << pair_of(r, "verbiage");
  }
  EXPECT_TRUE(sent("sale").empty());
}

// ---- Close with the device ----

TEST_F(StandinTabs, DeviceCloseOutcomes) {
  struct Case {
    const char* what;
    bool refuse;
    bool standin;
    paysim::Act act;
    int result;
    // Null where the wording is not checked.
    const char* verbiage;
    const char* type_after;  // of the tab's id
  };
  const Case cases[] = {
      {"approved", false, true, paysim::Act::kApprove, H_ERRCODE_SUCCESS, nullptr, "<none>"},
      {"declined", false, true, paysim::Act::kDecline, H_ERRCODE_KELVARA_PROC_ERROR, nullptr, "2"},
      {"no server, standin off", true, false, paysim::Act::kApprove, H_ERRCODE_TRY_AGAIN,
       "Tab not closed: A communication error occurred", "2"},
      {"no server, standin on", true, true, paysim::Act::kApprove, H_ERRCODE_SUCCESS,
       "STANDIN AUTH", "1"},
  };
  open(kStandinOn, kCaps);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The pass before may have left standin off; the tab is opened with it on, and the case's own
    // setting follows just before the close.
    standin_settings(kStandinOn);
    const std::string ttid = open_tab();
    // Rules outlast a pass, so the previous case's answer is cleared before this one's is added.
    server_->clear_rules();
    server_->add_rule(rule("sale", c.act));
    if (c.refuse) refuse();
    standin_settings(c.standin ? kStandinOn : kStandinOff);
    Reply r = device_close(ttid);
    EXPECT_EQ(r.result, c.result) << pair_of(r, "verbiage");
    if (c.verbiage) EXPECT_EQ(pair_of(r, "verbiage"), c.verbiage);
    EXPECT_EQ(stored_type(ttid), c.type_after);
    // Lets the next case reach the server again.
    server_->set_refuse_connections(false);
  }
}

TEST_F(StandinTabs, DeviceCloseOfAMacCardOnADeviceWithoutMacKeepsTheTab) {
  open(kStandinOn, kCaps);
  const std::string ttid = open_tab();
  Reply r = run(std::string(kDev) +
                    "h_action=tab;h_tab=close;h_flags=notip|noconfirm|nosignature;"
                    "amount=10.00;h_ttid=" +
                    ttid + ";",
                {h_create_state_machine_txn_tab_close()},
                [](h_txn_t* txn) { txn->merchinfo->mac_types = ~0u; });
  EXPECT_EQ(r.result, H_ERRCODE_FAILURE);
  EXPECT_EQ(pair_of(r, "verbiage"),
            "Error card class requires MACing: Device does not support MACing");
  EXPECT_EQ(stored_type(ttid), "2");
  // The close stops before the server is asked, so no sale can exist for the tab that was kept.
  EXPECT_TRUE(sent("sale").empty());
}

}  // namespace
}  // namespace h::flowtest
