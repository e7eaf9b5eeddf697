// The connection against the simulated payment server: replies, silence, a dropped link, refused
// connections and the certificate checks of each verification level.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kelvara/lk.h"
#include "kelvara_testing.h"
#include "payserver.h"

namespace {

using lktest::Outcome;
using lktest::Pairs;

// One simulator for the program: it makes a CA, certificates and a standin key when it starts.
paysim::Server* server_sim() {
  // Built on the first call and then shared, which saves making the keys again for each test. A
  // failed start prints its reason here and leaves a null that SetUp checks for.
  static std::unique_ptr<paysim::Server> s = [] {
    std::string err;
    auto p = paysim::Server::start(paysim::Options{}, &err);
    EXPECT_NE(p, nullptr) << err;
    return p;
  }();
  return s.get();
}

// Joins a client connection on a hand-advanced clock to the shared simulator. Rules added to the
// simulator decide how it answers, and rec_ collects what the client was told. The link is not
// made by open() but by the first request, so a test can still change the server's behaviour
// between the two.
class SimLink : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(server_sim(), nullptr);
    server_sim()->set_scenario(paysim::Scenario{});
  }
  // The loop settles after the destroy so that pending endings reach rec_ before it goes. The
  // scenario is then cleared, because the next test uses the same server.
  void TearDown() override {
    LK_conn_destroy(conn_);
    loop_.settle();
    K_tls_ctx_destroy(ctx_);
    server_sim()->set_scenario(paysim::Scenario{});
  }
  // A connection that trusts the simulator's CA and checks its certificate fully.
  void open(const char* host = "127.0.0.1") {
    // Full verification includes the host name, so the host given here must be one that the
    // certificate names.
    ctx_ = lktest::client_ctx(K_TLS_VERIFY_FULL);
    ASSERT_EQ(K_tls_ctx_set_ca_file(ctx_, server_sim()->ca_file().c_str(), nullptr, 0), K_TLS_OK);
    conn_ = lktest::make_conn(loop_.el(), &rec_, host, server_sim()->port(), ctx_);
    ASSERT_NE(conn_, nullptr);
  }
  size_t send(const Pairs& p, unsigned timeout_s = 0) {
    return lktest::send(conn_, &rec_, p, timeout_s);
  }
  bool wait_ended(size_t n) {
    return loop_.spin_until([&] { return rec_.ended() >= n; });
  }
  // The server's count runs on from test to test, so callers read it first and wait for that value
  // plus what they sent.
  bool wait_seen(uint64_t n) {
    return loop_.spin_until([&] { return server_sim()->requests_seen() >= n; });
  }

  lktest::VirtualLoop loop_;
  lktest::Recorder rec_;
  K_tls_ctx_t* ctx_ = nullptr;
  LK_conn_t* conn_ = nullptr;
};

TEST_F(SimLink, AnApprovalComesBackAsPairsAndTheServerGotThePairsSent) {
  open();
  const Pairs sent = {{"username", "clerk"}, {"password", "pw"}, {"action", "sale"},
                      {"amount", "12.34"},   {"ordernum", "A-1"}, {"timeout", "30"}};
  // Taken before the send, because the server's list may already hold requests from earlier tests.
  uint64_t before = server_sim()->requests_seen();
  size_t i = send(sent);
  ASSERT_TRUE(wait_ended(1));
  const Outcome& o = rec_.requests[i];
  EXPECT_EQ(o.event, LK_EVENT_RESPONSE);
  EXPECT_EQ(o.type, LK_RESPONSE_KVS);
  EXPECT_EQ(lktest::value_of(o.pairs, "code"), "AUTH");
  EXPECT_EQ(lktest::value_of(o.pairs, "phard_code"), "SUCCESS");
  // value_of returns "<absent>" for a missing key, so this checks that the server assigned a ttid
  // without fixing its value.
  EXPECT_NE(lktest::value_of(o.pairs, "ttid"), "<absent>");
  std::vector<paysim::Request> got = server_sim()->requests();
  ASSERT_EQ(got.size(), before + 1);
  // The comparison covers order as well as content: the pairs must arrive in the order they were
  // set.
  EXPECT_EQ(got.back().pairs, sent);
  EXPECT_EQ(rec_.conn_events, std::vector<int>{LK_EVENT_CONNECTED});
}

TEST_F(SimLink, TablesAndTextRepliesAreToldApart) {
  open();
  size_t perms = send({{"action", "admin"}, {"admin", "getperms"}});
  size_t bins = send({{"action", "termload"}, {"termload", "binranges"}});
  ASSERT_TRUE(wait_ended(2));
  EXPECT_EQ(rec_.requests[perms].type, LK_RESPONSE_CSV);
  EXPECT_EQ(rec_.requests[bins].type, LK_RESPONSE_RAW);
  EXPECT_FALSE(rec_.requests[bins].text.empty());
  // A table is handed over as text, so the pairs stay empty.
  EXPECT_TRUE(rec_.requests[perms].pairs.empty());
}

