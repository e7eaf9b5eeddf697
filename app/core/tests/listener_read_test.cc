// Reading requests off TLS client connections: every encoding reaches the dispatcher and is
// answered in kind; malformed requests are refused in their encoding and the bytes after them
// are read at once, a run of stray bytes answered once; HTTP requests that cannot be answered
// or whose framing cannot be read close the connection; HTTP replies go out in request order;
// requests sent back to back are all taken; partial requests wait; the size limit disconnects.

#include "listener_testing.h"

namespace h::testing {
namespace {

// Each test here runs against a live listener over one or more client connections. It judges the
// outcome from two sides: `dispatch_`, which records the requests that got through, and `c.got`,
// which gathers the bytes the client received. A request that is refused shows up only in the
// second.
class ListenerRead : public ListenerTest {
 protected:
  void SetUp() override {
    ListenerTest::SetUp();
    // A fatal failure in SetUp makes the framework skip the test body, so no test goes on to
    // connect to a listener that did not start.
    ASSERT_TRUE(start(cert_lines())) << error_;
  }

  // `request` followed by a ping frame "z": what the client got once the ping's answer is in.
  std::string answer_before_ping(Client& c, const std::string& request) {
    // The ping works as a fence. It follows the request on the same connection, so once its answer
    // has arrived, whatever the request itself produced is already in `c.got`. That lets callers
    // check for a missing reply without waiting for a time to run out.
    c.send(request + stx("z", "PING"));
    // EXPECT and not ASSERT, because a fatal assertion can only return from a function whose
    // result is void. When the ping's answer never comes, the caller still gets what was received.
    EXPECT_TRUE(wait_text(c, "\x02z\x1c")) << c.got;
    std::string got = c.got;
    c.got.clear();
    // The last match is taken, and the text from it onwards is cut off. `c.got` has been cleared
    // by then, so the next call on this connection does not see this reply again.
    size_t ping = got.rfind("\x02z\x1c");
    return ping == std::string::npos ? got : got.substr(0, ping);
  }

  static bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }
};

// All cases share one connection, so the test also shows that the encoding is chosen for each
// request and not once for the connection: an STX frame, XML, JSON and REST can follow one
// another.
TEST_F(ListenerRead, EveryEncodingIsDispatchedAndAnsweredInKind) {
  struct Case {
    const char* name;
    std::string request;
    int kind;
    std::string id;
    std::string action;
    std::vector<std::string> reply;  // in this order
  };
  // Some literals are split after `\x02` because a hex escape takes in every hex digit that
  // follows: "\x02A1" would be read as one escape with the value 0x2A1, not as STX and "A1".
  // "\x02P" needs no split, since P is no hex digit.
  const Case cases[] = {
      {"STX frame",
       stx("A1", "h_action=txnrequest\r\namount=1.00\r\n"),
       COMM_TYPE_STD,
       "A1",
       "txnrequest",
       {"\x02"
        "A1\x1c",
        "h_errorcode=SUCCESS\r\n", "echo=txnrequest\r\n", "\x03"}},
      {"STX ping",
       stx("P", "ping and more"),
       COMM_TYPE_STD,
       "P",
       "ping",
       {"\x02P\x1c", "echo=ping\r\n"}},
      {"XML",
       http("POST", "/",
            "<PaymentTrans><Trans identifier=\"X1\"><h_action>txnrequest"
            "</h_action></Trans></PaymentTrans>"),
       COMM_TYPE_XML,
       "X1",
       "txnrequest",
       {"HTTP/1.1 200", "application/xml", "<PaymentResp>", "identifier=\"X1\"",
        "<echo>txnrequest</echo>"}},
      {"JSON",
       http("POST", "/", "{\"PaymentTrans\":{\"J1\":{\"h_action\":\"txnrequest\"}}}"),
       COMM_TYPE_JSON,
       "J1",
       "txnrequest",
       {"HTTP/1.1 200", "application/json", "\"PaymentResp\"", "\"J1\"", "\"txnrequest\""}},
      {"JSON after blanks",
       http("POST", "/cgi",
            " \r\n\t{\"KelvaraTrans\":{\"K\":{\"h_action\":"
            "\"ping\"}}}"),
       COMM_TYPE_JSON,
       "K",
       "ping",
       {"HTTP/1.1 200", "\"KelvaraResp\""}},
      {"REST",
       http("GET", "/api/v1/system/version"),
       COMM_TYPE_REST,
       "",
       "sysinfo",
       {"HTTP/1.1 200", "application/json", "\"echo\""}},
      {"CORS pre-flight",
       http("OPTIONS", "/api/v1/anything"),
       COMM_TYPE_REST,
       "",
       "staticresponse",
       {"HTTP/1.1 200", "Access-Control-Allow-Origin: *"}},
      {"method in lower case",
       http("post", "/", "{\"PaymentTrans\":{\"L\":{\"h_action\":\"ping\"}}}"),
       COMM_TYPE_JSON,
       "L",
       "ping",
       {"HTTP/1.1 200"}},
  };
  Client& c = connect();
  ASSERT_TRUE(c.connected);
  size_t n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::string got = answer_before_ping(c, k.request);
    // A case adds two dispatched requests, its own and the ping. After the first case n is 2 and
    // the request is at index 0; after the second n is 4 and it is at index 2. The count is
    // asserted first, so that the index below is in range.
    n += 2;
    ASSERT_EQ(dispatch_.size(), n);
    FakeDispatch::Seen& s = dispatch_.at(n - 2);
    EXPECT_EQ(s.kind, k.kind);
    EXPECT_EQ(s.id, k.id);
    EXPECT_EQ(s.action, k.action);
    size_t at = 0;
    for (const std::string& part : k.reply) {
      // Each part is searched for from the end of the one before it, so a part that is there but
      // out of order counts as missing. When a part is not found `at` stays put, and the remaining
      // parts are still checked.
      size_t found = got.find(part, at);
      EXPECT_NE(found, std::string::npos) << part << " in " << got;
      if (found != std::string::npos) at = found + part.size();
    }
  }
}

