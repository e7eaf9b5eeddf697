// Standin sales and tabs end to end: halvani-headless-scripted with standin enabled against
// payserver-sim, started once; the rows run in sequence while the simulator is restarted out of
// reach (--refuse) or dropping sales, and the store's database is read after each. No log,
// reply, database cell or recorded call may hold the card's secrets.

#include <regex>
#include <set>

#include "scripted_testing.h"
#include "standin_key.h"

namespace e2e {
namespace {

#if defined(PAYSERVER_SIM_BIN) && defined(HALVANI_SCRIPTED_BIN)

using support::kSecretCard;

// Uploads of a user and order number seen before answer DUPL; the sale of order "dupl-1" gets
// no answer from the processor (standin may approve it) while the server still notes it.
constexpr char kScenario[] =
    "[server]\nusers = u1:p1\ndupl_repeats = yes\n"
    "[rule processor-no-reply]\naction = sale\nwhen = ordernum=dupl-1\nact = decline\n"
    "set.phard_code = NOREPLY\ntimes = 1\n";

// A missing pair reads as "<absent>", so it can be told from one sent with an empty value. Two
// missing pairs compare equal, so a check of one map against another needs a separate check that
// the pair is there.
std::string value_of(const std::map<std::string, std::string>& pairs, const std::string& key) {
  auto it = pairs.find(key);
  return it == pairs.end() ? "<absent>" : it->second;
}

// The test creates run_ itself instead of a SetUp, and each reply fetched through the ask member
// is kept so that the leak scan at teardown can read it.
class StandinRows : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT too, so a run cut short is still scanned; run_ is null only if the
  // test ended before creating it. The process is stopped first, so the scan does not race with
  // its last writes.
  void TearDown() override {
    if (!run_) return;
    stop(run_->halvani());
    expect_no_secrets();
  }

  StxReply ask(const std::string& body) {
    // The member hides the free function of the same name, so the namespace is needed here. Going
    // round this wrapper would keep a reply out of replies_ and so out of the leak scan.
    StxReply r = e2e::ask(run_->port(), body);
    replies_.push_back(r);
    return r;
  }
  // Each request on a device of its own: a device stays held while its closing display runs.
  std::string next_device() {
    char serial[16];
    // Counts from 1, so the first call gives "SIM0001"; no serial is handed out twice within a
    // test.
    snprintf(serial, sizeof serial, "SIM%04d", ++devices_used_);
    return serial;
  }
  StxReply sale(const std::string& amount) {
    return ask(
        device_request("txnrequest", next_device(), "action=sale\r\namount=" + amount + "\r\n"));
  }
  // Goes by user and password with no device, so it uses up no serial. `extra` follows the last
  // line ending directly and has to bring its own "\r\n".
  StxReply stored(const std::string& verb, const std::string& extra) {
    return ask("h_action=standin\r\nh_standin=" + verb + "\r\nusername=u1\r\npassword=p1\r\n" +
               extra);
  }
  StxReply tab(const std::string& extra) {
    return ask(device_request("tab", next_device(), extra));
  }
  // Changes the running process, and the change lasts into the rows that follow; a row that needs
  // its setting only for itself has to put it back.
  StxReply modify(const std::string& pairs) {
    StxReply r = ask("h_action=modifyconfig\r\n" + pairs);
    EXPECT_EQ(reply_value(r, "verbiage"), "Configuration modified")
        << reply_value(r, "h_errorcode");
    return r;
  }
  // The stored type of "H<id>", or "<none>".
  std::string stored_type(const std::string& ttid) {
    Db db(scripted_db_path(run_->halvani()));
    // Skips the leading "H" and reads the rest as a decimal number: "H12" looks up 12. Text with
    // no digits there, such as "<absent>", becomes 0, so the query stays valid SQL.
    auto rows = db.rows("SELECT type FROM stored_trans_meta WHERE h_ttid = " +
                        std::to_string(strtoll(ttid.c_str() + 1, nullptr, 10)));
    // In these rows type 2 is a tab still open and type 1 an approval waiting for upload.
    return rows.empty() ? "<none>" : rows[0][0];
  }

