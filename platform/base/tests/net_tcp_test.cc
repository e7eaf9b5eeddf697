// TCP clients and listeners on loopback, on a real-clock loop driven from the test thread.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kbase/event.h"
#include "kbase/io.h"
#include "net_testing.h"

namespace {

using nettest::Peer;
using nettest::Server;
using nettest::spin_until;

// Runs TCP clients and listeners against each other on a one-lane loop that the test itself has to
// turn. The fixture keeps the loop, a Server and the clients: listen() opens a free port,
// connect() dials a port, and events and bytes land in Peers that the test inspects. spin_until
// has no time limit, so a wait can also check `ended()` to stop at a failure. Calls that must run
// with no loop turn between them share one on_loop task. The addresses of Peers are callback
// arguments, so a Peer must stay put while its connection lives.
class Tcp : public testing::Test {
 protected:
  void SetUp() override {
    el_ = K_event_loop_create(1);
    ASSERT_NE(el_, nullptr);
  }
  // The order matters: the connections go first, the loop then turns until idle to finish what
  // destroying them left to do, and the loop itself goes last.
  void TearDown() override {
    for (Peer* p : clients_) K_io_destroy(p->io);
    server_.destroy_all();
    K_event_loop_run_until_idle(el_);
    K_event_loop_destroy(el_);
  }
  void listen(const char* addr = "127.0.0.1", int family = K_IO_NET_IPV4) {
    char err[256] = "";
    K_io_t* l = K_io_tcp_listen(addr, 0, family, err, sizeof err);
    ASSERT_NE(l, nullptr) << err;
    server_.start(l, el_);
  }
  // The Peer is stored and listed before the client is made, so a refused address still yields a
  // valid reference, with a null `io` and no events. EXPECT is used because gtest's ASSERT returns
  // without a value, which a function returning a reference cannot do.
  Peer& connect(const char* host, int port, int family = K_IO_NET_ANY) {
    Peer& p = client_store_.emplace_back();
    clients_.push_back(&p);
    char err[256] = "";
    K_io_t* io = K_io_tcp_client(host, port, family, err, sizeof err);
    EXPECT_NE(io, nullptr) << err;
    if (io) nettest::add(io, el_, &p);
    return p;
  }
  // A client and the server's end of it, both up; the server's end reads only when told to.
  std::pair<Peer*, Peer*> connect_to_stalled_reader() {
    listen();
    // Set before the loop first turns: Server::cb runs this hook before it puts the accepted
    // connection on the loop, so not even the first read event drains the socket.
    server_.on_accept = [](Peer& p) { p.manual_read = true; };
    Peer& c = connect("127.0.0.1", server_.port());
    spin_until(el_, [&] {
      return c.connected() && !server_.peers.empty() && server_.peers[0].connected();
    });
    return {&c, &server_.peers[0]};
  }

