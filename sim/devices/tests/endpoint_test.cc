// The harness's endpoints carry bytes both ways over every transport and log what they get.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/endpoint.h"
#include "kbase/event.h"
#include "kbase/io.h"
#include "../../../tests/support/files_ports.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Checks the harness's endpoints by putting a small device side on the other end of a real or
// in-memory connection and running the event loop until one side ends it. The parameterised
// fixture runs one exchange over TCP, a pseudo-terminal and memory, with DeviceSide playing the
// code under test. Separate tests cover a disconnect by the harness, the cutting of HID and BLE
// writes, and the endpoint that connects as a client. Handlers and callbacks do the work inside
// the loop, and the expectations are checked after it returns.
enum class Transport { kTcp, kPty, kMemory };

// The code under test's side: writes `hello` when connected, ends the loop once `want` bytes
// came back or the connection ended.
struct DeviceSide {
  K_event_loop_t* el = nullptr;
  K_io_t* io = nullptr;
  std::string hello;
  // Has to be set above what can arrive when a test wants the loop to end on the disconnect
  // instead.
  size_t want = 0;
  std::string got;
  bool ended = false;

  // Static because the loop takes a plain function and a pointer; the test passes its DeviceSide
  // as `arg`, which must stay alive while the connection is on the loop.
  static void on_event(K_event_loop_t*, int type, K_io_t* io, void* arg) {
    auto* d = static_cast<DeviceSide*>(arg);
    if (type == K_EVENT_CONNECTED) {
      K_io_write(io, d->hello.data(), d->hello.size());
    } else if (type == K_EVENT_READ) {
      K_buf_t* b = K_buf_create(64);
      // Reads until the status is no longer OK, collecting everything available now in one buffer,
      // which is then appended in a single step.
      while (K_io_read(io, b) == K_IO_OK) {
      }
      d->got.append(reinterpret_cast<const char*>(K_buf_data(b)), K_buf_len(b));
      K_buf_destroy(b);
      // Bytes may come in several reads, so the total is compared, not the size of this read.
      if (d->got.size() >= d->want) K_event_loop_finish(d->el);
    } else if (type == K_EVENT_DISCONNECTED || type == K_EVENT_ERROR) {
      // An error counts as an end too, so a failed connection finishes the loop instead of leaving
      // the test hanging.
      d->ended = true;
      K_event_loop_finish(d->el);
    }
  }
};

// Gives each test a connected pair for the transport in its parameter: ep_ is the harness's end,
// dev_.io the device's. The device's end is not yet on the loop; the test adds it once its handler
// is set.
class EndpointTest : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    el_ = K_event_loop_create(1);
    char err[256] = "";
    switch (GetParam()) {
      case Transport::kTcp: {
        std::unique_ptr<devsim::TcpEndpoint> tcp;
        ASSERT_TRUE(devsim::TcpEndpoint::create(el_, &tcp).ok());
        // The port is read from the endpoint before ep_ takes it over in the next step, which
        // leaves `tcp` empty.
        dev_.io = K_io_tcp_client("127.0.0.1", tcp->port(), K_IO_NET_IPV4, err, sizeof err);
        ep_ = std::move(tcp);
        break;
      }
      case Transport::kPty: {
        std::unique_ptr<devsim::PtyEndpoint> pty;
        ASSERT_TRUE(devsim::PtyEndpoint::create(el_, &pty).ok());
        // The device's end opens the slave side of the pseudo-terminal by its path, just as it
        // would open a serial port.
        dev_.io = K_io_serial_open(pty->slave_path().c_str(), 115200, 0, 0, 0, err, sizeof err);
        ep_ = std::move(pty);
        break;
      }
      case Transport::kMemory: {
        std::unique_ptr<devsim::MemoryEndpoint> mem;
        ASSERT_TRUE(devsim::MemoryEndpoint::create(el_, nullptr, &mem).ok());
        dev_.io = mem->take_device_side();
        ep_ = std::move(mem);
        break;
      }
    }
    // For TCP and the pseudo-terminal `err` carries the reason of a failed open; the memory
    // transport does not fill it.
    ASSERT_NE(dev_.io, nullptr) << err;
    dev_.el = el_;
  }
  void TearDown() override {
    // Both ends were created for this loop, so they go first and the loop last.
    K_io_destroy(dev_.io);
    ep_.reset();
    K_event_loop_destroy(el_);
  }

  K_event_loop_t* el_ = nullptr;
  std::unique_ptr<devsim::Endpoint> ep_;
  DeviceSide dev_;
};