// H_ACTION and h_action are one key and the later value wins, so the action is "txnrequest" and
// three lines leave two entries. Looking up "amount" finds what was sent as "Amount".
TEST_F(ListenerRead, KeysOfOneRequestMatchWithoutRegardToCase) {
  Client& c = connect();
  answer_before_ping(c, stx("k", "H_ACTION=status\r\nAmount=1\r\nh_action=txnrequest\r\n"));
  ASSERT_EQ(dispatch_.size(), 2u);
  K_hash_dict_t* req = dispatch_.at(0).request.get();
  EXPECT_EQ(dispatch_.at(0).action, "txnrequest");
  EXPECT_EQ(K_hash_dict_count(req), 2u);
  EXPECT_STREQ(K_hash_dict_get(req, "amount"), "1");
}

// Refusals leave the connection open in every case here. They differ in how much of the request
// could be read: a frame with its FS is refused under its own id (E1), while a frame whose FS, STX
// or ETX is missing is refused with an empty id.
TEST_F(ListenerRead, MalformedRequestsAreRefusedAndWhatFollowsIsStillRead) {
  struct Case {
    const char* name;
    std::string request;
    std::string reply;  // "" when none can be written
    std::string warning;
    // REST without credentials is the one case that is refused and logged but not counted against
    // the peer.
    bool counted;  // a FAILURE event for the peer
  };
  // The pairs that the STX refusals have in common. A framing fault adds a verbiage line after
  // them that names the missing byte; a whole frame without pairs gets none.
  const std::string deny = "h_errorcode=INVALID_USE\r\ncode=DENY\r\n";
  const Case cases[] = {
      {"frame without pairs", stx("E1", "no pairs"),
       "\x02"
       "E1\x1c" +
           deny + "\x03",
       "Failed to parse TRANSACTION (STD) request data", true},
      {"frame without FS",
       "\x02"
       "abcdef\x03",
       "\x02\x1c" + deny + "verbiage=Missing FS\r\n\x03",
       "Failed to parse TRANSACTION (STD) request data", true},
      {"byte before STX", "#", "\x02\x1c" + deny + "verbiage=Missing STX\r\n\x03",
       "Failed to parse TRANSACTION (STD) request data", true},
      {"frame cut by the next STX",
       "\x02"
       "cut\x1ck=v",
       "\x02\x1c" + deny + "verbiage=Missing ETX\r\n\x03",
       "Failed to parse TRANSACTION (STD) request data", true},
      {"bad XML", http("POST", "/", "<PaymentTrans><Trans"), "Could not parse XML data",
       "Failed to parse TRANSACTION (XML) request data", true},
      {"two XML transactions",
       http("POST", "/",
            "<PaymentTrans><Trans identifier=\"1\"/><Trans identifier=\"2\"/>"
            "</PaymentTrans>"),
       "Zero or Multiple XML transactions detected! Only one XML transaction is allowed",
       "Failed to parse TRANSACTION (XML)", true},
      {"bad JSON", http("POST", "/", "{\"PaymentTrans\":"), "Could not parse JSON data",
       "Failed to parse TRANSACTION (JSON) request data", true},
      {"neither XML nor JSON", http("POST", "/", "hello"), "Could not parse request data",
       "Failed to parse TRANSACTION (JSON)", true},
      {"unknown REST route", http("GET", "/api/v1/nowhere"), "HTTP/1.1 404",
       "Failed to parse TRANSACTION (ReST - GET -> '/api/v1/nowhere'", true},
      {"REST without credentials", http("GET", "/api/v1/tab"), "HTTP/1.1 401",
       "Failed to parse TRANSACTION (ReST - GET -> '/api/v1/tab'", false},
  };
  Client& c = connect();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Clears the events of the case before, so that the FAILURE count below is for this request
    // alone.
    peer_.reset();
    const size_t before = dispatch_.size();
    // The ping sent behind the request matters to the frame without ETX: it is the ping's STX that
    // shows the frame to be cut short. The ping must still be answered, so that STX may not be
    // used up by the refusal.
    std::string got = answer_before_ping(c, k.request);
    if (k.reply.empty()) {
      EXPECT_EQ(got, "");
    } else {
      EXPECT_TRUE(has(got, k.reply)) << got;
    }
    EXPECT_EQ(dispatch_.size(), before + 1) << "only the ping is dispatched";
    EXPECT_TRUE(logged(k.warning)) << log();
    EXPECT_EQ(peer_.count(COMM_PEER_EVENT_FAILURE), k.counted ? 1 : 0);
    EXPECT_FALSE(c.ended);
  }
}