// How long a request waits for a silent server: its own timeout, or the request's "timeout"
// value (30 when absent or 0) plus 45 s.
struct TimeoutCase {
  unsigned timeout_s;
  const char* param;  // nullptr: no "timeout" pair
  int64_t expect_ms;
};
// With a value of "10" the wait is 10 + 45 = 55 s. When it is missing, 0 or not a number it is 30
// + 45 = 75 s. In the last row the request's own 2 s wins over the 145 s that "100" would give.
const TimeoutCase kTimeouts[] = {
    {5, nullptr, 5000},   {0, "10", 55000}, {0, nullptr, 75000},
    {0, "0", 75000},      {0, "x", 75000},  {2, "100", 2000},
};

TEST_F(SimLink, ASilentServerEndsEachRequestWithATimeoutAfterItsTime) {
  open();
  // No action is set on this rule, so it applies to whatever is sent.
  paysim::Rule silent;
  silent.act = paysim::Act::kNoReply;
  server_sim()->add_rule(silent);
  for (const TimeoutCase& c : kTimeouts) {
    SCOPED_TRACE(std::to_string(c.timeout_s) + " / " + (c.param ? c.param : "none"));
    Pairs p = {{"action", "sale"}, {"amount", "1.00"}};
    if (c.param) p.emplace_back("timeout", c.param);
    uint64_t before = server_sim()->requests_seen();
    size_t i = send(p, c.timeout_s);
    // The clock is moved only once the server holds the request. In the first round this also lets
    // the link come up before time passes.
    ASSERT_TRUE(wait_seen(before + 1));
    // Stops one millisecond short of the deadline to show that the request does not end early.
    loop_.advance(c.expect_ms - 1);
    EXPECT_EQ(rec_.requests[i].count, 0);
    loop_.advance(1);
    EXPECT_EQ(rec_.requests[i].count, 1);
    EXPECT_EQ(rec_.requests[i].event, LK_EVENT_TIMEOUT);
  }
  EXPECT_EQ(LK_conn_status(conn_), LK_CONN_CONNECTED);  // a timeout leaves the link up
}

TEST_F(SimLink, ADroppedLinkEndsEveryPendingRequestWithAnErrorAndTheNextOneReconnects) {
  open();
  paysim::Rule hold;
  hold.action = "void";
  hold.act = paysim::Act::kNoReply;
  paysim::Rule drop;
  drop.action = "sale";
  drop.act = paysim::Act::kDrop;
  // The rule works once, so the sale sent after the reconnect is answered normally.
  drop.times = 1;
  server_sim()->add_rule(hold);
  server_sim()->add_rule(drop);
  // Read before the first send, and so before the first link. The final count is two higher: the
  // link that was dropped and the one that replaced it.
  uint64_t accepted = server_sim()->connections_accepted();
  size_t a = send({{"action", "void"}, {"ttid", "1"}});
  size_t b = send({{"action", "void"}, {"ttid", "2"}});
  // The two voids are held without a reply, and this sale makes the server cut the link under all
  // three.
  size_t c = send({{"action", "sale"}, {"amount", "1.00"}});
  ASSERT_TRUE(wait_ended(3));
  for (size_t i : {a, b, c}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rec_.requests[i].count, 1);
    EXPECT_EQ(rec_.requests[i].event, LK_EVENT_TRANS_ERROR);
  }
  EXPECT_EQ(rec_.conn_events.back(), LK_EVENT_DISCONNECTED);
  EXPECT_EQ(LK_conn_status(conn_), LK_CONN_DISCONNECTED);

  size_t d = send({{"action", "sale"}, {"amount", "2.00"}});
  ASSERT_TRUE(wait_ended(4));
  EXPECT_EQ(rec_.requests[d].event, LK_EVENT_RESPONSE);
  EXPECT_EQ(lktest::value_of(rec_.requests[d].pairs, "code"), "AUTH");
  EXPECT_EQ(server_sim()->connections_accepted(), accepted + 2);
}

TEST_F(SimLink, ARefusedConnectionEndsTheRequestWithAConnectError) {
  open();
  // Set after open(), which works because the connection does not reach for the server until the
  // send below.
  server_sim()->set_refuse_connections(true);
  size_t i = send({{"action", "sale"}, {"amount", "1.00"}});
  ASSERT_TRUE(wait_ended(1));
  EXPECT_EQ(rec_.requests[i].event, LK_EVENT_CONNECT_ERROR);
  EXPECT_FALSE(rec_.requests[i].error.empty());
  // The link never came up, so its only event is the error, with no connected or disconnected
  // event around it.
  EXPECT_EQ(rec_.conn_events, std::vector<int>{LK_EVENT_ERROR});
  server_sim()->set_refuse_connections(false);
}

