// The deny list against the real process: a peer that connects too often is banned and refused,
// and malformed requests each get their refusal while the process stays up.

#include <ctime>

#include "store_testing.h"

namespace e2e {
namespace {

// Given to the process as its sharedsecret and used here to compute the proofs, so the two sides
// agree unless a case spoils something.
constexpr char kDenySecret[] = "e2e-secret";

// Waits until `b` appears at or after the first `a` in the output. The two parts let a test skip
// text that varies between them, such as a port number. Later occurrences of `a` are not tried.
bool logged(Halvani& h, const std::string& a, const std::string& b) {
  return h.process().wait_output([&](const std::string& out, const std::string&) {
    const size_t at = out.find(a);
    return at != std::string::npos && out.find(b, at) != std::string::npos;
  });
}

TEST(StoreDenyList, FortyOneConnectionsWithinTheSpanBanTheAddress) {
  Halvani h("\n[deny_list]\nallowlist =\n");
  ASSERT_TRUE(h.start()) << h.process().err();
  // The harness's readiness probes were connections too: the ban comes at the 41st in all.
  int accepted = 0;
  bool refused = false;
  // The bound of 45 leaves room past the 41st connection, and the loop ends at the first refusal.
  // With 3 readiness probes, for example, 37 passes succeed and the 38th is refused, so `accepted`
  // is 37; it can't exceed 40.
  for (int i = 0; i < 45 && !refused; ++i) {
    Peer p("127.0.0.1", h.port());
    // A refusal may show at any of three points: the connection fails, the send fails, or no reply
    // comes. A banned peer can still get through the TCP handshake, so connecting alone doesn't
    // count as accepted.
    if (p.connected() && p.send(stx_frame("P", "PING")) && !p.replies(1).empty())
      ++accepted;
    else
      refused = true;
  }
  EXPECT_TRUE(refused);
  EXPECT_LE(accepted, 40);
  ASSERT_TRUE(logged(h, "(ABORT) Disconnecting 127.0.0.1:",
                     "adding to ban list (expires "))
      << h.process().out();
  EXPECT_NE(h.process().out().find("): LIMIT EXCEEDED (CONNECT)"), std::string::npos);

  Peer next("127.0.0.1", h.port());
  // Sending may still succeed on a connection the process is about to drop, so only a send
  // followed by a reply would count as service.
  EXPECT_FALSE(next.send(stx_frame("P", "PING")) && !next.replies(1).empty());
  ASSERT_TRUE(logged(h, "(ABORT) 127.0.0.1:", "is banned (expires ")) << h.process().out();

  // The report, asked from the other loopback address.
  Peer admin("::1", h.port());
  ASSERT_TRUE(admin.send(stx_frame("B", "h_action=sysinfo\r\nh_sysinfo=banned\r\n")));
  const std::string report = admin.text(1);
  EXPECT_NE(report.find("ipaddr,ban_event,expire_ts"), std::string::npos) << report;
  // The match stops at the comma before the expiry time, which changes from run to run.
  EXPECT_NE(report.find("127.0.0.1,LIMIT EXCEEDED (CONNECT),"), std::string::npos) << report;
  stop(h);
}

// One row of the table below: the body to send and the two values its reply must carry. The name
// only labels a failure.
struct BadRequest {
  const char* name;
  std::string body;
  const char* errorcode;
  std::string verbiage;
};

// The id V and sequence 1 are fixed, so a proof that fits must be made over "versionV1" followed
// by the timestamp: action, id, sequence and time joined without separators.
std::string version_body(const std::string& ts, const std::string& proof) {
  return "h_action=version\r\nh_id=V\r\nh_req_sequence=1\r\nh_req_timestamp=" + ts +
         "\r\nh_req_hmacsha256=" + proof + "\r\n";
}

// Each malformed request gets its own refusal, again and again, and the process keeps answering.
TEST(StoreDenyList, MalformedRequestsAreRefusedAndTheProcessStaysUp) {
  Halvani h(std::string("sharedsecret = ") + kDenySecret + "\n");
  ASSERT_TRUE(h.start()) << h.process().err();
  const std::string ts = std::to_string(std::time(nullptr));
  // The correct proof for `ts`. The cases cut it to 20 of its 64 digits, pair it with another
  // timestamp or leave the timestamp out, so that each request is wrong in one respect.
  const std::string right = hmac_hex(kDenySecret, "versionV1" + ts);
  const std::string other = hmac_hex("another secret", "versionV1" + ts);
  const std::string money = "Must be numeric with or without cents. E.g. 'D.CC' or 'D'";
  // Values sit just past a limit where there is one: 129 digits against a maximum of 128. Replies
  // are matched to rows by position, so the order of rows is also the order of the ids C0 to C13.
  const BadRequest cases[] = {
      {"proof not hex", version_body(ts, std::string(64, 'z')), "FAILURE",
       "HMAC AUTHENTICATION FAILED"},
      {"proof of another secret", version_body(ts, other), "FAILURE",
       "HMAC AUTHENTICATION FAILED"},
      {"proof cut short", version_body(ts, right.substr(0, 20)), "FAILURE",
       "HMAC AUTHENTICATION FAILED"},
      {"timestamp not a number", version_body("soon", right), "INVALID_PARAM",
       "Timestamp out of range"},
      {"no proof", "h_action=version\r\nh_id=V\r\n", "MISSING_PARAM",
       "Missing parameter: h_req_hmacsha256"},
      {"no timestamp", "h_action=version\r\nh_id=V\r\nh_req_sequence=1\r\nh_req_hmacsha256=" +
                           right + "\r\n",
       "MISSING_PARAM", "Missing parameter: h_req_timestamp"},
      {"no action", "amount=1.00\r\n", "MISSING_PARAM", "Missing parameter: h_action"},
      {"unknown action", "h_action=nosuch\r\n", "INVALID_PARAM", "Unrecognized h_action: nosuch"},
      {"unknown sub-action", "h_action=sysinfo\r\nh_sysinfo=bogus\r\n", "INVALID_PARAM",
       "Unknown sysinfo action"},
      {"tab without sub-action", "h_action=tab\r\n", "MISSING_PARAM",
       "Missing parameter: h_tab"},
      {"oversized value", "h_action=txnrequest\r\namount=1.00\r\nordernum=" +
                              std::string(129, '7') + "\r\n",
       "INVALID_USE", "Length error 'ordernum' maximum length 128"},
      {"amount of the wrong type", "h_action=txnrequest\r\namount=abc\r\n", "INVALID_USE",
       "'amount' validation failure: " + money},
      {"card data from the client", "h_action=txnrequest\r\namount=1.00\r\ntrackdata=x\r\n",
       "INVALID_PARAM", "trackdata cannot be provided"},
      {"no credentials", "h_action=txnrequest\r\namount=1.00\r\n", "MISSING_PARAM",
       "Missing parameter: authenication data missing"},
  };
  constexpr int kRounds = 20;
  Peer p("127.0.0.1", h.port());
  std::string batch;
  for (size_t i = 0; i < std::size(cases); ++i)
    batch += stx_frame("C" + std::to_string(i), cases[i].body);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const size_t n = std::size(cases);
    ASSERT_TRUE(p.send(batch));
    // replies() returns all frames since the connection opened, not just the new ones, so the
    // count grows by 14 a round. In round 2 it waits for 42 replies and the checks start at index
    // 28.
    std::vector<StxReply> replies = p.replies(n * size_t(round + 1));
    // A missing or surplus reply stops the test here, before the indexing below could run past the
    // end.
    ASSERT_EQ(replies.size(), n * size_t(round + 1));
    for (size_t i = 0; i < n; ++i) {
      const StxReply& r = replies[n * size_t(round) + i];
      SCOPED_TRACE(cases[i].name);
      // All requests of a round go out in one send, so this also checks that the replies come back
      // in the order of the requests.
      EXPECT_EQ(r.id, "C" + std::to_string(i));
      // at() throws when the key is missing, which fails the test rather than comparing against an
      // empty string.
      EXPECT_EQ(r.pairs.at("h_errorcode"), cases[i].errorcode);
      EXPECT_EQ(r.pairs.at("verbiage"), cases[i].verbiage);
      EXPECT_EQ(r.pairs.at("code"), "DENY");
    }
  }
  // Asked on a new connection after 280 refusals, so it shows that the process still accepts
  // clients as well as answering the old one.
  EXPECT_EQ(ask(h.port(), "PING").pairs["verbiage"], "PONG");
  stop(h);
}

}  // namespace
}  // namespace e2e