TEST_F(ListenerRead, TwoRequestsInOneRecordFirstMalformedBothAnswered) {
  Client& c = connect();
  c.send(stx("first", "") + stx("second", "h_action=ping\r\n"));
  ASSERT_TRUE(wait_text(c, "\x02second\x1c"));
  // The search text runs up to the closing ETX, so it matches only if the refusal holds these two
  // pairs and nothing more, under the id of the first frame.
  size_t first = c.got.find(
      "\x02"
      "first\x1c"
      "h_errorcode=INVALID_USE\r\ncode=DENY\r\n\x03");
  size_t second = c.got.find(
      "\x02second\x1c"
      "h_errorcode=SUCCESS");
  EXPECT_NE(first, std::string::npos) << c.got;
  EXPECT_LT(first, second);
  EXPECT_EQ(dispatch_.actions(), std::vector<std::string>{"ping"});
}

// Two STX frames, a JSON POST and a ping leave in one send. The end of each must be found exactly
// for the next one to be recognised, also where the stream changes from STX to HTTP and back.
TEST_F(ListenerRead, BackToBackRequestsAreTakenInOrderFromOneRead) {
  Client& c = connect();
  c.send(stx("a", "h_action=txnrequest") + stx("b", "h_action=status") +
         http("POST", "/", "{\"PaymentTrans\":{\"c\":{\"h_action\":\"cancel\"}}}") +
         stx("d", "PING"));
  // The ping is last in the stream, so its reply is the one to wait for before the positions of
  // the others are compared.
  ASSERT_TRUE(wait_text(c,
                        "\x02"
                        "d\x1c"));
  EXPECT_EQ(dispatch_.actions(),
            (std::vector<std::string>{"txnrequest", "status", "cancel", "ping"}));
  size_t a = c.got.find(
      "\x02"
      "a\x1c");
  size_t b = c.got.find(
      "\x02"
      "b\x1c");
  size_t json = c.got.find("\"c\"");
  size_t d = c.got.find(
      "\x02"
      "d\x1c");
  EXPECT_LT(a, b);
  EXPECT_LT(b, json);
  EXPECT_LT(json, d);
}

