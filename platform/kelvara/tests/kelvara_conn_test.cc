// The connection against a scripted peer on the same virtual-clock loop: request frames, replies
// matched by identifier in any order, stray frames, and the ends of requests and links.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "kelvara/lk.h"
#include "kelvara_testing.h"

namespace {

using lktest::Outcome;
using lktest::Pairs;

// Plays a client connection against a peer on the same event loop that records the frames it
// receives and writes back whatever bytes a test chooses. Requests go out through send(), which
// returns the index of their outcome in rec_, and the test spins the loop until enough frames have
// arrived or enough requests have ended. A reply is addressed by the identifier read from a
// received frame, so a test waits for frames before it answers them. Timeouts are reached by
// advancing the loop's clock by hand, which lets a test check one millisecond before a deadline
// and then the deadline itself.
class ScriptedLink : public testing::Test {
 protected:
  void SetUp() override { open(true); }
  // The connection goes first and the loop then settles, so that endings queued by the destroy run
  // while rec_ still exists. A test that destroyed conn_ itself has set it to null, which
  // LK_conn_destroy accepts.
  void TearDown() override {
    LK_conn_destroy(conn_);
    loop_.settle();
    K_tls_ctx_destroy(ctx_);
  }
  // With tls false the peer takes the TCP connection but stays silent in the handshake. Calling
  // this a second time overwrites conn_ and ctx_, so the caller must have destroyed both first.
  void open(bool tls) {
    peer_ = std::make_unique<lktest::ScriptedPeer>(loop_.el(), tls);
    ctx_ = lktest::client_ctx(K_TLS_VERIFY_NONE);
    conn_ = lktest::make_conn(loop_.el(), &rec_, "127.0.0.1", peer_->port(), ctx_);
    ASSERT_NE(conn_, nullptr);
  }
  // A timeout_s of 0 sets no timeout for the request itself, and the connection then works one out
  // from the request's pairs.
  size_t send(const Pairs& p, unsigned timeout_s = 0) {
    return lktest::send(conn_, &rec_, p, timeout_s);
  }
  // Counts frames over all of the peer's links, so with one frame on each of two links
  // wait_frames(2) succeeds.
  bool wait_frames(size_t n) {
    return loop_.spin_until([&] { return peer_->frames() >= n; });
  }
  // Waits for at least n endings, not exactly n; tests that must rule out an extra ending compare
  // ended() again after settling the loop.
  bool wait_ended(size_t n) {
    return loop_.spin_until([&] { return rec_.ended() >= n; });
  }
  // Looks at the first link only. Tests that bring up a second link index links() themselves, and
  // at() throws if the frame has not arrived.
  const lktest::ScriptedPeer::Frame& frame(size_t i) { return peer_->links().at(0).frames.at(i); }

