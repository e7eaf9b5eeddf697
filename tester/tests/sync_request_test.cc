// Synchronous requests on the GUI thread: opening, signing, waiting and judging the reply kind.

#include "tester_testing.h"

namespace tester_test {
namespace {

using paysim::Act;

// Sends one blocking request at a time through the engine to the fake server and checks the
// result, the error text and the reply kind. run() starts an engine if there is none, sets up
// connection and transaction, adds h_action, signs and runs. The handles stay open afterwards so
// that a test can read cells of the reply, and a test that got a reply frees both before it runs
// again. TearDown frees what is left before the base fixture stops the fake.
class SyncRequests : public TesterFixture {
 protected:
  // Opens, adds h_action, signs over `id` and runs; the reply stays readable in conn/id_.
  bool run(const char* h_action, bool expect_csv, QString* error, const QString& id = "5") {
    if (!engine_) engine();
    if (!engine_->setupSingleTrans(conn_, id_, *error, true, true)) return false;
    K_TransKeyVal(conn_, id_, "h_action", h_action);
    // Adds nothing while the form has no shared secret: the unsigned request below goes out with
    // h_action alone.
    engine_->addSharedSecret_conn(conn_, id_, h_action, id);
    return TesterEngine::runSingleTrans(conn_, id_, *error, expect_csv);
  }
  void TearDown() override {
    // The transaction goes first, because deleting it still needs the connection handle.
    if (id_ != 0) K_DeleteTrans(conn_, id_);
    if (conn_) K_DestroyConn(conn_);
    TesterFixture::TearDown();
  }
  K_CONN conn_ = nullptr;
  unsigned id_ = 0;
};

TEST_F(SyncRequests, AnEmptyLocationShowsOnTheDonePageUnlessTheErrorIsDropped) {
  TesterEngine& e = engine();
  e.form().halvaniLocation.clear();
  QString error;
  EXPECT_FALSE(e.setupSingleTrans(conn_, id_, error, true, true));
  EXPECT_EQ(error, "Error: Halvani location cannot be empty");
  EXPECT_EQ(view_.page, TesterView::kResultPage);
  EXPECT_EQ(view_.result, error);
  // With false as the fourth argument the call still fails, but the error is left empty and the
  // input page stays up. Neither call makes a connection, so TearDown has nothing to free.
  EXPECT_FALSE(e.setupSingleTrans(conn_, id_, error, false, true));
  EXPECT_TRUE(error.isEmpty());
  EXPECT_EQ(view_.page, TesterView::kInputPage);
  EXPECT_EQ(conn_, nullptr);
  EXPECT_EQ(id_, 0u);
}

TEST_F(SyncRequests, UnsignedRequestsCarryNoIdAndSignedOnesTheCallersId) {
  fake_->add_rule(on_h_action("version", Act::kReply, {{"h_errorcode", "SUCCESS"}}));
  QString error;
  ASSERT_TRUE(run("version", false, &error)) << error.toStdString();
  engine_->form().halvaniSharedSecret = "s3";
  K_DeleteTrans(conn_, id_);
  K_DestroyConn(conn_);
  ASSERT_TRUE(run("version", false, &error, "77")) << error.toStdString();
  const std::vector<paysim::Request> sent = requests_of(*fake_, "version");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].pairs, (paysim::Pairs{{"h_action", "version"}}));
  EXPECT_EQ(value_of(sent[1].pairs, "h_id"), "77");
  // The signed text is action, id, sequence and timestamp without separators, so it begins with
  // "version77". Sequence and timestamp are read back from the request, since they are made while
  // signing.
  EXPECT_EQ(value_of(sent[1].pairs, "h_req_hmacsha256"),
            TesterEngine::signature("s3", QString::fromStdString(
                                              "version77" + value_of(sent[1].pairs, "h_req_sequence") +
                                              value_of(sent[1].pairs, "h_req_timestamp")))
                .toStdString());
}

TEST_F(SyncRequests, TheReplyKindMustBeTheOneExpected) {
  fake_->add_rule(on_h_action("hidlist", Act::kReply,
                              {{"h_errorcode", "FAILURE"}, {"verbiage", "no devices"}}));
  paysim::Rule table = on_h_action("devicetypes", Act::kText);
  table.text = "devicetype,name\nx,y\n";
  fake_->add_rule(table);
  QString error;
  EXPECT_FALSE(run("hidlist", true, &error));
  EXPECT_EQ(error, "Error: Data was not returned as CSV:\n\nno devices");
  K_DeleteTrans(conn_, id_);
  K_DestroyConn(conn_);
  EXPECT_FALSE(run("devicetypes", false, &error));
  EXPECT_EQ(error, "Error: Data was returned as CSV");
  K_DeleteTrans(conn_, id_);
  K_DestroyConn(conn_);
  ASSERT_TRUE(run("devicetypes", true, &error));
  // The heading line is not counted: two lines of text give one row.
  EXPECT_EQ(K_NumRows(conn_, id_), 1u);
  EXPECT_STREQ(K_GetCell(conn_, id_, "name", 0), "y");
}

TEST_F(SyncRequests, AClosedLinkGivesTheDisconnectText) {
  fake_->add_rule(on_h_action("version", Act::kDrop));
  QString error;
  EXPECT_FALSE(run("version", false, &error));
  EXPECT_TRUE(error.startsWith("Error: Unexpected disconnect: ")) << error.toStdString();
}

TEST_F(SyncRequests, CertificatesAreCheckedUnlessTrustIsOff) {
  fake_->add_rule(on_h_action("version", Act::kReply, {{"h_errorcode", "SUCCESS"}}));
  // The empty settings drop the CA file that the fixture wrote, so the fake's certificate no
  // longer verifies.
  write_file(config_.file("Halvani Tester/settings.json"), "{}");
  QString error;
  EXPECT_FALSE(run("version", false, &error));
  EXPECT_TRUE(error.startsWith("Error: Connection failed: ")) << error.toStdString();
  EXPECT_TRUE(error.endsWith(QString(" host=127.0.0.1:%1").arg(fake_->port())));
  // run() makes a new engine only when none is left, so the old one must go for the rewritten
  // settings to count.
  engine_.reset();
  write_file(config_.file("Halvani Tester/settings.json"), "{\"tls\": {\"verify\": \"none\"}}");
  EXPECT_TRUE(run("version", false, &error)) << error.toStdString();
}

}  // namespace
}  // namespace tester_test