TEST_F(ListenerRead, PartialRequestsWaitForTheirLastByte) {
  Client& c = connect();
  // STX, "w", FS, the three bytes of "k=v" and ETX make the 7 bytes; the first send below holds
  // back only the ETX.
  const std::string frame = stx("w", "k=v");  // 7 bytes
  c.send(frame.substr(0, 6));
  // Waiting for the buffer to hold 6 bytes proves that the listener has read them. Without it, the
  // checks for no dispatch and no reply could pass merely because the bytes had not arrived yet.
  ASSERT_TRUE(pump_until([] { return listen::TEST_buffered() == 6; }));
  settle();
  EXPECT_EQ(dispatch_.size(), 0u);
  EXPECT_EQ(c.got, "");
  c.send(frame.substr(6));
  ASSERT_TRUE(wait_dispatched(1));
  EXPECT_EQ(listen::TEST_buffered(), 0u);

  // An HTTP request that comes in pieces, its body last.
  const std::string post = http("POST", "/", "{\"PaymentTrans\":{\"h\":{\"h_action\":\"ping\"}}}");
  // The first 20 bytes end inside the headers. The next send starts at 20 and is size - 21 long,
  // which brings the total to size - 1, so just the last byte of the body is missing. The buffered
  // count has to include what the HTTP reader has taken in already.
  c.send(post.substr(0, 20));
  ASSERT_TRUE(pump_until([] { return listen::TEST_buffered() == 20; }));
  c.send(post.substr(20, post.size() - 21));
  ASSERT_TRUE(pump_until([&post] { return listen::TEST_buffered() == post.size() - 1; }));
  settle();
  EXPECT_EQ(dispatch_.size(), 1u);
  c.send(post.substr(post.size() - 1));
  ASSERT_TRUE(wait_dispatched(2));
  EXPECT_EQ(dispatch_.at(1).kind, COMM_TYPE_JSON);
}

// REQUEST and ACTION events are counted apart. Status and ping raise an ACTION each, hence 2, but
// no REQUEST and no log line; a txnrequest raises both.
TEST_F(ListenerRead, StatusAndPingAreNeitherLoggedNorCountedAsRequests) {
  Client& c = connect();
  answer_before_ping(c, stx("s", "h_action=status\r\nh_id=1"));
  EXPECT_FALSE(logged("TRANSACTION (STD) parsed"));
  EXPECT_EQ(peer_.count(COMM_PEER_EVENT_REQUEST), 0);
  EXPECT_EQ(peer_.count(COMM_PEER_EVENT_ACTION), 2);

  // The reset leaves only the events of the txnrequest and its ping. REQUEST must come before
  // ACTION for the same request, and the size is asserted because the two entries are read by
  // index.
  peer_.reset();
  answer_before_ping(c, stx("t", "h_action=txnrequest\r\npassword=secret"));
  EXPECT_TRUE(logged("TRANSACTION (STD) parsed"));
  EXPECT_TRUE(logged("REQ: ")) << log();
  // The request is logged, but the value of its password field must not appear anywhere in the
  // log.
  EXPECT_FALSE(logged("secret"));
  std::vector<FakePeer::Event> events = peer_.events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0].type, COMM_PEER_EVENT_REQUEST);
  EXPECT_EQ(events[1].type, COMM_PEER_EVENT_ACTION);
  EXPECT_EQ(events[1].action, H_ACTION_TXNREQUEST);

  // A CORS pre-flight is not counted as an action either.
  peer_.reset();
  answer_before_ping(c, http("OPTIONS", "/api/v1/x"));
  EXPECT_EQ(peer_.count(COMM_PEER_EVENT_ACTION), 1);  // the ping's
}

