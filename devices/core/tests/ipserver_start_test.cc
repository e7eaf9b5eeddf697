// Starting device servers, and terminals that connect in over real TCP and TLS on loopback.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>

#include "../../../tests/support/files_ports.h"
#include "ipserver_testing.h"
#include "kbase/tls.h"

namespace kd_test {
namespace {

// A terminal on a real socket: answers "serial?" with its serial number and "ping?" with pong.
class NetTerminal {
 public:
  // The loop holds a pointer to this object as the callback argument, so it must not move while
  // connected. That is why the tests keep these terminals behind unique_ptr. The preamble, if
  // there is one, is sent as soon as the connection is up, before any question is answered.
  NetTerminal(K_event_loop_t* el, int port, std::string serial, K_tls_ctx_t* tls,
              std::string preamble = "")
      : serial_(std::move(serial)), preamble_(std::move(preamble)) {
    char err[256] = "";
    io_ = K_io_tcp_client("127.0.0.1", port, K_IO_NET_IPV4, err, sizeof err);
    // EXPECT rather than ASSERT, because googletest's fatal assertions return from the function
    // and cannot be used in a constructor.
    EXPECT_NE(io_, nullptr) << err;
    if (tls != nullptr) {
      // The TLS layer goes on before the connection joins the loop, so that no event is delivered
      // for the bare socket.
      EXPECT_EQ(K_io_tls_client_add(io_, tls, "127.0.0.1", err, sizeof err), 0);
    }
    EXPECT_EQ(K_io_add_to_loop(io_, el, on_event, this), K_IO_OK);
  }
  ~NetTerminal() { K_io_destroy(io_); }
  void hang_up() { K_io_disconnect(io_); }
  int local_port() const { return K_io_local_port(io_); }

  bool up = false;
  bool ended = false;
  std::vector<std::string> asked;

 private:
  static void on_event(K_event_loop_t*, int type, K_io_t* io, void* arg) {
    auto* t = static_cast<NetTerminal*>(arg);
    if (type == K_EVENT_CONNECTED) {
      t->up = true;
      if (!t->preamble_.empty()) K_io_write(io, t->preamble_.data(), t->preamble_.size());
    } else if (type == K_EVENT_READ) {
      char buf[512];
      // The size goes in as the buffer's capacity and comes back as the number of bytes read, so
      // it is reset after each read.
      size_t n = sizeof buf;
      while (K_io_read_bytes(io, buf, &n) == K_IO_OK) {
        t->pending_.append(buf, n);
        n = sizeof buf;
      }
      // One read may carry several lines or part of one. With "serial?\npi" pending, "serial?" is
      // answered and "pi" stays until the rest arrives.
      for (size_t nl; (nl = t->pending_.find('\n')) != std::string::npos;) {
        const std::string line = t->pending_.substr(0, nl);
        t->pending_.erase(0, nl + 1);
        t->asked.push_back(line);
        // Any line other than "serial?" gets "pong", so this terminal serves identification and
        // heartbeats. A borrower's "open?" would not get the "OK" the driver expects.
        std::string reply = line == "serial?" ? "SN=" + t->serial_ + "\n" : "pong\n";
        K_io_write(io, reply.data(), reply.size());
      }
    } else if (type == K_EVENT_DISCONNECTED || type == K_EVENT_ERROR) {
      // Set both for an orderly end and for an error, and never cleared, so a test can check at
      // its end that a connection lasted throughout.
      t->ended = true;
    }
  }

  std::string serial_;
  std::string preamble_;
  // Bytes received after the last complete line.
  std::string pending_;
  K_io_t* io_ = nullptr;
};

class IpStart : public IpServerTest {
 protected:
  // The terminals' sockets are registered with the loop, which the base class destroys, so they
  // have to go first.
  void TearDown() override {
    terminals.clear();
    IpServerTest::TearDown();
  }

  // Turns the loop (its clock stands still) until `done` holds; sockets and the resolver's
  // thread move on their own.
  bool pump_until(const std::function<bool()>& done) {
    // The number of turns is limited, so a condition that never comes true fails the test instead
    // of hanging it. A timeout on the loop's clock would not help, since that clock does not move
    // here.
    for (long i = 0; i < 3000000 && !done(); ++i) K_event_loop_run_once(el_);
    return done();
  }

