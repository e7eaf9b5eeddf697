// The older interface against the simulated payment server: blocking and polled requests, pairs,
// comma-delimited tables read as rows and cells, the log-buffer requests, failed connects and a
// link lost while waiting.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "kbase/tls.h"
#include "kelvara/engine.h"
#include "payserver.h"

namespace {

// Runs the handle-based interface, in which a request is a number on a connection and the caller
// does the waiting. The library is started once before the tests and shut down after them. One
// simulated server, started on first use, serves them all, and its scenario is reset around each
// test. A test opens a connection, adds pairs to a new request and sends it; on a blocking
// connection the reply is there when the send returns, otherwise wait() keeps the link moving
// until the status changes.
class EngineEnv : public testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(K_InitEngine_ex(K_ENGINE_LEVEL), 1); }
  void TearDown() override { K_DestroyEngine(); }
};
// Registered during static initialisation, so it is in place before the tests run. The test
// framework takes ownership and deletes it, and the variable exists only to make the call happen.
const auto* const kEnv = testing::AddGlobalTestEnvironment(new EngineEnv);

// A local static, so the first caller starts the server and later ones share it. If the start
// fails this returns null, which SetUp turns into a failure of each test.
paysim::Server* sim() {
  static std::unique_ptr<paysim::Server> s = [] {
    std::string err;
    auto p = paysim::Server::start(paysim::Options{}, &err);
    EXPECT_NE(p, nullptr) << err;
    return p;
  }();
  return s.get();
}

class Engine : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(sim(), nullptr);
    sim()->set_scenario(paysim::Scenario{});
  }
  // The request belongs to its connection, so it is deleted first. An id_ of 0 means that none was
  // made.
  void TearDown() override {
    if (id_) K_DeleteTrans(conn_, id_);
    K_DestroyConn(conn_);
    sim()->set_scenario(paysim::Scenario{});
  }
  // The request cycle as the tester runs it, up to the send.
  void open(bool blocking, bool trust = true) {
    ASSERT_EQ(K_InitConn(&conn_), 1);
    ASSERT_EQ(K_SetSSL(conn_, "localhost", sim()->port()), 1);
    // The CA and the blocking mode are set before K_Connect, since the certificate is checked
    // while connecting.
    if (trust) {
      ASSERT_EQ(K_SetSSLCA(conn_, sim()->ca_file().c_str()), 1);
    }
    ASSERT_EQ(K_SetBlocking(conn_, blocking ? 1 : 0), 1);
    ASSERT_EQ(K_Connect(conn_), 1) << K_ConnectionError(conn_);
  }
  // An ASSERT here leaves only this helper, not the calling test. The new id replaces id_, so a
  // test that sends twice must delete the earlier request first.
  void request(const std::vector<std::pair<const char*, const char*>>& pairs) {
    id_ = K_TransNew(conn_);
    ASSERT_NE(id_, 0u);
    for (const auto& [k, v] : pairs) ASSERT_EQ(K_TransKeyVal(conn_, id_, k, v), 1) << k;
    ASSERT_EQ(K_TransSend(conn_, id_), 1);
  }
  // The tester's wait: 100 ms slices while pending; false when the link went first.
  bool wait() {
    while (K_CheckStatus(conn_, id_) == K_TRANS_PENDING) {
      // The slice is in microseconds: 100000 is 100 ms. The status is read again after a failed
      // monitor call because the reply may have come in just before the link went; that still
      // counts as success.
      if (K_Monitor_ex(conn_, 100000) != 1 && K_CheckStatus(conn_, id_) != K_TRANS_DONE)
        return false;
    }
    return true;
  }
  // The placeholder tells a missing key from one with an empty value.
  std::string param(const char* key) {
    const char* v = K_ResponseParam(conn_, id_, key);
    return v ? v : "<absent>";
  }

  K_CONN conn_ = nullptr;
  unsigned id_ = 0;
};

TEST_F(Engine, ABlockingRequestReturnsWithItsPairs) {
  open(true);
  request({{"action", "void"}, {"ttid", "4711"}, {"username", "u"}, {"password", "p"}});
  // No wait() is needed: the blocking send has already seen the reply.
  EXPECT_EQ(K_CheckStatus(conn_, id_), K_TRANS_DONE);
  EXPECT_EQ(K_IsCommaDelimited(conn_, id_), 0);
  EXPECT_EQ(param("CODE"), "AUTH");  // keys without regard to case
  EXPECT_EQ(param("ttid"), "4711");
  size_t n = 0;
  char** keys = K_ResponseKeys(conn_, id_, &n);
  ASSERT_NE(keys, nullptr);
  // The names are copied into strings before the key array is freed.
  std::vector<std::string> names(keys, keys + n);
  K_FreeResponseKeys(keys, n);
  EXPECT_EQ(names.front(), "code");
  EXPECT_NE(std::find(names.begin(), names.end(), "ttid"), names.end());
}

