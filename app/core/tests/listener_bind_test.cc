// Where the listener listens: the configured ports on IPv6 and IPv4, loopback only unless
// listening publicly with a shared secret; ports it refuses; a port it cannot get; and a loop
// that acts only once it runs, and stops when told to before that.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

#include "listener_testing.h"

namespace h::testing {
namespace {

class ListenerBind : public ListenerTest {
 protected:
  std::multiset<std::string> listener_addrs() {
    std::multiset<std::string> out;
    for (size_t i = 0; i < listen::TEST_listener_count(); ++i) {
      out.insert(listen::TEST_listener_addr(i));
    }
    return out;
  }
  std::set<int> listener_ports() {
    std::set<int> out;
    for (size_t i = 0; i < listen::TEST_listener_count(); ++i) {
      out.insert(listen::TEST_listener_port(i));
    }
    return out;
  }
  // A request over `c` and its answer: proof that the server side has the connection up.
  bool roundtrip(Client& c, const std::string& id) {
    c.send(stx(id, "PING"));
    return wait_text(c, "\x02" + id + "\x1c");
  }
};

TEST_F(ListenerBind, LoopbackOfBothFamiliesUnlessPublicWithSecret) {
  struct Case {
    const char* name;
    std::string lines;
    uint32_t localonly;
    bool warned;
  };
  const Case cases[] = {
      {"default", "", 1, false},
      {"local only", "localonly=yes\n", 1, false},
      {"public without secret", "localonly=false\n", 1, true},
      {"public with empty secret", "localonly=0\nsharedsecret=\n", 1, true},
      {"public with secret", "localonly=no\nsharedsecret=s3cret\n", 0, false},
  };
  const char* warning =
      "Listen publicly enabled but shared secret not set: Reverting to local only";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(start(cert_lines() + c.lines)) << error_;
    EXPECT_EQ(h_is_localonly, c.localonly);
    EXPECT_EQ(logged(warning), c.warned);
    EXPECT_EQ(listener_ports(), std::set<int>{port_});
    std::multiset<std::string> addrs = listener_addrs();
    if (c.localonly) {
      std::multiset<std::string> loopback{"127.0.0.1"};
      if (have_ipv6()) loopback.insert("::1");
      EXPECT_EQ(addrs, loopback);
    } else {
      // The IPv6 wildcard takes IPv4 clients too where the system is dual-stack; the IPv4
      // wildcard listener then cannot bind, which is not an error.
      ASSERT_FALSE(addrs.empty());
      for (const std::string& a : addrs) EXPECT_TRUE(a == "::" || a == "0.0.0.0") << a;
    }
    Client& v4 = connect("127.0.0.1", K_IO_NET_IPV4);
    EXPECT_TRUE(roundtrip(v4, "4"));
    if (have_ipv6()) {
      Client& v6 = connect("::1", K_IO_NET_IPV6);
      EXPECT_TRUE(roundtrip(v6, "6"));
    }
    for (Client& cl : clients_) K_io_destroy(cl.io);
    clients_.clear();
    comm_deinit();
    h_logging_deinit();
    std::filesystem::remove_all(logs_);
    h_settings_destroy();
  }
}

TEST_F(ListenerBind, EveryPortOfTheListListens) {
  const int second = free_port();
  port_ = free_port();
  ASSERT_NE(second, port_);
  ASSERT_TRUE(start(cert_lines(), {static_cast<uint64_t>(port_), static_cast<uint64_t>(second)}))
      << error_;
  EXPECT_EQ(listener_ports(), (std::set<int>{port_, second}));
  Client& a = connect("127.0.0.1", K_IO_NET_IPV4, true, "", port_);
  Client& b = connect("127.0.0.1", K_IO_NET_IPV4, true, "", second);
  EXPECT_TRUE(roundtrip(a, "a"));
  EXPECT_TRUE(roundtrip(b, "b"));
}

TEST_F(ListenerBind, PortsOutsideTheRangeAreRefusedNotTruncated) {
  const uint64_t port = static_cast<uint64_t>(free_port());
  struct Case {
    uint64_t port;
    std::string error;
  };
  const Case cases[] = {
      {0, "Halvani port (0) is invalid"},
      {65536 + port, "Halvani port (" + std::to_string(65536 + port) + ") is invalid"},
      {(uint64_t{1} << 32) + port,
       "Halvani port (" + std::to_string((uint64_t{1} << 32) + port) + ") is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    EXPECT_FALSE(start(cert_lines(), {port, c.port}));
    EXPECT_EQ(error_, c.error);
    EXPECT_EQ(listen::TEST_listener_count(), 0u);
    comm_deinit();
    h_logging_deinit();
    h_settings_destroy();
  }
}

TEST_F(ListenerBind, PortTakenByAnotherListenerFailsStartUp) {
  port_ = free_port();
  K_io_t* v4 = K_io_tcp_listen("127.0.0.1", port_, K_IO_NET_IPV4, nullptr, 0);
  K_io_t* v6 = K_io_tcp_listen("::1", port_, K_IO_NET_IPV6, nullptr, 0);
  ASSERT_NE(v4, nullptr);
  EXPECT_FALSE(start(cert_lines(), {static_cast<uint64_t>(port_)}));
  EXPECT_EQ(error_, "Failed to bind to network on port " + std::to_string(port_));
  K_io_destroy(v4);
  K_io_destroy(v6);
}

TEST_F(ListenerBind, NoPortAtAllFailsStartUp) {
  ASSERT_TRUE(load(cert_lines()));
  comm_startup_t s{nullptr, 0, conf_dir_.c_str(), 0};
  comm_set_startup(&s);
  char err[256] = "";
  EXPECT_FALSE(comm_init(el_, err, sizeof err));
  EXPECT_STREQ(err, "Failed to bind to network");
}

// A plain TCP connection made with the system's calls, so that it needs no loop of its own.
int raw_connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    fd = -1;
  }
  return fd;
}

TEST_F(ListenerBind, ClientsWaitUntilTheLoopRuns) {
  ASSERT_TRUE(start(cert_lines())) << error_;
  int fd = raw_connect(port_);
  ASSERT_GE(fd, 0);
  // Start-up goes on meanwhile: the connection waits in the listener's queue.
  EXPECT_EQ(listen::TEST_connection_count(), 0u);
  EXPECT_TRUE(pump_until([] { return listen::TEST_connection_count() == 1; }));
  close(fd);
}

TEST_F(ListenerBind, StopAskedBeforeTheLoopRunsEndsItsRun) {
  ASSERT_TRUE(start(cert_lines())) << error_;
  ASSERT_GT(listen::TEST_listener_count(), 0u);
  K_event_loop_finish_disconnect(el_, 100, 5000);
  K_event_loop_run(el_);
  EXPECT_EQ(listen::TEST_listener_count(), 0u);
}

}  // namespace
}  // namespace h::testing
