// The IDTECH_HID and IDTECH_SERIAL layers over the memory pair: reports and stream bytes
// written out here, frames checked as the host side reads them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/idtech_nga/layers.h"
#include "kbase/buf.h"
#include "kbase/codec.hpp"
#include "kbase/event.h"
#include "kbase/io.h"

namespace {

using namespace kd::idtech;
using Bytes = std::vector<uint8_t>;

// Bad hex marks the test as failed and shows the text, but the run goes on with whatever was
// decoded, since EXPECT does not return.
Bytes stream_bytes(const std::string& text) {
  Bytes out;
  EXPECT_TRUE(k::hex_decode(text, &out).ok()) << text;
  return out;
}

// A frame of `n` payload bytes (checks not computed: the layers do not look at them).
Bytes frame_of(size_t n) {
  // The length goes low byte first and counts the payload alone, so the whole frame is n + 6
  // bytes: frame_of(64) starts 02 40 00 and is 70 bytes long.
  Bytes f = {0x02, static_cast<uint8_t>(n & 0xFF), static_cast<uint8_t>(n >> 8)};
  // The payload is the digits '0' to '9' over and over, so no payload byte can be taken for the
  // 0x02 or 0x03 at the ends.
  for (size_t i = 0; i < n; ++i) f.push_back(static_cast<uint8_t>(0x30 + i % 10));
  f.insert(f.end(), {0x00, 0x00, 0x03});
  return f;
}

// Builds a report as the device side sees it: a zero byte, the count byte, the payload, then zeros
// up to `size`. Bit 7 of the count byte says that more reports follow and the low seven bits are
// the count. The count is passed in apart from the payload, so a test can make the two disagree. A
// payload over 63 bytes would be cut by the resize.
Bytes report(uint8_t count_byte, const Bytes& payload, size_t size = 65) {
  Bytes r = {0x00, count_byte};
  r.insert(r.end(), payload.begin(), payload.end());
  r.resize(size, 0);
  return r;
}

// Joins two ends on a virtual loop and puts the layer under test on the host end only. So dev_got_
// shows the raw bytes the layer wrote, and host_got_ shows what it let through. Tests call make()
// first, then write from either side and compare.
class Pair : public ::testing::Test {
 protected:
  // `hid`: the HID flavour with 65-byte reports and IDTECH_HID on the host side; else a stream
  // with IDTECH_SERIAL.
  void make(bool hid) {
    el_ = K_event_loop_create_virtual(1);
    const K_io_memory_opts_t opts = {K_IO_MEMORY_HID, 65, 65, 0, {}};
    char err[128];
    ASSERT_EQ(K_io_memory_pair(hid ? &opts : nullptr, &host_, &dev_, err, sizeof err), K_IO_OK);
    // The layer goes on before the loop is attached, so the events on_host gets have passed
    // through it.
    ASSERT_TRUE(hid ? KD_idtech_add_hid_composer(host_) : KD_idtech_add_serial_composer(host_));
    ASSERT_EQ(K_io_add_to_loop(host_, el_, on_host, this), K_IO_OK);
    ASSERT_EQ(K_io_add_to_loop(dev_, el_, on_dev, this), K_IO_OK);
    K_event_loop_run_until_idle(el_);
  }
  void TearDown() override { reset(); }
  // Ends the pair and forgets what it carried.
  void reset() {
    K_io_destroy(host_);
    K_io_destroy(dev_);
    // TearDown calls reset() again after a test that has already done so; the null pointers left
    // by the first call keep the loop from being run or destroyed twice.
    if (el_ != nullptr) {
      // Whatever the two destroys left queued runs while the loop still exists.
      K_event_loop_run_until_idle(el_);
      K_event_loop_destroy(el_);
    }
    host_ = dev_ = nullptr;
    el_ = nullptr;
    host_got_.clear();
    dev_got_.clear();
    host_reads_ = 0;
  }
  static void on_host(K_event_loop_t*, int type, K_io_t* io, void* arg) {
    auto* self = static_cast<Pair*>(arg);
    if (type != K_EVENT_READ) return;
    // Counted before any data is read, so a read event that brings nothing would still show up in
    // host_reads_.
    ++self->host_reads_;
    K_buf_t* b = K_buf_create(64);
    // Each read adds to the same buffer until one does not return K_IO_OK, so frames end up joined
    // in host_got_ with no border between them.
    while (K_io_read(io, b) == K_IO_OK) {
    }
    self->host_got_.insert(self->host_got_.end(), K_buf_data(b), K_buf_data(b) + K_buf_len(b));
    K_buf_destroy(b);
  }
  static void on_dev(K_event_loop_t*, int type, K_io_t* io, void* arg) {
    auto* self = static_cast<Pair*>(arg);
    if (type != K_EVENT_READ) return;
    for (;;) {
      // 256 bytes hold a whole 65-byte report, so one read gives one entry in dev_got_.
      uint8_t buf[256];
      size_t len = sizeof buf;
      if (K_io_read_bytes(io, buf, &len) != K_IO_OK || len == 0) break;
      self->dev_got_.emplace_back(buf, buf + len);
    }
  }
  // The loop runs until idle before this returns, so a test can check dev_got_ on the next line.
  void host_writes(const Bytes& b) {
    ASSERT_EQ(K_io_write(host_, b.data(), b.size()), K_IO_OK);
    K_event_loop_run_until_idle(el_);
  }
  void dev_writes(const Bytes& b) {
    ASSERT_EQ(K_io_write(dev_, b.data(), b.size()), K_IO_OK);
    K_event_loop_run_until_idle(el_);
  }