TEST_F(Engine, ACommaDelimitedReplyReadsBackAsRowsAndCells) {
  paysim::Rule table;
  table.action = "admin";
  table.act = paysim::Act::kText;
  // The first row ends in an empty cell and the second in a quoted cell with a comma, so a plain
  // split at commas would give the wrong columns.
  table.text = "cardtype,mac_required,note\r\nVISA,no,\r\nMC,yes,\"a, b\"\r\n";
  sim()->add_rule(table);
  open(false);
  request({{"action", "admin"}, {"admin", "merchinfo"}, {"merchinfo", "cardparams"}});
  ASSERT_TRUE(wait());
  ASSERT_EQ(K_CheckStatus(conn_, id_), K_TRANS_DONE);
  ASSERT_EQ(K_IsCommaDelimited(conn_, id_), 1);
  EXPECT_STREQ(K_GetCommaDelimited(conn_, id_), table.text.c_str());
  EXPECT_EQ(K_ResponseParam(conn_, id_, "cardtype"), nullptr);
  EXPECT_EQ(K_NumRows(conn_, id_), 0u);  // not parsed yet
  ASSERT_EQ(K_ParseCommaDelimited(conn_, id_), 1);
  EXPECT_EQ(K_NumRows(conn_, id_), 2u);
  EXPECT_EQ(K_NumColumns(conn_, id_), 3u);
  EXPECT_STREQ(K_GetHeader(conn_, id_, 1), "mac_required");
  // Columns count from 0, so with three of them index 3 is past the end.
  EXPECT_EQ(K_GetHeader(conn_, id_, 3), nullptr);
  EXPECT_STREQ(K_GetCell(conn_, id_, "cardtype", 0), "VISA");
  EXPECT_STREQ(K_GetCell(conn_, id_, "note", 0), "");
  EXPECT_STREQ(K_GetCell(conn_, id_, "note", 1), "a, b");
  EXPECT_STREQ(K_GetCellByNum(conn_, id_, 1, 1), "yes");
  EXPECT_EQ(K_GetCell(conn_, id_, "nosuch", 0), nullptr);
  // The column comes first and the row second: row 2 is past the two rows 0 and 1. Read the other
  // way round, row 0 and column 2 would be the empty note cell, not null.
  EXPECT_EQ(K_GetCellByNum(conn_, id_, 0, 2), nullptr);
}

