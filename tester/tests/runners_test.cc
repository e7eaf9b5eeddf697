// Asynchronous requests against the fake: status polls, external selections, cancel, lost links.

#include "tester_testing.h"

namespace tester_test {
namespace {

using paysim::Act;

// Runs asynchronous requests against scripted replies and watches the view while the main request
// is still open. A held txnquick makes the engine poll for status; each poll reply may change the
// status line, ask for a selection or do nothing. Cancel and selection answers go out as separate
// requests that carry the id of the open one. That id is in currentId, which is empty when no
// request is running, and selections are then ignored. Rules with a count are used up in the order
// they were added, so a test can script a series of replies.
class Runners : public TesterFixture {
 protected:
  // A txnquick that the fake holds, sent from the key/value table.
  void send_held_txnquick() {
    // The fake accepts the request and stays silent, which keeps it open and lets the status
    // polling go on.
    fake_->add_rule(on_h_action("txnquick", Act::kNoReply));
    engine().form().halvaniAction.select("txnquick", Qt::CaseSensitive);
    engine_->doSendTableKVS();
  }
  // Counts the status requests that have reached the fake so far, so a test can wait for polling
  // to make progress.
  size_t polls() const { return requests_of(*fake_, "status").size(); }
};

TEST_F(Runners, StatusShowsWorkingUntilSuccessThenTheCardPromptWithCancel) {
  // Answers the first two polls only; later ones fall to the next rule. Until then the view shows
  // WORKING... without a cancel button.
  fake_->add_rule(on_h_action("status", Act::kReply, {{"h_errorcode", "UID_NOT_FOUND"}}, 2));
  fake_->add_rule(on_h_action("status", Act::kReply,
                              {{"h_errorcode", "SUCCESS"}, {"h_status", "CARD"},
                               {"verbiage", "Insert card"}, {"h_cancelable", "yes"}}));
  send_held_txnquick();
  ASSERT_TRUE(run_until([&] { return view_.status == "CARD - Insert card"; }));
  EXPECT_EQ(view_.page, TesterView::kProgressPage);
  ASSERT_GE(view_.statuses.size(), 2u);
  EXPECT_EQ(view_.statuses.front().text, "WORKING...");
  EXPECT_FALSE(view_.statuses.front().cancel);
  EXPECT_TRUE(view_.cancel);

  // Copied before the cancel, because currentId is emptied when the request ends.
  const QString id = engine_->currentId;
  engine_->doCancel();
  ASSERT_TRUE(run_until([&] { return !requests_of(*fake_, "cancel").empty(); }));
  const std::vector<paysim::Request> cancels = requests_of(*fake_, "cancel");
  // Exactly one cancel is sent, with the id of the open request and the same login as the request
  // itself.
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(value_of(cancels[0].pairs, "h_id"), id.toStdString());
  EXPECT_EQ(value_of(cancels[0].pairs, "username"), "user:sub");
  EXPECT_EQ(value_of(cancels[0].pairs, "password"), "pw");
}

TEST_F(Runners, TableStatusRepliesShowNothingAndPollingGoesOn) {
  paysim::Rule table = on_h_action("status", Act::kText);
  table.text = "a,b\n1,2\n";
  fake_->add_rule(table);
  send_held_txnquick();
  // Going past the first poll is the point: a reply without keys must neither stop the polling nor
  // reach the status line.
  ASSERT_TRUE(run_until([&] { return polls() >= 3; }));
  EXPECT_TRUE(view_.statuses.empty());
}

TEST_F(Runners, ARepeatedSelectionPromptsOnceAndAnswersTheFirstId) {
  const std::string select =
      R"({"title":"Pick","request":[{"id":"7","name":"Chequing"},{"id":"9","name":"Savings"}]})";
  // The same record number comes back in five polls, as it would while an answer is still on its
  // way. Only the first may open a prompt.
  fake_->add_rule(on_h_action("status", Act::kReply,
                              {{"h_errorcode", "SUCCESS"}, {"h_status", "SELECT"},
                               {"h_external_select", select}, {"h_external_select_rec", "1"}},
                              5));
  fake_->add_rule(on_h_action("status", Act::kReply,
                              {{"h_errorcode", "SUCCESS"}, {"h_status", "WORKING"}}));
  fake_->add_rule(on_h_action("externalselect", Act::kReply,
                              {{"h_errorcode", "SUCCESS"}, {"verbiage", "Selection received"}}));
  send_held_txnquick();
  // Six polls mean that the five selection replies are used up and a later one has been answered,
  // so a second prompt would have appeared by now.
  ASSERT_TRUE(run_until([&] { return polls() >= 6 && view_.status == "WORKING"; }));
  ASSERT_EQ(view_.asked.size(), 1u);
  EXPECT_EQ(view_.asked[0].title, "Select");
  EXPECT_EQ(view_.asked[0].text, "Pick|Chequing|Savings");
  const std::vector<paysim::Request> answers = requests_of(*fake_, "externalselect");
  ASSERT_EQ(answers.size(), 1u);
  // The view picks the first entry by default, and the answer must carry that entry's id, 7,
  // rather than its name or position.
  EXPECT_EQ(value_of(answers[0].pairs, "h_selection"), "7");
  EXPECT_EQ(value_of(answers[0].pairs, "h_id"), engine_->currentId.toStdString());
  EXPECT_EQ(value_of(answers[0].pairs, "username"), "user:sub");
  EXPECT_EQ(view_.page, TesterView::kProgressPage);
  EXPECT_TRUE(view_.messages.empty());
}

TEST_F(Runners, ARefusedSelectionSaysSoAndAsksAgain) {
  const std::string select = R"({"title":"T","request":[{"id":"1","name":"A"}]})";
  // This rule has no count, so record 3 is offered in every poll. After a refusal the same record
  // must prompt again, unlike a repeat whose answer was accepted.
  fake_->add_rule(on_h_action("status", Act::kReply,
                              {{"h_errorcode", "SUCCESS"},
                               {"h_external_select", select},
                               {"h_external_select_rec", "3"}}));
  fake_->add_rule(on_h_action("externalselect", Act::kReply,
                              {{"h_errorcode", "CANCELED"}, {"verbiage", "Transaction is canceling"}}));
  send_held_txnquick();
  ASSERT_TRUE(run_until([&] { return view_.asked.size() >= 2; }));
  ASSERT_FALSE(view_.messages.empty());
  EXPECT_EQ(view_.messages[0].title, "Error");
  EXPECT_EQ(view_.messages[0].text, "Failed to set selection: Transaction is canceling");
}

TEST_F(Runners, SelectionsAfterTheRequestEndedOrThatDoNotParseAreIgnored) {
  TesterEngine& e = engine();
  // No request is running, so currentId is empty and even a well-formed selection is dropped.
  e.updateSelect("1", R"({"title":"T","request":[{"id":"1","name":"A"}]})");
  EXPECT_TRUE(view_.asked.empty());
  // Set by hand so that a request seems to be open; from here on only the content can be the
  // reason for ignoring a selection.
  e.currentId = "42";
  for (const char* bad : {"not json", R"({"title":"T","request":[]})"}) {
    // Both texts use record 2, so the remembered record is cleared; otherwise the second could be
    // skipped as a repeat without being parsed.
    e.lastSelectRecord.clear();
    e.updateSelect("2", bad);
  }
  EXPECT_TRUE(view_.asked.empty());
  EXPECT_TRUE(fake_->requests().empty());
  // No real request will end and clear the id, so the test does it.
  e.currentId.clear();
}

TEST_F(Runners, ADroppedLinkFailsTheRequestWithTheDisconnectText) {
  // The fake closes the connection without a reply, which must give the disconnect text and not
  // the one for a failed connection.
  fake_->add_rule(on_h_action("txnrequest", Act::kDrop));
  engine().form().halvaniAction.select("txnrequest", Qt::CaseSensitive);
  engine_->doSendTableKVS();
  ASSERT_TRUE(wait_result());
  EXPECT_TRUE(view_.result.startsWith("Error: Halvani unexpected disconnect: "))
      << view_.result.toStdString();
  EXPECT_TRUE(view_.result.endsWith(QString(" host=127.0.0.1:%1").arg(fake_->port())));
  ASSERT_TRUE(run_until([&] { return engine_->currentId.isEmpty(); }));
}

TEST_F(Runners, RepliesArriveLowerCasedWithTheDeviceLogTakenOut) {
  // The error code key is sent in capitals, and the page must show it in lower case.
  fake_->add_rule(on_h_action("deviceinfo", Act::kReply,
                              {{"H_ERRORCODE", "SUCCESS"}, {"h_lkdlog", "dev log"}}));
  engine().form().halvaniAction.select("deviceinfo", Qt::CaseSensitive);
  engine_->doSendTableKVS();
  ASSERT_TRUE(wait_result());
  EXPECT_TRUE(view_.result.contains("h_errorcode = SUCCESS")) << view_.result.toStdString();
  EXPECT_FALSE(view_.result.contains("h_lkdlog"));
  // No status runner for a device action.
  EXPECT_TRUE(requests_of(*fake_, "status").empty());
}

TEST_F(Runners, AnActionInCapitalsIsPolledToo) {
  fake_->add_rule(on_h_action("TXNQUICK", Act::kNoReply));
  // Sent directly, since the form's list would supply its own spelling. The fake's rule uses
  // capitals too, so only the decision to poll has to ignore case.
  engine().doSendKVS({{"h_action", "TXNQUICK"}});
  ASSERT_TRUE(run_until([&] { return polls() >= 1; }));
}

TEST_F(Runners, ACommaDelimitedReplyIsShownAsText) {
  paysim::Rule table = on_h_action("hidlist", Act::kText);
  table.text = "devicetype,name\nx,y\n";
  fake_->add_rule(table);
  engine().form().halvaniAction.select("hidlist", Qt::CaseSensitive);
  engine_->doSendTableKVS();
  ASSERT_TRUE(wait_result());
  // The page begins with the table's own heading line, not with a list of keys and values.
  EXPECT_TRUE(view_.result.startsWith("devicetype,name")) << view_.result.toStdString();
}

}  // namespace
}  // namespace tester_test
