// Connections made by open_connection reach the harness's simulated devices: TCP, TLS with the
// verification setting, serial over a pseudo-terminal; and the connection trace layer.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/endpoint.h"
#include "core/conn/connection.h"
#include "kbase/event.h"
#include "kbase/io.h"
#include "kbase/tls.h"
#include "kdevices/kd_dev.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The device side of a connection on a real-clock loop: sends `hello` once connected and ends
// the loop when `expect` has been read back, or at the first error or disconnect.
struct Client {
  std::string hello;
  std::string expect;
  std::string got;
  std::vector<int> events;
  K_event_loop_t* el = nullptr;
  K_buf_t* in = K_buf_create(64);
  ~Client() { K_buf_destroy(in); }

  static void on_event(K_event_loop_t*, int type, K_io_t* io, void* arg) {
    auto* c = static_cast<Client*>(arg);
    c->events.push_back(type);
    switch (type) {
      case K_EVENT_CONNECTED:
        K_io_write(io, c->hello.data(), c->hello.size());
        break;
      case K_EVENT_READ:
        K_buf_clear(c->in);
        while (K_io_read(io, c->in) == K_IO_OK) {
        }
        c->got.append(reinterpret_cast<const char*>(K_buf_data(c->in)), K_buf_len(c->in));
        if (c->got.size() >= c->expect.size()) K_event_loop_finish(c->el);
        break;
      case K_EVENT_ERROR:
      case K_EVENT_DISCONNECTED:
        K_event_loop_finish(c->el);
        break;
      default:
        break;
    }
  }
  bool saw(int type) const {
    for (int e : events) {
      if (e == type) return true;
    }
    return false;
  }
};

// The simulated device answers "<what it got>!" once `n` bytes have come, so that the round
// trip shows both directions however the bytes were cut.
devsim::Endpoint::Handler echo_with_bang(size_t n) {
  return [n](devsim::Endpoint& ep, std::span<const uint8_t>) {
    const Bytes got = ep.received_bytes();
    if (got.size() == n) ep.send(std::string(got.begin(), got.end()) + "!");
  };
}

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override { el_ = K_event_loop_create(1); }
  void TearDown() override {
    K_io_destroy(io_);
    tcp_.reset();
    pty_.reset();
    kd::set_tls_verify(K_TLS_VERIFY_FULL);
    K_event_loop_destroy(el_);
  }
  // Makes the connection and runs the loop until the client is done.
  void exchange(const kd::ConnRequest& req) {
    k::Status s = kd::open_connection(req, &io_);
    ASSERT_TRUE(s.ok()) << s.message();
    client_.el = el_;
    ASSERT_EQ(K_io_add_to_loop(io_, el_, &Client::on_event, &client_), K_IO_OK);
    K_event_loop_run(el_);
  }

  K_event_loop_t* el_ = nullptr;
  K_io_t* io_ = nullptr;
  Client client_;
  std::unique_ptr<devsim::TcpEndpoint> tcp_;
  std::unique_ptr<devsim::PtyEndpoint> pty_;
};

TEST_F(TransportTest, IpLocationReachesTheDevice) {
  ASSERT_TRUE(devsim::TcpEndpoint::create(el_, &tcp_).ok());
  tcp_->set_handler(echo_with_bang(4));
  kd::ConnRequest req;
  req.conn_type = KD_CONN_IP;
  const std::string location = tcp_->location();
  req.location = location.c_str();
  client_.hello = "PING";
  client_.expect = "PING!";
  exchange(req);
  EXPECT_EQ(client_.got, "PING!");
  EXPECT_EQ(tcp_->received_bytes(), Bytes({'P', 'I', 'N', 'G'}));
}

TEST_F(TransportTest, TlsRefusesAnUntrustedDeviceByDefault) {
  ASSERT_TRUE(devsim::TcpEndpoint::create(el_, &tcp_, true).ok());
  tcp_->set_handler(echo_with_bang(6));
  kd::ConnRequest req;
  req.conn_type = KD_CONN_TLS;
  const std::string location = tcp_->location();
  req.location = location.c_str();
  client_.hello = "SECRET";
  client_.expect = "SECRET!";
  exchange(req);
  EXPECT_TRUE(client_.saw(K_EVENT_ERROR));
  EXPECT_FALSE(client_.saw(K_EVENT_CONNECTED));
  EXPECT_TRUE(tcp_->received().empty());
}

