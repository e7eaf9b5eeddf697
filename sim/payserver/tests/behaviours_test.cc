// Scripted behaviours: declines, partial approvals and other codes, rules that match and count
// down, no reply, delayed reply, drop, refused connections, client certificates, text where
// pairs are expected, many requests on one connection, and bad frames.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

#include "answers.h"
#include "test_client.h"

namespace paysim::test {
namespace {

// True when no other socket can bind `port` on 127.0.0.1 now.
bool port_held(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Without SO_REUSEADDR, bind fails as long as another socket is bound to the port, even one that
  // is not listening. That is how a refusing server can be told from one that gave its port up.
  bool held = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0;
  close(fd);
  return held;
}

// The base request of these tests. With no rules and no users in the scenario it is approved with
// code AUTH.
const Pairs kSale = {{"action", "sale"}, {"amount", "10.00"}, {"account", "4111111111111111"},
                     {"username", "clerk"}, {"password", "secret"}};

// A copy of kSale with pairs replaced or added: {"amount", "99.00"} takes the place of 10.00,
// while ordernum, which kSale lacks, is added.
Pairs sale_with(std::initializer_list<std::pair<std::string, std::string>> extra) {
  Pairs p = kSale;
  for (const auto& [k, v] : extra) set_pair(&p, k, v);
  return p;
}

// The tests share one running server, so each starts from an empty scenario and leaves one behind.
// The reset also makes the server listen again and drops the client certificate requirement, even
// when a test ended early on a failed assertion.
class Behaviours : public testing::Test {
 protected:
  void SetUp() override { shared_server().set_scenario(Scenario{}); }
  void TearDown() override { shared_server().set_scenario(Scenario{}); }
  // Replaces the whole scenario, so rules from an earlier call in the same test are gone.
  static void script(std::vector<Rule> rules) {
    Scenario sc;
    sc.rules = std::move(rules);
    shared_server().set_scenario(sc);
  }
  static Rule rule(const char* action, Act act) {
    Rule r;
    r.action = action;
    r.act = act;
    return r;
  }
  // EXPECT is used because ASSERT returns without a value and cannot stand in a function that
  // returns one. A failed connection is therefore reported here, and the test goes on.
  std::unique_ptr<Client> connected() {
    auto c = connect_to(shared_server());
    EXPECT_TRUE(c->wait_connected()) << c->error();
    return c;
  }
};

// Runs each act against one request and compares the codes. Half of 10.01 is expected as 5.00, so
// the odd cent is dropped. The teleport case shows that kApprove also answers an action that would
// otherwise be denied.
TEST_F(Behaviours, ScriptedCodesAnswerAsScripted) {
  struct Case {
    const char* name;
    Rule rule;
    Pairs req;
    const char* code;
    const char* authamount;  // null: absent
    const char* phard_code;
  } cases[] = {
      {"decline", rule("sale", Act::kDecline), kSale, "DENY", nullptr, "DECLINE"},
      {"partial of a given amount", [] {
         Rule r = rule("sale", Act::kPartial);
         r.partial_amount = "4.00";
         return r;
       }(), kSale, "AUTH", "4.00", "SUCCESS"},
      {"partial of half the amount", rule("sale", Act::kPartial), sale_with({{"amount", "10.01"}}),
       "AUTH", "5.00", "SUCCESS"},
      {"timeout", rule("sale", Act::kTimeout), kSale, "TIMEOUT", nullptr, "NOREPLY"},
      {"retry", rule("sale", Act::kRetry), kSale, "RETRY", nullptr, "RETRY"},
      {"duplicate", rule("sale", Act::kDupl), kSale, "DUPL", nullptr, nullptr},
      {"approve what would be denied", rule("teleport", Act::kApprove), {{"action", "teleport"}},
       "AUTH", nullptr, "SUCCESS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script({c.rule});
    auto client = connected();
    Frame f;
    ASSERT_TRUE(client->call(c.req, &f));
    EXPECT_EQ(f.get("code"), c.code);
    // Presence is compared as well as value, so an authamount in a decline fails the case.
    EXPECT_EQ(f.has("authamount"), c.authamount != nullptr);
    if (c.authamount) {
      EXPECT_EQ(f.get("authamount"), c.authamount);
    }
    // A null phard_code means that the case makes no claim about it, unlike a null authamount,
    // which must be absent.
    if (c.phard_code) {
      EXPECT_EQ(f.get("phard_code"), c.phard_code);
    }
    EXPECT_FALSE(f.get("verbiage").empty());
  }
}

// The second request has the action of the first rule but another sub-action, so it gets its
// normal text reply. The rule written as SALE must match both sale and Sale, and its amount
// condition takes 99.00 but not 99.01.
TEST_F(Behaviours, RulesMatchActionSubActionAndPairs) {
  Rule perms = rule("admin", Act::kDecline);
  perms.sub = "getperms";
  Rule big = rule("SALE", Act::kDecline);
  big.when = {{"amount", "99.00"}};
  script({perms, big});
  auto client = connected();
  struct Case {
    Pairs req;
    const char* code;  // null: a text reply
  } cases[] = {
      {{{"action", "admin"}, {"admin", "getperms"}}, "DENY"},
      {{{"action", "admin"}, {"admin", "merchinfo"}, {"merchinfo", "cardparams"}}, nullptr},
      {sale_with({{"amount", "99.00"}}), "DENY"},
      {sale_with({{"action", "Sale"}, {"amount", "99.00"}}), "DENY"},
      {sale_with({{"amount", "99.01"}}), "AUTH"},
  };
  for (const Case& c : cases) {
    // The first two pairs name the case, so each request in the table needs at least two.
    SCOPED_TRACE(c.req[0].second + " " + c.req[1].second);
    Frame f;
    ASSERT_TRUE(client->call(c.req, &f));
    if (c.code) {
      EXPECT_EQ(f.get("code"), c.code);
    } else {
      EXPECT_FALSE(f.body.empty());
      EXPECT_FALSE(f.has("code")) << f.body;
    }
  }
}

// times = 2 is used up by the first two sales, so the third falls through to the normal approval.
TEST_F(Behaviours, RuleWithTimesAppliesToTheNextMatchesOnly) {
  Rule r = rule("sale", Act::kDecline);
  r.times = 2;
  script({r});
  auto client = connected();
  std::vector<std::string> codes;
  for (int i = 0; i < 3; ++i) {
    Frame f;
    ASSERT_TRUE(client->call(kSale, &f));
    codes.push_back(f.get("code"));
  }
  EXPECT_EQ(codes, (std::vector<std::string>{"DENY", "DENY", "AUTH"}));
}

TEST_F(Behaviours, SetAndUnsetChangeThePairs) {
  Rule r = rule("sale", Act::kDecline);
  // phard_code is already in a decline and gets replaced, while extra is new. The key to remove is
  // written in capitals to show that letter case is ignored.
  r.set = {{"phard_code", "BAD_PIN"}, {"vorex_code", "DATA_AMOUNT"}, {"extra", "1"}};
  r.unset = {"TTID"};
  script({r});
  auto client = connected();
  Frame f;
  ASSERT_TRUE(client->call(kSale, &f));
  EXPECT_EQ(f.get("phard_code"), "BAD_PIN");
  EXPECT_EQ(f.get("vorex_code"), "DATA_AMOUNT");
  EXPECT_EQ(f.get("extra"), "1");
  EXPECT_FALSE(f.has("ttid"));
}

// Two ways to a fixed body: kText puts text where pairs would normally come, while kAnswer with
// text set replaces the body of a reply that is text anyway.
TEST_F(Behaviours, TextReplyWhereKeyValueIsExpected) {
  Rule text = rule("sale", Act::kText);
  text.text = "SERVER BUSY, TRY LATER";
  Rule bins = rule("termload", Act::kAnswer);
  bins.sub = "binranges";
  bins.text = "4:16:VISA";
  script({text, bins});
  auto client = connected();
  Frame f;
  ASSERT_TRUE(client->call(kSale, &f));
  EXPECT_EQ(f.body, "SERVER BUSY, TRY LATER");
  ASSERT_TRUE(client->call({{"action", "termload"}, {"termload", "binranges"}}, &f));
  EXPECT_EQ(f.body, "4:16:VISA");
}

// The rule names no action and matches on a pair alone. The scenario demands credentials that the
// request does not carry, so a reply at all shows that the check was passed over for this act.
TEST_F(Behaviours, ReplyActAnswersExactlyTheSetPairsWithoutCredentialChecks) {
  Rule r;
  r.when = {{"h_action", "version"}};
  r.act = Act::kReply;
  r.set = {{"h_errorcode", "SUCCESS"}, {"verbiage", "fake 1.0"}};
  Scenario sc;
  sc.rules = {r};
  sc.users = {{"someone", "else"}};
  shared_server().set_scenario(sc);
  auto client = connected();
  Frame f;
  ASSERT_TRUE(client->call({{"h_action", "version"}}, &f));
  // The whole list is compared, so a pair added by the server, such as a ttid, would fail the
  // test.
  EXPECT_EQ(f.kv(), (Pairs{{"h_errorcode", "SUCCESS"}, {"verbiage", "fake 1.0"}}));
}

// Requests on one connection are handled in order, so the reply to a later request arriving
// first shows that the earlier one was held back or never answered.
TEST_F(Behaviours, NoReplyAnswersNothingAndLaterRequestsGoOn) {
  Rule silent = rule("sale", Act::kNoReply);
  silent.when = {{"ordernum", "1"}};
  script({silent});
  auto client = connected();
  uint64_t before = shared_server().requests_seen();
  // Both frames go out in one write, A in front of B, so the server cannot have seen B first.
  client->send_raw(Client::frame("A", sale_with({{"ordernum", "1"}})) +
                   Client::frame("B", sale_with({{"ordernum", "2"}})));
  Frame f;
  ASSERT_TRUE(client->next(&f));
  EXPECT_EQ(f.id, "B");
  // Request A must be counted although it gets no answer. The count runs on across tests, hence
  // the difference from before.
  EXPECT_GE(shared_server().requests_seen(), before + 2);
  // The connection must still work after the silent request.
  ASSERT_TRUE(client->call(kSale, &f));
  EXPECT_EQ(f.get("code"), "AUTH");
}

// A is sent first but waits a second, and B must not wait with it. The order of arrival is the
// proof, so no clock is read.
TEST_F(Behaviours, DelayedReplyComesAfterLaterReplies) {
  Rule slow = rule("sale", Act::kAnswer);
  slow.when = {{"ordernum", "1"}};
  slow.delay_ms = 1000;
  script({slow});
  auto client = connected();
  client->send_raw(Client::frame("A", sale_with({{"ordernum", "1"}})) +
                   Client::frame("B", sale_with({{"ordernum", "2"}})));
  Frame first, second;
  ASSERT_TRUE(client->next(&first));
  ASSERT_TRUE(client->next(&second));
  // The ids pair replies with requests; the position in the stream does not.
  EXPECT_EQ(first.id, "B");
  EXPECT_EQ(second.id, "A");
  EXPECT_EQ(second.get("code"), "AUTH");
}

TEST_F(Behaviours, DropClosesTheConnectionWithoutAReply) {
  script({rule("sale", Act::kDrop)});
  auto client = connected();
  client->send("A", kSale);
  // Waiting for the end first means that next() can fail only because no reply frame came before
  // the close.
  EXPECT_TRUE(client->wait_ended());
  Frame f;
  EXPECT_FALSE(client->next(&f)) << "reply " << f.id;

  // With the rule gone, a new connection is served: the drop ended one connection, not the server.
  shared_server().set_scenario(Scenario{});
  auto again = connected();
  ASSERT_TRUE(again->call(kSale, &f));
  EXPECT_EQ(f.get("code"), "AUTH");
}

// Refusing must fail the connect yet keep the port bound, so that listening can resume on the same
// number.
TEST_F(Behaviours, RefusedConnectionsFailUntilListeningAgain) {
  shared_server().set_refuse_connections(true);
  {
    auto client = connect_to(shared_server());
    EXPECT_FALSE(client->wait_connected());
    EXPECT_FALSE(client->error().empty());
    EXPECT_TRUE(port_held(shared_server().port())) << "the port must stay the simulator's";
  }
  shared_server().set_refuse_connections(false);
  auto client = connected();
  Frame f;
  ASSERT_TRUE(client->call(kSale, &f));
  EXPECT_EQ(f.get("code"), "AUTH");
}

// Here refusing is set before start, so the server never listens first. It borrows the
// certificates and the saved key of the shared server instead of generating its own.
TEST_F(Behaviours, ServerStartedRefusingHasAPortThatRefuses) {
  Server& shared = shared_server();
  Options o;
  o.cert_file = shared.cert_file();
  o.key_file = shared.key_file();
  o.ca_file = shared.ca_file();
  o.standin_key_file = shared.dir() + "/standin.key";
  o.scenario.refuse_connections = true;
  std::string err;
  auto server = Server::start(o, &err);
  ASSERT_TRUE(server) << err;
  // A refusing server must still report a real port, since clients need a number to be refused on.
  EXPECT_GT(server->port(), 0);
  // The id is derived from the public key, so equal ids show that the file held the same key.
  EXPECT_EQ(server->standin_key_id(), shared.standin_key_id()) << "the same key, loaded";
  auto client = connect_to(*server);
  EXPECT_FALSE(client->wait_connected());
  EXPECT_EQ(server->connections_accepted(), 0u);
  EXPECT_TRUE(port_held(server->port()));
}

TEST_F(Behaviours, ClientCertificateRequired) {
  shared_server().set_require_client_cert(true);
  Frame f;
  {
    auto anonymous = connect_to(shared_server());
    // The result is left unchecked: under TLS 1.3 a client can finish its handshake before the
    // server rejects the missing certificate. What counts is that no reply comes.
    anonymous->wait_connected();
    anonymous->send("A", kSale);
    EXPECT_FALSE(anonymous->next(&f)) << "answered a client without a certificate";
  }
  ClientOptions o;
  o.port = shared_server().port();
  // The same server then accepts a client that shows a certificate of its CA, so the refusal above
  // was due to the certificate alone.
  o.ca_file = shared_server().ca_file();
  o.cert_file = shared_server().client_cert_file();
  o.key_file = shared_server().client_key_file();
  Client with_cert(o);
  ASSERT_TRUE(with_cert.wait_connected()) << with_cert.error();
  ASSERT_TRUE(with_cert.call(kSale, &f));
  EXPECT_EQ(f.get("code"), "AUTH");
}

// The server certificate must hold for both the address and the name localhost. Without the CA,
// only the level that verifies nothing may connect; the last row shows that validation really
// needs it.
TEST_F(Behaviours, CertificateChecksAtEveryLevelAndName) {
  struct Case {
    const char* host;
    int verify;
    bool trust_ca;
    bool ok;
  } cases[] = {
      {"127.0.0.1", K_TLS_VERIFY_FULL, true, true},
      {"localhost", K_TLS_VERIFY_FULL, true, true},
      {"localhost", K_TLS_VERIFY_FUZZY, true, true},
      {"127.0.0.1", K_TLS_VERIFY_VALIDATE, true, true},
      {"127.0.0.1", K_TLS_VERIFY_NONE, false, true},
      {"127.0.0.1", K_TLS_VERIFY_VALIDATE, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " level " + std::to_string(c.verify));
    ClientOptions o;
    o.host = c.host;
    o.port = shared_server().port();
    o.verify = c.verify;
    if (c.trust_ca) o.ca_file = shared_server().ca_file();
    Client client(o);
    EXPECT_EQ(client.wait_connected(), c.ok) << client.error();
  }
}

// Every third request is slow, so 10 of the 30 replies are held for 200 ms and arrive after faster
// ones sent later.
TEST_F(Behaviours, ManyRequestsOnOneConnectionKeepTheirIdentifiers) {
  Rule slow = rule("sale", Act::kAnswer);
  slow.when = {{"ordernum", "slow"}};
  slow.delay_ms = 200;
  script({slow});
  auto client = connected();
  std::string burst;
  std::set<std::string> sent;
  for (int i = 0; i < 30; ++i) {
    std::string id = "id-" + std::to_string(i);
    sent.insert(id);
    burst += Client::frame(id, sale_with({{"ordernum", i % 3 == 0 ? "slow" : "fast"}}));
  }
  client->send_raw(burst);
  // Sets are compared because the order of replies is not fixed. A lost or doubled id would make
  // them differ.
  std::set<std::string> got, ttids;
  for (int i = 0; i < 30; ++i) {
    Frame f;
    ASSERT_TRUE(client->next(&f)) << "after " << i << " replies";
    got.insert(f.id);
    ttids.insert(f.get("ttid"));
  }
  EXPECT_EQ(got, sent);
  EXPECT_EQ(ttids.size(), 30u) << "every approval has its own ttid";
}

// A frame runs from \x02 to \x03 with \x1c between identifier and body. The loose text and the
// frame without \x1c get no reply, while the one holding only \x1c is a valid frame with both
// parts empty. Five pieces sent thus give three replies, in order.
TEST_F(Behaviours, BadFramesAreSkippedAndLaterFramesAnswered) {
  auto client = connected();
  std::string missing_fs = "\x02no-separator\x03";
  client->send_raw("garbage" + missing_fs + Client::frame("ok", kSale) +
                   std::string("\x02\x1c\x03") + Client::frame("after", kSale));
  Frame f;
  ASSERT_TRUE(client->next(&f));
  EXPECT_EQ(f.id, "ok");
  EXPECT_EQ(f.get("code"), "AUTH");
  ASSERT_TRUE(client->next(&f));
  EXPECT_EQ(f.id, "") << "an empty request is answered, with its empty identifier";
  // The empty request names no action, so it is denied rather than skipped.
  EXPECT_EQ(f.get("code"), "DENY");
  ASSERT_TRUE(client->next(&f));
  EXPECT_EQ(f.id, "after");
}

}  // namespace
}  // namespace paysim::test