  // Declared first so that it is destroyed last: the peer was built on this loop and must go
  // before it.
  lktest::VirtualLoop loop_;
  std::unique_ptr<lktest::ScriptedPeer> peer_;
  lktest::Recorder rec_;
  K_tls_ctx_t* ctx_ = nullptr;
  LK_conn_t* conn_ = nullptr;
};

TEST_F(ScriptedLink, RequestsGoOutAsSentEachUnderItsOwnIdentifier) {
  const Pairs sent[] = {
      {{"action", "sale"}, {"amount", "10.00"}},
      {{"action", "void"}, {"memo", "she said \"no\"\r\nthen left"}},  // quoted on the wire
      {{"action", "admin"}, {"admin", "getperms"}, {"ACTION", "admin2"}},  // a later case wins
  };
  for (const Pairs& p : sent) send(p);
  ASSERT_TRUE(wait_frames(3));
  EXPECT_EQ(frame(0).pairs, sent[0]);
  EXPECT_EQ(frame(1).pairs, sent[1]);
  // The later ACTION replaces the value in place: three pairs were set, two go out, and the first
  // one keeps its spelling and position with the value admin2.
  EXPECT_EQ(frame(2).pairs, (Pairs{{"action", "admin2"}, {"admin", "getperms"}}));
  std::set<std::string> ids;
  // The set drops duplicates, so a size of 3 proves that no two requests shared an identifier.
  for (size_t i = 0; i < 3; ++i) ids.insert(frame(i).id);
  EXPECT_EQ(ids.size(), 3u);
  // The peer has answered nothing, so having been sent must not count as having ended.
  EXPECT_EQ(rec_.ended(), 0u);
}

TEST_F(ScriptedLink, RepliesFindTheirRequestsWhateverOrderTheyComeIn) {
  constexpr size_t kCount = 6;
  // Each ttid equals the request's index, which lets the reply be checked against the request it
  // belongs to.
  for (size_t i = 0; i < kCount; ++i) send({{"action", "void"}, {"ttid", std::to_string(i)}});
  ASSERT_TRUE(wait_frames(kCount));
  // Answered last first, each reply naming the ttid of the frame it answers.
  for (size_t i = kCount; i-- > 0;) {
    // The ttid is copied from the frame, not from the loop counter, so a frame carrying another
    // request's identifier would show up as a wrong ttid below.
    peer_->reply(0, frame(i).id, "code=AUTH\r\nttid=" + lktest::value_of(frame(i).pairs, "ttid"));
  }
  ASSERT_TRUE(wait_ended(kCount));
  for (size_t i = 0; i < kCount; ++i) {
    SCOPED_TRACE(i);
    const Outcome& o = rec_.requests[i];
    EXPECT_EQ(o.count, 1);
    EXPECT_EQ(o.event, LK_EVENT_RESPONSE);
    EXPECT_EQ(lktest::value_of(o.pairs, "ttid"), std::to_string(i));
  }
  // The order list holds request indexes as they ended: with six requests answered backwards,
  // index 5 comes first and index 0 last.
  EXPECT_EQ(rec_.order.front(), kCount - 1);
  EXPECT_EQ(rec_.order.back(), 0u);
}

TEST_F(ScriptedLink, ReplyBodiesArriveAsPairsTablesOrText) {
  struct Case {
    const char* body;
    int type;
  };
  // The first line decides the type: "code=AUTH" has an '=', "cardtype,mac_required" has a comma
  // and no '=', and "4:13-19:VISA" has neither.
  const Case cases[] = {
      {"code=AUTH\r\nverbiage=APPROVED\r\n", LK_RESPONSE_KVS},
      {"cardtype,mac_required\r\nVISA,no\r\n", LK_RESPONSE_CSV},
      {"4:13-19:VISA\n", LK_RESPONSE_RAW},
  };
  // The three requests are identical, so a difference in type can come only from the reply body.
  for (size_t i = 0; i < std::size(cases); ++i) send({{"action", "admin"}});
  ASSERT_TRUE(wait_frames(3));
  for (size_t i = 0; i < 3; ++i) peer_->reply(0, frame(i).id, cases[i].body);
  ASSERT_TRUE(wait_ended(3));
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(cases[i].body);
    const Outcome& o = rec_.requests[i];
    EXPECT_EQ(o.type, cases[i].type);
    if (o.type == LK_RESPONSE_KVS) {
      EXPECT_EQ(o.pairs, (Pairs{{"code", "AUTH"}, {"verbiage", "APPROVED"}}));
    } else {
      // Tables and plain text must arrive byte for byte, line endings included.
      EXPECT_EQ(o.text, cases[i].body);
    }
  }
}