TEST_F(TransportTest, TlsWithoutVerificationTalksToTheDevice) {
  ASSERT_TRUE(KD_set_tls_verify(K_TLS_VERIFY_NONE));
  EXPECT_FALSE(KD_set_tls_verify(K_TLS_VERIFY_FULL + 1));  // refused: the level stays none
  ASSERT_TRUE(devsim::TcpEndpoint::create(el_, &tcp_, true).ok());
  tcp_->set_handler(echo_with_bang(6));
  kd::ConnRequest req;
  req.conn_type = KD_CONN_TLS;
  const std::string location = tcp_->location();
  req.location = location.c_str();
  client_.hello = "SECRET";
  client_.expect = "SECRET!";
  exchange(req);
  EXPECT_EQ(client_.got, "SECRET!");
  EXPECT_STRNE(K_io_tls_protocol(io_), "");
}

TEST_F(TransportTest, SerialOverPseudoTerminal) {
  ASSERT_TRUE(devsim::PtyEndpoint::create(el_, &pty_).ok());
  pty_->set_handler(echo_with_bang(6));
  kd::ConnRequest req;
  req.conn_type = KD_CONN_SERIAL;
  req.location = pty_->slave_path().c_str();
  req.serial_baud = 115200;
  req.serial_mode = K_IO_SERIAL_MODE_8N1;
  client_.hello = "\x02" "00.\x03" "-";
  client_.expect = client_.hello + "!";
  exchange(req);
  EXPECT_EQ(client_.got, client_.expect);
}

// The trace layer sees what the layers below read and write; on the in-memory transport.
struct Traced {
  int kind;
  std::string bytes;
  KD_dev_t* dev;
};
std::vector<Traced> g_traced;
void record_trace(KD_dev_t* dev, int kind, const void* data, size_t len) {
  g_traced.push_back(Traced{kind, std::string(static_cast<const char*>(data), len), dev});
}

TEST(TraceLayer, SeesReadsAndWritesForItsDevice) {
  g_traced.clear();
  K_event_loop_t* el = K_event_loop_create_virtual(1);
  std::unique_ptr<devsim::MemoryEndpoint> ep;
  ASSERT_TRUE(devsim::MemoryEndpoint::create(el, nullptr, &ep).ok());
  K_io_t* io = ep->take_device_side();
  auto* dev_a = reinterpret_cast<KD_dev_t*>(0x1000);
  auto* dev_b = reinterpret_cast<KD_dev_t*>(0x2000);
  EXPECT_FALSE(kd::set_trace_device(io, dev_b));  // no trace layer yet
  ASSERT_TRUE(kd::attach_trace(io, record_trace, dev_a));
  K_buf_t* in = K_buf_create(16);
  auto on_event = [](K_event_loop_t*, int type, K_io_t* c, void* arg) {
    if (type == K_EVENT_READ) K_io_read(c, static_cast<K_buf_t*>(arg));
  };
  ASSERT_EQ(K_io_add_to_loop(io, el, on_event, in), K_IO_OK);
  K_event_loop_run_until_idle(el);
  ASSERT_EQ(K_io_write(io, "OUT", 3), K_IO_OK);
  K_event_loop_run_until_idle(el);
  ASSERT_TRUE(kd::set_trace_device(io, dev_b));
  ep->send(std::string("IN"));
  K_event_loop_run_until_idle(el);

  ASSERT_EQ(g_traced.size(), 2u);
  EXPECT_EQ(g_traced[0].kind, 1);
  EXPECT_EQ(g_traced[0].bytes, "OUT");
  EXPECT_EQ(g_traced[0].dev, dev_a);
  EXPECT_EQ(g_traced[1].kind, 0);
  EXPECT_EQ(g_traced[1].bytes, "IN");
  EXPECT_EQ(g_traced[1].dev, dev_b);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(K_buf_data(in)), K_buf_len(in)), "IN");
  EXPECT_EQ(ep->received_bytes(), Bytes({'O', 'U', 'T'}));

  K_io_destroy(io);
  ep.reset();
  K_event_loop_run_until_idle(el);  // connections free their memory on the loop
  K_buf_destroy(in);
  K_event_loop_destroy(el);
}

}  // namespace
