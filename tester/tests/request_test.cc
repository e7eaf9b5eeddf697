// Building and signing requests from the form.

#include "tester_testing.h"

namespace tester_test {
namespace {

// Checks how the engine turns its form, its key/value table and its start options into a signed
// request. The static helpers are tested directly: a location splits at its last colon, so
// ::1:8123 gives host ::1 and port 8123, and a signature is compared with a fixed digest. The
// other tests read the map returned by sendParamCommon, or send through doSendTableKVS or
// doSendKVS and look at what the fake server received. A rule for the action has to be on the fake
// before the send, and a request has to end before the next one starts.
TEST(TesterLocation, OnlyTheLastColonSeparatesAPortInRange) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    quint16 port;
  };
  const Case cases[] = {
      {"till-3:8123", true, "till-3", 8123}, {"::1:8123", true, "::1", 8123},
      {":8123", false, "", 8123},            {"host:", false, "host", 0},
      {"host:0", false, "host", 0},          {"host:65536", false, "host", 0},
      {"host:80a", false, "host", 0},        {"host:65535", true, "host", 65535},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    QString host = "untouched";
    // No row expects these start values, so a failing row also proves that both outputs were
    // written: host:65536 must give port 0, not 1.
    quint16 port = 1;
    EXPECT_EQ(TesterEngine::splitLocation(c.text, host, port), c.ok);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
  }
  QString host = "untouched";
  quint16 port = 7;
  // Without a colon neither output is touched, unlike the failing rows above, which still fill in
  // the host.
  EXPECT_FALSE(TesterEngine::splitLocation("nocolon", host, port));
  EXPECT_EQ(host, "untouched");
  EXPECT_EQ(port, 7);
}

// The fields are joined with no separator before hashing. The digest of 32 bytes is written as 64
// hex digits, and the comparison is case-sensitive, so lower case would fail.
TEST(TesterSigning, UpperCaseHmacSha256OfTheConcatenatedFields) {
  EXPECT_EQ(TesterEngine::signature("secret", "txnrequest42799"),
            "418BCC07CED29E997F98C94D762F60A2646E96FF87A9A37D11185A851CD5DC98");
}

class Requests : public TesterFixture {};

TEST_F(Requests, CommonKeysFollowTheTabsAndTheDeviceFields) {
  TesterEngine& e = engine();
  QString error;
  e.form().kelvaraUsername.clear();
  StringMap m = e.sendParamCommon(error);
  // The fallback text tells an empty value from a missing key: a cleared username is still sent,
  // while mfa_code is left out.
  EXPECT_EQ(m.value("username", "(absent)"), "");
  EXPECT_FALSE(m.contains("mfa_code"));
  EXPECT_EQ(m.value("h_action"), "txnquick");
  EXPECT_EQ(m.value("h_flags"), "DEVICEONLY");
  EXPECT_FALSE(m.value("h_id").isEmpty());

  // Connectivity None with a device type: the type alone.
  e.form().deviceDeviceConnectivity.select("None", Qt::CaseSensitive);
  e.form().deviceDeviceType.editText = "ingenico";
  m = e.sendParamCommon(error);
  EXPECT_FALSE(m.contains("h_device"));
  EXPECT_EQ(m.value("h_devicetype"), "ingenico");
  // A prefix with an empty path.
  e.form().deviceDeviceConnectivity.select("IP Client", Qt::CaseSensitive);
  m = e.sendParamCommon(error);
  EXPECT_EQ(m.value("h_device"), "IPCLIENT:");

  // Mode 1 replaces the username with the API key pair. The secret was not set, yet its key is
  // sent with an empty value.
  e.form().kelvaraAuth = 1;
  e.form().kelvaraAPIKeyID = "key";
  m = e.sendParamCommon(error);
  EXPECT_EQ(m.value("auth_apikey_id"), "key");
  EXPECT_EQ(m.value("auth_apikey_secret", "(absent)"), "");
  EXPECT_FALSE(m.contains("username"));

  // A bad location gives an empty map and also clears globals. The port out of range comes last
  // because the error text is checked after the loop.
  for (const char* location : {"", "host:99999"}) {
    e.form().halvaniLocation = location;
    EXPECT_TRUE(e.sendParamCommon(error).isEmpty());
    EXPECT_TRUE(e.globals.isEmpty());
  }
  EXPECT_EQ(error, "Error: Could not parse port from Halvani location: host:99999");
}

TEST_F(Requests, TableRowsWinTheUpperOneFirstAndTheSignatureUsesTheirId) {
  fake_->add_rule(on_h_action("ping", paysim::Act::kReply, {{"h_errorcode", "SUCCESS"}}));
  TesterEngine& e = engine({{"sharedsecret", "s3"}});
  e.form().halvaniAction.select("ping", Qt::CaseSensitive);
  // The key is typed in capitals but has to arrive as h_id and replace the generated id, also in
  // the signature.
  e.KVSInsert("H_ID", "42");
  e.KVSInsert("ordernum", "upper");
  e.KVSInsert("ordernum", "lower");
  e.doSendTableKVS();
  ASSERT_TRUE(wait_result());
  const std::vector<paysim::Request> sent = requests_of(*fake_, "ping");
  ASSERT_EQ(sent.size(), 1u);
  const paysim::Pairs& p = sent[0].pairs;
  EXPECT_EQ(value_of(p, "h_id"), "42");
  EXPECT_EQ(value_of(p, "ordernum"), "upper");
  // The sequence and timestamp are chosen by the engine, so they are taken from the received
  // request and the signature is computed again from them.
  const QString message = QString::fromStdString("ping42" + value_of(p, "h_req_sequence") +
                                                 value_of(p, "h_req_timestamp"));
  EXPECT_EQ(value_of(p, "h_req_hmacsha256"), TesterEngine::signature("s3", message).toStdString());
  EXPECT_EQ(e.lastId, "42");
}

