// Device logging through device records: the framework's operation lines and the connection
// trace reach the device's own outputs with its prefix, and no other device's.

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/endpoint.h"
#include "core/dev/test_driver.h"
#include "kdevices/kd_dev.h"
#include "kdevices/kd_log.h"
#include "kdevices/kd_messaging.h"

namespace {

// Runs two device records through real operations over in-memory endpoints and checks the text
// their log outputs then hold. The fixture sets a driver hook and a connection factory before it
// creates the devices, and the factory hands out the endpoints queued in g_endpoints. A test
// enables outputs, opens a device or calls a logging function, and runs the event loop until idle
// where an operation is involved, before it reads the file or takes the buffer. Expected prefixes
// are built from the device's own address, which ties a line to one device.
std::string prefix_of(const KD_dev_t* dev) {
  char buf[64];
  std::snprintf(buf, sizeof buf, " [Dev 0x%" PRIxPTR "]: ", reinterpret_cast<uintptr_t>(dev));
  return buf;
}

// Owns the text it is given: copies it, then frees it. Null turns into an empty string, so a test
// that must see that no buffer exists compares the raw pointer instead.
std::string take(char* text) {
  std::string s = text ? text : "";
  std::free(text);
  return s;
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Queues the text without its terminating zero and adds no framing. The 02, 03 and 2d around the
// text in the trace test therefore come from below this slot; 2d is the XOR of 30, 30, 2e and 03.
KD_result_t slot_send_text(KD_dev_t* dev, const char* text) {
  KD_messaging_add_message(dev, text, std::strlen(text));
  return KD_RESULT_SUCCESS;  // no machine: done at once
}

int create_driver(KD_dev_t* dev) {
  dev->slots.display_string = slot_send_text;
  return 1;
}

// Each device gets the next endpoint's device side.
std::vector<devsim::MemoryEndpoint*> g_endpoints;
// Serves the queue front to back and removes an endpoint before handing in its side, so no
// endpoint is used twice. With the queue empty the caller gets null.
K_io_t* hand_in_connection(KD_dev_t*, void*, char*, size_t) {
  if (g_endpoints.empty()) return nullptr;
  devsim::MemoryEndpoint* ep = g_endpoints.front();
  g_endpoints.erase(g_endpoints.begin());
  return ep->take_device_side();
}

void ignore(KD_result_t, K_hash_dict_t*, void*) {}

class DeviceLoggingTest : public ::testing::Test {
 protected:
  // The hooks are set before KD_create and the endpoints are bound to el_, so the loop comes first
  // and the devices last.
  void SetUp() override {
    el_ = K_event_loop_create_virtual(1);
    KD_init(el_, "devlog test");
    KD_TEST_set_driver_create(KD_DEV_TYPE_INGENICO_RBA, create_driver);
    KD_TEST_set_connection_factory(hand_in_connection, nullptr);
    for (auto& ep : eps_) {
      ASSERT_TRUE(devsim::MemoryEndpoint::create(el_, nullptr, &ep).ok());
      // The queue only borrows the pointer; eps_ keeps ownership.
      g_endpoints.push_back(ep.get());
    }
    a_ = KD_create(KD_CONN_IP, KD_DEV_TYPE_INGENICO_RBA, "127.0.0.1:9", nullptr, 0);
    b_ = KD_create(KD_CONN_IP, KD_DEV_TYPE_INGENICO_RBA, "127.0.0.1:9", nullptr, 0);
    ASSERT_NE(a_, nullptr);
    ASSERT_NE(b_, nullptr);
  }
  // Undoes SetUp from the devices outwards. The loop runs after the destroy calls, and again after
  // the endpoints are reset, so work they leave behind is done while the library and the loop
  // still exist.
  void TearDown() override {
    KD_destroy(a_, nullptr, nullptr);
    KD_destroy(b_, nullptr, nullptr);
    K_event_loop_run_until_idle(el_);
    KD_TEST_set_connection_factory(nullptr, nullptr);
    KD_TEST_set_driver_create(KD_DEV_TYPE_INGENICO_RBA, nullptr);
    // A test that opened no device leaves both pointers queued; they must go before their
    // endpoints do, or the next test would be handed a dangling one.
    g_endpoints.clear();
    for (auto& ep : eps_) ep.reset();
    K_event_loop_run_until_idle(el_);
    KD_deinit();
    K_event_loop_destroy(el_);
  }
  // The assertion covers only the start of the open; running the loop lets it finish. A failed
  // assertion leaves this helper, not the test that called it.
  void open(KD_dev_t* dev) {
    char err[128] = "";
    ASSERT_EQ(KD_open(dev, ignore, nullptr, err, sizeof err), KD_RESULT_SUCCESS) << err;
    K_event_loop_run_until_idle(el_);
  }

  K_event_loop_t* el_ = nullptr;
  std::unique_ptr<devsim::MemoryEndpoint> eps_[2];
  KD_dev_t* a_ = nullptr;
  KD_dev_t* b_ = nullptr;
};

TEST_F(DeviceLoggingTest, FileHoldsTheOperationLinesOfItsDevice) {
  char path[] = "/tmp/devlog_dev_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Only the unique name is needed, as the log output opens the path itself.
  close(fd);
  // 15 is binary 1111, the four lowest tags, which leaves DEBUG out.
  ASSERT_TRUE(KD_dev_logging_enable_file(a_, path, 15));
  KD_dev_logging_enable_buffer(b_, 15, 0, 1000);
  open(a_);
  open(b_);
  ASSERT_EQ(KD_dev_display_string(a_, "HI", ignore, nullptr), KD_RESULT_SUCCESS);
  K_event_loop_run_until_idle(el_);
  KD_dev_log(a_, KD_LOGLEVEL_DEBUG, "debug is not among the tags");
  KD_dev_logging_cancel_file(a_);  // the file is complete once its output ends

  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  // The text is in memory by now, so the file goes before the checks can fail.
  std::remove(path);
  EXPECT_TRUE(has(text, "INFO  " + prefix_of(a_) + "OP START (1): open\n")) << text;
  EXPECT_TRUE(has(text, prefix_of(a_) + "OP START (1): ")) << text;
  EXPECT_TRUE(has(text, prefix_of(a_) + "OP DONE RESULT (")) << text;
  // Device b was opened too and did log, as its buffer shows below, so its absence here means
  // separation and not silence.
  EXPECT_FALSE(has(text, prefix_of(b_)));
  EXPECT_FALSE(has(text, "debug is not among the tags"));
  EXPECT_TRUE(has(take(KD_dev_logging_get_buffer(b_)), prefix_of(b_) + "OP START (1): open"));
}

TEST_F(DeviceLoggingTest, TraceShowsTheFrameWritten) {
  // With the IO tag alone, the operation lines stay out of the buffer.
  KD_dev_logging_enable_buffer(a_, KD_LOGLEVEL_IO, 0, 1000);
  open(a_);
  ASSERT_EQ(KD_dev_display_string(a_, "00.", ignore, nullptr), KD_RESULT_SUCCESS);
  K_event_loop_run_until_idle(el_);
  const std::string text = take(KD_dev_logging_get_buffer(a_));
  EXPECT_TRUE(has(text, prefix_of(a_) + "WRITE:\n")) << text;
  EXPECT_TRUE(has(text, "02 30 30 2e 03 2d")) << text;
  EXPECT_EQ(KD_dev_logging_get_buffer(a_), nullptr);  // the buffer output ended with the take
}

TEST_F(DeviceLoggingTest, ExportedCallsWriteThroughTheDevice) {
  KD_dev_log(nullptr, KD_LOGLEVEL_INFO, "no device");
  KD_dev_logging_enable_buffer(a_, 0xFF, 0, 1000);
  // Null data counts as no data even with a length of 4.
  KD_dev_log_hexdump(a_, KD_LOGLEVEL_IO, nullptr, 4);
  // Tag 5A, length 08, then eight value bytes: the dump may give the length but not the digits.
  KD_dev_log_tlv_str(a_, KD_LOGLEVEL_DEBUG, "5A084111111111111111");
  // The call hands back the result it was given, so a caller can log and return in one expression.
  EXPECT_EQ(KD_dev_log_op_start_result(a_, KD_RESULT_CANCEL, false), KD_RESULT_CANCEL);
  KD_dev_log_op_start(a_, "probe", "key: <%zu bytes>", size_t{16});
  const std::string text = take(KD_dev_logging_get_buffer(a_));
  const std::string p = prefix_of(a_);
  EXPECT_TRUE(has(text, p + "\t<No Data>\n")) << text;
  EXPECT_TRUE(has(text, "len=8")) << text;
  EXPECT_FALSE(has(text, "4111111111111111"));
  EXPECT_TRUE(has(text, p + "OP START RESULT (1): CANCEL\n")) << text;
  EXPECT_TRUE(has(text, p + "OP START (1): probe\n")) << text;
  EXPECT_TRUE(has(text, p + "key: <16 bytes>\n")) << text;
}

TEST_F(DeviceLoggingTest, CancelEndsEveryOutputAndLoggingGoesOn) {
  KD_dev_logging_enable_buffer(a_, 0xFF, 0, 1000);
  KD_dev_logging_enable_console(a_, KD_LOGLEVEL_ERROR);
  KD_dev_logging_cancel(a_);
  EXPECT_EQ(KD_dev_logging_get_buffer(a_), nullptr);
  KD_dev_log(a_, KD_LOGLEVEL_ERROR, "nowhere");
  KD_dev_logging_enable_buffer(a_, 0xFF, 0, 1000);
  // Logged after a new buffer is enabled; finding it shows that the missing line was lost to the
  // cancel and not to a record that no longer works.
  KD_dev_log(a_, KD_LOGLEVEL_ERROR, "somewhere");
  const std::string text = take(KD_dev_logging_get_buffer(a_));
  EXPECT_FALSE(has(text, "nowhere"));
  EXPECT_TRUE(has(text, "somewhere"));
}

}  // namespace
