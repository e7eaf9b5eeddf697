// The device's buffered log in the reply; the device library's buffer is doubled here.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/results/results.h"
#include "results_testing.h"

namespace {

// State shared by the double and the tests: the text is what the next read hands out, the counter
// tells how often the reader ran. Both outlive a single test, so each test sets what it relies on.
std::string device_log_text;
int device_log_reads = 0;

char* read_device_log(KD_dev_t*) {
  ++device_log_reads;
  return device_log_text.empty() ? nullptr : strdup(device_log_text.c_str());
}

class DeviceLog : public h::testing::TxnFixture {
 protected:
  void SetUp() override {
    TxnFixture::SetUp();
    h::results_TEST_set_device_log_reader(read_device_log);
  }
  void TearDown() override {
    h::results_TEST_set_device_log_reader(nullptr);
    // The base class destroys the transactions next, and these device pointers lead to an int, not
    // to a device, so they are cleared first.
    for (h_txn_t* t : txns_) t->dev = nullptr;
    TxnFixture::TearDown();
  }
  // The counter's address serves only as a non-null device; the double ignores its argument and
  // does not follow it.
  KD_dev_t* fake_device() { return reinterpret_cast<KD_dev_t*>(&device_log_reads); }
};

TEST_F(DeviceLog, BufferedDeviceLogGoesIntoTheReplyOnce) {
  device_log_text = "OP START (1): Payment\n";
  h_txn_t* t = txn({{"h_action", "txnrequest"}});
  t->dev = fake_device();
  h_txn_add_device_log(t);
  EXPECT_EQ(get(t->response, "h_lkdlog"), "OP START (1): Payment\n");
  // New text shows that a second call neither appends to the first log nor replaces it.
  device_log_text = "later";
  h_txn_add_device_log(t);
  EXPECT_EQ(get(t->response, "h_lkdlog"), "OP START (1): Payment\n");
}

TEST_F(DeviceLog, NoDeviceCsvReplyOrEmptyBufferAddsNothing) {
  device_log_text = "text";
  device_log_reads = 0;
  h_txn_t* no_dev = txn({{"h_action", "txnrequest"}});
  h_txn_add_device_log(no_dev);
  h_txn_t* csv = txn({{"h_action", "hidlist"}});
  csv->dev = fake_device();
  csv->csv_report = "a,b";
  h_txn_add_device_log(csv);
  // Zero reads means that the buffer was not even asked for, not merely that its text was dropped.
  EXPECT_EQ(device_log_reads, 0);
  EXPECT_EQ(get(no_dev->response, "h_lkdlog"), "<absent>");
  device_log_text.clear();
  h_txn_t* empty = txn({{"h_action", "txnrequest"}});
  empty->dev = fake_device();
  h_txn_add_device_log(empty);
  EXPECT_EQ(get(empty->response, "h_lkdlog"), "<absent>");
}

}  // namespace
