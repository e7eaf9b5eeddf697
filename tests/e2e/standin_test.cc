// Standin sales and tabs end to end: halvani-headless-scripted with standin enabled against
// payserver-sim, started once; the rows run in sequence while the simulator is restarted out of
// reach (--refuse) or dropping sales, and the store's database is read after each. No log,
// reply, database cell or recorded call may hold the card's secrets.

#include <regex>

#include "scripted_testing.h"

namespace e2e {
namespace {

#if defined(PAYSERVER_SIM_BIN) && defined(HALVANI_SCRIPTED_BIN)

using support::kSecretCard;

class StandinRows : public ::testing::Test {
 protected:
  void TearDown() override {
    if (!run_) return;
    stop(run_->halvani());
    expect_no_secrets();
  }

  StxReply ask(const std::string& body) {
    StxReply r = e2e::ask(run_->port(), body);
    replies_.push_back(r);
    return r;
  }
  // Each request on a device of its own: a device stays held while its closing display runs.
  std::string next_device() {
    char serial[16];
    snprintf(serial, sizeof serial, "SIM%04d", ++devices_used_);
    return serial;
  }
  StxReply sale(const std::string& amount) {
    return ask(
        device_request("txnrequest", next_device(), "action=sale\r\namount=" + amount + "\r\n"));
  }
  StxReply tab(const std::string& extra) {
    return ask(device_request("tab", next_device(), extra));
  }
  StxReply modify(const std::string& pairs) {
    StxReply r = ask("h_action=modifyconfig\r\n" + pairs);
    EXPECT_EQ(reply_value(r, "verbiage"), "Configuration modified")
        << reply_value(r, "h_errorcode");
    return r;
  }
  // The stored type of "H<id>", or "<none>".
  std::string stored_type(const std::string& ttid) {
    Db db(scripted_db_path(run_->halvani()));
    auto rows = db.rows("SELECT type FROM stored_trans_meta WHERE h_ttid = " +
                        std::to_string(strtoll(ttid.c_str() + 1, nullptr, 10)));
    return rows.empty() ? "<none>" : rows[0][0];
  }

  void expect_no_secrets() {
    for (const std::string& f : find_scripted_secrets(*run_, replies_, kSecretCard))
      ADD_FAILURE() << "card data leaked: " << f;
  }

  std::unique_ptr<ScriptedRun> run_;
  std::vector<StxReply> replies_;
  int devices_used_ = 0;
};

TEST_F(StandinRows, SalesAndTabsWhileTheServerIsOutOfReach) {
  run_ = std::make_unique<ScriptedRun>(swipe_devices(7, kSecretCard.trackdata()),
                                       std::vector<std::string>{}, kDeviceUsers, kStandinLimits);
  ASSERT_TRUE(run_->start()) << run_->start_error();
  const std::regex stored_id("^H[0-9]+$");

  // Online once: the user, the merchant, its standin key and BIN ranges are known from then on.
  StxReply online = sale("5.00");
  ASSERT_EQ(reply_value(online, "h_errorcode"), "SUCCESS") << reply_value(online, "verbiage");
  EXPECT_EQ(reply_value(online, "code"), "AUTH");
  EXPECT_EQ(reply_value(online, "h_standin"), "<absent>");

  StxReply open1 = tab("h_tab=open\r\n");
  EXPECT_EQ(reply_value(open1, "h_errorcode"), "SUCCESS") << reply_value(open1, "verbiage");
  EXPECT_EQ(reply_value(open1, "verbiage"), "Tab opened");
  const std::string tab1 = reply_value(open1, "ttid");
  EXPECT_TRUE(std::regex_match(tab1, stored_id)) << tab1;
  EXPECT_EQ(stored_type(tab1), "2");
  const std::string tab2 = reply_value(tab("h_tab=open\r\n"), "ttid");
  EXPECT_EQ(stored_type(tab2), "2");

  ASSERT_TRUE(run_->sim().restart({"--refuse"})) << run_->sim().process().err();
  {
    SCOPED_TRACE("standin sale");
    StxReply r = sale("5.00");
    EXPECT_EQ(reply_value(r, "h_errorcode"), "SUCCESS") << reply_value(r, "verbiage");
    EXPECT_EQ(reply_value(r, "code"), "AUTH");
    EXPECT_TRUE(std::regex_match(reply_value(r, "auth"), std::regex("^SA[0-9]{4}$")))
        << reply_value(r, "auth");
    EXPECT_EQ(reply_value(r, "phard_code"), "UNKNOWN");
    EXPECT_EQ(reply_value(r, "vorex_code"), "UNKNOWN");
    EXPECT_EQ(reply_value(r, "h_standin"), "yes");
    EXPECT_EQ(reply_value(r, "verbiage"), "STANDIN AUTH");
    EXPECT_TRUE(std::regex_match(reply_value(r, "ttid"), stored_id)) << reply_value(r, "ttid");
    EXPECT_EQ(stored_type(reply_value(r, "ttid")), "1");
  }
  {
    SCOPED_TRACE("above the largest standin amount");
    modify("standin.max_tran_amount=1.00\r\n");
    StxReply r = sale("5.00");
    EXPECT_EQ(reply_value(r, "h_errorcode"), "KELVARA_CONNFAIL");
    EXPECT_EQ(reply_value(r, "verbiage"), "Cannot approve standin: Exceeds max amount");
    EXPECT_EQ(reply_value(r, "h_standin"), "yes");
    modify("standin.max_tran_amount=100.00\r\n");
  }
  {
    SCOPED_TRACE("tab close without a server, standin on");
    StxReply r = tab("h_tab=close\r\nh_flags=noconfirm\r\nttid=" + tab1 + "\r\namount=10.00\r\n");
    EXPECT_EQ(reply_value(r, "h_errorcode"), "SUCCESS") << reply_value(r, "verbiage");
    EXPECT_EQ(reply_value(r, "verbiage"), "STANDIN AUTH");
    EXPECT_EQ(reply_value(r, "h_standin"), "yes");
    EXPECT_EQ(stored_type(tab1), "1");
  }
  ASSERT_TRUE(run_->sim().restart({"--drop", "sale"})) << run_->sim().process().err();
  {
    SCOPED_TRACE("tab close whose sale is dropped, standin off");
    modify("standin.enabled=no\r\n");
    StxReply r = tab("h_tab=close\r\nh_flags=noconfirm\r\nttid=" + tab2 + "\r\namount=10.00\r\n");
    EXPECT_EQ(reply_value(r, "h_errorcode"), "TRY_AGAIN") << reply_value(r, "verbiage");
    EXPECT_EQ(reply_value(r, "verbiage"), "Tab not closed: A communication error occurred");
    EXPECT_EQ(stored_type(tab2), "2") << "the tab stays open";
  }
}

#endif  // PAYSERVER_SIM_BIN && HALVANI_SCRIPTED_BIN

}  // namespace
}  // namespace e2e
