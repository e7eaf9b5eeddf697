// The CROS_CHANNEL layer on a memory pair on the virtual clock, the reader's end played by the
// test with the bytes of the reader's link; and once over cros-sim's pseudo-terminal.

#include "drivers/cros/channel_layer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "drivers/cros/tests/test_bytes.h"
#include "kbase/event.h"
#include "kbase/io.h"
#include "tests/support/process.h"

namespace cros_channel_test {

using Bytes = std::vector<uint8_t>;

Bytes unhex(const std::string& h) { return cros_test::bytes_of(h); }
std::string hex(const Bytes& b) { return cros_test::hex_of(b); }

// The reply to the serial init, block size 100 (BCD 01 00).
const char* const kSerialReply100 = "0000000B5001000005DF3A0201008B01";

// Both ends share one loop and one thread. The callbacks record what arrives, and the helpers run
// the loop until idle after each write, so a test can look at the records at once. Time moves only
// when a test advances the clock.
class Channel : public ::testing::Test {
 protected:
  // The host's end (`host_`, with the layer for `conn`) and the reader's (`reader_`, raw).
  void make(KD_conn_type_t conn, const K_io_memory_opts_t* opts = nullptr) {
    el_ = K_event_loop_create_virtual(1);
    char err[128];
    ASSERT_EQ(K_io_memory_pair(opts, &host_, &reader_, err, sizeof err), K_IO_OK) << err;
    // The layer goes on before the host joins the loop, so the CONNECTED event recorded by on_host
    // is the one that follows the handshake, not the opening of the bare pair.
    ASSERT_TRUE(kd::cros::add_channel_layer(host_, conn));
    K_io_add_to_loop(host_, el_, &Channel::on_host, this);
    K_io_add_to_loop(reader_, el_, &Channel::on_reader, this);
    // After this run the host's first handshake packet is already in `chunks_`.
    K_event_loop_run_until_idle(el_);
  }
  void TearDown() override {
    K_io_destroy(host_);
    K_io_destroy(reader_);
    // `el_` is null when a test never called make(). The ends go first and the loop gets one more
    // run, so that work still queued is done before it is destroyed.
    if (el_ != nullptr) {
      K_event_loop_run_until_idle(el_);
      K_event_loop_destroy(el_);
    }
  }
  static void on_host(K_event_loop_t*, int type, K_io_t* io, void* arg) {
    auto* self = static_cast<Channel*>(arg);
    self->events_.push_back(type);
    if (type == K_EVENT_CONNECTED) self->connected_at_ = K_event_loop_now_ms(self->el_);
    // The text is copied while the callback runs, together with the virtual time, so tests can
    // check exactly when a timeout struck.
    if (type == K_EVENT_ERROR) {
      char text[256] = "";
      K_io_errormsg(io, text, sizeof text);
      self->error_ = text;
      self->error_at_ = K_event_loop_now_ms(self->el_);
    }
    if (type != K_EVENT_READ) return;
    K_buf_t* b = K_buf_create(64);
    // Each read appends to `b`, and the empty body repeats until nothing is left. `messages_`
    // therefore holds the messages run together, without boundaries.
    while (K_io_read(io, b) == K_IO_OK) {
    }
    self->messages_.insert(self->messages_.end(), K_buf_data(b), K_buf_data(b) + K_buf_len(b));
    K_buf_destroy(b);
  }
  // One successful read makes one chunk and one time stamp, so a packet's send time can be found
  // by its position.
  static void on_reader(K_event_loop_t*, int type, K_io_t* io, void* arg) {
    auto* self = static_cast<Channel*>(arg);
    if (type != K_EVENT_READ) return;
    for (;;) {
      uint8_t buf[4096];
      size_t n = sizeof buf;
      if (K_io_read_bytes(io, buf, &n) != K_IO_OK || n == 0) break;
      self->chunks_.push_back(Bytes(buf, buf + n));
      self->chunk_times_.push_back(K_event_loop_now_ms(self->el_));
    }
  }
  void reader_sends(const std::string& h) {
    const Bytes b = unhex(h);
    ASSERT_EQ(K_io_write(reader_, b.data(), b.size()), K_IO_OK);
    K_event_loop_run_until_idle(el_);
  }
  void host_sends(const Bytes& msg, int expect = K_IO_OK) {
    EXPECT_EQ(K_io_write(host_, msg.data(), msg.size()), expect);
    K_event_loop_run_until_idle(el_);
  }
  // A serial link up with block size 100.
  void connect_serial() {
    make(KD_CONN_SERIAL);
    ASSERT_EQ(chunks_.size(), 1u);
    EXPECT_EQ(hex(chunks_[0]), "00000008D0000000020100DFC1");
    reader_sends(kSerialReply100);
    ASSERT_EQ(connected_at_, 0);
    EXPECT_EQ(kd::cros::channel_message_limit(host_), 1600u);
    // Dropping the handshake from both lists lets a test count its own writes from zero.
    chunks_.clear();
    chunk_times_.clear();
  }
  // The packets of what the host wrote since the last look, as hex.
  std::vector<std::string> written() {
    std::vector<std::string> out;
    for (const Bytes& c : chunks_) {
      size_t at = 0;
      // A packet is a four-byte header with the data length big-endian in bytes 2 and 3, then the
      // data and one CRC byte: length 0009 makes 9 + 5 = 14 bytes. Chunks are cut separately, and
      // a packet that runs past its chunk is shown short. HID reports do not fit this, as an id
      // byte precedes the packet.
      while (at + 4 <= c.size()) {
        const size_t n = static_cast<size_t>(c[at + 2]) << 8 | c[at + 3];
        out.push_back(hex(Bytes(c.begin() + at, c.begin() + std::min(c.size(), at + n + 5))));
        at += n + 5;
      }
    }
    // `chunk_times_` stays as it is; the resend test reads the times after calling written().
    chunks_.clear();
    return out;
  }