TEST_F(Requests, ReceiptOptionAndRememberedActionFollowTheRequestKind) {
  TesterEngine& e = engine();
  struct Case {
    const char* h_action;
    StringMap rows;
    const char* h_rcpt;  // expected; "(absent)" when none
  };
  // A tab gets the default receipt option only when it is closed, and CLOSE in capitals counts. A
  // row that sets h_rcpt itself wins over the default.
  const Case cases[] = {
      {"tab", {{"h_tab", "open"}}, "(absent)"},
      {"tab", {{"h_tab", "CLOSE"}}, "type=plain;use_merch_lang=no"},
      {"passthrough", {}, "type=plain;use_merch_lang=no"},
      {"txnquick", {{"h_rcpt", "type=html"}}, "type=html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.h_action);
    fake_->clear_rules();
    fake_->add_rule(on_h_action(c.h_action, paysim::Act::kReply, {{"h_errorcode", "SUCCESS"}}));
    StringMap kvs = c.rows;
    kvs.insert("h_action", c.h_action);
    view_.page = TesterView::kInputPage;
    e.doSendKVS(kvs);
    ASSERT_TRUE(wait_result());
    // An empty currentId marks the end of the request; the next row must not start before that.
    ASSERT_TRUE(run_until([&] { return e.currentId.isEmpty(); }));
    // Two rows send the action tab, so the last matching request is the one that belongs to this
    // row.
    const std::vector<paysim::Request> sent = requests_of(*fake_, c.h_action);
    ASSERT_FALSE(sent.empty());
    const std::string rcpt = value_of(sent.back().pairs, "h_rcpt");
    // A missing key reads as an empty string here and is turned into the marker used in the table.
    EXPECT_EQ(rcpt.empty() ? "(absent)" : rcpt, c.h_rcpt);
  }

  view_.page = TesterView::kInputPage;
  e.doSendKVS({{"h_action", "txnstart"}, {"action", "sale"}, {"amount", "3.00"}});
  ASSERT_TRUE(wait_result());
  ASSERT_TRUE(run_until([&] { return e.currentId.isEmpty(); }));
  view_.page = TesterView::kInputPage;
  // This request has no action or amount of its own, so the values remembered from txnstart have
  // to remain.
  e.doSendKVS({{"h_action", "txnfinish"}});
  EXPECT_EQ(e.lastAction, "sale");
  EXPECT_EQ(e.lastAmount, "3.00");
  ASSERT_TRUE(wait_result());
}

}  // namespace
}  // namespace tester_test

namespace tester_test {
namespace {

TEST_F(Requests, CommandLineOptionsApplyOverTheForm) {
  // The kvs text is split at commas and a piece needs exactly one equals sign: nope has none and
  // x=1=2 has two, so both are dropped and two rows remain.
  TesterEngine& e = engine({{"kvs", "amount=1.00,nope,x=1=2,ordernum=7"},
                            {"connectivity", "ip client"},
                            {"action", "TXNREQUEST"},
                            {"flags", ""},
                            {"kadmin-username", "only-user"}});
  const QList<QPair<QString, QString>> rows = {{"amount", "1.00"}, {"ordernum", "7"}};
  EXPECT_EQ(e.form().kvsTable, rows);
  // Option values match the list in any case and take the list's spelling, whereas a connectivity
  // from a profile must match exactly.
  EXPECT_EQ(e.form().deviceDeviceConnectivity.currentText(), "IP Client");
  EXPECT_EQ(e.form().halvaniAction.currentText(), "txnrequest");
  // An empty option still counts as given and clears the form's default flags.
  EXPECT_EQ(e.form().halvaniFlags, "");
  EXPECT_TRUE(e.kadminUser.isEmpty());
}

TEST_F(Requests, AnUnknownOrOffTrustWordWarnsAtStart) {
  struct Case {
    const char* word;
    int level;
    bool warns;
  };
  // An unknown word falls back to level 3 with a warning, while an empty one gives 3 silently. The
  // word none is accepted as level 0 but also warns.
  const Case cases[] = {{"bogus", 3, true}, {"none", 0, true}, {"validate", 1, false}, {"", 3, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    write_file(config_.file("Halvani Tester/settings.json"),
               std::string("{\"tls\": {\"verify\": \"") + c.word + "\"}}");
    // The view outlives each engine, so the bar is emptied before start-up; otherwise a warning
    // from the row before would count for this one.
    view_.bar.clear();
    TesterEngine& e = engine();
    EXPECT_EQ(e.settings().halvaniTrust().verify, c.level);
    // The verify word applies to the Halvani connection only; the kadmin level stays at 3 in each
    // row.
    EXPECT_EQ(e.settings().kadminTrust().verify, 3);
    EXPECT_EQ(!view_.bar.empty(), c.warns);
  }
}

}  // namespace
}  // namespace tester_test