// The ban is set off by the first request's own ACTION event, which comes before dispatch, so not
// even that request is dispatched. The second frame was sent along with it; an ACTION count of 1
// shows that reading stopped there.
TEST_F(ListenerRead, PeerBannedByItsActionIsNotDispatched) {
  peer_.ban_on(COMM_PEER_EVENT_ACTION);
  Client& c = connect();
  c.send(stx("a", "h_action=txnrequest") + stx("b", "h_action=txnrequest"));
  EXPECT_TRUE(wait_end(c));
  EXPECT_EQ(dispatch_.size(), 0u);
  EXPECT_EQ(peer_.count(COMM_PEER_EVENT_ACTION), 1);
}

// The dispatcher sees the first request but refuses to link it, which leaves nothing to carry a
// reply. The listener disconnects and does not go on to the second frame, though it was sent
// together with the first.
TEST_F(ListenerRead, RequestThatCannotBeLinkedDisconnects) {
  dispatch_.refuse = true;
  Client& c = connect();
  c.send(stx("a", "h_action=txnrequest") + stx("b", "h_action=txnrequest"));
  EXPECT_TRUE(wait_end(c));
  EXPECT_EQ(dispatch_.size(), 1u);
}

// The search resumes one byte after the start of a match, so overlapping matches count: "aa" is
// found twice in "aaa". The texts searched for in these tests cannot overlap themselves.
size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// `id` becomes the transaction's key in the document and comes back in the reply, which is how
// tests tell the replies on one connection apart. `headers` are whole header lines, each with its
// own CRLF.
std::string json_post(const std::string& id, const std::string& headers = "") {
  return http("POST", "/", "{\"PaymentTrans\":{\"" + id + "\":{\"h_action\":\"ping\"}}}", headers);
}

TEST_F(ListenerRead, UnanswerableHttpRequestClosesOnceTheRepliesBeforeItAreOut) {
  const struct {
    const char* name;
    std::string request;
  } cases[] = {
      {"GET outside the REST prefix", http("GET", "/index.html")},
      {"POST without body", http("POST", "/")},
      {"POST of blanks", http("POST", "/", "  \r\n ")},
  };
  // With `hold` set, the dispatcher keeps each request until the test calls reply() with its
  // index. This keeps request F unanswered for as long as the test needs.
  dispatch_.hold = true;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    peer_.reset();
    const size_t before = dispatch_.size();
    // A new connection for each case, since each one ends with the listener closing it.
    // `dispatch_` lives on across the cases, so F is at index `before`, not at 0.
    Client& c = connect();
    c.send(json_post("F") + k.request + stx("z", "PING"));
    ASSERT_TRUE(wait_dispatched(before + 1));
    settle();
    // Closing at once would lose the reply that F is still owed. The close therefore waits behind
    // F, while the ping after the bad request stays unread the whole time.
    EXPECT_FALSE(c.ended) << "the reply before it is still to come";
    dispatch_.reply(before, {{"h_errorcode", "SUCCESS"}});
    EXPECT_TRUE(wait_end(c));
    EXPECT_EQ(count_of(c.got, "HTTP/1.1 "), 1u) << c.got;
    EXPECT_NE(c.got.find("\"F\""), std::string::npos) << c.got;
    EXPECT_EQ(dispatch_.size(), before + 1) << "nothing after it is read";
    EXPECT_TRUE(logged("Failed to parse TRANSACTION (Unknown) request data"));
    EXPECT_EQ(peer_.count(COMM_PEER_EVENT_FAILURE), 1);
  }
}

