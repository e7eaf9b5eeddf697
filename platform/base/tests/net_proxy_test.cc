// The PROXY protocol: the header parser on its own, the layer over in-memory pairs on a
// virtual clock, and a listener that takes relayed connections over TCP (with TLS on top).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kbase/event.h"
#include "kbase/io.h"
#include "net_testing.h"

namespace {

using nettest::Peer;

// Taking ints lets values above 0x7F, such as 0xC0, be written without a cast. Building the string
// byte by byte also keeps zero bytes, where a C string literal would end at the first one.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// These 12 bytes contain a zero at index 4, so the signature has to be handled with its length and
// never as a C string.
const std::string kSig =
    bytes({0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A});

// A version 2 header: signature, version and command, family, address block.
std::string v2(int ver_cmd, int fam, const std::string& block) {
  // The block length goes out as 16 bits, high byte first. The 12-byte TCP4 block gives 0x00 0x0C
  // and a header of 12 + 4 + 12 = 28 bytes. The length is always the block's true size, so a wrong
  // length field has to be built by hand.
  return kSig +
         bytes({ver_cmd, fam, static_cast<int>(block.size() >> 8),
                static_cast<int>(block.size() & 0xFF)}) +
         block;
}

const std::string kV2Tcp4Block = bytes({192, 0, 2, 10, 198, 51, 100, 7, 0x10, 0xE1, 0x01, 0xBB});
const std::string kV2Tcp6Block =
    bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x05,  // 2001:db8::5
           0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x06,  // 2001:db8::6
           0xC3, 0x50, 0x00, 0x50});                                       // 50000, 80

// One input with its expected outcome. The defaults describe a header that relays nothing, so
// refused and incomplete rows can stop after the result.
struct ParseCase {
  const char* what;
  std::string data;
  int64_t result;  // > 0 header length, 0 more needed, -1 refused
  bool relayed = false;
  int family = K_IO_NET_NONE;
  const char* src = "";
  int src_port = 0;
  // Compared for relayed rows alone.
  int dst_port = 0;
};