TEST_F(ScriptedLink, StrayFramesAndLateRepliesEndNothing) {
  // Two timeouts far apart: advancing 5000 ms ends the 5 s request and leaves the 60 s one
  // pending, ready to show that the link still works after the strays.
  size_t late = send({{"action", "sale"}}, 5);
  size_t kept = send({{"action", "sale"}}, 60);
  ASSERT_TRUE(wait_frames(2));
  loop_.advance(5000);
  ASSERT_EQ(rec_.ended(), 1u);
  EXPECT_EQ(rec_.requests[late].event, LK_EVENT_TIMEOUT);
  // The late reply, one for an identifier never sent, one with no number, noise: all dropped.
  peer_->reply(0, frame(0).id, "code=AUTH\r\n");
  peer_->reply(0, "999999", "code=AUTH\r\n");
  peer_->reply(0, "x1", "code=AUTH\r\n");
  peer_->write_bytes(0, "garbage\x03");
  // The genuine reply goes last on the same link. Bytes arrive in order, so once it has ended its
  // request, the four strays before it have been read too.
  peer_->reply(0, frame(1).id, "code=DENY\r\n");
  ASSERT_TRUE(wait_ended(2));
  loop_.settle();
  // A count of 1 means that the late reply did not add a second event to the timeout.
  EXPECT_EQ(rec_.requests[late].count, 1);
  EXPECT_EQ(rec_.requests[kept].count, 1);
  EXPECT_EQ(lktest::value_of(rec_.requests[kept].pairs, "code"), "DENY");
  EXPECT_EQ(rec_.ended(), 2u);
}

// Requests sent after others have ended take over what those left behind (the frame buffer,
// the books' entries): each must still carry its own pairs and time out at its own time.
TEST_F(ScriptedLink, RequestsAfterOthersEndedKeepTheirOwnFramesAndTimeouts) {
  // Each memo is 40 copies of one letter (a, b, c), longer than the later requests' values, so
  // bytes left in a reused buffer would be seen in the next frames.
  for (int i = 0; i < 3; ++i)
    send({{"action", "void"}, {"memo", std::string(40, static_cast<char>('a' + i))}}, 60);
  ASSERT_TRUE(wait_frames(3));
  for (size_t i = 0; i < 3; ++i) peer_->reply(0, frame(i).id, "code=AUTH\r\n");
  ASSERT_TRUE(wait_ended(3));
  // The longer timeout is sent first, so the requests must end in the reverse of their sending
  // order: timeouts follow deadlines, not the order of entry.
  size_t slow = send({{"action", "sale"}, {"amount", "12.00"}}, 9);
  size_t fast = send({{"action", "void"}}, 4);
  ASSERT_TRUE(wait_frames(5));
  EXPECT_EQ(frame(3).pairs, (Pairs{{"action", "sale"}, {"amount", "12.00"}}));
  EXPECT_EQ(frame(4).pairs, (Pairs{{"action", "void"}}));
  std::set<std::string> ids;
  for (size_t i = 0; i < 5; ++i) ids.insert(frame(i).id);
  // Identifiers of ended requests must not come back, so five requests need five different ones.
  EXPECT_EQ(ids.size(), 5u);
  // The clock reaches 3999 ms with only the three answered requests ended, and one more
  // millisecond ends the 4 s request.
  loop_.advance(3999);
  EXPECT_EQ(rec_.ended(), 3u);
  loop_.advance(1);
  ASSERT_EQ(rec_.ended(), 4u);
  EXPECT_EQ(rec_.requests[fast].event, LK_EVENT_TIMEOUT);
  // Brings the clock to 8999 ms after the sends, and the last millisecond reaches the 9 s deadline
  // of the first one.
  loop_.advance(4999);
  EXPECT_EQ(rec_.ended(), 4u);
  loop_.advance(1);
  ASSERT_EQ(rec_.ended(), 5u);
  EXPECT_EQ(rec_.requests[slow].event, LK_EVENT_TIMEOUT);
  EXPECT_EQ(rec_.requests[slow].count, 1);
}