TEST_F(ListenerRead, HttpFramingFaultGetsOneBareRefusalAndTheConnectionCloses) {
  // A complete, valid request placed behind each faulty one. If the listener guessed where the
  // faulty request ends and read on, this one would be dispatched and the count would show it.
  const std::string hidden = http("GET", "/api/v1/system/version");
  // In these cases the end of the request cannot be told, or its headers are too long. With
  // lengths 3 and 4 before "abcd", the next request would start at "d" or just after it, depending
  // on which length is believed, so no later byte can be taken as the start of a request.
  const struct {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"both framings",
       "POST /api/v1/system HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
       "Content-Length: 3\r\n\r\n0\r\n\r\n" +
           hidden,
       400},
      {"two lengths",
       "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd" + hidden, 400},
      {"bad chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n" + hidden,
       400},
      {"unknown version", "POST / HTTP/7.0\r\nHost: x\r\n\r\n" + hidden, 400},
      {"header past the limit",
       "GET /api/v1/system/version HTTP/1.1\r\nX: " + std::string(200000, 'h') + "\r\n\r\n" +
           hidden,
       431},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    peer_.reset();
    const size_t before = dispatch_.size();
    Client& c = connect();
    c.send(k.request);
    EXPECT_TRUE(wait_end(c));
    // The whole received text is compared, not searched, so a second reply or any extra header
    // would fail the test. The refusal has no body because the encoding of the request is not
    // known.
    EXPECT_EQ(c.got, "HTTP/1.1 " + std::to_string(k.status) + " " + K_http_status_text(k.status) +
                         "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(dispatch_.size(), before) << "the request hidden after it is not run";
    EXPECT_TRUE(logged("Failed to parse TRANSACTION (Unknown) request data"));
    EXPECT_EQ(peer_.count(COMM_PEER_EVENT_FAILURE), 1);
  }
}

TEST_F(ListenerRead, HttpRepliesGoOutInTheOrderOfTheirRequests) {
  dispatch_.hold = true;
  Client& c = connect();
  // Five requests in one send: A, B, a bad document, C and a framing fault. Only A, B and C reach
  // the dispatcher, at indexes 0, 1 and 2; the other two are answered by the listener itself and
  // still have to wait for their turn.
  c.send(json_post("A") + json_post("B") + http("POST", "/", "{\"PaymentTrans\":") +
         json_post("C") + "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n");
  ASSERT_TRUE(wait_dispatched(3));
  settle();
  EXPECT_EQ(c.got, "") << "the refusal of the bad document waits for A and B";
  // C and B are answered in reverse order while A is pending, so nothing may be sent yet. A's
  // reply then releases all the others, and the framing fault at the end closes the connection.
  dispatch_.reply(2, {{"r", "c"}});
  dispatch_.reply(1, {{"r", "b"}});
  settle();
  EXPECT_EQ(c.got, "");
  dispatch_.reply(0, {{"r", "a"}});
  ASSERT_TRUE(wait_end(c));
  const size_t a = c.got.find("\"A\":{");
  const size_t b = c.got.find("\"B\":{");
  const size_t bad = c.got.find("Could not parse JSON data");
  const size_t cc = c.got.find("\"C\":{");
  const size_t refusal = c.got.find("HTTP/1.1 400 Bad Request\r\nConnection: close\r\n");
  // npos is the largest size_t. With the refusal known to be found, the chain of comparisons below
  // also proves that each of the other four was found.
  ASSERT_NE(refusal, std::string::npos) << c.got;
  EXPECT_LT(a, b);
  EXPECT_LT(b, bad);
  EXPECT_LT(bad, cc);
  EXPECT_LT(cc, refusal);
}

TEST_F(ListenerRead, HttpRequestEndedWithoutReplyClosesAfterTheRepliesBeforeIt) {
  dispatch_.hold = true;
  Client& c = connect();
  c.send(json_post("A") + json_post("B") + json_post("C"));
  ASSERT_TRUE(wait_dispatched(3));
  // Taking B's state out and destroying it leaves a gap in the order of replies. An HTTP client
  // matches replies to requests by order alone, so the gap cannot be skipped: A's reply may still
  // go out, and then the connection has to close.
  comm_state_destroy(dispatch_.take(1));  // B's transaction ends without a reply
  // C's reply would be taken for B's: it never goes out.
  dispatch_.reply(2, {{"r", "c"}});
  settle();
  EXPECT_EQ(c.got, "");
  EXPECT_FALSE(c.ended);
  dispatch_.reply(0, {{"r", "a"}});
  ASSERT_TRUE(wait_end(c));
  EXPECT_NE(c.got.find("\"A\":{"), std::string::npos);
  EXPECT_EQ(count_of(c.got, "HTTP/1.1 "), 1u) << c.got;
}

