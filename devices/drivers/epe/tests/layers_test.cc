// The EPE io layers on the virtual clock: the EPEMUX hello and frames against bytes written by
// hand, and a terminal that connected in to the IP device server, kept by the 45 s heartbeat.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/endpoint.h"
#include "core/ipserver/registry.h"
#include "drivers/epe/driver.h"
#include "epe/device.h"
#include "kbase/event.h"
#include "kbase/io.h"
#include "kdevices/kd_dev.h"
#include "kdevices/kd_ipserver.h"

namespace {

// Checks the driver's io layers below any device operation. The first two fixtures put one layer
// on the device side of a memory pair and play the terminal by hand, so tests compare exact bytes,
// events and error texts; the layer must be added before the io joins the loop, because its
// handshake starts there. The third connects a simulated terminal in to the IP device server and
// watches it being identified, kept by heartbeats and dropped. Time moves only when a test
// advances the virtual loop.
std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out += static_cast<char>(b);
  return out;
}

// A frame starts with the op code, the message id and a big-endian length of four bytes: 4096
// becomes 00 00 10 00, and 1808 becomes 00 00 07 10.
std::string frame_head(int op, int id, size_t len) {
  return bytes({op, id, static_cast<int>((len >> 24) & 0xFF), static_cast<int>((len >> 16) & 0xFF),
                static_cast<int>((len >> 8) & 0xFF), static_cast<int>(len & 0xFF)});
}

// Op code 0, version 1, then the sender's buffer length: 0x1000 = 4096. That number caps the
// payload of every frame sent to the terminal.
const std::string kHello4096 = bytes({0x00, 0x01, 0x00, 0x00, 0x10, 0x00});
// The same layout with all ones in the length, so the host names no practical limit of its own.
const std::string kHelloAnswer = bytes({0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF});

// An io with the EPEMUX layer; its far end is written and read by the test.
class MuxLayer : public ::testing::Test {
 protected:
  // Taking the device side gives the test the io, and TearDown destroys it. Adding it to the loop
  // comes last, so that no event passes before the layer is in place.
  void SetUp() override {
    el_ = K_event_loop_create_virtual(1);
    ASSERT_TRUE(devsim::MemoryEndpoint::create(el_, nullptr, &ep_).ok());
    io_ = ep_->take_device_side();
    ASSERT_TRUE(kd::epe::add_mux_layer(io_));
    ASSERT_EQ(K_io_add_to_loop(io_, el_, on_event, this), K_IO_OK);
    idle();
  }
  // The loop runs after each step so that closing work still queued finds its objects alive; the
  // loop itself goes last.
  void TearDown() override {
    K_io_destroy(io_);
    idle();
    ep_.reset();
    idle();
    K_event_loop_destroy(el_);
  }
  // Keeps every event type in order for count(). The error text is fetched while the event is
  // being handled, and each read event drains the io into read_, so reads_ counts events and not
  // bytes.
  static void on_event(K_event_loop_t*, int type, K_io_t* io, void* arg) {
    auto* self = static_cast<MuxLayer*>(arg);
    self->events_.push_back(type);
    if (type == K_EVENT_ERROR) {
      char text[256] = "";
      K_io_errormsg(io, text, sizeof text);
      self->error_ = text;
    } else if (type == K_EVENT_READ) {
      K_buf_t* b = K_buf_create(64);
      K_io_read(io, b);
      self->read_.append(reinterpret_cast<const char*>(K_buf_data(b)), K_buf_len(b));
      K_buf_destroy(b);
      ++self->reads_;
    }
  }
  void idle() { K_event_loop_run_until_idle(el_); }
  void send(const std::string& b) {
    ep_->send(b);
    idle();
  }
  // Clears the log as it reads, so each call returns only the bytes sent since the one before.
  std::string received() {
    const std::vector<uint8_t> r = ep_->received_bytes();
    ep_->clear_log();
    return std::string(r.begin(), r.end());
  }
  int count(int type) const {
    return static_cast<int>(std::count(events_.begin(), events_.end(), type));
  }
  // Brings the layer to the connected state. It expects exactly one connected event, so a test
  // that connects again has to clear events_ first.
  void hello() {
    send(kHello4096);
    ASSERT_EQ(received(), kHelloAnswer);
    ASSERT_EQ(count(K_EVENT_CONNECTED), 1);
  }

  K_event_loop_t* el_ = nullptr;
  std::unique_ptr<devsim::MemoryEndpoint> ep_;
  K_io_t* io_ = nullptr;
  std::vector<int> events_;
  std::string error_;
  std::string read_;
  int reads_ = 0;
};

