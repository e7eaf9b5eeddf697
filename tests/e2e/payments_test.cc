// Requests that reach the payment server: halvani-headless against payserver-sim, both as
// processes.

#include <filesystem>

#include "store_testing.h"

namespace e2e {
namespace {

constexpr char kUsers[] = "[server]\nusers = u1:p1\n";
// Ends without a password, so each test appends its own: p1 is accepted and p2 refused.
constexpr char kSale[] =
    "h_action=passthrough\r\naction=sale\r\namount=5.00\r\naccount=1111\r\nusername=u1\r\n";

std::string data_db(const Halvani& h) {
  return std::filesystem::path(h.ini_path()).parent_path().string() + "/data/halvani.db";
}

// The position of the first request from `from` on whose `action` (and sub-action key/value,
// when given) matches; npos when none.
size_t find_request(const std::vector<std::map<std::string, std::string>>& reqs, size_t from,
                    const std::string& action) {
  // A request without an action key never matches, and a `from` at or past the end gives npos.
  for (size_t i = from; i < reqs.size(); ++i) {
    auto it = reqs[i].find("action");
    if (it != reqs[i].end() && it->second == action) return i;
  }
  return std::string::npos;
}

TEST(Payments, PassthroughSaleChecksThePasswordThenSellsAndRecordsTheUser) {
  PaySim sim(kUsers);
  ASSERT_TRUE(sim.start()) << sim.process().err();
  Halvani h("", sim.payment_server());
  ASSERT_TRUE(h.start()) << h.process().err();

  StxReply r = ask(h.port(), std::string(kSale) + "password=p1\r\n");
  EXPECT_EQ(r.pairs["h_errorcode"], "SUCCESS");
  EXPECT_EQ(r.pairs["code"], "AUTH");
  EXPECT_EQ(r.pairs["verbiage"], "APPROVED");
  EXPECT_EQ(r.pairs["ttid"], "1000001");
  EXPECT_EQ(r.pairs["auth"], "S00001");

  // The first request also pulls the two BIN range texts between the check and the sale.
  auto reqs = sim.requests(4);
  const size_t chkpwd = find_request(reqs, 0, "chkpwd");
  ASSERT_NE(chkpwd, std::string::npos);
  EXPECT_EQ(reqs[chkpwd]["username"], "u1");
  EXPECT_EQ(reqs[chkpwd]["timeout"], "30");
  // Searching from the password check on is what proves the order: a sale sent ahead of it would
  // not be found and would give npos.
  const size_t sale = find_request(reqs, chkpwd, "sale");
  ASSERT_NE(sale, std::string::npos) << "the sale follows the password check";
  EXPECT_EQ(reqs[sale]["timeout"], "30");
  EXPECT_EQ(reqs[sale]["amount"], "5.00");

  r = ask(h.port(), std::string(kSale) + "password=p1\r\n");
  EXPECT_EQ(r.pairs["ttid"], "1000002");
  // `reqs` holds everything since the simulator started, so the second round is searched from this
  // count on; otherwise the first sale would satisfy the checks. Two more requests are expected,
  // as the BIN ranges are not pulled again.
  const size_t before = reqs.size();
  reqs = sim.requests(before + 2);
  const size_t chkpwd2 = find_request(reqs, before, "chkpwd");
  ASSERT_NE(chkpwd2, std::string::npos);
  EXPECT_NE(find_request(reqs, chkpwd2, "sale"), std::string::npos);

  Db db(data_db(h));
  auto users = db.rows("SELECT \"auth_type\", \"password_hash\" FROM \"user\" WHERE "
                       "\"username\" = 'u1'");
  // Two accepted logins leave a single row. The stored hash must be filled in and must not contain
  // the password's text.
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0][0], "0");
  EXPECT_FALSE(users[0][1].empty());
  EXPECT_EQ(users[0][1].find("p1"), std::string::npos);
  stop(h);
}