TEST_F(ListenerRead, ClientThatAsksToCloseGetsConnectionCloseThenTheEnd) {
  const std::string body = "{\"PaymentTrans\":{\"K\":{\"h_action\":\"ping\"}}}";
  // The header block is left open, without its blank line, so that a case can add a Connection
  // header before it ends the block with CRLF.
  const std::string old_post =
      "POST / HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  const struct {
    const char* name;
    std::string request;
    bool closes;
  } cases[] = {
      {"Connection: close", json_post("K", "Connection: close\r\n"), true},
      {"HTTP/1.0", old_post + "\r\n" + body, true},
      {"HTTP/1.0 with keep-alive", old_post + "Connection: keep-alive\r\n\r\n" + body, false},
      {"pre-flight with close", http("OPTIONS", "/api/v1/x", "", "Connection: close\r\n"), true},
      {"refused document with close", http("POST", "/", "<PaymentTrans>", "Connection: close\r\n"),
       true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Client& c = connect();
    // The ping shows whether the listener reads on: it must stay unanswered where the connection
    // closes and be answered where it is kept.
    c.send(k.request + stx("z", "PING"));
    if (k.closes) {
      EXPECT_TRUE(wait_end(c));
      // This holds for the refused document too: a document that cannot be parsed is answered with
      // status 200 and its error in the body.
      EXPECT_EQ(count_of(c.got, "HTTP/1.1 200 OK\r\n"), 1u) << c.got;
      EXPECT_NE(c.got.find("\r\nConnection: close\r\n"), std::string::npos) << c.got;
      EXPECT_EQ(c.got.find("\x02z"), std::string::npos) << "nothing after it is read";
    } else {
      EXPECT_TRUE(wait_text(c, "\x02z\x1c"));
      EXPECT_EQ(c.got.find("Connection: close"), std::string::npos) << c.got;
      EXPECT_FALSE(c.ended);
    }
  }
}

TEST_F(ListenerRead, RunOfStrayBytesIsAnsweredOnceHoweverItArrives) {
  Client& c = connect();
  c.send(std::string(1000, 'x'));
  ASSERT_TRUE(wait_text(c, "verbiage=Missing STX"));
  // An empty buffer shows that stray bytes are dropped as they are read, and that the first run
  // was taken in before the next send continues it.
  ASSERT_TRUE(pump_until([] { return listen::TEST_buffered() == 0; }));
  // The same run goes on in the next read, up to a method name split between two reads.
  c.send(std::string(1000, 'y') + "PO");
  // "PO" may be the start of POST, so these two bytes are kept while the 1000 before them are
  // dropped. The next send begins at "ST", and the request is whole again.
  ASSERT_TRUE(pump_until([] { return listen::TEST_buffered() == 2; }));
  c.send(json_post("J").substr(2));
  ASSERT_TRUE(wait_text(c, "\"J\""));
  // Another run after a request is another refusal.
  c.send("zzz" + stx("p", "PING"));
  // The bytes x and y form one run and "zzz" after the request another, which gives two refusals,
  // two warnings and two FAILURE events for more than 2000 stray bytes.
  ASSERT_TRUE(wait_text(c, "\x02p\x1c"));
  EXPECT_EQ(count_of(c.got, "verbiage=Missing STX"), 2u) << c.got;
  EXPECT_EQ(count_of(log(), "Failed to parse TRANSACTION (STD) request data"), 2u);
  EXPECT_EQ(peer_.count(COMM_PEER_EVENT_FAILURE), 2);
  EXPECT_FALSE(c.ended);
}