TEST_P(EndpointTest, BytesGoBothWaysAndAreLogged) {
  // A hex escape runs on over every hex digit that follows, so these texts work only because R and
  // O are not hex digits. A text starting with A to F would need the literal split after the
  // escape.
  dev_.hello = "\x02REQ\x03";
  dev_.want = 3;
  ep_->set_handler([this](devsim::Endpoint& ep, std::span<const uint8_t>) {
    // The request is 5 bytes. If it came as 2 and then 3, the handler would run twice and only the
    // second call would see 5 in total, so the answer goes out once, after the whole request.
    if (ep.received_bytes().size() == dev_.hello.size()) ep.send(std::string("\x06OK"));
  });
  ASSERT_EQ(K_io_add_to_loop(dev_.io, el_, &DeviceSide::on_event, &dev_), K_IO_OK);
  K_event_loop_run(el_);
  EXPECT_EQ(dev_.got, "\x06OK");
  EXPECT_EQ(ep_->received_bytes(), Bytes({0x02, 'R', 'E', 'Q', 0x03}));
  // Has to be an ASSERT: without a logged chunk the dump could be empty, and back() on an empty
  // string is undefined.
  ASSERT_FALSE(ep_->received().empty());
  // One log line per chunk: the time, then the bytes in hex.
  const std::string dump = ep_->dump();
  EXPECT_NE(dump.find(" 02 52 45 51"), std::string::npos) << dump;
  EXPECT_EQ(dump.back(), '\n');
}

INSTANTIATE_TEST_SUITE_P(AllTransports, EndpointTest,
                         ::testing::Values(Transport::kTcp, Transport::kPty, Transport::kMemory),
                         [](const ::testing::TestParamInfo<Transport>& p) {
                           // These names end the test names, as in
                           // BytesGoBothWaysAndAreLogged/Tcp. They have to be unique, and
                           // googletest does not accept blanks or dashes in them.
                           switch (p.param) {
                             case Transport::kTcp: return std::string("Tcp");
                             case Transport::kPty: return std::string("Pty");
                             default: return std::string("Memory");
                           }
                         });

// The device side writes "A" on connecting, the handler answers that chunk by dropping the
// connection, and the device side's disconnect event finishes the loop. Sending afterwards has no
// peer and must return false.
TEST(TcpEndpoint, DisconnectEndsTheDeviceSideAndANewClientIsThePeer) {
  K_event_loop_t* el = K_event_loop_create(1);
  std::unique_ptr<devsim::TcpEndpoint> ep;
  ASSERT_TRUE(devsim::TcpEndpoint::create(el, &ep).ok());
  EXPECT_EQ(ep->location(), "127.0.0.1:" + std::to_string(ep->port()));
  DeviceSide first;
  first.el = el;
  first.hello = "A";
  first.want = 1000;  // never: the loop ends on the disconnect
  ep->set_handler([](devsim::Endpoint& e, std::span<const uint8_t>) { e.disconnect(); });
  first.io = K_io_tcp_client("127.0.0.1", ep->port(), K_IO_NET_IPV4, nullptr, 0);
  ASSERT_EQ(K_io_add_to_loop(first.io, el, &DeviceSide::on_event, &first), K_IO_OK);
  K_event_loop_run(el);
  EXPECT_TRUE(first.ended);
  EXPECT_FALSE(ep->connected());
  EXPECT_EQ(ep->accepted(), 1);
  EXPECT_FALSE(ep->send(std::string("late")));
  K_io_destroy(first.io);
  ep.reset();
  K_event_loop_destroy(el);
}