TEST_F(MuxLayer, HelloFaultsEndTheConnectionWithTheirText) {
  struct Case {
    const char* name;
    std::string hello;
    const char* error;
  } const kCases[] = {
      {"version 2", bytes({0x00, 0x02, 0x00, 0x00, 0x10, 0x00}),
       "MUX: OP_HELLO unsupported protocol version (0x 2)"},
      {"seven bytes", kHello4096 + bytes({0x04}), "MUX: OP_HELLO extraneous data"},
      {"other op code", bytes({0x01, 0x01, 0x00, 0x00, 0x10, 0x00}),
       "MUX: OP_HELLO unexpected OP_CODE (0x 1)"},
      {"no buffer", bytes({0x00, 0x01, 0x00, 0x00, 0x00, 0x00}),
       "MUX: OP_HELLO message buffer length is 0"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The framework has already run SetUp, and a fault ends the connection, so each case replaces
    // it with a new one. The records are cleared after TearDown because destroying the io may
    // still add events.
    TearDown();
    events_.clear();
    error_.clear();
    SetUp();
    send(c.hello);
    EXPECT_EQ(count(K_EVENT_CONNECTED), 0);
    EXPECT_EQ(count(K_EVENT_ERROR), 1);
    EXPECT_EQ(error_, c.error);
  }
}

TEST_F(MuxLayer, NoHelloEndsTheConnectionAfterFiveSeconds) {
  // Two bytes of six neither complete the hello nor restart the timer: the error comes at 5000 ms,
  // not at 4999.
  send(bytes({0x00, 0x01}));  // the start of a hello only
  K_event_loop_advance_ms(el_, 4999);
  EXPECT_EQ(count(K_EVENT_ERROR), 0);
  K_event_loop_advance_ms(el_, 1);
  EXPECT_EQ(count(K_EVENT_ERROR), 1);
  EXPECT_EQ(error_, "Timeout during OP_HELLO initialization");
}

TEST_F(MuxLayer, ALargeRequestGoesOutInFramesEachAfterTheAckOfTheOneBefore) {
  hello();
  // 10000 bytes make frames of 4096, 4096 and 1808. They share id 1, because the id belongs to the
  // write and not to the frame; the next write gets id 2.
  const std::string request(10000, 'r');
  ASSERT_EQ(K_io_write(io_, request.data(), request.size()), K_IO_OK);
  idle();
  EXPECT_EQ(received(), frame_head(0x01, 1, 4096) + request.substr(0, 4096));
  send(bytes({0x04, 0x01}));
  EXPECT_EQ(received(), frame_head(0x01, 1, 4096) + request.substr(4096, 4096));
  send(bytes({0x04, 0x07}));  // another id: ignored
  EXPECT_EQ(received(), "");
  send(bytes({0x04, 0x01}));
  EXPECT_EQ(received(), frame_head(0x01, 1, 1808) + request.substr(8192));
  // Counted before the last ack, since the ready event is due once the whole request is
  // acknowledged and not after each frame.
  const int ready = count(K_EVENT_WRITE_READY);
  send(bytes({0x04, 0x01}));
  EXPECT_EQ(count(K_EVENT_WRITE_READY), ready + 1);
  ASSERT_EQ(K_io_write(io_, "x", 1), K_IO_OK);
  idle();
  EXPECT_EQ(received(), frame_head(0x01, 2, 1) + "x");
}

TEST_F(MuxLayer, APayloadInTwoReadsGivesTwoReadEventsAndOneAckAfterTheSecond) {
  hello();
  // The header promises ten bytes and four arrive. They are passed on at once, but the ack waits
  // for the other six, as it confirms the whole frame.
  send(frame_head(0x02, 5, 10) + "HTTP");
  EXPECT_EQ(reads_, 1);
  EXPECT_EQ(received(), "");
  send("/1.1 2");
  EXPECT_EQ(reads_, 2);
  EXPECT_EQ(read_, "HTTP/1.1 2");
  EXPECT_EQ(received(), bytes({0x04, 0x05}));
  // An empty frame is complete with its header, so it is acknowledged straight away.
  send(frame_head(0x02, 6, 0));
  EXPECT_EQ(received(), bytes({0x04, 0x06}));
}

TEST_F(MuxLayer, CloseFramesByReason) {
  hello();
  // A close frame is the op code and a reason of two bytes. Reason 1 reports no error, and the
  // frame right behind it in the same send is still delivered; reason 2 below is an error.
  send(bytes({0x03, 0x00, 0x01}) + frame_head(0x02, 1, 2) + "hi");
  EXPECT_EQ(read_, "hi");
  EXPECT_EQ(count(K_EVENT_ERROR), 0);
  send(bytes({0x03, 0x00, 0x02}));
  EXPECT_EQ(error_, "MUX: Connection closed due to write error");
}

TEST_F(MuxLayer, UnknownOpCodesAndOversizeFramesAreProtocolErrors) {
  hello();
  send(bytes({0x09}));
  EXPECT_EQ(error_, "MUX: Unknown OP code (0x 9)");
  // The unknown op code has ended the first connection, so the length check needs a new one with
  // its own hello.
  TearDown();
  events_.clear();
  error_.clear();
  SetUp();
  hello();
  // One byte over 16 MiB. No payload follows, so the frame is refused from its header alone,
  // before the data would have to be held.
  send(frame_head(0x02, 1, 16 * 1024 * 1024 + 1));
  EXPECT_EQ(count(K_EVENT_ERROR), 1);
  EXPECT_EQ(error_, "MUX: Message length over limit");
}

// An io with the EPE_BLE layer over a memory BLE pair, whose terminal end the test plays.
class BleLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    el_ = K_event_loop_create_virtual(1);
    K_io_memory_opts_t o{};
    o.flavour = K_IO_MEMORY_BLE;
    // A small MTU makes requests travel in several writes, so the layer's splitting is exercised
    // too.
    o.ble_mtu = 20;
    o.ble.service = "6E400001-B5A3-F393-E0A9-E50E24DC0511";
    o.ble.characteristic = "6E401001-B5A3-F393-E0A9-E50E24DC0511";
    o.ble.notify = "6E401002-B5A3-F393-E0A9-E50E24DC0511";
    ASSERT_TRUE(devsim::MemoryEndpoint::create(el_, &o, &ep_).ok());
    // Set before the io joins the loop, because the layer sends its first request and subscribes
    // as soon as the loop runs. Subscriptions are kept apart from data, and data writes are joined
    // so that tests need not know where they were split.
    ep_->set_ble_handler([this](const K_io_ble_value_meta_t& meta, std::span<const uint8_t> v) {
      if (meta.write_type == K_IO_BLE_WRITE_SUBSCRIBE) {
        ++subscriptions_;
        subscription_ = meta;
      } else {
        got_.append(reinterpret_cast<const char*>(v.data()), v.size());
      }
    });
    io_ = ep_->take_device_side();
    ASSERT_TRUE(kd::epe::add_ble_layer(io_));
    ASSERT_EQ(K_io_add_to_loop(io_, el_, on_event, this), K_IO_OK);
    K_event_loop_run_until_idle(el_);
  }
  void TearDown() override {
    K_io_destroy(io_);
    K_event_loop_run_until_idle(el_);
    ep_.reset();
    K_event_loop_run_until_idle(el_);
    K_event_loop_destroy(el_);
  }
  static void on_event(K_event_loop_t*, int type, K_io_t* io, void* arg) {
    auto* self = static_cast<BleLayer*>(arg);
    self->events_.push_back(type);
    if (type != K_EVENT_READ) return;
    K_buf_t* b = K_buf_create(64);
    K_io_read(io, b);
    self->read_.append(reinterpret_cast<const char*>(K_buf_data(b)), K_buf_len(b));
    K_buf_destroy(b);
  }
  int count(int type) const {
    return static_cast<int>(std::count(events_.begin(), events_.end(), type));
  }

  K_event_loop_t* el_ = nullptr;
  std::unique_ptr<devsim::MemoryEndpoint> ep_;
  K_io_t* io_ = nullptr;
  std::vector<int> events_;
  std::string got_;
  std::string read_;
  int subscriptions_ = 0;
  K_io_ble_value_meta_t subscription_{};
};