  // Rows of the store's database.
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    return Db(scripted_db_path(run_->halvani())).rows(sql);
  }
  // Waits, bounded, until `done` holds, looking again after each change of the database.
  bool wait_store(const std::function<bool()>& done) {
    return wait_for_change(run_->halvani().dir() + "/data", done);
  }
  // The stored pairs of "H<id>".
  std::map<std::string, std::string> stored_pairs(const std::string& ttid) {
    std::map<std::string, std::string> out;
    // The id without its "H" goes into the SQL as it stands, so callers check first that the
    // transaction is stored.
    for (auto& r : rows("SELECT key, val FROM stored_trans WHERE h_ttid = " + ttid.substr(1)))
      out[r[0]] = r[1];
    return out;
  }
  // The clear text of stored value "e_<key>", opened with the simulator's standin private key.
  std::string opened(const std::map<std::string, std::string>& pairs, const std::string& key) {
    // Two steps: the private key unwraps the symmetric key held in e_id, then that key decrypts
    // the wanted value. A failure comes back as bracketed text, so the caller's comparison fails
    // and prints the reason.
    std::string err;
    auto sk = paysim::StandinKey::load(run_->sim().standin_key_file(), &err);
    if (!sk) return "<no key: " + err + ">";
    std::vector<uint8_t> sym;
    if (!sk->unwrap(value_of(pairs, "e_id"), &sym, &err)) return "<unwrap: " + err + ">";
    std::string out;
    if (!paysim::decrypt_value(sym, value_of(pairs, "e_" + key), &out, &err))
      return "<decrypt: " + err + ">";
    return out;
  }

  void expect_no_secrets() {
    for (const std::string& f : find_scripted_secrets(*run_, replies_, kSecretCard))
      ADD_FAILURE() << "card data leaked: " << f;
  }

  std::unique_ptr<ScriptedRun> run_;
  std::vector<StxReply> replies_;
  int devices_used_ = 0;
};