  // Listens on port 0 so that the system picks a port, reads its number and closes the listener
  // again, leaving the port for the server under test.
  static int free_port() {
    K_io_t* probe = K_io_tcp_listen("127.0.0.1", 0, K_IO_NET_IPV4, nullptr, 0);
    const int port = K_io_local_port(probe);
    K_io_destroy(probe);
    return port;
  }

  // A self-signed certificate and key for 127.0.0.1 in files of a fresh directory.
  void write_certificate() {
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
    const char* ip = "127.0.0.1";
    K_tls_selfsigned_t opts{};
    opts.common_name = "127.0.0.1";
    // The option takes an array of address strings. This single pointer serves as an array of one,
    // matching ip_count.
    opts.ip_addrs = &ip;
    opts.ip_count = 1;
    opts.valid_seconds = 3600;
    char err[256] = "";
    // A second call in the same test writes a new pair to the same two paths, which is how the
    // restart test changes a certificate without changing the server's arguments.
    ASSERT_EQ(K_tls_selfsigned_write(&opts, cert().c_str(), key().c_str(), err, sizeof err),
              K_TLS_OK)
        << err;
  }
  // This path and the next are meaningful only after write_certificate() has set the directory.
  std::string cert() const { return dir_ + "/cert.pem"; }
  std::string key() const { return dir_ + "/key.pem"; }