// The io-creation callback runs inside the send that starts the link; a request it sends on
// another connection goes out whole, and so does the one whose send it is in.
TEST_F(ScriptedLink, ASendFromTheIoCreationCallbackGoesOutWhole) {
  // A full exchange on conn_ brings its link up first, so the nested request later has a working
  // link to go out on.
  send({{"action", "sale"}});
  ASSERT_TRUE(wait_frames(1));
  peer_->reply(0, frame(0).id, "code=AUTH\r\n");
  ASSERT_TRUE(wait_ended(1));  // this link is up
  // The callback gets a single untyped argument, so the connection and its recorder travel
  // together in this struct. It lives on the stack and must outlast the other connection, which is
  // destroyed before the test returns.
  struct Nested {
    LK_conn_t* conn;
    lktest::Recorder* rec;
  } nested{conn_, &rec_};
  lktest::Recorder other_rec;
  LK_conn_t* other = lktest::make_conn(loop_.el(), &other_rec, "127.0.0.1", peer_->port(), ctx_);
  ASSERT_NE(other, nullptr);
  // It captures nothing, so it can be passed as a plain function pointer.
  auto send_nested = [](LK_conn_t*, K_io_t*, void* arg) {
    auto* n = static_cast<Nested*>(arg);
    lktest::send(n->conn, n->rec, {{"action", "void"}, {"memo", "nested"}});
  };
  LK_conn_set_iocreate_callback(other, send_nested, &nested);
  // This send starts the link, so the callback runs, and sends on conn_, before this call has
  // returned. State shared between two sends in progress would mix the memo "nested" with "outer".
  lktest::send(other, &other_rec, {{"action", "sale"}, {"memo", "outer"}});
  // Three frames over both links: the earlier sale and the nested void on link 0, and the outer
  // sale on link 1.
  ASSERT_TRUE(wait_frames(3));
  loop_.settle();
  ASSERT_EQ(peer_->links().size(), 2u);
  ASSERT_EQ(peer_->links()[0].frames.size(), 2u);
  EXPECT_EQ(peer_->links()[0].frames[1].pairs, (Pairs{{"action", "void"}, {"memo", "nested"}}));
  ASSERT_EQ(peer_->links()[1].frames.size(), 1u);
  EXPECT_EQ(peer_->links()[1].frames[0].pairs, (Pairs{{"action", "sale"}, {"memo", "outer"}}));
  // The outer request was not answered, so the destroy ends it. Settling delivers that event while
  // other_rec is still in scope, and the count must be exactly one.
  LK_conn_destroy(other);
  loop_.settle();
  EXPECT_EQ(other_rec.requests.at(0).count, 1);
}

TEST_F(ScriptedLink, ADeletedRequestGetsNoEventEvenWhenItsReplyComes) {
  // Built by hand because the helper returns an index, while this test needs the handle for the
  // delete.
  LK_trans_t* t = LK_trans_new(conn_);
  ASSERT_TRUE(LK_trans_set_param(t, "action", "sale"));
  ASSERT_TRUE(LK_trans_send(t));
  size_t after = send({{"action", "void"}});
  ASSERT_TRUE(wait_frames(2));
  // Deleted only after its frame has reached the peer, so a reply with a real but forgotten
  // identifier can follow.
  LK_trans_delete(t);
  // The deleted request is answered first; if that reply raised an event, it would have come
  // before the other request's ending.
  peer_->reply(0, frame(0).id, "code=AUTH\r\n");
  peer_->reply(0, frame(1).id, "code=AUTH\r\n");
  ASSERT_TRUE(wait_ended(1));
  loop_.settle();
  EXPECT_EQ(rec_.ended(), 1u);
  EXPECT_EQ(rec_.order[0], after);
}