std::vector<ParseCase> parse_cases() {
  const std::string v1 = "PROXY TCP4 192.0.2.10 198.51.100.7 4321 443\r\n";
  // The source is written with an upper case DB8 while the row expects 2001:db8::5, so the parser
  // has to rewrite the address and not copy its text.
  const std::string v1_6 = "PROXY TCP6 2001:DB8::5 2001:db8::6 50000 80\r\n";
  // Type, two length bytes and two bytes of value, 5 in all. They count towards the header length,
  // so the row using them expects 16 + 36 + 5 = 57.
  const std::string tlv = bytes({0x04, 0x00, 0x02, 'h', 'i'});  // a NOOP TLV after the addresses
  // Rows followed by "rest" check that the returned length stops at the header's end. Among the
  // refusals, the overlong version 1 line has 14 + 100 + 2 = 116 bytes, and the short address
  // block declares the IPv6 family, which needs 36 bytes, but carries 12.
  return {
      {"v1 TCP4", v1 + "rest", static_cast<int64_t>(v1.size()), true, K_IO_NET_IPV4, "192.0.2.10",
       4321, 443},
      {"v1 TCP6 in its normal form", v1_6, static_cast<int64_t>(v1_6.size()), true, K_IO_NET_IPV6,
       "2001:db8::5", 50000, 80},
      {"v1 UNKNOWN ignores the rest", "PROXY UNKNOWN whatever it says\r\n", 32, false,
       K_IO_NET_NONE, "", 0, 0},
      {"v1 UNKNOWN bare", "PROXY UNKNOWN\r\n", 15, false, K_IO_NET_NONE, "", 0, 0},
      {"v1 port 0 and 65535", "PROXY TCP4 1.2.3.4 5.6.7.8 0 65535\r\n", 36, true, K_IO_NET_IPV4,
       "1.2.3.4", 0, 65535},
      {"v1 half", v1.substr(0, 20), 0},
      {"v1 prefix", "PRO", 0},
      {"v1 no CR", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n", -1},
      {"v1 CR inside", "PROXY TCP4 1.2.3.4\r5.6.7.8 1 2\r\n", -1},
      {"v1 port too big", "PROXY TCP4 1.2.3.4 5.6.7.8 65536 1\r\n", -1},
      {"v1 port leading zero", "PROXY TCP4 1.2.3.4 5.6.7.8 080 1\r\n", -1},
      {"v1 port sign", "PROXY TCP4 1.2.3.4 5.6.7.8 -1 1\r\n", -1},
      {"v1 IPv6 address as TCP4", "PROXY TCP4 ::1 ::1 1 2\r\n", -1},
      {"v1 bad address", "PROXY TCP4 1.2.3.256 5.6.7.8 1 2\r\n", -1},
      {"v1 short address", "PROXY TCP4 1.2.3 5.6.7.8 1 2\r\n", -1},
      {"v1 two spaces", "PROXY TCP4  1.2.3.4 5.6.7.8 1 2\r\n", -1},
      {"v1 field missing", "PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n", -1},
      {"v1 field too many", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2 3\r\n", -1},
      {"v1 unknown protocol", "PROXY UDP4 1.2.3.4 5.6.7.8 1 2\r\n", -1},
      {"v1 lower case", "proxy TCP4 1.2.3.4 5.6.7.8 1 2\r\n", -1},
      {"v1 longer than 107 bytes", "PROXY UNKNOWN " + std::string(100, 'x') + "\r\n", -1},
      {"not a header", "GET / HTTP/1.1\r\n", -1},
      {"TLS first", bytes({0x16, 0x03, 0x01}), -1},
      {"v2 TCP4", v2(0x21, 0x11, kV2Tcp4Block) + "rest", 28, true, K_IO_NET_IPV4, "192.0.2.10",
       4321, 443},
      {"v2 TCP6 with a TLV", v2(0x21, 0x21, kV2Tcp6Block + tlv), 16 + 36 + 5, true, K_IO_NET_IPV6,
       "2001:db8::5", 50000, 80},
      {"v2 LOCAL", v2(0x20, 0x00, ""), 16, false, K_IO_NET_NONE, "", 0, 0},
      {"v2 LOCAL ignores addresses", v2(0x20, 0x11, kV2Tcp4Block), 28, false, K_IO_NET_NONE, "", 0,
       0},
      {"v2 unspecified family", v2(0x21, 0x00, ""), 16, false, K_IO_NET_NONE, "", 0, 0},
      {"v2 unix", v2(0x21, 0x31, std::string(216, 'a')), 232, false, K_IO_NET_NONE, "", 0, 0},
      {"v2 signature only", kSig, 0},
      {"v2 half the addresses", v2(0x21, 0x11, kV2Tcp4Block).substr(0, 20), 0},
      {"v2 bad signature", kSig.substr(0, 5) + "x" + kSig.substr(6) + bytes({0x21, 0x11, 0, 0}),
       -1},
      {"v2 version 1", v2(0x11, 0x11, kV2Tcp4Block), -1},
      {"v2 version 3", v2(0x31, 0x11, kV2Tcp4Block), -1},
      {"v2 command 2", v2(0x22, 0x11, kV2Tcp4Block), -1},
      {"v2 family 4", v2(0x21, 0x41, kV2Tcp4Block), -1},
      {"v2 transport 3", v2(0x21, 0x13, kV2Tcp4Block), -1},
      {"v2 address block too short", v2(0x21, 0x21, kV2Tcp4Block), -1},
  };
}

TEST(ProxyParse, HeadersGiveTheRelayedAddressOrAClearRefusal) {
  for (const ParseCase& c : parse_cases()) {
    SCOPED_TRACE(c.what);
    // A fresh zeroed result for each row keeps one row's address from satisfying the next one's
    // checks.
    K_io_proxy_header_t h{};
    char err[160] = "";
    int64_t rc = K_io_proxy_parse(c.data.data(), c.data.size(), 4096, &h, err, sizeof err);
    EXPECT_EQ(rc, c.result) << err;
    // The buffer started out empty, so any text in it was put there by this call.
    if (c.result < 0) {
      EXPECT_STRNE(err, "");
    }
    // An incomplete or refused header has no result to compare, so the fields are looked at after
    // a complete one alone.
    if (c.result <= 0) continue;
    EXPECT_EQ(h.relayed, c.relayed);
    EXPECT_EQ(h.family, c.family);
    EXPECT_STREQ(h.src_addr, c.src);
    EXPECT_EQ(h.src_port, c.src_port);
    if (c.relayed) {
      EXPECT_EQ(h.dst_port, c.dst_port);
    }
  }
}

// Bytes can arrive split at any point, so a cut header must give 0 and never -1, or a slow sender
// would be refused. The loop starts at length 0 and stops one byte short of the full header. It
// also covers calls without an error buffer.
TEST(ProxyParse, EveryPrefixOfAValidHeaderAsksForMore) {
  for (const ParseCase& c : parse_cases()) {
    if (c.result <= 0) continue;
    SCOPED_TRACE(c.what);
    for (size_t n = 0; n < static_cast<size_t>(c.result); ++n) {
      K_io_proxy_header_t h{};
      ASSERT_EQ(K_io_proxy_parse(c.data.data(), n, 4096, &h, nullptr, 0), 0) << n;
    }
  }
}

TEST(ProxyParse, TheSizeLimitRefusesLongerHeaders) {
  // The block is 12 + 100 = 112 bytes, which makes a header of 128.
  std::string big = v2(0x21, 0x11, kV2Tcp4Block + std::string(100, '\0'));
  K_io_proxy_header_t h{};
  char err[160] = "";
  // With 16 bytes the length field is readable, and 16 + 112 = 128 is over the limit of 64. The
  // answer must be -1 and not 0, or a caller would go on buffering a header it can never accept.
  EXPECT_EQ(K_io_proxy_parse(big.data(), 16, 64, &h, err, sizeof err), -1)
      << "refused from its length field alone";
  // The limit is inclusive: a header of exactly 128 bytes passes a limit of 128.
  EXPECT_EQ(K_io_proxy_parse(big.data(), big.size(), 128, &h, err, sizeof err), 128);
  std::string line = "PROXY TCP4 192.0.2.10 198.51.100.7 4321 443\r\n";
  // The line is 45 bytes long, so a limit of 20 refuses it even though it is complete and well
  // formed.
  EXPECT_EQ(K_io_proxy_parse(line.data(), line.size(), 20, &h, err, sizeof err), -1);
  // Null data with a nonzero length, and below it a null result, come back as -1.
  EXPECT_EQ(K_io_proxy_parse(nullptr, 3, 0, &h, err, sizeof err), -1);
  EXPECT_EQ(K_io_proxy_parse(line.data(), line.size(), 0, nullptr, err, sizeof err), -1);
}

// ---- The layer over an in-memory pair -----------------------------------------------------------

class ProxyLayer : public testing::Test {
 protected:
  void SetUp() override {
    // On the virtual clock time moves when a test advances it, so the timeout can be checked to
    // the millisecond without waiting.
    el_ = K_event_loop_create_virtual(1);
    ASSERT_NE(el_, nullptr);
    char err[160];
    ASSERT_EQ(K_io_memory_pair(nullptr, &sender_.io, &receiver_.io, err, sizeof err), K_IO_OK);
    // The proxy layer goes onto the receiving end before any bytes can flow. Headers may take up
    // to 256 bytes here, and the 0 for the time limit results in the 5000 ms that the timeout test
    // counts out.
    ASSERT_EQ(K_io_proxy_add(receiver_.io, 256, 0, err, sizeof err), K_IO_OK) << err;
    nettest::add(sender_.io, el_, &sender_);
    nettest::add(receiver_.io, el_, &receiver_);
    // Lets the pair come up first, so each test starts with a receiver that is waiting for its
    // header.
    K_event_loop_run_until_idle(el_);
  }
  void TearDown() override {
    K_io_destroy(sender_.io);
    K_io_destroy(receiver_.io);
    // Work that destroying the two ends left on the loop gets to run while the loop still exists.
    K_event_loop_run_until_idle(el_);
    K_event_loop_destroy(el_);
  }
  // Running the loop until idle delivers the bytes before returning, so a test can check the
  // receiver's events straight after the call.
  void send(const std::string& s) {
    ASSERT_EQ(K_io_write(sender_.io, s.data(), s.size()), K_IO_OK);
    K_event_loop_run_until_idle(el_);
  }
  // Gives the relayed source if the header carried one, otherwise the address of the connection's
  // own peer.
  std::string relayed_addr() {
    char buf[64];
    K_io_proxy_peer_addr(receiver_.io, buf, sizeof buf);
    return buf;
  }

  K_event_loop_t* el_ = nullptr;
  Peer sender_, receiver_;
};

TEST_F(ProxyLayer, AHeaderInPiecesConnectsOnceWholeAndTheBytesAfterItFollow) {
  // The 45 bytes are cut after 10 and 30, and the last 15 arrive together with "hello".
  std::string header = "PROXY TCP4 192.0.2.10 198.51.100.7 4321 443\r\n";
  EXPECT_TRUE(receiver_.events.empty());
  // Index 1 is the proxy layer, sitting on the transport. It holds back the connected event until
  // the header is complete.
  EXPECT_EQ(K_io_layer_state(receiver_.io, 1), K_IO_STATE_NEGOTIATING);
  send(header.substr(0, 10));
  send(header.substr(10, 20));
  EXPECT_TRUE(receiver_.events.empty());
  send(header.substr(30) + "hello");
  // The exact list matters: one connected event, and the bytes that shared a write with the header
  // come after it.
  EXPECT_EQ(receiver_.events, (std::vector<int>{K_EVENT_CONNECTED, K_EVENT_READ}));
  EXPECT_EQ(receiver_.got, "hello");
  EXPECT_TRUE(K_io_proxy_relayed(receiver_.io));
  EXPECT_EQ(relayed_addr(), "192.0.2.10");
  EXPECT_EQ(K_io_proxy_peer_port(receiver_.io), 4321);
  EXPECT_EQ(K_io_proxy_peer_family(receiver_.io), K_IO_NET_IPV4);
  send(" world");
  EXPECT_EQ(receiver_.got, "hello world");
}

// An address inside ::ffff:0:0/96 stands for an IPv4 one. Both the text and the family change,
// although the header said TCP6.
TEST_F(ProxyLayer, ARelayedIpv4MappedSourceIsReportedAsIpv4) {
  send("PROXY TCP6 ::ffff:192.0.2.10 ::ffff:198.51.100.7 4321 443\r\n");
  ASSERT_TRUE(receiver_.connected());
  EXPECT_EQ(relayed_addr(), "192.0.2.10");
  EXPECT_EQ(K_io_proxy_peer_family(receiver_.io), K_IO_NET_IPV4);
  EXPECT_EQ(K_io_proxy_peer_port(receiver_.io), 4321);
}

TEST_F(ProxyLayer, AHeaderWithoutAddressesLeavesTheConnectionsOwnPeer) {
  // A version 2 LOCAL header with an empty block is 16 bytes. The "x" behind it must still arrive
  // as data.
  send(v2(0x20, 0x00, "") + "x");
  EXPECT_TRUE(receiver_.connected());
  EXPECT_FALSE(K_io_proxy_relayed(receiver_.io));
  EXPECT_EQ(relayed_addr(), nettest::peer_addr(receiver_.io));
  EXPECT_EQ(K_io_proxy_peer_family(receiver_.io), K_io_peer_family(receiver_.io));
  EXPECT_EQ(receiver_.got, "x");
}

TEST_F(ProxyLayer, AMalformedHeaderFailsTheConnectionWithAText) {
  send("GET / HTTP/1.1\r\n\r\n");
  // The error is the sole event: the application never sees this connection as connected.
  EXPECT_EQ(receiver_.events, std::vector<int>{K_EVENT_ERROR});
  EXPECT_EQ(K_io_layer_state(receiver_.io, 1), K_IO_STATE_ERROR);
  EXPECT_EQ(K_io_state(receiver_.io), K_IO_STATE_CONNECTED) << "the transport is still up";
  EXPECT_NE(receiver_.end_text.find("PROXY"), std::string::npos) << receiver_.end_text;
  EXPECT_FALSE(K_io_proxy_relayed(receiver_.io));
}

TEST_F(ProxyLayer, AHeaderLongerThanTheLimitFails) {
  // These 14 bytes end before the length field, so the size is still unknown and the layer has to
  // wait.
  send(kSig + bytes({0x21, 0x11}));
  EXPECT_TRUE(receiver_.events.empty());
  send(bytes({0x01, 0x00}) + std::string(256, '\0'));  // 16 + 256 bytes
  EXPECT_EQ(receiver_.events, std::vector<int>{K_EVENT_ERROR});
  EXPECT_NE(receiver_.end_text.find("limit"), std::string::npos) << receiver_.end_text;
}

TEST_F(ProxyLayer, AHeaderThatDoesNotComeInTimeFailsTheConnection) {
  send("PROXY TCP4 ");
  // One millisecond before the limit nothing may have happened. The next step reaches exactly
  // 5000.
  ASSERT_TRUE(K_event_loop_advance_ms(el_, 4999));
  EXPECT_TRUE(receiver_.events.empty());
  ASSERT_TRUE(K_event_loop_advance_ms(el_, 1));
  EXPECT_EQ(receiver_.events, std::vector<int>{K_EVENT_ERROR});
  EXPECT_NE(receiver_.end_text.find("5000 ms"), std::string::npos) << receiver_.end_text;
}

TEST_F(ProxyLayer, ThePeerGoingBeforeTheHeaderEndsTheConnection) {
  send("PROXY");
  ASSERT_EQ(K_io_disconnect(sender_.io), K_IO_OK);
  K_event_loop_run_until_idle(el_);
  // The application gets a disconnect and no error event, while the layer itself ends in the error
  // state.
  EXPECT_EQ(receiver_.events, std::vector<int>{K_EVENT_DISCONNECTED});
  EXPECT_EQ(K_io_layer_state(receiver_.io, 1), K_IO_STATE_ERROR);
  // The header timer went with the connection's end.
  ASSERT_TRUE(K_event_loop_advance_ms(el_, 10000));
  EXPECT_EQ(receiver_.events.size(), 1u);
}

// ---- A listener on TCP --------------------------------------------------------------------------

// Writes a PROXY header below the layers above as soon as the connection is up, as a proxy
// in front of the client would.
bool send_header(K_io_t* io, int index, void* handle, int event) {
  if (event == K_EVENT_CONNECTED) {
    // The handle is the string given to client(), used here through its pointer, so it has to stay
    // alive until the connection is up.
    auto* h = static_cast<std::string*>(handle);
    size_t n = h->size();
    // Writing at index - 1 skips this layer and those above it, so the header reaches the socket
    // as it stands, ahead of their data.
    EXPECT_EQ(K_io_layer_write(io, index - 1, h->data(), &n), K_IO_OK);
  }
  // Returning false lets the event carry on upwards, so the client hears of the connection after
  // the header was written.
  return false;
}

class ProxyListener : public testing::Test {
 protected:
  void SetUp() override {
    el_ = K_event_loop_create(1);
    ASSERT_NE(el_, nullptr);
  }
  void TearDown() override {
    K_io_destroy(client_.io);
    server_.destroy_all();
    K_event_loop_run_until_idle(el_);
    K_event_loop_destroy(el_);
  }
  void listen() {
    char err[160];
    // Port 0 lets the system choose a free port, which client() then reads from server_.
    K_io_t* l = K_io_tcp_listen("127.0.0.1", 0, K_IO_NET_IPV4, err, sizeof err);
    ASSERT_NE(l, nullptr) << err;
    // The layer is added to the listener, yet it is the accepted connections that read a header
    // and report its address. The 0 for the size limit still lets through the 45 and 52 byte
    // headers used below.
    ASSERT_EQ(K_io_proxy_add(l, 0, 0, err, sizeof err), K_IO_OK) << err;
    EXPECT_STREQ(K_io_layer_name(l, 1), "PROXY");
    server_.start(l, el_);
  }
  // The returned connection is not on the loop yet. The caller adds it and owns it, and keeps the
  // header string alive meanwhile.
  K_io_t* client(std::string* header) {
    char err[160];
    K_io_t* c = K_io_tcp_client("127.0.0.1", server_.port(), K_IO_NET_IPV4, err, sizeof err);
    EXPECT_NE(c, nullptr) << err;
    K_io_layer_cbs_t cbs{};
    cbs.processevent = send_header;
    EXPECT_EQ(K_io_layer_add(c, "HEADER", header, &cbs), 1);
    return c;
  }

  K_event_loop_t* el_ = nullptr;
  nettest::Server server_;
  Peer client_;
};

TEST_F(ProxyListener, VersionOneAndTwoHeadersGiveTheStatedSourceAddress) {
  listen();
  struct {
    std::string header;
    const char* addr;
    int port;
    int family;
  } cases[] = {
      {"PROXY TCP4 192.0.2.10 198.51.100.7 4321 443\r\n", "192.0.2.10", 4321, K_IO_NET_IPV4},
      {v2(0x21, 0x21, kV2Tcp6Block), "2001:db8::5", 50000, K_IO_NET_IPV6}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.addr);
    // Peers of the previous round go first, so peers[0] below is the connection made in this one.
    server_.peers.clear();
    client_ = Peer();
    // Written once connected: the header layer below has sent the header by then.
    client_.on_event = [](Peer& p, int event) {
      if (event == K_EVENT_CONNECTED) {
        EXPECT_EQ(K_io_write(p.io, "payload", 7), K_IO_OK);
      }
    };
    nettest::add(client(&c.header), el_, &client_);
    // Waiting for an end as well as for the payload means a refused header fails the check below
    // with its text instead of keeping the loop waiting for data.
    nettest::spin_until(el_, [&] {
      return !server_.peers.empty() &&
             (server_.peers[0].ended() || server_.peers[0].got == "payload");
    });
    Peer& s = server_.peers[0];
    ASSERT_TRUE(s.connected()) << s.end_text;
    char buf[64];
    K_io_proxy_peer_addr(s.io, buf, sizeof buf);
    EXPECT_STREQ(buf, c.addr);
    EXPECT_EQ(K_io_proxy_peer_port(s.io), c.port);
    EXPECT_EQ(K_io_proxy_peer_family(s.io), c.family);
    EXPECT_EQ(nettest::peer_addr(s.io), "127.0.0.1") << "the actual peer stays known";
    K_io_destroy(client_.io);
    K_io_destroy(s.io);
    // Both ends are already destroyed, and TearDown goes over the same peers again, so no stale
    // pointers may be left in them.
    s.io = client_.io = nullptr;
  }
}

}  // namespace
