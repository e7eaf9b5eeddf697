// Accepted connections: the open and close lines, the connection limit, banned peers, the idle
// and request-receive timers on the virtual clock, clients that fail the TLS handshake, and
// PROXY-relayed clients.

#include "listener_testing.h"

namespace h::testing {
namespace {

// Runs the listener against real loopback clients and checks what becomes of each connection:
// whether it is admitted, when it is closed, what is logged and what is counted against the peer.
// A test starts the listener with extra settings, connects clients, and waits for the server to
// reach a known state before it moves the clock. Timeouts are tested from both sides, one
// millisecond before they are due and then exactly on time. Tests with several cases tear the
// setup down after each one, so the next can start with other settings.
class ListenerConn : public ListenerTest {
 protected:
  // The id ties the answer to this request. An answer also proves that the server has finished its
  // side of the handshake, which under TLS 1.3 can be later than the client's.
  bool roundtrip(Client& c, const std::string& id) {
    c.send(stx(id, "PING"));
    return wait_text(c, "\x02" + id + "\x1c");
  }
  // The client's own end of the socket is the peer address the server logs. Tests also call this
  // after the connection has ended, so the client's io must not have been destroyed yet.
  static std::string local(const Client& c) {
    return "127.0.0.1:" + std::to_string(K_io_local_port(c.io));
  }
  // Moves the clock and lets the sockets carry out what the timers did.
  void advance(int64_t ms) {
    K_event_loop_advance_ms(el_, ms);
    settle();
  }
};

TEST_F(ListenerConn, OpenAndCloseLinesNameThePeer) {
  ASSERT_TRUE(start(cert_lines())) << error_;
  Client& c = connect();
  // Waiting for an answer makes sure the OPEN line has been written before the log is searched.
  ASSERT_TRUE(roundtrip(c, "1"));
  const std::string addr = local(c);
  EXPECT_TRUE(logged("(OPEN) " + addr + " (")) << log();
  EXPECT_TRUE(logged(" - (TLSv1.3: ")) << log();
  EXPECT_TRUE(logged(" - session not reused)")) << log();

  // These 3000 ms are the only time that passes on the clock, hence the "(3s)" in the CLOSE line.
  K_event_loop_advance_ms(el_, 3000);
  K_io_disconnect(c.io);
  ASSERT_TRUE(pump_until([] { return listen::TEST_connection_count() == 0; }));
  EXPECT_TRUE(logged("(CLOSE) " + addr + " CLEAN (3s) - ")) << log();
  EXPECT_EQ(comm::TEST_records(), 0u) << "the record goes with the connection";

  // IPv6 peers are logged in brackets, which keeps the port apart from the colons of the address.
  if (have_ipv6()) {
    Client& v6 = connect("::1", K_IO_NET_IPV6);
    ASSERT_TRUE(roundtrip(v6, "2"));
    EXPECT_TRUE(logged("(OPEN) [::1]:" + std::to_string(K_io_local_port(v6.io)) + " ("));
  }
}

TEST_F(ListenerConn, ConnectionLimitRefusesTheOneOverIt) {
  struct Case {
    const char* lines;
    int clients;
    int admitted;
  };
  // A limit of 2 turns away the third client. Zero means no limit, and so does a value that is not
  // a number.
  const Case cases[] = {
      {"max_conns=2\n", 3, 2},
      {"max_conns=0\n", 5, 5},
      {"max_conns=many\n", 4, 4},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.lines);
    ASSERT_TRUE(start(cert_lines() + k.lines)) << error_;
    // All clients connect before any is checked and they stay open, so the limit is measured
    // against connections held at the same time.
    for (int i = 0; i < k.clients; ++i) connect();
    for (int i = 0; i < k.clients; ++i) {
      Client& c = clients_[static_cast<size_t>(i)];
      if (i < k.admitted) {
        // The check of connected comes first, so no request is sent over a refused connection.
        EXPECT_TRUE(c.connected && roundtrip(c, std::to_string(i))) << i;
      } else {
        EXPECT_FALSE(c.connected) << i;
        EXPECT_TRUE(logged("(ABORT) " + local(c) + " Exceeds maximum allowed connections"));
      }
    }
    EXPECT_EQ(listen::TEST_connection_count(), static_cast<size_t>(k.admitted));
    // The clients go first, then the listener, the log and the settings, which leaves nothing of
    // this case for the next start.
    for (Client& c : clients_) K_io_destroy(c.io);
    clients_.clear();
    comm_deinit();
    h_logging_deinit();
    h_settings_destroy();
  }
}

TEST_F(ListenerConn, BannedPeerIsClosedWithoutAWord) {
  ASSERT_TRUE(start(cert_lines())) << error_;
  peer_.ban("127.0.0.1");
  Client& banned = connect();
  EXPECT_FALSE(banned.connected);
  // A peer that is already banned is turned away before its connect event is counted.
  EXPECT_EQ(peer_.count(COMM_PEER_EVENT_CONNECT), 0);

  // The connect event itself may ban the peer.
  peer_.reset();
  peer_.ban_on(COMM_PEER_EVENT_CONNECT);
  Client& counted = connect();
  EXPECT_FALSE(counted.connected);
  // Here the event is counted once, and the ban it brings about already applies to the connection
  // that caused it.
  EXPECT_EQ(peer_.count(COMM_PEER_EVENT_CONNECT), 1);
  EXPECT_EQ(listen::TEST_connection_count(), 0u);
  EXPECT_EQ(dispatch_.size(), 0u);
}

TEST_F(ListenerConn, IdleClientIsDisconnectedAfterItsTimeout) {
  struct Case {
    const char* name;
    std::string lines;
    std::string sent;  // before idling
    int64_t quiet_ms;  // still connected after this long
    int64_t fire_ms;   // then gone after this much more (0: never)
  };
  // The default is 30 seconds (29999 + 1 ms) and the configured one 5 seconds (4999 + 1). The two
  // cases that send something show that the idle timer also runs after an answer, be it a reply or
  // a refusal. Zero turns the timer off.
  const Case cases[] = {
      {"default, silent client", "", "", 29999, 1},
      {"configured, silent client", "idle_conn_timeout=5\n", "", 4999, 1},
      {"after an answered request", "idle_conn_timeout=5\n", stx("a", "PING"), 4999, 1},
      {"after a malformed request", "idle_conn_timeout=5\n", stx("bad", "x"), 4999, 1},
      {"never", "idle_conn_timeout=0\n", "", 200000, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(start(cert_lines() + k.lines)) << error_;
    Client& c = connect();
    ASSERT_TRUE(c.connected);
    if (!k.sent.empty()) {
      c.send(k.sent);
      // The answer must have arrived before the clock moves, or the time would run against a
      // request still being handled and not against an idle client.
      ASSERT_TRUE(wait_bytes(c, 1));
    }
    advance(k.quiet_ms);
    EXPECT_FALSE(c.ended);
    if (k.fire_ms) {
      advance(k.fire_ms);
      EXPECT_TRUE(wait_end(c));
      EXPECT_TRUE(logged("(IDLE DISCONNECT) " + local(c))) << log();
    }
    // Being idle is no offence: the disconnect is logged but not counted as a connection failure.
    EXPECT_EQ(peer_.count(COMM_PEER_EVENT_FAILURE_CONNECTION), 0);
    end_case();
  }
}

TEST_F(ListenerConn, HalfSentRequestTimesOutAndCountsAgainstThePeer) {
  struct Case {
    const char* name;
    std::string lines;
    int64_t quiet_ms;
  };
  // The receive timeout is 12 seconds by default (11999 + 1 ms) and 3 seconds when configured
  // (2999 + 1).
  const Case cases[] = {
      {"default", "", 11999},
      {"configured", "req_receive_timeout=3\n", 2999},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(start(cert_lines() + k.lines)) << error_;
    Client& c = connect();
    // The closing \x03 is left out, so the server has to keep waiting for the rest of the request.
    c.send(
        "\x02"
        "half\x1c"
        "h_action=txnrequest\r\namount=1");
    // The timer starts when the first bytes arrive. Moving the clock before the server has
    // buffered them would start it late, and it would not fire at the expected millisecond.
    ASSERT_TRUE(pump_until([] { return listen::TEST_buffered() > 0; }));
    advance(k.quiet_ms);
    EXPECT_FALSE(c.ended);
    advance(1);
    EXPECT_TRUE(wait_end(c));
    EXPECT_TRUE(logged("(REQUEST TIMEOUT DISCONNECT) " + local(c))) << log();
    // Unlike an idle disconnect, a request left unfinished counts against the peer, and it never
    // gets as far as dispatch.
    EXPECT_EQ(peer_.count(COMM_PEER_EVENT_FAILURE_CONNECTION), 1);
    EXPECT_EQ(dispatch_.size(), 0u);
    end_case();
  }
}

TEST_F(ListenerConn, WholeRequestStopsTheReceiveTimer) {
  // The idle timeout is raised to 20 seconds so that it cannot close the connection during the 10
  // seconds waited at the end.
  ASSERT_TRUE(start(cert_lines() + "req_receive_timeout=3\nidle_conn_timeout=20\n")) << error_;
  Client& c = connect();
  // The request arrives in two pieces: the timer runs from the first and stops once it is whole.
  c.send(
      "\x02"
      "p\x1c"
      "PI");
  ASSERT_TRUE(pump_until([] { return listen::TEST_buffered() > 0; }));
  advance(2000);
  c.send("NG\x03");
  ASSERT_TRUE(wait_text(c, "\x02p\x1c"));
  // Brings the total to 12 seconds since the first piece, far beyond the 3 second limit, so a
  // timer still running would have fired.
  advance(10000);
  EXPECT_FALSE(c.ended);
  EXPECT_FALSE(logged("(REQUEST TIMEOUT DISCONNECT)"));
}

TEST_F(ListenerConn, RefusedRequestLeavesNoReceiveTimerRunning) {
  // With idle time at 60 seconds, only a leftover receive timer, 12 seconds by default, could end
  // the connection within the 20 seconds below.
  ASSERT_TRUE(start(cert_lines() + "idle_conn_timeout=60\n")) << error_;
  Client& c = connect();
  c.send(stx("bad", "x"));
  ASSERT_TRUE(wait_text(c, "INVALID_USE"));
  advance(20000);
  EXPECT_FALSE(c.ended);
  EXPECT_FALSE(logged("(REQUEST TIMEOUT DISCONNECT)"));
  EXPECT_EQ(peer_.count(COMM_PEER_EVENT_FAILURE_CONNECTION), 0);
}

TEST_F(ListenerConn, PlainClientFailsTheHandshake) {
  struct Case {
    const char* name;
    bool health_checker;
  };
  const Case cases[] = {{"any client", false}, {"health checker", true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(start(cert_lines())) << error_;
    if (k.health_checker) peer_.health_checker("127.0.0.1");
    // The false makes this a client without TLS. It counts as connected once TCP is up, and its
    // plain HTTP bytes then break the server's handshake.
    Client& c = connect("127.0.0.1", K_IO_NET_IPV4, false);
    ASSERT_TRUE(c.connected);
    c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(pump_until([] { return listen::TEST_connection_count() == 0; }));
    // Counted for every client, health checker or not; only the log line and the failure report
    // are held back for a health checker.
    EXPECT_EQ(peer_.count(COMM_PEER_EVENT_FAILURE_CONNECTION), 1);
    std::vector<FakePeer::Failure> failures = peer_.failures();
    if (k.health_checker) {
      EXPECT_FALSE(logged("(ABORT) " + local(c)));
      EXPECT_TRUE(failures.empty());
    } else {
      EXPECT_TRUE(logged("(ABORT) " + local(c) + " ")) << log();
      ASSERT_EQ(failures.size(), 1u);
      EXPECT_EQ(failures[0].addr, "127.0.0.1");
      // The port reported is the one the listener was reached on, not the client's own.
      EXPECT_EQ(failures[0].port, static_cast<uint32_t>(port_));
      EXPECT_FALSE(failures[0].error.empty());
    }
    // A connection that never completed its handshake ends with an ABORT line or none, not with a
    // CLOSE line.
    EXPECT_FALSE(logged("(CLOSE) " + local(c)));
    end_case();
  }
}

TEST_F(ListenerConn, SilentPeerFailsItsHandshakeAtTheRequestReceiveTimeout) {
  struct Case {
    const char* name;
    std::string lines;
    bool health_checker;
    int64_t quiet_ms;  // still held after this long, then closed 1 ms later
    std::string text;  // "" for the idle timeout
  };
  // A handshake gets the same time limit as a request: 12 seconds by default, 3 when configured.
  // When that limit is 0 the 30 second idle timeout takes over, so a silent peer is still closed
  // in the end.
  const Case cases[] = {
      {"default", "", false, 11999, "TLS handshake not completed within 12000 ms"},
      {"configured", "req_receive_timeout=3\n", false, 2999,
       "TLS handshake not completed within 3000 ms"},
      {"health checker", "req_receive_timeout=3\n", true, 2999,
       "TLS handshake not completed within 3000 ms"},
      {"no receive timeout: the idle timeout", "req_receive_timeout=0\n", false, 29999, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(start(cert_lines() + k.lines)) << error_;
    if (k.health_checker) peer_.health_checker("127.0.0.1");
    Client& c = connect("127.0.0.1", K_IO_NET_IPV4, false);
    ASSERT_TRUE(c.connected);
    // The client is connected as soon as TCP is, perhaps before the server has accepted it. The
    // clock may only move once the server holds the connection and its timer is running.
    ASSERT_TRUE(pump_until([] { return listen::TEST_connection_count() == 1; }));
    advance(k.quiet_ms);
    EXPECT_FALSE(c.ended);
    advance(1);
    EXPECT_TRUE(wait_end(c));
    ASSERT_TRUE(pump_until([] { return listen::TEST_connection_count() == 0; }));
    std::vector<FakePeer::Failure> failures = peer_.failures();
    // Closed by the idle timer, the peer is logged as idle and no failure is counted, although its
    // handshake was never finished.
    if (k.text.empty()) {
      EXPECT_TRUE(logged("(IDLE DISCONNECT) " + local(c))) << log();
      EXPECT_EQ(peer_.count(COMM_PEER_EVENT_FAILURE_CONNECTION), 0);
    } else if (k.health_checker) {
      EXPECT_FALSE(logged("(ABORT) " + local(c)));
      EXPECT_TRUE(failures.empty());
      // The health checker's failure stays out of the log and the reports but is still counted.
      EXPECT_EQ(peer_.count(COMM_PEER_EVENT_FAILURE_CONNECTION), 1);
    } else {
      EXPECT_TRUE(logged("(ABORT) " + local(c) + " " + k.text)) << log();
      ASSERT_EQ(failures.size(), 1u);
      EXPECT_EQ(failures[0].addr, "127.0.0.1");
      EXPECT_EQ(failures[0].error, k.text);
      EXPECT_EQ(peer_.count(COMM_PEER_EVENT_FAILURE_CONNECTION), 1);
    }
    if (!k.text.empty()) EXPECT_FALSE(logged("(CLOSE) " + local(c)));
    end_case();
  }
}

TEST_F(ListenerConn, ProxyPortReportsTheRelayedClient) {
  // Chosen before start, because the settings have to name the same port the listener opens.
  port_ = free_port();
  // The port list mixes in a word, a number above 65535 and stray spaces. The valid entry must
  // still take effect.
  ASSERT_TRUE(
      start(cert_lines() + "proxy_protocol_port=abc, 70000 , " + std::to_string(port_) + "\n",
            {static_cast<uint64_t>(port_)}))
      << error_;
  Client& relayed =
      connect("127.0.0.1", K_IO_NET_IPV4, true, "PROXY TCP4 192.0.2.10 198.51.100.7 4321 443\r\n");
  ASSERT_TRUE(relayed.connected) << relayed.end_text;
  ASSERT_TRUE(roundtrip(relayed, "r"));
  EXPECT_TRUE(logged("(OPEN) 192.0.2.10:4321 PROXIED through 127.0.0.1 (")) << log();

  // A relayed source that is banned is dropped once its header is known.
  peer_.ban("192.0.2.99");
  Client& banned =
      connect("127.0.0.1", K_IO_NET_IPV4, true, "PROXY TCP4 192.0.2.99 198.51.100.7 4321 443\r\n");
  EXPECT_TRUE(wait_end(banned));
  // The one dispatched request is "r" from the first client; nothing from the banned one got
  // through.
  EXPECT_EQ(dispatch_.size(), 1u);

  // Without the header the port takes nobody.
  Client& direct = connect();
  EXPECT_TRUE(wait_end(direct));
  EXPECT_FALSE(direct.connected);
}

}  // namespace
}  // namespace h::testing
