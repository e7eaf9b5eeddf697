// Log lines about connections: the peer address text over TCP and PROXY, and the deny list's lines.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "kbase/event.h"
#include "kbase/io.h"
#include "logging_testing.h"

namespace {

// The returned pointer is copied into a std::string before buf goes out of scope, so the text
// outlives the buffer. A null return could not be turned into a string, so this helper passes a
// real buffer with room to spare.
std::string addr_text(const K_io_t* io) {
  char buf[128];
  return h_logging_gen_addr(io, buf, sizeof buf);
}

// A client connected to a loopback listener; `accepted` is the listener's side.
class TcpPair {
 public:
  // Listening on port 0 lets the system pick a free port, which the client then reads back from
  // the listener. Each early return leaves up() false, so a test must check up() before it uses
  // accepted() or client_port().
  TcpPair(const char* host, int family) {
    el_ = K_event_loop_create(1);
    char err[256] = "";
    listener_ = K_io_tcp_listen(host, 0, family, err, sizeof err);
    if (!el_ || !listener_) return;
    // The loop keeps this raw pointer as the callback argument, so the pair must stay at one
    // address for as long as its connections are on the loop.
    K_io_add_to_loop(listener_, el_, &TcpPair::on_listener, this);
    client_ = K_io_tcp_client(host, K_io_local_port(listener_), family, err, sizeof err);
    if (!client_) return;
    K_io_add_to_loop(client_, el_, &TcpPair::on_client, this);
    // Sockets answer in their own time: turn the loop, yielding when a turn runs nothing.
    while (!accepted_ || !(client_up_ || client_failed_)) {
      if (!K_event_loop_run_once(el_)) std::this_thread::yield();
      // The loop condition alone would keep waiting for an accept, and a client that failed to
      // connect may never bring one.
      if (client_failed_) break;
    }
  }
  // The connections go before the loop they are on. The run until idle lets work they leave queued
  // finish while the loop still exists, and it is guarded because el_ is null when creating the
  // loop failed.
  ~TcpPair() {
    K_io_destroy(accepted_);
    K_io_destroy(client_);
    K_io_destroy(listener_);
    if (el_) K_event_loop_run_until_idle(el_);
    K_event_loop_destroy(el_);
  }
  bool up() const { return accepted_ && client_up_; }
  const K_io_t* accepted() const { return accepted_; }
  // The client's own local port is the port the listener's side sees as its peer, which is why
  // tests can build the expected address from it.
  int client_port() const { return K_io_local_port(client_); }

 private:
  static void on_listener(K_event_loop_t*, int event, K_io_t* io, void* arg) {
    auto* p = static_cast<TcpPair*>(arg);
    K_io_t* c = nullptr;
    // Only the first connection is accepted. A second one would overwrite the pointer that the
    // destructor has to destroy.
    if (event == K_EVENT_ACCEPTED && !p->accepted_ && K_io_accept(io, &c) == K_IO_OK) {
      p->accepted_ = c;
    }
  }
  static void on_client(K_event_loop_t*, int event, K_io_t*, void* arg) {
    auto* p = static_cast<TcpPair*>(arg);
    if (event == K_EVENT_CONNECTED) p->client_up_ = true;
    // A disconnect counts as a failure too, so the constructor's wait ends whichever way the
    // client goes down.
    if (event == K_EVENT_ERROR || event == K_EVENT_DISCONNECTED) p->client_failed_ = true;
  }

  K_event_loop_t* el_ = nullptr;
  K_io_t* listener_ = nullptr;
  K_io_t* client_ = nullptr;
  K_io_t* accepted_ = nullptr;
  bool client_up_ = false;
  bool client_failed_ = false;
};

TEST(LoggedAddress, TcpPeerAddressWithPort) {
  TcpPair v4("127.0.0.1", K_IO_NET_IPV4);
  ASSERT_TRUE(v4.up());
  EXPECT_EQ(addr_text(v4.accepted()), "127.0.0.1:" + std::to_string(v4.client_port()));

  TcpPair v6("::1", K_IO_NET_IPV6);
  // IPv4 loopback is required above, but a machine may run without IPv6, so this half is skipped
  // instead of failed.
  if (!v6.up()) GTEST_SKIP() << "no IPv6 loopback here";
  // The brackets keep the colons inside the IPv6 address apart from the one before the port.
  EXPECT_EQ(addr_text(v6.accepted()), "[::1]:" + std::to_string(v6.client_port()));
}

// A connection whose first bytes are a PROXY header, over an in-memory pair.
class ProxiedConn : public ::testing::Test {
 protected:
  void SetUp() override {
    el_ = K_event_loop_create_virtual(1);
    ASSERT_NE(el_, nullptr);
    char err[160];
    ASSERT_EQ(K_io_memory_pair(nullptr, &sender_, &receiver_, err, sizeof err), K_IO_OK);
    // The PROXY layer is added before the receiver joins the loop, so it is in place before any
    // byte is read.
    ASSERT_EQ(K_io_proxy_add(receiver_, 256, 0, err, sizeof err), K_IO_OK) << err;
    ASSERT_EQ(K_io_add_to_loop(sender_, el_, &ProxiedConn::ignore, nullptr), K_IO_OK);
    ASSERT_EQ(K_io_add_to_loop(receiver_, el_, &ProxiedConn::on_receiver, this), K_IO_OK);
    // Events from setting up the pair are handled here, so a test starts with a quiet loop.
    K_event_loop_run_until_idle(el_);
  }
  void TearDown() override {
    K_io_destroy(sender_);
    K_io_destroy(receiver_);
    K_event_loop_run_until_idle(el_);
    K_event_loop_destroy(el_);
  }
  // Running the loop until idle delivers the bytes and their events before this returns, so a test
  // can look at connected_ straight away. A failed ASSERT here leaves only this helper, not the
  // calling test.
  void send(const std::string& s) {
    ASSERT_EQ(K_io_write(sender_, s.data(), s.size()), K_IO_OK);
    K_event_loop_run_until_idle(el_);
  }
  static void ignore(K_event_loop_t*, int, K_io_t*, void*) {}
  static void on_receiver(K_event_loop_t*, int event, K_io_t*, void* arg) {
    if (event == K_EVENT_CONNECTED) static_cast<ProxiedConn*>(arg)->connected_ = true;
  }

