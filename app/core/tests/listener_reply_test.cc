// Transactions on their client connection: the reply written from the transaction's result in
// the request's encoding, the idle timer held while a transaction is linked, a client that goes
// while its request is pending, the standalone loop leaving its client, a link handed over to
// another transaction, and a transaction that ends without unlinking.

#include "core/results/results.h"
#include "core/runner/runner.h"
#include "core/txn/txn.h"
#include "listener_testing.h"

namespace h::testing {
namespace {

// The registry's one call the listener needs: the links released.
class CommServices final : public h::txn::Services {
 public:
  // Reached when a transaction is destroyed with its state still attached, as in the last test of
  // this file.
  void comm_destroy(comm_state_t* comm) override { comm_state_release(comm); }
};
CommServices comm_services;

// Uses real transactions where the other listener tests use recorded requests. No runner drives
// them: a test sets the result itself, calls write_result() for the reply and end() to finish the
// transaction.
class ListenerReply : public ListenerTest {
 protected:
  void SetUp() override {
    ListenerTest::SetUp();
    h_txn_set_services(&comm_services);
    h_txn_init();
    // The stand-in dispatcher makes a transaction and links it, as the real one does.
    dispatch_.custom = [this](K_event_loop_t* el, K_hash_dict_t* request, comm_state_t* comm) {
      // The handler owns `request` and destroys it once the transaction has been made. The
      // transaction is stored before it is linked, so TearDown ends it even if the link is
      // refused; the returned value tells the listener whether it was.
      h_txn_t* txn = h_txn_create(el, request, comm);
      K_hash_dict_destroy(request);
      txns_.push_back(txn);
      return comm_associate_io_tran(txn);
    };
    // The timeout is in seconds; the tests below step the loop's clock around 30000 ms.
    ASSERT_TRUE(start(cert_lines() + "idle_conn_timeout=30\n")) << error_;
  }

  void TearDown() override {
    // The transactions end first, while the listener and the services they use are still up. end()
    // takes the slot by reference and clears it, so one that a test has already ended is skipped
    // here.
    for (h_txn_t*& txn : txns_) end(txn);
    ListenerTest::TearDown();
    h_txn_deinit();
    h_txn_set_services(nullptr);
  }

  // Sends `request` and waits for its transaction.
  h_txn_t* request(Client& c, const std::string& bytes) {
    const size_t n = txns_.size();
    c.send(bytes);
    // The dispatcher handler adds the transaction, so growth of the list is the sign that the
    // request was read. A request that never arrives gives NULL, which callers have to check.
    EXPECT_TRUE(pump_until([this, n] { return txns_.size() > n; }));
    return txns_.size() > n ? txns_.back() : nullptr;
  }

  void write_result(h_txn_t* txn) {
    std::lock_guard<std::mutex> lk(txn->lock);
    h_txn_reply(txn);
  }

  // As a runner ends a transaction: unlinked, then destroyed.
  void end(h_txn_t*& txn) {
    if (!txn) return;
    {
      // The lock is held for unlinking only. It is part of the transaction, so it must be released
      // before the transaction is destroyed.
      std::lock_guard<std::mutex> lk(txn->lock);
      comm_disassociate_io_tran(txn);
    }
    h_txn_destroy(txn);
    txn = nullptr;
  }

  void advance(int64_t ms) {
    K_event_loop_advance_ms(el_, ms);
    settle();
  }