TEST_F(Engine, TheLogBufferStartsOnceAndIsPulledOnce) {
  open(true);
  struct Step {
    const char* what;
    const char* code;
    const char* verbiage;  // nullptr: not checked
  };
  // The order matters, because the server keeps the buffer between steps: the first step creates
  // it, the second finds it there, the third takes it away and the fourth finds none.
  const Step steps[] = {
      {"buffer", "AUTH", nullptr},
      {"buffer", "DENY", "A buffer already exists"},
      {"getbuffer", "AUTH", nullptr},
      {"getbuffer", "DENY", "No current buffer"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    // Releases the previous step's request before request() overwrites its id.
    if (id_) K_DeleteTrans(conn_, id_);
    request({{"username", "kadmin"},
             {"password", "pw"},
             {"action", "setlogging"},
             {"setlogging", s.what},
             {"buffer_size", "20971520"},
             {"debug", "WARN|INFO|ERROR"}});
    EXPECT_EQ(param("code"), s.code);
    if (s.verbiage) {
      EXPECT_EQ(param("verbiage"), s.verbiage);
    }
  }
}

TEST_F(Engine, ALinkLostWhileWaitingEndsTheWaitWithAReason) {
  paysim::Rule drop;
  drop.action = "sale";
  drop.act = paysim::Act::kDrop;
  sim()->add_rule(drop);
  open(false);
  request({{"action", "sale"}, {"amount", "3.00"}});
  EXPECT_FALSE(wait());
  // A lost link does not change the request's status, so a caller that polled the status alone
  // would wait forever; the monitor result is what ends the wait.
  EXPECT_EQ(K_CheckStatus(conn_, id_), K_TRANS_PENDING);
  ASSERT_NE(K_ConnectionError(conn_), nullptr);
  EXPECT_EQ(K_Monitor_ex(conn_, 0), 0);
  EXPECT_EQ(K_ResponseParam(conn_, id_, "code"), nullptr);
  // No send over a lost link until the caller connects again.
  K_DeleteTrans(conn_, id_);
  id_ = K_TransNew(conn_);
  ASSERT_NE(id_, 0u);
  // This action does not match the drop rule, which covers sales only, so the request can succeed
  // after the reconnect.
  ASSERT_EQ(K_TransKeyVal(conn_, id_, "action", "chkpwd"), 1);
  EXPECT_EQ(K_TransSend(conn_, id_), 0);
  ASSERT_EQ(K_Connect(conn_), 1);
  // The same request is sent again without setting its pairs anew: the refused send left it
  // intact.
  EXPECT_EQ(K_TransSend(conn_, id_), 1);
  ASSERT_TRUE(wait());
  EXPECT_EQ(param("code"), "AUTH");
}

TEST_F(Engine, AConnectThatFailsSaysWhy) {
  struct Case {
    const char* name;
    bool refuse;
    bool trust;
  };
  // The first case fails although the CA is trusted, because the server refuses connections. The
  // second reaches a willing server but has no CA to check its certificate against.
  const Case cases[] = {{"refused", true, true}, {"certificate not trusted", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim()->set_refuse_connections(c.refuse);
    K_CONN conn = nullptr;
    ASSERT_EQ(K_InitConn(&conn), 1);
    ASSERT_EQ(K_SetSSL(conn, "localhost", sim()->port()), 1);
    if (c.trust) {
      ASSERT_EQ(K_SetSSLCA(conn, sim()->ca_file().c_str()), 1);
    }
    EXPECT_EQ(K_Connect(conn), 0);
    // Read before the destroy, while the connection that reports the error still exists.
    const char* why = K_ConnectionError(conn);
    ASSERT_NE(why, nullptr);
    EXPECT_STRNE(why, "");
    K_DestroyConn(conn);
  }
  sim()->set_refuse_connections(false);
}

TEST_F(Engine, CallsOutOfTurnAreRefused) {
  K_CONN conn = nullptr;
  ASSERT_EQ(K_InitConn(&conn), 1);
  EXPECT_EQ(K_SetSSL(conn, "localhost", 0), 0);
  EXPECT_EQ(K_SetSSL(conn, "localhost", 65536), 0);
  EXPECT_EQ(K_SetSSL(conn, "", 443), 0);
  EXPECT_EQ(K_SetSSLVerify(conn, 7), 0);
  // The SetSSL calls above were all refused, so none of them left a usable host behind.
  EXPECT_EQ(K_Connect(conn), 0);  // no host yet
  EXPECT_EQ(K_TransNew(conn), 0u);
  K_DestroyConn(conn);

  open(false);
  // 99 was not handed out by K_TransNew on this connection, so each call must refuse it.
  EXPECT_EQ(K_TransKeyVal(conn_, 99, "action", "sale"), 0);
  EXPECT_EQ(K_TransSend(conn_, 99), 0);
  EXPECT_EQ(K_CheckStatus(conn_, 99), K_TRANS_UNKNOWN);
  id_ = K_TransNew(conn_);
  ASSERT_NE(id_, 0u);
  EXPECT_EQ(K_TransKeyVal(conn_, id_, "bad=key", "v"), 0);
  // Until it is sent, even a request that exists reports the unknown status.
  EXPECT_EQ(K_CheckStatus(conn_, id_), K_TRANS_UNKNOWN);
  ASSERT_EQ(K_TransKeyVal(conn_, id_, "action", "chkpwd"), 1);
  ASSERT_EQ(K_TransSend(conn_, id_), 1);
  // Sending closes the request: a second send and a further pair are both refused, and the reply
  // still arrives as usual.
  EXPECT_EQ(K_TransSend(conn_, id_), 0);
  EXPECT_EQ(K_TransKeyVal(conn_, id_, "late", "v"), 0);
  ASSERT_TRUE(wait());
  EXPECT_EQ(param("code"), "AUTH");
  // The reply is made of pairs, so there is no table text to return or parse.
  EXPECT_EQ(K_GetCommaDelimited(conn_, id_), nullptr);
  EXPECT_EQ(K_ParseCommaDelimited(conn_, id_), 0);
}

}  // namespace