TEST_F(ScriptedLink, ParamsThatWouldForgeALineOrFrameAreRefused) {
  LK_trans_t* t = LK_trans_new(conn_);
  ASSERT_NE(t, nullptr);
  // Besides the empty key these hold '=', which splits a pair, CR and LF, which end a line, and
  // STX, ETX and FS, which shape the frame. Some literals are split because a hex escape swallows
  // following hex digits: "\x02a" would be one character.
  const char* bad_keys[] = {"", "a=b", "a\rb", "a\nb", "\x02" "a", "a\x03", "a\x1c" "b"};
  for (const char* k : bad_keys) {
    // Printed in escaped form so that control characters are readable in a failure message.
    SCOPED_TRACE(testing::PrintToString(std::string(k)));
    EXPECT_FALSE(LK_trans_set_param(t, k, "v"));
  }
  EXPECT_FALSE(LK_trans_set_param(t, "key", nullptr));
  EXPECT_FALSE(LK_trans_set_param(t, nullptr, "v"));
  // A refused key does not spoil the request: it still takes a good pair and can be sent.
  EXPECT_TRUE(LK_trans_set_param(t, "action", "sale"));
  ASSERT_TRUE(LK_trans_send(t));
  EXPECT_FALSE(LK_trans_set_param(t, "amount", "1.00"));  // the frame has gone
  EXPECT_FALSE(LK_trans_send(t));                         // once only
  ASSERT_TRUE(wait_frames(1));
  // Nothing from the refused calls, before or after the send, may appear on the wire.
  EXPECT_EQ(frame(0).pairs, (Pairs{{"action", "sale"}}));
  LK_trans_delete(t);
}

TEST_F(ScriptedLink, DestroyEndsEveryRequestOutWithAnErrorAndStopsConnectionEvents) {
  size_t a = send({{"action", "sale"}});
  size_t b = send({{"action", "sale"}});
  ASSERT_TRUE(wait_frames(2));
  ASSERT_EQ(rec_.count(LK_EVENT_CONNECTED), 1);
  LK_conn_destroy(conn_);
  // Keeps TearDown from destroying the same connection twice.
  conn_ = nullptr;
  EXPECT_EQ(rec_.ended(), 0u);  // never from inside the call
  ASSERT_TRUE(wait_ended(2));
  loop_.settle();
  for (size_t i : {a, b}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rec_.requests[i].count, 1);
    EXPECT_EQ(rec_.requests[i].event, LK_EVENT_TRANS_ERROR);
    EXPECT_FALSE(rec_.requests[i].error.empty());
  }
  // The caller asked for the close, so no disconnected event follows the connected one.
  EXPECT_EQ(rec_.conn_events, std::vector<int>{LK_EVENT_CONNECTED});
  // The close must also reach the peer, not just the client's own books.
  EXPECT_TRUE(loop_.spin_until([&] { return peer_->links().at(0).ended; }));
}

TEST_F(ScriptedLink, AnIdleLinkClosesAndTheNextRequestMakesANewOne) {
  LK_conn_set_idle_timeout(conn_, 30);
  size_t first = send({{"action", "sale"}});
  ASSERT_TRUE(wait_frames(1));
  peer_->reply(0, frame(0).id, "code=AUTH\r\n");
  ASSERT_TRUE(wait_ended(1));
  // The idle time runs from the end of the last request: at 29999 ms the link is still up, and at
  // 30000 ms it is closed.
  loop_.advance(29999);
  EXPECT_EQ(LK_conn_status(conn_), LK_CONN_CONNECTED);
  loop_.advance(1);
  EXPECT_EQ(LK_conn_status(conn_), LK_CONN_DISCONNECTED);
  EXPECT_EQ(rec_.conn_events, (std::vector<int>{LK_EVENT_CONNECTED, LK_EVENT_DISCONNECTED}));
  ASSERT_TRUE(loop_.spin_until([&] { return peer_->links().at(0).ended; }));

  size_t second = send({{"action", "void"}});
  // One frame on the old link and one on the new. The second is read through links()[1], because
  // frame() sees only the first link.
  ASSERT_TRUE(wait_frames(2));
  ASSERT_EQ(peer_->links().size(), 2u);
  peer_->reply(1, peer_->links()[1].frames.at(0).id, "code=AUTH\r\n");
  ASSERT_TRUE(wait_ended(2));
  EXPECT_EQ(rec_.requests[first].event, LK_EVENT_RESPONSE);
  EXPECT_EQ(rec_.requests[second].event, LK_EVENT_RESPONSE);
  EXPECT_EQ(rec_.ios.size(), 2u);  // each link's I/O object was shown to the caller
  EXPECT_NE(rec_.ios[0], rec_.ios[1]);
}