  K_event_loop_t* el_ = nullptr;
  Server server_;
  // A deque, because `emplace_back` leaves references to earlier elements valid; the loop and the
  // tests hold the addresses of these Peers while more clients are added.
  std::deque<Peer> client_store_;
  std::vector<Peer*> clients_;
};

TEST_F(Tcp, ClientResolvesConnectsAndBothSidesKnowTheirPeer) {
  listen();
  Peer& c = connect("localhost", server_.port(), K_IO_NET_IPV4);
  spin_until(
      el_, [&] { return c.connected() && !server_.peers.empty() && server_.peers[0].connected(); });
  Peer& s = server_.peers[0];
  EXPECT_EQ(nettest::peer_addr(c.io), "127.0.0.1");
  EXPECT_EQ(K_io_peer_family(c.io), K_IO_NET_IPV4);
  EXPECT_EQ(K_io_peer_port(c.io), server_.port());
  EXPECT_EQ(nettest::peer_addr(s.io), "127.0.0.1");
  EXPECT_EQ(K_io_peer_port(s.io), K_io_local_port(c.io));
  EXPECT_EQ(K_io_state(c.io), K_IO_STATE_CONNECTED);
  EXPECT_NE(K_io_id(c.io), K_io_id(s.io));

  ASSERT_EQ(K_io_write(c.io, "ping", 4), K_IO_OK);
  ASSERT_EQ(K_io_write(s.io, "pong", 4), K_IO_OK);
  spin_until(el_, [&] { return s.got == "ping" && c.got == "pong"; });
  EXPECT_EQ(c.count(K_EVENT_CONNECTED), 1);
  EXPECT_EQ(s.count(K_EVENT_CONNECTED), 1);
}

TEST_F(Tcp, Ipv6LoopbackReportsTheIpv6Family) {
  char err[256] = "";
  // Listens directly instead of through listen(), whose ASSERT would turn a machine without IPv6
  // loopback into a failure rather than a skip.
  K_io_t* l = K_io_tcp_listen("::1", 0, K_IO_NET_IPV6, err, sizeof err);
  if (!l) GTEST_SKIP() << "no IPv6 loopback: " << err;
  server_.start(l, el_);
  Peer& c = connect("::1", server_.port());
  spin_until(el_,
             [&] { return c.ended() || (!server_.peers.empty() && server_.peers[0].connected()); });
  ASSERT_TRUE(c.connected()) << c.end_text;
  EXPECT_EQ(K_io_peer_family(c.io), K_IO_NET_IPV6);
  EXPECT_EQ(nettest::peer_addr(c.io), "::1");
  EXPECT_EQ(K_io_peer_family(server_.peers[0].io), K_IO_NET_IPV6);
}

TEST_F(Tcp, DualStackListenerNamesAnIpv4PeerAsIpv4NotAsMappedIpv6) {
  listen(nullptr, K_IO_NET_ANY);
  if (K_io_peer_family(server_.listener) != K_IO_NET_IPV6) GTEST_SKIP() << "no dual-stack socket";
  Peer& c = connect("127.0.0.1", server_.port(), K_IO_NET_IPV4);
  spin_until(el_,
             [&] { return c.ended() || (!server_.peers.empty() && server_.peers[0].connected()); });
  ASSERT_TRUE(c.connected()) << c.end_text;
  const K_io_t* s = server_.peers[0].io;
  EXPECT_EQ(nettest::peer_addr(s), "127.0.0.1");
  EXPECT_EQ(K_io_peer_family(s), K_IO_NET_IPV4);
  EXPECT_EQ(K_io_peer_port(s), K_io_local_port(c.io));
}

TEST_F(Tcp, FailuresToResolveOrConnectEndInOneErrorWithAText) {
  // A port nobody listens on: take a free one and let it go.
  char err[256] = "";
  K_io_t* l = K_io_tcp_listen("127.0.0.1", 0, K_IO_NET_IPV4, err, sizeof err);
  ASSERT_NE(l, nullptr) << err;
  int dead_port = K_io_local_port(l);
  K_io_destroy(l);

  Peer& refused = connect("127.0.0.1", dead_port);
  Peer& unknown = connect("no-such-host.invalid", 80);
  // A numeric address is read on the lane; one of the other family is still looked up, and fails.
  Peer& wrong_family = connect("127.0.0.1", dead_port, K_IO_NET_IPV6);
  spin_until(el_, [&] { return refused.ended() && unknown.ended() && wrong_family.ended(); });
  EXPECT_EQ(wrong_family.events, std::vector<int>{K_EVENT_ERROR});
  EXPECT_NE(wrong_family.end_text.find("127.0.0.1"), std::string::npos) << wrong_family.end_text;
  EXPECT_EQ(refused.events, std::vector<int>{K_EVENT_ERROR});
  EXPECT_NE(refused.end_text.find("refused"), std::string::npos) << refused.end_text;
  EXPECT_EQ(unknown.events, std::vector<int>{K_EVENT_ERROR});
  EXPECT_NE(unknown.end_text.find("no-such-host.invalid"), std::string::npos) << unknown.end_text;
  EXPECT_EQ(K_io_state(refused.io), K_IO_STATE_ERROR);
}

// The two flags differ for port 0 alone: a listener reads it as a request for any free port, while
// a client has nothing to connect to.
struct PortCase {
  int port;
  bool client_ok;
  bool listen_ok;
};
// Cut to 16 bits, -1 would turn into 65535, 65536 into 0 and 70000 into 4464, each of them valid
// for a client or a listener, so truncation would show as a success.
constexpr PortCase kPorts[] = {{-1, false, false},  {0, false, true},      {1, true, true},
                               {65535, true, true}, {65536, false, false}, {70000, false, false}};

TEST(TcpArgs, PortsOutsideTheirRangeAreRefusedNotTruncated) {
  for (const PortCase& c : kPorts) {
    SCOPED_TRACE(c.port);
    char err[256] = "";
    K_io_t* io = K_io_tcp_client("127.0.0.1", c.port, K_IO_NET_ANY, err, sizeof err);
    EXPECT_EQ(io != nullptr, c.client_ok) << err;
    if (!io) {
      EXPECT_NE(std::string(err).find(std::to_string(c.port)), std::string::npos) << err;
    }
    K_io_destroy(io);
    // Just the refusals are tried on a listener: binding port 1 or 65535 can fail for lack of
    // privilege or because the port is taken, which says nothing about the range check.
    if (!c.listen_ok) {
      // Emptied so that text left by the client call cannot satisfy the check for the listener's
      // message.
      err[0] = '\0';
      EXPECT_EQ(K_io_tcp_listen("127.0.0.1", c.port, K_IO_NET_IPV4, err, sizeof err), nullptr);
      EXPECT_STRNE(err, "");
    }
  }
  char err[256];
  EXPECT_EQ(K_io_tcp_client("", 80, K_IO_NET_ANY, err, sizeof err), nullptr);
  EXPECT_EQ(K_io_tcp_client("localhost", 80, 9, err, sizeof err), nullptr);
}

TEST_F(Tcp, ListenerOnATakenPortFailsAndAcceptWithNothingWaitingWouldBlock) {
  listen();
  char err[256] = "";
  EXPECT_EQ(K_io_tcp_listen("127.0.0.1", server_.port(), K_IO_NET_IPV4, err, sizeof err), nullptr);
  EXPECT_NE(std::string(err).find("in use"), std::string::npos) << err;
  nettest::on_loop(el_, [&] {
    K_io_t* c = nullptr;
    EXPECT_EQ(K_io_accept(server_.listener, &c), K_IO_WOULDBLOCK);
    EXPECT_EQ(c, nullptr);
  });
  K_event_loop_run_until_idle(el_);
  EXPECT_TRUE(K_io_is_listener(server_.listener));
}

TEST_F(Tcp, StoppedListenerFreesItsPortForItsReplacementBeforeTheLoopClosesIt) {
  listen();
  spin_until(el_, [&] { return K_io_state(server_.listener) == K_IO_STATE_CONNECTED; });
  const int port = server_.port();
  K_io_listener_stop(server_.listener);  // from this thread, outside the loop
  char err[256] = "";
  // No loop turn lies between the stop and this call, so the port must have been released by the
  // stop itself.
  K_io_t* next = K_io_tcp_listen("127.0.0.1", port, K_IO_NET_IPV4, err, sizeof err);
  ASSERT_NE(next, nullptr) << err;
  Server replacement;
  replacement.start(next, el_);
  Peer& c = connect("127.0.0.1", port);
  spin_until(el_, [&] { return c.connected() && !replacement.peers.empty(); });
  EXPECT_TRUE(server_.peers.empty()) << "the stopped listener took a connection";
  EXPECT_EQ(replacement.peers.size(), 1u);
  // `replacement` is a local whose address, like those of its Peers, is a callback argument, so
  // its connections go before it leaves scope.
  replacement.destroy_all();
}

TEST_F(Tcp, WhatTheSocketDoesNotTakeIsKeptAndWriteReadyFollowsOnceItIsOut) {
  auto [client, server] = connect_to_stalled_reader();
  Peer& c = *client;
  Peer& s = *server;
  // Far more than the socket buffers hold while the server reads nothing.
  const std::string data = nettest::pattern(16u << 20, 1);
  // The task runs on a later turn and refers to `data`, which therefore has to outlive it. The 16
  // MiB write returns OK as a whole; what the socket refuses stays with the connection.
  nettest::on_loop(el_, [&] { EXPECT_EQ(K_io_write(c.io, data.data(), data.size()), K_IO_OK); });
  K_event_loop_run_until_idle(el_);
  EXPECT_EQ(c.count(K_EVENT_WRITE_READY), 0) << "nothing could have drained yet";
  s.manual_read = false;
  // Clearing the flag does not bring back a read event already passed over, so the waiting input
  // is read by hand to get the flow going again.
  s.read_all();
  spin_until(el_, [&] { return s.got.size() >= data.size(); });
  spin_until(el_, [&] { return c.count(K_EVENT_WRITE_READY) > 0; });
  EXPECT_EQ(c.count(K_EVENT_WRITE_READY), 1);
  // Compared inside EXPECT_TRUE so that a mismatch does not print 16 MiB of bytes.
  EXPECT_TRUE(s.got == data) << "bytes lost or reordered";
}

TEST_F(Tcp, WritesAfterOneTheSocketDidNotTakeGoOutBehindItsRest) {
  auto [client, server] = connect_to_stalled_reader();
  Peer& c = *client;
  Peer& s = *server;
  const std::string data = nettest::pattern(16u << 20, 3);
  nettest::on_loop(el_, [&] {
    EXPECT_EQ(K_io_write(c.io, data.data(), data.size()), K_IO_OK);
    EXPECT_EQ(K_io_write(c.io, "end", 3), K_IO_OK);
  });
  K_event_loop_run_until_idle(el_);
  s.manual_read = false;
  s.read_all();
  spin_until(el_, [&] { return s.got.size() >= data.size() + 3; });
  spin_until(el_, [&] { return c.count(K_EVENT_WRITE_READY) > 0; });
  // All out: the next write goes to the socket at once.
  nettest::on_loop(el_, [&] { EXPECT_EQ(K_io_write(c.io, "later", 5), K_IO_OK); });
  spin_until(el_, [&] { return s.got.size() >= data.size() + 8; });
  EXPECT_TRUE(s.got == data + "end" + "later") << "bytes lost or reordered";
}

TEST_F(Tcp, ConnectionsOnOneLaneKeepTheirOwnBytesFromSmallReadsToLargeOnes) {
  listen();
  Peer& c1 = connect("127.0.0.1", server_.port());
  Peer& c2 = connect("127.0.0.1", server_.port());
  auto both_up = [&] {
    return c1.connected() && c2.connected() && server_.peers.size() == 2 &&
           server_.peers[0].connected() && server_.peers[1].connected();
  };
  spin_until(el_, both_up);
  auto received = [&] { return server_.peers[0].got.size() + server_.peers[1].got.size(); };
  // A few bytes each, read whole, so that neither connection holds unread input.
  nettest::on_loop(el_, [&] {
    EXPECT_EQ(K_io_write(c1.io, "one", 3), K_IO_OK);
    EXPECT_EQ(K_io_write(c2.io, "two", 3), K_IO_OK);
  });
  spin_until(el_, [&] { return received() == 6; });
  // Then, on both at once, more than one read of the socket takes and more than the unread
  // input a connection holds before it stops reading.
  const std::string big1 = nettest::pattern(3u << 20, 21), big2 = nettest::pattern(3u << 20, 22);
  nettest::on_loop(el_, [&] {
    EXPECT_EQ(K_io_write(c1.io, big1.data(), big1.size()), K_IO_OK);
    EXPECT_EQ(K_io_write(c2.io, big2.data(), big2.size()), K_IO_OK);
  });
  spin_until(el_, [&] { return received() >= 6 + big1.size() + big2.size(); });
  for (const Peer& s : server_.peers) {
    SCOPED_TRACE(s.got.substr(0, 3));
    // Either pairing is right, since accept order need not follow connect order; the different
    // seeds make a stray block from the other connection show up.
    EXPECT_TRUE(s.got == "one" + big1 || s.got == "two" + big2) << "bytes lost or mixed";
  }
  EXPECT_NE(server_.peers[0].got.substr(0, 3), server_.peers[1].got.substr(0, 3));
}

TEST_F(Tcp, DisconnectSendsWhatWasWrittenThenEndsBothSidesOnce) {
  listen();
  Peer& c = connect("127.0.0.1", server_.port());
  spin_until(el_, [&] { return c.connected(); });
  const std::string data = nettest::pattern(4u << 20, 2);
  // Write and disconnect share one task, so the disconnect is asked for before the loop has had a
  // turn to send what the socket left over. The call is a request: the end event comes later,
  // which the last check in the task shows.
  nettest::on_loop(el_, [&] {
    EXPECT_EQ(K_io_write(c.io, data.data(), data.size()), K_IO_OK);
    EXPECT_EQ(K_io_disconnect(c.io), K_IO_OK);
    EXPECT_FALSE(c.ended());
  });
  spin_until(el_, [&] { return c.ended() && !server_.peers.empty() && server_.peers[0].ended(); });
  Peer& s = server_.peers[0];
  EXPECT_EQ(c.events.back(), K_EVENT_DISCONNECTED);
  EXPECT_EQ(c.count(K_EVENT_DISCONNECTED), 1);
  EXPECT_TRUE(K_io_disconnect_requested(c.io));
  EXPECT_EQ(s.events.back(), K_EVENT_DISCONNECTED);
  // The flag tells who asked: the server's end closed because its peer did, so it stays false
  // there.
  EXPECT_FALSE(K_io_disconnect_requested(s.io));
  EXPECT_TRUE(s.got == data);
  EXPECT_GE(K_io_state(c.io), K_IO_STATE_DISCONNECTED);
  EXPECT_EQ(K_io_write(c.io, "x", 1), K_IO_CLOSED);
}

TEST_F(Tcp, DisconnectEndsAsDisconnectedEvenWhenThePeerResetsMeanwhile) {
  listen();
  server_.on_accept = [](Peer& p) { p.manual_read = true; };
  Peer& c = connect("127.0.0.1", server_.port());
  spin_until(
      el_, [&] { return c.connected() && !server_.peers.empty() && server_.peers[0].connected(); });
  // More than the socket buffers hold, so the disconnect has to wait for the peer to read.
  const std::string data = nettest::pattern(16u << 20, 3);
  nettest::on_loop(el_, [&] {
    EXPECT_EQ(K_io_write(c.io, data.data(), data.size()), K_IO_OK);
    EXPECT_EQ(K_io_disconnect(c.io), K_IO_OK);
  });
  K_event_loop_run_until_idle(el_);
  ASSERT_FALSE(c.ended());
  EXPECT_EQ(K_io_state(c.io), K_IO_STATE_DISCONNECTING);
  // Closing with unread input resets the connection.
  K_io_destroy(server_.peers[0].io);
  server_.peers[0].io = nullptr;
  spin_until(el_, [&] { return c.ended(); });
  // The client had asked to disconnect, so the reset does not turn its end into an ERROR; the
  // cause is kept in the text alone.
  EXPECT_EQ(c.events.back(), K_EVENT_DISCONNECTED);
  EXPECT_EQ(c.count(K_EVENT_ERROR), 0);
  EXPECT_NE(c.end_text, "") << "what failed stays readable";
}

TEST_F(Tcp, DestroyWhileConnectingCallsNothingAfterwards) {
  listen();
  Peer& c = connect("localhost", server_.port());
  // No loop turn has passed since connect(), so the client goes before any event could have
  // reached its callback.
  K_io_destroy(c.io);
  c.io = nullptr;
  // A later client's lookup and connect, by which time the first lookup has long answered.
  Peer& later = connect("localhost", server_.port());
  spin_until(el_, [&] { return later.ended() || later.connected(); });
  K_event_loop_run_until_idle(el_);
  EXPECT_TRUE(c.events.empty());
}

struct ResetCount {
  int resets = 0;
};
void count_reset(K_io_t*, int, void* h) { ++static_cast<ResetCount*>(h)->resets; }

TEST_F(Tcp, ReconnectResetsTheLayersAndConnectsAgain) {
  listen();
  ResetCount rc;
  K_io_layer_cbs_t cbs{};
  cbs.reset = count_reset;
  Peer& c = client_store_.emplace_back();
  clients_.push_back(&c);
  char err[256];
  c.io = K_io_tcp_client("127.0.0.1", server_.port(), K_IO_NET_IPV4, err, sizeof err);
  ASSERT_NE(c.io, nullptr) << err;
  // Index 0 is the transport, so the first layer added gets index 1. It is added before the
  // connection joins the loop, which is why this test does not use connect().
  ASSERT_EQ(K_io_layer_add(c.io, "COUNT", &rc, &cbs), 1);
  ASSERT_EQ(K_io_add_to_loop(c.io, el_, nettest::peer_cb, &c), K_IO_OK);
  spin_until(el_, [&] { return !server_.peers.empty() && server_.peers[0].connected(); });
  ASSERT_EQ(K_io_disconnect(server_.peers[0].io), K_IO_OK);
  spin_until(el_, [&] { return c.ended(); });
  EXPECT_FALSE(K_io_disconnect_requested(c.io));
  // peer_cb fails a test on any event after an end, and connected() looks at the recorded list, so
  // the old record must go before the second connect.
  c.events.clear();
  nettest::on_loop(el_, [&] { EXPECT_EQ(K_io_reconnect(c.io), K_IO_OK); });
  spin_until(el_, [&] { return c.connected() && server_.peers.size() == 2; });
  EXPECT_EQ(rc.resets, 1);
  ASSERT_EQ(K_io_write(c.io, "again", 5), K_IO_OK);
  spin_until(el_, [&] { return server_.peers[1].got == "again"; });
  K_io_t* accepted = server_.peers[0].io;
  EXPECT_EQ(K_io_reconnect(accepted), K_IO_INVALID);
  EXPECT_EQ(K_io_reconnect(server_.listener), K_IO_INVALID);
}

TEST(TcpFinish, FinishWithDisconnectEndsEveryConnectionAndTheLoopReturns) {
  K_event_loop_t* el = K_event_loop_create(1);
  ASSERT_NE(el, nullptr);
  char err[256];
  Server server;
  K_io_t* l = K_io_tcp_listen("127.0.0.1", 0, K_IO_NET_IPV4, err, sizeof err);
  ASSERT_NE(l, nullptr) << err;
  server.start(l, el);
  // The listener's own end arrives as an event to its callback: destroy it there.
  server.on_accept = [](Peer& p) { p.destroy_on_end = true; };
  Peer c;
  c.destroy_on_end = true;
  nettest::add(K_io_tcp_client("127.0.0.1", server.port(), K_IO_NET_IPV4, err, sizeof err), el, &c);
  spin_until(el,
             [&] { return c.connected() && !server.peers.empty() && server.peers[0].connected(); });
  // Takes over from Server::cb, which records a listener's end but does not destroy it. The swap
  // waits until the connection is accepted, as this callback accepts nothing.
  K_io_set_callback(
      server.listener,
      [](K_event_loop_t*, int event, K_io_t* io, void* arg) {
        auto* s = static_cast<Server*>(arg);
        s->listener_events.push_back(event);
        if (event == K_EVENT_DISCONNECTED || event == K_EVENT_ERROR) {
          K_io_destroy(io);
          s->listener = nullptr;
        }
      },
      &server);
  // Called before the loop runs, so K_event_loop_run starts with the request pending and has to
  // come back by itself once the connections are gone.
  K_event_loop_finish_disconnect(el, 1000, 1000);
  K_event_loop_run(el);
  EXPECT_EQ(c.count(K_EVENT_DISCONNECTED), 1);
  EXPECT_EQ(server.peers[0].count(K_EVENT_DISCONNECTED), 1);
  EXPECT_EQ(server.listener, nullptr);
  EXPECT_EQ(c.io, nullptr);
  K_event_loop_destroy(el);
}

}  // namespace