  K_event_loop_t* el_ = nullptr;
  K_io_t* host_ = nullptr;
  K_io_t* reader_ = nullptr;
  std::vector<int> events_;
  // -1 means never, since 0 is a real time on the virtual clock.
  int64_t connected_at_ = -1;
  std::string error_;
  int64_t error_at_ = -1;
  Bytes messages_;
  std::vector<Bytes> chunks_;
  std::vector<int64_t> chunk_times_;
};

TEST_F(Channel, SerialHandshakeLearnsTheBlockSize) {
  connect_serial();
  EXPECT_TRUE(error_.empty());
}

// The limit is exact: no error at 9999 ms, and the error at 10000.
TEST_F(Channel, NoAnswerToTheInitFailsAfterTenSeconds) {
  make(KD_CONN_SERIAL);
  K_event_loop_advance_ms(el_, 9999);
  EXPECT_TRUE(error_.empty());
  K_event_loop_advance_ms(el_, 1);
  EXPECT_EQ(error_, "Channel: timeout while initializing SERIAL connection");
  EXPECT_EQ(error_at_, 10000);
  EXPECT_EQ(connected_at_, -1);
}

TEST_F(Channel, BluetoothTimeoutNamesBluetooth) {
  make(KD_CONN_BLUETOOTH);
  EXPECT_EQ(hex(chunks_.at(0)), "5507003F000003E801CE");
  K_event_loop_advance_ms(el_, 10000);
  EXPECT_EQ(error_, "Channel: timeout while initializing BLUETOOTH connection");
}

// The first bytes and the block of 78 zeros draw no answer; the single chunk written is the reply
// to the 6607 packet. The final reply carries BCD 0016, so the limit is 16 blocks of 16 bytes,
// 256.
TEST_F(Channel, BluetoothHandshakeSkipsNoiseAndAZeroBlock) {
  make(KD_CONN_BLUETOOTH);
  chunks_.clear();
  reader_sends("FF550200EE1000000000");
  reader_sends(std::string(78 * 2, '0'));
  reader_sends("6607003F000003E801BD");
  ASSERT_EQ(chunks_.size(), 1u);
  EXPECT_EQ(hex(chunks_[0]), "AA508000031003E84BBB");
  reader_sends("0000000B5001000005DF3A020016FC01");
  EXPECT_TRUE(error_.empty()) << error_;
  EXPECT_GE(connected_at_, 0);
  EXPECT_EQ(kd::cros::channel_message_limit(host_), 256u);
}

TEST_F(Channel, WrongFinalReplyIsAnotherDevice) {
  make(KD_CONN_SERIAL);
  // 5002 in place of 5001.
  reader_sends("0000000B5002000005DF3A0201000001");
  EXPECT_EQ(error_, "Final SERIAL channel init response didn't match (wrong device?)");
}

// A message that fits one block has 00 in its second byte, one block with index 0, and is complete
// without an ACK in either direction.
TEST_F(Channel, SingleBlockMessagesAreNotAcknowledged) {
  connect_serial();
  host_sends(unhex("8103000003DE0100E6"));
  EXPECT_EQ(written(), (std::vector<std::string>{"000000098103000003DE0100E621"}));
  // The reader's single-block answer: no ACK goes back.
  reader_sends("00000006001100000071CC");
  EXPECT_TRUE(written().empty());
}

// The second byte holds the block count less one in the high nibble and the index in the low one,
// so 16 blocks is the most it can express: block 3 of 16 is F3. A full block makes 4 + 100 + 1 =
// 105 bytes.
TEST_F(Channel, SixteenBlocksAreSentSeventeenRefusedAndTheNextMessageStillGoes) {
  connect_serial();
  const Bytes big(1600, 0xAB);
  host_sends(big);
  for (int i = 0; i < 16; ++i) {
    // Exactly one packet per turn shows that the layer holds the next block back until the ACK of
    // the last one has come.
    const std::vector<std::string> w = written();
    ASSERT_EQ(w.size(), 1u) << i;
    const Bytes p = unhex(w[0]);
    EXPECT_EQ(p[1], 0xF0 | i);
    EXPECT_EQ(p.size(), 105u);
    // The reader's ACK of block i of 16.
    char ack[16];
    std::snprintf(ack, sizeof ack, "00%02X0000", 0xF0 | i);
    Bytes a = unhex(ack);
    // CRC-8 with polynomial 07, start value 0 and the high bit first, worked out here so that the
    // ACK does not depend on the layer's own packet code.
    uint8_t crc = 0;
    for (uint8_t b : a) {
      crc ^= b;
      for (int k = 0; k < 8; ++k) crc = (crc & 0x80) ? static_cast<uint8_t>(crc << 1 ^ 0x07) : crc << 1;
    }
    a.push_back(crc);
    ASSERT_EQ(K_io_write(reader_, a.data(), a.size()), K_IO_OK);
    K_event_loop_run_until_idle(el_);
  }
  EXPECT_TRUE(written().empty());
  // Refused by the layer itself, with nothing of it kept.
  const int layer = K_io_layer_find(host_, kd::cros::kChannelLayer);
  // One byte over 1600 would need a seventeenth block. The whole message is refused rather than
  // sent in part, so the short message after it goes out alone.
  const Bytes too_big(1601, 0xCD);
  size_t len = too_big.size();
  EXPECT_EQ(K_io_layer_write(host_, layer, too_big.data(), &len), K_IO_INVALID);
  K_event_loop_run_until_idle(el_);
  EXPECT_TRUE(written().empty());
  host_sends(unhex("8103000003DE0100E6"));
  EXPECT_EQ(written(), (std::vector<std::string>{"000000098103000003DE0100E621"}));
}

// In 0011 the second byte means two blocks, index 1. The NAK 0610 has reason 6 in its first byte
// and the awaited block 0 in its second. The refused data byte 22 must not turn up in `messages_`,
// and the layer still accepts block 0 afterwards.
TEST_F(Channel, BlocksOfTheReaderAreAcknowledgedAndAWrongIndexNaked) {
  connect_serial();
  // Block 1 of 2 first: NAK reason 6 naming block 0.
  reader_sends("00110001228A");
  const std::vector<std::string> nak = written();
  ASSERT_EQ(nak.size(), 1u);
  EXPECT_EQ(nak[0].substr(0, 8), "06100000");
  // Blocks 0 and 1 of a message 0011 (status 0, no data, CRC 36) cut 3 + 3.
  reader_sends("00100003001100E6");
  reader_sends("00110003000071DD");
  const std::vector<std::string> acks = written();
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[0].substr(0, 8), "00100000");
  EXPECT_EQ(acks[1].substr(0, 8), "00110000");
  EXPECT_EQ(hex(messages_), "001100000071");
}