  K_event_loop_t* el_ = nullptr;
  K_io_t* host_ = nullptr;
  K_io_t* dev_ = nullptr;
  std::vector<Bytes> dev_got_;  // what the device side read, report by report
  Bytes host_got_;              // what the host read through the layer
  int host_reads_ = 0;
};

TEST_F(Pair, HidWritesCutFramesIntoPaddedReports) {
  make(true);
  const Bytes ten = frame_of(4);  // 10 bytes
  host_writes(ten);
  ASSERT_EQ(dev_got_.size(), 1u);
  EXPECT_EQ(dev_got_[0], report(0x0A, ten));
  dev_got_.clear();
  const Bytes seventy = frame_of(64);  // 70 bytes
  host_writes(seventy);
  // 70 bytes split as 63 + 7: the first count byte is 0x80 + 63 = 0xBF, the last is plain 0x07.
  ASSERT_EQ(dev_got_.size(), 2u);
  EXPECT_EQ(dev_got_[0], report(0xBF, Bytes(seventy.begin(), seventy.begin() + 63)));
  EXPECT_EQ(dev_got_[1], report(0x07, Bytes(seventy.begin() + 63, seventy.end())));
}

TEST_F(Pair, HidReadsHandOutWholeFramesOnly) {
  make(true);
  const Bytes seventy = frame_of(64);
  dev_writes(report(0xBF, Bytes(seventy.begin(), seventy.begin() + 63)));
  EXPECT_EQ(host_reads_, 0);  // half a message: the read event is hidden
  dev_writes(report(0x07, Bytes(seventy.begin() + 63, seventy.end())));
  EXPECT_EQ(host_got_, seventy);
}

TEST_F(Pair, HidDropsOverlongAndMalformedMessages) {
  struct Case {
    const char* name;
    std::vector<Bytes> reports;
    Bytes expected;
  };
  const Bytes good = frame_of(4);
  // 0xC5 is 0x80 + 69, more than the 63 bytes a report can carry. Dropping then lasts through
  // 0x85, which has bit 7 set, and ends with 0x05, which has not. The 11-byte message fails
  // because its length field asks for 10.
  const Case cases[] = {
      {"count 69 with more: dropped up to its last report",
       {report(0xC5, Bytes(63, 0x41)), report(0x85, Bytes(5, 0x42)), report(0x05, Bytes(5, 0x43)),
        report(0x0A, good)},
       good},
      {"count 69 alone: only that report", {report(0x45, Bytes(63, 0x41)), report(0x0A, good)}, good},
      {"not one frame: the size check drops it",
       {report(0x0B, [&] { Bytes b = good; b.push_back(0x00); return b; }()), report(0x0A, good)},
       good},
      {"five bytes: too short to be a frame", {report(0x05, Bytes(good.begin(), good.begin() + 5))}, {}},
      {"six bytes of the right length without STX and ETX", {report(0x06, Bytes{0x2A, 0, 0, 0, 0, 0})}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(true);
    for (const Bytes& r : c.reports) dev_writes(r);
    EXPECT_EQ(host_got_, c.expected);
    reset();
  }
}

TEST_F(Pair, HidResetForgetsAHalfMessage) {
  make(true);
  const Bytes seventy = frame_of(64);
  dev_writes(report(0xBF, Bytes(seventy.begin(), seventy.begin() + 63)));
  // Without this the ten bytes would be added to the 63 already held, and the 73 bytes would not
  // match the length in the first header.
  KD_idtech_hid_composer_reset(host_);
  const Bytes ten = frame_of(4);
  dev_writes(report(0x0A, ten));
  EXPECT_EQ(host_got_, ten);
}

TEST_F(Pair, SerialCutsTheStreamIntoFrames) {
  make(false);
  const Bytes a = frame_of(3);
  const Bytes b = frame_of(5);
  Bytes both = a;
  both.insert(both.end(), b.begin(), b.end());
  dev_writes(both);  // two frames in one read: both come
  EXPECT_EQ(host_got_, both);
  host_got_.clear();
  dev_writes(Bytes(b.begin(), b.begin() + 4));  // a frame split over two reads
  EXPECT_TRUE(host_got_.empty());
  dev_writes(Bytes(b.begin() + 4, b.end()));
  EXPECT_EQ(host_got_, b);
}

TEST_F(Pair, SerialDropsWhatCannotBeAFrame) {
  struct Case {
    const char* name;
    Bytes first;
  };
  // The length 71 17 is 0x1771 = 6001, one over the limit. The third case has the right size for
  // its three payload bytes, but 0x0A stands where 0x03 belongs.
  const Case cases[] = {
      {"first byte not STX", stream_bytes("0502030001020304")},
      {"length over 6000", stream_bytes("0271170001")},
      {"last byte not ETX", stream_bytes("02030001020300000A")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(false);
    dev_writes(c.first);
    EXPECT_TRUE(host_got_.empty());
    const Bytes good = frame_of(3);
    dev_writes(good);  // the next STX at the start of a later read is taken
    EXPECT_EQ(host_got_, good);
    reset();
  }
}

}  // namespace