  // A slot is NULL once its transaction has ended. A transaction that passes to another owner must
  // be taken out, or TearDown would end it a second time.
  std::vector<h_txn_t*> txns_;
};

TEST_F(ListenerReply, ResultBecomesTheReplyInTheRequestsEncoding) {
  struct Case {
    const char* name;
    int result;
    const char* preset_code;  // "code" set by the flow before the reply, or NULL
    uint32_t flowflags;
    std::vector<std::string> reply;
    std::vector<std::string> absent;
  };
  // "code" is derived from the result: success and non-financial give AUTH, canceled gives CANCEL,
  // a timeout TIMEOUT and a failure DENY. A code the flow has set already is kept, so PARTIAL is
  // not overwritten by AUTH. h_flowflags appears only when a flag is set.
  const Case cases[] = {
      {"success",
       H_ERRCODE_SUCCESS,
       nullptr,
       0,
       {"h_errorcode=SUCCESS\r\n", "code=AUTH\r\n"},
       {"h_flowflags"}},
      {"not financial", H_ERRCODE_NONFINANCIAL, nullptr, 0, {"code=AUTH\r\n"}, {}},
      {"canceled",
       H_ERRCODE_CANCELED,
       nullptr,
       H_FLOWFLAG_REVERSED,
       {"h_errorcode=CANCELED\r\n", "code=CANCEL\r\n", "h_flowflags=REVERSED\r\n"},
       {}},
      {"timed out", H_ERRCODE_TIMEOUT, nullptr, 0, {"code=TIMEOUT\r\n"}, {}},
      {"declined", H_ERRCODE_FAILURE, nullptr, 0, {"h_errorcode=FAILURE\r\n", "code=DENY\r\n"}, {}},
      {"code kept", H_ERRCODE_SUCCESS, "PARTIAL", 0, {"code=PARTIAL\r\n"}, {"code=AUTH"}},
  };
  Client& c = connect();
  int i = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string id = "r" + std::to_string(i++);
    h_txn_t* txn = request(c, stx(id, "h_action=txnrequest\r\n"));
    ASSERT_NE(txn, nullptr);
    txn->result = k.result;
    txn->flowflags = k.flowflags;
    if (k.preset_code) K_hash_dict_insert(txn->response.get(), "code", k.preset_code);
    write_result(txn);
    ASSERT_TRUE(wait_text(c, "\x03"));
    // rfind with position 0 can match only at the start, so this checks that the reply begins with
    // the request's own id.
    EXPECT_EQ(c.got.rfind("\x02" + id + "\x1c", 0), 0u) << c.got;
    for (const std::string& part : k.reply) EXPECT_NE(c.got.find(part), std::string::npos) << c.got;
    for (const std::string& part : k.absent)
      EXPECT_EQ(c.got.find(part), std::string::npos) << c.got;
    // Without this, the next case's wait for ETX would be met at once by the old reply.
    c.got.clear();
    end(txns_.back());
  }
}

TEST_F(ListenerReply, ReplyMarksUserAgentOnlyForRestAndCountsDeviceErrors) {
  Client& c = connect();
  h_txn_t* json = request(c, http("POST", "/",
                                  "{\"PaymentTrans\":{\"j\":{\"h_action\":"
                                  "\"deviceinfo\",\"h_device\":\"dev1\"}}}",
                                  "User-Agent: till/1\r\n"));
  ASSERT_NE(json, nullptr);
  json->result = H_ERRCODE_DEVICE_ERROR;
  json->dev_uid = "dev1";
  // A device error on a device that was never opened is reported to the peer side as a failed
  // open, hence the event "dev1 open".
  json->dev_opened = 0;
  json->user_agent = 1;
  write_result(json);
  ASSERT_TRUE(wait_text(c, "DEVICE_ERROR"));
  EXPECT_EQ(c.got.find("h_user_agent"), std::string::npos) << c.got;
  EXPECT_EQ(c.got.find("Access-Control-Allow-Origin"), std::string::npos) << c.got;
  EXPECT_EQ(peer_.device_events(), std::vector<std::string>{"dev1 open"});
  c.got.clear();

  h_txn_t* rest = request(c, http("GET", "/api/v1/system/version", "", "User-Agent: till/1\r\n"));
  ASSERT_NE(rest, nullptr);
  rest->result = H_ERRCODE_SUCCESS;
  write_result(rest);
  ASSERT_TRUE(wait_text(c, "Access-Control-Allow-Origin: *"));
  EXPECT_EQ(c.got.find("h_user_agent"), std::string::npos) << c.got;
}

TEST_F(ListenerReply, CsvReportIsSentInsteadOfThePairs) {
  Client& c = connect();
  h_txn_t* txn = request(c, stx("csv", "h_action=hidlist\r\n"));
  ASSERT_NE(txn, nullptr);
  txn->result = H_ERRCODE_SUCCESS;
  txn->csv_report = "vendor,product\n1,2\n";
  write_result(txn);
  ASSERT_TRUE(wait_text(c, "\x03"));
  // Compared as a whole: the id still leads the frame, but the report takes the place of all
  // pairs, h_errorcode included.
  EXPECT_EQ(c.got,
            "\x02"
            "csv\x1c"
            "vendor,product\n1,2\n\x03");
}

TEST_F(ListenerReply, LinkedTransactionHoldsTheIdleTimer) {
  Client& c = connect();
  h_txn_t* txn = request(c, stx("i", "h_action=txnrequest\r\n"));
  ASSERT_NE(txn, nullptr);
  // Half as long again as the timeout, yet the connection stays, since a transaction is linked to
  // it.
  advance(45000);
  EXPECT_FALSE(c.ended);
  txn->result = H_ERRCODE_SUCCESS;
  write_result(txn);
  ASSERT_TRUE(wait_text(c, "\x03"));
  end(txns_.back());  // unlinked: the connection idles from now on
  // The full 30 seconds count from the unlinking, and the 45 spent waiting are not charged: at
  // 29999 ms the client is still connected, and one more millisecond ends it.
  advance(29999);
  EXPECT_FALSE(c.ended);
  advance(1);
  EXPECT_TRUE(wait_end(c));
  EXPECT_TRUE(logged("(IDLE DISCONNECT)"));
}

TEST_F(ListenerReply, ClientThatGoesCancelsItsPendingTransactions) {
  Client& c = connect();
  h_txn_t* waiting = request(c, stx("w", "h_action=txnrequest\r\n"));
  h_txn_t* closing = request(c, stx("d", "h_action=txnrequest\r\n"));
  h_txn_t* parked = request(c, stx("p", "h_action=txnrequest\r\n"));
  ASSERT_TRUE(waiting && closing && parked);
  // Three transactions in different states lose the same client: one is running, one has ended and
  // is only closing its device, and one is parked in the pending list. Only the first is to be
  // canceled with a reversal reason; the second is left alone and the third is destroyed.
  closing->runner = sm_destroy_runner;  // ended already, only closing its device
  closing->closing_device = true;
  {
    std::lock_guard lk(comm_mutex);
    pending_trans.push_back(parked);
  }
  // The extra reference keeps the memory readable after the listener has ended the transaction, so
  // that `destroyed` can be checked; it is given back at the end of the test.
  h_txn_ref(parked);  // to look at it once it has been ended
  txns_.pop_back();   // the pending list owns it

  K_io_disconnect(c.io);
  ASSERT_TRUE(pump_until([] { return listen::TEST_connection_count() == 0; }));
  EXPECT_EQ(comm::TEST_records(), 1u) << "kept by the states of the transactions left";
  {
    std::lock_guard<std::mutex> lk(waiting->lock);
    EXPECT_EQ(waiting->cancel_state, H_TXN_CANCELED);
    EXPECT_STREQ(waiting->reversal_reason, "DELIVERYFAILURE");
    // The state outlives the connection. Its connection id of 0 is what tells that there is no
    // client left to write to.
    EXPECT_EQ(comm_conn_id(waiting->comm), 0u);
    // Its reply, when the flow gets there, is dropped.
    waiting->result = H_ERRCODE_CANCELED;
    h_txn_reply(waiting);
  }
  {
    std::lock_guard<std::mutex> lk(closing->lock);
    EXPECT_EQ(closing->cancel_state, H_TXN_RUNNING);
    EXPECT_EQ(closing->reversal_reason, nullptr);
    EXPECT_EQ(comm_conn_id(closing->comm), 0u);
  }
  EXPECT_EQ(h_txn_pending_cnt(), 0u);
  EXPECT_EQ(parked->destroyed, 1);
  h_txn_unref(parked);
}

TEST_F(ListenerReply, StandaloneLoopLeavesItsClient) {
  Client& c = connect();
  h_txn_t* txn = request(c, stx("sa", "h_action=standalone\r\n"));
  ASSERT_NE(txn, nullptr);
  {
    std::lock_guard<std::mutex> lk(txn->lock);
    // Detaching sends the success reply itself and drops the link, so the test neither sets a
    // result nor calls write_result().
    h_txn_detach_standalone(txn);
    EXPECT_EQ(txn->comm, nullptr);
  }
  ASSERT_TRUE(wait_text(c, "\x03"));
  EXPECT_NE(c.got.find("h_errorcode=SUCCESS\r\n"), std::string::npos) << c.got;
  EXPECT_NE(c.got.find("verbiage=Stand alone started\r\n"), std::string::npos) << c.got;
  // The loop goes on without its client, which now idles out.
  advance(30000);
  EXPECT_TRUE(wait_end(c));
}

TEST_F(ListenerReply, HandedOverLinkCarriesTheReplyAndTheClientsGoing) {
  Client& c = connect();
  h_txn_t* finish = request(c, stx("f", "h_action=txnfinish\r\n"));
  ASSERT_NE(finish, nullptr);
  h_txn_t* start = h_txn_create(el_, nullptr, nullptr);  // its own client answered already
  txns_.push_back(start);
  {
    // Handing over changes both transactions, so both locks are held; scoped_lock takes them
    // without risk of deadlock, whatever the order.
    std::scoped_lock lk(finish->lock, start->lock);
    EXPECT_TRUE(comm_reassociate_io_tran(finish, start));
    EXPECT_EQ(finish->comm, nullptr);
  }
  // The finish is the last entry but one, since `start` was added after it. It is ended through
  // its slot so that the slot is cleared.
  end(txns_[txns_.size() - 2]);  // the finish ends without a reply of its own
  start->result = H_ERRCODE_SUCCESS;
  write_result(start);
  ASSERT_TRUE(wait_text(c, "\x03"));
  EXPECT_NE(c.got.find("h_errorcode=SUCCESS\r\n"), std::string::npos) << c.got;

  K_io_disconnect(c.io);
  ASSERT_TRUE(pump_until([] { return listen::TEST_connection_count() == 0; }));
  std::lock_guard<std::mutex> lk(start->lock);
  // The disconnect must reach the transaction that holds the link now. This shows that the
  // connection's side of the link was moved as well, not just the `comm` pointer.
  EXPECT_EQ(start->cancel_state, H_TXN_CANCELED) << "the link stayed with the ended finish";
  EXPECT_STREQ(start->reversal_reason, "DELIVERYFAILURE");
}

TEST_F(ListenerReply, HandOverAfterTheClientWentFails) {
  Client& c = connect();
  h_txn_t* finish = request(c, stx("f", "h_action=txnfinish\r\n"));
  ASSERT_NE(finish, nullptr);
  K_io_disconnect(c.io);
  ASSERT_TRUE(pump_until([] { return listen::TEST_connection_count() == 0; }));
  h_txn_t* start = h_txn_create(el_, nullptr, nullptr);
  txns_.push_back(start);
  std::scoped_lock lk(finish->lock, start->lock);
  // A failed hand-over still moves the state: the result says only that no client is left to
  // answer.
  EXPECT_FALSE(comm_reassociate_io_tran(finish, start));
  EXPECT_NE(start->comm, nullptr) << "the state is the start's to release";
}

TEST_F(ListenerReply, TransactionEndedWithoutUnlinkingLeavesNoLinkBehind) {
  Client& c = connect();
  h_txn_t* txn = request(c, stx("u", "h_action=txnrequest\r\n"));
  ASSERT_NE(txn, nullptr);
  h_txn_destroy(txn);  // its state goes through comm_state_release
  // Already destroyed, so the slot is cleared by hand to keep TearDown from ending it again.
  txns_.back() = nullptr;
  K_io_disconnect(c.io);
  // A closing connection goes through the transactions linked to it to cancel them. Had the
  // destroyed one stayed linked, this step would touch freed memory.
  EXPECT_TRUE(pump_until([] { return listen::TEST_connection_count() == 0; }));
}

}  // namespace
}  // namespace h::testing