  K_event_loop_t* el_ = nullptr;
  K_io_t* sender_ = nullptr;
  K_io_t* receiver_ = nullptr;
  bool connected_ = false;
};

TEST_F(ProxiedConn, RelayedIpv4SourceIsShownAsProxied) {
  send("PROXY TCP4 192.0.2.10 198.51.100.7 4321 443\r\n");
  ASSERT_TRUE(connected_);
  EXPECT_EQ(addr_text(receiver_), "192.0.2.10:4321 (PROXIED)");
}

TEST_F(ProxiedConn, RelayedIpv6SourceIsBracketed) {
  send("PROXY TCP6 2001:db8::1 2001:db8::2 5555 443\r\n");
  ASSERT_TRUE(connected_);
  EXPECT_EQ(addr_text(receiver_), "[2001:db8::1]:5555 (PROXIED)");
}

TEST(LoggedAddress, NoConnectionOrNoRoomGivesEmptyText) {
  // The buffer starts out non-empty, so the check proves that the call clears it and does not
  // merely leave it alone.
  char buf[8] = "junk";
  EXPECT_STREQ(h_logging_gen_addr(nullptr, buf, sizeof buf), "");
  EXPECT_EQ(h_logging_gen_addr(nullptr, nullptr, 0), nullptr);
}

class DenyListLines : public h::testing::LoggingTest {};

TEST_F(DenyListLines, LinesNameTheAddressAndExpiry) {
  ASSERT_TRUE(start("")) << error_;
  TcpPair conn("127.0.0.1", K_IO_NET_IPV4);
  ASSERT_TRUE(conn.up());
  const std::string addr = "127.0.0.1:" + std::to_string(conn.client_port());
  // The log prefix writes the id in lower-case hex without leading zeros, so 26 becomes 0x1a.
  // std::to_string writes decimal only, hence the snprintf.
  const std::string id = "0x" + [&] {
    char hex[32];
    snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(K_io_id(conn.accepted())));
    return std::string(hex);
  }();
  h_logging_log_whitelisted(conn.accepted(), H_LOGID_CONN, "too many requests");
  h_logging_log_blacklist_banned(conn.accepted(), H_LOGID_CONN, 1707560999);
  h_logging_log_blacklist_disconnect(conn.accepted(), H_LOGID_CONN, "too many failures",
                                     1707561999);
  const std::string text = log_file();
  for (const std::string& line : {
           "WARN [CONNID " + id + "]: (ALERT) " + addr +
               " is allow listed: Ignoring violation - too many requests\n",
           "CONN [CONNID " + id + "]: (ABORT) " + addr +
               " is banned (expires 1707560999): Refusing connection\n",
           "WARN [CONNID " + id + "]: (ABORT) Disconnecting " + addr +
               " adding to ban list (expires 1707561999): too many failures\n",
       }) {
    EXPECT_TRUE(has(text, line)) << line << "in\n" << text;
  }
}

// The reason given in parts comes out joined in order, empty parts and all, past the parts the
// line keeps room for as well.
TEST_F(DenyListLines, AllowListedReasonInPartsIsJoined) {
  ASSERT_TRUE(start("")) << error_;
  TcpPair conn("127.0.0.1", K_IO_NET_IPV4);
  ASSERT_TRUE(conn.up());
  const std::string head =
      "(ALERT) 127.0.0.1:" + std::to_string(conn.client_port()) +
      " is allow listed: Ignoring violation - ";
  // Eleven parts with an empty one among them. The last holds %s, which must come out as it stands
  // and so must not be taken as a format.
  const std::vector<std::string> many = {"a", "b", "", "c", "d", "e", "f", "g", "h", "i", "j%s"};
  struct Case {
    std::vector<std::string> parts;
    std::string reason;
  } cases[] = {
      {{"LIMIT EXCEEDED (ACTION)", " '", "txnrequest", "'"}, "LIMIT EXCEEDED (ACTION) 'txnrequest'"},
      {{"LIMIT EXCEEDED (REQUEST)", ""}, "LIMIT EXCEEDED (REQUEST)"},
      {many, "abcdefghij%s"},
  };
  for (const Case& c : cases) {
    std::vector<K_log_part_t> parts;
    // The parts point into the strings of the case and own nothing. The loop variable has to be a
    // reference, since pointers into a copy would dangle after each turn.
    for (const std::string& p : c.parts) parts.push_back({p.data(), p.size()});
    h_logging_log_whitelisted_parts(conn.accepted(), H_LOGID_CONN, parts.data(), parts.size());
  }
  const std::string text = log_file();
  for (const Case& c : cases) {
    EXPECT_TRUE(has(text, head + c.reason + "\n")) << c.reason << " in\n" << text;
  }
}

}  // namespace