// 150 bytes make two blocks, of 100 and 50. Block 0 goes out once and then five times with the
// resent bit 40, 2000 ms apart; the link fails 2000 ms after the last, at 6 * 2000 = 12000. Block
// 1 is never sent.
TEST_F(Channel, UnacknowledgedBlockIsResentFiveTimesThenTheLinkFails) {
  connect_serial();
  host_sends(Bytes(150, 0x11));
  K_event_loop_advance_ms(el_, 20000);
  const std::vector<std::string> w = written();
  ASSERT_EQ(w.size(), 6u);
  EXPECT_EQ(w[0].substr(0, 4), "0010");
  for (size_t i = 1; i < w.size(); ++i) EXPECT_EQ(w[i].substr(0, 4), "4010") << i;
  for (size_t i = 1; i < chunk_times_.size(); ++i) {
    EXPECT_EQ(chunk_times_[i] - chunk_times_[i - 1], 2000) << i;
  }
  EXPECT_EQ(error_, "Error during channel packet send: retry (timeout) failed, hit resend limit");
  EXPECT_EQ(error_at_ - chunk_times_.front(), 12000);
}

// A NAK brings the resend at once, without waiting for the 2000 ms timer: the clock is not
// advanced here.
TEST_F(Channel, ReaderNakResendsTheBlock) {
  connect_serial();
  host_sends(Bytes(150, 0x22));
  ASSERT_EQ(written().size(), 1u);
  reader_sends("01100000B4");  // NAK bad checksum, block 0 of 2
  const std::vector<std::string> w = written();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].substr(0, 4), "4010");
}

