// The payment server's log captured around a request.

#include "tester_testing.h"

namespace tester_test {
namespace {

using paysim::Act;

// Runs two servers: `fake_`, which answers the request under test, and `payserver_`, which
// receives the setlogging requests before and after it.
class Kadmin : public TesterFixture {
 protected:
  // The base comes first because `fake_` is used at the end. The payment server must be running
  // before the settings are written, since they carry the path of its CA file.
  void SetUp() override {
    TesterFixture::SetUp();
    std::string err;
    payserver_ = paysim::Server::start(reused_keys(), &err);
    ASSERT_TRUE(payserver_) << err;
    write_settings(payserver_->ca_file());
    fake_->add_rule(on_h_action("ping", Act::kReply, {{"h_errorcode", "SUCCESS"}}));
  }
  // The base is torn down while the payment server still runs; the server goes last.
  void TearDown() override {
    TesterFixture::TearDown();
    payserver_.reset();
  }

  // No log level is given, so the default list applies. The assertion inside ends only this
  // helper, and the calling test goes on after a failure.
  void send_ping() {
    QHash<QString, QString> o = {
        {"logdir", QString::fromStdString(logs_.path())},
        {"kadmin-username", "kadmin"},
        {"kadmin-password", "kpw"},
        {"kadmin-location", "127.0.0.1:" + QString::number(payserver_->port())}};
    engine(o).form().halvaniAction.select("ping", Qt::CaseSensitive);
    engine_->doSendTableKVS();
    ASSERT_TRUE(wait_result());
  }
  // Matches setlogging requests by their sub-command, so the start ("buffer") and the fetch
  // ("getbuffer") can be answered differently; `set` holds the reply's fields.
  paysim::Rule setlogging(const char* sub, Act act, paysim::Pairs set = {}) {
    paysim::Rule r;
    r.action = "setlogging";
    r.when = {{"setlogging", sub}};
    r.act = act;
    r.set = std::move(set);
    return r;
  }

  std::unique_ptr<paysim::Server> payserver_;
  TempDir logs_;
};

// Only the fetch has a rule; the start gets the server's own answer, which the engine accepts. The
// buffer size, 20971520, is 20 * 1024 * 1024 bytes.
TEST_F(Kadmin, TheBufferIsStartedBeforeAndFetchedAfterTheRequest) {
  payserver_->add_rule(
      setlogging("getbuffer", Act::kReply, {{"code", "AUTH"}, {"buffer", "line 1\nline 2"}}));
  send_ping();
  const std::vector<paysim::Request> r = payserver_->requests();
  ASSERT_EQ(r.size(), 2u);
  const paysim::Pairs start = {{"action", "setlogging"}, {"buffer_size", "20971520"},
                               {"debug",
                                "WARN|INFO|ERROR|CRIT|TRAN|TRAN_TRACE|CONN|PROC|PROC_TRACE|"
                                "TRACE_OUT|DEBUG"},
                               {"password", "kpw"},
                               {"setlogging", "buffer"},
                               {"username", "kadmin"}};
  // Sorted because the order of the fields doesn't matter; `start` is written in alphabetical
  // order to match.
  paysim::Pairs sorted = r[0].pairs;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, start);
  EXPECT_EQ(value_of(r[1].pairs, "setlogging"), "getbuffer");
  EXPECT_EQ(value_of(r[1].pairs, "username"), "kadmin");
  // The log file gets a closing line break that the buffer text did not have.
  EXPECT_EQ(read_file(logs_.file("1_kel.txt")), "line 1\nline 2\n");
  EXPECT_TRUE(view_.buttons[TesterView::kParamsOpenKelLog]);
  EXPECT_TRUE(view_.messages.empty());
}

// Both requests are denied, yet neither counts as an error. The start is recognised by its
// verbiage, in spite of the capitals, and the fetch's verbiage is written to the file in place of
// a log.
TEST_F(Kadmin, AnExistingBufferCountsAsStartedAndNoBufferIsTheLogText) {
  payserver_->add_rule(setlogging("buffer", Act::kReply,
                                  {{"code", "DENY"}, {"verbiage", "a BUFFER already exists"}}));
  payserver_->add_rule(setlogging("getbuffer", Act::kReply,
                                  {{"code", "DENY"}, {"verbiage", "No current buffer"}}));
  send_ping();
  EXPECT_EQ(read_file(logs_.file("1_kel.txt")), "No current buffer\n");
  EXPECT_TRUE(view_.messages.empty());
}

TEST_F(Kadmin, ARefusedStartWarnsOnceClearsTheAccountAndFetchesNothing) {
  payserver_->add_rule(setlogging("buffer", Act::kDecline));
  send_ping();
  // The warning may come after the request's result, so the test waits for it separately.
  ASSERT_TRUE(run_until([&] { return !view_.messages.empty(); }));
  ASSERT_EQ(view_.messages.size(), 1u);
  EXPECT_EQ(view_.messages[0].text,
            "Kelvara logging error:\nKelvara log buffering could not be started\n\nClearing "
            "KADMIN credentials");
  // The single request is the refused start. No fetch follows, and so no log file is made.
  EXPECT_EQ(payserver_->requests().size(), 1u);
  EXPECT_TRUE(engine_->kadminHost.isEmpty());
  EXPECT_FALSE(std::filesystem::exists(logs_.file("1_kel.txt")));
}

// The account is complete and only the level is empty, which alone is enough to switch the capture
// off; the ping itself still gets its result.
TEST_F(Kadmin, WithoutLogLevelsNothingIsCaptured) {
  engine({{"kadmin-username", "kadmin"},
          {"kadmin-password", "kpw"},
          {"kadmin-loglevel", ""},
          {"kadmin-location", "127.0.0.1:" + QString::number(payserver_->port())}});
  engine_->form().halvaniAction.select("ping", Qt::CaseSensitive);
  engine_->doSendTableKVS();
  ASSERT_TRUE(wait_result());
  EXPECT_TRUE(payserver_->requests().empty());
  EXPECT_TRUE(view_.messages.empty());
}

// A location without a colon gives no host and port, and the whole group is then dropped, not just
// the location: the user is emptied, the port is 0, and the level given as "WARN" goes back to the
// default list.
TEST_F(Kadmin, AKadminLocationThatDoesNotSplitResetsTheSettings) {
  TesterEngine& e = engine({{"kadmin-username", "u"}, {"kadmin-password", "p"},
                            {"kadmin-location", "nocolon"}, {"kadmin-loglevel", "WARN"}});
  EXPECT_TRUE(e.kadminUser.isEmpty());
  EXPECT_EQ(e.kadminPort, 0);
  EXPECT_TRUE(e.kadminLogLevel.startsWith("WARN|INFO"));
}

}  // namespace
}  // namespace tester_test