// Each verification level against the simulator's certificate (signed by its own CA, for
// localhost and 127.0.0.1), with and without that CA trusted.
struct VerifyCase {
  int level;
  bool trust_ca;
  const char* host;
  bool ok;
};
// Without the CA only the level that checks nothing accepts the certificate. With it the three
// checking levels accept, and the full level is tried with both names that the certificate
// carries.
const VerifyCase kVerify[] = {
    {K_TLS_VERIFY_NONE, false, "127.0.0.1", true},
    {K_TLS_VERIFY_VALIDATE, false, "127.0.0.1", false},
    {K_TLS_VERIFY_VALIDATE, true, "127.0.0.1", true},
    {K_TLS_VERIFY_FUZZY, false, "localhost", false},
    {K_TLS_VERIFY_FUZZY, true, "localhost", true},
    {K_TLS_VERIFY_FULL, false, "localhost", false},
    {K_TLS_VERIFY_FULL, true, "localhost", true},
    {K_TLS_VERIFY_FULL, true, "127.0.0.1", true},
};

TEST_F(SimLink, EachVerificationLevelTakesOrRefusesTheCertificate) {
  for (const VerifyCase& c : kVerify) {
    SCOPED_TRACE(std::to_string(c.level) + (c.trust_ca ? " with CA " : " without CA ") + c.host);
    // A fresh recorder for each case, so that front() and the ended count refer to this connection
    // alone.
    lktest::Recorder rec;
    K_tls_ctx_t* ctx = lktest::client_ctx(c.level);
    if (c.trust_ca) {
      ASSERT_EQ(K_tls_ctx_set_ca_file(ctx, server_sim()->ca_file().c_str(), nullptr, 0), K_TLS_OK);
    }
    LK_conn_t* conn = lktest::make_conn(loop_.el(), &rec, c.host, server_sim()->port(), ctx);
    K_tls_ctx_destroy(ctx);  // the connection keeps its own reference
    // This request is what starts the link, so its outcome shows whether the certificate was
    // accepted.
    size_t i = lktest::send(conn, &rec, {{"action", "chkpwd"}});
    ASSERT_TRUE(loop_.spin_until([&] { return rec.ended() == 1; }));
    EXPECT_EQ(rec.requests[i].event, c.ok ? LK_EVENT_RESPONSE : LK_EVENT_CONNECT_ERROR);
    EXPECT_EQ(rec.conn_events.front(), c.ok ? LK_EVENT_CONNECTED : LK_EVENT_ERROR);
    LK_conn_destroy(conn);
    // Lets the destroy finish while this round's recorder is still in scope.
    loop_.settle();
  }
}

TEST_F(SimLink, AServerThatAsksForAClientCertificateGetsTheOneConfigured) {
  server_sim()->set_require_client_cert(true);
  // The same server setting is used in both rounds, so the certificate is the only difference
  // between them.
  for (bool with_cert : {false, true}) {
    SCOPED_TRACE(with_cert ? "with certificate" : "without");
    lktest::Recorder rec;
    K_tls_ctx_t* ctx = lktest::client_ctx(K_TLS_VERIFY_FULL);
    // The client must trust the server in both rounds; otherwise the round without a certificate
    // would fail for the wrong reason.
    ASSERT_EQ(K_tls_ctx_set_ca_file(ctx, server_sim()->ca_file().c_str(), nullptr, 0), K_TLS_OK);
    if (with_cert) {
      ASSERT_EQ(K_tls_ctx_use_cert(ctx, server_sim()->client_cert_file().c_str(),
                                   server_sim()->client_key_file().c_str(), nullptr, 0),
                K_TLS_OK);
    }
    LK_conn_t* conn = lktest::make_conn(loop_.el(), &rec, "localhost", server_sim()->port(), ctx);
    K_tls_ctx_destroy(ctx);
    size_t i = lktest::send(conn, &rec, {{"action", "chkpwd"}});
    // The request must end in both rounds. Which error ends it without a certificate is left open,
    // and the check below asks only whether a response came.
    ASSERT_TRUE(loop_.spin_until([&] { return rec.ended() == 1; }));
    // Without a certificate the server ends the link once the handshake is over on our side.
    EXPECT_EQ(rec.requests[i].event == LK_EVENT_RESPONSE, with_cert);
    LK_conn_destroy(conn);
    loop_.settle();
  }
  // The simulator outlives this test, so the demand for a certificate is lifted for the
  // connections that follow.
  server_sim()->set_require_client_cert(false);
}

}  // namespace