// The report starts with id 01, then the 11-byte init packet, so bytes 0 to 11 are in use and the
// other 116 are zero.
TEST_F(Channel, HidInitIsOneZeroPaddedReport) {
  K_io_memory_opts_t o{};
  o.flavour = K_IO_MEMORY_HID;
  o.hid_input_report_size = 128;
  o.hid_output_report_size = 128;
  make(KD_CONN_HID, &o);
  ASSERT_EQ(chunks_.size(), 1u);
  ASSERT_EQ(chunks_[0].size(), 128u);
  EXPECT_EQ(hex(Bytes(chunks_[0].begin(), chunks_[0].begin() + 12)), "0100000006D0000000006DCC");
  for (size_t i = 12; i < 128; ++i) EXPECT_EQ(chunks_[0][i], 0) << i;
}

// The real serial port over cros-sim's pseudo-terminal, on the real clock: the layer connects
// once the simulator has answered the serial init.
TEST(ChannelOverPty, CrosSimAnswersTheSerialInit) {
  // The process id keeps test processes running at the same time from sharing a transcript.
  const std::string transcript =
      ::testing::TempDir() + "cros_pty_" + std::to_string(getpid()) + ".txt";
  support::Process sim;
  ASSERT_TRUE(sim.start({CROS_SIM_BIN, "--pty", "--block", "100", "--transcript", transcript}));
  // The simulator's first line is "pty " and the path of its terminal, which substr(4) takes
  // below. Waiting for the line also ensures that the terminal exists before it is opened.
  const std::string first = sim.first_line();
  ASSERT_EQ(first.rfind("pty ", 0), 0u) << first << sim.err();
  K_event_loop_t* el = K_event_loop_create(1);
  char err[256] = "";
  K_io_t* io = K_io_serial_open(first.substr(4).c_str(), 115200, 0, 0, 0, err, sizeof err);
  ASSERT_NE(io, nullptr) << err;
  ASSERT_TRUE(kd::cros::add_channel_layer(io, KD_CONN_SERIAL));
  struct Outcome {
    std::promise<size_t> limit;  // the message limit once connected; 0 on failure
    // A promise can be set once and throws the second time, so events after the first outcome are
    // ignored, such as a disconnect following the connection.
    bool told = false;
  } outcome;
  std::future<size_t> limit = outcome.limit.get_future();
  K_io_add_to_loop(
      io, el,
      [](K_event_loop_t*, int type, K_io_t* conn, void* arg) {
        auto* o = static_cast<Outcome*>(arg);
        if (o->told) return;
        if (type == K_EVENT_CONNECTED) {
          o->told = true;
          o->limit.set_value(kd::cros::channel_message_limit(conn));
        } else if (type == K_EVENT_ERROR || type == K_EVENT_DISCONNECTED) {
          o->told = true;
          o->limit.set_value(0);
        }
      },
      &outcome);
  // The callback runs on this thread and hands its result to the test through the future.
  // `outcome` has to outlive the thread, which is joined below.
  std::thread loop([el] { K_event_loop_run(el); });
  ASSERT_EQ(limit.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(limit.get(), 1600u);
  K_io_destroy(io);
  // The loop must have returned and its thread been joined before the loop is destroyed.
  K_event_loop_finish(el);
  loop.join();
  K_event_loop_destroy(el);
  // The simulator is stopped before its transcript is read, so no more lines can be added during
  // the reading.
  sim.stop();
  std::ifstream in(transcript);
  const std::string lines((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Removed before the checks; their failure text comes from `lines`, not from the file.
  std::remove(transcript.c_str());
  EXPECT_NE(lines.find("> init 00000008D0000000020100DFC1\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("< init 0000000B5001000005DF3A0201008B01\n"), std::string::npos);
}

}  // namespace cros_channel_test