// Each malformed run is answered; the fifth, or 16 KiB of stray bytes, closes the connection.
TEST_F(ListenerRead, MalformedInputPastItsBoundsClosesTheConnection) {
  std::string stray_and_ping, frames_without_fs, cut_frames;
  // Six faults of each kind, one more than the bound, so that the refusal count of 5 shows the
  // listener stopped and did not merely run out of input.
  for (int i = 0; i < 6; ++i) {
    stray_and_ping += "#" + stx("p", "PING");
    frames_without_fs += "\x02no-fs\x03";
    cut_frames +=
        "\x02"
        "cut";
  }
  // In the first case a ping follows each stray byte; the fifth byte closes the connection, so
  // four pings are answered. A good request in between does not set the count back. The last case
  // is a single run, refused once, and it is closed for its length.
  const struct {
    const char* name;
    std::string bytes;
    std::string refusal;
    size_t refusals;
    size_t pings;
  } cases[] = {
      {"stray bytes between requests", stray_and_ping, "verbiage=Missing STX", 5, 4},
      {"frames without FS", frames_without_fs, "verbiage=Missing FS", 5, 0},
      {"frames cut short", cut_frames + stx("p", "PING"), "verbiage=Missing ETX", 5, 0},
      {"64 KiB of stray bytes", std::string(65536, 'x') + stx("p", "PING"), "verbiage=Missing STX",
       1, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The log runs on from case to case, so only the lines added by this one are counted. For the
    // first case the bound is 2 * 5 + 4 + 3 = 17 lines, which keeps bad input from filling the
    // log.
    const size_t lines_before = count_of(log(), "\n");
    Client& c = connect();
    c.send(k.bytes);
    EXPECT_TRUE(wait_end(c));
    EXPECT_EQ(count_of(c.got, k.refusal), k.refusals) << c.got.substr(0, 400);
    EXPECT_EQ(count_of(c.got, "\x02p\x1c"), k.pings);
    EXPECT_TRUE(logged("Too many malformed requests"));
    // Per refusal its warning and its reply's line; then the warning that closes, and the
    // connection's open and close lines.
    EXPECT_LE(count_of(log(), "\n") - lines_before, 2 * k.refusals + k.pings + 3) << log();
  }
}

// Starts no listener in SetUp, because every case below needs one with its own req_max_size.
class ListenerSizeLimit : public ListenerTest {};

TEST_F(ListenerSizeLimit, MoreBufferedThanTheLimitDisconnects) {
  const std::string body = "{\"PaymentTrans\":{\"s\":{\"h_action\":\"ping\",\"pad\":\"" +
                           std::string(300, 'x') + "\"}}}";
  const std::string post = http("POST", "/", body);
  struct Case {
    std::string lines;
    std::string bytes;
    bool cut;
  };
  // The first frame is 208 bytes long and the second 98, against a limit of 100. The POST cases
  // set the limit 10 bytes below its size and then exactly at it: a request as large as the limit
  // still passes. A limit of 0 turns the check off.
  const Case cases[] = {
      {"req_max_size=100\n", stx("big", "k=" + std::string(200, 'v')), true},
      {"req_max_size=100\n", stx("big", "k=" + std::string(90, 'v')), false},
      // The part of an HTTP request its reader holds counts too.
      {"req_max_size=" + std::to_string(post.size() - 10) + "\n", post, true},
      {"req_max_size=" + std::to_string(post.size()) + "\n", post, false},
      {"req_max_size=0\n", post + stx("x", "k=" + std::string(200000, 'v')), false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.lines + std::to_string(k.bytes.size()));
    ASSERT_TRUE(start(cert_lines() + k.lines)) << error_;
    Client& c = connect();
    const size_t before = dispatch_.size();
    c.send(k.bytes);
    if (k.cut) {
      EXPECT_TRUE(wait_end(c));
      // A request over the limit gets no refusal in any encoding; the connection just ends, with a
      // warning and a FAILURE event.
      EXPECT_EQ(c.got, "");
      EXPECT_TRUE(logged("Request data exceeds allowed size"));
      EXPECT_EQ(peer_.count(COMM_PEER_EVENT_FAILURE), 1);
      EXPECT_EQ(dispatch_.size(), before);
    } else {
      EXPECT_TRUE(wait_dispatched(before + 1));
      EXPECT_FALSE(c.ended);
    }
    // Undoes start() by hand, so that the next case can start afresh with other settings. The
    // client handles are destroyed before the list that holds them is cleared, and logging is shut
    // down before its directory is removed. `dispatch_` is not reset, which is why `before` is
    // taken for each case.
    for (Client& cl : clients_) K_io_destroy(cl.io);
    clients_.clear();
    comm_deinit();
    h_logging_deinit();
    std::filesystem::remove_all(logs_);
    h_settings_destroy();
    peer_.reset();
  }
}

}  // namespace
}  // namespace h::testing