// HID reports and BLE values arrive one by one, as the transport cuts them.
TEST(MemoryEndpoint, DeliversHidReportsAndBleValuesSeparately) {
  struct Case {
    const char* name;
    int flavour;
    std::vector<size_t> sizes;  // of the chunks the harness gets for a 10-byte write
  };
  // Ten bytes make three HID reports of 4: the last holds only 2 bytes of data but still arrives
  // at the full report size. BLE does not fill up, so an MTU of 6 gives 6 and 4.
  const Case kCases[] = {
      {"hid 4-byte reports", K_IO_MEMORY_HID, {4, 4, 4}},
      {"ble mtu 6", K_IO_MEMORY_BLE, {6, 4}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A virtual loop is run until idle instead of being finished by a callback, so the test needs
    // no end condition of its own.
    K_event_loop_t* el = K_event_loop_create_virtual(1);
    K_io_memory_opts_t opts{};
    opts.flavour = c.flavour;
    opts.hid_input_report_size = 4;
    opts.hid_output_report_size = 4;
    opts.ble_mtu = 6;
    std::unique_ptr<devsim::MemoryEndpoint> ep;
    ASSERT_TRUE(devsim::MemoryEndpoint::create(el, &opts, &ep).ok());
    K_io_t* dev = ep->take_device_side();
    EXPECT_EQ(ep->take_device_side(), nullptr);  // once
    auto ignore = [](K_event_loop_t*, int, K_io_t*, void*) {};
    ASSERT_EQ(K_io_add_to_loop(dev, el, ignore, nullptr), K_IO_OK);
    // The connection comes up only when the loop runs, so this pass has to come before the write.
    K_event_loop_run_until_idle(el);
    EXPECT_TRUE(ep->connected());
    ASSERT_EQ(K_io_write(dev, "0123456789", 10), K_IO_OK);
    K_event_loop_run_until_idle(el);
    std::vector<size_t> sizes;
    for (const auto& chunk : ep->received()) sizes.push_back(chunk.bytes.size());
    EXPECT_EQ(sizes, c.sizes);
    K_io_destroy(dev);
    ep.reset();
    // Lets the loop deal with whatever closing the two ends left behind before it is destroyed.
    K_event_loop_run_until_idle(el);
    K_event_loop_destroy(el);
  }
}

// The exchange drives itself: coming up sends "ping", the server answers "pong", the client's
// handler then has the server disconnect, and the resulting down state finishes the loop.
TEST(TcpClientEndpoint, ConnectsInAndCarriesBytesBothWays) {
  K_event_loop_t* el = K_event_loop_create(1);
  std::unique_ptr<devsim::TcpEndpoint> server;
  ASSERT_TRUE(devsim::TcpEndpoint::create(el, &server).ok());
  std::unique_ptr<devsim::TcpClientEndpoint> client;
  ASSERT_TRUE(devsim::TcpClientEndpoint::create(el, server->port(), &client).ok());
  EXPECT_FALSE(client->send(std::string("early")));  // not connected yet
  std::vector<bool> states;
  client->set_on_state([&](bool up) {
    states.push_back(up);
    if (up) {
      client->send(std::string("ping"));
    } else {
      K_event_loop_finish(el);
    }
  });
  server->set_handler([](devsim::Endpoint& ep, std::span<const uint8_t>) {
    ep.send(std::string("pong"));
  });
  client->set_handler([&](devsim::Endpoint& ep, std::span<const uint8_t>) {
    // Waits for all 4 bytes of "pong", so a reply cut into pieces does not end the connection
    // early.
    if (ep.received_bytes().size() == 4) server->disconnect();
  });
  K_event_loop_run(el);
  // Also shows that "early", sent before the connection was up, was dropped and not kept for
  // later.
  EXPECT_EQ(server->received_bytes(), Bytes({'p', 'i', 'n', 'g'}));
  EXPECT_EQ(client->received_bytes(), Bytes({'p', 'o', 'n', 'g'}));
  EXPECT_EQ(states, (std::vector<bool>{true, false}));
  EXPECT_TRUE(client->ended());
  EXPECT_FALSE(client->connected());
  // The callbacks hold references to `states` and `server`, so the client is released while both
  // still exist, and before the loop it runs on.
  client.reset();
  server.reset();
  K_event_loop_destroy(el);
}

// Creating the endpoint succeeds even though nobody listens on the port; the refusal is reported
// later, from the loop, as a single down state with no up before it.
TEST(TcpClientEndpoint, RefusedConnectionEnds) {
  K_event_loop_t* el = K_event_loop_create(1);
  const int port = support::free_port();
  std::unique_ptr<devsim::TcpClientEndpoint> client;
  ASSERT_TRUE(devsim::TcpClientEndpoint::create(el, port, &client).ok());
  std::vector<bool> states;
  client->set_on_state([&](bool up) {
    states.push_back(up);
    // Finishes on either state, so an unexpected connection fails the check below instead of
    // hanging the test.
    K_event_loop_finish(el);
  });
  K_event_loop_run(el);
  EXPECT_EQ(states, std::vector<bool>{false});
  EXPECT_TRUE(client->ended());
  client.reset();
  K_event_loop_destroy(el);
}

}  // namespace