  std::vector<std::unique_ptr<NetTerminal>> terminals;
  support::TempDir tmp_{"kd_ipserver"};
  std::string dir_;
};

TEST_F(IpStart, TypesWithoutIpClientSupportAreRefused) {
  char err[128] = "";
  EXPECT_EQ(KD_ipserver_start(KD_DEV_TYPE_BBPOS_CROS, free_port(), 1, err, sizeof err), 0);
  EXPECT_STREQ(err, "bbpos_cros does not support IP Client connections");
  // Without an error buffer the answer is the same 0.
  EXPECT_EQ(KD_ipserver_start(KD_DEV_TYPE_IDTECH_NEO, free_port(), 1, nullptr, 0), 0);
}

TEST_F(IpStart, StartFailuresAnswerTheirText) {
  write_certificate();
  // The first server takes this port and keeps it for the whole test, which gives the "port in
  // use" case its conflict.
  const int busy_port = free_port();
  char err[128] = "";
  ASSERT_EQ(KD_ipserver_start(kIpType, busy_port, K_IO_NET_IPV4, err, sizeof err), 1) << err;
  struct Case {
    const char* name;
    std::function<int(char*, size_t)> start;
    const char* text;
  };
  // The lambdas below capture these strings by reference and pass their c_str(), so they must
  // outlive the table.
  const std::string c = cert(), k = key();
  // Each case has one thing wrong and the rest valid, so the text can only come from that check.
  // Port 0 is refused here, although a plain listen would take it as "any port". The port above
  // 65535 is 74537, whose low 16 bits are 9001: cut down to 16 bits it would pass for a usable
  // port.
  const Case cases[] = {
      {"port 0", [](char* e, size_t n) { return KD_ipserver_start(kIpType, 0, 2, e, n); },
       "Failed to bind to network"},
      {"port above 65535",
       [](char* e, size_t n) { return KD_ipserver_start(kIpType, 65536 + 9001, 2, e, n); },
       "Failed to bind to network"},
      {"port in use",
       [&](char* e, size_t n) { return KD_ipserver_start(kIpType, busy_port, 2, e, n); },
       "Failed to bind to network"},
      {"empty key",
       [&](char* e, size_t n) {
         return KD_ipserver_tls_start(kIpType, free_port(), 2, "", c.c_str(), nullptr, 0, nullptr,
                                      e, n);
       },
       "Key cannot be empty"},
      {"empty cert",
       [&](char* e, size_t n) {
         // A null certificate path gets the same answer as an empty one.
         return KD_ipserver_tls_start(kIpType, free_port(), 2, k.c_str(), nullptr, nullptr, 0,
                                      nullptr, e, n);
       },
       "Cert cannot be empty"},
      {"missing files",
       [&](char* e, size_t n) {
         return KD_ipserver_tls_start(kIpType, free_port(), 2, "/nonexistent/key.pem",
                                      "/nonexistent/cert.pem", nullptr, 0, nullptr, e, n);
       },
       "Could not load cert and key files"},
      {"bad CA directory",
       [&](char* e, size_t n) {
         // Key and certificate load correctly here, so the start gets as far as the CA directory.
         return KD_ipserver_tls_start(kIpType, free_port(), 2, k.c_str(), c.c_str(),
                                      "/nonexistent/ca", 0, nullptr, e, n);
       },
       "Failed to set CA trust dir"},
      {"bad protocol set",
       [&](char* e, size_t n) {
         return KD_ipserver_tls_start(kIpType, free_port(), 2, k.c_str(), c.c_str(), nullptr, 64,
                                      nullptr, e, n);
       },
       "Could not set configured TLS protocols"},
      {"bad ciphers",
       [&](char* e, size_t n) {
         return KD_ipserver_tls_start(kIpType, free_port(), 2, k.c_str(), c.c_str(), nullptr, 0,
                                      "NOT-A-CIPHER", e, n);
       },
       "Could not set configured TLS ciphers"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    char text[128] = "";
    EXPECT_EQ(cs.start(text, sizeof text), 0);
    EXPECT_STREQ(text, cs.text);
    // The size of 64 is given on purpose with a null buffer: the pointer decides whether text is
    // written, not the size.
    EXPECT_EQ(cs.start(nullptr, 64), 0);  // no buffer: no text, same answer
  }
  // Only the server on busy_port was announced. None of the failed starts logged a listener.
  EXPECT_EQ(g_log.of("listen").size(), 1u);
}

TEST_F(IpStart, TerminalConnectsInOverTcpAndItsEndIsLogged) {
  const int port = free_port();
  char err[128] = "";
  ASSERT_EQ(KD_ipserver_start(kIpType, port, K_IO_NET_IPV4, err, sizeof err), 1) << err;
  EXPECT_EQ(g_log.of("listen"),
            std::vector<std::string>{"Started IP device server on port " + std::to_string(port)});
  terminals.push_back(std::make_unique<NetTerminal>(el_, port, "TCP1", nullptr));
  NetTerminal& t = *terminals.back();
  // The count rises only after the terminal has answered "serial?", so this waits for the
  // identification and not just for the TCP connection.
  ASSERT_TRUE(pump_until([] { return KD_ipserver_client_count() == 1; }));
  // The log lines name the terminal's own end of the connection with its local port, while the
  // opened callback below gets the port the server listens on.
  const std::string peer = "127.0.0.1:" + std::to_string(t.local_port());
  ASSERT_EQ(g_log.of("connected").size(), 1u);
  EXPECT_NE(g_log.of("connected")[0].find("] (OPEN) " + peer), std::string::npos);
  // The port handed to the application is the server's own, which names standalone ports.
  EXPECT_EQ(g_log.opened,
            std::vector<std::string>{"127.0.0.1|" + std::to_string(port) + "|equinox_epe|TCP1"});
  ASSERT_EQ(snapshot().size(), 1u);
  EXPECT_FALSE(snapshot()[0].tls);

  t.hang_up();
  ASSERT_TRUE(pump_until([] { return KD_ipserver_client_count() == 0; }));
  // Real sockets carried the data, but the duration is measured on the virtual clock, which stood
  // still, hence 0s.
  EXPECT_EQ(g_log.of("disconnected"),
            std::vector<std::string>{"(CLOSE) " + peer +
                                     " CLEAN (0s): serial number 'TCP1' 0 heartbeats"});
}

TEST_F(IpStart, DualStackServerNamesAnIpv4TerminalByItsIpv4Address) {
  const int port = free_port();
  char err[128] = "";
  // A host without IPv6 may be unable to open such a listener. That skips the test rather than
  // failing it.
  if (KD_ipserver_start(kIpType, port, K_IO_NET_ANY, err, sizeof err) != 1)
    GTEST_SKIP() << "no dual-stack listener: " << err;
  terminals.push_back(std::make_unique<NetTerminal>(el_, port, "DS1", nullptr));
  NetTerminal& t = *terminals.back();
  ASSERT_TRUE(pump_until([] { return KD_ipserver_client_count() == 1; }));
  // A dual-stack socket sees an IPv4 peer as an IPv4-mapped IPv6 address such as ::ffff:127.0.0.1.
  // The log, the opened callback and the snapshot must all show the plain form.
  const std::string peer = "127.0.0.1:" + std::to_string(t.local_port());
  ASSERT_EQ(g_log.of("connected").size(), 1u);
  EXPECT_NE(g_log.of("connected")[0].find("] (OPEN) " + peer), std::string::npos)
      << g_log.of("connected")[0];
  EXPECT_EQ(g_log.opened,
            std::vector<std::string>{"127.0.0.1|" + std::to_string(port) + "|equinox_epe|DS1"});
  KD_enumerate_ipclient_t* snap = KD_enumerate_ipclient_create();
  ASSERT_EQ(KD_enumerate_ipclient_len(snap), 1u);
  EXPECT_STREQ(KD_enumerate_ipclient_ipaddr(snap, 0), "127.0.0.1");
  KD_enumerate_ipclient_destroy(snap);

  t.hang_up();
  ASSERT_TRUE(pump_until([] { return KD_ipserver_client_count() == 0; }));
  EXPECT_EQ(g_log.of("disconnected"),
            std::vector<std::string>{"(CLOSE) " + peer +
                                     " CLEAN (0s): serial number 'DS1' 0 heartbeats"});
}

TEST_F(IpStart, TerminalConnectsInOverTls) {
  write_certificate();
  const int port = free_port();
  char err[128] = "";
  ASSERT_EQ(KD_ipserver_tls_start(kIpType, port, K_IO_NET_IPV4, key().c_str(), cert().c_str(),
                                  nullptr, K_TLS_TLSV1_2 | K_TLS_TLSV1_3, nullptr, err, sizeof err),
            1)
      << err;
  EXPECT_EQ(g_log.of("listen"),
            std::vector<std::string>{"Started TLS device server on port " + std::to_string(port)});
  K_tls_ctx_t* ctx = K_tls_ctx_client_create(false, nullptr, 0);
  // The server's certificate is self-signed, so the client accepts it without verification.
  K_tls_ctx_set_verify(ctx, K_TLS_VERIFY_NONE);
  terminals.push_back(std::make_unique<NetTerminal>(el_, port, "TLS1", ctx));
  // The handshake has not run yet at this point: it happens in pump_until below, after the test
  // has let go of its context.
  K_tls_ctx_destroy(ctx);
  ASSERT_TRUE(pump_until([] { return KD_ipserver_client_count() == 1; }));
  ASSERT_EQ(g_log.of("connected").size(), 1u);
  // The server allows TLS 1.2 and 1.3 and the client sets no limit of its own, so they settle on
  // the higher one.
  EXPECT_NE(g_log.of("connected")[0].find("ms) - (TLSv1.3: "), std::string::npos)
      << g_log.of("connected")[0];
  // The client has no earlier session to resume, so the handshake is a full one.
  EXPECT_NE(g_log.of("connected")[0].find(" - session not reused)"), std::string::npos);
  ASSERT_EQ(snapshot().size(), 1u);
  EXPECT_TRUE(snapshot()[0].tls);
}

TEST_F(IpStart, FailedTlsNegotiationIsAConnectionFailure) {
  write_certificate();
  const int port = free_port();
  ASSERT_EQ(KD_ipserver_tls_start(kIpType, port, K_IO_NET_IPV4, key().c_str(), cert().c_str(),
                                  nullptr, 0, nullptr, nullptr, 0),
            1);
  // A client that does not speak TLS.
  terminals.push_back(
      std::make_unique<NetTerminal>(el_, port, "X", nullptr, std::string(300, 'x') + "\n"));
  // The 300 x's are sent as plain bytes on connecting, where the server expects the start of a TLS
  // handshake.
  NetTerminal& t = *terminals.back();
  // Waits for the failure line because the client count gives no signal here: it is 0 before and
  // after.
  ASSERT_TRUE(pump_until([] { return !g_log.of("failure").empty(); }));
  const std::string expected =
      "(ABORT) 127.0.0.1:" + std::to_string(t.local_port()) + " - TLS Negotiation FAILURE: ";
  // Compares only the beginning of the line. The reason that follows comes from the TLS
  // negotiation and is not fixed here.
  EXPECT_EQ(g_log.of("failure")[0].rfind(expected, 0), 0u) << g_log.of("failure")[0];
  EXPECT_EQ(g_log.events.back(), KD_IPSERVER_EVENT_FAILURE);
  EXPECT_TRUE(g_log.of("disconnected").empty());
  EXPECT_EQ(KD_ipserver_client_count(), 0u);
}

// A configuration change that starts the same servers again: 50 terminals connected in, the
// restart, then a new terminal is identified and all of them answer their heartbeats.
TEST_F(IpStart, RestartWithTheSameServersKeepsTheListenerAndItsTerminals) {
  // The terminals are named K0 to K49. Together with the one that joins after the restart there
  // are 51.
  constexpr size_t kTerminals = 50;
  const int port = free_port();
  char err[128] = "";
  ASSERT_EQ(KD_ipserver_start(kIpType, port, K_IO_NET_IPV4, err, sizeof err), 1) << err;
  for (size_t i = 0; i < kTerminals; ++i)
    terminals.push_back(std::make_unique<NetTerminal>(el_, port, "K" + std::to_string(i), nullptr));
  ASSERT_TRUE(pump_until([] { return KD_ipserver_client_count() == kTerminals; }));

  // Between begin and end, a start with unchanged settings claims the server already running
  // instead of binding its port again. The end call then stops the servers that nobody claimed.
  KD_ipserver_restart_begin();
  ASSERT_EQ(KD_ipserver_start(kIpType, port, K_IO_NET_IPV4, err, sizeof err), 1) << err;
  KD_ipserver_restart_end();
  EXPECT_EQ(g_log.of("listen").size(), 1u) << "the listener was kept, not started again";
  EXPECT_TRUE(g_log.of("disconnected").empty());

  terminals.push_back(std::make_unique<NetTerminal>(el_, port, "NEW", nullptr));
  ASSERT_TRUE(pump_until([] { return KD_ipserver_client_count() == kTerminals + 1; }));
  // A new terminal getting through shows that the kept listener still accepts connections after
  // the restart.
  EXPECT_EQ(g_log.opened.back(), "127.0.0.1|" + std::to_string(port) + "|equinox_epe|NEW");

  // Advancing the clock makes the heartbeats due, but pings and answers travel over real sockets,
  // so the loop must then be turned until all 51 have been recorded.
  advance(kd::ipserver::kHeartbeatMs);
  ASSERT_TRUE(pump_until([] { return g_log.beats.size() == kTerminals + 1; }))
      << g_log.beats.size() << " heartbeats";
  for (const auto& t : terminals) {
    EXPECT_FALSE(t->ended);
    // Exactly one ping each: the restart neither dropped a terminal from the heartbeat schedule
    // nor entered it twice.
    EXPECT_EQ(std::count(t->asked.begin(), t->asked.end(), "ping?"), 1);
  }
  EXPECT_EQ(KD_ipserver_client_count(), kTerminals + 1);
}

TEST_F(IpStart, RestartStopsWhatItDoesNotStartAgain) {
  write_certificate();
  const int kept = free_port(), moved = free_port(), moved_to = free_port();
  const int tls_port = free_port();
  char err[128] = "";
  // Both TLS starts go through this lambda with identical arguments, so the contents of the
  // certificate files are the only difference between them.
  auto start_tls = [&] {
    return KD_ipserver_tls_start(kIpType, tls_port, K_IO_NET_IPV4, key().c_str(), cert().c_str(),
                                 nullptr, 0, nullptr, err, sizeof err);
  };
  ASSERT_EQ(KD_ipserver_start(kIpType, kept, K_IO_NET_IPV4, err, sizeof err), 1) << err;
  ASSERT_EQ(KD_ipserver_start(KD_DEV_TYPE_INGENICO_RBA, moved, K_IO_NET_IPV4, err, sizeof err), 1)
      << err;
  ASSERT_EQ(start_tls(), 1) << err;
  terminals.push_back(std::make_unique<NetTerminal>(el_, kept, "STAYS", nullptr));
  ASSERT_TRUE(pump_until([] { return KD_ipserver_client_count() == 1; }));

  // The other type moves to another port, the TLS server's certificate is written anew.
  write_certificate();
  KD_ipserver_restart_begin();
  ASSERT_EQ(KD_ipserver_start(kIpType, kept, K_IO_NET_IPV4, err, sizeof err), 1) << err;
  ASSERT_EQ(KD_ipserver_start(KD_DEV_TYPE_INGENICO_RBA, moved_to, K_IO_NET_IPV4, err, sizeof err),
            1)
      << err;
  // The result is kept rather than asserted, so restart_end() runs in any case and the failure
  // message below can show it.
  const int tls_again = start_tls();
  KD_ipserver_restart_end();
  // The first three lines are the initial starts. The restart adds only the moved server and the
  // TLS server: the port in `kept` does not appear again because its listener was carried over.
  EXPECT_EQ(
      g_log.of("listen"),
      (std::vector<std::string>{"Started IP device server on port " + std::to_string(kept),
                                "Started IP device server on port " + std::to_string(moved),
                                "Started TLS device server on port " + std::to_string(tls_port),
                                "Started IP device server on port " + std::to_string(moved_to),
                                "Started TLS device server on port " + std::to_string(tls_port)}))
      << "a changed certificate starts its server again (started: " << tls_again << ", " << err
      << ")";
  // The old port was not asked for in the restart, so its listener must go, while the terminal on
  // the kept port stays connected.
  EXPECT_TRUE(pump_until([&] { return !support::port_accepts(moved); }));
  EXPECT_FALSE(terminals[0]->ended);
  EXPECT_EQ(KD_ipserver_client_count(), 1u);

  // Nothing asked for again: every server goes, with its terminals.
  KD_ipserver_restart_begin();
  // With no start in between, begin and end together stop every server.
  KD_ipserver_restart_end();
  // Waits for the terminal to notice the end on its own socket, which takes further turns of the
  // loop.
  ASSERT_TRUE(pump_until([&] { return terminals[0]->ended; }));
  EXPECT_EQ(KD_ipserver_client_count(), 0u);
}

TEST_F(IpStart, ProxiedTerminalIsNamedByItsRelayedAddress) {
  // A listener of our own with the PROXY layer hands its connections to the server.
  K_io_t* listener = K_io_tcp_listen("127.0.0.1", 0, K_IO_NET_IPV4, nullptr, 0);
  ASSERT_NE(listener, nullptr);
  // With this layer on the listener, accepted connections are expected to open with a PROXY header
  // naming the real client.
  ASSERT_EQ(K_io_proxy_add(listener, 0, 0, nullptr, 0), K_IO_OK);
  auto hand_over = [](K_event_loop_t*, int type, K_io_t* l, void*) {
    K_io_t* io = nullptr;
    // The event type is part of the loop condition, so other events fall through without an
    // accept. One event may stand for several waiting connections, so it accepts until none is
    // left.
    while (type == K_EVENT_ACCEPTED && K_io_accept(l, &io) == K_IO_OK) {
      kd::ipserver::TEST_accept(kIpType, io, false);
    }
  };
  ASSERT_EQ(K_io_add_to_loop(listener, el_, hand_over, nullptr), K_IO_OK);
  terminals.push_back(std::make_unique<NetTerminal>(el_, K_io_local_port(listener), "PX1", nullptr,
                                                    "PROXY TCP4 10.1.2.3 10.0.0.1 5555 9001\r\n"));
  NetTerminal& t = *terminals.back();
  // EXPECT rather than ASSERT: returning early would skip the K_io_destroy at the end and leave
  // the listener on a loop that TearDown destroys.
  EXPECT_TRUE(pump_until([] { return KD_ipserver_client_count() == 1; }));
  t.hang_up();
  EXPECT_TRUE(pump_until([] { return KD_ipserver_client_count() == 0; }));
  // The relayed address comes first, and the address that actually connected, here loopback, is
  // named as the proxy.
  EXPECT_EQ(g_log.of("disconnected"),
            std::vector<std::string>{"(CLOSE) 10.1.2.3:5555 PROXIED through 127.0.0.1 CLEAN (0s): "
                                     "serial number 'PX1' 0 heartbeats"});
  // The listener was made by the test and not by a server start, so stopping the servers would not
  // close it.
  K_io_destroy(listener);
}

}  // namespace
}  // namespace kd_test