TEST_F(BleLayer, PairsThroughTheFirstRequestAndTheSubscriptionConfirmation) {
  // Pairing starts with a request the layer sends by itself, before any event tells the user that
  // the io is connected.
  EXPECT_EQ(got_, "GET /cgi-bin/sdk/device/model HTTP/1.0\r\nContent-Length: 0\r\n\r\n");
  ASSERT_EQ(subscriptions_, 1);
  EXPECT_STREQ(subscription_.characteristic, "6E401001-B5A3-F393-E0A9-E50E24DC0511");
  EXPECT_EQ(count(K_EVENT_CONNECTED), 0);
  // Nothing goes out before the terminal paired.
  EXPECT_EQ(K_io_write(io_, "early", 5), K_IO_OK);
  K_event_loop_run_until_idle(el_);
  got_.clear();
  // Copied from the subscription so that the confirmation names the same characteristic; only the
  // read type is changed.
  K_io_ble_value_meta_t confirm = subscription_;
  confirm.read_type = K_IO_BLE_READ_WRITTEN;
  ep_->send_ble(confirm, {});
  K_event_loop_run_until_idle(el_);
  // The write above was accepted, yet the connected event comes only now, with the confirmation.
  EXPECT_EQ(count(K_EVENT_CONNECTED), 1);
  const std::string request = "GET /cgi-bin/platform/date/get HTTP/1.1\r\n\r\n";
  ASSERT_EQ(K_io_write(io_, request.data(), request.size()), K_IO_OK);
  K_event_loop_run_until_idle(el_);
  // Searched for and not compared whole, so other bytes beside the request do not fail the test.
  EXPECT_NE(got_.find(request), std::string::npos) << got_;
  ep_->send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  K_event_loop_run_until_idle(el_);
  EXPECT_EQ(read_, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
}

// A simulated terminal that connected in to the IP device server, on the virtual clock.
class EpeIpServer : public ::testing::Test {
 protected:
  // The accept gives the server the device side of the pair, and the simulator then says hello on
  // the other. The scenario is a member passed by address, so a test can add rules while the
  // terminal is connected.
  void SetUp() override {
    el_ = K_event_loop_create_virtual(1);
    KD_init(el_, "Halvani test 1.0");
    ASSERT_TRUE(devsim::MemoryEndpoint::create(el_, nullptr, &ep_).ok());
    devsim::epe::Facts facts;
    facts.loadid = "L42";
    sim_ = std::make_unique<devsim::epe::EpeSim>(ep_.get(), facts, nullptr, true);
    sim_->set_scenario(&scenario_);
    kd::ipserver::TEST_accept(KD_DEV_TYPE_EQUINOX_EPE, ep_->take_device_side(), false);
    K_event_loop_run_until_idle(el_);
    sim_->hello();
    // Identification takes several exchanges; the loop stops as soon as the server counts a
    // client, or after 1000 ms. Each test asserts the count itself.
    for (int i = 0; i < 1000 && KD_ipserver_client_count() == 0; ++i)
      K_event_loop_advance_ms(el_, 1);
  }
  // The server and the library let go of their connections first. The simulator goes before the
  // endpoint, whose plain pointer it was given, and the loop goes last.
  void TearDown() override {
    KD_ipserver_stop_all();
    K_event_loop_run_until_idle(el_);
    KD_deinit();
    K_event_loop_run_until_idle(el_);
    sim_.reset();
    ep_.reset();
    K_event_loop_run_until_idle(el_);
    K_event_loop_destroy(el_);
  }
  size_t count(const std::string& target) const {
    const auto& t = sim_->targets();
    return static_cast<size_t>(std::count(t.begin(), t.end(), target));
  }

  K_event_loop_t* el_ = nullptr;
  std::unique_ptr<devsim::MemoryEndpoint> ep_;
  std::unique_ptr<devsim::epe::EpeSim> sim_;
  devsim::Scenario scenario_;
};

TEST_F(EpeIpServer, TheTerminalIsIdentifiedAndBeatenEvery45Seconds) {
  ASSERT_EQ(KD_ipserver_client_count(), 1u);
  EXPECT_EQ(count("/cgi-bin/platform/sysinfo"), 1u);
  // A baseline, since identifying the terminal may already have asked for the date; only the
  // increase belongs to the heartbeat.
  const size_t dates = count("/cgi-bin/platform/date/get");
  K_event_loop_advance_ms(el_, 45000);
  EXPECT_EQ(count("/cgi-bin/platform/date/get"), dates + 1);
  EXPECT_EQ(KD_ipserver_client_count(), 1u);
}

TEST_F(EpeIpServer, AHeartbeatAnswered500DropsTheTerminal) {
  // Without this the final count of zero would also pass for a terminal that had never been
  // accepted.
  ASSERT_EQ(KD_ipserver_client_count(), 1u);
  devsim::Rule rule;
  rule.name = "fail";
  const std::string on = "GET /cgi-bin/platform/date/get";
  const std::string reply = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n";
  rule.on.assign(on.begin(), on.end());
  rule.reply.assign(reply.begin(), reply.end());
  // Added after the identification, so the first date request to meet the 500 is the heartbeat.
  scenario_.rules.push_back(rule);
  K_event_loop_advance_ms(el_, 45000);
  // Leaves time for the answer to arrive and for the server to close the connection after the beat
  // at 45 seconds.
  K_event_loop_advance_ms(el_, 100);
  EXPECT_EQ(KD_ipserver_client_count(), 0u);
}

}  // namespace