TEST_F(ScriptedLink, ALinkThatNeverFinishesItsHandshakeTimesOutWithAConnectError) {
  // A peer that takes the TCP connection and never answers the TLS handshake.
  LK_conn_destroy(conn_);
  // Events of the old connection must land before the recorder is replaced, or they would be
  // counted in this test.
  loop_.settle();
  rec_ = lktest::Recorder();
  K_tls_ctx_destroy(ctx_);
  open(false);
  LK_conn_set_conn_timeout(conn_, 3);
  // The 60 s request timeouts lie far beyond the 3 s connect limit, so an ending at 3 s can come
  // only from that limit.
  size_t a = send({{"action", "sale"}}, 60);
  size_t b = send({{"action", "void"}}, 60);
  // Once the peer has the TCP link, the status must still be connecting, since the TLS handshake
  // is part of connecting.
  ASSERT_TRUE(loop_.spin_until([&] { return !peer_->links().empty(); }));
  EXPECT_EQ(LK_conn_status(conn_), LK_CONN_CONNECTING);
  loop_.advance(2999);
  EXPECT_EQ(rec_.ended(), 0u);
  loop_.advance(1);
  ASSERT_EQ(rec_.ended(), 2u);
  for (size_t i : {a, b}) EXPECT_EQ(rec_.requests[i].event, LK_EVENT_CONNECT_ERROR);
  // Two requests fail but the link reports one error, with no connected event before it.
  EXPECT_EQ(rec_.conn_events, std::vector<int>{LK_EVENT_ERROR});
  EXPECT_EQ(LK_conn_status(conn_), LK_CONN_DISCONNECTED);
  EXPECT_FALSE(lktest::conn_error(conn_).empty());
}

TEST(LinkCalls, BadArgumentsAreRefusedWithoutACallback) {
  lktest::VirtualLoop loop;
  struct Case {
    K_event_loop_t* el;
    LK_event_cb cb;
    const char* host;
    int port;
  };
  // Each row spoils one argument and leaves the others good, so a refusal can be tied to that
  // argument. Ports are tried just outside the range, at 0 and 65536, and below zero.
  const Case cases[] = {{nullptr, lktest::record, "h", 1},      {loop.el(), nullptr, "h", 1},
                        {loop.el(), lktest::record, nullptr, 1}, {loop.el(), lktest::record, "", 1},
                        {loop.el(), lktest::record, "h", 0},     {loop.el(), lktest::record, "h", 65536},
                        {loop.el(), lktest::record, "h", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    EXPECT_EQ(LK_conn_init(c.el, c.cb, c.host, c.port), nullptr);
  }
  lktest::Recorder rec;
  // 65535 is the highest port and must be accepted. No request is sent, so no link is started and
  // the event list checked at the end stays empty.
  LK_conn_t* conn = lktest::make_conn(loop.el(), &rec, "127.0.0.1", 65535, nullptr);
  ASSERT_NE(conn, nullptr);
  K_tls_ctx_t* server = lktest::ScriptedPeer::server_ctx();
  ASSERT_NE(server, nullptr);
  // A context made for the server side is refused for a client connection, and so is null.
  EXPECT_FALSE(LK_conn_set_tls_clientctx(conn, server));
  EXPECT_FALSE(LK_conn_set_tls_clientctx(conn, nullptr));
  K_tls_ctx_destroy(server);
  LK_conn_destroy(conn);
  // The calls take null without crashing: those that return something report failure, and the
  // others do nothing.
  EXPECT_EQ(LK_trans_new(nullptr), nullptr);
  EXPECT_FALSE(LK_trans_send(nullptr));
  LK_trans_delete(nullptr);
  LK_conn_destroy(nullptr);
  loop.settle();
  EXPECT_TRUE(rec.conn_events.empty());
}

}  // namespace