// The rows share one process and one database and build on each other: tabs opened online are
// closed later, and approvals stored early are uploaded further down. Moving a row changes what
// the later ones find.
TEST_F(StandinRows, SalesAndTabsWhileTheServerIsOutOfReach) {
  // The rows below take eleven serials, up to SIM0011, one for each sale or tab request. A further
  // row of that kind may need a larger count here.
  run_ = std::make_unique<ScriptedRun>(swipe_devices(12, kSecretCard.trackdata()),
                                       std::vector<std::string>{}, kScenario, kStandinLimits);
  ASSERT_TRUE(run_->start()) << run_->start_error();
  const std::regex stored_id("^H[0-9]+$");

  // Online once: the user, the merchant, its standin key and BIN ranges are known from then on.
  StxReply online = sale("5.00");
  ASSERT_EQ(reply_value(online, "h_errorcode"), "SUCCESS") << reply_value(online, "verbiage");
  EXPECT_EQ(reply_value(online, "code"), "AUTH");
  EXPECT_EQ(reply_value(online, "h_standin"), "<absent>");

  // Both tabs are opened while the server answers; the first is closed under standin, the second
  // fails to close and stays open to the end.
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
    // The 5.00 sale is over this limit, so standin declines it and the connection error is what
    // the client gets. The limit goes back to 100.00 afterwards, since the later 5.00 sales and
    // the 10.00 tab close must fit under it.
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
    // The close keeps the tab's own id: the same row turns from type 2 to type 1 and is then due
    // for upload like a standin sale.
    EXPECT_EQ(stored_type(tab1), "1");
  }
  ASSERT_TRUE(run_->sim().restart({"--drop", "sale"})) << run_->sim().process().err();
  {
    SCOPED_TRACE("tab close whose sale is dropped, standin off");
    // With standin off nothing can approve in the server's place, so the dropped sale has to
    // surface as an error and leave the tab as it was.
    modify("standin.enabled=no\r\n");
    StxReply r = tab("h_tab=close\r\nh_flags=noconfirm\r\nttid=" + tab2 + "\r\namount=10.00\r\n");
    EXPECT_EQ(reply_value(r, "h_errorcode"), "TRY_AGAIN") << reply_value(r, "verbiage");
    EXPECT_EQ(reply_value(r, "verbiage"), "Tab not closed: A communication error occurred");
    EXPECT_EQ(stored_type(tab2), "2") << "the tab stays open";
  }

  ASSERT_TRUE(run_->sim().restart({"--refuse"})) << run_->sim().process().err();
  modify("standin.enabled=yes\r\n");
  {
    SCOPED_TRACE("void of a stored approval");
    const std::string ttid = reply_value(sale("5.00"), "ttid");
    ASSERT_EQ(stored_type(ttid), "1");
    StxReply r = stored("void", "ttid=" + ttid + "\r\n");
    EXPECT_EQ(reply_value(r, "h_errorcode"), "SUCCESS") << reply_value(r, "verbiage");
    EXPECT_EQ(reply_value(r, "verbiage"), "Success: Transaction voided");
    EXPECT_EQ(stored_type(ttid), "<none>");
    // Voiding has to clear both tables; looking only at stored_trans_meta would miss pairs left
    // behind in stored_trans.
    EXPECT_TRUE(rows("SELECT key FROM stored_trans WHERE h_ttid = " + ttid.substr(1)).empty());
  }
  const std::string approved =
      reply_value(ask(device_request("txnrequest", next_device(),
                               "action=sale\r\namount=5.00\r\nordernum=up-1\r\n")),
            "ttid");
  ASSERT_EQ(stored_type(approved), "1");
  // What its upload sends: the log shows the encrypted track only by its length.
  const std::map<std::string, std::string> copy = stored_pairs(approved);

  ASSERT_TRUE(run_->sim().restart()) << run_->sim().process().err();
  // The scenario's rule leaves this sale without a processor answer, so standin approves it, yet
  // the server has noted u1 with dupl-1. Its later upload is therefore a repeat.
  StxReply unanswered = ask(device_request("txnrequest", next_device(),
                                           "action=sale\r\namount=5.00\r\nordernum=dupl-1\r\n"));
  EXPECT_EQ(reply_value(unanswered, "h_standin"), "yes") << reply_value(unanswered, "verbiage");
  const std::string repeated = reply_value(unanswered, "ttid");
  ASSERT_EQ(stored_type(repeated), "1");
  {
    SCOPED_TRACE("upload");
    StxReply r = stored("send", "");
    EXPECT_EQ(reply_value(r, "h_errorcode"), "SUCCESS") << reply_value(r, "verbiage");
    EXPECT_EQ(reply_value(r, "verbiage"), "Stored transaction upload initiated");
  }
  ASSERT_TRUE(wait_store([&] {
    // Open tabs are not uploaded, and tab2 is still one, so waiting for an empty table would run
    // into the time limit.
    return rows("SELECT h_ttid FROM stored_trans_meta WHERE type <> 2").empty();
  })) << "the upload ends";
  // The log's lines follow the replies.
  run_->sim().requests_until([](const std::vector<std::map<std::string, std::string>>& reqs) {
    for (const char* ordernum : {"up-1", "dupl-1"})
      if (find_request_with(reqs, 0, {{"standin", "yes"}, {"ordernum", ordernum}}) ==
          std::string::npos)
        return false;
    return true;
  });
  std::vector<PaySim::Entry> log = run_->sim().entries();
  // Returns a pointer into `log`, which must stay unchanged while the result is in use. The
  // standin pair matters because dupl-1 is logged twice, once online and once as an upload.
  auto upload_of = [&](const std::string& ordernum) -> const PaySim::Entry* {
    for (const PaySim::Entry& e : log)
      if (value_of(e.request, "standin") == "yes" && value_of(e.request, "ordernum") == ordernum)
        return &e;
    return nullptr;
  };
  // The connections of this run of the simulator (its ids start again at each run) that
  // carried the password checks and the online sale: the main link's.
  std::set<uint64_t> main_conns;
  // The log also holds earlier runs, whose connection ids may equal those of this one. The online
  // dupl-1 sale marks the current run, and password checks logged before it are left out.
  bool this_run = false;
  for (const PaySim::Entry& e : log) {
    const bool online =
        value_of(e.request, "ordernum") == "dupl-1" && value_of(e.request, "standin") == "<absent>";
    this_run = this_run || online;
    if (online || (this_run && value_of(e.request, "action") == "chkpwd"))
      main_conns.insert(e.conn);
  }
  {
    SCOPED_TRACE("the upload of a standin approval");
    const PaySim::Entry* up = upload_of("up-1");
    ASSERT_NE(up, nullptr);
    const auto& req = up->request;
    // With an empty set the next check would pass without proving anything.
    ASSERT_FALSE(main_conns.empty());
    EXPECT_EQ(main_conns.count(up->conn), 0u) << "the stored connection is its own";
    EXPECT_EQ(value_of(req, "action"), "sale");
    EXPECT_NE(value_of(req, "standin_auth_ts"), "<absent>");
    EXPECT_EQ(value_of(req, "priority"), "low");
    EXPECT_EQ(value_of(req, "timeout"), "30");
    EXPECT_EQ(value_of(req, "username"), "u1");
    EXPECT_NE(value_of(req, "password"), "<absent>");
    // rfind with position 0 matches only at the start, so 0 means that e_id begins with this
    // prefix and the simulator's current key id.
    EXPECT_EQ(value_of(req, "e_id").rfind("VEILSTRAND|" + run_->sim().standin_key_id() + "|", 0),
              0u)
        << value_of(req, "e_id");
    EXPECT_EQ(value_of(req, "account"), "<absent>");
    EXPECT_EQ(value_of(req, "trackdata"), "<absent>");
    EXPECT_EQ(value_of(req, "e_id"), value_of(copy, "e_id"));
    EXPECT_EQ(value_of(req, "e_trackdata"),
              "<hidden " + std::to_string(value_of(copy, "e_trackdata").size()) + ">");
    // The log gives only the length of the encrypted track, so the content is proved on the stored
    // copy, whose e_id was just found equal to the one sent.
    EXPECT_EQ(opened(copy, "trackdata"), kSecretCard.trackdata());
    EXPECT_EQ(up->code, "AUTH");

    const std::string id = approved.substr(1);
    auto mapped = rows("SELECT ttid FROM stored_response_meta WHERE h_ttid = " + id);
    ASSERT_EQ(mapped.size(), 1u);
    EXPECT_FALSE(mapped[0][0].empty());
    // getresp is asked with the server's ttid from the mapping, not with the "H" id the client was
    // given at approval.
    StxReply kept = stored("getresp", "ttid=" + mapped[0][0] + "\r\n");
    EXPECT_EQ(reply_value(kept, "h_errorcode"), "SUCCESS") << reply_value(kept, "verbiage");
    EXPECT_EQ(reply_value(kept, "code"), "AUTH");
  }
  {
    SCOPED_TRACE("an upload the server had seen");
    const PaySim::Entry* up = upload_of("dupl-1");
    ASSERT_NE(up, nullptr);
    // DUPL counts as delivered: the copy goes and the reply stays, just as after an approval.
    EXPECT_EQ(up->code, "DUPL");
    EXPECT_EQ(stored_type(repeated), "<none>") << "the copy is deleted";
    EXPECT_EQ(
        rows("SELECT h_ttid FROM stored_response_meta WHERE h_ttid = " + repeated.substr(1)).size(),
        1u)
        << "the reply is kept";
  }

  ASSERT_TRUE(run_->sim().restart({"--refuse"})) << run_->sim().process().err();
  const std::string slow = reply_value(sale("5.00"), "ttid");
  ASSERT_EQ(stored_type(slow), "1");
  // The delayed answer keeps the upload in flight long enough for the void to meet it.
  ASSERT_TRUE(run_->sim().restart({"--delay", "sale:3000"})) << run_->sim().process().err();
  {
    SCOPED_TRACE("void while its upload runs");
    EXPECT_EQ(reply_value(stored("send", ""), "h_errorcode"), "SUCCESS");
    // A nonzero last_send_ts marks a row taken for upload. Without this wait the void could arrive
    // first and succeed, and the locked case would go untested.
    ASSERT_TRUE(wait_store([&] {
      return !rows("SELECT h_ttid FROM stored_trans_meta WHERE last_send_ts <> 0").empty();
    }));
    StxReply r = stored("void", "ttid=" + slow + "\r\n");
    EXPECT_EQ(reply_value(r, "h_errorcode"), "INVALID_PARAM") << reply_value(r, "verbiage");
    EXPECT_EQ(reply_value(r, "verbiage"), "ttid currently locked");
    // The refused void must not disturb the upload, which still ends by removing the row.
    EXPECT_TRUE(wait_store([&] { return stored_type(slow) == "<none>"; })) << "it is uploaded";
  }
}

#endif  // PAYSERVER_SIM_BIN && HALVANI_SCRIPTED_BIN

}  // namespace
}  // namespace e2e
