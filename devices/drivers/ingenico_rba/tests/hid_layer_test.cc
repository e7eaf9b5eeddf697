// The INGENICOHID layer on a memory HID pair: report bytes written out from the report format.

#include "drivers/ingenico_rba/hid_layer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kbase/event.h"
#include "kbase/io.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes report(std::initializer_list<uint8_t> head, size_t size = 32) {
  Bytes r(head);
  r.resize(size, 0);
  return r;
}

// The driver's end (`host`, with the layer) and the terminal's end (`term`, raw reports).
class HidPair : public ::testing::Test {
 protected:
  void make(size_t host_in, size_t host_out) {
    el_ = K_event_loop_create_virtual(1);
    K_io_memory_opts_t o{};
    o.flavour = K_IO_MEMORY_HID;
    o.hid_input_report_size = host_in;
    o.hid_output_report_size = host_out;
    char err[128];
    ASSERT_EQ(K_io_memory_pair(&o, &host_, &term_, err, sizeof err), K_IO_OK) << err;
    ASSERT_TRUE(kd::rba::setup_io_hid(host_));
    K_io_add_to_loop(host_, el_, &HidPair::on_host, this);
    K_io_add_to_loop(term_, el_, [](K_event_loop_t*, int, K_io_t*, void*) {}, nullptr);
    K_event_loop_run_until_idle(el_);
  }
  void TearDown() override {
    K_io_destroy(host_);
    K_io_destroy(term_);
    if (el_ != nullptr) {
      K_event_loop_run_until_idle(el_);
      K_event_loop_destroy(el_);
    }
  }
  static void on_host(K_event_loop_t*, int type, K_io_t* io, void* arg) {
    auto* self = static_cast<HidPair*>(arg);
    if (type != K_EVENT_READ) return;
    K_buf_t* b = K_buf_create(64);
    const int r = K_io_read(io, b);
    self->read_results_.push_back(r);
    self->got_.insert(self->got_.end(), K_buf_data(b), K_buf_data(b) + K_buf_len(b));
    K_buf_destroy(b);
  }
  void host_writes(const Bytes& b) {
    ASSERT_EQ(K_io_write(host_, b.data(), b.size()), K_IO_OK);
    K_event_loop_run_until_idle(el_);
  }
  void term_writes(const Bytes& b) {
    ASSERT_EQ(K_io_write(term_, b.data(), b.size()), K_IO_OK);
    K_event_loop_run_until_idle(el_);
  }
  // The reports the terminal received, one per read.
  std::vector<Bytes> term_reports() {
    std::vector<Bytes> out;
    for (;;) {
      Bytes r(512);
      size_t len = r.size();
      if (K_io_read_bytes(term_, r.data(), &len) != K_IO_OK || len == 0) break;
      r.resize(len);
      out.push_back(r);
    }
    return out;
  }

  K_event_loop_t* el_ = nullptr;
  K_io_t* host_ = nullptr;
  K_io_t* term_ = nullptr;
  Bytes got_;
  std::vector<int> read_results_;
};

TEST_F(HidPair, SixtyFiveBytesLeaveAsThirtyThirtyAndFive) {
  make(32, 32);
  Bytes data(65);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>('A' + i % 26);
  host_writes(data);
  const std::vector<Bytes> r = term_reports();
  ASSERT_EQ(r.size(), 3u);
  for (const Bytes& x : r) EXPECT_EQ(x.size(), 32u);
  EXPECT_EQ(r[0][0], 0x02);
  EXPECT_EQ(r[0][1], 30);
  EXPECT_EQ(Bytes(r[0].begin() + 2, r[0].end()), Bytes(data.begin(), data.begin() + 30));
  EXPECT_EQ(r[1][1], 30);
  EXPECT_EQ(Bytes(r[1].begin() + 2, r[1].end()), Bytes(data.begin() + 30, data.begin() + 60));
  EXPECT_EQ(r[2], report({0x02, 0x05, 'I', 'J', 'K', 'L', 'M'}));
}

TEST_F(HidPair, ResetFramesInReports) {
  make(32, 32);
  host_writes({0x06});
  host_writes({0x02, '0', '0', '.', '0', '0', '0', '0', 0x03, 0x2D});
  const std::vector<Bytes> r = term_reports();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], report({0x02, 0x01, 0x06}));
  EXPECT_EQ(r[1], report({0x02, 0x0A, 0x02, 0x30, 0x30, 0x2E, 0x30, 0x30, 0x30, 0x30, 0x03, 0x2D}));
}

TEST_F(HidPair, ReportSizesOfZeroMeanThirtyTwo) {
  make(0, 0);
  host_writes(Bytes(31, 'x'));
  const std::vector<Bytes> r = term_reports();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].size(), 32u);
  EXPECT_EQ(r[0][1], 30);
  EXPECT_EQ(r[1], report({0x02, 0x01, 'x'}));
  // Input reports are taken as 32 bytes too (the first byte is not looked at).
  term_writes(report({0x00, 0x02, 'h', 'i'}));
  term_writes(report({0x02, 0x01, '!'}));
  EXPECT_EQ(got_, (Bytes{'h', 'i', '!'}));
}

TEST_F(HidPair, TwoReportsInOneReadComeOutInOrder) {
  make(32, 32);
  term_writes(report({0x02, 0x03, 'a', 'b', 'c'}));
  term_writes(report({0x02, 0x02, 'd', 'e'}));
  EXPECT_EQ(got_, (Bytes{'a', 'b', 'c', 'd', 'e'}));
}

TEST_F(HidPair, LengthByteAboveThePayloadIsAReadError) {
  make(32, 32);
  term_writes(report({0x02, 31, 'z'}));
  ASSERT_FALSE(read_results_.empty());
  EXPECT_EQ(read_results_.front(), K_IO_ERR);
  EXPECT_TRUE(got_.empty());
}

TEST_F(HidPair, ACallerBufferBelowThePayloadIsInvalid) {
  make(32, 32);
  term_writes(report({0x02, 0x01, 'q'}));
  char small[10];
  size_t len = sizeof small;
  const int top = K_io_num_layers(host_) - 1;
  EXPECT_EQ(K_io_layer_read(host_, top, small, &len), K_IO_INVALID);
}

}  // namespace
