// What Halvani pulls from the payment server besides the transactions themselves: BIN ranges,
// merchant data and the standin key, and the ttid a passthrough reaches it with. halvani-headless
// against payserver-sim, both as processes.

#include <algorithm>
#include <filesystem>

#include "store_testing.h"

namespace e2e {
// Named apart: the e2e files compile together.
namespace merchant {

// The simulator's one account. kCreds carries the same name and password, so each request sent
// through Pair::ask passes the password check.
constexpr char kUsers[] = "[server]\nusers = u1:p1\n";
constexpr char kCreds[] = "username=u1\r\npassword=p1\r\n";

using Words = std::vector<std::string>;

// The database lies in data/ beside the ini file: an ini at /t/a.ini gives /t/data/halvani.db.
std::string data_db(const Halvani& h) {
  return std::filesystem::path(h.ini_path()).parent_path().string() + "/data/halvani.db";
}

// Each request's "action" with its sub-action value, from `from` on.
Words words(const std::vector<std::map<std::string, std::string>>& reqs, size_t from = 0) {
  Words out;
  for (size_t i = from; i < reqs.size(); ++i) {
    const auto& r = reqs[i];
    std::string w = r.count("action") ? r.at("action") : "";
    // The order of these keys sets the order of the words: action=admin, admin=merchinfo,
    // merchinfo=cardparams becomes "admin merchinfo cardparams". The expected lists below rely on
    // it.
    for (const char* k : {"admin", "termload", "merchinfo", "veilstrandprovision"})
      if (r.count(k)) w += " " + r.at(k);
    out.push_back(w);
  }
  return out;
}

// Whether a request's words are `w`.
bool has_word(const std::vector<std::map<std::string, std::string>>& reqs, const std::string& w) {
  const Words all = words(reqs);
  return std::find(all.begin(), all.end(), w) != all.end();
}

// Members are destroyed in reverse order, so the Halvani process object goes before the simulator
// it talks to. The constructor checks with EXPECT because gtest's ASSERT macros return from the
// function, which a constructor does not allow; a failed start is recorded and the test runs on.
struct Pair {
  PaySim sim{kUsers};
  std::unique_ptr<Halvani> h;
  explicit Pair(const std::string& sections = "") {
    EXPECT_TRUE(sim.start()) << sim.process().err();
    h = std::make_unique<Halvani>("", sim.payment_server() + sections);
    EXPECT_TRUE(h->start()) << h->process().err();
  }
  // The credentials are appended as they are, so `body` must end with its own CRLF. The call is
  // qualified because this member hides the free function of the same name.
  StxReply ask(const std::string& body) { return e2e::ask(h->port(), body + kCreds); }
};

TEST(Merchant, FirstPassthroughPullsTheBinRangesAndARepeatDoesNot) {
  Pair p;
  const std::string sale = "h_action=passthrough\r\naction=sale\r\namount=5.00\r\naccount=1111\r\n";
  EXPECT_EQ(p.ask(sale).pairs["h_errorcode"], "SUCCESS");
  auto reqs = p.sim.requests(4);
  EXPECT_EQ(words(reqs), (Words{"chkpwd", "termload binranges", "termload pcbinranges", "sale"}));
  EXPECT_EQ(p.ask(sale).pairs["ttid"], "1000002");
  // The request list runs from the simulator's start, so the repeat is judged from this index on:
  // a password check and a sale, two requests.
  const size_t before = reqs.size();
  reqs = p.sim.requests(before + 2);
  EXPECT_EQ(words(reqs, before), (Words{"chkpwd", "sale"}));
  Db db(data_db(*p.h));
  EXPECT_EQ(db.rows("SELECT command FROM mcommand ORDER BY 1"),
            (std::vector<std::vector<std::string>>{{"binranges"}, {"pcbinranges"}}));
  stop(*p.h);
}

TEST(Merchant, MerchantDataIsPulledOnceUntilExpirecached) {
  Pair p;
  const std::string void_ = "h_action=passthrough\r\naction=void\r\nttid=1000001\r\n";
  // The sale in the test above runs without these three pulls. The void makes them straight after
  // its password check, ahead of the BIN ranges.
  const Words kPull = {"admin getperms", "admin merchinfo cardparams",
                       "admin merchinfo termparams"};
  // Checks the whole run of requests since `from` and returns the new total, which is the next
  // call's `from`. Only a `from` of 0, the process's first passthrough, expects the BIN ranges: 1
  // + 3 + 2 + 1 gives 7, and the cached repeat adds 2 to make 9.
  auto expect_after = [&](size_t from, const Words& pulled) {
    Words expected = {"chkpwd"};
    expected.insert(expected.end(), pulled.begin(), pulled.end());
    if (from == 0) {
      expected.push_back("termload binranges");
      expected.push_back("termload pcbinranges");
    }
    expected.push_back("void");
    auto reqs = p.sim.requests(from + expected.size());
    EXPECT_EQ(words(reqs, from), expected);
    return reqs.size();
  };
  EXPECT_EQ(p.ask(void_).pairs["h_errorcode"], "SUCCESS");
  size_t seen = expect_after(0, kPull);
  EXPECT_EQ(p.ask(void_).pairs["h_errorcode"], "SUCCESS");
  seen = expect_after(seen, {});

  StxReply r = p.ask("h_action=expirecached\r\n");
  EXPECT_EQ(r.pairs["h_errorcode"], "SUCCESS");
  EXPECT_EQ(r.pairs["verbiage"], "Cached data expired");
  seen = p.sim.requests(seen + 1).size();  // its password check

  EXPECT_EQ(p.ask(void_).pairs["h_errorcode"], "SUCCESS");
  // `from` is 10 here, so the expected list holds the merchant data again but no BIN ranges:
  // expirecached does not bring those back.
  expect_after(seen, kPull);
  stop(*p.h);
}

TEST(Merchant, HalvaniTtidWithoutHReachesTheServerAsItsTtid) {
  Pair p;
  p.ask("h_action=passthrough\r\naction=void\r\nh_ttid=5555\r\n");
  auto reqs = p.sim.requests_until([](const auto& r) { return has_word(r, "void"); });
  ASSERT_TRUE(has_word(reqs, "void"));
  EXPECT_EQ(reqs.back()["action"], "void");
  EXPECT_EQ(reqs.back()["ttid"], "5555");
  EXPECT_EQ(reqs.back().count("h_ttid"), 0u);
  stop(*p.h);
}

TEST(Merchant, StandinEnabledPullsTheStandinKey) {
  Pair p("[standin]\nenabled = yes\n");
  p.ask("h_action=passthrough\r\naction=sale\r\namount=5.00\r\naccount=1111\r\n");
  // The key pull's place among the other requests is left open, so the test waits for it and
  // searches instead of comparing the whole list.
  auto reqs = p.sim.requests_until(
      [](const auto& r) { return has_word(r, "admin veilstrandprovision standinkey"); });
  const Words w = words(reqs);
  const auto at = std::find(w.begin(), w.end(), "admin veilstrandprovision standinkey");
  ASSERT_NE(at, w.end());
  // words() gives one entry per request in the same order, so a position in `w` is also the index
  // in `reqs`.
  EXPECT_EQ(reqs[at - w.begin()]["keytype"], "rsa-aes");
  Db db(data_db(*p.h));
  EXPECT_EQ(db.rows("SELECT pubkeyid, pubkey_type FROM stored_keys"),
            (std::vector<std::vector<std::string>>{{p.sim.standin_key_id(), "rsa-aes"}}));
  stop(*p.h);
}

}  // namespace merchant
}  // namespace e2e