TEST(Payments, RefusedPasswordSendsNoSale) {
  PaySim sim(kUsers);
  ASSERT_TRUE(sim.start()) << sim.process().err();
  Halvani h("", sim.payment_server());
  ASSERT_TRUE(h.start()) << h.process().err();
  StxReply r = ask(h.port(), std::string(kSale) + "password=p2\r\n");
  EXPECT_EQ(r.pairs["h_errorcode"], "KELVARA_AUTH_ERROR");
  EXPECT_EQ(r.pairs["verbiage"], "Authentication failed");
  stop(h);
  // Stopped, nothing more can reach the simulator: its log shows every request it had.
  auto reqs = sim.requests(1);
  // The check has to be in the log, so the missing sale below means a refusal and not a request
  // that never got as far as the server.
  EXPECT_NE(find_request(reqs, 0, "chkpwd"), std::string::npos);
  EXPECT_EQ(find_request(reqs, 0, "sale"), std::string::npos);
}

TEST(Payments, UnknownCertValidationWordStillVerifiesTheServer) {
  PaySim sim(kUsers);
  ASSERT_TRUE(sim.start()) << sim.process().err();
  // An empty directory, so no CA in it can vouch for the simulator's certificate. The password is
  // right and the server is up, which leaves verification as the reason for the connection
  // failure. The section is written out by hand to point ssl_cadir here.
  support::TempDir foreign_roots;
  Halvani h("", "[payment_server]\nhost = 127.0.0.1\nport = " + std::to_string(sim.port()) +
                    "\nssl_cadir = " + foreign_roots.path() + "\nssl_cert_validate = bogus\n");
  ASSERT_TRUE(h.start()) << h.process().err();
  StxReply r = ask(h.port(), std::string(kSale) + "password=p1\r\n");
  EXPECT_EQ(r.pairs["h_errorcode"], "KELVARA_CONNFAIL");
  stop(h);
  const std::string log = h.log();
  EXPECT_NE(log.find("WARN"), std::string::npos);
  EXPECT_NE(log.find("'bogus'"), std::string::npos) << log;
  EXPECT_NE(log.find("Payment Sever certificate verification: full"), std::string::npos);
  EXPECT_TRUE(sim.requests(0).empty()) << "nothing was sent to an unverified server";
}

TEST(Payments, ModifyConfigOfThePortSendsTheNextRequestToTheNewServer) {
  // The second with a CA of its own.
  PaySim first(kUsers), second(kUsers, {}, true);
  ASSERT_TRUE(first.start()) << first.process().err();
  ASSERT_TRUE(second.start()) << second.process().err();
  // One trust directory for both simulators' CAs.
  support::TempDir roots;
  // Both source files are called ca.pem; copy_file throws when the target exists, so each needs a
  // name of its own here.
  std::filesystem::copy_file(first.ca_dir() + "/ca.pem", roots.file("first.pem"));
  std::filesystem::copy_file(second.ca_dir() + "/ca.pem", roots.file("second.pem"));
  Halvani h("", "[payment_server]\nhost = 127.0.0.1\nport = " + std::to_string(first.port()) +
                    "\nssl_cadir = " + roots.path() + "\n");
  ASSERT_TRUE(h.start()) << h.process().err();
  // An ASSERT, because the counts at the end rest on this request having gone through the first
  // server completely.
  ASSERT_EQ(ask(h.port(), std::string(kSale) + "password=p1\r\n").pairs["h_errorcode"], "SUCCESS");

  StxReply m = ask(h.port(), "h_action=modifyconfig\r\npayment_server.port=" +
                                 std::to_string(second.port()) + "\r\n");
  ASSERT_EQ(m.pairs["verbiage"], "Configuration modified") << m.pairs["h_errorcode"];
  StxReply r = ask(h.port(), std::string(kSale) + "password=p1\r\n");
  EXPECT_EQ(r.pairs["h_errorcode"], "SUCCESS");
  // Each simulator numbers its own sales from 1000001. A sale that still went to the first server
  // would come back as 1000002.
  EXPECT_EQ(r.pairs["ttid"], "1000001") << "the second server's first sale";
  stop(h);
  // Position 1 means the sale comes right after the password check: the BIN ranges pulled from the
  // first server are kept across the change of port and not fetched again.
  EXPECT_EQ(find_request(second.requests(2), 0, "sale"), 1u);
  // chkpwd, the two BIN range pulls of the first request, and the sale.
  auto old = first.requests(4);
  EXPECT_EQ(old.size(), 4u) << "nothing more went to the first server";
}

}  // namespace
}  // namespace e2e
